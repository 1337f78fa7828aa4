/*
 * Drives LibrarySetupView, the window where a user picks a parent folder and a library name, has
 * the session review them into a preview and confirms that preview to create the library.
 * SetupWindowRig builds the view on a headless toolkit with a fake session and a hand-run loop,
 * and reach() walks a new window into any phase the way a user would. The tests check the built
 * layout, which controls each phase allows, and how folder, review and creation answers set phase
 * and status. They also check which close paths end the window and cancel the session. Folder
 * sheet answers apply at once, while session answers apply only when the loop runs the main queue.
 * Answers tied to an older revision, a closed window or a released view change nothing, and calls
 * off the main thread stop the program.
 */
#include "firstrun/LibrarySetupView.h"
#include "platform/MainThread.h"
#include "shell/start/ReleaseBuildConfiguration.h"
#include "support/FakeSetupSession.h"
#include "support/HeadlessToolkit.h"
#include "support/HeadlessWrappingToolkit.h"
#include "support/ManualLoop.h"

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

using Phase = LibrarySetupView::Phase;
using ChooseResult = std::expected<std::shared_ptr<SetupPreview>, SetupFailure>;
using ConfirmResult = std::expected<void, SetupFailure>;
using Log = std::vector<std::string>;

// The release configuration's copy is dereferenced unchecked, so every test needs make to accept
// it; the literal texts compared below come from it.
SetupCopy builtInSetupCopy() {
  return *SetupCopy::make(ReleaseBuildConfiguration::setupCopy());
}

std::string fileUri(const std::string& path) {
  return Url::fileWithPath(path).string();
}

// The window's controls, found by their place in the layout.
struct Controls {
  // Controls are picked by index within each kind: seven labels, from the heading down to the
  // status line, then the single name field and spinner. The counts only report a mismatch, so a
  // shorter list makes at() throw.
  explicit Controls(const HeadlessWindow& window) {
    auto buttons = window.buttons();
    auto fields = window.textFields();
    auto labels = window.labels();
    auto spinners = window.progressIndicators();
    EXPECT_EQ(buttons.size(), 4u);
    EXPECT_EQ(fields.size(), 1u);
    EXPECT_EQ(labels.size(), 7u);
    EXPECT_EQ(spinners.size(), 1u);
    choose = buttons.at(0);
    cancel = buttons.at(1);
    review = buttons.at(2);
    create = buttons.at(3);
    name = fields.at(0);
    heading = labels.at(0);
    parentLabel = labels.at(1);
    location = labels.at(2);
    nameLabel = labels.at(3);
    destinationLabel = labels.at(4);
    destination = labels.at(5);
    status = labels.at(6);
    spinner = spinners.at(0);
  }
  HeadlessButton* choose;
  HeadlessButton* cancel;
  HeadlessButton* review;
  HeadlessButton* create;
  HeadlessTextField* name;
  HeadlessLabel* heading;
  HeadlessLabel* parentLabel;
  HeadlessLabel* location;
  HeadlessLabel* nameLabel;
  HeadlessLabel* destinationLabel;
  HeadlessLabel* destination;
  HeadlessLabel* status;
  HeadlessProgressIndicator* spinner;
};

// The folder chosen by default; every route in reach() chooses it, so the location label shows it
// in every phase.
constexpr const char* parentPath = "/Volumes/Data";
// The destination the fake preview names: the parent plus the default name shown in the name
// field.
constexpr const char* destinationPath = "/Volumes/Data/Harrowmint Library";

// One setup window on the headless toolkit, its fake session and the loop that applies answers.
struct SetupWindowRig {
  ManualLoop loop;
  HeadlessToolkit toolkit;
  SetupCopy copy = builtInSetupCopy();
  std::shared_ptr<FakeSetupSession> session = std::make_shared<FakeSetupSession>();
  int ends = 0;
  // Runs inside the end callback, after the count.
  std::function<void()> onEnd;
  // The callback counts the end and then runs onEnd from a copy, so a hook may reassign onEnd or
  // release the view while it runs.
  std::shared_ptr<LibrarySetupView> view =
      LibrarySetupView::make(toolkit, loop.mainQueue(), copy, session, [this] {
        ++ends;
        if (auto hook = onEnd)
          hook();
      });
  // Taken after view so that lastWindow returns the window make just built.
  std::shared_ptr<HeadlessWindow> window = toolkit.lastWindow();
  Controls controls{*window};

  const std::string& text(std::string_view key) const { return copy[key]; }

  // Clicks choose and answers the sheet at once; sheet answers need no loop run. A failed ASSERT
  // returns only from this helper, though gtest has recorded it.
  void chooseFolder(const std::string& path = parentPath) {
    ASSERT_TRUE(controls.choose->click());
    ASSERT_TRUE(window->answerFolderSheet(fileUri(path)));
  }
  // The click alone must move the view to checking, before the session answers.
  void startReview() {
    ASSERT_TRUE(controls.review->click());
    ASSERT_EQ(view->phase(), Phase::checking);
  }
  // Returns the session's preview object so tests can match it against what confirm receives.
  std::shared_ptr<SetupPreview> reachPreview() {
    chooseFolder();
    startReview();
    auto preview = session->answerPreview(destinationPath);
    loop.runUntilIdle();
    EXPECT_EQ(view->phase(), Phase::preview);
    return preview;
  }
  // Create must move the view to creating straight from the click.
  void reachCreating() {
    reachPreview();
    ASSERT_TRUE(controls.create->click());
    ASSERT_EQ(view->phase(), Phase::creating);
  }
  // The answer only takes effect once the loop runs the queue.
  void answerCreation(ConfirmResult answer) {
    session->answerConfirm(answer);
    loop.runUntilIdle();
  }

  // Brings a new window into the phase, the way a user would.
  void reach(Phase phase) {
    switch (phase) {
    case Phase::editing:
      chooseFolder();
      break;
    case Phase::picking:
      chooseFolder();
      ASSERT_TRUE(controls.choose->click());
      break;
    case Phase::checking:
      chooseFolder();
      startReview();
      break;
    case Phase::preview:
      reachPreview();
      break;
    case Phase::creating:
      reachCreating();
      break;
    case Phase::attention:
      reachCreating();
      answerCreation(std::unexpected(SetupFailure::creationUnproven));
      break;
    case Phase::complete:
      reachCreating();
      answerCreation({});
      break;
    case Phase::cancelled:
      chooseFolder();
      ASSERT_TRUE(controls.cancel->click());
      break;
    }
    ASSERT_EQ(view->phase(), phase);
  }
};

// Each TEST_F gets its own rig, with its members reachable directly in the test body.
class LibrarySetupViewTest : public testing::Test, public SetupWindowRig {};

// Listed in declaration order, matching the names in the raw value test.
constexpr Phase allPhases[] = {Phase::editing,  Phase::picking,  Phase::checking,
                               Phase::preview,  Phase::creating, Phase::attention,
                               Phase::complete, Phase::cancelled};

