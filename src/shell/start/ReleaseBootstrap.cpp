/*
 * Runs one program run as a state machine on phase_, and every entry point checks the phase before
 * acting. begin shows progress and posts schedulePreparation; the preparation's result arrives in
 * prepared, which installs a host or blocks. The host's closed and settled notifications either
 * retry a pending library move or finish the run. A finished move reinstalls a host or finishes.
 * Callbacks handed out capture only a weak pointer. Methods that can set off callbacks which
 * release the last owner hold shared_from_this until they return. The expected order is make, then
 * setOnSettled, then begin, all on the main thread.
 */
#include "shell/start/ReleaseBootstrap.h"

#include "platform/MainThread.h"
#include "platform/WindowPresentation.h"

#include <utility>

namespace tb {
// Returns the enumerator's own name. The trailing empty return is reached only for a value outside
// the seven enumerators.
std::string_view ReleaseBootstrap::rawValue(Phase phase) {
  switch (phase) {
  case Phase::idle:
    return "idle";
  case Phase::preparing:
    return "preparing";
  case Phase::running:
    return "running";
  case Phase::stoppingForMove:
    return "stoppingForMove";
  case Phase::moving:
    return "moving";
  case Phase::blocked:
    return "blocked";
  case Phase::closed:
    return "closed";
  }
  return "";
}

std::expected<std::shared_ptr<ReleaseBootstrap>, SetupFailure>
ReleaseBootstrap::make(Services services, const CopyValues& builtInTexts, int port,
                       ApplicationBootstrapCallbacks callbacks) {
  // SetupCopy::make validates the built-in table. When it refuses, its error is passed on
  // unchanged and no bootstrap is made.
  requireMainThread("ReleaseBootstrap::make");
  auto copy = SetupCopy::make(builtInTexts);
  if (!copy)
    return std::unexpected(copy.error());
  return std::make_shared<ReleaseBootstrap>(Passkey{}, std::move(services), std::move(*copy), port,
                                            std::move(callbacks));
}

// The Passkey type is private, so only make can call this public constructor, which make_shared
// needs. The preparation token is made here and shared with each scheduled run, so that finish's
// cancel reaches work already queued.
ReleaseBootstrap::ReleaseBootstrap(Passkey, Services services, SetupCopy copy, int port,
                                   ApplicationBootstrapCallbacks callbacks)
    : services_(std::move(services)), copy_(std::move(copy)), port_(port),
      callbacks_(std::move(callbacks)), preparation_(std::make_shared<ReleasePreparation>()),
      queue_(services_.dispatch.makeSerialQueue(std::string(ReleasePreparation::queueLabel))) {}

void ReleaseBootstrap::setOnSettled(std::function<void()> onSettled) {
  onSettled_ = std::move(onSettled);
}

// --- Preparation ------------------------------------------------------------------------------

void ReleaseBootstrap::begin() {
  requireMainThread("ReleaseBootstrap::begin");
  // A second begin, or a begin after a close, does nothing, so the run cannot restart.
  if (phase_ != Phase::idle)
    return;
  // The start time is taken before the progress window is made, so the first host's startup report
  // includes the window's setup.
  startupBegan_ = services_.dispatch.clock().uptimeNanoseconds();
  phase_ = Phase::preparing;
  std::weak_ptr<ReleaseBootstrap> weak = weak_from_this();
  // Closing the progress window closes the whole run. In phase preparing that goes straight to
  // finish.
  progress_ = FirstRunProgress::make(services_.toolkit, copy_, [weak] {
    if (auto self = weak.lock())
      self->requestClose();
  });
  orderFront(*progress_);
  // On the next turn, once the progress window is on screen.
  services_.dispatch.mainQueue().post([weak] {
    if (auto self = weak.lock())
      self->schedulePreparation();
  });
}

void ReleaseBootstrap::schedulePreparation() {
  // A close in between has finished the run already: nothing is started.
  if (phase_ != Phase::preparing)
    return;
  // Set before the post and cleared only when the result is back. This lets ownedWorkFinished
  // report unfinished work even after a close has moved the phase to closed.
  preparing_ = true;
  std::weak_ptr<ReleaseBootstrap> weak = weak_from_this();
  ReleasePreparation::schedule(preparation_, *queue_, services_.dispatch.mainQueue(),
                               {copy_, port_, services_.identity, services_.system},
                               [weak](ReleasePreparationResult result) {
                                 // When the bootstrap is already gone, the result is dropped and
                                 // nobody is told.
                                 auto self = weak.lock();
                                 if (!self)
                                   return;
                                 self->preparing_ = false;
                                 self->prepared(std::move(result));
                                 // Reported after prepared, so the owner sees the new phase and
                                 // preparing_ already false.
                                 self->settled();
                               });
}

void ReleaseBootstrap::prepared(ReleasePreparationResult result) {
  requireMainThread("ReleaseBootstrap::prepared");
  // A result that comes back after the close, cancelled or not, is dropped.
  if (phase_ != Phase::preparing)
    return;
  if (result) {
    verifiedContext_ = std::move(*result);
    // The verified context is kept even if installHost refuses, for example after the factory
    // failed. Such a refusal falls through to block.
    if (installHost(verifiedContext_->payload, verifiedContext_->roots)) {
      hideProgress();
      return;
    }
  }
  // Which step failed is neither shown nor kept: every failure looks the same.
  block();
}

void ReleaseBootstrap::block() {
  // The phase changes before the notice is made. A close from the notice then reaches requestClose
  // in phase blocked and finishes directly.
  phase_ = Phase::blocked;
  std::weak_ptr<ReleaseBootstrap> weak = weak_from_this();
  notice_ =
      FirstRunNotice::make(services_.toolkit, copy_["title"], copy_["application_unavailable"],
                           copy_["close"], std::nullopt, [weak] {
                             if (auto self = weak.lock())
                               self->requestClose();
                           });
  orderFront(*notice_);
  // The notice is on screen before the progress window goes.
  hideProgress();
}

// --- The host ---------------------------------------------------------------------------------

bool ReleaseBootstrap::installHost(const ReleasePayload& payload, const ReleaseRoots& roots) {
  // Refuses while a close is pending, or while the previous host or move session still has work
  // running, so two hosts' work never overlaps.
  if (closingRequested_ || (host_ && !host_->ownedWorkFinished()) ||
      (moveSession_ && !moveSession_->ownedWorkFinished()))
    return false;
  // The start time is for the first host's startup report only.
  const std::optional<std::uint64_t> startupBegan = host_ ? std::nullopt : startupBegan_;
  std::weak_ptr<ReleaseBootstrap> weak = weak_from_this();
  auto made = services_.makeHost(
      {.payload = payload, .roots = roots, .port = port_, .startupBegan = startupBegan},
      {
          .applicationRequested =
              [weak](const ReleaseApplicationCommand&) {
                if (auto self = weak.lock())
                  self->openApplication();
              },
          .closed =
              [weak] {
                if (auto self = weak.lock())
                  self->hostClosed();
              },
          .requestQuit =
              [weak] {
                if (auto self = weak.lock())
                  self->hostRequestedQuit();
              },
      });
  if (!made)
    return false;
  std::shared_ptr<BootstrapHost> host = std::move(*made);
  // Registered before begin, so a settle raised while the host starts is not lost.
  host->setOnSettled([weak] {
    if (auto self = weak.lock())
      self->hostSettled();
  });
  host_ = host;
  // Set before host->begin, so callbacks the host raises during begin see phase running.
  phase_ = Phase::running;
  host->begin();
  return true;
}

void ReleaseBootstrap::openApplication() {
  requireMainThread("ReleaseBootstrap::openApplication");
  if (phase_ != Phase::running || !host_)
    return;
  // The application-ended callback from the owner is handed through to the host on each open.
  host_->openApplication(callbacks_.applicationEnded);
}

void ReleaseBootstrap::hostClosed() {
  // During stoppingForMove the host's close is the expected step before a move and only retries
  // it. In any other phase the host's close ends the run.
  if (phase_ == Phase::stoppingForMove)
    beginMoveWhenStopped();
  else
    finish();
}

void ReleaseBootstrap::hostRequestedQuit() {
  // Quit requests from the host are passed on only while it owns the run and no close is pending.
  if (phase_ == Phase::running && !closingRequested_ && callbacks_.requestQuit)
    callbacks_.requestQuit();
}

void ReleaseBootstrap::hostSettled() {
  // Keeps this object alive while settled() may release the owner's last reference.
  auto self = shared_from_this();
  beginMoveWhenStopped();
  settled();
}

// --- Closing ----------------------------------------------------------------------------------

void ReleaseBootstrap::requestClose() {
  requireMainThread("ReleaseBootstrap::requestClose");
  auto self = shared_from_this();
  // Set before the switch, so installHost, beginMoveWhenStopped and moveEnded all refuse from now
  // on.
  closingRequested_ = true;
  switch (phase_) {
  // No host is running in these phases, so the run finishes at once. In preparing, finish cancels
  // the queued preparation.
  case Phase::idle:
  case Phase::preparing:
  case Phase::blocked:
    finish();
    break;
  // The host closes itself, and its closed notification then reaches hostClosed and finish. In
  // closed the run has already finished, so only the host is asked to close.
  case Phase::running:
  case Phase::closed:
    if (auto host = host_)
      host->requestClose();
    break;
  case Phase::stoppingForMove:
    // Finishing first moves the phase to closed. The host's later close then reaches finish, which
    // returns early, instead of trying a move.
    finish();
    if (auto host = host_)
      host->requestClose();
    break;
  case Phase::moving:
    // The window's end finishes the run already; finish() below then does nothing.
    if (auto window = moveWindow_)
      window->closeMove();
    finish();
    break;
  }
}

void ReleaseBootstrap::finish() {
  requireMainThread("ReleaseBootstrap::finish");
  // Idempotent: every later call after the first returns here.
  if (phase_ == Phase::closed)
    return;
  auto self = shared_from_this();
  phase_ = Phase::closed;
  // A queued or running preparation stops at its next check. Its result still comes back, and
  // prepared drops it because the phase is no longer preparing.
  preparation_->cancel();
  hideProgress();
  if (auto notice = std::exchange(notice_, nullptr))
    notice->dismiss();
  // Must follow the phase change, because followMoveHelper acts only in phase closed.
  followMoveHelper();
  // The host, the move session and its window end through their own close paths.
  if (callbacks_.closed)
    callbacks_.closed();
  settled();
}

// Nothing else is on screen once the run has closed: the move window ended before the finish and
// the old host's work had ended before the move began.
void ReleaseBootstrap::followMoveHelper() {
  // Runs after the finish and after each move-session settle. It does nothing unless the run has
  // closed with a move session kept.
  if (phase_ != Phase::closed || !moveSession_)
    return;
  const bool finished = moveSession_->ownedWorkFinished();
  // The closing window is made only for a helper still running. A helper already finished at the
  // close never shows it.
  if (!closing_) {
    if (finished)
      return;
    closing_ =
        ReleaseApplicationClosing::make(services_.toolkit, services_.dispatch.mainQueue(), copy_);
    closing_->begin();
  }
  // Reports a proven end or an unproven end. While the session is neither finished nor unproven,
  // it waits for the next settle.
  if (finished)
    closing_->helpersEnded(true);
  else if (moveSession_->ownedWorkUnproven())
    closing_->helpersEnded(false);
}

void ReleaseBootstrap::hideProgress() {
  if (auto progress = std::exchange(progress_, nullptr))
    progress->dismiss();
}

void ReleaseBootstrap::settled() {
  if (onSettled_)
    onSettled_();
}

// --- Library move -----------------------------------------------------------------------------

void ReleaseBootstrap::requestMoveLibrary() {
  requireMainThread("ReleaseBootstrap::requestMoveLibrary");
  // Refused unless the run is in phase running, no close is pending and the host allows a move.
  if (!canMoveLibrary())
    return;
  auto self = shared_from_this();
  phase_ = Phase::stoppingForMove;
  if (auto host = host_)
    host->requestClose();
  // Starts the move only if the host has already ended its work; otherwise its later close and
  // settle notifications try again.
  beginMoveWhenStopped();
}

void ReleaseBootstrap::beginMoveWhenStopped() {
  // Every condition must hold; the first caller to find them all starts the move, and the phase
  // change below makes later calls return here.
  if (phase_ != Phase::stoppingForMove || closingRequested_ || !host_ ||
      !host_->ownedWorkFinished() || !verifiedContext_)
    return;
  // Copied so the end-of-move callback captures its own context, independent of verifiedContext_.
  const ReleasePrepared context = *verifiedContext_;
  const ReleaseStartupProfile& profile = context.payload.profile();
  SetupSingleLaunch launch(context.payload.app(), context.roots.home(), context.roots.temporary(),
                           context.roots.control(), profile.defaultsSHA256());
  phase_ = Phase::moving;
  std::weak_ptr<ReleaseBootstrap> weak = weak_from_this();
  // Filled in once the session exists; the window cannot end before it is shown.
  auto session = std::make_shared<std::weak_ptr<BootstrapMoveSession>>();
  BootstrapMove move = services_.makeMove(std::move(launch), profile.moveCopy(),
                                          [weak, session, context](bool reopen) {
                                            if (auto self = weak.lock())
                                              self->moveEnded(reopen, *session, context);
                                          });
  *session = move.session;
  moveSession_ = move.session;
  // Each settle of the session may end a helper that the closing window is waiting for.
  moveSession_->setOnSettled([weak] {
    if (auto self = weak.lock()) {
      self->followMoveHelper();
      self->settled();
    }
  });
  moveWindow_ = move.window;
  moveWindow_->bringForward();
}

void ReleaseBootstrap::moveEnded(bool reopen, const std::weak_ptr<BootstrapMoveSession>& session,
                                 const ReleasePrepared& context) {
  // Runs only once per move, because installHost or finish moves the phase on.
  if (phase_ != Phase::moving)
    return;
  auto self = shared_from_this();
  // Dropped before a host is installed or the run finishes, so present no longer brings this
  // window forward.
  moveWindow_.reset();
  auto moved = session.lock();
  // Example: the user asks to reopen, the session's and the old host's work has ended and no close
  // is pending, so a new host starts with the context captured when the move began. If any of
  // these fails, the run finishes.
  if (reopen && !closingRequested_ && moved && moved->ownedWorkFinished() && host_ &&
      host_->ownedWorkFinished() && installHost(context.payload, context.roots))
    return;
  finish();
}

// --- Questions --------------------------------------------------------------------------------

void ReleaseBootstrap::present() {
  requireMainThread("ReleaseBootstrap::present");
  switch (phase_) {
  case Phase::idle:
    break;
  case Phase::preparing:
    if (progress_)
      bringForward(*progress_);
    break;
  case Phase::closed:
    // After the close, the closing window comes first while a helper is still ending. Otherwise
    // the host is shown.
    if (closing_) {
      closing_->present();
      break;
    }
    [[fallthrough]];
  case Phase::running:
  case Phase::stoppingForMove:
    if (host_)
      host_->present();
    break;
  case Phase::moving:
    if (moveWindow_)
      moveWindow_->bringForward();
    break;
  case Phase::blocked:
    if (notice_)
      bringForward(*notice_);
    break;
  }
}

bool ReleaseBootstrap::canMoveLibrary() const {
  // A null host, or a host that refuses, makes a move unavailable.
  return phase_ == Phase::running && !closingRequested_ && host_ && host_->canMoveLibrary();
}

bool ReleaseBootstrap::ownedWorkFinished() const {
  requireMainThread("ReleaseBootstrap::ownedWorkFinished");
  // Checked before the phase, so a pending preparation result or a still-running move helper
  // counts as unfinished in every phase.
  if (preparing_ || (moveSession_ && !moveSession_->ownedWorkFinished()))
    return false;
  switch (phase_) {
  case Phase::idle:
  case Phase::blocked:
    return true;
  case Phase::preparing:
    return false;
  case Phase::running:
  case Phase::stoppingForMove:
  case Phase::moving:
  case Phase::closed:
    // With no host, nothing in these phases is left running.
    return !host_ || host_->ownedWorkFinished();
  }
  // Reached only for a value outside the enumerators.
  return false;
}

} // namespace tb
