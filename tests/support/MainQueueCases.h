#pragma once

// Cases that the production main queue and the manual loop must both pass. One table for both
// keeps the fake ordering and cancelling work exactly as the production queue does.

#include <vector>

namespace tb::MainQueueCases {

// Items posted with these delays run in `expectedOrder` (indices into `delaysMs`), each at its
// delay (a negative delay counts as zero).
struct DeadlineOrder {
  const char* name;
  std::vector<int> delaysMs;
  std::vector<int> expectedOrder;
};

inline const DeadlineOrder deadlineOrders[] = {
    {"deadline order", {30, 10, 20}, {1, 2, 0}},
    {"equal deadlines in scheduling order", {10, 10, 10}, {0, 1, 2}},
    {"zero and negative delays are due at once", {0, 5, -5, 0}, {0, 2, 3, 1}},
    {"mixed", {20, 0, 20, 10, 0}, {1, 4, 3, 0, 2}},
};

// When a postAfter item due in 10 ms (at once for `afterFoundDue`) is cancelled, and how often it
// has run by the end.
enum class CancelWhen {
  beforeDue,
  twiceBeforeDue,
  afterRun,
  twiceAfterRun,
  byTaskAtSameDeadline,
  afterFoundDue,
  fromAnotherThread
};

struct Cancel {
  const char* name;
  CancelWhen when;
  int expectedRuns;
};

inline constexpr Cancel cancels[] = {
    {"before it is due", CancelWhen::beforeDue, 0},
    {"twice before it is due", CancelWhen::twiceBeforeDue, 0},
    {"after it ran", CancelWhen::afterRun, 1},
    {"twice after it ran", CancelWhen::twiceAfterRun, 1},
    {"by a task due at the same time", CancelWhen::byTaskAtSameDeadline, 0},
    {"once found due and queued behind the cancelling task", CancelWhen::afterFoundDue, 0},
    {"from another thread", CancelWhen::fromAnotherThread, 0},
};

} // namespace tb::MainQueueCases
