#pragma once

// What the user decides about an interrupted library move. What either means for the library's
// files is the move-recovery helper's business.

#include <array>
#include <optional>
#include <string_view>

namespace tb {

enum class MoveRecoveryAction { confirm, rollback };

namespace MoveRecoveryActions {

inline constexpr std::array<MoveRecoveryAction, 2> allCases{MoveRecoveryAction::confirm,
                                                            MoveRecoveryAction::rollback};

// The word the move-recovery protocol writes for the action.
constexpr std::string_view rawValue(MoveRecoveryAction action) {
  switch (action) {
  case MoveRecoveryAction::confirm:
    return "confirm";
  case MoveRecoveryAction::rollback:
    return "rollback";
  }
  return {};
}

// Exactly the two words, compared byte for byte; no action for any other text.
constexpr std::optional<MoveRecoveryAction> fromRaw(std::string_view word) {
  for (MoveRecoveryAction action : allCases) {
    if (rawValue(action) == word)
      return action;
  }
  return std::nullopt;
}

} // namespace MoveRecoveryActions
} // namespace tb
