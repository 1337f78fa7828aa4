#pragma once

// The recovery texts a startup profile would supply, for tests and window pictures: the recovery
// window and the notices take them from the profile, and the program has none built in.

#include "firstrun/RecoveryCopy.h"

namespace tb {

RecoveryCopy sampleRecoveryCopy();

} // namespace tb
