#pragma once

// Waiting for a child process of the test to end.

#include <chrono>
#include <optional>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>

namespace tb {

// The child's exit status (128 + the signal for a signal), or nothing when it has not ended within
// `limit`. Reaps it when it has.
inline std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() >= until)
      return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

} // namespace tb
