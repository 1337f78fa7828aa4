/*
 * Drives LibraryRecoveryView through a headless toolkit, a fake recovery session and a hand-run
 * main queue. The checks cover the window it builds and how its phase, status text, spinner and
 * clickable controls follow each user action and session answer. Each test builds a fresh
 * RecoveryWindowRig, whose members initialise in declaration order, so the view exists before its
 * window is fetched and its controls are looked up. The view applies session answers only when the
 * loop runs its main queue, so tests call runUntilIdle before checking their effect. Closing must
 * end the view once by any path, and late answers must change nothing.
 */
#include "firstrun/LibraryRecoveryView.h"
#include "platform/MainThread.h"
#include "support/FakeRecoverySession.h"
#include "support/HeadlessToolkit.h"
#include "support/ManualLoop.h"
#include "support/SampleRecoveryCopy.h"

#include <expected>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tb {
namespace {

using Phase = LibraryRecoveryView::Phase;
using Log = std::vector<std::string>;

// The folder every default choice uses and the destination reachOffer's offer names, so that offer
// matches the chosen folder exactly.
constexpr const char* folderPath = "/Volumes/Data/Harrowmint Library";

// Builds the file URL string the folder sheet answers with and the session log shows; a space in
// the path comes out as %20, as the percent-encoded log check below expects.
std::string fileUri(const std::string& path) {
  return Url::fileWithPath(path).string();
}

// The window's controls, found by their place in the layout.
struct Controls {
  // Picks each control by its index in the order the window lists that kind, so reordering the
  // layout reassigns every field. The count checks only report a mismatch, so a window with fewer
  // controls than listed makes at() throw instead.
  explicit Controls(const HeadlessWindow& window) {
    auto buttons = window.buttons();
    auto labels = window.labels();
    auto spinners = window.progressIndicators();
    EXPECT_EQ(buttons.size(), 4u);
    EXPECT_EQ(labels.size(), 3u);
    EXPECT_EQ(spinners.size(), 1u);
    choose = buttons.at(0);
    close = buttons.at(1);
    inspect = buttons.at(2);
    confirm = buttons.at(3);
    heading = labels.at(0);
    location = labels.at(1);
    status = labels.at(2);
    spinner = spinners.at(0);
  }
  HeadlessButton* choose;
  HeadlessButton* close;
  HeadlessButton* inspect;
  HeadlessButton* confirm;
  HeadlessLabel* heading;
  HeadlessLabel* location;
  HeadlessLabel* status;
  HeadlessProgressIndicator* spinner;
};

// One recovery window on the headless toolkit, its fake session and the loop that applies answers.
struct RecoveryWindowRig {
  ManualLoop loop;
  HeadlessToolkit toolkit;
  RecoveryCopy copy = sampleRecoveryCopy();
  std::shared_ptr<FakeRecoverySession> session = std::make_shared<FakeRecoverySession>();
  int ends = 0;
  // Must come after loop, toolkit, copy, session and ends, because members initialise in
  // declaration order and make uses each of them. The end callback counts in ends how many times
  // the view reports it ended.
  std::shared_ptr<LibraryRecoveryView> view =
      LibraryRecoveryView::make(toolkit, loop.mainQueue(), copy, session, [this] { ++ends; });
  // Taken after view so that lastWindow returns the window make just built.
  std::shared_ptr<HeadlessWindow> window = toolkit.lastWindow();
  Controls controls{*window};

  // Tests compare against the copy's strings by key rather than literal text, so they hold for any
  // copy.
  const std::string& text(std::string_view key) const { return copy[key]; }

  // Clicks choose and answers the sheet at once with the path's file URL. A failed ASSERT returns
  // only from this helper, but gtest has already recorded the failure for the test.
  void chooseFolder(const std::string& path = folderPath) {
    ASSERT_TRUE(controls.choose->click());
    ASSERT_TRUE(window->answerFolderSheet(fileUri(path)));
  }
  // The click alone must move the view to inspecting, before any session answer.
  void startInspect() {
    ASSERT_TRUE(controls.inspect->click());
    ASSERT_EQ(view->phase(), Phase::inspecting);
  }
  // Chooses folderPath, starts an inspect and has the session offer acceptCreated for that same
  // folder, which the window accepts. It returns the offer object so tests can check that the very
  // same object reaches confirm.
  std::shared_ptr<RecoveryOffer> reachOffer() {
    chooseFolder();
    startInspect();
    auto offer = session->answerOffer(RecoveryAction::acceptCreated, folderPath);
    loop.runUntilIdle();
    EXPECT_EQ(view->phase(), Phase::offered);
    return offer;
  }

