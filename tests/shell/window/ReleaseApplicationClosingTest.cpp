/*
 * Drives the closing window that appears while the server and its helpers shut down: a hidden
 * window with one spinner and one status label, moving through the phases idle, waiting, attention
 * and serverStopped. The fixture builds each window on a ManualLoop, so the reminder delay can be
 * stepped through exactly. Tests call begin first and then report an end through serverEnded or
 * helpersEnded. An orderly end hides the window, and any other end keeps it up with the unproven
 * text. After that, later reports, the reminder and present change nothing, and calls from another
 * thread abort.
 */
#include "shell/window/ReleaseApplicationClosing.h"
#include "shell/start/ReleaseBuildConfiguration.h"
#include "support/HeadlessToolkit.h"
#include "support/ManualLoop.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tb {
namespace {

using Phase = ReleaseApplicationClosing::Phase;
using Log = std::vector<std::string>;

// Gives the names the assertions compare against; a value outside the four listed phases yields
// the empty string.
const char* name(Phase phase) {
  switch (phase) {
  case Phase::idle:
    return "idle";
  case Phase::waiting:
    return "waiting";
  case Phase::attention:
    return "attention";
  case Phase::serverStopped:
    return "serverStopped";
  }
  return "";
}

// SetUp opens one window. Table tests call open() again for each row, so every row gets a fresh
// closing window while the loop and toolkit carry over.
class ApplicationClosing : public ::testing::Test {
protected:
  void SetUp() override { open(); }

  // A new closing window on the same loop and toolkit.
  void open() {
    // lastWindow() picks up the window that make just built. Exactly one indicator and one label
    // are required, and spinner and status point at them until the next open().
    closing = ReleaseApplicationClosing::make(toolkit, loop.mainQueue(), copy);
    window = toolkit.lastWindow();
    ASSERT_NE(window, nullptr);
    auto indicators = window->progressIndicators();
    ASSERT_EQ(indicators.size(), 1u);
    spinner = indicators.front();
    auto labels = window->labels();
    ASSERT_EQ(labels.size(), 1u);
    status = labels.front();
  }

  std::string text() const { return status->text(); }
  std::string phase() const { return name(closing->phase()); }

  ManualLoop loop;
  HeadlessToolkit toolkit;
  // Texts are looked up by key, such as copy["closing"], so the assertions follow the configured
  // wording rather than fixed strings.
  const SetupCopy copy = *SetupCopy::make(ReleaseBuildConfiguration::setupCopy());
  std::shared_ptr<ReleaseApplicationClosing> closing;
  std::shared_ptr<HeadlessWindow> window;
  HeadlessProgressIndicator* spinner = nullptr;
  HeadlessLabel* status = nullptr;
};

TEST_F(ApplicationClosing, BuiltHiddenWithItsLayout) {
  EXPECT_EQ(window->title(), "Harrowmint");
  EXPECT_EQ(window->contentSize(), (Size{440, 210}));
  EXPECT_TRUE(window->isMiniaturizable());
  EXPECT_FALSE(window->isVisible());
  EXPECT_TRUE(window->log().empty());
  EXPECT_EQ(phase(), "idle");
  EXPECT_FALSE(spinner->isAnimating());
  EXPECT_EQ(spinner->style(), ProgressStyle::spinning);
  EXPECT_EQ(text(), "");
  EXPECT_EQ(status->style().font, Font::system(13));
  EXPECT_TRUE(status->style().wraps);
  EXPECT_EQ(status->style().maximumLines, 5);

  // The layout is checked after begin. The trace is a 16×16 spinner at x 24 and the label at
  // 24+16+12 = 52. The row is 440−48 = 392 wide within 24-point margins. Hide is right-aligned at
  // 416, placed 24 below the row and kept inside 210−24.
  closing->begin();
  window->layout();
  EXPECT_EQ(spinner->frame(), (Rect{24, spinner->frame().y, 16, 16}));
  EXPECT_EQ(status->frame().x, 24 + 16 + 12);
  HeadlessStack* row = spinner->parent();
  ASSERT_EQ(row, status->parent());
  EXPECT_EQ(row->axis(), StackAxis::horizontal);
  EXPECT_EQ(row->alignment(), StackAlignment::center);
  EXPECT_EQ(row->frame(), (Rect{24, 24, 440 - 48, row->frame().height}));
  HeadlessButton* hide = window->findButton("Hide");
  ASSERT_NE(hide, nullptr);
  EXPECT_TRUE(hide->hasEscapeKeyEquivalent());
  EXPECT_EQ(hide->frame().x + hide->frame().width, 440 - 24);
  EXPECT_EQ(hide->frame().y, row->frame().y + row->frame().height + 24);
  EXPECT_LE(hide->frame().y + hide->frame().height, 210 - 24);
}

TEST_F(ApplicationClosing, BeginShowsClosingWithARunningSpinner) {
  closing->begin();
  EXPECT_EQ(phase(), "waiting");
  EXPECT_EQ(text(), copy["closing"]);
  EXPECT_EQ(spinner->accessibilityLabel(), copy["closing"]);
  EXPECT_TRUE(spinner->isShown());
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->log(), (Log{"show", "makeKeyAndOrderFront"}));

