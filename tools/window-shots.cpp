// Opens each native window with its real texts and saves a picture of it, so a reviewer can look
// at what a user would see. Usage: window-shots OUTPUT_FOLDER (needs a display; tools/window-shots
// provides one). Add a window by adding an entry to `shots`.
#include "firstrun/FirstRunNotice.h"
#include "firstrun/FirstRunProgress.h"
#include "firstrun/LibrarySetupView.h"
#include "platform/Dispatch.h"
#include "platform/MainThread.h"
#include "platform/linux/GtkToolkit.h"
#include "shell/ReleaseBuildConfiguration.h"
#include "support/FirstStartHarness.h"
#include "support/FixtureBundle.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <gtk/gtk.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace tb {
namespace {

// A window on screen, kept alive by whatever owns it.
struct Shown {
  // Holding the owner keeps the window alive until `run` resets it after the capture.
  std::shared_ptr<void> owner;
  // `run` uses this pointer without a check, so every shot must set it.
  Window* window;
};

struct Shot {
  const char* name;
  std::function<Shown(Toolkit&)> open;
};

// Parses the built-in setup texts again on each call. If they do not validate, the program ends at
// once.
SetupCopy builtInSetupCopy() {
  auto copy = SetupCopy::make(ReleaseBuildConfiguration::setupCopy());
  if (!copy)
    stopProgram("the built-in setup texts do not validate");
  return *copy;
}

// Runs the main loop until `done` holds or `limit` has passed; answers `done()`.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // Polls without blocking and sleeps 2 ms on a pass with no pending event. `done` is checked once
  // more at the end, so a condition met right at the limit is still reported.
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until)
    if (!g_main_context_iteration(nullptr, FALSE))
      g_usleep(2000);
  return done();
}

// Stands in for the setup helper: answers a review and a creation as the picture needs, inside
// the call (the window applies every answer later from the main queue); an answer left empty
// never comes.
class ShotSetupSession final : public SetupSession {
public:
  // Left empty, `choose` never calls its completion, which holds the window in checking.
  std::optional<std::expected<std::shared_ptr<SetupPreview>, SetupFailure>> review;
  // Left empty, creation stays pending; setup-creating relies on this.
  std::optional<std::expected<void, SetupFailure>> creation;

  // The chosen folder and name are ignored: the same review answer comes back whatever was chosen.
  void choose(const Url&, const std::string&, ChooseCompletion completion) override {
    if (review)
      completion(*review);
  }
  void confirm(const std::shared_ptr<SetupPreview>&, ConfirmCompletion completion) override {
    if (creation)
      completion(*creation);
  }
  void cancel() override {}
};

// Each step includes the ones before it: `chosen` picks the folder, `reviewed` also asks for a
// review, and `created` also creates once the preview is applied.
enum class SetupStep { fresh, chosen, reviewed, created };

// The setup window, driven as a user would through its own actions (the folder as the chooser
// would report it) up to `step`; the session's answers arrive while the picture waits.
Shown setupWindow(Toolkit& toolkit, SetupStep step, std::shared_ptr<ShotSetupSession> session,
                  const std::string& parent = "/media/harrowmint/Archive") {
  // Each window gets its own copy of the built-in texts and a close callback that does nothing.
  auto view = LibrarySetupView::make(toolkit, systemDispatch().mainQueue(), builtInSetupCopy(),
                                     session, [] {});
  if (step != SetupStep::fresh) {
    view->beginSelection();
    // The folder is passed as a file URL string, the form the chooser reports.
    view->selected(Url::fileWithPath(parent).string());
  }
  if (step == SetupStep::reviewed || step == SetupStep::created)
    view->reviewLocation();
  if (step == SetupStep::created) {
    // The preview is applied from the queue; create right after it.
    std::weak_ptr<LibrarySetupView> weak = view;
    // Queued after `reviewLocation` has queued the preview, so with tasks run in order the create
    // finds the preview in place. The weak pointer makes the task do nothing if the shot was
    // already released.
    systemDispatch().mainQueue().post([weak] {
      if (auto shown = weak.lock())
        shown->createLibrary();
    });
  }
  return Shown{view, &view->window()};
}

