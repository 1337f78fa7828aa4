/*
 * Exercises the move recovery session on the manual loop with a fake owner. One resolve call
 * begins the helper, and the request goes out only after the helper's ready reply. A matching
 * resolved or attention reply ends the attempt, and the session then stops the helper with finish,
 * while a broken, late or closed run stops it with abort. The window's callback gets one outcome,
 * and onSettled fires once the owner's proof shows the helper gone or once the 10 second cleanup
 * limit passes, and again if a proof comes after that. A table walks the roads of one attempt;
 * separate tests cover the identifier and wire line, requests refused at once, a second resolve,
 * closing, exact deadline limits, a completion that closes, and release of the session while the
 * helper runs.
 */
#include "move/NativeMoveRecovery.h"

#include "platform/MainThread.h"
#include "support/FakeMoveRecoveryOwner.h"
#include "support/ManualLoop.h"

#include <cctype>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace tb {
namespace {

using Log = std::vector<std::string>;
using enum MoveRecoveryAction;

// Milliseconds are used by the exact-limit test, seconds everywhere else.
constexpr Duration ms(std::int64_t n) {
  return ManualLoop::milliseconds(n);
}
constexpr Duration seconds(std::int64_t n) {
  return ManualLoop::seconds(n);
}

// A successful outcome reads "success"; a failure reads its failure name, for example "busy" or
// "unproven".
std::string word(const NativeMoveRecovery::Outcome& outcome) {
  return outcome ? "success" : std::string(recoveryFailureName(outcome.error()));
}

// The default source and destination of a request: two distinct folders, which the session
// accepts.
const Url oldLibrary = Url::fileWithPath("/Volumes/Old/Library");
const Url newLibrary = Url::fileWithPath("/Volumes/New/Library");

// One session on a fake owner. `answers` gathers what the window and the coordinator would see:
// each outcome, and "settled" for every onSettled.
struct Recovery {
  // Members are initialized in declaration order (loop, owner, session), which this list relies
  // on: the owner takes the loop's main queue and the session takes the owner.
  Recovery()
      : owner(std::make_shared<FakeMoveRecoveryOwner>(loop.mainQueue())),
        session(
            NativeMoveRecovery::create(owner, std::make_shared<MainQueueSetupDeadlines>(loop))) {
    // Settling is logged next to the outcomes, so the cases see both in the order they happened.
    session->setOnSettled([this] { answers.push_back("settled"); });
  }

  // The window's request; answers with the outcome.
  void resolve(MoveRecoveryAction action = confirm, const Url& source = oldLibrary,
               const Url& destination = newLibrary) {
    // Each answer must arrive on the main thread and is recorded by its word.
    session->resolve(action, source, destination, [this](NativeMoveRecovery::Outcome outcome) {
      EXPECT_TRUE(onMainThread());
      answers.push_back(word(outcome));
    });
  }

