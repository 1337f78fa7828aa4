/*
 * Drives one run on the main thread from first-run setup through the application server and its
 * window to close. make builds the launch command; begin starts the coordinator; its hand-over
 * callback passes the command to the owner, who then calls openApplication to start the server
 * and, on a ready answer, to open the window. Flags such as began_, handedOff_,
 * applicationStarted_, applicationStopped_ and closeReported_ gate every step, so each happens at
 * most once and nothing new begins after close is reported. Callbacks handed to the parts hold
 * only a weak pointer, and methods that may drop the last owner's reference first take
 * shared_from_this.
 */
#include "shell/host/ReleaseStartupHost.h"

#include "platform/MainThread.h"

#include <utility>

namespace tb {

namespace {

using Result = StartupHostParts::Server::Result;

// Used wherever a start cannot proceed or its host is gone, so the caller's completion is still
// called.
Result cancelled() {
  return std::unexpected(ApplicationLaunchFailure::cancelled());
}

} // namespace

std::expected<std::shared_ptr<ReleaseStartupHost>, ReleaseStartupError>
ReleaseStartupHost::make(std::shared_ptr<StartupHostParts> parts, const ReleasePayload& payload,
                         const ReleaseRoots& roots, std::int64_t port,
                         std::optional<std::uint64_t> startupBegan,
                         ApplicationRequested applicationRequested, std::function<void()> closed,
                         std::function<void()> requestQuit) {
  // The launch joins the bundle, the three data roots and the digest the criteria file must have.
  const ReleaseStartupProfile& profile = payload.profile();
  SetupSingleLaunch launch(payload.app(), roots.home(), roots.temporary(), roots.control(),
                           profile.defaultsSHA256());
  return make(std::move(parts), std::move(launch), profile, port, startupBegan,
              std::move(applicationRequested), std::move(closed), std::move(requestQuit));
}

std::expected<std::shared_ptr<ReleaseStartupHost>, ReleaseStartupError>
ReleaseStartupHost::make(std::shared_ptr<StartupHostParts> parts, SetupSingleLaunch launch,
                         ReleaseStartupProfile profile, std::int64_t port,
                         std::optional<std::uint64_t> startupBegan,
                         ApplicationRequested applicationRequested, std::function<void()> closed,
                         std::function<void()> requestQuit) {
  requireMainThread("ReleaseStartupHost::make");
  // A command that cannot be built returns its error and no host is made, so every host holds a
  // valid command.
  auto command = ReleaseApplicationCommand::make(launch, profile, port);
  if (!command)
    return std::unexpected(command.error());
  // shared_from_this is used throughout, which requires a host owned by a shared_ptr; make_shared
  // provides that.
  return std::make_shared<ReleaseStartupHost>(
      Passkey{}, std::move(parts), std::move(launch), std::move(profile), std::move(*command),
      startupBegan, std::move(applicationRequested), std::move(closed), std::move(requestQuit));
}

ReleaseStartupHost::ReleaseStartupHost(Passkey, std::shared_ptr<StartupHostParts> parts,
                                       SetupSingleLaunch launch, ReleaseStartupProfile profile,
                                       ReleaseApplicationCommand command,
                                       std::optional<std::uint64_t> startupBegan,
                                       ApplicationRequested applicationRequested,
                                       std::function<void()> closed,
                                       std::function<void()> requestQuit)
    : parts_(std::move(parts)), launch_(std::move(launch)), profile_(std::move(profile)),
      command_(std::move(command)), applicationRequested_(std::move(applicationRequested)),
      closed_(std::move(closed)), requestQuit_(std::move(requestQuit)),
      startupBegan_(startupBegan) {}

void ReleaseStartupHost::begin() {
  requireMainThread("ReleaseStartupHost::begin");
  // A second begin, or a begin after close was reported, does nothing.
  if (began_ || closeReported_)
    return;
  began_ = true;
  beginLibrarySetup();
}

void ReleaseStartupHost::beginLibrarySetup() {
  // An existing coordinator means setup is already running, so there is at most one per host.
  if (closeReported_ || applicationStopped_ || coordinator_)
    return;
  auto self = shared_from_this();
  std::weak_ptr<ReleaseStartupHost> weak = self;
  coordinator_ = parts_->makeCoordinator(
      launch_, profile_,
      [weak] {
        if (auto host = weak.lock())
          host->handOver();
      },
      [weak] {
        if (auto host = weak.lock())
          host->coordinatorClosed();
      });
  // Stored and listened to before it begins: routing may settle or hand over at once.
  coordinator_->setOnSettled([weak] {
    if (auto host = weak.lock())
      host->settled();
  });
  // Called last: the settled callback must already be in place, because routing may settle or hand
  // over during begin.
  coordinator_->begin();
}

void ReleaseStartupHost::handOver() {
  if (handedOff_ || closeReported_)
    return;
  // Keeps the host alive while the owner's callback runs, since the owner may drop its reference
  // there.
  auto self = shared_from_this();
  handedOff_ = true;
  // Held for good: a second hand-over is refused above, never by dropping the callback.
  if (applicationRequested_)
    applicationRequested_(command_);
}

void ReleaseStartupHost::openApplication(Ended ended) {
  requireMainThread("ReleaseStartupHost::openApplication");
  // The window is opened only from a successful answer; `ended` still reaches the owner after the
  // host is gone.
  std::weak_ptr<ReleaseStartupHost> weak = weak_from_this();
  startApplication(
      [weak](Result result) {
        if (auto host = weak.lock())
          host->openWindow(result);
      },
      [weak, ended = std::move(ended)](ApplicationProcessEnd end) {
        // The window goes after every end of the server; the owner hears of the end even when
        // this host is already gone.
        if (auto host = weak.lock(); host && host->applicationWindow_)
          host->applicationWindow_->dismiss();
        if (ended)
          ended(end);
      });
}

void ReleaseStartupHost::startApplication(Completion completion, Ended ended) {
  requireMainThread("ReleaseStartupHost::startApplication");
  // Before the hand-over, after close, on a second start or after a stop, the completion hears
  // `cancelled` and no server is made.
  if (!handedOff_ || closeReported_ || applicationStarted_ || applicationStopped_) {
    completion(cancelled());
    return;
  }
  auto self = shared_from_this();
  applicationStarted_ = true;
  // applicationStarted_ is already set, so a server that cannot be made still counts as started
  // and any later start is cancelled; the coordinator hears of it with the failure and code 0.
  auto server = parts_->makeServer(command_);
  if (!server) {
    if (coordinator_)
      coordinator_->applicationFailed(
          ApplicationFailureReference(ApplicationLaunchFailure::launchFailed(), 0));
    completion(std::unexpected(ApplicationLaunchFailure::launchFailed()));
    return;
  }
  applicationProcess_ = std::move(*server);
  std::weak_ptr<ReleaseStartupHost> weak = self;
  applicationProcess_->begin(
      [weak, completion = std::move(completion)](Result result) {
        auto host = weak.lock();
        // An answer that arrives after close or stop is replaced by `cancelled`, whatever the
        // server said.
        if (!host || host->closeReported_ || host->applicationStopped_) {
          completion(cancelled());
          return;
        }
        host->serverAnswered(std::move(result), completion);
      },
      [weak, ended = std::move(ended)](ApplicationProcessEnd end) {
        // Order: the host records the end, then the owner's `ended` runs (even with the host
        // gone), then settled runs so helper tracking and onSettled see that end.
        auto host = weak.lock();
        if (host)
          host->serverEnded(end);
        ended(end);
        if (host)
          host->settled();
      });
}

void ReleaseStartupHost::serverAnswered(Result result, const Completion& completion) {
  // A failed answer is reported to the coordinator before the completion hears it.
  if (result)
    applicationReady_ = true;
  else
    reportFailure();
  completion(std::move(result));
}

void ReleaseStartupHost::serverEnded(ApplicationProcessEnd end) {
  // Kept so a closing window made later by stopApplication can be told of an end that came first;
  // an exit status is also added to any recorded display failure.
  applicationEnd_ = end;
  if (end.kind() == ApplicationProcessEnd::Kind::exited && displayFailureReference_)
    displayFailureReference_ = displayFailureReference_->recordingExitStatus(end.status());
  applicationReady_ = false;
  if (applicationClosing_)
    applicationClosing_->serverEnded(end);
  // A server that ends while the run is not closing is a failed start, whatever its status.
  if (!closeReported_)
    reportFailure();
}

void ReleaseStartupHost::openWindow(const Result& result) {
  // A failed answer, a stop or a reported close opens no window.
  if (closeReported_ || applicationStopped_ || !result)
    return;
  auto self = shared_from_this();
  // The startup time is reported only for a start that needed nobody, and the owner gives the
  // instant to the first host of the process only.
  std::optional<std::uint64_t> began;
  if (coordinator_ && !coordinator_->requiresInteraction())
    began = startupBegan_;
  std::weak_ptr<ReleaseStartupHost> weak = self;
  auto window = parts_->makeWindow(
      *result, launch_.app(), profile_.setupCopy(), began,
      [weak] {
        if (auto host = weak.lock())
          host->applicationVisible();
      },
      [weak](const ApplicationFailureReference& reference) {
        if (auto host = weak.lock())
          host->applicationDisplayFailed(reference);
      },
      [weak] {
        if (auto host = weak.lock(); host && !host->closeReported_ && host->requestQuit_)
          host->requestQuit_();
      });
  // A window that cannot be made counts as a display failure with no navigation and code 0.
  if (!window) {
    applicationDisplayFailed(ApplicationFailureReference(
        ApplicationLaunchFailure::display(ApplicationDisplayFailure::noNavigation()), 0));
    return;
  }
  applicationWindow_ = std::move(*window);
  applicationWindow_->begin();
}

void ReleaseStartupHost::applicationVisible() {
  requireMainThread("ReleaseStartupHost::applicationVisible");
  // Visibility counts only while the server is ready; canMoveLibrary relies on
  // applicationPresented_ set here.
  if (!applicationReady_ || closeReported_ || applicationStopped_)
    return;
  applicationPresented_ = true;
  if (coordinator_)
    coordinator_->applicationVisible();
}

void ReleaseStartupHost::applicationDisplayFailed(const ApplicationFailureReference& reference) {
  requireMainThread("ReleaseStartupHost::applicationDisplayFailed");
  // Only the first display failure after the hand-over is kept; later ones are ignored.
  if (!handedOff_ || closeReported_ || displayFailureReference_)
    return;
  auto self = shared_from_this();
  // Stored before stopping and reporting, so applicationFailureReference returns it instead of the
  // process's own reference.
  displayFailureReference_ = reference;
  stopApplication();
  reportFailure();
}

void ReleaseStartupHost::reportFailure() {
  if (coordinator_)
    coordinator_->applicationFailed(applicationFailureReference());
}

std::optional<ApplicationFailureReference> ReleaseStartupHost::applicationFailureReference() const {
  // A display failure takes precedence over the server process's reference.
  if (displayFailureReference_)
    return displayFailureReference_;
  if (applicationProcess_)
    return applicationProcess_->failureReference();
  return std::nullopt;
}

void ReleaseStartupHost::stopApplication() {
  requireMainThread("ReleaseStartupHost::stopApplication");
  auto self = shared_from_this();
  // Flags change before the server is asked to stop, so answers and visibility callbacks arriving
  // during the stop are ignored.
  applicationStopped_ = true;
  applicationReady_ = false;
  applicationPresented_ = false;
  // Shown before the server is asked to stop, and told at once of an end that came first.
  if (closeReported_ && applicationProcess_ && !applicationClosing_) {
    applicationClosing_ = parts_->makeClosing(profile_.setupCopy());
    applicationClosing_->begin();
    if (applicationEnd_)
      applicationClosing_->serverEnded(*applicationEnd_);
  }
  if (applicationProcess_)
    applicationProcess_->stop();
}

void ReleaseStartupHost::showClosingStatus() {
  requireMainThread("ReleaseStartupHost::showClosingStatus");
  if (applicationClosing_)
    applicationClosing_->present();
}

void ReleaseStartupHost::followFirstRunHelpers() {
  // With a server, the closing window is the server's; after the hand-over no helper runs.
  if (!closeReported_ || applicationProcess_ || !coordinator_)
    return;
  // Helper tracking applies only after close with no server. If the work is already done and no
  // closing window exists, none is made; otherwise it hears true when finished, false when
  // unproven, and nothing while work continues, and a later settled calls this again.
  const bool finished = coordinator_->ownedWorkFinished();
  if (!applicationClosing_) {
    if (finished)
      return;
    applicationClosing_ = parts_->makeClosing(profile_.setupCopy());
    applicationClosing_->begin();
  }
  if (finished)
    applicationClosing_->helpersEnded(true);
  else if (coordinator_->ownedWorkUnproven())
    applicationClosing_->helpersEnded(false);
}

void ReleaseStartupHost::beginClose() {
  // Set before dismissing the window, so a quit request triggered by the dismissal finds the close
  // already reported and is not forwarded.
  closeReported_ = true;
  if (applicationWindow_)
    applicationWindow_->dismiss();
}

void ReleaseStartupHost::reportClosed() {
  // exchange clears closed_ before the call, so the owner hears of the close at most once.
  if (auto closed = std::exchange(closed_, nullptr))
    closed();
}

void ReleaseStartupHost::closeApplication() {
  if (closeReported_)
    return;
  auto self = shared_from_this();
  beginClose();
  // Order: mark closing, stop the server, tell the coordinator, report to the owner, then run
  // settled.
  stopApplication();
  // The coordinator finishes; its close callback then finds the close reported.
  if (coordinator_)
    coordinator_->applicationClosed();
  reportClosed();
  settled();
}

void ReleaseStartupHost::coordinatorClosed() {
  if (closeReported_)
    return;
  auto self = shared_from_this();
  beginClose();
  // After the hand-over the server is stopped; before it, only helpers can still be running, so
  // their end is followed.
  if (handedOff_)
    stopApplication();
  else
    followFirstRunHelpers();
  reportClosed();
}

void ReleaseStartupHost::requestClose() {
  requireMainThread("ReleaseStartupHost::requestClose");
  // A repeated request only shows the closing status.
  if (closeReported_) {
    showClosingStatus();
    return;
  }
  auto self = shared_from_this();
  // Three cases: a handed-over run closes the application at once, a started setup closes through
  // its coordinator, and a run never begun closes here directly.
  if (began_ && handedOff_) {
    closeApplication();
  } else if (began_) {
    // The coordinator closes its flow or notice first and reports through its close callback.
    if (coordinator_)
      coordinator_->requestClose();
  } else {
    beginClose();
    stopApplication();
    reportClosed();
  }
}

void ReleaseStartupHost::present() {
  requireMainThread("ReleaseStartupHost::present");
  if (closeReported_) {
    showClosingStatus();
    return;
  }
  auto self = shared_from_this();
  // The window is tried first; if it is missing or does not present, the coordinator presents its
  // own.
  if (applicationWindow_ && applicationWindow_->present())
    return;
  if (coordinator_)
    coordinator_->present();
}

void ReleaseStartupHost::settled() {
  requireMainThread("ReleaseStartupHost::settled");
  auto self = shared_from_this();
  followFirstRunHelpers();
  if (!onSettled_)
    return;
  // The callback is copied before it runs, so it may replace or clear onSettled_ while running.
  auto onSettled = onSettled_;
  onSettled();
}

bool ReleaseStartupHost::canMoveLibrary() const {
  // Library moves need a window that was shown, a ready server, no stop and no reported close.
  return applicationPresented_ && applicationReady_ && !applicationStopped_ && !closeReported_;
}

bool ReleaseStartupHost::ownedWorkFinished() const {
  requireMainThread("ReleaseStartupHost::ownedWorkFinished");
  // Never finished before close; with a server, its end must be orderly, and without one only the
  // coordinator's own work counts.
  if (!closeReported_)
    return false;
  if (coordinator_ && !coordinator_->ownedWorkFinished())
    return false;
  // A started server must have ended as a server may; any other end keeps the quit waiting.
  if (applicationProcess_)
    return applicationEnd_ && applicationEnd_->isOrderly();
  return true;
}

} // namespace tb
