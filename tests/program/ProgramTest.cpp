// The tallowbrook program itself, on a bundle with the demo scripts, driven through the X server as
// a user would: the first start through the setup window to the dashboard and a second start
// straight to it, a tampered bundle, a quit request by signal, a second launch, and a move of the
// library through the menu.
#include "program/ProgramFixture.h"
#include "program/ProgramRun.h"
#include "program/XScreen.h"
#include "shell/start/ReleaseBuildConfiguration.h"
#include "support/ProcessTable.h"
#include "support/SealedBundle.h"

#include <X11/keysym.h>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tb {
namespace {

using namespace std::chrono_literals;

// Chooses the account's home folder in the open folder chooser: its Home entry, then Choose at
// the bottom right, again while the chooser stays (a loaded machine may not have shown the folder
// yet). A path typed into the chooser is not taken on a bare X server. Answers whether the
// chooser closed.
bool chooseHomeFolder(XScreen& screen, const ScreenWindow& chooser) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    screen.focus(chooser.id);
    screen.click(chooser.id, 57, 59);
    std::this_thread::sleep_for(1s);
    screen.click(chooser.id, chooser.width - 46, chooser.height - 24);
    if (screen.waitGone(chooser.title, chooser.width, 20s))
      return true;
  }
  return false;
}

// Whether the program's helper running `script` has ended and the program has reaped it: no child
// of the program runs it, nor waits unreaped. Its end is proven to the window from there, in a turn
// of the main loop that nothing outside the program shows.
bool helperReaped(const ProgramProcess& program, const std::string& script) {
  for (const pid_t child : program.children()) {
    const auto status = processStatus(child);
    const auto command = processCommandLine(child);
    if ((status && status->state == 'Z') ||
        (command && command->find("/" + script) != std::string::npos))
      return false;
  }
  return true;
}

// Clicks the window at (x, y) every two seconds until `done` answers true, for a button that shows
// once a helper has answered; false when it never did.
bool clickUntil(XScreen& screen, const ScreenWindow& window, int x, int y,
                const std::function<bool()>& done) {
  for (int attempt = 0; attempt < 30; ++attempt) {
    screen.click(window.id, x, y);
    for (int wait = 0; wait < 20; ++wait) {
      if (done())
        return true;
      std::this_thread::sleep_for(100ms);
    }
  }
  return done();
}

TEST_F(Program, FirstStartSetsUpTheLibraryAndTheSecondGoesStraightToTheDashboard) {
  start();
  auto setup = waitWindow(setupWidth, 60s);
  ASSERT_TRUE(setup) << "no setup window" << diagnostics();
  screen.focus(setup->id);
  // The name field has the focus; the folder button comes before it.
  screen.press({XK_Shift_L, XK_Tab});
  screen.press({XK_space});
  auto chooser = screen.waitFor("Library location", 0, 20s);
  ASSERT_TRUE(chooser) << "the folder chooser did not open";
  ASSERT_TRUE(chooseHomeFolder(screen, *chooser));
  screen.focus(setup->id);
  // Return in the name field, the third stop after the chosen folder and the folder button,
  // reviews the location; Create library, the last button of the bottom row, shows once the
  // helper has answered the review.
  for (int stop = 0; stop < 3; ++stop)
    screen.press({XK_Tab});
  screen.press({XK_Return});
  const std::string library = home / libraryName;
  ASSERT_TRUE(clickUntil(screen, *setup, 552, 439, [&] {
    return std::filesystem::exists(library) ||
           std::filesystem::exists(ProgramAccount::controlFolder() + "/setup.json");
  })) << diagnostics();
  // The helper makes the database first and puts the library on record after it.
  ASSERT_TRUE(waitUntil(90s,
                        [&] {
                          return std::filesystem::exists(library + "/library.db") &&
                                 recordedLibrary() == library;
                        }))
      << "on record: \"" << recordedLibrary() << "\"" << diagnostics();
  // Closing the finished setup window goes on to the dashboard. The window finishes once the
  // helper's end is proven, after it has left its record; until then Escape does nothing, so it
  // is pressed again until the window goes.
  ASSERT_TRUE(waitUntil(90s, [&] { return helperReaped(*program, "library_setup_helper.py"); }))
      << "the setup helper did not end" << diagnostics();
  bool closed = false;
  for (int attempt = 0; attempt < 30 && !closed; ++attempt) {
    screen.focus(setup->id);
    screen.press({XK_Escape});
    closed = screen.waitGone(title, setupWidth, 3s);
  }
  ASSERT_TRUE(closed) << "the finished setup window did not close" << diagnostics();
  auto dashboard = waitWindow(dashboardWidth, 90s);
  ASSERT_TRUE(dashboard) << "the dashboard did not show" << diagnostics();
  quitFrom(*dashboard);

  screen.mappedWidths();
  start();
  dashboard = waitWindow(dashboardWidth, 90s);
  ASSERT_TRUE(dashboard) << "the second start did not show the dashboard" << diagnostics();
  const auto shown = screen.mappedWidths();
  EXPECT_EQ(std::ranges::count(shown, setupWidth), 0) << "the second start asked for setup";
  quitFrom(*dashboard);
}

