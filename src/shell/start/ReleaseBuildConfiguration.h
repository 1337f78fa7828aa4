#pragma once

// What is fixed when the program is built: the application server's port and the built-in text
// table. The built-in texts serve wherever texts are needed before, or without, a verified startup
// profile, and the profile's setup texts must equal them byte for byte.

#include "move/CopyTable.h"

#include <string_view>

namespace tb::ReleaseBuildConfiguration {

inline constexpr int port = 5059;

// The maker's support web address named in the "application_unavailable" text; a build setting.
std::string_view supportAddress();

// The 35 built-in setup texts, built once on first use; every later call returns the same table.
const CopyValues& setupCopy();

} // namespace tb::ReleaseBuildConfiguration
