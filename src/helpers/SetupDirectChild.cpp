/*
 * Runs one helper as a direct child of this process. start checks the reaper, identity, standard
 * descriptors and argument text, makes a socket pair and an error pipe, and spawns with the
 * child's ends on 0 to 2, keeping the shell's ends as io_ and errors_. pollExit, read, write,
 * endInput and stop then work on that kept state; pid_ is cleared once the child is reaped or
 * lost, so stop sends nothing after that. ownershipLost_ and closeFailed_ only ever turn true, and
 * closeTransport reports the latter.
 */
#include "helpers/SetupDirectChild.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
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

// The signals a helper must receive with their default action, whatever the shell does with
// them.
constexpr int defaultedSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGALRM};

// Queues, in order: the socket's child end onto 0 and 1, the pipe's write end onto 2, then closes
// of all four originals, then closes of everything from 3 up. The dup2 steps must come first
// because the closes remove their sources, and start guarantees all four lie above 2, so no close
// removes a freshly duplicated standard descriptor.
bool addFileActions(posix_spawn_file_actions_t* actions, int shellSocket, int childSocket,
                    int shellPipe, int childPipe) {
  if (posix_spawn_file_actions_adddup2(actions, childSocket, 0) != 0 ||
      posix_spawn_file_actions_adddup2(actions, childSocket, 1) != 0 ||
      posix_spawn_file_actions_adddup2(actions, childPipe, 2) != 0)
    return false;
  for (int fd : {shellSocket, childSocket, shellPipe, childPipe}) {
    if (posix_spawn_file_actions_addclose(actions, fd) != 0)
      return false;
  }
  // Close-on-exec alone cannot cover a descriptor another thread opens without it while we
  // spawn; the child keeps 0 to 2 and nothing else.
  return posix_spawn_file_actions_addclosefrom_np(actions, 3) == 0;
}

// The set handed to DirectSpawn::initialise; false when any set operation fails.
bool defaultedSignalSet(sigset_t& set) {
  if (sigemptyset(&set) != 0)
    return false;
  for (int signal : defaultedSignals) {
    if (sigaddset(&set, signal) != 0)
      return false;
  }
  return true;
}

} // namespace

// parent_ is the pid at construction, so a forked copy of this object can tell that it is not in
// the process that owns the child.
SetupDirectChild::SetupDirectChild(ProcessIdentityProvider identity)
    : parent_(getpid()), identity_(std::move(identity)) {}

SetupDirectChild::~SetupDirectChild() = default;

// A failure latches ownershipLost_, which no call clears.
bool SetupDirectChild::checkReaper() {
  const bool sole = getpid() == parent_ && soleChildReaper();
  if (!sole)
    ownershipLost_ = true;
  return sole;
}

// A failed close is latched in closeFailed_ rather than returned.
void SetupDirectChild::closeFD(UniqueDescriptor& descriptor) {
  if (!descriptor.close())
    closeFailed_ = true;
}

