/*
 * Runs several poster threads that each hand perThread tasks to a post function the caller gives,
 * then checks the notes those tasks leave when they run. With tickets, the ticket lock is held
 * across the post call, so ticket order is also posting order across threads.
 */
#include "support/PostingOrder.h"

#include <cstddef>
#include <utility>

namespace tb {

PostingOrder::PostingOrder(int threads, int perThread, bool ticketed)
    : threads_(threads), perThread_(perThread), ticketed_(ticketed),
      perThreadRuns_(static_cast<std::size_t>(threads)) {}

PostingOrder::~PostingOrder() {
  // Joins the posters first, so no thread still calls post or touches members being destroyed.
  join();
}

void PostingOrder::start(Post post) {
  for (int thread = 0; thread < threads_; ++thread) {
    posters_.emplace_back([this, post, thread] {
      for (int index = 0; index < perThread_; ++index) {
        if (ticketed_) {
          std::lock_guard lock(ticketLock_);
          // Tickets start at 0 and follow lock order, so with 2 threads of 3 tasks the queue must
          // run tickets 0 to 5 in that order.
          post(index, task(thread, index, nextTicket_++));
        } else {
          post(index, task(thread, index, -1));
        }
      }
    });
  }
}

void PostingOrder::join() {
  for (auto& poster : posters_)
    poster.join();
  posters_.clear();
}

Task PostingOrder::task(int thread, int index, int ticket) {
  // The task captures this, so the PostingOrder must outlive every task the queue still holds.
  return [this, thread, index, ticket] {
    tickets_.push_back(ticket);
    perThreadRuns_[static_cast<std::size_t>(thread)].push_back(index);
    ++ran_;
  };
}

testing::AssertionResult PostingOrder::ranInPostingOrder() const {
  // The count is checked first, so the indexing below stays in range.
  const auto total = static_cast<std::size_t>(threads_ * perThread_);
  if (tickets_.size() != total)
    return testing::AssertionFailure() << tickets_.size() << " of " << total << " tasks ran";
  if (ticketed_) {
    for (std::size_t position = 0; position < total; ++position) {
      if (tickets_[position] != static_cast<int>(position))
        return testing::AssertionFailure()
               << "run position " << position << " has ticket " << tickets_[position];
    }
  }
  for (int thread = 0; thread < threads_; ++thread) {
    const auto& runs = perThreadRuns_[static_cast<std::size_t>(thread)];
    if (runs.size() != static_cast<std::size_t>(perThread_))
      return testing::AssertionFailure()
             << "thread " << thread << " has " << runs.size() << " tasks run";
    for (int index = 0; index < perThread_; ++index) {
      if (runs[static_cast<std::size_t>(index)] != index)
        return testing::AssertionFailure()
               << "thread " << thread << ": task " << runs[static_cast<std::size_t>(index)]
               << " ran in place of task " << index;
    }
  }
  return testing::AssertionSuccess();
}

} // namespace tb
