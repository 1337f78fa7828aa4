#include "program/WestonScreen.h"

#include "program/ProgramRun.h"
#include "support/ProcessExit.h"
#include "support/SealedBundle.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <utility>

namespace tb {
namespace {

std::string runtimeFolder() {
  return "/run/user/" + std::to_string(getuid());
}

// The graph lists its layers from the top one down, each layer's views from the top one down. A
// layer's line reads
//   Layer 5 (pos 0x50000000):
// one view's first line names its role, its client's pid and, for a top-level window, its title:
//   View 0 (role xdg_toplevel, PID 1234, surface ID 17, top-level window 'T' of app, 0x...):
// and the next line its place: position: (x, y) -> (x2, y2)
// A text without a single layer is not a scene graph: weston always has some.
std::optional<std::vector<ShownWindow>> parseSceneGraph(const std::string& text) {
  std::vector<ShownWindow> shown;
  std::istringstream lines(text);
  std::string line;
  bool inToplevel = false;
  bool layers = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("Layer "))
      layers = true;
    const auto view = line.find("View ");
    if (view != std::string::npos && line.find("(role ", view) != std::string::npos) {
      inToplevel = false;
      const auto role = line.find("role xdg_toplevel, PID ");
      if (role == std::string::npos)
        continue;
      ShownWindow window;
      window.pid = static_cast<pid_t>(std::stol(line.substr(role + 23)));
      const std::string marker = "top-level window '";
      const auto title = line.find(marker);
      if (title != std::string::npos) {
        const auto start = title + marker.size();
        const auto end = line.find("' of ", start);
        window.title = line.substr(start, end == std::string::npos ? end : end - start);
      }
      shown.push_back(window);
      inToplevel = true;
      continue;
    }
    int x = 0, y = 0, x2 = 0, y2 = 0;
    if (inToplevel &&
        std::sscanf(line.c_str(), " position: (%d, %d) -> (%d, %d)", &x, &y, &x2, &y2) == 4) {
      shown.back().width = x2 - x;
      inToplevel = false;
    }
  }
  if (!layers)
    return std::nullopt;
  std::ranges::reverse(shown);
  return shown;
}

} // namespace

WestonScreen::WestonScreen()
    // The folder's name is the test's own, so no other compositor listens under it.
    : socket_(folder_.path().filename().string()) {
  if (folder_.path().empty())
    return;
  // No idle time: its screen lock would cover every window after a few minutes.
  pid_ = spawn({"/usr/bin/weston", "--backend=headless-backend.so", "--use-pixman", "--width=1280",
                "--height=1024", "--no-config", "--idle-time=0", "--debug", "--socket=" + socket_,
                "--log=" + folder_ / "weston.log"},
               environment(), folder_ / "weston.out");
}

WestonScreen::~WestonScreen() {
  stop();
}

void WestonScreen::stop() {
  endProcess(std::exchange(pid_, -1));
}

std::vector<std::string> WestonScreen::environment() const {
  return {"PATH=/usr/bin:/bin", "HOME=" + folder_.path().string(),
          "XDG_RUNTIME_DIR=" + runtimeFolder(), "WAYLAND_DISPLAY=" + socket_};
}

std::vector<std::string> WestonScreen::display() const {
  return {"WAYLAND_DISPLAY=" + socket_, "GDK_BACKEND=wayland"};
}

std::string WestonScreen::log() const {
  return "\nweston's log:\n" + readFile(folder_ / "weston.log") + readFile(folder_ / "weston.out");
}

bool WestonScreen::started(std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0) {
    if (waitForExit(pid_, std::chrono::seconds(0))) {
      pid_ = -1;
      return false;
    }
    if (runToEnd({"/usr/bin/weston-debug", "--list"}, environment(), folder_ / "list.log") == 0)
      return true;
    if (std::chrono::steady_clock::now() >= until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::optional<std::vector<ShownWindow>> WestonScreen::windows() {
  // The scene graph's scope writes the whole graph once and ends the stream.
  const std::string dump = folder_ / ("scene-" + std::to_string(++reads_) + ".txt");
  if (runToEnd({"/usr/bin/weston-debug", "scene-graph"}, environment(), dump) != 0)
    return std::nullopt;
  return parseSceneGraph(readFile(dump));
}

bool WestonScreen::waitUntil(const std::function<bool(const std::vector<ShownWindow>&)>& shows,
                             std::chrono::seconds limit, const std::function<bool()>& alive) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (const auto shown = windows(); shown && shows(*shown))
      return true;
    if (std::chrono::steady_clock::now() >= until || (alive && !alive()))
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

} // namespace tb
