/*
 * Tests drive a NativeStartupRouting session on a manually advanced loop and check two things:
 * what it tells its owner ("begin", "stop finish", "stop abort") and what it answers through the
 * completion and the settled handler. Each test builds a Routing and calls begin. It then applies
 * steps that feed owner events (a route line, an exit, a channel failure, a cleanup proof) or move
 * the clock, running the loop until idle so queued callbacks land. The tables show that the answer
 * comes only once a proof arrives or the cleanup deadline passes. The last test puts the real
 * SingleProcessOwner over a scripted FakeChild.
 */
#include "firstrun/NativeStartupRouting.h"

#include "platform/MainThread.h"
#include "support/FakeChild.h"
#include "support/FakeHelperOwner.h"
#include "support/ManualLoop.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace tb {
namespace {

using Log = std::vector<std::string>;

// Short duration helpers over the loop's own units keep the case tables readable.
constexpr Duration ms(std::int64_t n) {
  return ManualLoop::milliseconds(n);
}
constexpr Duration seconds(std::int64_t n) {
  return ManualLoop::seconds(n);
}

// Raw text of a route, so logs read like "answer setup".
std::string word(FirstRunRoute route) {
  return std::string(FirstRunRoutes::rawValue(route));
}

// One routing session on a fake owner. `answers` gathers what the coordinator would see: the
// route with "verified" when cleanupVerified() was already true inside the completion, and
// "settled" for onSettled.
struct Routing {
  // The fake owner posts to the loop's main queue, and the deadlines run on the same loop, so
  // advancing that one loop fires both owner callbacks and deadlines.
  Routing()
      : owner(std::make_shared<FakeStartupOwner>(loop.mainQueue())),
        session(
            NativeStartupRouting::create(owner, std::make_shared<MainQueueSetupDeadlines>(loop))) {}

  void begin() {
    // The settled handler is set before begin, so every recorded outcome ends with "settled" after
    // the route answer.
    session->setOnSettled([this] { answers.push_back("settled"); });
    session->begin([this](FirstRunRoute route) {
      EXPECT_TRUE(onMainThread());
      // cleanupVerified is read inside the completion, so " verified" shows the proof was already
      // judged when the route was delivered.
      answers.push_back("answer " + word(route) + (session->cleanupVerified() ? " verified" : ""));
    });
  }