  ManualLoop loop;
  std::shared_ptr<FakeMoveRecoveryOwner> owner;
  std::shared_ptr<NativeMoveRecovery> session;
  Log answers;
};

using Step = std::function<void(Recovery&)>;

// Each step lets the loop deliver what it caused.
Step then(std::function<void(Recovery&)> act) {
  // Runs the action, then lets the loop deliver everything it queued before the next step.
  return [act = std::move(act)](Recovery& r) {
    act(r);
    r.loop.runUntilIdle();
  };
}
// Shared steps are built once; after ready the session sends its request, and the fake's resolved
// reply is the one the table treats as matching it.
const Step ready = then([](Recovery& r) { r.owner->ready(); });
const Step resolved = then([](Recovery& r) { r.owner->resolved(); });
Step attention(RecoveryFailure failure) {
  return then([failure](Recovery& r) { r.owner->attention(failure); });
}
// Builds a reply from the request the owner actually saw, so a case can vary one field of an
// otherwise matching answer.
Step replies(std::function<MoveRecoveryReply(const MoveRecoveryRequest&)> make) {
  return then([make = std::move(make)](Recovery& r) { r.owner->reply(make(r.owner->request())); });
}
const Step exits = then([](Recovery& r) { r.owner->exited(); });
const Step channelFails = then([](Recovery& r) { r.owner->channelFailed(); });
const Step writeFails = then([](Recovery& r) { r.owner->failWrite(); });
const Step closes = then([](Recovery& r) { r.session->close(); });
Step proves(SetupCleanupProof proof) {
  return then([proof](Recovery& r) { r.owner->prove(proof); });
}
// Only moves the clock; deadlines that fall due within the span fire.
Step waits(Duration d) {
  return [d](Recovery& r) { r.loop.advance(d); };
}

// Every case starts with a resolve for confirm from oldLibrary to newLibrary, then plays its steps
// and checks the owner log, the answers, resolved() and ownedWorkFinished().
TEST(NativeMoveRecovery, OutcomesOfOneAttempt) {
  using FakeProofs::exited;
  using FakeProofs::unowned;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Log owner;
    Log answers;
    bool resolved;
    bool ownedWorkFinished;
  };
  // Owner logs: finish follows a reply that ends the attempt, abort follows a broken, late or
  // closed run, and abortedBeforeSend has no send because ready never came.
  const Log finished{"begin", "send", "stop finish"};
  const Log aborted{"begin", "send", "stop abort"};
  const Log abortedBeforeSend{"begin", "stop abort"};
  // The usual answers: the outcome, then settled once.
  const Log unproven{"unproven", "settled"};
  const Log attentionLog{"attention", "settled"};
  // Success needs a matching resolved reply and then an exited(0) proof within the cleanup limit,
  // with no channel failure or close before it. A signal, status 1, a late proof or a mismatched
  // reply gives unproven. Runs that end before the request went out answer attention, and with an
  // unowned proof they leave ownedWorkFinished false.
  const Case cases[] = {
      {"resolved, its own exit and a clean proof",
       {ready, resolved, exits, proves(exited(0))},
       finished,
       {"success", "settled"},
       true,
       true},
      {"resolved, but the helper needed a signal to end",
       {ready, resolved, waits(seconds(1)), proves(exited(-15, true))},
       finished,
       unproven,
       false,
       true},
      {"resolved, then exit status 1",
       {ready, resolved, exits, proves(exited(1))},
       finished,
       unproven,
       false,
       true},
      {"resolved with the identifier in capitals",
       {ready, replies([](const MoveRecoveryRequest& request) {
          // The same identifier in capital letters, which the session does not accept as its own,
          // so the run is aborted.
          std::string upper = request.id;
          // The cast to unsigned char keeps std::toupper defined for every char value.
          for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          return MoveRecoveryReply::resolved(upper, request.action);
        }),
        proves(exited(-15, true))},
       aborted,
       unproven,
       false,
       true},
      {"resolved for the other action",
       {ready, replies([](const MoveRecoveryRequest& request) {
          // The default resolve asks for confirm, so a resolved reply for rollback does not match.
          return MoveRecoveryReply::resolved(request.id, rollback);
        }),
        proves(exited(-15, true))},
       aborted,
       unproven,
       false,
       true},
      {"resolved for another request",
       {ready, replies([](const MoveRecoveryRequest& request) {
          // A fresh identifier has 4 at index 12, so 32 'a' characters can never be the attempt's
          // own.
          return MoveRecoveryReply::resolved(std::string(32, 'a'), request.action);
        }),
        proves(exited(-15, true))},
       aborted,
       unproven,
       false,
       true},
      // The wire refuses any first reply but ready; the owner then never proves the run gone.
      {"a first reply the binding refuses",
       {channelFails, proves(unowned(-15))},
       abortedBeforeSend,
       attentionLog,
       false,
       false},
      {"the helper is busy with this request",
       {ready, attention(RecoveryFailure::busy), proves(exited(0))},
       finished,
       {"busy", "settled"},
       false,
       true},
      {"the helper needs attention for this request",
       {ready, attention(RecoveryFailure::attention), proves(exited(0))},
       finished,
       attentionLog,
       false,
       true},
      {"the helper cannot prove what it did",
       {ready, attention(RecoveryFailure::unproven), proves(exited(0))},
       finished,
       unproven,
       false,
       true},
      {"busy without identifier or action",
       {ready, replies([](const MoveRecoveryRequest&) {
          // An attention reply counts as the helper's answer only when it echoes both the
          // identifier and the action; this one echoes neither.
          return MoveRecoveryReply::attention(std::nullopt, std::nullopt, RecoveryFailure::busy);
        }),
        proves(exited(-15, true))},
       aborted,
       unproven,
       false,
       true},
      {"busy echoing the identifier but not the action",
       {ready, replies([](const MoveRecoveryRequest& request) {
          // The identifier matches but the action is missing, and that is still aborted as
          // unproven.
          return MoveRecoveryReply::attention(request.id, std::nullopt, RecoveryFailure::busy);
        }),
        proves(exited(-15, true))},
       aborted,
       unproven,
       false,
       true},
      {"a second ready", {ready, ready, proves(exited(-15, true))}, aborted, unproven, false, true},
      {"no ready within 15 s",
       {waits(seconds(15)), proves(unowned(-15))},
       abortedBeforeSend,
       attentionLog,
       false,
       false},
      {"no answer within a day",
       {ready, waits(seconds(86400)), proves(exited(-15, true))},
       aborted,
       unproven,
       false,
       true},
      {"an exit before ready",
       {exits, proves(unowned(0))},
       abortedBeforeSend,
       attentionLog,
       false,
       false},
      {"a channel failure after the request went out",
       {ready, channelFails, proves(exited(-15, true))},
       aborted,
       unproven,
       false,
       true},
      {"the request could not be written",
       {ready, writeFails, proves(exited(-15, true))},
       aborted,
       unproven,
       false,
       true},
      {"a channel failure after resolved, before the proof",
       {ready, resolved, channelFails, proves(exited(0))},
       finished,
       unproven,
       false,
       true},
      {"a line after the helper's attention answer changes nothing",
       {ready, attention(RecoveryFailure::busy), resolved, proves(exited(0))},
       finished,
       {"busy", "settled"},
       false,
       true},
      {"closed while waiting for ready",
       {closes, proves(unowned(-15))},
       abortedBeforeSend,
       attentionLog,
       false,
       false},
      {"closed after the request went out",
       {ready, closes, proves(exited(-15, true))},
       aborted,
       unproven,
       false,
       true},
      {"closed after resolved, before the proof",
       {ready, resolved, closes, proves(exited(0))},
       finished,
       unproven,
       false,
       true},
      {"closed after success",
       {ready, resolved, proves(exited(0)), closes},
       finished,
       {"success", "settled"},
       false,
       true},
      {"no proof within 10 s of the stop",
       {ready, resolved, waits(seconds(10))},
       finished,
       unproven,
       false,
       false},
      {"a late proof shows the helper gone",
       {ready, resolved, waits(seconds(10)), proves(exited(0))},
       finished,
       {"unproven", "settled", "settled"},
       false,
       true},
      {"a late proof that cannot show the helper gone",
       {waits(seconds(15)), waits(seconds(10)), proves(unowned(-9))},
       abortedBeforeSend,
       {"attention", "settled", "settled"},
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recovery r;
    // The request is made before any step, and the loop runs so the owner's begin is delivered; no
    // answer may come before the helper replies.
    r.resolve();
    r.loop.runUntilIdle();
    EXPECT_TRUE(r.answers.empty());
    for (const Step& step : c.steps)
      step(r);
    EXPECT_EQ(r.owner->log(), c.owner);
    EXPECT_EQ(r.answers, c.answers);
    EXPECT_EQ(r.session->resolved(), c.resolved);
    EXPECT_EQ(r.session->ownedWorkFinished(), c.ownedWorkFinished);
    // Nothing is left scheduled that could answer again.
    r.loop.advance(seconds(100000));
    EXPECT_EQ(r.answers, c.answers);
    EXPECT_TRUE(r.loop.idle());
  }
}

TEST(NativeMoveRecovery, SendsOneCanonicalRequestWithAFreshIdentifierOnceTheHelperIsReady) {
  Recovery r;
  // A rollback whose source name is not ASCII, to check how the wire line escapes it.
  r.resolve(rollback, Url::fileWithPath("/Volumes/Old/Biblioth\u00e8que"),
            Url::fileWithPath("/Volumes/New/Library"));
  r.loop.runUntilIdle();
  // Before ready the owner has only begun the helper, and nothing has been sent.
  EXPECT_EQ(r.owner->log(), (Log{"begin"}));
  ready(r);
  ASSERT_TRUE(r.owner->sent());
  const MoveRecoveryRequest& request = r.owner->request();
  // A version-4 identifier without its dashes, in lower case.
  ASSERT_EQ(request.id.size(), 32u);
  EXPECT_EQ(request.id.find_first_not_of("0123456789abcdef"), std::string::npos) << request.id;
  EXPECT_EQ(request.id[12], '4');
  // Index 16 holds the variant digit of a version-4 UUID, which is one of 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(request.id[16]), std::string::npos) << request.id;
  auto line = MoveRecoveryWire::encode(request);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "{\"action\":\"rollback\",\"destination\":\"/Volumes/New/Library\",\"request\":\"" +
                request.id + "\",\"source\":\"/Volumes/Old/Biblioth\\u00e8que\",\"version\":1}\n");

