#pragma once

// The texts of the library move window.

#include "helpers/SetupWireCodec.h"
#include "move/CopyTable.h"

#include <array>
#include <expected>
#include <string_view>

namespace tb {

class LibraryMoveCopy : public CopyTable {
public:
  // The keys in their declaration order.
  static constexpr std::array<std::string_view, 24> keyList{{
      "title",    "parent",    "name",        "default_name", "choose",        "review",
      "checking", "source",    "destination", "size",         "copy",          "resume",
      "discard",  "cancel",    "close",       "copying",      "verifying",     "opening",
      "complete", "attention", "busy",        "unproven",     "keep_original", "original_changed",
  }};

  static const CopyKeys& keys();
  // Admits the table under the common rule of the text tables, else SetupWireError::invalid.
  static std::expected<LibraryMoveCopy, SetupWireError> make(CopyValues values);

private:
  explicit LibraryMoveCopy(CopyValues values) : CopyTable("LibraryMoveCopy", std::move(values)) {}
};

} // namespace tb
