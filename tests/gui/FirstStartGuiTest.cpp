// A first start once on GTK through the first-run coordinator: the real routing and setup helpers
// (the Python fixtures) through the real owners and sessions, the progress and setup windows on
// the X server, the setup window driven through the pointer, the keyboard and the real folder
// chooser.
#include "firstrun/FirstRunCoordinator.h"
#include "gui/GtkScreen.h"
#include "platform/linux/GtkToolkit.h"
#include "shell/start/ReleaseBuildConfiguration.h"
#include "support/FixtureBundle.h"
#include "support/MoveRecoveryTexts.h"
#include "support/RecordingFirstRunServices.h"
#include "support/SampleRecoveryCopy.h"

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

TEST_F(FirstStartGui, FirstStartCreatesTheLibraryInTheSetupWindowThenHandsOverToTheApplication) {
  const SetupCopy copy = *SetupCopy::make(ReleaseBuildConfiguration::setupCopy());
  auto bundle = FixtureBundle::createWithPythonHelpers();
  ASSERT_TRUE(bundle) << bundle.error();
  const std::string parent = bundle->root() + "/Documents";
  fs::create_directory(parent);
  const std::string destination = parent + "/" + copy["default_name"];

  auto toolkit = GtkScreen::toolkit();
  auto services = std::make_shared<RecordingFirstRunServices>(systemDispatch(), *toolkit);
  Log& log = services->log;
  auto coordinator = FirstRunCoordinator::make(
      services, bundle->launch(), copy, sampleRecoveryCopy(), sampleMoveRecoveryCopy(),
      [&log] { log.push_back("application requested"); }, [&log] { log.push_back("closed"); });
  coordinator->begin();
  // Runs the loop until the coordinator is in `phase`, or rests behind a notice or closed.
  auto reach = [&coordinator](FirstRunCoordinator::Phase phase) {
    return GtkScreen::runUntil(
        [&] {
          const auto now = coordinator->phase();
          return now == phase || now == FirstRunCoordinator::Phase::blocked ||
                 now == FirstRunCoordinator::Phase::closed;
        },
        60s);
  };

  // The progress window goes up first; the setup window replaces it.
  auto progress = services->progress.lock();
  ASSERT_TRUE(progress);
  GtkWindow* progressWindow = gtkWindowOf(progress->window());
  ASSERT_TRUE(GtkScreen::runUntil([&] { return GtkScreen::geometry(progressWindow).viewable; }));
  EXPECT_TRUE(showsText(progressWindow, copy["opening"]));
  progress.reset();
  ASSERT_TRUE(reach(FirstRunCoordinator::Phase::setup));
  const std::shared_ptr<LibrarySetupView> view = services->setupView.lock();
  ASSERT_TRUE(view) << FirstRunCoordinator::rawValue(coordinator->phase());
  GtkWindow* window = gtkWindowOf(view->window());
  ASSERT_TRUE(GtkScreen::runUntil([&] { return GtkScreen::geometry(window).viewable; }));
  EXPECT_FALSE(services->progress.lock()) << "the progress window went with the setup window up";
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
  ASSERT_TRUE(GtkScreen::waitUntilChooserHolds(dialog, parent));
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
  EXPECT_EQ(services->setupPhaseAtTermination, Phase::creating);

  // Escape presses the close button now; the start routes again once the window is gone, and the
  // progress window covers the hand-over.
  GtkScreen::pressKey(XK_Escape);
  ASSERT_TRUE(reach(FirstRunCoordinator::Phase::handoff));
  EXPECT_EQ(coordinator->phase(), FirstRunCoordinator::Phase::handoff);
  EXPECT_FALSE(GtkScreen::geometry(window).viewable);
  EXPECT_EQ(log, (Log{"routing", "setup ready", "setup terminated completed verified gate free",
                      "routing", "application requested"}));
  progress = services->progress.lock();
  ASSERT_TRUE(progress);
  progressWindow = gtkWindowOf(progress->window());
  ASSERT_TRUE(GtkScreen::runUntil([&] { return GtkScreen::geometry(progressWindow).viewable; }));
  progress.reset();

  coordinator->applicationVisible();
  EXPECT_FALSE(services->progress.lock());
  coordinator->applicationClosed();
  EXPECT_EQ(log.back(), "closed");
  EXPECT_TRUE(coordinator->ownedWorkFinished());
}

} // namespace
} // namespace tb