// `review` is moved into the session. `creation` defaults to empty, so a creation stays unanswered
// unless one is given.
std::shared_ptr<ShotSetupSession>
setupSession(std::optional<std::expected<std::shared_ptr<SetupPreview>, SetupFailure>> review,
             std::optional<std::expected<void, SetupFailure>> creation = std::nullopt) {
  auto session = std::make_shared<ShotSetupSession>();
  session->review = std::move(review);
  session->creation = creation;
  return session;
}

std::shared_ptr<SetupPreview> preview(const std::string& destination) {
  return std::make_shared<SetupPreview>(destination);
}

// A first start on the real routing and setup helpers: the test suite's Python fixtures in a
// temporary bundle, with the real sessions behind the setup window. The window is driven through
// its own actions (the folder as the chooser would report it) until it shows `phase`; releasing
// the shot closes the window and waits for the helper to end before the bundle goes.
class RealFirstStart {
public:
  // `folder` is taken relative to the bundle root, and `phase` is the phase waited for before the
  // window is returned.
  static Shown open(Toolkit& toolkit, std::string_view scenario, const char* folder,
                    LibrarySetupView::Phase phase) {
    auto bundle = FixtureBundle::createWithPythonHelpers(scenario);
    if (!bundle)
      stopProgram("window-shots: no fixture bundle");
    auto start = std::shared_ptr<RealFirstStart>(new RealFirstStart(std::move(*bundle)));
    // Creates Documents so the shots that choose it find an existing folder; Unplugged is never
    // created.
    std::filesystem::create_directory(start->bundle_.root() + "/Documents");
    start->harness_ =
        FirstStartHarness::make(systemDispatch(), toolkit,
                                SetupSingleLaunch(Url::fileWithPath(start->bundle_.app()),
                                                  Url::fileWithPath(start->bundle_.home()),
                                                  Url::fileWithPath(start->bundle_.temporary()),
                                                  Url::fileWithPath(start->bundle_.control()),
                                                  std::string(FixtureBundle::defaultsSHA256)),
                                builtInSetupCopy());
    start->harness_->begin();
    const auto& harness = start->harness_;
    // The wait stops once a view exists or the harness settles without one. A timeout, or settling
    // with no view, ends the program.
    if (!runUntil([&] { return harness->view() || harness->settled(); },
                  std::chrono::seconds(30)) ||
        !harness->view())
      stopProgram("window-shots: the setup window did not open");
    LibrarySetupView& view = *harness->view();
    view.beginSelection();
    // The folder under the bundle root is chosen as a file URL, as the chooser would report it.
    view.selected(Url::fileWithPath(start->bundle_.root() + "/" + folder).string());
    view.reviewLocation();
    using Phase = LibrarySetupView::Phase;
    // complete and attention both need the preview applied before creating, so the code waits for
    // it first. That wait's result is not checked; the wait that follows reports any other phase.
    if (phase == Phase::complete || phase == Phase::attention) {
      runUntil([&] { return view.phase() == Phase::preview; }, std::chrono::seconds(30));
      view.createLibrary();
    }
    // A wrong phase is logged but not fatal, so the picture shows whatever phase the window
    // reached.
    if (!runUntil([&] { return view.phase() == phase; }, std::chrono::seconds(30)))
      std::fprintf(stderr, "window-shots: the setup window shows %s\n",
                   std::string(LibrarySetupView::rawValue(view.phase())).c_str());
    return Shown{start, &view.window()};
  }

  // Closes the window only if it is still open, then waits up to thirty seconds for the harness to
  // report termination, before the members are destroyed.
  ~RealFirstStart() {
    if (harness_->view() && !harness_->view()->ended())
      harness_->view()->cancelOrClose();
    runUntil([this] { return harness_->termination().has_value(); }, std::chrono::seconds(30));
  }

private:
  explicit RealFirstStart(FixtureBundle bundle) : bundle_(std::move(bundle)) {}
  FixtureBundle bundle_;
  // Declared after `bundle_`, so it is destroyed first, and the bundle outlives the harness.
  std::shared_ptr<FirstStartHarness> harness_;
};