std::string phaseName(Phase phase) {
  return std::string(LibrarySetupView::rawValue(phase));
}

// --- The window as built ------------------------------------------------------------------------

TEST_F(LibrarySetupViewTest, NewWindowShowsTheEmptyFormAndIsNotShown) {
  EXPECT_EQ(window->contentSize(), (Size{620, 480}));
  // The title and the texts below are literal strings from the release copy, not keys.
  EXPECT_EQ(window->title(), "Harrowmint");
  EXPECT_FALSE(window->isMiniaturizable());
  EXPECT_FALSE(window->isVisible());
  // Building the window neither shows nor orders it.
  EXPECT_TRUE(window->log().empty());
  const Margins& margins = window->margins();
  EXPECT_EQ(margins.leading, 28);
  EXPECT_EQ(margins.trailing, 28);
  EXPECT_EQ(margins.top, 24);
  EXPECT_EQ(margins.bottom, 24);
  EXPECT_FALSE(margins.bottomAtLeast);

  EXPECT_EQ(view->phase(), Phase::editing);
  EXPECT_EQ(controls.heading->text(), "Your library");
  EXPECT_EQ(controls.parentLabel->text(), "Location");
  EXPECT_EQ(controls.location->text(), "No location selected");
  EXPECT_EQ(controls.location->toolTip(), "");
  EXPECT_EQ(controls.nameLabel->text(), "Library name");
  EXPECT_EQ(controls.name->text(), "Harrowmint Library");
  EXPECT_EQ(controls.destinationLabel->text(), "New library");
  EXPECT_EQ(controls.destination->text(), "");
  EXPECT_EQ(controls.status->text(), "");
  EXPECT_FALSE(controls.spinner->isAnimating());

  EXPECT_EQ(controls.choose->title(), "Choose folder...");
  EXPECT_TRUE(controls.choose->isClickable());
  EXPECT_TRUE(controls.name->isEnabled());
  EXPECT_EQ(controls.review->title(), "Review location");
  EXPECT_FALSE(controls.review->isHidden());
  // Review is shown but disabled until a folder is chosen, and create stays hidden until a preview
  // exists.
  EXPECT_FALSE(controls.review->isEnabled());
  EXPECT_EQ(controls.create->title(), "Create library");
  EXPECT_TRUE(controls.create->isHidden());
  EXPECT_EQ(controls.cancel->title(), "Cancel");
  EXPECT_TRUE(controls.cancel->isClickable());
  EXPECT_TRUE(controls.cancel->hasEscapeKeyEquivalent());
  // Every button is wired to an action, and only cancel answers Escape.
  for (HeadlessButton* button : window->buttons()) {
    SCOPED_TRACE(button->title());
    EXPECT_TRUE(button->hasAction());
    EXPECT_EQ(button->hasEscapeKeyEquivalent(), button == controls.cancel);
  }
  EXPECT_TRUE(session->log.empty());
}

TEST_F(LibrarySetupViewTest, LabelsCarryTheirStylesAndAccessibilityNames) {
  EXPECT_EQ(controls.heading->style().font, Font::system(24, FontWeight::semibold));
  EXPECT_FALSE(controls.heading->style().wraps);
  for (HeadlessLabel* label :
       {controls.parentLabel, controls.nameLabel, controls.destinationLabel}) {
    SCOPED_TRACE(label->text());
    EXPECT_EQ(label->style().font, Font::system(12, FontWeight::semibold));
    EXPECT_EQ(label->style().tone, TextTone::secondary);
    EXPECT_FALSE(label->style().wraps);
  }
  // Both path labels share one style and carry accessibility labels equal to their captions.
  struct Case {
    HeadlessLabel* field;
    const char* accessibilityLabel;
  } const paths[] = {{controls.location, "Location"}, {controls.destination, "New library"}};
  for (const Case& c : paths) {
    SCOPED_TRACE(c.accessibilityLabel);
    const LabelStyle& style = c.field->style();
    EXPECT_EQ(style.font, Font::system(13));
    EXPECT_TRUE(style.wraps);
    EXPECT_EQ(style.maximumLines, 3);
    EXPECT_EQ(style.truncation, Truncation::middle);
    EXPECT_TRUE(style.selectable);
    EXPECT_EQ(c.field->fixedHeight(), 48);
    EXPECT_EQ(c.field->accessibilityLabel(), c.accessibilityLabel);
  }
  EXPECT_EQ(controls.name->accessibilityLabel(), "Library name");
  EXPECT_EQ(controls.status->style().font, Font::system(13));
  EXPECT_TRUE(controls.status->style().wraps);
  EXPECT_EQ(controls.status->style().maximumLines, 4);
  EXPECT_EQ(controls.spinner->style(), ProgressStyle::spinning);
  EXPECT_EQ(controls.spinner->fixedWidth(), 16);
}

TEST_F(LibrarySetupViewTest, StackFillsTheWindowWithTheButtonsAtTheBottom) {
  HeadlessStack* root = window->root();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->axis(), StackAxis::vertical);
  EXPECT_EQ(root->spacing(), 10);
  EXPECT_EQ(root->alignment(), StackAlignment::leading);
  const auto& items = root->items();
  // Eleven items down the root stack, with the named controls at these indexes.
  ASSERT_EQ(items.size(), 11u);
  EXPECT_EQ(items[0].node, controls.heading);
  EXPECT_EQ(items[2].node, controls.location);
  EXPECT_EQ(items[3].node, controls.choose);
  EXPECT_EQ(items[5].node, controls.name);
  EXPECT_EQ(items[7].node, controls.destination);
  // The spacer before the button row takes the spare height, which puts the buttons on the bottom
  // margin.
  EXPECT_EQ(items[9].node->kind(), HeadlessNode::Kind::spacer);

  auto* statusRow = dynamic_cast<HeadlessStack*>(items[8].node);
  ASSERT_NE(statusRow, nullptr);
  EXPECT_EQ(statusRow->axis(), StackAxis::horizontal);
  EXPECT_EQ(statusRow->spacing(), 8);
  EXPECT_EQ(statusRow->alignment(), StackAlignment::center);
  // The status row has a fixed height of 60, so a longer status wraps inside it without moving the
  // rows below.
  EXPECT_EQ(statusRow->fixedHeight(), 60);
  ASSERT_EQ(statusRow->items().size(), 2u);
  EXPECT_EQ(statusRow->items()[0].node, controls.spinner);
  EXPECT_EQ(statusRow->items()[1].node, controls.status);

  auto* buttonRow = dynamic_cast<HeadlessStack*>(items[10].node);
  ASSERT_NE(buttonRow, nullptr);
  EXPECT_EQ(buttonRow->axis(), StackAxis::horizontal);
  EXPECT_EQ(buttonRow->spacing(), 10);
  ASSERT_EQ(buttonRow->items().size(), 4u);
  EXPECT_EQ(buttonRow->items()[0].node, controls.cancel);
  EXPECT_EQ(buttonRow->items()[1].node->kind(), HeadlessNode::Kind::spacer);
  EXPECT_EQ(buttonRow->items()[2].node, controls.review);
  EXPECT_EQ(buttonRow->items()[3].node, controls.create);

  // Everything spans the width inside the 28-point margins; the buttons sit on the bottom margin,
  // cancel at the leading edge and the last shown button at the trailing edge.
  for (std::size_t index : {2u, 5u, 7u, 8u, 10u}) {
    SCOPED_TRACE(index);
    Rect frame = items[index].view->frame();
    EXPECT_EQ(frame.x, 28);
    EXPECT_EQ(frame.width, 564);
  }
  EXPECT_EQ(controls.heading->frame().y, 24);
  Rect cancel = controls.cancel->frame();
  Rect review = controls.review->frame();
  EXPECT_EQ(cancel.x, 28);
  // 456 = 480 - 24: the bottom of cancel sits on the bottom margin.
  EXPECT_EQ(cancel.y + cancel.height, 456);
  // With create hidden, review takes the trailing edge: 620 - 28 = 592.
  EXPECT_EQ(review.x + review.width, 592);
  EXPECT_EQ(review.y + review.height, 456);

  reach(Phase::preview);
  Rect create = controls.create->frame();
  review = controls.review->frame();
  // Once create appears it takes the trailing edge, and review sits the row's 10-point spacing to
  // its left.
  EXPECT_EQ(create.x + create.width, 592);
  EXPECT_EQ(review.x + review.width + 10, create.x);
}

