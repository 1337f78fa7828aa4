// The move-recovery window on the headless toolkit with the real session over a fake helper
// owner: what it shows in each phase, which paths let the user decide, the folder sheets, the
// outcomes and the one end.
#include "move/LibraryMoveRecoveryView.h"

#include "support/FakeMoveRecoveryOwner.h"
#include "support/HeadlessToolkit.h"
#include "support/ManualLoop.h"
#include "support/MoveRecoveryTexts.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tb {
namespace {

using Phase = LibraryMoveRecoveryView::Phase;
using Log = std::vector<std::string>;

// The window's controls, found by their place in the layout.
struct Controls {
  // Takes each control by its index in the window's lists, so the window must list them in layout
  // order. The count checks are EXPECTs, so a mismatch is reported and the run goes on, but a list
  // shorter than expected then throws std::out_of_range from at() instead of reading past its end.
  explicit Controls(const HeadlessWindow& window) {
    auto buttons = window.buttons();
    auto fields = window.textFields();
    auto labels = window.labels();
    auto spinners = window.progressIndicators();
    EXPECT_EQ(buttons.size(), 5u);
    EXPECT_EQ(fields.size(), 2u);
    EXPECT_EQ(labels.size(), 3u);
    EXPECT_EQ(spinners.size(), 1u);
    // Buttons are taken in the order the window lists them: the two folder buttons first, then
    // Close, Roll back and Confirm.
    chooseSource = buttons.at(0);
    chooseDestination = buttons.at(1);
    close = buttons.at(2);
    rollback = buttons.at(3);
    confirm = buttons.at(4);
    source = fields.at(0);
    destination = fields.at(1);
    sourceLabel = labels.at(0);
    destinationLabel = labels.at(1);
    status = labels.at(2);
    spinner = spinners.at(0);
  }

  // Which controls take input now, in layout order: s(ource), d(estination), the two folder
  // buttons as f, then C(lose), R(oll back), K (confirm); "-" where disabled.
  std::string enabled() const {
    // Builds one character per control, so the state of the whole window can be compared at once.
    // A fresh window gives "sfdfC--", because both decisions wait for two valid paths. An open
    // folder sheet gives "----C--". A closed window gives seven dashes.
    std::string state;
    state += source->isEnabled() ? 's' : '-';
    state += chooseSource->isEnabled() ? 'f' : '-';
    state += destination->isEnabled() ? 'd' : '-';
    state += chooseDestination->isEnabled() ? 'f' : '-';
    state += close->isEnabled() ? 'C' : '-';
    state += rollback->isEnabled() ? 'R' : '-';
    state += confirm->isEnabled() ? 'K' : '-';
    return state;
  }

  // Raw pointers taken from the window's lists. Controls never deletes them.
  HeadlessButton* chooseSource;
  HeadlessButton* chooseDestination;
  HeadlessButton* close;
  HeadlessButton* rollback;
  HeadlessButton* confirm;
  HeadlessTextField* source;
  HeadlessTextField* destination;
  HeadlessLabel* sourceLabel;
  HeadlessLabel* destinationLabel;
  HeadlessLabel* status;
  HeadlessProgressIndicator* spinner;
};

// Every control takes input only when both paths are valid and neither a sheet nor a check is
// running. onlyClose is the state while a sheet is open, during a check and after an outcome.
const std::string everythingEnabled = "sfdfCRK";
const std::string onlyClose = "----C--";

// One window on the headless toolkit, on a real session whose helper owner is a fake.
struct Rig {
  // Members are built in declaration order, and each step depends on the one before. The loop
  // comes before the owner, which queues on the loop's main queue. The session is built on that
  // owner, with setup deadlines on the same loop. The view needs the toolkit, the copy and the
  // session. The window is bound to the toolkit's last window, which is the one the view just
  // made. Controls are built on that window last.
  Rig()
      : owner(std::make_shared<FakeMoveRecoveryOwner>(loop.mainQueue())),
        session(NativeMoveRecovery::create(owner, std::make_shared<MainQueueSetupDeadlines>(loop))),
        view(LibraryMoveRecoveryView::make(toolkit, copy, session, [this] { ++ends; })),
        window(*toolkit.lastWindow()), controls(window) {
    // Counts each time the session settles, so tests can check that it ended exactly once.
    session->setOnSettled([this] { ++settled; });
  }

