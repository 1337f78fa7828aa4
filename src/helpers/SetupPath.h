#pragma once

// The lexical rule for absolute, canonical paths that launch values, helper protocols, windows
// and the shell's own directory checks share.

#include <string_view>

namespace tb::SetupPath {

// True when `path` is at most 4096 bytes, begins with "/", and is "/" itself or consists of
// "/"-separated components that are all non-empty and neither "." nor "..". Looks at the text
// only: no file-system access, no character rule.
bool isAbsoluteLexical(std::string_view path);

} // namespace tb::SetupPath
