#pragma once

// The path rule and the failure word shared by the recovery, library move and move-recovery
// protocols. The recovery protocol's own encoder and decoder join this namespace from the
// first-run code.

#include "helpers/RecoveryFailure.h"
#include "helpers/SetupWireCodec.h"

#include <expected>
#include <string>
#include <string_view>

namespace tb::RecoveryWireCodec {

// Longest path any of the three protocols carries, in UTF-8 bytes.
inline constexpr std::size_t maxPathBytes = 3500;

// A non-empty text of at most 3500 UTF-8 bytes that begins with "/" and holds no character below
// U+0020 and none from U+007F to U+009F. The lexical form is not judged (".." and ":" pass);
// callers that need a canonical absolute path also apply the lexical path rule.
// For a value read from a helper's reply:
std::expected<std::string, SetupWireError> path(const SetupWireParsedValue* value);
// For a path about to be written into a request; it must also be valid UTF-8.
std::expected<std::string, SetupWireError> path(std::string_view value);

// A library folder the shell names to a helper: the path rule, the lexical rule, and not the
// root.
bool isFolderPath(std::string_view value);

// The failure a helper reports: "busy", "attention" or "unproven", exactly.
std::expected<RecoveryFailure, SetupWireError> failure(const SetupWireParsedValue* value);

} // namespace tb::RecoveryWireCodec
