/*
 * Checks that only the adopted thread counts as main, and only while no SerialTaskScope is open.
 * Breaking either thread rule, or calling stopProgram, ends the process with one named line.
 */
#include "platform/MainThread.h"

#include <gtest/gtest.h>
#include <thread>

namespace tb {
namespace {

TEST(MainThread, OnlyTheAdoptedThreadOutsideSerialTasksIsMain) {
  adoptMainThread();
  EXPECT_TRUE(onMainThread());
  {
    SerialTaskScope scope;
    EXPECT_FALSE(onMainThread());
    {
      SerialTaskScope nested;
      EXPECT_FALSE(onMainThread());
    }
    EXPECT_FALSE(onMainThread());
  }
  EXPECT_TRUE(onMainThread());
  bool elsewhere = true;
  std::thread([&] { elsewhere = onMainThread(); }).join();
  EXPECT_FALSE(elsewhere);
}

TEST(MainThreadDeathTest, BrokenRuleStopsTheProgramWithOneLine) {
  // The threadsafe style reruns this test in the child, so adoptMainThread below runs there too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  adoptMainThread();
  EXPECT_DEATH(
      {
        SerialTaskScope scope;
        requireMainThread("begin");
      },
      "begin must run on the main thread");
  EXPECT_DEATH(requireOffMainThread("preparation"), "preparation must not run on the main thread");
  // The expected text is a regular expression, so its parentheses are escaped.
  EXPECT_DEATH(stopProgram("init(coder:) unavailable"), "init\\(coder:\\) unavailable");
}

} // namespace
} // namespace tb
