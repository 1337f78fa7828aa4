// First starts end to end: the first-run coordinator on the program's services, with the real
// routing, setup, recovery and move-recovery helpers (the Python fixtures on the system's
// interpreter) through the real owners and sessions on the production main loop, and its windows
// on the headless toolkit, driven as a user would drive them.
#include "firstrun/FirstRunCoordinator.h"
#include "shell/start/ReleaseBuildConfiguration.h"
#include "support/FirstRunCoordinatorRig.h"
#include "support/FixtureBundle.h"
#include "support/HeadlessToolkit.h"
#include "support/MoveRecoveryTexts.h"
#include "support/RecordingFirstRunServices.h"
#include "support/SampleRecoveryCopy.h"
#include "support/SystemLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Phase = FirstRunCoordinator::Phase;
using SetupPhase = LibrarySetupView::Phase;
using RecoveryPhase = LibraryRecoveryView::Phase;
using MovePhase = LibraryMoveRecoveryView::Phase;
using Log = std::vector<std::string>;

class FirstStartEndToEnd : public ::testing::Test {
protected:
  // Writes a bundle with the fixture helpers under `scenario` and begins a first start on it.
  void start(std::string_view scenario = {}) {
    auto created = FixtureBundle::createWithPythonHelpers(scenario);
    ASSERT_TRUE(created) << created.error();
    bundle_.emplace(std::move(*created));
    parent_ = bundle_->root() + "/Documents";
    fs::create_directory(parent_);
    services_ = std::make_shared<RecordingFirstRunServices>(systemDispatch(), toolkit_);
    coordinator_ = FirstRunCoordinator::make(
        services_, bundle_->launch(), copy_, recoveryCopy_, sampleMoveRecoveryCopy(),
        [this] { log().push_back("application requested"); },
        [this] { log().push_back("closed"); });
    coordinator_->setOnSettled([this] { ++settles_; });
    coordinator_->begin();
    // The progress window is up before any helper starts.
    EXPECT_EQ(windows(), (Log{"progress"}));
    EXPECT_EQ(log(), (Log{"routing"}));
  }

  // Ends what a test left running before its bundle goes: no helper of it may outlive the test.
  void TearDown() override {
    if (!coordinator_)
      return;
    coordinator_->requestClose();
    if (auto view = services_->setupView.lock())
      view->cancelOrClose();
    runSystemLoopUntil(
        [&] { return coordinator_->ownedWorkFinished() || !bundle_->processesRunning(); }, 30s);
    EXPECT_FALSE(bundle_->processesRunning());
  }

  Log& log() { return services_->log; }
  Log windows() const { return visibleFirstRunWindows(toolkit_, copy_, recoveryCopy_); }
  std::string phase() const {
    return std::string(FirstRunCoordinator::rawValue(coordinator_->phase()));
  }
  // The phase, and for a blocked coordinator its notice ("blocked attention").
  std::string outcome() const {
    if (coordinator_->phase() != Phase::blocked)
      return phase();
    const Log shown = windows();
    return shown.size() == 1 && shown[0].starts_with("notice ") ? "blocked " + shown[0].substr(7)
                                                                : "blocked";
  }

  bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
    return runSystemLoopUntil(condition, limit);
  }
  // Until the coordinator rests: handed over, blocked or closed.
  bool waitForRest() {
    return waitFor([&] {
      const Phase now = coordinator_->phase();
      return now == Phase::handoff || now == Phase::blocked || now == Phase::closed;
    });
  }
  bool waitForPhase(Phase phase) {
    return waitFor([&] { return coordinator_->phase() == phase; });
  }

  // --- The setup window ---

  std::shared_ptr<LibrarySetupView> setupView() { return services_->setupView.lock(); }
  bool waitForSetupWindow() {
    return waitFor([&] {
             const Phase now = coordinator_->phase();
             return now == Phase::setup || now == Phase::blocked || now == Phase::closed;
           }) &&
           setupView();
  }
  HeadlessWindow& setupWindow() { return *toolkit_.lastWindow(); }
  HeadlessButton* button(std::string_view key) { return setupWindow().findButton(copy_[key]); }
  HeadlessTextField& nameField() { return *setupWindow().textFields().front(); }
  SetupPhase setupPhase() { return setupView()->phase(); }
  // The status line: the label right after the spinner in the status row.
  std::string statusText() {
    for (HeadlessLabel* label : setupWindow().labels()) {
      auto* row = label->parent();
      if (row && row->axis() == StackAxis::horizontal && row->items().size() == 2 &&
          row->items().front().node->kind() == HeadlessNode::Kind::progress)
        return label->text();
    }
    return {};
  }

  // The user picks `folder` in the folder sheet.
  void chooseFolder(const std::string& folder) {
    ASSERT_TRUE(button("choose")->click());
    ASSERT_TRUE(setupWindow().hasFolderSheet());
    ASSERT_TRUE(setupWindow().answerFolderSheet(Url::fileWithPath(folder).string()));
  }
  // The user types `name` and reviews; returns once the review has been answered.
  void review(const std::string& name) {
    ASSERT_TRUE(nameField().type(name));
    ASSERT_TRUE(button("review")->click());
    EXPECT_EQ(setupPhase(), SetupPhase::checking);
    ASSERT_TRUE(waitFor([&] { return setupPhase() != SetupPhase::checking; }));
  }
  // The user creates the previewed library; returns once the creation has been answered, and
  // notes whether a helper of the bundle still ran when the window first showed the answer.
  void create() {
    ASSERT_TRUE(button("create")->click());
    EXPECT_EQ(setupPhase(), SetupPhase::creating);
    ASSERT_TRUE(waitFor([&] {
      if (setupPhase() == SetupPhase::creating)
        return false;
      helperRanAtAnswer_ = bundle_->processesRunning();
      return true;
    }));
  }
  // The user closes the setup window with its cancel or close button.
  void close(std::string_view key) {
    auto window = toolkit_.lastWindow();
    // Logged first: the coordinator acts on the window's end inside the click.
    log().push_back("window closed");
    ASSERT_TRUE(button(key)->click());
    EXPECT_FALSE(window->isVisible());
  }
  // The user creates a library named `name` in the parent folder.
  void createLibrary(const std::string& name) {
    chooseFolder(parent_);
    review(name);
    ASSERT_EQ(setupPhase(), SetupPhase::preview) << statusText();
    create();
  }

  std::string destinationOf(const std::string& name) const { return parent_ + "/" + name; }

  HeadlessToolkit toolkit_;
  const SetupCopy copy_ = *SetupCopy::make(ReleaseBuildConfiguration::setupCopy());
  const RecoveryCopy recoveryCopy_ = sampleRecoveryCopy();
  std::optional<FixtureBundle> bundle_;
  std::string parent_;
  std::shared_ptr<RecordingFirstRunServices> services_;
  std::shared_ptr<FirstRunCoordinator> coordinator_;
  int settles_ = 0;
  std::optional<bool> helperRanAtAnswer_;
};

// --- A setup, then the application
// ----------------------------------------------------------------

