#pragma once

// One start of the application after the bundle, its startup profile and the data directories
// have been verified: first-run work in the coordinator, then, once routing hands over and the
// owner asks for it, the application server, and once the server is ready the application window.
// A start that fails reaches the coordinator's failed-start notice with its support reference. A
// close after the hand-over dismisses the window and stops the server behind the closing window,
// and the run counts as finished only when the server's end allows an orderly quit. A close before
// the hand-over that leaves first-run helpers still ending shows the same closing window, so a
// program kept running by a helper whose end cannot be proven is never without a window.
//
// A host has one server command, so one launch identifier, and starts its server at most once.
// Main thread only; the operations stop the program anywhere else. The host holds what it makes
// strongly and its owner's callbacks strongly; every callback it hands out holds it weakly, so a
// late one after a close, a stop or the host's release does nothing.

#include "helpers/ApplicationFailureReference.h"
#include "helpers/SetupSingleLaunch.h"
#include "shell/ReleaseStartupError.h"
#include "shell/bundle/ReleasePayload.h"
#include "shell/bundle/ReleaseRoots.h"
#include "shell/bundle/ReleaseStartupProfile.h"
#include "shell/host/StartupHostParts.h"
#include "shell/server/ApplicationProcessEnd.h"
#include "shell/server/ReleaseApplicationCommand.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

namespace tb {

class ReleaseStartupHost final : public std::enable_shared_from_this<ReleaseStartupHost> {
  struct Passkey {
    explicit Passkey() = default;
  };

public:
  using ApplicationRequested = std::function<void(const ReleaseApplicationCommand&)>;
  using Ended = std::function<void(ApplicationProcessEnd)>;

  // Builds the launch values from the verified bundle and data directories and the server command
  // for `port`; refused, with nothing made or started, when the command cannot be built.
  // `startupBegan` is the process start in uptime nanoseconds, given to the first host only.
  static std::expected<std::shared_ptr<ReleaseStartupHost>, ReleaseStartupError>
  make(std::shared_ptr<StartupHostParts> parts, const ReleasePayload& payload,
       const ReleaseRoots& roots, std::int64_t port, std::optional<std::uint64_t> startupBegan,
       ApplicationRequested applicationRequested, std::function<void()> closed,
       std::function<void()> requestQuit);
  // The same from launch values and a profile already at hand.
  static std::expected<std::shared_ptr<ReleaseStartupHost>, ReleaseStartupError>
  make(std::shared_ptr<StartupHostParts> parts, SetupSingleLaunch launch,
       ReleaseStartupProfile profile, std::int64_t port, std::optional<std::uint64_t> startupBegan,
       ApplicationRequested applicationRequested, std::function<void()> closed,
       std::function<void()> requestQuit);

  ReleaseStartupHost(Passkey, std::shared_ptr<StartupHostParts> parts, SetupSingleLaunch launch,
                     ReleaseStartupProfile profile, ReleaseApplicationCommand command,
                     std::optional<std::uint64_t> startupBegan,
                     ApplicationRequested applicationRequested, std::function<void()> closed,
                     std::function<void()> requestQuit);
  ReleaseStartupHost(const ReleaseStartupHost&) = delete;
  ReleaseStartupHost& operator=(const ReleaseStartupHost&) = delete;

  // Called whenever work the host owns may have ended.
  void setOnSettled(std::function<void()> onSettled) { onSettled_ = std::move(onSettled); }

  // Starts first-run work, once; nothing after a close.
  void begin();
  // Starts the server after the hand-over, once per host, and the window once it is ready.
  // `ended` receives the server's end once; a start that is refused (before the hand-over, after
  // a close, a second time, or a server that cannot be made) never calls it.
  void openApplication(Ended ended);
  // Closes the run, or brings the closing window forward when already closing.
  void requestClose();
  // Brings the window of the current step forward.
  void present();

  // The page is shown and ready, and neither a stop nor a close is pending.
  bool canMoveLibrary() const;
  // The run has closed and everything it started has ended in a way that allows an orderly quit.
  bool ownedWorkFinished() const;

  const ReleaseApplicationCommand& command() const { return command_; }

private:
  using Completion = std::function<void(StartupHostParts::Server::Result)>;

  void beginLibrarySetup();
  void handOver();
  void coordinatorClosed();
  void startApplication(Completion completion, Ended ended);
  void serverAnswered(StartupHostParts::Server::Result result, const Completion& completion);
  void serverEnded(ApplicationProcessEnd end);
  void openWindow(const StartupHostParts::Server::Result& result);
  void applicationVisible();
  void applicationDisplayFailed(const ApplicationFailureReference& reference);
  void stopApplication();
  void showClosingStatus();
  // Shows the closing window while first-run helpers of a closed run are still ending, and tells it
  // how they ended.
  void followFirstRunHelpers();
  void closeApplication();
  // From here on nothing new starts, and the application window goes.
  void beginClose();
  // Tells the owner, once.
  void reportClosed();
  void settled();
  std::optional<ApplicationFailureReference> applicationFailureReference() const;
  void reportFailure();

  const std::shared_ptr<StartupHostParts> parts_;
  const SetupSingleLaunch launch_;
  const ReleaseStartupProfile profile_;
  const ReleaseApplicationCommand command_;
  ApplicationRequested applicationRequested_;
  std::function<void()> closed_;
  std::function<void()> requestQuit_;
  const std::optional<std::uint64_t> startupBegan_;

  std::shared_ptr<StartupHostParts::Coordinator> coordinator_;
  std::shared_ptr<StartupHostParts::Server> applicationProcess_;
  std::shared_ptr<StartupHostParts::Window> applicationWindow_;
  std::shared_ptr<StartupHostParts::Closing> applicationClosing_;
  bool applicationStarted_ = false;
  bool applicationStopped_ = false;
  bool applicationReady_ = false;
  bool applicationPresented_ = false;
  std::optional<ApplicationProcessEnd> applicationEnd_;
  std::optional<ApplicationFailureReference> displayFailureReference_;
  std::function<void()> onSettled_;
  bool began_ = false;
  bool handedOff_ = false;
  bool closeReported_ = false;
};

} // namespace tb
