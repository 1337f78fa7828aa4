/*
 * Checks a hand-stepped event loop whose main queue and serial queues all feed one FIFO, run only
 * when the test calls runOne, runUntilIdle or advance. The clock moves only through advance, which
 * runs deadlines as it reaches them, and through stall, which moves time without running anything.
 * Items returned by postAfter, scheduleRepeating and watchReadable can be cancelled, also from
 * another thread. The loop lets go of each task once it can no longer run or once the loop is
 * destroyed.
 */
#include "support/ManualLoop.h"

#include "platform/MainThread.h"
#include "support/MainQueueCases.h"
#include "support/Pipe.h"
#include "support/PostingOrder.h"

#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tb {
namespace {

using namespace std::chrono_literals;
using Log = std::vector<std::string>;

// Truncates the loop's elapsed time to whole milliseconds so run times compare as plain integers.
std::int64_t elapsedMs(const ManualLoop& loop) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(loop.elapsed()).count();
}

TEST(ManualLoop, RunsTasksOfAllQueuesInSubmissionOrderAndLaterPostsAfterThem) {
  ManualLoop loop;
  auto a = loop.makeSerialQueue("com.tallowbrook.a");
  auto b = loop.makeSerialQueue("com.tallowbrook.b");
  Log log;
  // m1 posts m3 to its own queue; the post only enqueues, so m1 is still the last entry right
  // after it.
  loop.mainQueue().post([&] {
    log.push_back("m1");
    loop.mainQueue().post([&] { log.push_back("m3"); });
    EXPECT_EQ(log.back(), "m1") << "a post ran inside the call";
  });
  a->post([&] {
    log.push_back("a1");
    a->post([&] { log.push_back("a2"); });
  });
  loop.mainQueue().post([&] { log.push_back("m2"); });
  b->post([&] { log.push_back("b1"); });
  EXPECT_TRUE(log.empty()) << "nothing runs inside post";
  EXPECT_EQ(a->label(), "com.tallowbrook.a");

  // Each runOne takes the oldest task across all queues: m1 from the main queue, then a1 from
  // queue a.
  EXPECT_TRUE(loop.runOne());
  EXPECT_EQ(log, (Log{"m1"}));
  EXPECT_TRUE(loop.runOne());
  EXPECT_EQ(log, (Log{"m1", "a1"}));
  loop.runUntilIdle();
  // m2 and b1 were submitted before m3 and a2, which m1 and a1 posted while running, so they run
  // first.
  EXPECT_EQ(log, (Log{"m1", "a1", "m2", "b1", "m3", "a2"}));
  // runOne reports false once no task is left to run.
  EXPECT_FALSE(loop.runOne());
  EXPECT_TRUE(loop.idle());
}

TEST(ManualLoop, PostsFromOtherThreadsKeepTheOrderTheyWerePostedIn) {
  for (const auto& mode : postingModes) {
    SCOPED_TRACE(mode.name);
    ManualLoop loop;
    auto queue = loop.makeSerialQueue("com.tallowbrook.posts");
    PostingOrder order(4, 250, mode.ticketed);
    // Alternate the two queues so the order is global, not per queue.
    order.start([&](int index, Task task) {
      if (index % 2 == 0)
        loop.mainQueue().post(std::move(task));
      else
        queue->post(std::move(task));
    });
    // After join no task has run yet; runUntilIdle then runs them all, and ranInPostingOrder
    // compares that run order with the order of the posts.
    order.join();
    EXPECT_EQ(order.ran(), 0) << "nothing runs inside post";
    loop.runUntilIdle();
    EXPECT_TRUE(order.ranInPostingOrder());
  }
}

