// The server process object over a scripted server, on the manual loop: every outcome of a start,
// and the interleavings that decide between them, driven step by step on a virtual clock.
#include "shell/server/ReleaseApplicationProcess.h"

#include "FakeServerTask.h"
#include "ServerTestSupport.h"

#include "platform/MainThread.h"
#include "support/ManualLoop.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tb {
namespace {

using Log = std::vector<std::string>;
using Termination = ReleaseServerTermination;

constexpr std::int64_t port = 5059;
// A termination is (normal exit, status): a normal exit carries its exit code, and a signal death
// a negative number, which describe() prints as exited(-15) for killedByTerm and exited(-2) for
// the fake's default answer to SIGINT.
const Termination exitedWith0{true, 0};
const Termination exitedWith1{true, 1};
const Termination exitedWith78{true, 78};
const Termination killedByTerm{false, -15};

// One process object over a fake server, with what its callbacks report gathered in `events`:
// "ready <url>", "failed <support code>" and "ended <end>".
class ProcessHarness {
public:
  // Each harness owns its own fake server and command. create must succeed; the process receives
  // the server's task, while the harness keeps the FakeServer to play it.
  explicit ProcessHarness(ManualLoop& loop)
      : loop(loop), server(std::make_shared<FakeServer>()), command(serverCommand(port)) {
    auto created = ReleaseApplicationProcess::create(loop, command, server->task());
    EXPECT_TRUE(created);
    process = *created;
  }

  // Both callbacks check that they run on the main thread and append one line to events, so tests
  // can compare the whole sequence of reports in order.
  ReleaseApplicationProcess::Completion completion() {
    return [this](ReleaseApplicationProcess::Result result) {
      EXPECT_TRUE(onMainThread());
      events.push_back(result ? "ready " + result->string()
                              : "failed " + result.error().supportCode());
    };
  }
  ReleaseApplicationProcess::Ended ended() {
    return [this](ApplicationProcessEnd end) {
      EXPECT_TRUE(onMainThread());
      events.push_back("ended " + describe(end));
    };
  }

  // begin only queues the launch on the loop; the server sees nothing until the loop runs, so a
  // test can stop the process in between.
  void begin() { process->begin(completion(), ended()); }

  // Begins and runs the launch: the server is running.
  void beginLaunched() {
    begin();
    settle();
    ASSERT_TRUE(server->running());
  }

  // Lets the queues run until nothing more happens at this instant. A watched descriptor fires
  // once per pass, so a line and its end of output take a pass each.
  void settle() {
    for (int pass = 0; pass < 4; ++pass)
      loop.runUntilIdle();
  }

  // The failure reference's text, or "none" when none was recorded, as after a successful start or
  // a stop that came before begin.
  std::string reference() const {
    const auto& reference = process->failureReference();
    return reference ? reference->text() : "none";
  }