  // A second begin changes nothing, not even the reminder's time.
  loop.advance(ReleaseApplicationClosing::reminderDelay - std::chrono::seconds(5));
  closing->begin();
  EXPECT_EQ(window->log(), (Log{"show", "makeKeyAndOrderFront"}));
  loop.advance(std::chrono::seconds(5));
  EXPECT_EQ(text(), copy["closing_delayed"]);
}

TEST_F(ApplicationClosing, ServerOrHelpersEndDecidesPhaseWindowTextAndSpinner) {
  struct Case {
    const char* name;
    ApplicationProcessEnd end;
    const char* phase;
    bool visible;
    const char* key;
    // The end is that of helpers the run waits for, proven gone when `end` is orderly.
    bool helpers = false;
  };
  // Orderly ends are exit 0, notStarted and refusedBeforeAdmission. Any other exit code, a
  // negative (signal) exit or unproven leads to attention with the window kept visible.
  const Case cases[] = {
      {"exited 0", ApplicationProcessEnd::exited(0), "serverStopped", false, "closing"},
      {"not started", ApplicationProcessEnd::notStarted(), "serverStopped", false, "closing"},
      {"refused before admission", ApplicationProcessEnd::refusedBeforeAdmission(), "serverStopped",
       false, "closing"},
      {"exited 1", ApplicationProcessEnd::exited(1), "attention", true, "closing_unproven"},
      {"exited 78 without a proven refusal", ApplicationProcessEnd::exited(78), "attention", true,
       "closing_unproven"},
      {"ended by SIGINT", ApplicationProcessEnd::exited(-2), "attention", true, "closing_unproven"},
      {"unproven", ApplicationProcessEnd::unproven(), "attention", true, "closing_unproven"},
      {"helpers proven gone", ApplicationProcessEnd::exited(0), "serverStopped", false, "closing",
       true},
      {"helpers not proven gone", ApplicationProcessEnd::unproven(), "attention", true,
       "closing_unproven", true},
  };
  // Helper rows pass only whether the end is orderly, through helpersEnded; the other rows pass
  // the whole end to serverEnded.
  const auto report = [this](const Case& c) {
    if (c.helpers)
      closing->helpersEnded(c.end.isOrderly());
    else
      closing->serverEnded(c.end);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    closing->begin();
    // Two seconds in, the reminder has not fired, so the text seen afterwards comes from the end
    // alone.
    loop.advance(std::chrono::seconds(2));
    report(c);
    EXPECT_EQ(phase(), c.phase);
    EXPECT_EQ(window->isVisible(), c.visible);
    EXPECT_EQ(text(), copy[c.key]);
    EXPECT_FALSE(spinner->isAnimating());

    // Final: a second report, the reminder's time and a present change neither phase nor text,
    // and the spinner stays stopped.
    closing->serverEnded(c.end.isOrderly() ? ApplicationProcessEnd::unproven()
                                           : ApplicationProcessEnd::exited(0));
    closing->helpersEnded(!c.end.isOrderly());
    loop.advance(std::chrono::seconds(30));
    closing->present();
    EXPECT_EQ(phase(), c.phase);
    EXPECT_EQ(window->isVisible(), c.visible);
    EXPECT_EQ(text(), copy[c.key]);
    EXPECT_FALSE(spinner->isAnimating());
    // No pending tasks means the deciding end also cancelled the reminder.
    EXPECT_EQ(loop.pendingTasks(), 0u);
  }
}

TEST_F(ApplicationClosing, ReminderAfterFifteenSecondsWhileWaiting) {
  closing->begin();
  // One millisecond short of the delay keeps the first text, which pins the boundary exactly.
  loop.advance(ReleaseApplicationClosing::reminderDelay - std::chrono::milliseconds(1));
  EXPECT_EQ(text(), copy["closing"]);
  loop.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(text(), copy["closing_delayed"]);
  EXPECT_EQ(spinner->accessibilityLabel(), copy["closing_delayed"]);
  EXPECT_EQ(phase(), "waiting");
  EXPECT_TRUE(spinner->isShown());
  // The reminder runs once and leaves nothing queued, yet the phase stays waiting.
  EXPECT_EQ(loop.pendingTasks(), 0u);

  // The end still decides afterwards.
  closing->serverEnded(ApplicationProcessEnd::unproven());
  EXPECT_EQ(text(), copy["closing_unproven"]);
}

TEST_F(ApplicationClosing, CleanEndAtTwoSecondsLeavesNoReminder) {
  closing->begin();
  loop.advance(std::chrono::seconds(2));
  closing->serverEnded(ApplicationProcessEnd::exited(0));
  // An empty next deadline proves a clean end cancels the reminder, so the text is still "closing"
  // 20 s later.
  EXPECT_FALSE(loop.untilNextDeadline().has_value());
  loop.advance(std::chrono::seconds(20));
  EXPECT_EQ(text(), copy["closing"]);
  const Log before = window->log();
  // Once the server has stopped, present neither shows the window nor logs anything.
  closing->present();
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(window->log(), before);
}

