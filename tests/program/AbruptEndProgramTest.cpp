// The server gets exactly one interrupt however the shell's process ends: the quit's, or one at
// the shell's end, never a second one. The shell can end where its termination gate cannot run:
// its display goes away (GDK then ends the process at once with status 1), or it is killed; on the
// dashboard, or while the closing window waits for the server of a quit; or killed by its name,
// which kills whatever else carries that name. What a terminal sends goes to the program's whole
// process group (Ctrl+C, the hang-up when the terminal closes), and so does a kill of the group:
// the server must get none of it, only the quit's interrupt or, when the shell is gone, the one
// its watcher sends. The server here takes its time to close and counts its interrupts: a second
// one would cut its close short, and a signal of another kind would end it without a close. Each
// time it closes its library and exits 0, nothing of the bundle is left (the server's watcher
// included), and the next start finds the port and the library free.
#include "program/ProgramFixture.h"
#include "support/ProcessExit.h"
#include "support/ProcessTable.h"

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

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

// The demo's scripts in `folder`, with a server that counts its interrupts in `interrupts` and
// takes its time to close, until `release` exists (see interrupt_counter.py); the demo's own entry
// runs as always meanwhile.
bool makeCountingScripts(const std::filesystem::path& folder, const std::string& interrupts,
                         const std::string& release) {
  std::string script = R"(import os, runpy
import interrupt_counter
interrupt_counter.count_interrupts(@INTERRUPTS@, @RELEASE@)
runpy.run_path(os.path.join(os.path.dirname(__file__), "demo_application_entry.py"),
               run_name="__main__")
)";
  script.replace(script.find("@INTERRUPTS@"), 12, nlohmann::json(interrupts).dump());
  script.replace(script.find("@RELEASE@"), 9, nlohmann::json(release).dump());
  std::error_code error;
  std::filesystem::create_symlink(std::filesystem::path(TB_PYTHON_FIXTURES) /
                                      "interrupt_counter.py",
                                  folder / "interrupt_counter.py", error);
  return !error && linkDemoScriptsAroundEntry(folder) &&
         writeFile((folder / "library_application_entry.py").string(), script);
}

// What `pkill -KILL NAME` does to the program: a SIGKILL to each of its processes (the shell and
// everything below it) whose name contains NAME; how many it signalled.
int killByName(pid_t shell, const std::string& name) {
  std::vector<pid_t> family{shell};
  for (std::size_t index = 0; index < family.size(); ++index)
    for (const pid_t child : processChildren(family[index]))
      family.push_back(child);
  int signalled = 0;
  for (const pid_t pid : family) {
    const auto named = processFile(pid, "comm");
    if (named && named->find(name) != std::string::npos && kill(pid, SIGKILL) == 0)
      ++signalled;
  }
  return signalled;
}

// The name the system knows the process by (what pkill matches); empty when it has gone.
std::string processName(pid_t pid) {
  std::string named = processFile(pid, "comm").value_or("");
  if (named.ends_with('\n'))
    named.pop_back();
  return named;
}

// The program on a bundle whose server counts its interrupts, with the library a first start would
// have made, so that every start goes to the dashboard.
class CountingServerProgram : public Program {
protected:
  void SetUp() override {
    Program::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    ASSERT_TRUE(makeCountingScripts(scripts.path(), interrupts, release));
    std::filesystem::remove_all(bundle.app());
    if (auto failure = ProgramBundle::assemble(bundle, scripts.path()))
      FAIL() << *failure;
    createLibrary();
  }

  TemporaryFolder scripts{"tb-counting-scripts"};
  const std::string interrupts = home / "server-interrupts";
  const std::string release = home / "server-release";
};

