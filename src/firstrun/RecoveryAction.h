#pragma once

// The actions a recovery helper may offer for an interrupted library setup.

namespace tb {

enum class RecoveryAction {
  // Start the setup again from the beginning.
  restartSetup,
  // Keep the library the interrupted setup created.
  acceptCreated,
};

} // namespace tb
