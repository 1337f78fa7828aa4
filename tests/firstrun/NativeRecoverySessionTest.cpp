/*
 * Drives NativeRecoverySession on a ManualLoop, where nothing runs and no deadline fires until a
 * test runs or advances the loop. Flow bundles one session with a FakeRecoveryOwner, which logs
 * every call as a string and takes injected replies, write failures and cleanup proofs; an
 * optional FakeQuiescenceAuthority, which records questions and is answered by the test; a shared
 * gate; and a deadline clock on the loop. Its to* steps walk the session from opening through
 * idle, a needs-location answer, an offer, a confirm and a resolution, and the tests then compare
 * the owner's call log and the event log with expected sequences. The timings checked are 15 s for
 * the ready reply, 45 s for an inspect, 120 s for a confirm and 10 s for the cleanup proof after a
 * resolution.
 */
#include "firstrun/NativeRecoverySession.h"

#include "platform/MainThread.h"
#include "support/FakeRecoveryOwner.h"
#include "support/ManualLoop.h"

#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tb {
namespace {

using Log = std::vector<std::string>;
using Payload = RecoveryPayload;
using FakeProofs::exited;
using FakeProofs::unowned;

// The channel every reply carries: 32 lowercase hex digits. A reply on any other channel is
// refused, and so is an opening whose channel uses uppercase digits.
const std::string channel = "0123456789abcdef0123456789abcdef";
// The setup session the helper asks about; otherSession exists to show that a second setup session
// within one run is refused.
const std::string setupSession = "fedcba9876543210fedcba9876543210";
const std::string otherSession = "00000000000000000000000000000001";
// Its text appears verbatim in the expected owner logs, as in "send inspect 2 /home/user/Library".
const std::string folder = "/home/user/Library";

// Durations in the loop's own units, for advance.
constexpr Duration ms(std::int64_t n) {
  return ManualLoop::milliseconds(n);
}
constexpr Duration seconds(std::int64_t n) {
  return ManualLoop::seconds(n);
}

std::string failureName(RecoveryFailure failure) {
  return std::string(recoveryFailureName(failure));
}

// Request 0 is the opening's number; every later reply carries the request number of the command
// it answers.
RecoveryReply reply(std::int64_t request, Payload payload, const std::string& on = channel) {
  return RecoveryReply{on, request, std::move(payload)};
}
RecoveryReply ready() {
  return reply(0, Payload::Ready{});
}
// writerAbsent is a check the helper reports on its own, while question is a check that waits for
// the authority's answer. Both carry a check number, 1 for a run's first check and going on across
// its commands; a first check numbered 2, a repeated number, a number that starts again and 513
// are each refused.
RecoveryReply writerAbsent(std::int64_t request, std::int64_t check,
                           const std::string& session = setupSession) {
  return reply(request, Payload::WriterAbsent{session, check});
}
RecoveryReply question(std::int64_t request, std::int64_t check,
                       const std::string& session = setupSession) {
  return reply(request, Payload::Quiescence{session, check});
}
RecoveryReply needsLocation(std::int64_t request) {
  return reply(request, Payload::NeedsLocation{});
}
// The destination defaults to the folder the tests inspect; restartOffer carries none.
RecoveryReply acceptOffer(std::int64_t request, const std::string& destination = folder) {
  return reply(request, Payload::Offer{RecoveryAction::acceptCreated, destination});
}
RecoveryReply restartOffer(std::int64_t request) {
  return reply(request, Payload::Offer{RecoveryAction::restartSetup, std::nullopt});
}
// The action must match that of the offer being confirmed, or the confirm fails.
RecoveryReply resolved(std::int64_t request,
                       RecoveryAction action = RecoveryAction::acceptCreated) {
  return reply(request, Payload::Resolved{action});
}
RecoveryReply attention(std::int64_t request, RecoveryFailure failure) {
  return reply(request, Payload::Attention{failure});
}

// One recovery session on a fake owner and, unless `withAuthority` is false, a fake setup owner
// as its authority. `events` gathers what the coordinator and the window see: "ready",
// "needs location", "offer <action word> <destination or none>", "confirmed",
// "<operation> <failure>", and the termination as "terminated resolved|unresolved
// verified|unverified", followed by whether the gate is "free" or "held" at that moment.
struct Flow {
  // Without an authority the session answers each question false by itself. The clock schedules on
  // the manual loop, so deadlines fire only as a test advances it.
  explicit Flow(bool withAuthority = true)
      : owner(std::make_shared<FakeRecoveryOwner>(loop.mainQueue())),
        authority(withAuthority ? std::make_shared<FakeQuiescenceAuthority>(loop.mainQueue())
                                : nullptr),
        clock(std::make_shared<MainQueueSetupDeadlines>(loop)) {}

  void begin() {
    NativeRecoverySession::begin(
        owner, authority, gate, clock,
        [this](RecoverySessionTermination termination) {
          // The termination callback must arrive on the main thread; its last word records whether
          // the gate was already free when it ran.
          EXPECT_TRUE(onMainThread());
          events.push_back(std::string("terminated ") +
                           (termination.resolved ? "resolved" : "unresolved") +
                           (termination.cleanupVerified ? " verified" : " unverified") +
                           (gate->occupied() ? " held" : " free"));
        },
        [this](std::expected<std::shared_ptr<NativeRecoverySession>, RecoveryFailure> result) {
          if (result) {
            session = *result;
            events.push_back("ready");
          } else {
            events.push_back("ready " + failureName(result.error()));
          }
        });
    // Before the ready reply only the gate knows the session.
    if (!session)
      session = gate->held();
  }

