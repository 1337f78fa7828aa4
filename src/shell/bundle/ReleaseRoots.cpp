#include "shell/bundle/ReleaseRoots.h"

#include "platform/FileDescriptor.h"
#include "platform/MainThread.h"
#include "shell/bundle/ReleaseFiles.h"
#include "shell/bundle/ReleasePayload.h"

#include <acl/libacl.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/acl.h>
#include <sys/stat.h>
#include <vector>

namespace tb {
namespace {

// The only names ever created or opened below the account home and the temporary directory.
constexpr std::array<std::string_view, 5> childNames{".local", "share", "Tallowbrook",
                                                     "RuntimeHome", "Control"};

bool endsInApp(std::string_view component) {
  if (component.size() < 4) {
    return false;
  }
  std::string_view suffix = component.substr(component.size() - 4);
  return std::ranges::equal(suffix, std::string_view(".app"), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
  });
}

// The location rule, and no component that looks like a bundle in any letter case: data must
// never be mistaken for, or placed inside, an application.
bool valid(std::string_view path) {
  if (!ReleaseFiles::sound(path)) {
    return false;
  }
  std::string_view rest = path.substr(1);
  for (;;) {
    const std::size_t slash = rest.find('/');
    if (endsInApp(rest.substr(0, slash))) {
      return false;
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    rest.remove_prefix(slash + 1);
  }
}

std::optional<std::string> physical(std::string_view path) {
  if (path.size() > 1 && path.ends_with('/')) {
    path.remove_suffix(1);
  }
  if (!valid(path)) {
    return std::nullopt;
  }
  auto resolved = ReleaseFiles::physical(path);
  if (!resolved || !valid(*resolved)) {
    return std::nullopt;
  }
  return resolved;
}

bool disjoint(std::string_view a, std::string_view b) {
  const auto inside = [](std::string_view path, std::string_view folder) {
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
  };
  return a != b && !inside(a, b) && !inside(b, a);
}

struct AclFree {
  void operator()(acl_t acl) const { acl_free(acl); }
};
using Acl = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

// No access-control entries beyond what the mode says, and no default list for new entries.
bool withoutAccessControl(int fd) {
  const Acl access(acl_get_fd(fd));
  if (!access || acl_valid(access.get()) != 0 || acl_equiv_mode(access.get(), nullptr) != 0) {
    return false;
  }
  // libacl reads a default list only by path; the descriptor's own entry in /proc names the very
  // directory that was opened.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const Acl inherited(acl_get_file(self.c_str(), ACL_TYPE_DEFAULT));
  if (!inherited) {
    // A file system without access-control lists has no default list either.
    return errno == ENOTSUP;
  }
  return acl_entries(inherited.get()) == 0;
}

// One opened data directory. It owns its descriptor and keeps the status it had when opened.
class Directory {
public:
  // Opens and verifies `path`, by `name` relative to `parent` when one is given.
  static std::optional<Directory> open(const std::string& path, bool privateMode,
                                       const Directory* parent, std::string_view name, uid_t user,
                                       const ReleaseSystem& system) {
    const auto canonical = physical(path);
    struct stat seen {};
    if (!canonical || *canonical != path || lstat(path.c_str(), &seen) != 0) {
      return std::nullopt;
    }
    system.reach(ReleaseCheckpoint::beforeDirectoryOpen, path);
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    FileDescriptor fd(parent != nullptr
                          ? openat(parent->fd_.get(), std::string(name).c_str(), flags)
                          : ::open(path.c_str(), flags));
    struct stat opened {};
    if (!fd || fstat(fd.get(), &opened) != 0 || !ReleaseFiles::sameRoot(seen, opened) ||
        !permissions(opened, fd.get(), privateMode, user)) {
      return std::nullopt;
    }
    return Directory(path, std::move(fd), opened, privateMode, user);
  }

  // Creates the child if missing (an existing one keeps its mode), then opens and verifies it.
  std::optional<Directory> child(std::string_view name, bool privateMode,
                                 const ReleaseSystem& system) const {
    if (std::ranges::find(childNames, name) == childNames.end() || !check()) {
      return std::nullopt;
    }
    const std::string text(name);
    if (mkdirat(fd_.get(), text.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::nullopt;
    }
    auto opened = open(path_ + "/" + text, privateMode, this, name, user_, system);
    if (!opened || !check()) {
      return std::nullopt;
    }
    return opened;
  }

  // Verifies the directory again: still canonical, still the same directory by path and by
  // descriptor, still with its permissions.
  bool check() const {
    const auto canonical = physical(path_);
    struct stat byPath {};
    struct stat byDescriptor {};
    return canonical && *canonical == path_ && lstat(path_.c_str(), &byPath) == 0 &&
           fstat(fd_.get(), &byDescriptor) == 0 && ReleaseFiles::sameRoot(byPath, identity_) &&
           ReleaseFiles::sameRoot(byDescriptor, identity_) &&
           permissions(byDescriptor, fd_.get(), privateMode_, user_);
  }

  const std::string& path() const { return path_; }

private:
  Directory(std::string path, FileDescriptor fd, const struct stat& identity, bool privateMode,
            uid_t user)
      : path_(std::move(path)), fd_(std::move(fd)), identity_(identity), privateMode_(privateMode),
        user_(user) {}

  // Shared: a directory of the user's own, which the owner may use fully and nobody else may
  // write. Private: exactly 0700, nothing special, and no access-control entries.
  static bool permissions(const struct stat& status, int fd, bool privateMode, uid_t user) {
    if (!S_ISDIR(status.st_mode) || status.st_uid != user || (status.st_mode & 022) != 0 ||
        (status.st_mode & 0700) != 0700) {
      return false;
    }
    if (!privateMode) {
      return true;
    }
    return (status.st_mode & 07777) == 0700 && withoutAccessControl(fd);
  }

  std::string path_;
  FileDescriptor fd_;
  struct stat identity_;
  bool privateMode_;
  uid_t user_;
};

constexpr bool shared = false;
constexpr bool privately = true;

} // namespace

std::expected<ReleaseRoots, ReleaseRootsError> ReleaseRoots::prepare(const ReleasePayload& payload,
                                                                     const ReleaseSystem& system) {
  return prepare(payload.appPath(), system);
}

std::expected<ReleaseRoots, ReleaseRootsError> ReleaseRoots::prepare(std::string_view app,
                                                                     const ReleaseSystem& system) {
  requireOffMainThread("ReleaseRoots::prepare");
  const auto unavailable = std::unexpected(ReleaseRootsError::unavailable);

  const ProcessIdentity identity = system.identity();
  if (identity.realUser == 0 || identity.realUser != identity.effectiveUser ||
      identity.realGroup != identity.effectiveGroup) {
    return unavailable;
  }
  const uid_t user = identity.realUser;
  const auto accountHome = system.accountHome(user);
  const auto userTemporary = system.userTemporary(user);
  const auto account = accountHome ? physical(*accountHome) : std::nullopt;
  const auto runtime = userTemporary ? physical(*userTemporary) : std::nullopt;
  if (!account || !runtime) {
    return unavailable;
  }

  const std::string product = *account + "/.local/share/Tallowbrook";
  const std::string home = product + "/RuntimeHome";
  const std::string control = product + "/Control";
  const std::string temporary = *runtime + "/Tallowbrook";
  for (const std::string& path : {product, home, control, temporary}) {
    if (!valid(path) || !disjoint(path, app)) {
      return unavailable;
    }
  }
  if (!disjoint(product, temporary)) {
    return unavailable;
  }

  std::vector<Directory> opened;
  const auto keep = [&](std::optional<Directory> directory) {
    if (directory) {
      opened.push_back(std::move(*directory));
    }
    return directory.has_value();
  };
  // Each child is opened from the directory opened just before it; Control from the product
  // folder, like RuntimeHome.
  if (!keep(Directory::open(*account, shared, nullptr, {}, user, system)) ||
      !keep(opened.back().child(".local", shared, system)) ||
      !keep(opened.back().child("share", shared, system)) ||
      !keep(opened.back().child("Tallowbrook", privately, system)) ||
      !keep(opened[3].child("RuntimeHome", privately, system)) ||
      !keep(opened[3].child("Control", privately, system)) ||
      !keep(Directory::open(*runtime, privately, nullptr, {}, user, system)) ||
      !keep(opened.back().child("Tallowbrook", privately, system))) {
    return unavailable;
  }
  system.reach(ReleaseCheckpoint::beforeFinalCheck, product);
  if (!std::ranges::all_of(opened, &Directory::check)) {
    return unavailable;
  }

  const Url homeUrl = Url::fileWithPath(home);
  const Url temporaryUrl = Url::fileWithPath(temporary);
  const Url controlUrl = Url::fileWithPath(control);
  if (homeUrl.path() != home || temporaryUrl.path() != temporary || controlUrl.path() != control) {
    return unavailable;
  }
  return ReleaseRoots(homeUrl, temporaryUrl, controlUrl);
}

} // namespace tb
