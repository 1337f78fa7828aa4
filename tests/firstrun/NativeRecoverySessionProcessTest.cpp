// The recovery session on real helper processes: the Python fixture helpers on the system's
// interpreter, through the real owners, on the production main loop. The setup helper's owner,
// after a run that ended cleanly bound to its session, is the recovery's quiescence authority.
// Then the recovery window over them, end to end.
#include "firstrun/LibraryRecoveryView.h"
#include "firstrun/NativeRecoverySession.h"

#include "helpers/SetupProcessWire.h"
#include "helpers/SingleProcessOwner.h"
#include "support/FixtureBundle.h"
#include "support/HeadlessToolkit.h"
#include "support/SampleRecoveryCopy.h"
#include "support/SystemLoop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Log = std::vector<std::string>;
using SetupOwner = SingleProcessOwner<SetupProcessWire>;

// Builds the helper launch from the bundle's app, home, temporary and control paths as file URLs
// plus the bundle's defaults digest. The setup owner and every recovery session here launch
// through it, so all of them run against the one fixture bundle.
SetupSingleLaunch launchOf(const FixtureBundle& bundle) {
  return SetupSingleLaunch(Url::fileWithPath(bundle.app()), Url::fileWithPath(bundle.home()),
                           Url::fileWithPath(bundle.temporary()),
                           Url::fileWithPath(bundle.control()),
                           std::string(FixtureBundle::defaultsSHA256));
}

// Copies the failure's name into a std::string so it can be joined with the event words below.
std::string failureName(RecoveryFailure failure) {
  return std::string(recoveryFailureName(failure));
}

// Each test gets its own bundle with the Python helpers and one gate. events records, in order,
// what the opening, inspection, confirm and termination callbacks report, so a test can compare
// the whole sequence at once.
class NativeRecoverySessionProcess : public ::testing::Test {
protected:
  // A fatal failure here skips the test body, so bundle_ holds a bundle wherever the tests
  // dereference it.
  void SetUp() override {
    auto created = FixtureBundle::createWithPythonHelpers();
    ASSERT_TRUE(created) << created.error();
    bundle_.emplace(std::move(*created));
    // The folder that inspect(folder_) and chooseFolder hand to the helper; it is created empty so
    // the path exists before any helper looks at it.
    folder_ = bundle_->root() + "/Documents/Library";
    fs::create_directories(folder_);
  }

  // Runs the setup helper to a clean end, cancelled right after it opened: its owner is then
  // proven over for the session identifier it returns.
  std::string runSetupToACleanEnd() {
    // Kept in setupOwner_ rather than a local so the owner outlives this call and can be passed to
    // begin or open as the recovery's quiescence authority.
    setupOwner_ = SetupOwner::create(systemDispatch(), launchOf(*bundle_));
    std::vector<SetupReply> replies;
    // Only events that carry a reply are kept: the first carries the session identifier, the
    // second answers the cancel sent below.
    setupOwner_->begin([&replies](SingleHelperEvent<SetupReply> event) {
      if (event.replyValue())
        replies.push_back(*event.replyValue());
    });
    // Waits up to 30 s of real time on the system loop. On timeout an empty identifier is
    // returned, which the callers' check for 32 characters then rejects.
    EXPECT_TRUE(runSystemLoopUntil([&] { return !replies.empty(); }, 30s));
    if (replies.empty())
      return {};
    const std::string session = replies.front().session;
    // The cancel is request 1 of the session just reported; the failure callback runs only if the
    // line cannot be sent.
    setupOwner_->send(SetupRequest(session, 1, "cancel"), [] { ADD_FAILURE() << "send failed"; });
    EXPECT_TRUE(runSystemLoopUntil([&] { return replies.size() == 2; }, 30s));
    std::optional<SetupCleanupProof> proof;
    // Stops in finish mode and waits for the owner's cleanup proof; only a clean proof lets the
    // owner vouch for this session later, which the first test relies on.
    setupOwner_->stop(SetupStopMode::finish, [&proof](SetupCleanupProof given) { proof = given; });
    EXPECT_TRUE(runSystemLoopUntil([&] { return proof.has_value(); }, 30s));
    EXPECT_TRUE(proof && proof->clean());
    return session;
  }

  // ASSERT inside a void helper only returns from the helper, so a failed write shows as a failure
  // while the test body goes on.
  void scenario(const std::string& json) { ASSERT_TRUE(bundle_->writeScenario(json)); }

