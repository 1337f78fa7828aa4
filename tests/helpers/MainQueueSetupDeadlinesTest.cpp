/*
 * Tests MainQueueSetupDeadlines on a ManualLoop, whose time moves only when the test advances it.
 * Scheduled work runs on the main thread once its deadline passes, never inside schedule itself,
 * and cancel stops only work that has not yet run.
 */
#include "helpers/SingleHelperEvent.h"

#include "platform/MainThread.h"
#include "support/ManualLoop.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tb {
namespace {

using Log = std::vector<std::string>;

TEST(MainQueueSetupDeadlines, RunsOnTheMainThreadAtItsDeadlineNeverInsideSchedule) {
  ManualLoop loop;
  MainQueueSetupDeadlines deadlines(loop);
  Log log;
  auto record = [&log](std::string name) {
    return [&log, name] {
      EXPECT_TRUE(onMainThread());
      log.push_back(name);
    };
  };
  // Deadlines are in seconds and order follows the deadline, not the call: "zero" runs on
  // runUntilIdle, "cleanup" only after 9999 + 1 ms, and "ready" only at 15 s.
  deadlines.schedule(0, record("zero"));
  deadlines.schedule(15, record("ready"));
  deadlines.schedule(10, record("cleanup"));
  EXPECT_TRUE(log.empty());
  loop.runUntilIdle();
  EXPECT_EQ(log, (Log{"zero"}));
  loop.advance(ManualLoop::milliseconds(9999));
  EXPECT_EQ(log, (Log{"zero"}));
  loop.advance(ManualLoop::milliseconds(1));
  EXPECT_EQ(log, (Log{"zero", "cleanup"}));
  loop.advance(ManualLoop::seconds(5));
  EXPECT_EQ(log, (Log{"zero", "cleanup", "ready"}));
}

TEST(MainQueueSetupDeadlines, CancelBeforeTheDeadlineStopsItAndLaterCancelsDoNothing) {
  ManualLoop loop;
  MainQueueSetupDeadlines deadlines(loop);
  int cancelledRuns = 0;
  int ranRuns = 0;
  // Both share a one-second deadline: the cancelled one never runs, the other runs once, and later
  // cancels after the run leave the loop idle.
  auto cancelled = deadlines.schedule(1, [&] { ++cancelledRuns; });
  auto ran = deadlines.schedule(1, [&] { ++ranRuns; });
  cancelled->cancel();
  loop.advance(ManualLoop::seconds(2));
  ran->cancel();
  ran->cancel();
  cancelled->cancel();
  loop.advance(ManualLoop::seconds(2));
  EXPECT_EQ(cancelledRuns, 0);
  EXPECT_EQ(ranRuns, 1);
  EXPECT_TRUE(loop.idle());
}

} // namespace
} // namespace tb
