// The first-run windows on GTK: shown where and as large as they should be, laid out as built, and
// closed by their button, by Escape and by the close box with exactly one report.
#include "firstrun/FirstRunNotice.h"
#include "firstrun/FirstRunProgress.h"
#include "gui/GtkScreen.h"
#include "platform/linux/GtkToolkit.h"
#include "shell/start/ReleaseBuildConfiguration.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace tb {
namespace {

SetupCopy setupCopy() {
  // Unwraps the result of SetupCopy::make without a check, so the release copy must build.
  return *SetupCopy::make(ReleaseBuildConfiguration::setupCopy());
}

ApplicationFailureReference serverExited() {
  // One fixed reference, reused by NoticeLayout to compare against the text the detail label
  // shows.
  return ApplicationFailureReference(ApplicationLaunchFailure::serverExited(), 5231, 1, 812);
}

enum class Kind { progress, notice, noticeWithReference };
enum class ClosePath { button, escape, closeBox };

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

// One window under test, with what the owner does to it.
struct Subject {
  // Type-erased owner of the progress or notice controller. The window pointer below points into
  // it, so it stays valid only while the controller lives.
  std::shared_ptr<void> controller;
  Window* window = nullptr;
  GtkWindow* gtkWindow = nullptr;
  // The content size the controller declares for this kind. ShownAtTheOriginWithTheirSize compares
  // the real geometry against it.
  Size size;
  // Calls the controller's own showWindow, the way the owner shows it.
  std::function<void()> showWindow;
};

// An empty message selects the copy's default unavailable text; only notices use it.
Subject make(Kind kind, Toolkit& toolkit, std::function<void()> onClose,
             const std::string& message = "") {
  Subject subject;
  SetupCopy copy = setupCopy();
  if (kind == Kind::progress) {
    auto progress = FirstRunProgress::make(toolkit, copy, std::move(onClose));
    subject.window = &progress->window();
    // Captures a weak reference so the Subject does not keep the controller alive. That lets
    // OwnerReleasesTheWindowFromOnClose see the controller expire once its onClose drops the
    // strong one.
    subject.showWindow = [progress = std::weak_ptr(progress)] { progress.lock()->showWindow(); };
    subject.size = FirstRunProgress::contentSize;
    subject.controller = progress;
  } else {
    std::optional<ApplicationFailureReference> reference;
    if (kind == Kind::noticeWithReference)
      reference = serverExited();
    auto notice = FirstRunNotice::make(toolkit, copy["title"],
                                       message.empty() ? copy["application_unavailable"] : message,
                                       copy["close"], reference, std::move(onClose));
    subject.window = &notice->window();
    subject.showWindow = [notice = std::weak_ptr(notice)] { notice.lock()->showWindow(); };
    // A notice with a reference has an extra detail label, so it declares a separate content size.
    subject.size =
        reference ? FirstRunNotice::contentSizeWithReference : FirstRunNotice::contentSize;
    subject.controller = notice;
  }
  subject.gtkWindow = gtkWindowOf(*subject.window);
  return subject;
}

// The owner shows a window: show, then key and front.
bool showOnScreen(Subject& subject) {
  subject.showWindow();
  subject.window->makeKeyAndOrderFront();
  // Returns false if the window does not become viewable within runUntil's wait.
  return GtkScreen::runUntil([&] { return GtkScreen::geometry(subject.gtkWindow).viewable; });
}

void close(Subject& subject, ClosePath path) {
  switch (path) {
  case ClosePath::button:
    GtkScreen::click(GtkScreen::buttonTitled(GTK_WIDGET(subject.gtkWindow), "Close"));
    break;
  case ClosePath::escape:
    GtkScreen::pressKey(XK_Escape);
    break;
  case ClosePath::closeBox:
    GtkScreen::pressCloseBox(subject.gtkWindow);
    break;
  }
}

// Text labels of a window, not those inside its buttons.
std::vector<GtkWidget*> contentLabels(GtkWindow* window) {
  return GtkScreen::find(GTK_WIDGET(window), [](GtkWidget* widget) {
    // A button's title is a label whose parent is the button. Skipping those keeps "Close" out of
    // the counts the layout tests assert.
    return GTK_IS_LABEL(widget) && !GTK_IS_BUTTON(gtk_widget_get_parent(widget));
  });
}

struct RenderedFont {
  std::string family;
  double pixels = 0;
};

// The font the label's first run of text was really drawn with.
RenderedFont renderedFont(GtkWidget* label) {
  // Takes the first run of the label's layout, the first stretch of text shaped with one font.
  PangoLayoutIter* iter = pango_layout_get_iter(gtk_label_get_layout(GTK_LABEL(label)));
  PangoLayoutRun* run = pango_layout_iter_get_run_readonly(iter);
  RenderedFont rendered;
  // A label with no text has no run, which leaves family empty and pixels 0.
  if (run != nullptr) {
    // Asks for an absolute size so the value is in device pixels rather than points. Pango stores
    // it scaled, so 13 × PANGO_SCALE divides back to 13.
    PangoFontDescription* description =
        pango_font_describe_with_absolute_size(run->item->analysis.font);
    rendered.family = pango_font_description_get_family(description);
    rendered.pixels =
        static_cast<double>(pango_font_description_get_size(description)) / PANGO_SCALE;
    pango_font_description_free(description);
  }
  pango_layout_iter_free(iter);
  return rendered;
}

class FirstRunWindowsGui : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(GtkScreen::open()) << "no display; the suite runs these under Xvfb";
    toolkit = GtkScreen::toolkit();
  }
  // Lets pending X and GTK events drain between tests, so windows left from one test don't disturb
  // the next.
  void TearDown() override { GtkScreen::settle(std::chrono::milliseconds(50)); }
  std::unique_ptr<Toolkit> toolkit;
};

