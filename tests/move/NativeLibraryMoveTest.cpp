// The library move session on the manual loop, with a fake owner over the real move wire: every
// road from the first call to the outcome, with the stop mode, the exact lines sent, what the
// window was shown, how often the owner was told that owned work may have ended, and whether the
// helper counts as gone.
#include "move/NativeLibraryMove.h"

#include "platform/MainThread.h"
#include "support/FakeLibraryMoveOwner.h"
#include "support/LibraryMoveLines.h"
#include "support/ManualLoop.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tb {
namespace {

using Log = std::vector<std::string>;
using FakeProofs::exited;
using FakeProofs::unknown;
namespace Lines = LibraryMoveLines;

// Plan identifier carried by preview and event lines; withPlaceholders turns it into PLAN, so
// expected lines need not spell it out.
const std::string plan = "98765432109876543210987654321098";
// A plan that differs from plan, used for a reply naming another plan, which the table expects to
// end as unproven with a stop abort.
const std::string otherPlan = "0123456789abcdef0123456789abcdef";
// A request identifier that is not the attempt's, so a reply addressed to it does not belong to
// this session.
const std::string otherRequest = "fedcba9876543210fedcba9876543210";

// Deadlines in these tests are written in seconds of the manual loop's clock.
constexpr Duration seconds(std::int64_t n) {
  return ManualLoop::seconds(n);
}

// A value gives "moved" or "not moved" by its flag; an error gives its failure name, such as
// "attention", "busy" or "unproven", which is what the cases compare against.
std::string outcomeName(const NativeLibraryMove::Outcome& outcome) {
  if (outcome)
    return *outcome ? "moved" : "not moved";
  return std::string(recoveryFailureName(outcome.error()));
}

// A preview becomes for example "preview /home/user/Library resume can copy", a reply with a
// percent becomes for example "copying 50", and anything else is its event name alone.
std::string updateName(const LibraryMoveReply& reply) {
  if (reply.preview)
    return "preview " + reply.preview->destination + (reply.preview->resume ? " resume" : "") +
           (reply.preview->canCopy ? " can copy" : "");
  if (reply.percent)
    return reply.event + " " + std::to_string(*reply.percent);
  return reply.event;
}

// One move session on a fake owner, recording what its window and its owner would see.
struct Rig {
  // The session's deadlines run on the manual loop, so wait steps move its time limits; the three
  // callbacks record what the window and the owner would receive.
  Rig() {
    session = NativeLibraryMove::create(owner, std::make_shared<MainQueueSetupDeadlines>(loop));
    session->setOnUpdate([this](const LibraryMoveReply& reply) {
      // Updates and outcomes must reach the window on the main thread, so each callback checks
      // this as it runs.
      EXPECT_TRUE(onMainThread());
      updates.push_back(updateName(reply));
    });
    session->setOnFinished([this](NativeLibraryMove::Outcome outcome) {
      EXPECT_TRUE(onMainThread());
      outcomes.push_back(outcomeName(outcome));
    });
    // Counts onSettled calls; one case expects 2, because the cleanup limit settles once and a
    // late proof settles again.
    session->setOnSettled([this] { ++settled; });
  }

  // The identifier of the attempt, as the "choose" line carried it.
  std::string id() const {
    // Before any request went out there is no identifier, so a fixed 32-character value is
    // returned and the steps that build lines, and the placeholder pass, still have one.
    return owner->requests().empty() ? std::string(32, 'f') : owner->requests().front().id;
  }
  // Feeds helper output to the session and lets the loop deliver whatever it queued, so the
  // effects are in place before the next step.
  void write(const std::string& output) {
    owner->write(output);
    loop.runUntilIdle();
  }

