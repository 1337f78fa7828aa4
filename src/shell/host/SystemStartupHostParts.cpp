/*
 * Builds the real startup-host parts. Each make method creates one real object on the stored
 * dispatch, toolkit, web engine or first-run services and wraps it in the matching adapter. When a
 * real factory refuses, its error is returned as it is and no adapter is made. The shorter
 * constructor only supplies default first-run services.
 */
#include "shell/host/SystemStartupHostParts.h"

#include <utility>

namespace tb {

SystemStartupHostParts::SystemStartupHostParts(Dispatch& dispatch, Toolkit& toolkit,
                                               WebEngine& engine,
                                               std::shared_ptr<FirstRunServices> services)
    : dispatch_(dispatch), toolkit_(toolkit), engine_(engine), services_(std::move(services)) {}

// Delegates with a new SystemFirstRunServices built on this same dispatch and toolkit, so
// first-run work shares the host's main thread objects; nothing else differs from the
// four-argument form.
SystemStartupHostParts::SystemStartupHostParts(Dispatch& dispatch, Toolkit& toolkit,
                                               WebEngine& engine)
    : SystemStartupHostParts(dispatch, toolkit, engine,
                             std::make_shared<SystemFirstRunServices>(dispatch, toolkit)) {}

std::shared_ptr<StartupHostParts::Coordinator> SystemStartupHostParts::makeCoordinator(
    const SetupSingleLaunch& launch, const ReleaseStartupProfile& profile,
    std::function<void()> onApplicationRequested, std::function<void()> onClose) {
  // The profile supplies the setup, recovery and move-recovery copies, and both host callbacks are
  // moved into the coordinator; the host's begin call comes later.
  return std::make_shared<CoordinatorPart>(FirstRunCoordinator::make(
      services_, launch, profile.setupCopy(), profile.recoveryCopy(), profile.moveRecoveryCopy(),
      std::move(onApplicationRequested), std::move(onClose)));
}

std::expected<std::shared_ptr<StartupHostParts::Server>, ApplicationReadinessError>
SystemStartupHostParts::makeServer(const ReleaseApplicationCommand& command) {
  // A command that create refuses ends here with create's own error, so no ServerPart exists for
  // it.
  auto process = ReleaseApplicationProcess::create(dispatch_, command);
  if (!process)
    return std::unexpected(process.error());
  return std::make_shared<ServerPart>(std::move(*process));
}

std::expected<std::shared_ptr<StartupHostParts::Window>, ReleaseStartupError>
SystemStartupHostParts::makeWindow(
    const Url& url, const Url& app, const SetupCopy& copy,
    std::optional<std::uint64_t> startupBegan, std::function<void()> onVisible,
    std::function<void(const ApplicationFailureReference&)> onFailure,
    std::function<void()> onClose) {
  // The URL is handed over as its string form, but the app bundle stays a Url; a refused window is
  // returned as its error and never wrapped.
  auto window = ReleaseApplicationWindow::make(engine_, dispatch_, url.string(), app, copy,
                                               startupBegan, std::move(onVisible),
                                               std::move(onFailure), std::move(onClose));
  if (!window)
    return std::unexpected(window.error());
  return std::make_shared<WindowPart>(std::move(*window));
}

std::shared_ptr<StartupHostParts::Closing>
SystemStartupHostParts::makeClosing(const SetupCopy& copy) {
  // The closing window is bound to the dispatch's main queue, matching the main-thread rule of the
  // host.
  return std::make_shared<ClosingPart>(
      ReleaseApplicationClosing::make(toolkit_, dispatch_.mainQueue(), copy));
}

} // namespace tb