  // Enters both paths as typed input, without the folder sheets. Failures are EXPECTs, so the test
  // keeps running.
  void type(const std::string& source, const std::string& destination) {
    EXPECT_TRUE(controls.source->type(source));
    EXPECT_TRUE(controls.destination->type(destination));
  }
  // Looks up the sample copy, so the expectations follow the copy's texts rather than literal
  // strings.
  const std::string& text(const char* key) const { return copy[key]; }

  // Nothing queued on the main queue runs until a test calls runUntilIdle. This lets tests observe
  // the view between the steps of the helper.
  ManualLoop loop;
  HeadlessToolkit toolkit;
  MoveRecoveryCopy copy = sampleMoveRecoveryCopy();
  std::shared_ptr<FakeMoveRecoveryOwner> owner;
  std::shared_ptr<NativeMoveRecovery> session;
  std::shared_ptr<LibraryMoveRecoveryView> view;
  HeadlessWindow& window;
  Controls controls;
  // ends counts calls to the view's end callback, and settled counts the session's settlements.
  int ends = 0;
  int settled = 0;
};

TEST(LibraryMoveRecoveryView, ANewWindowAsksForBothFolders) {
  Rig r;
  // The layout checks below use these numbers, as 680 - 24 and 340 - 24.
  EXPECT_EQ(r.window.contentSize(), (Size{680, 340}));
  EXPECT_EQ(r.window.title(), r.text("title"));
  EXPECT_FALSE(r.window.isMiniaturizable());
  EXPECT_FALSE(r.window.isVisible()) << "the owner shows it";
  EXPECT_EQ(r.view->phase(), Phase::choosing);

  const Controls& c = r.controls;
  EXPECT_EQ(c.sourceLabel->text(), r.text("source"));
  EXPECT_EQ(c.destinationLabel->text(), r.text("destination"));
  EXPECT_EQ(c.source->text(), "");
  EXPECT_EQ(c.destination->text(), "");
  EXPECT_EQ(c.status->text(), "");
  EXPECT_EQ(c.status->style().maximumLines, 4);
  // No path has been typed yet, so Roll back and Confirm stay disabled.
  EXPECT_EQ(c.enabled(), "sfdfC--");
  EXPECT_FALSE(c.spinner->isShown());
  for (HeadlessButton* folder : {c.chooseSource, c.chooseDestination}) {
    EXPECT_EQ(folder->symbol(), Symbol::folder);
    EXPECT_EQ(folder->accessibilityLabel(), r.text("choose"));
    EXPECT_EQ(folder->toolTip(), r.text("choose"));
    EXPECT_EQ(folder->fixedWidth(), 36);
  }
  EXPECT_EQ(c.close->title(), r.text("close"));
  EXPECT_EQ(c.rollback->title(), r.text("rollback"));
  EXPECT_EQ(c.confirm->title(), r.text("confirm"));
  EXPECT_TRUE(c.close->hasEscapeKeyEquivalent());
  EXPECT_FALSE(c.confirm->hasEscapeKeyEquivalent());

  // Margins of 24; each path field takes what its folder button leaves; Close at the left, the
  // two decisions at the right with Confirm last.
  r.window.layout();
  EXPECT_EQ(c.sourceLabel->frame().x, 24);
  EXPECT_EQ(c.sourceLabel->frame().y, 24);
  for (auto [field, folder] :
       {std::pair{c.source, c.chooseSource}, std::pair{c.destination, c.chooseDestination}}) {
    EXPECT_EQ(field->frame().x, 24);
    // The field's right edge plus an 8-point gap meets the folder button. If the button's frame
    // takes its fixed width of 36 and ends at 656, it starts at 620. The field then ends at 612
    // and is 588 wide.
    EXPECT_EQ(field->frame().x + field->frame().width + 8, folder->frame().x);
    EXPECT_EQ(folder->frame().x + folder->frame().width, 680 - 24);
  }
  EXPECT_EQ(c.close->frame().x, 24);
  // Close sits on the bottom margin: its lower edge is at 316.
  EXPECT_EQ(c.close->frame().y + c.close->frame().height, 340 - 24);
  EXPECT_EQ(c.rollback->frame().x + c.rollback->frame().width + 8, c.confirm->frame().x);
  EXPECT_EQ(c.confirm->frame().x + c.confirm->frame().width, 680 - 24);
  EXPECT_LT(c.destination->frame().y, c.status->frame().y);
  // The status text gets a fixed band of 80 points, holding up to the four lines set above.
  EXPECT_EQ(c.status->parent()->fixedHeight(), 80);
}

TEST(LibraryMoveRecoveryView, DecisionsNeedTwoDistinctCanonicalFoldersAsTyped) {
  struct Case {
    const char* source;
    const char* destination;
    bool valid;
  };
  // Paths that differ only in letter case are accepted as distinct. Paths are refused if they are
  // identical, or have a trailing slash, a doubled slash, "." or "..", no leading slash, or are
  // the root. An empty path, a leading space, a tilde or a U+0085 control character is also
  // refused.
  const Case cases[] = {
      {"/a", "/b", true},
      {"/a", "/a", false},
      {"/Volumes/Old/Library", "/Volumes/Old/library", true},
      {"/a/", "/b", false},
      {"/a", "/a//b", false},
      {"/a/../b", "/b", false},
      {"/a", "/a/./b", false},
      {"a/b", "/b", false},
      {"/", "/b", false},
      {"/a", "/", false},
      {"", "/b", false},
      {" /a", "/b", false},
      {"~/a", "/b", false},
      {"/a\u0085", "/b", false},
  };
  // One Rig serves every case, so each case is judged on the window state left after typing its
  // pair.
  Rig r;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " | " + c.destination);
    r.type(c.source, c.destination);
    EXPECT_EQ(r.controls.enabled(), c.valid ? everythingEnabled : "sfdfC--");
    // A disabled decision cannot be pressed at all.
    if (!c.valid) {
      // click reports false on a disabled button, so a refused pair can never reach the session.
      EXPECT_FALSE(r.controls.confirm->click());
    }
  }
  // No case, valid or not, started the helper, because typing alone never asks for a decision.
  EXPECT_TRUE(r.owner->log().empty());
}

