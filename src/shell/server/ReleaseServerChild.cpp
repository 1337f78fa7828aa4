#include "shell/server/ReleaseServerChild.h"

#include "helpers/DirectSpawn.h"
#include "shell/server/ReleaseApplicationCommand.h"
#include "shell/server/ServerWatchChannel.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace tb {

namespace {

// Called through syscall(): this C library's <sys/pidfd.h> declares them without C linkage.
int signalThroughPidfd(int pidfd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U));
}

// Reaps the child of `pidfd` if it has ended; false while it has not. `termination` then holds
// how it ended, or nothing when that cannot be known (the child is gone where we cannot follow).
bool reapIfEnded(int pidfd, std::optional<ReleaseServerTermination>& termination) {
  siginfo_t info{};
  const int result = waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
  if ((result == 0 && info.si_pid == 0) || (result != 0 && errno == EINTR))
    return false;
  termination.reset();
  if (result == 0 && info.si_code == CLD_EXITED)
    termination = ReleaseServerTermination{true, info.si_status};
  else if (result == 0 && (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED))
    termination = ReleaseServerTermination{false, -info.si_status};
  return true;
}

// Waits for the child of `pidfd` to end and reaps it: only for a child that ends at once.
void reapWhenEnded(UniqueDescriptor& pidfd) {
  siginfo_t info{};
  while (pidfd.open() && waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED) != 0 &&
         errno == EINTR) {
  }
  pidfd.close();
}

} // namespace

struct ReleaseServerChild::State {
  bool attempted = false;
  // Each open from its child's start until the child is reaped.
  UniqueDescriptor server;
  UniqueDescriptor watcher;
  std::shared_ptr<WorkItem> serverWatch;
  std::shared_ptr<WorkItem> watcherWatch;
  // The shell's end of the watcher's channel, open until the watcher is reaped or the shell's side
  // has ended.
  UniqueDescriptor channel;
  // The watcher has had its end of file: the interrupt is its to send.
  bool shellSideEnded = false;
  bool interrupted = false;
  bool serverReaped = false;
  std::optional<ReleaseServerTermination> termination;
  TerminationHandler handler;

