#pragma once

// What is fixed when the program is built: the application server's port, the built-in text
// table and the key the bundle's seal must verify against. The built-in texts serve wherever texts
// are needed before, or without, a verified startup profile, and the profile's setup texts must
// equal them byte for byte.

#include "move/CopyTable.h"
#include "shell/bundle/ReleaseCodeSeal.h"

#include <string_view>

namespace tb::ReleaseBuildConfiguration {

inline constexpr int port = 5059;

// The maker's support web address named in the "application_unavailable" text; a build setting.
std::string_view supportAddress();

// The 35 built-in setup texts, built once on first use; every later call returns the same table.
const CopyValues& setupCopy();

// The bundle's code identity: the Ed25519 public key of the build setting TB_RELEASE_PUBLIC_KEY.
// A build without a key has an identity that accepts no bundle.
const ReleaseCodeIdentity& codeIdentity();

} // namespace tb::ReleaseBuildConfiguration
