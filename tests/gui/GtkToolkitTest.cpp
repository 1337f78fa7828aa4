// The GTK backend's own rules, on real widgets: what later windows rely on beyond the first two.
#include "platform/linux/GtkToolkit.h"
#include "gui/GtkScreen.h"

#include <X11/keysym.h>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tb {
namespace {

// Each test gets a fresh toolkit on the production main queue; TearDown turns the loop for 50 ms
// so late events of one test are handled before the next begins.
class GtkToolkitGui : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(GtkScreen::open()) << "no display; the suite runs these under Xvfb";
    toolkit = GtkScreen::toolkit();
  }
  void TearDown() override { GtkScreen::settle(std::chrono::milliseconds(50)); }

  // Returns only after the server reports the window viewable and a short settle let GTK lay it
  // out, so frames read next are real allocations; a window that never shows records a failure but
  // is still returned.
  std::shared_ptr<Window> showWindow(std::shared_ptr<Stack> stack, Margins margins,
                                     Size size = {360, 220}) {
    // The default 360 by 220 content size is what the margin arithmetic in the tests subtracts
    // from.
    auto window = toolkit->makeWindow({.contentSize = size, .title = "Test"});
    window->setContent(std::move(stack), margins);
    window->show();
    window->makeKeyAndOrderFront();
    EXPECT_TRUE(
        GtkScreen::runUntil([&] { return GtkScreen::geometry(gtkWindowOf(*window)).viewable; }));
    GtkScreen::settle(std::chrono::milliseconds(50));
    return window;
  }

  std::unique_ptr<Toolkit> toolkit;
};

// A temporary folder with a real folder and a symbolic link to it.
class Folders {
public:
  Folders() {
    char pattern[] = "/tmp/tb-gui-XXXXXX";
    // mkdtemp fills in the X's in place and returns that buffer; root_ copies it before the array
    // goes out of scope.
    root_ = mkdtemp(pattern);
    std::filesystem::create_directory(root_ / "real");
    // link names real, so a chooser can be started at a path whose target is a different path.
    std::filesystem::create_directory_symlink(root_ / "real", root_ / "link");
  }
  // Removes the whole temporary root with both entries when the test ends, also after a failed
  // assertion.
  ~Folders() { std::filesystem::remove_all(root_); }
  std::string path(const char* name) const { return (root_ / name).string(); }

private:
  std::filesystem::path root_;
};

TEST_F(GtkToolkitGui, StacksPlaceRowsSpacersAndMargins) {
  auto stack = toolkit->makeStack(StackAxis::vertical, 10, StackAlignment::leading);
  auto heading = toolkit->makeLabel("Heading", {.wraps = false});
  stack->addArranged(heading);
  auto field = toolkit->makeTextField("name");
  stack->addArranged(field, Arrangement::fullWidth);
  stack->addArranged(toolkit->makeSpacer());
  auto row = toolkit->makeStack(StackAxis::horizontal, 8, StackAlignment::center);
  auto cancel = toolkit->makeButton("Cancel");
  auto confirm = toolkit->makeButton("Confirm");
  auto folder = toolkit->makeButton("");
  folder->setSymbol(Symbol::folder, "Choose folder");
  folder->setToolTip("Choose folder");
  folder->setFixedWidth(36);
  row->addArranged(cancel);
  row->addArranged(toolkit->makeSpacer());
  row->addArranged(folder);
  row->addArranged(confirm);
  stack->addArranged(row, Arrangement::fullWidth);
  auto window = showWindow(stack, {.leading = 28, .trailing = 20, .top = 24, .bottom = 16});

  EXPECT_EQ(heading->frame().x, 28);
  EXPECT_EQ(heading->frame().y, 24);
  EXPECT_EQ(field->frame().x, 28);
  // Full width spans the content minus both margins: 360 - 28 - 20 = 312.
  EXPECT_EQ(field->frame().width, 360 - 48);
  // The spacer takes the height, so the button row sits on the bottom margin; the row's spacer
  // takes its width, so the last button ends on the trailing margin.
  Rect cancelFrame = cancel->frame();
  Rect confirmFrame = confirm->frame();
  EXPECT_EQ(cancelFrame.x, 28);
  // The bottom margin puts the row's lower edge at 220 - 16 = 204.
  EXPECT_EQ(cancelFrame.y + cancelFrame.height, 220 - 16);
  EXPECT_EQ(confirmFrame.x + confirmFrame.width, 360 - 20);
  // The folder button ends one row spacing of 8 before Confirm, so the row's spacer took the slack
  // between Cancel and the folder button.
  EXPECT_EQ(folder->frame().x + folder->frame().width + 8, confirmFrame.x);

  GtkWidget* image = gtk_button_get_image(GTK_BUTTON(gtkWidgetOf(*folder)));
  ASSERT_NE(image, nullptr);
  // The symbol replaced the text: an image, no label, and the accessible name passed to setSymbol.
  EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(gtkWidgetOf(*folder))), nullptr);
  EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(gtkWidgetOf(*folder))),
               "Choose folder");
  gchar* tip = gtk_widget_get_tooltip_text(gtkWidgetOf(*folder));
  EXPECT_STREQ(tip, "Choose folder");
  g_free(tip);

  // Hidden views give up their place, once GTK has laid the window out again on a later turn of
  // the main loop.
  const double shownAt = field->frame().y;
  heading->setHidden(true);
  ASSERT_TRUE(GtkScreen::waitFor("the window to be laid out again",
                                 [&] { return field->frame().y != shownAt; }));
  EXPECT_EQ(field->frame().y, 24);
}

