#pragma once

// The application server as a direct child of the shell, started with posix_spawn: standard input
// and error on /dev/null, standard output the given descriptor, the control directory as working
// directory, no descriptor beyond 0 to 2, every signal at its default action and none blocked
// (a shell that started us with SIGINT ignored must not make the server ignore its one
// interrupt). Its end is watched through a pidfd on the given queue and reaped with waitid on that
// pidfd alone, never with waitpid(-1); the interrupt goes through the same pidfd, so it can never
// reach a process that reused the number. Used from one queue.

#include "helpers/DirectSpawn.h"
#include "helpers/ProcessIdentity.h"
#include "shell/server/ReleaseServerTask.h"

#include <memory>

namespace tb {

class ReleaseServerChild final : public ReleaseServerTask {
public:
  explicit ReleaseServerChild(ProcessIdentityProvider identity = ProcessIdentity::current);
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
  std::shared_ptr<State> state_;
};

} // namespace tb
