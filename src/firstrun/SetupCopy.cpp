/*
 * Builds a setup text table only when its values pass the common admission check against the
 * declared key set.
 */
#include "firstrun/SetupCopy.h"

namespace tb {

const CopyKeys& SetupCopy::keys() {
  static const CopyKeys keys = keySet(keyList);
  return keys;
}

std::expected<SetupCopy, SetupFailure> SetupCopy::make(CopyValues values) {
  if (!admits(values, keys()))
    return std::unexpected(SetupFailure::location);
  return SetupCopy(std::move(values));
}

} // namespace tb
