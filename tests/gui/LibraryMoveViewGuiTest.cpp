// The move window on GTK over the real move session and the fixture move helper: where and how
// large it is shown, its layout, and a whole move driven through the pointer, the keyboard and the
// real folder chooser.
#include "gui/GtkScreen.h"
#include "move/LibraryMoveView.h"
#include "platform/linux/GtkToolkit.h"
#include "support/FixtureBundle.h"
#include "support/LibraryMoveFixture.h"
#include "support/LibraryMoveTexts.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Phase = LibraryMoveView::Phase;

// Drives the library move window on a live GTK display over a real move session and a fixture
// library. SetUp builds the bundle, writes the library under Current, makes an Archive parent
// folder and creates the view. TearDown closes the move and waits for the session's owned work
// before it releases the view. Widgets are found by title, by tooltip or by type, and labels by
// their position in layout order. The tests check size and layout, a full move from the chooser
// through name edits, preview and completion, and that the close box ends the window without
// reopening. isShown treats a null widget as hidden.
bool isShown(GtkWidget* widget) {
  return widget != nullptr && gtk_widget_is_visible(widget);
}

class LibraryMoveViewGui : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(GtkScreen::open()) << "no display; the suite runs these under Xvfb";
    auto created = FixtureBundle::createWithPythonHelpers();
    ASSERT_TRUE(created) << created.error();
    // The bundle is stored only after creation succeeds, because the ASSERT above returns from
    // SetUp first.
    bundle.emplace(std::move(*created));
    auto written = writeFixtureLibrary(*bundle, bundle->root() + "/Current", 60, 32 * 1024);
    ASSERT_TRUE(written) << written.error();
    library = *written;
    parent = bundle->root() + "/Archive";
    // Archive is the parent the chooser will pick, so the move lands in Archive/moved.
    fs::create_directory(parent);

    toolkit = GtkScreen::toolkit();
    session = NativeLibraryMove::create(systemDispatch(), fixtureLaunch(*bundle));
    // The end callback records each reopen flag, so tests check both how often the window ended
    // and whether reopening was asked.
    view = LibraryMoveView::make(*toolkit, libraryMoveTexts(), session,
                                 [this](bool reopen) { ends.push_back(reopen); });
    native = gtkWindowOf(view->window());
  }
  void TearDown() override {
    // A move still open at the end is closed. The wait for owned work means the session's work is
    // finished before the view is released.
    if (view) {
      view->closeMove();
      GtkScreen::runUntil([this] { return session->ownedWorkFinished(); });
    }
    view.reset();
    GtkScreen::settle(50ms);
  }

  void showOnScreen() {
    view->showWindow();
    view->window().makeKeyAndOrderFront();
    // Geometry is trusted only once the window is viewable, then the loop settles.
    ASSERT_TRUE(GtkScreen::runUntil([this] { return GtkScreen::geometry(native).viewable; }));
    GtkScreen::settle(50ms);
  }
  GtkWidget* button(const char* title) const {
    return GtkScreen::buttonTitled(GTK_WIDGET(native), title);
  }
  GtkWidget* folderButton() const {
    auto found = GtkScreen::find(GTK_WIDGET(native), [](GtkWidget* widget) {
      // The tooltip string belongs to the caller and is freed after the comparison. Widgets that
      // are not buttons skip the lookup.
      gchar* tip = GTK_IS_BUTTON(widget) ? gtk_widget_get_tooltip_text(widget) : nullptr;
      const bool folder = tip != nullptr && std::string(tip) == "Choose folder...";
      g_free(tip);
      return folder;
    });
    // Null comes back unless exactly one button matches.
    return found.size() == 1 ? found[0] : nullptr;
  }
  // The window's own labels (not those inside buttons) in layout order: parent label, location,
  // name label, summary, keep original, status.
  std::vector<GtkWidget*> labels() const {
    return GtkScreen::find(GTK_WIDGET(native), [](GtkWidget* widget) {
      // Labels whose parent is a button are button titles and are left out.
      return GTK_IS_LABEL(widget) && !GTK_IS_BUTTON(gtk_widget_get_parent(widget));
    });
  }
  std::string labelText(std::size_t index) const {
    auto all = labels();
    // An index past the end reads as empty, so polling before layout simply compares false.
    return index < all.size() ? gtk_label_get_text(GTK_LABEL(all[index])) : "";
  }

  std::optional<FixtureBundle> bundle;
  FixtureLibrary library;
  std::string parent;
  std::unique_ptr<Toolkit> toolkit;
  std::shared_ptr<NativeLibraryMove> session;
  std::vector<bool> ends;
  std::shared_ptr<LibraryMoveView> view;
  GtkWindow* native = nullptr;
};

