#include "platform/linux/GtkWindowHiding.h"

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace tb {
namespace {

// Set on a window that Hide unmapped: how recently it was active when Hide came, 1 for the most
// recent.
constexpr const char* hiddenKey = "tb-hidden-by-hide";

std::size_t hiddenRank(GtkWindow* window) {
  return GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(window), hiddenKey));
}

// Whether the desktop could not bring a minimised window back at the program's request.
bool cannotUnminimise(GtkWidget* window) {
#ifdef GDK_WINDOWING_WAYLAND
  return GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(window));
#else
  (void)window;
  return false;
#endif
}

// Set on a window put back whose dialogs wait for its first frame: the id of the handler that
// waits for it.
constexpr const char* dialogsWaitKey = "tb-dialogs-wait-for-frame";

bool dialogsWait(GtkWindow* window) {
  return g_object_get_data(G_OBJECT(window), dialogsWaitKey) != nullptr;
}

// The toplevels of the process that Hide unmapped, with their transient parents.
std::vector<GtkWindow*> hiddenWindows() {
  std::vector<GtkWindow*> hidden;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* each = toplevels; each != nullptr; each = each->next)
    if (isHiddenGtkWindow(GTK_WINDOW(each->data)))
      hidden.push_back(GTK_WINDOW(each->data));
  g_list_free(toplevels);
  return hidden;
}

void returnDialogs(GtkWindow* window) {
  // Not while the window is away again, or for another reason.
  if (isHiddenGtkWindow(window) || !gtk_widget_get_visible(GTK_WIDGET(window)))
    return;
  std::vector<GtkWindow*> dialogs = hiddenWindows();
  std::erase_if(dialogs,
                [window](GtkWindow* each) { return gtk_window_get_transient_for(each) != window; });
  for (GtkWindow* dialog : dialogs)
    returnHiddenGtkWindow(dialog);
}

gboolean returnDialogsOnIdle(gpointer window) {
  returnDialogs(GTK_WINDOW(window));
  return G_SOURCE_REMOVE;
}

gboolean windowDrawn(GtkWidget* window, cairo_t*, gpointer) {
  g_signal_handler_disconnect(
      window, GPOINTER_TO_SIZE(g_object_steal_data(G_OBJECT(window), dialogsWaitKey)));
  // The frame goes to the compositor once this paint is over.
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &returnDialogsOnIdle, g_object_ref(window),
                  g_object_unref);
  return FALSE;
}

// Returns the dialogs of `window`, put back just now, once it has drawn its first frame. A
// compositor stacks a window where it first shows it, whatever its parent (weston puts it on top):
// a dialog whose frame came first would end below its window.
void returnDialogsAfterFirstFrame(GtkWindow* window) {
  if (dialogsWait(window))
    return;
  const gulong handler = g_signal_connect(window, "draw", G_CALLBACK(&windowDrawn), nullptr);
  g_object_set_data(G_OBJECT(window), dialogsWaitKey, GSIZE_TO_POINTER(handler));
}

} // namespace

void hideGtkWindows(GtkApplication* application) {
  // Iconifying a window that is not shown would make it appear iconified later.
  std::vector<GtkWindow*> shown;
  for (GList* each = gtk_application_get_windows(application); each != nullptr; each = each->next)
    if (gtk_widget_get_visible(GTK_WIDGET(each->data)) &&
        !isHiddenGtkWindow(GTK_WINDOW(each->data)))
      shown.push_back(GTK_WINDOW(each->data));
  // The list runs from the most recently active window.
  std::vector<std::pair<GtkWindow*, std::size_t>> unmapped;
  for (std::size_t index = 0; index < shown.size(); ++index) {
    if (cannotUnminimise(GTK_WIDGET(shown[index])))
      unmapped.emplace_back(shown[index], index + 1);
    else
      gtk_window_iconify(shown[index]);
  }
  // Dialogs first, so that none stays on screen without its window.
  std::stable_partition(unmapped.begin(), unmapped.end(), [](const auto& each) {
    return gtk_window_get_transient_for(each.first) != nullptr;
  });
  for (const auto& [window, rank] : unmapped) {
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    if (native == nullptr)
      continue;
    g_object_set_data(G_OBJECT(window), hiddenKey, GSIZE_TO_POINTER(rank));
    // Only the surface goes: the widget stays shown and mapped, as a minimised one does, so a file
    // chooser keeps its folder and a modal run is not ended.
    gdk_window_hide(native);
  }
}

void returnHiddenGtkWindows() {
  std::vector<GtkWindow*> hidden = hiddenWindows();
  // A dialog comes back with its window, and not while that window is away for another reason.
  std::erase_if(hidden, [](GtkWindow* window) {
    GtkWindow* parent = gtk_window_get_transient_for(window);
    return parent != nullptr &&
           (isHiddenGtkWindow(parent) || !gtk_widget_get_visible(GTK_WIDGET(parent)) ||
            dialogsWait(parent));
  });
  // The most recently active one last, so that it ends on top.
  std::ranges::sort(hidden, [](GtkWindow* first, GtkWindow* second) {
    return hiddenRank(first) > hiddenRank(second);
  });
  for (GtkWindow* window : hidden)
    returnHiddenGtkWindow(window);
}

void returnHiddenGtkWindow(GtkWindow* window) {
  if (isHiddenGtkWindow(window)) {
    g_object_set_data(G_OBJECT(window), hiddenKey, nullptr);
    // Hide marks only shown windows, and ordering out clears the mark: one that is not shown is a
    // dialog held back while its window was away, shown now for the first time.
    if (!gtk_widget_get_visible(GTK_WIDGET(window))) {
      gtk_widget_show(GTK_WIDGET(window));
    } else if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window))) {
      gdk_window_show_unraised(native);
      // The surface's buffers went with it: the window draws itself again.
      gtk_widget_queue_draw(GTK_WIDGET(window));
    }
    returnDialogsAfterFirstFrame(window);
    return;
  }
  // Once it has drawn, if it is still waiting to.
  if (!dialogsWait(window))
    returnDialogs(window);
}

void presentGtkDialog(GtkWindow* dialog) {
  GtkWindow* parent = gtk_window_get_transient_for(dialog);
  if (parent != nullptr && isHiddenGtkWindow(parent)) {
    // Shown now, it would be mapped as a window of its own: its window has no surface to name as
    // its parent. It would stand alone on the desktop, and the window would come back above its
    // own modal dialog. So it waits unshown, its response and what it holds kept, marked as one
    // that Hide took away with its window.
    g_object_set_data(G_OBJECT(dialog), hiddenKey, GSIZE_TO_POINTER(hiddenRank(parent)));
    return;
  }
  gtk_window_present(dialog);
}

bool isHiddenGtkWindow(GtkWindow* window) {
  return hiddenRank(window) != 0;
}

void orderOutGtkWindow(GtkWidget* window) {
  g_object_set_data(G_OBJECT(window), hiddenKey, nullptr);
  gtk_widget_hide(window);
}

} // namespace tb
