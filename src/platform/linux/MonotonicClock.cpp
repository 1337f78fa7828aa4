/*
 * Reads CLOCK_MONOTONIC and folds seconds and nanoseconds into one nanosecond count, so 2 s and 5
 * ns give 2000000005.
 */
#include "platform/linux/MonotonicClock.h"

#include <ctime>

namespace tb {

std::uint64_t MonotonicClock::uptimeNanoseconds() const {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

} // namespace tb
