#pragma once

// The texts of the library recovery window, also the titles, messages and button of the first-run
// notices.

#include "helpers/RecoveryFailure.h"
#include "move/CopyTable.h"

#include <array>
#include <expected>
#include <string_view>

namespace tb {

class RecoveryCopy : public CopyTable {
public:
  // The keys in their declaration order.
  static constexpr std::array<std::string_view, 12> keyList{{
      "title",
      "inspect",
      "choose",
      "restart_setup",
      "accept_created",
      "abandoned",
      "created",
      "busy",
      "attention",
      "unproven",
      "resolved",
      "close",
  }};

  static const CopyKeys& keys();
  // Admits the table under the common rule of the text tables, else RecoveryFailure::attention.
  static std::expected<RecoveryCopy, RecoveryFailure> make(CopyValues values);

private:
  explicit RecoveryCopy(CopyValues values) : CopyTable("RecoveryCopy", std::move(values)) {}
};

} // namespace tb
