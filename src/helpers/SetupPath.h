#pragma once

// The lexical rule for absolute, canonical paths that launch values, helper protocols, windows
// and the shell's own directory checks share.

#include <cstddef>
#include <string_view>

namespace tb::SetupPath {

// True when `path` is at most 4096 bytes, begins with "/", and is "/" itself or consists of
// "/"-separated components that are all non-empty and neither "." nor "..". Looks at the text
// only: no file-system access, no character rule.
bool isAbsoluteLexical(std::string_view path);

// Longest location the shell hands to a helper or keeps for the bundle and data directories.
inline constexpr std::size_t maximumLocationBytes = 3500;

// The rule every location of the bundle and the data directories meets: lexically absolute, not
// "/" itself, at most 3500 bytes, no ":" and no ASCII control (0x00 to 0x1F, 0x7F). Looks at the
// text only.
bool isSoundLocation(std::string_view path);

} // namespace tb::SetupPath