// --- Controls by phase --------------------------------------------------------------------------

TEST(LibrarySetupViewPhases, ControlsFollowThePhase) {
  // Each row gives what a window reached in that phase must show. chooseAndName covers both the
  // choose button and the name field, and showsDestination means the destination label holds
  // destinationPath.
  struct Case {
    Phase phase;
    bool chooseAndName;
    bool reviewShown;
    bool reviewEnabled;
    bool createShown;
    bool createEnabled;
    const char* cancelTitle;
    bool cancelEnabled;
    bool spinner;
    const char* status;
    bool showsDestination;
  } const cases[] = {
      {Phase::editing, true, true, true, false, false, "Cancel", true, false, "", false},
      {Phase::picking, false, true, false, false, false, "Cancel", true, false, "", false},
      {Phase::checking, false, true, false, false, false, "Cancel", true, true,
       "Checking location...", false},
      {Phase::preview, true, true, true, true, true, "Cancel", true, false, "", true},
      {Phase::creating, false, false, false, true, false, "Cancel", false, true,
       "Creating library...", true},
      {Phase::attention, false, false, false, false, false, "Close", true, false,
       "Library setup needs attention. Some files may have been created. Leave them in place for "
       "inspection.",
       true},
      {Phase::complete, false, false, false, false, false, "Close", true, false, "Library created.",
       true},
      {Phase::cancelled, false, false, false, false, false, "Cancel", false, false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(phaseName(c.phase));
    // A fresh rig per case, because reach needs a new window.
    SetupWindowRig f;
    f.reach(c.phase);
    const Controls& controls = f.controls;
    EXPECT_EQ(controls.choose->isEnabled(), c.chooseAndName);
    EXPECT_EQ(controls.name->isEnabled(), c.chooseAndName);
    EXPECT_EQ(!controls.review->isHidden(), c.reviewShown);
    EXPECT_EQ(controls.review->isEnabled(), c.reviewEnabled);
    EXPECT_EQ(!controls.create->isHidden(), c.createShown);
    EXPECT_EQ(controls.create->isEnabled(), c.createEnabled);
    EXPECT_EQ(controls.cancel->title(), c.cancelTitle);
    EXPECT_EQ(controls.cancel->isEnabled(), c.cancelEnabled);
    EXPECT_EQ(controls.spinner->isAnimating(), c.spinner);
    EXPECT_EQ(controls.status->text(), c.status);
    EXPECT_EQ(controls.destination->text(), c.showsDestination ? destinationPath : "");
    EXPECT_EQ(controls.location->text(), parentPath);
    EXPECT_EQ(controls.location->toolTip(), parentPath);
  }
}

TEST(LibrarySetupViewPhases, RawValuesAreTheCaseNames) {
  const char* const names[] = {"editing",  "picking",   "checking", "preview",
                               "creating", "attention", "complete", "cancelled"};
  // rawValue must spell each case's own name, in declaration order.
  for (std::size_t i = 0; i < std::size(allPhases); ++i)
    EXPECT_EQ(LibrarySetupView::rawValue(allPhases[i]), names[i]);
}

// --- Folder choice ------------------------------------------------------------------------------

TEST_F(LibrarySetupViewTest, FolderSheetUsesThePickerTextsAndStartsAtTheChosenFolder) {
  ASSERT_TRUE(controls.choose->click());
  EXPECT_EQ(view->phase(), Phase::picking);
  auto options = window->folderSheetOptions();
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(options->title, "Library location");
  EXPECT_EQ(options->prompt, "Choose");
  // The first chooser has no starting folder; once a folder is chosen, later choosers start there.
  EXPECT_EQ(options->startingFolder, std::nullopt);
  // The space shows that the path is decoded from the URL for the label and tooltip.
  ASSERT_TRUE(window->answerFolderSheet(fileUri("/Volumes/My Data")));

  EXPECT_EQ(view->phase(), Phase::editing);
  EXPECT_EQ(view->selectedParent(), Url::fileWithPath("/Volumes/My Data"));
  EXPECT_EQ(controls.location->text(), "/Volumes/My Data");
  EXPECT_EQ(controls.location->toolTip(), "/Volumes/My Data");
  EXPECT_TRUE(controls.review->isClickable());

  ASSERT_TRUE(controls.choose->click());
  options = window->folderSheetOptions();
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(options->startingFolder, "/Volumes/My Data");
}

TEST_F(LibrarySetupViewTest, CancelledSheetKeepsTheFolderButDropsThePreviewAndStatus) {
  reach(Phase::preview);
  ASSERT_TRUE(controls.choose->click());
  // Opening the chooser already dropped the preview.
  EXPECT_EQ(view->currentPreview(), nullptr);
  EXPECT_TRUE(controls.create->isHidden());
  EXPECT_EQ(controls.destination->text(), "");
  ASSERT_TRUE(window->answerFolderSheet(std::nullopt));

  EXPECT_EQ(view->phase(), Phase::editing);
  EXPECT_EQ(controls.location->text(), parentPath);
  EXPECT_EQ(controls.destination->text(), "");
  EXPECT_EQ(controls.destination->toolTip(), "");
  EXPECT_EQ(controls.status->text(), "");
  EXPECT_TRUE(controls.review->isClickable());
  // Dropping the preview does not tell the session; the log holds only the review's choose, with
  // the parent URL and the name.
  EXPECT_EQ(session->log, (Log{"choose file:///Volumes/Data Harrowmint Library"}));
}

TEST_F(LibrarySetupViewTest, ChooserAnswerThatIsNoLocalAbsoluteFolderClearsTheFolder) {
  struct Case {
    const char* name;
    const char* uri;
  } const cases[] = {
      {"web URL", "https://example.com/Data"}, {"another machine", "file://server/Volumes/Data"},
      {"relative path", "file:Data"},          {"path not UTF-8", "file:///Volumes/%FF"},
      {"not a URL", "/Volumes/Data"},          {"empty", ""},
  };
  // The fixture persists across cases, so each one chooses a valid folder first to prove the bad
  // answer clears it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chooseFolder();
    ASSERT_TRUE(controls.choose->click());
    ASSERT_TRUE(window->answerFolderSheet(std::string(c.uri)));
    EXPECT_EQ(view->phase(), Phase::editing);
    EXPECT_EQ(view->selectedParent(), std::nullopt);
    EXPECT_EQ(controls.location->text(), "No location selected");
    EXPECT_EQ(controls.location->toolTip(), "");
    // Each bad answer clears the folder, shows the location error and disables review without
    // asking the session anything.
    EXPECT_EQ(controls.status->text(), text("location_error"));
    EXPECT_FALSE(controls.review->isEnabled());
  }
  EXPECT_TRUE(session->log.empty());
}

