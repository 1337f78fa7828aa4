/*
 * Drives one recovery helper process for the recovery window through the phases ready, idle,
 * inspecting, offered, confirming, stopping and ended. begin() claims the RecoverySessionGate,
 * starts the helper through its owner, and hands the session to the caller only after the helper's
 * ready reply. inspect() and confirm() each send one numbered command and keep one pending
 * completion, answered by the matching reply, a failure, or the end of cleanup. Between a command
 * and its answer the helper may ask quiescence questions, and an offer, a needs-location answer or
 * a resolution counts only once such a check has been approved. A reply, write failure or deadline
 * that doesn't fit the state goes to fail(), which stops the helper; finishCleanup() then ends the
 * session and frees the gate only when the helper's absence is proven.
 */
#include "firstrun/NativeRecoverySession.h"

#include "helpers/RecoveryWireCodec.h"
#include "helpers/SetupPath.h"
#include "helpers/SingleProcessOwner.h"
#include "platform/MainThread.h"

#include <utility>

namespace tb {
namespace {

// Channel and session identifiers must be exactly this many hex digits.
constexpr std::size_t identifierDigits = 32;

bool isIdentifier(std::string_view text) {
  return SetupWireCodec::hex(text, identifierDigits).has_value();
}

// The folder's path as the helper is to be told it, if it may be told at all.
std::optional<std::string> candidatePath(const Url& candidate) {
  if (!candidate.isFileUrl())
    return std::nullopt;
  auto path = candidate.path();
  // The path must be absolute by its text alone and encodable on the recovery wire; otherwise
  // nothing is returned and inspect() fails with attention.
  if (!path || !SetupPath::isAbsoluteLexical(*path) ||
      !RecoveryWireCodec::path(std::string_view(*path)))
    return std::nullopt;
  return path;
}

} // namespace

bool RecoverySessionGate::occupied() const {
  requireMainThread("RecoverySessionGate::occupied");
  // Stays occupied until finishCleanup proves the helper gone, so after an unproven cleanup every
  // later begin() answers busy.
  return held_ != nullptr;
}

void RecoverySessionGate::cancelOpening() {
  requireMainThread("RecoverySessionGate::cancelOpening");
  // The copy keeps the session alive during the call; it closes only while the session is still
  // waiting for ready.
  if (auto session = held_)
    session->cancelOpening();
}

void NativeRecoverySession::begin(Dispatch& dispatch, SetupSingleLaunch launch,
                                  std::shared_ptr<SetupQuiescenceChecking> setupOwner,
                                  std::shared_ptr<RecoverySessionGate> gate,
                                  TerminationCallback onTermination, BeginCompletion completion) {
  // Builds the real process owner and a main-queue deadline clock, then continues in the overload
  // below.
  begin(SingleProcessOwner<RecoveryProcessWire>::create(dispatch, std::move(launch)),
        std::move(setupOwner), std::move(gate), std::make_shared<MainQueueSetupDeadlines>(dispatch),
        std::move(onTermination), std::move(completion));
}

void NativeRecoverySession::begin(std::shared_ptr<RecoveryHelperOwner> owner,
                                  std::shared_ptr<SetupQuiescenceChecking> authority,
                                  std::shared_ptr<RecoverySessionGate> gate,
                                  std::shared_ptr<SetupDeadlineScheduling> clock,
                                  TerminationCallback onTermination, BeginCompletion completion) {
  requireMainThread("NativeRecoverySession::begin");
  // authority may be null; quiescence questions are then answered as not absent.
  if (!owner || !gate || !clock)
    stopProgram("NativeRecoverySession::begin: an owner, a gate and a clock are required");
  if (gate->occupied()) {
    completion(std::unexpected(RecoveryFailure::busy));
    return;
  }
  auto session =
      std::make_shared<NativeRecoverySession>(Passkey{}, std::move(owner), std::move(authority),
                                              gate, std::move(clock), std::move(onTermination));
  // The gate is claimed before the helper starts, so a second begin() is refused even while this
  // one is opening.
  gate->held_ = session;
  session->pending_ = Pending(std::move(completion));
  // Without a ready reply in time, deadlinePassed() fails the session and the begin completion
  // receives the failure.
  session->arm(session->limits_.ready);
  session->owner_->begin(
      [weak = session->weak_from_this()](SingleHelperEvent<RecoveryReply> event) {
        if (auto self = weak.lock())
          self->receive(event);
      });
}

NativeRecoverySession::NativeRecoverySession(Passkey, std::shared_ptr<RecoveryHelperOwner> owner,
                                             std::shared_ptr<SetupQuiescenceChecking> authority,
                                             std::weak_ptr<RecoverySessionGate> gate,
                                             std::shared_ptr<SetupDeadlineScheduling> clock,
                                             TerminationCallback onTermination)
    : owner_(std::move(owner)), authority_(std::move(authority)), gate_(std::move(gate)),
      deadline_(std::move(clock)), onTermination_(std::move(onTermination)) {}

// --- The window's calls ------------------------------------------------------------------------

void NativeRecoverySession::inspect(const std::optional<Url>& candidate,
                                    InspectCompletion completion) {
  requireMainThread("NativeRecoverySession::inspect");
  auto self = shared_from_this();
  if (phase_ != Phase::idle && phase_ != Phase::offered) {
    const RecoveryFailure failure = unknown();
    // A call out of phase stops the whole session. fail() rejects any completion already pending,
    // then this new one, never stored, is answered directly.
    fail(failure);
    completion(std::unexpected(failure));
    return;
  }
  // A new inspection drops the earlier offer, so a confirm with that offer fails afterwards.
  retained_.reset();
  expectedAction_.reset();
  std::optional<std::string> path;
  if (candidate) {
    path = candidatePath(*candidate);
    if (!path) {
      fail(RecoveryFailure::attention);
      completion(std::unexpected(RecoveryFailure::attention));
      return;
    }
  }
  // Remembered so that an offer to accept a library must name exactly this path.
  candidate_ = path;
  phase_ = Phase::inspecting;
  pending_ = Pending(std::move(completion));
  arm(limits_.choose);
  command(RecoveryCommand::inspect(std::move(path)));
}

void NativeRecoverySession::confirm(const std::shared_ptr<RecoveryOffer>& offer,
                                    ConfirmCompletion completion) {
  requireMainThread("NativeRecoverySession::confirm");
  auto self = shared_from_this();
  // The offer must be the very object acceptOffer() made, compared by pointer, not by its
  // contents.
  if (phase_ != Phase::offered || !retained_ || offer != retained_) {
    const RecoveryFailure failure = unknown();
    fail(failure);
    completion(std::unexpected(failure));
    return;
  }
  retained_.reset();
  // From here a close aborts the helper, and any attention the helper reports becomes unproven.
  confirmationStarted_ = true;
  phase_ = Phase::confirming;
  pending_ = Pending(std::move(completion));
  arm(limits_.confirm);
  // The confirm names the request number of the inspection that produced the offer.
  command(RecoveryCommand::confirm(offerRequest_));
}

void NativeRecoverySession::close() {
  requireMainThread("NativeRecoverySession::close");
  auto self = shared_from_this();
  // Once a confirm was made the helper may be changing the library: it is not left to finish.
  fail(unknown(), confirmationStarted_ ? SetupStopMode::abort : SetupStopMode::finish);
}

void NativeRecoverySession::cancelOpening() {
  if (phase_ == Phase::ready)
    close();
}

// --- The helper's replies ----------------------------------------------------------------------

void NativeRecoverySession::receive(const SingleHelperEvent<RecoveryReply>& event) {
  requireMainThread("NativeRecoverySession::receive");
  if (phase_ == Phase::ended)
    return;
  auto self = shared_from_this();
  using Kind = SingleHelperEvent<RecoveryReply>::Kind;
  if (phase_ == Phase::stopping) {
    // The stop under way continues; anything but the helper's exit spoils a resolution.
    if (event.kind() != Kind::exited) {
      // A confirm waiting for cleanup then finishes with a failure instead of success.
      resolved_ = false;
      rejectPending(unknown());
    }
    return;
  }
  // An exit or any event other than a reply before the stop began is a failure.
  if (event.kind() != Kind::reply) {
    fail(unknown());
    return;
  }
  const RecoveryReply& reply = *event.replyValue();
  if (!isIdentifier(reply.channel)) {
    fail(unknown());
    return;
  }
  if (phase_ == Phase::ready)
    receiveReady(reply);
  else
    receiveAnswer(reply);
}

void NativeRecoverySession::receiveReady(const RecoveryReply& reply) {
  // The ready reply must carry request 0; the first command is numbered 1 or more.
  if (reply.request != 0) {
    fail(unknown());
    return;
  }
  // Adopted here; every later reply must carry this same channel.
  channel_ = reply.channel;
  if (const auto* attention = std::get_if<RecoveryPayload::Attention>(&reply.payload.value)) {
    // fail() rejects the waiting begin completion with the helper's own failure.
    fail(attention->failure, SetupStopMode::finish);
    return;
  }
  if (!std::holds_alternative<RecoveryPayload::Ready>(reply.payload.value) || !pending_ ||
      !std::holds_alternative<BeginCompletion>(*pending_)) {
    fail(unknown());
    return;
  }
  // Past ready before the coordinator hears of it, so a close from there reaches this session.
  auto completion = std::get<BeginCompletion>(std::move(*std::exchange(pending_, std::nullopt)));
  phase_ = Phase::idle;
  // Stops the ready deadline; inspect() and confirm() arm their own.
  deadline_.disarm();
  completion(shared_from_this());
}

void NativeRecoverySession::receiveAnswer(const RecoveryReply& reply) {
  const bool waiting = phase_ == Phase::inspecting || phase_ == Phase::confirming;
  // For example, with outstanding_ 1, a reply tagged 2, a reply while a quiescence question is
  // still open, or any reply in idle or offered fails the session.
  if (reply.channel != channel_ || reply.request != outstanding_ || checking_ || !waiting) {
    fail(unknown());
    return;
  }
  // A reply means the last write arrived, so a failure report for that write is ignored from now
  // on.
  writeTicket_.reset();
  using Payload = RecoveryPayload;
  const Payload::Value& payload = reply.payload.value;
  const bool inspectPending = pending_ && std::holds_alternative<InspectCompletion>(*pending_);

  if (const auto* offer = std::get_if<Payload::Offer>(&payload)) {
    // A restartSetup offer must carry no destination; any other offer must name exactly the path
    // sent, for example candidate /Volumes/L with destination /Volumes/L. Without a candidate,
    // only a restart can fit.
    const bool fits = offer->action == RecoveryAction::restartSetup
                          ? !offer->destination
                          : candidate_ && offer->destination && *candidate_ == *offer->destination;
    if (phase_ == Phase::inspecting && checksApprove() && inspectPending && fits)
      acceptOffer(*offer);
    else
      fail(unknown());
  } else if (std::holds_alternative<Payload::NeedsLocation>(payload)) {
    if (phase_ != Phase::inspecting || !checksApprove() || !inspectPending) {
      fail(unknown());
      return;
    }
    auto completion =
        std::get<InspectCompletion>(std::move(*std::exchange(pending_, std::nullopt)));
    phase_ = Phase::idle;
    deadline_.disarm();
    // Back to idle, so the window can inspect again with a folder.
    completion(RecoveryInspection::needsLocation());
  } else if (const auto* resolved = std::get_if<Payload::Resolved>(&payload)) {
    // The resolved action must be the one the confirmed offer promised.
    if (phase_ != Phase::confirming || resolved->action != expectedAction_ || !checksApprove()) {
      fail(unknown());
      return;
    }
    // The confirm completion waits for the proof that the helper ended by itself.
    resolved_ = true;
    // Stopping without a failure keeps the confirm completion pending until finishCleanup().
    stop(SetupStopMode::finish, std::nullopt);
  } else if (const auto* attention = std::get_if<Payload::Attention>(&payload)) {
    // After a confirm, the helper's own reason is replaced by unproven, since the library may
    // already have changed.
    fail(confirmationStarted_ ? RecoveryFailure::unproven : attention->failure,
         SetupStopMode::finish);
  } else if (const auto* question = std::get_if<Payload::Quiescence>(&payload)) {
    query(question->session, question->check);
  } else if (const auto* report = std::get_if<Payload::WriterAbsent>(&payload)) {
    // The helper's own report that the writer is absent counts as an approval, provided it is the
    // next check in sequence.
    if (!checkFits(report->session, report->check)) {
      fail(unknown());
      return;
    }
    oldSession_ = report->session;
    lastCheck_ = report->check;
    ++approvedChecks_;
  } else {
    // "ready" or "closed" in the middle of a run.
    fail(unknown());
  }
}

void NativeRecoverySession::acceptOffer(const RecoveryPayload::Offer& offer) {
  auto made = std::make_shared<RecoveryOffer>(offer.action, offer.destination);
  retained_ = made;
  // Remembered so confirm() can name the request this offer answered.
  offerRequest_ = outstanding_;
  expectedAction_ = offer.action;
  auto completion = std::get<InspectCompletion>(std::move(*std::exchange(pending_, std::nullopt)));
  phase_ = Phase::offered;
  deadline_.disarm();
  completion(RecoveryInspection::offered(std::move(made)));
}

bool NativeRecoverySession::checksApprove() const {
  // At least one approval since the last command and no refusal.
  return approvedChecks_ > 0 && !refusedProof_;
}

bool NativeRecoverySession::checkFits(const std::string& session, std::int64_t check) const {
  // For example, after check 2 only check 3 fits. The session identifier must match the first one
  // seen; neither value is reset by command(), so the sequence runs across commands.
  return check == lastCheck_ + 1 && check >= 1 && check <= RecoveryWireLimits::maxChecks &&
         isIdentifier(session) && (!oldSession_ || *oldSession_ == session);
}

// --- Quiescence questions ----------------------------------------------------------------------

void NativeRecoverySession::query(const std::string& session, std::int64_t check) {
  // Only one question may be open at a time.
  if (checking_ || !checkFits(session, check)) {
    fail(unknown());
    return;
  }
  oldSession_ = session;
  lastCheck_ = check;
  // While set, receiveAnswer() fails every reply, so the helper must wait for this answer.
  checking_ = check;
  const std::int64_t command = outstanding_;
  if (!authority_) {
    // Without an authority the answer is a refusal, so checksApprove() fails and no offer is
    // accepted.
    answer(session, check, command, false);
    return;
  }
  authority_->checkQuiescent(session,
                             [weak = weak_from_this(), session, check, command](bool quiescent) {
                               if (auto self = weak.lock())
                                 self->answer(session, check, command, quiescent);
                             });
}

// Counts only while its question is the one waiting, under the same command and phase.
void NativeRecoverySession::answer(const std::string& session, std::int64_t check,
                                   std::int64_t command, bool absent) {
  requireMainThread("NativeRecoverySession::answer");
  if (checking_ != check || outstanding_ != command ||
      (phase_ != Phase::inspecting && phase_ != Phase::confirming))
    return;
  auto self = shared_from_this();
  checking_.reset();
  if (absent)
    ++approvedChecks_;
  else
    refusedProof_ = true;
  send(RecoveryCommand::quiescence(session, check, absent));
}

// --- Writing -----------------------------------------------------------------------------------

void NativeRecoverySession::command(RecoveryCommand command) {
  // Request numbers run from 1 to maxRequests; once they are used up, the session fails instead of
  // reusing a number.
  if (nextRequest_ < 1 || nextRequest_ > RecoveryWireLimits::maxRequests) {
    fail(unknown());
    return;
  }
  outstanding_ = nextRequest_++;
  // Approvals and refusals count per command; an earlier command's checks don't carry over.
  approvedChecks_ = 0;
  refusedProof_ = false;
  send(std::move(command));
}

void NativeRecoverySession::send(RecoveryCommand command) {
  const std::uint64_t serial = ++writeSerial_;
  // Only the latest write is watched; a failure reported for an older serial is ignored.
  writeTicket_ = serial;
  owner_->send(RecoveryRequest{channel_, outstanding_, std::move(command)},
               [weak = weak_from_this(), serial] {
                 if (auto self = weak.lock())
                   self->writeFailed(serial);
               });
}

void NativeRecoverySession::writeFailed(std::uint64_t serial) {
  requireMainThread("NativeRecoverySession::writeFailed");
  if (writeTicket_ != serial)
    return;
  auto self = shared_from_this();
  fail(unknown());
}

// --- Ending ------------------------------------------------------------------------------------

void NativeRecoverySession::fail(RecoveryFailure failure, SetupStopMode mode) {
  // Only the first failure counts; later ones find stopping or ended.
  if (phase_ == Phase::stopping || phase_ == Phase::ended)
    return;
  resolved_ = false;
  stop(mode, failure);
}

void NativeRecoverySession::stop(SetupStopMode mode, std::optional<RecoveryFailure> failure) {
  phase_ = Phase::stopping;
  // Stopping drops the offer, any open question and the write watch, so none of them is acted on
  // after this.
  retained_.reset();
  checking_.reset();
  writeTicket_.reset();
  arm(limits_.cleanup);
  if (failure)
    rejectPending(*failure);
  owner_->stop(mode, [weak = weak_from_this()](SetupCleanupProof proof) {
    if (auto self = weak.lock())
      self->finishCleanup(proof);
  });
}

void NativeRecoverySession::rejectPending(RecoveryFailure failure) {
  if (!pending_)
    return;
  // Taken out before it is called, so a re-entered call finds nothing pending.
  auto pending = std::move(*std::exchange(pending_, std::nullopt));
  std::visit([failure](auto& completion) { completion(std::unexpected(failure)); }, pending);
}

void NativeRecoverySession::arm(double seconds) {
  deadline_.arm(seconds, [weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->deadlinePassed();
  });
}

void NativeRecoverySession::deadlinePassed() {
  requireMainThread("NativeRecoverySession::deadlinePassed");
  if (phase_ == Phase::stopping)
    finishCleanup(std::nullopt);
  else
    fail(unknown());
}

void NativeRecoverySession::finishCleanup(std::optional<SetupCleanupProof> proof) {
  requireMainThread("NativeRecoverySession::finishCleanup");
  // A proof that arrives after the cleanup deadline ended the session changes nothing.
  if (phase_ != Phase::stopping)
    return;
  auto self = shared_from_this();
  deadline_.disarm();
  phase_ = Phase::ended;
  // Freeing the gate needs proof that the helper is gone; success also needs a clean proof.
  const bool cleanupVerified = proof && proof->absent();
  if (!proof || !proof->clean())
    resolved_ = false;
  if (cleanupVerified) {
    // Released only if the gate still holds this session.
    if (auto gate = gate_.lock(); gate && gate->held_ == self)
      gate->held_.reset();
  }
  // The confirm succeeds only after a resolution with a clean proof; every other pending
  // completion is rejected.
  if (resolved_ && pending_ && std::holds_alternative<ConfirmCompletion>(*pending_)) {
    auto completion =
        std::get<ConfirmCompletion>(std::move(*std::exchange(pending_, std::nullopt)));
    completion({});
  } else {
    rejectPending(unknown());
  }
  // Exchanged out so the termination is reported once.
  if (auto onTermination = std::exchange(onTermination_, nullptr))
    onTermination(RecoverySessionTermination{resolved_, cleanupVerified});
}

} // namespace tb
