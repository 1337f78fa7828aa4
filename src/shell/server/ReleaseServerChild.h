#pragma once

// The application server as a direct child of the shell, forked and executed from a thread that
// lives as long as the process: standard input and error on /dev/null, standard output the given
// descriptor, the control directory as working directory, no descriptor beyond 0 to 2, every
// signal at its default action and none blocked (a shell that started us with SIGINT ignored must
// not make the server ignore its one interrupt), and SIGINT as its death signal, so that it gets
// the one interrupt of a quit however the shell's process ends. An exec that fails is a failed
// launch, as with posix_spawn. Its end is watched through a pidfd on the given queue and reaped
// with waitid on that pidfd alone, never with waitpid(-1); the interrupt goes through the same
// pidfd, so it can never reach a process that reused the number. Used from one queue.

#include "helpers/DirectSpawn.h"
#include "helpers/ProcessIdentity.h"
#include "shell/server/ReleaseServerTask.h"

#include <functional>
#include <memory>
#include <sys/types.h>
#include <unistd.h>

namespace tb {

class ReleaseServerChild final : public ReleaseServerTask {
public:
  // The shell's process id, which the child compares with its parent's to learn that the shell
  // ended before the death signal was set; tests hand in another one.
  using ShellProcessProvider = std::function<pid_t()>;

  explicit ReleaseServerChild(ProcessIdentityProvider identity = ProcessIdentity::current,
                              ShellProcessProvider shellProcess = ::getpid);
  ~ReleaseServerChild() override;
  ReleaseServerChild(const ReleaseServerChild&) = delete;
  ReleaseServerChild& operator=(const ReleaseServerChild&) = delete;

  void setTerminationHandler(TerminationHandler handler) override;
  bool launch(const ReleaseApplicationCommand& command, int output, SerialQueue& queue) override;
  bool running() override;
  void interrupt() override;

  // Shared with the pidfd watch, which may outlive this object: the child is reaped even then.
  struct State;

private:
  const ProcessIdentityProvider identity_;
  const ShellProcessProvider shellProcess_;
  std::shared_ptr<State> state_;
};

} // namespace tb
