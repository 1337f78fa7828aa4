// The program's quit requests that come from outside it, on the real program: the desktop
// session's end, told by a session manager on the program's bus, and a quit signal that comes
// while the program is still starting. Each passes the termination gate: the program ends with
// status 0, only once everything it started has ended.
#include "program/ProgramFixture.h"
#include "support/QuitSignals.h"

#include "support/FakeSessionManager.h"

#include <algorithm>
#include <sys/un.h>

namespace tb {
namespace {

using namespace std::chrono_literals;

// The demo's scripts in `folder`, with a server that takes 3 s to close its library: once
// interrupted, the demo's own entry ends as always, but holds the library 3 s longer and then
// writes "closed" to `closed` before the process ends.
bool makeSlowlyClosingScripts(const std::filesystem::path& folder, const std::string& closed) {
  std::string script = R"(import os, runpy, time
end = os._exit
def close_slowly(status):
    if status == 0:
        time.sleep(3)
        with open(CLOSED, "a") as note:
            note.write("closed\n")
    end(status)
os._exit = close_slowly
try:
    runpy.run_path(os.path.join(os.path.dirname(__file__), "demo_application_entry.py"),
                   run_name="__main__")
except SystemExit as ending:
    if ending.code in (None, 0):
        close_slowly(0)
    raise
)";
  script.replace(script.find("CLOSED"), 6, nlohmann::json(closed).dump());
  return linkDemoScriptsAroundEntry(folder) &&
         writeFile((folder / "library_application_entry.py").string(), script);
}

// The desktop session ends while the dashboard shows and its server takes 3 s to close the
// library: the manager's stop, or its query and then its end, is one request to terminate through
// the gate. The query is answered with the gate's refusal and its reason while the server runs,
// and the program closes behind its closing window and ends only after the server has.
TEST_F(Program, TheSessionsEndPassesTheGateAndWaitsForTheServersEnd) {
  TemporaryFolder scripts{"tb-slow-scripts"};
  const std::string closed = home / "server-closed";
  ASSERT_TRUE(makeSlowlyClosingScripts(scripts.path(), closed));
  std::filesystem::remove_all(bundle.app());
  if (auto failure = ProgramBundle::assemble(bundle, scripts.path()))
    FAIL() << *failure;
  FakeSessionManager manager(bus.address());
  ASSERT_EQ(manager.failure(), "");
  createLibrary();
  const std::string reason = ReleaseBuildConfiguration::setupCopy().at("closing_delayed");
  // The program's application id, under which it registers.
  const std::string id = "com.tallowbrook.Tallowbrook";

  struct Case {
    const char* name;
    bool query;
  };
  for (const Case& each : {Case{"the session manager stops the program", false},
                           Case{"the session manager asks, then ends the session", true}}) {
    SCOPED_TRACE(each.name);
    manager.clear();
    std::filesystem::remove(closed);
    start();
    auto dashboard = waitWindow(dashboardWidth, 90s);
    ASSERT_TRUE(dashboard) << diagnostics();
    ASSERT_TRUE(manager.waitFor(id, "RegisterClient " + id, 30s))
        << "the program did not register with the session manager" << diagnostics();
    const std::string client = manager.clientPath(id);
    // While owned work runs, the session is asked not to end (1: a log-out).
    EXPECT_TRUE(manager.waitFor(id, "Inhibit 1 " + reason, 30s)) << joined(manager.calls(id));
    screen.mappedWidths();

    if (each.query) {
      ASSERT_TRUE(manager.send("QueryEndSession", client));
      EXPECT_TRUE(manager.waitFor(id, "EndSessionResponse refused " + reason, 30s))
          << "the query was not answered with the gate's refusal:\n"
          << joined(manager.calls(id));
      ASSERT_TRUE(manager.send("EndSession", client));
    } else {
      ASSERT_TRUE(manager.send("Stop", client));
    }
    expectCleanEnd();
    EXPECT_EQ(readFile(closed), "closed\n") << "the program ended before its server";
    EXPECT_EQ(std::ranges::count(screen.mappedWidths(), closingWidth), 1)
        << "the closing window was not shown";
    EXPECT_TRUE(manager.waitFor(id, "UnregisterClient", 30s)) << joined(manager.calls(id));
    if (HasFatalFailure())
      return;
  }
}

// A session manager that takes the program's Inhibit call and never answers it holds nothing of
// the program: the dashboard shows, and a quit, by Ctrl+Q or SIGTERM, ends the program with status
// 0 and nothing of it left running.
TEST_F(Program, ASessionManagerThatNeverAnswersTheInhibitorHoldsNothing) {
  FakeSessionManager manager(bus.address());
  ASSERT_EQ(manager.failure(), "");
  manager.holdInhibit(true);
  createLibrary();
  const std::string reason = ReleaseBuildConfiguration::setupCopy().at("closing_delayed");
  const std::string id = "com.tallowbrook.Tallowbrook";

  struct Case {
    const char* name;
    bool signal;
  };
  for (const Case& each : {Case{"Ctrl+Q", false}, Case{"SIGTERM", true}}) {
    SCOPED_TRACE(each.name);
    manager.clear();
    start();
    ASSERT_TRUE(manager.waitFor(id, "Inhibit 1 " + reason, 90s))
        << "the program did not ask for its inhibitor" << diagnostics();
    auto dashboard = waitWindow(dashboardWidth, 90s);
    ASSERT_TRUE(dashboard) << "the unanswered inhibitor held the program" << diagnostics();
    if (each.signal) {
      kill(program->pid(), SIGTERM);
      expectCleanEnd();
    } else {
      quitFrom(*dashboard);
    }
    // One call, held to the end: the program did not ask again while it was out.
    EXPECT_EQ(manager.inhibitions(id).size(), 1u) << joined(manager.calls(id));
    if (HasFatalFailure())
      return;
  }
}

// A session bus that takes connections and never answers them: a program that reaches for it
// waits there, before its application has started, until the test lets it go.
class StalledBus {
public:
  StalledBus() {
    const std::string path = folder_ / "bus";
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
      return;
    path.copy(address.sun_path, path.size());
    if (bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
        listen(listener_, 8) == 0)
      address_ = "unix:path=" + path;
  }

