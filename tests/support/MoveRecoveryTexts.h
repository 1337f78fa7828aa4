#pragma once

// Texts of the move-recovery window as a startup profile would give them, for tests and window
// pictures: the program has no built-in table for this window.

#include "move/MoveRecoveryCopy.h"
#include "platform/MainThread.h"

namespace tb {

inline MoveRecoveryCopy sampleMoveRecoveryCopy() {
  auto copy = MoveRecoveryCopy::make({
      {"title", "Finish Library Move"},
      {"source", "The library was being moved from:"},
      {"destination", "The library was being moved to:"},
      {"choose", "Choose Folder"},
      {"confirm", "Confirm Move"},
      {"rollback", "Roll Back"},
      {"checking", "Settling the interrupted move..."},
      {"attention", "The move could not be settled. Close this window and check both folders."},
      {"busy", "The library is in use by another task. Close this window and try again later."},
      {"unproven", "Whether the move was settled cannot be confirmed. Check both folders before "
                   "you open the library."},
      {"resolved", "The interrupted move is settled."},
      {"close", "Close"},
  });
  if (!copy)
    stopProgram("the sample move-recovery texts do not validate");
  return *copy;
}

} // namespace tb
