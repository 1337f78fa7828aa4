/*
 * Drives NativeSetupSession through every phase against a FakeSetupOwner on a ManualLoop, so time,
 * replies, cleanup proofs and write failures happen only when a test calls for them. Flow wraps
 * one session and turns each callback into a short event string, which lets each test compare a
 * whole history at once. Most tests are tables of cases, each run on a fresh Flow: phase
 * deadlines, cancels, calls in the wrong phase, choice checks, reply checks, the request limit,
 * write failures, and when the gate is released. The last test runs the same session over the real
 * SingleProcessOwner and a scripted child, writing the helper's replies as JSON lines.
 */
#include "firstrun/NativeSetupSession.h"

#include "helpers/SingleProcessOwner.h"
#include "platform/MainThread.h"
#include "support/FakeChild.h"
#include "support/FakeHelperOwner.h"
#include "support/ManualLoop.h"
#include "support/SetupNames.h"

#include <algorithm>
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
using ChooseResult = std::expected<std::shared_ptr<SetupPreview>, SetupFailure>;
using FakeProofs::exited;
using FakeProofs::unowned;

// The only session identifier the replies here may carry. Every request the session sends must
// carry it too, and replies with any other form, such as capitals, 31 digits or another value, are
// refused.
const std::string sessionId = "0123456789abcdef0123456789abcdef";
// The digest given to begin, which created records must echo as defaultsSHA256. The begin-refusal
// table shows that only 64 lowercase hexadecimal characters are accepted.
const std::string digest = "5d41402abc4b2a76b9719d911017c5925d41402abc4b2a76b9719d911017c592";
// Default volume for preview records. A created record must repeat the volume of the preview it
// answers.
const std::string volume = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
// The destination for the parent "/home/user" with the name "Library". Previews must name it byte
// for byte.
const std::string destination = "/home/user/Library";

// Short forms so deadline tables can read as ms(9999) or seconds(45).
constexpr Duration ms(std::int64_t n) {
  return ManualLoop::milliseconds(n);
}
constexpr Duration seconds(std::int64_t n) {
  return ManualLoop::seconds(n);
}

// Copies the name into a std::string so it can be joined into event strings with +.
std::string failureName(SetupFailure failure) {
  return std::string(setupFailureName(failure));
}

std::string conclusionName(SetupSessionConclusion conclusion) {
  return std::string(setupConclusionName(conclusion));
}

// Builds a reply under sessionId and leaves version at SetupReply's default. The case that sets
// version to 2 shows that any other version is refused.
SetupReply reply(std::int64_t request, std::string state,
                 std::optional<std::string> error = std::nullopt) {
  SetupReply r;
  r.session = sessionId;
  r.request = request;
  r.state = std::move(state);
  r.error = std::move(error);
  return r;
}

// The first reply the session accepts: request 0 in state "choosing". A reply with request 1, with
// an error, or in any other state fails the ready callback instead.
SetupReply readyReply() {
  return reply(0, "choosing");
}

// The preview record repeats the request number. A record naming another request is refused even
// when the reply's own request fits.
SetupReply previewReply(std::int64_t request, std::string path, std::string volumeUUID = volume) {
  SetupReply r = reply(request, "preview");
  r.preview = SetupPreviewRecord{request, std::move(path), std::move(volumeUUID)};
  return r;
}

// Fields in order: created flag, canonical path, library ID, incarnation ID, volume, defaults
// digest. Each ID is a prefix followed by 32 lowercase characters; one character fewer, capitals
// or the other prefix are refused.
SetupCreatedRecord createdRecord(std::string path = destination) {
  return SetupCreatedRecord{true,
                            std::move(path),
                            "library-" + std::string(32, 'a'),
                            "incarnation-" + std::string(32, 'b'),
                            volume,
                            digest};
}

// A reply to a confirm, carrying the record of the created library.
SetupReply createdReply(std::int64_t request, SetupCreatedRecord record = createdRecord()) {
  SetupReply r = reply(request, "created");
  r.result = std::move(record);
  return r;
}

// One setup session on a fake owner. `events` gathers what the coordinator and the window see:
// "ready", "preview <destination>", "confirmed", "<operation> <failure>", and the termination as
// "terminated <conclusion> verified|unverified", followed by whether the gate is "free" or "held"
// at that moment.
struct Flow {
  // loop is declared first, so it exists before owner and clock take its queue and is destroyed
  // after them. The owner posts its events onto the main queue, and the deadlines are scheduled on
  // the same loop, so only loop.advance makes a deadline fire.
  Flow()
      : owner(std::make_shared<FakeSetupOwner>(loop.mainQueue())),
        clock(std::make_shared<MainQueueSetupDeadlines>(loop)) {}

  // Reads the gate inside the termination callback, so "free" or "held" shows whether the gate was
  // already released by the time the termination is reported.
  void begin(const std::string& digest = tb::digest) {
    NativeSetupSession::begin(
        owner, gate, digest, clock,
        [this](SetupSessionTermination termination) {
          // Terminations must be delivered on the main thread; the death test relies on the same
          // check.
          EXPECT_TRUE(onMainThread());
          events.push_back("terminated " + conclusionName(termination.conclusion) +
                           (termination.cleanupVerified ? " verified" : " unverified") +
                           (gate->occupied() ? " held" : " free"));
        },
        [this](std::expected<std::shared_ptr<NativeSetupSession>, SetupFailure> result) {
          // A successful begin hands the window its session; from here on the window's calls go to
          // it.
          if (result) {
            session = *result;
            events.push_back("ready");
          } else {
            // A failed begin still leaves the session in the gate, which is where the fallback
            // below picks it up.
            events.push_back("ready " + failureName(result.error()));
          }
        });
    // Before the ready reply only the gate knows the session.
    if (!session)
      session = gate->held();
  }

  // Runs the loop until idle, so every callback this reply causes has run before the caller checks
  // events.
  void answer(SetupReply r) {
    owner->reply(std::move(r));
    loop.runUntilIdle();
  }
  // Hands the owner a cleanup proof and lets the session react to it straight away.
  void prove(SetupCleanupProof proof) {
    owner->prove(proof);
    loop.runUntilIdle();
  }

  // Keeps the preview handed out, because confirm() must pass back that very object and not an
  // equal copy.
  void chooseUrl(const Url& parent, const std::string& name) {
    session->choose(parent, name, [this](ChooseResult result) {
      if (result) {
        preview = *result;
        events.push_back("preview " + preview->destination);
      } else {
        events.push_back("choose " + failureName(result.error()));
      }
    });
  }
  // With the defaults, the request reaches the owner as "send choose N /home/user Library".
  void choose(const std::string& parent = "/home/user", const std::string& name = "Library") {
    chooseUrl(Url::fileWithPath(parent), name);
  }
  // Accepts any preview, so tests can pass a foreign preview, a replaced one or nullptr.
  void confirm(const std::shared_ptr<SetupPreview>& given) {
    session->confirm(given, [this](std::expected<void, SetupFailure> result) {
      events.push_back(result ? "confirmed" : "confirm " + failureName(result.error()));
    });
  }
  void confirm() { confirm(preview); }

  // These helpers each build on the one before, so request numbers follow a fixed order: choose 1,
  // confirm 2, acknowledge 3.
  void ready() {
    begin();
    answer(readyReply());
  }
  void toPreview() {
    ready();
    choose();
    answer(previewReply(1, destination));
  }
  void toConfirming() {
    toPreview();
    confirm();
  }
  // The created reply makes the session send "acknowledge" as request 3.
  void toAcknowledging() {
    toConfirming();
    answer(createdReply(2));
  }
  // The complete reply to the acknowledgement makes the session stop the helper with "stop
  // finish". The confirm result still waits for a cleanup proof.
  void toComplete() {
    toAcknowledging();
    answer(reply(3, "complete"));
  }