std::vector<Shot> shots() {
  // The default parent folder with the library folder name appended, matching the preview
  // destination.
  const std::string library = "/media/harrowmint/Archive/Harrowmint Library";
  // Longer than three lines: the middle of the path gives way, both ends stay.
  const std::string longParent =
      "/media/harrowmint/Photo_Archive_2026/Family_Collections/Scanned_Albums_and_Letters/"
      "Grandparents_House/Attic_Boxes/Box_07_Correspondence_1950-1989/Sorted_by_Sender/"
      "Letters_from_Abroad/Second_Pass_After_Cataloguing/Ready_for_Import";
  return {
      {"progress",
       [](Toolkit& toolkit) {
         // The progress window needs no session; its close callback does nothing.
         auto progress = FirstRunProgress::make(toolkit, builtInSetupCopy(), [] {});
         return Shown{progress, &progress->window()};
       }},
      {"notice-unavailable",
       [](Toolkit& toolkit) {
         SetupCopy copy = builtInSetupCopy();
         // `std::nullopt` gives this notice no failure reference, unlike the two notices that
         // follow.
         auto notice = FirstRunNotice::make(toolkit, copy["title"], copy["application_unavailable"],
                                            copy["close"], std::nullopt, [] {});
         return Shown{notice, &notice->window()};
       }},
      {"notice-failed-start",
       [](Toolkit& toolkit) {
         SetupCopy copy = builtInSetupCopy();
         // Carries a server-exit failure reference built from fixed values.
         auto notice = FirstRunNotice::make(
             toolkit, copy["title"], copy["application_unavailable"], copy["close"],
             ApplicationFailureReference(ApplicationLaunchFailure::serverExited(), 5231, 1, 812),
             [] {});
         return Shown{notice, &notice->window()};
       }},
      {"notice-failed-display",
       [](Toolkit& toolkit) {
         SetupCopy copy = builtInSetupCopy();
         // The same notice with a display failure reference in place of a server exit.
         auto notice = FirstRunNotice::make(
             toolkit, copy["title"], copy["application_unavailable"], copy["close"],
             ApplicationFailureReference(
                 ApplicationLaunchFailure::display(ApplicationDisplayFailure::marker(
                     true, false, ApplicationScriptFailure::reference, 1000000)),
                 86'400'000, -128, 86'400'000),
             [] {});
         return Shown{notice, &notice->window()};
       }},
      {"setup-new",
       [](Toolkit& toolkit) {
         // Neither `fresh` nor `chosen` asks for a review, so the empty answer is never consulted.
         return setupWindow(toolkit, SetupStep::fresh, setupSession(std::nullopt));
       }},
      {"setup-choosing",
       [](Toolkit& toolkit) {
         return setupWindow(toolkit, SetupStep::chosen, setupSession(std::nullopt));
       }},
      {"setup-checking",
       [](Toolkit& toolkit) {
         // Reviewed with no answer, so the window stays in checking.
         return setupWindow(toolkit, SetupStep::reviewed, setupSession(std::nullopt));
       }},
      {"setup-location-error",
       [](Toolkit& toolkit) {
         // The review is answered with a location failure at once.
         return setupWindow(toolkit, SetupStep::reviewed,
                            setupSession(std::unexpected(SetupFailure::location)));
       }},
      {"setup-preview",
       [library](Toolkit& toolkit) {
         return setupWindow(toolkit, SetupStep::reviewed, setupSession(preview(library)));
       }},
      {"setup-preview-long-path",
       [longParent](Toolkit& toolkit) {
         // The long folder is passed both as the chosen parent and as the preview's parent, so the
         // two agree.
         return setupWindow(toolkit, SetupStep::reviewed,
                            setupSession(preview(longParent + "/Harrowmint Library")), longParent);
       }},
      {"setup-creating",
       [library](Toolkit& toolkit) {
         // A preview but no creation answer, so the window stays in creating.
         return setupWindow(toolkit, SetupStep::created, setupSession(preview(library)));
       }},
      {"setup-complete",
       [library](Toolkit& toolkit) {
         // A default-constructed expected counts as a successful creation.
         return setupWindow(toolkit, SetupStep::created,
                            setupSession(preview(library), std::expected<void, SetupFailure>()));
       }},
      {"setup-attention",
       [library](Toolkit& toolkit) {
         return setupWindow(
             toolkit, SetupStep::created,
             setupSession(preview(library), std::unexpected(SetupFailure::creationUnproven)));
       }},
      {"setup-session-limit",
       [](Toolkit& toolkit) {
         // The review is answered with a session-limit failure.
         return setupWindow(toolkit, SetupStep::reviewed,
                            setupSession(std::unexpected(SetupFailure::sessionLimit)));
       }},
  };
}

