// The library setup window on GTK: where and how large it is shown, its layout, and the road a
// user takes through it by pointer and keyboard: the folder chooser, the review, the preview, the
// creation and the close.
#include "firstrun/LibrarySetupView.h"
#include "gui/GtkScreen.h"
#include "platform/linux/GtkToolkit.h"
#include "shell/start/ReleaseBuildConfiguration.h"
#include "support/FakeSetupSession.h"

#include <X11/keysym.h>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace tb {
namespace {

using Phase = LibrarySetupView::Phase;

// Dereferences the result of SetupCopy::make without checking it, so every test here depends on
// the release build's setup copy being accepted.
SetupCopy setupCopy() {
  return *SetupCopy::make(ReleaseBuildConfiguration::setupCopy());
}

// A real folder to choose, removed afterwards.
class TemporaryFolder {
public:
  // mkdtemp fills in the XXXXXX of the local pattern buffer and creates that folder. An Archive
  // folder is made inside it so the chooser has an existing parent to select.
  TemporaryFolder() {
    char pattern[] = "/tmp/tb-setup-gui-XXXXXX";
    path_ = mkdtemp(pattern);
    std::filesystem::create_directory(path_ / "Archive");
  }
  // remove_all also takes whatever the view created beneath the folder, such as a library made
  // there.
  ~TemporaryFolder() { std::filesystem::remove_all(path_); }
  // Joins `name` onto the temporary folder, so path("Archive") gives the Archive folder made by
  // the constructor.
  std::string path(const char* name) const { return (path_ / name).string(); }

private:
  std::filesystem::path path_;
};

// The window's own labels, in layout order (not those inside buttons): heading, location label,
// location, name label, destination label, destination, status.
struct SetupLabels {
  // The labels are kept in the order GtkScreen::find returns them. Indices 1, 3 and 4 are the
  // captions of the location, name and destination and are not kept. When the count is not seven,
  // the failure is recorded and all four pointers stay null, which textOf and isShown treat as
  // empty and hidden.
  explicit SetupLabels(GtkWindow* window) {
    auto labels = GtkScreen::find(GTK_WIDGET(window), [](GtkWidget* widget) {
      return GTK_IS_LABEL(widget) && !GTK_IS_BUTTON(gtk_widget_get_parent(widget));
    });
    // EXPECT rather than ASSERT, because a gtest ASSERT cannot leave a constructor.
    EXPECT_EQ(labels.size(), 7u);
    if (labels.size() == 7) {
      heading = labels[0];
      location = labels[2];
      destination = labels[5];
      status = labels[6];
    }
  }
  GtkWidget* heading = nullptr;
  GtkWidget* location = nullptr;
  GtkWidget* destination = nullptr;
  GtkWidget* status = nullptr;
};

// A null label reads as the empty string, so a label SetupLabels could not find fails the
// comparison instead of crashing.
std::string textOf(GtkWidget* label) {
  return label != nullptr ? gtk_label_get_text(GTK_LABEL(label)) : "";
}

bool isShown(GtkWidget* widget) {
  return widget != nullptr && gtk_widget_is_visible(widget);
}

class LibrarySetupViewGui : public testing::Test {
protected:
  // The view gets the fake session and an end callback that only counts calls. The native window
  // is fetched before anything is shown, so a test can first check that it is not yet viewable.
  void SetUp() override {
    ASSERT_TRUE(GtkScreen::open()) << "no display; the suite runs these under Xvfb";
    toolkit = GtkScreen::toolkit();
    view = LibrarySetupView::make(*toolkit, GtkScreen::mainQueue(), setupCopy(), session,
                                  [this] { ++ends; });
    native = gtkWindowOf(view->window());
  }
  // The view is released first, and the loop then runs briefly so GTK finishes destroying its
  // widgets before the next test opens a window.
  void TearDown() override {
    view.reset();
    GtkScreen::settle(std::chrono::milliseconds(50));
  }

  // The owner shows the window: show, then key and front.
  void showOnScreen() {
    // Order matters: showWindow first, then key and front. The wait is for the X server to report
    // the window viewable, and the extra 50 ms lets GTK lay it out before frames are read.
    view->showWindow();
    view->window().makeKeyAndOrderFront();
    ASSERT_TRUE(GtkScreen::runUntil([this] { return GtkScreen::geometry(native).viewable; }));
    GtkScreen::settle(std::chrono::milliseconds(50));
  }
  // Searches only the setup window, not the chooser dialog. Returns null when no button has that
  // title, which isShown treats as hidden.
  GtkWidget* button(const char* title) const {
    return GtkScreen::buttonTitled(GTK_WIDGET(native), title);
  }