  // The owner's most recent call. The cases expect "stop abort", "stop finish" or a send here.
  const std::string& lastCall() const { return owner->log().back(); }

  // Declared first on purpose; see the constructor.
  ManualLoop loop;
  std::shared_ptr<FakeSetupOwner> owner;
  std::shared_ptr<SetupDeadlineScheduling> clock;
  // A new gate for each Flow. The gate test puts the first Flow's gate into a second Flow to show
  // what the next begin finds.
  std::shared_ptr<SetupSessionGate> gate = std::make_shared<SetupSessionGate>();
  // Set by the ready callback, or taken from the gate while the ready reply has not yet arrived.
  std::shared_ptr<NativeSetupSession> session;
  std::shared_ptr<SetupPreview> preview;
  // Events in the order the session reports them; each test compares this list whole.
  Log events;
};

using Step = std::function<void(Flow&)>;

// Walks a full successful run. It checks that the gate is taken as soon as begin is called, and
// that "confirmed" appears only together with the termination, after the exit proof.
TEST(NativeSetupSession, CreatesTheLibraryAndCompletesOnlyOnceTheHelperIsProvenGone) {
  Flow s;
  s.begin();
  EXPECT_EQ(s.owner->log(), (Log{"begin"}));
  EXPECT_TRUE(s.gate->occupied());
  EXPECT_TRUE(s.events.empty());

  s.answer(readyReply());
  EXPECT_EQ(s.events, (Log{"ready"}));
  EXPECT_EQ(s.gate->held(), s.session);

  s.choose("/home/user", "Library");
  s.answer(previewReply(1, destination));
  EXPECT_EQ(s.events, (Log{"ready", "preview /home/user/Library"}));

  s.confirm();
  s.answer(createdReply(2));
  s.answer(reply(3, "complete"));
  EXPECT_EQ(s.owner->log(), (Log{"begin", "send choose 1 /home/user Library", "send confirm 2 1",
                                 "send acknowledge 3", "stop finish"}));
  // The helper reported completion, but nothing is complete until its end is proven.
  s.owner->exited();
  // Five seconds after an exit with no proof, nothing has been reported and the gate is still
  // held.
  s.loop.advance(seconds(5));
  EXPECT_EQ(s.events, (Log{"ready", "preview /home/user/Library"}));
  EXPECT_TRUE(s.gate->occupied());

  // A status-0 exit proof answers the confirm and ends the session during the same run of the
  // loop.
  s.prove(exited(0));
  EXPECT_EQ(s.events, (Log{"ready", "preview /home/user/Library", "confirmed",
                           "terminated completed verified free"}));
  // Every request written carries protocol version 1 and the session identifier.
  for (const SetupRequest& request : s.owner->sent()) {
    EXPECT_EQ(request.version, 1);
    EXPECT_EQ(request.session, sessionId);
  }
}

// Each send takes the next request number. The confirm, request 3, names request 2, because the
// later preview replaced the first.
TEST(NativeSetupSession, ALaterChoiceReplacesThePreviewAndTheConfirmNamesItsRequest) {
  Flow s;
  s.toPreview();
  s.choose("/", "Other");
  s.answer(previewReply(2, "/Other"));
  s.confirm();
  s.answer(createdReply(3, createdRecord("/Other")));
  s.answer(reply(4, "complete"));
  s.prove(exited(0));
  EXPECT_EQ(s.owner->log(),
            (Log{"begin", "send choose 1 /home/user Library", "send choose 2 / Other",
                 "send confirm 3 2", "send acknowledge 4", "stop finish"}));
  EXPECT_EQ(s.events, (Log{"ready", "preview /home/user/Library", "preview /Other", "confirmed",
                           "terminated completed verified free"}));
}

// Steps taken after toComplete, and the events expected after the first preview.
struct EndCase {
  const char* name;
  std::vector<Step> steps;
  Log events;
};

// Only a status-0 exit that was not forced, together with a proof, turns the completed run into
// success. An exit with status 1, a signal or a forced stop shows the helper gone, so the gate is
// freed, but the run counts as failed. A missing, late or unowned proof keeps the gate held.
TEST(NativeSetupSession, TheConfirmSucceedsOnlyAfterAnOwnExitWithStatusZeroAndACleanProof) {
  const Log before{"ready", "preview /home/user/Library"};
  // Small factories that turn a proof or a wait into a Step.
  auto prove = [](SetupCleanupProof proof) { return [proof](Flow& s) { s.prove(proof); }; };
  auto wait = [](Duration d) { return [d](Flow& s) { s.loop.advance(d); }; };
  // What a stop without an acceptable proof leads to: a failed confirm, an unverified termination,
  // and a gate still held.
  const Log unproven{"confirm creationUnproven", "terminated failed unverified held"};
  // In the timeout case, 9999 ms plus 1 ms reaches the 10 s cleanup deadline exactly. In the
  // late-proof case, the proof comes after that deadline has already fired and is ignored.
  const EndCase cases[] = {
      {"own exit with status 0",
       {[](Flow& s) { s.owner->exited(); }, prove(exited(0))},
       {"confirmed", "terminated completed verified free"}},
      {"exit status 1",
       {prove(exited(1))},
       {"confirm creationUnproven", "terminated failed verified free"}},
      {"a helper that needed a signal",
       {wait(seconds(1)), prove(exited(-15, true))},
       {"confirm creationUnproven", "terminated failed verified free"}},
      {"status 0, but the stop was forced",
       {prove(exited(0, true))},
       {"confirm creationUnproven", "terminated failed verified free"}},
      {"processes not shown gone", {prove(unowned(0))}, unproven},
      {"no proof within 10 s", {wait(ms(9999)), wait(ms(1))}, unproven},
      {"a late proof after the cleanup deadline", {wait(seconds(10)), prove(exited(0))}, unproven},
      {"a reply while stopping",
       {[](Flow& s) { s.answer(reply(3, "complete")); }, prove(exited(0))},
       {"confirm creationUnproven", "terminated failed verified free"}},
      {"a channel failure while stopping",
       {[](Flow& s) {
          // A channel failure after the stop makes the run count as failed, even though a clean
          // exit proof follows.
          s.owner->channelFailed();
          s.loop.runUntilIdle();
        },
        prove(exited(0))},
       {"confirm creationUnproven", "terminated failed verified free"}},
  };
  // After all steps, a further 60 s must add no events, and the last call must still be "stop
  // finish". An ended session never turns a finish into an abort.
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    Flow s;
    s.toComplete();
    for (const Step& step : c.steps) {
      step(s);
      s.loop.runUntilIdle();
    }
    Log expected = before;
    expected.insert(expected.end(), c.events.begin(), c.events.end());
    EXPECT_EQ(s.events, expected);
    s.loop.advance(seconds(60));
    EXPECT_EQ(s.events, expected);
    EXPECT_EQ(s.owner->log().back(), "stop finish");
  }
}

// The confirm callback posts its effect for later, the way a window might. The termination must
// already be recorded before that posted task runs, so the window sees the gate freed when it
// applies "confirmed".
TEST(NativeSetupSession, TerminationRunsBeforeTheWindowAppliesItsRequeuedCompletion) {
  Flow s;
  s.toPreview();
  s.session->confirm(s.preview, [&s](std::expected<void, SetupFailure> result) {
    s.loop.mainQueue().post([&s, ok = result.has_value()] {
      s.events.push_back(ok ? "applied confirmed" : "applied failure");
    });
  });
  s.answer(createdReply(2));
  s.answer(reply(3, "complete"));
  s.prove(exited(0));
  EXPECT_EQ(s.events, (Log{"ready", "preview /home/user/Library",
                           "terminated completed verified free", "applied confirmed"}));
}

// A Step that reaches a waiting phase, and the exact time left until that phase's deadline.
struct DeadlineCase {
  const char* name;
  Step reach;
  // Time from the end of `reach` to the deadline.
  Duration remaining;
  Log events;
};

