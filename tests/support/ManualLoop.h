#pragma once

// A Dispatch for tests: its main queue, every serial queue made from it and its clock share one
// virtual clock and run on the test's thread, and only when the test steps the loop. Every
// interleaving and every deadline is driven explicitly, without sleeping.
//
// Order: all queues feed one FIFO of ready tasks, in global submission order. A deadline (a
// postAfter item or a timer tick) joins the back of that FIFO when the loop finds it due, which it
// checks before every task it runs; deadlines found due together join in deadline order, equal
// deadlines in scheduling order. Serial-queue tasks run inside a SerialTaskScope, so
// onMainThread() is false while they run.
//
// Read sources watch real descriptors: whenever the FIFO runs empty, the loop polls them with a
// zero timeout and queues the handler of each readable one (end of stream and errors count as
// readable). Within one runUntilIdle() pass a descriptor fires at most once, so a handler that
// leaves data unread fires again on the next pass instead of spinning forever.
//
// post() is safe from any thread; the task still runs only when the test steps the loop.

#include "platform/Dispatch.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tb {

class ManualLoop final : public Dispatch {
public:
  // The virtual uptime at construction; not zero, so code that treats zero as "never" is caught.
  static constexpr std::uint64_t startNanoseconds = 1'000'000'000;

  // Adopts the calling thread as the main thread.
  ManualLoop();
  // Drops every task, deadline, timer and source still pending, releasing what they captured.
  ~ManualLoop() override;
  ManualLoop(const ManualLoop&) = delete;
  ManualLoop& operator=(const ManualLoop&) = delete;

  MainQueue& mainQueue() override;
  std::shared_ptr<SerialQueue> makeSerialQueue(std::string label) override;
  const Clock& clock() const override;

  // Runs the next ready task of any queue; false when nothing is ready. Time does not move.
  bool runOne();
  // Runs ready tasks, including those they post, until nothing is ready. Time does not move.
  void runUntilIdle();
  // Moves the clock to now + d, stopping at every deadline on the way (in deadline order, equal
  // deadlines in scheduling order) and running everything that became ready there before moving
  // on; finally runs until idle at the target time.
  void advance(Duration d);
  // Moves the clock to now + d as if the thread had been blocked: nothing runs and no deadline on
  // the way is stopped at, so overdue work is found due all at once at the next step.
  void stall(Duration d);

  std::uint64_t now() const;
  // Virtual time since construction.
  Duration elapsed() const;
  // Time until the earliest scheduled deadline or timer tick, if any.
  std::optional<Duration> untilNextDeadline() const;
  // Ready tasks not yet run, plus scheduled postAfter items, live timers and live read sources.
  std::size_t pendingTasks() const;
  bool idle() const { return pendingTasks() == 0; }

  static constexpr Duration milliseconds(std::int64_t n) { return std::chrono::milliseconds(n); }
  static constexpr Duration seconds(std::int64_t n) { return std::chrono::seconds(n); }

  struct State;

private:
  class Main;
  class VirtualClock;

  void pass();
  void enterStep(const char* step);

  std::shared_ptr<State> state_;
  std::unique_ptr<Main> main_;
  std::unique_ptr<VirtualClock> clock_;
};

} // namespace tb