  // Another session makes another identifier.
  Recovery other;
  other.resolve();
  ready(other);
  EXPECT_NE(other.owner->request().id, request.id);
}

TEST(NativeMoveRecovery, RefusedRequestsAnswerAtOnceAndLeaveTheSessionAsItWas) {
  struct Case {
    const char* name;
    Url source;
    Url destination;
  };
  // Each case breaks one rule on the folders: equal folders, not a local file URL, the root, a ..
  // component, or a path whose bytes are not valid text.
  const Case cases[] = {
      {"equal folders", oldLibrary, oldLibrary},
      {"not a file URL", *Url::parse("https://example.com/Library"), newLibrary},
      {"a file URL of another machine", *Url::parse("file://server/Library"), newLibrary},
      {"the root", Url::fileWithPath("/"), newLibrary},
      {"a component ..", oldLibrary, Url::fileWithPath("/Volumes/../Library")},
      {"a path that is no text", *Url::parse("file:///Volumes/%FF"), newLibrary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recovery r;
    r.resolve(confirm, c.source, c.destination);
    // Inside the call, before the loop ran.
    EXPECT_EQ(r.answers, (Log{"attention"}));
    r.loop.runUntilIdle();
    // A refused request never reaches the owner and arms no deadline.
    EXPECT_TRUE(r.owner->log().empty());
    EXPECT_TRUE(r.session->ownedWorkFinished());
    EXPECT_TRUE(r.loop.idle()) << "no deadline was armed";

    // Still idle: a request that fits is taken.
    r.resolve();
    ready(r);
    EXPECT_EQ(r.owner->log(), (Log{"begin", "send"}));
    EXPECT_FALSE(r.session->ownedWorkFinished());
  }
}

TEST(NativeMoveRecovery, ASecondResolveIsRefusedWithoutTouchingTheFirst) {
  Recovery r;
  r.resolve();
  ready(r);
  Log second;
  // A second request while the first is still running.
  r.session->resolve(
      rollback, newLibrary, oldLibrary,
      [&second](NativeMoveRecovery::Outcome outcome) { second.push_back(word(outcome)); });
  EXPECT_EQ(second, (Log{"attention"}));
  // The request that went out is still the first one, for confirm.
  EXPECT_EQ(r.owner->request().action, confirm);
  resolved(r);
  proves(FakeProofs::exited(0))(r);
  EXPECT_EQ(r.answers, (Log{"success", "settled"}));
  EXPECT_EQ(second, (Log{"attention"}));
  EXPECT_EQ(r.owner->log(), (Log{"begin", "send", "stop finish"}));

  // After the end as well.
  r.session->resolve(
      confirm, oldLibrary, newLibrary,
      [&second](NativeMoveRecovery::Outcome outcome) { second.push_back(word(outcome)); });
  // A finished session refuses new requests too, and resolved() still reports the first attempt.
  EXPECT_EQ(second, (Log{"attention", "attention"}));
  EXPECT_TRUE(r.session->resolved());
}

TEST(NativeMoveRecovery, ClosingAnIdleSessionEndsItWithoutAReport) {
  Recovery r;
  // Closing an idle session settles at once, inside the call, with no outcome because no request
  // was made.
  r.session->close();
  EXPECT_EQ(r.answers, (Log{"settled"}));
  EXPECT_TRUE(r.session->ownedWorkFinished());
  EXPECT_FALSE(r.session->resolved());
  r.resolve();
  // A resolve after close is refused with attention at once.
  EXPECT_EQ(r.answers, (Log{"settled", "attention"}));
  r.session->close();
  r.loop.runUntilIdle();
  // A second close settles nothing more and reaches no owner.
  EXPECT_EQ(r.answers, (Log{"settled", "attention"}));
  EXPECT_TRUE(r.owner->log().empty());
}

TEST(NativeMoveRecovery, DeadlinesFallExactlyAtTheirLimits) {
  {
    SCOPED_TRACE("ready");
    Recovery r;
    r.resolve();
    // The ready limit is 15 s: at 14999 ms nothing has happened, and the next millisecond stops
    // the helper with abort and answers attention.
    r.loop.advance(ms(14999));
    EXPECT_EQ(r.owner->log(), (Log{"begin"}));
    r.loop.advance(ms(1));
    EXPECT_EQ(r.owner->log(), (Log{"begin", "stop abort"}));
    EXPECT_EQ(r.answers, (Log{"attention"}));
    // The cleanup limit counts from the stop.
    r.loop.advance(ms(9999));
    EXPECT_EQ(r.answers, (Log{"attention"}));
    // 10000 ms after the stop, with no proof, the session settles anyway.
    r.loop.advance(ms(1));
    EXPECT_EQ(r.answers, (Log{"attention", "settled"}));
  }
  {
    SCOPED_TRACE("running, counted from the ready reply");
    Recovery r;
    r.resolve();
    // Ready comes after 14 s. 86399 s later, which is 86413 s after the resolve, nothing has
    // fired, so the day-long limit runs from ready.
    r.loop.advance(seconds(14));
    ready(r);
    r.loop.advance(seconds(86399));
    EXPECT_EQ(r.owner->log(), (Log{"begin", "send"}));
    r.loop.advance(seconds(1));
    EXPECT_EQ(r.owner->log(), (Log{"begin", "send", "stop abort"}));
    EXPECT_EQ(r.answers, (Log{"unproven"}));
  }
  {
    SCOPED_TRACE("cleanup after resolved");
    Recovery r;
    r.resolve();
    ready(r);
    resolved(r);
    r.loop.advance(ms(9999));
    EXPECT_TRUE(r.answers.empty()) << "success waits for the proof";
    // A proof within the cleanup limit delivers success and settles once.
    proves(FakeProofs::exited(0))(r);
    EXPECT_EQ(r.answers, (Log{"success", "settled"}));
  }
}

TEST(NativeMoveRecovery, ACompletionThatClosesTheSessionKeepsTheStopOfTheAnswer) {
  Recovery r;
  // The completion closes the session from inside its own answer.
  r.session->resolve(confirm, oldLibrary, newLibrary, [&r](NativeMoveRecovery::Outcome outcome) {
    r.answers.push_back(word(outcome));
    r.session->close();
  });
  ready(r);
  attention(RecoveryFailure::busy)(r);
  proves(FakeProofs::exited(0))(r);
  // The stop already chosen for the busy reply stays finish, and the close adds no abort.
  EXPECT_EQ(r.owner->log(), (Log{"begin", "send", "stop finish"}));
  EXPECT_EQ(r.answers, (Log{"busy", "settled"}));
  EXPECT_TRUE(r.session->ownedWorkFinished());
}

TEST(NativeMoveRecovery, LetsGoOfItselfOnceReleasedWhileTheHelperRuns) {
  Recovery r;
  r.resolve();
  ready(r);
  std::weak_ptr<NativeMoveRecovery> weak = r.session;
  // Dropping the test's only strong reference frees the session at once, even though the helper is
  // still running.
  r.session.reset();
  EXPECT_TRUE(weak.expired()) << "the owner and the deadline hold the session only weakly";
  // Helper output and deadlines after the release find no session and produce no answer.
  resolved(r);
  r.loop.advance(seconds(100000));
  EXPECT_TRUE(r.answers.empty());
}

} // namespace
} // namespace tb