// Deadlines per phase: 15 s for the ready reply, 45 s for a choice, 120 s for a confirm, and 15 s
// for a cancel. The acknowledgement has no clock of its own and uses what is left of the confirm's
// 120 s: 100 s have passed, so 20 s remain. A refused choice resets the clock, so a new choice 40
// s later has a full 45 s again.
TEST(NativeSetupSession, EveryWaitingPhaseHasItsDeadline) {
  const DeadlineCase cases[] = {
      {"ready, 15 s", [](Flow& s) { s.begin(); }, seconds(15), {"ready setupUnproven"}},
      {"choosing, 45 s",
       [](Flow& s) {
         s.ready();
         s.choose();
       },
       seconds(45),
       {"ready", "choose setupUnproven"}},
      {"confirming, 120 s",
       [](Flow& s) { s.toConfirming(); },
       seconds(120),
       {"ready", "preview /home/user/Library", "confirm creationUnproven"}},
      {"acknowledging, within the confirm's 120 s",
       [](Flow& s) {
         s.toConfirming();
         s.loop.advance(seconds(100));
         s.answer(createdReply(2));
       },
       seconds(20),
       {"ready", "preview /home/user/Library", "confirm creationUnproven"}},
      {"cancelling, 15 s",
       [](Flow& s) {
         // Cancelling while idle leaves no callback waiting, so only "ready" is recorded before
         // the abort.
         s.ready();
         s.session->cancel();
       },
       seconds(15),
       {"ready"}},
      {"choosing after a refusal starts afresh",
       [](Flow& s) {
         s.ready();
         s.choose();
         s.loop.advance(seconds(40));
         s.answer(reply(1, "choosing", "location"));
         s.choose("/home/user", "Other");
       },
       seconds(45),
       {"ready", "choose location", "choose setupUnproven"}},
  };
  for (const DeadlineCase& c : cases) {
    SCOPED_TRACE(c.name);
    Flow s;
    c.reach(s);
    s.loop.runUntilIdle();
    // Counts the owner's calls so far, so the check below can show that nothing new happens 1 ms
    // before the deadline.
    const std::size_t calls = s.owner->log().size();
    s.loop.advance(c.remaining - ms(1));
    EXPECT_EQ(s.owner->log().size(), calls);
    s.loop.advance(ms(1));
    // At the deadline the session aborts the helper. Each waiting callback then fails with the
    // failure that fits its phase.
    EXPECT_EQ(s.lastCall(), "stop abort");
    EXPECT_EQ(s.events, c.events);
    // Then the cleanup deadline, with no proof.
    s.loop.advance(seconds(10));
    // Ten seconds later, with no proof, the cleanup deadline ends the session as failed and
    // unverified, and the gate stays held.
    Log expected = c.events;
    expected.push_back("terminated failed unverified held");
    EXPECT_EQ(s.events, expected);
  }
}

// Idle and preview wait for the user with no timer: an hour in each changes nothing. The confirm
// that follows is still sent as request 2, naming preview request 1.
TEST(NativeSetupSession, IdleAndPreviewWaitForTheUserWithoutALimit) {
  Flow s;
  s.ready();
  s.loop.advance(seconds(3600));
  s.choose();
  s.answer(previewReply(1, destination));
  s.loop.advance(seconds(3600));
  s.confirm();
  EXPECT_EQ(s.lastCall(), "send confirm 2 1");
  EXPECT_EQ(s.events, (Log{"ready", "preview /home/user/Library"}));
}

// Steps to run, the owner calls expected after a further 60 s, and the events expected.
struct CancelCase {
  const char* name;
  std::vector<Step> steps;
  Log calls;
  Log events;
};

// A cancel before anything is committed is sent to the helper as the next request, and the session
// then finishes normally. Once a confirm has been sent, creation may have started, so a cancel
// aborts the helper and the run fails. A second cancel while a cancel is under way also aborts,
// but a second cancel while a choice is pending changes nothing. During stopping or after the end,
// cancel does nothing.
TEST(NativeSetupSession, CancelInEachPhase) {
  // In the case before the ready reply, s.session is the session taken from the gate, because the
  // window has none yet.
  auto cancel = [](Flow& s) { s.session->cancel(); };
  auto answer = [](SetupReply r) { return [r](Flow& s) { s.answer(r); }; };
  auto proveClean = [](Flow& s) { s.prove(exited(0)); };
  // In the choosing cases, the pending choice fails at once with setupUnproven. The cancel is sent
  // as request 2 only after the helper has answered request 1, whatever that answer is.
  const CancelCase cases[] = {
      {"before the ready reply: sent once the helper is ready",
       {[](Flow& s) { s.begin(); }, cancel, answer(readyReply()), answer(reply(1, "cancelled")),
        proveClean},
       {"begin", "send cancel 1", "stop finish"},
       {"ready setupUnproven", "terminated cancelled verified free"}},
      {"idle",
       {[](Flow& s) { s.ready(); }, cancel, answer(reply(1, "cancelled")), proveClean},
       {"begin", "send cancel 1", "stop finish"},
       {"ready", "terminated cancelled verified free"}},
      {"choosing: the choice fails at once, the cancel follows the preview",
       {[](Flow& s) { s.ready(); }, [](Flow& s) { s.choose(); }, cancel,
        answer(previewReply(1, destination)), answer(reply(2, "cancelled")), proveClean},
       {"begin", "send choose 1 /home/user Library", "send cancel 2", "stop finish"},
       {"ready", "choose setupUnproven", "terminated cancelled verified free"}},
      {"choosing: the cancel follows a refusal",
       {[](Flow& s) { s.ready(); }, [](Flow& s) { s.choose(); }, cancel,
        answer(reply(1, "choosing", "drive_missing")), answer(reply(2, "cancelled")), proveClean},
       {"begin", "send choose 1 /home/user Library", "send cancel 2", "stop finish"},
       {"ready", "choose setupUnproven", "terminated cancelled verified free"}},
      {"preview",
       {[](Flow& s) { s.toPreview(); }, cancel, answer(reply(2, "cancelled")), proveClean},
       {"begin", "send choose 1 /home/user Library", "send cancel 2", "stop finish"},
       {"ready", "preview /home/user/Library", "terminated cancelled verified free"}},
      {"confirming: creation may have started",
       {[](Flow& s) { s.toConfirming(); }, cancel, [](Flow& s) { s.prove(exited(-15, true)); }},
       {"begin", "send choose 1 /home/user Library", "send confirm 2 1", "stop abort"},
       {"ready", "preview /home/user/Library", "confirm creationUnproven",
        "terminated failed verified free"}},
      {"acknowledging",
       {[](Flow& s) { s.toAcknowledging(); }, cancel, [](Flow& s) { s.prove(exited(-15, true)); }},
       {"begin", "send choose 1 /home/user Library", "send confirm 2 1", "send acknowledge 3",
        "stop abort"},
       {"ready", "preview /home/user/Library", "confirm creationUnproven",
        "terminated failed verified free"}},
      {"a second cancel while cancelling",
       {[](Flow& s) { s.ready(); }, cancel, cancel, [](Flow& s) { s.prove(exited(-15, true)); }},
       {"begin", "send cancel 1", "stop abort"},
       {"ready", "terminated failed verified free"}},
      {"a second cancel while choosing changes nothing",
       {[](Flow& s) { s.ready(); }, [](Flow& s) { s.choose(); }, cancel, cancel,
        answer(reply(1, "choosing", "location")), answer(reply(2, "cancelled")), proveClean},
       {"begin", "send choose 1 /home/user Library", "send cancel 2", "stop finish"},
       {"ready", "choose setupUnproven", "terminated cancelled verified free"}},
      {"stopping: nothing",
       {[](Flow& s) { s.toComplete(); }, cancel, proveClean},
       {"begin", "send choose 1 /home/user Library", "send confirm 2 1", "send acknowledge 3",
        "stop finish"},
       {"ready", "preview /home/user/Library", "confirmed", "terminated completed verified free"}},
      {"ended: nothing",
       {[](Flow& s) { s.ready(); }, cancel, answer(reply(1, "cancelled")), proveClean, cancel},
       {"begin", "send cancel 1", "stop finish"},
       {"ready", "terminated cancelled verified free"}},
  };
  // Each case runs on a fresh Flow. The loop runs until idle after every step, and 60 s more then
  // shows that no deadline fires later.
  for (const CancelCase& c : cases) {
    SCOPED_TRACE(c.name);
    Flow s;
    for (const Step& step : c.steps) {
      step(s);
      s.loop.runUntilIdle();
    }
    s.loop.advance(seconds(60));
    EXPECT_EQ(s.owner->log(), c.calls);
    EXPECT_EQ(s.events, c.events);
  }
}