  // Begins a recovery session on the bundle and waits for its opening.
  void begin(std::shared_ptr<SetupQuiescenceChecking> authority) {
    // The termination callback records whether the gate was still occupied when the session ended,
    // both in gateAtTermination_ and as the event's last word, so tests see whether the gate was
    // freed before the callback ran.
    NativeRecoverySession::begin(
        systemDispatch(), launchOf(*bundle_), std::move(authority), gate_,
        [this](RecoverySessionTermination termination) {
          termination_ = termination;
          gateAtTermination_ = gate_->occupied();
          events.push_back(std::string("terminated ") +
                           (termination.resolved ? "resolved" : "unresolved") +
                           (termination.cleanupVerified ? " verified" : " unverified") +
                           (gate_->occupied() ? " held" : " free"));
        },
        [this](std::expected<std::shared_ptr<NativeRecoverySession>, RecoveryFailure> opened) {
          // A failed opening leaves session_ null, and the callers check it before inspecting.
          if (opened) {
            session_ = *opened;
            events.push_back("ready");
          } else {
            events.push_back("ready " + failureName(opened.error()));
          }
        });
    // Ends on the first event, either "ready" or "ready" with a failure name.
    ASSERT_TRUE(runSystemLoopUntil([&] { return !events.empty(); }, 30s));
  }

  // Asks for an inspection and waits for its answer.
  void inspect(std::optional<std::string> candidate) {
    // Counted before the call, so the wait ends on this inspection's own answer and not on an
    // event already logged.
    const std::size_t before = events.size();
    // No candidate asks the helper to judge without a folder; a path is passed as a file URL.
    session_->inspect(candidate ? std::optional(Url::fileWithPath(*candidate)) : std::nullopt,
                      [this](std::expected<RecoveryInspection, RecoveryFailure> result) {
                        if (!result) {
                          events.push_back("inspect " + failureName(result.error()));
                        } else if (result->needsFolder()) {
                          events.push_back("needs location");
                        } else {
                          // The offer object is kept so confirm can hand back the very pointer the
                          // session gave out; the unit tests show that an equal offer built anew
                          // is refused.
                          offer_ = result->offer();
                          events.push_back(
                              std::string("offer ") +
                              std::string(RecoveryWireCodec::actionName(offer_->action)));
                        }
                      });
    ASSERT_TRUE(runSystemLoopUntil([&] { return events.size() > before; }, 30s));
  }

  void confirm() {
    // Does not wait: the confirm's answer comes only once the helper's end is proven, so callers
    // follow with waitForTermination.
    session_->confirm(offer_, [this](std::expected<void, RecoveryFailure> result) {
      events.push_back(result ? "confirmed" : "confirm " + failureName(result.error()));
    });
  }

  // Returns whether a termination arrived within 30 s, so callers can ASSERT on it.
  bool waitForTermination() {
    return runSystemLoopUntil([&] { return termination_.has_value(); }, 30s);
  }

  std::optional<FixtureBundle> bundle_;
  std::string folder_;
  std::shared_ptr<SetupOwner> setupOwner_;
  // A session occupies the gate from its begin. The gate stays occupied after an end whose cleanup
  // was not verified, and later begins are then answered busy.
  std::shared_ptr<RecoverySessionGate> gate_ = std::make_shared<RecoverySessionGate>();
  std::shared_ptr<NativeRecoverySession> session_;
  std::shared_ptr<RecoveryOffer> offer_;
  std::optional<RecoverySessionTermination> termination_;
  bool gateAtTermination_ = false;
  Log events;
};

TEST_F(NativeRecoverySessionProcess, TheSetupOwnerProvesItsOwnSessionOverAndTheRecoveryResolves) {
  const std::string setupSession = runSetupToACleanEnd();
  ASSERT_EQ(setupSession.size(), 32u);
  // The helper is told to ask about exactly the setup session that just ended cleanly, so the
  // owner can answer its quiescence question with proof and the helper goes on to offer
  // accept_created.
  scenario(R"({"recovery":{"setup_session":")" + setupSession + R"("}})");
  begin(setupOwner_);
  // The first inspect has no folder, so the helper asks for one before the second inspect hands it
  // folder_.
  inspect(std::nullopt);
  inspect(folder_);
  confirm();
  ASSERT_TRUE(waitForTermination());
  EXPECT_EQ(events, (Log{"ready", "needs location", "offer accept_created", "confirmed",
                         "terminated resolved verified free"}));
}

