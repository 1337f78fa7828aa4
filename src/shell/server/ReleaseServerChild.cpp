#include "shell/server/ReleaseServerChild.h"

#include "shell/server/ReleaseApplicationCommand.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace tb {

struct ReleaseServerChild::State {
  bool attempted = false;
  // Open from the spawn until the child is reaped.
  UniqueDescriptor pidfd;
  std::shared_ptr<WorkItem> watch;
  TerminationHandler handler;

  // Whether the child has ended, without reaping it.
  bool ended() {
    if (!pidfd.open())
      return true;
    siginfo_t info{};
    if (waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
      return errno != EINTR;
    return info.si_pid != 0;
  }

  // Run when the pidfd is readable: reaps the child and reports its end once.
  void collect() {
    if (!pidfd.open())
      return;
    siginfo_t info{};
    const int result = waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG);
    if ((result == 0 && info.si_pid == 0) || (result != 0 && errno == EINTR))
      return;
    std::optional<ReleaseServerTermination> termination;
    if (result == 0 && info.si_code == CLD_EXITED)
      termination = ReleaseServerTermination{true, info.si_status};
    else if (result == 0 && (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED))
      termination = ReleaseServerTermination{false, -info.si_status};
    // Reaped, or gone where we cannot follow it: either way the watch and the pidfd are done.
    if (auto ending = std::exchange(watch, {}))
      ending->cancel();
    pidfd.close();
    if (auto ended = std::exchange(handler, {}))
      ended(termination);
  }
};

namespace {

// Called through syscall(): this C library's <sys/pidfd.h> declares them without C linkage.
int openPidfd(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0U));
}

int signalThroughPidfd(int pidfd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U));
}

// Everything the child needs, made before the fork: the child only reads it.
struct ServerStart {
  const char* program = nullptr;
  char* const* arguments = nullptr;
  char* const* environment = nullptr;
  const char* workingDirectory = nullptr;
  int output = -1;
  // The shell's process as it was before the fork.
  pid_t shell = 0;
  sigset_t unblocked{};
};

// The child's `errno` to the parent, then the end of the child. Async-signal-safe.
[[noreturn]] void failChild(int report, int error) {
  while (write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  _exit(127);
}

// Puts /dev/null on `target`. Async-signal-safe.
bool openNullOn(int target, int flags) {
  const int fd = open("/dev/null", flags);
  if (fd < 0)
    return false;
  if (fd == target)
    return true;
  const bool placed = dup2(fd, target) == target;
  close(fd);
  return placed;
}

// Runs in the child between fork and exec, on async-signal-safe calls alone: nothing here may
// allocate or take a lock another thread of the shell could have held at the fork. Every signal
// comes blocked from the spawning thread, so none of the shell's handlers runs here.
[[noreturn]] void runServerChild(const ServerStart& start, int report) {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    // A shell started with SIGINT ignored must not make the server ignore its one interrupt. The
    // C library's own signals refuse the change, and need none.
    if (signal != SIGKILL && signal != SIGSTOP)
      sigaction(signal, &byDefault, nullptr);
  }
  // The server's end follows the shell's, however the shell ends: it gets the one interrupt a
  // quit sends it.
  if (prctl(PR_SET_PDEATHSIG, SIGINT) != 0)
    failChild(report, errno);
  // A shell that ended before the death signal was set could not send it: start nothing.
  if (getppid() != start.shell)
    failChild(report, ESRCH);
  // Close-on-exec alone cannot cover a descriptor another thread opens without it while we
  // fork; the server keeps 0 to 2 and nothing else. The report pipe closes on the exec.
  if (!openNullOn(0, O_RDONLY) || dup2(start.output, 1) != 1 || !openNullOn(2, O_WRONLY))
    failChild(report, errno);
  if ((report > 3 && close_range(3, static_cast<unsigned>(report) - 1, 0) != 0) ||
      close_range(static_cast<unsigned>(report) + 1, ~0U, 0) != 0)
    failChild(report, errno);
  if (chdir(start.workingDirectory) != 0)
    failChild(report, errno);
  // An interrupt that came since the fork ends the child here, before anything was started.
  if (sigprocmask(SIG_SETMASK, &start.unblocked, nullptr) != 0)
    failChild(report, errno);
  execve(start.program, start.arguments, start.environment);
  failChild(report, errno);
}