TEST(LibraryMoveRecoveryView, FolderSheetsFillTheirOwnFieldAndBlockTheDecision) {
  Rig r;
  r.type("/a", "/b");
  ASSERT_TRUE(r.controls.chooseDestination->click());
  ASSERT_TRUE(r.window.hasFolderSheet());
  EXPECT_EQ(r.window.folderSheetOptions()->title, r.text("choose"));
  // While the sheet is open, nothing but Close takes input, including the decisions that were
  // enabled before.
  EXPECT_EQ(r.controls.enabled(), onlyClose);

  // Cancelled: the field keeps its text.
  ASSERT_TRUE(r.window.answerFolderSheet(std::nullopt));
  EXPECT_EQ(r.controls.destination->text(), "/b");
  EXPECT_EQ(r.controls.enabled(), everythingEnabled);

  ASSERT_TRUE(r.controls.chooseDestination->click());
  // A path with an accented letter, a space and '#' comes back from its file URL as the plain
  // path.
  ASSERT_TRUE(r.window.answerFolderSheet(Url::fileWithPath("/Volumes/New/Caf\u00e9 #1").string()));
  EXPECT_EQ(r.controls.destination->text(), "/Volumes/New/Caf\u00e9 #1");
  EXPECT_EQ(r.controls.source->text(), "/a");

  ASSERT_TRUE(r.controls.chooseSource->click());
  ASSERT_TRUE(r.window.answerFolderSheet(Url::fileWithPath("/Volumes/Old/Library").string()));
  EXPECT_EQ(r.controls.source->text(), "/Volumes/Old/Library");

  // What is not a local folder leaves the field alone.
  ASSERT_TRUE(r.controls.chooseSource->click());
  // The answer is accepted by the sheet, but since it is not a file URL it is ignored.
  ASSERT_TRUE(r.window.answerFolderSheet("https://example.com/Library"));
  EXPECT_EQ(r.controls.source->text(), "/Volumes/Old/Library");
  EXPECT_EQ(r.controls.enabled(), everythingEnabled);
  EXPECT_TRUE(r.owner->log().empty());
}