// cancel calls the pending choice's callback before it returns, without waiting for the loop.
TEST(NativeSetupSession, CancelWhileChoosingAnswersTheChoiceInsideTheCall) {
  Flow s;
  s.ready();
  s.choose();
  s.session->cancel();
  EXPECT_EQ(s.events, (Log{"ready", "choose setupUnproven"}));
}

// reach sets up the phase; call is the call that arrives in the wrong phase.
struct RefusalCase {
  const char* name;
  Step reach;
  Step call;
  // What the refused call and the stop it causes report, inside the call.
  Log events;
};

// A call in the wrong phase is answered before it returns, and the session then aborts the helper.
// Callbacks already waiting are answered at the same moment. Which failure each one gets depends
// on the phase: once a confirm has been sent, both the confirm and the new call get
// creationUnproven. A confirm counts only with the preview object the session handed out and still
// considers current. An equal copy, nullptr, a preview replaced by a later choice, or one dropped
// by a refused choice ("a:b" is refused locally) all fail.
TEST(NativeSetupSession, CallsInTheWrongPhaseAreAnsweredOnceInsideTheCallAndStopTheSession) {
  const RefusalCase cases[] = {
      {"choose before the ready reply",
       [](Flow& s) { s.begin(); },
       [](Flow& s) { s.choose(); },
       {"ready setupUnproven", "choose setupUnproven"}},
      {"choose while choosing",
       [](Flow& s) {
         s.ready();
         s.choose();
       },
       [](Flow& s) { s.choose("/home/user", "Other"); },
       {"ready", "choose setupUnproven", "choose setupUnproven"}},
      {"choose while confirming",
       [](Flow& s) { s.toConfirming(); },
       [](Flow& s) { s.choose(); },
       {"ready", "preview /home/user/Library", "confirm creationUnproven",
        "choose creationUnproven"}},
      {"confirm while idle",
       [](Flow& s) { s.ready(); },
       [](Flow& s) { s.confirm(std::make_shared<SetupPreview>(destination)); },
       {"ready", "confirm setupUnproven"}},
      {"confirm with an equal preview that was not handed out",
       [](Flow& s) { s.toPreview(); },
       [](Flow& s) { s.confirm(std::make_shared<SetupPreview>(destination)); },
       {"ready", "preview /home/user/Library", "confirm setupUnproven"}},
      {"confirm without a preview",
       [](Flow& s) { s.toPreview(); },
       [](Flow& s) { s.confirm(nullptr); },
       {"ready", "preview /home/user/Library", "confirm setupUnproven"}},
      {"confirm with a preview a later choice replaced",
       [](Flow& s) {
         s.toPreview();
         auto first = s.preview;
         s.choose("/home/user", "Other");
         s.answer(previewReply(2, "/home/user/Other"));
         s.preview = first;
       },
       [](Flow& s) { s.confirm(); },
       {"ready", "preview /home/user/Library", "preview /home/user/Other",
        "confirm setupUnproven"}},
      {"confirm with a preview a refused choice dropped",
       [](Flow& s) {
         s.toPreview();
         s.choose("/home/user", "a:b");
       },
       [](Flow& s) { s.confirm(); },
       {"ready", "preview /home/user/Library", "choose location", "confirm setupUnproven"}},
      {"confirm twice",
       [](Flow& s) { s.toConfirming(); },
       [](Flow& s) { s.confirm(); },
       {"ready", "preview /home/user/Library", "confirm creationUnproven",
        "confirm creationUnproven"}},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Flow s;
    c.reach(s);
    s.loop.runUntilIdle();
    // Called without running the loop, so the events checked next can only come from inside the
    // call.
    c.call(s);
    EXPECT_EQ(s.events, c.events);
    EXPECT_EQ(s.lastCall(), "stop abort");
    // Nothing answers a second time; only the termination follows.
    s.prove(exited(-15, true));
    // After the exit proof and another 60 s, the only new event is the termination.
    s.loop.advance(seconds(60));
    Log expected = c.events;
    expected.push_back("terminated failed verified free");
    EXPECT_EQ(s.events, expected);
  }
}

// After the session has ended, choose and confirm still answer with setupUnproven, but nothing
// more reaches the owner.
TEST(NativeSetupSession, CallsAfterTheEndAreRefusedWithoutAnotherStop) {
  Flow s;
  s.ready();
  s.session->cancel();
  s.answer(reply(1, "cancelled"));
  s.prove(exited(0));
  const Log calls = s.owner->log();
  s.choose();
  s.confirm(std::make_shared<SetupPreview>(destination));
  EXPECT_EQ(s.events, (Log{"ready", "terminated cancelled verified free", "choose setupUnproven",
                           "confirm setupUnproven"}));
  EXPECT_EQ(s.owner->log(), calls);
}

// name_ holds the chosen folder name, because name is taken by the case's label.
struct ChoiceCase {
  const char* name;
  std::optional<Url> parent;
  // The folder name as given to choose; an accepted one is sent to the helper unchanged.
  std::string name_;
  // The destination sent to the helper; none when the choice is refused with location.
  std::optional<std::string> destination;
};