TEST(ManualLoop, DeadlinesRunAtTheirTimeInDeadlineThenSchedulingOrder) {
  for (const auto& c : MainQueueCases::deadlineOrders) {
    SCOPED_TRACE(c.name);
    ManualLoop loop;
    std::vector<int> order;
    std::vector<std::int64_t> ranAtMs;
    for (std::size_t i = 0; i < c.delaysMs.size(); ++i) {
      // Each task records its own index and the whole milliseconds elapsed when it ran.
      loop.mainQueue().postAfter(ManualLoop::milliseconds(c.delaysMs[i]), [&, i] {
        order.push_back(static_cast<int>(i));
        ranAtMs.push_back(elapsedMs(loop));
      });
    }
    EXPECT_TRUE(order.empty()) << "a zero delay never runs inside postAfter";
    loop.advance(1s);
    EXPECT_EQ(order, c.expectedOrder);
    ASSERT_EQ(ranAtMs.size(), order.size());
    // The expected time is the delay floored at zero, so a negative delay runs at 0 ms rather than
    // in the past.
    for (std::size_t i = 0; i < order.size(); ++i)
      EXPECT_EQ(ranAtMs[i], std::max(0, c.delaysMs[order[i]])) << "item " << order[i];
    // The clock ends at the full second even though the last deadline came earlier.
    EXPECT_EQ(loop.elapsed(), 1s);
  }
}

TEST(ManualLoop, WorkPostedAtADeadlineRunsBeforeTheClockMovesOn) {
  ManualLoop loop;
  Log log;
  auto note = [&](std::string what) {
    log.push_back(what + "@" + std::to_string(elapsedMs(loop)));
  };
  // At 10 ms this task queues a plain post, a zero-delay item and a 5 ms item; the first two run
  // at 10 ms before the clock moves on to b at 11, and the 5 ms item waits for 15.
  loop.mainQueue().postAfter(10ms, [&] {
    note("a");
    loop.mainQueue().post([&] { note("posted"); });
    loop.mainQueue().postAfter(0ms, [&] { note("zero"); });
    loop.mainQueue().postAfter(5ms, [&] { note("later"); });
  });
  loop.mainQueue().postAfter(11ms, [&] { note("b"); });
  // Stops at 9 ms, one short of the first deadline.
  loop.advance(9ms);
  EXPECT_TRUE(log.empty());
  loop.advance(20ms);
  EXPECT_EQ(log, (Log{"a@10", "posted@10", "zero@10", "b@11", "later@15"}));
  // 9 ms plus 20 ms leaves the clock at 29, past the last deadline at 15.
  EXPECT_EQ(elapsedMs(loop), 29);
}

TEST(ManualLoop, ADueDeadlineJoinsTheFifoBehindWhatWasAlreadyPosted) {
  ManualLoop loop;
  Log log;
  loop.mainQueue().post([&] {
    log.push_back("p1");
    loop.mainQueue().post([&] { log.push_back("p3"); });
  });
  loop.mainQueue().postAfter(0ms, [&] { log.push_back("due"); });
  loop.mainQueue().post([&] { log.push_back("p2"); });
  // The due item enters the FIFO before p1 can post p3, so it lands behind p1 and p2, which were
  // already queued, and ahead of p3.
  loop.runUntilIdle();
  EXPECT_EQ(log, (Log{"p1", "p2", "due", "p3"}));
}