  // Which controls a user can use now: "choose", "inspect", "confirm", "close".
  Log usable() const {
    // The names go in a fixed order, whatever the layout, so tests can compare the whole vector.
    Log names;
    if (controls.choose->isClickable())
      names.push_back("choose");
    if (controls.inspect->isClickable())
      names.push_back("inspect");
    if (controls.confirm->isClickable())
      names.push_back("confirm");
    if (controls.close->isClickable())
      names.push_back("close");
    return names;
  }
};

TEST(LibraryRecoveryView, BuildsItsWindowAndLayout) {
  RecoveryWindowRig rig;
  HeadlessWindow& window = *rig.window;
  // The content is 620 by 360 points; the frame checks below derive from these sizes and the
  // 24-point margins.
  EXPECT_EQ(window.contentSize(), (Size{620, 360}));
  EXPECT_EQ(window.title(), rig.text("title"));
  EXPECT_FALSE(window.isMiniaturizable());
  EXPECT_FALSE(window.isVisible());
  const Margins& margins = window.margins();
  EXPECT_EQ(margins.leading, 24);
  EXPECT_EQ(margins.trailing, 24);
  EXPECT_EQ(margins.top, 24);
  EXPECT_EQ(margins.bottom, 24);
  EXPECT_FALSE(margins.bottomAtLeast);
  EXPECT_EQ(window.root()->spacing(), 12);
  EXPECT_EQ(window.root()->alignment(), StackAlignment::leading);

  const Controls& c = rig.controls;
  EXPECT_EQ(c.heading->text(), rig.text("title"));
  EXPECT_EQ(c.heading->style().font, Font::system(20, FontWeight::semibold));
  EXPECT_EQ(c.location->style().maximumLines, 3);
  EXPECT_EQ(c.location->style().truncation, Truncation::middle);
  EXPECT_TRUE(c.location->style().selectable);
  EXPECT_EQ(c.location->fixedHeight(), 48);
  EXPECT_EQ(c.status->style().maximumLines, 5);
  EXPECT_EQ(c.spinner->fixedWidth(), 16);
  EXPECT_EQ(c.status->parent()->fixedHeight(), 88);
  EXPECT_EQ(c.status->parent()->spacing(), 8);

  // Frames are only meaningful after an explicit layout pass.
  window.layout();
  const Rect heading = c.heading->frame();
  EXPECT_EQ(heading.x, 24);
  EXPECT_EQ(heading.y, 24);
  // 620 - 48 = 572: the content width less the leading and trailing 24-point margins.
  EXPECT_EQ(heading.width, 620 - 48);
  EXPECT_EQ(c.location->frame().width, 620 - 48);
  // The close button at the left of the last row, inspect and confirm at its right.
  const Rect close = c.close->frame();
  const Rect confirm = c.confirm->frame();
  EXPECT_EQ(close.x, 24);
  // The bottom of the close button sits on the bottom margin: 360 - 24 = 336.
  EXPECT_EQ(close.y + close.height, 360 - 24);
  // The trailing edge of confirm sits on the trailing margin: 620 - 24 = 596.
  EXPECT_EQ(confirm.x + confirm.width, 620 - 24);
  EXPECT_LT(c.inspect->frame().x, confirm.x);
  EXPECT_EQ(confirm.y, close.y);
  // Only close answers Escape, so Escape can never confirm an offer.
  EXPECT_TRUE(c.close->hasEscapeKeyEquivalent());
  EXPECT_FALSE(c.confirm->hasEscapeKeyEquivalent());

  // Before any offer: choose and inspect, no confirm, which reads as accepting.
  EXPECT_EQ(c.choose->title(), rig.text("choose"));
  EXPECT_EQ(c.inspect->title(), rig.text("inspect"));
  EXPECT_EQ(c.confirm->title(), rig.text("accept_created"));
  EXPECT_EQ(c.close->title(), rig.text("close"));
  EXPECT_EQ(rig.usable(), (Log{"choose", "inspect", "close"}));
  EXPECT_EQ(c.location->text(), "");
  EXPECT_EQ(c.status->text(), "");
  EXPECT_FALSE(c.spinner->isAnimating());
  EXPECT_EQ(rig.view->phase(), Phase::ready);
}

// Without a chosen folder, the session is still asked and the log shows "inspect none".
TEST(LibraryRecoveryView, InspectingWithoutAFolderAsksTheHelperToJudgeAlone) {
  RecoveryWindowRig rig;
  rig.startInspect();
  EXPECT_EQ(rig.session->log, (Log{"inspect none"}));
  EXPECT_TRUE(rig.controls.spinner->isAnimating());
  EXPECT_EQ(rig.usable(), (Log{"close"}));
  // needsLocation sends the window back to ready, with the choose text as its status and the form
  // usable again.
  rig.session->answerInspect(RecoveryInspection::needsLocation());
  // Answers are applied from the queue, never inside the session's call.
  EXPECT_EQ(rig.view->phase(), Phase::inspecting);
  rig.loop.runUntilIdle();
  EXPECT_EQ(rig.view->phase(), Phase::ready);
  EXPECT_EQ(rig.controls.status->text(), rig.text("choose"));
  EXPECT_FALSE(rig.controls.spinner->isAnimating());
  EXPECT_EQ(rig.usable(), (Log{"choose", "inspect", "close"}));
}

TEST(LibraryRecoveryView, TheFolderSheetSetsOrForgetsTheChosenFolder) {
  RecoveryWindowRig rig;
  ASSERT_TRUE(rig.controls.choose->click());
  EXPECT_EQ(rig.view->phase(), Phase::picking);
  ASSERT_TRUE(rig.window->hasFolderSheet());
  EXPECT_EQ(rig.window->folderSheetOptions()->title, rig.text("choose"));
  ASSERT_TRUE(rig.window->answerFolderSheet(fileUri(folderPath)));
  EXPECT_EQ(rig.view->phase(), Phase::ready);
  // The sheet's URL string is kept as a Url equal to one built from the plain path.
  EXPECT_EQ(rig.view->selectedCandidate(), Url::fileWithPath(folderPath));
  EXPECT_EQ(rig.controls.location->text(), folderPath);
  EXPECT_EQ(rig.controls.location->toolTip(), folderPath);

  // Cancelling the sheet forgets the earlier choice too.
  ASSERT_TRUE(rig.controls.choose->click());
  ASSERT_TRUE(rig.window->answerFolderSheet(std::nullopt));
  EXPECT_EQ(rig.view->phase(), Phase::ready);
  EXPECT_FALSE(rig.view->selectedCandidate());
  EXPECT_EQ(rig.controls.location->text(), "");

  // A chosen folder goes to the session as its URL.
  rig.chooseFolder("/Volumes/Data/My Library");
  rig.startInspect();
  // The space in the folder name reaches the session percent-encoded.
  EXPECT_EQ(rig.session->log.back(), "inspect file:///Volumes/Data/My%20Library");
}

TEST(LibraryRecoveryView, AnOfferIsShownOnlyWhenItFitsTheWindowsOwnState) {
  // chosen is the sheet's answer, or none if the sheet is never opened; action and destination
  // make up the session's offer; the rest is what the window must then show.
  struct Case {
    const char* name;
    std::optional<std::string> chosen; // a file URI
    RecoveryAction action;
    std::optional<std::string> destination;
    Phase phase;
    std::string status;
    std::string confirmTitle;
  };
  // Two paths that the cases label as another normalisation; the attention outcome shows the
  // window compares their bytes without normalising them.
  const std::string nfc = "/Volumes/Data/Caf\xC3\xA9";
  const std::string nfd = "/Volumes/Data/Cafe\xCC\x81";
  // An acceptCreated offer is shown only when its destination equals the decoded path of the
  // chosen folder byte for byte, with no trailing slash and in the same case. A restartSetup offer
  // is shown only when it names no destination, with or without a chosen folder. Every other offer
  // gives attention, the unproven text and no offer.
  const Case cases[] = {
      {"the created library in the chosen folder", fileUri(folderPath),
       RecoveryAction::acceptCreated, folderPath, Phase::offered, "created", "accept_created"},
      {"a percent-encoded choice decoded for the comparison", "file:///Volumes/Data/My%20Library",
       RecoveryAction::acceptCreated, "/Volumes/Data/My Library", Phase::offered, "created",
       "accept_created"},
      {"a restart, with or without a choice", fileUri(folderPath), RecoveryAction::restartSetup,
       std::nullopt, Phase::offered, "abandoned", "restart_setup"},
      {"a restart with no choice", std::nullopt, RecoveryAction::restartSetup, std::nullopt,
       Phase::offered, "abandoned", "restart_setup"},
      {"a trailing slash", fileUri(folderPath), RecoveryAction::acceptCreated,
       std::string(folderPath) + "/", Phase::attention, "unproven", "accept_created"},
      {"another normalisation", fileUri(nfc), RecoveryAction::acceptCreated, nfd, Phase::attention,
       "unproven", "accept_created"},
      {"another letter case", fileUri(folderPath), RecoveryAction::acceptCreated,
       "/volumes/data/harrowmint library", Phase::attention, "unproven", "accept_created"},
      {"an accept with no folder chosen", std::nullopt, RecoveryAction::acceptCreated, folderPath,
       Phase::attention, "unproven", "accept_created"},
      {"an accept without a destination", fileUri(folderPath), RecoveryAction::acceptCreated,
       std::nullopt, Phase::attention, "unproven", "accept_created"},
      {"a restart that names a destination", fileUri(folderPath), RecoveryAction::restartSetup,
       folderPath, Phase::attention, "unproven", "accept_created"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig per case, so no choice or offer carries over.
    RecoveryWindowRig rig;
    if (c.chosen) {
      ASSERT_TRUE(rig.controls.choose->click());
      ASSERT_TRUE(rig.window->answerFolderSheet(*c.chosen));
    }
    rig.startInspect();
    auto offer = rig.session->answerOffer(c.action, c.destination);
    rig.loop.runUntilIdle();
    EXPECT_EQ(rig.view->phase(), c.phase);
    EXPECT_EQ(rig.controls.status->text(), rig.text(c.status));
    EXPECT_EQ(rig.controls.confirm->title(), rig.text(c.confirmTitle));
    // An accepted offer keeps the very object the session gave; a refused one is dropped and
    // leaves only close usable.
    if (c.phase == Phase::offered) {
      EXPECT_EQ(rig.view->currentOffer(), offer);
      EXPECT_EQ(rig.usable(), (Log{"choose", "inspect", "confirm", "close"}));
    } else {
      EXPECT_FALSE(rig.view->currentOffer());
      EXPECT_EQ(rig.usable(), (Log{"close"}));
    }
  }
}

TEST(LibraryRecoveryView, ConfirmingPassesTheVeryOfferAndShowsTheOutcome) {
  struct Case {
    const char* name;
    // An empty expected is success; each failure kind maps to its own status key below.
    std::expected<void, RecoveryFailure> answer;
    Phase phase;
    std::string status;
  };
  const Case cases[] = {
      {"resolved", {}, Phase::resolved, "resolved"},
      {"busy", std::unexpected(RecoveryFailure::busy), Phase::attention, "busy"},
      {"attention", std::unexpected(RecoveryFailure::attention), Phase::attention, "attention"},
      {"unproven", std::unexpected(RecoveryFailure::unproven), Phase::attention, "unproven"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryWindowRig rig;
    // reachOffer returns the offer object so the confirm call can be matched against it.
    auto offer = rig.reachOffer();
    ASSERT_TRUE(rig.controls.confirm->click());
    EXPECT_EQ(rig.view->phase(), Phase::confirming);
    EXPECT_EQ(rig.controls.status->text(), "");
    EXPECT_TRUE(rig.controls.spinner->isAnimating());
    EXPECT_EQ(rig.usable(), (Log{"close"}));
    // Exactly one confirm, carrying the same offer object the window showed.
    ASSERT_EQ(rig.session->confirms.size(), 1u);
    EXPECT_EQ(rig.session->confirms[0].offer, offer);
    // Only the answer applied from the queue moves the window out of confirming.
    rig.session->answerConfirm(c.answer);
    rig.loop.runUntilIdle();
    EXPECT_EQ(rig.view->phase(), c.phase);
    EXPECT_EQ(rig.controls.status->text(), rig.text(c.status));
    // No retry: only the close button is left.
    EXPECT_EQ(rig.usable(), (Log{"close"}));
    EXPECT_FALSE(rig.controls.spinner->isAnimating());
  }
}

TEST(LibraryRecoveryView, AFailedInspectShowsItsKind) {
  for (RecoveryFailure failure :
       {RecoveryFailure::busy, RecoveryFailure::attention, RecoveryFailure::unproven}) {
    // The status key is the failure's name, so every failure kind needs a copy entry under that
    // name.
    const std::string name(recoveryFailureName(failure));
    SCOPED_TRACE(name);
    RecoveryWindowRig rig;
    rig.startInspect();
    rig.session->answerInspect(std::unexpected(failure));
    rig.loop.runUntilIdle();
    EXPECT_EQ(rig.view->phase(), Phase::attention);
    EXPECT_EQ(rig.controls.status->text(), rig.text(name));
    EXPECT_EQ(rig.usable(), (Log{"close"}));
  }
}

TEST(LibraryRecoveryView, ChoosingOrInspectingAgainDropsTheOffer) {
  {
    SCOPED_TRACE("inspect again");
    RecoveryWindowRig rig;
    // Re-inspecting must drop the offer at once, before any new answer arrives.
    rig.reachOffer();
    rig.startInspect();
    EXPECT_FALSE(rig.view->currentOffer());
    EXPECT_EQ(rig.controls.confirm->title(), rig.text("accept_created"));
    // Both inspects carry the chosen folder's URL, and the confirm title falls back to the accept
    // text.
    EXPECT_EQ(rig.session->log,
              (Log{"inspect " + fileUri(folderPath), "inspect " + fileUri(folderPath)}));
  }
  {
    SCOPED_TRACE("choose again, and cancel");
    RecoveryWindowRig rig;
    rig.reachOffer();
    ASSERT_TRUE(rig.controls.choose->click());
    // Opening the sheet alone drops the offer; the cancel that follows also forgets the folder, as
    // the sheet test above shows.
    EXPECT_FALSE(rig.view->currentOffer());
    ASSERT_TRUE(rig.window->answerFolderSheet(std::nullopt));
    EXPECT_EQ(rig.usable(), (Log{"choose", "inspect", "close"}));
    EXPECT_EQ(rig.controls.status->text(), "");
  }
}

TEST(LibraryRecoveryView, AnswersThatComeTooLateChangeNothing) {
  {
    SCOPED_TRACE("an inspect answered inside the call, then the window closed");
    RecoveryWindowRig rig;
    // The fake answers during the inspect call itself. Since that answer only waits in the queue,
    // closing first leaves nothing for it to change.
    rig.session->inspectInside = RecoveryInspection::needsLocation();
    rig.startInspect();
    ASSERT_TRUE(rig.controls.close->click());
    rig.loop.runUntilIdle();
    EXPECT_EQ(rig.view->phase(), Phase::closed);
    EXPECT_EQ(rig.controls.status->text(), "");
  }
  {
    SCOPED_TRACE("a confirm answered after the close");
    RecoveryWindowRig rig;
    rig.reachOffer();
    ASSERT_TRUE(rig.controls.confirm->click());
    ASSERT_TRUE(rig.window->pressCloseBox());
    // The confirm answer arrives after the close box ended the view; the log keeps only inspect,
    // confirm and close, and the end is counted once.
    rig.session->answerConfirm({});
    rig.loop.runUntilIdle();
    EXPECT_EQ(rig.view->phase(), Phase::closed);
    EXPECT_EQ(rig.session->log, (Log{"inspect " + fileUri(folderPath), "confirm", "close"}));
    EXPECT_EQ(rig.ends, 1);
  }
  {
    SCOPED_TRACE("an answer after the window is gone");
    RecoveryWindowRig rig;
    rig.startInspect();
    std::weak_ptr<LibraryRecoveryView> weak = rig.view;
    // Releasing the view drops the rig's only reference, as the expired weak pointer confirms.
    rig.view.reset();
    EXPECT_TRUE(weak.expired());
    rig.session->answerInspect(RecoveryInspection::needsLocation());
    rig.loop.runUntilIdle();
    // A release is not an end, and the queued answer finds no view to act on.
    EXPECT_EQ(rig.ends, 0);
  }
}

TEST(LibraryRecoveryView, ClosingEndsOnceFromEveryPhase) {
  struct Case {
    const char* name;
    // reach brings a new window into a phase; close performs one close path and returns whether
    // the toolkit accepted the input.
    std::function<void(RecoveryWindowRig&)> reach;
    std::function<bool(RecoveryWindowRig&)> close;
  };
  auto button = [](RecoveryWindowRig& rig) { return rig.controls.close->click(); };
  auto escape = [](RecoveryWindowRig& rig) { return rig.window->pressEscape(); };
  auto closeBox = [](RecoveryWindowRig& rig) { return rig.window->pressCloseBox(); };
  // The owner's close has no toolkit input to refuse, so it always reports true to fit the shared
  // signature.
  auto owner = [](RecoveryWindowRig& rig) {
    rig.view->closeRecovery();
    return true;
  };
  const Case cases[] = {
      {"ready, by the button", [](RecoveryWindowRig&) {}, button},
      {"ready, by Escape", [](RecoveryWindowRig&) {}, escape},
      {"inspecting, by the close box", [](RecoveryWindowRig& rig) { rig.startInspect(); },
       closeBox},
      {"offered, by the owner", [](RecoveryWindowRig& rig) { rig.reachOffer(); }, owner},
      {"resolved, by the button",
       [](RecoveryWindowRig& rig) {
         rig.reachOffer();
         // The fake answers success during the confirm call, and runUntilIdle applies it, reaching
         // resolved before the close.
         rig.session->confirmInside = std::expected<void, RecoveryFailure>();
         ASSERT_TRUE(rig.controls.confirm->click());
         rig.loop.runUntilIdle();
         ASSERT_EQ(rig.view->phase(), Phase::resolved);
       },
       button},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryWindowRig rig;
    // The window is shown first so that the hidden check after closing means something.
    rig.view->showWindow();
    c.reach(rig);
    ASSERT_TRUE(c.close(rig));
    EXPECT_EQ(rig.view->phase(), Phase::closed);
    EXPECT_FALSE(rig.window->isVisible());
    EXPECT_EQ(rig.ends, 1);
    // Every path ends by telling the session to close, and afterwards no control stays usable.
    EXPECT_EQ(rig.session->log.back(), "close");
    EXPECT_TRUE(rig.usable().empty());
    EXPECT_FALSE(rig.controls.spinner->isAnimating());
    // A second close, the owner's after the user's, does nothing.
    rig.view->closeRecovery();
    EXPECT_EQ(rig.ends, 1);
    // The owner's later close must not tell the session again.
    EXPECT_EQ(std::count(rig.session->log.begin(), rig.session->log.end(), "close"), 1);
  }
}

TEST(LibraryRecoveryView, ClosingWhileTheSheetIsOpenCancelsItAndKeepsTheChoice) {
  RecoveryWindowRig rig;
  rig.chooseFolder();
  ASSERT_TRUE(rig.controls.choose->click());
  ASSERT_TRUE(rig.window->hasFolderSheet());
  // The owner's close dismisses the open sheet without treating it as a cancel, so the earlier
  // choice survives.
  rig.view->closeRecovery();
  EXPECT_FALSE(rig.window->hasFolderSheet());
  EXPECT_EQ(rig.view->selectedCandidate(), Url::fileWithPath(folderPath));
  EXPECT_EQ(rig.view->phase(), Phase::closed);
  EXPECT_EQ(rig.ends, 1);
  // Nothing was inspected, so the session hears only the close.
  EXPECT_EQ(rig.session->log, (Log{"close"}));
}

TEST(LibraryRecoveryView, TheCloseBoxRunsTheClosePathAndNeverClosesTheWindowItself) {
  RecoveryWindowRig rig;
  // Returning false leaves the window to the view, which still runs the whole close path once: one
  // end and one close in the log.
  EXPECT_FALSE(rig.view->windowShouldClose());
  EXPECT_EQ(rig.ends, 1);
  EXPECT_EQ(rig.session->log, (Log{"close"}));
}

} // namespace
} // namespace tb
