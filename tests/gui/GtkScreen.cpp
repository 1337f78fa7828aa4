/*
 * Runs GTK tests against a live X server. One lazily built opening probes the display, initialises
 * GTK and keeps the reason for any failure, and the waiting and clicking helpers check it before
 * touching GDK. Waits turn the default GLib main context on the calling thread against a
 * steady-clock deadline, so posted work and X events are handled while they poll. Input is
 * injected through XTEST and flushed without waiting, and visibility is asked of the server after
 * XSync rather than read from GTK's flags.
 */
#include "gui/GtkScreen.h"

#include "platform/linux/GtkToolkit.h"
#include "support/DisplayConnection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <cstdlib>
#include <gdk/gdkx.h>
#include <iterator>

namespace tb {
namespace {

struct Opening {
  bool opened = false;
  std::string failure;
};

const Opening& opening() {
  // A function-local static filled by an immediately invoked lambda, so the probe and
  // gtk_init_check run at most once per process; every later caller reads the same outcome, a
  // failure included, without trying again.
  static const Opening result = [] {
    Opening opening;
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') {
      opening.failure = "no display: DISPLAY is not set (the suite runs these under Xvfb)";
      return opening;
    }
    // GDK is touched only once the server has taken a connection. That connection stays open
    // until GDK has its own: the server resets when its last client leaves (the test before this
    // one, or the probe itself) and refuses connections while it does.
    Display* probe = openDisplayWithin(GtkScreen::patience);
    // A null probe means the server took no connection within patience; GTK stays uninitialised,
    // and with patience at 30 the reason ends "within 30 s".
    if (probe == nullptr) {
      opening.failure = "no display: " + std::string(name) + " took no connection within " +
                        std::to_string(GtkScreen::patience.count()) + " s";
      return opening;
    }
    const bool initialised = gtk_init_check(nullptr, nullptr);
    XCloseDisplay(probe);
    if (!initialised) {
      opening.failure =
          "GTK could not open the display " + std::string(name) + ", which had taken a connection";
      return opening;
    }
    // The first call marks this thread as the main thread.
    systemDispatch();
    opening.opened = true;
    return opening;
  }();
  return result;
}

// GDK's own Xlib connection, so XTEST input, XSync and property changes travel on the connection
// GTK reads its events from; valid only once open() answered true.
Display* xDisplay() {
  return GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
}

// Depth-first pre-order: the widget, then each child's subtree in container order;
// gtk_container_forall also reaches internal children that gtk_container_foreach skips.
void collect(GtkWidget* widget, std::vector<GtkWidget*>& into) {
  into.push_back(widget);
  if (GTK_IS_CONTAINER(widget))
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer list) {
          collect(child, *static_cast<std::vector<GtkWidget*>*>(list));
        },
        &into);
}

// A window never shown, whose property changes the server reports as events: each behind every
// event the server sent before it, and GTK handles its events in order.
struct InputMark {
  GtkWidget* window = nullptr;
  Atom property = None;
  // sent counts marks written and handled counts their notifications; both only grow, so a wait
  // compares handled with >= against its own mark.
  unsigned long sent = 0;
  unsigned long handled = 0;
};

// Counts only new-value notifications of the mark's atom, ignoring deletions and other properties;
// FALSE lets other handlers still see the event.
gboolean markHandled(GtkWidget*, GdkEventProperty* event, gpointer data) {
  auto* mark = static_cast<InputMark*>(data);
  if (gdk_x11_atom_to_xatom(event->atom) == mark->property &&
      event->state == GDK_PROPERTY_NEW_VALUE)
    ++mark->handled;
  return FALSE;
}

InputMark& inputMark() {
  static InputMark mark;
  if (mark.window == nullptr) {
    mark.window = gtk_window_new(GTK_WINDOW_POPUP);
    // The mask is added before realizing, so the X window is created already selecting property
    // changes; realizing gives it an X window without ever mapping it.
    gtk_widget_add_events(mark.window, GDK_PROPERTY_CHANGE_MASK);
    gtk_widget_realize(mark.window);
    mark.property = XInternAtom(xDisplay(), "TB_INPUT_MARK", False);
    g_signal_connect(mark.window, "property-notify-event", G_CALLBACK(&markHandled), &mark);
  }
  return mark;
}

// What the chooser would answer with now: a path, or nothing.
std::string heldBy(GtkFileChooser* chooser) {
  // A new string or null comes back; it is copied and freed, and null becomes an empty string, so
  // a chooser holding nothing matches only an empty path.
  gchar* filename = gtk_file_chooser_get_filename(chooser);
  std::string held = filename != nullptr ? filename : "";
  g_free(filename);
  return held;
}

} // namespace

// The widget as a failure names it: its type and the text it shows, if any.
std::string describe(GtkWidget* widget) {
  // Starts from the GType name and appends any label in quotes: a button labelled Create library
  // gives GtkButton "Create library". A button without label text falls back to a label child of a
  // bin.
  std::string text = G_OBJECT_TYPE_NAME(widget);
  const char* label = nullptr;
  if (GTK_IS_BUTTON(widget))
    label = gtk_button_get_label(GTK_BUTTON(widget));
  if (label == nullptr && GTK_IS_BIN(widget)) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
    if (child != nullptr && GTK_IS_LABEL(child))
      label = gtk_label_get_text(GTK_LABEL(child));
  }
  if (label != nullptr)
    text += " \"" + std::string(label) + "\"";
  return text;
}