TEST_F(GtkToolkitGui, ALineLimitHoldsForTheWholeTextAcrossLineFeeds) {
  const std::string path = "/media/archive/Family_Collections/Scanned_Albums_and_Letters/"
                           "Grandparents_House/Attic_Boxes/Box_07_Correspondence_1950-1989";
  // Three paragraphs on two line feeds, two of them long paths that wrap over several lines each.
  const std::string text = "From: " + path + "\nTo: " + path + "/Library\nSize: 48.3 GB";
  auto stack = toolkit->makeStack(StackAxis::vertical, 10, StackAlignment::leading);
  auto limited = toolkit->makeLabel(
      text, {.font = Font::system(13), .maximumLines = 6, .truncation = Truncation::middle});
  // The fixed height must hold although the text would wrap to more lines than fit.
  limited->setFixedHeight(110);
  auto shortText = toolkit->makeLabel("First\nSecond", {.maximumLines = 6});
  stack->addArranged(limited, Arrangement::fullWidth);
  stack->addArranged(shortText, Arrangement::fullWidth);
  auto window =
      showWindow(stack, {.leading = 20, .trailing = 20, .top = 20, .bottom = 20}, {360, 260});

  // Each line feed would start a paragraph with a limit of its own; the six lines are the
  // label's, and the fixed height holds.
  EXPECT_EQ(GtkScreen::lineCount(gtkWidgetOf(*limited)), 6);
  // Ellipsized because the three paragraphs together need more than six lines.
  EXPECT_TRUE(GtkScreen::isEllipsized(gtkWidgetOf(*limited)));
  EXPECT_EQ(limited->frame().height, 110);
  // text() gives back the full text with its line feeds, not the shortened form shown.
  EXPECT_EQ(limited->text(), text);
  EXPECT_EQ(GtkScreen::lineCount(gtkWidgetOf(*shortText)), 2);
  // Two lines under a limit of six are shown whole.
  EXPECT_FALSE(GtkScreen::isEllipsized(gtkWidgetOf(*shortText)));
  shortText->setText("One\nTwo\nThree");
  // The loop is turned before the count is read so the new text has been laid out.
  GtkScreen::settle(std::chrono::milliseconds(50));
  EXPECT_EQ(GtkScreen::lineCount(gtkWidgetOf(*shortText)), 3);
  EXPECT_EQ(shortText->text(), "One\nTwo\nThree");
}

