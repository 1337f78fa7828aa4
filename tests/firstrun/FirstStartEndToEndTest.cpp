// A first start end to end: the real routing and setup helpers (the Python fixtures on the
// system's interpreter) through the real owners and sessions on the production main loop, with
// the setup window on the headless toolkit, driven as a user would drive it.
#include "firstrun/LibrarySetupView.h"
#include "firstrun/SetupCopy.h"
#include "shell/start/ReleaseBuildConfiguration.h"
#include "support/FirstStartHarness.h"
#include "support/FixtureBundle.h"
#include "support/HeadlessToolkit.h"
#include "support/SystemLoop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Phase = LibrarySetupView::Phase;
using Log = std::vector<std::string>;

SetupCopy builtInSetupCopy() {
  return *SetupCopy::make(ReleaseBuildConfiguration::setupCopy());
}

SetupSingleLaunch launchOf(const FixtureBundle& bundle) {
  return SetupSingleLaunch(Url::fileWithPath(bundle.app()), Url::fileWithPath(bundle.home()),
                           Url::fileWithPath(bundle.temporary()),
                           Url::fileWithPath(bundle.control()),
                           std::string(FixtureBundle::defaultsSHA256));
}

// Whether any process runs a program or script of this bundle: the helpers' command lines name
// the bundle's root, which no other test shares.
bool bundleProcessesRunning(const FixtureBundle& bundle) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (text.str().find(bundle.root()) != std::string::npos)
      return true;
  }
  return false;
}

class FirstStartEndToEnd : public ::testing::Test {
protected:
  // Writes a bundle with the fixture helpers under `scenario` and begins a first start on it.
  void start(std::string_view scenario = {}) {
    auto created = FixtureBundle::createWithPythonHelpers(scenario);
    ASSERT_TRUE(created) << created.error();
    bundle_.emplace(std::move(*created));
    parent_ = bundle_->root() + "/Documents";
    fs::create_directory(parent_);
    harness_ = FirstStartHarness::make(systemDispatch(), toolkit_, launchOf(*bundle_), copy_);
    harness_->begin();
  }

  bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
    return runSystemLoopUntil(condition, limit);
  }
  bool waitForSetupWindow() {
    return waitFor([&] { return harness_->view() || harness_->settled(); }) && harness_->view();
  }
  bool waitForPhase(Phase phase) {
    return waitFor([&] { return harness_->view() && harness_->view()->phase() == phase; });
  }
  bool waitForSettled() {
    return waitFor([&] { return harness_->settled(); });
  }

  HeadlessWindow& window() { return *toolkit_.lastWindow(); }
  HeadlessButton* button(std::string_view key) { return window().findButton(copy_[key]); }
  HeadlessTextField& nameField() { return *window().textFields().front(); }
  std::string statusText() { return statusLabel()->text(); }
  Phase phase() { return harness_->view()->phase(); }

  // The user picks `folder` in the folder sheet.
  void chooseFolder(const std::string& folder) {
    ASSERT_TRUE(button("choose")->click());
    ASSERT_TRUE(window().hasFolderSheet());
    ASSERT_TRUE(window().answerFolderSheet(Url::fileWithPath(folder).string()));
  }
  // The user types `name` and reviews; returns once the review has been answered.
  void review(const std::string& name) {
    ASSERT_TRUE(nameField().type(name));
    ASSERT_TRUE(button("review")->click());
    EXPECT_EQ(phase(), Phase::checking);
    ASSERT_TRUE(waitFor([&] { return phase() != Phase::checking; }));
  }
  // The user creates the previewed library; returns once the creation has been answered, and
  // notes whether a helper of the bundle still ran when the window first showed the answer.
  void create() {
    ASSERT_TRUE(button("create")->click());
    EXPECT_EQ(phase(), Phase::creating);
    ASSERT_TRUE(waitFor([&] {
      if (phase() == Phase::creating)
        return false;
      helperRanAtAnswer_ = bundleProcessesRunning(*bundle_);
      return true;
    }));
  }
  // The user closes the window with its cancel or close button.
  void close(std::string_view key) {
    ASSERT_TRUE(button(key)->click());
    EXPECT_TRUE(harness_->view()->ended());
    EXPECT_FALSE(window().isVisible());
  }

  std::string destinationOf(const std::string& name) const { return parent_ + "/" + name; }

  HeadlessToolkit toolkit_;
  const SetupCopy copy_ = builtInSetupCopy();
  std::optional<FixtureBundle> bundle_;
  std::string parent_;
  std::shared_ptr<FirstStartHarness> harness_;
  std::optional<bool> helperRanAtAnswer_;

