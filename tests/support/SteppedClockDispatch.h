#pragma once

// The production dispatch with a clock of the test's own, for tests that run real helpers through
// the real owner: the main queue, the serial queues and their timers run in real time on the GLib
// default main context, but the clock moves only when a test moves it. The owner counts its stop's
// escalation on that clock, so a loaded machine that is slow to start or to end a helper cannot
// make the helper look escalated, and the escalation's steps are checked on either side of their
// times without waiting for them.

#include "platform/Dispatch.h"
#include "support/SystemLoop.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tb {

// Every read of the clock wakes the main context, so the main thread can wait for a polling tick
// to have seen a time.
class SteppedClockDispatch final : public Dispatch {
public:
  MainQueue& mainQueue() override;
  std::shared_ptr<SerialQueue> makeSerialQueue(std::string label) override;
  const Clock& clock() const override { return clock_; }

  void advance(Duration step) { clock_.now += static_cast<std::uint64_t>(step.count()); }
  std::uint64_t reads() const { return clock_.reads; }

private:
  struct SteppedClock final : Clock {
    std::uint64_t uptimeNanoseconds() const override;
    std::atomic<std::uint64_t> now{1'000'000'000};
    mutable std::atomic<std::uint64_t> reads{0};
  };
  SteppedClock clock_;
};

// One for the process: an owner's polling may outlive the test that made it (it keeps reaping a
// helper after giving up on it).
SteppedClockDispatch& steppedDispatch();

// Moves the stepped clock by `step` and waits until a polling tick of `owner` (a
// SingleProcessOwner on steppedDispatch()) has seen the new time and what that tick sent to the
// main thread has arrived; false if that does not happen within a minute. The owner reads the
// clock only once a stop has begun, which takes its start time from it, so a step of zero right
// after stop() waits for the stop to have begun.
template <typename Owner> bool advanceStopClock(Owner& owner, Duration step) {
  steppedDispatch().advance(step);
  const std::uint64_t before = steppedDispatch().reads();
  if (!runSystemLoopUntil([before] { return steppedDispatch().reads() > before; }))
    return false;
  // Asked on the owner's queue once that tick is over, answered through the main queue behind
  // everything the owner posted before.
  bool answered = false;
  owner.checkQuiescent("", [&answered](bool) { answered = true; });
  return runSystemLoopUntil([&answered] { return answered; });
}

} // namespace tb
