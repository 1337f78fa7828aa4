// The move window on the headless toolkit over the real move session, whose helper is played by
// a fake owner over the real move wire: what each phase lets the user do, the destination check
// as the user types, the folder sheet, the preview and its variants, the progress bar, the
// outcomes, and the close rules with the reopen permission.
#include "move/LibraryMoveView.h"

#include "platform/MainThread.h"
#include "support/FakeLibraryMoveOwner.h"
#include "support/HeadlessToolkit.h"
#include "support/LibraryMoveControls.h"
#include "support/LibraryMoveLines.h"
#include "support/LibraryMoveTexts.h"
#include "support/ManualLoop.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tb {
namespace {

using Phase = LibraryMoveView::Phase;
using Log = std::vector<std::string>;
using FakeProofs::exited;
namespace Lines = LibraryMoveLines;

const std::string plan = "98765432109876543210987654321098";
const std::string parentPath = "/home/user";
const std::string destinationPath = "/home/user/Harrowmint Library";

std::string fileUri(const std::string& path) {
  return Url::fileWithPath(path).string();
}

// One move window on the headless toolkit, over a real session whose helper the test plays.
struct MoveWindowRig {
  // Looks up a user-facing text by key in the same copy the view was built from, so expectations
  // follow the texts rather than repeating them.
  const std::string& text(std::string_view key) const { return copy[key]; }
  // Uses the id of the first request the owner received, so replies bind to the run the session
  // started; before any request it falls back to 32 'f' characters so an event line can still be
  // built.
  std::string id() const {
    return owner->requests().empty() ? std::string(32, 'f') : owner->requests().front().id;
  }
  // Drains the loop after each write so the session and the view have handled the output before
  // the caller asserts on the window.
  void write(const std::string& output) {
    owner->write(output);
    loop.runUntilIdle();
  }
  // Builds an event line tied to the current request id and the shared plan.
  void say(const std::string& event) { write(Lines::event(event, id(), plan)); }
  // Reports how the helper ended, by default a clean exit, and drains the loop; completion and
  // closing after a cancel wait for this proof.
  void prove(SetupCleanupProof proof = exited(0)) {
    owner->prove(proof);
    loop.runUntilIdle();
  }

  // The ASSERTs in these helpers return only from the helper, so a failure here leaves the calling
  // test to fail on its next expectation rather than stopping it.
  void chooseFolder(const std::string& path = parentPath) {
    ASSERT_TRUE(controls.choose->click());
    ASSERT_TRUE(window->answerFolderSheet(fileUri(path)));
  }
  // Starts a run from the default parent and the default name, which sends the helper's begin.
  void review() {
    chooseFolder();
    ASSERT_TRUE(controls.review->click());
    ASSERT_EQ(view->phase(), Phase::preparing);
  }
  // A preview built with no destination gets destinationPath, so cases that only set resume or
  // canCopy still produce a preview the view accepts.
  void reachPreview(Lines::Preview preview = {}) {
    review();
    write(Lines::ready());
    if (preview.destination.empty())
      preview.destination = destinationPath;
    write(Lines::preview(id(), plan, preview));
    ASSERT_EQ(view->phase(), Phase::preview);
  }
  // Confirms the default preview, which sends the copy request and moves the view into working.
  void reachWorking() {
    reachPreview();
    ASSERT_TRUE(controls.confirm->click());
    ASSERT_EQ(view->phase(), Phase::working);
  }

