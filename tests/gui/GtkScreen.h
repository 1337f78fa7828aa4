#pragma once

// Real windows on a real X server (Xvfb in the suite). Input goes through the server as a user's
// would: pointer clicks and key presses by the XTEST extension, the close box as the window
// manager's WM_DELETE_WINDOW message. The tests that use it share one screen, so CTest runs them
// one at a time.

#include "platform/Dispatch.h"
#include "platform/Ui.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tb {

class GtkScreen {
public:
  // The longest any wait of a passing test could take on a loaded machine.
  static constexpr std::chrono::seconds patience{30};

  // Initialises GTK on the calling thread; false when there is no display. A display that does
  // not answer at once is tried again for a while. Nothing below touches GDK until this answered
  // true.
  static bool open();
  // Why open() answered false.
  static std::string openFailure();

  // The production main queue on GTK's GLib context.
  static MainQueue& mainQueue();
  static std::unique_ptr<Toolkit> toolkit();

  // Runs the main loop until `done` answers true or `limit` has passed; answers `done()`.
  static bool runUntil(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = patience);
  // runUntil, failing with what it waited for.
  static testing::AssertionResult waitFor(const std::string& what,
                                          const std::function<bool()>& done,
                                          std::chrono::milliseconds limit = patience);
  // Runs the main loop for a while, so late events of a step would have arrived.
  static void settle(std::chrono::milliseconds time = std::chrono::milliseconds(200));

  struct Geometry {
    bool viewable = false;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
  };
  // What the X server says of the window: mapped and viewable, and where on the screen.
  static Geometry geometry(GtkWindow* window);

  // Whether the widget shows now: mapped, given its place, and its window (a window, a dialog,
  // the popup of a menu) viewable as the X server sees it.
  static bool onScreen(GtkWidget* widget);
  // On screen and sensitive.
  static bool clickable(GtkWidget* widget);
  // Clicks `widget` once it is clickable: a button shown a moment ago may not have its place yet,
  // and a menu's item is only there once its menu is up. When it never gets there (or there is
  // no widget) the test fails with what was waited for and nothing is clicked.
  static bool click(GtkWidget* widget, std::chrono::milliseconds limit = patience);
  static bool clickWhenReady(GtkWidget* widget) { return click(widget); }
  static void pressKey(unsigned keysym);
  // Presses the keys in order and releases them in reverse, as for Ctrl+Q: {XK_Control_L, XK_q}.
  static void pressKeys(std::initializer_list<unsigned> keysyms);
  static void pressCloseBox(GtkWindow* window);
  // Waits until GTK has handled every event the X server sent before this call, such as the
  // input above, whose handlers have then run; what they only started may still be under way.
  static testing::AssertionResult waitUntilInputHandled(std::chrono::milliseconds limit = patience);

  // A file chooser takes a folder or file given to it only once it has looked it up, and the
  // answer comes through the main loop, late on a loaded machine; until then its buttons act on
  // what it held before. Waits until the chooser would answer with `path`: its folder, the file
  // selected in it, or, in a save dialog, the name typed there in its folder.
  static testing::AssertionResult waitUntilChooserHolds(GtkWidget* chooser, const std::string& path,
                                                        std::chrono::milliseconds limit = patience);

  // Widgets of a window, depth first.
  static std::vector<GtkWidget*> descendants(GtkWidget* root);
  template <class Test> static std::vector<GtkWidget*> find(GtkWidget* root, Test test) {
    std::vector<GtkWidget*> found;
    for (GtkWidget* widget : descendants(root))
      if (test(widget))
        found.push_back(widget);
    return found;
  }
  static GtkWidget* buttonTitled(GtkWidget* root, const std::string& title);
  // The dialog (a folder chooser, an alert) visible now, if any.
  static GtkWidget* openDialog();
  // The widget's place in its window's content area.
  static Rect frameOf(GtkWidget* widget);
  // Lines the label shows now, and whether it cut its text.
  static int lineCount(GtkWidget* label);
  static bool isEllipsized(GtkWidget* label);
};

} // namespace tb