  // Declared before owner, whose initializer takes this loop's main queue; members are built in
  // declaration order.
  ManualLoop loop;
  std::shared_ptr<FakeLibraryMoveOwner> owner =
      std::make_shared<FakeLibraryMoveOwner>(loop.mainQueue());
  // Set in the constructor; one test resets it from a callback to check that the session is then
  // freed.
  std::shared_ptr<NativeLibraryMove> session;
  Log updates;
  Log outcomes;
  int settled = 0;
};

using Step = std::function<void(Rig&)>;

// The default parent and name give the destination "/home/user/Library" that preview() assumes and
// chooseLine spells out.
Step choose(std::string parent = "/home/user", std::string name = "Library") {
  return [parent, name](Rig& r) {
    r.session->choose(Url::fileWithPath(parent), name);
    r.loop.runUntilIdle();
  };
}
// Takes a URL string so a case can pass one that is not a file URL; the parse result is
// dereferenced, so the string must parse.
Step chooseUrl(std::string url) {
  return [url](Rig& r) {
    r.session->choose(*Url::parse(url), "Library");
    r.loop.runUntilIdle();
  };
}
Step ready() {
  return [](Rig& r) { r.write(Lines::ready()); };
}
// An empty destination means the one choose() picks by default, so a case names a destination only
// to test a mismatch such as a different letter case.
Step preview(Lines::Preview given = {}) {
  if (given.destination.empty())
    given.destination = "/home/user/Library";
  // The identifier is read when the step runs, not when it is built, because it exists only after
  // the choose request went out.
  return [given](Rig& r) { r.write(Lines::preview(r.id(), plan, given)); };
}
// Sends an event for this attempt under the given plan; passing otherPlan makes a reply that names
// another plan.
Step say(std::string event, std::string withPlan = plan) {
  return [event, withPlan](Rig& r) { r.write(Lines::event(event, r.id(), withPlan)); };
}
// Addresses the event to the given request instead of the attempt's own.
Step sayFor(std::string event, std::string request) {
  return [event, request](Rig& r) { r.write(Lines::event(event, request, plan)); };
}
// Progress lines must rise and stay within range; the cases show a repeated value or 101 ending
// the run as unproven.
Step copying(std::int64_t percent) {
  return [percent](Rig& r) { r.write(Lines::copying(r.id(), plan, percent)); };
}
// With named false the attention line carries no request identifier, and the table expects
// unproven with a stop abort rather than the helper's own failure kind.
Step attention(std::string error, bool named = true) {
  return [error, named](Rig& r) {
    r.write(Lines::attention(error, named ? std::optional(r.id()) : std::nullopt));
  };
}
// Decisions that the preview does not allow, or that come before any preview, send nothing; the
// cases check this through the owner's log.
Step perform(std::string decision) {
  return [decision](Rig& r) {
    r.session->perform(decision);
    r.loop.runUntilIdle();
  };
}
// Closing before choose reports "not moved" at once; closing during a run makes the session stop
// the helper.
Step closeSession() {
  return [](Rig& r) {
    r.session->close();
    r.loop.runUntilIdle();
  };
}
Step channelFailed() {
  return [](Rig& r) {
    r.owner->channelFailed();
    r.loop.runUntilIdle();
  };
}
Step helperExited() {
  return [](Rig& r) {
    r.owner->exited();
    r.loop.runUntilIdle();
  };
}
// Makes the owner's write at this index fail: 0 is the choose line and 1 is the decision line.
Step failWrite(std::size_t index) {
  return [index](Rig& r) {
    r.owner->failWrite(index);
    r.loop.runUntilIdle();
  };
}
// Hands the owner's cleanup proof to the session; FakeProofs::exited and unknown build the values
// the cases use.
Step prove(SetupCleanupProof proof) {
  return [proof](Rig& r) {
    r.owner->prove(proof);
    r.loop.runUntilIdle();
  };
}
// Only moves the manual clock, so any deadline that falls due within the span can fire.
Step wait(Duration time) {
  return [time](Rig& r) { r.loop.advance(time); };
}
// Nothing has been reported yet.
Step stillOpen() {
  // The streamed message is built only when the expectation fails, so front() runs only when there
  // is an outcome to show.
  return [](Rig& r) { EXPECT_TRUE(r.outcomes.empty()) << r.outcomes.front(); };
}
// The outcome is already reported, before the helper's end is known.
Step reportedAlready(std::string outcome) {
  // A failure outcome can be reported before the proof arrives; the later proof must not report a
  // second outcome.
  return [outcome](Rig& r) { EXPECT_EQ(r.outcomes, Log{outcome}); };
}

// The lines the shell writes, with the attempt's identifier as ID and the plan as PLAN.
const std::string chooseLine =
    R"({"action":"choose","name":"Library","parent":"/home/user","plan":null,"request":"ID","version":1})";
// A decision line carries the plan but no name or parent, the reverse of the choose line; its keys
// keep the same alphabetical order as chooseLine.
std::string decisionLine(const std::string& action) {
  return R"({"action":")" + action +
         R"(","name":null,"parent":null,"plan":"PLAN","request":"ID","version":1})";
}

