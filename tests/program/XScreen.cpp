/*
 * Drives and watches an X server through two Xlib connections: one queries the window tree, reads
 * titles, and sends XTEST keys, clicks and focus changes; the other only receives the root
 * window's SubstructureNotify events. windows() lists the root's viewable children that are not
 * override-redirect. find, waitFor, waitGone, above and cover are built on windows() and poll it
 * every 100 or 300 milliseconds. mappedWidths drains the watcher's queued events, keeping in
 * created_ the last width seen for each window, and reports that width when the window is mapped.
 */
#include "program/XScreen.h"

#include "support/DisplayConnection.h"

#include <X11/Xlib.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <algorithm>
#include <thread>

namespace tb {
namespace {

// Asks for up to 1024 32-bit units of _NET_WM_NAME as UTF8_STRING, so a longer title is cut at
// 4096 bytes. A window without the property, or with it under another type, gives an empty title.
std::string titleOf(Display* display, Window window) {
  const Atom name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, name, 0, 1024, False, utf8, &type, &format, &count,
                         &remaining, &data) == Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr)
    XFree(data);
  return title;
}

// Windows that vanish while they are looked at raise errors that mean nothing here.
int ignoreErrors(Display*, XErrorEvent*) {
  return 0;
}

} // namespace

XScreen::XScreen() {
  // With a null name, Xlib takes the server from $DISPLAY.
  open(nullptr);
}

XScreen::XScreen(const std::string& display, const std::string& cookie) {
  // XSetAuthorization takes non-const pointers, hence the static array and the copy of the cookie;
  // sizeof minus one leaves out the terminator, giving the 18 bytes of the name.
  static char scheme[] = "MIT-MAGIC-COOKIE-1";
  std::string data = cookie;
  XSetAuthorization(scheme, static_cast<int>(sizeof scheme - 1), data.data(),
                    static_cast<int>(data.size()));
  // The authorization set above applies to both connections that open() makes.
  open(display.c_str());
  // Later connections read $XAUTHORITY again.
  XSetAuthorization(nullptr, 0, nullptr, 0);
}

void XScreen::open(const char* display) {
  display_ = openDisplayWithin(std::chrono::seconds(30), display);
  // The listening connection is only tried once the first one has opened.
  watcher_ = display_ != nullptr ? openDisplayWithin(std::chrono::seconds(30), display) : nullptr;
  if (display_ == nullptr || watcher_ == nullptr)
    return;
  // The handler is process-wide, so it covers both connections and every call below.
  XSetErrorHandler(ignoreErrors);
  XSelectInput(watcher_, DefaultRootWindow(watcher_), SubstructureNotifyMask);
  // Syncing makes the server register the event selection before the constructor returns, so
  // windows created afterwards reach mappedWidths.
  XSync(watcher_, False);
}

XScreen::~XScreen() {
  if (watcher_ != nullptr)
    XCloseDisplay(watcher_);
  if (display_ != nullptr)
    XCloseDisplay(display_);
}

void XScreen::pause(std::chrono::milliseconds time) {
  std::this_thread::sleep_for(time);
}

std::vector<ScreenWindow> XScreen::windows() {
  std::vector<ScreenWindow> found;
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // XQueryTree lists the children bottom of the stack first; both windows() and above() depend on
  // that order.
  if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count))
    return found;
  for (unsigned int index = 0; index < count; ++index) {
    XWindowAttributes attributes{};
    // A window that vanished makes this call fail (its error is swallowed by ignoreErrors), and
    // the window is skipped.
    if (!XGetWindowAttributes(display_, children[index], &attributes) ||
        attributes.map_state != IsViewable || attributes.override_redirect)
      continue;
    found.push_back({children[index], titleOf(display_, children[index]), attributes.x,
                     attributes.y, attributes.width, attributes.height});
  }
  if (children != nullptr)
    XFree(children);
  return found;
}

std::optional<ScreenWindow> XScreen::find(const std::string& title, int width) {
  // Returns the lowest matching window in the stack, as windows() lists them bottom first.
  for (const ScreenWindow& window : windows())
    if (window.title == title && (width == 0 || window.width == width))
      return window;
  return std::nullopt;
}

std::optional<ScreenWindow> XScreen::waitFor(const std::string& title, int width,
                                             std::chrono::seconds limit,
                                             const std::function<bool()>& alive) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The window is checked before `alive`, so a window that appeared just as its program ended
    // still counts. An empty `alive` is never asked.
    if (auto window = find(title, width))
      return window;
    if ((alive && !alive()) || std::chrono::steady_clock::now() >= until)
      return std::nullopt;
    pause(std::chrono::milliseconds(100));
  }
}

bool XScreen::waitGone(const std::string& title, int width, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Returns true at once when no such window is viewable.
  while (find(title, width)) {
    if (std::chrono::steady_clock::now() >= until)
      return false;
    pause(std::chrono::milliseconds(100));
  }
  return true;
}

