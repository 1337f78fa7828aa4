#pragma once

// A fresh folder under the temporary directory, by its canonical path (the start-up checks compare
// canonical paths), removed with everything in it when the object goes. Tests take permissions
// away inside it; the removal gives them back first.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace tb {

class TemporaryFolder {
public:
  explicit TemporaryFolder(std::string_view prefix = "tb-test") {
    std::error_code error;
    const auto base =
        std::filesystem::canonical(std::filesystem::temp_directory_path(error), error);
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (!error && mkdtemp(pattern.data()) != nullptr)
      path_ = pattern;
  }
  ~TemporaryFolder() {
    if (path_.empty())
      return;
    clear();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  TemporaryFolder(TemporaryFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TemporaryFolder& operator=(TemporaryFolder&&) = delete;
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  // Empty when the folder could not be made.
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  // Removes everything inside, keeping the folder.
  void clear() const {
    namespace fs = std::filesystem;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(path_, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (it->is_directory(error) && !it->is_symlink(error))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
    }
    for (const auto& entry : fs::directory_iterator(path_, error))
      fs::remove_all(entry.path(), error);
  }

private:
  std::filesystem::path path_;
};

} // namespace tb
