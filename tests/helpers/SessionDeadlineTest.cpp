/*
 * Checks that a SessionDeadline lets only its newest armed action run, and none after disarm() or
 * after the deadline is destroyed. The tests use LateCancellingClock, which records each delay and
 * keeps each action but ignores cancel(), then fire everything with runAll(). Since every
 * scheduled action is still called, anything missing from the expected logs was suppressed by the
 * deadline itself.
 */
#include "helpers/SessionDeadline.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tb {
namespace {

using Log = std::vector<std::string>;

// A clock whose cancellations come too late: every action it was given stays due, as one already
// on its way through the main queue would.
class LateCancellingClock final : public SetupDeadlineScheduling {
public:
  std::shared_ptr<SetupDeadlineCancellation> schedule(double seconds,
                                                      std::function<void()> action) override {
    scheduled.push_back(seconds);
    actions_.push_back(std::move(action));
    // The returned handle ignores cancel(), so no action given to this clock is ever dropped.
    return std::make_shared<Ignored>();
  }

  // Runs every action ever scheduled, in order, including those scheduled while running.
  void runAll() {
    // Indexed and bounded by a size reread each pass: an action may arm the deadline again, which
    // appends here, and the appended action must run in the same call.
    for (std::size_t i = 0; i < actions_.size(); ++i) {
      // A copy, so the function being called survives if its own push_back reallocates actions_.
      auto action = actions_[i];
      action();
    }
  }

  std::vector<double> scheduled;

private:
  struct Ignored final : SetupDeadlineCancellation {
    void cancel() override {}
  };
  std::vector<std::function<void()>> actions_;
};

TEST(SessionDeadline, OnlyTheNewestArmedDeadlineActs) {
  struct Case {
    const char* name;
    std::function<void(SessionDeadline&, Log&)> steps;
    Log expected;
  };
  // The lambda captures the log by reference, so the log must outlive the deadline's scheduled
  // actions; here both live to the end of the loop body.
  const auto record = [](Log& log, std::string name) {
    return [&log, name] { log.push_back(name); };
  };
  const Case cases[] = {
      {"one deadline",
       [&](SessionDeadline& d, Log& log) { d.arm(15, record(log, "ready")); },
       {"ready"}},
      {"armed again",
       [&](SessionDeadline& d, Log& log) {
         d.arm(15, record(log, "ready"));
         d.arm(45, record(log, "choose"));
       },
       {"choose"}},
      {"disarmed",
       [&](SessionDeadline& d, Log& log) {
         d.arm(15, record(log, "ready"));
         d.disarm();
       },
       {}},
      {"armed again after a disarm",
       [&](SessionDeadline& d, Log& log) {
         d.arm(15, record(log, "ready"));
         d.disarm();
         d.arm(10, record(log, "cleanup"));
       },
       {"cleanup"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<LateCancellingClock>();
    SessionDeadline deadline(clock);
    Log log;
    c.steps(deadline, log);
    // Fires after the steps, so for "armed again" both the 15 and the 45 action are called, yet
    // only "choose" may log.
    clock->runAll();
    EXPECT_EQ(log, c.expected);
  }
}

TEST(SessionDeadline, AnActionMayArmTheNextDeadlineAndNothingActsOnceTheDeadlineIsGone) {
  auto clock = std::make_shared<LateCancellingClock>();
  Log log;
  {
    // Held in an optional so the innermost action can destroy the deadline from inside its own
    // call.
    std::optional<SessionDeadline> deadline(std::in_place, clock);
    deadline->arm(15, [&] {
      log.push_back("ready");
      deadline->arm(10, [&] {
        log.push_back("cleanup");
        deadline.reset();
      });
    });
    clock->runAll();
    EXPECT_EQ(log, (Log{"ready", "cleanup"}));
    EXPECT_FALSE(deadline);
  }
  // One request per arm(), in order, with the seconds passed unchanged.
  EXPECT_EQ(clock->scheduled, (std::vector<double>{15, 10}));

  {
    SessionDeadline deadline(clock);
    deadline.arm(1, [&] { log.push_back("after the end"); });
  }
  // The second deadline was destroyed before its action fired, so the log keeps only the first two
  // entries.
  clock->runAll();
  EXPECT_EQ(log, (Log{"ready", "cleanup"}));
}

} // namespace
} // namespace tb
