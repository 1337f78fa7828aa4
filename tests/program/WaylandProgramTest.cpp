// The program on a Wayland compositor instead of the X server: weston on its headless backend. It
// has no seat, so the test chooses the menu's items through the actions that the program exports
// on its session bus, as the menu does, and sees the windows in the compositor's own scene graph.
//
// Hide must be undone by a second launch: Wayland has no request to un-minimise a window, so a
// program that only minimised its windows would stay out of reach.
#include "program/ProgramFixture.h"
#include "program/ProgramRun.h"
#include "program/WestonScreen.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tb {
namespace {

using namespace std::chrono_literals;

// Chooses a menu item as the menu does: the application's action of that name, on its session bus.
int chooseMenuAction(const SessionBus& bus, const std::string& action, const std::string& log) {
  return runToEnd({"/usr/bin/gdbus", "call", "--session", "--dest", "com.tallowbrook.Tallowbrook",
                   "--object-path", "/com/tallowbrook/Tallowbrook", "--method",
                   "org.gtk.Actions.Activate", action, "[]", "{}"},
                  {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()}, log);
}

long windowsTitled(const std::vector<ShownWindow>& windows) {
  return std::ranges::count_if(windows,
                               [](const ShownWindow& window) { return window.title == title; });
}

// The dashboard's window is the program's only one as wide as the dashboard.
long dashboards(const std::vector<ShownWindow>& windows, pid_t program) {
  return std::ranges::count_if(windows, [program](const ShownWindow& window) {
    return window.pid == program && window.title == title && window.width >= dashboardWidth;
  });
}

TEST_F(Program, OnWaylandHideTakesTheDashboardAwayAndASecondLaunchBringsItBack) {
  WestonScreen weston;
  ASSERT_TRUE(weston.started(60s)) << "weston did not start" << weston.log();
  createLibrary();
  program = std::make_unique<ProgramProcess>(bundle, home.path().string(), bus.address(), log(),
                                             weston.display());
  ASSERT_GT(program->pid(), 0);
  const pid_t pid = program->pid();
  const auto alive = [this] { return program->running(); };

  ASSERT_TRUE(weston.waitUntil(
      [pid](const std::vector<ShownWindow>& shown) { return dashboards(shown, pid) == 1; }, 90s,
      alive))
      << "the dashboard did not show" << diagnostics() << weston.log();

  ASSERT_EQ(chooseMenuAction(bus, "hide", home / "hide.log"), 0) << readFile(home / "hide.log");
  EXPECT_TRUE(weston.waitUntil(
      [](const std::vector<ShownWindow>& shown) { return windowsTitled(shown) == 0; }, 60s, alive))
      << "Hide left the program's window on screen" << diagnostics();

  // What the second launch asks of the first on the bus, where the launcher's token must travel
  // with it.
  const std::string activations = home / "activations.log";
  const pid_t monitor = spawn({"/usr/bin/dbus-monitor", "--address", bus.address(),
                               "interface='org.gtk.Application',member='Activate'"},
                              {"PATH=/usr/bin:/bin"}, activations);
  ASSERT_GT(monitor, 0);
  // It reports its own name on the bus once it listens.
  ASSERT_TRUE(waitUntil(60s, [&] { return !readFile(activations).empty(); }))
      << "dbus-monitor did not start";

  // A second launch, from a launcher that hands over an activation token.
  std::vector<std::string> launcher = weston.display();
  launcher.push_back("XDG_ACTIVATION_TOKEN=tb-test-token");
  ProgramProcess second(bundle, home.path().string(), bus.address(), home / "second.log", launcher);
  ASSERT_GT(second.pid(), 0);
  const auto status = second.wait(60s);
  ASSERT_TRUE(status) << "the second launch did not end" << readFile(home / "second.log");
  EXPECT_EQ(*status, 0) << readFile(home / "second.log");
  EXPECT_TRUE(weston.waitUntil(
      [pid](const std::vector<ShownWindow>& shown) {
        return dashboards(shown, pid) == 1 && windowsTitled(shown) == 1;
      },
      60s, alive))
      << "the second launch did not bring the dashboard back" << diagnostics();
  EXPECT_TRUE(waitUntil(60s,
                        [&] {
                          const std::string seen = readFile(activations);
                          const auto key = seen.find("\"activation-token\"");
                          return key != std::string::npos &&
                                 seen.find("\"tb-test-token\"", key) != std::string::npos;
                        }))
      << "the launcher's activation token was not passed on:\n"
      << readFile(activations);
  endProcess(monitor);

  // Quit: the delegate's close action (its header clashes with Xlib's names here).
  ASSERT_EQ(chooseMenuAction(bus, "menu-requestCloseFromMenu", home / "quit.log"), 0)
      << readFile(home / "quit.log");
  // The compositor goes once the program has ended, so that only what the program left is
  // counted.
  program->wait(60s);
  weston.stop();
  expectCleanEnd();
}

} // namespace
} // namespace tb
