/*
 * Drives SingleProcessOwner against a FakeChild on a ManualLoop, whose virtual clock lets each
 * test step time in 20 ms ticks and then inspect both what the owner did to the child (its log of
 * starts, writes, signals and closes) and what the owner reported back. A Harness wraps one owner
 * and records every callback in an event log, checking that each one arrives on the main thread.
 * The tests cover refused calls that must answer inside the call exactly once, the stop's
 * escalation from end of input to SIGTERM, SIGKILL and a give-up, bounds on output and replies,
 * binding of the first reply to a session, and the quiescence check that rests on the final
 * cleanup proof. The last test repeats the flow through the setup wire's JSON lines.
 */
#include "helpers/SingleProcessOwner.h"

#include "helpers/SetupHelperOwner.h"
#include "helpers/SetupProcessWire.h"

#include "platform/MainThread.h"
#include "support/FakeChild.h"
#include "support/ManualLoop.h"
#include "support/WordWire.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tb {

// Lets gtest print a proof in failure messages; it is declared in namespace tb so gtest can find
// it by argument-dependent lookup.
static void PrintTo(const SetupCleanupProof& proof, std::ostream* out) {
  *out << "{helperExited " << proof.helperExited << ", ownedProcessesAbsent "
       << proof.ownedProcessesAbsent << ", transportClosed " << proof.transportClosed
       << ", exitStatus ";
  // An empty optional status prints as none.
  if (proof.exitStatus)
    *out << *proof.exitStatus;
  else
    *out << "none";
  *out << ", forcedStop " << proof.forcedStop << "}";
}