TEST_F(Program, ATamperedBundleShowsTheUnavailableNoticeAndStartsNothing) {
  // One byte of a script changed after sealing.
  const std::string script = bundle.script("library_startup_helper.py");
  std::string text = readFile(script);
  ASSERT_FALSE(text.empty());
  text.back() = text.back() == '\n' ? ' ' : '\n';
  std::filesystem::permissions(script, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  ASSERT_TRUE(writeFile(script, text));
  std::filesystem::permissions(script, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::remove);

  start();
  auto notice = waitWindow(noticeWidth, 60s);
  ASSERT_TRUE(notice) << "no notice" << diagnostics();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(program->children(), std::vector<pid_t>{}) << "the program started a process";
  for (const std::string& folder : ProgramAccount::dataFolders())
    EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
  // Closing the notice (Escape is its Close button's key) ends the program.
  screen.focus(notice->id);
  screen.press({XK_Escape});
  expectCleanEnd();
  EXPECT_EQ(std::ranges::count(screen.mappedWidths(), dashboardWidth), 0);
}

TEST_F(Program, SigtermWhileTheDashboardShowsQuitsThroughTheClosingWindow) {
  createLibrary();
  start();
  auto dashboard = waitWindow(dashboardWidth, 90s);
  ASSERT_TRUE(dashboard) << diagnostics();
  screen.mappedWidths();
  kill(program->pid(), SIGTERM);
  expectCleanEnd();
  EXPECT_EQ(std::ranges::count(screen.mappedWidths(), closingWidth), 1)
      << "the closing window was not shown";
}

TEST_F(Program, ASecondLaunchBringsTheFirstInstancesWindowForward) {
  createLibrary();
  start();
  auto dashboard = waitWindow(dashboardWidth, 90s);
  ASSERT_TRUE(dashboard) << diagnostics();
  const auto covering = screen.cover(dashboard->id);
  ASSERT_TRUE(covering) << "the program kept its window above a window of the test's";
  const tb::Window cover = *covering;

  ASSERT_NO_FATAL_FAILURE(launchAgain(bundle));
  bool forward = false;
  for (int wait = 0; wait < 50 && !forward; ++wait) {
    forward = screen.above(dashboard->id, cover);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(forward) << "the first instance's window stayed behind";
  EXPECT_EQ(screen.inputFocus(), dashboard->id);
  EXPECT_EQ(std::ranges::count_if(
                screen.windows(),
                [](const ScreenWindow& window) { return window.width == dashboardWidth; }),
            1)
      << "the second launch showed a window of its own";
  quitFrom(*dashboard);
}

TEST_F(Program, MovingTheLibraryThroughTheMenuReturnsToTheDashboard) {
  createLibrary();
  start();
  auto dashboard = waitWindow(dashboardWidth, 90s);
  ASSERT_TRUE(dashboard) << diagnostics();
  // F10 opens the menu bar's first menu; Move Library... is its first item.
  screen.focus(dashboard->id);
  screen.press({XK_F10});
  std::this_thread::sleep_for(500ms);
  screen.press({XK_Down});
  screen.press({XK_Return});
  auto move = screen.waitFor("Move Library", moveWidth, 60s);
  ASSERT_TRUE(move) << "the move window did not open" << diagnostics();
  std::this_thread::sleep_for(1s);
  // The name field has the focus with its text selected; the folder button comes before it.
  screen.focus(move->id);
  screen.type("Moved Library");
  screen.press({XK_Shift_L, XK_Tab});
  screen.press({XK_space});
  std::optional<ScreenWindow> chooser;
  for (int wait = 0; wait < 200 && !chooser; ++wait) {
    for (const ScreenWindow& window : screen.windows())
      if (window.id != move->id && window.id != dashboard->id && window.width > moveWidth)
        chooser = window;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(chooser) << "the folder chooser did not open";
  ASSERT_TRUE(chooseHomeFolder(screen, *chooser));
  // Review move, then Copy library once the helper has answered the review: the bottom row's
  // right button, both.
  const std::string moved = home / "Moved Library";
  ASSERT_TRUE(clickUntil(screen, *move, move->width - 86, move->height - 42, [&] {
    return std::filesystem::exists(moved) ||
           std::filesystem::exists(ProgramAccount::controlFolder() + "/move.json");
  })) << diagnostics();
  ASSERT_TRUE(waitUntil(90s, [&] { return recordedLibrary() == moved; }))
      << "on record: \"" << recordedLibrary() << "\"" << diagnostics();
  EXPECT_TRUE(std::filesystem::exists(moved + "/library.db"));
  // The original stays where it was.
  EXPECT_TRUE(std::filesystem::exists(home / (libraryName + "/library.db")));
  // Escape before the window has finished would close the move unfinished and end the program:
  // the window finishes once the helper's end is proven, a turn of the main loop after the helper
  // was reaped.
  ASSERT_TRUE(waitUntil(90s, [&] { return helperReaped(*program, "library_move_helper.py"); }))
      << "the move helper did not end" << diagnostics();
  std::this_thread::sleep_for(2s);
  screen.focus(move->id);
  screen.press({XK_Escape});
  ASSERT_TRUE(screen.waitGone("Move Library", moveWidth, 20s));
  dashboard = waitWindow(dashboardWidth, 90s);
  ASSERT_TRUE(dashboard) << "no dashboard after the move" << diagnostics();
  quitFrom(*dashboard);
}

} // namespace
} // namespace tb
