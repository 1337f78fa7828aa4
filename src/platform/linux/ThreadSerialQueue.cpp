#include "platform/linux/ThreadSerialQueue.h"

#include "platform/MainThread.h"
#include "platform/TimerGrid.h"
#include "platform/linux/MonotonicClock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tb {
namespace {

std::atomic<std::size_t> runningWorkers{0};

std::uint64_t nowNanoseconds() {
  return MonotonicClock{}.uptimeNanoseconds();
}

class EventFd {
public:
  EventFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0)
      stopProgram("cannot create the wake-up descriptor of a serial queue");
  }
  ~EventFd() { ::close(fd_); }
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;

  int fd() const { return fd_; }
  void signal() const {
    std::uint64_t one = 1;
    // Only fails when the counter is saturated, which still wakes the worker.
    [[maybe_unused]] auto written = ::write(fd_, &one, sizeof one);
  }
  void drain() const {
    std::uint64_t count;
    [[maybe_unused]] auto read = ::read(fd_, &count, sizeof count);
  }

private:
  int fd_;
};

// A repeating timer or a read source.
struct Recurring {
  enum class Kind { timer, source };
  explicit Recurring(Kind kind) : kind(kind) {}
  Kind kind;
  std::uint64_t sequence = 0;
  std::uint64_t due = 0;
  std::int64_t interval = 0;
  int fd = -1;
  bool live = true;
  // A run of it waits in the job list; a second one is never queued meanwhile.
  bool queued = false;
  // Shared so a handler that cancels itself is not destroyed while it runs.
  std::shared_ptr<Task> task;

  // Moves a repeating timer's deadline to the first point of its grid after `now`.
  void skipMissedTicks(std::uint64_t now) {
    if (interval > 0)
      due = TimerGrid::nextTick(due, static_cast<std::uint64_t>(interval), now);
  }
};

struct Job {
  Task task;
  std::shared_ptr<Recurring> recurring;
};

class Worker {
public:
  explicit Worker(std::string label) : label(std::move(label)) {}

  const std::string label;
  const EventFd wake;
  std::mutex mutex;
  std::deque<Job> jobs;
  std::vector<std::shared_ptr<Recurring>> timers;
  std::vector<std::shared_ptr<Recurring>> sources;
  std::uint64_t nextSequence = 0;
  bool released = false;

  void run();

  // Caller holds the mutex.
  void forget(const Recurring& recurring) {
    auto& list = recurring.kind == Recurring::Kind::timer ? timers : sources;
    std::erase_if(list, [&](const auto& entry) { return entry.get() == &recurring; });
  }

private:
  void queueDueTimers(std::uint64_t now);
  void runJob(Job job);
};

void Worker::queueDueTimers(std::uint64_t now) {
  std::vector<std::shared_ptr<Recurring>> due;
  for (const auto& timer : timers)
    if (timer->due <= now)
      due.push_back(timer);
  std::ranges::sort(due, [](const auto& a, const auto& b) {
    return std::pair(a->due, a->sequence) < std::pair(b->due, b->sequence);
  });
  for (auto& timer : due) {
    // A tick still waiting in the list covers the ones missed meanwhile.
    if (!timer->queued) {
      timer->queued = true;
      jobs.push_back(Job{{}, timer});
    }
    if (timer->interval > 0)
      timer->skipMissedTicks(now);
    else
      forget(*timer);
  }
}

void Worker::runJob(Job job) {
  std::shared_ptr<Task> task;
  if (job.recurring) {
    std::lock_guard lock(mutex);
    auto& recurring = *job.recurring;
    recurring.queued = false;
    if (!recurring.live)
      return;
    if (recurring.kind == Recurring::Kind::timer && recurring.interval <= 0) {
      recurring.live = false;
      task = std::move(recurring.task);
    } else {
      // A tick that ran late puts the next one on the grid after now, not right behind it.
      recurring.skipMissedTicks(nowNanoseconds());
      task = recurring.task;
    }
  }
  try {
    (task ? *task : job.task)();
  } catch (...) {
    std::string message = "a task on serial queue " + label + " threw an exception";
    stopProgram(message.c_str());
  }
  // The job and what its task captured are destroyed on return, outside the lock; that may
  // drop the last handle of this very queue, which only marks it released.
}