TEST_F(LibraryMoveViewGui, ShownAtTheOriginWithItsSizeAndLayout) {
  // Before showOnScreen the window is not viewable.
  EXPECT_FALSE(GtkScreen::geometry(native).viewable);
  showOnScreen();
  GtkScreen::Geometry geometry = GtkScreen::geometry(native);
  EXPECT_EQ(geometry.x, 0);
  EXPECT_EQ(geometry.y, 0);
  EXPECT_EQ(geometry.width, 680);
  EXPECT_EQ(geometry.height, 560);
  EXPECT_STREQ(gtk_window_get_title(native), "Move Library");
  EXPECT_FALSE(gtk_window_get_resizable(native));

  ASSERT_EQ(labels().size(), 6u);
  Rect first = GtkScreen::frameOf(labels()[0]);
  EXPECT_EQ(first.x, 24);
  EXPECT_EQ(first.y, 24);
  // labels()[3] is the summary, 110 high. labels()[5] is the status, 48 high and as wide as the
  // window less two 24-pixel margins, 680 - 48 = 632.
  EXPECT_EQ(GtkScreen::frameOf(labels()[3]).height, 110);
  EXPECT_EQ(GtkScreen::frameOf(labels()[5]).height, 48);
  EXPECT_EQ(GtkScreen::frameOf(labels()[5]).width, 680 - 48);
  Rect folder = GtkScreen::frameOf(folderButton());
  EXPECT_EQ(folder.width, 36);
  // The 36-wide folder button ends at the right margin, 680 - 24 = 656.
  EXPECT_EQ(folder.x + folder.width, 680 - 24);

  Rect close = GtkScreen::frameOf(button("Close"));
  Rect cancel = GtkScreen::frameOf(button("Cancel"));
  Rect review = GtkScreen::frameOf(button("Review move"));
  EXPECT_EQ(close.x, 24);
  EXPECT_EQ(close.y + close.height, 560 - 24);
  // Cancel sits 8 pixels right of Close.
  EXPECT_EQ(cancel.x, close.x + close.width + 8);
  EXPECT_EQ(review.x + review.width, 680 - 24);
  EXPECT_FALSE(gtk_widget_is_sensitive(button("Review move")));
  // Before a review, the move and discard buttons are hidden.
  EXPECT_FALSE(isShown(button("Move library")));
  EXPECT_FALSE(isShown(button("Discard earlier copy")));
}

