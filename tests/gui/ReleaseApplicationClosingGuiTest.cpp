// The closing window on GTK: its size and place, the spinner with its accessible name beside the
// status text, each way the user hides it, and a later present or attention end bringing the very
// same window back.
#include "gui/GtkScreen.h"
#include "platform/linux/GtkToolkit.h"
#include "shell/start/ReleaseBuildConfiguration.h"
#include "shell/window/ReleaseApplicationClosing.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace tb {
namespace {

using Phase = ReleaseApplicationClosing::Phase;

// Dereferences SetupCopy::make's result unchecked, as the setup view tests do.
SetupCopy setupCopy() {
  return *SetupCopy::make(ReleaseBuildConfiguration::setupCopy());
}

class ApplicationClosingGui : public testing::Test {
protected:
  // The closing window is made now but stays hidden until begin(). The native window is fetched
  // here so a test can check it is not yet viewable.
  void SetUp() override {
    ASSERT_TRUE(GtkScreen::open()) << "no display; the suite runs these under Xvfb";
    toolkit = GtkScreen::toolkit();
    closing = ReleaseApplicationClosing::make(*toolkit, GtkScreen::mainQueue(), copy);
    native = gtkWindowOf(closing->window());
  }
  void TearDown() override {
    closing.reset();
    GtkScreen::settle(std::chrono::milliseconds(50));
  }

  // Viewability comes from the X geometry, not from GTK's visible flag, so it reflects whether the
  // window is actually mapped.
  bool viewable() const { return GtkScreen::geometry(native).viewable; }
  bool waitViewable(bool wanted) {
    return GtkScreen::runUntil([&] { return viewable() == wanted; });
  }
  // Returns null unless exactly one spinner exists in the window.
  GtkWidget* spinner() const {
    auto found = GtkScreen::find(GTK_WIDGET(native),
                                 [](GtkWidget* widget) { return GTK_IS_SPINNER(widget); });
    return found.size() == 1 ? found[0] : nullptr;
  }
  // Returns null unless exactly one label outside a button exists, so an extra free label fails
  // the ASSERT_NE checks.
  GtkWidget* status() const {
    auto found = GtkScreen::find(GTK_WIDGET(native), [](GtkWidget* widget) {
      return GTK_IS_LABEL(widget) && !GTK_IS_BUTTON(gtk_widget_get_parent(widget));
    });
    return found.size() == 1 ? found[0] : nullptr;
  }
  // The spinner counts as spinning only when its "active" property is set and it is visible. A
  // hidden but active spinner does not count.
  bool spinning() const {
    gboolean active = FALSE;
    g_object_get(spinner(), "active", &active, nullptr);
    return active && gtk_widget_get_visible(spinner());
  }
  std::string statusText() const { return gtk_label_get_text(GTK_LABEL(status())); }

