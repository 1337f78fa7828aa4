// The server process object with real servers: the fixture server on the system's Python as the
// bundle's interpreter, started exactly as the command says, in each of its scenarios, with the
// server's watcher of this build beside it. The object's queues run on the manual loop (real
// descriptors, virtual time, so references are exact and the 15 s deadline takes no time), and
// once on the production main loop.
#include "shell/server/ReleaseApplicationProcess.h"
#include "shell/server/ReleaseServerChild.h"

#include "ServerTestSupport.h"

#include "platform/Dispatch.h"
#include "support/FixtureBundle.h"
#include "support/LoopbackPort.h"
#include "support/ManualLoop.h"
#include "support/ProcessTable.h"
#include "support/SealedBundle.h"
#include "support/SignalGuards.h"
#include "support/SystemLoop.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tb {
namespace {

using namespace std::chrono_literals;
using Log = std::vector<std::string>;

std::string joined(const Log& log) {
  std::string text;
  for (const auto& entry : log)
    text += (text.empty() ? "" : "; ") + entry;
  return text;
}

// Steps the manual loop until `done` holds, letting real time pass for the real server.
bool runUntil(ManualLoop& loop, const std::function<bool()>& done,
              std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    loop.runUntilIdle();
    if (done())
      return true;
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(1ms);
  }
}

// Waits in real time, without stepping any loop, until `done` holds.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Whether the process comes to be in `state` ('Z' ended, 'T' stopped) while it is not reaped.
bool reachesState(pid_t pid, char state) {
  return waitUntil([&] {
    const auto status = processStatus(pid);
    return status && status->state == state;
  });
}

// The child of this process that runs `program`; 0 when there is none (an ended one no longer runs
// its program).
pid_t childRunning(const std::string& program) {
  for (const pid_t child : processChildren(getpid())) {
    if (processExecutable(child) == program)
      return child;
  }
  return 0;
}

// The server's watcher of `bundle` among this process's children.
pid_t watcherOf(const FixtureBundle& bundle) {
  return childRunning(bundle.watcher());
}

// One start of the fixture server in a fresh bundle on a free port, with what the process object
// reports gathered in `events`: "ready <url>" (the url as "URL" when it is the port's own),
// "failed <support code>", "ended <end>".
class ServerStart {
public:
  explicit ServerStart(Dispatch& dispatch, const std::string& serverScenario = "{}",
                       std::unique_ptr<ReleaseServerTask> task = {}) {
    auto free = freeLoopbackPort();
    if (!free) {
      ADD_FAILURE() << "no free port";
      return;
    }
    port = *free;
    auto created = FixtureBundle::createWithPythonHelpers();
    if (!created) {
      ADD_FAILURE() << created.error();
      return;
    }
    bundle.emplace(std::move(*created));
    reportPath = bundle->file("report.json");
    // The report comes first in the scenario's object, so the scenario's own keys follow it.
    std::string scenario = serverScenario;
    scenario.insert(1, "\"report\":\"" + reportPath + "\"" + (scenario == "{}" ? "" : ","));
    if (auto written = bundle->writeScenario("{\"server\":" + scenario + "}"); !written) {
      ADD_FAILURE() << written.error();
      return;
    }
    command.emplace(serverCommand(*bundle, port));
    auto made = ReleaseApplicationProcess::create(dispatch, *command, std::move(task));
    if (!made) {
      ADD_FAILURE() << "no process object";
      return;
    }
    process = *made;
  }

  ~ServerStart() {
    // A server a failing test left running must not outlive it.
    if (!ended() && report())
      kill(serverPid(), SIGKILL);
  }

  void begin() {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    process->begin(
        [this, url](ReleaseApplicationProcess::Result result) {
          events.push_back(!result                   ? "failed " + result.error().supportCode()
                           : result->string() == url ? std::string("ready URL")
                                                     : "ready " + result->string());
        },
        [this](ApplicationProcessEnd end) { events.push_back("ended " + describe(end)); });
  }

  bool ready() const { return !events.empty() && events.front() == "ready URL"; }
  bool ended() const { return !events.empty() && events.back().starts_with("ended"); }