  // Whether the server has ended, without reaping it.
  bool serverEnded() {
    if (!server.open())
      return true;
    siginfo_t info{};
    if (waitid(P_PIDFD, static_cast<id_t>(server.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
      return errno != EINTR;
    return info.si_pid != 0;
  }

  // Run when the server's pidfd is readable.
  void collectServer() {
    if (!server.open() || !reapIfEnded(server.get(), termination))
      return;
    if (auto ending = std::exchange(serverWatch, {}))
      ending->cancel();
    server.close();
    serverReaped = true;
    reportOnceBothReaped();
  }

  // Run when the watcher's pidfd is readable. It ends right after the server, or earlier only
  // when something outside the shell ended it.
  void collectWatcher() {
    std::optional<ReleaseServerTermination> ignored;
    if (!watcher.open() || !reapIfEnded(watcher.get(), ignored))
      return;
    if (auto ending = std::exchange(watcherWatch, {}))
      ending->cancel();
    watcher.close();
    channel.close();
    reportOnceBothReaped();
  }

  // The server's end counts once nothing of it is left: the watcher follows it out at once.
  void reportOnceBothReaped() {
    if (!serverReaped || watcher.open())
      return;
    if (auto ended = std::exchange(handler, {}))
      ended(termination);
  }

  void interrupt() {
    if (!server.open() || std::exchange(interrupted, true) || shellSideEnded)
      return;
    if (channel.open()) {
      const char message = ServerWatchChannel::interruptMessage;
      ssize_t sent = 0;
      do {
        sent = send(channel.get(), &message, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      } while (sent < 0 && errno == EINTR);
      if (sent == 1)
        return;
      // The watcher still holds its end: our end of file tells it the same.
      if (errno != EPIPE && errno != ECONNRESET) {
        channel.close();
        return;
      }
    }
    // The watcher has gone, and nothing else would send it.
    signalThroughPidfd(server.get(), SIGINT);
  }
};

namespace {

// --- The children, between their start and their exec. They run on the shell's own memory, on a
// stack of their own, with every signal blocked: async-signal-safe calls alone, nothing allocated,
// nothing written but the start's `error`. Not instrumented by the address sanitizer, whose
// bookkeeping belongs to the shell's thread.

// What the watcher's child needs, made before the start.
struct WatcherStart {
  const char* program = nullptr;
  char* const* arguments = nullptr;
  char* const* environment = nullptr;
  int channel = -1;
  // The child's errno when it could not execute; stays 0 when it did.
  int error = 0;
};

// What the server's child needs, made before the start.
struct ServerStart {
  const char* program = nullptr;
  char* const* arguments = nullptr;
  char* const* environment = nullptr;
  const char* workingDirectory = nullptr;
  int output = -1;
  // The shell's end of the watcher's channel, for the hand-over.
  int channel = -1;
  // The watcher's process group, which the server joins.
  pid_t group = 0;
  int error = 0;
};

// The failure goes to the parent through the memory they share, as posix_spawn reports it: the
// parent resumes only once the child has executed or ended, and reads it then. No pipe is needed,
// and no descriptor has to be kept off the watcher's.
[[noreturn, gnu::no_sanitize_address]] void failChild(int& error) {
  error = errno != 0 ? errno : EINVAL;
  _exit(127);
}

// Moves the child out of the shell's process group into `group` (0: a group of its own), and then
// sets every signal to its default. A terminal's Ctrl+C or hang-up, or a kill of the shell's group,
// goes to the whole group: the server and its watcher must get their signals from the shell
// alone. One that reached the child while it was still in the shell's group waits blocked; it is
// dropped here (ignoring a signal discards what is pending of it) rather than ending the child at
// its unblocking. Nothing else can have signalled the child yet: no one else knows its pid, and
// the watcher gets the server's only later. A shell started with SIGINT ignored must not make its
// children ignore it either, and no handler of the shell may run on its memory once the signals
// are unblocked. The C library's own signals refuse the change, and need none.
[[gnu::no_sanitize_address]] bool leaveShellsGroup(pid_t group) {
  if (setpgid(0, group) != 0)
    return false;
  struct sigaction ignored {};
  ignored.sa_handler = SIG_IGN;
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP && sigaction(signal, &ignored, nullptr) == 0)
      sigaction(signal, &byDefault, nullptr);
  }
  return true;
}

// Puts /dev/null on `target`.
[[gnu::no_sanitize_address]] bool openNullOn(int target, int flags) {
  const int fd = open("/dev/null", flags);
  if (fd < 0)
    return false;
  if (fd == target)
    return true;
  const bool placed = dup2(fd, target) == target;
  close(fd);
  return placed;
}

// Anything that came since the start ends the child here, before its exec: a SIGINT from the
// watcher among them.
[[gnu::no_sanitize_address]] bool unblockEverySignal() {
  sigset_t none;
  return sigemptyset(&none) == 0 && sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
}

[[gnu::no_sanitize_address]] int runWatcherChild(void* argument) {
  WatcherStart& start = *static_cast<WatcherStart*>(argument);
  // Its group is the one the server joins.
  if (!leaveShellsGroup(0))
    failChild(start.error);
  const int target = ServerWatchChannel::watcherDescriptor;
  // dup2 clears close-on-exec on the copy; a channel already in place keeps it unless cleared.
  if (start.channel == target ? fcntl(target, F_SETFD, 0) != 0
                              : dup2(start.channel, target) != target)
    failChild(start.error);
  // Nothing of the shell's but the channel; no folder of it held busy.
  if (!openNullOn(0, O_RDONLY) || !openNullOn(1, O_WRONLY) || !openNullOn(2, O_WRONLY) ||
      close_range(target + 1, ~0U, 0) != 0 || chdir("/") != 0 || !unblockEverySignal())
    failChild(start.error);
  execve(start.program, start.arguments, start.environment);
  failChild(start.error);
}

// Sends the watcher this child's pidfd, made here so that it exists before the exec: from then on
// the watcher can interrupt the server even if the shell's process ends before the exec. The
// child's copy of the shell's end keeps the watcher from its end of file until the exec, so the
// pidfd always comes first.
[[gnu::no_sanitize_address]] bool handOverToWatcher(int channel) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0U));
  if (pidfd < 0)
    return false;
  char byte = ServerWatchChannel::serverMessage;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &pidfd, sizeof pidfd);
  ssize_t sent = 0;
  do {
    sent = sendmsg(channel, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  const int error = errno;
  close(pidfd);
  errno = error;
  return sent == 1;
}

[[gnu::no_sanitize_address]] int runServerChild(void* argument) {
  ServerStart& start = *static_cast<ServerStart*>(argument);
  // Before the hand-over: from then on the watcher may interrupt it, and that must not be dropped.
  if (!leaveShellsGroup(start.group) || !handOverToWatcher(start.channel))
    failChild(start.error);
  // Close-on-exec alone cannot cover a descriptor another thread opens without it while we start;
  // the server keeps 0 to 2 and nothing else, the channel included.
  if (!openNullOn(0, O_RDONLY) || dup2(start.output, 1) != 1 || !openNullOn(2, O_WRONLY) ||
      close_range(3, ~0U, 0) != 0 || chdir(start.workingDirectory) != 0 || !unblockEverySignal())
    failChild(start.error);
  execve(start.program, start.arguments, start.environment);
  failChild(start.error);
}

// --- The parent's side.

struct StartedChild {
  pid_t pid = 0;
  UniqueDescriptor pidfd;
};

// The thread every child of a server start is started from. A child starts with its creating
// thread's signal mask, and this thread blocks them all: none of the shell's handlers can run on
// the shell's memory in the child before it has reset them. It lives as long as the process (made
// once, detached and left to the process's end), so anything tied to a child's creating thread
// stays with the process. The queue hands it a start and waits for the result; the thread touches
// nothing but the start and its own lock, so the wait is bounded by the child's exec, and cannot
// wait on a queue or a loop (a test's manual loop included).
class ChildSpawningThread {
public:
  static ChildSpawningThread& shared() {
    // Left to the process's end on purpose.
    static auto* thread = new ChildSpawningThread();
    return *thread;
  }

  // Starts run(start) as a child, and returns once it has executed its program: none when it
  // did not (then it has been reaped), with its failure in `error`.
  std::optional<StartedChild> spawn(int (*run)(void*), void* start, const int& error) {
    if (!running_)
      return std::nullopt;
    std::lock_guard caller(callers_);
    std::unique_lock lock(lock_);
    request_ = Request{run, start, &error};
    result_.reset();
    done_ = false;
    requested_.notify_one();
    finished_.wait(lock, [this] { return done_; });
    request_.reset();
    return std::move(result_);
  }

private:
  struct Request {
    int (*run)(void*);
    void* start;
    const int* error;
  };

  // The children's stack: one child runs at a time, and only until its exec. Generous: the
  // sanitizers' interceptors run on it too.
  static constexpr std::size_t stackBytes = 256 * 1024;

  ChildSpawningThread() {
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0)
      return;
    const auto guard = static_cast<std::size_t>(page);
    void* stack = mmap(nullptr, stackBytes + guard, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED)
      return;
    // A child that overran its stack faults instead of writing over the shell's memory.
    if (mprotect(stack, guard, PROT_NONE) != 0) {
      munmap(stack, stackBytes + guard);
      return;
    }
    stackTop_ = static_cast<char*>(stack) + guard + stackBytes;
    sigset_t every;
    sigset_t previous;
    if (sigfillset(&every) != 0 || pthread_sigmask(SIG_SETMASK, &every, &previous) != 0)
      return;
    try {
      std::thread([this] { serve(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  [[noreturn]] void serve() {
    pthread_setname_np(pthread_self(), "server-spawn");
    std::unique_lock lock(lock_);
    for (;;) {
      requested_.wait(lock, [this] { return request_.has_value() && !done_; });
      result_ = start(*request_);
      done_ = true;
      finished_.notify_one();
    }
  }

  // Shares the memory with the child instead of copying it (a fork would write-protect every page
  // of the shell, and each first write after it would fault, even once the child has executed),
  // and returns once the child has executed or ended: this thread waits until then.
  std::optional<StartedChild> start(const Request& request) {
    int pidfd = -1;
    const pid_t child =
        clone(request.run, stackTop_, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, request.start,
              &pidfd);
    if (child < 0)
      return std::nullopt;
    StartedChild started{child, UniqueDescriptor(pidfd)};
    if (*request.error == 0)
      return started;
    reapWhenEnded(started.pidfd);
    return std::nullopt;
  }

  bool running_ = false;
  void* stackTop_ = nullptr;
  // One start at a time.
  std::mutex callers_;
  std::mutex lock_;
  std::condition_variable requested_;
  std::condition_variable finished_;
  std::optional<Request> request_;
  std::optional<StartedChild> result_;
  bool done_ = false;
};

} // namespace

ReleaseServerChild::ReleaseServerChild(ProcessIdentityProvider identity, ShellEnding shellEnding)
    : identity_(std::move(identity)), shellEnding_(std::move(shellEnding)),
      state_(std::make_shared<State>()) {}

// Live watches keep the state and still reap the children; they only have no one to tell.
ReleaseServerChild::~ReleaseServerChild() = default;

std::string ReleaseServerChild::watcherBeside(const std::string& program) {
  const auto slash = program.rfind('/');
  return (slash == std::string::npos ? std::string() : program.substr(0, slash + 1)) +
         ServerWatchChannel::programName;
}

void ReleaseServerChild::setTerminationHandler(TerminationHandler handler) {
  state_->handler = std::move(handler);
}

bool ReleaseServerChild::launch(const ReleaseApplicationCommand& command, int output,
                                SerialQueue& queue) {
  State& state = *state_;
  if (std::exchange(state.attempted, true))
    return false;
  if (!command.program().isFileUrl() || !command.currentDirectory().isFileUrl())
    return false;
  const std::string program = command.program().pathBytes();
  const std::string workingDirectory = command.currentDirectory().pathBytes();
  if (!soleChildReaper() || !identity_ || !childIdentityAllowed(identity_()) ||
      !standardDescriptorsOpen() || output <= 2 ||
      !passesUnchanged(program, command.arguments(), command.environment()) ||
      workingDirectory.find('\0') != std::string::npos)
    return false;
  const std::string watcher = watcherBeside(program);

  SpawnLists lists;
  SpawnLists watcherLists;
  if (!buildSpawnLists(lists, program, command.arguments(), command.environment()) ||
      !buildSpawnLists(watcherLists, watcher, {}, {}))
    return false;
  const auto shellEnds = [this](LaunchMoment moment) {
    return shellEnding_ && shellEnding_(moment);
  };

  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
    return false;
  UniqueDescriptor channel(ends[0]);
  UniqueDescriptor watcherEnd(ends[1]);
  WatcherStart watcherStart;
  watcherStart.program = watcher.c_str();
  watcherStart.arguments = watcherLists.arguments.data();
  watcherStart.environment = watcherLists.environment.data();
  watcherStart.channel = watcherEnd.get();
  auto watcherChild =
      ChildSpawningThread::shared().spawn(runWatcherChild, &watcherStart, watcherStart.error);
  // Only the watcher may hold its end: a copy here would keep a stop from seeing that it has gone.
  watcherEnd.close();
  if (!watcherChild)
    return false;
  if (shellEnds(LaunchMoment::watcherStarted))
    channel.close();

  std::optional<StartedChild> serverChild;
  if (channel.open()) {
    ServerStart serverStart;
    serverStart.program = program.c_str();
    serverStart.arguments = lists.arguments.data();
    serverStart.environment = lists.environment.data();
    serverStart.workingDirectory = workingDirectory.c_str();
    serverStart.output = output;
    serverStart.channel = channel.get();
    // The watcher leads the group it made before its exec, and nothing reaps it before its watch
    // is made below: the group stands until the server has joined it.
    serverStart.group = watcherChild->pid;
    UniqueDescriptor lastCopy;
    if (shellEnds(LaunchMoment::serverStarting))
      lastCopy = std::move(channel);
    serverChild =
        ChildSpawningThread::shared().spawn(runServerChild, &serverStart, serverStart.error);
    lastCopy.close();
  }
  if (!serverChild) {
    // At our end of file the watcher ends at once: it holds no server, or one that has ended.
    channel.close();
    reapWhenEnded(watcherChild->pidfd);
    return false;
  }

  state.server = std::move(serverChild->pidfd);
  state.watcher = std::move(watcherChild->pidfd);
  if (channel.open() && shellEnds(LaunchMoment::serverStarted))
    channel.close();
  state.shellSideEnded = !channel.open();
  state.channel = std::move(channel);
  state.serverWatch =
      queue.watchReadable(state.server.get(), [state = state_] { state->collectServer(); });
  state.watcherWatch =
      queue.watchReadable(state.watcher.get(), [state = state_] { state->collectWatcher(); });
  return true;
}

bool ReleaseServerChild::running() {
  return !state_->serverEnded();
}

void ReleaseServerChild::interrupt() {
  state_->interrupt();
}

} // namespace tb