void Worker::run() {
  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<Recurring>> polled;
  std::unique_lock lock(mutex);
  for (;;) {
    auto now = nowNanoseconds();
    queueDueTimers(now);
    if (released && jobs.empty() && timers.empty() && sources.empty())
      return;

    fds.assign(1, pollfd{.fd = wake.fd(), .events = POLLIN, .revents = 0});
    polled.clear();
    for (const auto& source : sources) {
      if (source->queued)
        continue;
      fds.push_back(pollfd{.fd = source->fd, .events = POLLIN, .revents = 0});
      polled.push_back(source);
    }
    std::optional<std::uint64_t> wait;
    if (!jobs.empty())
      wait = 0;
    for (const auto& timer : timers)
      wait = std::min(wait.value_or(timer->due - now), timer->due - now);
    lock.unlock();

    timespec timeout{};
    if (wait) {
      timeout.tv_sec = static_cast<time_t>(*wait / 1'000'000'000);
      timeout.tv_nsec = static_cast<long>(*wait % 1'000'000'000);
    }
    int ready = ::ppoll(fds.data(), fds.size(), wait ? &timeout : nullptr, nullptr);

    lock.lock();
    if (ready > 0) {
      if (fds[0].revents != 0)
        wake.drain();
      for (std::size_t i = 1; i < fds.size(); ++i) {
        // A hang-up, an error or a descriptor closed under the source all count as readable:
        // the handler's read is what finds out which.
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0)
          continue;
        auto& source = polled[i - 1];
        if (source->live && !source->queued) {
          source->queued = true;
          jobs.push_back(Job{{}, source});
        }
      }
    }
    queueDueTimers(nowNanoseconds());
    // Tasks posted while this batch runs wait for the next round, behind everything found here.
    auto batch = std::exchange(jobs, {});
    lock.unlock();
    for (auto& job : batch)
      runJob(std::move(job));
    batch.clear();
    lock.lock();
  }
}

class WorkerItem final : public WorkItem {
public:
  WorkerItem(std::weak_ptr<Worker> worker, std::shared_ptr<Recurring> recurring)
      : worker_(std::move(worker)), recurring_(std::move(recurring)) {}

  void cancel() override {
    auto worker = worker_.lock();
    if (!worker)
      return;
    std::shared_ptr<Task> released;
    {
      std::lock_guard lock(worker->mutex);
      if (!recurring_->live)
        return;
      recurring_->live = false;
      released = std::move(recurring_->task);
      worker->forget(*recurring_);
    }
    // Lets an idle, released worker notice it has nothing left and end.
    worker->wake.signal();
  }

private:
  std::weak_ptr<Worker> worker_;
  std::shared_ptr<Recurring> recurring_;
};

class ThreadSerialQueue final : public SerialQueue {
public:
  explicit ThreadSerialQueue(std::shared_ptr<Worker> worker) : worker_(std::move(worker)) {}

  ~ThreadSerialQueue() override {
    {
      std::lock_guard lock(worker_->mutex);
      worker_->released = true;
    }
    worker_->wake.signal();
  }

  const std::string& label() const override { return worker_->label; }

  void post(Task task) override {
    {
      std::lock_guard lock(worker_->mutex);
      worker_->jobs.push_back(Job{std::move(task), nullptr});
    }
    worker_->wake.signal();
  }

  std::shared_ptr<WorkItem> scheduleRepeating(Duration firstFire, Duration interval, Duration,
                                              Task task) override {
    auto timer = std::make_shared<Recurring>(Recurring::Kind::timer);
    timer->interval = interval.count();
    timer->task = std::make_shared<Task>(std::move(task));
    auto delay = static_cast<std::uint64_t>(std::max<std::int64_t>(firstFire.count(), 0));
    add(timer, [&] {
      timer->due = nowNanoseconds() + delay;
      worker_->timers.push_back(timer);
    });
    return std::make_shared<WorkerItem>(worker_, std::move(timer));
  }

  std::shared_ptr<WorkItem> watchReadable(int fd, Task task) override {
    auto source = std::make_shared<Recurring>(Recurring::Kind::source);
    source->fd = fd;
    source->task = std::make_shared<Task>(std::move(task));
    add(source, [&] { worker_->sources.push_back(source); });
    return std::make_shared<WorkerItem>(worker_, std::move(source));
  }

private:
  template <typename Insert> void add(const std::shared_ptr<Recurring>& recurring, Insert insert) {
    {
      std::lock_guard lock(worker_->mutex);
      recurring->sequence = worker_->nextSequence++;
      insert();
    }
    worker_->wake.signal();
  }

  std::shared_ptr<Worker> worker_;
};

// Thread names are limited to 15 bytes; the last part of a reverse-DNS label says the most.
void nameThread(const std::string& label) {
  auto dot = label.rfind('.');
  auto name = label.substr(dot == std::string::npos ? 0 : dot + 1, 15);
  ::pthread_setname_np(::pthread_self(), name.c_str());
}

} // namespace

std::shared_ptr<SerialQueue> makeThreadSerialQueue(std::string label) {
  auto worker = std::make_shared<Worker>(std::move(label));
  ++runningWorkers;
  try {
    std::thread([worker]() mutable {
      nameThread(worker->label);
      worker->run();
      worker.reset();
      --runningWorkers;
    }).detach();
  } catch (const std::system_error&) {
    stopProgram("cannot start the thread of a serial queue");
  }
  return std::make_shared<ThreadSerialQueue>(std::move(worker));
}

std::size_t runningSerialWorkers() {
  return runningWorkers.load();
}

} // namespace tb
