/*
 * Implements an event loop that tests step by hand, with a virtual clock. The main queue, the
 * serial queues and the clock all share one State, guarded by one mutex. Posted tasks go straight
 * into a ready FIFO. Delayed items and timers wait in a timeline ordered by due time, then
 * sequence. Read sources sit in a list that is polled without blocking. The test steps the loop
 * with runOne, runUntilIdle or advance; each moves due items into the FIFO and runs them on the
 * calling thread. Cancelling marks a Scheduled dead and drops its task.
 */
#include "support/ManualLoop.h"

#include "platform/MainThread.h"
#include "platform/TimerGrid.h"

#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <utility>
#include <vector>

namespace tb {
namespace {

// A postAfter item, a repeating timer or a read source: anything that can be cancelled.
struct Scheduled {
  enum class Kind { delayed, timer, source };
  Scheduled(Kind kind, bool serial) : kind(kind), serial(serial) {}
  Kind kind;
  bool serial;
  // Taken from nextSequence under the mutex. It breaks ties between equal due times, so they run
  // in scheduling order, and makes each timeline key unique.
  std::uint64_t sequence = 0;
  // Virtual nanoseconds; for a repeating timer it moves on to the next tick each time the timer is
  // due.
  std::uint64_t due = 0;
  std::int64_t interval = 0;
  int fd = -1;
  bool live = true;
  // A run of it waits in the ready FIFO; a timer or source never queues a second one meanwhile.
  bool queued = false;
  // Cleared at the start of each pass, so a descriptor that stays readable runs once per pass
  // instead of looping within one.
  bool firedThisPass = false;
  // Shared so a repeating handler that cancels itself is not destroyed while it runs.
  std::shared_ptr<Task> task;

  // A timer with an interval of 0 or less fires once, like a postAfter item.
  bool oneShot() const { return kind == Kind::delayed || (kind == Kind::timer && interval <= 0); }
};

// Holds either a plain posted task, with scheduled null, or a Scheduled whose task is fetched only
// when it runs, so a cancel after queueing still stops the run.
struct Ready {
  Task task;
  std::shared_ptr<Scheduled> scheduled;
  bool serial = false;
};

using TimelineKey = std::pair<std::uint64_t, std::uint64_t>;

} // namespace

struct ManualLoop::State {
  mutable std::mutex mutex;
  // Starts at startNanoseconds, not zero; elapsed() subtracts it back.
  std::uint64_t now = startNanoseconds;
  std::uint64_t nextSequence = 0;
  std::deque<Ready> ready;
  std::map<TimelineKey, std::shared_ptr<Scheduled>> timeline;
  std::vector<std::shared_ptr<Scheduled>> sources;
  // Set by StepGuard, so a step started while another is running stops the program.
  bool stepping = false;

  // Caller holds the mutex.
  void moveDueToReady() {
    // The key's first element is the due time, so the map's first entry is the earliest; the loop
    // stops at the first entry not yet due.
    while (!timeline.empty() && timeline.begin()->first.first <= now) {
      auto scheduled = std::move(timeline.begin()->second);
      timeline.erase(timeline.begin());
      // A timer whose earlier run still waits in the FIFO gets no second entry, but it is still
      // rescheduled below.
      if (!scheduled->queued) {
        scheduled->queued = true;
        ready.push_back(Ready{{}, scheduled, scheduled->serial});
      }
      // A repeating timer goes back into the timeline at its next tick under the same sequence
      // number; nextTick is given `now` so it can step past ticks that are already over.
      if (scheduled->kind == Scheduled::Kind::timer && scheduled->interval > 0) {
        // Missed ticks are dropped rather than run back to back.
        scheduled->due = TimerGrid::nextTick(scheduled->due,
                                             static_cast<std::uint64_t>(scheduled->interval), now);
        timeline.emplace(TimelineKey{scheduled->due, scheduled->sequence}, scheduled);
      }
    }
  }

  // Caller holds the mutex.
  void forget(Scheduled& scheduled) {
    if (scheduled.kind == Scheduled::Kind::source) {
      // Sources have no timeline key, so they are matched by address.
      std::erase_if(sources, [&](const auto& source) { return source.get() == &scheduled; });
    } else {
      // Erasing by the current due works because moveDueToReady keeps due in step with the key. An
      // item already taken out of the timeline finds nothing to erase.
      timeline.erase(TimelineKey{scheduled.due, scheduled.sequence});
    }
  }
};

namespace {

using State = ManualLoop::State;

// The cancel handle given out for each scheduled item. It holds State weakly, so a handle that
// outlives the loop does nothing.
class Item final : public WorkItem {
public:
  Item(std::weak_ptr<State> state, std::shared_ptr<Scheduled> scheduled)
      : state_(std::move(state)), scheduled_(std::move(scheduled)) {}