TEST_F(NativeRecoverySessionProcess, AQuestionAboutAnotherSetupSessionIsAnsweredWithoutProof) {
  const std::string setupSession = runSetupToACleanEnd();
  ASSERT_EQ(setupSession.size(), 32u);
  // The helper asks about a session the setup owner was never bound to.
  scenario(R"({"recovery":{"setup_session":"0123456789abcdef0123456789abcdef"}})");
  begin(setupOwner_);
  inspect(folder_);
  ASSERT_TRUE(waitForTermination());
  // Without proof the helper itself gives up with attention, and ends by itself.
  EXPECT_EQ(events, (Log{"ready", "inspect attention", "terminated unresolved verified free"}));
}

TEST_F(NativeRecoverySessionProcess, WithoutASetupOwnerOnlyTheHelpersOwnReportLetsItGoOn) {
  scenario(R"({"recovery":{"offer":"restart_setup"}})");
  // With no authority, the scenario's restart_setup offer needs no question answered, so the run
  // resolves on the helper's own reports.
  begin(nullptr);
  inspect(std::nullopt);
  confirm();
  ASSERT_TRUE(waitForTermination());
  EXPECT_EQ(events, (Log{"ready", "offer restart_setup", "confirmed",
                         "terminated resolved verified free"}));
}