TEST_F(CountingServerProgram, TheServerGetsExactlyOneInterruptHoweverTheShellEnds) {
  enum class End { quit, killed, displayGone, groupSignal, killedByName };
  struct Case {
    const char* name;
    End end;
    // Ctrl+Q first, and the shell's end while the closing window waits for the server.
    bool whileClosing;
    // For a kill of the shell or of its process group.
    int signal;
    int shellStatus;
  };
  // Each start after the first needs the port and the library the one before left.
  for (const Case& each : {
           Case{"Ctrl+Q", End::quit, true, 0, 0},
           Case{"the shell is killed on the dashboard", End::killed, false, SIGKILL, 128 + SIGKILL},
           Case{"the display goes away on the dashboard", End::displayGone, false, 0, 1},
           Case{"the shell is killed while the closing window waits", End::killed, true, SIGKILL,
                128 + SIGKILL},
           Case{"the display goes away while the closing window waits", End::displayGone, true, 0,
                1},
           // What a terminal sends to the program's whole process group: Ctrl+C, and the hang-up
           // when it closes; and `kill` of the group. The shell quits; the server must get the
           // quit's interrupt alone.
           Case{"Ctrl+C in the program's terminal", End::groupSignal, false, SIGINT, 0},
           Case{"the program's terminal closes", End::groupSignal, false, SIGHUP, 0},
           Case{"SIGTERM to the program's process group", End::groupSignal, false, SIGTERM, 0},
           Case{"SIGKILL to the program's process group", End::groupSignal, false, SIGKILL,
                128 + SIGKILL},
           // pkill -KILL tallowbrook, the usual way to end a program that hangs.
           Case{"the program is killed by its name", End::killedByName, false, SIGKILL,
                128 + SIGKILL},
       }) {
    SCOPED_TRACE(each.name);
    std::filesystem::remove(interrupts);
    std::filesystem::remove(release);
    // On an X server of the test's own, which the test ends.
    std::optional<PrivateDisplay> display;
    std::optional<XScreen> own;
    if (each.end == End::displayGone) {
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
    const auto running = [this] { return program->running(); };
    const auto dashboard = shown.waitFor(title, dashboardWidth, 90s, running);
    ASSERT_TRUE(dashboard) << diagnostics();
    const pid_t server = serverProcess(bundle);
    ASSERT_GT(server, 0) << joined(bundle.processes());

    if (each.whileClosing) {
      shown.focus(dashboard->id);
      shown.press({XK_Control_L, XK_q});
      // The quit's interrupt; the server's close then waits for the test behind the closing
      // window.
      EXPECT_TRUE(waitUntil(60s, [&] { return readFile(interrupts) == "interrupt\n"; }))
          << "the quit did not interrupt the server: " << readFile(interrupts) << diagnostics();
      ASSERT_TRUE(shown.waitFor(title, closingWidth, 60s, running))
          << "the closing window was not shown" << diagnostics();
    }
    if (each.end == End::groupSignal) {
      ASSERT_EQ(kill(-program->pid(), each.signal), 0);
    }
    if (each.shellStatus == 0) {
      // The shell quits as on Ctrl+Q; the server's close waits for the test.
      EXPECT_TRUE(waitUntil(60s, [&] { return !readFile(interrupts).empty(); }))
          << "the server was not interrupted" << diagnostics();
      writeFile(release, "");
      expectCleanEnd();
    } else {
      if (each.end == End::killed) {
        ASSERT_EQ(kill(program->pid(), each.signal), 0);
      } else if (each.end == End::killedByName) {
        const std::string name = processName(program->pid());
        ASSERT_FALSE(name.empty());
        EXPECT_GE(killByName(program->pid(), name), 1);
      } else if (each.end == End::displayGone) {
        own.reset();
        ASSERT_TRUE(display->end());
      }
      const auto status = program->wait(60s);
      ASSERT_TRUE(status) << "the program did not end" << diagnostics();
      EXPECT_EQ(*status, each.shellStatus) << diagnostics();
      // The shell's process is gone, and whatever it would send has been sent: the server's close
      // completes only now.
      EXPECT_TRUE(waitUntil(60s, [&] { return !readFile(interrupts).empty(); }))
          << "the server was not interrupted";
      writeFile(release, "");
      // The server, the program's orphan, comes here.
      EXPECT_EQ(waitForExit(server, 60s), std::optional<int>(0))
          << "the server did not end by its interrupt" << diagnostics();
    }
    EXPECT_EQ(readFile(interrupts), "interrupt\nclosed\n")
        << "the server did not get exactly one interrupt";
    EXPECT_TRUE(waitUntil(60s, [&] { return bundle.processes().empty(); }))
        << joined(bundle.processes());
    EXPECT_TRUE(noAdoptedProcesses()) << "processes of the program outlived it";
    EXPECT_TRUE(serverPortFree());
    if (HasFatalFailure())
      return;
  }
  // And the next start finds everything free: the dashboard, and a quit as always.
  std::filesystem::remove(interrupts);
  writeFile(release, "");
  start();
  const auto dashboard = waitWindow(dashboardWidth, 90s);
  ASSERT_TRUE(dashboard) << diagnostics();
  quitFrom(*dashboard);
  EXPECT_EQ(readFile(interrupts), "interrupt\nclosed\n");
}

// A termination signal that was ignored when the program started was ignored on purpose: nohup
// ignores the hang-up of a terminal that closes, and a non-interactive shell starts its background
// jobs with SIGINT ignored. The program keeps it so: that signal to its process group leaves it
// on the dashboard, and its server, which starts with every signal at its default, gets nothing.
// A quit then gives the server its one interrupt as always.
TEST_F(CountingServerProgram, ASignalIgnoredWhenTheProgramStartsLeavesItRunning) {
  struct Case {
    const char* name;
    // Runs the program in its own process with the signal ignored.
    std::vector<std::string> launcher;
    int signal;
  };
  for (const Case& each : {
           Case{"started with nohup, its terminal closes", {"/usr/bin/nohup"}, SIGHUP},
           Case{"a background job of a non-interactive shell, Ctrl+C in its terminal",
                {"/usr/bin/env", "--ignore-signal=INT"},
                SIGINT},
       }) {
    SCOPED_TRACE(each.name);
    std::filesystem::remove(interrupts);
    std::filesystem::remove(release);
    program.reset();
    program = std::make_unique<ProgramProcess>(bundle, home.path().string(), bus.address(), log(),
                                               std::nullopt, each.launcher);
    ASSERT_GT(program->pid(), 0);
    const auto dashboard = waitWindow(dashboardWidth, 90s);
    ASSERT_TRUE(dashboard) << diagnostics();
    const pid_t server = serverProcess(bundle);
    ASSERT_GT(server, 0) << joined(bundle.processes());
    EXPECT_EQ(processIgnores(program->pid(), each.signal), std::optional(true))
        << "the program took the signal it was started with ignored";
    EXPECT_EQ(processIgnores(server, each.signal), std::optional(false))
        << "the server was started with the program's ignored signal";

    ASSERT_EQ(kill(-program->pid(), each.signal), 0);
    // A signal taken would begin the quit at once, and the quit interrupts the server; an ignored
    // one is dropped as it is sent, so nothing can come of it however long this waits.
    EXPECT_FALSE(waitUntil(5s, [&] { return !readFile(interrupts).empty(); }))
        << "the signal ended the program: " << readFile(interrupts) << diagnostics();
    EXPECT_TRUE(program->running()) << diagnostics();
    EXPECT_TRUE(screen.find(title, dashboardWidth)) << "the dashboard is gone";
    EXPECT_FALSE(screen.find(title, closingWidth)) << "the program began to close";

    writeFile(release, "");
    quitFrom(*dashboard);
    EXPECT_EQ(readFile(interrupts), "interrupt\nclosed\n")
        << "the server did not get exactly one interrupt";
    EXPECT_TRUE(serverPortFree());
    if (HasFatalFailure())
      return;
  }
}

} // namespace
} // namespace tb
