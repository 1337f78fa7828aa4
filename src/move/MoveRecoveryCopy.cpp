/*
 * Builds the window's key set once, on first use, and admits a text table only when it fits those
 * keys.
 */
#include "move/MoveRecoveryCopy.h"

namespace tb {

const CopyKeys& MoveRecoveryCopy::keys() {
  static const CopyKeys keys = keySet(keyList);
  return keys;
}

std::expected<MoveRecoveryCopy, RecoveryFailure> MoveRecoveryCopy::make(CopyValues values) {
  if (!admits(values, keys()))
    return std::unexpected(RecoveryFailure::attention);
  return MoveRecoveryCopy(std::move(values));
}

} // namespace tb