// The same window on the real sessions and helpers. Helpers are never started as root, so these
// need an ordinary account (the suite runs the tool as one).
std::vector<Shot> realHelperShots() {
  using Phase = LibrarySetupView::Phase;
  // The first three use the default scenario. The last one sets the setup helper's exit status to
  // 1, expecting the attention phase.
  return {
      {"first-start-drive-missing",
       [](Toolkit& toolkit) {
         // Unplugged does not exist under the bundle root; the expected phase is editing.
         return RealFirstStart::open(toolkit, {}, "Unplugged", Phase::editing);
       }},
      {"first-start-preview",
       [](Toolkit& toolkit) {
         return RealFirstStart::open(toolkit, {}, "Documents", Phase::preview);
       }},
      {"first-start-complete",
       [](Toolkit& toolkit) {
         return RealFirstStart::open(toolkit, {}, "Documents", Phase::complete);
       }},
      {"first-start-creation-unproven",
       [](Toolkit& toolkit) {
         return RealFirstStart::open(toolkit, R"({"setup":{"exit_status":1}})", "Documents",
                                     Phase::attention);
       }},
  };
}

// Handles events for the whole time even when idle, sleeping 2 ms between empty passes.
void runFor(std::chrono::milliseconds time) {
  auto until = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < until)
    if (!g_main_context_iteration(nullptr, FALSE))
      g_usleep(2000);
}

// Captures the whole drawable as PNG. A window that has not been realised, or a failed capture,
// answers false.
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
  std::vector<Shot> all = shots();
  // Helper shots are added only for a non-root effective user. Under root they are skipped with a
  // note and not counted as failures.
  if (geteuid() != 0) {
    for (Shot& shot : realHelperShots())
      all.push_back(std::move(shot));
  } else {
    std::fprintf(stderr, "window-shots: as root, no pictures with real helpers\n");
  }
  for (const Shot& shot : all) {
    Shown shown = shot.open(*toolkit);
    shown.window->show();
    shown.window->makeKeyAndOrderFront();
    // 400 ms lets queued answers arrive and the window paint before the capture.
    runFor(std::chrono::milliseconds(400));
    GtkWindow* native = gtkWindowOf(*shown.window);
    std::filesystem::path path = folder / (std::string(shot.name) + ".png");
    // The content size is read before the capture and printed beside the on-screen size.
    Size size = shown.window->contentSize();
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(native));
    // `save` fails when the window has no drawable, so `gdk` is used only after a successful save.
    if (save(native, path)) {
      std::printf("%s: \"%s\", content %gx%g, on screen %dx%d\n", path.c_str(),
                  gtk_window_get_title(native), size.width, size.height, gdk_window_get_width(gdk),
                  gdk_window_get_height(gdk));
    } else {
      std::fprintf(stderr, "window-shots: could not capture %s\n", shot.name);
      ++failures;
    }
    // Hides the window, releases the owner, then runs the loop for 100 ms so queued teardown work
    // finishes before the next shot.
    shown.window->orderOut();
    shown.owner.reset();
    runFor(std::chrono::milliseconds(100));
  }
  // Exits with 1 if any capture failed, though the other pictures were still saved.
  return failures == 0 ? 0 : 1;
}

} // namespace
} // namespace tb

// Exactly one argument, the output folder, is accepted; anything else is a usage error with status
// 2.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: window-shots OUTPUT_FOLDER\n");
    return 2;
  }
  return tb::run(argv[1]);
}