bool GtkScreen::open() {
  return opening().opened;
}

std::string GtkScreen::openFailure() {
  return opening().failure;
}

MainQueue& GtkScreen::mainQueue() {
  return systemDispatch().mainQueue();
}

std::unique_ptr<Toolkit> GtkScreen::toolkit() {
  return makeGtkToolkit(mainQueue());
}

bool GtkScreen::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  if (!open())
    return false;
  // Each turn runs at most one non-blocking iteration and sleeps 1 ms when nothing was dispatched,
  // so an idle wait does not spin. At the deadline done() is asked once more, so a condition met
  // by the last iteration still counts; a zero limit answers done() without iterating.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return done();
    if (!g_main_context_iteration(nullptr, FALSE))
      g_usleep(1000);
  }
  return true;
}

testing::AssertionResult GtkScreen::waitFor(const std::string& what,
                                            const std::function<bool()>& done,
                                            std::chrono::milliseconds limit) {
  if (!open())
    return testing::AssertionFailure() << "cannot wait for " << what << ": " << openFailure();
  if (runUntil(done, limit))
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << "waited " << limit.count() << " ms for " << what;
}

void GtkScreen::settle(std::chrono::milliseconds time) {
  if (!open())
    return;
  // XSync makes the server process every request so far and queue its events first; the predicate
  // never turns true, so the loop always runs the full time.
  XSync(xDisplay(), False);
  runUntil([] { return false; }, time);
}

GtkScreen::Geometry GtkScreen::geometry(GtkWindow* window) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  if (native == nullptr)
    return {};
  Display* display = xDisplay();
  ::Window xid = GDK_WINDOW_XID(native);
  // Waits for the server, so a map or move requested just before shows in the attributes read
  // next.
  XSync(display, False);
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, xid, &attributes) == 0)
    return {};
  Geometry geometry;
  geometry.viewable = attributes.map_state == IsViewable;
  ::Window child = 0;
  XTranslateCoordinates(display, xid, attributes.root, 0, 0, &geometry.x, &geometry.y, &child);
  geometry.width = attributes.width;
  geometry.height = attributes.height;
  return geometry;
}

bool GtkScreen::onScreen(GtkWidget* widget) {
  if (widget == nullptr || !open())
    return false;
  GtkAllocation allocation;
  gtk_widget_get_allocation(widget, &allocation);
  GdkWindow* native = gtk_widget_get_window(widget);
  // A width or height of 1 or less counts as not yet given a place, even when GTK already calls
  // the widget mapped.
  if (!gtk_widget_get_mapped(widget) || allocation.width <= 1 || allocation.height <= 1 ||
      native == nullptr)
    return false;
  // Asked of the server itself: GTK calls a window mapped once it has asked for the map.
  GdkDisplay* gdkDisplay = gdk_display_get_default();
  // The toplevel may be gone before the query reaches the server; the trap absorbs that X error,
  // XGetWindowAttributes answers 0 and the widget counts as not on screen.
  gdk_x11_display_error_trap_push(gdkDisplay);
  Display* display = xDisplay();
  XSync(display, False);
  XWindowAttributes attributes{};
  // Asked of the toplevel of the widget's GdkWindow, so a menu item is judged by its menu's popup
  // window.
  const bool viewable =
      XGetWindowAttributes(display, GDK_WINDOW_XID(gdk_window_get_toplevel(native)), &attributes) !=
          0 &&
      attributes.map_state == IsViewable;
  gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
  return viewable;
}

bool GtkScreen::clickable(GtkWidget* widget) {
  return onScreen(widget) && gtk_widget_is_sensitive(widget);
}