TEST_F(FirstRunWindowsGui, ShownAtTheOriginWithTheirSize) {
  for (Kind kind : {Kind::progress, Kind::notice, Kind::noticeWithReference}) {
    SCOPED_TRACE(name(kind));
    Subject subject = make(kind, *toolkit, [] {});
    // A freshly made window must not be on screen until the owner shows it.
    EXPECT_FALSE(GtkScreen::geometry(subject.gtkWindow).viewable);
    ASSERT_TRUE(showOnScreen(subject));
    GtkScreen::settle(std::chrono::milliseconds(50));
    GtkScreen::Geometry geometry = GtkScreen::geometry(subject.gtkWindow);
    EXPECT_EQ(geometry.x, 0);
    EXPECT_EQ(geometry.y, 0);
    EXPECT_EQ(geometry.width, subject.size.width);
    EXPECT_EQ(geometry.height, subject.size.height);
    EXPECT_STREQ(gtk_window_get_title(subject.gtkWindow), "Harrowmint");
    EXPECT_FALSE(gtk_window_get_resizable(subject.gtkWindow));
    subject.window->orderOut();
    // orderOut hides the window; the wait confirms the X server sees it unmapped.
    EXPECT_TRUE(
        GtkScreen::runUntil([&] { return !GtkScreen::geometry(subject.gtkWindow).viewable; }));
  }
}

TEST_F(FirstRunWindowsGui, EachClosePathReportsOnceAndTheWindowStays) {
  for (Kind kind : {Kind::progress, Kind::notice, Kind::noticeWithReference}) {
    for (ClosePath path : {ClosePath::button, ClosePath::escape, ClosePath::closeBox}) {
      SCOPED_TRACE(std::string(name(kind)) + ", " + name(path));
      // Counted by the onClose handler; each close path must raise it to exactly 1.
      int closed = 0;
      Subject subject = make(kind, *toolkit, [&closed] { ++closed; });
      ASSERT_TRUE(showOnScreen(subject));
      GtkScreen::settle(std::chrono::milliseconds(50));

      close(subject, path);
      EXPECT_TRUE(GtkScreen::runUntil([&] { return closed > 0; }));
      EXPECT_TRUE(
          GtkScreen::runUntil([&] { return !GtkScreen::geometry(subject.gtkWindow).viewable; }));
      // Settles before counting, so a second report queued by the same close path would show up
      // here.
      GtkScreen::settle();
      EXPECT_EQ(closed, 1);
      // Ordered out, never closed: the owner can show the very window again.
      EXPECT_FALSE(gtk_widget_in_destruction(GTK_WIDGET(subject.gtkWindow)));
      ASSERT_TRUE(showOnScreen(subject));
      GtkScreen::settle(std::chrono::milliseconds(50));
      // Tries every close path on the reshown window. The count staying at 1 and the window
      // staying viewable show that after its first report a window ignores further closes.
      for (ClosePath again : {ClosePath::button, ClosePath::escape, ClosePath::closeBox})
        close(subject, again);
      GtkScreen::settle();
      EXPECT_EQ(closed, 1);
      EXPECT_TRUE(GtkScreen::geometry(subject.gtkWindow).viewable);
      subject.window->orderOut();
      GtkScreen::settle(std::chrono::milliseconds(50));
    }
  }
}

