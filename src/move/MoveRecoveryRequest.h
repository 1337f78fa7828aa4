#pragma once

// The one request the shell sends the move-recovery helper: carry out the user's decision about
// the interrupted move from `source` to `destination`.

#include "move/MoveRecoveryAction.h"

#include <string>

namespace tb {

struct MoveRecoveryRequest {
  // The identifier of this one request: 32 lowercase hexadecimal digits, fresh for every request.
  std::string id;
  MoveRecoveryAction action = MoveRecoveryAction::confirm;
  // The folder the interrupted move was moving the library from, and the one it was moving it to.
  std::string source;
  std::string destination;

  friend bool operator==(const MoveRecoveryRequest&, const MoveRecoveryRequest&) = default;
};

} // namespace tb