  // Each injection runs the loop until idle, so everything it sets off, sends and callbacks
  // included, is done before the next step; a test that needs a single step calls owner->reply and
  // runOne itself.
  void answer(RecoveryReply r) {
    owner->reply(std::move(r));
    loop.runUntilIdle();
  }
  void prove(SetupCleanupProof proof) {
    owner->prove(proof);
    loop.runUntilIdle();
  }
  // index picks which question the authority answers; the repeated-answer cases pass 0 to answer
  // the first question a second time.
  void release(bool quiescent, int index = -1) {
    authority->answer(quiescent, index);
    loop.runUntilIdle();
  }

  void inspectUrl(std::optional<Url> candidate) {
    session->inspect(candidate, [this](std::expected<RecoveryInspection, RecoveryFailure> result) {
      if (!result) {
        events.push_back("inspect " + failureName(result.error()));
      } else if (result->needsFolder()) {
        events.push_back("needs location");
      } else {
        // The offer pointer is stored so that confirm() hands back the very object the session
        // gave out.
        offer = result->offer();
        events.push_back("offer " + std::string(RecoveryWireCodec::actionName(offer->action)) +
                         " " + offer->destination.value_or("none"));
      }
    });
  }
  void inspect(std::optional<std::string> path = std::nullopt) {
    inspectUrl(path ? std::optional(Url::fileWithPath(*path)) : std::nullopt);
  }
  // Taking the offer as a parameter lets tests confirm an object the session never handed out.
  void confirm(const std::shared_ptr<RecoveryOffer>& given) {
    session->confirm(given, [this](std::expected<void, RecoveryFailure> result) {
      events.push_back(result ? "confirmed" : "confirm " + failureName(result.error()));
    });
  }
  void confirm() { confirm(offer); }

  // Each step builds on the one before, with fixed numbers: the folderless inspect is request 1
  // with check 1, and the folder inspect is request 2 with question 2 answered true. The confirm
  // is request 3, and its check is 3.
  void toIdle() {
    begin();
    answer(ready());
  }
  // The helper judged the setup without a folder and asked for one.
  void toLocation() {
    toIdle();
    inspect();
    answer(writerAbsent(1, 1));
    answer(needsLocation(1));
  }
  // The helper offers to accept the library in `folder`, after a question the authority proved.
  void toOffer() {
    toLocation();
    inspect(folder);
    answer(question(2, 2));
    release(true);
    answer(acceptOffer(2));
  }
  void toConfirming() {
    toOffer();
    confirm();
  }
  void toResolved() {
    toConfirming();
    answer(writerAbsent(3, 3));
    answer(resolved(3));
  }

  // The owner's most recent call, such as "stop abort".
  const std::string& lastCall() const { return owner->log().back(); }