  std::unique_ptr<Toolkit> toolkit;
  // The view holds the fake session too. Its chooses, confirms and log lists record, in order,
  // what the view asked of it.
  std::shared_ptr<FakeSetupSession> session = std::make_shared<FakeSetupSession>();
  // Counts calls of the end callback: 0 while the window must stay open, 1 once it has closed.
  int ends = 0;
  std::shared_ptr<LibrarySetupView> view;
  GtkWindow* native = nullptr;
};

// Sizes are checked against the 620 by 480 window: 28 pixel side margins and a 24 pixel margin
// above the buttons' bottom edge.
TEST_F(LibrarySetupViewGui, ShownAtTheOriginWithItsSizeAndLayout) {
  EXPECT_FALSE(GtkScreen::geometry(native).viewable);
  showOnScreen();
  GtkScreen::Geometry geometry = GtkScreen::geometry(native);
  EXPECT_EQ(geometry.x, 0);
  EXPECT_EQ(geometry.y, 0);
  EXPECT_EQ(geometry.width, 620);
  EXPECT_EQ(geometry.height, 480);
  EXPECT_STREQ(gtk_window_get_title(native), "Harrowmint");
  EXPECT_FALSE(gtk_window_get_resizable(native));

  SetupLabels labels(native);
  Rect heading = GtkScreen::frameOf(labels.heading);
  EXPECT_EQ(heading.x, 28);
  EXPECT_EQ(heading.y, 24);
  for (GtkWidget* field : {labels.location, labels.destination}) {
    Rect frame = GtkScreen::frameOf(field);
    EXPECT_EQ(frame.x, 28);
    // 620 - 56 = 564, the width left between the two 28 pixel side margins.
    EXPECT_EQ(frame.width, 620 - 56);
    EXPECT_EQ(frame.height, 48);
  }
  EXPECT_EQ(textOf(labels.location), "No location selected");
  Rect cancel = GtkScreen::frameOf(button("Cancel"));
  Rect review = GtkScreen::frameOf(button("Review location"));
  EXPECT_EQ(cancel.x, 28);
  // The bottom edge of Cancel must sit at 456, 24 pixels above the window's bottom.
  EXPECT_EQ(cancel.y + cancel.height, 480 - 24);
  EXPECT_EQ(review.x + review.width, 620 - 28);
  EXPECT_EQ(review.y, cancel.y);
  // Before any location is chosen, Review is present but insensitive, and Create is not shown at
  // all.
  EXPECT_FALSE(gtk_widget_is_sensitive(button("Review location")));
  EXPECT_FALSE(isShown(button("Create library")));
}

TEST_F(LibrarySetupViewGui, ChooseReviewCreateAndCloseByPointerAndKeyboard) {
  TemporaryFolder folders;
  const std::string parent = folders.path("Archive");
  showOnScreen();
  SetupLabels labels(native);

  // The chooser runs as a modal sheet; the window's close box waits for it.
  GtkScreen::click(button("Choose folder..."));
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(GtkScreen::runUntil([&] {
    dialog = GtkScreen::openDialog();
    return dialog != nullptr && GtkScreen::geometry(GTK_WINDOW(dialog)).viewable;
  }));
  EXPECT_EQ(view->phase(), Phase::picking);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Library location");
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), native);
  // Choose folder is insensitive while the chooser is open, so a second chooser cannot be started.
  EXPECT_FALSE(gtk_widget_is_sensitive(button("Choose folder...")));
  // The close box is pressed while the chooser is open. After the press is handled and the loop
  // settles, ends must still be 0.
  GtkScreen::pressCloseBox(native);
  ASSERT_TRUE(GtkScreen::waitUntilInputHandled());
  GtkScreen::settle();
  EXPECT_EQ(ends, 0);

  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), parent.c_str());
  // Choose is clicked only after the chooser reports holding `parent`, so the view receives that
  // folder and not the chooser's starting one.
  ASSERT_TRUE(GtkScreen::waitUntilChooserHolds(dialog, parent));
  GtkWidget* choose = GtkScreen::buttonTitled(dialog, "Choose");
  ASSERT_NE(choose, nullptr);
  GtkScreen::click(choose);
  // The location label shows the plain path, while selectedParent holds the file URL built from
  // it.
  ASSERT_TRUE(GtkScreen::runUntil([&] { return view->phase() == Phase::editing; }));
  EXPECT_EQ(textOf(labels.location), parent);
  EXPECT_EQ(view->selectedParent(), Url::fileWithPath(parent));

  // Return in the name field reviews, as the button does.
  GtkWidget* nameField = GtkScreen::find(GTK_WIDGET(native), [](GtkWidget* widget) {
                           return GTK_IS_ENTRY(widget);
                         }).at(0);
  GtkScreen::click(nameField);
  GtkScreen::settle(std::chrono::milliseconds(50));
  GtkScreen::pressKey(XK_Return);
  // Return causes exactly one choose on the fake session, with the chosen parent and the default
  // library name.
  ASSERT_TRUE(GtkScreen::runUntil([&] { return session->chooses.size() == 1; }));
  EXPECT_EQ(session->chooses[0].parent, Url::fileWithPath(parent));
  EXPECT_EQ(session->chooses[0].name, "Harrowmint Library");
  GtkScreen::settle(std::chrono::milliseconds(50));
  EXPECT_EQ(textOf(labels.status), "Checking location...");

  // answerPreview returns the preview it handed the view. It is kept to check that confirm later
  // receives that same preview.
  auto preview = session->answerPreview(parent + "/Harrowmint Library");
  ASSERT_TRUE(GtkScreen::runUntil([&] { return view->phase() == Phase::preview; }));
  GtkScreen::settle(std::chrono::milliseconds(50));
  EXPECT_EQ(textOf(labels.destination), parent + "/Harrowmint Library");
  ASSERT_TRUE(isShown(button("Create library")));
  // A button shown again gets its place when GTK lays the window out, on a later frame.
  ASSERT_TRUE(GtkScreen::waitFor("the window to be laid out again", [&] {
    return GtkScreen::frameOf(button("Create library")).width > 0;
  }));
  Rect create = GtkScreen::frameOf(button("Create library"));
  // Create's right edge is 592 (620 - 28), the same edge Review uses.
  EXPECT_EQ(create.x + create.width, 620 - 28);

  GtkScreen::click(button("Create library"));
  ASSERT_TRUE(GtkScreen::runUntil([&] { return session->confirms.size() == 1; }));
  EXPECT_EQ(session->confirms[0].preview, preview);
  GtkScreen::settle(std::chrono::milliseconds(50));
  EXPECT_EQ(textOf(labels.status), "Creating library...");
  // Neither the close box nor Escape ends the window while the library is created: both are
  // handled before the check, and before the creation is answered, after which either would.
  GtkScreen::pressCloseBox(native);
  GtkScreen::pressKey(XK_Escape);
  ASSERT_TRUE(GtkScreen::waitUntilInputHandled());
  GtkScreen::settle();
  EXPECT_EQ(ends, 0);
  EXPECT_EQ(view->phase(), Phase::creating);

  // An empty answer completes the creation, and the phase moves on to complete.
  session->answerConfirm({});
  ASSERT_TRUE(GtkScreen::runUntil([&] { return view->phase() == Phase::complete; }));
  GtkScreen::settle(std::chrono::milliseconds(50));
  EXPECT_EQ(textOf(labels.status), "Library created.");
  EXPECT_EQ(textOf(labels.destination), parent + "/Harrowmint Library");
  ASSERT_NE(button("Close"), nullptr);
  EXPECT_FALSE(isShown(button("Review location")));

  // Once creation is complete, Escape ends the window: the callback runs once and the window is
  // unmapped.
  GtkScreen::pressKey(XK_Escape);
  ASSERT_TRUE(GtkScreen::runUntil([&] { return ends == 1; }));
  EXPECT_TRUE(GtkScreen::runUntil([&] { return !GtkScreen::geometry(native).viewable; }));
  GtkScreen::settle();
  EXPECT_EQ(ends, 1);
  // The log holds exactly one choose and one confirm. No cancel follows a completed creation.
  EXPECT_EQ(session->log, (std::vector<std::string>{"choose " + Url::fileWithPath(parent).string() +
                                                        " Harrowmint Library",
                                                    "confirm " + parent + "/Harrowmint Library"}));
}