TEST_F(GtkToolkitGui, EscapePressesOnlyAnEnabledShownButton) {
  struct Case {
    const char* name;
    bool enabled;
    bool hidden;
    int pressed;
  };
  // Only the enabled, shown button answers Escape; the disabled and hidden cases expect no press.
  const Case cases[] = {
      {"enabled", true, false, 1}, {"disabled", false, false, 0}, {"hidden", true, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pressed = 0;
    auto stack = toolkit->makeStack(StackAxis::vertical, 10, StackAlignment::trailing);
    auto other = toolkit->makeButton("Other");
    stack->addArranged(other);
    auto close = toolkit->makeButton("Close");
    // Close, not Other, carries the Escape equivalent, so any press counted can only come from it.
    close->setEscapeKeyEquivalent();
    close->setAction([&pressed] { ++pressed; });
    close->setEnabled(c.enabled);
    close->setHidden(c.hidden);
    stack->addArranged(close);
    auto window = showWindow(
        stack, {.leading = 24, .trailing = 24, .top = 24, .bottom = 24, .bottomAtLeast = true});
    GtkScreen::pressKey(XK_Escape);
    // Waiting until Escape has been handled makes a count of zero mean no press, not a press still
    // in transit.
    ASSERT_TRUE(GtkScreen::waitUntilInputHandled());
    EXPECT_EQ(pressed, c.pressed);
    // Ordered out before the next case shows its own window.
    window->orderOut();
  }
}

TEST_F(GtkToolkitGui, InitialFocusGoesToTheFirstTextFieldElseNowhere) {
  struct Case {
    const char* name;
    bool withField;
    bool fieldEnabled;
  };
  const Case cases[] = {{"selectable label and button only", false, false},
                        {"enabled text field", true, true},
                        {"disabled text field", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stack = toolkit->makeStack(StackAxis::vertical, 10, StackAlignment::trailing);
    // A selectable label, which could take focus itself, and the cases still expect it not to.
    stack->addArranged(toolkit->makeLabel("TB-START-EXIT-M5231-L812-X1",
                                          {.font = Font::monospaced(11), .selectable = true}),
                       Arrangement::fullWidth);
    std::shared_ptr<TextField> field;
    if (c.withField) {
      field = toolkit->makeTextField("name");
      field->setEnabled(c.fieldEnabled);
      stack->addArranged(field, Arrangement::fullWidth);
    }
    stack->addArranged(toolkit->makeButton("Close"));
    auto window = showWindow(
        stack, {.leading = 24, .trailing = 24, .top = 24, .bottom = 24, .bottomAtLeast = true});
    // Read right after the window shows: the first enabled text field, else no focus at all,
    // neither the label nor the Close button.
    GtkWidget* focus = gtk_window_get_focus(gtkWindowOf(*window));
    if (c.withField && c.fieldEnabled)
      EXPECT_EQ(focus, gtkWidgetOf(*field));
    else
      EXPECT_EQ(focus, nullptr);
    window->orderOut();
  }
}

TEST_F(GtkToolkitGui, TextFieldReportsOnlyTheUsersEdits) {
  int changes = 0;
  int submits = 0;
  auto stack = toolkit->makeStack(StackAxis::vertical, 10, StackAlignment::leading);
  auto field = toolkit->makeTextField("start");
  field->setOnChange([&changes] { ++changes; });
  field->setOnSubmit([&submits] { ++submits; });
  field->setAccessibilityLabel("Library name");
  stack->addArranged(field, Arrangement::fullWidth);
  auto window = showWindow(
      stack, {.leading = 24, .trailing = 24, .top = 24, .bottom = 24, .bottomAtLeast = true});
  EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(gtkWidgetOf(*field))), "Library name");

  // A change made by the window itself is not reported as an edit.
  field->setText("set by the window");
  GtkScreen::settle(std::chrono::milliseconds(50));
  EXPECT_EQ(changes, 0);

  // The click focuses the field; End moves the cursor past the set text, so the typed x is
  // appended.
  GtkScreen::click(gtkWidgetOf(*field));
  GtkScreen::settle(std::chrono::milliseconds(50));
  GtkScreen::pressKey(XK_End);
  GtkScreen::pressKey(XK_x);
  // One change for one typed character, coming only from the typing.
  EXPECT_TRUE(GtkScreen::runUntil([&] { return changes == 1; }));
  EXPECT_EQ(field->text(), "set by the windowx");
  GtkScreen::pressKey(XK_Return);
  EXPECT_TRUE(GtkScreen::runUntil([&] { return submits == 1; }));

  // Once disabled the field ignores keys; waiting for the input to be handled and then settling
  // gives a stray change every chance to arrive before the counts are checked.
  field->setEnabled(false);
  GtkScreen::pressKey(XK_y);
  ASSERT_TRUE(GtkScreen::waitUntilInputHandled());
  GtkScreen::settle();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(field->text(), "set by the windowx");
}

