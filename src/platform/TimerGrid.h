#pragma once

// Where a repeating timer ticks next. Its ticks stay on the grid of its first fire plus whole
// intervals; a tick that ran late does not make up the ones it missed, so a busy queue never
// runs a burst of them afterwards.

#include <cstdint>

namespace tb::TimerGrid {

// The tick due at `due` while that is still ahead of `now`; otherwise the first point of the
// grid through `due` with step `interval` (above zero) that lies after `now`.
constexpr std::uint64_t nextTick(std::uint64_t due, std::uint64_t interval, std::uint64_t now) {
  if (due > now) {
    return due;
  }
  return due + interval * ((now - due) / interval + 1);
}

} // namespace tb::TimerGrid
