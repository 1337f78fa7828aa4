#pragma once

// The application server as a direct child of the shell: standard input and error on /dev/null,
// standard output the given descriptor, the control directory as working directory, no
// descriptor beyond 0 to 2, every signal at its default action and none blocked (a shell that
// started us with SIGINT ignored must not make the server ignore its one interrupt). An exec that
// fails is a failed launch, as with posix_spawn.
//
// Beside it runs the server's watcher, the bundle's server-watch from the interpreter's folder,
// also a direct child: the server's one interrupt comes from it, whether the stop asks for it or
// the shell's process ends first (see ServerWatchChannel.h). The watcher is started first and the
// server's child hands it the server's pidfd before its exec, so no server ever runs that a killed
// shell would leave without its interrupt; a watcher that cannot be started, or a server that
// cannot be handed to it, is a failed launch. The stop sends its SIGINT itself, through the
// server's pidfd, only once the watcher has gone.
//
// The two share a process group of their own, apart from the shell's: what a terminal sends to
// the shell's group (Ctrl+C, a hang-up) or a kill of that group reaches the shell alone, which
// quits and gives the server its one interrupt; a SIGKILL of the shell's group leaves the watcher
// to send it. The watcher carries no part of the shell's name, so a kill of the shell by its name
// leaves it too.
//
// Both children are started without copying the shell's memory (clone with CLONE_VM and
// CLONE_VFORK, as posix_spawn does) from one thread that lives as long as the process, with every
// signal blocked there. Their ends are watched through pidfds on the given queue and reaped with
// waitid on those pidfds alone, never with waitpid(-1); the server's end is reported once both
// are reaped, so that nothing of the bundle is left when it is. The interrupt goes through a
// pidfd too, so it can never reach a process that reused the number. Used from one queue.

#include "helpers/ProcessIdentity.h"
#include "shell/server/ReleaseServerTask.h"

#include <functional>
#include <memory>
#include <string>

namespace tb {

class ReleaseServerChild final : public ReleaseServerTask {
public:
  // The moments of a launch at which the shell's side of the watcher's channel can end, as when
  // the shell's process ends there: once the watcher runs; while the server's child is between its
  // start and its exec (the shell's own copy goes, the child's stays until its exec); once the
  // server runs.
  enum class LaunchMoment { watcherStarted, serverStarting, serverStarted };
  // Whether the shell's side ends at that moment. Tests play the shell's end with it; the program
  // has none.
  using ShellEnding = std::function<bool(LaunchMoment)>;

  explicit ReleaseServerChild(ProcessIdentityProvider identity = ProcessIdentity::current,
                              ShellEnding shellEnding = {});
  ~ReleaseServerChild() override;
  ReleaseServerChild(const ReleaseServerChild&) = delete;
  ReleaseServerChild& operator=(const ReleaseServerChild&) = delete;

  // The watcher of a server whose interpreter is `program`: the file beside it.
  static std::string watcherBeside(const std::string& program);

  void setTerminationHandler(TerminationHandler handler) override;
  bool launch(const ReleaseApplicationCommand& command, int output, SerialQueue& queue) override;
  bool running() override;
  void interrupt() override;

  // Shared with the pidfd watches, which may outlive this object: both children are reaped even
  // then.
  struct State;

private:
  const ProcessIdentityProvider identity_;
  const ShellEnding shellEnding_;
  std::shared_ptr<State> state_;
};

} // namespace tb
