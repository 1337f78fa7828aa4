/*
 * Tests the first-run progress and notice windows on the headless toolkit: their layout, how long
 * texts are capped, how each way of closing reports to the owner, dismissal, the owner releasing
 * the controller from its close callback, failure-reference updates, and the fatal checks. A
 * Subject made by make hides either controller behind dismiss and ended closures, and holds the
 * window the toolkit created last and its spinner, if it has one. The close helper drives that
 * window as a user would. Each fixture test adopts the main thread before it builds any window.
 */
#include "firstrun/FirstRunNotice.h"
#include "firstrun/FirstRunProgress.h"
#include "platform/MainThread.h"
#include "shell/start/ReleaseBuildConfiguration.h"
#include "support/HeadlessToolkit.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tb {
namespace {

// Fixed reference used as a notice's initial reference; tests compare label text with its text(),
// so only its stability matters.
ApplicationFailureReference serverExited() {
  return ApplicationFailureReference(ApplicationLaunchFailure::serverExited(), 5231, 1, 812);
}

// A reference whose text differs from serverExited's, used where a test needs the shown text to
// change; it passes std::nullopt where serverExited passes 1.
ApplicationFailureReference launchDeadline() {
  return ApplicationFailureReference(ApplicationLaunchFailure::deadline(), 15003, std::nullopt,
                                     640);
}

// Maps every key in RecoveryCopy::keyList to "Recovery <key>", so a test can see which key a
// window shows; for example, key "busy" yields the text "Recovery busy".
RecoveryCopy recoveryCopy() {
  CopyValues values;
  for (std::string_view key : RecoveryCopy::keyList)
    values.emplace(key, "Recovery " + std::string(key));
  return *RecoveryCopy::make(values);
}

// Release setup texts; the layout tests check titles and label text against what this
// configuration supplies.
SetupCopy builtInSetupCopy() {
  return *SetupCopy::make(ReleaseBuildConfiguration::setupCopy());
}

// One of the three kinds of window under test, behind the operations the owner uses.
struct Subject {
  // Type-erased owner of the FirstRunProgress or FirstRunNotice; the closures hold only weak
  // pointers, so resetting this field is what releases the controller.
  std::shared_ptr<void> controller;
  // Taken from toolkit.lastWindow() right after the controller is built.
  std::shared_ptr<HeadlessWindow> window;
  std::function<void()> dismiss;
  std::function<bool()> ended;
  // First progress indicator of the window, or null; in these tests only the progress kind has
  // one.
  HeadlessProgressIndicator* spinner = nullptr;
};

// noticeWithReference builds a notice with serverExited() as its reference, while notice passes
// none.
enum class Kind { progress, notice, noticeWithReference };

const char* name(Kind kind) {
  switch (kind) {
  case Kind::progress:
    return "progress";
  case Kind::notice:
    return "notice";
  case Kind::noticeWithReference:
    return "notice with reference";
  }
  return "";
}

constexpr Kind allKinds[] = {Kind::progress, Kind::notice, Kind::noticeWithReference};

// Builds the controller for kind with the built-in setup copy, then fills the Subject from the
// window just created.
Subject make(Kind kind, HeadlessToolkit& toolkit, std::function<void()> onClose) {
  Subject subject;
  const SetupCopy copy = builtInSetupCopy();
  if (kind == Kind::progress) {
    auto progress = FirstRunProgress::make(toolkit, copy, std::move(onClose));
    std::weak_ptr<FirstRunProgress> weak = progress;
    // Captures weak pointers so the closures do not keep the controller alive after its owner lets
    // go.
    subject.dismiss = [weak] { weak.lock()->dismiss(); };
    subject.ended = [weak] { return weak.lock()->ended(); };
    subject.controller = progress;
  } else {
    std::optional<ApplicationFailureReference> reference;
    if (kind == Kind::noticeWithReference)
      reference = serverExited();
    auto notice = FirstRunNotice::make(toolkit, copy["title"], copy["application_unavailable"],
                                       copy["close"], reference, std::move(onClose));
    std::weak_ptr<FirstRunNotice> weak = notice;
    subject.dismiss = [weak] { weak.lock()->dismiss(); };
    subject.ended = [weak] { return weak.lock()->ended(); };
    subject.controller = notice;
  }
  // Relies on the controller's make having just created a window, so the last window is its own.
  subject.window = toolkit.lastWindow();
  auto indicators = subject.window->progressIndicators();
  // Null when the window has no indicator, which the tests use to tell the progress kind apart.
  subject.spinner = indicators.empty() ? nullptr : indicators.front();
  return subject;
}

enum class ClosePath { button, escape, closeBox };

const char* name(ClosePath path) {
  switch (path) {
  case ClosePath::button:
    return "button";
  case ClosePath::escape:
    return "Escape";
  case ClosePath::closeBox:
    return "close box";
  }
  return "";
}

constexpr ClosePath allPaths[] = {ClosePath::button, ClosePath::escape, ClosePath::closeBox};

// Acts as the user; answers whether the window took the input.
bool close(HeadlessWindow& window, ClosePath path) {
  switch (path) {
  case ClosePath::button:
    // Finds the button by the title "Close", the text the built-in copy and the tests' literal
    // copy give it.
    return window.findButton("Close")->click();
  case ClosePath::escape:
    return window.pressEscape();
  case ClosePath::closeBox:
    return window.pressCloseBox();
  }
  return false;
}

class FirstRunWindows : public testing::Test {
protected:
  // The windows' main-thread checks need the test thread adopted as main before any window is
  // made.
  void SetUp() override { adoptMainThread(); }
  HeadlessToolkit toolkit;
};

// Worked layout in a 420 by 170 content area with 24-point margins: row x = 24 and width = 420 −
// 48 = 372; label x = 24 + 16 (spinner) + 12 (gap) = 52; close button's right edge = 396, one
// margin below the row.
TEST_F(FirstRunWindows, ProgressWindowLayout) {
  auto progress = FirstRunProgress::make(toolkit, builtInSetupCopy(), [] {});
  auto window = toolkit.lastWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->title(), "Harrowmint");
  EXPECT_EQ(window->contentSize(), (Size{420, 170}));
  EXPECT_FALSE(window->isMiniaturizable());
  EXPECT_FALSE(window->isVisible());
  EXPECT_TRUE(window->log().empty());