TEST(ManualLoop, CancelledWorkNeverRunsAndReleasesWhatItHeld) {
  using When = MainQueueCases::CancelWhen;
  for (const auto& c : MainQueueCases::cancels) {
    SCOPED_TRACE(c.name);
    ManualLoop loop;
    // The task keeps a copy of token, so token's use count shows whether the loop still holds that
    // task.
    auto token = std::make_shared<int>(0);
    int runs = 0;
    std::shared_ptr<WorkItem> item;
    // Scheduled first for the same 10 ms deadline, this task runs ahead of item and cancels it.
    if (c.when == When::byTaskAtSameDeadline)
      loop.mainQueue().postAfter(10ms, [&] { item->cancel(); });
    // This plain post runs after the zero-delay item has been found due, so the cancel reaches an
    // item that is waiting in the FIFO but has not run.
    if (c.when == When::afterFoundDue)
      loop.mainQueue().post([&] { item->cancel(); });
    // afterFoundDue needs an item that is due on the first pass, so it gets 0 ms; every other case
    // waits 10 ms.
    item = loop.mainQueue().postAfter(c.when == When::afterFoundDue ? 0ms : 10ms,
                                      [&runs, token] { ++runs; });
    // One reference is the local token, the other the copy inside the stored task.
    EXPECT_EQ(token.use_count(), 2);
    switch (c.when) {
    case When::beforeDue:
      loop.advance(5ms);
      item->cancel();
      break;
    case When::twiceBeforeDue:
      item->cancel();
      item->cancel();
      break;
    case When::afterRun:
      loop.advance(10ms);
      item->cancel();
      break;
    case When::twiceAfterRun:
      loop.advance(10ms);
      item->cancel();
      item->cancel();
      break;
    case When::fromAnotherThread:
      // The thread is joined before the clock moves, so the cancel lands before any pass.
      std::thread([&] { item->cancel(); }).join();
      break;
    case When::byTaskAtSameDeadline:
    case When::afterFoundDue:
      break;
    }
    // A second is past every deadline here, so whatever was not cancelled runs now.
    loop.advance(1s);
    EXPECT_EQ(runs, c.expectedRuns);
    EXPECT_EQ(token.use_count(), 1) << "the loop still holds the task while its handle lives";
    EXPECT_TRUE(loop.idle());
  }
}

TEST(ManualLoop, RepeatingTimerTicksOnItsGrid) {
  ManualLoop loop;
  auto queue = loop.makeSerialQueue("com.tallowbrook.timer");
  std::vector<std::int64_t> ticks;
  // Going by the ticks below, the first one comes at 20 ms and the rest follow every 10 ms.
  auto timer = queue->scheduleRepeating(20ms, 10ms, 5ms, [&] { ticks.push_back(elapsedMs(loop)); });
  loop.advance(19ms);
  EXPECT_TRUE(ticks.empty());
  // The clock goes from 19 to 55 ms, passing ticks at 20, 30, 40 and 50; the next, at 60, is 5 ms
  // away.
  loop.advance(36ms);
  EXPECT_EQ(ticks, (std::vector<std::int64_t>{20, 30, 40, 50}));
  EXPECT_EQ(loop.untilNextDeadline(), 5ms);
  timer->cancel();
  loop.advance(1s);
  EXPECT_EQ(ticks.size(), 4u);
  EXPECT_TRUE(loop.idle());
}

