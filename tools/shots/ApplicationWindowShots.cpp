// The application window on the real web engine with the fixture dashboard, the page's
// confirmation as an alert, and the export's save dialog refusing a name that is taken.
#include "platform/Dispatch.h"
#include "platform/linux/WebKitEngine.h"
#include "shell/window/ReleaseApplicationWindow.h"
#include "shots/Shots.h"
#include "support/DashboardServer.h"
#include "support/TemporaryFolder.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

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
         GtkWindow* native = shown->window ? gtkWindowOf(shown->window->window()) : nullptr;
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
