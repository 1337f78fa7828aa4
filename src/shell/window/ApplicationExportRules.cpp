/*
 * Checks export file names and save locations using only lookups on disk. suggestedExportName
 * tests the offered name byte by byte. checkExportLocation resolves the chosen entry's folder and
 * the bundle folder with realpath, compares them, and then requires the entry and every working
 * path to be absent according to lstat.
 */
#include "shell/window/ApplicationExportRules.h"

#include "platform/TextRules.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sys/stat.h>

namespace tb {
namespace {

constexpr std::size_t maximumNameBytes = 240;

// With a null buffer, realpath allocates its result, which the unique_ptr frees with std::free; a
// path that does not exist or cannot be resolved gives nullopt.
std::optional<std::string> resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  if (!real)
    return std::nullopt;
  return std::string(real.get());
}

// The folder part of an absolute path: everything before its last "/", and "/" for an entry at
// the root.
std::string folderOf(const std::string& path) {
  // Example: "/Users/a/x.csv" gives "/Users/a", "/x.csv" has its slash at 0 and gives "/", and a
  // path with no slash also gives "/".
  const std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

} // namespace

std::string_view descriptionKey(ExportLocationError error) {
  switch (error) {
  case ExportLocationError::occupied:
    return "export_new_name";
  case ExportLocationError::insideApplication:
    return "export_location";
  }
  // Reached only for a value outside the two enumerators.
  return "export_location";
}

std::string suggestedExportName(std::string_view suggested, std::string_view fallback) {
  const auto usable = [&] {
    if (suggested.empty() || suggested.size() > maximumNameBytes || suggested == "." ||
        suggested == ".." || !TextRules::isValidUtf8(suggested))
      return false;
    for (const char c : suggested) {
      const auto byte = static_cast<unsigned char>(c);
      // Only single bytes are checked, so multi-byte UTF-8 characters pass as long as the whole
      // name is valid UTF-8.
      if (c == '/' || c == ':' || byte <= 31 || byte == 127)
        return false;
    }
    return true;
  };
  return std::string(usable() ? suggested : fallback);
}

std::expected<void, ExportLocationError>
checkExportLocation(const Url& chosen, const Url& app,
                    const std::vector<std::string>& workingPaths) {
  if (!chosen.isFileUrl())
    return std::unexpected(ExportLocationError::insideApplication);
  // The path may not be text; the file system takes its bytes, which must name an absolute path.
  const std::string path = chosen.pathBytes();
  // A path holding a NUL byte would be cut short by c_str, so it is refused before any lookup.
  if (!path.starts_with('/') || path.find('\0') != std::string::npos)
    return std::unexpected(ExportLocationError::insideApplication);
  const auto folder = resolved(folderOf(path));
  const auto application = resolved(app.pathBytes());
  // Appending "/" keeps a sibling folder such as "/Apps/Tool2" from matching a bundle at
  // "/Apps/Tool".
  if (!folder || !application || *folder == *application || folder->starts_with(*application + "/"))
    return std::unexpected(ExportLocationError::insideApplication);
  const auto absent = [](const std::string& entry) {
    struct stat status {};
    // Only ENOENT proves absence: any other lstat failure, such as a permission error, and any
    // existing entry, dangling link included, counts as occupied.
    return entry.find('\0') == std::string::npos && lstat(entry.c_str(), &status) != 0 &&
           errno == ENOENT;
  };
  // An empty workingPaths passes all_of, so only the chosen entry is checked.
  if (!absent(path) || !std::ranges::all_of(workingPaths, absent))
    return std::unexpected(ExportLocationError::occupied);
  return {};
}

} // namespace tb
