// The program on a bundle whose routing helper ignores SIGTERM and stops itself before its line: a
// quit then leaves a helper whose end can never be proven, so the program keeps running. It must
// keep the closing window on screen with its attention text, and a second launch must bring that
// window forward instead of leaving an invisible program behind.
#include "program/ProgramFixture.h"
#include "program/ProgramRun.h"
#include "program/XScreen.h"
#include "support/TemporaryFolder.h"

#include <X11/keysym.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// Xlib last: its macros clash with other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tb {
namespace {

using namespace std::chrono_literals;

constexpr int progressWidth = 420;

const char* const stoppedRoutingHelper =
    "\"\"\"Routing helper of a test: it ignores SIGTERM and stops itself before its line.\"\"\"\n"
    "import os\n"
    "import signal\n"
    "\n"
    "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
    "os.kill(os.getpid(), signal.SIGSTOP)\n"
    "print('{\"route\":\"setup\",\"version\":1}', flush=True)\n";

// The demo's scripts with the routing helper replaced.
void writeScripts(const std::filesystem::path& folder) {
  std::filesystem::copy(TB_DEMO_SCRIPTS, folder, std::filesystem::copy_options::recursive);
  std::filesystem::remove(folder / "library_startup_helper.py");
  std::ofstream(folder / "library_startup_helper.py") << stoppedRoutingHelper;
}

// The pid of the bundle's running routing helper, or nothing.
std::optional<pid_t> routingHelper(const ProgramBundle& bundle) {
  for (const std::string& line : bundle.processes())
    if (line.find("library_startup_helper.py") != std::string::npos)
      return static_cast<pid_t>(std::stol(line));
  return std::nullopt;
}

// The process's state letter from /proc ('T' when stopped), or 0 when it is gone.
char processState(pid_t pid) {
  const auto status = processStatus(pid);
  return status ? status->state : 0;
}

int ignoreXErrors(Display*, XErrorEvent*) {
  return 0;
}

// The pixels of a window on screen, read from a connection of the test's own: a running spinner
// changes them from one read to the next, a window that only shows a text does not.
class WindowPixels {
public:
  WindowPixels() : display_(XOpenDisplay(nullptr)) { XSetErrorHandler(ignoreXErrors); }
  ~WindowPixels() {
    if (display_ != nullptr)
      XCloseDisplay(display_);
  }
  WindowPixels(const WindowPixels&) = delete;
  WindowPixels& operator=(const WindowPixels&) = delete;

  std::string read(const ScreenWindow& window) {
    XImage* image = XGetImage(display_, window.id, 0, 0, static_cast<unsigned>(window.width),
                              static_cast<unsigned>(window.height), AllPlanes, ZPixmap);
    if (image == nullptr)
      return {};
    std::string bytes(image->data, static_cast<std::size_t>(image->bytes_per_line) *
                                       static_cast<std::size_t>(image->height));
    XDestroyImage(image);
    return bytes;
  }

  // Whether two reads half a second apart come out the same before `limit` has passed.
  bool settles(const ScreenWindow& window, std::chrono::seconds limit) {
    std::string before = read(window);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(500ms);
      std::string after = read(window);
      if (!after.empty() && after == before)
        return true;
      before = std::move(after);
    }
    return false;
  }

private:
  Display* display_;
};

TEST_F(Program, AQuitBeforeTheRoutingHelpersLineKeepsTheClosingWindowOnScreenForASecondLaunch) {
  TemporaryFolder scripts("tb-stopped-routing");
  writeScripts(scripts / "scripts");
  ProgramBundle stopped;
  if (auto failure = ProgramBundle::assemble(stopped, scripts / "scripts"))
    FAIL() << *failure;
  program = std::make_unique<ProgramProcess>(stopped, home.path().string(), bus, log());
  ASSERT_GT(program->pid(), 0);

  // The Opening window is up and the routing helper has stopped itself before its line.
  auto opening = waitWindow(progressWidth, 90s);
  ASSERT_TRUE(opening) << diagnostics();
  std::optional<pid_t> helper;
  ASSERT_TRUE(waitUntil(90s,
                        [&] {
                          helper = routingHelper(stopped);
                          return helper && processState(*helper) == 'T';
                        }))
      << "the routing helper did not stop itself" << diagnostics();
  opening = screen.find(title, progressWidth);
  ASSERT_TRUE(opening) << "the Opening window went" << diagnostics();

  screen.mappedWidths();
  screen.focus(opening->id);
  screen.press({XK_Control_L, XK_q});

  // The helper is stopped by force and is gone, but its end was never proven: the program stays,
  // behind the closing window and nothing else.
  auto closing = waitWindow(closingWidth, 60s);
  ASSERT_TRUE(closing) << "no closing window after the quit" << diagnostics();
  ASSERT_TRUE(waitUntil(60s, [&] { return !routingHelper(stopped); }))
      << "the routing helper was not ended" << diagnostics();
  WindowPixels pixels;
  EXPECT_TRUE(pixels.settles(*closing, 30s))
      << "the closing window's spinner still runs: it is not showing its attention text";
  EXPECT_TRUE(program->running()) << diagnostics();
  closing = screen.find(title, closingWidth);
  ASSERT_TRUE(closing) << "the closing window went" << diagnostics();
  EXPECT_FALSE(screen.find(title, progressWidth));
  // A picture for the one who looks at the window.
  if (const char* folder = std::getenv("TB_PROGRAM_SCREENSHOTS"))
    screenshot(std::string(folder) + "/unproven-quit-closing.png");

  // A second launch finds the first and brings its closing window forward.
  const auto covering = screen.cover(closing->id);
  ASSERT_TRUE(covering) << "the program kept its window above a window of the test's";
  const tb::Window cover = *covering;
  ASSERT_NO_FATAL_FAILURE(launchAgain(stopped));
  EXPECT_TRUE(waitUntil(30s, [&] { return screen.above(closing->id, cover); }))
      << "the closing window stayed behind";
  EXPECT_EQ(screen.inputFocus(), closing->id);
  EXPECT_TRUE(program->running());

  // The program cannot end by itself now; the test ends it.
  kill(program->pid(), SIGKILL);
  EXPECT_TRUE(program->wait(60s));
}

} // namespace
} // namespace tb