TEST_F(GtkToolkitGui, FolderSheetChoosesOneFolderAsChosen) {
  Folders folders;
  int closeRequests = 0;
  auto stack = toolkit->makeStack(StackAxis::vertical, 10, StackAlignment::leading);
  stack->addArranged(toolkit->makeLabel("Folder", {}));
  auto window = showWindow(
      stack, {.leading = 24, .trailing = 24, .top = 24, .bottom = 24, .bottomAtLeast = true});
  // The handler only counts, so a close request that got through shows as a number instead of
  // closing the window.
  window->setCloseRequestHandler([&closeRequests] { ++closeRequests; });

  std::vector<std::optional<std::string>> answers;
  auto sheet = window->beginFolderSheet(
      {.title = "Library location", .prompt = "Choose", .startingFolder = folders.path("link")},
      [&answers](std::optional<std::string> uri) { answers.push_back(std::move(uri)); });
  ASSERT_NE(sheet, nullptr);
  // A second sheet is refused while the first is open.
  EXPECT_EQ(window->beginFolderSheet({.title = "Second"}, [](auto) {}), nullptr);

  GtkWidget* dialog = nullptr;
  // The dialog is looked up again on each turn, since it may be listed before the server shows it.
  ASSERT_TRUE(GtkScreen::runUntil([&] {
    dialog = GtkScreen::openDialog();
    return dialog != nullptr && GtkScreen::geometry(GTK_WINDOW(dialog)).viewable;
  }));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // One folder at a time, with no button to make new folders.
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
  EXPECT_FALSE(gtk_file_chooser_get_create_folders(chooser));
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  // Modal and transient for the window that started it.
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), gtkWindowOf(*window));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Library location");

  // The sheet holds the window: its close box does nothing meanwhile.
  GtkScreen::pressCloseBox(gtkWindowOf(*window));
  // Waiting for the close-box message to be handled, then settling, makes a count of zero mean it
  // was ignored rather than late.
  ASSERT_TRUE(GtkScreen::waitUntilInputHandled());
  GtkScreen::settle();
  EXPECT_EQ(closeRequests, 0);

  // The sheet opens where it was told once the chooser has looked the folder up.
  ASSERT_TRUE(GtkScreen::waitUntilChooserHolds(dialog, folders.path("link")));
  // Choose would act on the earlier folder until the chooser holds the link's path, hence the wait
  // above.
  GtkWidget* choose = GtkScreen::buttonTitled(dialog, "Choose");
  ASSERT_NE(choose, nullptr);
  GtkScreen::click(choose);
  ASSERT_TRUE(GtkScreen::runUntil([&] { return !answers.empty(); }));
  // Exactly one answer for one click.
  ASSERT_EQ(answers.size(), 1u);
  // The folder as chosen: the link is not resolved to the folder it names.
  EXPECT_EQ(answers[0], "file://" + folders.path("link"));
  // Answering also hid the dialog.
  EXPECT_FALSE(GtkScreen::geometry(GTK_WINDOW(dialog)).viewable);

  GtkScreen::pressCloseBox(gtkWindowOf(*window));
  // With the sheet over, the close box reaches the window's handler again.
  EXPECT_TRUE(GtkScreen::runUntil([&] { return closeRequests == 1; }));
}