SetupDirectResult<void>
SetupDirectChild::start(const std::string& program, const std::vector<std::string>& arguments,
                        const std::map<std::string, std::string>& environment) {
  // attempted_ is set before any check, so a start refused for any reason still uses up the single
  // attempt.
  if (attempted_)
    return unexpected(invalid);
  attempted_ = true;
  if (!checkReaper())
    return unexpected(systemFailure);
  // An empty provider is treated like a disallowed identity.
  if (!identity_ || !childIdentityAllowed(identity_()))
    return unexpected(invalid);
  if (!standardDescriptorsOpen())
    return unexpected(invalid);
  if (!passesUnchanged(program, arguments, environment))
    return unexpected(invalid);

  // Declared outside the lambda so the cleanup after it runs on every return path; on success the
  // shell's two ends have been moved out, and closing an empty descriptor counts as success.
  UniqueDescriptor shellSocket;
  UniqueDescriptor childSocket;
  UniqueDescriptor shellPipe;
  UniqueDescriptor childPipe;
  DirectSpawn spawn;

  auto result = [&]() -> SetupDirectResult<void> {
    int socketPair[2];
    // socketPair[0] stays with the shell and socketPair[1] becomes the child's 0 and 1; both are
    // close-on-exec from creation.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socketPair) != 0)
      return unexpected(systemFailure);
    shellSocket = UniqueDescriptor(socketPair[0]);
    childSocket = UniqueDescriptor(socketPair[1]);
    int errorPipe[2];
    // errorPipe[0], the read end, stays with the shell; errorPipe[1] becomes the child's standard
    // error.
    if (pipe2(errorPipe, O_CLOEXEC) != 0)
      return unexpected(systemFailure);
    shellPipe = UniqueDescriptor(errorPipe[0]);
    childPipe = UniqueDescriptor(errorPipe[1]);

    const int ordered[] = {shellSocket.get(), childSocket.get(), shellPipe.get(), childPipe.get()};
    // If a source sat on 0 to 2, the dup2 steps and closes queued by addFileActions would
    // overwrite or close a standard descriptor in the child, so the start fails.
    if (std::ranges::any_of(ordered, [](int fd) { return fd <= 2; }))
      return unexpected(systemFailure);
    // There is no per-socket SIGPIPE switch here; every send passes MSG_NOSIGNAL instead.
    if (!addNonBlocking(shellSocket.get()) || !addNonBlocking(shellPipe.get()))
      return unexpected(systemFailure);
    // Reasserts close-on-exec on all four ends; in the child only the dup2 copies on 0 to 2
    // survive exec, because dup2 clears the flag on its target.
    for (int fd : ordered) {
      if (fcntl(fd, F_SETFD, FD_CLOEXEC) == -1)
        return unexpected(systemFailure);
    }
    sigset_t defaulted;
    if (!defaultedSignalSet(defaulted) || !spawn.initialise(defaulted) ||
        !addFileActions(spawn.fileActions(), shellSocket.get(), childSocket.get(), shellPipe.get(),
                        childPipe.get()))
      return unexpected(systemFailure);
    auto child = spawn.spawn(program, arguments, environment);
    if (!child) {
      // On failure pid_ stays 0, so pollExit and stop have no child to act on.
      pid_ = 0;
      return unexpected(systemFailure);
    }
    pid_ = *child;
    // The shell's ends move into the object only on success; on any failure they are closed below
    // together with the child's ends.
    io_ = std::move(shellSocket);
    errors_ = std::move(shellPipe);
    return {};
  }();

  // Runs on every path; after a success it closes only the child's two ends. Failures here do not
  // change the result and only latch closeFailed_.
  if (!spawn.release())
    closeFailed_ = true;
  for (UniqueDescriptor* descriptor : {&shellSocket, &childSocket, &shellPipe, &childPipe})
    closeFD(*descriptor);
  return result;
}

// Refused in a forked copy. Without a child (never started, already reaped or lost) there is
// nothing to do.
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
    // Decodes the raw status: low seven bits 0 means a normal exit with the code in bits 8 to 15,
    // and 0x7f marks a stopped or continued child, treated here as lost ownership. Anything else
    // is the ending signal. For example, status 0x0100 gives exit code 1 and status 9 gives -9.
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
  // ECHILD means the child cannot be reaped here, so it is given up as lost; any other error keeps
  // pid_ so a later poll can try again.
  if (reaped == -1 && errno == ECHILD) {
    pid_ = 0;
    ownershipLost_ = true;
  }
  return unexpected(systemFailure);
}

// error picks the pipe over the socket. A zero-byte read gives an empty string (end of stream).
SetupDirectResult<std::optional<std::string>> SetupDirectChild::read(bool error) {
  const UniqueDescriptor& channel = error ? errors_ : io_;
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
  // An empty write is refused, since a result of 0 already means "try again later".
  if (!io_.open() || bytes.empty())
    return unexpected(invalid);
  const std::size_t count = std::min(bytes.size(), chunkBytes);
  // At most 4096 bytes go per call; for 10000 bytes the caller resends what remains. MSG_NOSIGNAL
  // makes a vanished peer an error rather than SIGPIPE.
  const ssize_t sent = ::send(io_.get(), bytes.data(), count, MSG_NOSIGNAL);
  if (sent > 0)
    return static_cast<std::size_t>(sent);
  // A send of 0 bytes, or any other error such as EPIPE, is a failure.
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    return 0;
  return unexpected(systemFailure);
}

SetupDirectResult<void> SetupDirectChild::endInput() {
  if (!io_.open())
    return {};
  // A closed socket and ENOTCONN both count as input already ended.
  if (shutdown(io_.get(), SHUT_WR) != 0 && errno != ENOTCONN)
    return unexpected(systemFailure);
  return {};
}

SetupDirectResult<void> SetupDirectChild::stop(int signal) {
  if (signal != SIGTERM && signal != SIGKILL)
    return unexpected(invalid);
  // After a reap or a loss, stop succeeds without sending anything.
  if (pid_ < 1 || ownershipLost_)
    return {};
  // The reaper is checked again right before kill, and a failed check latches ownership as lost.
  if (!checkReaper())
    return unexpected(systemFailure);
  // ESRCH, no such process, is accepted as nothing left to signal.
  if (kill(pid_, signal) != 0 && errno != ESRCH)
    return unexpected(systemFailure);
  return {};
}

// The result also reflects failed closes or spawn destroys from start, because closeFailed_ is
// never cleared.
bool SetupDirectChild::closeTransport() {
  closeFD(io_);
  closeFD(errors_);
  return !closeFailed_;
}

} // namespace tb