TEST_F(ApplicationClosing, EndBeforeBeginIsIgnored) {
  // An end reported before begin is dropped. The later begin starts normally, and a non-zero exit
  // then still leads to attention.
  closing->serverEnded(ApplicationProcessEnd::exited(0));
  EXPECT_EQ(phase(), "idle");
  EXPECT_TRUE(window->log().empty());
  closing->present();
  EXPECT_TRUE(window->log().empty());

  closing->begin();
  EXPECT_EQ(phase(), "waiting");
  EXPECT_TRUE(window->isVisible());
  closing->serverEnded(ApplicationProcessEnd::exited(3));
  EXPECT_EQ(phase(), "attention");
}

TEST_F(ApplicationClosing, HidingKeepsThePhaseAndTheEndStillApplies) {
  struct Case {
    const char* name;
    std::function<bool(HeadlessWindow&)> hide;
    ApplicationProcessEnd end;
    bool visibleAfterEnd;
  };
  // Each hiding action returns whether the window handled it, and the loop asserts that it did.
  const auto button = [](HeadlessWindow& w) { return w.findButton("Hide")->click(); };
  const auto escape = [](HeadlessWindow& w) { return w.pressEscape(); };
  const auto closeBox = [](HeadlessWindow& w) { return w.pressCloseBox(); };
  const Case cases[] = {
      {"Hide, then a clean end", button, ApplicationProcessEnd::exited(0), false},
      {"Escape, then a clean end", escape, ApplicationProcessEnd::exited(0), false},
      {"close box, then a clean end", closeBox, ApplicationProcessEnd::exited(0), false},
      {"Hide, then an unproven end", button, ApplicationProcessEnd::unproven(), true},
      {"close box, then exit 1", closeBox, ApplicationProcessEnd::exited(1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    closing->begin();
    // Hiding stops the spinner but keeps the phase waiting, so a later end still decides.
    ASSERT_TRUE(c.hide(*window));
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(spinner->isAnimating());
    EXPECT_EQ(phase(), "waiting");

    // Hidden, the reminder still changes the text.
    loop.advance(ReleaseApplicationClosing::reminderDelay);
    EXPECT_EQ(text(), copy["closing_delayed"]);
    EXPECT_FALSE(window->isVisible());

    // An orderly end leaves a hidden window hidden, while any other end brings it back in
    // attention.
    closing->serverEnded(c.end);
    EXPECT_EQ(window->isVisible(), c.visibleAfterEnd);
    EXPECT_EQ(phase(), c.visibleAfterEnd ? "attention" : "serverStopped");
    EXPECT_FALSE(spinner->isAnimating());
  }
}

TEST_F(ApplicationClosing, PresentBringsItBackAndRestartsTheSpinnerOnlyWhileWaiting) {
  closing->begin();
  // present on a miniaturized window restores it and ends with makeKeyAndOrderFront.
  ASSERT_TRUE(window->miniaturize());
  closing->present();
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(window->isMiniaturized());
  EXPECT_EQ(window->log().back(), "makeKeyAndOrderFront");

  closing->hideStatus();
  closing->present();
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(spinner->isShown());

  // Exit 137 is not orderly, so present after hideStatus shows the unproven text and does not
  // restart the spinner.
  closing->serverEnded(ApplicationProcessEnd::exited(137));
  closing->hideStatus();
  EXPECT_FALSE(window->isVisible());
  closing->present();
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(text(), copy["closing_unproven"]);
  EXPECT_FALSE(spinner->isAnimating());
}

TEST_F(ApplicationClosing, ReleasedWindowIsNotKeptByItsReminder) {
  closing->begin();
  // The weak pointer shows the pending reminder holds no strong reference. After release, 20 s of
  // loop time runs nothing and leaves no tasks.
  std::weak_ptr<ReleaseApplicationClosing> weak = closing;
  closing.reset();
  window.reset();
  EXPECT_TRUE(weak.expired());
  loop.advance(std::chrono::seconds(20));
  EXPECT_EQ(loop.pendingTasks(), 0u);
}

TEST(ApplicationClosingDeath, OperationsOffTheMainThreadStop) {
  // The threadsafe style re-runs the test binary for the death check, since the statement starts a
  // thread. The abort message must name serverEnded.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ManualLoop loop;
        HeadlessToolkit toolkit;
        auto closing = ReleaseApplicationClosing::make(
            toolkit, loop.mainQueue(), *SetupCopy::make(ReleaseBuildConfiguration::setupCopy()));
        std::thread([&] { closing->serverEnded(ApplicationProcessEnd::exited(0)); }).join();
      },
      "ReleaseApplicationClosing::serverEnded");
}

} // namespace
} // namespace tb