TEST_F(FirstStartEndToEnd, FirstStartCreatesTheLibraryThenHandsOverToTheApplication) {
  start();
  ASSERT_TRUE(waitForSetupWindow());
  EXPECT_EQ(log(), (Log{"routing", "setup ready"}));
  EXPECT_EQ(windows(), (Log{"setup"})) << "the setup window replaced the progress window";
  EXPECT_TRUE(coordinator_->requiresInteraction());
  EXPECT_EQ(setupPhase(), SetupPhase::editing);

  chooseFolder(parent_);
  EXPECT_EQ(setupView()->selectedParent(), Url::fileWithPath(parent_));
  EXPECT_NE(setupWindow().findLabel(parent_), nullptr) << "the chosen folder is shown";

  const std::string name = "Biblioth\u00e8que";
  review(name);
  ASSERT_EQ(setupPhase(), SetupPhase::preview) << statusText();
  ASSERT_TRUE(setupView()->currentPreview());
  EXPECT_EQ(setupView()->currentPreview()->destination, destinationOf(name));
  EXPECT_NE(setupWindow().findLabel(destinationOf(name)), nullptr) << "the destination is shown";
  EXPECT_FALSE(fs::exists(destinationOf(name))) << "a preview creates nothing";

  create();
  ASSERT_EQ(setupPhase(), SetupPhase::complete) << statusText();
  EXPECT_EQ(statusText(), copy_["complete"]);
  EXPECT_EQ(helperRanAtAnswer_, false) << "completion was shown while the helper still ran";
  EXPECT_EQ(services_->setupPhaseAtTermination, SetupPhase::creating)
      << "the session ended before the window learned the outcome";
  EXPECT_TRUE(fs::is_directory(destinationOf(name)));
  EXPECT_TRUE(fs::exists(destinationOf(name) + "/library.json"));

  // The window stays until the user closes it; only then does the start go on.
  EXPECT_EQ(phase(), "setup");
  close("close");
  ASSERT_TRUE(waitForRest());
  EXPECT_EQ(outcome(), "handoff");
  EXPECT_EQ(log(), (Log{"routing", "setup ready", "setup terminated completed verified gate free",
                        "window closed", "routing", "application requested"}));
  EXPECT_EQ(windows(), (Log{"progress"})) << "the progress window covers the hand-over";
  EXPECT_FALSE(bundle_->processesRunning());

  coordinator_->applicationVisible();
  EXPECT_TRUE(windows().empty());
  coordinator_->applicationClosed();
  EXPECT_EQ(log().back(), "closed");
  EXPECT_TRUE(coordinator_->ownedWorkFinished());
  EXPECT_EQ(settles_, 3) << "two routing helpers and the setup session";
}

TEST_F(FirstStartEndToEnd, RefusedLocationsCanBeCorrectedInTheSameSession) {
  start();
  ASSERT_TRUE(waitForSetupWindow());
  fs::create_directory(destinationOf("Taken"));

  chooseFolder(bundle_->root() + "/Unplugged");
  review("Library");
  EXPECT_EQ(setupPhase(), SetupPhase::editing);
  EXPECT_EQ(statusText(), copy_["drive_missing"]);

  chooseFolder(parent_);
  review("Taken");
  EXPECT_EQ(setupPhase(), SetupPhase::editing);
  EXPECT_EQ(statusText(), copy_["location_error"]);

  // A name that would leave the chosen folder never reaches the helper.
  review("..");
  EXPECT_EQ(setupPhase(), SetupPhase::editing);
  EXPECT_EQ(statusText(), copy_["location_error"]);

  review("Library");
  ASSERT_EQ(setupPhase(), SetupPhase::preview) << statusText();
  create();
  ASSERT_EQ(setupPhase(), SetupPhase::complete) << statusText();
  EXPECT_TRUE(fs::is_directory(destinationOf("Library")));
  EXPECT_FALSE(fs::exists(bundle_->root() + "/Library")) << "nothing was made above the folder";
  close("close");
  ASSERT_TRUE(waitForRest());
  EXPECT_EQ(outcome(), "handoff");
}

// --- Setups that end otherwise
// ---------------------------------------------------------------------

TEST_F(FirstStartEndToEnd, CancellingEndsTheSessionAndTheStartWithoutALibrary) {
  start();
  ASSERT_TRUE(waitForSetupWindow());
  chooseFolder(parent_);
  review("Library");
  ASSERT_EQ(setupPhase(), SetupPhase::preview) << statusText();

  close("cancel");
  ASSERT_TRUE(waitForRest());
  EXPECT_EQ(outcome(), "closed");
  EXPECT_EQ(log(), (Log{"routing", "setup ready", "window closed",
                        "setup terminated cancelled verified gate free", "closed"}));
  EXPECT_TRUE(windows().empty());
  EXPECT_TRUE(coordinator_->ownedWorkFinished());
  EXPECT_FALSE(fs::exists(destinationOf("Library")));
  EXPECT_FALSE(fs::exists(bundle_->libraryRecord()));
}

