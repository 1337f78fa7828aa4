/*
 * Keeps posted tasks in a locked FIFO and postAfter tasks in a map ordered by deadline, and drives
 * both through one custom GSource attached to a GLib context. The source's prepare and check move
 * due deadlines into the FIFO and set the poll timeout, and its dispatch runs one batch. Core is
 * shared so a DelayedItem holds it only weakly and can outlive the queue. Each Delayed is shared
 * by its entry and its item; its live flag, changed only under the mutex, lets exactly one of
 * running and cancelling win.
 */
#include "platform/linux/GlibMainQueue.h"

#include "platform/MainThread.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace tb {
namespace {

// Shared with the WorkItem so cancel() can tell whether the task is still to run.
struct Delayed {
  // Deadline in the clock's uptime nanoseconds.
  std::uint64_t due = 0;
  // Breaks ties between equal deadlines in the order postAfter was called.
  std::uint64_t sequence = 0;
  // Cleared by whichever comes first, the dispatch or cancel().
  bool live = true;
};

struct Entry {
  Task task;
  std::shared_ptr<Delayed> delayed;
};

using DeadlineKey = std::pair<std::uint64_t, std::uint64_t>;

void runTask(Task& task) {
  // An exception must not unwind through GLib's C frames.
  try {
    task();
  } catch (...) {
    stopProgram("a main-queue task threw an exception");
  }
}

} // namespace

struct GlibMainQueue::Core {
  Core(GMainContext* context, const Clock& clock)
      : context(g_main_context_ref(context)), clock(clock) {}
  ~Core() { g_main_context_unref(context); }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  GMainContext* const context;
  const Clock& clock;
  std::mutex mutex;
  std::deque<Entry> fifo;
  // Ordered by (due, sequence), so begin() is the earliest; for equal due, sequence 4 runs before
  // 5.
  std::map<DeadlineKey, Entry> deadlines;
  std::uint64_t nextSequence = 0;

  // Caller holds the mutex.
  void moveDueToFifo(std::uint64_t now) {
    while (!deadlines.empty() && deadlines.begin()->first.first <= now) {
      fifo.push_back(std::move(deadlines.begin()->second));
      deadlines.erase(deadlines.begin());
    }
  }

  void runBatch() {
    std::size_t count;
    {
      std::lock_guard lock(mutex);
      moveDueToFifo(clock.uptimeNanoseconds());
      // Fixed here, so tasks posted while the batch runs wait for the next loop turn.
      count = fifo.size();
    }
    for (std::size_t i = 0; i < count; ++i) {
      Entry entry;
      {
        std::lock_guard lock(mutex);
        if (fifo.empty())
          return;
        entry = std::move(fifo.front());
        fifo.pop_front();
        if (entry.delayed) {
          // Cancelled while in the FIFO; it still counts toward this batch.
          if (!entry.delayed->live)
            continue;
          // A later cancel() now finds it not live and does nothing.
          entry.delayed->live = false;
        }
      }
      runTask(entry.task);
      // The entry, and what its task captured, is destroyed here, outside the lock.
    }
  }
};

