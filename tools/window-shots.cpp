// Opens each native window with its real texts and saves a picture of it, so a reviewer can look
// at what a user would see. Usage: window-shots OUTPUT_FOLDER (needs a display; tools/window-shots
// provides one). Add a window by adding an entry to `shots`.
#include "firstrun/FirstRunNotice.h"
#include "firstrun/FirstRunProgress.h"
#include "platform/Dispatch.h"
#include "platform/MainThread.h"
#include "platform/linux/GtkToolkit.h"
#include "shell/ReleaseBuildConfiguration.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <gtk/gtk.h>
#include <memory>
#include <string>
#include <vector>

namespace tb {
namespace {

// A window on screen, kept alive by whatever owns it.
struct Shown {
  std::shared_ptr<void> owner;
  Window* window;
};

struct Shot {
  const char* name;
  std::function<Shown(Toolkit&)> open;
};

SetupCopy builtInSetupCopy() {
  auto copy = SetupCopy::make(ReleaseBuildConfiguration::setupCopy());
  if (!copy)
    stopProgram("the built-in setup texts do not validate");
  return *copy;
}

std::vector<Shot> shots() {
  return {
      {"progress",
       [](Toolkit& toolkit) {
         auto progress = FirstRunProgress::make(toolkit, builtInSetupCopy(), [] {});
         return Shown{progress, &progress->window()};
       }},
      {"notice-unavailable",
       [](Toolkit& toolkit) {
         SetupCopy copy = builtInSetupCopy();
         auto notice = FirstRunNotice::make(toolkit, copy["title"], copy["application_unavailable"],
                                            copy["close"], std::nullopt, [] {});
         return Shown{notice, &notice->window()};
       }},
      {"notice-failed-start",
       [](Toolkit& toolkit) {
         SetupCopy copy = builtInSetupCopy();
         auto notice = FirstRunNotice::make(
             toolkit, copy["title"], copy["application_unavailable"], copy["close"],
             ApplicationFailureReference(ApplicationLaunchFailure::serverExited(), 5231, 1, 812),
             [] {});
         return Shown{notice, &notice->window()};
       }},
      {"notice-failed-display",
       [](Toolkit& toolkit) {
         SetupCopy copy = builtInSetupCopy();
         auto notice = FirstRunNotice::make(
             toolkit, copy["title"], copy["application_unavailable"], copy["close"],
             ApplicationFailureReference(
                 ApplicationLaunchFailure::display(ApplicationDisplayFailure::marker(
                     true, false, ApplicationScriptFailure::reference, 1000000)),
                 86'400'000, -128, 86'400'000),
             [] {});
         return Shown{notice, &notice->window()};
       }},
  };
}

void runFor(std::chrono::milliseconds time) {
  auto until = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < until)
    if (!g_main_context_iteration(nullptr, FALSE))
      g_usleep(2000);
}

bool save(GtkWindow* window, const std::filesystem::path& path) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  if (native == nullptr)
    return false;
  GdkPixbuf* picture = gdk_pixbuf_get_from_window(native, 0, 0, gdk_window_get_width(native),
                                                  gdk_window_get_height(native));
  if (picture == nullptr)
    return false;
  GError* error = nullptr;
  bool saved = gdk_pixbuf_save(picture, path.c_str(), "png", &error, nullptr);
  if (error != nullptr) {
    std::fprintf(stderr, "window-shots: %s: %s\n", path.c_str(), error->message);
    g_error_free(error);
  }
  g_object_unref(picture);
  return saved;
}

int run(const std::filesystem::path& folder) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "window-shots: no display (run it through tools/window-shots)\n");
    return 1;
  }
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    std::fprintf(stderr, "window-shots: %s: %s\n", folder.c_str(), error.message().c_str());
    return 1;
  }
  Dispatch& dispatch = systemDispatch();
  auto toolkit = makeGtkToolkit(dispatch.mainQueue());
  int failures = 0;
  for (const Shot& shot : shots()) {
    Shown shown = shot.open(*toolkit);
    shown.window->show();
    shown.window->makeKeyAndOrderFront();
    runFor(std::chrono::milliseconds(400));
    GtkWindow* native = gtkWindowOf(*shown.window);
    std::filesystem::path path = folder / (std::string(shot.name) + ".png");
    Size size = shown.window->contentSize();
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(native));
    if (save(native, path)) {
      std::printf("%s: \"%s\", content %gx%g, on screen %dx%d\n", path.c_str(),
                  gtk_window_get_title(native), size.width, size.height, gdk_window_get_width(gdk),
                  gdk_window_get_height(gdk));
    } else {
      std::fprintf(stderr, "window-shots: could not capture %s\n", shot.name);
      ++failures;
    }
    shown.window->orderOut();
    shown.owner.reset();
    runFor(std::chrono::milliseconds(100));
  }
  return failures == 0 ? 0 : 1;
}

} // namespace
} // namespace tb

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: window-shots OUTPUT_FOLDER\n");
    return 2;
  }
  return tb::run(argv[1]);
}
