// Library moves with the real move session, helper owner and fixture move helper on the system
// loop, driven through the headless move window as a user would: a library of a few hundred files
// and some megabytes is copied with its progress shown, verified and opened; every way the helper
// can misbehave ends as the window says, with the original library untouched.
#include "move/LibraryMoveView.h"

#include "support/FixtureBundle.h"
#include "support/HeadlessToolkit.h"
#include "support/LibraryMoveControls.h"
#include "support/LibraryMoveFixture.h"
#include "support/LibraryMoveTexts.h"
#include "support/PendingDeadlines.h"
#include "support/SystemLoop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tb {
namespace {

namespace fs = std::filesystem;
using Phase = LibraryMoveView::Phase;

constexpr std::size_t libraryFiles = 300;
constexpr std::size_t fileBytes = 16 * 1024;
const std::string movedName = "Moved Library";

// The bytes of every file by relative path, without times: what a faithful copy shares with its
// original.
TreeSnapshot contentsOf(const TreeSnapshot& snapshot) {
  TreeSnapshot contents;
  for (const auto& [path, entry] : snapshot)
    contents[path] = entry == "folder" ? entry : entry.substr(entry.find(':') + 1);
  return contents;
}

// One move attempt on the real session and helper, behind the headless window.
struct RealMove {
  RealMove(const FixtureBundle& bundle, std::shared_ptr<SetupDeadlineScheduling> clock = nullptr)
      : session(NativeLibraryMove::create(systemDispatch(), fixtureLaunch(bundle), clock)),
        view(LibraryMoveView::make(toolkit, libraryMoveTexts(), session,
                                   [this](bool reopen) { ends.push_back(reopen); })),
        window(toolkit.lastWindow()), controls(*window) {
    session->setOnSettled([this] { ++settled; });
  }

  ~RealMove() {
    // A run left open by a failed assertion is ended before its bundle goes.
    view->closeMove();
    runSystemLoopUntil([this] { return session->ownedWorkFinished(); });
  }

  // Chooses the folder, names the library and asks for the review; waits for the helper's
  // answer.
  void review(const std::string& parent, const std::string& name = movedName) {
    ASSERT_TRUE(controls.choose->click());
    ASSERT_TRUE(window->answerFolderSheet(Url::fileWithPath(parent).string()));
    ASSERT_TRUE(controls.name->type(name));
    ASSERT_TRUE(controls.review->click());
    ASSERT_TRUE(runSystemLoopUntil([this] { return view->phase() != Phase::preparing; }));
  }

  // Runs until the window shows an outcome and the helper has been stopped and judged.
  void waitForOutcome() {
    ASSERT_TRUE(
        runSystemLoopUntil([this] { return view->phase() != Phase::working && settled > 0; }));
  }

  void close() {
    ASSERT_TRUE(controls.close->click());
    ASSERT_TRUE(runSystemLoopUntil([this] { return session->ownedWorkFinished(); }));
  }

  HeadlessToolkit toolkit;
  std::shared_ptr<NativeLibraryMove> session;
  std::vector<bool> ends;
  int settled = 0;
  std::shared_ptr<LibraryMoveView> view;
  std::shared_ptr<HeadlessWindow> window;
  LibraryMoveControls controls;
};

class LibraryMoveProcess : public testing::Test {
protected:
  void SetUp() override {
    auto created = FixtureBundle::createWithPythonHelpers();
    ASSERT_TRUE(created) << created.error();
    bundle_.emplace(std::move(*created));
    auto library = writeFixtureLibrary(*bundle_, bundle_->root() + "/Current Library", libraryFiles,
                                       fileBytes);
    ASSERT_TRUE(library) << library.error();
    library_ = *library;
    parent_ = bundle_->root() + "/Archive";
    fs::create_directory(parent_);
    original_ = snapshotTree(library_.path);
    ASSERT_EQ(original_.size(), libraryFiles + 7);
  }