namespace {

using Core = GlibMainQueue::Core;

struct QueueSource {
  GSource source;
  Core* core;
};

Core& coreOf(GSource* source) {
  // Valid because GSource is QueueSource's first member and the source was allocated with
  // sizeof(QueueSource).
  return *reinterpret_cast<QueueSource*>(source)->core;
}

gboolean prepareSource(GSource* source, gint* timeout) {
  auto& core = coreOf(source);
  std::lock_guard lock(core.mutex);
  auto now = core.clock.uptimeNanoseconds();
  core.moveDueToFifo(now);
  if (!core.fifo.empty()) {
    *timeout = 0;
    return TRUE;
  }
  if (core.deadlines.empty()) {
    *timeout = -1;
    return FALSE;
  }
  // Round up: waking a little early would only find nothing due and sleep again.
  auto wait = core.deadlines.begin()->first.first - now;
  // Rounds up to whole milliseconds: a wait of 1,500,000 ns gives 2, a wait of 1 ns gives 1.
  auto milliseconds = (wait + 999'999) / 1'000'000;
  *timeout = static_cast<gint>(std::min<std::uint64_t>(milliseconds, G_MAXINT));
  return FALSE;
}

gboolean checkSource(GSource* source) {
  auto& core = coreOf(source);
  std::lock_guard lock(core.mutex);
  core.moveDueToFifo(core.clock.uptimeNanoseconds());
  return !core.fifo.empty();
}

gboolean dispatchSource(GSource* source, GSourceFunc, gpointer) {
  coreOf(source).runBatch();
  // Keeps the source attached after every dispatch.
  return G_SOURCE_CONTINUE;
}

GSourceFuncs queueSourceFuncs = {
    .prepare = prepareSource,
    .check = checkSource,
    .dispatch = dispatchSource,
    .finalize = nullptr,
    .closure_callback = nullptr,
    .closure_marshal = nullptr,
};

class DelayedItem final : public WorkItem {
public:
  DelayedItem(std::weak_ptr<Core> core, std::shared_ptr<Delayed> delayed)
      : core_(std::move(core)), delayed_(std::move(delayed)) {}

  void cancel() override {
    auto core = core_.lock();
    if (!core)
      return;
    // Destroyed at the end of cancel(), after the lock is released, so the task's captures never
    // run their destructors under the mutex.
    Entry released;
    {
      std::lock_guard lock(core->mutex);
      if (!delayed_->live)
        return;
      delayed_->live = false;
      // Still waiting for its deadline: drop it now. Already in the FIFO: the dispatch skips it.
      auto found = core->deadlines.find(DeadlineKey{delayed_->due, delayed_->sequence});
      if (found != core->deadlines.end()) {
        released = std::move(found->second);
        core->deadlines.erase(found);
      }
    }
  }

private:
  std::weak_ptr<Core> core_;
  std::shared_ptr<Delayed> delayed_;
};

} // namespace

GlibMainQueue::GlibMainQueue(GMainContext* context, const Clock& clock)
    : core_(std::make_shared<Core>(context ? context : g_main_context_default(), clock)),
      source_(g_source_new(&queueSourceFuncs, sizeof(QueueSource))) {
  // A raw pointer is safe to store here only because the source is destroyed in the destructor
  // before core_ goes.
  reinterpret_cast<QueueSource*>(source_)->core = core_.get();
  g_source_set_name(source_, "tallowbrook main queue");
  g_source_set_priority(source_, G_PRIORITY_DEFAULT);
  g_source_attach(source_, core_->context);
}

GlibMainQueue::~GlibMainQueue() {
  // Detached first, so no dispatch can run while the pending tasks are dropped.
  g_source_destroy(source_);
  g_source_unref(source_);
  // A task's captures may post again while they are destroyed; repeat until nothing is left.
  for (;;) {
    // These locals, and the tasks in them, are destroyed outside the lock at the end of each pass.
    std::deque<Entry> fifo;
    std::map<DeadlineKey, Entry> deadlines;
    {
      std::lock_guard lock(core_->mutex);
      fifo.swap(core_->fifo);
      deadlines.swap(core_->deadlines);
    }
    if (fifo.empty() && deadlines.empty())
      break;
  }
}

void GlibMainQueue::post(Task task) {
  {
    std::lock_guard lock(core_->mutex);
    core_->fifo.push_back(Entry{std::move(task), nullptr});
  }
  // Wakes a context blocked in poll so it runs prepare again and sees the new task.
  g_main_context_wakeup(core_->context);
}

std::shared_ptr<WorkItem> GlibMainQueue::postAfter(Duration delay, Task task) {
  auto delayed = std::make_shared<Delayed>();
  {
    std::lock_guard lock(core_->mutex);
    delayed->sequence = core_->nextSequence++;
    delayed->due = core_->clock.uptimeNanoseconds() +
                   static_cast<std::uint64_t>(std::max<std::int64_t>(delay.count(), 0));
    core_->deadlines.emplace(DeadlineKey{delayed->due, delayed->sequence},
                             Entry{std::move(task), delayed});
  }
  // The sleeping context must recompute its timeout for a deadline earlier than the one it knew.
  g_main_context_wakeup(core_->context);
  // The item holds Core only weakly, so cancel() after the queue is gone simply returns.
  return std::make_shared<DelayedItem>(core_, std::move(delayed));
}

} // namespace tb
