#include "shell/server/ReleaseServerChild.h"

#include "shell/server/ReleaseApplicationCommand.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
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

bool addFileActions(posix_spawn_file_actions_t* actions, int output,
                    const std::string& workingDirectory) {
  return posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
         posix_spawn_file_actions_adddup2(actions, output, 1) == 0 &&
         posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
         posix_spawn_file_actions_addchdir_np(actions, workingDirectory.c_str()) == 0 &&
         // Close-on-exec alone cannot cover a descriptor another thread opens without it while we
         // spawn; the server keeps 0 to 2 and nothing else.
         posix_spawn_file_actions_addclosefrom_np(actions, 3) == 0;
}

} // namespace

ReleaseServerChild::ReleaseServerChild(ProcessIdentityProvider identity)
    : identity_(std::move(identity)), state_(std::make_shared<State>()) {}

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

  sigset_t every;
  DirectSpawn spawn;
  if (sigfillset(&every) != 0 || !spawn.initialise(every) ||
      !addFileActions(spawn.fileActions(), output, workingDirectory))
    return false;
  const auto pid = spawn.spawn(program, command.arguments(), command.environment());
  spawn.release();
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