  const FixtureBundle& bundle() const { return *bundle_; }
  const FixtureLibrary& library() const { return library_; }
  const std::string& parent() const { return parent_; }
  std::string destination() const { return parent_ + "/" + movedName; }
  void expectOriginalUntouched() const {
    EXPECT_TRUE(snapshotTree(library_.path) == original_) << "the original library changed";
  }
  void expectMovedCopy() const {
    EXPECT_TRUE(contentsOf(snapshotTree(destination())) == contentsOf(original_))
        << "the copy differs from the original";
  }

private:
  std::optional<FixtureBundle> bundle_;
  FixtureLibrary library_;
  std::string parent_;
  TreeSnapshot original_;
};

TEST_F(LibraryMoveProcess, MovesALibraryWithItsProgressShownAndReopens) {
  RealMove move(bundle());
  move.review(parent());
  ASSERT_EQ(move.view->phase(), Phase::preview);
  EXPECT_EQ(move.controls.summary->text(),
            "From: " + library().path + "\nTo: " + destination() + "\nSize: 4.9 MB");
  EXPECT_EQ(move.controls.confirm->title(), "Move library");
  EXPECT_FALSE(fs::exists(destination())) << "a preview copies nothing";

  ASSERT_TRUE(move.controls.confirm->click());
  move.waitForOutcome();
  EXPECT_EQ(move.view->phase(), Phase::complete);
  EXPECT_EQ(move.controls.status->text(), libraryMoveTexts()["complete"]);
  // The bar counted up to the end of the copy while the helper copied.
  const std::vector<double>& shown = move.controls.progress->values();
  ASSERT_GE(shown.size(), 10u);
  for (std::size_t i = 1; i < shown.size(); ++i)
    EXPECT_LT(shown[i - 1], shown[i]);
  EXPECT_EQ(shown.front(), 0);
  EXPECT_EQ(shown.back(), 100);

  expectOriginalUntouched();
  expectMovedCopy();
  EXPECT_EQ(recordedLibrary(bundle()), destination());
  move.close();
  EXPECT_EQ(move.ends, std::vector<bool>{true});
  EXPECT_TRUE(move.session->ownedWorkFinished());
}

TEST_F(LibraryMoveProcess, AMisbehavingHelperEndsTheMoveAsTheWindowSays) {
  struct Case {
    const char* name;
    std::string scenario;
    // The status key once the outcome is shown.
    const char* status;
    // Where the attempt stops: at the review, or after the copy was confirmed.
    bool reachesPreview;
  };
  const Case cases[] = {
      {"a destination other than the chosen folder and name",
       R"({"move":{"destination":")" + parent() + R"(/moved library"}})", "unproven", false},
      {"percent going backwards", R"({"move":{"percents":[10,5]}})", "unproven", true},
      {"percent over 100", R"({"move":{"percents":[50,101]}})", "unproven", true},
      {"a reply after completed", R"({"move":{"after_completed":true}})", "unproven", true},
      {"the library is busy", R"({"move":{"attention":"busy"}})", "busy", false},
      {"exit status 1 after completed", R"({"move":{"exit_status":1}})", "unproven", true},
      {"a helper that needs SIGTERM to end", R"({"move":{"linger":true}})", "unproven", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(bundle().writeScenario(c.scenario));
    fs::remove_all(destination());
    std::ofstream(bundle().libraryRecord())
        << R"({"canonical_path":")" << library().path << "\"}\n";
    RealMove move(bundle());
    move.review(parent());
    if (c.reachesPreview) {
      ASSERT_EQ(move.view->phase(), Phase::preview);
      ASSERT_TRUE(move.controls.confirm->click());
    }
    move.waitForOutcome();
    EXPECT_EQ(move.view->phase(), Phase::attention);
    EXPECT_EQ(move.controls.status->text(), libraryMoveTexts()[c.status]);
    EXPECT_EQ(move.controls.clickable(), std::vector<std::string>{"Close"});
    expectOriginalUntouched();
    move.close();
    EXPECT_EQ(move.ends, std::vector<bool>{false});
    // Every helper, also one that had to be signalled, is proven gone.
    EXPECT_TRUE(move.session->ownedWorkFinished());
  }
}

TEST_F(LibraryMoveProcess, AnInterruptedCopyIsResumedOrWhenTheLibraryChangedDiscarded) {
  // The helper stops answering while it copies; only the day's limit ends the attempt.
  ASSERT_TRUE(bundle().writeScenario(R"({"move":{"stall_at":30}})"));
  {
    auto deadlines = std::make_shared<PendingDeadlines>(systemDispatch().mainQueue());
    RealMove move(bundle(), deadlines);
    move.review(parent());
    ASSERT_TRUE(move.controls.confirm->click());
    ASSERT_TRUE(runSystemLoopUntil([&] { return move.controls.progress->value() >= 30; }));
    runSystemLoopUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(move.view->phase(), Phase::working);
    EXPECT_EQ(deadlines->armed(), std::vector<double>{NativeLibraryMove::workLimit});
    ASSERT_TRUE(deadlines->expire(NativeLibraryMove::workLimit));
    move.waitForOutcome();
    EXPECT_EQ(move.controls.status->text(), libraryMoveTexts()["unproven"]);
    ASSERT_TRUE(runSystemLoopUntil([&] { return move.session->ownedWorkFinished(); }));
    move.close();
    EXPECT_EQ(move.ends, std::vector<bool>{false});
  }
  expectOriginalUntouched();
  ASSERT_TRUE(fs::exists(destination() + "/.tallowbrook-move.json")) << "no unfinished copy";
  EXPECT_EQ(recordedLibrary(bundle()), library().path);

  // The same move again resumes the unfinished copy.
  ASSERT_TRUE(bundle().writeScenario(""));
  {
    RealMove move(bundle());
    move.review(parent());
    ASSERT_EQ(move.view->phase(), Phase::preview);
    EXPECT_EQ(move.controls.confirm->title(), "Resume move");
    EXPECT_EQ(move.controls.clickable(),
              (std::vector<std::string>{"Close", "Cancel", "Discard earlier copy", "Resume move"}));
    // Cancelling leaves the unfinished copy for later.
    ASSERT_TRUE(move.controls.cancel->click());
    ASSERT_TRUE(runSystemLoopUntil([&] { return !move.ends.empty(); }));
    EXPECT_EQ(move.ends, std::vector<bool>{true});
    ASSERT_TRUE(runSystemLoopUntil([&] { return move.session->ownedWorkFinished(); }));
  }
  ASSERT_TRUE(fs::exists(destination() + "/.tallowbrook-move.json"));
  {
    RealMove move(bundle());
    move.review(parent());
    ASSERT_EQ(move.controls.confirm->title(), "Resume move");
    ASSERT_TRUE(move.controls.confirm->click());
    move.waitForOutcome();
    EXPECT_EQ(move.view->phase(), Phase::complete);
    move.close();
    EXPECT_EQ(move.ends, std::vector<bool>{true});
  }
  expectOriginalUntouched();
  expectMovedCopy();
  EXPECT_FALSE(fs::exists(destination() + "/.tallowbrook-move.json"));
}

TEST_F(LibraryMoveProcess, AnUnfinishedCopyOfALibraryThatChangedIsOnlyDiscarded) {
  ASSERT_TRUE(bundle().writeScenario(R"({"move":{"stall_at":20}})"));
  {
    RealMove move(bundle());
    move.review(parent());
    ASSERT_TRUE(move.controls.confirm->click());
    ASSERT_TRUE(runSystemLoopUntil([&] { return move.controls.progress->value() >= 20; }));
    // The user gives up on the stuck copy.
    move.close();
    EXPECT_EQ(move.ends, std::vector<bool>{false});
  }
  ASSERT_TRUE(fs::exists(destination() + "/.tallowbrook-move.json"));
  std::ofstream(library().path + "/album-0/new-item.dat") << "added after the copy began";

  ASSERT_TRUE(bundle().writeScenario(""));
  RealMove move(bundle());
  move.review(parent());
  ASSERT_EQ(move.view->phase(), Phase::preview);
  EXPECT_EQ(move.controls.status->text(), libraryMoveTexts()["original_changed"]);
  EXPECT_EQ(move.controls.clickable(),
            (std::vector<std::string>{"Close", "Cancel", "Discard earlier copy"}));
  ASSERT_TRUE(move.controls.discard->click());
  ASSERT_TRUE(runSystemLoopUntil([&] { return !move.ends.empty(); }));
  EXPECT_EQ(move.ends, std::vector<bool>{true});
  ASSERT_TRUE(runSystemLoopUntil([&] { return move.session->ownedWorkFinished(); }));
  EXPECT_FALSE(fs::exists(destination()));
  EXPECT_EQ(recordedLibrary(bundle()), library().path);
}

} // namespace
} // namespace tb