TEST_F(FirstRunWindowsGui, OwnerReleasesTheWindowFromOnClose) {
  for (ClosePath path : {ClosePath::button, ClosePath::escape, ClosePath::closeBox}) {
    SCOPED_TRACE(name(path));
    // Held in a shared_ptr so the onClose lambda, captured by reference, reaches the Subject that
    // make's result is assigned into.
    auto subject = std::make_shared<Subject>();
    int closed = 0;
    *subject = make(Kind::noticeWithReference, *toolkit, [&subject, &closed] {
      ++closed;
      // Drops the only strong reference to the controller from inside its own close handler.
      subject->controller.reset();
    });
    // Observes the controller without keeping it alive; expiry proves onClose released it.
    std::weak_ptr<void> controller = subject->controller;
    GtkWidget* native = GTK_WIDGET(subject->gtkWindow);
    // An extra GObject reference keeps the widget's memory valid, so its destruction state can
    // still be queried after GTK destroys it. It is released at the end of the loop.
    g_object_ref(native);
    ASSERT_TRUE(showOnScreen(*subject));
    GtkScreen::settle(std::chrono::milliseconds(50));
    close(*subject, path);
    EXPECT_TRUE(GtkScreen::runUntil([&] { return controller.expired(); }));
    // The released window is destroyed later, from the main queue, not inside its own handler.
    EXPECT_TRUE(GtkScreen::runUntil(
        [&] { return gtk_widget_in_destruction(native) || !gtk_widget_get_visible(native); }));
    GtkScreen::settle();
    EXPECT_EQ(closed, 1);
    g_object_unref(native);
  }
}

TEST_F(FirstRunWindowsGui, ProgressLayout) {
  Subject subject = make(Kind::progress, *toolkit, [] {});
  ASSERT_TRUE(showOnScreen(subject));
  GtkScreen::settle(std::chrono::milliseconds(50));
  GtkWidget* root = GTK_WIDGET(subject.gtkWindow);

  auto spinners = GtkScreen::find(root, [](GtkWidget* widget) { return GTK_IS_SPINNER(widget); });
  ASSERT_EQ(spinners.size(), 1u);
  Rect spinner = GtkScreen::frameOf(spinners[0]);
  // A 24-pixel left margin, then a 16×16 spinner.
  EXPECT_EQ(spinner.x, 24);
  EXPECT_EQ(spinner.width, 16);
  EXPECT_EQ(spinner.height, 16);
  gboolean active = FALSE;
  g_object_get(spinners[0], "active", &active, nullptr);
  EXPECT_TRUE(active);
  EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(spinners[0])),
               "Loading, this may take a few moments.");

  auto labels = contentLabels(subject.gtkWindow);
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(labels[0])), "Loading, this may take a few moments.");
  // The progress text is drawn at 13 pixels.
  EXPECT_EQ(renderedFont(labels[0]).pixels, 13);
  Rect label = GtkScreen::frameOf(labels[0]);
  // Margin 24 + spinner 16 + gap 12 puts the label at x = 52.
  EXPECT_EQ(label.x, 24 + 16 + 12);
  // The label's right edge sits at the 420-pixel content width minus the 24 margin, at 396.
  EXPECT_EQ(label.x + label.width, 420 - 24);
  // The spinner sits on the label's vertical centre.
  EXPECT_NEAR(spinner.y + spinner.height / 2, label.y + label.height / 2, 1);

  Rect close = GtkScreen::frameOf(GtkScreen::buttonTitled(root, "Close"));
  EXPECT_EQ(close.x + close.width, 420 - 24);
  // The button sits at least 24 below the label and ends at least 24 above the 170-pixel content
  // height.
  EXPECT_GE(close.y, label.y + label.height + 24);
  EXPECT_LE(close.y + close.height, 170 - 24);
}