  ~StalledBus() { release(); }
  StalledBus(const StalledBus&) = delete;
  StalledBus& operator=(const StalledBus&) = delete;

  // Empty when it could not listen.
  const std::string& address() const { return address_; }

  // Whether a connection has come within `limit`.
  bool waitForConnection(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (connection >= 0) {
        connections_.push_back(connection);
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Closes every connection and stops listening: the program then goes on without a bus.
  void release() {
    for (int connection : std::exchange(connections_, {}))
      close(connection);
    if (listener_ >= 0)
      close(std::exchange(listener_, -1));
  }

private:
  TemporaryFolder folder_{"tb-stalled-bus"};
  int listener_ = -1;
  std::string address_;
  std::vector<int> connections_;
};

// A quit signal while the program starts, before its application has started (it waits for its
// session bus): the signal neither kills the program nor is lost. The program goes on, and the
// gate ends it with status 0 once the work it began has ended.
TEST_F(Program, AQuitSignalBeforeTheApplicationHasStartedEndsItCleanly) {
  for (const QuitSignal& each : quitSignals) {
    SCOPED_TRACE(each.name);
    StalledBus stalled;
    ASSERT_FALSE(stalled.address().empty());
    program =
        std::make_unique<ProgramProcess>(bundle, home.path().string(), stalled.address(), log());
    ASSERT_GT(program->pid(), 0);
    ASSERT_TRUE(stalled.waitForConnection(60s))
        << "the program did not reach for its bus" << diagnostics();
    // Its application starts only once the bus has answered.
    kill(program->pid(), each.number);
    stalled.release();
    expectCleanEnd();
    // The quit was taken at once: the start went no further.
    const auto shown = screen.mappedWidths();
    EXPECT_EQ(std::ranges::count(shown, setupWidth), 0);
    EXPECT_EQ(std::ranges::count(shown, dashboardWidth), 0);
    if (HasFatalFailure())
      return;
  }
}

} // namespace
} // namespace tb