namespace {

using Log = std::vector<std::string>;
using Wire = WordWire<4, 16>;

// Converts milliseconds to the loop's Duration. Most steps below are multiples of 20 ms, the
// owner's polling tick, as the 50 polls counted per second after the give-up show.
constexpr Duration ms(std::int64_t n) {
  return ManualLoop::milliseconds(n);
}

// The proof that refused stops and unprovable runs report; tests compare whole proofs against it.
const SetupCleanupProof unknownProof = SetupCleanupProof::unknown();

// Builds the proof of a reaped helper: exited and closed, with the given exit status, whether the
// stop was forced, and whether its owned processes are absent (false for a run that never bound).
SetupCleanupProof reaped(std::int32_t status, bool forced, bool owned = true) {
  return SetupCleanupProof(true, owned, true, status, forced);
}

// Fixes the directories and key so that a case varies only the application path; the
// runs-without-a-child test shows that a path without the .app suffix is refused before any start.
SetupSingleLaunch launchAt(const std::string& app) {
  return SetupSingleLaunch(Url::fileWithPath(app), Url::fileWithPath("/home/user/RuntimeHome"),
                           Url::fileWithPath("/run/user/1000/Tallowbrook"),
                           Url::fileWithPath("/home/user/Control"),
                           "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
}

SetupSingleLaunch validLaunch() {
  return launchAt("/Applications/Tallowbrook.app");
}

// Linear search of a log for an exact entry.
bool contains(const Log& log, const std::string& entry) {
  return std::find(log.begin(), log.end(), entry) != log.end();
}

// One owner over a fake child, with everything its callbacks report gathered in `events`:
// "reply <word>", "channelFailed", "exited", "failed" (a send's failure) and "proof".
template <typename W = Wire> class Harness {
public:
  using Owner = SingleProcessOwner<W>;

  // Members are initialised in declaration order, so child exists before owner is created from
  // child->process(); putting owner's field before child's would dereference an empty pointer.
  explicit Harness(ManualLoop& loop, SetupSingleLaunch launch = validLaunch())
      : loop(loop), child(std::make_shared<FakeChild>()),
        owner(Owner::create(loop, std::move(launch), child->process())) {}

  // Each event kind becomes one log entry; a reply is recorded with its decoded word, so tests can
  // compare both order and content.
  typename Owner::Receive receiver() {
    return [this](SingleHelperEvent<std::string> event) {
      EXPECT_TRUE(onMainThread());
      switch (event.kind()) {
      case SingleHelperEvent<std::string>::Kind::reply:
        events.push_back("reply " + *event.replyValue());
        break;
      case SingleHelperEvent<std::string>::Kind::channelFailed:
        events.push_back("channelFailed");
        break;
      case SingleHelperEvent<std::string>::Kind::exited:
        events.push_back("exited");
        break;
      }
    };
  }

  // Begins the run with the recording receiver; the child's start happens only once the loop runs.
  void begin() { owner->begin(receiver()); }

  // Only a failure calls back, logged as "failed"; a successful send has no callback, so tests
  // check the child's input instead.
  void send(std::string word) {
    owner->send(std::move(word), [this] {
      EXPECT_TRUE(onMainThread());
      events.push_back("failed");
    });
  }

  // Stores the proof and counts completions, so tests can show the completion fires once even when
  // more stops are asked for.
  void stop(SetupStopMode mode) {
    owner->stop(mode, [this](SetupCleanupProof given) {
      EXPECT_TRUE(onMainThread());
      events.push_back("proof");
      proof = given;
      ++completions;
    });
  }

  // Returns the owner's quiescence answer for a session and requires that answer to come only
  // after the call returns and the loop has run; an unanswered check returns an empty optional.
  std::optional<bool> quiescent(std::string session) {
    std::optional<bool> answer;
    owner->checkQuiescent(std::move(session), [&answer](bool value) {
      EXPECT_TRUE(onMainThread());
      answer = value;
    });
    EXPECT_FALSE(answer.has_value()) << "answered inside the call";
    loop.runUntilIdle();
    return answer;
  }

  // Begins, lets the helper bind the run with `first` and delivers it.
  void beginBound(const std::string& first = "ready") {
    begin();
    // runUntilIdle lets the queued start happen before any output is written; the 20 ms advance is
    // the one tick in which the owner reads and delivers the line.
    loop.runUntilIdle();
    child->writeOutput(first + "\n");
    loop.advance(ms(20));
  }

  ManualLoop& loop;
  std::shared_ptr<FakeChild> child;
  std::shared_ptr<Owner> owner;
  Log events;
  std::optional<SetupCleanupProof> proof;
  int completions = 0;
};

TEST(SingleProcessOwner, RunsBoundHelperToACleanProofAndStopsPolling) {
  ManualLoop loop;
  Harness run(loop);
  run.beginBound();
  EXPECT_EQ(run.events, (Log{"reply ready"}));
  run.send("hello");
  loop.advance(ms(20));
  // The whole line, with its newline, reaches the child within one tick.
  EXPECT_EQ(run.child->input(), "hello\n");

  // A default FakeChild exits with status 0 once its input ends, so a finish stop yields an
  // unforced proof with status 0 and no signals.
  run.stop(SetupStopMode::finish);
  loop.advance(ms(100));
  EXPECT_EQ(run.events, (Log{"reply ready", "exited", "proof"}));
  EXPECT_EQ(run.proof, reaped(0, false));
  EXPECT_TRUE(run.proof->clean());
  // Finish ends the input, and the transport is closed only after the exit is seen.
  EXPECT_EQ(run.child->log(), (Log{"start", "write hello\n", "endInput", "closeTransport"}));
  // No child call may follow the close of the transport.
  EXPECT_EQ(run.child->callsAfterClose(), 0u);
  EXPECT_TRUE(loop.idle()) << "the timer still polls after the final close";
}

TEST(SingleProcessOwner, RefusesInsideTheCallExactlyOnce) {
  struct Case {
    const char* name;
    std::function<void(Harness<>&)> setup;
    // Makes the refused call and counts its callback in `calls`.
    std::function<void(Harness<>&, int& calls)> refused;
    std::string written;
  };
  // A refused begin is answered with a single channelFailed event, never with any other kind.
  auto beginRefused = [](Harness<>& run, int& calls) {
    run.owner->begin([&calls](SingleHelperEvent<std::string> event) {
      EXPECT_EQ(event.kind(), SingleHelperEvent<std::string>::Kind::channelFailed);
      ++calls;
    });
  };
  // Builds a refusal step for a given word; the owner must call that send's failure callback.
  auto sendRefused = [](std::string word) {
    return [word](Harness<>& run, int& calls) { run.owner->send(word, [&calls] { ++calls; }); };
  };
  auto begun = [](Harness<>& run) { run.beginBound(); };
  auto begunAndStopped = [](Harness<>& run) {
    run.beginBound();
    run.stop(SetupStopMode::finish);
  };
  const Case cases[] = {
      {"second begin", begun, beginRefused, ""},
      {"begin after a stop of a never-begun owner",
       [](Harness<>& run) { run.stop(SetupStopMode::finish); }, beginRefused, ""},
      {"begin after a stop", begunAndStopped, beginRefused, ""},
      {"send before begin", [](Harness<>&) {}, sendRefused("hello"), ""},
      {"send after stop", begunAndStopped, sendRefused("hello"), ""},
      {"send while the previous one is outstanding",
       [](Harness<>& run) {
         run.beginBound();
         run.send("first");
       },
       sendRefused("second"), "first\n"},
      {"send of a request that does not encode", begun, sendRefused("two words"), ""},
      {"second stop", begunAndStopped,
       [](Harness<>& run, int& calls) {
         // A second stop answers with the unknown proof, not with the first stop's proof.
         run.owner->stop(SetupStopMode::abort, [&calls](SetupCleanupProof proof) {
           EXPECT_EQ(proof, unknownProof);
           ++calls;
         });
       },
       ""},
  };
  // Each setup leaves the owner in a state where the next call must be refused: its callback runs
  // before the call returns and never again in the following five seconds, and only the line named
  // in written reaches the child.
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ManualLoop loop;
    Harness run(loop);
    test.setup(run);
    int calls = 0;
    test.refused(run, calls);
    EXPECT_EQ(calls, 1) << "not answered inside the call";
    loop.advance(ManualLoop::seconds(5));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(run.child->input(), test.written);
  }
}

TEST(SingleProcessOwner, SecondBeginAndSecondStopLeaveTheRunAlone) {
  ManualLoop loop;
  Harness run(loop);
  run.beginBound();
  int refusedEvents = 0;
  // A refused begin gets its own single event and does not replace the first receiver, which still
  // gets later replies.
  run.owner->begin([&](SingleHelperEvent<std::string>) { ++refusedEvents; });
  run.child->writeOutput("more\n");
  loop.advance(ms(20));
  EXPECT_EQ(run.events, (Log{"reply ready", "reply more"}));

  run.stop(SetupStopMode::finish);
  std::optional<SetupCleanupProof> second;
  // The second stop is answered inside the call with the unknown proof, while the first stop still
  // completes once with the real proof.
  run.owner->stop(SetupStopMode::finish, [&](SetupCleanupProof proof) { second = proof; });
  EXPECT_EQ(second, unknownProof);
  loop.advance(ms(100));
  EXPECT_EQ(refusedEvents, 1);
  EXPECT_EQ(run.proof, reaped(0, false));
  EXPECT_EQ(run.completions, 1);
}

TEST(SingleProcessOwner, StopBeforeBeginAnswersUnknownThroughTheMainQueueAndStartsNothing) {
  ManualLoop loop;
  Harness run(loop);
  // With nothing started, the proof must still arrive through the loop rather than inside the
  // call.
  run.stop(SetupStopMode::finish);
  EXPECT_TRUE(run.events.empty()) << "answered inside the call";
  loop.runUntilIdle();
  EXPECT_EQ(run.events, (Log{"proof"}));
  EXPECT_EQ(run.proof, unknownProof);
  EXPECT_FALSE(run.child->started());
  EXPECT_FALSE(contains(run.child->log(), "start"));
  EXPECT_TRUE(loop.idle());

  // After that stop, begin is refused inside the call and the child is never started, even a
  // second later.
  run.begin();
  EXPECT_EQ(run.events, (Log{"proof", "channelFailed"}));
  loop.advance(ManualLoop::seconds(1));
  EXPECT_FALSE(run.child->started());
}

TEST(SingleProcessOwner, RunWithoutAChildFailsOnceWithTheUnknownProofAndNoTimer) {
  struct Case {
    const char* name;
    SetupSingleLaunch launch;
    bool startFails;
    Log childLog;
  };
  // An invalid launch is rejected before start, so only the transport is closed; a spawn failure
  // calls start first. Either way the owner reports channelFailed from the loop and leaves no
  // timer, and a later abort answers with the unknown proof and sends no signals.
  const Case cases[] = {
      {"invalid launch values", launchAt("/Applications/Tallowbrook"), false, {"closeTransport"}},
      {"spawn failure", validLaunch(), true, {"start", "closeTransport"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ManualLoop loop;
    Harness run(loop, test.launch);
    run.child->startFails = test.startFails;
    run.begin();
    EXPECT_TRUE(run.events.empty());
    loop.runUntilIdle();
    EXPECT_EQ(run.events, (Log{"channelFailed"}));
    EXPECT_TRUE(loop.idle()) << "a timer polls a run without a child";

    run.stop(SetupStopMode::abort);
    loop.runUntilIdle();
    EXPECT_EQ(run.events, (Log{"channelFailed", "proof"}));
    EXPECT_EQ(run.proof, unknownProof);
    EXPECT_EQ(run.child->log(), test.childLog);
  }
}

// Times count from the stop, which is requested 100 ms into a bound run, between two ticks.
TEST(SingleProcessOwner, EscalatesOnTheStopsClock) {
  // A time after the stop, with the child's log and whether the proof has arrived at that time.
  struct Checkpoint {
    int msAfterStop;
    Log childLog;
    bool proofArrived;
    // Done just before the loop moves on to this checkpoint.
    std::function<void(FakeChild&)> before = {};
  };
  struct Case {
    const char* name;
    SetupStopMode mode;
    std::function<void(FakeChild&)> configure;
    std::vector<Checkpoint> checkpoints;
    Log events;
    SetupCleanupProof proof;
  };
  // Child logs at each stage of the escalation; closeTransport is appended once the helper has
  // been reaped.
  const Log stopped{"start", "endInput"};
  const Log termed{"start", "endInput", "TERM"};
  const Log killed{"start", "endInput", "TERM", "KILL"};
  auto plus = [](Log log, const std::string& entry) {
    log.push_back(entry);
    return log;
  };
  // keepsRunning stops the child from exiting when its input ends, which forces the SIGTERM stage;
  // ignoresTerm also makes SIGKILL necessary.
  auto keepsRunning = [](FakeChild& child) { child.exitOnEndOfInput.reset(); };
  auto ignoresTerm = [](FakeChild& child) {
    child.exitOnEndOfInput.reset();
    child.ignoresTerm = true;
  };
  // Finish mode waits 1 s before SIGTERM and 2 s before SIGKILL and gives up at 4 s; abort sends
  // SIGTERM at 0 ms but still waits until 2 s for SIGKILL. The transport closes 40 ms, two ticks,
  // after the signal that ends the helper, and a signalled helper's status is the negated signal
  // number, -15 or -9. With output held open, no exit ends the run, so at 4 s the owner gives up
  // with the unknown proof and no exited event.
  const Case cases[] = {
      {"finish: ends on the end of its input",
       SetupStopMode::finish,
       [](FakeChild&) {},
       {{0, stopped, false}, {40, plus(stopped, "closeTransport"), true}},
       {"reply ready", "exited", "proof"},
       reaped(0, false)},
      {"finish: SIGTERM at 1 s",
       SetupStopMode::finish,
       keepsRunning,
       {{999, stopped, false}, {1000, termed, false}, {1040, plus(termed, "closeTransport"), true}},
       {"reply ready", "exited", "proof"},
       reaped(-15, true)},
      {"finish: SIGKILL at 2 s for a helper that ignores SIGTERM",
       SetupStopMode::finish,
       ignoresTerm,
       {{1000, termed, false},
        {1999, termed, false},
        {2000, killed, false},
        {2040, plus(killed, "closeTransport"), true}},
       {"reply ready", "exited", "proof"},
       reaped(-9, true)},
      {"finish: gives up at 4 s while a process it started holds the output",
       SetupStopMode::finish,
       [](FakeChild& child) {
         child.exitOnEndOfInput.reset();
         child.ignoresTerm = true;
         child.outputHeldOpen = true;
       },
       {{2000, killed, false},
        {3999, killed, false},
        {4000, plus(plus(killed, "closeTransport"), "closeTransport"), true}},
       {"reply ready", "proof"},
       unknownProof},
      {"abort: SIGTERM at once",
       SetupStopMode::abort,
       keepsRunning,
       {{0, termed, false}, {40, plus(termed, "closeTransport"), true}},
       {"reply ready", "exited", "proof"},
       reaped(-15, true)},
      {"abort: SIGKILL still at 2 s",
       SetupStopMode::abort,
       ignoresTerm,
       {{0, termed, false}, {1999, termed, false}, {2000, killed, false}},
       {"reply ready", "exited", "proof"},
       reaped(-9, true)},
      {"a failure during a finish stop signals at once but keeps the first clock",
       SetupStopMode::finish,
       ignoresTerm,
       {{499, stopped, false},
        {500, termed, false, [](FakeChild& child) { child.writeError("!"); }},
        {1999, termed, false},
        {2000, killed, false},
        {2040, plus(killed, "closeTransport"), true}},
       {"reply ready", "channelFailed", "exited", "proof"},
       reaped(-9, true)},
  };
  // In the last case a byte on the error pipe at 500 ms sends SIGTERM at once, yet SIGKILL still
  // comes at 2000 ms after the stop, not at 2500 ms as a new abort clock would give.
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ManualLoop loop;
    Harness run(loop);
    run.beginBound();
    test.configure(*run.child);
    loop.advance(ms(80));
    // stopAt anchors every checkpoint of the case.
    const auto stopAt = loop.elapsed();
    run.stop(test.mode);
    loop.runUntilIdle();
    for (const Checkpoint& checkpoint : test.checkpoints) {
      SCOPED_TRACE(testing::Message() << checkpoint.msAfterStop << " ms after the stop");
      // Runs before the advance, so the owner sees its effect during that interval.
      if (checkpoint.before)
        checkpoint.before(*run.child);
      // Advances to an absolute offset from the stop rather than by a fixed step, so from 999 to
      // 1000 moves a single millisecond.
      loop.advance(stopAt + ms(checkpoint.msAfterStop) - loop.elapsed());
      EXPECT_EQ(run.child->log(), checkpoint.childLog);
      EXPECT_EQ(run.proof.has_value(), checkpoint.proofArrived);
    }
    // One more second shows that nothing else happens and that no timer is left.
    loop.advance(ManualLoop::seconds(1));
    EXPECT_EQ(run.events, test.events);
    EXPECT_EQ(run.proof, test.proof);
    EXPECT_EQ(run.completions, 1);
    EXPECT_TRUE(loop.idle());
  }
}

TEST(SingleProcessOwner, KeepsPollingAfterTheGiveUpAndALateReapCannotUpgradeUnknown) {
  ManualLoop loop;
  Harness run(loop);
  run.beginBound("alpha");
  // The child ignores every signal and never exits on its own, so the stop can only end in the 4 s
  // give-up.
  run.child->exitOnEndOfInput.reset();
  run.child->ignoresTerm = true;
  run.child->ignoresKill = true;
  run.stop(SetupStopMode::finish);
  loop.advance(ManualLoop::seconds(4));
  EXPECT_EQ(run.proof, unknownProof);
  EXPECT_EQ(run.child->log(), (Log{"start", "endInput", "TERM", "KILL", "closeTransport"}));

  // The give-up reports unknown but keeps polling for the child: one second at a 20 ms tick is 50
  // polls.
  const auto polls = run.child->polls();
  loop.advance(ManualLoop::seconds(1));
  EXPECT_EQ(run.child->polls(), polls + 50);
  EXPECT_FALSE(loop.idle());

  // A late exit is reaped and closes the second transport, which stops the timer; the proof
  // already given stays unknown, and no exited event or second completion follows.
  run.child->exit(-9);
  loop.advance(ms(20));
  EXPECT_EQ(run.child->log(),
            (Log{"start", "endInput", "TERM", "KILL", "closeTransport", "closeTransport"}));
  EXPECT_TRUE(loop.idle());
  EXPECT_EQ(run.events, (Log{"reply alpha", "proof"}));
  EXPECT_EQ(run.proof, unknownProof);
  EXPECT_EQ(run.completions, 1);
  // The unknown proof never makes the session quiescent.
  EXPECT_EQ(run.quiescent("alpha"), false);
  EXPECT_EQ(run.child->callsAfterClose(), 0u);
}

TEST(SingleProcessOwner, BoundsOutputAndRepliesAndDeliversRepliesAheadOfTheFailure) {
  using Small = WordWire<3, 4>; // 12 bytes of output at most
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::function<void(FakeChild&)> then;
    Log events;
    // A failure aborts the run, so SIGTERM goes out at once to a helper not yet reaped.
    bool terminated;
  };
  auto nothing = [](FakeChild&) {};
  // With at most three replies of at most four bytes each (the newline included), 12 bytes pass,
  // but a 13th fails the chunk before any of it is decoded, a fourth reply fails the run after the
  // first three are delivered, and four bytes without a newline exceed the frame. A rejected chunk
  // delivers none of its lines, and replies already decoded arrive before channelFailed.
  const Case cases[] = {
      {"output exactly at the bound",
       {"abc\nabc\nab", "c\n"},
       nothing,
       {"reply abc", "reply abc", "reply abc"},
       false},
      {"one byte beyond the bound fails before the chunk is decoded",
       {"abc\nabc\nab", "c\nx"},
       nothing,
       {"reply abc", "reply abc", "channelFailed", "exited"},
       true},
      {"the reply beyond the limit fails the run after the allowed ones",
       {"a\nb\nc\nd\n"},
       nothing,
       {"reply a", "reply b", "reply c", "channelFailed", "exited"},
       true},
      {"a chunk the wire rejects yields no reply at all",
       {"a\ngarbage\n"},
       nothing,
       {"channelFailed", "exited"},
       true},
      {"a first reply that does not bind",
       {"bad\nb\n"},
       nothing,
       {"channelFailed", "exited"},
       true},
      {"a line longer than the frame",
       {"a\n", "abcd"},
       nothing,
       {"reply a", "channelFailed", "exited"},
       true},
      {"a byte on the error pipe",
       {"a\n"},
       [](FakeChild& child) { child.writeError("x"); },
       {"reply a", "channelFailed", "exited"},
       true},
      {"a failed read of standard output",
       {"a\n"},
       [](FakeChild& child) { child.failNextOutputRead(); },
       {"reply a", "channelFailed", "exited"},
       true},
      {"a failed read of the error pipe",
       {"a\n"},
       [](FakeChild& child) { child.failNextErrorRead(); },
       {"reply a", "channelFailed", "exited"},
       true},
      {"a partial line when the helper has ended",
       {"a\n", "b"},
       [](FakeChild& child) { child.exit(0); },
       {"reply a", "channelFailed", "exited"},
       false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ManualLoop loop;
    Harness<Small> run(loop);
    run.begin();
    loop.runUntilIdle();
    for (const std::string& chunk : test.chunks) {
      run.child->writeOutput(chunk);
      loop.advance(ms(20));
    }
    test.then(*run.child);
    loop.advance(ms(200));
    EXPECT_EQ(run.events, test.events);
    // A failure aborts a live helper with SIGTERM; a helper that already exited is not signalled.
    EXPECT_EQ(contains(run.child->log(), "TERM"), test.terminated);

    run.stop(SetupStopMode::finish);
    loop.advance(ms(200));
    ASSERT_TRUE(run.proof.has_value());
    // forcedStop follows whether the run failed: failed runs were aborted, while the others end on
    // their own input.
    EXPECT_EQ(run.proof->forcedStop, contains(test.events, "channelFailed"));
    // The proof is always the last event.
    EXPECT_EQ(run.events.back(), "proof");
  }
}

// A run that failed before its first reply was bound stays unbound for good: nothing the helper,
// or anything sharing its output, writes later binds it or reaches the session, even while the
// helper ignores SIGTERM and lives until SIGKILL. A stop without a failure does not prevent a late
// first reply from binding.
TEST(SingleProcessOwner, NothingReadAfterAFailureBeforeTheFirstReplyBindsTheRun) {
  struct Case {
    const char* name;
    std::function<void(FakeChild&)> first;
    // Written a tick apart after the stop was asked for.
    std::vector<std::string> later;
    Log events;
    bool bound;
  };
  const Case cases[] = {
      {"a refused first reply, then a valid one in a later chunk",
       [](FakeChild& child) { child.writeOutput("bad\n"); },
       {"ready\n"},
       {"channelFailed", "exited", "proof"},
       false},
      {"a refused first reply, then a valid one begun in the same chunk",
       [](FakeChild& child) { child.writeOutput("bad\nrea"); },
       {"dy\n"},
       {"channelFailed", "exited", "proof"},
       false},
      {"a byte on the error pipe, then a valid first reply",
       [](FakeChild& child) { child.writeError("x"); },
       {"ready\n"},
       {"channelFailed", "exited", "proof"},
       false},
      {"no failure: a first reply after the stop binds",
       [](FakeChild&) {},
       {"ready\n"},
       {"reply ready", "exited", "proof"},
       true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ManualLoop loop;
    Harness run(loop);
    // The helper ignores SIGTERM and keeps running after its input ends, so it lives until SIGKILL
    // 2 s into the stop and later output can still be read.
    run.child->exitOnEndOfInput.reset();
    run.child->ignoresTerm = true;
    run.begin();
    loop.runUntilIdle();
    test.first(*run.child);
    loop.advance(ms(20));
    run.stop(SetupStopMode::finish);
    for (const std::string& chunk : test.later) {
      run.child->writeOutput(chunk);
      loop.advance(ms(20));
    }
    // SIGKILL 2 s after the stop began.
    loop.advance(ms(2500));
    ASSERT_TRUE(contains(run.child->log(), "KILL"));
    EXPECT_EQ(run.events, test.events);
    ASSERT_TRUE(run.proof.has_value());
    // Only a bound run proves its owned processes absent, and only then is its session quiescent.
    EXPECT_EQ(run.proof->ownedProcessesAbsent, test.bound);
    EXPECT_EQ(run.proof->absent(), test.bound);
    EXPECT_EQ(run.quiescent("ready"), test.bound);
  }
}

TEST(SingleProcessOwner, DeliversRepliesInOrderAndEveryEventBeforeTheCompletion) {
  ManualLoop loop;
  Harness run(loop);
  run.beginBound();
  run.child->exitOnEndOfInput.reset();
  // The stop is requested before the helper's last replies and its exit.
  run.stop(SetupStopMode::finish);
  loop.advance(ms(20));
  // The reply "two" is split across chunks and must be reassembled; an exit in the same tick as
  // the last chunk must not lose "three".
  run.child->writeOutput("one\ntw");
  loop.advance(ms(20));
  run.child->writeOutput("o\nthree\n");
  run.child->exit(0);
  loop.advance(ms(200));
  EXPECT_EQ(run.events,
            (Log{"reply ready", "reply one", "reply two", "reply three", "exited", "proof"}));
  EXPECT_EQ(run.proof, reaped(0, false));
}

TEST(SingleProcessOwner, HelperThatEndsByItselfIsStoppedInFinishModeAndProvenOnlyWhenBound) {
  struct Case {
    const char* name;
    std::vector<std::string> output;
    std::int32_t status;
    Log events;
    SetupCleanupProof proof;
    bool absent;
  };
  // A nonzero status still gives an absent proof for a bound run; a run that sent no reply is
  // reaped, but its owned processes are not proven absent.
  const Case cases[] = {
      {"bound, status 0",
       {"ready\n"},
       0,
       {"reply ready", "exited", "proof"},
       reaped(0, false),
       true},
      {"bound, status 3",
       {"ready\n"},
       3,
       {"reply ready", "exited", "proof"},
       reaped(3, false),
       true},
      {"no reply at all", {}, 0, {"exited", "proof"}, reaped(0, false, false), false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ManualLoop loop;
    Harness run(loop);
    run.begin();
    loop.runUntilIdle();
    for (const std::string& chunk : test.output)
      run.child->writeOutput(chunk);
    // The owner ends the input and closes the transport by itself once it sees the exit, before
    // any stop is asked for.
    run.child->exit(test.status);
    loop.advance(ms(100));
    EXPECT_EQ(run.child->log(), (Log{"start", "endInput", "closeTransport"}));
    // The stop answers from the proof already held, without touching the child.
    run.stop(SetupStopMode::abort);
    loop.runUntilIdle();
    EXPECT_EQ(run.events, test.events);
    EXPECT_EQ(run.proof, test.proof);
    EXPECT_EQ(run.proof->absent(), test.absent);
    EXPECT_EQ(run.child->log(), (Log{"start", "endInput", "closeTransport"}))
        << "a run already proven is not stopped again";
  }
}

// A helper that ends by itself closes its output a moment before waitpid sees its exit. Only
// output that ends while the helper still runs a tick later is a broken channel.
TEST(SingleProcessOwner, JudgesAnEarlyEndOfOutputOnlyAfterLookingForTheExitAgain) {
  enum class Exit { beforeTheEndIsRead, aTickAfterTheEndIsRead, never };
  struct Case {
    const char* name;
    Exit exit;
    Log events;
    SetupCleanupProof proof;
  };
  const Case cases[] = {
      {"exit seen before the end of output is read",
       Exit::beforeTheEndIsRead,
       {"reply ready", "exited", "proof"},
       reaped(0, false)},
      {"end of output read a tick before the exit is seen",
       Exit::aTickAfterTheEndIsRead,
       {"reply ready", "exited", "proof"},
       reaped(0, false)},
      {"output ends while the helper keeps running",
       Exit::never,
       {"reply ready", "channelFailed", "exited", "proof"},
       reaped(0, true)},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ManualLoop loop;
    Harness run(loop);
    run.beginBound();
    // Both pipes end at once; the owner reads the end in the next tick but must not judge it until
    // it has looked for the exit again a tick later.
    run.child->closeOutput();
    run.child->closeErrors();
    if (test.exit == Exit::beforeTheEndIsRead)
      run.child->exit(0);
    loop.advance(ms(20));
    EXPECT_FALSE(contains(run.events, "channelFailed")) << "judged before looking again";
    if (test.exit == Exit::aTickAfterTheEndIsRead)
      run.child->exit(0);
    loop.advance(ms(20));
    // Only the helper that is still running is treated as failed and sent SIGTERM, within the
    // second tick.
    EXPECT_EQ(contains(run.child->log(), "TERM"), test.exit == Exit::never);
    loop.advance(ms(100));
    run.stop(SetupStopMode::finish);
    loop.advance(ms(100));
    EXPECT_EQ(run.events, test.events);
    EXPECT_EQ(run.proof, test.proof);
  }
}

TEST(SingleProcessOwner, WritesALineOverSeveralTicksWithoutCallingFailed) {
  ManualLoop loop;
  Harness run(loop);
  run.beginBound();
  // The child takes 2, 0 and 3 bytes on successive writes, so after three ticks it has "hello" and
  // the newline goes in on a fourth; the zero-byte write is not logged as a write.
  run.child->takeOnWrites({2, 0, 3});
  run.send("hello");
  loop.advance(ms(20 * 3));
  EXPECT_EQ(run.child->input(), "hello");
  int refused = 0;
  // A send is refused while a line is only partly written, even though nothing has failed.
  run.owner->send("early", [&] { ++refused; });
  EXPECT_EQ(refused, 1) << "a second line while the first is still being written";

  loop.advance(ms(20));
  EXPECT_EQ(run.child->input(), "hello\n");
  EXPECT_EQ(run.child->log(), (Log{"start", "write he", "write llo", "write \n"}));
  run.send("next");
  loop.advance(ms(20));
  EXPECT_EQ(run.child->input(), "hello\nnext\n");
  run.stop(SetupStopMode::finish);
  loop.advance(ms(100));
  EXPECT_EQ(run.events, (Log{"reply ready", "exited", "proof"}));
  EXPECT_EQ(run.proof, reaped(0, false));
}

TEST(SingleProcessOwner, CutOffOrFailedWriteCallsFailedOnceAndFailsTheRun) {
  struct Case {
    const char* name;
    std::function<void(Harness<>&)> cutOff;
    Log events;
    SetupCleanupProof proof;
  };
  // In each case the line is cut off: the send reports "failed" once, the run then fails with
  // channelFailed, the proof is forced, and no byte reaches the child.
  const Case cases[] = {
      {"the write fails",
       [](Harness<>& run) {
         run.child->failNextWrite();
         run.send("hello");
         run.loop.advance(ms(100));
         run.stop(SetupStopMode::finish);
       },
       {"reply ready", "failed", "channelFailed", "exited", "proof"},
       reaped(0, true)},
      {"the stop begins while the line is pending",
       [](Harness<>& run) {
         // Eight zero-byte writes keep the line pending when the stop begins.
         run.child->takeOnWrites({0, 0, 0, 0, 0, 0, 0, 0});
         run.send("hello");
         run.loop.advance(ms(40));
         run.stop(SetupStopMode::finish);
       },
       {"reply ready", "failed", "channelFailed", "exited", "proof"},
       reaped(0, true)},
      {"the stop is requested right after the send",
       [](Harness<>& run) {
         run.send("hello");
         // A stop right after the send cuts off the line before any tick can write it.
         run.stop(SetupStopMode::abort);
       },
       {"reply ready", "failed", "channelFailed", "exited", "proof"},
       reaped(0, true)},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ManualLoop loop;
    Harness run(loop);
    run.beginBound();
    test.cutOff(run);
    loop.advance(ManualLoop::seconds(2));
    EXPECT_EQ(run.events, test.events);
    EXPECT_EQ(run.proof, test.proof);
    EXPECT_EQ(run.child->input(), "");
  }
}

TEST(SingleProcessOwner, LostOwnershipEndsTheRunWithTheUnknownProof) {
  ManualLoop loop;
  Harness run(loop);
  run.beginBound("alpha");
  // Losing ownership fails the run within one tick: the input is ended and the transport closed
  // without any signal, and no timer remains.
  run.child->loseOwnership();
  loop.advance(ms(20));
  EXPECT_EQ(run.events, (Log{"reply alpha", "channelFailed"}));
  EXPECT_EQ(run.child->log(), (Log{"start", "endInput", "closeTransport"}))
      << "a child that is no longer provably ours is never signalled";
  EXPECT_TRUE(loop.idle());

  // The later stop answers with the unknown proof through the loop.
  run.stop(SetupStopMode::finish);
  loop.runUntilIdle();
  EXPECT_EQ(run.events, (Log{"reply alpha", "channelFailed", "proof"}));
  EXPECT_EQ(run.proof, unknownProof);
  EXPECT_EQ(run.quiescent("alpha"), false);
}

TEST(SingleProcessOwner, ChecksQuiescenceOnlyAgainstAnAbsentProofOfTheSameSession) {
  enum class End { running, unknown, clean, failedStatus, unbound };
  struct Case {
    const char* name;
    End end;
    std::string asked;
    bool quiescent;
  };
  // Only an absent proof of a byte-for-byte equal session counts; a bound helper's nonzero exit is
  // absent but not clean, and it still counts.
  const Case cases[] = {
      {"no proof yet", End::running, "alpha", false},
      {"the unknown proof", End::unknown, "alpha", false},
      {"an absent proof of the same session", End::clean, "alpha", true},
      {"absent but not clean", End::failedStatus, "alpha", true},
      {"another session", End::clean, "beta", false},
      {"one byte differs", End::clean, "alphA", false},
      {"a prefix", End::clean, "alph", false},
      {"one byte more", End::clean, "alpha ", false},
      {"exited without binding a session", End::unbound, "alpha", false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ManualLoop loop;
    Harness run(loop);
    switch (test.end) {
    case End::running:
      run.beginBound("alpha");
      break;
    case End::unknown:
      run.stop(SetupStopMode::finish);
      break;
    case End::clean:
    case End::failedStatus:
      run.beginBound("alpha");
      // Exit status 0 on end of input gives a clean proof, 1 an absent but unclean one.
      run.child->exitOnEndOfInput = test.end == End::clean ? 0 : 1;
      run.stop(SetupStopMode::finish);
      break;
    case End::unbound:
      // Begun but never bound, so the proof names no session.
      run.begin();
      run.stop(SetupStopMode::finish);
      break;
    }
    loop.advance(ms(200));
    EXPECT_EQ(run.quiescent(test.asked), test.quiescent);
  }
}

TEST(SingleProcessOwner, ReleasedOwnerKeepsPollingUntilTheRunIsClosed) {
  ManualLoop loop;
  Harness run(loop);
  run.beginBound();
  std::weak_ptr<SingleProcessOwner<Wire>> watched = run.owner;
  // Dropping the test's reference does not destroy a running owner: it stays alive, delivering
  // events, until the helper exits and the run closes.
  run.owner.reset();
  loop.advance(ms(100));
  EXPECT_FALSE(watched.expired());
  run.child->writeOutput("more\n");
  run.child->exit(0);
  loop.advance(ms(100));
  EXPECT_EQ(run.events, (Log{"reply ready", "reply more", "exited"}));
  EXPECT_EQ(run.child->log(), (Log{"start", "endInput", "closeTransport"}));
  EXPECT_TRUE(loop.idle());
  EXPECT_TRUE(watched.expired());
}

TEST(SingleProcessOwner, FailedEndOfInputOrCloseKeepsTheProofFromBeingClean) {
  struct Case {
    const char* name;
    std::function<void(FakeChild&)> configure;
    SetupCleanupProof proof;
  };
  // A failing end of input leaves the helper running, so the finish stop escalates to SIGTERM at 1
  // s; a failing close leaves transportClosed false. Neither proof is clean.
  const Case cases[] = {
      {"ending the input fails",
       [](FakeChild& child) {
         child.endInputFails = true;
         child.exitOnEndOfInput.reset();
       },
       reaped(-15, true)},
      {"a close fails", [](FakeChild& child) { child.closeFails = true; },
       SetupCleanupProof(true, true, false, 0, false)},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ManualLoop loop;
    Harness run(loop);
    run.beginBound();
    test.configure(*run.child);
    run.stop(SetupStopMode::finish);
    loop.advance(ManualLoop::seconds(2));
    EXPECT_EQ(run.proof, test.proof);
    EXPECT_FALSE(run.proof->clean());
  }
}

// The fixed session used in every setup line and request below.
const std::string setupSession = "00112233445566778899aabbccddeeff";

// Builds one output line of the setup wire with its keys in sorted order; request 0 in state
// choosing is the reply that binds the run in the test below.
std::string setupReadyLine(std::int64_t request, const std::string& state) {
  return R"({"error":null,"preview":null,"request":)" + std::to_string(request) +
         R"(,"result":null,"session":")" + setupSession + R"(","state":")" + state +
         R"(","version":1})" + "\n";
}

TEST(SingleProcessOwner, ServesTheSetupFlowThroughItsTwoInterfaces) {
  struct Case {
    const char* name;
    std::string firstLine;
    Log events;
    bool quiescent;
  };
  const Case cases[] = {
      {"the ready reply binds the run to its session",
       setupReadyLine(0, "choosing"),
       {"reply 0 choosing", "exited", "proof"},
       true},
      {"a first reply to a request does not bind",
       setupReadyLine(1, "choosing"),
       {"channelFailed", "exited", "proof"},
       false},
      {"a first reply in another state does not bind",
       setupReadyLine(0, "preview"),
       {"channelFailed", "exited", "proof"},
       false},
      {"a line that is not canonical",
       R"({"version": 1})"
       "\n",
       {"channelFailed", "exited", "proof"},
       false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ManualLoop loop;
    auto child = std::make_shared<FakeChild>();
    auto owner =
        SingleProcessOwner<SetupProcessWire>::create(loop, validLaunch(), child->process());
    std::shared_ptr<SetupHelperOwner> helper = owner;
    std::shared_ptr<SetupQuiescenceChecking> authority = owner;
    // Dropping the concrete pointer leaves the two interface pointers as the only owners, so the
    // run must work through them alone.
    owner.reset();

    Log events;
    helper->begin([&events](SingleHelperEvent<SetupReply> event) {
      if (const SetupReply* reply = event.replyValue())
        events.push_back("reply " + std::to_string(reply->request) + " " + reply->state);
      else
        events.push_back(event.kind() == SingleHelperEvent<SetupReply>::Kind::exited
                             ? "exited"
                             : "channelFailed");
    });
    loop.runUntilIdle();
    child->writeOutput(test.firstLine);
    loop.advance(ms(20));

    // Request 0 does not encode and is refused inside the call; request 1 is written as one
    // canonical JSON line, checked only when the run was bound.
    int failed = 0;
    helper->send(SetupRequest(setupSession, 0, "choose", "/Volumes/Media", "Archive"),
                 [&failed] { ++failed; });
    EXPECT_EQ(failed, 1) << "a request that does not encode is refused inside the call";
    helper->send(SetupRequest(setupSession, 1, "choose", "/Volumes/Media", "Archive"),
                 [&failed] { ++failed; });
    loop.advance(ms(20));
    if (test.quiescent) {
      EXPECT_EQ(child->input(),
                R"({"name":"Archive","operation":"choose","parent":"/Volumes/Media",)"
                R"("request":1,"session":"00112233445566778899aabbccddeeff",)"
                R"("version":1})"
                "\n");
      EXPECT_EQ(failed, 1);
    }

    std::optional<SetupCleanupProof> proof;
    helper->stop(SetupStopMode::finish, [&](SetupCleanupProof given) {
      events.push_back("proof");
      proof = given;
    });
    loop.advance(ms(100));
    EXPECT_EQ(events, test.events);
    ASSERT_TRUE(proof.has_value());
    EXPECT_EQ(proof->clean(), test.quiescent);

    std::optional<bool> same, other;
    // Quiescence is true only for the bound session and never for another one.
    authority->checkQuiescent(setupSession, [&same](bool answer) { same = answer; });
    authority->checkQuiescent("ffeeddccbbaa99887766554433221100",
                              [&other](bool answer) { other = answer; });
    loop.runUntilIdle();
    EXPECT_EQ(same, test.quiescent);
    EXPECT_EQ(other, false);
  }
}

} // namespace
} // namespace tb
