#pragma once

// The X server as a user of another program sees it: the top-level windows on screen, keys and
// pointer clicks through the XTEST extension, and a record of every window mapped since the watch
// began. There is no window manager on the suite's server, so top-level windows are the root
// window's children and the keyboard goes to the window given the input focus.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

// Xlib's own header defines macros (None, Bool) that clash with other headers; its window
// identifiers are unsigned longs.
struct _XDisplay;

namespace tb {

using Window = unsigned long;

struct ScreenWindow {
  Window id = 0;
  std::string title;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

class XScreen {
public:
  // The suite's X server, from $DISPLAY and $XAUTHORITY.
  XScreen();
  // The X server of `display` (":N"), admitting holders of the MIT-MAGIC-COOKIE-1 `cookie`.
  XScreen(const std::string& display, const std::string& cookie);
  ~XScreen();
  XScreen(const XScreen&) = delete;
  XScreen& operator=(const XScreen&) = delete;

  bool opened() const { return display_ != nullptr; }

  // Viewable top-level windows, bottom of the stack first.
  std::vector<ScreenWindow> windows();
  // The viewable window titled `title` whose width is `width` (any width when 0).
  std::optional<ScreenWindow> find(const std::string& title, int width = 0);
  // Waits up to `limit` for find(); stops early once `alive` answers false.
  std::optional<ScreenWindow> waitFor(const std::string& title, int width,
                                      std::chrono::seconds limit,
                                      const std::function<bool()>& alive = {});
  // Waits up to `limit` until no such window is viewable.
  bool waitGone(const std::string& title, int width, std::chrono::seconds limit);
  // Whether `upper` lies above `lower` in the stacking order.
  bool above(Window upper, Window lower);
  Window inputFocus();

  // Raises the window and gives it the keyboard.
  void focus(Window window);
  // Presses the keys in order and releases them in reverse, as for Ctrl+Q: {XK_Control_L, XK_q}.
  void press(std::initializer_list<unsigned> keysyms);
  // Types printable ASCII text, with Shift where a character needs it.
  void type(const std::string& text);
  // A click of the first button at (x, y) of the window.
  void click(Window window, int x, int y);

  // A plain window of the test's own over the whole screen, raised until it stands above `over`:
  // a program that is still settling may raise its own window once more. None when it never
  // stays above within `limit`.
  std::optional<Window> cover(Window over, std::chrono::seconds limit = std::chrono::seconds(30));

  // The widths of the top-level windows mapped since the last call (or since the screen was
  // opened), in order.
  std::vector<int> mappedWidths();

private:
  void open(const char* display);
  void pause(std::chrono::milliseconds time);

  _XDisplay* display_ = nullptr;
  // A second connection that only listens, so the events of the first do not mix with its own.
  _XDisplay* watcher_ = nullptr;
  std::vector<std::pair<Window, int>> created_;
};

} // namespace tb