private:
  // The status line: the label right after the spinner in the status row.
  HeadlessLabel* statusLabel() {
    auto labels = window().labels();
    for (HeadlessLabel* label : labels) {
      auto* row = label->parent();
      if (row && row->axis() == StackAxis::horizontal && row->items().size() == 2 &&
          row->items().front().node->kind() == HeadlessNode::Kind::progress)
        return label;
    }
    return nullptr;
  }
};

TEST_F(FirstStartEndToEnd, FirstStartCreatesTheLibraryThenRoutesToTheApplication) {
  start();
  ASSERT_TRUE(waitForSetupWindow());
  EXPECT_EQ(harness_->log(), (Log{"route setup verified", "setup ready", "window shown"}));
  EXPECT_TRUE(window().isVisible());
  EXPECT_EQ(phase(), Phase::editing);

  chooseFolder(parent_);
  EXPECT_EQ(phase(), Phase::editing);
  EXPECT_EQ(harness_->view()->selectedParent(), Url::fileWithPath(parent_));
  EXPECT_NE(window().findLabel(parent_), nullptr) << "the chosen folder is shown";

  const std::string name = "Biblioth\u00e8que";
  review(name);
  ASSERT_EQ(phase(), Phase::preview) << statusText();
  ASSERT_TRUE(harness_->view()->currentPreview());
  EXPECT_EQ(harness_->view()->currentPreview()->destination, destinationOf(name));
  EXPECT_NE(window().findLabel(destinationOf(name)), nullptr) << "the destination is shown";
  EXPECT_FALSE(fs::exists(destinationOf(name))) << "a preview creates nothing";

  create();
  ASSERT_EQ(phase(), Phase::complete) << statusText();
  EXPECT_EQ(statusText(), copy_["complete"]);
  EXPECT_EQ(helperRanAtAnswer_, false) << "completion was shown while the helper still ran";
  EXPECT_EQ(harness_->phaseAtTermination(), Phase::creating)
      << "the session ended before the window learned the outcome";
  ASSERT_TRUE(harness_->termination());
  EXPECT_EQ(harness_->termination()->conclusion, SetupSessionConclusion::completed);
  EXPECT_TRUE(harness_->termination()->cleanupVerified);
  EXPECT_FALSE(harness_->gate().occupied());
  EXPECT_TRUE(fs::is_directory(destinationOf(name)));
  EXPECT_TRUE(fs::exists(destinationOf(name) + "/library.json"));

  // The window stays until the user closes it; only then does the start go on.
  EXPECT_FALSE(harness_->settled());
  close("close");
  ASSERT_TRUE(waitForSettled());
  EXPECT_EQ(harness_->log(), (Log{"route setup verified", "setup ready", "window shown",
                                  "terminated completed verified gate free", "window ended",
                                  "route application verified", "application"}));
  EXPECT_FALSE(bundleProcessesRunning(*bundle_));
}