  ManualLoop& loop;
  std::shared_ptr<FakeServer> server;
  ReleaseApplicationCommand command;
  std::shared_ptr<ReleaseApplicationProcess> process;
  Log events;
};

class ReleaseApplicationProcessTest : public ::testing::Test {
protected:
  // The loop is declared before the harness so it already exists when the harness creates the
  // process on it; the references below alias the harness's members.
  ManualLoop loop;
  ProcessHarness harness{loop};
  FakeServer& server = *harness.server;
  ReleaseApplicationCommand& command = harness.command;
  Log& events = harness.events;
};

TEST_F(ReleaseApplicationProcessTest, ReadinessLineAndEndOfOutputFromARunningServerAdmitIt) {
  harness.beginLaunched();
  EXPECT_EQ(server.log(), (Log{"launch"}));
  // The server was started with the very command the process was created with, as its launch
  // identifier shows.
  EXPECT_EQ(server.command()->launchID(), command.launchID());
  ASSERT_TRUE(server.write(readinessLine(command)));
  harness.settle();
  // The line alone admits nothing; readiness also needs the end of output.
  EXPECT_EQ(events, Log{}) << "admitted before the end of output";
  server.closeOutput();
  harness.settle();
  EXPECT_EQ(events, (Log{"ready http://127.0.0.1:5059/"}));
  EXPECT_EQ(harness.reference(), "none");

  // The deadline was withdrawn with the result.
  loop.advance(ManualLoop::seconds(20));
  EXPECT_EQ(events, (Log{"ready http://127.0.0.1:5059/"}));
  EXPECT_EQ(server.log(), (Log{"launch"}));

  // A stop after readiness makes no reference; the server's answer to SIGINT is its end.
  harness.process->stop();
  harness.settle();
  EXPECT_EQ(server.log(), (Log{"launch", "INT"}));
  EXPECT_EQ(events, (Log{"ready http://127.0.0.1:5059/", "ended exited(-2)"}));
  EXPECT_EQ(harness.reference(), "none");
}

// Each outcome of one start, played by the server after the launch: what the completion and the
// end report, the reference recorded, and whether the server was interrupted.
TEST_F(ReleaseApplicationProcessTest, EveryOutcomeOfAStartWithItsReferenceAndEnd) {
  struct Case {
    const char* name;
    std::function<void(ProcessHarness&)> play;
    Log events;
    std::string reference;
    Log serverLog;
  };
  const std::string ready = "ready http://127.0.0.1:5059/";
  // References read TB-START-<kind>-M<ms>-L<ms>-X<status>. On the unadvanced clock every case here
  // has M0 and L0, X carries the exit status, -2 wherever the object interrupted the server, and X
  // is left out when the status cannot be learnt.
  const Case cases[] = {
      {"wrong bytes",
       [](ProcessHarness& h) { h.server->write("Serving HTTP on 127.0.0.1\n"); },
       {"failed RECEIPT", "ended exited(-2)"},
       "TB-START-RECEIPT-M0-L0-X-2",
       {"launch", "INT"}},
      {"readiness line and one more byte",
       [](ProcessHarness& h) { h.server->write(readinessLine(h.command) + "\n"); },
       {"failed RECEIPT", "ended exited(-2)"},
       "TB-START-RECEIPT-M0-L0-X-2",
       {"launch", "INT"}},
      {"partial line at the end of output",
       [](ProcessHarness& h) {
         h.server->write(readinessLine(h.command).substr(0, 60));
         h.server->closeOutput();
       },
       {"failed RECEIPT", "ended exited(-2)"},
       "TB-START-RECEIPT-M0-L0-X-2",
       {"launch", "INT"}},
      {"readiness line from a server that has ended but is not yet reaped",
       [](ProcessHarness& h) {
         // The server stops and its output closes, but the termination handler is held back until
         // deliverExit. Reading the line and the end of output in between still does not admit it:
         // the start fails RECEIPT, no interrupt is sent, and X0 is the status delivered later.
         h.server->write(readinessLine(h.command));
         h.server->exit(exitedWith0, true, false);
         h.settle();
         h.server->deliverExit();
       },
       {"failed RECEIPT", "ended exited(0)"},
       "TB-START-RECEIPT-M0-L0-X0",
       {"launch"}},
      {"exit before any line",
       [](ProcessHarness& h) { h.server->exit(exitedWith1); },
       {"failed EXIT", "ended exited(1)"},
       "TB-START-EXIT-M0-L0-X1",
       {"launch"}},
      {"refusal line, then exit 78",
       [](ProcessHarness& h) {
         // The end of output is read before the exit 78, so the end is reported as
         // refusedBeforeAdmission, while the start itself fails EXIT.
         h.server->write(refusalLine(h.command));
         h.server->closeOutput();
         h.settle();
         h.server->exit(exitedWith78);
       },
       {"failed EXIT", "ended refusedBeforeAdmission"},
       "TB-START-EXIT-M0-L0-X78",
       {"launch"}},
      {"refusal line and exit 78 before the shell read anything",
       [](ProcessHarness& h) {
         // The outcome is the same when the line, the end of output and the exit all arrive before
         // any read.
         h.server->write(refusalLine(h.command));
         h.server->exit(exitedWith78);
       },
       {"failed EXIT", "ended refusedBeforeAdmission"},
       "TB-START-EXIT-M0-L0-X78",
       {"launch"}},
      // The exit handling reads what is left before it decides: here an end of output that is
      // no line.
      {"exit 78 without the refusal line",
       [](ProcessHarness& h) { h.server->exit(exitedWith78); },
       {"failed RECEIPT", "ended exited(78)"},
       "TB-START-RECEIPT-M0-L0-X78",
       {"launch"}},
      {"refusal line, then exit 77",
       [](ProcessHarness& h) {
         // Only exit code 78 turns the refusal line into refusedBeforeAdmission; 77 is reported as
         // a plain exit.
         h.server->write(refusalLine(h.command));
         h.server->exit(Termination{true, 77});
       },
       {"failed EXIT", "ended exited(77)"},
       "TB-START-EXIT-M0-L0-X77",
       {"launch"}},
      {"refusal line, then killed by a signal",
       [](ProcessHarness& h) {
         // A signal death after the refusal line is likewise a plain exited end.
         h.server->write(refusalLine(h.command));
         h.server->exit(killedByTerm);
       },
       {"failed EXIT", "ended exited(-15)"},
       "TB-START-EXIT-M0-L0-X-15",
       {"launch"}},
      {"refusal line and exit 78 with more bytes after the line",
       [](ProcessHarness& h) {
         // One byte after the refusal line leaves the output matching no line, so the failure kind
         // is RECEIPT rather than EXIT and the refusal is unproven.
         h.server->write(refusalLine(h.command) + "x");
         h.server->exit(exitedWith78);
       },
       {"failed RECEIPT", "ended exited(78)"},
       "TB-START-RECEIPT-M0-L0-X78",
       {"launch"}},
      {"refusal line and exit 78 while a grandchild keeps the output open",
       [](ProcessHarness& h) {
         h.server->write(refusalLine(h.command));
         // With closeStreams false the output stays open after the exit, so the refusal line never
         // gets its end of output and exit 78 is reported only as exited(78).
         h.server->exit(exitedWith78, false);
       },
       {"failed EXIT", "ended exited(78)"},
       "TB-START-EXIT-M0-L0-X78",
       {"launch"}},
      {"server ends by itself after readiness",
       [](ProcessHarness& h) {
         // Once readiness is reported, a later exit only produces the end, yet a reference with
         // kind EXIT is still recorded.
         h.server->write(readinessLine(h.command));
         h.server->closeOutput();
         h.settle();
         h.server->exit(exitedWith1);
       },
       {"ready http://127.0.0.1:5059/", "ended exited(1)"},
       "TB-START-EXIT-M0-L0-X1",
       {"launch"}},
      {"end seen without its status",
       [](ProcessHarness& h) { h.server->endUnobserved(); },
       {"failed EXIT", "ended unproven"},
       "TB-START-EXIT-M0-L0",
       {"launch"}},
  };
  // Each case gets a fresh loop and harness, so no state carries across cases; the fixture's own
  // harness is unused here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualLoop caseLoop;
    ProcessHarness h(caseLoop);
    h.beginLaunched();
    c.play(h);
    h.settle();
    EXPECT_EQ(h.events, c.events);
    EXPECT_EQ(h.reference(), c.reference);
    EXPECT_EQ(h.server->log(), c.serverLog);
    // Whatever the outcome, interrupted or not, no termination handler may be left installed on
    // the server.
    EXPECT_FALSE(h.server->handlerInstalled());
  }
}

