// The failed-start notice of a real start: the startup host on the fixture helpers routes to the
// application, and the fixture server refuses because its port is taken, so the notice shows the
// reference the server process really recorded.
#include "platform/Dispatch.h"
#include "platform/MainThread.h"
#include "shell/host/ReleaseStartupHost.h"
#include "shell/host/SystemStartupHostParts.h"
#include "shots/Shots.h"
#include "support/FixtureBundle.h"
#include "support/LoopbackPort.h"
#include "support/StartupProfileFixture.h"
#include "support/WatchedFirstRunServices.h"

#include <chrono>
#include <memory>
#include <optional>

namespace tb {
namespace {

// A failed start never opens the application window.
class NoWebEngine final : public WebEngine {
public:
  // A request for the application window stops the program, so a picture can come only from a
  // start that failed before showing the application.
  std::shared_ptr<WebWindow> makeWebWindow(const WebWindowDescription&,
                                           std::weak_ptr<WebWindowDelegate>) override {
    stopProgram("window-shots: a failed start opened the application window");
  }
};

class RefusedStart {
public:
  static Shown open(Toolkit& toolkit) {
    auto bundle = FixtureBundle::createWithPythonHelpers(R"({"startup":{"route":"application"}})");
    // The port is held by `taken_` from construction on, so the fixture server finds it in use and
    // refuses to start.
    auto port = freeLoopbackPort();
    if (!bundle || !port)
      stopProgram("window-shots: no fixture bundle or port");
    auto start = std::shared_ptr<RefusedStart>(new RefusedStart(std::move(*bundle), *port));
    start->services_ = std::make_shared<WatchedFirstRunServices>(systemDispatch(), toolkit);
    // Static, so the engine lives until the program ends, longer than any host that is given it.
    static NoWebEngine engine;
    auto parts = std::make_shared<SystemStartupHostParts>(systemDispatch(), toolkit, engine,
                                                          start->services_);
    const FixtureBundle& fixture = start->bundle_;
    // The host's callbacks hold only a weak pointer, so the host stored in `host_` never keeps
    // this object alive through a cycle.
    std::weak_ptr<RefusedStart> weak = start;
    auto host = ReleaseStartupHost::make(
        parts,
        SetupSingleLaunch(Url::fileWithPath(fixture.app()), Url::fileWithPath(fixture.home()),
                          Url::fileWithPath(fixture.temporary()),
                          Url::fileWithPath(fixture.control()),
                          std::string(FixtureBundle::defaultsSHA256)),
        StartupProfileFixture::profile(), *port, std::nullopt,
        [weak](const ReleaseApplicationCommand&) {
          // When the start routes to the application, the application is opened through the host,
          // and `ended_` is set once its process ends.
          if (auto shown = weak.lock())
            shown->host_->openApplication([weak](ApplicationProcessEnd) {
              if (auto ended = weak.lock())
                ended->ended_ = true;
            });
        },
        [] {}, [] {});
    if (!host)
      stopProgram("window-shots: no startup host");
    start->host_ = *host;
    start->host_->begin();
    // Both the notice and the end of the application process must be seen within thirty seconds;
    // otherwise the program stops.
    if (!runUntil([&] { return start->services_->notice && start->ended_; },
                  std::chrono::seconds(30)))
      stopProgram("window-shots: the failed-start notice did not open");
    return Shown{start, &start->services_->notice->window()};
  }

  // Asks the host to close and waits up to thirty seconds for its owned work. The members, the
  // held port and the fixture bundle among them, are destroyed only after this body returns.
  ~RefusedStart() {
    host_->requestClose();
    runUntil([this] { return host_->ownedWorkFinished(); }, std::chrono::seconds(30));
  }

private:
  RefusedStart(FixtureBundle bundle, std::uint16_t port)
      : bundle_(std::move(bundle)), taken_(port) {}

  FixtureBundle bundle_;
  LoopbackListener taken_;
  std::shared_ptr<WatchedFirstRunServices> services_;
  std::shared_ptr<ReleaseStartupHost> host_;
  bool ended_ = false;
};

std::vector<Shot> startupHostShots() {
  return {{"failed-start", [](Toolkit& toolkit) { return RefusedStart::open(toolkit); }}};
}

// Marked as starting helpers, so `run` skips this family under root.
const ShotRegistration registration{{"startup-host", startupHostShots, true}};

} // namespace
} // namespace tb
