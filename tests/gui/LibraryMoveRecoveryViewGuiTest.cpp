// The move-recovery window on GTK with the real session and the fixture helper: where and how
// large it is shown, and the road a user takes through it by pointer and keyboard: both folder
// choosers, a typed path the window refuses, the confirmation carried out on real folders, and
// the close by Escape.
#include "gui/GtkScreen.h"
#include "move/LibraryMoveRecoveryView.h"
#include "platform/linux/GtkToolkit.h"
#include "support/FixtureBundle.h"
#include "support/MoveRecoveryTexts.h"

#include <X11/keysym.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace tb {
namespace {

namespace fs = std::filesystem;
using Phase = LibraryMoveRecoveryView::Phase;

// Drives the move-recovery window end to end on a live GTK display. It builds a fixture bundle
// with an old library folder holding one file and an empty new folder, then opens the view over a
// real recovery session. From then on the test steers it only through clicks, the file chooser and
// key presses. It checks geometry and layout, fills both path entries through the chooser, and
// checks that a trailing slash in the destination takes the confirm button away. It then confirms,
// follows the phase through choosing and checking to resolved, and closes with Escape. textOf
// reads entries and labels alike, and a null widget reads as empty.
std::string textOf(GtkWidget* widget) {
  if (GTK_IS_ENTRY(widget))
    return gtk_entry_get_text(GTK_ENTRY(widget));
  // Any widget that is not an entry is read as a label, so callers must pass only entries or
  // labels.
  return widget != nullptr ? gtk_label_get_text(GTK_LABEL(widget)) : "";
}

TEST(LibraryMoveRecoveryViewGui, ConfirmsAnInterruptedMoveChosenByPointerAndKeyboard) {
  // Without a display every later GTK call would fail, so the test stops here.
  ASSERT_TRUE(GtkScreen::open()) << "no display; the suite runs these under Xvfb";
  auto bundle = FixtureBundle::createWithPythonHelpers();
  ASSERT_TRUE(bundle) << bundle.error();
  const std::string source = bundle->root() + "/Old/Library";
  const std::string destination = bundle->root() + "/New/Library";
  // The source holds one library.json with an empty object. After confirmation the test expects
  // that file under the destination and the source folder gone.
  fs::create_directories(source);
  fs::create_directories(destination);
  std::ofstream(source + "/library.json") << "{}\n";

  const MoveRecoveryCopy copy = sampleMoveRecoveryCopy();
  auto toolkit = GtkScreen::toolkit();
  auto session = NativeMoveRecovery::create(
      systemDispatch(),
      SetupSingleLaunch(Url::fileWithPath(bundle->app()), Url::fileWithPath(bundle->home()),
                        Url::fileWithPath(bundle->temporary()),
                        Url::fileWithPath(bundle->control()),
                        std::string(FixtureBundle::defaultsSHA256)));
  // Counts calls of the end callback. Closing with Escape must raise it to exactly one.
  int ends = 0;
  auto view = LibraryMoveRecoveryView::make(*toolkit, copy, session, [&ends] { ++ends; });
  GtkWindow* native = gtkWindowOf(view->window());
  view->showWindow();
  view->window().makeKeyAndOrderFront();
  // Geometry is read only after the window is mapped. The settle afterwards lets pending size and
  // position events arrive.
  ASSERT_TRUE(GtkScreen::runUntil([&] { return GtkScreen::geometry(native).viewable; }));
  GtkScreen::settle(std::chrono::milliseconds(50));

  const GtkScreen::Geometry geometry = GtkScreen::geometry(native);
  EXPECT_EQ(geometry.x, 0);
  EXPECT_EQ(geometry.y, 0);
  EXPECT_EQ(geometry.width, 680);
  EXPECT_EQ(geometry.height, 340);
  EXPECT_EQ(std::string(gtk_window_get_title(native)), copy["title"]);
  EXPECT_FALSE(gtk_window_get_resizable(native));

  // The entries are the two path fields, source first. The folder buttons are found as the only
  // buttons carrying a tooltip, so another button with a tooltip would break the count checks
  // below.
  auto entries = GtkScreen::find(GTK_WIDGET(native), [](GtkWidget* w) { return GTK_IS_ENTRY(w); });
  auto folders = GtkScreen::find(GTK_WIDGET(native), [](GtkWidget* w) {
    return GTK_IS_BUTTON(w) && gtk_widget_get_has_tooltip(w);
  });
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_EQ(folders.size(), 2u);
  GtkWidget* confirm = GtkScreen::buttonTitled(GTK_WIDGET(native), copy["confirm"]);
  GtkWidget* rollback = GtkScreen::buttonTitled(GTK_WIDGET(native), copy["rollback"]);
  GtkWidget* close = GtkScreen::buttonTitled(GTK_WIDGET(native), copy["close"]);
  ASSERT_TRUE(confirm && rollback && close);
  // Everything inside the window's margins, the decisions at the bottom right.
  const Rect confirmFrame = GtkScreen::frameOf(confirm);
  // The 24-pixel margin: confirm's right edge sits at 680 - 24 = 656 and its bottom at 340 - 24 =
  // 316. Close and both entries start 24 from the left.
  EXPECT_EQ(confirmFrame.x + confirmFrame.width, 680 - 24);
  EXPECT_EQ(confirmFrame.y + confirmFrame.height, 340 - 24);
  EXPECT_EQ(GtkScreen::frameOf(close).x, 24);
  for (GtkWidget* entry : entries)
    EXPECT_EQ(GtkScreen::frameOf(entry).x, 24);
  EXPECT_EQ(GtkScreen::frameOf(folders[0]).width, 36);
  // Before any path is chosen, neither decision can be taken.
  EXPECT_FALSE(gtk_widget_is_sensitive(confirm));
  EXPECT_FALSE(gtk_widget_is_sensitive(rollback));

  // Each folder button opens a chooser on the window that fills its own row.
  for (std::size_t row = 0; row < 2; ++row) {
    SCOPED_TRACE(row);
    // Row 0 fills the source entry and row 1 the destination.
    const std::string& chosen = row == 0 ? source : destination;
    GtkScreen::click(folders[row]);
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(GtkScreen::runUntil([&] {
      dialog = GtkScreen::openDialog();
      return dialog != nullptr && GtkScreen::geometry(GTK_WINDOW(dialog)).viewable;
    }));
    EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(dialog))), copy["choose"]);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), native);
    // While the chooser is open the window's own controls are insensitive, shown here by confirm
    // and the first entry.
    EXPECT_FALSE(gtk_widget_is_sensitive(confirm));
    EXPECT_FALSE(gtk_widget_is_sensitive(entries[0]));
    // The folder is set in code, then the test waits until the chooser reports it before pressing
    // Open.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), chosen.c_str());
    ASSERT_TRUE(GtkScreen::waitUntilChooserHolds(dialog, chosen));
    GtkWidget* open = GtkScreen::buttonTitled(dialog, "Open");
    ASSERT_NE(open, nullptr);
    GtkScreen::click(open);
    // The entry for this row must then show the chosen path exactly.
    ASSERT_TRUE(GtkScreen::runUntil([&] { return textOf(entries[row]) == chosen; }));
  }
  GtkScreen::settle(std::chrono::milliseconds(50));
  // With both paths filled, confirm becomes sensitive.
  EXPECT_TRUE(gtk_widget_is_sensitive(confirm));

  // A trailing slash typed into the destination takes the decision away; erasing it gives it
  // back.
  GtkScreen::click(entries[1]);
  GtkScreen::settle(std::chrono::milliseconds(50));
  // End puts the cursor after the path so the slash is appended, turning root/New/Library into
  // root/New/Library/.
  GtkScreen::pressKey(XK_End);
  GtkScreen::pressKey(XK_slash);
  ASSERT_TRUE(GtkScreen::runUntil([&] { return textOf(entries[1]) == destination + "/"; }));
  GtkScreen::settle(std::chrono::milliseconds(50));
  EXPECT_FALSE(gtk_widget_is_sensitive(confirm));
  GtkScreen::pressKey(XK_BackSpace);
  ASSERT_TRUE(GtkScreen::runUntil([&] { return gtk_widget_is_sensitive(confirm); }));

  GtkScreen::click(confirm);
  // There are two waits. The click must first leave choosing, then checking may take up to 30
  // seconds while the session works on the real folders.
  ASSERT_TRUE(GtkScreen::runUntil([&] { return view->phase() != Phase::choosing; }));
  ASSERT_TRUE(GtkScreen::runUntil([&] { return view->phase() != Phase::checking; },
                                  std::chrono::seconds(30)));
  // Another phase would also end the wait above, so the result is checked to be resolved.
  EXPECT_EQ(view->phase(), Phase::resolved);
  GtkScreen::settle(std::chrono::milliseconds(50));
  // Exactly one label must carry the resolved text.
  auto status = GtkScreen::find(GTK_WIDGET(native), [&copy](GtkWidget* w) {
    return GTK_IS_LABEL(w) && textOf(w) == copy["resolved"];
  });
  EXPECT_EQ(status.size(), 1u);
  EXPECT_FALSE(gtk_widget_is_sensitive(confirm));
  EXPECT_FALSE(gtk_widget_is_sensitive(entries[0]));
  EXPECT_TRUE(gtk_widget_is_sensitive(close));
  EXPECT_TRUE(fs::exists(destination + "/library.json"));
  EXPECT_FALSE(fs::exists(source));

  // Escape must end the view once, hide the window and leave the session resolved with its owned
  // work finished.
  GtkScreen::pressKey(XK_Escape);
  ASSERT_TRUE(GtkScreen::runUntil([&] { return ends == 1; }));
  EXPECT_TRUE(GtkScreen::runUntil([&] { return !GtkScreen::geometry(native).viewable; }));
  EXPECT_EQ(view->phase(), Phase::closed);
  EXPECT_TRUE(session->resolved());
  EXPECT_TRUE(session->ownedWorkFinished());
  // The view is released and the loop settled so that its teardown runs before the test returns.
  view.reset();
  GtkScreen::settle(std::chrono::milliseconds(50));
}

} // namespace
} // namespace tb