TEST_F(NativeRecoverySessionProcess, AMisbehavingHelperEndsAsTheSessionSays) {
  struct Case {
    const char* name;
    const char* scenario;
    bool withCandidate;
    bool confirms;
    Log events;
  };
  // Each case runs without an authority and must leave the gate free. Faults during inspection end
  // in "inspect attention", the two cases past an offer end the confirm as "confirm unproven", and
  // a first reply of attention fails the opening itself with busy.
  const Case cases[] = {
      {"an offer with no approved check",
       R"({"recovery":{"fault":"offer_unchecked"}})",
       false,
       false,
       {"ready", "inspect attention", "terminated unresolved verified free"}},
      {"an offer after a refused check",
       R"({"recovery":{"fault":"offer_after_refusal"}})",
       true,
       false,
       {"ready", "inspect attention", "terminated unresolved verified free"}},
      {"a reply while a question waits",
       R"({"recovery":{"fault":"reply_while_waiting"}})",
       true,
       false,
       {"ready", "inspect attention", "terminated unresolved verified free"}},
      {"a second session identifier",
       R"({"recovery":{"fault":"second_session"}})",
       false,
       false,
       {"ready", "inspect attention", "terminated unresolved verified free"}},
      {"a check out of sequence",
       R"({"recovery":{"fault":"check_out_of_sequence"}})",
       false,
       false,
       {"ready", "inspect attention", "terminated unresolved verified free"}},
      {"a destination with a trailing slash",
       R"({"recovery":{"fault":"destination_slash"}})",
       true,
       false,
       {"ready", "inspect attention", "terminated unresolved verified free"}},
      {"a destination in NFD",
       R"({"recovery":{"fault":"destination_nfd"}})",
       true,
       false,
       {"ready", "inspect attention", "terminated unresolved verified free"}},
      {"a line after resolved",
       R"({"recovery":{"fault":"after_resolved","offer":"restart_setup"}})",
       false,
       true,
       {"ready", "offer restart_setup", "confirm unproven", "terminated unresolved verified free"}},
      {"a helper that needs SIGTERM after resolving",
       R"({"recovery":{"linger":true,"offer":"restart_setup"}})",
       false,
       true,
       {"ready", "offer restart_setup", "confirm unproven", "terminated unresolved verified free"}},
      {"a first reply of attention busy",
       R"({"recovery":{"first":"attention"}})",
       false,
       false,
       {"ready busy", "terminated unresolved verified free"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Per-case state is reset because the fixture is shared by all cases. The bundle and gate are
    // reused, which is why each case must leave the gate free for the next begin.
    events.clear();
    termination_.reset();
    session_.reset();
    offer_.reset();
    scenario(c.scenario);
    // The candidate holds a character with a decomposed form.
    const std::string candidate = bundle_->root() + "/Documents/Caf\xC3\xA9 Library";
    // No authority: its questions are answered without proof, and its own reports must carry it.
    // The authority matters only where a question is asked, and is answered alike there.
    begin(nullptr);
    // A failed opening, as in the busy case, leaves no session to inspect.
    if (session_) {
      inspect(c.withCandidate ? std::optional(candidate) : std::nullopt);
      // Confirm only where the case asks for it and an offer was actually made.
      if (c.confirms && offer_)
        confirm();
    }
    ASSERT_TRUE(waitForTermination());
    EXPECT_EQ(events, c.events);
    EXPECT_FALSE(gate_->occupied());
  }
}

TEST_F(NativeRecoverySessionProcess,
       AHelperThatNeverAnswersKeepsTheGateAfterItsOpeningIsCancelled) {
  // In this scenario the helper never sends its opening reply.
  scenario(R"({"recovery":{"first":"silent"}})");
  NativeRecoverySession::begin(
      systemDispatch(), launchOf(*bundle_), nullptr, gate_,
      [this](RecoverySessionTermination termination) { termination_ = termination; },
      [this](std::expected<std::shared_ptr<NativeRecoverySession>, RecoveryFailure> opened) {
        events.push_back(opened ? "ready" : "ready " + failureName(opened.error()));
      });
  // 300 ms of real time with a condition that never holds, so the helper is running and still
  // silent when the opening is cancelled.
  runSystemLoopUntil([] { return false; }, 300ms);
  // Cancelling answers the opening with attention at once, as the next check shows, before any
  // termination arrives.
  gate_->cancelOpening();
  EXPECT_EQ(events, (Log{"ready attention"}));
  ASSERT_TRUE(waitForTermination());
  // It ended when its input did, but a run never bound can never be proven gone.
  EXPECT_FALSE(termination_->cleanupVerified);
  EXPECT_TRUE(gate_->occupied());
  Log later;
  // The second begin is answered busy inside the call, so the log is checked without running the
  // loop.
  NativeRecoverySession::begin(
      systemDispatch(), launchOf(*bundle_), nullptr, gate_, [](RecoverySessionTermination) {},
      [&later](std::expected<std::shared_ptr<NativeRecoverySession>, RecoveryFailure> opened) {
        later.push_back(opened ? "ready" : failureName(opened.error()));
      });
  EXPECT_EQ(later, (Log{"busy"}));
}

// The recovery window on the headless toolkit over the real session and helper, opened and
// closed the way the first-run coordinator does it, and driven as a user would drive it.
class RecoveryWindowEndToEnd : public NativeRecoverySessionProcess {
protected:
  // Opens like the fixture's begin, but the opening callback builds the view over the session on
  // the main queue with the sample copy and shows it. ends_ counts the view's end callback, which
  // the tests expect exactly once.
  void open(std::shared_ptr<SetupQuiescenceChecking> authority) {
    NativeRecoverySession::begin(
        systemDispatch(), launchOf(*bundle_), std::move(authority), gate_,
        [this](RecoverySessionTermination termination) { termination_ = termination; },
        [this](std::expected<std::shared_ptr<NativeRecoverySession>, RecoveryFailure> opened) {
          ASSERT_TRUE(opened);
          view_ = LibraryRecoveryView::make(toolkit_, systemDispatch().mainQueue(), copy_, *opened,
                                            [this] { ++ends_; });
          view_->showWindow();
        });
    // Waits for either the view or a termination, so a failed opening ends the wait early; the
    // ASSERT inside the callback only returns from that callback, and the ASSERT below then fails
    // the test.
    ASSERT_TRUE(runSystemLoopUntil([&] { return view_ || termination_; }, 30s));
    ASSERT_TRUE(view_);
  }

  // Waits for the phase to leave the given one, not to reach a particular one; callers then check
  // which phase it reached.
  bool waitWhile(LibraryRecoveryView::Phase phase) {
    return runSystemLoopUntil([&] { return view_->phase() != phase; }, 30s);
  }
  HeadlessWindow& window() { return *toolkit_.lastWindow(); }
  // Buttons are found by their text from the copy table, so one key names both the copy entry and
  // the button.
  HeadlessButton* button(std::string_view key) { return window().findButton(copy_[key]); }
  // The status line is the window's last label.
  std::string status() { return window().labels().back()->text(); }
  // Clicking choose opens a folder sheet, answered here with folder_ as a file URL string.
  void chooseFolder() {
    ASSERT_TRUE(button("choose")->click());
    ASSERT_TRUE(window().answerFolderSheet(Url::fileWithPath(folder_).string()));
  }

  HeadlessToolkit toolkit_;
  const RecoveryCopy copy_ = sampleRecoveryCopy();
  std::shared_ptr<LibraryRecoveryView> view_;
  int ends_ = 0;
};

using Phase = LibraryRecoveryView::Phase;

TEST_F(RecoveryWindowEndToEnd, TheUserAcceptsTheCreatedLibraryOnceItsFolderIsProvenFree) {
  const std::string setupSession = runSetupToACleanEnd();
  ASSERT_EQ(setupSession.size(), 32u);
  scenario(R"({"recovery":{"setup_session":")" + setupSession + R"("}})");
  open(setupOwner_);

  // Without a folder the helper asks for one.
  ASSERT_TRUE(button("inspect")->click());
  ASSERT_TRUE(waitWhile(Phase::inspecting));
  EXPECT_EQ(view_->phase(), Phase::ready);
  // After the helper asks for a location, the window goes back to ready and tells the user to
  // choose a folder.
  EXPECT_EQ(status(), copy_["choose"]);

  chooseFolder();
  ASSERT_TRUE(button("inspect")->click());
  ASSERT_TRUE(waitWhile(Phase::inspecting));
  ASSERT_EQ(view_->phase(), Phase::offered);
  EXPECT_EQ(status(), copy_["created"]);
  ASSERT_TRUE(button("accept_created")->click());
  ASSERT_TRUE(waitWhile(Phase::confirming));
  EXPECT_EQ(view_->phase(), Phase::resolved);
  EXPECT_EQ(status(), copy_["resolved"]);
  // The window learned of the resolution only after the helper's proven end.
  ASSERT_TRUE(termination_);
  EXPECT_EQ(*termination_, (RecoverySessionTermination{true, true}));
  EXPECT_FALSE(gate_->occupied());
  // Escape closes the resolved window, and the view reports its end once.
  EXPECT_TRUE(window().pressEscape());
  EXPECT_EQ(ends_, 1);
}

// No authority: the helper's question about the chosen folder is refused, so it gives up with
// attention. Closing then stops it, and its end is unresolved but verified.
TEST_F(RecoveryWindowEndToEnd, WithoutASetupOwnerTheHelperGivesUpOnTheChosenFolder) {
  open(nullptr);
  chooseFolder();
  ASSERT_TRUE(button("inspect")->click());
  ASSERT_TRUE(waitWhile(Phase::inspecting));
  EXPECT_EQ(view_->phase(), Phase::attention);
  EXPECT_EQ(status(), copy_["attention"]);
  ASSERT_TRUE(button("close")->click());
  ASSERT_TRUE(waitForTermination());
  EXPECT_EQ(ends_, 1);
  EXPECT_EQ(*termination_, (RecoverySessionTermination{false, true}));
  EXPECT_FALSE(gate_->occupied());
}

// The lingering helper resolves but must be signalled to stop, so the confirm ends unproven. The
// window shows attention with the unproven copy, and the termination is unresolved although its
// cleanup was verified.
TEST_F(RecoveryWindowEndToEnd, AHelperThatNeedsASignalAfterResolvingLeavesTheOutcomeUnproven) {
  scenario(R"({"recovery":{"offer":"restart_setup","linger":true}})");
  open(nullptr);
  ASSERT_TRUE(button("inspect")->click());
  ASSERT_TRUE(waitWhile(Phase::inspecting));
  ASSERT_EQ(view_->phase(), Phase::offered);
  EXPECT_EQ(status(), copy_["abandoned"]);
  ASSERT_TRUE(button("restart_setup")->click());
  ASSERT_TRUE(waitWhile(Phase::confirming));
  EXPECT_EQ(view_->phase(), Phase::attention);
  EXPECT_EQ(status(), copy_["unproven"]);
  ASSERT_TRUE(termination_);
  EXPECT_EQ(*termination_, (RecoverySessionTermination{false, true}));
}

TEST_F(RecoveryWindowEndToEnd, ClosingWhileTheHelperWorksStopsItAndEndsOnce) {
  scenario(R"({"recovery":{"fault":"reply_while_waiting"}})");
  open(nullptr);
  ASSERT_TRUE(button("inspect")->click());
  // Closed before the answer is applied: the session's late answer changes nothing.
  view_->closeRecovery();
  ASSERT_TRUE(waitForTermination());
  // 100 ms more after the termination, so any late answer has had its chance to change the phase
  // or report the end again.
  runSystemLoopUntil([] { return false; }, 100ms);
  EXPECT_EQ(view_->phase(), Phase::closed);
  EXPECT_EQ(ends_, 1);
  // The helper was stopped in mid-work, yet its cleanup is still verified.
  EXPECT_TRUE(termination_->cleanupVerified);
  EXPECT_FALSE(gate_->occupied());
}

} // namespace
} // namespace tb