  // A second cancel returns at the live check. A cancel after the loop is gone returns at the
  // lock. Any later runReady sees live false and skips the run.
  void cancel() override {
    auto state = state_.lock();
    if (!state)
      return;
    std::shared_ptr<Task> released;
    {
      std::lock_guard lock(state->mutex);
      if (!scheduled_->live)
        return;
      scheduled_->live = false;
      released = std::move(scheduled_->task);
      state->forget(*scheduled_);
    }
    // The task's captures are destroyed here, outside the lock: they may post again.
  }

private:
  std::weak_ptr<State> state_;
  std::shared_ptr<Scheduled> scheduled_;
};

// Plain posts skip the timeline and cannot be cancelled, so they carry no Scheduled.
void enqueue(const std::shared_ptr<State>& state, Task task, bool serial) {
  std::lock_guard lock(state->mutex);
  state->ready.push_back(Ready{std::move(task), nullptr, serial});
}

std::shared_ptr<WorkItem> schedule(const std::shared_ptr<State>& state, Scheduled::Kind kind,
                                   bool serial, Duration delay, Duration interval, int fd,
                                   Task task) {
  auto scheduled = std::make_shared<Scheduled>(kind, serial);
  scheduled->interval = interval.count();
  scheduled->fd = fd;
  scheduled->task = std::make_shared<Task>(std::move(task));
  std::lock_guard lock(state->mutex);
  scheduled->sequence = state->nextSequence++;
  if (kind == Scheduled::Kind::source) {
    state->sources.push_back(scheduled);
  } else {
    // Negative delays clamp to zero: -5 ms is due at `now` and runs after earlier items with the
    // same due time, by sequence.
    auto wait = static_cast<std::uint64_t>(std::max<std::int64_t>(delay.count(), 0));
    scheduled->due = state->now + wait;
    state->timeline.emplace(TimelineKey{scheduled->due, scheduled->sequence}, scheduled);
  }
  return std::make_shared<Item>(state, std::move(scheduled));
}

// Given out when the loop is gone; its cancel finds no state and returns at once.
std::shared_ptr<WorkItem> inertItem() {
  auto scheduled = std::make_shared<Scheduled>(Scheduled::Kind::delayed, true);
  scheduled->live = false;
  return std::make_shared<Item>(std::weak_ptr<State>{}, std::move(scheduled));
}

// A serial queue that feeds the same FIFO as the main queue, so serial and main work interleave in
// the order it arrives. It holds State weakly: after the loop is destroyed, posts are dropped and
// schedules return inert items.
class SerialHandle final : public SerialQueue {
public:
  SerialHandle(std::string label, std::weak_ptr<State> state)
      : label_(std::move(label)), state_(std::move(state)) {}

  const std::string& label() const override { return label_; }

  void post(Task task) override {
    if (auto state = state_.lock())
      enqueue(state, std::move(task), true);
  }

  std::shared_ptr<WorkItem> scheduleRepeating(Duration firstFire, Duration interval, Duration,
                                              Task task) override {
    auto state = state_.lock();
    if (!state)
      return inertItem();
    return schedule(state, Scheduled::Kind::timer, true, firstFire, interval, -1, std::move(task));
  }

