#pragma once

// Runs a program to its end with this process's environment, collecting what it writes.

#include <string>
#include <vector>

namespace tb {

struct CommandOutcome {
  // The exit status after a normal exit; -1 when it did not start or ended by a signal.
  int status = -1;
  // Its standard output and error together.
  std::string output;
};

// `command[0]` is the program's path; no search of PATH.
CommandOutcome runCollectingOutput(const std::vector<std::string>& command);

} // namespace tb
