#pragma once

// The window pictures tool: each window family registers its pictures in its own file, and the
// tool opens every registered window with its real texts and saves a picture of it, so a reviewer
// can look at what a user would see.

#include "firstrun/SetupCopy.h"
#include "platform/Ui.h"

#include <chrono>
#include <functional>
#include <gtk/gtk.h>
#include <memory>
#include <string>
#include <vector>

namespace tb {

// A window on screen, kept alive by whatever owns it: a toolkit window that the tool shows, or a
// native window its owner has already put on screen.
struct Shown {
  std::shared_ptr<void> owner;
  Window* window = nullptr;
  GtkWindow* native = nullptr;
};

struct Shot {
  const char* name;
  std::function<Shown(Toolkit&)> open;
};

struct ShotFamily {
  const char* name;
  std::function<std::vector<Shot>()> shots;
  // Pictures on real helper processes, which are never started as root.
  bool startsHelpers = false;
};

// Adds a family at program start: `const ShotRegistration registration{{"name", shots}};`.
class ShotRegistration {
public:
  explicit ShotRegistration(ShotFamily family);
};

std::vector<ShotFamily>& shotFamilies();

SetupCopy builtInSetupCopy();

// Runs the main loop until `done` holds or `limit` has passed; answers `done()`.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Runs the main loop for `time`.
void runFor(std::chrono::milliseconds time);

} // namespace tb
