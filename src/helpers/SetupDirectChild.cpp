#include "helpers/SetupDirectChild.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <new>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace tb {
namespace {

using std::unexpected;

constexpr auto invalid = SetupDirectError::invalid;
constexpr auto systemFailure = SetupDirectError::system;

// Owns a posix_spawn object that takes an init and a destroy call.
template <class Object, auto init, auto release> class SpawnObject {
public:
  SpawnObject() = default;
  ~SpawnObject() { destroy(); }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;

  bool initialise() {
    initialised_ = init(&object_) == 0;
    return initialised_;
  }
  Object* get() { return &object_; }
  // False when the destroy failed; destroying what was never initialised succeeds.
  bool destroy() {
    if (!std::exchange(initialised_, false))
      return true;
    return release(&object_) == 0;
  }

private:
  Object object_{};
  bool initialised_ = false;
};

using SpawnFileActions = SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                     posix_spawn_file_actions_destroy>;
using SpawnAttributes =
    SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// The signals a helper must receive with their default action, whatever the shell does with
// them.
constexpr int defaultedSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGALRM};

bool identityAllowed(const ProcessIdentity& identity) {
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

// A C string ends at the first zero byte, and an environment entry at its first "=" names the
// variable: values that cannot pass through unchanged would start a different command.
bool passesUnchanged(const std::string& program, const std::vector<std::string>& arguments,
                     const std::map<std::string, std::string>& environment) {
  auto hasZero = [](const std::string& text) { return text.find('\0') != std::string::npos; };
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

bool prepareFileActions(SpawnFileActions& actions, int shellSocket, int childSocket, int shellPipe,
                        int childPipe) {
  if (!actions.initialise())
    return false;
  auto* raw = actions.get();
  if (posix_spawn_file_actions_adddup2(raw, childSocket, 0) != 0 ||
      posix_spawn_file_actions_adddup2(raw, childSocket, 1) != 0 ||
      posix_spawn_file_actions_adddup2(raw, childPipe, 2) != 0)
    return false;
  for (int fd : {shellSocket, childSocket, shellPipe, childPipe}) {
    if (posix_spawn_file_actions_addclose(raw, fd) != 0)
      return false;
  }
  // Close-on-exec alone cannot cover a descriptor another thread opens without it while we
  // spawn; the child keeps 0 to 2 and nothing else.
  return posix_spawn_file_actions_addclosefrom_np(raw, 3) == 0;
}

bool prepareAttributes(SpawnAttributes& attributes) {
  if (!attributes.initialise())
    return false;
  auto* raw = attributes.get();
  sigset_t empty;
  sigset_t defaulted;
  if (sigemptyset(&empty) != 0 || sigemptyset(&defaulted) != 0)
    return false;
  for (int signal : defaultedSignals) {
    if (sigaddset(&defaulted, signal) != 0)
      return false;
  }
  return posix_spawnattr_setflags(
             raw, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK)) == 0 &&
         posix_spawnattr_setsigmask(raw, &empty) == 0 &&
         posix_spawnattr_setsigdefault(raw, &defaulted) == 0;
}

// Owns the zero-terminated strings and the null-ended pointer lists handed to the spawn.
struct SpawnLists {
  std::vector<std::string> strings;
  std::vector<char*> arguments;
  std::vector<char*> environment;
};

bool buildLists(SpawnLists& lists, const std::string& program,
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

} // namespace

SetupDirectChild::Descriptor::~Descriptor() {
  if (fd_ >= 0)
    ::close(fd_);
}

SetupDirectChild::Descriptor& SetupDirectChild::Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

SetupDirectChild::SetupDirectChild(ProcessIdentityProvider identity)
    : parent_(getpid()), identity_(std::move(identity)) {}

SetupDirectChild::~SetupDirectChild() = default;

bool SetupDirectChild::checkReaper() {
  struct sigaction current {};
  const bool sole = getpid() == parent_ && sigaction(SIGCHLD, nullptr, &current) == 0 &&
                    (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL &&
                    (current.sa_flags & SA_NOCLDWAIT) == 0;
  if (!sole)
    ownershipLost_ = true;
  return sole;
}

void SetupDirectChild::closeFD(Descriptor& descriptor) {
  const int fd = descriptor.release();
  if (fd >= 0 && ::close(fd) != 0)
    closeFailed_ = true;
}

SetupDirectResult<void>
SetupDirectChild::start(const std::string& program, const std::vector<std::string>& arguments,
                        const std::map<std::string, std::string>& environment) {
  if (attempted_)
    return unexpected(invalid);
  attempted_ = true;
  if (!checkReaper())
    return unexpected(systemFailure);
  if (!identity_ || !identityAllowed(identity_()))
    return unexpected(invalid);
  if (!standardDescriptorsOpen())
    return unexpected(invalid);
  if (!passesUnchanged(program, arguments, environment))
    return unexpected(invalid);

  Descriptor shellSocket;
  Descriptor childSocket;
  Descriptor shellPipe;
  Descriptor childPipe;
  SpawnFileActions actions;
  SpawnAttributes attributes;

  auto result = [&]() -> SetupDirectResult<void> {
    int socketPair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socketPair) != 0)
      return unexpected(systemFailure);
    shellSocket = Descriptor(socketPair[0]);
    childSocket = Descriptor(socketPair[1]);
    int errorPipe[2];
    if (pipe2(errorPipe, O_CLOEXEC) != 0)
      return unexpected(systemFailure);
    shellPipe = Descriptor(errorPipe[0]);
    childPipe = Descriptor(errorPipe[1]);

    const int ordered[] = {shellSocket.get(), childSocket.get(), shellPipe.get(), childPipe.get()};
    if (std::ranges::any_of(ordered, [](int fd) { return fd <= 2; }))
      return unexpected(systemFailure);
    // There is no per-socket SIGPIPE switch here; every send passes MSG_NOSIGNAL instead.
    if (!addNonBlocking(shellSocket.get()) || !addNonBlocking(shellPipe.get()))
      return unexpected(systemFailure);
    for (int fd : ordered) {
      if (fcntl(fd, F_SETFD, FD_CLOEXEC) == -1)
        return unexpected(systemFailure);
    }
    if (!prepareFileActions(actions, shellSocket.get(), childSocket.get(), shellPipe.get(),
                            childPipe.get()))
      return unexpected(systemFailure);
    if (!prepareAttributes(attributes))
      return unexpected(systemFailure);

    SpawnLists lists;
    if (!buildLists(lists, program, arguments, environment))
      return unexpected(systemFailure);
    pid_t child = 0;
    if (posix_spawn(&child, program.c_str(), actions.get(), attributes.get(),
                    lists.arguments.data(), lists.environment.data()) != 0) {
      pid_ = 0;
      return unexpected(systemFailure);
    }
    pid_ = child;
    io_ = std::move(shellSocket);
    errors_ = std::move(shellPipe);
    return {};
  }();

  if (!attributes.destroy())
    closeFailed_ = true;
  if (!actions.destroy())
    closeFailed_ = true;
  for (Descriptor* descriptor : {&shellSocket, &childSocket, &shellPipe, &childPipe})
    closeFD(*descriptor);
  return result;
}

