#pragma once

// The production main loop for tests that run real helpers: systemDispatch() on the GLib default
// main context, iterated until a condition holds.

#include "platform/Dispatch.h"

#include <chrono>
#include <functional>

namespace tb {

// Makes sure the production dispatch exists (its first use adopts the calling thread as the main
// thread), then runs the default main context until `done` holds, checking after every iteration,
// or until `limit` has passed. True when `done` held.
bool runSystemLoopUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds limit = std::chrono::seconds(60));

} // namespace tb
