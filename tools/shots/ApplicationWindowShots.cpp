// The application window on the real web engine with the fixture dashboard, the page's
// confirmation as an alert, and the export's save dialog refusing a name that is taken.
#include "platform/Dispatch.h"
#include "platform/linux/WebKitEngine.h"
#include "shell/window/ReleaseApplicationWindow.h"
#include "shots/Shots.h"
#include "support/DashboardServer.h"
#include "support/TemporaryFolder.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <webkit2/webkit2.h>

namespace tb {
namespace {

using namespace std::chrono_literals;

WebEngine& engine() {
  // The X server's copy of a window holds what GTK draws, not what the engine composites with
  // the GPU; a picture of the page needs the page drawn the plain way.
  g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", TRUE);
  static std::unique_ptr<WebEngine> engine = makeWebKitEngine(
      systemDispatch().mainQueue(), {.ephemeralData = true, .openLink = [](const std::string&) {}});
  return *engine;
}

// The dashboard shown, with the server, the bundle folder and an export folder kept alive with it.
struct ShownDashboard {
  DashboardServer server{"ready"};
  TemporaryFolder folder;
  std::shared_ptr<ReleaseApplicationWindow> window;

  ~ShownDashboard() {
    if (window)
      window->dismiss();
  }
};

std::shared_ptr<ShownDashboard> showDashboard() {
  auto shown = std::make_shared<ShownDashboard>();
  std::filesystem::create_directories(shown->folder.path() / "Harrowmint.app/Contents");
  std::filesystem::create_directories(shown->folder.path() / "Exports");
  auto made = ReleaseApplicationWindow::make(
      engine(), systemDispatch(), shown->server.url("/"),
      Url::fileWithPath(shown->folder / "Harrowmint.app"), builtInSetupCopy(), std::nullopt, [] {},
      [](const ApplicationFailureReference& reference) {
        std::fprintf(stderr, "window-shots: the dashboard failed: %s\n", reference.text().c_str());
      },
      [] {});
  if (!made)
    return shown;
  shown->window = *made;
  shown->window->begin();
  runUntil([&] { return shown->window->phase() != ApplicationWindowPhase::loading; }, 20s);
  return shown;
}

// The page's visible area as the engine renders it on request; null when none came in `limit`.
cairo_surface_t* renderedPage(WebKitWebView* view, std::chrono::milliseconds limit) {
  struct Request {
    cairo_surface_t* surface = nullptr;
    bool answered = false;
    ~Request() {
      if (surface != nullptr)
        cairo_surface_destroy(surface);
    }
  };
  auto request = std::make_shared<Request>();
  // The request outlives a wait that gives up: the answer may still come later.
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Request>> held(
            static_cast<std::shared_ptr<Request>*>(data));
        (*held)->surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        (*held)->answered = true;
      },
      new std::shared_ptr<Request>(request));
  runUntil([&] { return request->answered; }, limit);
  return std::exchange(request->surface, nullptr);
}

// Whether the screen shows the page under the web view, pixel for pixel as the engine renders
// it. The page loads hidden, and the engine draws it only once the window is up, in frames that
// reach the window asynchronously: until then the window is an empty grey area.
bool pageOnScreen(GtkWindow* window, WebKitWebView* view) {
  cairo_surface_t* page = renderedPage(view, 10s);
  if (page == nullptr)
    return false;
  bool same = false;
  int x = 0;
  int y = 0;
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  const int width = cairo_image_surface_get_width(page);
  const int height = cairo_image_surface_get_height(page);
  const cairo_format_t format = cairo_image_surface_get_format(page);
  GdkPixbuf* shown = nullptr;
  if (native != nullptr && width > 0 && height > 0 &&
      (format == CAIRO_FORMAT_ARGB32 || format == CAIRO_FORMAT_RGB24) &&
      gtk_widget_translate_coordinates(GTK_WIDGET(view), GTK_WIDGET(window), 0, 0, &x, &y))
    shown = gdk_pixbuf_get_from_window(native, x, y, width, height);
  if (shown != nullptr) {
    cairo_surface_flush(page);
    const unsigned char* rendered = cairo_image_surface_get_data(page);
    const int renderedStride = cairo_image_surface_get_stride(page);
    const guchar* screen = gdk_pixbuf_get_pixels(shown);
    const int screenStride = gdk_pixbuf_get_rowstride(shown);
    const int channels = gdk_pixbuf_get_n_channels(shown);
    same = true;
    for (int row = 0; same && row < height; ++row) {
      for (int column = 0; same && column < width; ++column) {
        // Native-endian 0xAARRGGBB; the page is opaque, so its colours are not premultiplied.
        std::uint32_t pixel;
        std::memcpy(&pixel, rendered + row * renderedStride + column * 4, sizeof pixel);
        const guchar* seen = screen + row * screenStride + column * channels;
        same = seen[0] == ((pixel >> 16) & 0xff) && seen[1] == ((pixel >> 8) & 0xff) &&
               seen[2] == (pixel & 0xff);
      }
    }
    g_object_unref(shown);
  }
  cairo_surface_destroy(page);
  return same;
}

