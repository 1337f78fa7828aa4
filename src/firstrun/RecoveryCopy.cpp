/*
 * Builds the recovery window's text table; values that fail the shared admission check for these
 * keys are refused.
 */
#include "firstrun/RecoveryCopy.h"

namespace tb {

const CopyKeys& RecoveryCopy::keys() {
  static const CopyKeys keys = keySet(keyList);
  return keys;
}

std::expected<RecoveryCopy, RecoveryFailure> RecoveryCopy::make(CopyValues values) {
  if (!admits(values, keys()))
    return std::unexpected(RecoveryFailure::attention);
  return RecoveryCopy(std::move(values));
}

} // namespace tb