TEST_F(FirstStartEndToEnd, RefusedLocationsCanBeCorrectedInTheSameSession) {
  start();
  ASSERT_TRUE(waitForSetupWindow());
  fs::create_directory(destinationOf("Taken"));

  chooseFolder(bundle_->root() + "/Unplugged");
  review("Library");
  EXPECT_EQ(phase(), Phase::editing);
  EXPECT_EQ(statusText(), copy_["drive_missing"]);

  chooseFolder(parent_);
  review("Taken");
  EXPECT_EQ(phase(), Phase::editing);
  EXPECT_EQ(statusText(), copy_["location_error"]);

  // A name that would leave the chosen folder never reaches the helper.
  review("..");
  EXPECT_EQ(phase(), Phase::editing);
  EXPECT_EQ(statusText(), copy_["location_error"]);

  review("Library");
  ASSERT_EQ(phase(), Phase::preview) << statusText();
  create();
  ASSERT_EQ(phase(), Phase::complete) << statusText();
  EXPECT_TRUE(fs::is_directory(destinationOf("Library")));
  EXPECT_FALSE(fs::exists(bundle_->root() + "/Library")) << "nothing was made above the folder";
  close("close");
  ASSERT_TRUE(waitForSettled());
  EXPECT_EQ(harness_->log().back(), "application");
}

TEST_F(FirstStartEndToEnd, CancellingEndsTheSessionAndTheStartWithoutALibrary) {
  start();
  ASSERT_TRUE(waitForSetupWindow());
  chooseFolder(parent_);
  review("Library");
  ASSERT_EQ(phase(), Phase::preview) << statusText();

  close("cancel");
  EXPECT_EQ(phase(), Phase::cancelled);
  ASSERT_TRUE(waitForSettled());
  EXPECT_EQ(harness_->log(),
            (Log{"route setup verified", "setup ready", "window shown", "window ended",
                 "terminated cancelled verified gate free", "finished"}));
  EXPECT_FALSE(fs::exists(destinationOf("Library")));
  EXPECT_FALSE(fs::exists(bundle_->libraryRecord()));
}

// The helper reports the library created and the setup complete, but does not end on its own
// terms: the library exists, yet the window may not call it complete.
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
    chooseFolder(parent_);
    review("Library");
    ASSERT_EQ(phase(), Phase::preview) << statusText();
    create();
    EXPECT_EQ(phase(), Phase::attention);
    EXPECT_EQ(statusText(), copy_["attention"]);
    EXPECT_EQ(helperRanAtAnswer_, false);
    EXPECT_EQ(harness_->phaseAtTermination(), Phase::creating);
    EXPECT_TRUE(fs::is_directory(destinationOf("Library")));
    ASSERT_TRUE(harness_->termination());
    EXPECT_EQ(harness_->termination()->conclusion, SetupSessionConclusion::failed);
    EXPECT_TRUE(harness_->termination()->cleanupVerified);
    EXPECT_FALSE(harness_->gate().occupied());

    // After a failed setup the routing helper's "application" is not a route the start takes.
    close("close");
    ASSERT_TRUE(waitForSettled());
    EXPECT_EQ(harness_->log(), (Log{"route setup verified", "setup ready", "window shown",
                                    "terminated failed verified gate free", "window ended",
                                    "route application verified", "blocked attention"}));
  }
}

TEST_F(FirstStartEndToEnd, TheSixtyFourthRequestReachesTheSessionLimit) {
  start();
  ASSERT_TRUE(waitForSetupWindow());
  chooseFolder(parent_);
  // Requests 1 to 63 are reviews; the create is request 64, the last a session may send.
  for (int review = 1; review <= 63; ++review) {
    this->review(review % 2 ? "Library" : "Archive");
    ASSERT_EQ(phase(), Phase::preview) << "review " << review << ": " << statusText();
  }
  create();
  EXPECT_EQ(phase(), Phase::attention);
  EXPECT_EQ(statusText(), copy_["session_limit"]);
  EXPECT_FALSE(fs::exists(destinationOf("Library")));
  // The limit is told to the window as the helper's stop begins; the termination follows the
  // proof.
  ASSERT_TRUE(waitFor([&] { return harness_->termination().has_value(); }));
  EXPECT_EQ(harness_->termination()->conclusion, SetupSessionConclusion::cancelled);
  EXPECT_TRUE(harness_->termination()->cleanupVerified);
  EXPECT_FALSE(harness_->gate().occupied());
  close("close");
  ASSERT_TRUE(waitForSettled());
  EXPECT_EQ(harness_->log().back(), "finished");
}