TEST_F(FirstRunWindowsGui, NoticeLayout) {
  Subject subject = make(Kind::noticeWithReference, *toolkit, [] {});
  ASSERT_TRUE(showOnScreen(subject));
  GtkScreen::settle(std::chrono::milliseconds(50));
  GtkWidget* root = GTK_WIDGET(subject.gtkWindow);

  auto labels = contentLabels(subject.gtkWindow);
  ASSERT_EQ(labels.size(), 2u);
  Rect message = GtkScreen::frameOf(labels[0]);
  EXPECT_EQ(message.x, 24);
  EXPECT_EQ(message.y, 24);
  // 520 − 2 × 24 = 472: the message spans the content width inside both margins.
  EXPECT_EQ(message.width, 520 - 48);
  EXPECT_FALSE(GtkScreen::isEllipsized(labels[0]));

  Rect detail = GtkScreen::frameOf(labels[1]);
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(labels[1])), serverExited().text().c_str());
  // The reference text is selectable, so it can be copied.
  EXPECT_TRUE(gtk_label_get_selectable(GTK_LABEL(labels[1])));
  EXPECT_EQ(detail.x, 24);
  EXPECT_EQ(detail.width, 520 - 48);
  // The detail starts 20 pixels below the message.
  EXPECT_EQ(detail.y, message.y + message.height + 20);
  RenderedFont font = renderedFont(labels[1]);
  // The detail is drawn in a monospace family at 11 pixels.
  EXPECT_NE(font.family.find("Mono"), std::string::npos) << font.family;
  EXPECT_EQ(font.pixels, 11);

  Rect close = GtkScreen::frameOf(GtkScreen::buttonTitled(root, "Close"));
  EXPECT_EQ(close.x + close.width, 520 - 24);
  // The button follows the detail after the same 20-pixel gap.
  EXPECT_EQ(close.y, detail.y + detail.height + 20);
  EXPECT_LE(close.y + close.height, 250 - 24);
}

TEST_F(FirstRunWindowsGui, LongTextsAreCutToTheirLines) {
  // Two hundred "support " words plus "end" makes 1,603 characters, far past any line limit.
  std::string longText;
  for (int word = 0; word < 200; ++word)
    longText += "support ";
  longText += "end";

  CopyValues values = ReleaseBuildConfiguration::setupCopy();
  // The progress text gets only the first 500 characters.
  values.at("opening") = longText.substr(0, 500);
  auto progress = FirstRunProgress::make(*toolkit, *SetupCopy::make(values), [] {});
  auto notice =
      FirstRunNotice::make(*toolkit, "Harrowmint", longText, "Close", serverExited(), [] {});
  for (auto* window : {&progress->window(), &notice->window()}) {
    // Shown through the Window itself rather than the controller's showWindow.
    window->show();
    ASSERT_TRUE(GtkScreen::runUntil(
        [window] { return GtkScreen::geometry(gtkWindowOf(*window)).viewable; }));
  }
  GtkScreen::settle(std::chrono::milliseconds(50));

  auto progressLabels = contentLabels(gtkWindowOf(progress->window()));
  ASSERT_EQ(progressLabels.size(), 1u);
  // The progress label is cut to 3 lines and ellipsized.
  EXPECT_EQ(GtkScreen::lineCount(progressLabels[0]), 3);
  EXPECT_TRUE(GtkScreen::isEllipsized(progressLabels[0]));

  auto noticeLabels = contentLabels(gtkWindowOf(notice->window()));
  ASSERT_EQ(noticeLabels.size(), 2u);
  // The notice message is cut to 6 lines and ellipsized.
  EXPECT_EQ(GtkScreen::lineCount(noticeLabels[0]), 6);
  EXPECT_TRUE(GtkScreen::isEllipsized(noticeLabels[0]));
  // Replacing the reference rewrites the detail label in place. The expected text below is the one
  // this reference produces.
  notice->updateFailureReference(ApplicationFailureReference(
      ApplicationLaunchFailure::display(
          ApplicationDisplayFailure::marker(true, false, ApplicationScriptFailure::syntax, 12)),
      20004));
  GtkScreen::settle(std::chrono::milliseconds(50));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(noticeLabels[1])),
               "TB-START-DISPLAY-MARKER-C1-R0-SYNTAX-N12-M20004");
  // Sets the long text on the detail label directly, to check its own 2-line limit.
  gtk_label_set_text(GTK_LABEL(noticeLabels[1]), longText.c_str());
  GtkScreen::settle(std::chrono::milliseconds(50));
  EXPECT_EQ(GtkScreen::lineCount(noticeLabels[1]), 2);

  // Long texts never widen a window, and never push its button out of it: a window grows only
  // as far as its content needs at the line limits.
  for (auto* window : {&progress->window(), &notice->window()}) {
    GtkWindow* native = gtkWindowOf(*window);
    // The window's declared content size. The real width must match it, while the height may only
    // grow to fit the cut texts.
    Size size = window->contentSize();
    GtkScreen::Geometry geometry = GtkScreen::geometry(native);
    EXPECT_EQ(geometry.width, size.width);
    EXPECT_GE(geometry.height, size.height);
    Rect close = GtkScreen::frameOf(GtkScreen::buttonTitled(GTK_WIDGET(native), "Close"));
    // The Close button must still end 24 pixels inside the bottom edge.
    EXPECT_LE(close.y + close.height, geometry.height - 24);
  }
}

} // namespace
} // namespace tb
