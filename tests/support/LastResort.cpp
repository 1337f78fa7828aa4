/*
 * Each guard starts a watcher thread that waits on the condition variable for up to `limit`. The
 * destructor sets done_ under the mutex, wakes the thread and joins it. Only a timeout prints the
 * test's name and reason and ends the process.
 */
#include "support/LastResort.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

namespace tb {

LastResort::LastResort(std::string reason, std::chrono::seconds limit) {
  const auto* test = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name()
                                     : std::string("the test");
  watch_ = std::thread([this, limit, name = std::move(name), reason = std::move(reason)] {
    std::unique_lock lock(mutex_);
    // The predicate form returns true once done_ is set, even after a spurious wakeup or when the
    // destructor ran before the wait began.
    if (released_.wait_for(lock, limit, [this] { return done_; }))
      return;
    std::fprintf(stderr, "%s: after %lld s: %s\n", name.c_str(),
                 static_cast<long long>(limit.count()), reason.c_str());
    std::fflush(stderr);
    // _Exit ends the process at once, without static destructors or atexit handlers.
    std::_Exit(1);
  });
}

LastResort::~LastResort() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  released_.notify_one();
  watch_.join();
}

} // namespace tb