TEST_F(FirstStartEndToEnd, ANonCanonicalAnswerAfterTheOpeningFailsTheSessionButFreesTheGate) {
  start(R"({"setup":{"noncanonical":["preview"]}})");
  ASSERT_TRUE(waitForSetupWindow());
  chooseFolder(parent_);
  review("Library");
  EXPECT_EQ(phase(), Phase::attention);
  EXPECT_EQ(statusText(), copy_["setup_attention"]);
  ASSERT_TRUE(waitFor([&] { return harness_->termination().has_value(); }));
  EXPECT_EQ(harness_->termination()->conclusion, SetupSessionConclusion::failed);
  // The run was bound by its opening line, so its end can be proven.
  EXPECT_TRUE(harness_->termination()->cleanupVerified);
  EXPECT_FALSE(harness_->gate().occupied());
  close("close");
  ASSERT_TRUE(waitForSettled());
  // No library exists, so the routing helper answers "setup" again, which may not follow a
  // failed setup.
  EXPECT_EQ(harness_->log(), (Log{"route setup verified", "setup ready", "window shown",
                                  "terminated failed verified gate free", "window ended",
                                  "route setup verified", "blocked attention"}));
}

// A setup helper whose opening line is never accepted is never proven gone: no window opens and
// its gate stays held, so no later setup can begin.
TEST_F(FirstStartEndToEnd, ASetupHelperWithoutAnAcceptedOpeningKeepsTheGate) {
  start(R"({"setup":{"noncanonical":["choosing"]}})");
  ASSERT_TRUE(waitFor([&] { return harness_->termination().has_value(); }));
  EXPECT_EQ(harness_->log(), (Log{"route setup verified", "setup refused setupUnproven",
                                  "blocked attention", "terminated failed unverified gate held"}));
  EXPECT_TRUE(toolkit_.windows().empty());
  EXPECT_TRUE(harness_->gate().occupied());
}

TEST_F(FirstStartEndToEnd, ASetupHelperThatNeverAnswersFailsAtTheReadyDeadline) {
  start(R"({"setup":{"first":"silent"}})");
  ASSERT_TRUE(waitFor([&] { return harness_->termination().has_value(); }));
  EXPECT_EQ(harness_->log(), (Log{"route setup verified", "setup refused setupUnproven",
                                  "blocked attention", "terminated failed unverified gate held"}));
  EXPECT_TRUE(toolkit_.windows().empty());
  EXPECT_TRUE(harness_->gate().occupied());
  EXPECT_FALSE(bundleProcessesRunning(*bundle_));
}

TEST_F(FirstStartEndToEnd, MisbehavingRoutingHelpersEndInAttentionOrUnproven) {
  struct Case {
    const char* name;
    const char* scenario;
    Log log;
  };
  const Case cases[] = {
      {"a word that is no route",
       R"({"startup":{"route":"library"}})",
       {"route attention unverified", "blocked unproven"}},
      {"spaces in the line",
       R"({"startup":{"noncanonical":true}})",
       {"route attention unverified", "blocked unproven"}},
      {"a second line",
       R"({"startup":{"replies":2}})",
       {"route attention verified", "blocked attention"}},
      {"exits with status 1",
       R"({"startup":{"exit_status":1}})",
       {"route attention verified", "blocked attention"}},
      {"needs SIGTERM to end",
       R"({"startup":{"linger":true}})",
       {"route attention verified", "blocked attention"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.scenario);
    ASSERT_TRUE(waitForSettled());
    EXPECT_EQ(harness_->log(), c.log);
    EXPECT_TRUE(toolkit_.windows().empty());
    EXPECT_FALSE(bundleProcessesRunning(*bundle_));
  }
}

TEST_F(FirstStartEndToEnd, ARoutingHelperThatNeverAnswersIsUnprovenAfterTheReadyDeadline) {
  start(R"({"startup":{"replies":0}})");
  ASSERT_TRUE(waitForSettled());
  EXPECT_EQ(harness_->log(), (Log{"route attention unverified", "blocked unproven"}));
  EXPECT_TRUE(toolkit_.windows().empty());
  EXPECT_FALSE(bundleProcessesRunning(*bundle_));
}

} // namespace
} // namespace tb