  ManualLoop loop;
  std::shared_ptr<FakeRecoveryOwner> owner;
  std::shared_ptr<FakeQuiescenceAuthority> authority;
  std::shared_ptr<SetupDeadlineScheduling> clock;
  std::shared_ptr<RecoverySessionGate> gate = std::make_shared<RecoverySessionGate>();
  std::shared_ptr<NativeRecoverySession> session;
  std::shared_ptr<RecoveryOffer> offer;
  Log events;
};

using Step = std::function<void(Flow&)>;

// The call log of a full accepted run. In "send quiescence 2 2 true" the numbers are the request
// and the check. In "send confirm 3 2" they are the confirm's request and the request of the
// inspect whose offer it confirms; the restart test shows "send confirm 2 1" and the 64th-command
// test "send confirm 64 63".
const Log typicalCalls{"begin",
                       "send inspect 1 null",
                       "send inspect 2 /home/user/Library",
                       "send quiescence 2 2 true",
                       "send confirm 3 2",
                       "stop finish"};

TEST(NativeRecoverySession, TheTypicalRunAcceptsTheCreatedLibraryOnceTheHelperIsProvenGone) {
  Flow s;
  s.begin();
  EXPECT_EQ(s.owner->log(), (Log{"begin"}));
  EXPECT_TRUE(s.gate->occupied());
  s.answer(ready());
  EXPECT_EQ(s.events, (Log{"ready"}));
  EXPECT_EQ(s.gate->held(), s.session);

  s.inspect();
  s.answer(writerAbsent(1, 1));
  s.answer(needsLocation(1));
  EXPECT_EQ(s.events, (Log{"ready", "needs location"}));

  s.inspect(folder);
  s.answer(question(2, 2));
  EXPECT_EQ(s.authority->questions, (Log{setupSession}));
  EXPECT_EQ(s.lastCall(), "send inspect 2 /home/user/Library");
  s.release(true);
  EXPECT_EQ(s.lastCall(), "send quiescence 2 2 true");
  s.answer(acceptOffer(2));
  EXPECT_EQ(s.events, (Log{"ready", "needs location", "offer accept_created /home/user/Library"}));

  s.confirm();
  s.answer(writerAbsent(3, 3));
  s.answer(resolved(3));
  EXPECT_EQ(s.owner->log(), typicalCalls);
  // Resolved by the helper, but nothing is resolved until its end is proven.
  s.owner->exited();
  s.loop.advance(seconds(5));
  EXPECT_EQ(s.events.size(), 3u);
  EXPECT_TRUE(s.gate->occupied());

  // The clean proof releases both in order: the confirm's answer, then the termination, with the
  // gate already free.
  s.prove(exited(0));
  EXPECT_EQ(s.events, (Log{"ready", "needs location", "offer accept_created /home/user/Library",
                           "confirmed", "terminated resolved verified free"}));
  // Every request sent used the channel taken from the ready reply.
  for (const RecoveryRequest& request : s.owner->sent())
    EXPECT_EQ(request.channel, channel);
}

TEST(NativeRecoverySession, ARestartOfferIsConfirmedWithoutAFolder) {
  Flow s;
  s.toIdle();
  s.inspect();
  s.answer(writerAbsent(1, 1));
  s.answer(restartOffer(1));
  s.confirm();
  // The question arrives during the confirm, so the quiescence line carries the confirm's request
  // 2 and check 2, after "send confirm 2 1".
  s.answer(question(2, 2));
  s.release(true);
  s.answer(resolved(2, RecoveryAction::restartSetup));
  s.prove(exited(0));
  EXPECT_EQ(s.owner->log(), (Log{"begin", "send inspect 1 null", "send confirm 2 1",
                                 "send quiescence 2 2 true", "stop finish"}));
  EXPECT_EQ(s.events, (Log{"ready", "offer restart_setup none", "confirmed",
                           "terminated resolved verified free"}));
}

TEST(NativeRecoverySession, OpeningAnswersOnceWithTheSessionOrAFailure) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Log calls;
    Log events;
  };
  auto answer = [](RecoveryReply r) { return [r](Flow& s) { s.answer(r); }; };
  auto prove = [](SetupCleanupProof p) { return [p](Flow& s) { s.prove(p); }; };
  // Only an attention at request 0 passes its own kind to the opening, with a finish stop. Any
  // other first reply, a wrong channel, an exit before replying or the deadline gives "ready
  // attention" and an abort, and a cancel does the same with a finish stop. An unowned proof
  // leaves the end unverified and the gate held.
  const Case cases[] = {
      {"the helper's own busy stops it with finish",
       {answer(attention(0, RecoveryFailure::busy)), prove(exited(0))},
       {"begin", "stop finish"},
       {"ready busy", "terminated unresolved verified free"}},
      {"the helper's own unproven",
       {answer(attention(0, RecoveryFailure::unproven)), prove(exited(0))},
       {"begin", "stop finish"},
       {"ready unproven", "terminated unresolved verified free"}},
      {"ready numbered 1: the run was never bound, so the gate stays held",
       {answer(reply(1, Payload::Ready{})), prove(unowned(-15))},
       {"begin", "stop abort"},
       {"ready attention", "terminated unresolved unverified held"}},
      {"needs_location first",
       {answer(needsLocation(0)), prove(unowned(-15))},
       {"begin", "stop abort"},
       {"ready attention", "terminated unresolved unverified held"}},
      {"attention numbered 1",
       {answer(attention(1, RecoveryFailure::busy)), prove(exited(-15, true))},
       {"begin", "stop abort"},
       {"ready attention", "terminated unresolved verified free"}},
      {"a channel that is not 32 lowercase digits",
       {answer(reply(0, Payload::Ready{}, "0123456789ABCDEF0123456789ABCDEF")),
        prove(exited(-15, true))},
       {"begin", "stop abort"},
       {"ready attention", "terminated unresolved verified free"}},
      {"an exit before any reply",
       {[](Flow& s) {
          s.owner->exited();
          s.loop.runUntilIdle();
        },
        prove(unowned(0))},
       {"begin", "stop abort"},
       {"ready attention", "terminated unresolved unverified held"}},
      {"the ready deadline",
       {[](Flow& s) { s.loop.advance(seconds(15) - ms(1)); },
        [](Flow& s) { EXPECT_EQ(s.lastCall(), "begin"); }, [](Flow& s) { s.loop.advance(ms(1)); },
        prove(exited(-15, true))},
       {"begin", "stop abort"},
       {"ready attention", "terminated unresolved verified free"}},
      {"the coordinator cancels the opening",
       {[](Flow& s) { s.gate->cancelOpening(); }, prove(exited(0))},
       {"begin", "stop finish"},
       {"ready attention", "terminated unresolved verified free"}},
      {"a cancelled opening past ready does nothing",
       {answer(ready()), [](Flow& s) { s.gate->cancelOpening(); }},
       {"begin"},
       {"ready"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flow s;
    s.begin();
    for (const Step& step : c.steps) {
      step(s);
      s.loop.runUntilIdle();
    }
    // A further minute shows that no deadline and no second answer comes later.
    s.loop.advance(seconds(60));
    EXPECT_EQ(s.owner->log(), c.calls);
    EXPECT_EQ(s.events, c.events);
  }
}

// After an unverified end the gate stays held; a second begin is answered busy before it returns,
// and the second owner is never begun.
TEST(NativeRecoverySession, AnOccupiedGateRefusesABeginInsideTheCallAndStartsNothing) {
  Flow s;
  s.begin();
  s.answer(reply(1, Payload::Ready{}));
  s.prove(unowned(-15));
  ASSERT_TRUE(s.gate->occupied());

  auto second = std::make_shared<FakeRecoveryOwner>(s.loop.mainQueue());
  Log answers;
  NativeRecoverySession::begin(
      second, nullptr, s.gate, s.clock,
      [&answers](RecoverySessionTermination) { answers.push_back("terminated"); },
      [&answers](std::expected<std::shared_ptr<NativeRecoverySession>, RecoveryFailure> result) {
        answers.push_back(result ? "ready" : "ready " + failureName(result.error()));
      });
  EXPECT_EQ(answers, (Log{"ready busy"}));
  s.loop.advance(seconds(60));
  EXPECT_EQ(answers, (Log{"ready busy"}));
  EXPECT_TRUE(second->log().empty());
}

// Inside the ready completion the gate already holds this session, and cancelling the opening
// there stops nothing, as the owner log shows.
TEST(NativeRecoverySession, TheCoordinatorReachesTheSessionThroughTheGateFromTheReadyCompletion) {
  Flow s;
  Log seen;
  NativeRecoverySession::begin(
      s.owner, s.authority, s.gate, s.clock, [](RecoverySessionTermination) {},
      [&](std::expected<std::shared_ptr<NativeRecoverySession>, RecoveryFailure> result) {
        ASSERT_TRUE(result);
        // A coordinator closing right now finds a session past ready: the window closes it.
        s.gate->cancelOpening();
        seen.push_back(s.gate->held() == *result ? "held" : "not held");
      });
  s.answer(ready());
  EXPECT_EQ(seen, (Log{"held"}));
  EXPECT_EQ(s.owner->log(), (Log{"begin"}));
}

// A reply, or a sequence of replies, the session must refuse: every case ends the command with
// the session's failure and a stop in mode abort.
struct ViolationCase {
  const char* name;
  Step reach;
  std::vector<RecoveryReply> replies;
  // The pending call's answer.
  std::string failure;
};

// Refusals during an inspect answer "inspect attention", and during a confirm "confirm unproven".
// After the test's proof the termination is unresolved but verified, and the gate is free.
TEST(NativeRecoverySession, RepliesThatDoNotFitTheCommandAndItsChecksStopTheHelper) {
  auto inspecting = [](Flow& s) {
    s.toIdle();
    s.inspect();
  };
  auto inspectingFolder = [](Flow& s) {
    s.toIdle();
    s.inspect(folder);
  };
  const ViolationCase cases[] = {
      {"an offer with no check", inspectingFolder, {acceptOffer(1)}, "inspect attention"},
      {"needs_location with no check", inspecting, {needsLocation(1)}, "inspect attention"},
      {"an accept offer after an inspect without a folder",
       inspecting,
       {writerAbsent(1, 1), acceptOffer(1)},
       "inspect attention"},
      {"a destination with a trailing slash",
       inspectingFolder,
       {writerAbsent(1, 1), acceptOffer(1, folder + "/")},
       "inspect attention"},
      {"a destination in another normalisation",
       [](Flow& s) {
         // The offer names this folder in another normalisation, which differs byte for byte from
         // the folder given, so its destination is refused.
         s.toIdle();
         s.inspect("/home/user/Caf\xC3\xA9");
       },
       {writerAbsent(1, 1), acceptOffer(1, "/home/user/Cafe\xCC\x81")},
       "inspect attention"},
      {"a first check numbered 2", inspecting, {writerAbsent(1, 2)}, "inspect attention"},
      {"a check numbered 513",
       inspecting,
       {reply(1, Payload::WriterAbsent{setupSession, 513})},
       "inspect attention"},
      {"a check repeating its number",
       inspecting,
       {writerAbsent(1, 1), writerAbsent(1, 1)},
       "inspect attention"},
      {"a second setup session",
       inspecting,
       {writerAbsent(1, 1), writerAbsent(1, 2, otherSession)},
       "inspect attention"},
      {"a question about a second setup session",
       inspecting,
       {writerAbsent(1, 1), question(1, 2, otherSession)},
       "inspect attention"},
      {"a reply while a question waits",
       inspectingFolder,
       {question(1, 1), acceptOffer(1)},
       "inspect attention"},
      {"a second question while one waits",
       inspecting,
       {question(1, 1), question(1, 2)},
       "inspect attention"},
      {"a reply to an earlier command",
       [](Flow& s) {
         // Request 2 is pending, so a needs_location numbered 1 answers a finished command and is
         // refused.
         s.toLocation();
         s.inspect();
       },
       {needsLocation(1)},
       "inspect attention"},
      {"a reply on another channel",
       inspecting,
       {writerAbsent(1, 1), reply(1, Payload::NeedsLocation{}, std::string(32, 'a'))},
       "inspect attention"},
      {"ready in the middle of a run",
       inspecting,
       {reply(1, Payload::Ready{})},
       "inspect attention"},
      {"closed", inspecting, {reply(1, Payload::Closed{})}, "inspect attention"},
      {"resolved while inspecting",
       inspecting,
       {writerAbsent(1, 1), resolved(1, RecoveryAction::restartSetup)},
       "inspect attention"},
      {"an offer while confirming",
       [](Flow& s) { s.toConfirming(); },
       {writerAbsent(3, 3), acceptOffer(3)},
       "confirm unproven"},
      {"a resolution with only the inspect's checks",
       [](Flow& s) { s.toConfirming(); },
       {resolved(3)},
       "confirm unproven"},
      {"a resolution of the other action",
       [](Flow& s) { s.toConfirming(); },
       {writerAbsent(3, 3), resolved(3, RecoveryAction::restartSetup)},
       "confirm unproven"},
      {"checks that start again in the confirm",
       [](Flow& s) { s.toConfirming(); },
       {writerAbsent(3, 1)},
       "confirm unproven"},
  };
  for (const ViolationCase& c : cases) {
    SCOPED_TRACE(c.name);
    Flow s;
    c.reach(s);
    // The events before the replies; the replies must add exactly the one failure, then the
    // termination after the proof.
    const Log before = s.events;
    for (const RecoveryReply& r : c.replies)
      s.answer(r);
    EXPECT_EQ(s.lastCall(), "stop abort");
    Log expected = before;
    expected.push_back(c.failure);
    EXPECT_EQ(s.events, expected);
    s.prove(exited(-15, true));
    expected.push_back("terminated unresolved verified free");
    EXPECT_EQ(s.events, expected);
  }
}

// While no command is pending, any reply (here a question) stops the helper with abort and answers
// nothing, since no call waits.
TEST(NativeRecoverySession, RepliesWhileTheWindowHasTheTurnStopTheHelper) {
  const std::vector<std::pair<const char*, Step>> reaches{
      {"idle", [](Flow& s) { s.toIdle(); }},
      {"after needs_location", [](Flow& s) { s.toLocation(); }},
      {"offered", [](Flow& s) { s.toOffer(); }},
  };
  for (const auto& [name, reach] : reaches) {
    SCOPED_TRACE(name);
    Flow s;
    reach(s);
    const Log before = s.events;
    // The question carries the last request number sent, or 0 when none was sent, so only its
    // timing makes it wrong.
    s.answer(question(s.owner->sent().empty() ? 0 : s.owner->sent().back().request, 9));
    EXPECT_EQ(s.lastCall(), "stop abort");
    EXPECT_EQ(s.events, before);
    s.prove(exited(-15, true));
    EXPECT_EQ(s.events.back(), "terminated unresolved verified free");
  }
}

// During an inspect the helper's attention ends the call with the helper's own kind and a finish
// stop; in the confirm case a busy attention still answers "confirm unproven".
TEST(NativeRecoverySession, TheHelpersAttentionEndsTheCommandWithItsKindUntilAConfirmStarted) {
  struct Case {
    const char* name;
    Step reach;
    std::int64_t request;
    RecoveryFailure given;
    std::string failure;
  };
  const Case cases[] = {
      {"busy while inspecting",
       [](Flow& s) {
         s.toIdle();
         s.inspect();
       },
       1, RecoveryFailure::busy, "inspect busy"},
      {"unproven while inspecting",
       [](Flow& s) {
         s.toIdle();
         s.inspect();
       },
       1, RecoveryFailure::unproven, "inspect unproven"},
      {"after a refused check",
       [](Flow& s) {
         s.toIdle();
         s.inspect();
         s.answer(question(1, 1));
         s.release(false);
       },
       1, RecoveryFailure::attention, "inspect attention"},
      {"busy while confirming", [](Flow& s) { s.toConfirming(); }, 3, RecoveryFailure::busy,
       "confirm unproven"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flow s;
    c.reach(s);
    s.answer(attention(c.request, c.given));
    EXPECT_EQ(s.lastCall(), "stop finish");
    EXPECT_EQ(s.events.back(), c.failure);
    s.prove(exited(0));
    EXPECT_EQ(s.events.back(), "terminated unresolved verified free");
  }
}

// After a refused check, an offer or needs_location is refused with abort, even when a later check
// was approved; only the helper's own attention ends such a command with finish.
TEST(NativeRecoverySession, ARefusedCheckLeavesOnlyAttentionToEndTheCommand) {
  const std::vector<std::pair<const char*, RecoveryReply>> endings{
      {"an offer", restartOffer(1)},
      {"needs_location", needsLocation(1)},
      {"an offer after a later approved check", restartOffer(1)},
  };
  for (std::size_t i = 0; i < endings.size(); ++i) {
    SCOPED_TRACE(endings[i].first);
    Flow s;
    s.toIdle();
    s.inspect();
    s.answer(question(1, 1));
    s.release(false);
    EXPECT_EQ(s.lastCall(), "send quiescence 1 1 false");
    // The third case adds an approved check 2 before the offer.
    if (i == 2)
      s.answer(writerAbsent(1, 2));
    EXPECT_EQ(s.events, (Log{"ready"}));
    s.answer(endings[i].second);
    EXPECT_EQ(s.lastCall(), "stop abort");
    EXPECT_EQ(s.events, (Log{"ready", "inspect attention"}));
  }
}

// Without an authority the refusal is written while the question itself is handled, so a single
// loop step already shows the quiescence line with false.
TEST(NativeRecoverySession, WithoutAnAuthorityAQuestionIsRefusedFromInsideTheReply) {
  Flow s(false);
  s.toIdle();
  s.inspect();
  s.owner->reply(question(1, 1));
  // The answer is written while the reply is handled: the next step of the loop finds it there.
  ASSERT_TRUE(s.loop.runOne());
  EXPECT_EQ(s.lastCall(), "send quiescence 1 1 false");
  s.loop.runUntilIdle();
  // Offering after the refused check is then refused.
  s.answer(restartOffer(1));
  EXPECT_EQ(s.lastCall(), "stop abort");
  EXPECT_EQ(s.events, (Log{"ready", "inspect attention"}));
}

TEST(NativeRecoverySession, ApprovedChecksAndCheckNumbersAcrossCommands) {
  Flow s;
  s.toIdle();
  // Two checks in the first inspect, a writer_absent and a proved question.
  s.inspect();
  s.answer(writerAbsent(1, 1));
  s.answer(question(1, 2));
  s.release(true);
  s.answer(needsLocation(1));
  // The next inspect's checks go on from 3; a refused check in the earlier command is forgotten.
  s.inspect(folder);
  s.answer(question(2, 3));
  s.release(false);
  // The helper's own attention after the refusal ends the command with a finish stop, not an
  // abort.
  s.answer(attention(2, RecoveryFailure::attention));
  EXPECT_EQ(s.owner->log(),
            (Log{"begin", "send inspect 1 null", "send quiescence 1 2 true",
                 "send inspect 2 /home/user/Library", "send quiescence 2 3 false", "stop finish"}));
  EXPECT_EQ(s.events, (Log{"ready", "needs location", "inspect attention"}));
}

// Only the question that waits can be answered. After close the answer is dropped and the stop
// stays finish, and after the 45 s deadline it is dropped behind an abort. Answering the first
// question again, while question 2 waits or after a new command's question, sends nothing.
TEST(NativeRecoverySession, AnAuthorityAnswerCountsOnlyForTheQuestionThatWaits) {
  struct Case {
    const char* name;
    Step afterQuestion;
    Log calls;
  };
  const Log asked{"begin", "send inspect 1 /home/user/Library"};
  const Case cases[] = {
      {"after the window closed",
       [](Flow& s) {
         s.session->close();
         s.release(true);
       },
       {"begin", "send inspect 1 /home/user/Library", "stop finish"}},
      {"after the inspect deadline",
       [](Flow& s) {
         s.loop.advance(seconds(45));
         s.release(true);
       },
       {"begin", "send inspect 1 /home/user/Library", "stop abort"}},
      {"a repeated answer while the same command's next question waits",
       [](Flow& s) {
         s.release(true);
         s.answer(question(1, 2));
         s.release(true, 0);
       },
       {"begin", "send inspect 1 /home/user/Library", "send quiescence 1 1 true"}},
      {"a repeated answer after a new command and its own question",
       [](Flow& s) {
         s.release(true);
         s.answer(needsLocation(1));
         s.inspect(folder);
         s.answer(question(2, 2));
         s.release(true, 0);
       },
       {"begin", "send inspect 1 /home/user/Library", "send quiescence 1 1 true",
        "send inspect 2 /home/user/Library"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flow s;
    s.toIdle();
    s.inspect(folder);
    s.answer(question(1, 1));
    c.afterQuestion(s);
    s.loop.runUntilIdle();
    EXPECT_EQ(s.owner->log(), c.calls);
  }
}

// The deadline counts from the inspect itself: 30 s, then 15 s less 1 ms, leave it alive, and the
// last millisecond, 45 s after the inspect, aborts it despite the question and answer in between.
TEST(NativeRecoverySession, QuestionsAndAnswersDoNotExtendTheInspectDeadline) {
  Flow s;
  s.toIdle();
  s.inspect();
  s.loop.advance(seconds(30));
  s.answer(question(1, 1));
  s.release(true);
  s.answer(writerAbsent(1, 2));
  s.loop.advance(seconds(15) - ms(1));
  EXPECT_EQ(s.lastCall(), "send quiescence 1 1 true");
  s.loop.advance(ms(1));
  EXPECT_EQ(s.lastCall(), "stop abort");
  EXPECT_EQ(s.events, (Log{"ready", "inspect attention"}));
}

// No deadline runs while the window has the turn: an hour idle and an hour offered change nothing,
// but the confirm gets 120 s.
TEST(NativeRecoverySession, TheUserHasAllTheTimeWhileIdleOrOffered) {
  Flow s;
  s.toLocation();
  s.loop.advance(seconds(3600));
  s.inspect(folder);
  // Check 2 follows the check 1 reported in toLocation.
  s.answer(writerAbsent(2, 2));
  s.answer(acceptOffer(2));
  s.loop.advance(seconds(3600));
  s.confirm();
  EXPECT_EQ(s.lastCall(), "send confirm 3 2");
  s.loop.advance(seconds(120) - ms(1));
  EXPECT_EQ(s.lastCall(), "send confirm 3 2");
  s.loop.advance(ms(1));
  EXPECT_EQ(s.lastCall(), "stop abort");
  EXPECT_EQ(s.events.back(), "confirm unproven");
}

// Repeated closes send a single stop, and a close after the termination sends nothing more. Idle
// and offered stop with finish and answer nothing; an inspect is answered with attention, and a
// confirm stops with abort and is answered unproven.
TEST(NativeRecoverySession, CloseStopsTheHelperAndAnswersThePendingCall) {
  struct Case {
    const char* name;
    Step reach;
    std::string stop;
    Log answers;
  };
  const Case cases[] = {
      {"idle", [](Flow& s) { s.toIdle(); }, "stop finish", {}},
      {"inspecting",
       [](Flow& s) {
         s.toIdle();
         s.inspect();
       },
       "stop finish",
       {"inspect attention"}},
      {"offered", [](Flow& s) { s.toOffer(); }, "stop finish", {}},
      {"confirming", [](Flow& s) { s.toConfirming(); }, "stop abort", {"confirm unproven"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flow s;
    c.reach(s);
    Log expected = s.events;
    s.session->close();
    s.session->close();
    EXPECT_EQ(s.lastCall(), c.stop);
    expected.insert(expected.end(), c.answers.begin(), c.answers.end());
    EXPECT_EQ(s.events, expected);
    s.prove(exited(0));
    s.session->close();
    expected.push_back("terminated unresolved verified free");
    EXPECT_EQ(s.events, expected);
    EXPECT_EQ(s.lastCall(), c.stop);
  }
}

// Each misuse is answered before the call returns and stops the session with abort. An inspect
// before ready also fails the opening, and a call while another is pending answers both. Folders
// must be file URLs without a .. component or U+0085, and a confirm must pass the very offer
// object most recently handed out.
TEST(NativeRecoverySession, MisusedCallsAreAnsweredInsideTheCallAndStopTheSession) {
  struct Case {
    const char* name;
    Step reach;
    Step call;
    // What the refused call and the stop it causes report, inside the call.
    Log answers;
    std::string stop;
  };
  const Case cases[] = {
      {"inspect before the ready reply",
       [](Flow& s) { s.begin(); },
       [](Flow& s) { s.inspect(); },
       {"ready attention", "inspect attention"},
       "stop abort"},
      {"inspect while inspecting",
       [](Flow& s) {
         s.toIdle();
         s.inspect();
       },
       [](Flow& s) { s.inspect(); },
       {"inspect attention", "inspect attention"},
       "stop abort"},
      {"inspect while confirming",
       [](Flow& s) { s.toConfirming(); },
       [](Flow& s) { s.inspect(); },
       {"confirm unproven", "inspect unproven"},
       "stop abort"},
      {"a folder that is not a file URL",
       [](Flow& s) { s.toIdle(); },
       [](Flow& s) { s.inspectUrl(Url::parse("https://example.com/Library")); },
       {"inspect attention"},
       "stop abort"},
      {"a folder with a .. component",
       [](Flow& s) { s.toIdle(); },
       [](Flow& s) { s.inspect("/home/user/../Library"); },
       {"inspect attention"},
       "stop abort"},
      {"a folder with U+0085",
       [](Flow& s) { s.toIdle(); },
       [](Flow& s) { s.inspect("/home/user/a\xC2\x85"); },
       {"inspect attention"},
       "stop abort"},
      {"confirm while idle",
       [](Flow& s) { s.toIdle(); },
       [](Flow& s) {
         // Nothing was offered, so any offer is refused.
         s.confirm(std::make_shared<RecoveryOffer>(RecoveryAction::restartSetup, std::nullopt));
       },
       {"confirm attention"},
       "stop abort"},
      {"confirm of an equal offer that was not handed out",
       [](Flow& s) { s.toOffer(); },
       [](Flow& s) {
         s.confirm(std::make_shared<RecoveryOffer>(RecoveryAction::acceptCreated, folder));
       },
       {"confirm attention"},
       "stop abort"},
      {"confirm of an offer a later inspect replaced",
       [](Flow& s) {
         s.toOffer();
         // The first offer is put back after a later inspect replaced it, so confirm passes a
         // pointer that is no longer current.
         auto first = s.offer;
         s.inspect(folder);
         s.answer(writerAbsent(3, 3));
         s.answer(acceptOffer(3));
         s.offer = first;
       },
       [](Flow& s) { s.confirm(); },
       {"confirm attention"},
       "stop abort"},
      {"confirm twice",
       [](Flow& s) { s.toConfirming(); },
       [](Flow& s) { s.confirm(); },
       {"confirm unproven", "confirm unproven"},
       "stop abort"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flow s;
    c.reach(s);
    Log expected = s.events;
    // Everything is answered before the call returns.
    c.call(s);
    expected.insert(expected.end(), c.answers.begin(), c.answers.end());
    EXPECT_EQ(s.events, expected);
    EXPECT_EQ(s.lastCall(), c.stop);
  }
}

// A run holds at most 64 commands. After 63 answered inspects, a 64th inspect is stopped right
// after its send is logged, while a confirm as the 64th command resolves normally.
TEST(NativeRecoverySession, SixtyThreeInspectsAtMostAndTheSixtyFourthCommandOnlyAConfirm) {
  auto askForFolder = [](Flow& s, std::int64_t request) {
    s.inspect();
    s.answer(writerAbsent(request, request));
    s.answer(needsLocation(request));
  };
  {
    SCOPED_TRACE("an inspect as the 64th command is refused by the encoder");
    Flow s;
    s.toIdle();
    for (std::int64_t request = 1; request <= 63; ++request)
      askForFolder(s, request);
    ASSERT_EQ(s.lastCall(), "send inspect 63 null");
    s.inspect();
    // end()[-2] is the call before the last: the logged send of inspect 64, then the abort.
    EXPECT_EQ(s.owner->log().end()[-2], "send inspect 64 null");
    EXPECT_EQ(s.lastCall(), "stop abort");
    EXPECT_EQ(s.events.back(), "inspect attention");
  }
  {
    SCOPED_TRACE("a confirm as the 64th command");
    Flow s;
    s.toIdle();
    for (std::int64_t request = 1; request <= 62; ++request)
      askForFolder(s, request);
    s.inspect();
    s.answer(writerAbsent(63, 63));
    s.answer(restartOffer(63));
    s.confirm();
    EXPECT_EQ(s.lastCall(), "send confirm 64 63");
    s.answer(writerAbsent(64, 64));
    s.answer(resolved(64, RecoveryAction::restartSetup));
    s.prove(exited(0));
    // The event before the termination is the confirm's answer.
    EXPECT_EQ(s.events.end()[-2], "confirmed");
  }
}

// Only a failure of the line most recently written counts, and only until a reply to it is
// accepted; a failure reported for an earlier line is ignored.
TEST(NativeRecoverySession, OnlyAWriteFailureOfTheLineLastWrittenCounts) {
  {
    SCOPED_TRACE("the inspect's line, before any reply");
    Flow s;
    s.toIdle();
    s.inspect();
    s.owner->failWrite();
    s.loop.runUntilIdle();
    EXPECT_EQ(s.lastCall(), "stop abort");
    EXPECT_EQ(s.events, (Log{"ready", "inspect attention"}));
  }
  {
    SCOPED_TRACE("a quiescence answer's line");
    Flow s;
    s.toIdle();
    s.inspect();
    s.answer(question(1, 1));
    s.release(true);
    s.owner->failWrite();
    s.loop.runUntilIdle();
    EXPECT_EQ(s.lastCall(), "stop abort");
  }
  {
    SCOPED_TRACE("after a reply to the line was accepted");
    Flow s;
    s.toIdle();
    s.inspect();
    s.answer(writerAbsent(1, 1));
    s.owner->failWrite();
    s.loop.runUntilIdle();
    s.answer(needsLocation(1));
    EXPECT_EQ(s.lastCall(), "send inspect 1 null");
    EXPECT_EQ(s.events, (Log{"ready", "needs location"}));
  }
  {
    SCOPED_TRACE("an earlier line");
    Flow s;
    s.toLocation();
    s.inspect();
    // failWrite(0) reports the first line written, not the inspect just sent, so nothing stops.
    s.owner->failWrite(0);
    s.loop.runUntilIdle();
    EXPECT_EQ(s.lastCall(), "send inspect 2 null");
  }
}

// After the helper's resolution, only its exit with status 0, proven within 10 s, gives
// "confirmed" and a resolved termination. Exit 1, a needed signal, processes not shown gone, no
// proof or a late one, a reply after the resolution and a channel failure all answer "confirm
// unproven". Where cleanup is unverified the gate stays held.
TEST(NativeRecoverySession, TheConfirmSucceedsOnlyWithAResolutionAndACleanProof) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Log events;
  };
  auto prove = [](SetupCleanupProof proof) { return [proof](Flow& s) { s.prove(proof); }; };
  auto wait = [](Duration d) { return [d](Flow& s) { s.loop.advance(d); }; };
  const Log unverified{"confirm unproven", "terminated unresolved unverified held"};
  const Case cases[] = {
      {"its own exit with status 0",
       {[](Flow& s) { s.owner->exited(); }, prove(exited(0))},
       {"confirmed", "terminated resolved verified free"}},
      {"exit status 1",
       {prove(exited(1))},
       {"confirm unproven", "terminated unresolved verified free"}},
      {"a helper that needed a signal",
       {prove(exited(-15, true))},
       {"confirm unproven", "terminated unresolved verified free"}},
      {"processes not shown gone", {prove(unowned(0))}, unverified},
      {"no proof within 10 s", {wait(ms(9999)), wait(ms(1))}, unverified},
      {"a late proof after the cleanup deadline",
       {wait(seconds(10)), prove(exited(0))},
       unverified},
      {"a reply after the resolution",
       {[](Flow& s) { s.answer(reply(3, Payload::Closed{})); }, prove(exited(0))},
       {"confirm unproven", "terminated unresolved verified free"}},
      {"a channel failure after the resolution",
       {[](Flow& s) { s.owner->channelFailed(); }, prove(exited(0))},
       {"confirm unproven", "terminated unresolved verified free"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flow s;
    s.toResolved();
    const Log before = s.events;
    for (const Step& step : c.steps) {
      step(s);
      s.loop.runUntilIdle();
    }
    Log expected = before;
    expected.insert(expected.end(), c.events.begin(), c.events.end());
    EXPECT_EQ(s.events, expected);
    // A further minute changes nothing, and the owner log still ends at the finish stop sent on
    // the resolution.
    s.loop.advance(seconds(60));
    EXPECT_EQ(s.events, expected);
    EXPECT_EQ(s.owner->log(), typicalCalls);
  }
}

// The cleanup deadline passes without proof and the gate stays held, so a begin with a new owner
// is still answered busy.
TEST(NativeRecoverySession, AnUnprovenEndKeepsTheGateAndRefusesEveryLaterBegin) {
  Flow s;
  s.toResolved();
  s.loop.advance(seconds(10));
  EXPECT_TRUE(s.gate->occupied());
  Log answers;
  NativeRecoverySession::begin(
      std::make_shared<FakeRecoveryOwner>(s.loop.mainQueue()), nullptr, s.gate, s.clock,
      [](RecoverySessionTermination) {},
      [&answers](std::expected<std::shared_ptr<NativeRecoverySession>, RecoveryFailure> result) {
        answers.push_back(result ? "ready" : failureName(result.error()));
      });
  EXPECT_EQ(answers, (Log{"busy"}));
}

// Once the session is closed and proven gone the gate lets go; dropping the Flow's pointer then
// expires the weak pointer, so nothing else still owns the session.
TEST(NativeRecoverySession, TheSessionLivesOnlyAsLongAsTheGateOrTheWindowHoldsIt) {
  Flow s;
  s.toIdle();
  std::weak_ptr<NativeRecoverySession> weak = s.session;
  s.session->close();
  s.prove(exited(0));
  EXPECT_FALSE(s.gate->occupied());
  s.session.reset();
  EXPECT_TRUE(weak.expired());
}

} // namespace
} // namespace tb