SetupDirectResult<void> SetupDirectChild::pollExit() {
  if (getpid() != parent_)
    return unexpected(invalid);
  if (pid_ < 1)
    return {};
  int waitStatus = 0;
  const pid_t reaped = waitpid(pid_, &waitStatus, WNOHANG);
  if (reaped == 0)
    return {};
  if (reaped == pid_) {
    // Cleared before anything else so no signal can reach a process that reuses the number.
    pid_ = 0;
    const int low = waitStatus & 0x7f;
    if (low == 0x7f) {
      ownershipLost_ = true;
      return unexpected(systemFailure);
    }
    status_ = low != 0 ? -low : (waitStatus >> 8) & 0xff;
    return {};
  }
  if (reaped == -1 && errno == EINTR)
    return {};
  if (reaped == -1 && errno == ECHILD) {
    pid_ = 0;
    ownershipLost_ = true;
  }
  return unexpected(systemFailure);
}

SetupDirectResult<std::optional<std::string>> SetupDirectChild::read(bool error) {
  const Descriptor& channel = error ? errors_ : io_;
  if (!channel.open())
    return unexpected(invalid);
  char buffer[chunkBytes];
  const ssize_t count = ::read(channel.get(), buffer, sizeof buffer);
  if (count >= 0)
    return std::string(buffer, static_cast<std::size_t>(count));
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
    return std::nullopt;
  // ECONNRESET, reported once when the child left while bytes we sent were unread, lands here.
  return unexpected(systemFailure);
}

SetupDirectResult<std::size_t> SetupDirectChild::write(std::string_view bytes) {
  if (!io_.open() || bytes.empty())
    return unexpected(invalid);
  const std::size_t count = std::min(bytes.size(), chunkBytes);
  const ssize_t sent = ::send(io_.get(), bytes.data(), count, MSG_NOSIGNAL);
  if (sent > 0)
    return static_cast<std::size_t>(sent);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    return 0;
  return unexpected(systemFailure);
}

SetupDirectResult<void> SetupDirectChild::endInput() {
  if (!io_.open())
    return {};
  if (shutdown(io_.get(), SHUT_WR) != 0 && errno != ENOTCONN)
    return unexpected(systemFailure);
  return {};
}

SetupDirectResult<void> SetupDirectChild::stop(int signal) {
  if (signal != SIGTERM && signal != SIGKILL)
    return unexpected(invalid);
  if (pid_ < 1 || ownershipLost_)
    return {};
  if (!checkReaper())
    return unexpected(systemFailure);
  if (kill(pid_, signal) != 0 && errno != ESRCH)
    return unexpected(systemFailure);
  return {};
}

bool SetupDirectChild::closeTransport() {
  closeFD(io_);
  closeFD(errors_);
  return !closeFailed_;
}

} // namespace tb
