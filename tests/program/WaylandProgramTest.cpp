// The program on a Wayland compositor instead of the X server: weston on its headless backend. It
// has no seat, so the test chooses the menu's items through the actions that the program exports
// on its session bus, as the menu does, and sees the windows in the compositor's own scene graph.
//
// Hide must be undone by a second launch: Wayland has no request to un-minimise a window, so a
// program that only minimised its windows would stay out of reach. A dialog goes with its window
// and comes back above it, even one that began while the window was away.
#include "program/ProgramFixture.h"
#include "program/ProgramRun.h"
#include "program/WestonScreen.h"
#include "support/DashboardServer.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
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

// The program's windows among `windows`, bottom first.
std::vector<ShownWindow> windowsOf(const std::vector<ShownWindow>& windows, pid_t program) {
  std::vector<ShownWindow> own;
  std::ranges::copy_if(windows, std::back_inserter(own),
                       [program](const ShownWindow& window) { return window.pid == program; });
  return own;
}

// Whether the program shows its dashboard and, above it, its alert: the only other window of the
// program, narrower than the dashboard.
bool alertAboveDashboard(const std::vector<ShownWindow>& windows, pid_t program) {
  const auto own = windowsOf(windows, program);
  return own.size() == 2 && own[0].width >= dashboardWidth && own[1].width < dashboardWidth &&
         own[1].title == title;
}

// What the compositor shows, for a failure's message.
std::string describe(const std::vector<ShownWindow>& windows) {
  std::string text = "\nshown, bottom first:";
  for (const ShownWindow& window : windows)
    text += "\n  pid " + std::to_string(window.pid) + " '" + window.title + "' " +
            std::to_string(window.width) + " wide";
  return text;
}

std::string describe(WestonScreen& weston) {
  const auto windows = weston.windows();
  return windows ? describe(*windows) : "\nthe scene graph could not be read";
}

// How many activations carried the launcher's token: the value that follows each key.
long tokensPassedOn(const std::string& activations) {
  const std::string key = "\"activation-token\"";
  const std::string token = "\"tb-test-token\"";
  long count = 0;
  for (auto at = activations.find(key); at != std::string::npos;
       at = activations.find(key, at + key.size()))
    if (const auto value = activations.find('"', at + key.size());
        value != std::string::npos && activations.compare(value, token.size(), token) == 0)
      ++count;
  return count;
}

// How many times the page asked for `path` of the alert server.
long asked(const DashboardServer& alerts, const std::string& path) {
  return std::ranges::count(alerts.requests(), path);
}

// The demo's scripts in `folder`, with a dashboard that asks `alerts` ("http://host:port") when
// to open an alert and says so as it opens one. Empty, or what went wrong.
std::string makeAlertingScripts(const std::filesystem::path& folder, const std::string& alerts) {
  const std::string entry = "library_application_entry.py";
  std::string source = readFile(std::string(TB_DEMO_SCRIPTS) + "/" + entry);
  const std::string end = "</body>";
  if (source.find(end) == std::string::npos || source.find(end) != source.rfind(end))
    return "the demo's entry has no single end of its page";
  // The demo's page is a format string: the script has no braces.
  std::string ask = R"(<script>
  const askForAlert = () => fetch("ALERTS/alert/wanted")
    .then((answer) => answer.text())
    .then((answer) => answer === "now"
            ? fetch("ALERTS/alert/opening").then(() => alert("The export is ready."))
            : setTimeout(askForAlert, 100),
          () => setTimeout(askForAlert, 100));
  askForAlert();
</script>
)";
  for (auto at = ask.find("ALERTS"); at != std::string::npos; at = ask.find("ALERTS"))
    ask.replace(at, 6, alerts);
  source.insert(source.find(end), ask);
  std::error_code error;
  for (const auto& file : std::filesystem::directory_iterator(TB_DEMO_SCRIPTS, error)) {
    const std::string name = file.path().filename();
    if (name != entry && name != "__pycache__" && !error)
      std::filesystem::create_symlink(file.path(), folder / name, error);
  }
  if (error)
    return error.message();
  return writeFile((folder / entry).string(), source) ? "" : "the entry could not be written";
}