bool XScreen::above(Window upper, Window lower) {
  std::optional<std::size_t> upperPlace;
  std::optional<std::size_t> lowerPlace;
  const auto stack = windows();
  for (std::size_t place = 0; place < stack.size(); ++place) {
    if (stack[place].id == upper)
      upperPlace = place;
    if (stack[place].id == lower)
      lowerPlace = place;
  }
  // A higher index lies higher in the stack. The result is false when either window is not a
  // viewable top-level window.
  return upperPlace && lowerPlace && *upperPlace > *lowerPlace;
}

Window XScreen::inputFocus() {
  Window focused = 0;
  int revert = 0;
  XGetInputFocus(display_, &focused, &revert);
  return focused;
}

void XScreen::focus(Window window) {
  XRaiseWindow(display_, window);
  XSetInputFocus(display_, window, RevertToParent, CurrentTime);
  XSync(display_, False);
  // The pause gives the program time to handle the raise and the focus change.
  pause(std::chrono::milliseconds(300));
}

void XScreen::press(std::initializer_list<unsigned> keysyms) {
  // For {XK_Control_L, XK_q}: Control goes down, then q; q comes up, then Control.
  for (unsigned keysym : keysyms)
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, keysym), True, CurrentTime);
  for (auto keysym = std::rbegin(keysyms); keysym != std::rend(keysyms); ++keysym)
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, *keysym), False, CurrentTime);
  XSync(display_, False);
  pause(std::chrono::milliseconds(150));
}

void XScreen::type(const std::string& text) {
  for (char character : text) {
    // Printable ASCII characters are their own keysyms.
    const auto keysym = static_cast<KeySym>(static_cast<unsigned char>(character));
    const KeyCode code = XKeysymToKeycode(display_, keysym);
    // If the key's unshifted symbol in group 0 is the character itself, the key is pressed alone.
    // For 'A', the key's unshifted symbol is 'a', so Shift is held with it.
    if (XkbKeycodeToKeysym(display_, code, 0, 0) == keysym)
      press({static_cast<unsigned>(keysym)});
    else
      press({XK_Shift_L, static_cast<unsigned>(keysym)});
  }
}

void XScreen::click(Window window, int x, int y) {
  int rootX = 0;
  int rootY = 0;
  Window child = 0;
  // XTEST motion takes root coordinates, so the window-relative point is translated first.
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), x, y, &rootX, &rootY,
                        &child);
  XTestFakeMotionEvent(display_, DefaultScreen(display_), rootX, rootY, CurrentTime);
  XSync(display_, False);
  // The pause lets the pointer move be handled before the button goes down at the new place.
  pause(std::chrono::milliseconds(100));
  XTestFakeButtonEvent(display_, 1, True, CurrentTime);
  XTestFakeButtonEvent(display_, 1, False, CurrentTime);
  XSync(display_, False);
  pause(std::chrono::milliseconds(150));
}

std::optional<Window> XScreen::cover(Window over, std::chrono::seconds limit) {
  const int screen = DefaultScreen(display_);
  Window window =
      XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0,
                          DisplayWidth(display_, screen), DisplayHeight(display_, screen), 0, 0, 0);
  XStoreName(display_, window, "cover");
  XMapRaised(display_, window);
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The window is raised on each round, because the program may have raised its own window over
    // it since the last one.
    XRaiseWindow(display_, window);
    XSync(display_, False);
    pause(std::chrono::milliseconds(300));
    // Above twice in a row: the program's own raise, if one was still coming, has come.
    if (above(window, over)) {
      pause(std::chrono::milliseconds(300));
      if (above(window, over))
        return window;
    }
    if (std::chrono::steady_clock::now() >= until)
      return std::nullopt;
  }
}

std::vector<int> XScreen::mappedWidths() {
  std::vector<int> widths;
  // XPending does not block, so only events that have already arrived are read.
  while (XPending(watcher_) > 0) {
    XEvent event;
    XNextEvent(watcher_, &event);
    // The size at creation, updated until the window is mapped.
    auto known = [this](Window window) {
      return std::ranges::find(created_, window, &std::pair<Window, int>::first);
    };
    if (event.type == CreateNotify) {
      // The X server hands a new client the ids of one that has gone: a program started again
      // may create a window under the id of one of its predecessor's, whose size is stale.
      if (auto entry = known(event.xcreatewindow.window); entry != created_.end())
        entry->second = event.xcreatewindow.width;
      else
        created_.emplace_back(event.xcreatewindow.window, event.xcreatewindow.width);
    } else if (event.type == ConfigureNotify) {
      // Width changes are only tracked for windows whose creation was seen; entries in created_
      // are never removed.
      if (auto entry = known(event.xconfigure.window); entry != created_.end())
        entry->second = event.xconfigure.width;
    } else if (event.type == MapNotify && !event.xmap.override_redirect) {
      // Override-redirect maps are skipped, and only the root's children are reported, because
      // events were selected on the root alone.
      if (auto entry = known(event.xmap.window); entry != created_.end())
        widths.push_back(entry->second);
    }
  }
  return widths;
}

} // namespace tb
