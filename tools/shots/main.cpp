// Opens each registered window with its real texts and saves a picture of it.
// Usage: window-shots OUTPUT_FOLDER [FAMILY...] (needs a display; tools/window-shots provides
// one). Without families every registered family is taken.
#include "shots/Shots.h"

#include "platform/Dispatch.h"
#include "platform/MainThread.h"
#include "platform/linux/GtkToolkit.h"
#include "shell/start/ReleaseBuildConfiguration.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace tb {

// Runs during static initialisation in each shot file and appends the family to the list that
// `run` later reads.
ShotRegistration::ShotRegistration(ShotFamily family) {
  shotFamilies().push_back(std::move(family));
}

// A function-local static is built on first use, so registrations made from other files' static
// initialisers never find the vector unconstructed.
std::vector<ShotFamily>& shotFamilies() {
  static std::vector<ShotFamily> families;
  return families;
}

// Invalid built-in texts end the program at once, so no picture is taken of a window with texts
// that failed validation.
SetupCopy builtInSetupCopy() {
  auto copy = SetupCopy::make(ReleaseBuildConfiguration::setupCopy());
  if (!copy)
    stopProgram("the built-in setup texts do not validate");
  return *copy;
}

// `done` is checked before each step. A pass with no pending event sleeps 2 ms instead of
// spinning. The result evaluates `done()` once more, so a condition met right at the deadline
// still counts.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until)
    if (!g_main_context_iteration(nullptr, FALSE))
      g_usleep(2000);
  return done();
}

// Keeps handling events for the whole time even when idle, so windows can lay out and paint.
void runFor(std::chrono::milliseconds time) {
  auto until = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < until)
    if (!g_main_context_iteration(nullptr, FALSE))
      g_usleep(2000);
}

namespace {

// Captures the window's drawable from its top left corner at its full current size and writes it
// as PNG. A window that has not been realised, or a failed capture, answers false.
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
  // The error is printed and freed here; the caller sees only the false result.
  if (error != nullptr) {
    std::fprintf(stderr, "window-shots: %s: %s\n", path.c_str(), error->message);
    g_error_free(error);
  }
  g_object_unref(picture);
  return saved;
}

int run(const std::filesystem::path& folder, const std::vector<std::string>& wanted) {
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
  std::vector<Shot> all;
  for (const ShotFamily& family : shotFamilies()) {
    // With no families named, every family is taken; otherwise only the families whose names
    // appear exactly on the command line.
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), family.name) == wanted.end())
      continue;
    // Helper families under root are skipped with a note and are not counted as failures.
    if (family.startsHelpers && geteuid() == 0) {
      std::fprintf(stderr, "window-shots: as root, no pictures of %s (real helpers)\n",
                   family.name);
      continue;
    }
    // Every chosen family's list is built once, before any window opens.
    for (Shot& shot : family.shots())
      all.push_back(std::move(shot));
  }
  for (const Shot& shot : all) {
    Shown shown = shot.open(*toolkit);
    GtkWindow* native = shown.native;
    // A toolkit window is shown and brought forward here. A shot that sets only `native` must
    // already be on screen. A shot with neither set is counted as a failed capture.
    if (shown.window != nullptr) {
      shown.window->show();
      shown.window->makeKeyAndOrderFront();
      native = gtkWindowOf(*shown.window);
    }
    // 400 ms lets queued session answers arrive and the window paint before the capture.
    runFor(std::chrono::milliseconds(400));
    std::filesystem::path path = folder / (std::string(shot.name) + ".png");
    GdkWindow* gdk = native != nullptr ? gtk_widget_get_window(GTK_WIDGET(native)) : nullptr;
    if (gdk != nullptr && save(native, path)) {
      std::printf("%s: \"%s\", on screen %dx%d\n", path.c_str(), gtk_window_get_title(native),
                  gdk_window_get_width(gdk), gdk_window_get_height(gdk));
    } else {
      std::fprintf(stderr, "window-shots: could not capture %s\n", shot.name);
      ++failures;
    }
    // Hides the window, drops the owner, then runs the loop for 100 ms so teardown work queued on
    // the main loop finishes before the next shot opens.
    if (shown.window != nullptr)
      shown.window->orderOut();
    shown.owner.reset();
    runFor(std::chrono::milliseconds(100));
  }
  // Exits with 1 if any capture failed, even though the other pictures were saved.
  return failures == 0 ? 0 : 1;
}

} // namespace
} // namespace tb

// Status 2 when no output folder is given; each further argument names a family.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: window-shots OUTPUT_FOLDER [FAMILY...]\n");
    return 2;
  }
  return tb::run(argv[1], std::vector<std::string>(argv + 2, argv + argc));
}
