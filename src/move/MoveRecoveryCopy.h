#pragma once

// The texts of the move-recovery window.

#include "helpers/RecoveryFailure.h"
#include "move/CopyTable.h"

#include <array>
#include <expected>
#include <string_view>

namespace tb {

class MoveRecoveryCopy : public CopyTable {
public:
  // The keys in their declaration order.
  static constexpr std::array<std::string_view, 12> keyList{{
      "title",
      "source",
      "destination",
      "choose",
      "confirm",
      "rollback",
      "checking",
      "attention",
      "busy",
      "unproven",
      "resolved",
      "close",
  }};

  static const CopyKeys& keys();
  // Admits the table under the common rule of the text tables, else RecoveryFailure::attention.
  static std::expected<MoveRecoveryCopy, RecoveryFailure> make(CopyValues values);

private:
  explicit MoveRecoveryCopy(CopyValues values) : CopyTable("MoveRecoveryCopy", std::move(values)) {}
};

} // namespace tb