// The checks count bytes, not letters. A name may have at most 255 bytes: 127 two-byte letters
// make 254 bytes and pass, while 128 make 256 and fail. The destination may have up to 4096 bytes,
// and the parent URL must be an absolute local path with no empty, "." or ".." component and no
// control character. Names are refused if they contain a slash, backslash, colon or control
// character, are not UTF-8, or are exactly "." or "..".
TEST(NativeSetupSession, ChoiceChecksDecideWhatReachesTheHelper) {
  // 255 bytes of 'n', the longest name allowed; one more byte is refused.
  const std::string longName(255, 'n');
  std::string accents;
  for (int i = 0; i < 127; ++i)
    accents += "\xc3\xa9"; // 254 bytes
  // With the name "L" the destination is 4096 bytes, the most a preview may name.
  const std::string longParent = "/" + std::string(4093, 'p');
  const ChoiceCase cases[] = {
      {"a folder", Url::fileWithPath("/home/user"), "Library", "/home/user/Library"},
      {"the root", Url::fileWithPath("/"), "Library", "/Library"},
      {"a trailing slash of the folder URL", Url::parse("file:///home/user/"), "Library",
       "/home/user/Library"},
      {"a name of 255 bytes", Url::fileWithPath("/home/user"), longName, "/home/user/" + longName},
      {"a name of 254 bytes in two-byte letters", Url::fileWithPath("/home/user"), accents,
       "/home/user/" + accents},
      {"names with dots that stay inside the folder", Url::fileWithPath("/home/user"), "...",
       "/home/user/..."},
      {"a hidden name", Url::fileWithPath("/home/user"), ".library", "/home/user/.library"},
      {"a destination of 4096 bytes", Url::fileWithPath(longParent), "L", longParent + "/L"},
      {"a name of 256 bytes", Url::fileWithPath("/home/user"), longName + "n", std::nullopt},
      {"a name of 256 bytes in two-byte letters", Url::fileWithPath("/home/user"),
       accents + "\xc3\xa9", std::nullopt},
      {"an empty name", Url::fileWithPath("/home/user"), "", std::nullopt},
      {"a slash in the name", Url::fileWithPath("/home/user"), "a/b", std::nullopt},
      {"a backslash in the name", Url::fileWithPath("/home/user"), "a\\b", std::nullopt},
      {"a colon in the name", Url::fileWithPath("/home/user"), "a:b", std::nullopt},
      {"a line feed in the name", Url::fileWithPath("/home/user"), "a\nb", std::nullopt},
      {"U+0001 in the name", Url::fileWithPath("/home/user"), "a\x01", std::nullopt},
      {"U+007F in the name", Url::fileWithPath("/home/user"), "a\x7f", std::nullopt},
      {"a name that is not UTF-8", Url::fileWithPath("/home/user"), "a\xff", std::nullopt},
      {"the name \".\"", Url::fileWithPath("/home/user"), ".", std::nullopt},
      {"the name \"..\"", Url::fileWithPath("/home/user"), "..", std::nullopt},
      {"the name \"..\" under the root", Url::fileWithPath("/"), "..", std::nullopt},
      {"a web address", Url::parse("https://example.com/home"), "Library", std::nullopt},
      {"a file URL of another machine", Url::parse("file://server/home/user"), "Library",
       std::nullopt},
      {"a parent of 4097 bytes", Url::fileWithPath(longParent + "ppp"), "L", std::nullopt},
      {"a control character in the parent", Url::fileWithPath("/home/us\x01er"), "Library",
       std::nullopt},
      {"a \"..\" component in the parent", Url::fileWithPath("/home/user/.."), "Library",
       std::nullopt},
      {"a \".\" component in the parent", Url::fileWithPath("/home/./user"), "Library",
       std::nullopt},
      {"an empty component in the parent", Url::fileWithPath("/home//user"), "Library",
       std::nullopt},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Url::parse may give no URL, so each case first asserts that its parent URL was built.
    ASSERT_TRUE(c.parent.has_value());
    Flow s;
    s.ready();
    s.chooseUrl(*c.parent, c.name_);
    // A refused choice uses no request number, so the next choice is still sent as request 1.
    if (!c.destination) {
      // Refused inside the call, nothing sent, and the session is idle again.
      EXPECT_EQ(s.events, (Log{"ready", "choose location"}));
      EXPECT_EQ(s.owner->log(), (Log{"begin"}));
      s.choose();
      EXPECT_EQ(s.lastCall(), "send choose 1 /home/user Library");
      continue;
    }
    // The name is sent as given; the destination is only checked against the helper's preview.
    ASSERT_EQ(s.owner->sent().size(), 1u);
    EXPECT_EQ(s.owner->sent()[0].operation, "choose");
    EXPECT_EQ(s.owner->sent()[0].name, c.name_);
    // Until the helper answers, no preview is reported.
    EXPECT_TRUE(s.events == (Log{"ready"}));
    // The helper's preview must name exactly this destination.
    s.answer(previewReply(1, *c.destination));
    // Only a preview naming exactly the destination the session worked out is accepted; the reply
    // table shows one that differs by one byte being refused.
    EXPECT_EQ(s.events, (Log{"ready", "preview " + *c.destination}));
  }
}

// The helper's "location" and "drive_missing" refusals are reported as location and driveMissing.
// The session goes back to idle, and each later choice is sent with the next request number.
TEST(NativeSetupSession, ARefusedLocationReturnsToIdleAndTheNextChoiceIsTheNextRequest) {
  Flow s;
  s.ready();
  s.choose();
  s.answer(reply(1, "choosing", "location"));
  s.choose("/media/disk", "Library");
  s.answer(reply(2, "choosing", "drive_missing"));
  s.choose("/home/user", "Other");
  s.answer(previewReply(3, "/home/user/Other"));
  EXPECT_EQ(s.events,
            (Log{"ready", "choose location", "choose driveMissing", "preview /home/user/Other"}));
  EXPECT_EQ(s.owner->log(),
            (Log{"begin", "send choose 1 /home/user Library", "send choose 2 /media/disk Library",
                 "send choose 3 /home/user Other"}));
}

// reach sets up the phase, reply is the helper's answer, and lastCall is the owner call expected
// after it.
struct ReplyCase {
  const char* name;
  Step reach;
  SetupReply reply;
  // Events after `reach`, and the owner's last call after the reply.
  Log events;
  std::string lastCall;
};

// Copies a well-formed reply and changes one field, so each case breaks exactly one thing.
SetupReply with(SetupReply r, const std::function<void(SetupReply&)>& change) {
  change(r);
  return r;
}