// Hide takes the dashboard away, and with it a dialog open at Hide or one that begins while the
// dashboard is away: nothing of the program is on screen until a second launch, which brings the
// dashboard back with its dialog above it. A dialog shown on its own, or below its window, would
// be a modal run that the user could not reach.
TEST_F(Program, OnWaylandHideTakesTheDashboardAwayAndASecondLaunchBringsItBack) {
  std::optional<DashboardServer> alerts(std::in_place);
  ASSERT_GT(alerts->port(), 0) << "the alert server did not start";
  TemporaryFolder scripts{"tb-alert-scripts"};
  ASSERT_EQ(makeAlertingScripts(scripts.path(), alerts->url("")), "");
  std::filesystem::remove_all(bundle.app());
  if (auto failure = ProgramBundle::assemble(bundle, scripts.path()))
    FAIL() << *failure;
  WestonScreen weston;
  ASSERT_TRUE(weston.started(60s)) << "weston did not start" << weston.log();
  createLibrary();
  const auto arm = [&] {
    return runToEnd({TB_PYTHON_INTERPRETER, "-c",
                     "import sys, urllib.request\nurllib.request.urlopen(sys.argv[1]).read()",
                     alerts->url("/alert/arm")},
                    {}, home / "arm.log");
  };

  // What the second launches ask of the first on the bus, where the launcher's token must travel
  // with them.
  const std::string activations = home / "activations.log";
  const pid_t monitor = spawn({"/usr/bin/dbus-monitor", "--address", bus.address(),
                               "interface='org.gtk.Application',member='Activate'"},
                              {"PATH=/usr/bin:/bin"}, activations);
  ASSERT_GT(monitor, 0);
  // It reports its own name on the bus once it listens.
  ASSERT_TRUE(waitUntil(60s, [&] { return !readFile(activations).empty(); }))
      << "dbus-monitor did not start";

  enum class Alert { none, openAtHide, beginsWhileAway };
  struct Case {
    const char* name;
    Alert alert;
  };
  long launches = 0;
  for (const Case& each :
       {Case{"the dashboard alone", Alert::none}, Case{"an alert open at Hide", Alert::openAtHide},
        Case{"an alert that begins while the dashboard is away", Alert::beginsWhileAway}}) {
    SCOPED_TRACE(each.name);
    program = std::make_unique<ProgramProcess>(bundle, home.path().string(), bus.address(), log(),
                                               weston.display());
    ASSERT_GT(program->pid(), 0);
    const pid_t pid = program->pid();
    const auto alive = [this] { return program->running(); };
    ASSERT_TRUE(weston.waitUntil(
        [pid](const std::vector<ShownWindow>& shown) { return dashboards(shown, pid) == 1; }, 90s,
        alive))
        << "the dashboard did not show" << diagnostics() << describe(weston);
    // The page asks; the alert opens only once asked for.
    const long asking = asked(*alerts, "/alert/wanted");
    ASSERT_TRUE(waitUntil(60s, [&] { return asked(*alerts, "/alert/wanted") > asking; }))
        << "the dashboard does not ask when to open an alert" << diagnostics();
    const long opened = asked(*alerts, "/alert/opening");
    const auto back = [pid, &each](const std::vector<ShownWindow>& shown) {
      return each.alert == Alert::none
                 ? dashboards(shown, pid) == 1 && windowsTitled(shown) == 1
                 : alertAboveDashboard(shown, pid) && windowsTitled(shown) == 2;
    };

    if (each.alert == Alert::openAtHide) {
      ASSERT_EQ(arm(), 0) << readFile(home / "arm.log");
      ASSERT_TRUE(weston.waitUntil(back, 60s, alive))
          << "the alert did not show above the dashboard" << diagnostics() << describe(weston);
    }
    ASSERT_EQ(chooseMenuAction(bus, "hide", home / "hide.log"), 0) << readFile(home / "hide.log");
    EXPECT_TRUE(weston.waitUntil(
        [](const std::vector<ShownWindow>& shown) { return windowsTitled(shown) == 0; }, 60s,
        alive))
        << "Hide left a window of the program on screen" << diagnostics() << describe(weston);
    if (each.alert == Alert::beginsWhileAway) {
      ASSERT_EQ(arm(), 0) << readFile(home / "arm.log");
      // The alert begins in the program once the page has its answer to "opening", at a moment
      // that nothing outside the program can see. So the screen is watched, read after read, from
      // the arming until well after the page asked: an alert shown while its window is away would
      // show within that span.
      std::optional<std::chrono::steady_clock::time_point> asking;
      int readsSince = 0;
      std::string shownWhileAway;
      ASSERT_TRUE(weston.waitUntil(
          [&](const std::vector<ShownWindow>& windows) {
            if (windowsTitled(windows) != 0 && shownWhileAway.empty())
              shownWhileAway = describe(windows);
            const auto now = std::chrono::steady_clock::now();
            if (!asking) {
              if (asked(*alerts, "/alert/opening") > opened)
                asking = now;
              return false;
            }
            return ++readsSince >= 10 && now - *asking >= 5s;
          },
          90s, alive))
          << (asking ? "the scene graph could not be read" : "the dashboard did not open its alert")
          << diagnostics();
      EXPECT_EQ(shownWhileAway, "") << "the alert showed while its window was away";
    }

    // A second launch, from a launcher that hands over an activation token.
    std::vector<std::string> launcher = weston.display();
    launcher.push_back("XDG_ACTIVATION_TOKEN=tb-test-token");
    ProgramProcess second(bundle, home.path().string(), bus.address(), home / "second.log",
                          launcher);
    ASSERT_GT(second.pid(), 0);
    const auto status = second.wait(60s);
    ASSERT_TRUE(status) << "the second launch did not end" << readFile(home / "second.log");
    EXPECT_EQ(*status, 0) << readFile(home / "second.log");
    ++launches;
    EXPECT_TRUE(weston.waitUntil(back, 60s, alive))
        << "the second launch did not bring the dashboard back as it was" << diagnostics()
        << describe(weston);
    EXPECT_TRUE(waitUntil(60s, [&] { return tokensPassedOn(readFile(activations)) == launches; }))
        << "the launcher's activation token was not passed on:\n"
        << readFile(activations);

    // Quit: the delegate's close action (its header clashes with Xlib's names here).
    ASSERT_EQ(chooseMenuAction(bus, "menu-requestCloseFromMenu", home / "quit.log"), 0)
        << readFile(home / "quit.log");
    const auto ended = program->wait(60s);
    ASSERT_TRUE(ended) << "the program did not end" << diagnostics();
    EXPECT_EQ(*ended, 0) << diagnostics();
    EXPECT_EQ(joined(bundle.processes()), "");
  }
  endProcess(monitor);
  // The compositor and the alert server go first, so that only what the program left is counted.
  weston.stop();
  alerts.reset();
  expectCleanEnd();
}

} // namespace
} // namespace tb