TEST_F(GtkToolkitGui, FolderSheetAnswersOnlyItsOwner) {
  struct Case {
    const char* name;
    std::function<void(std::shared_ptr<FolderSheet>&)> owner;
    bool answered;
  };
  // Escape is the dialog's own cancel and is answered with nullopt; a cancel or release by the
  // owner is not answered at all.
  const Case cases[] = {
      {"Escape cancels", [](std::shared_ptr<FolderSheet>&) { GtkScreen::pressKey(XK_Escape); },
       true},
      {"owner cancels", [](std::shared_ptr<FolderSheet>& sheet) { sheet->cancel(); }, false},
      {"owner lets go", [](std::shared_ptr<FolderSheet>& sheet) { sheet.reset(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stack = toolkit->makeStack(StackAxis::vertical, 10, StackAlignment::leading);
    stack->addArranged(toolkit->makeLabel("Folder", {}));
    auto window = showWindow(
        stack, {.leading = 24, .trailing = 24, .top = 24, .bottom = 24, .bottomAtLeast = true});
    std::vector<std::optional<std::string>> answers;
    auto sheet =
        window->beginFolderSheet({.title = "Choose"}, [&answers](std::optional<std::string> uri) {
          answers.push_back(std::move(uri));
        });
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(GtkScreen::runUntil([&] {
      dialog = GtkScreen::openDialog();
      return dialog != nullptr && GtkScreen::geometry(GTK_WINDOW(dialog)).viewable;
    }));
    // Held so the dialog is still alive to be asked and sent a response after the sheet has let it
    // go.
    g_object_ref(dialog);
    c.owner(sheet);
    EXPECT_TRUE(
        GtkScreen::runUntil([&] { return !GtkScreen::geometry(GTK_WINDOW(dialog)).viewable; }));
    // A late answer from the dialog reaches nobody once the owner gave it up.
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    GtkScreen::settle();
    EXPECT_EQ(answers.size(), c.answered ? 1u : 0u);
    if (c.answered) {
      EXPECT_EQ(answers[0], std::nullopt);
    }
    g_object_unref(dialog);
    // A new sheet may open once the last has ended.
    auto next = window->beginFolderSheet({.title = "Again"}, [](auto) {});
    EXPECT_NE(next, nullptr);
    next.reset();
    window->orderOut();
  }
}

TEST_F(GtkToolkitGui, ModalAlertShowsItsTextsUntilDismissed) {
  std::string title;
  std::string message;
  bool clicked = false;
  // The alert runs its own loop; the main queue still runs inside it.
  std::function<void()> answer = [&] {
    // Re-posts itself every 20 ms until the alert is listed and viewable on the server.
    GtkWidget* dialog = GtkScreen::openDialog();
    if (dialog == nullptr || !GtkScreen::geometry(GTK_WINDOW(dialog)).viewable) {
      // answer captures itself by reference; the posted copy can use it because the variable lives
      // until the test ends.
      GtkScreen::mainQueue().postAfter(std::chrono::milliseconds(20), answer);
      return;
    }
    GValue text = G_VALUE_INIT;
    g_value_init(&text, G_TYPE_STRING);
    // One string GValue serves both properties; title is copied out before the second get replaces
    // its contents.
    g_object_get_property(G_OBJECT(dialog), "text", &text);
    title = g_value_get_string(&text);
    g_object_get_property(G_OBJECT(dialog), "secondary-text", &text);
    message = g_value_get_string(&text);
    g_value_unset(&text);
    GtkWidget* button = GtkScreen::buttonTitled(dialog, "Close");
    if (button != nullptr) {
      clicked = true;
      // The click on Close is what lets runModalAlert return; clicked records that it was sent.
      GtkScreen::click(button);
    }
  };
  GtkScreen::mainQueue().post(answer);
  toolkit->runModalAlert(
      {.title = "Harrowmint", .message = "Harrowmint could not continue.", .button = "Close"});
  EXPECT_TRUE(clicked);
  EXPECT_EQ(title, "Harrowmint");
  EXPECT_EQ(message, "Harrowmint could not continue.");
  // No dialog stays visible once the alert has returned.
  EXPECT_EQ(GtkScreen::openDialog(), nullptr);
}

TEST_F(GtkToolkitGui, ProgressBarShowsItsValueOnlyWhileAnimating) {
  auto stack = toolkit->makeStack(StackAxis::vertical, 10, StackAlignment::leading);
  auto bar = toolkit->makeProgressIndicator(ProgressStyle::bar);
  stack->addArranged(bar, Arrangement::fullWidth);
  auto window = showWindow(
      stack, {.leading = 24, .trailing = 24, .top = 24, .bottom = 24, .bottomAtLeast = true});
  GtkWidget* native = gtkWidgetOf(*bar);
  // Before animating the bar is transparent yet keeps its place; startAnimation makes it opaque.
  EXPECT_EQ(gtk_widget_get_opacity(native), 0);
  bar->startAnimation();
  EXPECT_EQ(gtk_widget_get_opacity(native), 1);
  bar->setIndeterminate(false);
  bar->setValue(37);
  // A value of 37 reads back as the fraction 0.37.
  EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(native)), 0.37);
  bar->setIndeterminate(true);
  GtkScreen::settle();
  bar->stopAnimation();
  // Stopping hides the bar only by opacity, so GTK still counts it visible; setHidden is what
  // takes it away.
  EXPECT_EQ(gtk_widget_get_opacity(native), 0);
  EXPECT_TRUE(gtk_widget_get_visible(native));
  bar->setHidden(true);
  EXPECT_FALSE(gtk_widget_get_visible(native));
}

} // namespace
} // namespace tb