TEST(ManualLoop, LateTickRunsOnceThenTheTimerIsBackOnItsGrid) {
  struct Case {
    const char* name;
    Duration stall; // from the first tick at 20 ms; the grid is every 10 ms
    Duration nextTickIn;
  };
  // The grid points are 20 ms plus multiples of 10. A stall of 100 ms leaves the clock at 120, on
  // the grid, so the next tick is 10 ms off; 93 ms leaves 113, 7 ms before 120; 101 ms leaves 121,
  // 9 ms before 130.
  const Case cases[] = {
      {"stalled onto a grid point", 100ms, 10ms},
      {"stalled between grid points", 93ms, 7ms},
      {"stalled just past a grid point", 101ms, 9ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualLoop loop;
    auto queue = loop.makeSerialQueue("com.tallowbrook.timer");
    std::vector<Duration> ticks;
    auto timer =
        queue->scheduleRepeating(20ms, 10ms, 5ms, [&] { ticks.push_back(loop.elapsed()); });
    loop.advance(20ms);
    ASSERT_EQ(ticks.size(), 1u);
    // A stall moves the clock without running anything, so the ticks it passes are missed, not
    // queued.
    loop.stall(c.stall);
    EXPECT_EQ(ticks.size(), 1u) << "a stall runs nothing";
    loop.runUntilIdle();
    ASSERT_EQ(ticks.size(), 2u) << "missed ticks are not run to catch up";
    EXPECT_EQ(ticks[1], 20ms + c.stall);
    EXPECT_EQ(loop.untilNextDeadline(), c.nextTickIn);
    // One nanosecond short of the next grid point nothing runs; the following advance reaches it
    // and the point after it, giving ticks three and four.
    loop.advance(c.nextTickIn - 1ns);
    EXPECT_EQ(ticks.size(), 2u);
    loop.advance(1ns + 10ms);
    ASSERT_EQ(ticks.size(), 4u);
    EXPECT_EQ(ticks[2], 20ms + c.stall + c.nextTickIn);
    EXPECT_EQ(ticks[3], ticks[2] + 10ms);
    timer->cancel();
  }
}

TEST(ManualLoop, CancellingATimerFromItsQueueTakesEffectAtOnce) {
  struct Case {
    const char* name;
    bool fromOwnTick;
    int expectedTicks;
  };
  const Case cases[] = {
      // The tick is already queued behind the cancelling task when the cancel runs.
      {"from a task queued ahead of a due tick", false, 0},
      {"from its own third tick", true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualLoop loop;
    auto queue = loop.makeSerialQueue("com.tallowbrook.timer");
    auto token = std::make_shared<int>(0);
    int ticks = 0;
    std::shared_ptr<WorkItem> timer;
    // The tick keeps a copy of token, so a use count of 1 at the end shows the cancelled timer let
    // go of its task.
    timer = queue->scheduleRepeating(10ms, 10ms, 0ms, [&, token] {
      if (++ticks == 3 && c.fromOwnTick)
        timer->cancel();
    });
    if (!c.fromOwnTick) {
      // Stalling to 10 ms makes the first tick due without running it.
      loop.stall(10ms);
      queue->post([&] { timer->cancel(); });
    }
    loop.advance(1s);
    // In the own-tick case the ticks at 10, 20 and 30 ms run, and the third cancels the timer.
    EXPECT_EQ(ticks, c.expectedTicks);
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_TRUE(loop.idle());
  }
}

TEST(ManualLoop, ReadSourceIsLevelTriggeredOncePerPassUntilCancelled) {
  ManualLoop loop;
  auto queue = loop.makeSerialQueue("com.tallowbrook.reader");
  Pipe pipe;
  ASSERT_TRUE(pipe.valid());
  Log log;
  // Each call reads a single byte, so one write of several bytes leaves the descriptor readable
  // for later passes.
  auto source = queue->watchReadable(pipe.reader(), [&] { log.push_back(pipe.readOne()); });
  loop.runUntilIdle();
  EXPECT_TRUE(log.empty()) << "nothing to read yet";
  ASSERT_TRUE(pipe.write("abc"));
  // Writing only makes the descriptor readable; the callback waits until the loop steps.
  EXPECT_TRUE(log.empty());
  // Each pass reads one byte; the bytes left over make the descriptor fire again.
  loop.runUntilIdle();
  EXPECT_EQ(log, (Log{"a"}));
  loop.runUntilIdle();
  EXPECT_EQ(log, (Log{"a", "b"}));
  // A single runOne also checks the descriptor and runs the callback for the last byte.
  EXPECT_TRUE(loop.runOne());
  EXPECT_EQ(log, (Log{"a", "b", "c"}));
  loop.runUntilIdle();
  EXPECT_EQ(log.size(), 3u) << "drained, so no further call";
  // With the write end closed, end of stream keeps the reader readable, so each pass calls back
  // again.
  pipe.closeWriter();
  loop.runUntilIdle();
  loop.runUntilIdle();
  EXPECT_EQ(log, (Log{"a", "b", "c", "eof", "eof"})) << "end of stream stays readable";
  // After the cancel, the still-readable descriptor brings no more calls.
  source->cancel();
  loop.runUntilIdle();
  EXPECT_FALSE(loop.runOne());
  EXPECT_EQ(log.size(), 5u);
  EXPECT_TRUE(loop.idle());
}

TEST(ManualLoop, ReadSourceSeesDataWrittenByAnEarlierTaskOfTheSamePass) {
  ManualLoop loop;
  auto queue = loop.makeSerialQueue("com.tallowbrook.reader");
  Pipe pipe;
  ASSERT_TRUE(pipe.valid());
  Log log;
  std::shared_ptr<WorkItem> source;
  // The callback cancels its own source after one read, so the loop can go idle.
  source = queue->watchReadable(pipe.reader(), [&] {
    log.push_back(pipe.readOne());
    source->cancel();
  });
  // This write runs as a task earlier in the same runUntilIdle pass that checks the source.
  loop.mainQueue().post([&] { EXPECT_TRUE(pipe.write("x")); });
  loop.runUntilIdle();
  EXPECT_EQ(log, (Log{"x"}));
  EXPECT_TRUE(loop.idle());
}

TEST(ManualLoop, SerialQueueOutlivesItsLastReferenceWhileWorkIsPending) {
  ManualLoop loop;
  auto queue = loop.makeSerialQueue("com.tallowbrook.released");
  // The weak pointer shows when the queue object itself has been destroyed.
  std::weak_ptr<SerialQueue> weak = queue;
  Log log;
  int ticks = 0;
  auto timer = queue->scheduleRepeating(10ms, 10ms, 0ms, [&] { ++ticks; });
  // The last reference is dropped inside the queue's own task, which still posts a follow-up.
  queue->post([&, self = std::move(queue)]() mutable {
    self->post([&] { log.push_back("after release"); });
    // This drops the last reference outside the loop while the follow-up post is still pending on
    // this queue.
    self.reset();
    log.push_back("released");
  });
  loop.runUntilIdle();
  EXPECT_EQ(log, (Log{"released", "after release"}));
  EXPECT_TRUE(weak.expired());
  // From 0 to 30 ms the timer ticks at 10, 20 and 30.
  loop.advance(30ms);
  EXPECT_EQ(ticks, 3) << "a live timer keeps running without the queue's handle";
  timer->cancel();
  loop.advance(1s);
  EXPECT_EQ(ticks, 3);
  EXPECT_TRUE(loop.idle());
}

TEST(ManualLoop, SerialWorkRunsOffTheMainThreadAndMainWorkOnIt) {
  ManualLoop loop;
  auto queue = loop.makeSerialQueue("com.tallowbrook.rule");
  Pipe pipe;
  ASSERT_TRUE(pipe.valid());
  ASSERT_TRUE(pipe.write("x"));
  std::vector<std::pair<std::string, bool>> seen;
  auto note = [&](const char* what) { seen.emplace_back(what, onMainThread()); };
  // Each entry records what ran, in run order, and whether it saw itself on the main thread.
  loop.mainQueue().post([&] { note("main post"); });
  loop.mainQueue().postAfter(5ms, [&] { note("main deadline"); });
  queue->post([&] { note("serial post"); });
  auto timer = queue->scheduleRepeating(5ms, 1s, 0ms, [&] { note("serial timer"); });
  std::shared_ptr<WorkItem> source;
  source = queue->watchReadable(pipe.reader(), [&] {
    note("serial source");
    source->cancel();
  });
  // The two plain posts and the source, whose pipe already holds a byte, run at 0 ms in submission
  // order; at 5 ms the main deadline runs before the timer tick, which was scheduled after it.
  loop.advance(5ms);
  timer->cancel();
  EXPECT_TRUE(onMainThread());
  const std::vector<std::pair<std::string, bool>> expected = {{"main post", true},
                                                              {"serial post", false},
                                                              {"serial source", false},
                                                              {"main deadline", true},
                                                              {"serial timer", false}};
  EXPECT_EQ(seen, expected);
}

TEST(ManualLoop, ClockAndPendingWorkAreObservable) {
  ManualLoop loop;
  // A new loop's clock starts at startNanoseconds, with nothing pending and no deadline.
  EXPECT_EQ(loop.clock().uptimeNanoseconds(), ManualLoop::startNanoseconds);
  EXPECT_TRUE(loop.idle());
  EXPECT_EQ(loop.untilNextDeadline(), std::nullopt);
  auto queue = loop.makeSerialQueue("com.tallowbrook.pending");
  loop.mainQueue().post([] {});
  auto later = loop.mainQueue().postAfter(ManualLoop::seconds(15), [] {});
  auto timer = queue->scheduleRepeating(20ms, 20ms, 5ms, [] {});
  // The plain post, the 15 s item and the timer each count as one pending task.
  EXPECT_EQ(loop.pendingTasks(), 3u);
  // The timer's first tick at 20 ms comes before the 15 s item.
  EXPECT_EQ(loop.untilNextDeadline(), 20ms);
  loop.runUntilIdle();
  // Only the plain post ran; the delayed item and the timer stay pending.
  EXPECT_EQ(loop.pendingTasks(), 2u);
  EXPECT_EQ(loop.elapsed(), 0ns) << "running does not move time";
  timer->cancel();
  // With the timer cancelled, the 15 s item is the next deadline.
  EXPECT_EQ(loop.untilNextDeadline(), 15s);
  // The 2 s stall shortens that wait to 13 s.
  loop.stall(2s);
  EXPECT_EQ(loop.clock().uptimeNanoseconds(), ManualLoop::startNanoseconds + 2'000'000'000);
  EXPECT_EQ(loop.untilNextDeadline(), 13s);
  later->cancel();
  EXPECT_TRUE(loop.idle());
  EXPECT_EQ(loop.untilNextDeadline(), std::nullopt);
}

TEST(ManualLoop, DestroyingTheLoopReleasesEverythingStillPending) {
  auto token = std::make_shared<int>(0);
  std::shared_ptr<SerialQueue> queue;
  std::shared_ptr<WorkItem> later, timer, source;
  Pipe pipe;
  ASSERT_TRUE(pipe.valid());
  {
    ManualLoop loop;
    queue = loop.makeSerialQueue("com.tallowbrook.orphan");
    loop.mainQueue().post([token] {});
    queue->post([token] {});
    later = loop.mainQueue().postAfter(1s, [token] {});
    timer = queue->scheduleRepeating(1s, 1s, 0ms, [token] {});
    source = queue->watchReadable(pipe.reader(), [token] {});
    // A task whose destruction posts again must not leave that post behind.
    auto reposter = std::shared_ptr<int>(new int(0), [&loop, token](int* p) {
      delete p;
      loop.mainQueue().post([token] {});
    });
    loop.mainQueue().post([reposter] {});
    // After the reset, the posted task holds the only reference to reposter, so destroying that
    // task runs the deleter, which posts while the loop is being torn down.
    reposter.reset();
    // token's own reference, the copies in five pending tasks and the copy in reposter's deleter
    // make seven.
    EXPECT_GT(token.use_count(), 6);
  }
  // Leaving the scope destroyed the loop and every task, including the one the deleter posted;
  // only the local token is left.
  EXPECT_EQ(token.use_count(), 1);
  // The handles outlive the loop and can still be cancelled.
  later->cancel();
  timer->cancel();
  source->cancel();
  queue->post([token] {});
  EXPECT_EQ(token.use_count(), 1) << "a post to a queue whose loop is gone is dropped";
}

TEST(ManualLoopDeathTest, SteppingFromInsideATaskStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Calling runUntilIdle from a task it is running ends the process with this message.
  EXPECT_DEATH(
      {
        ManualLoop loop;
        loop.mainQueue().post([&] { loop.runUntilIdle(); });
        loop.runUntilIdle();
      },
      "ManualLoop::runUntilIdle called from inside a task");
}

} // namespace
} // namespace tb