// Lets the expected lines be fixed strings even though each Rig makes a fresh identifier: every
// occurrence of the identifier becomes ID and every occurrence of plan becomes PLAN.
std::string withPlaceholders(std::string line, const std::string& id) {
  for (auto [value, placeholder] : {std::pair{id, std::string("ID")}, {plan, "PLAN"}}) {
    // The empty check keeps the loop finite: find of an empty string matches at 0 every time, so
    // the replace would repeat forever.
    for (std::size_t at = line.find(value); !value.empty() && at != std::string::npos;
         at = line.find(value))
      line.replace(at, value.size(), placeholder);
  }
  return line;
}

// Each case plays its steps on a fresh Rig, then compares the outcomes, owner calls, written
// lines, window updates, settle count and ownedWorkFinished.
TEST(NativeLibraryMove, EndsEveryAttemptAsItsStepsDecide) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Log outcomes;
    // The owner's calls, with the stop mode.
    Log calls;
    Log lines;
    Log updates;
    int settled;
    bool ownedWorkFinished;
  };
  // The updates the window sees on a full copy; "completed" is not among them because it ends the
  // attempt and appears as the outcome instead.
  const Log copyRoad{"preview /home/user/Library can copy",
                     "copying 0",
                     "copying 50",
                     "copying 100",
                     "verifying",
                     "opening"};
  // Every road that reaches a decision starts with this prefix.
  const std::vector<Step> toPreview{choose(), ready(), preview()};
  // Joins two step lists; first is taken by value, so toPreview and toCompleted stay unchanged for
  // the cases that reuse them.
  auto after = [](std::vector<Step> first, std::vector<Step> more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
  };
  const std::vector<Step> toCompleted =
      after(toPreview, {perform("copy"), copying(0), copying(50), copying(100), say("verifying"),
                        say("opening"), say("completed")});
  // Owner calls on a clean copy: one begin, the two sends, then a stop in finish mode, while
  // broken roads end with stop abort instead.
  const Log copied{"begin", "send choose", "send copy", "stop finish"};
  const Log copiedLines{chooseLine, decisionLine("copy")};

  // Bad input to choose starts nothing and reports attention; trouble before the choose line is
  // written reports attention with a stop abort. A broken protocol after that reports unproven
  // with a stop abort. Completed, a confirmed cancel, or the helper's own busy or attention reply
  // stop with finish, but completed reports moved only when the proof is exited(0) within 10
  // seconds. ownedWorkFinished is false in the two cases whose proof is unknown().
  const Case cases[] = {
      {"moves the library once the helper has ended cleanly",
       after(toCompleted, {helperExited(), stillOpen(), prove(exited(0))}),
       {"moved"},
       copied,
       copiedLines,
       copyRoad,
       1,
       true},
      {"close before choose reports not moved and starts nothing",
       {closeSession(), closeSession(), choose()},
       {"not moved"},
       {},
       {},
       {},
       1,
       true},
      {"a helper that cannot be started",
       {choose(), channelFailed(), prove(unknown())},
       {"attention"},
       {"begin", "stop abort"},
       {},
       {},
       1,
       false},
      {"a name the protocol refuses starts nothing",
       {choose("/home/user", "Library.app")},
       {"attention"},
       {},
       {},
       {},
       1,
       true},
      {"a parent that is the root starts nothing",
       {choose("/", "Library")},
       {"attention"},
       {},
       {},
       {},
       1,
       true},
      {"a parent that is no file URL starts nothing",
       {chooseUrl("https://example.com/home/user")},
       {"attention"},
       {},
       {},
       {},
       1,
       true},
      {"no ready within 15 seconds",
       {choose(), wait(seconds(14)), stillOpen(), wait(seconds(1)), prove(exited(-15, true))},
       {"attention"},
       {"begin", "stop abort"},
       {},
       {},
       1,
       true},
      {"the helper exits before ready",
       {choose(), helperExited(), prove(exited(3))},
       {"attention"},
       {"begin", "stop abort"},
       {},
       {},
       1,
       true},
      {"a second choose while starting",
       {choose(), choose(), prove(exited(-15, true))},
       {"attention"},
       {"begin", "stop abort"},
       {},
       {},
       1,
       true},
      {"silence after ready ends the attempt only after a day",
       {choose(), ready(), wait(seconds(86399)), stillOpen(), wait(seconds(1)),
        prove(exited(-15, true))},
       {"unproven"},
       {"begin", "send choose", "stop abort"},
       {chooseLine},
       {},
       1,
       true},
      {"no deadline while the user looks at the preview",
       after(toPreview,
             {wait(seconds(30 * 86400)), stillOpen(), closeSession(), prove(exited(-15, true))}),
       {"unproven"},
       {"begin", "send choose", "stop abort"},
       {chooseLine},
       {"preview /home/user/Library can copy"},
       1,
       true},
      {"a preview whose destination differs in letter case",
       {choose(), ready(), preview({.destination = "/home/user/library"}),
        prove(exited(-15, true))},
       {"unproven"},
       {"begin", "send choose", "stop abort"},
       {chooseLine},
       {},
       1,
       true},
      {"a second preview",
       after(toPreview, {preview(), prove(exited(-15, true))}),
       {"unproven"},
       {"begin", "send choose", "stop abort"},
       {chooseLine},
       {"preview /home/user/Library can copy"},
       1,
       true},
      {"a reply to another request",
       {choose(), ready(), sayFor("verifying", otherRequest), prove(exited(-15, true))},
       {"unproven"},
       {"begin", "send choose", "stop abort"},
       {chooseLine},
       {},
       1,
       true},
      {"a second ready",
       {choose(), ready(), ready(), prove(exited(-15, true))},
       {"unproven"},
       {"begin", "send choose", "stop abort"},
       {chooseLine},
       {},
       1,
       true},
      {"the work deadline counts from the decision, whatever progress comes",
       after(toPreview,
             {perform("copy"), wait(seconds(86000)), copying(10), wait(seconds(200)),
              say("verifying"), wait(seconds(100)), say("opening"), wait(seconds(99)), stillOpen(),
              wait(seconds(1)), reportedAlready("unproven"), prove(exited(-15, true))}),
       {"unproven"},
       {"begin", "send choose", "send copy", "stop abort"},
       copiedLines,
       {"preview /home/user/Library can copy", "copying 10", "verifying", "opening"},
       1,
       true},
      {"progress that does not rise fails at the repeated value",
       after(toPreview,
             {perform("copy"), copying(10), copying(20), copying(20), prove(exited(-15, true))}),
       {"unproven"},
       {"begin", "send choose", "send copy", "stop abort"},
       copiedLines,
       {"preview /home/user/Library can copy", "copying 10", "copying 20"},
       1,
       true},
      {"a reply naming another plan",
       after(toPreview, {perform("copy"), say("verifying", otherPlan), prove(exited(-15, true))}),
       {"unproven"},
       {"begin", "send choose", "send copy", "stop abort"},
       copiedLines,
       {"preview /home/user/Library can copy"},
       1,
       true},
      {"cancelled after the action copy",
       after(toPreview, {perform("copy"), say("cancelled"), prove(exited(0))}),
       {"unproven"},
       {"begin", "send choose", "send copy", "stop abort"},
       copiedLines,
       {"preview /home/user/Library can copy"},
       1,
       true},
      {"completed after the action cancel",
       after(toPreview, {perform("cancel"), say("completed"), prove(exited(0))}),
       {"unproven"},
       {"begin", "send choose", "send cancel", "stop abort"},
       {chooseLine, decisionLine("cancel")},
       {"preview /home/user/Library can copy"},
       1,
       true},
      {"opening before verifying",
       after(toPreview, {perform("copy"), copying(100), say("opening"), prove(exited(-15, true))}),
       {"unproven"},
       {"begin", "send choose", "send copy", "stop abort"},
       copiedLines,
       {"preview /home/user/Library can copy", "copying 100"},
       1,
       true},
      {"cancel is confirmed and nothing is moved",
       after(toPreview, {perform("cancel"), say("cancelled"), prove(exited(0))}),
       {"not moved"},
       {"begin", "send choose", "send cancel", "stop finish"},
       {chooseLine, decisionLine("cancel")},
       {"preview /home/user/Library can copy"},
       1,
       true},
      {"discard and copy are ignored where the preview does not allow them",
       {choose(), ready(), preview({.resume = false, .canCopy = true}), perform("discard"),
        perform("move"), perform("cancel"), perform("copy"), say("cancelled"), prove(exited(0))},
       {"not moved"},
       {"begin", "send choose", "send cancel", "stop finish"},
       {chooseLine, decisionLine("cancel")},
       {"preview /home/user/Library can copy"},
       1,
       true},
      {"an earlier copy that cannot go on is discarded",
       {choose(), ready(), preview({.resume = true, .canCopy = false}), perform("copy"),
        perform("discard"), say("cancelled"), prove(exited(0))},
       {"not moved"},
       {"begin", "send choose", "send discard", "stop finish"},
       {chooseLine, decisionLine("discard")},
       {"preview /home/user/Library resume"},
       1,
       true},
      {"an earlier copy is resumed",
       {choose(), ready(), preview({.resume = true, .canCopy = true}), perform("copy"),
        say("verifying"), say("opening"), say("completed"), prove(exited(0))},
       {"moved"},
       copied,
       copiedLines,
       {"preview /home/user/Library resume can copy", "verifying", "opening"},
       1,
       true},
      {"perform before the preview changes nothing",
       {choose(), perform("cancel"), ready(), perform("copy"), preview(), perform("cancel"),
        say("cancelled"), prove(exited(0))},
       {"not moved"},
       {"begin", "send choose", "send cancel", "stop finish"},
       {chooseLine, decisionLine("cancel")},
       {"preview /home/user/Library can copy"},
       1,
       true},
      {"busy from the helper names its own kind and lets it finish",
       {choose(), ready(), attention("busy"), prove(exited(0))},
       {"busy"},
       {"begin", "send choose", "stop finish"},
       {chooseLine},
       {},
       1,
       true},
      {"attention from the helper while copying",
       after(toPreview, {perform("copy"), copying(5), attention("attention"), prove(exited(0))}),
       {"attention"},
       {"begin", "send choose", "send copy", "stop finish"},
       copiedLines,
       {"preview /home/user/Library can copy", "copying 5"},
       1,
       true},
      {"busy without the request identifier",
       {choose(), ready(), attention("busy", false), prove(exited(0))},
       {"unproven"},
       {"begin", "send choose", "stop abort"},
       {chooseLine},
       {},
       1,
       true},
      {"completed but the helper exits with status 1",
       after(toCompleted, {prove(exited(1))}),
       {"unproven"},
       copied,
       copiedLines,
       copyRoad,
       1,
       true},
      {"completed but the helper needed a signal to end",
       after(toCompleted, {prove(exited(-15, true))}),
       {"unproven"},
       copied,
       copiedLines,
       copyRoad,
       1,
       true},
      {"completed but no proof within 10 seconds; a late proof still shows the helper gone",
       after(toCompleted, {wait(seconds(9)), stillOpen(), wait(seconds(1)), prove(exited(0))}),
       {"unproven"},
       copied,
       copiedLines,
       copyRoad,
       2,
       true},
      {"completed but the proof shows nothing",
       after(toCompleted, {prove(unknown())}),
       {"unproven"},
       copied,
       copiedLines,
       copyRoad,
       1,
       false},
      {"output after completed fails the run while it stops",
       after(toCompleted, {say("completed"), reportedAlready("unproven"), prove(exited(0))}),
       {"unproven"},
       copied,
       copiedLines,
       copyRoad,
       1,
       true},
      {"a line the wire refuses while copying",
       after(toPreview, {perform("copy"), copying(101), prove(exited(-15, true))}),
       {"unproven"},
       {"begin", "send choose", "send copy", "stop abort"},
       copiedLines,
       {"preview /home/user/Library can copy"},
       1,
       true},
      {"close while stopping after completed",
       after(toCompleted, {closeSession(), prove(exited(0))}),
       {"unproven"},
       copied,
       copiedLines,
       copyRoad,
       1,
       true},
      {"close while copying",
       after(toPreview, {perform("copy"), copying(30), closeSession(), prove(exited(-15, true))}),
       {"unproven"},
       {"begin", "send choose", "send copy", "stop abort"},
       copiedLines,
       {"preview /home/user/Library can copy", "copying 30"},
       1,
       true},
      {"close while the helper starts",
       {choose(), closeSession(), prove(exited(-15, true))},
       {"attention"},
       {"begin", "stop abort"},
       {},
       {},
       1,
       true},
      {"the helper exits while copying",
       after(toPreview, {perform("copy"), helperExited(), prove(exited(0))}),
       {"unproven"},
       {"begin", "send choose", "send copy", "stop abort"},
       copiedLines,
       {"preview /home/user/Library can copy"},
       1,
       true},
      {"the choose line cannot be written",
       {choose(), ready(), failWrite(0), prove(exited(-15, true))},
       {"unproven"},
       {"begin", "send choose", "stop abort"},
       {chooseLine},
       {},
       1,
       true},
      {"the decision cannot be written",
       after(toPreview, {perform("copy"), failWrite(1), prove(exited(-15, true))}),
       {"unproven"},
       {"begin", "send choose", "send copy", "stop abort"},
       copiedLines,
       {"preview /home/user/Library can copy"},
       1,
       true},
      {"a late deadline and later calls change nothing once ended",
       after(toCompleted,
             {prove(exited(0)), wait(seconds(100000)), closeSession(), perform("copy"), choose()}),
       {"moved"},
       copied,
       copiedLines,
       copyRoad,
       1,
       true},
  };
  // A fresh Rig per case, so the identifier, the clock and the fakes start anew each time.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    for (const Step& step : c.steps)
      step(r);
    EXPECT_EQ(r.outcomes, c.outcomes);
    EXPECT_EQ(r.owner->log(), c.calls);
    Log lines;
    for (const std::string& line : r.owner->lines())
      lines.push_back(withPlaceholders(line, r.id()));
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(r.updates, c.updates);
    EXPECT_EQ(r.settled, c.settled);
    // A session counts its owned work as finished only when the proof shows the helper gone, or
    // when nothing was started at all.
    EXPECT_EQ(r.session->ownedWorkFinished(), c.ownedWorkFinished);
    // Every deadline of an ended attempt is cancelled.
    EXPECT_FALSE(r.loop.untilNextDeadline().has_value());
  }
}