// Forks and executes the server; its id, or none when it did not start, as posix_spawn would
// report it. A child that failed before or at the exec has been reaped.
std::optional<pid_t> forkServer(const ServerStart& start) {
  int reportEnds[2];
  if (pipe2(reportEnds, O_CLOEXEC) != 0)
    return std::nullopt;
  UniqueDescriptor reading(reportEnds[0]);
  UniqueDescriptor writing(reportEnds[1]);
  const pid_t child = fork();
  if (child == 0)
    runServerChild(start, writing.get());
  writing.close();
  if (child < 0)
    return std::nullopt;
  int error = 0;
  ssize_t count = 0;
  do {
    count = read(reading.get(), &error, sizeof error);
  } while (count < 0 && errno == EINTR);
  // The report pipe closed by the exec: the server runs.
  if (count == 0)
    return child;
  if (count < 0)
    kill(child, SIGKILL);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
}

// The thread every server is forked from. A death signal follows the thread that created the
// child, not its process: a fork on the server object's private queue would interrupt the server
// whenever that queue's worker thread ends, and nothing ties a queue's worker to the process's
// life. This thread is never ended (it is made once, detached and left to the process's end), so
// the signal comes only when the shell's process ends. The queue hands it a start and waits for the
// result; the thread touches nothing but the start and its own lock, so the wait is bounded by the
// fork and the child's exec, and cannot wait on a queue or a loop (a test's manual loop included).
class ServerSpawningThread {
public:
  static ServerSpawningThread& shared() {
    // Left to the process's end on purpose: a thread that ends would take the servers with it.
    static auto* thread = new ServerSpawningThread();
    return *thread;
  }

  std::optional<pid_t> spawn(const ServerStart& start) {
    if (!running_)
      return std::nullopt;
    std::lock_guard caller(callers_);
    std::unique_lock lock(lock_);
    request_ = &start;
    result_.reset();
    done_ = false;
    requested_.notify_one();
    finished_.wait(lock, [this] { return done_; });
    request_ = nullptr;
    return result_;
  }

private:
  ServerSpawningThread() {
    // The thread starts with every signal blocked: the shell's handlers belong to its other
    // threads, and the forked child must not run them before it resets them.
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
      requested_.wait(lock, [this] { return request_ != nullptr && !done_; });
      result_ = forkServer(*request_);
      done_ = true;
      finished_.notify_one();
    }
  }

  bool running_ = false;
  // One start at a time.
  std::mutex callers_;
  std::mutex lock_;
  std::condition_variable requested_;
  std::condition_variable finished_;
  const ServerStart* request_ = nullptr;
  std::optional<pid_t> result_;
  bool done_ = false;
};

} // namespace

ReleaseServerChild::ReleaseServerChild(ProcessIdentityProvider identity,
                                       ShellProcessProvider shellProcess)
    : identity_(std::move(identity)), shellProcess_(std::move(shellProcess)),
      state_(std::make_shared<State>()) {}

// A live watch keeps the state and still reaps the child; it only has no one to tell.
ReleaseServerChild::~ReleaseServerChild() = default;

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

  SpawnLists lists;
  ServerStart start;
  if (!shellProcess_ ||
      !buildSpawnLists(lists, program, command.arguments(), command.environment()) ||
      sigemptyset(&start.unblocked) != 0)
    return false;
  start.program = program.c_str();
  start.arguments = lists.arguments.data();
  start.environment = lists.environment.data();
  start.workingDirectory = workingDirectory.c_str();
  start.output = output;
  start.shell = shellProcess_();
  const auto pid = ServerSpawningThread::shared().spawn(start);
  if (!pid)
    return false;

  const int pidfd = openPidfd(*pid);
  if (pidfd < 0) {
    // A child we cannot watch could never be proven to end: end it now, while it is still ours.
    kill(*pid, SIGKILL);
    while (waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return false;
  }
  state.pidfd = UniqueDescriptor(pidfd);
  state.watch = queue.watchReadable(pidfd, [state = state_] { state->collect(); });
  return true;
}

bool ReleaseServerChild::running() {
  return !state_->ended();
}

void ReleaseServerChild::interrupt() {
  if (state_->pidfd.open())
    signalThroughPidfd(state_->pidfd.get(), SIGINT);
}

} // namespace tb