  // Before begin: the server counts its interrupts, each a line "interrupt" in interrupts(), and
  // takes its time to close: only once release() has been called does it add "closed" and exit 0;
  // a second interrupt cuts that short. It writes stampPath() once its readiness line is out.
  void countInterrupts() {
    const nlohmann::json scenario{{"server",
                                   {{"report", reportPath},
                                    {"interrupt_log", bundle->file("interrupts")},
                                    {"release", bundle->file("release")},
                                    {"stamp", stampPath()}}}};
    if (auto written = bundle->writeScenario(scenario.dump()); !written)
      ADD_FAILURE() << written.error();
  }
  // countInterrupts, then begin; whether the server has been admitted.
  bool beginCountingInterrupts(ManualLoop& loop) {
    countInterrupts();
    begin();
    return runUntil(loop, [&] { return ready(); });
  }
  std::string interrupts() const { return readFile(bundle->file("interrupts")); }
  void release() const { writeFile(bundle->file("release"), ""); }
  std::string stampPath() const { return bundle->file("stamp"); }

  // What the server reported about itself once it runs; none if it never did.
  const std::optional<nlohmann::json>& report() {
    if (!report_ && bundle) {
      if (auto text = waitForFile(reportPath, 20s))
        report_ = nlohmann::json::parse(*text, nullptr, false);
    }
    return report_;
  }
  pid_t serverPid() { return report() ? (*report())["pid"].get<pid_t>() : 0; }

  std::string reference() const {
    const auto& reference = process->failureReference();
    return reference ? reference->text() : "none";
  }

  std::uint16_t port = 0;
  std::optional<FixtureBundle> bundle;
  std::string reportPath;
  std::optional<ReleaseApplicationCommand> command;
  std::shared_ptr<ReleaseApplicationProcess> process;
  Log events;

private:
  std::optional<nlohmann::json> report_;
};

TEST(ApplicationServerFixture, AWellBehavedServerIsAdmittedServesItsPageAndEndsCleanlyOnStop) {
  // What the test runner does with signals and descriptors must not reach the server: a shell
  // started in the background has SIGINT ignored, and the server would then ignore the stop.
  const int ignored[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1};
  std::vector<std::unique_ptr<SignalDispositionGuard>> dispositions;
  for (int signal : ignored) {
    dispositions.push_back(std::make_unique<SignalDispositionGuard>(signal));
    std::signal(signal, SIG_IGN);
  }
  SignalMaskGuard mask;
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  sigaddset(&blocked, SIGINT);
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &blocked, nullptr), 0);
  const int inheritable = open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 3);

  ManualLoop loop;
  ServerStart start(loop);
  ASSERT_TRUE(start.process);
  start.begin();
  ASSERT_TRUE(runUntil(loop, [&] { return !start.events.empty(); }));
  EXPECT_EQ(start.events, Log{"ready URL"});
  EXPECT_EQ(start.reference(), "none");

  auto page = fetchPage(start.port);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->starts_with("HTTP/1.0 200")) << *page;
  EXPECT_NE(page->find("Fixture application server"), std::string::npos) << *page;

  // Started exactly as the command says, with nothing of the shell's own.
  const auto& report = start.report();
  ASSERT_TRUE(report);
  std::vector<std::string> argv{start.command->program().pathBytes()};
  for (const auto& argument : start.command->arguments())
    argv.push_back(argument);
  EXPECT_EQ((*report)["argv"].get<std::vector<std::string>>(), argv);
  const auto environment = (*report)["environment"].get<std::map<std::string, std::string>>();
  EXPECT_EQ(environment, start.command->environment());
  EXPECT_EQ(environment.size(), 19u);
  EXPECT_EQ((*report)["cwd"].get<std::string>(), start.bundle->control());
  using Descriptors = std::map<std::string, std::string>;
  const Descriptors onlyItsThree{{"0", "character"}, {"1", "fifo"}, {"2", "character"}};
  EXPECT_EQ((*report)["descriptors"].get<Descriptors>(), onlyItsThree);
  EXPECT_EQ((*report)["blocked"].get<std::vector<int>>(), std::vector<int>{});
  const auto serverIgnores = (*report)["ignored"].get<std::set<int>>();
  for (int signal : ignored)
    EXPECT_FALSE(serverIgnores.contains(signal)) << "the server ignores signal " << signal;

  start.process->stop();
  ASSERT_TRUE(runUntil(loop, [&] { return start.ended(); }));
  EXPECT_EQ(start.events, (Log{"ready URL", "ended exited(0)"}));
  EXPECT_EQ(start.reference(), "none");
  close(inheritable);
}

