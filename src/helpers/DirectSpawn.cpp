/*
 * Gathers the checks and building blocks for starting a child directly with posix_spawn. These are
 * a descriptor-owning wrapper and checks on the process identity, the standard descriptors, the
 * SIGCHLD disposition and the strings to pass. The spawner's attribute and file-action objects
 * must be initialised once before spawn, and release or the destructor destroys them.
 */
#include "helpers/DirectSpawn.h"

#include <algorithm>
#include <fcntl.h>
#include <new>
#include <unistd.h>
#include <utility>

namespace tb {

UniqueDescriptor::~UniqueDescriptor() {
  if (fd_ >= 0)
    ::close(fd_);
}

UniqueDescriptor& UniqueDescriptor::operator=(UniqueDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      ::close(fd_);
    // Closing the old descriptor before taking the new one keeps one owner per descriptor.
    // Self-assignment is skipped so a held descriptor is not closed.
    fd_ = other.release();
  }
  return *this;
}

bool UniqueDescriptor::close() {
  // Releasing first means the wrapper no longer holds the number even if close fails; holding
  // nothing counts as success.
  const int fd = release();
  return fd < 0 || ::close(fd) == 0;
}

bool childIdentityAllowed(const ProcessIdentity& identity) {
  return identity.realUser == identity.effectiveUser && identity.realUser != 0 &&
         identity.realGroup == identity.effectiveGroup;
}

bool standardDescriptorsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1)
      return false;
  }
  return true;
}

bool soleChildReaper() {
  struct sigaction current {};
  // Requires the default SIGCHLD action without SA_NOCLDWAIT, so exited children are not reaped
  // automatically and their statuses remain available to wait for.
  return sigaction(SIGCHLD, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == SIG_DFL && (current.sa_flags & SA_NOCLDWAIT) == 0;
}

bool passesUnchanged(const std::string& program, const std::vector<std::string>& arguments,
                     const std::map<std::string, std::string>& environment) {
  auto hasZero = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  // An embedded NUL would cut the C string the child receives. An empty name, or one containing
  // '=', could not be split back into the same name and value.
  if (hasZero(program) || std::ranges::any_of(arguments, hasZero))
    return false;
  return std::ranges::none_of(environment, [&](const auto& entry) {
    const auto& [name, value] = entry;
    return name.empty() || name.find('=') != std::string::npos || hasZero(name) || hasZero(value);
  });
}

bool addNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags != -1 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}

bool buildSpawnLists(SpawnLists& lists, const std::string& program,
                     const std::vector<std::string>& arguments,
                     const std::map<std::string, std::string>& environment) {
  try {
    lists.strings.reserve(1 + arguments.size() + environment.size());
    lists.strings.push_back(program);
    lists.strings.insert(lists.strings.end(), arguments.begin(), arguments.end());
    // std::map orders its names by plain byte comparison, which is the order the child gets.
    for (const auto& [name, value] : environment)
      lists.strings.push_back(name + "=" + value);
    const std::size_t argumentCount = 1 + arguments.size();
    lists.arguments.reserve(argumentCount + 1);
    lists.environment.reserve(environment.size() + 1);
    // Pointers are taken only after every string is in place. For program P, arguments [a] and
    // environment {K: v}, the lists are [P, a, null] and ["K=v", null], with the program doubling
    // as argv[0].
    for (std::size_t index = 0; index < lists.strings.size(); ++index) {
      auto& list = index < argumentCount ? lists.arguments : lists.environment;
      list.push_back(lists.strings[index].data());
    }
    lists.arguments.push_back(nullptr);
    lists.environment.push_back(nullptr);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

DirectSpawn::~DirectSpawn() {
  release();
}

bool DirectSpawn::initialise(const sigset_t& defaulted) {
  if (actionsInitialised_ || attributesInitialised_)
    return false;
  // Each flag records its own success, so release later destroys only the objects that were
  // actually initialised.
  actionsInitialised_ = posix_spawn_file_actions_init(&actions_) == 0;
  attributesInitialised_ = posix_spawnattr_init(&attributes_) == 0;
  if (!actionsInitialised_ || !attributesInitialised_)
    return false;
  sigset_t empty;
  return sigemptyset(&empty) == 0 &&
         posix_spawnattr_setflags(&attributes_, static_cast<short>(POSIX_SPAWN_SETSIGDEF |
                                                                   POSIX_SPAWN_SETSIGMASK)) == 0 &&
         posix_spawnattr_setsigmask(&attributes_, &empty) == 0 &&
         posix_spawnattr_setsigdefault(&attributes_, &defaulted) == 0;
}

std::optional<pid_t> DirectSpawn::spawn(const std::string& program,
                                        const std::vector<std::string>& arguments,
                                        const std::map<std::string, std::string>& environment) {
  SpawnLists lists;
  if (!actionsInitialised_ || !attributesInitialised_ ||
      !buildSpawnLists(lists, program, arguments, environment))
    return std::nullopt;
  pid_t child = 0;
  if (posix_spawn(&child, program.c_str(), &actions_, &attributes_, lists.arguments.data(),
                  lists.environment.data()) != 0)
    return std::nullopt;
  return child;
}

bool DirectSpawn::release() {
  bool released = true;
  if (std::exchange(attributesInitialised_, false))
    released = posix_spawnattr_destroy(&attributes_) == 0 && released;
  if (std::exchange(actionsInitialised_, false))
    released = posix_spawn_file_actions_destroy(&actions_) == 0 && released;
  return released;
}

} // namespace tb
