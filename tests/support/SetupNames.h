#pragma once

// The setup session's failures and conclusions by name, for test logs.

#include "firstrun/NativeSetupSession.h"
#include "firstrun/SetupFailure.h"

#include <string_view>

namespace tb {

std::string_view setupFailureName(SetupFailure failure);
std::string_view setupConclusionName(SetupSessionConclusion conclusion);

} // namespace tb
