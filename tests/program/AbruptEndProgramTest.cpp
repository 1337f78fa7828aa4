// The shell's process ending where its termination gate cannot run: its display goes away while
// the dashboard shows (GDK then ends the process at once with status 1), or it is killed. The
// server's end follows the shell's all the same: it gets the one interrupt of a quit, closes its
// library and exits 0 as it does then, and nothing of the bundle is left, so the next start finds
// the port and the library free.
#include "program/ProgramFixture.h"
#include "support/ProcessExit.h"

#include <csignal>
#include <optional>
#include <string>
#include <sys/types.h>

namespace tb {
namespace {

using namespace std::chrono_literals;

// The running application server of the bundle: the bundle's interpreter on its entry script.
pid_t serverProcess(const ProgramBundle& bundle) {
  for (const std::string& process : bundle.processes()) {
    if (process.find("/library_application_entry.py") != std::string::npos)
      return std::stoi(process);
  }
  return 0;
}

TEST_F(Program, TheServerEndsByItsInterruptHoweverTheShellEnds) {
  createLibrary();
  struct Case {
    const char* name;
    // On an X server of the test's own, which the test ends; otherwise the shell is killed.
    bool displayGoesAway;
    int shellStatus;
  };
  // Each start after the first needs the port and the library the one before left.
  for (const Case& each : {Case{"the display goes away", true, 1},
                           Case{"the shell is killed", false, 128 + SIGKILL}}) {
    SCOPED_TRACE(each.name);
    std::optional<PrivateDisplay> display;
    std::optional<XScreen> own;
    if (each.displayGoesAway) {
      display.emplace();
      ASSERT_FALSE(display->name().empty()) << "the test's X server did not start";
      own.emplace(display->name(), display->cookie());
      ASSERT_TRUE(own->opened());
    }
    program.reset();
    program = std::make_unique<ProgramProcess>(bundle, home.path().string(), bus.address(), log(),
                                               display ? std::optional(display->variables())
                                                       : std::nullopt);
    ASSERT_GT(program->pid(), 0);
    XScreen& shown = own ? *own : screen;
    const auto dashboard =
        shown.waitFor(title, dashboardWidth, 90s, [this] { return program->running(); });
    ASSERT_TRUE(dashboard) << diagnostics();
    const pid_t server = serverProcess(bundle);
    ASSERT_GT(server, 0) << joined(bundle.processes());

    if (each.displayGoesAway) {
      own.reset();
      ASSERT_TRUE(display->end());
    } else {
      ASSERT_EQ(kill(program->pid(), SIGKILL), 0);
    }
    const auto status = program->wait(60s);
    ASSERT_TRUE(status) << "the program did not end" << diagnostics();
    EXPECT_EQ(*status, each.shellStatus) << diagnostics();
    // The server, the program's orphan, comes here: the demo's server exits 0 only on its
    // interrupt, and nothing else would end it.
    EXPECT_EQ(waitForExit(server, 60s), std::optional<int>(0))
        << "the server did not end by its interrupt" << diagnostics();
    EXPECT_TRUE(waitUntil(60s, [&] { return bundle.processes().empty(); }))
        << joined(bundle.processes());
    EXPECT_TRUE(noAdoptedProcesses()) << "processes of the program outlived it";
    EXPECT_TRUE(serverPortFree());
    if (HasFatalFailure())
      return;
  }
  // And the next start finds everything free: the dashboard, and a quit as always.
  start();
  const auto dashboard = waitWindow(dashboardWidth, 90s);
  ASSERT_TRUE(dashboard) << diagnostics();
  quitFrom(*dashboard);
}

} // namespace
} // namespace tb
