// A first start through the first-run coordinator on the real routing and setup helpers (the test
// suite's Python fixtures in a temporary bundle): the progress window, the setup window in the
// phases the real helpers bring about, and each notice, as the coordinator shows them.
#include "firstrun/FirstRunCoordinator.h"
#include "helpers/ApplicationFailureReference.h"
#include "platform/Dispatch.h"
#include "platform/MainThread.h"
#include "shots/Shots.h"
#include "support/FixtureBundle.h"
#include "support/MoveRecoveryTexts.h"
#include "support/RecordingFirstRunServices.h"
#include "support/SampleRecoveryCopy.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tb {
namespace {

using namespace std::chrono_literals;
using Phase = FirstRunCoordinator::Phase;
using SetupPhase = LibrarySetupView::Phase;

// One first start in its own bundle. Releasing it closes the coordinator and waits for the
// bundle's helpers to end before the bundle goes.
class RealFirstStart {
public:
  static std::shared_ptr<RealFirstStart> begin(Toolkit& toolkit, std::string_view scenario) {
    auto bundle = FixtureBundle::createWithPythonHelpers(scenario);
    if (!bundle)
      stopProgram("window-shots: no fixture bundle");
    auto start = std::shared_ptr<RealFirstStart>(new RealFirstStart(toolkit, std::move(*bundle)));
    std::filesystem::create_directory(start->bundle_.root() + "/Documents");
    start->coordinator_ = FirstRunCoordinator::make(
        start->services_, start->bundle_.launch(), builtInSetupCopy(), sampleRecoveryCopy(),
        sampleMoveRecoveryCopy(), [] {}, [] {});
    start->coordinator_->begin();
    return start;
  }

  ~RealFirstStart() {
    coordinator_->requestClose();
    if (auto view = services_->setupView.lock(); view && !view->ended())
      view->cancelOrClose();
    if (!runUntil([this] { return !bundle_.processesRunning(); }, 30s))
      std::fprintf(stderr, "window-shots: a helper of the first start still runs\n");
  }

  // Runs the main loop until the coordinator is in `phase` (or rests elsewhere).
  void waitFor(Phase phase) {
    runUntil(
        [&] {
          const Phase now = coordinator_->phase();
          return now == phase || now == Phase::blocked || now == Phase::closed;
        },
        30s);
    if (coordinator_->phase() != phase)
      std::fprintf(stderr, "window-shots: the first start is in %s, not %s\n",
                   std::string(FirstRunCoordinator::rawValue(coordinator_->phase())).c_str(),
                   std::string(FirstRunCoordinator::rawValue(phase)).c_str());
  }

  FirstRunCoordinator& coordinator() { return *coordinator_; }
  const FixtureBundle& bundle() const { return bundle_; }
  RecordingFirstRunServices& services() { return *services_; }

private:
  RealFirstStart(Toolkit& toolkit, FixtureBundle bundle)
      : bundle_(std::move(bundle)),
        services_(std::make_shared<RecordingFirstRunServices>(systemDispatch(), toolkit)) {}

  FixtureBundle bundle_;
  std::shared_ptr<RecordingFirstRunServices> services_;
  std::shared_ptr<FirstRunCoordinator> coordinator_;
};

template <class Controller>
Shown shownOrStop(const std::shared_ptr<RealFirstStart>& start,
                  const std::shared_ptr<Controller>& controller) {
  if (!controller)
    stopProgram("window-shots: the first start does not show the window asked for");
  return Shown{start, &controller->window()};
}

// The progress window while the routing helper has not answered yet.
Shown progress(Toolkit& toolkit) {
  auto start = RealFirstStart::begin(toolkit, R"({"startup":{"replies":0}})");
  return shownOrStop(start, start->services().progress.lock());
}

// The notice the coordinator shows for the routing helper's answer (given in `scenario`), or,
// with a reference, the failed-start notice after the hand-over.
Shown notice(Toolkit& toolkit, std::string_view scenario,
             std::optional<ApplicationFailureReference> reference = std::nullopt) {
  auto start = RealFirstStart::begin(toolkit, scenario);
  if (reference) {
    start->waitFor(Phase::handoff);
    start->coordinator().applicationFailed(reference);
  }
  start->waitFor(Phase::blocked);
  return shownOrStop(start, start->services().notice.lock());
}

// The setup window driven through its own actions (the folder as the chooser would report it)
// until it shows `phase`.
Shown setup(Toolkit& toolkit, std::string_view scenario, const char* folder, SetupPhase phase) {
  auto start = RealFirstStart::begin(toolkit, scenario);
  start->waitFor(Phase::setup);
  auto view = start->services().setupView.lock();
  if (!view)
    stopProgram("window-shots: the setup window did not open");
  view->beginSelection();
  view->selected(Url::fileWithPath(start->bundle().root() + "/" + folder).string());
  view->reviewLocation();
  if (phase == SetupPhase::complete || phase == SetupPhase::attention) {
    runUntil([&] { return view->phase() == SetupPhase::preview; }, 30s);
    view->createLibrary();
  }
  if (!runUntil([&] { return view->phase() == phase; }, 30s))
    std::fprintf(stderr, "window-shots: the setup window shows %s\n",
                 std::string(LibrarySetupView::rawValue(view->phase())).c_str());
  return Shown{start, &view->window()};
}

// Helpers are never started as root, so these need an ordinary account (the suite runs the tool
// as one).
std::vector<Shot> firstStartShots() {
  return {
      {"first-start-progress", progress},
      {"first-start-drive-missing",
       [](Toolkit& toolkit) { return setup(toolkit, {}, "Unplugged", SetupPhase::editing); }},
      {"first-start-preview",
       [](Toolkit& toolkit) { return setup(toolkit, {}, "Documents", SetupPhase::preview); }},
      {"first-start-complete",
       [](Toolkit& toolkit) { return setup(toolkit, {}, "Documents", SetupPhase::complete); }},
      {"first-start-creation-unproven",
       [](Toolkit& toolkit) {
         return setup(toolkit, R"({"setup":{"exit_status":1}})", "Documents",
                      SetupPhase::attention);
       }},
      {"first-start-notice-busy",
       [](Toolkit& toolkit) { return notice(toolkit, R"({"startup":{"route":"busy"}})"); }},
      {"first-start-notice-attention",
       [](Toolkit& toolkit) { return notice(toolkit, R"({"startup":{"route":"attention"}})"); }},
      {"first-start-notice-unproven",
       [](Toolkit& toolkit) { return notice(toolkit, R"({"startup":{"route":"library"}})"); }},
      {"first-start-notice-failed-start",
       [](Toolkit& toolkit) {
         return notice(
             toolkit, R"({"startup":{"route":"application"}})",
             ApplicationFailureReference(ApplicationLaunchFailure::serverExited(), 5231, 1, 812));
       }},
  };
}

const ShotRegistration registration{{"first-start", firstStartShots, true}};

} // namespace
} // namespace tb