  std::shared_ptr<WorkItem> watchReadable(int fd, Task task) override {
    auto state = state_.lock();
    if (!state)
      return inertItem();
    return schedule(state, Scheduled::Kind::source, true, Duration{0}, Duration{0}, fd,
                    std::move(task));
  }

private:
  std::string label_;
  std::weak_ptr<State> state_;
};

// Runs one entry taken from the ready FIFO; false when it was cancelled meanwhile.
bool runReady(State& state, Ready entry) {
  std::shared_ptr<Task> task;
  if (entry.scheduled) {
    std::lock_guard lock(state.mutex);
    auto& scheduled = *entry.scheduled;
    // queued is cleared before the live check, so the next due tick or readable poll can queue the
    // item again.
    scheduled.queued = false;
    if (!scheduled.live)
      return false;
    // A one-shot item is marked dead before it runs, so a cancel from inside its own run does
    // nothing and the item never runs twice.
    if (scheduled.oneShot()) {
      scheduled.live = false;
      task = std::move(scheduled.task);
    } else {
      task = scheduled.task;
    }
  }
  // entry.task is used only for plain posts; a scheduled entry always has a task here, or it
  // returned false above.
  Task& run = task ? *task : entry.task;
  if (entry.serial) {
    // Serial entries (serial-queue posts, timers and all sources) run inside a SerialTaskScope;
    // main-queue entries do not.
    SerialTaskScope scope;
    run();
  } else {
    run();
  }
  return true;
}

// Queues the handler of every readable watched descriptor. With `oncePerPass`, a descriptor that
// already fired in this pass is left for the next one.
void pollSources(State& state, bool oncePerPass) {
  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<Scheduled>> watched;
  {
    // Descriptors are gathered under the lock, which is released around poll, so the checks below
    // are repeated after relocking.
    std::lock_guard lock(state.mutex);
    for (const auto& source : state.sources) {
      if (source->queued || (oncePerPass && source->firedThisPass))
        continue;
      fds.push_back(pollfd{.fd = source->fd, .events = POLLIN, .revents = 0});
      watched.push_back(source);
    }
  }
  if (fds.empty())
    return;
  int result;
  do {
    // A timeout of 0 makes poll check and return without waiting; an interrupted call is retried.
    result = ::poll(fds.data(), fds.size(), 0);
  } while (result < 0 && errno == EINTR);
  if (result <= 0)
    return;
  std::lock_guard lock(state.mutex);
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // A hang-up, an error or a descriptor closed under the source all count as readable: the
    // handler's read is what finds out which.
    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0)
      continue;
    auto& source = watched[i];
    // Checked again because a cancel, or another run of pollSources, may have happened while the
    // lock was released.
    if (!source->live || source->queued)
      continue;
    source->queued = true;
    source->firedThisPass = true;
    state.ready.push_back(Ready{{}, source, true});
  }
}

} // namespace

class ManualLoop::Main final : public MainQueue {
public:
  explicit Main(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void post(Task task) override { enqueue(state_, std::move(task), false); }

  std::shared_ptr<WorkItem> postAfter(Duration delay, Task task) override {
    return schedule(state_, Scheduled::Kind::delayed, false, delay, Duration{0}, -1,
                    std::move(task));
  }

private:
  std::shared_ptr<State> state_;
};

// Holds State by reference; the loop's shared_ptr keeps State alive as long as the loop, and so as
// long as the clock.
class ManualLoop::VirtualClock final : public Clock {
public:
  explicit VirtualClock(const State& state) : state_(state) {}

