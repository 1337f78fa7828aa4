// The road of a first start once on GTK: the real routing and setup helpers (the Python fixtures)
// through the real owners and sessions, and the setup window on the X server, driven through the
// pointer, the keyboard and the real folder chooser.
#include "firstrun/LibrarySetupView.h"
#include "gui/GtkScreen.h"
#include "platform/linux/GtkToolkit.h"
#include "shell/start/ReleaseBuildConfiguration.h"
#include "support/FirstStartHarness.h"
#include "support/FixtureBundle.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Phase = LibrarySetupView::Phase;
using Log = std::vector<std::string>;

bool showsText(GtkWindow* window, const std::string& text) {
  return !GtkScreen::find(GTK_WIDGET(window), [&text](GtkWidget* widget) {
            return GTK_IS_LABEL(widget) && gtk_widget_is_visible(widget) &&
                   text == gtk_label_get_text(GTK_LABEL(widget));
          }).empty();
}

class FirstStartGui : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(GtkScreen::open()) << "no display; the suite runs these under Xvfb";
  }
};

TEST_F(FirstStartGui, FirstStartCreatesTheLibraryInTheSetupWindowThenRoutesToTheApplication) {
  const SetupCopy copy = *SetupCopy::make(ReleaseBuildConfiguration::setupCopy());
  auto bundle = FixtureBundle::createWithPythonHelpers();
  ASSERT_TRUE(bundle) << bundle.error();
  const std::string parent = bundle->root() + "/Documents";
  fs::create_directory(parent);
  const std::string destination = parent + "/" + copy["default_name"];

  auto toolkit = GtkScreen::toolkit();
  auto harness = FirstStartHarness::make(
      systemDispatch(), *toolkit,
      SetupSingleLaunch(Url::fileWithPath(bundle->app()), Url::fileWithPath(bundle->home()),
                        Url::fileWithPath(bundle->temporary()),
                        Url::fileWithPath(bundle->control()),
                        std::string(FixtureBundle::defaultsSHA256)),
      copy);
  harness->begin();
  ASSERT_TRUE(GtkScreen::runUntil([&] { return harness->view() || harness->settled(); }, 60s));
  ASSERT_TRUE(harness->view()) << harness->log().back();
  const std::shared_ptr<LibrarySetupView> view = harness->view();
  GtkWindow* window = gtkWindowOf(view->window());
  ASSERT_TRUE(GtkScreen::runUntil([&] { return GtkScreen::geometry(window).viewable; }));
  auto button = [window, &copy](std::string_view key) {
    return GtkScreen::buttonTitled(GTK_WIDGET(window), copy[key]);
  };

  ASSERT_TRUE(GtkScreen::clickWhenReady(button("choose")));
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(GtkScreen::runUntil([&] {
    dialog = GtkScreen::openDialog();
    return dialog != nullptr && GtkScreen::geometry(GTK_WINDOW(dialog)).viewable;
  }));
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), parent.c_str());
  GtkScreen::settle();
  ASSERT_TRUE(GtkScreen::clickWhenReady(GtkScreen::buttonTitled(dialog, copy["picker_prompt"])));
  ASSERT_TRUE(GtkScreen::runUntil([&] { return view->phase() == Phase::editing; }));
  EXPECT_EQ(view->selectedParent(), Url::fileWithPath(parent));

  // The name as the window offers it; Return in the field reviews.
  GtkWidget* nameField = GtkScreen::find(GTK_WIDGET(window), [](GtkWidget* widget) {
                           return GTK_IS_ENTRY(widget);
                         }).at(0);
  ASSERT_TRUE(GtkScreen::clickWhenReady(nameField));
  GtkScreen::settle(50ms);
  GtkScreen::pressKey(XK_Return);
  ASSERT_TRUE(GtkScreen::runUntil([&] { return view->phase() == Phase::preview; }, 60s))
      << LibrarySetupView::rawValue(view->phase());
  GtkScreen::settle(50ms);
  EXPECT_TRUE(showsText(window, destination));
  EXPECT_FALSE(fs::exists(destination));

  ASSERT_TRUE(GtkScreen::clickWhenReady(button("create")));
  ASSERT_TRUE(GtkScreen::runUntil(
      [&] { return view->phase() != Phase::preview && view->phase() != Phase::creating; }, 60s));
  EXPECT_EQ(view->phase(), Phase::complete);
  GtkScreen::settle(50ms);
  EXPECT_TRUE(showsText(window, copy["complete"]));
  EXPECT_TRUE(showsText(window, destination));
  EXPECT_TRUE(fs::is_directory(destination));
  EXPECT_EQ(harness->phaseAtTermination(), Phase::creating);
  EXPECT_FALSE(harness->gate().occupied());

  // Escape presses the close button now; the start goes on once the window is gone.
  GtkScreen::pressKey(XK_Escape);
  ASSERT_TRUE(GtkScreen::runUntil([&] { return harness->settled(); }, 60s));
  EXPECT_FALSE(GtkScreen::geometry(window).viewable);
  EXPECT_EQ(harness->log(), (Log{"route setup verified", "setup ready", "window shown",
                                 "terminated completed verified gate free", "window ended",
                                 "route application verified", "application"}));
}

} // namespace
} // namespace tb