// Only a reply that fits the request currently waiting, in the expected state, with the right
// session, version and records, is accepted; anything else aborts. The helper's needs_attention
// replies are passed on and end the session with "stop finish". The exception is setup_unproven
// once the library has been created, which the session refuses and aborts. "location" and
// "drive_missing" refusals leave the session idle, so the last call is still the choice.
TEST(NativeSetupSession, OnlyRepliesThatFitTheRequestOutstandingAreAccepted) {
  const Step ready = [](Flow& s) { s.begin(); };
  const Step choosing = [](Flow& s) {
    s.ready();
    s.choose();
  };
  const Step confirming = [](Flow& s) { s.toConfirming(); };
  const Step acknowledging = [](Flow& s) { s.toAcknowledging(); };
  const Step idle = [](Flow& s) { s.ready(); };
  const std::string abort = "stop abort";
  const std::string finish = "stop finish";
  // A well-formed identifier that differs from sessionId.
  const std::string other = "fedcba9876543210fedcba9876543210";
  // A created reply to request 2 whose record has one field changed.
  auto created = [](std::function<void(SetupCreatedRecord&)> change) {
    SetupCreatedRecord record = createdRecord();
    change(record);
    return createdReply(2, record);
  };
  const ReplyCase cases[] = {
      {"first reply with request 1", ready, reply(1, "choosing"), {"ready setupUnproven"}, abort},
      {"first reply with an error",
       ready,
       reply(0, "choosing", "location"),
       {"ready setupUnproven"},
       abort},
      {"first reply in another state", ready, reply(0, "complete"), {"ready setupUnproven"}, abort},
      {"first reply of version 2",
       ready,
       with(readyReply(), [](SetupReply& r) { r.version = 2; }),
       {"ready setupUnproven"},
       abort},
      {"a session identifier in capitals",
       ready,
       with(readyReply(), [](SetupReply& r) { r.session = "0123456789ABCDEF0123456789ABCDEF"; }),
       {"ready setupUnproven"},
       abort},
      {"a session identifier of 31 digits",
       ready,
       with(readyReply(), [](SetupReply& r) { r.session.pop_back(); }),
       {"ready setupUnproven"},
       abort},
      {"a preview one byte off the destination",
       choosing,
       previewReply(1, "/home/user/Librarz"),
       {"ready", "choose setupUnproven"},
       abort},
      {"a preview record of another request",
       choosing,
       with(previewReply(1, destination), [](SetupReply& r) { r.preview->request = 2; }),
       {"ready", "choose setupUnproven"},
       abort},
      {"an answer to another request",
       choosing,
       previewReply(2, destination),
       {"ready", "choose setupUnproven"},
       abort},
      {"another session",
       choosing,
       with(previewReply(1, destination), [&](SetupReply& r) { r.session = other; }),
       {"ready", "choose setupUnproven"},
       abort},
      {"an empty volume",
       choosing,
       previewReply(1, destination, ""),
       {"ready", "choose setupUnproven"},
       abort},
      {"a volume of 129 bytes",
       choosing,
       previewReply(1, destination, std::string(129, 'v')),
       {"ready", "choose setupUnproven"},
       abort},
      {"a preview with a result",
       choosing,
       with(previewReply(1, destination), [](SetupReply& r) { r.result = createdRecord(); }),
       {"ready", "choose setupUnproven"},
       abort},
      {"a refusal that carries a preview",
       choosing,
       with(reply(1, "choosing", "location"),
            [](SetupReply& r) {
              r.preview = SetupPreviewRecord{1, destination, volume};
            }),
       {"ready", "choose setupUnproven"},
       abort},
      {"the helper's setup_unproven while choosing",
       choosing,
       reply(1, "needs_attention", "setup_unproven"),
       {"ready", "choose setupUnproven"},
       finish},
      {"the helper's creation_unproven while choosing",
       choosing,
       reply(1, "needs_attention", "creation_unproven"),
       {"ready", "choose creationUnproven"},
       finish},
      {"complete while choosing",
       choosing,
       reply(1, "complete"),
       {"ready", "choose setupUnproven"},
       abort},
      {"cancelled without a cancel",
       choosing,
       reply(1, "cancelled"),
       {"ready", "choose setupUnproven"},
       abort},
      {"choosing with setup_unproven",
       choosing,
       reply(1, "choosing", "setup_unproven"),
       {"ready", "choose setupUnproven"},
       abort},
      {"a location refusal",
       choosing,
       reply(1, "choosing", "location"),
       {"ready", "choose location"},
       "send choose 1 /home/user Library"},
      {"a missing drive",
       choosing,
       reply(1, "choosing", "drive_missing"),
       {"ready", "choose driveMissing"},
       "send choose 1 /home/user Library"},
      {"created false",
       confirming,
       created([](SetupCreatedRecord& r) { r.created = false; }),
       {"ready", "preview /home/user/Library", "confirm creationUnproven"},
       abort},
      {"a library identifier of 31 digits",
       confirming,
       created([](SetupCreatedRecord& r) { r.libraryID.pop_back(); }),
       {"ready", "preview /home/user/Library", "confirm creationUnproven"},
       abort},
      {"an incarnation identifier in capitals",
       confirming,
       created(
           [](SetupCreatedRecord& r) { r.incarnationID = "incarnation-" + std::string(32, 'B'); }),
       {"ready", "preview /home/user/Library", "confirm creationUnproven"},
       abort},
      {"a library identifier with the wrong prefix",
       confirming,
       created([](SetupCreatedRecord& r) { r.libraryID = "incarnation-" + std::string(32, 'a'); }),
       {"ready", "preview /home/user/Library", "confirm creationUnproven"},
       abort},
      {"a volume other than the preview's",
       confirming,
       created([](SetupCreatedRecord& r) { r.volumeUUID = "another-volume"; }),
       {"ready", "preview /home/user/Library", "confirm creationUnproven"},
       abort},
      {"another canonical path",
       confirming,
       created([](SetupCreatedRecord& r) { r.canonicalPath = "/home/user/library"; }),
       {"ready", "preview /home/user/Library", "confirm creationUnproven"},
       abort},
      {"another digest",
       confirming,
       created([](SetupCreatedRecord& r) { r.defaultsSHA256 = std::string(64, '0'); }),
       {"ready", "preview /home/user/Library", "confirm creationUnproven"},
       abort},
      {"the helper's setup_unproven while confirming",
       confirming,
       reply(2, "needs_attention", "setup_unproven"),
       {"ready", "preview /home/user/Library", "confirm setupUnproven"},
       finish},
      {"the helper's creation_unproven while confirming",
       confirming,
       reply(2, "needs_attention", "creation_unproven"),
       {"ready", "preview /home/user/Library", "confirm creationUnproven"},
       finish},
      {"complete before created",
       confirming,
       reply(2, "complete"),
       {"ready", "preview /home/user/Library", "confirm creationUnproven"},
       abort},
      {"the helper's setup_unproven after the library was created",
       acknowledging,
       reply(3, "needs_attention", "setup_unproven"),
       {"ready", "preview /home/user/Library", "confirm creationUnproven"},
       abort},
      {"the helper's creation_unproven after the library was created",
       acknowledging,
       reply(3, "needs_attention", "creation_unproven"),
       {"ready", "preview /home/user/Library", "confirm creationUnproven"},
       finish},
      {"created twice",
       acknowledging,
       createdReply(3),
       {"ready", "preview /home/user/Library", "confirm creationUnproven"},
       abort},
      {"the answer to the confirm again while acknowledging",
       acknowledging,
       reply(2, "complete"),
       {"ready", "preview /home/user/Library", "confirm creationUnproven"},
       abort},
      {"a reply while nothing is asked", idle, previewReply(1, destination), {"ready"}, abort},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Flow s;
    c.reach(s);
    s.loop.runUntilIdle();
    s.answer(c.reply);
    EXPECT_EQ(s.events, c.events);
    EXPECT_EQ(s.lastCall(), c.lastCall);
  }
}

// A channel failure before the ready reply fails the ready callback and aborts the helper. Even a
// later proof does not free the gate: the termination is unverified and the gate stays held.
TEST(NativeSetupSession, AFirstLineThatIsNotTheReadyReplyLeavesTheGateHeld) {
  Flow s;
  s.begin();
  s.owner->channelFailed();
  s.loop.runUntilIdle();
  // A run that failed before its first accepted reply can never be proven gone.
  s.prove(unowned(-15));
  // No second stop follows the abort.
  EXPECT_EQ(s.events, (Log{"ready setupUnproven", "terminated failed unverified held"}));
  EXPECT_EQ(s.owner->log(), (Log{"begin", "stop abort"}));
}

TEST(NativeSetupSession, SixtyFourRequestsAtMost) {
  // 63 refused choices leave the 64th request as the last one the session may send.
  auto refusedChoices = [](Flow& s, int count) {
    // Refused choice number i is sent as request i, so count refusals use up requests 1 to count.
    for (int request = 1; request <= count; ++request) {
      s.choose();
      s.answer(reply(request, "choosing", "location"));
    }
  };
  {
    SCOPED_TRACE("the helper's session limit at request 64 while choosing");
    Flow s;
    s.ready();
    refusedChoices(s, 63);
    s.choose();
    EXPECT_EQ(s.lastCall(), "send choose 64 /home/user Library");
    // At request 64, the helper's cancelled/session_limit reply is accepted: the choice fails with
    // sessionLimit, the session stops with "finish", and after a clean proof it ends as cancelled.
    s.answer(reply(64, "cancelled", "session_limit"));
    EXPECT_EQ(s.lastCall(), "stop finish");
    EXPECT_EQ(s.events.back(), "choose sessionLimit");
    s.prove(exited(0));
    EXPECT_EQ(s.events.back(), "terminated cancelled verified free");
  }
  {
    SCOPED_TRACE("a 65th request fails the session without a write");
    Flow s;
    s.ready();
    refusedChoices(s, 64);
    // A 65th choice would go past the limit, so the session aborts without writing; only 64
    // requests were ever sent.
    s.choose();
    EXPECT_EQ(s.lastCall(), "stop abort");
    EXPECT_EQ(s.owner->sent().size(), 64u);
    EXPECT_EQ(s.events.back(), "choose setupUnproven");
  }
  {
    SCOPED_TRACE("the helper's session limit at request 64 while confirming");
    Flow s;
    s.ready();
    // 62 refusals, then the choice as request 63 and the confirm as request 64, which names
    // preview 63.
    refusedChoices(s, 62);
    s.choose();
    s.answer(previewReply(63, destination));
    s.confirm();
    EXPECT_EQ(s.lastCall(), "send confirm 64 63");
    s.answer(reply(64, "cancelled", "session_limit"));
    EXPECT_EQ(s.lastCall(), "stop finish");
    s.prove(exited(0));
    // The expected list is ready, 62 location refusals, the preview, the sessionLimit failure and
    // the termination.
    EXPECT_EQ(s.events, [] {
      Log expected{"ready"};
      expected.insert(expected.end(), 62, "choose location");
      expected.insert(expected.end(), {"preview /home/user/Library", "confirm sessionLimit",
                                       "terminated cancelled verified free"});
      return expected;
    }());
  }
  {
    SCOPED_TRACE("a created library after request 64 cannot be acknowledged");
    Flow s;
    s.ready();
    refusedChoices(s, 62);
    s.choose();
    s.answer(previewReply(63, destination));
    s.confirm();
    // Acknowledging the created library would need a 65th request, so the session aborts and the
    // confirm fails with creationUnproven.
    s.answer(createdReply(64));
    EXPECT_EQ(s.lastCall(), "stop abort");
    EXPECT_EQ(s.owner->sent().size(), 64u);
    EXPECT_EQ(s.events.back(), "confirm creationUnproven");
  }
  {
    SCOPED_TRACE("the helper's session limit before request 64");
    Flow s;
    s.ready();
    refusedChoices(s, 2);
    s.choose();
    // session_limit is accepted only at request 64. At request 3 it counts as a reply that does
    // not fit, so the session aborts.
    s.answer(reply(3, "cancelled", "session_limit"));
    EXPECT_EQ(s.lastCall(), "stop abort");
    EXPECT_EQ(s.events.back(), "choose setupUnproven");
  }
}

