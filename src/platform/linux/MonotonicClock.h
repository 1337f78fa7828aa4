#pragma once

#include "platform/Dispatch.h"

namespace tb {

// CLOCK_MONOTONIC: counts while the process runs, never jumps with the wall clock.
class MonotonicClock final : public Clock {
public:
  std::uint64_t uptimeNanoseconds() const override;
};

} // namespace tb
