/*
 * Adapts the release startup host to the bootstrap's host interface. startupHosts returns a
 * factory that makes a ReleaseStartupHost from the shared parts, the start values and the three
 * callbacks. It wraps that host in a private adapter that forwards each call. When
 * ReleaseStartupHost::make fails, its error is returned as the factory's error.
 */
#include "shell/start/StartupHosts.h"

#include "shell/host/ReleaseStartupHost.h"

#include <utility>

namespace tb {
namespace {

class StartupHost final : public BootstrapHost {
public:
  explicit StartupHost(std::shared_ptr<ReleaseStartupHost> host) : host_(std::move(host)) {}

  void setOnSettled(std::function<void()> onSettled) override {
    host_->setOnSettled(std::move(onSettled));
  }
  void begin() override { host_->begin(); }
  void openApplication(std::function<void(const ApplicationProcessEnd&)> ended) override {
    // The owner's ended callback may be empty. The wrapper checks it, so the host never calls an
    // empty function.
    host_->openApplication([ended = std::move(ended)](ApplicationProcessEnd end) {
      if (ended)
        ended(end);
    });
  }
  void requestClose() override { host_->requestClose(); }
  void present() override { host_->present(); }
  bool ownedWorkFinished() const override { return host_->ownedWorkFinished(); }
  bool canMoveLibrary() const override { return host_->canMoveLibrary(); }

private:
  std::shared_ptr<ReleaseStartupHost> host_;
};

} // namespace

BootstrapHostFactory startupHosts(std::shared_ptr<StartupHostParts> parts) {
  // Every host the factory makes shares the same parts, including a host started again after a
  // library move.
  return
      [parts = std::move(parts)](const BootstrapHostStart& start, BootstrapHostCallbacks callbacks)
          -> std::expected<std::shared_ptr<BootstrapHost>, ReleaseStartupError> {
        auto host =
            ReleaseStartupHost::make(parts, start.payload, start.roots, start.port,
                                     start.startupBegan, std::move(callbacks.applicationRequested),
                                     std::move(callbacks.closed), std::move(callbacks.requestQuit));
        if (!host)
          return std::unexpected(host.error());
        return std::make_shared<StartupHost>(std::move(*host));
      };
}

} // namespace tb
