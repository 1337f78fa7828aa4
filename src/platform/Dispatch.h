#pragma once

// Our stand-in for the system's dispatch queues: one main queue, named private serial queues,
// cancellable delayed work, repeating timers, descriptor read sources and a monotonic clock.
// Production runs on the GLib default main context (src/platform/linux); tests drive everything
// from one manual loop on a virtual clock (tests/support/ManualLoop.h).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tb {

using Task = std::function<void()>;
using Duration = std::chrono::nanoseconds;

// Scheduled work that can be withdrawn: once cancel() returns, the task will not start again, and
// the queue lets go of it (and of what it captured). Called on the thread or queue the work runs
// on, this is exact even when the work is already due; from another thread, a run that had
// already begun may still finish. Cancelling after the work ran, or twice, does nothing. Dropping
// the item does not cancel: delayed work still runs, timers and sources keep firing.
class WorkItem {
public:
  virtual ~WorkItem() = default;
  virtual void cancel() = 0;
};

class MainQueue {
public:
  virtual ~MainQueue() = default;
  // Runs the task later on the main thread, never inside this call, in strict FIFO order of
  // posting across all threads.
  virtual void post(Task task) = 0;
  // Runs the task on the main thread once `delay` has passed on the clock, unless cancelled first.
  // Tasks due at the same time run in the order they were scheduled. Work that falls due joins
  // the back of the FIFO when the queue finds it due, behind everything posted before then.
  virtual std::shared_ptr<WorkItem> postAfter(Duration delay, Task task) = 0;
};

class SerialQueue {
public:
  virtual ~SerialQueue() = default;
  virtual const std::string& label() const = 0;
  // Runs the task later on this queue, never inside this call, one task at a time, in order.
  virtual void post(Task task) = 0;
  // Runs the task on this queue first after `firstFire`, then every `interval`; it may run up to
  // `leeway` late. A tick that comes late runs once: missed ticks are not run to catch up, and the
  // next tick is the next point of the original grid. An interval of zero or less fires once.
  // Fires until cancelled.
  virtual std::shared_ptr<WorkItem> scheduleRepeating(Duration firstFire, Duration interval,
                                                      Duration leeway, Task task) = 0;
  // Runs the task on this queue whenever `fd` is readable (level-triggered: it runs again while
  // data or an end of stream is pending; a hang-up or an error counts as readable) until
  // cancelled. The descriptor stays the caller's; close it only after cancelling.
  virtual std::shared_ptr<WorkItem> watchReadable(int fd, Task task) = 0;
};

class Clock {
public:
  virtual ~Clock() = default;
  // Monotonic time since an arbitrary fixed point, in nanoseconds.
  virtual std::uint64_t uptimeNanoseconds() const = 0;
};

// Everything a stateful object needs to schedule work; injected so tests can drive time.
class Dispatch {
public:
  virtual ~Dispatch() = default;
  virtual MainQueue& mainQueue() = 0;
  // A new private serial queue. Its pending tasks and live sources keep it running after the last
  // reference is dropped; dropping that reference never waits for a task or joins a thread.
  virtual std::shared_ptr<SerialQueue> makeSerialQueue(std::string label) = 0;
  virtual const Clock& clock() const = 0;
};

// The production dispatch on the GLib default main context. The first call marks the calling
// thread as the main thread; main() makes that call before anything else.
Dispatch& systemDispatch();

} // namespace tb