// A write failure matters only if the request it belongs to is still waiting for an answer. A
// failure for a request already answered, or for an earlier request, is ignored. So is the
// acknowledgement's failure after the helper has reported completion. A send refused by the owner
// inside the confirm aborts at once, and the confirm fails before the call returns.
TEST(NativeSetupSession, WriteFailuresCountOnlyForTheRequestStillUnanswered) {
  {
    SCOPED_TRACE("the write of the pending choice fails");
    Flow s;
    s.ready();
    s.choose();
    s.owner->failWrite(1);
    s.loop.runUntilIdle();
    EXPECT_EQ(s.lastCall(), "stop abort");
    EXPECT_EQ(s.events, (Log{"ready", "choose setupUnproven"}));
  }
  {
    SCOPED_TRACE("the write failure comes after the answer was accepted");
    Flow s;
    s.ready();
    s.choose();
    s.answer(previewReply(1, destination));
    s.owner->failWrite(1);
    s.loop.runUntilIdle();
    s.confirm();
    EXPECT_EQ(s.lastCall(), "send confirm 2 1");
    EXPECT_EQ(s.events, (Log{"ready", "preview /home/user/Library"}));
  }
  {
    SCOPED_TRACE("the write failure of an earlier request");
    Flow s;
    s.ready();
    s.choose();
    s.answer(reply(1, "choosing", "location"));
    s.choose();
    s.owner->failWrite(1);
    s.loop.runUntilIdle();
    EXPECT_EQ(s.lastCall(), "send choose 2 /home/user Library");
  }
  {
    SCOPED_TRACE("the write of the acknowledgement fails after completion");
    Flow s;
    s.toComplete();
    s.owner->failWrite(3);
    s.loop.runUntilIdle();
    s.prove(exited(0));
    EXPECT_EQ(s.events.back(), "terminated completed verified free");
  }
  {
    SCOPED_TRACE("a send refused inside the call");
    Flow s;
    s.toPreview();
    s.owner->refuseSends = true;
    s.confirm();
    EXPECT_EQ(s.lastCall(), "stop abort");
    EXPECT_EQ(s.events, (Log{"ready", "preview /home/user/Library", "confirm creationUnproven"}));
  }
}

// A digest to pass to begin, and whether a session from earlier should already be in the gate.
struct BeginRefusalCase {
  const char* name;
  std::string digest;
  bool occupied;
};

// A bad digest or an occupied gate fails begin before it returns. Nothing reaches the owner, the
// gate keeps whatever it held, and no termination follows.
TEST(NativeSetupSession, BeginIsRefusedInsideTheCallForAnOccupiedGateOrABadDigest) {
  const BeginRefusalCase cases[] = {
      {"digest in capitals", "5D41402ABC4B2A76B9719D911017C5925D41402ABC4B2A76B9719D911017C592",
       false},
      {"digest of 63 characters", digest.substr(1), false},
      {"digest of 65 characters", digest + "0", false},
      {"digest with a letter beyond f", "g" + digest.substr(1), false},
      {"empty digest", "", false},
      {"a session of an unproven cleanup still in the gate", digest, true},
  };
  for (const BeginRefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Flow s;
    std::shared_ptr<NativeSetupSession> previous;
    if (c.occupied) {
      s.begin();
      // 15 s for the ready deadline plus 10 s for cleanup, with no proof, leaves the earlier
      // session failed and still in the gate.
      s.loop.advance(seconds(25));
      s.events.clear();
      previous = s.gate->held();
      ASSERT_TRUE(previous);
      // Cleared so that begin's fallback would pick up whatever the refused begin left in the
      // gate.
      s.session = nullptr;
    }
    const Log calls = s.owner->log();
    s.begin(c.digest);
    EXPECT_EQ(s.events, (Log{"ready setupUnproven"}));
    EXPECT_EQ(s.owner->log(), calls);
    // The gate still holds the earlier session (or nothing); the refused begin never took its
    // place.
    EXPECT_EQ(s.gate->held(), previous);
    s.loop.advance(seconds(60));
    EXPECT_EQ(s.events, (Log{"ready setupUnproven"}));
  }
}

// The proof to hand over after the cancel (none means waiting out the cleanup deadline), the
// events expected, and whether a later begin on the same gate can start.
struct GateCase {
  const char* name;
  std::optional<SetupCleanupProof> proof;
  Log events;
  bool nextBegins;
};

// Any proof that the helper is gone frees the gate, whatever its exit status or signal, although
// only a clean exit counts as cancelled. An unowned or unknown proof, or none at all, keeps the
// gate held, and a later begin is then refused.
TEST(NativeSetupSession, TheGateIsReleasedOnlyWhenTheHelperIsProvenGone) {
  const GateCase cases[] = {
      {"clean", exited(0), {"ready", "terminated cancelled verified free"}, true},
      {"gone, with exit status 1", exited(1), {"ready", "terminated failed verified free"}, true},
      {"gone after a signal", exited(-9, true), {"ready", "terminated failed verified free"}, true},
      {"processes not shown gone",
       unowned(0),
       {"ready", "terminated failed unverified held"},
       false},
      {"the unknown proof",
       FakeProofs::unknown(),
       {"ready", "terminated failed unverified held"},
       false},
      {"no proof", std::nullopt, {"ready", "terminated failed unverified held"}, false},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.name);
    Flow s;
    s.ready();
    s.session->cancel();
    s.answer(reply(1, "cancelled"));
    if (c.proof)
      s.prove(*c.proof);
    else
      s.loop.advance(seconds(10));
    EXPECT_EQ(s.events, c.events);

    // A second Flow with its own owner but the first Flow's gate. began() shows whether the
    // refused begin ever reached that owner.
    Flow next;
    next.gate = s.gate;
    next.begin();
    if (next.owner->began())
      next.answer(readyReply());
    EXPECT_EQ(next.events, (Log{c.nextBegins ? "ready" : "ready setupUnproven"}));
  }
}

struct OpeningCase {
  const char* name;
  Step after;
  Log calls;
  Log events;
};

