#pragma once

// What the startup host makes and drives: the first-run coordinator, the application server, the
// application window and the closing window, each seen only through the few operations the host
// uses. The host decides when and with what; the parts only make. The program uses
// SystemStartupHostParts; tests put fakes in its place.
//
// Everything here runs on the main thread.

#include "firstrun/SetupCopy.h"
#include "helpers/ApplicationFailureReference.h"
#include "helpers/SetupSingleLaunch.h"
#include "platform/Url.h"
#include "shell/ReleaseStartupError.h"
#include "shell/bundle/ReleaseStartupProfile.h"
#include "shell/server/ApplicationProcessEnd.h"
#include "shell/server/ReleaseApplicationCommand.h"
#include "shell/server/ReleaseApplicationReadiness.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

namespace tb {

class StartupHostParts {
public:
  // First-run work: routing, the setup, recovery and move-recovery flows and their notices.
  class Coordinator {
  public:
    virtual ~Coordinator() = default;
    virtual void setOnSettled(std::function<void()> onSettled) = 0;
    virtual void begin() = 0;
    virtual void requestClose() = 0;
    virtual void present() = 0;
    virtual void applicationVisible() = 0;
    virtual void applicationClosed() = 0;
    virtual void applicationFailed(const std::optional<ApplicationFailureReference>& reference) = 0;
    virtual bool ownedWorkFinished() const = 0;
    // A helper it started has ended without proof that it and its processes are gone.
    virtual bool ownedWorkUnproven() const = 0;
    // A flow that needed the user was opened.
    virtual bool requiresInteraction() const = 0;
  };

  // The application server of one start: the result once, the end at most once after it.
  class Server {
  public:
    using Result = std::expected<Url, ApplicationLaunchFailure>;
    virtual ~Server() = default;
    virtual void begin(std::function<void(Result)> completion,
                       std::function<void(ApplicationProcessEnd)> ended) = 0;
    virtual void stop() = 0;
    virtual std::optional<ApplicationFailureReference> failureReference() const = 0;
  };

  // The window that shows the application's page.
  class Window {
  public:
    virtual ~Window() = default;
    virtual void begin() = 0;
    // Brings an already shown window forward; whether it is on screen.
    virtual bool present() = 0;
    virtual void dismiss() = 0;
  };

  // The status window of a closing run that waits for its server or its first-run helpers.
  class Closing {
  public:
    virtual ~Closing() = default;
    virtual void begin() = 0;
    virtual void present() = 0;
    virtual void serverEnded(const ApplicationProcessEnd& end) = 0;
    virtual void helpersEnded(bool proven) = 0;
  };

  virtual ~StartupHostParts() = default;

  // Not begun.
  virtual std::shared_ptr<Coordinator> makeCoordinator(const SetupSingleLaunch& launch,
                                                       const ReleaseStartupProfile& profile,
                                                       std::function<void()> onApplicationRequested,
                                                       std::function<void()> onClose) = 0;
  // Refused when the command cannot form the server's readiness line; starts nothing.
  virtual std::expected<std::shared_ptr<Server>, ApplicationReadinessError>
  makeServer(const ReleaseApplicationCommand& command) = 0;
  // Hidden and not begun; refused for a URL or bundle it cannot show.
  virtual std::expected<std::shared_ptr<Window>, ReleaseStartupError>
  makeWindow(const Url& url, const Url& app, const SetupCopy& copy,
             std::optional<std::uint64_t> startupBegan, std::function<void()> onVisible,
             std::function<void(const ApplicationFailureReference&)> onFailure,
             std::function<void()> onClose) = 0;
  // Built, not shown.
  virtual std::shared_ptr<Closing> makeClosing(const SetupCopy& copy) = 0;
};

} // namespace tb