TEST_F(LibraryMoveViewGui, MovesTheLibraryByPointerAndKeyboard) {
  showOnScreen();

  // The chooser runs as a modal sheet on the window.
  ASSERT_TRUE(GtkScreen::clickWhenReady(folderButton()));
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(GtkScreen::runUntil([&] {
    dialog = GtkScreen::openDialog();
    return dialog != nullptr && GtkScreen::geometry(GTK_WINDOW(dialog)).viewable;
  }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Choose folder...");
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), native);
  // While the chooser is open, the folder button is insensitive.
  EXPECT_FALSE(gtk_widget_is_sensitive(folderButton()));
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), parent.c_str());
  ASSERT_TRUE(GtkScreen::waitUntilChooserHolds(dialog, parent));
  ASSERT_TRUE(GtkScreen::clickWhenReady(GtkScreen::buttonTitled(dialog, "Open")));
  // labels()[1] is the location label, which shows the chosen parent.
  ASSERT_TRUE(GtkScreen::runUntil([&] { return labelText(1) == parent; }));
  EXPECT_TRUE(gtk_widget_is_sensitive(button("Review move")));

  // Each edit of the name is checked as it is typed: emptied, review waits; a name, it acts.
  GtkWidget* name = GtkScreen::find(GTK_WIDGET(native), [](GtkWidget* widget) {
                      return GTK_IS_ENTRY(widget);
                    }).at(0);
  ASSERT_TRUE(GtkScreen::clickWhenReady(name));
  GtkScreen::pressKey(XK_End);
  // Backspace is pressed once per character of "Harrowmint Library", which is 18 presses. The wait
  // below confirms that the entry really emptied.
  for (std::size_t i = 0; i < std::string("Harrowmint Library").size(); ++i)
    GtkScreen::pressKey(XK_BackSpace);
  // Comparing the first character with NUL tests for an empty entry.
  ASSERT_TRUE(GtkScreen::runUntil([&] { return gtk_entry_get_text(GTK_ENTRY(name))[0] == '\0'; }));
  EXPECT_FALSE(gtk_widget_is_sensitive(button("Review move")));
  for (unsigned key : {XK_m, XK_o, XK_v, XK_e, XK_d})
    GtkScreen::pressKey(key);
  ASSERT_TRUE(GtkScreen::runUntil(
      [&] { return std::string(gtk_entry_get_text(GTK_ENTRY(name))) == "moved"; }));
  EXPECT_TRUE(gtk_widget_is_sensitive(button("Review move")));

  ASSERT_TRUE(GtkScreen::clickWhenReady(button("Review move")));
  // Reaching preview waits on the session, so the wait allows 30 seconds.
  ASSERT_TRUE(GtkScreen::runUntil([&] { return view->phase() == Phase::preview; }, 30s));
  GtkScreen::settle(50ms);
  const std::string destination = parent + "/moved";
  // The backend shows the summary's line feeds as line separators, so its line limit holds for
  // the whole summary.
  EXPECT_EQ(labelText(3),
            "From: " + library.path + " \u2028To: " + destination + " \u2028Size: 2 MB");
  // The summary takes three lines, From, To and Size, each break being U+2028 after a space.
  EXPECT_EQ(GtkScreen::lineCount(labels()[3]), 3);
  ASSERT_TRUE(isShown(button("Move library")));
  // A button just shown has its place only once GTK has laid it out; a loaded machine lays out
  // late.
  ASSERT_TRUE(
      GtkScreen::runUntil([&] { return GtkScreen::frameOf(button("Move library")).width > 1; }));
  Rect confirm = GtkScreen::frameOf(button("Move library"));
  EXPECT_EQ(confirm.x + confirm.width, 680 - 24);
  // Review move is hidden once Move library takes its place.
  EXPECT_FALSE(isShown(button("Review move")));

  ASSERT_TRUE(GtkScreen::clickWhenReady(button("Move library")));
  // The move itself may run long, so the wait allows 60 seconds.
  ASSERT_TRUE(GtkScreen::runUntil([&] { return view->phase() == Phase::complete; }, 60s));
  GtkScreen::settle(50ms);
  EXPECT_EQ(labelText(5), libraryMoveTexts()["complete"]);
  EXPECT_FALSE(isShown(button("Cancel")));
  EXPECT_TRUE(fs::is_directory(destination));
  // The library path the bundle records must now be the destination.
  EXPECT_EQ(recordedLibrary(*bundle), destination);
  // Completion alone must not end the window; only the close does.
  EXPECT_TRUE(ends.empty());

  // Escape presses the close button: the window goes and the application may start again.
  GtkScreen::pressKey(XK_Escape);
  ASSERT_TRUE(GtkScreen::runUntil([&] { return !ends.empty(); }));
  // Closing after a completed move passes reopen true.
  EXPECT_EQ(ends, std::vector<bool>{true});
  EXPECT_TRUE(GtkScreen::runUntil([&] { return !GtkScreen::geometry(native).viewable; }));
  EXPECT_TRUE(session->ownedWorkFinished());
}

TEST_F(LibraryMoveViewGui, TheCloseBoxEndsTheWindowWithoutReopening) {
  showOnScreen();
  // The close box passes reopen false, unlike Escape after the completed move above.
  GtkScreen::pressCloseBox(native);
  ASSERT_TRUE(GtkScreen::runUntil([&] { return !ends.empty(); }));
  EXPECT_EQ(ends, std::vector<bool>{false});
  EXPECT_TRUE(GtkScreen::runUntil([&] { return !GtkScreen::geometry(native).viewable; }));
  EXPECT_EQ(view->phase(), Phase::closed);
}

} // namespace
} // namespace tb