  auto indicators = window->progressIndicators();
  ASSERT_EQ(indicators.size(), 1u);
  HeadlessProgressIndicator* spinner = indicators.front();
  EXPECT_EQ(spinner->style(), ProgressStyle::spinning);
  EXPECT_TRUE(spinner->isAnimating());
  EXPECT_EQ(spinner->accessibilityLabel(), "Loading, this may take a few moments.");
  EXPECT_EQ(spinner->frame().width, 16);
  EXPECT_EQ(spinner->frame().height, 16);
  EXPECT_EQ(spinner->frame().x, 24);

  auto labels = window->labels();
  ASSERT_EQ(labels.size(), 1u);
  HeadlessLabel* label = labels.front();
  EXPECT_EQ(label->text(), "Loading, this may take a few moments.");
  EXPECT_EQ(label->style().font, Font::system(13));
  EXPECT_TRUE(label->style().wraps);
  EXPECT_EQ(label->style().maximumLines, 3);
  // Spinner and label share the row, in that order, 12 apart, and the row spans the stack.
  HeadlessStack* row = spinner->parent();
  ASSERT_EQ(row, label->parent());
  EXPECT_EQ(row->axis(), StackAxis::horizontal);
  EXPECT_EQ(row->alignment(), StackAlignment::center);
  EXPECT_EQ(row->items().front().node, spinner);
  EXPECT_EQ(label->frame().x, 24 + 16 + 12);
  EXPECT_EQ(row->frame().x, 24);
  EXPECT_EQ(row->frame().y, 24);
  EXPECT_EQ(row->frame().width, 420 - 48);

  auto buttons = window->buttons();
  ASSERT_EQ(buttons.size(), 1u);
  HeadlessButton* close = buttons.front();
  EXPECT_EQ(close->title(), "Close");
  EXPECT_TRUE(close->hasEscapeKeyEquivalent());
  EXPECT_EQ(close->frame().x + close->frame().width, 420 - 24);
  EXPECT_EQ(close->frame().y, row->frame().y + row->frame().height + 24);
  EXPECT_LE(close->frame().y + close->frame().height, 170 - 24);
}