TEST_F(LibrarySetupViewTest, ChoosingANewFolderClearsAnEarlierError) {
  ASSERT_TRUE(controls.choose->click());
  ASSERT_TRUE(window->answerFolderSheet(std::string("https://example.com/")));
  ASSERT_EQ(controls.status->text(), text("location_error"));
  // A valid folder clears the earlier error status.
  chooseFolder();
  EXPECT_EQ(controls.status->text(), "");
  EXPECT_EQ(controls.location->text(), parentPath);
}

// A window whose chooser keeps its completion after it was cancelled or dropped, as a toolkit
// whose answer was already on its way might.
class KeptSheet final : public FolderSheet {
public:
  // Only records the cancel and keeps the completion callable, so the test can answer afterwards.
  void cancel() override { cancelled = true; }
  bool cancelled = false;
};

class KeptSheetWindow final : public ForwardingWindow {
public:
  using ForwardingWindow::ForwardingWindow;
  // Keeps every completion so the test can call any of them later and in any order; sheets are
  // held weakly so the test can see whether the view still keeps one.
  std::shared_ptr<FolderSheet> beginFolderSheet(const FolderSheetOptions&,
                                                FolderSheetCompletion completion) override {
    auto sheet = std::make_shared<KeptSheet>();
    sheets.push_back(sheet);
    completions.push_back(std::move(completion));
    return sheet;
  }

  std::vector<std::weak_ptr<KeptSheet>> sheets;
  std::vector<FolderSheetCompletion> completions;
};

class KeptSheetToolkit final : public HeadlessWrappingToolkit {
public:
  std::shared_ptr<KeptSheetWindow> window;

private:
  // Keeps the wrapping window so the test can reach its stored sheets and completions.
  std::shared_ptr<Window> wrapWindow(std::shared_ptr<Window> inner) override {
    window = std::make_shared<KeptSheetWindow>(std::move(inner));
    return window;
  }
};

TEST(LibrarySetupViewSheet, LateChooserAnswersAreIgnored) {
  ManualLoop loop;
  KeptSheetToolkit toolkit;
  auto session = std::make_shared<FakeSetupSession>();
  int ends = 0;
  auto view = LibrarySetupView::make(toolkit, loop.mainQueue(), builtInSetupCopy(), session,
                                     [&] { ++ends; });
  std::shared_ptr<KeptSheetWindow> window = toolkit.window;

  // An earlier chooser answering while a newer one is open does not speak for the newer one.
  view->chooseFolder();
  // The first chooser's answer is taken while that chooser is still the current one.
  window->completions.at(0)(fileUri("/first"));
  ASSERT_EQ(view->selectedParent(), Url::fileWithPath("/first"));
  view->chooseFolder();
  ASSERT_EQ(view->phase(), Phase::picking);
  // The first completion fires again while the second chooser is open; the view neither leaves
  // picking nor replaces /first.
  window->completions.at(0)(fileUri("/stale"));
  EXPECT_EQ(view->phase(), Phase::picking);
  EXPECT_EQ(view->selectedParent(), Url::fileWithPath("/first"));

  // The owner closes while the chooser is open: the chooser is cancelled with the session, and
  // its answer, arriving anyway, changes nothing.
  view->requestCloseWhenReady();
  // The view either released the open sheet or cancelled it.
  EXPECT_TRUE(window->sheets.at(1).expired() || window->sheets.at(1).lock()->cancelled);
  EXPECT_EQ(view->phase(), Phase::cancelled);
  EXPECT_EQ(ends, 1);
  // Neither a folder nor a cancel from the dropped chooser reaches the view once it ended.
  window->completions.at(1)(fileUri("/late"));
  window->completions.at(1)(std::nullopt);
  EXPECT_EQ(view->phase(), Phase::cancelled);
  EXPECT_EQ(view->selectedParent(), Url::fileWithPath("/first"));
  // Only the owner's close reached the session, as a single cancel.
  EXPECT_EQ(session->log, (Log{"cancel"}));
  EXPECT_EQ(ends, 1);

  // And an answer after the view is gone finds nothing to act on.
  auto completion = window->completions.at(1);
  view.reset();
  // A completion called after the view is released must not reach it, and no end is counted.
  completion(fileUri("/gone"));
  loop.runUntilIdle();
  EXPECT_EQ(ends, 1);
}

// --- Reviewing ----------------------------------------------------------------------------------

