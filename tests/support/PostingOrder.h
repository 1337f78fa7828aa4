#pragma once

// Several threads post numbered tasks at once, and each task notes itself when it runs, so a test
// can check that a queue keeps the order in which work was posted. With tickets, each poster takes
// the next ticket and posts while holding the ticket lock: the order across threads is then known
// too, not only the order within each thread.

#include "platform/Dispatch.h"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace tb {

struct PostingMode {
  const char* name;
  bool ticketed;
};

inline constexpr PostingMode postingModes[] = {{"ticketed", true}, {"free-running", false}};

class PostingOrder {
public:
  // Hands one task to the queue under test; `index` counts the tasks of the posting thread.
  using Post = std::function<void(int index, Task task)>;

  PostingOrder(int threads, int perThread, bool ticketed);
  ~PostingOrder();
  PostingOrder(const PostingOrder&) = delete;
  PostingOrder& operator=(const PostingOrder&) = delete;

  // Starts the posting threads; they call `post` from their own threads.
  void start(Post post);
  // Waits until every posting thread has posted all its tasks.
  void join();

  // How many tasks have run.
  int ran() const { return ran_; }
  bool allRan() const { return ran_ == threads_ * perThread_; }

  // Once the tasks have run: whether all of them ran, each thread's in the order it posted
  // them and, with tickets, all of them in ticket order.
  testing::AssertionResult ranInPostingOrder() const;

private:
  Task task(int thread, int index, int ticket);

  const int threads_;
  const int perThread_;
  const bool ticketed_;
  std::mutex ticketLock_;
  int nextTicket_ = 0;
  // Written only by the running tasks, which the queues under test run one at a time.
  std::vector<int> tickets_;
  std::vector<std::vector<int>> perThreadRuns_;
  std::atomic<int> ran_{0};
  std::vector<std::thread> posters_;
};

} // namespace tb
