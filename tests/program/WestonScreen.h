#pragma once

// A Wayland compositor of the test's own: weston on its headless backend with its CPU renderer,
// listening under a socket name of its own in the account's runtime folder, with its debug
// protocol on. What it shows is read from its own scene graph, as the compositor sees it, not as
// a program believes it. Its headless backend has no seat: nothing can be typed or clicked, and
// programs are driven through their session bus instead.

#include "support/TemporaryFolder.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tb {

// A top-level window that the compositor shows.
struct ShownWindow {
  pid_t pid = 0;
  std::string title;
  // Of the surface, with the shadow that the toolkit draws around it.
  int width = 0;
};

class WestonScreen {
public:
  WestonScreen();
  ~WestonScreen();
  WestonScreen(const WestonScreen&) = delete;
  WestonScreen& operator=(const WestonScreen&) = delete;

  // Whether the compositor answers within `limit`.
  bool started(std::chrono::seconds limit);
  // Ends the compositor, and with it its own clients.
  void stop();
  // Weston's own log, for a failure's message.
  std::string log() const;
  // The variables that put a program on this compositor in place of the X server.
  std::vector<std::string> display() const;

  // The top-level windows shown now, bottom of the stack first; nothing when the scene graph could
  // not be read, which is not the same as an empty screen.
  std::optional<std::vector<ShownWindow>> windows();
  // Waits up to `limit` until `shows` answers true for windows(); a read that failed never
  // satisfies it. Stops early once `alive` answers false.
  bool waitUntil(const std::function<bool(const std::vector<ShownWindow>&)>& shows,
                 std::chrono::seconds limit, const std::function<bool()>& alive);

private:
  std::vector<std::string> environment() const;

  TemporaryFolder folder_{"tb-weston"};
  std::string socket_;
  pid_t pid_ = -1;
  int reads_ = 0;
};

} // namespace tb