TEST(LibraryMoveRecoveryView, ResolvedMoveShowsItsTextAndLeavesTheSessionResolved) {
  Rig r;
  r.type("/Volumes/Old/Library", "/Volumes/New/Library");
  // The view moves to checking inside the click. The owner records "begin" only once the loop
  // runs.
  ASSERT_TRUE(r.controls.rollback->click());
  EXPECT_EQ(r.view->phase(), Phase::checking);
  EXPECT_EQ(r.controls.status->text(), r.text("checking"));
  EXPECT_TRUE(r.controls.spinner->isShown());
  EXPECT_EQ(r.controls.enabled(), onlyClose);
  r.loop.runUntilIdle();
  EXPECT_EQ(r.owner->log(), (Log{"begin"}));

  // The request reaches the owner only after the owner reports ready and the loop runs.
  r.owner->ready();
  r.loop.runUntilIdle();
  EXPECT_EQ(r.owner->request().action, MoveRecoveryAction::rollback);
  EXPECT_EQ(r.owner->request().source, "/Volumes/Old/Library");
  EXPECT_EQ(r.owner->request().destination, "/Volumes/New/Library");
  // A resolved answer alone leaves the view checking. Only the proof that the helper exited with
  // status 0 turns it to resolved.
  r.owner->resolved();
  r.loop.runUntilIdle();
  EXPECT_EQ(r.view->phase(), Phase::checking) << "success waits for the proof";
  r.owner->prove(FakeProofs::exited(0));
  r.loop.runUntilIdle();
  EXPECT_EQ(r.view->phase(), Phase::resolved);
  EXPECT_EQ(r.controls.status->text(), r.text("resolved"));
  EXPECT_FALSE(r.controls.spinner->isShown());
  EXPECT_EQ(r.controls.enabled(), onlyClose);

  ASSERT_TRUE(r.controls.close->click());
  EXPECT_EQ(r.view->phase(), Phase::closed);
  EXPECT_EQ(r.ends, 1);
  EXPECT_TRUE(r.session->resolved()) << "the window leaves a resolved session alone";
  EXPECT_TRUE(r.session->ownedWorkFinished());
  // After closing, even Close is disabled.
  EXPECT_EQ(r.controls.enabled(), "-------");
  // Closing hides the window, and hiding is the last thing the window records.
  EXPECT_EQ(r.window.log().back(), "orderOut");
}

TEST(LibraryMoveRecoveryView, FailuresShowTheirTextAndOnlyCloseRemains) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> helper;
    const char* text;
  };
  // Each kind of helper failure shows its own text. A channel that fails after the request went
  // out is shown as unproven.
  const Case cases[] = {
      {"busy", [](Rig& r) { r.owner->attention(RecoveryFailure::busy); }, "busy"},
      {"attention", [](Rig& r) { r.owner->attention(RecoveryFailure::attention); }, "attention"},
      {"unproven by the helper", [](Rig& r) { r.owner->attention(RecoveryFailure::unproven); },
       "unproven"},
      {"the channel fails after the request", [](Rig& r) { r.owner->channelFailed(); }, "unproven"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.type("/a", "/b");
    ASSERT_TRUE(r.controls.confirm->click());
    r.owner->ready();
    r.loop.runUntilIdle();
    c.helper(r);
    r.loop.runUntilIdle();
    EXPECT_EQ(r.view->phase(), Phase::attention);
    EXPECT_EQ(r.controls.status->text(), r.text(c.text));
    EXPECT_FALSE(r.controls.spinner->isShown());
    EXPECT_EQ(r.controls.enabled(), onlyClose);
    // Editing a field (as if it still took input) changes nothing: the decision is taken once.
    r.view->controlTextDidChange();
    // These calls go straight to the view's handlers, as if the disabled controls had still sent
    // them.
    r.view->confirmMove();
    EXPECT_EQ(r.controls.enabled(), onlyClose);
    EXPECT_EQ(r.owner->log().front(), "begin");
    // Neither call started a second helper: "begin" appears exactly once.
    EXPECT_EQ(std::count(r.owner->log().begin(), r.owner->log().end(), "begin"), 1);
  }
}

TEST(LibraryMoveRecoveryView, ARequestTheSessionRefusesEndsInAttentionAtOnce) {
  Rig r;
  // Within the path rule, but together too long for one request line.
  std::string name;
  // Each "é" is two bytes in UTF-8, so the name is 3400 bytes. The source is 3401 bytes and the
  // destination 3402, each under the 3500 checked below. Together they make about 6800 bytes.
  for (int i = 0; i < 1700; ++i)
    name += "\u00e9";
  const std::string source = "/" + name;
  const std::string destination = "/" + name + "x";
  ASSERT_LE(destination.size(), 3500u);
  r.type(source, destination);
  ASSERT_EQ(r.controls.enabled(), everythingEnabled);
  // The click succeeds because the paths pass the view's rule. It is the session that refuses the
  // request.
  ASSERT_TRUE(r.controls.confirm->click());
  // The session answered inside the call.
  EXPECT_EQ(r.view->phase(), Phase::attention);
  EXPECT_EQ(r.controls.status->text(), r.text("attention"));
  EXPECT_TRUE(r.owner->log().empty()) << "no helper was started";

  // Closing after a failure closes the session, which then ends.
  EXPECT_EQ(r.settled, 0);
  r.view->closeRecovery();
  // The settlement happens inside closeRecovery, with no loop turn needed.
  EXPECT_EQ(r.settled, 1);
  EXPECT_EQ(r.ends, 1);
  EXPECT_TRUE(r.session->ownedWorkFinished());
}

