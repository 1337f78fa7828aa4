#pragma once

// Real windows on a real X server (Xvfb in the suite). Input goes through the server as a user's
// would: pointer clicks and key presses by the XTEST extension, the close box as the window
// manager's WM_DELETE_WINDOW message. The tests that use it share one screen, so CTest runs them
// one at a time.

#include "platform/Dispatch.h"
#include "platform/Ui.h"

#include <chrono>
#include <functional>
#include <gtk/gtk.h>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tb {

class GtkScreen {
public:
  // Initialises GTK on the calling thread; false when there is no display.
  static bool open();

  // The production main queue on GTK's GLib context.
  static MainQueue& mainQueue();
  static std::unique_ptr<Toolkit> toolkit();

  // Runs the main loop until `done` answers true or `limit` has passed; answers `done()`.
  static bool runUntil(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(5));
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

  static void click(GtkWidget* widget);
  // Clicks `widget` once it is on screen and takes input: a button shown a moment ago may not have
  // its place yet. False when it never did (the click is made all the same).
  static bool clickWhenReady(GtkWidget* widget);
  static void pressKey(unsigned keysym);
  // Presses the keys in order and releases them in reverse, as for Ctrl+Q: {XK_Control_L, XK_q}.
  static void pressKeys(std::initializer_list<unsigned> keysyms);
  static void pressCloseBox(GtkWindow* window);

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
