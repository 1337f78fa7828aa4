/*
 * Drives one first start as a chain of callbacks on the main thread. begin checks the launch
 * values and asks the routing helper. routed turns its answer into a setup session, a final log
 * entry or a stop. afterSetup waits until both the setup window has ended and the session has
 * terminated, then routes again with a narrowed set of allowed routes. Every callback holds only a
 * weak pointer, so a harness its test has released ignores late answers. The gate, termination_,
 * viewEnded_, allowed_ and settled_ are shared by these steps and decide when afterSetup may act.
 */
#include "support/FirstStartHarness.h"

#include "platform/MainThread.h"

#include <algorithm>
#include <utility>

namespace tb {

// Gives each failure the word used in log entries such as "setup refused location".
std::string_view setupFailureName(SetupFailure failure) {
  switch (failure) {
  case SetupFailure::driveMissing:
    return "driveMissing";
  case SetupFailure::location:
    return "location";
  case SetupFailure::setupUnproven:
    return "setupUnproven";
  case SetupFailure::sessionLimit:
    return "sessionLimit";
  case SetupFailure::creationUnproven:
    return "creationUnproven";
  }
  // Reached only for a value outside the listed enumerators, which then logs an empty word.
  return "";
}

std::string_view setupConclusionName(SetupSessionConclusion conclusion) {
  switch (conclusion) {
  case SetupSessionConclusion::completed:
    return "completed";
  case SetupSessionConclusion::cancelled:
    return "cancelled";
  case SetupSessionConclusion::failed:
    return "failed";
  }
  return "";
}

// Passkey is private, so outside code can build a harness only through make. That keeps every
// harness owned by a shared_ptr, which weak_from_this needs in the callbacks.
std::shared_ptr<FirstStartHarness> FirstStartHarness::make(Dispatch& dispatch, Toolkit& toolkit,
                                                           SetupSingleLaunch launch,
                                                           SetupCopy copy) {
  return std::make_shared<FirstStartHarness>(Passkey{}, dispatch, toolkit, std::move(launch),
                                             std::move(copy));
}

FirstStartHarness::FirstStartHarness(Passkey, Dispatch& dispatch, Toolkit& toolkit,
                                     SetupSingleLaunch launch, SetupCopy copy)
    : dispatch_(dispatch), toolkit_(toolkit), launch_(std::move(launch)), copy_(std::move(copy)) {}

void FirstStartHarness::begin() {
  requireMainThread("FirstStartHarness::begin");
  // Without valid launch values no helper can be started, so the run stops at once, as the
  // coordinator would stop behind a notice.
  if (!launch_.valid()) {
    settle("blocked attention");
    return;
  }
  route();
}

bool FirstStartHarness::hasLogged(std::string_view entry) const {
  return std::ranges::find(log_, entry) != log_.end();
}

// Called for the first step and again after each setup flow. Each call replaces routing_ with a
// new routing helper.
void FirstStartHarness::route() {
  // A setup helper whose end was never proven keeps its gate, and no start may go on past it.
  if (gate_->occupied()) {
    settle("blocked unproven");
    return;
  }
  routing_ = NativeStartupRouting::create(dispatch_, launch_);
  // The callback captures only a weak pointer, so a harness the test has already released never
  // receives the answer.
  std::weak_ptr<FirstStartHarness> weak = weak_from_this();
  routing_->begin([weak](FirstRunRoute route) {
    if (auto self = weak.lock())
      self->routed(route);
  });
}

void FirstStartHarness::routed(FirstRunRoute route) {
  // The route is logged before any check, so a test sees the answer even when it is refused. An
  // unverified cleanup blocks whatever the route.
  const bool verified = routing_->cleanupVerified();
  record("route " + std::string(FirstRunRoutes::rawValue(route)) +
         (verified ? " verified" : " unverified"));
  if (!verified) {
    settle("blocked unproven");
    return;
  }
  // After a setup flow only the routes that can follow its conclusion are taken.
  if (allowed_ && std::ranges::find(*allowed_, route) == allowed_->end()) {
    settle("blocked attention");
    return;
  }
  switch (route) {
  case FirstRunRoute::setup:
    // openSetup does not settle; the run goes on through the session's callbacks.
    openSetup();
    break;
  case FirstRunRoute::application:
    settle("application");
    break;
  case FirstRunRoute::busy:
    settle("blocked busy");
    break;
  case FirstRunRoute::attention:
    settle("blocked attention");
    break;
  case FirstRunRoute::recovery:
  case FirstRunRoute::moveRecovery:
    // Flows these tests do not follow.
    settle("route not followed");
    break;
  }
}

// Opens one setup session on a new helper owner. Two callbacks answer it: the opening result,
// which shows a window when the session is ready, and the termination. A ready session ends in
// afterSetup through both the termination and the window's end.
void FirstStartHarness::openSetup() {
  setupOwner_ = SingleProcessOwner<SetupProcessWire>::create(dispatch_, launch_);
  std::weak_ptr<FirstStartHarness> weak = weak_from_this();
  NativeSetupSession::begin(
      setupOwner_, gate_, launch_.defaultsSHA256(),
      std::make_shared<MainQueueSetupDeadlines>(dispatch_),
      [weak](SetupSessionTermination termination) {
        auto self = weak.lock();
        if (!self)
          return;
        self->termination_ = termination;
        // The phase is captured only while the window is still open, so a termination that arrives
        // after the window ended leaves phaseAtTermination_ empty.
        if (self->view_ && !self->viewEnded_)
          self->phaseAtTermination_ = self->view_->phase();
        self->record("terminated " + std::string(setupConclusionName(termination.conclusion)) +
                     (termination.cleanupVerified ? " verified" : " unverified") +
                     (self->gate_->occupied() ? " gate held" : " gate free"));
        // The termination may arrive before or after the window ends; afterSetup returns until
        // both have happened.
        self->afterSetup();
      },
      [weak](std::expected<std::shared_ptr<NativeSetupSession>, SetupFailure> opened) {
        auto self = weak.lock();
        if (!self)
          return;
        if (!opened) {
          // A refused opening shows no window, so the run stops here and no view callback can
          // reach afterSetup.
          self->openingFailure_ = opened.error();
          self->record("setup refused " + std::string(setupFailureName(opened.error())));
          self->settle("blocked attention");
          return;
        }
        self->record("setup ready");
        self->view_ = LibrarySetupView::make(self->toolkit_, self->dispatch_.mainQueue(),
                                             self->copy_, *opened, [weak] {
                                               auto self = weak.lock();
                                               if (!self)
                                                 return;
                                               self->viewEnded_ = true;
                                               self->record("window ended");
                                               // This is the second of the two events afterSetup
                                               // waits for.
                                               self->afterSetup();
                                             });
        self->view_->showWindow();
        self->record("window shown");
      });
}

void FirstStartHarness::afterSetup() {
  // Returns until both events are in, and does nothing once the run has settled.
  if (!viewEnded_ || !termination_ || settled_)
    return;
  const SetupSessionTermination termination = *termination_;
  // The gate is checked here as well as the termination's flag, because a held gate blocks every
  // later start in route.
  if (!termination.cleanupVerified || gate_->occupied()) {
    settle("blocked unproven");
    return;
  }
  if (termination.conclusion == SetupSessionConclusion::cancelled) {
    settle("finished");
    return;
  }
  // A completed setup may lead to the application; a failed one may not, so its next step can
  // reach only recovery, busy or attention.
  if (termination.conclusion == SetupSessionConclusion::completed)
    allowed_ = {FirstRunRoute::application, FirstRunRoute::recovery, FirstRunRoute::busy,
                FirstRunRoute::attention};
  else
    allowed_ = {FirstRunRoute::recovery, FirstRunRoute::busy, FirstRunRoute::attention};
  // The second routing step runs on a new routing helper, and routed filters its answer through
  // allowed_.
  route();
}

void FirstStartHarness::settle(std::string entry) {
  // Each end of the run comes through here; afterSetup then does nothing because settled_ is set.
  settled_ = true;
  record(std::move(entry));
}

} // namespace tb