  // The same copy the window was built from, so tests compare against its keys.
  const SetupCopy copy = setupCopy();
  std::unique_ptr<Toolkit> toolkit;
  std::shared_ptr<ReleaseApplicationClosing> closing;
  GtkWindow* native = nullptr;
};

TEST_F(ApplicationClosingGui, BeginShowsTheClosingStatusAtItsSize) {
  EXPECT_FALSE(viewable());
  closing->begin();
  ASSERT_TRUE(waitViewable(true));
  GtkScreen::settle(std::chrono::milliseconds(50));
  GtkScreen::Geometry geometry = GtkScreen::geometry(native);
  EXPECT_EQ(geometry.x, 0);
  EXPECT_EQ(geometry.y, 0);
  // 440 by 210 with 24 pixel margins throughout. The label starts at 52 = 24 + 16 (spinner width)
  // + 12 (gap) and ends at 416 (440 - 24).
  EXPECT_EQ(geometry.width, 440);
  EXPECT_EQ(geometry.height, 210);
  EXPECT_STREQ(gtk_window_get_title(native), "Harrowmint");
  EXPECT_FALSE(gtk_window_get_resizable(native));

  ASSERT_NE(spinner(), nullptr);
  ASSERT_NE(status(), nullptr);
  EXPECT_TRUE(spinning());
  EXPECT_EQ(atk_object_get_name(gtk_widget_get_accessible(spinner())), copy["closing"]);
  EXPECT_EQ(statusText(), copy["closing"]);
  Rect spin = GtkScreen::frameOf(spinner());
  Rect label = GtkScreen::frameOf(status());
  EXPECT_EQ(spin.x, 24);
  EXPECT_EQ(spin.width, 16);
  EXPECT_EQ(spin.height, 16);
  EXPECT_EQ(label.x, 24 + 16 + 12);
  EXPECT_EQ(label.x + label.width, 440 - 24);
  // The spinner's and the label's vertical centres may differ by at most one pixel, which allows
  // for integer halving.
  EXPECT_NEAR(spin.y + spin.height / 2, label.y + label.height / 2, 1);
  Rect hide = GtkScreen::frameOf(GtkScreen::buttonTitled(GTK_WIDGET(native), copy["hide"]));
  EXPECT_EQ(hide.x + hide.width, 440 - 24);
  EXPECT_GE(hide.y, label.y + label.height + 24);
  EXPECT_LE(hide.y + hide.height, 210 - 24);
}

TEST_F(ApplicationClosingGui, EveryWayOfHidingKeepsTheWindowAndItsPhase) {
  closing->begin();
  ASSERT_TRUE(waitViewable(true));
  GtkScreen::settle(std::chrono::milliseconds(50));
  struct Case {
    const char* name;
    std::function<void()> hide;
  };
  const Case cases[] = {
      {"Hide button",
       [&] { GtkScreen::click(GtkScreen::buttonTitled(GTK_WIDGET(native), copy["hide"])); }},
      {"Escape", [] { GtkScreen::pressKey(XK_Escape); }},
      {"close box", [&] { GtkScreen::pressCloseBox(native); }},
  };
  // Each case starts from the window that the previous case's present() showed again. After every
  // way of hiding, the phase stays waiting, the spinner stops and the window is not destroyed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.hide();
    EXPECT_TRUE(waitViewable(false));
    EXPECT_EQ(closing->phase(), Phase::waiting);
    EXPECT_FALSE(spinning());
    EXPECT_FALSE(gtk_widget_in_destruction(GTK_WIDGET(native)));
    closing->present();
    ASSERT_TRUE(waitViewable(true));
    EXPECT_TRUE(spinning());
    GtkScreen::settle(std::chrono::milliseconds(50));
  }
}

TEST_F(ApplicationClosingGui, EndsHideOrShowTheAttentionText) {
  closing->begin();
  ASSERT_TRUE(waitViewable(true));
  closing->hideStatus();
  ASSERT_TRUE(waitViewable(false));

  // Hidden by the user, an unproven end brings it back with the attention text.
  closing->serverEnded(ApplicationProcessEnd::exited(-2));
  ASSERT_TRUE(waitViewable(true));
  EXPECT_EQ(statusText(), copy["closing_unproven"]);
  EXPECT_EQ(atk_object_get_name(gtk_widget_get_accessible(spinner())), copy["closing_unproven"]);
  EXPECT_FALSE(spinning());

  // A clean end on another closing window takes it off the screen for good.
  auto clean = ReleaseApplicationClosing::make(*toolkit, GtkScreen::mainQueue(), copy);
  GtkWindow* cleanNative = gtkWindowOf(clean->window());
  clean->begin();
  ASSERT_TRUE(GtkScreen::runUntil([&] { return GtkScreen::geometry(cleanNative).viewable; }));
  clean->serverEnded(ApplicationProcessEnd::exited(0));
  EXPECT_TRUE(GtkScreen::runUntil([&] { return !GtkScreen::geometry(cleanNative).viewable; }));
  // After a clean end, present() has no effect. The settle gives any showing time to happen before
  // the check.
  clean->present();
  GtkScreen::settle();
  EXPECT_FALSE(GtkScreen::geometry(cleanNative).viewable);
}

} // namespace
} // namespace tb