// cancelOpening acts only on a session still waiting for its ready reply. It fails the ready
// callback at once and sends the cancel as request 1 once the helper is ready. If a deadline or
// the helper's exit comes first, the session aborts instead. A session that is already ready, and
// an empty gate, are left alone.
TEST(NativeSetupSession, CancelOpeningAffectsOnlyASessionWaitingForItsReadyReply) {
  const OpeningCase cases[] = {
      {"the ready reply comes: the cancel is sent",
       [](Flow& s) { s.answer(readyReply()); },
       {"begin", "send cancel 1"},
       {"ready setupUnproven"}},
      {"the ready deadline passes first",
       [](Flow& s) { s.loop.advance(seconds(15)); },
       {"begin", "stop abort"},
       {"ready setupUnproven"}},
      {"the helper fails first",
       [](Flow& s) {
         s.owner->exited();
         s.loop.runUntilIdle();
       },
       {"begin", "stop abort"},
       {"ready setupUnproven"}},
  };
  for (const OpeningCase& c : cases) {
    SCOPED_TRACE(c.name);
    Flow s;
    s.begin();
    s.gate->cancelOpening();
    // Nothing is written at the moment of the cancel.
    EXPECT_EQ(s.owner->log(), (Log{"begin"}));
    c.after(s);
    EXPECT_EQ(s.owner->log(), c.calls);
    EXPECT_EQ(s.events, c.events);
  }
  {
    SCOPED_TRACE("a ready session is left to its window");
    Flow s;
    s.ready();
    s.gate->cancelOpening();
    s.choose();
    s.gate->cancelOpening();
    s.answer(previewReply(1, destination));
    EXPECT_EQ(s.owner->log(), (Log{"begin", "send choose 1 /home/user Library"}));
    EXPECT_EQ(s.events, (Log{"ready", "preview /home/user/Library"}));
  }
  {
    SCOPED_TRACE("an empty gate");
    SetupSessionGate gate;
    gate.cancelOpening();
    EXPECT_FALSE(gate.occupied());
  }
}

// The confirm callback drops the Flow's last references to the session and the preview. The run
// still finishes, and the session is destroyed once its termination has freed the gate.
TEST(NativeSetupSession, CallbacksMayReleaseTheGateAndTheSession) {
  Flow s;
  std::weak_ptr<NativeSetupSession> weak;
  s.toPreview();
  weak = s.session;
  s.session->confirm(s.preview, [&s](std::expected<void, SetupFailure> result) {
    s.events.push_back(result ? "confirmed" : "failed");
    s.session.reset();
    s.preview.reset();
  });
  s.answer(createdReply(2));
  s.answer(reply(3, "complete"));
  s.prove(exited(0));
  EXPECT_EQ(s.events, (Log{"ready", "preview /home/user/Library", "confirmed",
                           "terminated completed verified free"}));
  EXPECT_TRUE(weak.expired());
}

// After an unproven end, the gate holds the only reference left to the session. Releasing the gate
// destroys it.
TEST(NativeSetupSession, AReleasedGateLetsGoOfAnUnprovenSession) {
  Flow s;
  std::weak_ptr<NativeSetupSession> weak;
  s.begin();
  weak = s.gate->held();
  s.session.reset();
  s.loop.advance(seconds(25));
  EXPECT_EQ(s.events, (Log{"ready setupUnproven", "terminated failed unverified held"}));
  s.gate.reset();
  EXPECT_TRUE(weak.expired());
}

// The "threadsafe" style runs each death statement in a fresh run of the program. SerialTaskScope
// makes the calls come from outside the main thread, and each check stops the program with the
// message given.
TEST(NativeSetupSessionDeathTest, OperationsOffTheMainThreadStopTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Flow s;
  s.ready();
  EXPECT_DEATH(
      {
        SerialTaskScope scope;
        s.session->cancel();
      },
      "NativeSetupSession::cancel must run on the main thread");
  EXPECT_DEATH(
      {
        SerialTaskScope scope;
        s.gate->occupied();
      },
      "SetupSessionGate::occupied must run on the main thread");
}

// The session on the real helper owner over a scripted child that answers in canonical lines.
std::string replyLine(std::int64_t request, const std::string& state, const std::string& preview,
                      const std::string& result) {
  // Keys appear in alphabetical order, with no spaces and a final newline. preview and result are
  // passed as ready-made JSON text or "null".
  return "{\"error\":null,\"preview\":" + preview + ",\"request\":" + std::to_string(request) +
         ",\"result\":" + result + ",\"session\":\"" + sessionId + "\",\"state\":\"" + state +
         "\",\"version\":1}\n";
}

// Runs the full path over the real owner twice. With exit status 0 the run succeeds; with status 1
// the confirm fails, but the gate is still freed because the child was proven gone.
TEST(NativeSetupSession, OnTheHelperOwnerOverAScriptedChild) {
  const std::string previewLine = replyLine(
      1, "preview",
      "{\"destination\":\"/home/user/Library\",\"request\":1,\"volume_uuid\":\"" + volume + "\"}",
      "null");
  const std::string createdLine = replyLine(
      2, "created", "null",
      "{\"canonical_path\":\"/home/user/Library\",\"created\":true,\"defaults_sha256\":\"" +
          digest + "\",\"incarnation_id\":\"incarnation-" + std::string(32, 'b') +
          "\",\"library_id\":\"library-" + std::string(32, 'a') + "\",\"volume_uuid\":\"" + volume +
          "\"}");
  for (std::int32_t status : {0, 1}) {
    SCOPED_TRACE("exit status " + std::to_string(status));
    ManualLoop loop;
    auto child = std::make_shared<FakeChild>();
    // The status the scripted child exits with once its input ends.
    child->exitOnEndOfInput = status;
    auto owner = SingleProcessOwner<SetupProcessWire>::create(
        loop,
        SetupSingleLaunch(Url::fileWithPath("/Applications/Tallowbrook.app"),
                          Url::fileWithPath("/home/user/RuntimeHome"),
                          Url::fileWithPath("/run/user/1000/Tallowbrook"),
                          Url::fileWithPath("/home/user/Control"), digest),
        child->process());
    auto gate = std::make_shared<SetupSessionGate>();
    Log events;
    std::shared_ptr<NativeSetupSession> session;
    std::shared_ptr<SetupPreview> preview;
    NativeSetupSession::begin(
        owner, gate, digest, std::make_shared<MainQueueSetupDeadlines>(loop),
        [&](SetupSessionTermination t) {
          events.push_back("terminated " + conclusionName(t.conclusion) +
                           (t.cleanupVerified ? " verified" : " unverified"));
        },
        [&](std::expected<std::shared_ptr<NativeSetupSession>, SetupFailure> result) {
          ASSERT_TRUE(result.has_value());
          session = *result;
          events.push_back("ready");
        });
    // The helper answers each request once it has read it.
    auto answerAfter = [&](const std::string& request, const std::string& line) {
      for (int i = 0; i < 100 && child->input().find(request) == std::string::npos; ++i)
        loop.advance(ms(20));
      ASSERT_NE(child->input().find(request), std::string::npos) << request;
      child->writeOutput(line);
      loop.advance(ms(100));
    };
    // The ready line, request 0 in state "choosing", which the session needs before choose may be
    // called.
    child->writeOutput(replyLine(0, "choosing", "null", "null"));
    loop.advance(ms(100));
    ASSERT_TRUE(session);
    session->choose(Url::fileWithPath("/home/user"), "Library", [&](ChooseResult result) {
      ASSERT_TRUE(result.has_value());
      preview = *result;
      events.push_back("preview " + preview->destination);
    });
    answerAfter("\"operation\":\"choose\"", previewLine);
    ASSERT_TRUE(preview);
    session->confirm(preview, [&](std::expected<void, SetupFailure> result) {
      events.push_back(result ? "confirmed" : "confirm " + failureName(result.error()));
    });
    answerAfter("\"operation\":\"confirm\"", createdLine);
    answerAfter("\"operation\":\"acknowledge\"", replyLine(3, "complete", "null", "null"));
    // Time for the finishing stop, the child's exit and the owner's proof to reach the session.
    loop.advance(seconds(5));
    if (status == 0) {
      EXPECT_EQ(events, (Log{"ready", "preview /home/user/Library", "confirmed",
                             "terminated completed verified"}));
    } else {
      EXPECT_EQ(events, (Log{"ready", "preview /home/user/Library", "confirm creationUnproven",
                             "terminated failed verified"}));
    }
    // With either status the child was proven gone, so the gate is free.
    EXPECT_FALSE(gate->occupied());
  }
}

} // namespace
} // namespace tb
