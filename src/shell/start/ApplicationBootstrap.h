#pragma once

// What the application delegate needs of the bootstrap, the main-thread owner of one program run
// from launch to the final close. ReleaseBootstrap provides it; the delegate's tests use a fake.

#include "firstrun/SetupFailure.h"

#include <expected>
#include <functional>
#include <memory>

namespace tb {

class ApplicationProcessEnd;

class ApplicationBootstrap {
public:
  virtual ~ApplicationBootstrap() = default;
  // Called whenever owned work may have ended.
  virtual void setOnSettled(std::function<void()> onSettled) = 0;
  // Starts the run; acts only once.
  virtual void begin() = 0;
  // Asks the run to end; acts in every phase.
  virtual void requestClose() = 0;
  // Starts a library move while canMoveLibrary() holds; otherwise does nothing.
  virtual void requestMoveLibrary() = 0;
  // Brings the window of the current step forward; never opens one.
  virtual void present() = 0;
  virtual bool canMoveLibrary() const = 0;
  // No preparation, helper or server of this run is left, so the program may end.
  virtual bool ownedWorkFinished() const = 0;
};

// What the bootstrap reports to the program. Each is called on the main thread.
struct ApplicationBootstrapCallbacks {
  // The application server of the current run has ended.
  std::function<void(const ApplicationProcessEnd&)> applicationEnded;
  // The run has reported its final close; called once.
  std::function<void()> closed;
  // The run asks the program to quit.
  std::function<void()> requestQuit;
};

// Creates the bootstrap in its initial phase, or refuses when the build configuration does not
// validate (a built-in text table that is not a setup text table: SetupFailure::location).
using ApplicationBootstrapFactory =
    std::function<std::expected<std::shared_ptr<ApplicationBootstrap>, SetupFailure>(
        ApplicationBootstrapCallbacks callbacks)>;

} // namespace tb
