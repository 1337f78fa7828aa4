#pragma once

// For a step of a test that could be held where none of the test's own deadlines reaches (a
// nested main loop nobody quits): when the guard is still alive after `limit`, the test process
// ends with the test's name and `reason` on standard error, a failure with its cause instead of a
// run that the test runner kills at its own limit without one.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tb {

class LastResort {
public:
  explicit LastResort(std::string reason, std::chrono::seconds limit = std::chrono::seconds(240));
  ~LastResort();
  LastResort(const LastResort&) = delete;
  LastResort& operator=(const LastResort&) = delete;

private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool done_ = false;
  std::thread watch_;
};

} // namespace tb