GtkWindow* dialogOf(const ShownDashboard& shown) {
  GtkWindow* parent = gtkWindowOf(shown.window->window());
  GtkWindow* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next)
    if (GTK_IS_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)) &&
        gtk_window_get_transient_for(GTK_WINDOW(item->data)) == parent)
      found = GTK_WINDOW(item->data);
  g_list_free(toplevels);
  return found;
}

// Runs `source` in the shown page and waits for a dialog of the window.
GtkWindow* dialogAfter(const ShownDashboard& shown, const std::string& source) {
  if (!shown.window || shown.window->phase() != ApplicationWindowPhase::visible)
    return nullptr;
  shown.window->window().evaluateScript(source, [](const ScriptResult&) {});
  runUntil([&] { return dialogOf(shown) != nullptr; }, 10s);
  return dialogOf(shown);
}

// Whether the save dialog shows the refusal of a taken name beside its message.
bool refusalShown(GtkWindow* save) {
  int shown = 0;
  std::vector<GtkWidget*> pending{GTK_WIDGET(save)};
  while (!pending.empty()) {
    GtkWidget* widget = pending.back();
    pending.pop_back();
    if (GTK_IS_LABEL(widget) && gtk_widget_is_visible(widget) &&
        std::string(gtk_label_get_text(GTK_LABEL(widget))) ==
            "Choose a new filename. Existing files will not be replaced.")
      ++shown;
    if (GTK_IS_CONTAINER(widget)) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
      for (GList* child = children; child != nullptr; child = child->next)
        pending.push_back(GTK_WIDGET(child->data));
      g_list_free(children);
    }
  }
  return shown == 2;
}

std::vector<Shot> applicationWindowShots() {
  return {
      {"application-dashboard",
       [](Toolkit&) {
         auto shown = showDashboard();
         if (!shown->window || shown->window->phase() != ApplicationWindowPhase::visible)
           return Shown{};
         GtkWindow* native = gtkWindowOf(shown->window->window());
         WebKitWebView* view = webKitViewOf(shown->window->window());
         if (!runUntil([&] { return pageOnScreen(native, view); }, 60s)) {
           std::fprintf(stderr, "window-shots: the dashboard's page never appeared on screen\n");
           return Shown{};
         }
         return Shown{shown, nullptr, native};
       }},
      {"application-confirmation",
       [](Toolkit&) {
         auto shown = showDashboard();
         GtkWindow* alert = dialogAfter(
             *shown, "setTimeout(() => document.getElementById('remove').click(), 0); 1");
         return Shown{shown, nullptr, alert};
       }},
      {"application-save-refused",
       [](Toolkit&) {
         auto shown = showDashboard();
         std::ofstream(shown->folder / "Exports/report.csv") << "name,count\n";
         GtkWindow* save = dialogAfter(
             *shown, "setTimeout(() => document.getElementById('export').click(), 0); 1");
         if (save != nullptr) {
           // The name offered is taken: the dialog stays open and says why.
           gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(save),
                                               (shown->folder / "Exports").c_str());
           gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(save), "report.csv");
           runFor(300ms);
           gtk_dialog_response(GTK_DIALOG(save), GTK_RESPONSE_ACCEPT);
           runUntil([save] { return refusalShown(save); }, 5s);
         }
         return Shown{shown, nullptr, save};
       }},
  };
}

const ShotRegistration registration{{"application-window", applicationWindowShots}};

} // namespace
} // namespace tb
