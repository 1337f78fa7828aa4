#pragma once

// A connection to the X server of $DISPLAY (or of the display named) for tests that drive real
// windows. A server busy with other clients on a loaded machine may not take a connection at once,
// so the attempt is repeated until `limit` has passed. It brings in <X11/Xlib.h>, whose macros
// clash with other headers: include it in sources only, of targets that link Xlib.

#include <X11/Xlib.h>
#include <chrono>
#include <thread>

namespace tb {

// The connection, or null when none was taken within `limit`.
inline Display* openDisplayWithin(std::chrono::milliseconds limit, const char* name = nullptr) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (Display* display = XOpenDisplay(name))
      return display;
    if (std::chrono::steady_clock::now() >= until)
      return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

} // namespace tb
