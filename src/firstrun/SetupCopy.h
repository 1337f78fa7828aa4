#pragma once

// The texts of the shell's own windows: progress, notices, library setup, closing, the application
// window's dialogs and exports, the build-fault alert and the library-move menu item.

#include "firstrun/SetupFailure.h"
#include "move/CopyTable.h"

#include <array>
#include <expected>
#include <string_view>

namespace tb {

class SetupCopy : public CopyTable {
public:
  // The keys in their declaration order.
  static constexpr std::array<std::string_view, 35> keyList{{
      "title",
      "opening",
      "application_unavailable",
      "confirm",
      "save_export",
      "export_name",
      "export_new_name",
      "export_location",
      "export_failed",
      "closing",
      "closing_delayed",
      "closing_unproven",
      "hide",
      "move_library",
      "heading",
      "parent_label",
      "name_label",
      "default_name",
      "choose",
      "picker_title",
      "picker_prompt",
      "review",
      "create",
      "cancel",
      "close",
      "no_location",
      "destination_label",
      "checking",
      "creating",
      "complete",
      "attention",
      "setup_attention",
      "session_limit",
      "location_error",
      "drive_missing",
  }};

  static const CopyKeys& keys();
  // Admits the table under the common rule of the text tables, else SetupFailure::location.
  static std::expected<SetupCopy, SetupFailure> make(CopyValues values);

private:
  explicit SetupCopy(CopyValues values) : CopyTable("SetupCopy", std::move(values)) {}
};

} // namespace tb