// Every way the fixture server can keep to the handshake or break it, with the outcome, the
// reference and the end. Where the server's end of output and its exit come together, the one
// the queue handles first decides, so both codes are allowed there.
TEST(ApplicationServerFixture, EachScenarioEndsWithItsOutcomeReferenceAndEnd) {
  struct Case {
    const char* name;
    std::string scenario;
    // Stop once admitted; let the 15 s deadline pass once the server runs.
    bool stopWhenReady;
    bool passDeadline;
    std::string events;    // regular expression over the events joined by "; "
    std::string reference; // regular expression
    // Once admitted, create "release" in the control folder, the server's working directory, for
    // a scenario that awaits it.
    bool releaseWhenReady = false;
  } const cases[] = {
      {"refusal line, then exit 78", R"({"line":"refusal","then":"exit","exit_status":78})", false,
       false, "failed EXIT; ended refusedBeforeAdmission", "TB-START-EXIT-M0-L0-X78"},
      {"exit 78 alone", R"({"line":"none","close_output":false,"then":"exit","exit_status":78})",
       false, false, "failed (RECEIPT|EXIT); ended exited\\(78\\)",
       "TB-START-(RECEIPT|EXIT)-M0-L0-X78"},
      {"refusal line, then killed by a signal", R"({"line":"refusal","then":"signal"})", false,
       false, "failed EXIT; ended exited\\(-15\\)", "TB-START-EXIT-M0-L0-X-15"},
      {"nothing written, keeps running", R"({"line":"none","close_output":false,"then":"wait"})",
       false, true, "failed DEADLINE; ended exited\\(0\\)", "TB-START-DEADLINE-M15000-L0-X0"},
      {"refusal line, keeps running", R"({"line":"refusal","then":"wait"})", false, true,
       "failed DEADLINE; ended exited\\(0\\)", "TB-START-DEADLINE-M15000-L0-X0"},
      {"readiness line of another launch", R"({"line":"other_launch"})", false, false,
       "failed RECEIPT; ended exited\\(0\\)", "TB-START-RECEIPT-M0-L0-X0"},
      {"readiness line ending in CR LF", R"({"line":"crlf"})", false, false,
       "failed RECEIPT; ended exited\\(0\\)", "TB-START-RECEIPT-M0-L0-X0"},
      {"readiness line with a space", R"({"line":"space"})", false, false,
       "failed RECEIPT; ended exited\\(0\\)", "TB-START-RECEIPT-M0-L0-X0"},
      {"readiness line twice", R"({"line":"twice"})", false, false,
       "failed RECEIPT; ended exited\\(0\\)", "TB-START-RECEIPT-M0-L0-X0"},
      {"readiness line, output kept open", R"({"close_output":false})", false, true,
       "failed DEADLINE; ended exited\\(0\\)", "TB-START-DEADLINE-M15000-L0-X0"},
      {"exit 1 before any line",
       R"({"line":"none","close_output":false,"then":"exit","exit_status":1})", false, false,
       "failed (RECEIPT|EXIT); ended exited\\(1\\)", "TB-START-(RECEIPT|EXIT)-M0-L0-X1"},
      // The exit waits for the admission: on a clock of its own it could come before the read of
      // the line's end of output, which would then find the server gone and fail the receipt.
      {"readiness line, exit 1 once admitted",
       R"({"then":"exit","exit_status":1,"await":"release"})", false, false,
       "ready URL; ended exited\\(1\\)", "TB-START-EXIT-M0-L0-X1", true},
      {"readiness line, stopped", "{}", true, false, "ready URL; ended exited\\(0\\)", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualLoop loop;
    ServerStart start(loop, c.scenario);
    ASSERT_TRUE(start.process);
    start.begin();
    loop.runUntilIdle();
    ASSERT_TRUE(start.report()) << "the server did not start";
    if (c.passDeadline) {
      loop.advance(ReleaseApplicationProcess::launchDeadline);
    }
    if (c.stopWhenReady) {
      ASSERT_TRUE(runUntil(loop, [&] { return start.ready(); })) << joined(start.events);
      start.process->stop();
    }
    if (c.releaseWhenReady) {
      ASSERT_TRUE(runUntil(loop, [&] { return start.ready(); })) << joined(start.events);
      ASSERT_TRUE(writeFile(start.bundle->control() + "/release", ""));
    }
    ASSERT_TRUE(runUntil(loop, [&] { return start.ended(); })) << joined(start.events);
    EXPECT_TRUE(std::regex_match(joined(start.events), std::regex(c.events)))
        << joined(start.events);
    EXPECT_TRUE(std::regex_match(start.reference(), std::regex(c.reference))) << start.reference();
  }
}

TEST(ApplicationServerFixture, ALaunchThatCannotStartTheServerFailsAndItsEndIsUnproven) {
  namespace fs = std::filesystem;
  const ProcessIdentity current = ProcessIdentity::current();
  using Moment = ReleaseServerChild::LaunchMoment;
  const auto shellStays = [](Moment) { return false; };
  struct Case {
    const char* name;
    ProcessIdentity identity;
    ReleaseServerChild::ShellEnding shellEnding;
    std::function<void(const FixtureBundle&)> spoil;
  } const cases[] = {
      {"the shell runs as root", ProcessIdentity{0, 0, 0, 0}, shellStays,
       [](const FixtureBundle&) {}},
      {"effective user differs",
       ProcessIdentity{current.realUser, 0, current.realGroup, current.effectiveGroup}, shellStays,
       [](const FixtureBundle&) {}},
      {"no interpreter in the bundle", current, shellStays,
       [](const FixtureBundle& bundle) { fs::remove(bundle.program()); }},
      {"an interpreter that cannot be executed", current, shellStays,
       [](const FixtureBundle& bundle) {
         fs::remove(bundle.program());
         ASSERT_TRUE(writeFile(bundle.program(), "#!/bin/sh\n"));
         fs::permissions(bundle.program(), fs::perms::owner_read | fs::perms::owner_write);
       }},
      {"no control folder", current, shellStays,
       [](const FixtureBundle& bundle) { fs::remove_all(bundle.control()); }},
      // A server that a killed shell would leave without its interrupt is never started.
      {"no server watcher in the bundle", current, shellStays,
       [](const FixtureBundle& bundle) { fs::remove(bundle.watcher()); }},
      {"a server watcher that cannot be executed", current, shellStays,
       [](const FixtureBundle& bundle) {
         fs::permissions(bundle.watcher(), fs::perms::owner_read | fs::perms::owner_write);
       }},
      // The shell's process ends once the watcher runs: nothing more is started, and the watcher,
      // which holds no server, ends at its end of file.
      {"the shell's side ends once the watcher runs", current,
       [](Moment moment) { return moment == Moment::watcherStarted; }, [](const FixtureBundle&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualLoop loop;
    const ProcessIdentity identity = c.identity;
    ServerStart start(
        loop, "{}",
        std::make_unique<ReleaseServerChild>([identity] { return identity; }, c.shellEnding));
    ASSERT_TRUE(start.process);
    c.spoil(*start.bundle);
    start.begin();
    ASSERT_TRUE(runUntil(loop, [&] { return start.ended(); })) << joined(start.events);
    EXPECT_EQ(start.events, (Log{"failed LAUNCH", "ended unproven"}));
    EXPECT_EQ(start.reference(), "TB-START-LAUNCH-M0");
    EXPECT_FALSE(fs::exists(start.reportPath)) << "the server ran";
    EXPECT_EQ(watcherOf(*start.bundle), 0) << "the watcher was left running";
  }
}

// The stop's one SIGINT goes through the watcher; once the watcher has gone (something outside
// the shell ended it), the object sends it itself, still once. The server takes its time to close
// and counts every interrupt: a second one would cut its close short.
TEST(ApplicationServerFixture, TheStopGivesTheServerExactlyOneInterruptWithOrWithoutItsWatcher) {
  enum class Watcher { kept, killed, killedAndReaped };
  struct Case {
    const char* name;
    Watcher watcher;
  } const cases[] = {
      {"through the watcher", Watcher::kept},
      // The stop comes before the watcher's end is seen: the channel tells it has gone.
      {"the watcher was killed, its end not yet seen", Watcher::killed},
      {"the watcher was killed and reaped", Watcher::killedAndReaped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualLoop loop;
    ServerStart start(loop);
    ASSERT_TRUE(start.process);
    ASSERT_TRUE(start.beginCountingInterrupts(loop)) << joined(start.events);
    const pid_t watcher = watcherOf(*start.bundle);
    ASSERT_GT(watcher, 0) << "no watcher beside the server";
    // Out of reach of what is sent to the shell's process group (a terminal's Ctrl+C or
    // hang-up), and together, so that a kill of the shell's group leaves the watcher.
    EXPECT_EQ(getpgid(watcher), watcher);
    EXPECT_EQ(getpgid(start.serverPid()), watcher);
    EXPECT_NE(getpgrp(), watcher);
    if (c.watcher != Watcher::kept) {
      ASSERT_EQ(kill(watcher, SIGKILL), 0);
      if (c.watcher == Watcher::killed) {
        ASSERT_TRUE(reachesState(watcher, 'Z'));
      } else {
        ASSERT_TRUE(runUntil(loop, [&] { return !processStatus(watcher); }));
      }
    }
    start.process->stop();
    ASSERT_TRUE(runUntil(loop, [&] { return start.interrupts() == "interrupt\n"; }))
        << "the server was not interrupted: " << start.interrupts();
    start.release();
    ASSERT_TRUE(runUntil(loop, [&] { return start.ended(); })) << joined(start.events);
    EXPECT_EQ(start.interrupts(), "interrupt\nclosed\n");
    EXPECT_EQ(start.events, (Log{"ready URL", "ended exited(0)"}));
    EXPECT_EQ(start.reference(), "none");
    // The end is reported once nothing of the bundle is left, the watcher included.
    EXPECT_FALSE(start.bundle->processesRunning());
  }
}

// Nothing of the bundle is left when the server's end is reported: its watcher, which ends right
// after it, has been reaped by then. A watcher held stopped holds the report back.
TEST(ApplicationServerFixture, TheServersEndIsReportedOnceItsWatcherHasEndedToo) {
  ManualLoop loop;
  ServerStart start(loop);
  ASSERT_TRUE(start.process);
  ASSERT_TRUE(start.beginCountingInterrupts(loop)) << joined(start.events);
  const pid_t server = start.serverPid();
  const pid_t watcher = watcherOf(*start.bundle);
  ASSERT_GT(watcher, 0) << "no watcher beside the server";
  // A failing test must not leave it stopped.
  std::unique_ptr<const pid_t, void (*)(const pid_t*)> ending(
      &watcher, [](const pid_t* p) { kill(*p, SIGKILL); });
  start.process->stop();
  ASSERT_TRUE(runUntil(loop, [&] { return start.interrupts() == "interrupt\n"; }))
      << start.interrupts();
  ASSERT_EQ(kill(watcher, SIGSTOP), 0);
  ASSERT_TRUE(reachesState(watcher, 'T'));
  start.release();
  ASSERT_TRUE(runUntil(loop, [&] { return !processStatus(server); }))
      << "the server was not reaped";
  EXPECT_EQ(start.events, Log{"ready URL"}) << "its end was reported while its watcher ran";

  ASSERT_EQ(kill(watcher, SIGCONT), 0);
  ASSERT_TRUE(runUntil(loop, [&] { return start.ended(); })) << joined(start.events);
  EXPECT_EQ(start.events, (Log{"ready URL", "ended exited(0)"}));
  EXPECT_FALSE(processStatus(watcher)) << "the watcher was not reaped";
  EXPECT_EQ(start.interrupts(), "interrupt\nclosed\n");
}

// The shell's process can end while a server starts or runs. Its side of the watcher's channel
// then ends, and the server gets its one interrupt from the watcher: also when the end comes while
// the server's child is between its start and its exec (the child hands the watcher its pidfd
// before the exec), and never a second one from a stop after it. Signals meant for the program as
// a whole that reach the watcher too (a terminal's, a session's) leave it there to send it.
TEST(ApplicationServerFixture, TheServerGetsItsOneInterruptWhenTheShellsSideEndsFirst) {
  using Moment = ReleaseServerChild::LaunchMoment;
  struct Case {
    const char* name;
    Moment moment;
    // Sent to the watcher just before the shell's side ends.
    std::vector<int> watcherSignals;
    // Regular expressions: the events joined by "; ", and what the server counted.
    std::string events;
    std::string interrupts;
  } const cases[] = {
      // The interrupt may come while the interpreter is still starting, before the server counts
      // it or has said it is ready: how it then ends is the interpreter's (by the signal, or a
      // status of its own). That it ends at all shows that it was interrupted.
      {"while the server's child is between its start and its exec",
       Moment::serverStarting,
       {},
       "(ready URL|failed (RECEIPT|EXIT)); ended exited\\(-?[0-9]+\\)",
       "(interrupt\nclosed\n)?"},
      {"once the server has said it is ready",
       Moment::serverStarted,
       {},
       "ready URL; ended exited\\(0\\)",
       "interrupt\nclosed\n"},
      {"once the server is ready, after a terminal's and a session's signals reached the watcher",
       Moment::serverStarted,
       {SIGINT, SIGHUP, SIGTERM, SIGQUIT},
       "ready URL; ended exited\\(0\\)",
       "interrupt\nclosed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualLoop loop;
    auto stamp = std::make_shared<std::string>();
    auto watcher = std::make_shared<std::string>();
    auto signalled = std::make_shared<std::size_t>(0);
    const Moment moment = c.moment;
    const std::vector<int> watcherSignals = c.watcherSignals;
    ServerStart start(loop, "{}",
                      std::make_unique<ReleaseServerChild>(
                          ProcessIdentity::current,
                          [moment, stamp, watcher, signalled, watcherSignals](Moment now) {
                            if (now != moment)
                              return false;
                            // Once it runs, the shell ends only after the server's readiness line,
                            // so that the server counts the interrupt.
                            if (now == Moment::serverStarted)
                              waitForFile(*stamp, 20s);
                            // Never 0, which would signal the test's own group.
                            if (const pid_t running = childRunning(*watcher); running > 0)
                              for (const int signal : watcherSignals)
                                *signalled += kill(running, signal) == 0 ? 1 : 0;
                            return true;
                          }));
    ASSERT_TRUE(start.process);
    *stamp = start.stampPath();
    *watcher = start.bundle->watcher();
    start.countInterrupts();
    if (c.moment == Moment::serverStarting)
      start.release();
    start.begin();
    if (c.moment == Moment::serverStarted) {
      ASSERT_TRUE(runUntil(loop, [&] { return start.interrupts() == "interrupt\n"; }))
          << "the server was not interrupted: " << start.interrupts();
      // The interrupt can come before the loop has delivered the readiness that the server wrote
      // first: the stop must come after it.
      ASSERT_TRUE(runUntil(loop, [&] { return start.ready(); })) << joined(start.events);
      // The stop after the shell's end sends nothing more.
      start.process->stop();
      loop.runUntilIdle();
      start.release();
    }
    ASSERT_TRUE(runUntil(loop, [&] { return start.ended(); }))
        << "the server was not interrupted: " << joined(start.events);
    EXPECT_TRUE(std::regex_match(joined(start.events), std::regex(c.events)))
        << joined(start.events);
    EXPECT_TRUE(std::regex_match(start.interrupts(), std::regex(c.interrupts)))
        << start.interrupts();
    EXPECT_EQ(*signalled, c.watcherSignals.size()) << "the watcher was not signalled";
    EXPECT_FALSE(start.bundle->processesRunning());
  }
}

// The signals pending for the whole process, from its status; none when it has gone.
std::optional<std::uint64_t> pendingSignals(pid_t pid) {
  const auto status = processFile(pid, "status");
  const std::string field = "\nShdPnd:";
  const auto at = status ? status->find(field) : std::string::npos;
  if (at == std::string::npos)
    return std::nullopt;
  return std::stoull(status->substr(at + field.size()), nullptr, 16);
}

// The server's interrupt belongs to the shell's process, not to the thread that asked for the
// launch: a private queue's worker that ends while the shell lives on must not interrupt it.
TEST(ApplicationServerFixture, AServerOutlivesTheThreadThatLaunchedIt) {
  auto bundle = FixtureBundle::createWithPythonHelpers();
  ASSERT_TRUE(bundle) << bundle.error();
  const std::string reportPath = bundle->file("report.json");
  // The server blocks SIGINT first of all, so an interrupt stays pending where it can be seen.
  ASSERT_TRUE(bundle->writeScenario(R"({"server":{"report":)" + nlohmann::json(reportPath).dump() +
                                    R"(,"block_interrupt":true,"line":"none","then":"wait"}})"));
  auto free = freeLoopbackPort();
  ASSERT_TRUE(free);
  const ReleaseApplicationCommand command = serverCommand(*bundle, *free);
  auto queue = systemDispatch().makeSerialQueue("com.tallowbrook.test.server-watch");
  ReleaseServerChild child;
  // Held by the handler too: a test that fails early must not leave it a dangling promise.
  auto ending = std::make_shared<std::promise<std::optional<ReleaseServerTermination>>>();
  child.setTerminationHandler([ending](std::optional<ReleaseServerTermination> termination) {
    ending->set_value(termination);
  });
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);

  std::promise<void> release;
  std::atomic<pid_t> launcherThread{0};
  bool launched = false;
  std::thread launcher([&] {
    launcherThread = gettid();
    launched = child.launch(command, ends[1], *queue);
    close(ends[1]);
    release.get_future().wait();
  });
  const auto report = waitForFile(reportPath, 20s);
  release.set_value();
  launcher.join();
  close(ends[0]);
  ASSERT_TRUE(launched);
  ASSERT_TRUE(report) << "the server did not start";
  const auto pid = nlohmann::json::parse(*report)["pid"].get<pid_t>();
  // It holds its interrupt blocked: only a kill ends it, and a failing test must not leave it
  // running.
  std::unique_ptr<const pid_t, void (*)(const pid_t*)> server(
      &pid, [](const pid_t* p) { kill(*p, SIGKILL); });

  // Once the thread is gone from the process, whatever its end sent has been sent.
  const std::string task = "task/" + std::to_string(launcherThread.load()) + "/stat";
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (processFile(getpid(), task) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(processFile(getpid(), task)) << "the launching thread did not end";
  const auto pending = pendingSignals(pid);
  ASSERT_TRUE(pending) << "the server has gone";
  EXPECT_EQ(*pending & (1U << (SIGINT - 1)), 0U) << "the server was interrupted";

  server.reset();
  auto ended = ending->get_future();
  ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(ended.get(), (ReleaseServerTermination{false, -SIGKILL}));
}

TEST(ApplicationServerFixture, AServerThatFindsItsPortTakenRefusesBeforeAdmission) {
  ManualLoop loop;
  ServerStart start(loop);
  ASSERT_TRUE(start.process);
  LoopbackListener taken(start.port);
  ASSERT_TRUE(taken.listening());
  start.begin();
  ASSERT_TRUE(runUntil(loop, [&] { return start.ended(); })) << joined(start.events);
  EXPECT_EQ(start.events, (Log{"failed EXIT", "ended refusedBeforeAdmission"}));
  EXPECT_EQ(start.reference(), "TB-START-EXIT-M0-L0-X78");
}

TEST(ApplicationServerFixture, AServerThatIgnoresTheInterruptKeepsRunningAndItsEndUnreported) {
  ManualLoop loop;
  ServerStart start(loop, R"({"ignore_interrupt":true})");
  ASSERT_TRUE(start.process);
  start.begin();
  ASSERT_TRUE(runUntil(loop, [&] { return start.ready(); })) << joined(start.events);
  start.process->stop();
  runUntil(
      loop, [&] { return start.ended(); }, 1s);
  EXPECT_EQ(start.events, Log{"ready URL"});
  EXPECT_TRUE(fetchPage(start.port)) << "the server is still serving";

  // Only something outside the shell ends it; its end is then seen and reported.
  ASSERT_GT(start.serverPid(), 0);
  ASSERT_EQ(kill(start.serverPid(), SIGKILL), 0);
  ASSERT_TRUE(runUntil(loop, [&] { return start.ended(); }));
  EXPECT_EQ(start.events, (Log{"ready URL", "ended exited(-9)"}));
  EXPECT_EQ(start.reference(), "none");
}

TEST(ApplicationServerFixture, OnTheProductionLoopAdmissionStopAndRefusalBehaveTheSame) {
  Dispatch& dispatch = systemDispatch();
  ServerStart ready(dispatch);
  ASSERT_TRUE(ready.process);
  ready.begin();
  ASSERT_TRUE(runSystemLoopUntil([&] { return !ready.events.empty(); }, 20s));
  EXPECT_EQ(ready.events, Log{"ready URL"});
  ready.process->stop();
  ASSERT_TRUE(runSystemLoopUntil([&] { return ready.ended(); }, 20s));
  EXPECT_EQ(ready.events, (Log{"ready URL", "ended exited(0)"}));

  ServerStart refusing(dispatch, R"({"line":"refusal","then":"exit","exit_status":78})");
  ASSERT_TRUE(refusing.process);
  refusing.begin();
  ASSERT_TRUE(runSystemLoopUntil([&] { return refusing.ended(); }, 20s));
  EXPECT_EQ(refusing.events, (Log{"failed EXIT", "ended refusedBeforeAdmission"}));
  EXPECT_TRUE(std::regex_match(refusing.reference(), std::regex("TB-START-EXIT-M\\d+-L\\d+-X78")))
      << refusing.reference();
}

} // namespace
} // namespace tb