TEST_F(LibrarySetupViewTest, ReviewAsksTheSessionWithTheFolderAndTheNameAsTyped) {
  // Each case chooses a folder, optionally types a name, and reviews by button or Return. The
  // location failure then sends the shared fixture back to editing for the next case.
  struct Case {
    const char* name;
    const char* parent;
    const char* typed;
    bool byReturn;
  } const cases[] = {
      {"button, default name", "/Volumes/Data", nullptr, false},
      {"Return in the name field", "/Volumes/Data", "Archive", true},
      {"spaces kept", "/Volumes/My Data", "  Two  Words ", false},
      {"non-ASCII name", "/Users/zoë", "Bibliothèque", true},
      {"root folder", "/", "Library", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chooseFolder(c.parent);
    if (c.typed != nullptr) {
      ASSERT_TRUE(controls.name->type(c.typed));
    }
    // chooses accumulates across cases, so each case counts its own call.
    std::size_t before = session->chooses.size();
    ASSERT_TRUE(c.byReturn ? controls.name->pressReturn() : controls.review->click());
    ASSERT_EQ(session->chooses.size(), before + 1);
    EXPECT_EQ(session->chooses.back().parent, Url::fileWithPath(c.parent));
    // The name goes to the session exactly as typed, spaces kept; without typing it is the field's
    // default.
    EXPECT_EQ(session->chooses.back().name, c.typed != nullptr ? c.typed : "Harrowmint Library");
    session->answerChoose(std::unexpected(SetupFailure::location));
    loop.runUntilIdle();
  }
  // Reviewing never confirms anything.
  EXPECT_TRUE(session->confirms.empty());
}

TEST_F(LibrarySetupViewTest, ReviewNeedsAFolderAndAName) {
  // No folder yet.
  EXPECT_FALSE(controls.review->click());
  // Return is accepted by the field but starts nothing, and calling reviewLocation directly is
  // ignored too.
  EXPECT_TRUE(controls.name->pressReturn());
  view->reviewLocation();
  EXPECT_EQ(view->phase(), Phase::editing);
  EXPECT_EQ(controls.status->text(), "");

  // A folder but an empty name.
  chooseFolder();
  // An empty name disables review, just as a missing folder does.
  ASSERT_TRUE(controls.name->type(""));
  EXPECT_FALSE(controls.review->isEnabled());
  EXPECT_FALSE(controls.review->click());
  EXPECT_TRUE(controls.name->pressReturn());
  view->reviewLocation();
  EXPECT_EQ(view->phase(), Phase::editing);
  EXPECT_EQ(controls.status->text(), "");
  EXPECT_TRUE(session->log.empty());

  ASSERT_TRUE(controls.name->type("L"));
  EXPECT_TRUE(controls.review->isClickable());
}

TEST_F(LibrarySetupViewTest, CheckingLocksTheFormUntilTheAnswer) {
  chooseFolder();
  startReview();
  EXPECT_EQ(controls.status->text(), "Checking location...");
  EXPECT_TRUE(controls.spinner->isAnimating());
  // The locked field refuses typing and Return, so the name under review cannot change.
  EXPECT_FALSE(controls.name->type("Other"));
  EXPECT_FALSE(controls.name->pressReturn());
  EXPECT_FALSE(controls.choose->click());
  EXPECT_FALSE(controls.review->click());
  view->reviewLocation();
  view->controlTextDidChange();
  // beginSelection refuses to open a chooser while checking.
  EXPECT_FALSE(view->beginSelection());
  EXPECT_EQ(view->phase(), Phase::checking);
  // None of these attempts sent a second review.
  EXPECT_EQ(session->chooses.size(), 1u);
}

TEST_F(LibrarySetupViewTest, AnswersGivenInsideTheCallAreAppliedOnlyFromTheQueue) {
  // The fake answers during the review and confirm calls themselves; the phase still changes only
  // when the loop runs.
  session->chooseInside = std::make_shared<SetupPreview>(destinationPath);
  session->confirmInside = ConfirmResult{};
  chooseFolder();
  ASSERT_TRUE(controls.review->click());
  EXPECT_EQ(view->phase(), Phase::checking);
  loop.runUntilIdle();
  EXPECT_EQ(view->phase(), Phase::preview);

  ASSERT_TRUE(controls.create->click());
  EXPECT_EQ(view->phase(), Phase::creating);
  loop.runUntilIdle();
  EXPECT_EQ(view->phase(), Phase::complete);
}

TEST_F(LibrarySetupViewTest, ReviewAnswersSetPhaseAndStatus) {
  struct Case {
    const char* name;
    std::optional<SetupFailure> failure;
    Phase phase;
    const char* status;
  } const cases[] = {
      {"preview", std::nullopt, Phase::preview, ""},
      {"drive missing", SetupFailure::driveMissing, Phase::editing,
       "Reconnect the selected drive, then review the location again."},
      {"location refused", SetupFailure::location, Phase::editing,
       "This location could not be verified. Choose another location or reconnect the drive."},
      {"setup unproven", SetupFailure::setupUnproven, Phase::attention,
       "Setup could not continue. Close this window and leave any setup files in place for "
       "inspection."},
      {"session limit", SetupFailure::sessionLimit, Phase::attention,
       "This setup session reached its limit before library creation. Close this window, then "
       "reopen Tallowbrook to choose a location."},
      {"creation unproven", SetupFailure::creationUnproven, Phase::attention,
       "Library setup needs attention. Some files may have been created. Leave them in place for "
       "inspection."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupWindowRig f;
    f.chooseFolder();
    f.startReview();
    std::shared_ptr<SetupPreview> preview;
    if (c.failure) {
      f.session->answerChoose(std::unexpected(*c.failure));
    } else {
      preview = f.session->answerPreview(destinationPath);
    }
    // Nothing changes until the main queue runs the answer.
    EXPECT_EQ(f.view->phase(), Phase::checking);
    f.loop.runUntilIdle();
    EXPECT_EQ(f.view->phase(), c.phase);
    EXPECT_EQ(f.controls.status->text(), c.status);
    EXPECT_EQ(f.view->currentPreview(), preview);
    EXPECT_EQ(f.controls.destination->text(), preview ? destinationPath : "");
    EXPECT_EQ(f.controls.destination->toolTip(), preview ? destinationPath : "");
    EXPECT_FALSE(f.controls.spinner->isAnimating());
    EXPECT_EQ(f.controls.cancel->title(), c.phase == Phase::attention ? "Close" : "Cancel");
    EXPECT_EQ(f.controls.review->isClickable(), c.phase != Phase::attention);
    EXPECT_EQ(f.controls.create->isClickable(), c.phase == Phase::preview);
    // No failure ends the window by itself, and the session receives no cancel.
    EXPECT_EQ(f.ends, 0);
    EXPECT_EQ(f.session->log.size(), 1u);
  }
}

TEST_F(LibrarySetupViewTest, AfterARefusedLocationTheUserCorrectsAndReviewsAgain) {
  chooseFolder();
  startReview();
  session->answerChoose(std::unexpected(SetupFailure::driveMissing));
  loop.runUntilIdle();
  ASSERT_EQ(controls.status->text(), text("drive_missing"));

  // Typing clears the refusal's status before the next review.
  ASSERT_TRUE(controls.name->type("Library 2"));
  EXPECT_EQ(controls.status->text(), "");
  startReview();
  session->answerPreview("/Volumes/Data/Library 2");
  loop.runUntilIdle();
  EXPECT_EQ(view->phase(), Phase::preview);
  EXPECT_EQ(controls.destination->text(), "/Volumes/Data/Library 2");
  // The second review carries the corrected name.
  EXPECT_EQ(session->log, (Log{"choose file:///Volumes/Data Harrowmint Library",
                               "choose file:///Volumes/Data Library 2"}));
}

TEST_F(LibrarySetupViewTest, ReviewingAgainDropsTheShownPreviewAndItsStaleAnswer) {
  auto first = reachPreview();
  startReview();
  // Starting a new review drops the shown preview at once.
  EXPECT_EQ(view->currentPreview(), nullptr);
  EXPECT_TRUE(controls.create->isHidden());
  EXPECT_EQ(controls.destination->text(), "");

  // A session that answers the first review a second time, now that a newer review runs: the
  // answer belongs to an older revision and is dropped.
  session->chooses.front().completion(std::make_shared<SetupPreview>("/stale"));
  loop.runUntilIdle();
  EXPECT_EQ(view->phase(), Phase::checking);
  EXPECT_EQ(controls.destination->text(), "");

  auto second = session->answerPreview(destinationPath);
  loop.runUntilIdle();
  EXPECT_EQ(view->currentPreview(), second);
  EXPECT_NE(view->currentPreview(), first);
}

TEST_F(LibrarySetupViewTest, EditingTheNameAfterAPreviewDropsIt) {
  reachPreview();
  // revision is what answers are matched against; the stale answer test above relies on it going
  // up.
  std::uint64_t revision = view->revision();
  // Any edit to the name, even one added character, drops the preview and returns to editing.
  ASSERT_TRUE(controls.name->type("Harrowmint Library!"));
  EXPECT_EQ(view->phase(), Phase::editing);
  EXPECT_GT(view->revision(), revision);
  EXPECT_EQ(view->currentPreview(), nullptr);
  EXPECT_TRUE(controls.create->isHidden());
  EXPECT_EQ(controls.destination->text(), "");
  EXPECT_EQ(controls.destination->toolTip(), "");
  EXPECT_EQ(controls.status->text(), "");
  EXPECT_TRUE(controls.review->isClickable());
  // Without a preview, createLibrary sends nothing.
  view->createLibrary();
  EXPECT_TRUE(session->confirms.empty());
}

// --- Creating -----------------------------------------------------------------------------------

TEST_F(LibrarySetupViewTest, CreateConfirmsTheVeryPreviewTheSessionGave) {
  auto preview = reachPreview();
  ASSERT_TRUE(controls.create->click());
  ASSERT_EQ(session->confirms.size(), 1u);
  // Raw pointers are compared so the check holds only for the very object the session gave.
  EXPECT_EQ(session->confirms[0].preview.get(), preview.get());
  EXPECT_EQ(view->phase(), Phase::creating);
  // While creating, the view holds no preview, but the destination stays shown.
  EXPECT_EQ(view->currentPreview(), nullptr);
  EXPECT_EQ(controls.status->text(), "Creating library...");
  EXPECT_EQ(controls.destination->text(), destinationPath);
  EXPECT_TRUE(controls.spinner->isAnimating());
  // Nothing the user can do starts anything else while creating.
  EXPECT_FALSE(controls.create->click());
  // Neither create nor cancel can be clicked, and the name field refuses input.
  EXPECT_FALSE(controls.cancel->click());
  EXPECT_FALSE(controls.name->type("x"));
  view->createLibrary();
  view->reviewLocation();
  // The log holds only the review and one confirm naming the destination path.
  EXPECT_EQ(session->log, (Log{"choose file:///Volumes/Data Harrowmint Library",
                               "confirm /Volumes/Data/Harrowmint Library"}));
}

TEST(LibrarySetupViewCreation, AnswersOfTheCreationSetTheStatus) {
  struct Case {
    const char* name;
    std::optional<SetupFailure> failure;
    Phase phase;
    const char* statusKey;
  } const cases[] = {
      {"created", std::nullopt, Phase::complete, "complete"},
      {"setup unproven", SetupFailure::setupUnproven, Phase::attention, "setup_attention"},
      {"session limit", SetupFailure::sessionLimit, Phase::attention, "session_limit"},
      {"creation unproven", SetupFailure::creationUnproven, Phase::attention, "attention"},
      // Creation may have begun, so a refused location is no longer something to correct.
      {"location", SetupFailure::location, Phase::attention, "attention"},
      {"drive missing", SetupFailure::driveMissing, Phase::attention, "attention"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupWindowRig f;
    f.reachCreating();
    // Every creation answer, success included, waits in creating until the loop runs.
    f.session->answerConfirm(c.failure ? ConfirmResult(std::unexpected(*c.failure))
                                       : ConfirmResult());
    EXPECT_EQ(f.view->phase(), Phase::creating);
    f.loop.runUntilIdle();
    EXPECT_EQ(f.view->phase(), c.phase);
    EXPECT_EQ(f.controls.status->text(), f.text(c.statusKey));
    EXPECT_EQ(f.controls.destination->text(), destinationPath);
    // Each outcome leaves only Close usable, with the form locked.
    EXPECT_EQ(f.controls.cancel->title(), "Close");
    EXPECT_TRUE(f.controls.cancel->isClickable());
    EXPECT_TRUE(f.controls.review->isHidden());
    EXPECT_TRUE(f.controls.create->isHidden());
    EXPECT_FALSE(f.controls.choose->isEnabled());
    EXPECT_FALSE(f.controls.name->isEnabled());
    EXPECT_FALSE(f.controls.spinner->isAnimating());
    // The window stays until the user closes it.
    EXPECT_EQ(f.ends, 0);
    EXPECT_FALSE(f.view->ended());
  }
}

// --- Closing ------------------------------------------------------------------------------------

enum class ClosePath { button, escape, closeBox, owner };

// Readable names for trace messages; the empty return covers values outside the enum.
std::string pathName(ClosePath path) {
  switch (path) {
  case ClosePath::button:
    return "button";
  case ClosePath::escape:
    return "Escape";
  case ClosePath::closeBox:
    return "close box";
  case ClosePath::owner:
    return "owner";
  }
  return "";
}

TEST(LibrarySetupViewClosing, ClosePathsInEachPhase) {
  struct Case {
    // closes says whether the view ends, cancelsSession whether a cancel is logged, and after
    // gives the phase the view must then be in.
    Phase phase;
    ClosePath path;
    bool closes;
    bool cancelsSession;
    Phase after;
  } const cases[] = {
      {Phase::editing, ClosePath::button, true, true, Phase::cancelled},
      {Phase::editing, ClosePath::escape, true, true, Phase::cancelled},
      {Phase::editing, ClosePath::closeBox, true, true, Phase::cancelled},
      {Phase::editing, ClosePath::owner, true, true, Phase::cancelled},
      // The open chooser takes the window's input: Escape ends the chooser, not the window.
      {Phase::picking, ClosePath::button, false, false, Phase::picking},
      {Phase::picking, ClosePath::escape, false, false, Phase::editing},
      {Phase::picking, ClosePath::closeBox, false, false, Phase::picking},
      {Phase::picking, ClosePath::owner, true, true, Phase::cancelled},
      {Phase::checking, ClosePath::button, true, true, Phase::cancelled},
      {Phase::checking, ClosePath::escape, true, true, Phase::cancelled},
      {Phase::checking, ClosePath::closeBox, true, true, Phase::cancelled},
      {Phase::checking, ClosePath::owner, true, true, Phase::cancelled},
      {Phase::preview, ClosePath::button, true, true, Phase::cancelled},
      {Phase::preview, ClosePath::escape, true, true, Phase::cancelled},
      {Phase::preview, ClosePath::closeBox, true, true, Phase::cancelled},
      {Phase::preview, ClosePath::owner, true, true, Phase::cancelled},
      {Phase::creating, ClosePath::button, false, false, Phase::creating},
      {Phase::creating, ClosePath::escape, false, false, Phase::creating},
      {Phase::creating, ClosePath::closeBox, false, false, Phase::creating},
      {Phase::creating, ClosePath::owner, false, false, Phase::creating},
      {Phase::attention, ClosePath::button, true, false, Phase::attention},
      {Phase::attention, ClosePath::escape, true, false, Phase::attention},
      {Phase::attention, ClosePath::closeBox, true, false, Phase::attention},
      {Phase::attention, ClosePath::owner, true, false, Phase::attention},
      {Phase::complete, ClosePath::button, true, false, Phase::complete},
      {Phase::complete, ClosePath::escape, true, false, Phase::complete},
      {Phase::complete, ClosePath::closeBox, true, false, Phase::complete},
      {Phase::complete, ClosePath::owner, true, false, Phase::complete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(phaseName(c.phase) + " by " + pathName(c.path));
    SetupWindowRig f;
    f.reach(c.phase);
    // Shown after reach so the visibility check after a close means something.
    f.view->showWindow();
    // The log before the close, so the check below compares only what the close added.
    Log before = f.session->log;
    switch (c.path) {
    case ClosePath::button:
      f.controls.cancel->click();
      break;
    case ClosePath::escape:
      f.window->pressEscape();
      break;
    case ClosePath::closeBox:
      f.window->pressCloseBox();
      break;
    case ClosePath::owner:
      f.view->requestCloseWhenReady();
      break;
    }
    // Any queued work the close caused runs before the checks.
    f.loop.runUntilIdle();
    EXPECT_EQ(f.view->phase(), c.after);
    EXPECT_EQ(f.view->ended(), c.closes);
    EXPECT_EQ(f.ends, c.closes ? 1 : 0);
    EXPECT_EQ(f.window->isVisible(), !c.closes);
    Log expected = before;
    if (c.cancelsSession)
      expected.push_back("cancel");
    EXPECT_EQ(f.session->log, expected);
    if (c.closes) {
      EXPECT_FALSE(f.window->hasFolderSheet());
      EXPECT_FALSE(f.controls.cancel->isEnabled());
      EXPECT_FALSE(f.controls.spinner->isAnimating());
      // Every closing path ends with the window ordered out.
      EXPECT_EQ(f.window->log().back(), "orderOut");
    }
    // Only the owner's request during creation is deferred.
    EXPECT_EQ(f.view->closeAfterCreation(),
              c.phase == Phase::creating && c.path == ClosePath::owner);
  }
}

TEST(LibrarySetupViewClosing, OwnersCloseDuringCreationWaitsForTheAnswerAndCancelsNothing) {
  struct Case {
    const char* name;
    std::optional<SetupFailure> failure;
    Phase phase;
    const char* statusKey;
  } const cases[] = {
      {"created", std::nullopt, Phase::complete, "complete"},
      {"creation unproven", SetupFailure::creationUnproven, Phase::attention, "attention"},
      {"session limit", SetupFailure::sessionLimit, Phase::attention, "session_limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupWindowRig f;
    f.reachCreating();
    f.view->showWindow();
    f.view->requestCloseWhenReady();
    // Repeated owner requests, the close box and Escape during creation neither end nor hide the
    // window.
    f.view->requestCloseWhenReady();
    f.window->pressCloseBox();
    f.window->pressEscape();
    EXPECT_EQ(f.ends, 0);
    EXPECT_TRUE(f.window->isVisible());
    EXPECT_TRUE(f.view->closeAfterCreation());

    // The answer is rendered first, then the window closes with the outcome on it.
    std::string statusWhenEnded;
    bool visibleWhenEnded = true;
    // The hook records status and visibility at the moment the end is reported.
    f.onEnd = [&] {
      statusWhenEnded = f.controls.status->text();
      visibleWhenEnded = f.window->isVisible();
    };
    f.session->answerConfirm(c.failure ? ConfirmResult(std::unexpected(*c.failure))
                                       : ConfirmResult());
    f.loop.runUntilIdle();
    EXPECT_EQ(f.ends, 1);
    EXPECT_TRUE(f.view->ended());
    EXPECT_EQ(f.view->phase(), c.phase);
    // The outcome is already on screen when the end is reported, and the window is already hidden.
    EXPECT_EQ(statusWhenEnded, f.text(c.statusKey));
    EXPECT_FALSE(visibleWhenEnded);
    EXPECT_FALSE(f.window->isVisible());
    // A deferred close cancels nothing: the log holds only the review and the confirm.
    EXPECT_EQ(f.session->log, (Log{"choose file:///Volumes/Data Harrowmint Library",
                                   "confirm /Volumes/Data/Harrowmint Library"}));
  }
}

// A review answered as a preview without the preview object leaves the session waiting on its
// preview, while a failure answer means the session has already stopped itself: only the first
// still needs the window's cancel when it closes, whichever way it is closed.
TEST(LibrarySetupViewClosing, AttentionOverAWaitingSessionCancelsItOnClose) {
  struct Case {
    const char* name;
    // A null preview and setupUnproven both end in attention with the same status; only the null
    // preview still needs a cancel.
    ChooseResult answer;
    ClosePath path;
    bool cancelsSession;
  } const cases[] = {
      {"no preview object, button", ChooseResult(nullptr), ClosePath::button, true},
      {"no preview object, Escape", ChooseResult(nullptr), ClosePath::escape, true},
      {"no preview object, close box", ChooseResult(nullptr), ClosePath::closeBox, true},
      {"no preview object, owner", ChooseResult(nullptr), ClosePath::owner, true},
      {"session failed, button", std::unexpected(SetupFailure::setupUnproven), ClosePath::button,
       false},
      {"session failed, owner", std::unexpected(SetupFailure::setupUnproven), ClosePath::owner,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupWindowRig f;
    f.chooseFolder();
    f.startReview();
    f.session->answerChoose(c.answer);
    f.loop.runUntilIdle();
    ASSERT_EQ(f.view->phase(), Phase::attention);
    ASSERT_EQ(f.controls.status->text(), f.text("setup_attention"));
    f.view->showWindow();
    // Each path is tried twice; the second try must neither end again nor cancel again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      switch (c.path) {
      case ClosePath::button:
        f.controls.cancel->click();
        break;
      case ClosePath::escape:
        f.window->pressEscape();
        break;
      case ClosePath::closeBox:
        f.window->pressCloseBox();
        break;
      case ClosePath::owner:
        f.view->requestCloseWhenReady();
        break;
      }
    }
    f.loop.runUntilIdle();
    EXPECT_EQ(f.ends, 1);
    EXPECT_FALSE(f.window->isVisible());
    EXPECT_EQ(f.view->phase(), Phase::attention);
    EXPECT_EQ(f.controls.status->text(), f.text("setup_attention"));
    Log expected{"choose file:///Volumes/Data Harrowmint Library"};
    if (c.cancelsSession)
      expected.push_back("cancel");
    EXPECT_EQ(f.session->log, expected);
  }
}

TEST_F(LibrarySetupViewTest, ClosingWhileReviewingCancelsOnceAndDropsTheAnswer) {
  struct Case {
    const char* name;
    std::optional<SetupFailure> failure;
  } const cases[] = {
      {"late preview", std::nullopt},
      {"late refusal", SetupFailure::location},
      {"failure the cancel caused", SetupFailure::setupUnproven},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupWindowRig f;
    f.chooseFolder();
    f.startReview();
    // The close box during checking ends the view and cancels the session at once.
    ASSERT_TRUE(f.window->pressCloseBox());
    ASSERT_EQ(f.view->phase(), Phase::cancelled);
    if (c.failure)
      f.session->answerChoose(std::unexpected(*c.failure));
    else
      f.session->answerPreview(destinationPath);
    f.loop.runUntilIdle();
    EXPECT_EQ(f.view->phase(), Phase::cancelled);
    EXPECT_EQ(f.view->currentPreview(), nullptr);
    EXPECT_EQ(f.controls.destination->text(), "");
    EXPECT_FALSE(f.controls.create->isClickable());
    EXPECT_EQ(f.ends, 1);
    // One cancel only, even when the answer is a failure the cancel caused.
    EXPECT_EQ(f.session->log, (Log{"choose file:///Volumes/Data Harrowmint Library", "cancel"}));
  }
}

TEST_F(LibrarySetupViewTest, NothingHappensAfterTheWindowEnded) {
  reach(Phase::complete);
  view->showWindow();
  ASSERT_TRUE(controls.cancel->click());
  ASSERT_EQ(ends, 1);
  Log log = session->log;

  for (HeadlessButton* button : window->buttons()) {
    SCOPED_TRACE(button->title());
    // Once the window has ended, every button refuses its click.
    EXPECT_FALSE(button->click());
  }
  EXPECT_FALSE(controls.name->type("x"));
  EXPECT_FALSE(window->pressEscape());
  window->pressCloseBox();
  view->requestCloseWhenReady();
  view->cancelOrClose();
  view->reviewLocation();
  view->createLibrary();
  view->chooseFolder();
  view->controlTextDidChange();
  // Even a direct folder answer is ignored after the end.
  view->selected(fileUri("/other"));
  loop.runUntilIdle();

  EXPECT_EQ(ends, 1);
  EXPECT_EQ(view->phase(), Phase::complete);
  EXPECT_EQ(controls.status->text(), "Library created.");
  EXPECT_EQ(session->log, log);
  EXPECT_FALSE(window->hasFolderSheet());
  // The window saw only its show and the orderOut of the close.
  EXPECT_EQ(window->log(), (Log{"show", "orderOut"}));
}

TEST_F(LibrarySetupViewTest, CloseReenteredFromTheSessionsCancelIsRefused) {
  // The session's cancel reaches the owner, which asks the window to close again.
  session->onCancel = [this] { view->requestCloseWhenReady(); };
  chooseFolder();
  ASSERT_TRUE(controls.cancel->click());
  // The nested request is refused: one end and one cancel.
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(session->log, (Log{"cancel"}));
}

TEST_F(LibrarySetupViewTest, EndCallbackMayReleaseTheView) {
  std::weak_ptr<LibrarySetupView> weak = view;
  // The end callback releases the rig's only reference to the view, which must not break the close
  // under way.
  onEnd = [this] { view.reset(); };
  chooseFolder();
  ASSERT_TRUE(controls.cancel->click());
  loop.runUntilIdle();
  EXPECT_EQ(ends, 1);
  // The view is gone, and the session still received exactly one cancel.
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(session->log, (Log{"cancel"}));
}

TEST_F(LibrarySetupViewTest, AnswersForAReleasedViewAreDropped) {
  reach(Phase::checking);
  std::weak_ptr<LibrarySetupView> weak = view;
  // The view is released while a review is waiting for its answer.
  view.reset();
  EXPECT_TRUE(weak.expired());
  session->answerPreview(destinationPath);
  loop.runUntilIdle();
  EXPECT_EQ(ends, 0);
  // Releasing counts as no end and sends no cancel; the log keeps only the review.
  EXPECT_EQ(session->log.size(), 1u);
}

// --- Main thread --------------------------------------------------------------------------------

TEST(LibrarySetupViewDeathTest, OperationsOffTheMainThreadStopTheProgram) {
  // With the threadsafe style, each death test runs again in a fresh process instead of a plain
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ManualLoop loop;
  HeadlessToolkit toolkit;
  struct Case {
    const char* where;
    std::function<void(LibrarySetupView&)> call;
  } const cases[] = {
      {"LibrarySetupView::make",
       [&](LibrarySetupView&) {
         LibrarySetupView::make(toolkit, loop.mainQueue(), builtInSetupCopy(),
                                std::make_shared<FakeSetupSession>(), [] {});
       }},
      {"LibrarySetupView::reviewLocation", [](LibrarySetupView& v) { v.reviewLocation(); }},
      {"LibrarySetupView::createLibrary", [](LibrarySetupView& v) { v.createLibrary(); }},
      {"LibrarySetupView::cancelOrClose", [](LibrarySetupView& v) { v.cancelOrClose(); }},
      {"LibrarySetupView::requestCloseWhenReady",
       [](LibrarySetupView& v) { v.requestCloseWhenReady(); }},
      {"LibrarySetupView::selected", [](LibrarySetupView& v) { v.selected(std::nullopt); }},
      {"LibrarySetupView::beginSelection", [](LibrarySetupView& v) { v.beginSelection(); }},
      {"LibrarySetupView::controlTextDidChange",
       [](LibrarySetupView& v) { v.controlTextDidChange(); }},
  };
  // Built on the main thread, so the method cases reach their checks; the make case builds its own
  // view inside the scope.
  auto view = LibrarySetupView::make(toolkit, loop.mainQueue(), builtInSetupCopy(),
                                     std::make_shared<FakeSetupSession>(), [] {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    // Each call inside a SerialTaskScope must stop the program with a message naming the call,
    // followed by "must run on the main thread".
    EXPECT_DEATH(
        {
          SerialTaskScope scope;
          c.call(*view);
        },
        std::string(c.where) + " must run on the main thread");
  }
}

} // namespace
} // namespace tb
