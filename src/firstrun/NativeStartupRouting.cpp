/*
 * Runs one routing-helper session on the main thread. begin arms the ready deadline and subscribes
 * to the owner's events. The first reply is kept as the route and starts a finishing stop; any
 * other event, a cancel or a passed deadline starts an aborting stop instead. Every stop arms the
 * cleanup deadline and waits for the owner's cleanup proof. finish answers the route only when
 * nothing failed, the proof is clean and a route arrived, otherwise attention, and records whether
 * the proof showed the helper absent.
 */
#include "firstrun/NativeStartupRouting.h"

#include "platform/MainThread.h"

#include <utility>

namespace tb {

std::shared_ptr<NativeStartupRouting>
NativeStartupRouting::create(Dispatch& dispatch, SetupSingleLaunch launch,
                             std::shared_ptr<SetupDeadlineScheduling> clock) {
  // Without a clock, the deadlines run on the dispatch's main queue.
  if (!clock)
    clock = std::make_shared<MainQueueSetupDeadlines>(dispatch);
  return create(SingleProcessOwner<StartupProcessWire>::create(dispatch, std::move(launch)),
                std::move(clock));
}

std::shared_ptr<NativeStartupRouting>
NativeStartupRouting::create(std::shared_ptr<StartupHelperOwner> owner,
                             std::shared_ptr<SetupDeadlineScheduling> clock) {
  // Both are used unchecked later, so a missing one is refused here through stopProgram.
  if (!owner || !clock)
    stopProgram("NativeStartupRouting::create: an owner and a clock are required");
  return std::make_shared<NativeStartupRouting>(Passkey{}, std::move(owner), std::move(clock));
}

NativeStartupRouting::NativeStartupRouting(Passkey, std::shared_ptr<StartupHelperOwner> owner,
                                           std::shared_ptr<SetupDeadlineScheduling> clock)
    : owner_(std::move(owner)), deadline_(std::move(clock)) {}

void NativeStartupRouting::setOnSettled(std::function<void()> onSettled) {
  requireMainThread("NativeStartupRouting::setOnSettled");
  onSettled_ = std::move(onSettled);
}

void NativeStartupRouting::begin(Completion completion) {
  requireMainThread("NativeStartupRouting::begin");
  // A repeated begin never replaces the first completion or touches the running helper.
  if (began_) {
    completion(FirstRunRoute::attention);
    return;
  }
  // Holds the session alive to the end of the call, even if a callback drops the caller's last
  // reference.
  auto self = shared_from_this();
  began_ = true;
  completion_ = std::move(completion);
  // Armed before the owner begins, so a helper that never replies still leads to an aborting stop.
  arm(SetupDeadlines().ready);
  // Only a weak reference is captured, so the owner does not keep the session alive; events that
  // arrive after it is gone are dropped.
  owner_->begin([weak = weak_from_this()](SingleHelperEvent<FirstRunRoute> event) {
    if (auto session = weak.lock())
      session->receive(event);
  });
}

void NativeStartupRouting::cancel() {
  requireMainThread("NativeStartupRouting::cancel");
  if (!began_ || ended_)
    return;
  auto self = shared_from_this();
  failed_ = true;
  stop(SetupStopMode::abort);
}

void NativeStartupRouting::receive(const SingleHelperEvent<FirstRunRoute>& event) {
  requireMainThread("NativeStartupRouting::receive");
  if (ended_)
    return;
  auto self = shared_from_this();
  switch (event.kind()) {
  case SingleHelperEvent<FirstRunRoute>::Kind::reply:
    // Only the first reply, before any stop, becomes the route. A second reply, or one that
    // arrives while stopping, marks the session failed; stop() then does nothing further because a
    // stop is already running.
    if (!stopping_ && !route_) {
      route_ = *event.replyValue();
      stop(SetupStopMode::finish);
    } else {
      failed_ = true;
      stop(SetupStopMode::abort);
    }
    break;
  case SingleHelperEvent<FirstRunRoute>::Kind::exited:
    // After the line the helper is meant to end; the proof then tells how it ended.
    if (!route_) {
      // An exit before any route is a failure.
      failed_ = true;
      stop(SetupStopMode::abort);
    }
    break;
  case SingleHelperEvent<FirstRunRoute>::Kind::channelFailed:
    failed_ = true;
    stop(SetupStopMode::abort);
    break;
  }
}

// A stop is requested once; a later failure only marks the session failed and the running stop
// keeps its mode.
void NativeStartupRouting::stop(SetupStopMode mode) {
  if (stopping_)
    return;
  stopping_ = true;
  // Gives the owner a bound for its proof; if the bound passes first, deadlinePassed ends the
  // session without a proof.
  arm(SetupDeadlines().cleanup);
  owner_->stop(mode, [weak = weak_from_this()](SetupCleanupProof proof) {
    if (auto session = weak.lock())
      session->finish(proof);
  });
}

void NativeStartupRouting::arm(double seconds) {
  deadline_.arm(seconds, [weak = weak_from_this()] {
    auto session = weak.lock();
    // A deadline that fires after finish is ignored.
    if (!session || session->ended_)
      return;
    session->deadlinePassed();
  });
}

void NativeStartupRouting::deadlinePassed() {
  failed_ = true;
  // While stopping, the cleanup deadline has passed, so the session ends with no proof and
  // cleanupVerified stays false. Otherwise the ready deadline has passed, and an aborting stop
  // begins.
  if (stopping_)
    finish(std::nullopt);
  else
    stop(SetupStopMode::abort);
}

void NativeStartupRouting::finish(std::optional<SetupCleanupProof> proof) {
  requireMainThread("NativeStartupRouting::finish");
  // A proof that arrives after the cleanup deadline ended the session changes nothing.
  if (ended_)
    return;
  auto self = shared_from_this();
  ended_ = true;
  deadline_.disarm();
  // A missing proof, as from a passed deadline, counts as unverified.
  cleanupVerified_ = proof && proof->absent();
  FirstRunRoute answer = FirstRunRoute::attention;
  // For example, a route taken from a reply, followed by a clean proof, is answered as given. The
  // same route with a failed flag or an unclean proof becomes attention.
  if (!failed_ && proof && proof->clean() && route_)
    answer = *route_;
  // Cleared before the call, so a completion that re-enters the session cannot be run a second
  // time.
  if (auto completion = std::exchange(completion_, nullptr))
    completion(answer);
  if (auto onSettled = std::exchange(onSettled_, nullptr))
    onSettled();
}

} // namespace tb
