#pragma once

// A scripted application server for the server process object's tests. The test keeps the
// FakeServer and hands the process object its task(); the test then plays the server: it writes
// to the server's standard output (a real pipe the object reads), closes it, and ends the server,
// and says how the server answers the interrupt. What the object asks of the server is recorded
// as strings ("launch", "INT").

#include "helpers/DirectSpawn.h"
#include "shell/server/ReleaseApplicationCommand.h"
#include "shell/server/ReleaseServerTask.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tb {

class FakeServer : public std::enable_shared_from_this<FakeServer> {
public:
  using Log = std::vector<std::string>;

  // The task the process object drives; it forwards to this object.
  std::unique_ptr<ReleaseServerTask> task();

  // --- Scripting.

  // The launch reports failure; with `leavesServerRunning`, a server was started all the same.
  bool launchFails = false;
  bool leavesServerRunning = false;
  // How the server answers SIGINT: it ends so (closing its output), or, with no value, ignores it.
  std::optional<ReleaseServerTermination> endOnInterrupt = ReleaseServerTermination{false, -2};

  // The server's standard output; false once it is closed or the write fails.
  bool write(const std::string& bytes);
  void closeOutput();
  // The server ends: it stops running at once and, unless something else still holds it, its
  // output ends. The termination handler hears of it now, or with `deliver` false only when
  // deliverExit() is called (the time a reaper takes to notice).
  void exit(ReleaseServerTermination termination, bool closeStreams = true, bool deliver = true);
  void deliverExit();
  // The server's end is seen, but how it ended cannot be learnt.
  void endUnobserved();

  // --- Observation.

  const Log& log() const { return log_; }
  bool launched() const { return command_.has_value(); }
  bool running() const { return running_; }
  bool handlerInstalled() const { return static_cast<bool>(handler_); }
  // How many bytes written to the server's output are still in the pipe, unread; while the
  // output is open.
  std::size_t unread() const;
  // The command the server was started with.
  const std::optional<ReleaseApplicationCommand>& command() const { return command_; }

private:
  friend class FakeServerTask;

  bool launch(const ReleaseApplicationCommand& command, int output);
  void interrupt();

  Log log_;
  std::optional<ReleaseApplicationCommand> command_;
  UniqueDescriptor output_;
  bool running_ = false;
  ReleaseServerTask::TerminationHandler handler_;
  std::optional<std::optional<ReleaseServerTermination>> pendingExit_;
};

} // namespace tb