// The helper reports the library created and the setup complete, but does not end on its own
// terms: the library exists, yet the window may not call it complete, and the routing helper's
// "application" is no route after a failed setup.
TEST_F(FirstStartEndToEnd, CompletionWithoutACleanEndOfTheHelperIsCreationUnproven) {
  struct Case {
    const char* name;
    const char* scenario;
  };
  const Case cases[] = {
      {"exits with status 1", R"({"setup":{"exit_status":1}})"},
      {"needs SIGTERM to end", R"({"setup":{"linger":true}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.scenario);
    ASSERT_TRUE(waitForSetupWindow());
    createLibrary("Library");
    EXPECT_EQ(setupPhase(), SetupPhase::attention);
    EXPECT_EQ(statusText(), copy_["attention"]);
    EXPECT_EQ(helperRanAtAnswer_, false);
    EXPECT_EQ(services_->setupPhaseAtTermination, SetupPhase::creating);
    EXPECT_TRUE(fs::is_directory(destinationOf("Library")));

    close("close");
    ASSERT_TRUE(waitForRest());
    EXPECT_EQ(outcome(), "blocked attention");
    EXPECT_EQ(log(), (Log{"routing", "setup ready", "setup terminated failed verified gate free",
                          "window closed", "routing"}));
    EXPECT_FALSE(coordinator_->cleanupUnproven());
    TearDown();
  }
}

TEST_F(FirstStartEndToEnd, TheSixtyFourthRequestReachesTheSessionLimit) {
  start();
  ASSERT_TRUE(waitForSetupWindow());
  chooseFolder(parent_);
  // Requests 1 to 63 are reviews; the create is request 64, the last a session may send.
  for (int review = 1; review <= 63; ++review) {
    this->review(review % 2 ? "Library" : "Archive");
    ASSERT_EQ(setupPhase(), SetupPhase::preview) << "review " << review << ": " << statusText();
  }
  create();
  EXPECT_EQ(setupPhase(), SetupPhase::attention);
  EXPECT_EQ(statusText(), copy_["session_limit"]);
  EXPECT_FALSE(fs::exists(destinationOf("Library")));
  ASSERT_TRUE(waitFor([&] { return services_->setupTermination.has_value(); }));
  close("close");
  ASSERT_TRUE(waitForRest());
  EXPECT_EQ(outcome(), "closed");
  EXPECT_EQ(log(), (Log{"routing", "setup ready", "setup terminated cancelled verified gate free",
                        "window closed", "closed"}));
}

TEST_F(FirstStartEndToEnd, ANonCanonicalAnswerAfterTheOpeningFailsTheSessionButFreesTheGate) {
  start(R"({"setup":{"noncanonical":["preview"]}})");
  ASSERT_TRUE(waitForSetupWindow());
  chooseFolder(parent_);
  review("Library");
  EXPECT_EQ(setupPhase(), SetupPhase::attention);
  EXPECT_EQ(statusText(), copy_["setup_attention"]);
  // The run was bound by its opening line, so its end can be proven.
  ASSERT_TRUE(waitFor([&] { return services_->setupTermination.has_value(); }));
  close("close");
  ASSERT_TRUE(waitForRest());
  // No library exists, so the routing helper answers "setup" again, which may not follow a
  // failed setup.
  EXPECT_EQ(outcome(), "blocked attention");
  EXPECT_EQ(log(), (Log{"routing", "setup ready", "setup terminated failed verified gate free",
                        "window closed", "routing"}));
}

// A setup helper whose opening line is never accepted is never proven gone: no window opens, its
// gate stays held, and the coordinator's owned work never finishes.
TEST_F(FirstStartEndToEnd, ASetupHelperWithoutAnAcceptedOpeningKeepsTheGate) {
  struct Case {
    const char* name;
    const char* scenario;
  } const cases[] = {
      {"a non-canonical opening line", R"({"setup":{"noncanonical":["choosing"]}})"},
      {"no opening line before the ready deadline", R"({"setup":{"first":"silent"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.scenario);
    ASSERT_TRUE(waitFor([&] { return services_->setupTermination.has_value(); }));
    EXPECT_EQ(outcome(), "blocked attention");
    EXPECT_EQ(log(), (Log{"routing", "setup refused setupUnproven",
                          "setup terminated failed unverified gate held"}));
    EXPECT_EQ(windows(), (Log{"notice attention"}));
    EXPECT_FALSE(coordinator_->cleanupUnproven());
    ASSERT_TRUE(toolkit_.lastWindow()->pressCloseBox());
    EXPECT_EQ(log().back(), "closed");
    EXPECT_FALSE(coordinator_->ownedWorkFinished()) << "the gate stays held";
    EXPECT_FALSE(bundle_->processesRunning());
    TearDown();
  }
}

// --- The routing helper
// ---------------------------------------------------------------------------

TEST_F(FirstStartEndToEnd, WhatTheRoutingHelperSaysAndHowItEndsDecideTheNotice) {
  struct Case {
    const char* name;
    const char* scenario;
    const char* outcome;
  };
  const Case cases[] = {
      {"busy", R"({"startup":{"route":"busy"}})", "blocked busy"},
      {"attention", R"({"startup":{"route":"attention"}})", "blocked attention"},
      {"a word that is no route", R"({"startup":{"route":"library"}})", "blocked unproven"},
      {"spaces in the line", R"({"startup":{"noncanonical":true}})", "blocked unproven"},
      {"a second line", R"({"startup":{"replies":2}})", "blocked attention"},
      {"exits with status 1", R"({"startup":{"exit_status":1}})", "blocked attention"},
      {"needs SIGTERM to end", R"({"startup":{"linger":true}})", "blocked attention"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.scenario);
    ASSERT_TRUE(waitForRest());
    EXPECT_EQ(outcome(), c.outcome);
    EXPECT_EQ(log(), (Log{"routing"}));
    EXPECT_EQ(coordinator_->cleanupUnproven(), std::string(c.outcome) == "blocked unproven");
    EXPECT_FALSE(coordinator_->requiresInteraction());
    EXPECT_FALSE(bundle_->processesRunning());
    ASSERT_TRUE(toolkit_.lastWindow()->pressCloseBox());
    EXPECT_EQ(log().back(), "closed");
    EXPECT_EQ(coordinator_->ownedWorkFinished(), !coordinator_->cleanupUnproven());
    TearDown();
  }
}

TEST_F(FirstStartEndToEnd, ARoutingHelperThatNeverAnswersIsUnprovenAfterTheReadyDeadline) {
  start(R"({"startup":{"replies":0}})");
  ASSERT_TRUE(waitForRest());
  EXPECT_EQ(outcome(), "blocked unproven");
  EXPECT_FALSE(bundle_->processesRunning());
}

// The helper answers and exits, but a process it left holds its output: the owner gives up
// without a proof, so the answer is not taken and the owned work never finishes.
TEST_F(FirstStartEndToEnd, ARoutingHelperWhoseGrandchildHoldsItsOutputIsUnproven) {
  start(R"({"startup":{"grandchild":30}})");
  ASSERT_TRUE(waitForRest());
  EXPECT_EQ(outcome(), "blocked unproven");
  EXPECT_FALSE(fs::exists(bundle_->control() + "/setup_session")) << "no setup helper ran";
  ASSERT_TRUE(toolkit_.lastWindow()->pressCloseBox());
  EXPECT_EQ(log(), (Log{"routing", "closed"}));
  EXPECT_FALSE(coordinator_->ownedWorkFinished());

  std::ifstream pidFile(bundle_->control() + "/startup_grandchild");
  pid_t grandchild = 0;
  pidFile >> grandchild;
  ASSERT_GT(grandchild, 1);
  EXPECT_EQ(::kill(grandchild, SIGKILL), 0) << "the grandchild was still there";
  ASSERT_TRUE(waitFor([&] { return !bundle_->processesRunning(); }));
  EXPECT_FALSE(coordinator_->ownedWorkFinished()) << "an unproven end stays unproven";
}

// --- Recovery flows
// -------------------------------------------------------------------------------

// A setup interrupted after it created the library: the recovery that follows is lent the setup
// helper's owner, which proves that setup over, so the created library can be accepted; then the
// application opens.
TEST_F(FirstStartEndToEnd, AnInterruptedSetupIsRecoveredThenTheApplicationOpens) {
  start(R"({"startup":{"routes":["setup","recovery","application"]},"setup":{"exit_status":1},)"
        R"("recovery":{"setup_session":"recorded"}})");
  ASSERT_TRUE(waitForSetupWindow());
  createLibrary("Library");
  ASSERT_EQ(setupPhase(), SetupPhase::attention);
  close("close");

  ASSERT_TRUE(waitFor([&] {
    return services_->recoveryView.lock() != nullptr || coordinator_->phase() == Phase::blocked;
  }));
  auto view = services_->recoveryView.lock();
  ASSERT_TRUE(view) << outcome();
  EXPECT_EQ(windows(), (Log{"recovery"}));
  HeadlessWindow& window = *toolkit_.lastWindow();
  ASSERT_TRUE(window.findButton(recoveryCopy_["choose"])->click());
  ASSERT_TRUE(window.answerFolderSheet(Url::fileWithPath(destinationOf("Library")).string()));
  ASSERT_TRUE(window.findButton(recoveryCopy_["inspect"])->click());
  ASSERT_TRUE(waitFor([&] { return view->phase() != RecoveryPhase::inspecting; }));
  ASSERT_EQ(view->phase(), RecoveryPhase::offered);
  ASSERT_TRUE(window.findButton(recoveryCopy_["accept_created"])->click());
  ASSERT_TRUE(waitFor([&] { return view->phase() != RecoveryPhase::confirming; }));
  EXPECT_EQ(view->phase(), RecoveryPhase::resolved);
  log().push_back("window closed");
  ASSERT_TRUE(window.findButton(recoveryCopy_["close"])->click());

  ASSERT_TRUE(waitForRest());
  EXPECT_EQ(outcome(), "handoff");
  EXPECT_EQ(log(), (Log{"routing", "setup ready", "setup terminated failed verified gate free",
                        "window closed", "routing", "recovery ready",
                        "recovery terminated resolved verified gate free", "window closed",
                        "routing", "application requested"}));
  EXPECT_TRUE(fs::is_directory(destinationOf("Library")));
  coordinator_->applicationClosed();
  EXPECT_TRUE(coordinator_->ownedWorkFinished());
}

// A library move interrupted in an earlier run: the move-recovery window opens at once, its helper
// starts only on the user's decision and completes the move; then the application opens.
TEST_F(FirstStartEndToEnd, AnInterruptedMoveIsRecoveredThenTheApplicationOpens) {
  start(R"({"startup":{"routes":["move_recovery","application"]}})");
  const std::string source = bundle_->root() + "/Old/Library";
  const std::string destination = bundle_->root() + "/New/Library";
  fs::create_directories(source);
  fs::create_directories(destination);
  std::ofstream(source + "/library.json") << "{}\n";

  ASSERT_TRUE(waitFor([&] {
    return services_->moveView.lock() != nullptr || coordinator_->phase() == Phase::blocked;
  }));
  auto view = services_->moveView.lock();
  ASSERT_TRUE(view) << outcome();
  EXPECT_EQ(log(), (Log{"routing", "move recovery"}));
  EXPECT_EQ(windows(), (Log{"move recovery"}));
  EXPECT_TRUE(services_->moveSession.lock()->ownedWorkFinished()) << "no helper before a decision";

  HeadlessWindow& window = *toolkit_.lastWindow();
  ASSERT_TRUE(decideMoveRecovery(window, sampleMoveRecoveryCopy(), source, destination));
  ASSERT_TRUE(waitFor([&] { return view->phase() != MovePhase::checking; }));
  EXPECT_EQ(view->phase(), MovePhase::resolved);
  EXPECT_TRUE(fs::exists(destination + "/library.json"));
  EXPECT_FALSE(fs::exists(source));

  ASSERT_TRUE(window.pressCloseBox());
  ASSERT_TRUE(waitForRest());
  EXPECT_EQ(outcome(), "handoff");
  EXPECT_EQ(log(), (Log{"routing", "move recovery", "routing", "application requested"}));
  coordinator_->applicationClosed();
  EXPECT_TRUE(coordinator_->ownedWorkFinished());
}

// --- Closing in every flow
// ------------------------------------------------------------------------

// The host's close in each phase of a start: onClose comes once, and the owned work is finished
// exactly when every helper that ran was proven gone. (Closing while a recovery session still
// opens stops its helper at once; whether the helper wrote its first line by then is a race, so
// that path is taken on the manual loop only.)
TEST_F(FirstStartEndToEnd, ACloseInEachFlowWaitsForEveryHelperToBeProvenGone) {
  struct Case {
    const char* name;
    const char* scenario;
    Phase phase;
    // The helper's run can be proven gone: it was bound by its first reply.
    bool provable;
  };
  const Case cases[] = {
      {"routing, the helper silent", R"({"startup":{"replies":0}})", Phase::routing, false},
      {"opening the setup", "", Phase::openingSetup, true},
      {"setup window open", "", Phase::setup, true},
      {"recovery window open", R"({"startup":{"route":"recovery"}})", Phase::recovery, true},
      {"move recovery, the helper at work",
       R"({"startup":{"route":"move_recovery"},"move_recovery":{"answer":"silent"}})",
       Phase::moveRecovery, true},
      {"handoff", R"({"startup":{"route":"application"}})", Phase::handoff, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.scenario);
    ASSERT_TRUE(waitFor([&] {
      return coordinator_->phase() == c.phase || coordinator_->phase() == Phase::blocked;
    }));
    ASSERT_EQ(phase(), FirstRunCoordinator::rawValue(c.phase));
    if (c.phase == Phase::routing) {
      // The helper counts its run as it starts: close only once it runs.
      ASSERT_TRUE(waitFor([&] { return fs::exists(bundle_->control() + "/startup_runs"); }));
    }
    if (c.phase == Phase::moveRecovery) {
      const std::string source = bundle_->root() + "/Old";
      fs::create_directories(source);
      ASSERT_TRUE(decideMoveRecovery(*toolkit_.lastWindow(), sampleMoveRecoveryCopy(), source,
                                     bundle_->root() + "/New"));
      // The helper keeps the request it was given: it is at work on it.
      ASSERT_TRUE(
          waitFor([&] { return fs::exists(bundle_->control() + "/move_recovery_request.json"); }));
    }
    const int settlesBefore = settles_;
    coordinator_->requestClose();
    EXPECT_EQ(outcome(), c.phase == Phase::setup || c.phase == Phase::recovery
                             ? FirstRunCoordinator::rawValue(c.phase)
                             : "closed")
        << "a setup or recovery window closes first, then its session ends";
    // Whatever ran settles once it has ended; with nothing running the work is finished now.
    ASSERT_TRUE(
        waitFor([&] { return coordinator_->ownedWorkFinished() || settles_ > settlesBefore; }));
    ASSERT_TRUE(waitFor([&] { return coordinator_->phase() == Phase::closed; }));
    EXPECT_FALSE(bundle_->processesRunning()) << testing::PrintToString(log());
    EXPECT_EQ(std::ranges::count(log(), "closed"), 1);
    EXPECT_TRUE(windows().empty());
    EXPECT_EQ(coordinator_->ownedWorkFinished(), c.provable);
    coordinator_->requestClose();
    EXPECT_EQ(std::ranges::count(log(), "closed"), 1);
    TearDown();
  }
}

} // namespace
} // namespace tb
