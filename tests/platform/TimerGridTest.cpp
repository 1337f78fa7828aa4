/*
 * Checks TimerGrid::nextTick(due, interval, now): the result is the first point of due plus a
 * whole number of intervals strictly after now, so a time exactly on a point moves to the next
 * one, and a late time skips the missed points.
 */
#include "platform/TimerGrid.h"

#include <gtest/gtest.h>

namespace tb {
namespace {

TEST(TimerGrid, TheNextTickIsTheFirstGridPointAfterNow) {
  // A grid of 10 from 20.
  struct Case {
    const char* name;
    std::uint64_t now;
    std::uint64_t next;
  } const cases[] = {
      {"not yet due", 19, 20},
      {"exactly due", 20, 30},
      {"between grid points", 25, 30},
      {"just before a grid point", 29, 30},
      {"late onto a grid point", 120, 130},
      {"late between grid points", 113, 120},
      {"late just past a grid point", 121, 130},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TimerGrid::nextTick(20, 10, c.now), c.next);
  }
}

TEST(TimerGrid, WorksAtLargeUptimesAndTheSmallestInterval) {
  constexpr std::uint64_t second = 1'000'000'000;
  const std::uint64_t due = 5'000 * second;
  // An hour and one unit past due lands 3,601 seconds after due.
  EXPECT_EQ(TimerGrid::nextTick(due, second, due + 3'600 * second + 1), due + 3'601 * second);
  EXPECT_EQ(TimerGrid::nextTick(due, 1, due), due + 1);
}

} // namespace
} // namespace tb