TEST(LibraryMoveRecoveryView, ClosingWhileTheHelperWorksHidesAtOnceAndDropsTheLateAnswer) {
  struct Case {
    const char* name;
    bool requestSent;
    const char* sessionOutcome;
  };
  // Closing before ready still yields attention. Closing after the request was sent yields
  // unproven.
  const Case cases[] = {
      {"before the helper is ready", false, "attention"},
      {"after the request went out", true, "unproven"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.window.show();
    r.type("/a", "/b");
    ASSERT_TRUE(r.controls.confirm->click());
    r.loop.runUntilIdle();
    if (c.requestSent) {
      r.owner->ready();
      r.loop.runUntilIdle();
    }
    // The close box ends the window while the check is still running.
    ASSERT_TRUE(r.window.pressCloseBox());
    EXPECT_EQ(r.view->phase(), Phase::closed);
    EXPECT_FALSE(r.window.isVisible());
    EXPECT_EQ(r.ends, 1) << "without waiting for the helper";
    // The status keeps the checking text, and the spinner is stopped.
    EXPECT_EQ(r.controls.status->text(), r.text("checking"));
    EXPECT_FALSE(r.controls.spinner->isShown());
    // Closing asked the owner to abort the helper, which was the last thing the owner recorded.
    EXPECT_EQ(r.owner->log().back(), "stop abort");
    EXPECT_FALSE(r.session->ownedWorkFinished());

    // The helper's end is followed through the session, not the window.
    r.owner->prove(FakeProofs::exited(-15, true));
    r.loop.runUntilIdle();
    EXPECT_EQ(r.view->phase(), Phase::closed);
    EXPECT_EQ(r.controls.status->text(), r.text("checking"));
    EXPECT_EQ(r.settled, 1);
    // An aborted check settles the session without resolving it.
    EXPECT_FALSE(r.session->resolved());
    EXPECT_TRUE(r.session->ownedWorkFinished());
    EXPECT_EQ(r.ends, 1);
  }
}

TEST(LibraryMoveRecoveryView, EveryWayToCloseEndsTheWindowOnce) {
  struct Case {
    const char* name;
    std::function<bool(Rig&)> close;
  };
  // Close, Escape, the close box and a direct call from the coordinator are the four routes to
  // close.
  const Case cases[] = {
      {"Close button", [](Rig& r) { return r.controls.close->click(); }},
      {"Escape", [](Rig& r) { return r.window.pressEscape(); }},
      {"close box", [](Rig& r) { return r.window.pressCloseBox(); }},
      {"the coordinator",
       [](Rig& r) {
         r.view->closeRecovery();
         return true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.window.show();
    r.type("/a", "/b");
    ASSERT_TRUE(c.close(r));
    EXPECT_EQ(r.view->phase(), Phase::closed);
    EXPECT_FALSE(r.window.isVisible());
    EXPECT_EQ(r.ends, 1);
    EXPECT_EQ(r.controls.enabled(), "-------");
    // The session was never asked; closing it ends it.
    EXPECT_EQ(r.settled, 1);
    EXPECT_TRUE(r.owner->log().empty());

    // A second close, from anywhere, does nothing.
    r.view->closeRecovery();
    // Once closed, the window refuses further close requests, and Escape is no longer handled.
    EXPECT_FALSE(r.view->windowShouldClose());
    EXPECT_FALSE(r.window.pressEscape());
    EXPECT_EQ(r.ends, 1);
    EXPECT_EQ(r.settled, 1);
  }
}

TEST(LibraryMoveRecoveryView, ClosingWithAFolderSheetOpenEndsTheSheet) {
  Rig r;
  ASSERT_TRUE(r.controls.chooseSource->click());
  ASSERT_TRUE(r.window.hasFolderSheet());
  // Closing removes the open sheet. A later answer is refused, and the source field stays empty.
  r.view->closeRecovery();
  EXPECT_FALSE(r.window.hasFolderSheet());
  EXPECT_FALSE(r.window.answerFolderSheet(Url::fileWithPath("/a").string()));
  EXPECT_EQ(r.controls.source->text(), "");
  EXPECT_EQ(r.ends, 1);
}

} // namespace
} // namespace tb