TEST_F(LibrarySetupViewGui, LongPathsKeepToThreeLinesInsideTheWindow) {
  const std::string parent =
      "/media/harrowmint/Photo_Archive_2026/Family_Collections/Scanned_Albums_and_Letters/"
      "Grandparents_House/Attic_Boxes/Box_07_Correspondence_1950-1989/Sorted_by_Sender/"
      "Letters_from_Abroad/Second_Pass_After_Cataloguing/Ready_for_Import";
  // The view's actions are called directly, bypassing the chooser. selected takes the file URL's
  // string form.
  showOnScreen();
  view->beginSelection();
  view->selected(Url::fileWithPath(parent).string());
  view->reviewLocation();
  session->answerPreview(parent + "/Harrowmint Library");
  ASSERT_TRUE(GtkScreen::runUntil([&] { return view->phase() == Phase::preview; }));
  GtkScreen::settle();

  SetupLabels labels(native);
  for (GtkWidget* field : {labels.location, labels.destination}) {
    // Each path label keeps to three lines and 48 pixels however long the path is, so the window
    // stays 620 by 480 and Create stays 24 pixels above the bottom.
    EXPECT_EQ(GtkScreen::lineCount(field), 3);
    EXPECT_TRUE(GtkScreen::isEllipsized(field));
    EXPECT_EQ(GtkScreen::frameOf(field).height, 48);
    // The ends of the path stay; its middle gives way.
    EXPECT_EQ(gtk_label_get_ellipsize(GTK_LABEL(field)), PANGO_ELLIPSIZE_MIDDLE);
  }
  GtkScreen::Geometry geometry = GtkScreen::geometry(native);
  EXPECT_EQ(geometry.width, 620);
  EXPECT_EQ(geometry.height, 480);
  Rect create = GtkScreen::frameOf(button("Create library"));
  EXPECT_EQ(create.y + create.height, 480 - 24);

  // Closing from the preview cancels the session.
  GtkScreen::click(button("Cancel"));
  ASSERT_TRUE(GtkScreen::runUntil([&] { return ends == 1; }));
  EXPECT_EQ(session->log.back(), "cancel");
}

} // namespace
} // namespace tb
