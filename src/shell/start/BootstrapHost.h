#pragma once

// What the bootstrap needs of the startup host, the owner of one run of first-run work and the
// application. ReleaseStartupHost provides it in the program; the bootstrap's tests use a fake.

#include "shell/ReleaseStartupError.h"
#include "shell/bundle/ReleasePayload.h"
#include "shell/bundle/ReleaseRoots.h"
#include "shell/server/ApplicationProcessEnd.h"
#include "shell/server/ReleaseApplicationCommand.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

namespace tb {

class BootstrapHost {
public:
  virtual ~BootstrapHost() = default;
  // Called whenever the host's owned work may have ended.
  virtual void setOnSettled(std::function<void()> onSettled) = 0;
  // Starts first-run routing.
  virtual void begin() = 0;
  // Starts the application server; `ended` is told once how it ended.
  virtual void openApplication(std::function<void(const ApplicationProcessEnd&)> ended) = 0;
  // Asks the run to close; the host reports `closed` once it has.
  virtual void requestClose() = 0;
  // Brings the window of the host's current step forward.
  virtual void present() = 0;
  // The run has closed and everything it started has ended in a way that allows an orderly quit.
  virtual bool ownedWorkFinished() const = 0;
  // The application page is presented and ready, and nothing asked the run to close.
  virtual bool canMoveLibrary() const = 0;
};

// What the host reports to the bootstrap, on the main thread.
struct BootstrapHostCallbacks {
  // First-run work handed over to the application; at most once.
  std::function<void(const ReleaseApplicationCommand&)> applicationRequested;
  // The run has closed; at most once.
  std::function<void()> closed;
  // The user closed the application window.
  std::function<void()> requestQuit;
};

// What a host is made from. `startupBegan` (an uptime in nanoseconds) reaches the application
// window's startup report; only the first host of the process gets one.
struct BootstrapHostStart {
  const ReleasePayload& payload;
  const ReleaseRoots& roots;
  int port;
  std::optional<std::uint64_t> startupBegan;
};

// Creates a host, or refuses when the server command cannot be built.
using BootstrapHostFactory =
    std::function<std::expected<std::shared_ptr<BootstrapHost>, ReleaseStartupError>(
        const BootstrapHostStart& start, BootstrapHostCallbacks callbacks)>;

} // namespace tb