  std::uint64_t uptimeNanoseconds() const override {
    std::lock_guard lock(state_.mutex);
    return state_.now;
  }

private:
  const State& state_;
};

ManualLoop::ManualLoop()
    : state_(std::make_shared<State>()), main_(std::make_unique<Main>(state_)),
      clock_(std::make_unique<VirtualClock>(*state_)) {
  adoptMainThread();
}

ManualLoop::~ManualLoop() {
  // Destroying a task may post or schedule more (a captured object's destructor), so repeat
  // until a round finds nothing left.
  for (;;) {
    std::deque<Ready> ready;
    std::vector<std::shared_ptr<Task>> tasks;
    {
      std::lock_guard lock(state_->mutex);
      // Ready entries are taken out without running. Their tasks, and the moved-out scheduled
      // tasks, are destroyed when this round's locals go, after the lock is released.
      ready = std::exchange(state_->ready, {});
      auto drop = [&](Scheduled& scheduled) {
        scheduled.live = false;
        if (scheduled.task)
          tasks.push_back(std::move(scheduled.task));
      };
      for (auto& [key, scheduled] : state_->timeline)
        drop(*scheduled);
      for (auto& source : state_->sources)
        drop(*source);
      for (auto& entry : ready)
        if (entry.scheduled)
          drop(*entry.scheduled);
      state_->timeline.clear();
      state_->sources.clear();
    }
    // A round that found anything is followed by another, since the destructors run at the end of
    // that round may have posted more.
    if (ready.empty() && tasks.empty())
      break;
  }
}

MainQueue& ManualLoop::mainQueue() {
  return *main_;
}

std::shared_ptr<SerialQueue> ManualLoop::makeSerialQueue(std::string label) {
  return std::make_shared<SerialHandle>(std::move(label), state_);
}

const Clock& ManualLoop::clock() const {
  return *clock_;
}

namespace {

class StepGuard {
public:
  StepGuard(State& state, const char* step) : state_(state) {
    // A step called while another is running, as from inside a task, stops the program instead of
    // running tasks reentrantly.
    if (state_.stepping) {
      std::string message = std::string("ManualLoop::") + step +
                            " called from inside a task of the loop; step it from the test only";
      stopProgram(message.c_str());
    }
    state_.stepping = true;
  }
  ~StepGuard() { state_.stepping = false; }
  StepGuard(const StepGuard&) = delete;
  StepGuard& operator=(const StepGuard&) = delete;

private:
  State& state_;
};

// The next entry of the ready FIFO, once what is due has joined it and, should it be empty, what
// the watched descriptors have ready; no value when nothing is left to run.
std::optional<Ready> takeNext(State& state, bool oncePerPass) {
  std::unique_lock lock(state.mutex);
  state.moveDueToReady();
  // Descriptors are polled only when nothing else is ready, so due timers and posts run before
  // read handlers.
  if (state.ready.empty()) {
    lock.unlock();
    pollSources(state, oncePerPass);
    lock.lock();
    if (state.ready.empty())
      return std::nullopt;
  }
  Ready entry = std::move(state.ready.front());
  state.ready.pop_front();
  return entry;
}

} // namespace

bool ManualLoop::runOne() {
  StepGuard guard(*state_, "runOne");
  // Cancelled entries are skipped, so runOne returns true only after a task actually ran.
  while (auto entry = takeNext(*state_, false)) {
    if (runReady(*state_, std::move(*entry)))
      return true;
  }
  return false;
}

void ManualLoop::pass() {
  {
    // Clearing firedThisPass lets each source fire at most once in this pass, while work it posts
    // still runs before the pass ends.
    std::lock_guard lock(state_->mutex);
    for (auto& source : state_->sources)
      source->firedThisPass = false;
  }
  // Loops until takeNext finds nothing, so a task that posts another keeps the pass going.
  while (auto entry = takeNext(*state_, true))
    runReady(*state_, std::move(*entry));
}

void ManualLoop::runUntilIdle() {
  StepGuard guard(*state_, "runUntilIdle");
  pass();
}

// Walks time deadline by deadline. With now at 0, items due at 10 and 30, and d of 20: pass at 0,
// move to 10 and pass, stop because 30 is beyond 20, set now to 20 and pass. A timer rescheduled
// inside the window runs again.
void ManualLoop::advance(Duration d) {
  StepGuard guard(*state_, "advance");
  std::uint64_t target;
  {
    std::lock_guard lock(state_->mutex);
    target = state_->now + static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  }
  pass();
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->timeline.empty() || state_->timeline.begin()->first.first > target)
        break;
      // max keeps the clock from going backward.
      state_->now = std::max(state_->now, state_->timeline.begin()->first.first);
    }
    pass();
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->now = std::max(state_->now, target);
  }
  pass();
}

// Moves the clock without running anything, so items fall due but wait for the next step; a
// repeating timer then skips the ticks it missed.
void ManualLoop::stall(Duration d) {
  std::lock_guard lock(state_->mutex);
  state_->now += static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
}

std::uint64_t ManualLoop::now() const {
  return clock_->uptimeNanoseconds();
}

Duration ManualLoop::elapsed() const {
  // Cannot underflow: now starts at startNanoseconds and only grows.
  return Duration(now() - startNanoseconds);
}

// Zero when the earliest item is already due but has not run yet, for example after stall.
std::optional<Duration> ManualLoop::untilNextDeadline() const {
  std::lock_guard lock(state_->mutex);
  if (state_->timeline.empty())
    return std::nullopt;
  auto due = state_->timeline.begin()->first.first;
  return Duration(due > state_->now ? due - state_->now : 0);
}

// Adds timeline items, all sources and ready entries; a cancelled entry still in the FIFO is not
// counted.
std::size_t ManualLoop::pendingTasks() const {
  std::lock_guard lock(state_->mutex);
  std::size_t count = state_->timeline.size() + state_->sources.size();
  for (const auto& entry : state_->ready)
    if (!entry.scheduled || entry.scheduled->live)
      ++count;
  return count;
}

} // namespace tb
