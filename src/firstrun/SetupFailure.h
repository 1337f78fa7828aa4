#pragma once

// The failure of the setup session's operations, and the refusal of a setup text table.

namespace tb {

enum class SetupFailure {
  // The drive of the chosen folder is not there.
  driveMissing,
  // The chosen folder or name was refused; also a refused setup text table.
  location,
  // The setup could not continue before creation may have started.
  setupUnproven,
  // The session reached its request limit before the library was created.
  sessionLimit,
  // The setup failed after creation may have started, so files may exist.
  creationUnproven,
};

} // namespace tb
