/*
 * Judges path text only: a component walk for the lexical rule, plus length, colon and control
 * checks for locations.
 */
#include "helpers/SetupPath.h"

#include "platform/TextRules.h"

namespace tb::SetupPath {

bool isAbsoluteLexical(std::string_view path) {
  if (path.size() > 4096 || !path.starts_with('/')) {
    return false;
  }
  if (path == "/") {
    return true;
  }
  std::string_view rest = path.substr(1);
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    // Rejects "//", a trailing "/" and dot components; for "/a/" the last component is empty, so
    // it fails.
    if (component.empty() || component == "." || component == "..") {
      return false;
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    rest.remove_prefix(slash + 1);
  }
}

bool isSoundLocation(std::string_view path) {
  return path != "/" && path.size() <= maximumLocationBytes && path.find(':') == path.npos &&
         !TextRules::containsAsciiControl(path) && isAbsoluteLexical(path);
}

} // namespace tb::SetupPath
