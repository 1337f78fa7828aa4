#pragma once

// Kills the process whose id a fixture wrote to a file (the fixture interpreter's "grandchild"
// command), once the test is done with it or when it ends: such a process is not the test's to
// reap, and must not outlive the test.

#include "support/FixtureBundle.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/types.h>
#include <utility>

namespace tb {

class GrandchildKiller {
public:
  explicit GrandchildKiller(std::string path) : path_(std::move(path)) {}
  ~GrandchildKiller() { kill(); }
  GrandchildKiller(const GrandchildKiller&) = delete;
  GrandchildKiller& operator=(const GrandchildKiller&) = delete;

  // True when the process was there to be killed. Only the first call does anything.
  bool kill() {
    if (path_.empty())
      return false;
    auto text = waitForFile(std::exchange(path_, std::string()), std::chrono::seconds(30));
    if (!text)
      return false;
    pid_t pid = static_cast<pid_t>(std::atol(text->c_str()));
    return pid > 1 && ::kill(pid, SIGKILL) == 0;
  }

private:
  std::string path_;
};

} // namespace tb