TEST_F(ReleaseApplicationProcessTest, NoEndOfOutputWithin15SecondsFailsTheStartAndInterrupts) {
  struct Case {
    const char* name;
    std::function<void(ProcessHarness&)> play;
  } const cases[] = {
      {"nothing written", [](ProcessHarness&) {}},
      {"readiness line, output kept open",
       [](ProcessHarness& h) { h.server->write(readinessLine(h.command)); }},
      {"refusal line and end of output, server keeps running",
       [](ProcessHarness& h) {
         h.server->write(refusalLine(h.command));
         h.server->closeOutput();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualLoop caseLoop;
    ProcessHarness h(caseLoop);
    h.beginLaunched();
    c.play(h);
    h.settle();
    // After 14 999 ms nothing has happened; the next millisecond reaches the 15 000 ms deadline,
    // which the reference records as M15000.
    caseLoop.advance(ManualLoop::milliseconds(14'999));
    EXPECT_EQ(h.events, Log{});
    caseLoop.advance(ManualLoop::milliseconds(1));
    h.settle();
    EXPECT_EQ(h.events, (Log{"failed DEADLINE", "ended exited(-2)"}));
    EXPECT_EQ(h.reference(), "TB-START-DEADLINE-M15000-L0-X-2");
    EXPECT_EQ(h.server->log(), (Log{"launch", "INT"}));
  }
}

TEST_F(ReleaseApplicationProcessTest, AFailedLaunchEndsUnprovenUnlessAServerWasLeftRunning) {
  server.launchFails = true;
  harness.begin();
  harness.settle();
  // When no server is left running, the end is unproven and the reference has neither an L nor an
  // X part.
  EXPECT_EQ(events, (Log{"failed LAUNCH", "ended unproven"}));
  EXPECT_EQ(harness.reference(), "TB-START-LAUNCH-M0");
  EXPECT_EQ(server.log(), (Log{"launch"}));
  EXPECT_FALSE(server.handlerInstalled());

  ManualLoop otherLoop;
  ProcessHarness leftRunning(otherLoop);
  leftRunning.server->launchFails = true;
  leftRunning.server->leavesServerRunning = true;
  leftRunning.begin();
  leftRunning.settle();
  // A server left behind by a failed launch is interrupted, and its -2 status joins the reference
  // as X-2.
  EXPECT_EQ(leftRunning.events, (Log{"failed LAUNCH", "ended exited(-2)"}));
  EXPECT_EQ(leftRunning.reference(), "TB-START-LAUNCH-M0-X-2");
  EXPECT_EQ(leftRunning.server->log(), (Log{"launch", "INT"}));
}

TEST_F(ReleaseApplicationProcessTest, StopBeforeTheLaunchRunsWithdrawsItAndNothingIsSpawned) {
  harness.begin();
  // stop comes while the launch is still queued. The completion is reported inside stop, and the
  // notStarted end follows only once the loop runs.
  harness.process->stop();
  EXPECT_EQ(events, (Log{"failed CANCELLED"})) << "a pending start ends inside stop";
  harness.settle();
  EXPECT_EQ(events, (Log{"failed CANCELLED", "ended notStarted"}));
  EXPECT_EQ(harness.reference(), "TB-START-CANCELLED-M0");
  EXPECT_FALSE(server.launched());
  EXPECT_EQ(server.log(), Log{});
  EXPECT_FALSE(server.handlerInstalled());
}

TEST_F(ReleaseApplicationProcessTest, StopAfterTheSpawnInterruptsOnceAndRecordsTheExitStatus) {
  harness.beginLaunched();
  harness.process->stop();
  // The second stop does nothing more: the server log shows a single INT.
  harness.process->stop();
  EXPECT_EQ(events, (Log{"failed CANCELLED"}));
  harness.settle();
  EXPECT_EQ(server.log(), (Log{"launch", "INT"}));
  EXPECT_EQ(events, (Log{"failed CANCELLED", "ended exited(-2)"}));
  EXPECT_EQ(harness.reference(), "TB-START-CANCELLED-M0-L0-X-2");
}

TEST_F(ReleaseApplicationProcessTest, StopBeforeBeginMeansNoServerAndNoEnd) {
  // A stop before begin makes begin fail at once with CANCELLED and never report an end, even
  // after 20 s; unlike a stop after begin, no reference is recorded.
  harness.process->stop();
  harness.begin();
  EXPECT_EQ(events, (Log{"failed CANCELLED"}));
  harness.settle();
  loop.advance(ManualLoop::seconds(20));
  EXPECT_EQ(events, (Log{"failed CANCELLED"}));
  EXPECT_EQ(harness.reference(), "none");
  EXPECT_FALSE(server.launched());
}

TEST_F(ReleaseApplicationProcessTest, ASecondBeginIsRefusedInsideTheCallAndLeavesTheFirstAlone) {
  harness.beginLaunched();
  Log second;
  harness.process->begin(
      [&second](ReleaseApplicationProcess::Result result) {
        second.push_back(result ? "ready" : "failed " + result.error().supportCode());
      },
      [&second](ApplicationProcessEnd) { second.push_back("ended"); });
  // The second caller is answered with CANCELLED inside the call and never hears an end, while the
  // first start goes on untouched.
  EXPECT_EQ(second, (Log{"failed CANCELLED"}));
  EXPECT_EQ(harness.reference(), "none");

  server.write(readinessLine(command));
  server.closeOutput();
  harness.settle();
  server.exit(exitedWith0);
  harness.settle();
  EXPECT_EQ(events, (Log{"ready http://127.0.0.1:5059/", "ended exited(0)"}));
  EXPECT_EQ(second, (Log{"failed CANCELLED"}));
  EXPECT_EQ(server.log(), (Log{"launch"}));
}

// When the end of output and the exit come close together, whichever the queue handles first
// decides the start.
TEST_F(ReleaseApplicationProcessTest, EndOfOutputAgainstExitTheFirstHandledDecides) {
  struct Case {
    const char* name;
    bool wholeLine;
    bool outputFirst;
    Log events;
    std::string reference;
  } const cases[] = {
      {"readiness line, end of output first", true, true,
       Log{"ready http://127.0.0.1:5059/", "ended exited(0)"}, "TB-START-EXIT-M0-L0-X0"},
      {"readiness line, exit first", true, false, Log{"failed EXIT", "ended exited(0)"},
       "TB-START-EXIT-M0-L0-X0"},
      {"partial line, end of output first", false, true, Log{"failed RECEIPT", "ended exited(-2)"},
       "TB-START-RECEIPT-M0-L0-X-2"},
      {"partial line, exit first", false, false, Log{"failed EXIT", "ended exited(0)"},
       "TB-START-EXIT-M0-L0-X0"},
  };
  // When the exit is handled first, the start fails EXIT with the exit's status 0. When the end of
  // output wins, a whole line admits the server, and a partial line fails RECEIPT and interrupts
  // it, so its end is the interrupt's -2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualLoop caseLoop;
    ProcessHarness h(caseLoop);
    h.beginLaunched();
    const std::string line = readinessLine(h.command);
    // The partial case writes only 50 of the line's bytes, so no line feed is ever seen.
    h.server->write(c.wholeLine ? line : line.substr(0, 50));
    h.settle();
    h.server->closeOutput();
    if (c.outputFirst) {
      // Settling here lets the end of output be read and judged before exit() queues the
      // termination handling.
      h.settle();
      h.server->exit(exitedWith0);
    } else {
      // The exit handling is queued before the read source is polled again.
      h.server->exit(exitedWith0);
    }
    h.settle();
    EXPECT_EQ(h.events, c.events);
    EXPECT_EQ(h.reference(), c.reference);
  }
}

TEST_F(ReleaseApplicationProcessTest, LaunchTimeReachesAReferenceRecordedBeforeTheSpawnReturned) {
  harness.begin();
  // The clock stalls 40 ms before the launch runs, which becomes the launch time L40; 2 ms more
  // pass before stop, 42 ms after begin in all, hence M42.
  loop.stall(ManualLoop::milliseconds(40));
  // The launch runs and submits its launch time; the stop comes before that turn.
  ASSERT_TRUE(loop.runOne());
  ASSERT_TRUE(server.launched());
  loop.stall(ManualLoop::milliseconds(2));
  harness.process->stop();
  // At stop the launch time has not been delivered yet, so the reference holds only M42; settling
  // later adds L40 and the interrupted server's status -2 to that same reference.
  EXPECT_EQ(harness.reference(), "TB-START-CANCELLED-M42");
  harness.settle();
  EXPECT_EQ(harness.reference(), "TB-START-CANCELLED-M42-L40-X-2");
  EXPECT_EQ(events, (Log{"failed CANCELLED", "ended exited(-2)"}));
}

TEST_F(ReleaseApplicationProcessTest, ReleasingTheObjectNeitherStopsNorStopsWatchingTheServer) {
  harness.beginLaunched();
  std::weak_ptr<ReleaseApplicationProcess> watched = harness.process;
  // Dropping the last outside pointer neither stops nor interrupts the server; the object's
  // callbacks still fire afterwards.
  harness.process.reset();
  harness.settle();
  EXPECT_FALSE(watched.expired()) << "the running server's watch keeps the object";
  server.write(readinessLine(command));
  server.closeOutput();
  harness.settle();
  server.exit(exitedWith0);
  harness.settle();
  EXPECT_EQ(events, (Log{"ready http://127.0.0.1:5059/", "ended exited(0)"}));
  EXPECT_EQ(server.log(), (Log{"launch"}));
  EXPECT_TRUE(watched.expired()) << "nothing holds the object once the end is reported";
}

TEST_F(ReleaseApplicationProcessTest, OneReadTakesAtMost161BytesOfTheServersOutput) {
  // A server that writes on after its line: the first read already holds more than the line, so
  // it is the only read, and what it left in the pipe shows its size. The server keeps its output
  // open (it ignores the interrupt) so the pipe can be looked at afterwards.
  server.endOnInterrupt = std::nullopt;
  harness.beginLaunched();
  const std::string output = readinessLine(command) + std::string(400, 'x');
  ASSERT_TRUE(server.write(output));
  // Before any settling, everything written is still in the pipe.
  ASSERT_EQ(server.unread(), output.size());
  harness.settle();
  // The start fails RECEIPT, but no end is reported, because this server ignores the interrupt.
  EXPECT_EQ(events, (Log{"failed RECEIPT"}));
  // The single read took exactly 161 bytes; everything after them is left unread.
  EXPECT_EQ(server.unread(), output.size() - 161);
  // Ending the server lets the loop release the process and its watch before the test finishes.
  server.exit(exitedWith0);
  harness.settle();
}

TEST_F(ReleaseApplicationProcessTest, AServerThatIgnoresTheInterruptIsNeverReportedEnded) {
  server.endOnInterrupt = std::nullopt;
  harness.beginLaunched();
  server.write(readinessLine(command));
  server.closeOutput();
  harness.settle();
  harness.process->stop();
  harness.settle();
  // Sixty seconds after the stop, the log still shows one INT and no end is reported: the object
  // never sends a stronger signal.
  loop.advance(ManualLoop::seconds(60));
  EXPECT_EQ(server.log(), (Log{"launch", "INT"})) << "one interrupt, and nothing stronger";
  EXPECT_EQ(events, (Log{"ready http://127.0.0.1:5059/"}));
  std::weak_ptr<ReleaseApplicationProcess> watched = harness.process;
  harness.process.reset();
  // While the server runs, its watch keeps the object alive without any outside owner.
  EXPECT_FALSE(watched.expired());
  EXPECT_TRUE(server.running());
  // The test ends the server so the loop can let go of everything.
  server.exit(exitedWith0);
  harness.settle();
  EXPECT_EQ(events, (Log{"ready http://127.0.0.1:5059/", "ended exited(0)"}));
}

TEST(ReleaseApplicationProcessDeathTest, BeginAndStopOffTheMainThreadStopTheProgram) {
  // The threadsafe style re-runs the test binary for each death check, which matters here because
  // the checks start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // begin and stop called off the main thread must end the program with a message naming the
  // method.
  EXPECT_DEATH(
      {
        ManualLoop loop;
        auto process = *ReleaseApplicationProcess::create(loop, serverCommand(port),
                                                          std::make_shared<FakeServer>()->task());
        std::thread([&] { process->begin([](auto) {}, [](auto) {}); }).join();
      },
      "ReleaseApplicationProcess::begin");
  EXPECT_DEATH(
      {
        ManualLoop loop;
        auto process = *ReleaseApplicationProcess::create(loop, serverCommand(port),
                                                          std::make_shared<FakeServer>()->task());
        std::thread([&] { process->stop(); }).join();
      },
      "ReleaseApplicationProcess::stop");
}

} // namespace
} // namespace tb
