// The production dispatch: the main queue's GSource driven by g_main_context_iteration on this
// thread, and serial queues on their own worker threads. Deadline order and the sleep timeout
// are checked against a clock the test steps; real time is used only where waking up is what
// can fail, with generous bounds.

#include "platform/MainThread.h"
#include "platform/linux/GlibDispatch.h"
#include "platform/linux/GlibMainQueue.h"
#include "platform/linux/MonotonicClock.h"
#include "platform/linux/ThreadSerialQueue.h"
#include "support/MainQueueCases.h"
#include "support/Pipe.h"
#include "support/PostingOrder.h"

#include <atomic>
#include <ctime>
#include <functional>
#include <future>
#include <glib.h>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tb {
namespace {

using namespace std::chrono_literals;
using Log = std::vector<std::string>;

// Upper bound on every real-time wait here, so a missing wake-up or a stuck worker fails after
// this long instead of hanging the run.
constexpr auto patience = 10s;

// Clock that moves only when advance is called, so deadline tests see exact times; the value is
// atomic because tasks and other threads read it while the test steps it.
class SteppedClock final : public Clock {
public:
  std::uint64_t uptimeNanoseconds() const override { return now_.load(); }
  // Duration's count is added as nanoseconds, the unit uptimeNanoseconds reports;
  // Duration(20'000'001) below is therefore 20 ms plus 1 ns.
  void advance(Duration d) { now_ += static_cast<std::uint64_t>(d.count()); }
  Duration since(std::uint64_t start) const { return Duration(now_.load() - start); }

private:
  std::atomic<std::uint64_t> now_{5'000'000'000};
};

// Polls `condition` every millisecond against the real steady clock and returns false once `limit`
// has passed; the condition is checked before the first sleep, so one that already holds returns
// at once.
bool waitFor(const std::function<bool()>& condition, Duration limit = patience) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Blocks in g_main_context_iteration until `done` holds. Only a watchdog past `limit` wakes the
// context otherwise, and needing it counts as failure: a missing wake-up fails instead of hanging.
bool iterateUntil(GMainContext* context, const std::function<bool()>& done,
                  Duration limit = patience) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::atomic<bool> finished{false};
  std::atomic<bool> watchdogWoke{false};
  // Once past the deadline the watchdog keeps waking the context every 5 ms, so a wake-up that
  // lands before the loop blocks again is repeated.
  std::thread watchdog([&] {
    while (!finished) {
      if (std::chrono::steady_clock::now() >= deadline) {
        watchdogWoke = true;
        g_main_context_wakeup(context);
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  // `done` is checked again after every iteration, since one iteration may dispatch only part of
  // the awaited work.
  while (!done() && !watchdogWoke)
    g_main_context_iteration(context, TRUE);
  finished = true;
  watchdog.join();
  // A loop that reached `done` only after the watchdog woke it still reports failure.
  return done() && !watchdogWoke;
}

// Runs one full iteration by hand and returns the timeout the sources asked the poll for.
int pollTimeout(GMainContext* context) {
  // This thread must own the context before prepare, query, check and dispatch may be called on
  // it.
  EXPECT_TRUE(g_main_context_acquire(context));
  gint priority = 0;
  g_main_context_prepare(context, &priority);
  GPollFD fds[16];
  gint timeout = 0;
  // The timeout is in milliseconds, with -1 meaning no limit; query returns how many descriptors
  // it wanted, which can exceed the 16 given, so check is passed only the ones that were filled.
  gint count = g_main_context_query(context, priority, &timeout, fds, 16);
  g_main_context_check(context, priority, fds, std::min(count, 16));
  // Dispatching runs whatever was ready, so each call consumes the work that is due at the stepped
  // time.
  g_main_context_dispatch(context);
  g_main_context_release(context);
  return timeout;
}

class MainQueueTest : public ::testing::Test {
protected:
  // Makes the test's own thread the main thread that onMainThread reports.
  MainQueueTest() { adoptMainThread(); }
  ~MainQueueTest() override {
    // The queue is destroyed first, while the context it was built on is still referenced.
    queue_.reset();
    g_main_context_unref(context_);
  }

  // Runs non-blocking iterations until one dispatches nothing; work posted by a task runs on a
  // later turn, and the loop picks it up there.
  void drain() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }

  // Declared in this order because queue_'s initializer uses context_ and clock_, and members
  // initialize in declaration order.
  GMainContext* context_ = g_main_context_new();
  SteppedClock clock_;
  std::unique_ptr<GlibMainQueue> queue_ = std::make_unique<GlibMainQueue>(context_, clock_);
};

TEST_F(MainQueueTest, PostsFromManyThreadsRunOnThisThreadInPostingOrderWhileTheLoopRuns) {
  for (const auto& mode : postingModes) {
    SCOPED_TRACE(mode.name);
    std::atomic<int> offMain{0};
    PostingOrder order(4, 500, mode.ticketed);
    order.start([&](int, Task task) {
      queue_->post([&offMain, task = std::move(task)] {
        // Counts tasks that ran away from the main thread; the test expects none.
        if (!onMainThread())
          ++offMain;
        task();
      });
    });
    // The loop runs while the posters post, so posts race with dispatches.
    bool finished = iterateUntil(context_, [&] { return order.allRan(); });
    // The posters are joined before any ASSERT can return and leave them running.
    order.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(offMain, 0);
    EXPECT_TRUE(order.ranInPostingOrder());
  }
}

TEST_F(MainQueueTest, NothingRunsInsidePostAndWorkPostedByATaskWaitsForTheNextTurn) {
  Log log;
  queue_->post([&] {
    log.push_back("a");
    queue_->post([&] { log.push_back("c"); });
    EXPECT_EQ(log.back(), "a");
  });
  queue_->post([&] { log.push_back("b"); });
  EXPECT_TRUE(log.empty());
  // One iteration runs what was queued when it began, a and then b; c, posted during that
  // iteration, is left for the next one.
  EXPECT_TRUE(g_main_context_iteration(context_, FALSE));
  EXPECT_EQ(log, (Log{"a", "b"}));
  EXPECT_TRUE(g_main_context_iteration(context_, FALSE));
  EXPECT_EQ(log, (Log{"a", "b", "c"}));
  // FALSE from a non-blocking iteration means nothing was dispatched.
  EXPECT_FALSE(g_main_context_iteration(context_, FALSE));
}

TEST_F(MainQueueTest, DeadlinesRunNoEarlierThanDueInDeadlineThenSchedulingOrder) {
  for (const auto& c : MainQueueCases::deadlineOrders) {
    SCOPED_TRACE(c.name);
    auto start = clock_.uptimeNanoseconds();
    std::vector<int> order;
    std::vector<Duration> ranAt;
    for (std::size_t i = 0; i < c.delaysMs.size(); ++i) {
      queue_->postAfter(std::chrono::milliseconds(c.delaysMs[i]), [&, i] {
        order.push_back(static_cast<int>(i));
        ranAt.push_back(clock_.since(start));
      });
    }
    EXPECT_TRUE(order.empty());
    // Draining before each 1 ms step means a task due at d ms runs in the drain after exactly d
    // steps, so its recorded time equals its delay; a negative delay is due at 0.
    for (int step = 0; step <= 40; ++step) {
      drain();
      clock_.advance(1ms);
    }
    EXPECT_EQ(order, c.expectedOrder);
    ASSERT_EQ(ranAt.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i)
      EXPECT_EQ(ranAt[i], std::chrono::milliseconds(std::max(0, c.delaysMs[order[i]])));
  }
}

TEST_F(MainQueueTest, DeadlinesFoundDueTogetherKeepTheirOrder) {
  std::vector<int> order;
  for (int delay : {30, 10, 20, 10})
    queue_->postAfter(std::chrono::milliseconds(delay),
                      [&order, delay] { order.push_back(delay); });
  // One jump past every deadline makes all four due in the same drain; they run in deadline order,
  // with the two 10 ms tasks in scheduling order.
  clock_.advance(1s);
  drain();
  EXPECT_EQ(order, (std::vector<int>{10, 10, 20, 30}));
}

TEST_F(MainQueueTest, ADueDeadlineJoinsTheFifoBehindWhatWasAlreadyPosted) {
  Log log;
  queue_->post([&] {
    log.push_back("p1");
    queue_->post([&] { log.push_back("p3"); });
  });
  queue_->postAfter(0ms, [&] { log.push_back("due"); });
  queue_->post([&] { log.push_back("p2"); });
  // Expected order: the first turn holds p1 and p2, and the deadline found due is queued behind
  // them. p3, posted by p1 while that turn runs, comes after it.
  drain();
  EXPECT_EQ(log, (Log{"p1", "p2", "due", "p3"}));
}

TEST_F(MainQueueTest, CancelledWorkNeverRunsAndReleasesWhatItHeld) {
  using When = MainQueueCases::CancelWhen;
  for (const auto& c : MainQueueCases::cancels) {
    SCOPED_TRACE(c.name);
    // The token's use count shows whether the queue still holds the task: two while the task is
    // held, counting the test's copy, and one once it is released.
    auto token = std::make_shared<int>(0);
    int runs = 0;
    std::shared_ptr<WorkItem> item;
    // Scheduled first at the same 10 ms deadline, this task runs just before the item and cancels
    // it.
    if (c.when == When::byTaskAtSameDeadline)
      queue_->postAfter(10ms, [&] { item->cancel(); });
    // Posted ahead of the 0 ms item, this task sits before the item once the item is found due,
    // and cancels it.
    if (c.when == When::afterFoundDue)
      queue_->post([&] { item->cancel(); });
    item =
        queue_->postAfter(c.when == When::afterFoundDue ? 0ms : 10ms, [&runs, token] { ++runs; });
    EXPECT_EQ(token.use_count(), 2);
    switch (c.when) {
    case When::beforeDue:
      // Half-way to the deadline, so this drain must not run the item.
      clock_.advance(5ms);
      drain();
      item->cancel();
      break;
    case When::twiceBeforeDue:
      item->cancel();
      item->cancel();
      break;
    case When::afterRun:
    case When::twiceAfterRun:
      clock_.advance(10ms);
      drain();
      item->cancel();
      if (c.when == When::twiceAfterRun)
        item->cancel();
      break;
    case When::fromAnotherThread:
      std::thread([&] { item->cancel(); }).join();
      break;
    case When::byTaskAtSameDeadline:
    case When::afterFoundDue:
      break;
    }
    // Advancing well past every deadline and draining runs anything that was not cancelled, so the
    // run count shows what slipped through.
    clock_.advance(1s);
    drain();
    EXPECT_EQ(runs, c.expectedRuns);
    EXPECT_EQ(token.use_count(), 1) << "the queue still holds the task while its handle lives";
  }
}

TEST_F(MainQueueTest, ThePollSleepsUntilTheEarliestDeadline) {
  // Nothing pending: sleep until woken.
  EXPECT_EQ(pollTimeout(context_), -1);
  auto late = queue_->postAfter(30ms, [] {});
  // 20 ms plus 1 ns must give a 21 ms timeout, because 20 would wake before the deadline is due.
  auto early = queue_->postAfter(Duration(20'000'001), [] {});
  EXPECT_EQ(pollTimeout(context_), 21) << "rounded up, never early";
  clock_.advance(19ms);
  // After 19 ms, 1 ms plus 1 ns remain, rounded up to 2.
  EXPECT_EQ(pollTimeout(context_), 2);
  early->cancel();
  // With the early deadline cancelled, only the 30 ms one is left, 30 - 19 = 11 ms away.
  EXPECT_EQ(pollTimeout(context_), 11);
  queue_->post([] {});
  // Posted work makes the poll return at once, and this call's dispatch runs it, so afterwards
  // only the late deadline remains.
  EXPECT_EQ(pollTimeout(context_), 0);
  late->cancel();
  EXPECT_EQ(pollTimeout(context_), -1);
}

// Uses the real monotonic clock, since what is under test is the loop waking from a blocking poll.
TEST(GlibMainQueue, ASleepingLoopWakesForWorkFromAnotherThreadAndForDeadlines) {
  enum class Work { post, postAfter, deadlineScheduledHere };
  struct Case {
    const char* name;
    Work work;
  };
  const Case cases[] = {
      {"post from another thread", Work::post},
      {"postAfter from another thread while sleeping without a deadline", Work::postAfter},
      {"deadline scheduled before the loop went to sleep", Work::deadlineScheduledHere},
  };
  adoptMainThread();
  MonotonicClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GMainContext* context = g_main_context_new();
    {
      GlibMainQueue queue(context, clock);
      std::atomic<bool> ran{false};
      std::atomic<std::uint64_t> ranAt{0};
      auto task = [&] {
        ranAt = clock.uptimeNanoseconds();
        ran = true;
      };
      auto start = clock.uptimeNanoseconds();
      std::thread other;
      if (c.work == Work::deadlineScheduledHere) {
        queue.postAfter(30ms, task);
      } else {
        other = std::thread([&] {
          // Posting 30 ms in means the loop is already asleep when the work arrives.
          std::this_thread::sleep_for(30ms);
          if (c.work == Work::post)
            queue.post(task);
          else
            queue.postAfter(10ms, task);
        });
      }
      EXPECT_TRUE(iterateUntil(context, [&] { return ran.load(); }));
      if (other.joinable())
        other.join();
      // Start is read before anything is posted, and every case makes the task due no sooner than
      // 30 ms after it.
      EXPECT_GE(Duration(ranAt - start), 30ms) << "ran before it was posted or due";
    }
    g_main_context_unref(context);
  }
}

TEST(SystemDispatch, AdoptsItsFirstCallersThreadAndServesTheDefaultContext) {
  // This must stay the only test that calls systemDispatch(), so the call here is the first.
  std::thread(adoptMainThread).join();
  ASSERT_FALSE(onMainThread());
  Dispatch& dispatch = systemDispatch();
  EXPECT_TRUE(onMainThread());
  EXPECT_EQ(&dispatch, &systemDispatch());

  // Reading CLOCK_MONOTONIC right before and after brackets the dispatch clock's reading, which
  // the checks expect to lie between the two.
  timespec before{}, after{};
  ::clock_gettime(CLOCK_MONOTONIC, &before);
  auto uptime = dispatch.clock().uptimeNanoseconds();
  ::clock_gettime(CLOCK_MONOTONIC, &after);
  auto nanoseconds = [](const timespec& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(t.tv_nsec);
  };
  EXPECT_LE(nanoseconds(before), uptime);
  EXPECT_LE(uptime, nanoseconds(after));

  std::atomic<int> mainRuns{0};
  std::atomic<bool> serialOnMain{true};
  auto queue = dispatch.makeSerialQueue("com.tallowbrook.system");
  queue->post([&] {
    serialOnMain = onMainThread();
    // Each main-queue run adds 1 on the main thread and 100 anywhere else, so a total of exactly 2
    // means both runs happened there.
    dispatch.mainQueue().post([&] { mainRuns += onMainThread() ? 1 : 100; });
  });
  dispatch.mainQueue().postAfter(1ms, [&] { mainRuns += onMainThread() ? 1 : 100; });
  // The main queue is served from the default context, so iterating that context here dispatches
  // its work.
  EXPECT_TRUE(iterateUntil(g_main_context_default(), [&] { return mainRuns >= 2; }));
  EXPECT_EQ(mainRuns, 2);
  EXPECT_FALSE(serialOnMain);
  // Dropping the last handle lets the idle worker end, bringing the count back to zero.
  queue.reset();
  EXPECT_TRUE(waitFor([] { return runningSerialWorkers() == 0; }));
}

// Every serial-queue test ends with its workers gone: released, idle queues wind down by
// themselves, and nothing they held is left behind for the leak checker.
class SerialQueueTest : public ::testing::Test {
protected:
  void SetUp() override {
    adoptMainThread();
    // Workers already running before the test; TearDown expects the count to return to this
    // number.
    baseline_ = runningSerialWorkers();
  }
  void TearDown() override {
    EXPECT_TRUE(waitFor([&] { return runningSerialWorkers() == baseline_; }))
        << "a serial queue did not wind down";
  }

  // Waits until everything posted to `queue` before this call has run.
  static bool sync(SerialQueue& queue) {
    // The promise is shared with the task, so it outlives this call if the wait times out and the
    // task runs later.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    queue.post([done] { done->set_value(); });
    return future.wait_for(patience) == std::future_status::ready;
  }

  std::size_t baseline_ = 0;
};

TEST_F(SerialQueueTest, RunsTasksOneAtATimeInPostingOrderOnOneThreadOffTheMainThread) {
  for (const auto& mode : postingModes) {
    SCOPED_TRACE(mode.name);
    auto queue = makeThreadSerialQueue("com.tallowbrook.order");
    EXPECT_EQ(queue->label(), "com.tallowbrook.order");
    std::vector<std::thread::id> runners;
    std::atomic<int> inFlight{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> onMain{0};
    PostingOrder order(4, 500, mode.ticketed);
    order.start([&](int, Task task) {
      queue->post([&, task = std::move(task)] {
        if (++inFlight != 1)
          ++overlaps;
        if (onMainThread())
          ++onMain;
        task();
        // Records each change of running thread, so a single entry means every task ran on the
        // same thread; tasks never overlap, so the vector needs no lock.
        if (runners.empty() || runners.back() != std::this_thread::get_id())
          runners.push_back(std::this_thread::get_id());
        --inFlight;
      });
    });
    order.join();
    // The posters are joined first, so the sync task is queued behind every posted task.
    ASSERT_TRUE(sync(*queue));
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(onMain, 0);
    ASSERT_EQ(runners.size(), 1u);
    EXPECT_NE(runners[0], std::this_thread::get_id());
    EXPECT_TRUE(order.ranInPostingOrder());
  }
}

TEST_F(SerialQueueTest, NothingRunsInsidePostAndWorkPostedByATaskGoesLast) {
  auto queue = makeThreadSerialQueue("com.tallowbrook.inline");
  std::mutex lock;
  Log log;
  auto note = [&](const char* what) {
    std::lock_guard guard(lock);
    log.push_back(what);
  };
  std::atomic<bool> postReturned{false};
  std::atomic<bool> sawPostReturn{false};
  queue->post([&] {
    // Run inside post(), this would wait out its limit and see the flag still clear.
    sawPostReturn = waitFor([&] { return postReturned.load(); });
    note("a");
    queue->post([&] { note("c"); });
  });
  // "b" is posted before the flag is set, so "a" can only post "c" after "b" is queued.
  queue->post([&] { note("b"); });
  postReturned = true;
  ASSERT_TRUE(sync(*queue));
  // "a" may post "c" after the first sync's task is already queued, so a second sync is needed
  // before "c" is sure to have run.
  ASSERT_TRUE(sync(*queue));
  EXPECT_TRUE(sawPostReturn);
  std::lock_guard guard(lock);
  EXPECT_EQ(log, (Log{"a", "b", "c"}));
}

TEST_F(SerialQueueTest, ALateTickRunsOnceInsteadOfCatchingUp) {
  constexpr auto interval = 10ms;
  constexpr auto blocked = 300ms;
  auto queue = makeThreadSerialQueue("com.tallowbrook.burst");
  MonotonicClock clock;
  std::mutex lock;
  std::vector<std::uint64_t> ticks;
  std::atomic<std::uint64_t> blockEnd{0};
  std::promise<void> blocking;
  queue->post([&] {
    blocking.set_value();
    std::this_thread::sleep_for(blocked);
    blockEnd = clock.uptimeNanoseconds();
  });
  blocking.get_future().wait();
  // Scheduled while the queue is blocked, so about 30 ticks fall due before the queue can run any
  // of them.
  auto timer = queue->scheduleRepeating(interval, interval, 1ms, [&] {
    std::lock_guard guard(lock);
    ticks.push_back(clock.uptimeNanoseconds());
  });
  ASSERT_TRUE(waitFor([&] { return blockEnd != 0; }));
  // Lets roughly ten more intervals pass after the block ends.
  std::this_thread::sleep_for(100ms);
  std::atomic<std::uint64_t> cancelledAt{0};
  queue->post([&] {
    timer->cancel();
    cancelledAt = clock.uptimeNanoseconds();
  });
  ASSERT_TRUE(sync(*queue));

  std::lock_guard guard(lock);
  ASSERT_FALSE(ticks.empty());
  EXPECT_GE(ticks.front(), blockEnd.load()) << "a tick ran while the queue was busy";
  // About 30 ticks were missed while blocked. Running them back to back would exceed by far what
  // the time since the block allows: one late tick, then one per interval.
  auto span = Duration(cancelledAt - blockEnd);
  // For example, a span of 100 ms allows 10 + 2 = 12 ticks, where catching up on the missed ones
  // would give about 40.
  auto allowed = static_cast<std::size_t>(span / interval) + 2;
  EXPECT_LE(ticks.size(), allowed) << "ticks burst after the block";
}

TEST_F(SerialQueueTest, CancellingATimerFromItsQueueTakesEffectAtOnce) {
  auto queue = makeThreadSerialQueue("com.tallowbrook.cancel");
  std::atomic<int> ticks{0};
  std::shared_ptr<WorkItem> timer;
  std::promise<void> running, scheduled;
  auto scheduledFuture = scheduled.get_future();
  // The tick falls due while this task runs, so it is queued behind the cancel posted here.
  queue->post([&] {
    running.set_value();
    // Blocks until the timer exists, then sleeps well past the timer's 5 ms first deadline.
    scheduledFuture.wait();
    std::this_thread::sleep_for(50ms);
    queue->post([&] { timer->cancel(); });
  });
  running.get_future().wait();
  timer = queue->scheduleRepeating(5ms, 5ms, 0ms, [&] { ++ticks; });
  scheduled.set_value();
  // The first sync's task is queued before the cancel is; the second sync, 30 ms later, also
  // covers the cancel and any tick behind it.
  ASSERT_TRUE(sync(*queue));
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(sync(*queue));
  EXPECT_EQ(ticks, 0);
}

TEST_F(SerialQueueTest, CancelReleasesTheTaskAndATimerCanStopItself) {
  auto queue = makeThreadSerialQueue("com.tallowbrook.release");
  auto token = std::make_shared<int>(0);
  Pipe pipe;
  ASSERT_TRUE(pipe.valid());
  auto idleTimer = queue->scheduleRepeating(1h, 1h, 0ms, [token] {});
  auto idleSource = queue->watchReadable(pipe.reader(), [token] {});
  // The test, the timer and the read source each hold a copy of the token.
  EXPECT_EQ(token.use_count(), 3);
  idleTimer->cancel();
  idleSource->cancel();
  // Cancelling releases both handlers at once, with no turn of the queue in between.
  EXPECT_EQ(token.use_count(), 1);

  std::atomic<int> ticks{0};
  std::mutex lock;
  std::shared_ptr<WorkItem> timer;
  std::promise<void> stopped;
  {
    // The lock is held while `timer` is assigned, and the tick takes the same lock, so it cannot
    // read `timer` before it is set.
    std::lock_guard guard(lock);
    timer = queue->scheduleRepeating(1ms, 1ms, 0ms, [&, token] {
      if (++ticks == 3) {
        std::lock_guard guard(lock);
        timer->cancel();
        stopped.set_value();
      }
    });
  }
  ASSERT_EQ(stopped.get_future().wait_for(patience), std::future_status::ready);
  // Leaves time for a fourth tick, in case the self-cancel did not take.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(sync(*queue));
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(token.use_count(), 1);
}

TEST_F(SerialQueueTest, ReadSourceIsLevelTriggeredUntilCancelled) {
  auto queue = makeThreadSerialQueue("com.tallowbrook.reader");
  Pipe pipe;
  ASSERT_TRUE(pipe.valid());
  std::mutex lock;
  Log log;
  std::shared_ptr<WorkItem> source;
  std::promise<void> done;
  {
    // Same lock pattern, so the handler never sees `source` unassigned.
    std::lock_guard guard(lock);
    // One byte per call: an edge-triggered source would stop after the first.
    source = queue->watchReadable(pipe.reader(), [&] {
      std::lock_guard guard(lock);
      log.push_back(pipe.readOne());
      EXPECT_FALSE(onMainThread());
      if (log.size() == 5) {
        source->cancel();
        done.set_value();
      }
    });
  }
  ASSERT_TRUE(pipe.write("abc"));
  // Closing the writer makes the reader report end of stream once the three bytes are read, and
  // readOne yields "eof" from then on.
  pipe.closeWriter();
  ASSERT_EQ(done.get_future().wait_for(patience), std::future_status::ready);
  // End of stream stays readable; only the cancel stops the calls.
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(sync(*queue));
  std::lock_guard guard(lock);
  EXPECT_EQ(log, (Log{"a", "b", "c", "eof", "eof"}));
}

TEST_F(SerialQueueTest, ReadSourceCancelledFromAnotherThreadStopsFiring) {
  auto queue = makeThreadSerialQueue("com.tallowbrook.reader");
  Pipe pipe;
  ASSERT_TRUE(pipe.valid());
  ASSERT_TRUE(pipe.write("x"));
  std::atomic<int> calls{0};
  // Never reads, so the descriptor stays readable and the handler keeps being called.
  auto source = queue->watchReadable(pipe.reader(), [&] { ++calls; });
  ASSERT_TRUE(waitFor([&] { return calls >= 3; }));
  source->cancel();
  // The sync lets any call already running when the cancel was made finish before the count is
  // taken.
  ASSERT_TRUE(sync(*queue));
  int afterCancel = calls;
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(sync(*queue));
  EXPECT_EQ(calls, afterCancel);
}

TEST_F(SerialQueueTest, TheLastReferenceCanBeDroppedInsideTheQueuesOwnWork) {
  enum class Where { postedTaskResets, postedTaskDestroyed, timerTick, readSource };
  struct Case {
    const char* name;
    Where where;
  };
  const Case cases[] = {
      {"a posted task resets it", Where::postedTaskResets},
      {"a posted task that held it is destroyed", Where::postedTaskDestroyed},
      {"a timer tick resets it and cancels itself", Where::timerTick},
      {"a read handler resets it and cancels itself", Where::readSource},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto queue = makeThreadSerialQueue("com.tallowbrook.self");
    std::weak_ptr<SerialQueue> weak = queue;
    Pipe pipe;
    ASSERT_TRUE(pipe.valid());
    ASSERT_TRUE(pipe.write("x"));
    std::promise<void> testReleased;
    auto released = testReleased.get_future().share();
    std::atomic<bool> ranAfterRelease{false};
    std::mutex lock;
    std::shared_ptr<WorkItem> item;
    // The work holds the only other reference and waits until the test has dropped its own.
    auto work = [&, released, self = queue]() mutable {
      released.wait();
      std::lock_guard guard(lock);
      // A timer or read source may call again; every call after the first returns at once.
      if (ranAfterRelease.exchange(true))
        return;
      // In the destroyed case the copy is kept, and the reference drops when the queue destroys
      // the task after running it.
      if (c.where != Where::postedTaskDestroyed)
        self.reset();
      if (item)
        item->cancel();
    };
    {
      // Held so that a tick or read call cannot read `item` before it is assigned.
      std::lock_guard guard(lock);
      switch (c.where) {
      case Where::postedTaskResets:
      case Where::postedTaskDestroyed:
        queue->post(std::move(work));
        break;
      case Where::timerTick:
        item = queue->scheduleRepeating(1ms, 1ms, 0ms, std::move(work));
        break;
      case Where::readSource:
        item = queue->watchReadable(pipe.reader(), std::move(work));
        break;
      }
    }
    queue.reset();
    // Set only after the test's reset, so the work drops what is by then the last reference.
    testReleased.set_value();
    // `weak` expiring shows the queue was destroyed from within its own work, and its worker must
    // still wind down afterwards.
    EXPECT_TRUE(waitFor([&] { return ranAfterRelease && weak.expired(); }));
    EXPECT_TRUE(waitFor([&] { return runningSerialWorkers() == baseline_; }));
  }
}

TEST_F(SerialQueueTest, KeepsRunningAfterReleaseWhileWorkIsLeftThenWindsDown) {
  auto queue = makeThreadSerialQueue("com.tallowbrook.orphan");
  std::atomic<int> posted{0};
  std::atomic<int> ticks{0};
  for (int i = 0; i < 3; ++i) {
    queue->post([&] {
      std::this_thread::sleep_for(5ms);
      ++posted;
    });
  }
  auto timer = queue->scheduleRepeating(1ms, 1ms, 0ms, [&] { ++ticks; });
  std::weak_ptr<SerialQueue> weak = queue;
  queue.reset();
  // The handle expires at once, even though three tasks and a timer remain.
  EXPECT_TRUE(weak.expired()) << "dropping the handle neither waits nor keeps it";
  EXPECT_TRUE(waitFor([&] { return posted == 3 && ticks >= 3; }));
  // The three posted tasks are done, yet the live timer keeps one extra worker running.
  EXPECT_EQ(runningSerialWorkers(), baseline_ + 1) << "a live timer keeps the worker";
  timer->cancel();
  EXPECT_TRUE(waitFor([&] { return runningSerialWorkers() == baseline_; }));
  // A second cancel after the worker has gone is still a valid call on the handle.
  timer->cancel();
}

} // namespace
} // namespace tb