bool GtkScreen::click(GtkWidget* widget, std::chrono::milliseconds limit) {
  if (widget == nullptr) {
    ADD_FAILURE() << "nothing to click: the widget was not found";
    return false;
  }
  if (!open()) {
    ADD_FAILURE() << "cannot click: " << openFailure();
    return false;
  }
  // Held, so a widget destroyed during the wait is still there to be asked.
  g_object_ref(widget);
  const auto ready = waitFor(
      describe(widget) + " to be mapped, sensitive and on screen",
      [widget] { return clickable(widget); }, limit);
  if (!ready) {
    ADD_FAILURE() << ready.message();
    g_object_unref(widget);
    return false;
  }
  // What GTK has yet to handle of the screen it showed, so the click meets the widget as shown.
  for (int pending = 0; pending < 100 && g_main_context_iteration(nullptr, FALSE); ++pending) {
  }
  GdkWindow* native = gtk_widget_get_window(widget);
  int originX = 0;
  int originY = 0;
  // The pointer goes to the allocation's centre in root coordinates: origin (100, 50) with an
  // allocation at (10, 20) sized 80 by 30 gives (150, 85).
  gdk_window_get_origin(native, &originX, &originY);
  GtkAllocation allocation;
  gtk_widget_get_allocation(widget, &allocation);
  Display* display = xDisplay();
  XTestFakeMotionEvent(display, -1, originX + allocation.x + allocation.width / 2,
                       originY + allocation.y + allocation.height / 2, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  // Flushed, not synced: click returns before GTK has seen the press, so a caller waits for the
  // effect or for waitUntilInputHandled.
  XFlush(display);
  g_object_unref(widget);
  return true;
}

void GtkScreen::pressKey(unsigned keysym) {
  Display* display = xDisplay();
  KeyCode code = XKeysymToKeycode(display, keysym);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  XFlush(display);
}

// Every key goes down before any comes up: {XK_Control_L, XK_q} sends Control down, q down, q up,
// Control up.
void GtkScreen::pressKeys(std::initializer_list<unsigned> keysyms) {
  Display* display = xDisplay();
  for (unsigned keysym : keysyms)
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, keysym), True, CurrentTime);
  for (auto key = std::rbegin(keysyms); key != std::rend(keysyms); ++key)
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, *key), False, CurrentTime);
  XFlush(display);
}

void GtkScreen::pressCloseBox(GtkWindow* window) {
  // What a window manager sends when the user presses the close box.
  Display* display = xDisplay();
  ::Window xid = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window)));
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = xid;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With no event mask the event goes to the client that created the window, GTK's own connection,
  // with no window manager involved.
  XSendEvent(display, xid, False, NoEventMask, &event);
  XFlush(display);
}

testing::AssertionResult GtkScreen::waitUntilInputHandled(std::chrono::milliseconds limit) {
  if (!open())
    return testing::AssertionFailure() << "cannot wait for the input: " << openFailure();
  InputMark& mark = inputMark();
  // Each call writes the next serial and waits until that many notifications were handled: the
  // third call writes 3 and waits for handled to reach 3. The value is an unsigned long because
  // Xlib takes format-32 data as longs.
  const unsigned long value = ++mark.sent;
  Display* display = xDisplay();
  XChangeProperty(display, GDK_WINDOW_XID(gtk_widget_get_window(mark.window)), mark.property,
                  XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&value),
                  1);
  XFlush(display);
  return waitFor(
      "GTK to handle the input sent so far", [&mark, value] { return mark.handled >= value; },
      limit);
}

testing::AssertionResult GtkScreen::waitUntilChooserHolds(GtkWidget* chooser,
                                                          const std::string& path,
                                                          std::chrono::milliseconds limit) {
  if (chooser == nullptr || !GTK_IS_FILE_CHOOSER(chooser))
    return testing::AssertionFailure() << "no file chooser to hold " << path;
  // Held, so a chooser closed during the wait can still be asked.
  g_object_ref(chooser);
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  auto held = waitFor(
      "the chooser to hold " + path, [files, &path] { return heldBy(files) == path; }, limit);
  if (!held) {
    const std::string now = heldBy(files);
    held << "; it holds " << (now.empty() ? "nothing" : now);
  }
  g_object_unref(chooser);
  return held;
}

std::vector<GtkWidget*> GtkScreen::descendants(GtkWidget* root) {
  std::vector<GtkWidget*> all;
  collect(root, all);
  return all;
}

GtkWidget* GtkScreen::buttonTitled(GtkWidget* root, const std::string& title) {
  auto found = find(root, [&title](GtkWidget* widget) {
    const char* label = GTK_IS_BUTTON(widget) ? gtk_button_get_label(GTK_BUTTON(widget)) : nullptr;
    return label != nullptr && title == label;
  });
  // Zero matches or several both give null, so an ambiguous title never picks one button.
  return found.size() == 1 ? found.front() : nullptr;
}

GtkWidget* GtkScreen::openDialog() {
  GtkWidget* found = nullptr;
  // The list is the caller's to free but does not hold its windows; of several visible dialogs the
  // last one listed wins.
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next)
    if (GTK_IS_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
      found = GTK_WIDGET(item->data);
  g_list_free(toplevels);
  return found;
}

Rect GtkScreen::frameOf(GtkWidget* widget) {
  // Coordinates are relative to the toplevel's single child, so content margins show in x and y;
  // the widget must sit in a window whose child is that content.
  GtkWidget* content = gtk_bin_get_child(GTK_BIN(gtk_widget_get_toplevel(widget)));
  int x = 0;
  int y = 0;
  gtk_widget_translate_coordinates(widget, content, 0, 0, &x, &y);
  GtkAllocation allocation;
  gtk_widget_get_allocation(widget, &allocation);
  return {static_cast<double>(x), static_cast<double>(y), static_cast<double>(allocation.width),
          static_cast<double>(allocation.height)};
}

int GtkScreen::lineCount(GtkWidget* label) {
  return pango_layout_get_line_count(gtk_label_get_layout(GTK_LABEL(label)));
}

bool GtkScreen::isEllipsized(GtkWidget* label) {
  return pango_layout_is_ellipsized(gtk_label_get_layout(GTK_LABEL(label)));
}

} // namespace tb
