/*
 * Runs one first-run pass as a phase machine on the main thread. begin() routes through a helper,
 * and routed() turns its answer into a setup, recovery or move-recovery flow, a blocking notice,
 * or the hand-over to the application. Each flow ends in afterSetup, afterRecovery or
 * moveRecoveryEnded, which either routes again with a narrower set of allowed answers or calls
 * finish(). Callbacks capture a weak pointer and the revision current when they were made, and
 * both route() and finish() increment revision_, so replies from an earlier step are dropped. The
 * gates, sessions and unproven flags feed ownedWorkFinished() and ownedWorkUnproven(), and
 * settled() tells the host whenever these may have changed.
 */
#include "firstrun/FirstRunCoordinator.h"

#include "platform/MainThread.h"
#include "platform/WindowPresentation.h"

#include <algorithm>
#include <utility>

namespace tb {
namespace {

// Linear search over the allowed list. An empty list allows nothing, so routed() would block with
// the attention notice.
bool allows(const std::vector<FirstRunRoute>& allowed, FirstRunRoute route) {
  return std::ranges::find(allowed, route) != allowed.end();
}

} // namespace

// The trailing empty string is reached only for a value outside the enumeration.
std::string_view FirstRunCoordinator::rawValue(Phase phase) {
  switch (phase) {
  case Phase::idle:
    return "idle";
  case Phase::routing:
    return "routing";
  case Phase::openingSetup:
    return "openingSetup";
  case Phase::setup:
    return "setup";
  case Phase::openingRecovery:
    return "openingRecovery";
  case Phase::recovery:
    return "recovery";
  case Phase::moveRecovery:
    return "moveRecovery";
  case Phase::blocked:
    return "blocked";
  case Phase::handoff:
    return "handoff";
  case Phase::closed:
    return "closed";
  }
  return "";
}

std::shared_ptr<FirstRunCoordinator> FirstRunCoordinator::make(
    std::shared_ptr<FirstRunServices> services, SetupSingleLaunch launch, SetupCopy setupCopy,
    RecoveryCopy recoveryCopy, MoveRecoveryCopy moveRecoveryCopy,
    std::function<void()> onApplicationRequested, std::function<void()> onClose) {
  // Only make() can build a coordinator, because Passkey is private. Shared ownership is required:
  // the methods call shared_from_this and weak_from_this.
  return std::make_shared<FirstRunCoordinator>(
      Passkey{}, std::move(services), std::move(launch), std::move(setupCopy),
      std::move(recoveryCopy), std::move(moveRecoveryCopy), std::move(onApplicationRequested),
      std::move(onClose));
}

FirstRunCoordinator::FirstRunCoordinator(Passkey, std::shared_ptr<FirstRunServices> services,
                                         SetupSingleLaunch launch, SetupCopy setupCopy,
                                         RecoveryCopy recoveryCopy,
                                         MoveRecoveryCopy moveRecoveryCopy,
                                         std::function<void()> onApplicationRequested,
                                         std::function<void()> onClose)
    : services_(std::move(services)), launch_(std::move(launch)), setupCopy_(std::move(setupCopy)),
      recoveryCopy_(std::move(recoveryCopy)), moveRecoveryCopy_(std::move(moveRecoveryCopy)),
      onApplicationRequested_(std::move(onApplicationRequested)), onClose_(std::move(onClose)) {
  // A missing service object or callback stops the program here, instead of failing later on a
  // call through null.
  if (!services_ || !onApplicationRequested_ || !onClose_)
    stopProgram("FirstRunCoordinator needs its services and both host callbacks");
}

// --- Operations of the host ------------------------------------------------------------------

void FirstRunCoordinator::begin() {
  requireMainThread("FirstRunCoordinator::begin");
  // A second begin(), or a begin() after finish(), does nothing.
  if (phase_ != Phase::idle)
    return;
  // Holding self keeps the coordinator alive through the call, even if something run inside drops
  // the host's reference.
  auto self = shared_from_this();
  // Invalid launch values skip routing entirely, so no helper starts and the attention notice
  // shows.
  if (launch_.valid())
    route(Routes(FirstRunRoutes::allCases.begin(), FirstRunRoutes::allCases.end()));
  else
    block("attention");
}

void FirstRunCoordinator::requestClose() {
  requireMainThread("FirstRunCoordinator::requestClose");
  auto self = shared_from_this();
  // In a flow the window closes first; its end and the session's termination then decide.
  switch (phase_) {
  case Phase::closed:
    return;
  case Phase::setup:
    // The flag makes afterSetup finish instead of routing again, once both the window's end and
    // the session's termination have arrived.
    closingRequested_ = true;
    if (auto view = setupView_)
      view->requestCloseWhenReady();
    return;
  case Phase::recovery:
    closingRequested_ = true;
    if (auto view = recoveryView_)
      view->closeRecovery();
    return;
  case Phase::moveRecovery:
    closingRequested_ = true;
    if (auto view = moveView_)
      view->closeRecovery();
    return;
  // In these phases no flow window is open, so closing finishes at once. finish() dismisses the
  // progress window and the notice, and cancels routing.
  case Phase::idle:
  case Phase::routing:
  case Phase::openingSetup:
  case Phase::openingRecovery:
  case Phase::blocked:
  case Phase::handoff:
    closingRequested_ = true;
    finish();
    return;
  }
}

void FirstRunCoordinator::present() {
  requireMainThread("FirstRunCoordinator::present");
  auto self = shared_from_this();
  switch (phase_) {
  // The progress window stands for every waiting phase. That includes handoff, where it stays up
  // until applicationVisible.
  case Phase::routing:
  case Phase::openingSetup:
  case Phase::openingRecovery:
  case Phase::handoff:
    if (auto progress = progress_)
      bringForward(*progress);
    break;
  case Phase::setup:
    if (auto view = setupView_)
      bringForward(*view);
    break;
  case Phase::recovery:
    if (auto view = recoveryView_)
      bringForward(*view);
    break;
  case Phase::moveRecovery:
    if (auto view = moveView_)
      bringForward(*view);
    break;
  case Phase::blocked:
    if (auto notice = notice_)
      bringForward(*notice);
    break;
  case Phase::idle:
  case Phase::closed:
    break;
  }
}

void FirstRunCoordinator::applicationVisible() {
  requireMainThread("FirstRunCoordinator::applicationVisible");
  // The phase stays handoff, so applicationClosed or applicationFailed can still end the run.
  if (phase_ == Phase::handoff)
    hideProgress();
}

void FirstRunCoordinator::applicationClosed() {
  requireMainThread("FirstRunCoordinator::applicationClosed");
  // In any other phase a closed application is ignored. In blocked, it ends the run the same way
  // the notice's close button does.
  if (phase_ == Phase::handoff || phase_ == Phase::blocked)
    finish();
}

void FirstRunCoordinator::applicationFailed(
    const std::optional<ApplicationFailureReference>& reference) {
  requireMainThread("FirstRunCoordinator::applicationFailed");
  // While blocked, only the reference on the existing notice changes, and no second notice is
  // made.
  if (phase_ == Phase::blocked) {
    if (auto notice = notice_)
      notice->updateFailureReference(reference);
    return;
  }
  if (phase_ != Phase::handoff)
    return;
  auto self = shared_from_this();
  phase_ = Phase::blocked;
  std::weak_ptr<FirstRunCoordinator> weak = weak_from_this();
  // This notice uses the setup copy, while block() uses the recovery copy. Its close action holds
  // the coordinator weakly, so the notice does not keep it alive.
  notice_ = services_->makeNotice(setupCopy_["title"], setupCopy_["application_unavailable"],
                                  setupCopy_["close"], reference, [weak] {
                                    if (auto coordinator = weak.lock())
                                      coordinator->finish();
                                  });
  orderFront(*notice_);
  hideProgress();
}

bool FirstRunCoordinator::ownedWorkFinished() const {
  requireMainThread("FirstRunCoordinator::ownedWorkFinished");
  // Both gates exist for the coordinator's whole life, so they are never null. A routing or move
  // session that was never made counts as finished.
  return phase_ == Phase::closed && !cleanupUnproven_ && !setupGate_->occupied() &&
         !recoveryGate_->occupied() && (!routing_ || routing_->ownedWorkFinished()) &&
         (!moveSession_ || moveSession_->ownedWorkFinished());
}

bool FirstRunCoordinator::ownedWorkUnproven() const {
  requireMainThread("FirstRunCoordinator::ownedWorkUnproven");
  // An unfinished move session counts as unproven only after it has settled. Before that, it is
  // still doing its normal work.
  return cleanupUnproven_ || helperUnproven_ ||
         (moveRecoveryEnded_ && moveSession_ && !moveSession_->ownedWorkFinished());
}

// --- Routing -----------------------------------------------------------------------------------

void FirstRunCoordinator::route(Routes allowed) {
  // A helper whose end is not proven may still be at work on the library, so no routing helper
  // may judge it.
  if (setupGate_->occupied() || recoveryGate_->occupied() ||
      (moveSession_ && !moveSession_->ownedWorkFinished())) {
    // The unproven notice also sets cleanupUnproven_, which keeps ownedWorkFinished() false from
    // then on.
    block("unproven");
    return;
  }
  // The new revision makes every earlier callback stale, including those of the previous routing
  // session and flow.
  const std::int64_t revision = ++revision_;
  phase_ = Phase::routing;
  showProgress();
  routing_ = services_->makeRouting(launch_);
  std::weak_ptr<FirstRunCoordinator> weak = weak_from_this();
  // The routing session reports its own settling, which is forwarded to the host through
  // settled().
  routing_->setOnSettled([weak] {
    if (auto coordinator = weak.lock())
      coordinator->settled();
  });
  // The helper starts on a later turn of the main loop, so the progress window is up first.
  std::weak_ptr<NativeStartupRouting> session = routing_;
  services_->mainQueue().post([weak, session, revision, allowed = std::move(allowed)] {
    auto coordinator = weak.lock();
    auto routing = session.lock();
    // The start is dropped when finish() or another route() ran between posting and this turn of
    // the loop.
    if (!coordinator || !routing || coordinator->revision_ != revision ||
        coordinator->phase_ != Phase::routing)
      return;
    routing->begin([weak, session, revision, allowed](FirstRunRoute route) {
      auto coordinator = weak.lock();
      if (!coordinator)
        return;
      auto routing = session.lock();
      // The unproven flag is recorded even for a stale answer, so ownedWorkUnproven() still
      // reports it after the finish.
      if (!routing || !routing->cleanupVerified())
        coordinator->helperUnproven_ = true;
      if (coordinator->revision_ != revision || coordinator->phase_ != Phase::routing)
        return;
      // The strong routing pointer is passed on, so routed() can check cleanup on the same session
      // that answered.
      coordinator->routed(route, routing, allowed);
    });
  });
}

void FirstRunCoordinator::routed(FirstRunRoute route,
                                 const std::shared_ptr<NativeStartupRouting>& routing,
                                 const Routes& allowed) {
  // The answer counts only once its helper is proven gone.
  if (!routing || !routing->cleanupVerified()) {
    block("unproven");
    return;
  }
  // Example: after a failed setup, allowed is {recovery, busy, attention}. An answer of setup or
  // application then shows attention instead of looping.
  if (!allows(allowed, route)) {
    block("attention");
    return;
  }
  switch (route) {
  case FirstRunRoute::setup:
    openSetup();
    break;
  case FirstRunRoute::recovery:
    openRecovery();
    break;
  case FirstRunRoute::application:
    // The progress window stays up until the application window is visible.
    phase_ = Phase::handoff;
    // The phase is already handoff when the host is called, so the host's later callbacks find the
    // state they expect.
    onApplicationRequested_();
    break;
  case FirstRunRoute::busy:
    block("busy");
    break;
  case FirstRunRoute::attention:
    block("attention");
    break;
  case FirstRunRoute::moveRecovery:
    openMoveRecovery();
    break;
  }
}

void FirstRunCoordinator::block(std::string_view reason) {
  phase_ = Phase::blocked;
  // Only the unproven reason sets the sticky flag; busy and attention do not.
  if (reason == "unproven")
    cleanupUnproven_ = true;
  std::weak_ptr<FirstRunCoordinator> weak = weak_from_this();
  // The reason doubles as the key into the recovery copy: "busy", "attention" or "unproven".
  notice_ = services_->makeNotice(recoveryCopy_["title"], recoveryCopy_[reason],
                                  recoveryCopy_["close"], std::nullopt, [weak] {
                                    if (auto coordinator = weak.lock())
                                      coordinator->finish();
                                  });
  orderFront(*notice_);
  hideProgress();
}

// --- Setup -------------------------------------------------------------------------------------

void FirstRunCoordinator::openSetup() {
  // Everything is set before the session is begun: a refusal is answered inside the call.
  requiresInteraction_ = true;
  phase_ = Phase::openingSetup;
  viewClosed_ = false;
  // Clearing a termination left from an earlier flow matters, because afterSetup acts only once
  // both this flow's window end and termination are present.
  setupTermination_.reset();
  // No new revision is taken here. Setup callbacks share the revision of the route() that led
  // here, and routed() left it unchanged.
  const std::int64_t revision = revision_;
  // setupOwner_ stays stored after setup, so a later openRecovery can hand it to the recovery
  // session.
  setupOwner_ = services_->makeSetupOwner(launch_);
  std::weak_ptr<FirstRunCoordinator> weak = weak_from_this();
  services_->beginSetup(
      setupOwner_, setupGate_, launch_.defaultsSHA256(),
      [weak, revision](SetupSessionTermination termination) {
        auto coordinator = weak.lock();
        if (!coordinator)
          return;
        // A gate still occupied at termination means the helper's end is not proven.
        if (!termination.cleanupVerified || coordinator->setupGate_->occupied())
          coordinator->helperUnproven_ = true;
        if (coordinator->revision_ == revision) {
          coordinator->setupTermination_ = termination;
          coordinator->afterSetup();
        }
        // settled() runs even for a stale termination, because the helper's end still matters to
        // ownedWorkFinished().
        coordinator->settled();
      },
      [weak, revision](FirstRunServices::SetupOpened opened) {
        auto coordinator = weak.lock();
        if (!coordinator || coordinator->revision_ != revision ||
            coordinator->phase_ != Phase::openingSetup)
          return;
        coordinator->setupOpened(std::move(opened), revision);
      });
}

void FirstRunCoordinator::setupOpened(FirstRunServices::SetupOpened opened, std::int64_t revision) {
  // An absent result and an empty value both lead to the attention notice.
  if (!opened || !*opened) {
    block("attention");
    return;
  }
  phase_ = Phase::setup;
  std::weak_ptr<FirstRunCoordinator> weak = weak_from_this();
  setupView_ = services_->makeSetupView(setupCopy_, std::move(*opened), [weak, revision] {
    auto coordinator = weak.lock();
    if (!coordinator || coordinator->revision_ != revision || coordinator->phase_ != Phase::setup)
      return;
    // Clearing setupView_ drops the window's strong hold on the session. After that, the gate is
    // the only holder that can still be occupied.
    coordinator->viewClosed_ = true;
    coordinator->setupView_.reset();
    coordinator->afterSetup();
  });
  orderFront(*setupView_);
  hideProgress();
}

// Runs when the later of the window's end and the session's termination arrives.
void FirstRunCoordinator::afterSetup() {
  // The view's close and the session's termination both call here. Whichever arrives first returns
  // at this check; the later one proceeds.
  if (phase_ != Phase::setup || !viewClosed_ || !setupTermination_)
    return;
  // exchange clears the stored termination, so a repeated call cannot act on it twice.
  const SetupSessionTermination termination = *std::exchange(setupTermination_, std::nullopt);
  if (!termination.cleanupVerified || setupGate_->occupied()) {
    block("unproven");
    return;
  }
  if (closingRequested_) {
    finish();
    return;
  }
  switch (termination.conclusion) {
  case SetupSessionConclusion::completed:
    route({FirstRunRoute::application, FirstRunRoute::recovery, FirstRunRoute::busy,
           FirstRunRoute::attention});
    break;
  case SetupSessionConclusion::failed:
    route({FirstRunRoute::recovery, FirstRunRoute::busy, FirstRunRoute::attention});
    break;
  // A cancelled setup ends the run without asking the routing helper again.
  case SetupSessionConclusion::cancelled:
    finish();
    break;
  }
}

// --- Recovery ----------------------------------------------------------------------------------

void FirstRunCoordinator::openRecovery() {
  requiresInteraction_ = true;
  phase_ = Phase::openingRecovery;
  viewClosed_ = false;
  // As in openSetup, a leftover termination is cleared, so only this flow's pair can trigger
  // afterRecovery.
  recoveryTermination_.reset();
  const std::int64_t revision = revision_;
  std::weak_ptr<FirstRunCoordinator> weak = weak_from_this();
  // The owner of this coordinator's last setup helper, if any, is the authority on whether the
  // interrupted setup is over.
  services_->beginRecovery(
      launch_, setupOwner_, recoveryGate_,
      [weak, revision](RecoverySessionTermination termination) {
        auto coordinator = weak.lock();
        if (!coordinator)
          return;
        // The same proof rule as for setup: an unverified cleanup or an occupied gate marks the
        // helper unproven.
        if (!termination.cleanupVerified || coordinator->recoveryGate_->occupied())
          coordinator->helperUnproven_ = true;
        if (coordinator->revision_ == revision) {
          coordinator->recoveryTermination_ = termination;
          coordinator->afterRecovery();
        }
        coordinator->settled();
      },
      [weak, revision](FirstRunServices::RecoveryOpened opened) {
        auto coordinator = weak.lock();
        if (!coordinator || coordinator->revision_ != revision ||
            coordinator->phase_ != Phase::openingRecovery)
          return;
        coordinator->recoveryOpened(std::move(opened), revision);
      });
}

void FirstRunCoordinator::recoveryOpened(FirstRunServices::RecoveryOpened opened,
                                         std::int64_t revision) {
  if (!opened || !*opened) {
    // Only a busy error shows the busy notice. An empty value or any other error shows attention.
    block(!opened && opened.error() == RecoveryFailure::busy ? "busy" : "attention");
    return;
  }
  phase_ = Phase::recovery;
  std::weak_ptr<FirstRunCoordinator> weak = weak_from_this();
  recoveryView_ = services_->makeRecoveryView(recoveryCopy_, std::move(*opened), [weak, revision] {
    auto coordinator = weak.lock();
    if (!coordinator || coordinator->revision_ != revision ||
        coordinator->phase_ != Phase::recovery)
      return;
    coordinator->viewClosed_ = true;
    // The view is dropped before afterRecovery, which may route again and open new windows.
    coordinator->recoveryView_.reset();
    coordinator->afterRecovery();
  });
  orderFront(*recoveryView_);
  hideProgress();
}

void FirstRunCoordinator::afterRecovery() {
  if (phase_ != Phase::recovery || !viewClosed_ || !recoveryTermination_)
    return;
  const RecoverySessionTermination termination = *std::exchange(recoveryTermination_, std::nullopt);
  if (!termination.cleanupVerified || recoveryGate_->occupied()) {
    block("unproven");
    return;
  }
  // An unresolved recovery finishes rather than routing, just like a close request does.
  if (closingRequested_ || !termination.resolved) {
    finish();
    return;
  }
  // Setup is allowed again after recovery, but recovery itself is not, so recovery cannot repeat
  // directly.
  route({FirstRunRoute::setup, FirstRunRoute::application, FirstRunRoute::busy,
         FirstRunRoute::attention});
}

// --- Move recovery -----------------------------------------------------------------------------

void FirstRunCoordinator::openMoveRecovery() {
  // There is no opening phase here: the window opens at once, so the phase goes straight to
  // moveRecovery.
  requiresInteraction_ = true;
  phase_ = Phase::moveRecovery;
  const std::int64_t revision = revision_;
  std::weak_ptr<FirstRunCoordinator> weak = weak_from_this();
  moveSession_ = services_->makeMoveRecovery(launch_);
  // moveRecoveryEnded_ is set only when the session settles. ownedWorkUnproven() relies on it to
  // tell ended-but-unfinished from still running.
  moveSession_->setOnSettled([weak] {
    if (auto coordinator = weak.lock()) {
      coordinator->moveRecoveryEnded_ = true;
      coordinator->settled();
    }
  });
  // The window opens at once; its session starts the helper only when the user decides.
  std::weak_ptr<NativeMoveRecovery> session = moveSession_;
  moveView_ =
      services_->makeMoveRecoveryView(moveRecoveryCopy_, moveSession_, [weak, session, revision] {
        auto coordinator = weak.lock();
        if (!coordinator || coordinator->revision_ != revision ||
            coordinator->phase_ != Phase::moveRecovery)
          return;
        coordinator->moveView_.reset();
        // If the session is already gone, the lock yields null and moveRecoveryEnded finishes.
        coordinator->moveRecoveryEnded(session.lock());
      });
  orderFront(*moveView_);
  hideProgress();
}

// No notice on this path: a move-recovery helper not yet proven gone keeps ownedWorkFinished()
// false through the session, which stays stored.
void FirstRunCoordinator::moveRecoveryEnded(const std::shared_ptr<NativeMoveRecovery>& session) {
  // Routing again needs all of these: no close request, a resolved move, and no helper work left.
  // Any other case finishes.
  if (!closingRequested_ && session && session->resolved() && session->ownedWorkFinished())
    route({FirstRunRoute::application, FirstRunRoute::busy, FirstRunRoute::attention});
  else
    finish();
}

// --- Finishing, progress, settling -------------------------------------------------------------

// Runs only when no flow window is open. The routing and move-recovery sessions stay stored so
// ownedWorkFinished() can still ask them.
void FirstRunCoordinator::finish() {
  // The guard makes finish() idempotent. requestClose, notices, progress and flow ends can all
  // reach it.
  if (phase_ == Phase::closed)
    return;
  auto self = shared_from_this();
  // The revision bump turns every pending callback stale, so late replies cannot reopen anything.
  ++revision_;
  phase_ = Phase::closed;
  hideProgress();
  if (auto notice = std::exchange(notice_, nullptr))
    notice->dismiss();
  // routing_ is cancelled but kept, so ownedWorkFinished() can still ask it.
  if (auto routing = routing_)
    routing->cancel();
  // A session still waiting for its helper's first reply is ended through its gate; one past that
  // point ended with its window.
  setupGate_->cancelOpening();
  // cancelOpening affects only a session still waiting for its first reply. A session that had
  // opened ended with its window before finish() ran.
  recoveryGate_->cancelOpening();
  if (auto session = moveSession_)
    session->close();
  // exchange empties onClose_ before the call, so the host callback runs at most once.
  if (auto onClose = std::exchange(onClose_, nullptr))
    onClose();
}

void FirstRunCoordinator::showProgress() {
  // An existing progress window is reused. After a flow, hideProgress() has already cleared it, so
  // route() makes a fresh one.
  if (progress_)
    return;
  std::weak_ptr<FirstRunCoordinator> weak = weak_from_this();
  progress_ = services_->makeProgress(setupCopy_, [weak] {
    if (auto coordinator = weak.lock())
      coordinator->closeOpening();
  });
  orderFront(*progress_);
}

void FirstRunCoordinator::hideProgress() {
  if (auto progress = std::exchange(progress_, nullptr))
    progress->dismiss();
}

// The user closed the progress window.
void FirstRunCoordinator::closeOpening() {
  // In flow, blocked, idle or closed phases a late close of the progress window is ignored.
  if (phase_ == Phase::routing || phase_ == Phase::openingSetup ||
      phase_ == Phase::openingRecovery || phase_ == Phase::handoff)
    finish();
}

void FirstRunCoordinator::settled() {
  // A copy is called, so the host may replace onSettled_ from inside the callback.
  if (auto onSettled = onSettled_)
    onSettled();
}

} // namespace tb