// Each attempt sends choose and then copy; both requests of one attempt must share one identifier,
// and the two attempts must differ.
TEST(NativeLibraryMove, OneFreshVersion4IdentifierServesBothRequestsOfAnAttempt) {
  std::vector<std::string> identifiers;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Rig r;
    for (const Step& step : {choose(), ready(), preview(), perform("copy")})
      step(r);
    // Exactly the choose request and the copy request went out.
    ASSERT_EQ(r.owner->requests().size(), 2u);
    const std::string& id = r.owner->requests()[0].id;
    EXPECT_EQ(r.owner->requests()[1].id, id);
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // 32 lowercase hex digits with 4 at index 12 is a version-4 UUID written without its dashes.
    EXPECT_EQ(id[12], '4') << id;
    identifiers.push_back(id);
  }
  // Each Rig builds a new session, so a repeated identifier would show that it is not freshly
  // made.
  EXPECT_NE(identifiers[0], identifiers[1]);
}

TEST(NativeLibraryMove, CallbacksThatReleaseTheSessionOrCloseItFindItInItsNewPhase) {
  // The owner drops the session from its outcome callback and closes it from its settle
  // callback; the session finishes its own work first and nothing runs on a released session.
  Rig r;
  // The weak pointer shows whether the session is freed once the test's only strong reference
  // goes.
  std::weak_ptr<NativeLibraryMove> weak = r.session;
  r.session->setOnFinished([&r](NativeLibraryMove::Outcome outcome) {
    r.outcomes.push_back(outcomeName(outcome));
    // Closing from inside the outcome callback must not add a stop; the owner log below expects a
    // single stop finish.
    r.session->close();
  });
  r.session->setOnSettled([&r] {
    ++r.settled;
    // By the time onSettled runs, the session already counts its owned work as finished.
    EXPECT_TRUE(r.session->ownedWorkFinished());
    // Drops the test's only strong reference from inside the session's own callback.
    r.session.reset();
  });
  for (const Step& step :
       {choose(), ready(), preview(), perform("cancel"), say("cancelled"), prove(exited(0))})
    step(r);
  EXPECT_EQ(r.outcomes, (Log{"not moved"}));
  EXPECT_EQ(r.settled, 1);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(r.owner->log(), (Log{"begin", "send choose", "send cancel", "stop finish"}));
}

} // namespace
} // namespace tb