  ManualLoop loop;
  std::shared_ptr<FakeStartupOwner> owner;
  std::shared_ptr<NativeStartupRouting> session;
  Log answers;
};

using Step = std::function<void(Routing&)>;

// Each step fires one owner event and then drains the loop, so the session's reaction is complete
// before the next step.
Step line(FirstRunRoute route) {
  return [route](Routing& r) {
    r.owner->reply(route);
    r.loop.runUntilIdle();
  };
}
Step exits() {
  return [](Routing& r) {
    r.owner->exited();
    r.loop.runUntilIdle();
  };
}
Step channelFails() {
  return [](Routing& r) {
    r.owner->channelFailed();
    r.loop.runUntilIdle();
  };
}
Step proves(SetupCleanupProof proof) {
  return [proof](Routing& r) {
    r.owner->prove(proof);
    r.loop.runUntilIdle();
  };
}
// Only moves the clock; deadlines that fall due within d fire during the advance.
Step waits(Duration d) {
  return [d](Routing& r) { r.loop.advance(d); };
}
Step cancels() {
  return [](Routing& r) {
    r.session->cancel();
    r.loop.runUntilIdle();
  };
}

struct OutcomeCase {
  const char* name;
  std::vector<Step> steps;
  // Expected owner log and expected answers for one case.
  Log owner;
  Log answers;
};

TEST(NativeStartupRouting, OutcomesOfOneRun) {
  using FakeProofs::exited;
  using FakeProofs::unowned;
  // "stop finish" follows a route line received in time; "stop abort" is used when the stop comes
  // before any usable line, including a line that arrives after the ready deadline.
  const Log finished{"begin", "stop finish"};
  const Log aborted{"begin", "stop abort"};
  // Exited proofs verify cleanup even when the route becomes attention; unowned and unknown
  // proofs, or none before the deadline, leave it unproven.
  const Log attentionVerified{"answer attention verified", "settled"};
  const Log attentionUnproven{"answer attention", "settled"};
  // Worked timing from the table: a line at 14 s stops the helper then, and a proof 9999 ms later
  // still lands inside the 10 s cleanup window. The window counts from the stop, not from begin.
  const OutcomeCase cases[] = {
      {"line, then its own exit with status 0",
       {line(FirstRunRoute::application), exits(), proves(exited(0))},
       finished,
       {"answer application verified", "settled"}},
      {"line, then exit status 1",
       {line(FirstRunRoute::setup), exits(), proves(exited(1))},
       finished,
       attentionVerified},
      {"line, then a forced stop",
       {line(FirstRunRoute::setup), waits(seconds(1)), proves(exited(-15, true))},
       finished,
       attentionVerified},
      {"line, then a second line",
       {line(FirstRunRoute::setup), line(FirstRunRoute::busy), proves(exited(0))},
       finished,
       attentionVerified},
      {"line, then a channel failure, even with a clean proof",
       {line(FirstRunRoute::setup), channelFails(), proves(exited(0))},
       finished,
       attentionVerified},
      {"no line within 15 s",
       {waits(seconds(15)), proves(unowned(-15))},
       aborted,
       attentionUnproven},
      {"exit before the line", {exits(), proves(unowned(0))}, aborted, attentionUnproven},
      {"invalid output",
       {channelFails(), proves(FakeProofs::unknown())},
       aborted,
       attentionUnproven},
      {"cancel before the line", {cancels(), proves(unowned(-15))}, aborted, attentionUnproven},
      {"cancel after the line, while stopping",
       {line(FirstRunRoute::setup), cancels(), proves(exited(0))},
       finished,
       attentionVerified},
      {"a line once the ready deadline has stopped the helper",
       {waits(seconds(15)), line(FirstRunRoute::setup), proves(exited(-15, true))},
       aborted,
       attentionVerified},
      {"no proof within 10 s of the stop",
       {line(FirstRunRoute::setup), waits(seconds(10))},
       finished,
       attentionUnproven},
      {"a late proof after the cleanup deadline changes nothing",
       {line(FirstRunRoute::setup), waits(seconds(10)), proves(exited(0))},
       finished,
       attentionUnproven},
      {"ready deadline, then no proof", {waits(seconds(25))}, aborted, attentionUnproven},
      {"a line just before the ready deadline has the full cleanup time",
       {waits(seconds(14)), line(FirstRunRoute::busy), waits(ms(9999)), proves(exited(0))},
       finished,
       {"answer busy verified", "settled"}},
      {"the proof is the last word: nothing is answered on the exit alone",
       {line(FirstRunRoute::setup), exits(), waits(seconds(9)), proves(exited(0))},
       finished,
       {"answer setup verified", "settled"}},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Routing r;
    r.begin();
    // Drains begin's own queued work before the steps start.
    r.loop.runUntilIdle();
    for (const Step& step : c.steps)
      step(r);
    EXPECT_EQ(r.owner->log(), c.owner);
    EXPECT_EQ(r.answers, c.answers);
    // The verified suffix of the first answer predicts both flags, since ownedWorkFinished turns
    // true only with a verified cleanup.
    const bool verified = c.answers.front().ends_with(" verified");
    EXPECT_EQ(r.session->cleanupVerified(), verified);
    EXPECT_EQ(r.session->ownedWorkFinished(), verified);
    // Nothing is left scheduled that could answer a second time.
    r.loop.advance(seconds(60));
    EXPECT_EQ(r.answers, c.answers);
  }
}

// Each route survives a clean run unchanged: a line, then an exit-0 proof.
TEST(NativeStartupRouting, EveryRouteOfACleanRunIsPassedOn) {
  for (FirstRunRoute route : FirstRunRoutes::allCases) {
    SCOPED_TRACE(word(route));
    Routing r;
    r.begin();
    line(route)(r);
    proves(FakeProofs::exited(0))(r);
    EXPECT_EQ(r.answers, (Log{"answer " + word(route) + " verified", "settled"}));
  }
}

// Boundary trace: at 14999 ms only "begin" is logged, and at 15000 ms the abort stop is sent. The
// cleanup deadline then runs 10000 ms from that stop: nothing at 9999 ms, attention at exactly
// 10000 ms.
TEST(NativeStartupRouting, DeadlinesFallExactlyAtTheirLimits) {
  Routing r;
  r.begin();
  r.loop.advance(ms(14999));
  EXPECT_EQ(r.owner->log(), (Log{"begin"}));
  r.loop.advance(ms(1));
  EXPECT_EQ(r.owner->log(), (Log{"begin", "stop abort"}));
  r.loop.advance(ms(9999));
  EXPECT_TRUE(r.answers.empty());
  EXPECT_FALSE(r.session->ownedWorkFinished());
  r.loop.advance(ms(1));
  EXPECT_EQ(r.answers, (Log{"answer attention", "settled"}));
}

// A begin during a run answers attention synchronously, and the running first begin goes on to its
// own answer.
TEST(NativeStartupRouting, SecondBeginAnswersAttentionAtOnceAndTheFirstStillCompletes) {
  Routing r;
  r.begin();
  Log second;
  r.session->begin([&second](FirstRunRoute route) { second.push_back(word(route)); });
  EXPECT_EQ(second, (Log{"attention"}));
  r.loop.runUntilIdle();
  line(FirstRunRoute::recovery)(r);
  proves(FakeProofs::exited(0))(r);
  EXPECT_EQ(r.owner->log(), (Log{"begin", "stop finish"}));
  EXPECT_EQ(r.answers, (Log{"answer recovery verified", "settled"}));
  EXPECT_EQ(second, (Log{"attention"}));
}

// Before any run, ownedWorkFinished is true and cancel touches nothing. From begin until the
// proof, it is false. A cancel after settling changes no log or answer, even 30 s later.
TEST(NativeStartupRouting, CancelOutsideARunDoesNothingAndOwnedWorkFollowsTheRun) {
  Routing r;
  EXPECT_TRUE(r.session->ownedWorkFinished());
  EXPECT_FALSE(r.session->cleanupVerified());
  r.session->cancel();
  r.loop.runUntilIdle();
  EXPECT_TRUE(r.owner->log().empty());
  EXPECT_TRUE(r.session->ownedWorkFinished());

  r.begin();
  EXPECT_FALSE(r.session->ownedWorkFinished());
  line(FirstRunRoute::setup)(r);
  EXPECT_FALSE(r.session->ownedWorkFinished());
  proves(FakeProofs::exited(0))(r);
  EXPECT_TRUE(r.session->ownedWorkFinished());

  r.session->cancel();
  r.loop.advance(seconds(30));
  EXPECT_EQ(r.owner->log(), (Log{"begin", "stop finish"}));
  EXPECT_EQ(r.answers, (Log{"answer setup verified", "settled"}));
}

// The owner refuses begin, so the abort stop happens inside the begin call, yet the answer still
// waits for a proof.
TEST(NativeStartupRouting, BeginRefusedByTheOwnerStopsInsideTheCall) {
  Routing r;
  r.owner->refuseBegin = true;
  r.begin();
  EXPECT_EQ(r.owner->log(), (Log{"begin", "stop abort"}));
  EXPECT_TRUE(r.answers.empty());
  proves(FakeProofs::unknown())(r);
  EXPECT_EQ(r.answers, (Log{"answer attention", "settled"}));
}

// The completion drops the last strong reference; settled is still reported and the session is
// then destroyed.
TEST(NativeStartupRouting, CompletionMayReleaseTheSession) {
  Routing r;
  std::weak_ptr<NativeStartupRouting> weak = r.session;
  r.session->setOnSettled([&r] { r.answers.push_back("settled"); });
  r.session->begin([&r](FirstRunRoute route) {
    r.answers.push_back(word(route));
    r.session.reset();
  });
  line(FirstRunRoute::setup)(r);
  proves(FakeProofs::exited(0))(r);
  EXPECT_EQ(r.answers, (Log{"setup", "settled"}));
  EXPECT_TRUE(weak.expired());
}

// Once the session is released, later owner events and deadlines produce no stop and no answer.
TEST(NativeStartupRouting, AReleasedSessionIgnoresLateEventsAndDeadlines) {
  Routing r;
  r.begin();
  r.session.reset();
  r.owner->reply(FirstRunRoute::setup);
  r.owner->exited();
  r.loop.advance(seconds(30));
  EXPECT_EQ(r.owner->log(), (Log{"begin"}));
  EXPECT_TRUE(r.answers.empty());
}

TEST(NativeStartupRoutingDeathTest, OperationsOffTheMainThreadStopTheProgram) {
  // The threadsafe style re-runs the test binary for each death statement, which suits statements
  // that touch threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Routing r;
  // Inside a SerialTaskScope the calls are expected to end the program with the named message.
  EXPECT_DEATH(
      {
        SerialTaskScope scope;
        r.session->begin([](FirstRunRoute) {});
      },
      "NativeStartupRouting::begin must run on the main thread");
  EXPECT_DEATH(
      {
        SerialTaskScope scope;
        r.session->cancel();
      },
      "NativeStartupRouting::cancel must run on the main thread");
}

// The session on the real helper owner, over a scripted child.
SetupSingleLaunch launch() {
  // Fixed launch arguments for the real owner, shared by every child case.
  return SetupSingleLaunch(Url::fileWithPath("/Applications/Tallowbrook.app"),
                           Url::fileWithPath("/home/user/RuntimeHome"),
                           Url::fileWithPath("/run/user/1000/Tallowbrook"),
                           Url::fileWithPath("/home/user/Control"),
                           "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
}

struct ChildCase {
  const char* name;
  std::function<void(FakeChild&)> script;
  std::string answer;
  // Whether the session should report a verified cleanup for this script.
  bool verified;
};

// The setup line is newline-terminated JSON; pieces of it join into one line. After the line, exit
// 1 or any standard-error byte turns the answer into attention but still verifies cleanup. A line
// overflow at 65 bytes, an extra empty line, or silence leave it unverified.
TEST(NativeStartupRouting, OnTheHelperOwnerOverAScriptedChild) {
  const std::string setupLine = "{\"route\":\"setup\",\"version\":1}\n";
  const ChildCase cases[] = {
      {"one line, then its own exit",
       [&](FakeChild& child) {
         child.writeOutput(setupLine);
         child.exit(0);
       },
       "setup", true},
      {"the line in three pieces",
       [&](FakeChild& child) {
         child.writeOutput(setupLine.substr(0, 10));
         child.writeOutput(setupLine.substr(10, 10));
         child.writeOutput(setupLine.substr(20));
       },
       "setup", true},
      {"the line, then exit status 1",
       [&](FakeChild& child) {
         child.writeOutput(setupLine);
         child.exit(1);
       },
       "attention", true},
      {"the line, then a byte on standard error",
       [&](FakeChild& child) {
         child.writeOutput(setupLine);
         child.writeError("x");
       },
       "attention", true},
      {"no line, then its own exit", [](FakeChild& child) { child.exit(0); }, "attention", false},
      {"65 bytes without a line feed",
       [](FakeChild& child) { child.writeOutput(std::string(65, 'x')); }, "attention", false},
      {"a line and a second line feed",
       [&](FakeChild& child) { child.writeOutput(setupLine + "\n"); }, "attention", false},
      {"silent until the ready deadline", [](FakeChild&) {}, "attention", false},
  };
  for (const ChildCase& c : cases) {
    SCOPED_TRACE(c.name);
    ManualLoop loop;
    auto child = std::make_shared<FakeChild>();
    auto owner = SingleProcessOwner<StartupProcessWire>::create(loop, launch(), child->process());
    auto session =
        NativeStartupRouting::create(owner, std::make_shared<MainQueueSetupDeadlines>(loop));
    Log answers;
    session->begin([&](FirstRunRoute route) {
      answers.push_back(word(route));
      // Checked inside the completion, so the proof must already be judged when the route is
      // answered.
      EXPECT_EQ(session->cleanupVerified(), c.verified);
    });
    c.script(*child);
    // Thirty seconds covers the 15 s ready deadline plus the 10 s cleanup deadline, so every
    // script has settled by then.
    loop.advance(seconds(30));
    EXPECT_EQ(answers, Log{c.answer});
    EXPECT_EQ(session->ownedWorkFinished(), c.verified);
  }
}

} // namespace
} // namespace tb
