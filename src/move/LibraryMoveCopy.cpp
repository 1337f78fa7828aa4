/*
 * Builds the library move window's text table, but only after the common text rule admits it.
 */
#include "move/LibraryMoveCopy.h"

namespace tb {

const CopyKeys& LibraryMoveCopy::keys() {
  // Built once from keyList on the first call; later calls share it.
  static const CopyKeys keys = keySet(keyList);
  return keys;
}

std::expected<LibraryMoveCopy, SetupWireError> LibraryMoveCopy::make(CopyValues values) {
  if (!admits(values, keys()))
    return std::unexpected(SetupWireError::invalid);
  return LibraryMoveCopy(std::move(values));
}

} // namespace tb