  // Members start in declaration order, and that order is needed: the owner takes the loop's main
  // queue, the session takes the owner and the loop, the view takes the toolkit, copy and session,
  // and window must follow view because it reads the window the view just made.
  ManualLoop loop;
  HeadlessToolkit toolkit;
  LibraryMoveCopy copy = libraryMoveTexts();
  std::shared_ptr<FakeLibraryMoveOwner> owner =
      std::make_shared<FakeLibraryMoveOwner>(loop.mainQueue());
  std::shared_ptr<NativeLibraryMove> session =
      NativeLibraryMove::create(owner, std::make_shared<MainQueueSetupDeadlines>(loop));
  // One entry per end callback, holding its reopen flag; the tests expect exactly one entry
  // however many closes follow.
  std::vector<bool> ends;
  std::shared_ptr<LibraryMoveView> view =
      LibraryMoveView::make(toolkit, copy, session, [this](bool reopen) {
        EXPECT_TRUE(onMainThread());
        ends.push_back(reopen);
      });
  // lastWindow() is read once, right after make(), so the rig holds the window of this view.
  std::shared_ptr<HeadlessWindow> window = toolkit.lastWindow();
  LibraryMoveControls controls{*window};
};

// Each TEST_F gets a fresh window; tests that need several fresh windows build a MoveWindowRig per
// case instead.
class LibraryMoveViewTest : public testing::Test, public MoveWindowRig {};

// --- The window as built ------------------------------------------------------------------------

TEST_F(LibraryMoveViewTest, NewWindowOffersOnlyTheFolderTheNameCancelAndClose) {
  EXPECT_EQ(window->contentSize(), (Size{680, 560}));
  EXPECT_EQ(window->title(), "Move Library");
  EXPECT_FALSE(window->isMiniaturizable());
  // The window stays hidden until showWindow() is called.
  EXPECT_FALSE(window->isVisible());
  const Margins& margins = window->margins();
  EXPECT_EQ((std::vector<double>{margins.leading, margins.trailing, margins.top, margins.bottom}),
            (std::vector<double>{24, 24, 24, 24}));
  EXPECT_EQ(window->root()->spacing(), 10);

  EXPECT_EQ(view->phase(), Phase::choosing);
  EXPECT_EQ(controls.parentLabel->text(), "New location");
  EXPECT_EQ(controls.location->text(), "");
  EXPECT_EQ(controls.nameLabel->text(), "Library name");
  EXPECT_EQ(controls.name->text(), "Harrowmint Library");
  EXPECT_EQ(controls.summary->text(), "");
  EXPECT_EQ(controls.keepOriginal->text(), text("keep_original"));
  EXPECT_EQ(controls.status->text(), "");

  EXPECT_EQ(controls.choose->symbol(), Symbol::folder);
  EXPECT_EQ(controls.choose->accessibilityLabel(), "Choose folder...");
  EXPECT_EQ(controls.choose->toolTip(), "Choose folder...");
  EXPECT_EQ(controls.choose->fixedWidth(), 36);
  EXPECT_EQ(controls.summary->fixedHeight(), 110);
  EXPECT_EQ(controls.summary->style().maximumLines, 6);
  EXPECT_EQ(controls.location->style().maximumLines, 2);
  EXPECT_EQ(controls.status->fixedHeight(), 48);
  EXPECT_EQ(controls.status->style().maximumLines, 3);
  EXPECT_EQ(controls.progress->style(), ProgressStyle::bar);
  EXPECT_TRUE(controls.close->hasEscapeKeyEquivalent());
  EXPECT_EQ(controls.review->title(), "Review move");
  EXPECT_EQ(controls.cancel->title(), "Cancel");
  EXPECT_EQ(controls.close->title(), "Close");

  // Review is shown but waits for a folder.
  EXPECT_EQ(controls.clickable(), (Log{"folder", "Close", "Cancel"}));
  EXPECT_FALSE(controls.review->isHidden());
  EXPECT_TRUE(controls.confirm->isHidden());
  EXPECT_TRUE(controls.discard->isHidden());
  EXPECT_TRUE(controls.name->isEnabled());
  EXPECT_FALSE(controls.progress->isShown());

  // Close and cancel at the left of the last row, review at the right; every row spans the
  // window inside its margins.
  window->layout();
  EXPECT_EQ(controls.close->frame().x, 24);
  EXPECT_LT(controls.close->frame().x, controls.cancel->frame().x);
  const Rect review = controls.review->frame();
  // With 24-point margins in a 680 by 560 content area, the review button's right edge sits at 656
  // and its bottom at 536.
  EXPECT_EQ(review.x + review.width, 680 - 24);
  EXPECT_EQ(review.y + review.height, 560 - 24);
  // Full-width rows span 680 - 48 = 632 points, the width less both side margins.
  EXPECT_EQ(controls.name->frame().width, 680 - 48);
  EXPECT_EQ(controls.status->frame().width, 680 - 48);
  const Rect choose = controls.choose->frame();
  EXPECT_EQ(choose.x + choose.width, 680 - 24);
}

// --- Choosing
// -------------------------------------------------------------------------------------

TEST_F(LibraryMoveViewTest, ReviewFollowsTheMoveProtocolsRulesAsTheUserTypes) {
  chooseFolder();
  EXPECT_EQ(controls.location->text(), parentPath);
  EXPECT_EQ(view->parent(), Url::fileWithPath(parentPath));
  EXPECT_TRUE(controls.review->isClickable());
  struct Case {
    const char* name;
    std::string typed;
    bool reviewable;
  };
  // The limits match the wire's name rule: 240 bytes is still reviewable and 241 is not.
  const Case cases[] = {
      {"a plain name", "Library", true},
      {"empty", "", false},
      {"241 bytes", std::string(241, 'a'), false},
      {"240 bytes", std::string(240, 'a'), true},
      {"a leading full stop", ".Library", false},
      {".app in any case", "Library.ApP", false},
      {"a slash", "a/b", false},
      {"a colon", "a:b", false},
      {"a backslash", "a\\b", false},
      {"a control character", "Lib\x01rary", false},
      {"a leading space", " Library", false},
      {"a trailing space, not trimmed by the window", "Library ", false},
      {"a space inside", "My Library", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Review stays shown for every name; only whether it can be clicked changes.
    ASSERT_TRUE(controls.name->type(c.typed));
    EXPECT_EQ(controls.review->isClickable(), c.reviewable);
    EXPECT_FALSE(controls.review->isHidden());
  }
  // The root cannot receive the library, whatever the name.
  ASSERT_TRUE(controls.name->type("Library"));
  // The root parent is refused even with a valid name, the click does nothing, and the owner log
  // stays empty, so no helper was begun.
  chooseFolder("/");
  EXPECT_FALSE(controls.review->isClickable());
  EXPECT_FALSE(controls.review->click());
  EXPECT_TRUE(owner->log().empty());
}

TEST_F(LibraryMoveViewTest, TheFolderSheetHoldsTheFormAndCancellingItKeepsTheEarlierChoice) {
  ASSERT_TRUE(controls.choose->click());
  auto options = window->folderSheetOptions();
  ASSERT_TRUE(options);
  EXPECT_EQ(options->title, "Choose folder...");
  // While the sheet is open the form is disabled, so the name and parent cannot change under it.
  EXPECT_FALSE(controls.choose->isEnabled());
  EXPECT_FALSE(controls.name->isEnabled());
  EXPECT_FALSE(controls.review->isEnabled());
  ASSERT_TRUE(window->answerFolderSheet(fileUri("/media/Archive")));
  EXPECT_EQ(controls.location->text(), "/media/Archive");
  EXPECT_TRUE(controls.review->isClickable());

  ASSERT_TRUE(controls.choose->click());
  // The sheet opens at the earlier choice.
  EXPECT_EQ(window->folderSheetOptions()->startingFolder, "/media/Archive");
  // A nullopt answer is a cancelled sheet: the parent, the location text and review's state all
  // stay as they were.
  ASSERT_TRUE(window->answerFolderSheet(std::nullopt));
  EXPECT_EQ(controls.location->text(), "/media/Archive");
  EXPECT_EQ(view->parent(), Url::fileWithPath("/media/Archive"));
  EXPECT_TRUE(controls.review->isClickable());

  // Closing with the sheet open ends the sheet with the window.
  ASSERT_TRUE(controls.choose->click());
  // Closing with the sheet open ends the move without reopening, like every other close before the
  // helper starts.
  view->closeMove();
  EXPECT_FALSE(window->hasFolderSheet());
  EXPECT_EQ(ends, (std::vector<bool>{false}));
}

TEST_F(LibraryMoveViewTest, BeforeReviewCancelReopensTheApplicationAndEveryCloseDoesNot) {
  struct Case {
    const char* name;
    std::function<bool(MoveWindowRig&)> act;
    bool reopen;
  };
  const Case cases[] = {
      {"cancel", [](MoveWindowRig& r) { return r.controls.cancel->click(); }, true},
      {"close button", [](MoveWindowRig& r) { return r.controls.close->click(); }, false},
      {"Escape", [](MoveWindowRig& r) { return r.window->pressEscape(); }, false},
      {"close box", [](MoveWindowRig& r) { return r.window->pressCloseBox(); }, false},
      {"the owner's close",
       [](MoveWindowRig& r) {
         r.view->closeMove();
         return true;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig per case, since each case closes its window.
    MoveWindowRig r;
    // Shown first so that closing is visible as an orderOut at the end of the window's log.
    r.view->showWindow();
    r.chooseFolder();
    ASSERT_TRUE(c.act(r));
    // Drains the loop in case the end is delivered through the main queue.
    r.loop.runUntilIdle();
    EXPECT_EQ(r.ends, std::vector<bool>{c.reopen});
    EXPECT_EQ(r.view->phase(), Phase::closed);
    EXPECT_FALSE(r.window->isVisible());
    EXPECT_EQ(r.window->log().back(), "orderOut");
    // No helper was ever started.
    EXPECT_TRUE(r.owner->log().empty());
    // Nothing was started, so the session has no owned work left.
    EXPECT_TRUE(r.session->ownedWorkFinished());
    // Later closes do nothing.
    r.view->closeMove();
    r.window->pressCloseBox();
    EXPECT_EQ(r.ends.size(), 1u);
  }
}

// --- Review, preview and the move
// -----------------------------------------------------------------

TEST_F(LibraryMoveViewTest, MovesTheLibraryWithItsProgressAndReportsTheReopenOnClose) {
  review();
  EXPECT_EQ(controls.status->text(), "Checking the move...");
  EXPECT_TRUE(controls.progress->isShown());
  EXPECT_TRUE(controls.progress->isIndeterminate());
  EXPECT_EQ(controls.clickable(), (Log{"Close"}));
  // Only the begin has happened so far; the choose request goes out once the helper reports ready.
  EXPECT_EQ(owner->log(), (Log{"begin"}));

  write(Lines::ready());
  // Sizes are shown in decimal megabytes: 123,456,789 bytes is 123.456789 MB, rounded to one place
  // as 123.5 MB.
  write(Lines::preview(id(), plan, {.destination = destinationPath, .bytes = 123'456'789}));
  EXPECT_EQ(view->phase(), Phase::preview);
  EXPECT_EQ(controls.summary->text(), "From: /srv/current/Library\n"
                                      "To: /home/user/Harrowmint Library\n"
                                      "Size: 123.5 MB");
  EXPECT_EQ(controls.confirm->title(), "Move library");
  EXPECT_EQ(controls.status->text(), "");
  EXPECT_FALSE(controls.progress->isShown());
  // A fresh preview can be cancelled or confirmed; its discard button stays hidden because there
  // is no earlier copy.
  EXPECT_EQ(controls.clickable(), (Log{"Close", "Cancel", "Move library"}));

  ASSERT_TRUE(controls.confirm->click());
  EXPECT_EQ(view->phase(), Phase::working);
  EXPECT_EQ(controls.status->text(), "Copying library...");
  EXPECT_TRUE(controls.progress->isShown());
  EXPECT_EQ(controls.clickable(), (Log{"Close"}));

  // A copying line makes the bar determinate at its percent, here 37.
  write(Lines::copying(id(), plan, 37));
  EXPECT_FALSE(controls.progress->isIndeterminate());
  EXPECT_EQ(controls.progress->value(), 37);
  EXPECT_EQ(controls.status->text(), "Copying library...");
  // Verifying has no percent, so the bar goes back to indeterminate.
  say("verifying");
  EXPECT_TRUE(controls.progress->isIndeterminate());
  EXPECT_EQ(controls.status->text(), "Verifying the copy...");
  say("opening");
  EXPECT_EQ(controls.status->text(), "Opening the moved library...");
  // completed alone leaves the phase at working.
  say("completed");
  // Not complete until the helper is proven gone cleanly.
  EXPECT_EQ(view->phase(), Phase::working);
  prove();
  EXPECT_EQ(view->phase(), Phase::complete);
  EXPECT_EQ(controls.status->text(), text("complete"));
  EXPECT_FALSE(controls.progress->isShown());
  EXPECT_EQ(controls.clickable(), (Log{"Close"}));
  // Completion leaves the window open; the end callback waits for the user to close it.
  EXPECT_TRUE(ends.empty());

  ASSERT_TRUE(controls.close->click());
  // After a completed move, closing asks for the reopen.
  EXPECT_EQ(ends, std::vector<bool>{true});
  EXPECT_TRUE(session->ownedWorkFinished());
  // choose was sent once the helper was ready, copy on confirm, and the session stopped the helper
  // with finish, not abort.
  EXPECT_EQ(owner->log(), (Log{"begin", "send choose", "send copy", "stop finish"}));
}

TEST_F(LibraryMoveViewTest, APreviewOffersWhatItAllows) {
  struct Case {
    const char* name;
    bool resume;
    bool canCopy;
    std::string confirmTitle;
    Log clickable;
    std::string status;
  };
  // Neither resume nor copy can be false together, since the wire refuses such a preview, so these
  // three cases cover the previews that can reach the window.
  const Case cases[] = {
      {"a new copy", false, true, "Move library", {"Close", "Cancel", "Move library"}, ""},
      {"an earlier copy to resume",
       true,
       true,
       "Resume move",
       {"Close", "Cancel", "Discard earlier copy", "Resume move"},
       ""},
      {"an earlier copy that cannot go on",
       true,
       false,
       "Resume move",
       {"Close", "Cancel", "Discard earlier copy"},
       "The library changed after the earlier copy began. Discard that copy to start again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MoveWindowRig r;
    r.reachPreview({.resume = c.resume, .canCopy = c.canCopy});
    EXPECT_EQ(r.controls.confirm->title(), c.confirmTitle);
    // Confirm is shown in every case; when nothing can be copied it is only left out of the
    // clickable controls.
    EXPECT_FALSE(r.controls.confirm->isHidden());
    // Discard appears only when an earlier copy exists.
    EXPECT_EQ(r.controls.discard->isHidden(), !c.resume);
    EXPECT_EQ(r.controls.clickable(), c.clickable);
    EXPECT_EQ(r.controls.status->text(), c.status);
  }
}

TEST_F(LibraryMoveViewTest, AConfirmedCancellationOrDiscardClosesTheWindowAndReopens) {
  struct Case {
    const char* name;
    bool resume;
    std::function<bool(MoveWindowRig&)> act;
    std::string sent;
  };
  const Case cases[] = {
      {"cancel", false, [](MoveWindowRig& r) { return r.controls.cancel->click(); }, "send cancel"},
      {"discard", true, [](MoveWindowRig& r) { return r.controls.discard->click(); },
       "send discard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MoveWindowRig r;
    r.view->showWindow();
    r.reachPreview({.resume = c.resume});
    ASSERT_TRUE(c.act(r));
    // Cancel and discard are confirmed by the helper, so the window stays in working with only
    // Close until the reply comes.
    EXPECT_EQ(r.view->phase(), Phase::working);
    EXPECT_EQ(r.controls.status->text(), "Checking the move...");
    EXPECT_EQ(r.controls.clickable(), (Log{"Close"}));
    // The cancelled event alone does not end the window; the clean exit proof is also needed.
    r.say("cancelled");
    EXPECT_TRUE(r.ends.empty());
    r.prove();
    // A cancelled move reopens the application.
    EXPECT_EQ(r.ends, std::vector<bool>{true});
    EXPECT_EQ(r.view->phase(), Phase::closed);
    EXPECT_FALSE(r.window->isVisible());
    // The request sent differs by case: send cancel for a new copy, send discard for an earlier
    // one.
    EXPECT_EQ(r.owner->log(), (Log{"begin", "send choose", c.sent, "stop finish"}));
  }
}

TEST_F(LibraryMoveViewTest, AFailureShowsItsTextAndLeavesOnlyCloseWhichDoesNotReopen) {
  struct Case {
    const char* name;
    std::function<void(MoveWindowRig&)> fail;
    std::string status;
  };
  const Case cases[] = {
      {"busy", [](MoveWindowRig& r) { r.write(Lines::attention("busy", r.id())); },
       "The library is in use. Close what uses it, then try again."},
      {"attention", [](MoveWindowRig& r) { r.write(Lines::attention("attention", r.id())); },
       "The move needs attention. Your library was left where it was."},
      {"unproven", [](MoveWindowRig& r) { r.write(Lines::copying(r.id(), plan, 101)); },
       "The move could not be confirmed. Leave both folders in place and contact support."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MoveWindowRig r;
    r.reachWorking();
    c.fail(r);
    EXPECT_EQ(r.view->phase(), Phase::attention);
    EXPECT_EQ(r.controls.status->text(), c.status);
    EXPECT_FALSE(r.controls.progress->isShown());
    EXPECT_EQ(r.controls.clickable(), (Log{"Close"}));
    // The name stays disabled after a failure, so the run cannot be restarted from this window.
    EXPECT_FALSE(r.controls.name->isEnabled());
    // The helper's exit is proven before Escape, so the close happens with the helper already
    // gone.
    r.prove(exited(0));
    ASSERT_TRUE(r.window->pressEscape());
    // A failed move never asks for the reopen.
    EXPECT_EQ(r.ends, std::vector<bool>{false});
  }
}

TEST_F(LibraryMoveViewTest, ClosingWhileTheHelperWorksStopsItAndReportsNoReopenOnce) {
  reachWorking();
  write(Lines::copying(id(), plan, 12));
  const std::string statusBefore = controls.status->text();
  // Closing while copying ends the window at once, before the helper has exited.
  ASSERT_TRUE(window->pressCloseBox());
  EXPECT_EQ(view->phase(), Phase::closed);
  EXPECT_EQ(ends, std::vector<bool>{false});
  EXPECT_EQ(window->log().back(), "orderOut");
  // The session stops the helper with abort, unlike the finish after a completed move.
  EXPECT_EQ(owner->log(), (Log{"begin", "send choose", "send copy", "stop abort"}));
  // What the session reports while it ends changes nothing.
  prove(exited(-15, true));
  EXPECT_EQ(controls.status->text(), statusBefore);
  EXPECT_EQ(view->phase(), Phase::closed);
  EXPECT_EQ(ends.size(), 1u);
  EXPECT_TRUE(session->ownedWorkFinished());
}

TEST_F(LibraryMoveViewTest, ASessionThatOutlivesItsWindowCallsIntoNothing) {
  reachWorking();
  // The weak pointer only checks that nothing else keeps the view alive once the test drops it.
  std::weak_ptr<LibraryMoveView> weak = view;
  view.reset();
  EXPECT_TRUE(weak.expired());
  // A whole successful run after the view is gone; the end callback must never fire, and the
  // session still finishes its work.
  write(Lines::copying(id(), plan, 50));
  say("verifying");
  say("opening");
  say("completed");
  prove();
  EXPECT_TRUE(ends.empty());
  EXPECT_TRUE(session->ownedWorkFinished());
}

} // namespace
} // namespace tb
