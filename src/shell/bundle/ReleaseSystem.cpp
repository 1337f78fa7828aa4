/*
 * Builds the production ReleaseSystem: process ids from ProcessIdentity::current, the executable
 * from the /proc/self/exe link, the home from the password database by user id, and the temporary
 * directory from the user id alone. The checkpoint and thread starter stay empty, so reach does
 * nothing and thread starts a plain std::jthread.
 */
#include "shell/bundle/ReleaseSystem.h"

#include "platform/TextRules.h"

#include <climits>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace tb {
namespace {

std::optional<std::string> runningExecutable() {
  // The kernel's own record of what was executed; argv[0] and the environment are the caller's
  // word and are never consulted.
  std::string buffer(PATH_MAX + 1, '\0');
  const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink neither writes a terminating NUL nor reports truncation, so a result that fills the
  // whole buffer may have been cut and is refused.
  if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
    return std::nullopt;
  }
  buffer.resize(static_cast<std::size_t>(length));
  return buffer;
}

std::optional<std::string> passwordHome(uid_t user) {
  std::vector<char> buffer(65536);
  passwd entry{};
  passwd* found = nullptr;
  // An unknown user id gives a zero return with `found` left null; an entry larger than the
  // 65536-byte buffer makes the call fail. Both are refused.
  if (getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_uid != user || found->pw_dir == nullptr) {
    return std::nullopt;
  }
  std::string home(found->pw_dir);
  // A home that is not valid UTF-8 is refused rather than passed on.
  if (!TextRules::isValidUtf8(home)) {
    return std::nullopt;
  }
  return home;
}

} // namespace

ReleaseSystem ReleaseSystem::current() {
  return ReleaseSystem{
      .identity = ProcessIdentity::current,
      .executable = runningExecutable,
      .runningImage = "/proc/self/exe",
      .accountHome = passwordHome,
      .userTemporary = [](uid_t user) -> std::optional<std::string> {
        // The path is only built here; whether it exists is left to whoever opens it.
        return "/run/user/" + std::to_string(user);
      },
      .checkpoint = {},
      .startThread = {},
  };
}

} // namespace tb