// The notice is 520 wide, and its text frame is 24 from each edge (472 = 520 − 48). With a
// reference the window grows from 210 to 250, and each block sits 20 below the one above it.
TEST_F(FirstRunWindows, NoticeLayoutWithAndWithoutReference) {
  struct Case {
    const char* name;
    std::optional<ApplicationFailureReference> reference;
    double height;
  };
  const Case cases[] = {{"without reference", std::nullopt, 210},
                        {"with reference", serverExited(), 250}};
  const SetupCopy copy = builtInSetupCopy();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto notice = FirstRunNotice::make(toolkit, copy["title"], copy["application_unavailable"],
                                       copy["close"], c.reference, [] {});
    auto window = toolkit.lastWindow();
    EXPECT_EQ(window->title(), "Harrowmint");
    EXPECT_EQ(window->contentSize(), (Size{520, c.height}));
    EXPECT_FALSE(window->isVisible());

    auto labels = window->labels();
    ASSERT_EQ(labels.size(), c.reference ? 2u : 1u);
    HeadlessLabel* message = labels[0];
    EXPECT_EQ(message->text(), copy["application_unavailable"]);
    EXPECT_EQ(message->style().font, Font::label());
    EXPECT_EQ(message->style().maximumLines, 6);
    EXPECT_FALSE(message->style().selectable);
    EXPECT_EQ(message->frame(), (Rect{24, 24, 472, message->frame().height}));
    double below = message->frame().y + message->frame().height + 20;
    if (c.reference) {
      HeadlessLabel* detail = labels[1];
      EXPECT_EQ(detail->text(), c.reference->text());
      EXPECT_EQ(detail->style().font, Font::monospaced(11));
      EXPECT_TRUE(detail->style().selectable);
      EXPECT_TRUE(detail->style().wraps);
      EXPECT_EQ(detail->style().maximumLines, 2);
      EXPECT_EQ(detail->frame(), (Rect{24, below, 472, detail->frame().height}));
      below = detail->frame().y + detail->frame().height + 20;
    }
    HeadlessButton* close = window->findButton("Close");
    ASSERT_NE(close, nullptr);
    EXPECT_TRUE(close->hasEscapeKeyEquivalent());
    EXPECT_EQ(close->frame().y, below);
    EXPECT_EQ(close->frame().x + close->frame().width, 520 - 24);
    EXPECT_LE(close->frame().y + close->frame().height, c.height - 24);
  }
}

// Message labels cap at their line limits: three lines for the progress text, six for the notice
// message and two for the reference.
TEST_F(FirstRunWindows, LongTextsStopAtTheirLineLimits) {
  const std::string longText(2000, 'w');
  CopyValues values = ReleaseBuildConfiguration::setupCopy();
  values.at("opening") = std::string(500, 'w');
  auto progress = FirstRunProgress::make(toolkit, *SetupCopy::make(values), [] {});
  EXPECT_EQ(toolkit.lastWindow()->labels().front()->lineCount(), 3);

  auto notice = FirstRunNotice::make(toolkit, "Title", longText, "Close", serverExited(), [] {});
  auto labels = toolkit.lastWindow()->labels();
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0]->lineCount(), 6);
  notice->updateFailureReference(launchDeadline());
  // The long text is set directly on the reference label, because only a real failure reference
  // can reach it through the controller.
  labels[1]->setText(longText);
  EXPECT_EQ(labels[1]->lineCount(), 2);
}

// A notice built from recovery texts takes its title, message and button from the copy by key. One
// click reports once.
TEST_F(FirstRunWindows, NoticeFromRecoveryTexts) {
  const RecoveryCopy copy = recoveryCopy();
  for (std::string_view key : {"busy", "attention", "unproven"}) {
    SCOPED_TRACE(key);
    int closed = 0;
    auto notice = FirstRunNotice::make(toolkit, copy, key, [&closed] { ++closed; });
    auto window = toolkit.lastWindow();
    EXPECT_EQ(window->title(), "Recovery title");
    EXPECT_EQ(window->contentSize(), (Size{520, 210}));
    auto labels = window->labels();
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_EQ(labels[0]->text(), "Recovery " + std::string(key));
    HeadlessButton* close = window->findButton("Recovery close");
    ASSERT_NE(close, nullptr);
    EXPECT_TRUE(close->click());
    EXPECT_EQ(closed, 1);
  }
}

// For every kind and every first close path, the first close is taken and reported once. The
// window hides with "orderOut" as its last logged call, and a spinner stops animating.
TEST_F(FirstRunWindows, EveryClosePathReportsOnceAndLaterOnesNothing) {
  for (Kind kind : allKinds) {
    for (ClosePath first : allPaths) {
      SCOPED_TRACE(std::string(name(kind)) + ", first " + name(first));
      int closed = 0;
      Subject subject = make(kind, toolkit, [&closed] { ++closed; });
      subject.window->show();
      subject.window->makeKeyAndOrderFront();

      // The first close must be taken by the window, not just ignored.
      EXPECT_TRUE(close(*subject.window, first));
      EXPECT_EQ(closed, 1);
      EXPECT_TRUE(subject.ended());
      EXPECT_FALSE(subject.window->isVisible());
      EXPECT_EQ(subject.window->log().back(), "orderOut");
      ASSERT_EQ(subject.spinner != nullptr, kind == Kind::progress);
      if (subject.spinner != nullptr) {
        EXPECT_FALSE(subject.spinner->isAnimating());
      }

      // Shown again by its owner, the window still ignores every further close.
      subject.window->show();
      // Results are ignored: only the count of reports matters once the controller has ended.
      for (ClosePath again : allPaths)
        close(*subject.window, again);
      EXPECT_EQ(closed, 1);
      EXPECT_TRUE(subject.window->isVisible());
    }
  }
}

