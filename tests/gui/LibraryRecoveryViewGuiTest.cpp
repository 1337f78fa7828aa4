// The library recovery window on GTK: where and how large it is shown, its layout, and the road
// a user takes through it by pointer and keyboard: the folder chooser, the inspection, the offer,
// the confirmation and the close.
#include "firstrun/LibraryRecoveryView.h"
#include "gui/GtkScreen.h"
#include "platform/linux/GtkToolkit.h"
#include "support/FakeRecoverySession.h"
#include "support/SampleRecoveryCopy.h"

#include <X11/keysym.h>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace tb {
namespace {

using Phase = LibraryRecoveryView::Phase;
using Log = std::vector<std::string>;

// Drives the library recovery window on a live GTK display over a fake recovery session. The fake
// records each call and lets the test answer inspect and confirm by hand. SetUp builds the view
// and a temporary folder holding Harrowmint Library, and TearDown releases the view, settles the
// loop and removes the folder. The tests check size and layout, then walk through choose, inspect,
// offer, confirm and Escape while asserting the phase after each answer. They also check that the
// close box during an outstanding inspect still closes the session. openDialog returns the last
// visible dialog among GTK's toplevels, or null.
GtkWidget* openDialog() {
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next)
    if (GTK_IS_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
      found = GTK_WIDGET(item->data);
  // Only the list is freed; the windows in it stay owned by GTK.
  g_list_free(toplevels);
  return found;
}

// The window's own labels, in layout order (not those inside buttons): heading, location, status.
std::vector<GtkWidget*> labelsOf(GtkWindow* window) {
  return GtkScreen::find(GTK_WIDGET(window), [](GtkWidget* widget) {
    return GTK_IS_LABEL(widget) && !GTK_IS_BUTTON(gtk_widget_get_parent(widget));
  });
}

std::string textOf(GtkWidget* label) {
  return label != nullptr ? gtk_label_get_text(GTK_LABEL(label)) : "";
}

class LibraryRecoveryViewGui : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(GtkScreen::open()) << "no display; the suite runs these under Xvfb";
    toolkit = GtkScreen::toolkit();
    view = LibraryRecoveryView::make(*toolkit, GtkScreen::mainQueue(), copy, session,
                                     [this] { ++ends; });
    native = gtkWindowOf(view->window());
    // mkdtemp rewrites the six X characters in place, so the pattern is a writable array and not a
    // string literal.
    char pattern[] = "/tmp/tb-recovery-gui-XXXXXX";
    root = mkdtemp(pattern);
    // This is the candidate folder the chooser will select.
    folder = (root / "Harrowmint Library").string();
    std::filesystem::create_directory(folder);
  }
  void TearDown() override {
    view.reset();
    GtkScreen::settle(std::chrono::milliseconds(50));
    std::filesystem::remove_all(root);
  }

  void showOnScreen() {
    view->showWindow();
    view->window().makeKeyAndOrderFront();
    ASSERT_TRUE(GtkScreen::runUntil([this] { return GtkScreen::geometry(native).viewable; }));
    GtkScreen::settle(std::chrono::milliseconds(50));
  }
  GtkWidget* button(std::string_view key) const {
    return GtkScreen::buttonTitled(GTK_WIDGET(native), copy[key]);
  }

  // Button titles are looked up through this copy, so the tests follow whatever texts
  // sampleRecoveryCopy supplies.
  RecoveryCopy copy = sampleRecoveryCopy();
  std::unique_ptr<Toolkit> toolkit;
  // The fake records inspects, confirms and a log of calls. The test answers those calls itself.
  std::shared_ptr<FakeRecoverySession> session = std::make_shared<FakeRecoverySession>();
  int ends = 0;
  std::shared_ptr<LibraryRecoveryView> view;
  GtkWindow* native = nullptr;
  std::filesystem::path root;
  std::string folder;
};

TEST_F(LibraryRecoveryViewGui, ShownAtTheOriginWithItsSizeAndLayout) {
  // Before showOnScreen the window is not viewable.
  EXPECT_FALSE(GtkScreen::geometry(native).viewable);
  showOnScreen();
  const GtkScreen::Geometry geometry = GtkScreen::geometry(native);
  EXPECT_EQ(geometry.x, 0);
  EXPECT_EQ(geometry.y, 0);
  EXPECT_EQ(geometry.width, 620);
  EXPECT_EQ(geometry.height, 360);
  EXPECT_EQ(gtk_window_get_title(native), copy["title"]);
  EXPECT_FALSE(gtk_window_get_resizable(native));

  const auto labels = labelsOf(native);
  ASSERT_EQ(labels.size(), 3u);
  const Rect heading = GtkScreen::frameOf(labels[0]);
  EXPECT_EQ(heading.x, 24);
  EXPECT_EQ(heading.y, 24);
  const Rect location = GtkScreen::frameOf(labels[1]);
  EXPECT_EQ(location.x, 24);
  // The location label spans the width less both 24-pixel margins, 620 - 48 = 572, and is 48 high.
  EXPECT_EQ(location.width, 620 - 48);
  EXPECT_EQ(location.height, 48);
  const Rect close = GtkScreen::frameOf(button("close"));
  const Rect confirm = GtkScreen::frameOf(button("accept_created"));
  EXPECT_EQ(close.x, 24);
  EXPECT_EQ(close.y + close.height, 360 - 24);
  EXPECT_EQ(confirm.x + confirm.width, 620 - 24);
  // Confirm and close share one row at the bottom.
  EXPECT_EQ(confirm.y, close.y);
  // Nothing is offered yet, so accept is off while inspect is already on.
  EXPECT_FALSE(gtk_widget_is_sensitive(button("accept_created")));
  EXPECT_TRUE(gtk_widget_is_sensitive(button("inspect")));
}

