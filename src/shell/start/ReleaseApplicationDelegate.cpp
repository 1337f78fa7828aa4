/*
 * Drives one program run from the application's lifecycle calls. After launch it makes the
 * bootstrap, wires each callback through a weak pointer, and starts it. A terminate request is
 * cancelled while the bootstrap owns unfinished work: quitRequested_ is set and the bootstrap is
 * asked to close. Each settle notification then posts a check to the main queue that terminates
 * once that work has finished. The desktop session's end stays inhibited while owned work runs.
 * The inhibition is refreshed after begin, after a refused quit and after each settle.
 */
#include "shell/start/ReleaseApplicationDelegate.h"

#include "platform/MainThread.h"

#include <string_view>

namespace tb {

std::shared_ptr<ReleaseApplicationDelegate>
ReleaseApplicationDelegate::make(Application& application, Toolkit& toolkit, MainQueue& mainQueue,
                                 const CopyValues& builtInTexts,
                                 ApplicationBootstrapFactory makeBootstrap) {
  return std::make_shared<ReleaseApplicationDelegate>(Passkey{}, application, toolkit, mainQueue,
                                                      builtInTexts, std::move(makeBootstrap));
}

ReleaseApplicationDelegate::ReleaseApplicationDelegate(Passkey, Application& application,
                                                       Toolkit& toolkit, MainQueue& mainQueue,
                                                       const CopyValues& builtInTexts,
                                                       ApplicationBootstrapFactory makeBootstrap)
    : application_(application), toolkit_(toolkit), mainQueue_(mainQueue),
      builtInTexts_(builtInTexts), makeBootstrap_(std::move(makeBootstrap)) {}

void ReleaseApplicationDelegate::applicationDidFinishLaunching() {
  requireMainThread("ReleaseApplicationDelegate::applicationDidFinishLaunching");
  std::weak_ptr<ReleaseApplicationDelegate> weak = weak_from_this();
  // Each callback captures only a weak pointer, so a report that arrives after the delegate is
  // gone is dropped.
  auto made = makeBootstrap_({
      .applicationEnded =
          [weak](const ApplicationProcessEnd& end) {
            if (auto self = weak.lock())
              self->serverEnded(end);
          },
      .closed =
          [weak] {
            if (auto self = weak.lock())
              self->closeReported();
          },
      .requestQuit =
          [weak] {
            if (auto self = weak.lock())
              self->requestCloseFromMenu();
          },
  });
  // A table that fails validation leaves bootstrap_ null. After the alert the quit therefore
  // passes straight through applicationShouldTerminate.
  if (!made) {
    presentBuildFault();
    return;
  }
  std::shared_ptr<ApplicationBootstrap> bootstrap = std::move(*made);
  bootstrap->setOnSettled([weak] {
    if (auto self = weak.lock())
      self->ownerSettled();
  });
  // The settle handler and bootstrap_ are in place before begin, so anything begin reports already
  // finds them.
  bootstrap_ = bootstrap;
  bootstrap->begin();
  updateSessionEndInhibition();
}

void ReleaseApplicationDelegate::applicationShouldHandleReopen() {
  requireMainThread("ReleaseApplicationDelegate::applicationShouldHandleReopen");
  if (bootstrap_)
    bootstrap_->present();
}

TerminateReply ReleaseApplicationDelegate::applicationShouldTerminate() {
  requireMainThread("ReleaseApplicationDelegate::applicationShouldTerminate");
  // Keeps this delegate alive until the reply is returned, whatever requestClose sets off.
  auto self = shared_from_this();
  // Example: with a server running, ownedWorkFinished is false, so the first Quit is cancelled and
  // becomes a close request. Once the close settles, terminateIfSettled calls terminate again and
  // this check passes.
  if (bootstrap_ && !bootstrap_->ownedWorkFinished()) {
    quitRequested_ = true;
    bootstrap_->requestClose();
    updateSessionEndInhibition();
    return TerminateReply::cancel;
  }
  // The quit goes ahead, so the session-end inhibition is lifted before the reply.
  application_.setSessionEndInhibited(false, builtInText("closing_delayed"));
  return TerminateReply::now;
}

void ReleaseApplicationDelegate::performMenuAction(const std::string& action) {
  if (action == moveLibraryAction)
    requestMoveLibrary();
  else if (action == closeAction)
    requestCloseFromMenu();
  else
    stopProgram("ReleaseApplicationDelegate: a menu action it does not have");
}

bool ReleaseApplicationDelegate::validateMenuAction(const std::string& action) {
  // The move item is off after a refused quit, before any bootstrap, or while the bootstrap
  // refuses a move. Every other item is always enabled.
  if (action == moveLibraryAction)
    return !quitRequested_ && bootstrap_ && bootstrap_->canMoveLibrary();
  return true;
}

void ReleaseApplicationDelegate::requestCloseFromMenu() {
  requireMainThread("ReleaseApplicationDelegate::requestCloseFromMenu");
  // Quitting always goes through terminate, so every quit meets the gate in
  // applicationShouldTerminate.
  application_.terminate();
}

void ReleaseApplicationDelegate::requestMoveLibrary() {
  if (quitRequested_ || !bootstrap_)
    return;
  bootstrap_->requestMoveLibrary();
}

void ReleaseApplicationDelegate::presentBuildFault() {
  requireMainThread("ReleaseApplicationDelegate::presentBuildFault");
  // The table has just failed validation, so it is read as it stands.
  toolkit_.runModalAlert({
      .title = builtInText("title"),
      .message = builtInText("application_unavailable"),
      .button = builtInText("close"),
  });
  requestCloseFromMenu();
}

void ReleaseApplicationDelegate::serverEnded(const ApplicationProcessEnd&) {
  requireMainThread("ReleaseApplicationDelegate::serverEnded");
}

void ReleaseApplicationDelegate::closeReported() {
  requireMainThread("ReleaseApplicationDelegate::closeReported");
  // The bootstrap follows its close report with a settle notification, which checks.
  terminalCloseReported_ = true;
}

void ReleaseApplicationDelegate::ownerSettled() {
  requireMainThread("ReleaseApplicationDelegate::ownerSettled");
  // Decided now: a settle that came while nothing asked to end does not end the program later.
  const bool ending = quitRequested_ || terminalCloseReported_;
  // The check runs after the call that reported the settle has returned, so it reads the
  // bootstrap's answer once the whole chain of owners has settled.
  mainQueue_.post([weak = weak_from_this(), ending] {
    auto self = weak.lock();
    if (!self)
      return;
    if (ending)
      self->terminateIfSettled();
    // Refreshed on every settle, whether or not the program is ending.
    self->updateSessionEndInhibition();
  });
}

void ReleaseApplicationDelegate::terminateIfSettled() {
  // Nothing asked the program to end, or no bootstrap exists: a settle alone never terminates.
  if (!(quitRequested_ || terminalCloseReported_) || !bootstrap_)
    return;
  if (!bootstrap_->ownedWorkFinished())
    return;
  // Both flags are cleared before terminate. A later settle then ends the program only if
  // something asks again.
  quitRequested_ = false;
  terminalCloseReported_ = false;
  application_.terminate();
}

void ReleaseApplicationDelegate::updateSessionEndInhibition() {
  // With no bootstrap, after a build fault, this is false and the session may end.
  const bool working = bootstrap_ && !bootstrap_->ownedWorkFinished();
  application_.setSessionEndInhibited(working, builtInText("closing_delayed"));
}

std::string ReleaseApplicationDelegate::builtInText(const char* key) const {
  auto found = builtInTexts_.find(std::string_view(key));
  // A missing key gives an empty text, so the build-fault alert still shows from a table that did
  // not validate.
  return found != builtInTexts_.end() ? found->second : std::string();
}

} // namespace tb
