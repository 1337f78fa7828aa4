/*
 * Runs one move-recovery decision as a short phase machine. resolve checks and stores the request
 * and starts the helper. The helper's ready triggers sending the request, and its resolved or
 * attention reply stops the helper. The completion given to resolve is called at most once: at
 * once on a refusal, from fail, or from finish after the proof or the cleanup deadline. A
 * resolution counts only together with a clean proof, and every failure clears the flags that
 * record it.
 */
#include "move/NativeMoveRecovery.h"

#include "platform/MainThread.h"
#include "platform/RandomIdentifier.h"

#include <utility>

namespace tb {

std::shared_ptr<NativeMoveRecovery>
NativeMoveRecovery::create(Dispatch& dispatch, SetupSingleLaunch launch,
                           std::shared_ptr<SetupDeadlineScheduling> clock) {
  // With no clock given, deadlines go on the dispatch's main queue, and the owner is built from
  // the launch values.
  if (!clock)
    clock = std::make_shared<MainQueueSetupDeadlines>(dispatch);
  return create(SingleProcessOwner<MoveRecoveryWire>::create(dispatch, std::move(launch)),
                std::move(clock));
}

std::shared_ptr<NativeMoveRecovery>
NativeMoveRecovery::create(std::shared_ptr<MoveRecoveryHelperOwner> owner,
                           std::shared_ptr<SetupDeadlineScheduling> clock) {
  // A missing owner or clock stops the program instead of producing a session that could never
  // run.
  if (!owner || !clock)
    stopProgram("NativeMoveRecovery::create: an owner and a clock are required");
  return std::make_shared<NativeMoveRecovery>(Passkey{}, std::move(owner), std::move(clock));
}

NativeMoveRecovery::NativeMoveRecovery(Passkey, std::shared_ptr<MoveRecoveryHelperOwner> owner,
                                       std::shared_ptr<SetupDeadlineScheduling> clock)
    : owner_(std::move(owner)), deadline_(std::move(clock)) {}

void NativeMoveRecovery::setOnSettled(std::function<void()> onSettled) {
  requireMainThread("NativeMoveRecovery::setOnSettled");
  onSettled_ = std::move(onSettled);
}

void NativeMoveRecovery::resolve(MoveRecoveryAction action, const Url& source,
                                 const Url& destination, Completion completion) {
  requireMainThread("NativeMoveRecovery::resolve");
  // A refusal calls the completion directly and never stores it, so nothing more is owed to that
  // caller.
  const auto refuse = [&completion] { completion(std::unexpected(RecoveryFailure::attention)); };
  // A second resolve, even while a run is under way, is refused without touching that run.
  if (phase_ != Phase::idle || !source.isFileUrl() || !destination.isFileUrl())
    return refuse();
  std::optional<std::string> sourcePath = source.path();
  std::optional<std::string> destinationPath = destination.path();
  // A file URL that still yields no path is refused too.
  if (!sourcePath || !destinationPath)
    return refuse();
  MoveRecoveryRequest request{randomRequestIdentifier(), action, std::move(*sourcePath),
                              std::move(*destinationPath)};
  // Refused before any process exists; the owner encodes the same request again when it sends.
  if (!MoveRecoveryWire::encode(request))
    return refuse();

  auto self = shared_from_this();
  // request_ and the completion are stored before begin, so the first event finds both in place.
  request_ = std::move(request);
  completion_ = std::move(completion);
  phase_ = Phase::starting;
  arm(SetupDeadlines().ready);
  owner_->begin([weak = weak_from_this()](SingleHelperEvent<MoveRecoveryReply> event) {
    if (auto session = weak.lock())
      session->receive(event);
  });
}

void NativeMoveRecovery::close() {
  requireMainThread("NativeMoveRecovery::close");
  auto self = shared_from_this();
  // Closing rules out success even when a resolution was already received.
  resolved_ = false;
  // Before resolve there is no completion and no helper, so the session simply ends.
  if (phase_ == Phase::idle) {
    phase_ = Phase::ended;
    settled();
    return;
  }
  // While a run is under way, fail reports and stops it; if a stop is already under way, that stop
  // stands.
  fail(dispatchKind());
}

void NativeMoveRecovery::receive(const SingleHelperEvent<MoveRecoveryReply>& event) {
  requireMainThread("NativeMoveRecovery::receive");
  if (phase_ == Phase::ended)
    return;
  auto self = shared_from_this();
  using Kind = SingleHelperEvent<MoveRecoveryReply>::Kind;
  if (phase_ == Phase::stopping) {
    // The helper is meant to end now; anything else it says makes the run unprovable.
    if (event.kind() != Kind::exited)
      fail(RecoveryFailure::unproven);
    return;
  }
  // Any event other than a reply, such as an early exit, fails the run.
  if (event.kind() != Kind::reply || !request_) {
    fail(dispatchKind());
    return;
  }
  receiveReply(*event.replyValue());
}

void NativeMoveRecovery::receiveReply(const MoveRecoveryReply& reply) {
  switch (reply.kind()) {
  case MoveRecoveryReply::Kind::ready:
    // A second ready, or a ready after the request went out, fails as unproven.
    if (phase_ != Phase::starting)
      return fail(RecoveryFailure::unproven);
    phase_ = Phase::running;
    // From here on the helper may act on the request, so every failure is unproven.
    dispatched_ = true;
    arm(runningLimit);
    // A failed write leaves it unknown whether the helper received the request, so the run fails
    // as unproven.
    owner_->send(*request_, [weak = weak_from_this()] {
      if (auto session = weak.lock())
        session->fail(RecoveryFailure::unproven);
    });
    return;
  case MoveRecoveryReply::Kind::resolved:
    // A resolution must arrive while running and echo both the identifier and the action.
    if (phase_ != Phase::running || !echoesRequest(reply))
      return fail(RecoveryFailure::unproven);
    receivedResolution_ = true;
    // Success waits for the proof.
    stop(SetupStopMode::finish);
    return;
  case MoveRecoveryReply::Kind::attention:
    // An attention that does not echo the request is treated as unproven even when it carries a
    // failure kind.
    if (phase_ != Phase::running || !echoesRequest(reply) || !reply.failure())
      return fail(RecoveryFailure::unproven);
    // The helper's own failure kind is reported, and the stop uses finish mode.
    fail(*reply.failure(), SetupStopMode::finish);
    return;
  }
}

bool NativeMoveRecovery::echoesRequest(const MoveRecoveryReply& reply) const {
  // Both must match: a resolved reply with the right identifier but the other action does not
  // count.
  return request_ && reply.request() == request_->id && reply.action() == request_->action;
}

void NativeMoveRecovery::fail(RecoveryFailure failure, SetupStopMode mode) {
  // After the end, nothing more is reported.
  if (phase_ == Phase::ended)
    return;
  auto self = shared_from_this();
  // Clearing both flags makes finish report a failure even if a resolution came earlier.
  receivedResolution_ = false;
  resolved_ = false;
  // Stopped before the report, so a completion that closes the session finds it stopping already
  // in this stop's mode.
  stop(mode);
  reply(std::unexpected(failure));
}

void NativeMoveRecovery::reply(Outcome outcome) {
  // std::exchange empties the completion before calling it, so the outcome is delivered once and
  // later calls do nothing.
  if (auto completion = std::exchange(completion_, nullptr))
    completion(outcome);
}

void NativeMoveRecovery::stop(SetupStopMode mode) {
  // Only the first stop's mode counts.
  if (phase_ == Phase::stopping || phase_ == Phase::ended)
    return;
  phase_ = Phase::stopping;
  arm(SetupDeadlines().cleanup);
  owner_->stop(mode, [weak = weak_from_this()](SetupCleanupProof proof) {
    if (auto session = weak.lock())
      session->finish(proof);
  });
}

void NativeMoveRecovery::arm(double seconds) {
  deadline_.arm(seconds, [weak = weak_from_this()] {
    auto session = weak.lock();
    if (!session)
      return;
    // While stopping, the deadline means no proof came in time, so finish runs without one; in any
    // other phase the run fails.
    if (session->phase_ == Phase::stopping)
      session->finish(std::nullopt);
    else
      session->fail(session->dispatchKind());
  });
}

void NativeMoveRecovery::finish(std::optional<SetupCleanupProof> proof) {
  requireMainThread("NativeMoveRecovery::finish");
  // finish acts only once a stop has begun; in any earlier phase it returns.
  if (phase_ != Phase::stopping && phase_ != Phase::ended)
    return;
  auto self = shared_from_this();
  // alreadyEnded marks a proof that arrives after the cleanup deadline already finished the run;
  // such a proof is kept but replies nothing.
  const bool alreadyEnded = phase_ == Phase::ended;
  // A proof after the cleanup deadline is still kept: it may show the helper gone after all.
  if (proof)
    endProof_ = proof;
  phase_ = Phase::ended;
  deadline_.disarm();
  if (!alreadyEnded) {
    // Example: a resolved reply followed by a clean proof gives success; the same reply with a
    // proof that is not clean, or a deadline with no proof, gives a failure.
    resolved_ = receivedResolution_ && proof && proof->clean();
    reply(resolved_ ? Outcome() : Outcome(std::unexpected(dispatchKind())));
  }
  // settled runs on every finish, including a late one, so the window can recheck whether owned
  // work ended.
  settled();
}

void NativeMoveRecovery::settled() {
  // A copy: the callback may replace itself.
  if (auto onSettled = onSettled_)
    onSettled();
}

} // namespace tb