// After the owner's dismiss, no close path reports at all, even once the window is shown again.
TEST_F(FirstRunWindows, NothingReportsAfterDismiss) {
  for (Kind kind : allKinds) {
    SCOPED_TRACE(name(kind));
    int closed = 0;
    Subject subject = make(kind, toolkit, [&closed] { ++closed; });
    subject.window->show();
    subject.dismiss();
    EXPECT_TRUE(subject.ended());
    EXPECT_FALSE(subject.window->isVisible());
    ASSERT_EQ(subject.spinner != nullptr, kind == Kind::progress);
    if (subject.spinner != nullptr) {
      EXPECT_FALSE(subject.spinner->isAnimating());
    }
    // A second dismiss on an ended controller is called to show that it does not disturb what
    // follows.
    subject.dismiss();

    subject.window->show();
    for (ClosePath path : allPaths)
      close(*subject.window, path);
    EXPECT_EQ(closed, 0);
  }
}

// The onClose callback resets the only strong owner of the controller. Closing must still finish,
// hide the window and ignore later closes.
TEST_F(FirstRunWindows, OwnerMayReleaseTheWindowFromOnClose) {
  for (Kind kind : allKinds) {
    for (ClosePath path : allPaths) {
      SCOPED_TRACE(std::string(name(kind)) + ", " + name(path));
      // held lives on the heap, so the callback's reference to it stays valid while make's result
      // is assigned into it.
      auto held = std::make_shared<Subject>();
      int closed = 0;
      *held = make(kind, toolkit, [&held, &closed] {
        ++closed;
        held->controller.reset();
      });
      std::shared_ptr<HeadlessWindow> window = held->window;
      // Leaves the local copy as the test's only hold on the window, so the window outlives the
      // controller that the callback frees.
      held->window.reset();
      std::weak_ptr<void> controller = held->controller;
      window->show();
      EXPECT_TRUE(close(*window, path));
      EXPECT_EQ(closed, 1);
      // The weak pointer expiring shows the callback's reset was the last strong reference.
      EXPECT_TRUE(controller.expired());
      EXPECT_FALSE(window->isVisible());
      close(*window, path);
      EXPECT_EQ(closed, 1);
    }
  }
}

// Rules for updateFailureReference: a new reference replaces the text, and an absent one leaves
// it. An ended notice keeps its text, and a notice made without a reference never gains a field.
TEST_F(FirstRunWindows, FailureReferenceUpdateRules) {
  struct Case {
    const char* name;
    bool madeWithReference;
    bool endedFirst;
    std::optional<ApplicationFailureReference> update;
    std::optional<std::string> shown; // the reference text after the update; none: no field
  };
  const Case cases[] = {
      {"new reference replaces the text", true, false, launchDeadline(), launchDeadline().text()},
      {"absent reference leaves the text", true, false, std::nullopt, serverExited().text()},
      {"ended notice keeps its text", true, true, launchDeadline(), serverExited().text()},
      {"notice without reference gets no field", false, false, launchDeadline(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ApplicationFailureReference> initial;
    if (c.madeWithReference)
      initial = serverExited();
    auto notice = FirstRunNotice::make(toolkit, "Title", "Message", "Close", initial, [] {});
    auto window = toolkit.lastWindow();
    if (c.endedFirst)
      notice->dismiss();
    notice->updateFailureReference(c.update);
    auto labels = window->labels();
    ASSERT_EQ(labels.size(), c.shown ? 2u : 1u);
    EXPECT_EQ(labels[0]->text(), "Message");
    if (c.shown) {
      EXPECT_EQ(labels[1]->text(), *c.shown);
    }
    // The window keeps its creation height, 250 with a reference and 210 without, whatever the
    // update does.
    EXPECT_EQ(window->contentSize().height, c.madeWithReference ? 250 : 210);
  }
}

// The threadsafe death-test style re-runs the test in a fresh process, so main-thread adoption and
// the toolkit are set up inside this plain TEST. Within a SerialTaskScope the update must abort
// with the quoted message.
TEST(FirstRunWindowsDeathTest, ReferenceUpdateOffTheMainThreadStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  adoptMainThread();
  HeadlessToolkit toolkit;
  auto notice = FirstRunNotice::make(toolkit, "Title", "Message", "Close", serverExited(), [] {});
  EXPECT_DEATH(
      {
        SerialTaskScope scope;
        notice->updateFailureReference(launchDeadline());
      },
      "updateFailureReference must run on the main thread");
}

// "application_unavailable" is a setup key that is absent from the recovery texts, so make must
// abort and name it.
TEST(FirstRunWindowsDeathTest, NoticeWithAKeyOutsideTheRecoveryTextsStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  adoptMainThread();
  HeadlessToolkit toolkit;
  EXPECT_DEATH(FirstRunNotice::make(toolkit, recoveryCopy(), "application_unavailable", [] {}),
               "RecoveryCopy has no text \"application_unavailable\"");
}

} // namespace
} // namespace tb
