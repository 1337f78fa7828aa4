// The guard for a step no deadline of the test reaches: held past its limit, it ends the test
// process with the test's name and its reason; released in time, it lets the test go on.
#include "support/LastResort.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace tb {
namespace {

using namespace std::chrono_literals;

TEST(LastResortDeathTest, AGuardHeldPastItsLimitEndsTheProcessWithItsReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        LastResort guard("the run never returned", 1s);
        // A guard that did nothing would end here, with another status.
        std::this_thread::sleep_for(60s);
        _exit(5);
      },
      testing::ExitedWithCode(1),
      "LastResortDeathTest.AGuardHeldPastItsLimitEndsTheProcessWithItsReason: after 1 s: the run "
      "never returned");
}

TEST(LastResortDeathTest, AGuardReleasedInTimeLetsTheProcessGoOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        { LastResort guard("the run never returned", 1s); }
        _exit(7);
      },
      testing::ExitedWithCode(7), "");
}

} // namespace
} // namespace tb