TEST_F(LibraryRecoveryViewGui, ChooseInspectConfirmAndCloseByPointerAndKeyboard) {
  showOnScreen();
  const auto labels = labelsOf(native);
  ASSERT_EQ(labels.size(), 3u);

  // The chooser runs as a modal sheet, titled with the choose text.
  GtkScreen::click(button("choose"));
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(GtkScreen::runUntil([&] {
    dialog = openDialog();
    return dialog != nullptr && GtkScreen::geometry(GTK_WINDOW(dialog)).viewable;
  }));
  // While the chooser is open, the view is in picking.
  EXPECT_EQ(view->phase(), Phase::picking);
  EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(dialog)), copy["choose"]);
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), native);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), root.c_str());
  // The chooser is opened at the root and the folder is selected in it, so Open returns the folder
  // rather than the root.
  gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), folder.c_str());
  ASSERT_TRUE(GtkScreen::waitUntilChooserHolds(dialog, folder));
  GtkWidget* open = GtkScreen::buttonTitled(dialog, "Open");
  ASSERT_NE(open, nullptr);
  GtkScreen::click(open);
  // The choice moves the view to ready, and the path then shows in the location label.
  ASSERT_TRUE(GtkScreen::runUntil([&] { return view->phase() == Phase::ready; }));
  EXPECT_EQ(view->selectedCandidate(), Url::fileWithPath(folder));
  GtkScreen::settle(std::chrono::milliseconds(50));
  EXPECT_EQ(textOf(labels[1]), folder);

  GtkScreen::click(button("inspect"));
  // The inspect reaches the fake, which holds it until answerOffer below.
  ASSERT_TRUE(GtkScreen::runUntil([&] { return session->inspects.size() == 1; }));
  EXPECT_EQ(session->inspects[0].candidate, Url::fileWithPath(folder));
  // The fake answers with an acceptCreated offer for the folder. The returned offer is kept to
  // compare with what confirm sends back.
  auto offer = session->answerOffer(RecoveryAction::acceptCreated, folder);
  ASSERT_TRUE(GtkScreen::runUntil([&] { return view->phase() == Phase::offered; }));
  GtkScreen::settle(std::chrono::milliseconds(50));
  EXPECT_EQ(textOf(labels[2]), copy["created"]);
  ASSERT_TRUE(gtk_widget_is_sensitive(button("accept_created")));

  GtkScreen::click(button("accept_created"));
  ASSERT_TRUE(GtkScreen::runUntil([&] { return session->confirms.size() == 1; }));
  EXPECT_EQ(session->confirms[0].offer, offer);
  // An empty answer to confirm moves the view to resolved.
  session->answerConfirm({});
  ASSERT_TRUE(GtkScreen::runUntil([&] { return view->phase() == Phase::resolved; }));
  GtkScreen::settle(std::chrono::milliseconds(50));
  EXPECT_EQ(textOf(labels[2]), copy["resolved"]);

  // Escape ends the window once, and the log must read inspect, confirm and close in that order.
  GtkScreen::pressKey(XK_Escape);
  ASSERT_TRUE(GtkScreen::runUntil([&] { return ends == 1; }));
  EXPECT_TRUE(GtkScreen::runUntil([&] { return !GtkScreen::geometry(native).viewable; }));
  EXPECT_EQ(session->log,
            (Log{"inspect " + Url::fileWithPath(folder).string(), "confirm", "close"}));
}

TEST_F(LibraryRecoveryViewGui, TheCloseBoxClosesTheSessionWhileAnInspectIsOutstanding) {
  showOnScreen();
  // Inspect is pressed before any folder is chosen, so the log records its candidate as none.
  GtkScreen::click(button("inspect"));
  ASSERT_TRUE(GtkScreen::runUntil([&] { return session->inspects.size() == 1; }));
  GtkScreen::pressCloseBox(native);
  ASSERT_TRUE(GtkScreen::runUntil([&] { return ends == 1; }));
  // The inspect is answered only after the close. The view stays closed and the log holds just
  // inspect and close.
  session->answerInspect(RecoveryInspection::needsLocation());
  GtkScreen::settle();
  EXPECT_EQ(view->phase(), Phase::closed);
  EXPECT_EQ(session->log, (Log{"inspect none", "close"}));
}

} // namespace
} // namespace tb
