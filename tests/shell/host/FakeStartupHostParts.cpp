/*
 * Builds the fakes for the startup host. Each make call first writes its own entry to the shared
 * log. Unless the matching refuse flag is set, it then builds a fake over that same log, keeps it
 * in a public member for the test to drive, and returns it. A refused make returns an invalid
 * error after logging, so its entry still shows in the sequence.
 */
#include "shell/host/FakeStartupHostParts.h"

#include "shell/server/ServerTestSupport.h"

namespace tb {

void FakeHostClosing::serverEnded(const ApplicationProcessEnd& end) {
  // describe writes the end as the tests spell it, for example exited(1), so the log can be
  // compared with literal strings.
  log_.push_back("closing.serverEnded " + describe(end));
}

std::shared_ptr<StartupHostParts::Coordinator>
FakeStartupHostParts::makeCoordinator(const SetupSingleLaunch& launch, const ReleaseStartupProfile&,
                                      std::function<void()> onApplicationRequested,
                                      std::function<void()> onClose) {
  log.push_back("coordinator.make");
  coordinator = std::make_shared<FakeHostCoordinator>(log);
  coordinator->launch = launch;
  // Copied when the coordinator is made, so changing coordinatorRequiresInteraction later does not
  // touch a coordinator that already exists.
  coordinator->interaction = coordinatorRequiresInteraction;
  coordinator->onApplicationRequested = std::move(onApplicationRequested);
  coordinator->onClose = std::move(onClose);
  return coordinator;
}

std::expected<std::shared_ptr<StartupHostParts::Server>, ApplicationReadinessError>
FakeStartupHostParts::makeServer(const ReleaseApplicationCommand&) {
  log.push_back("server.make");
  // Counted before the refusal check, so a refused make still counts as one server made.
  ++serversMade;
  if (refuseServer)
    return std::unexpected(ApplicationReadinessError::invalid);
  server = std::make_shared<FakeHostServer>(log);
  return server;
}

std::expected<std::shared_ptr<StartupHostParts::Window>, ReleaseStartupError>
FakeStartupHostParts::makeWindow(const Url& url, const Url&, const SetupCopy&,
                                 std::optional<std::uint64_t> startupBegan,
                                 std::function<void()> onVisible,
                                 std::function<void(const ApplicationFailureReference&)> onFailure,
                                 std::function<void()> onClose) {
  log.push_back("window.make " + url.string());
  if (refuseWindow)
    return std::unexpected(ReleaseStartupError::invalid);
  window = std::make_shared<FakeHostWindow>(log);
  window->url = url.string();
  window->startupBegan = startupBegan;
  window->onVisible = std::move(onVisible);
  window->onFailure = std::move(onFailure);
  window->onClose = std::move(onClose);
  return window;
}

std::shared_ptr<StartupHostParts::Closing> FakeStartupHostParts::makeClosing(const SetupCopy&) {
  log.push_back("closing.make");
  closing = std::make_shared<FakeHostClosing>(log);
  return closing;
}

} // namespace tb
