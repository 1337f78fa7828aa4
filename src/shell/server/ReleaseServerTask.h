#pragma once

// The one child process of a server start, as the server process object drives it from its
// private queue: start it exactly as the command says with a given descriptor as its standard
// output, tell whether it still runs, interrupt it, and learn once how it ended. ReleaseServerChild
// is the real one; tests substitute a fake whose process they script.

#include "platform/Dispatch.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace tb {

class ReleaseApplicationCommand;

// How a started server ended.
struct ReleaseServerTermination {
  // True after a normal exit, false after an end by a signal.
  bool normalExit = false;
  // The exit status, or the negated number of the signal.
  std::int32_t status = 0;

  bool operator==(const ReleaseServerTermination&) const = default;
};

class ReleaseServerTask {
public:
  // Called once when the started server has ended and nothing started with it is left: with how
  // it ended, or with no value when its end was seen but its status cannot be known. It may run on
  // any thread.
  using TerminationHandler = std::function<void(std::optional<ReleaseServerTermination>)>;

  virtual ~ReleaseServerTask() = default;

  // Installs the handler before a launch; an empty one removes it.
  virtual void setTerminationHandler(TerminationHandler handler) = 0;
  // Starts the server once: the command's program, arguments, environment (nothing else) and
  // working directory, standard input and error on the null device, standard output `output`.
  // The caller keeps `output` and closes it after the call. Watching for the end may use
  // `queue`. False when nothing was started, or when what was started did not survive the launch.
  virtual bool launch(const ReleaseApplicationCommand& command, int output, SerialQueue& queue) = 0;
  // Whether the started server has not ended yet.
  virtual bool running() = 0;
  // Has the started server sent its one SIGINT, only while it has not been reaped; never a second
  // one, and no other signal.
  virtual void interrupt() = 0;
};

} // namespace tb
