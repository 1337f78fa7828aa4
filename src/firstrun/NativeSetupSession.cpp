/*
 * Runs one setup session with the setup helper. begin puts the session in the gate and waits for
 * the helper's ready reply. choose checks a parent folder and name and asks for a preview; confirm
 * sends back that preview's request number; the created, acknowledge and complete exchange then
 * ends the run. Each request takes the next number from 1 up to SetupWireLimits::maxRequests, and
 * a reply is accepted only when its session, number and state fit the current phase. Anything else
 * goes through fail to stop, which rejects the waiting completion and has the owner stop the
 * helper. finishCleanup ends the session, releases the gate only on a proof of absence, and calls
 * onTermination.
 */
#include "firstrun/NativeSetupSession.h"

#include "helpers/SetupPath.h"
#include "platform/MainThread.h"
#include "platform/TextRules.h"

#include <string_view>
#include <utility>

namespace tb {
namespace {

constexpr std::size_t maxPathBytes = 4096;
constexpr std::size_t maxNameBytes = 255;
constexpr std::size_t maxVolumeBytes = 128;
constexpr std::size_t sessionDigits = 32;
constexpr std::size_t digestDigits = 64;

// Exactly `count` characters from 0-9 and a-f; uppercase is refused, so "ab" with count 2 passes
// and "AB" does not.
bool isLowerHex(std::string_view text, std::size_t count) {
  if (text.size() != count)
    return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

// The prefix must be followed by exactly 32 lowercase hex digits, so any extra character after
// them fails the length check.
bool isIdentifier(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix) && isLowerHex(text.substr(prefix.size()), sessionDigits);
}

// Non-empty text of at most `limit` bytes without U+0000 to U+001F and U+007F.
bool isPlainText(std::string_view text, std::size_t limit) {
  return !text.empty() && text.size() <= limit && TextRules::isValidUtf8(text) &&
         !TextRules::containsAsciiControl(text);
}

// The parent folder's path, when it may be offered to the helper. Beyond the plain text rule the
// path must be lexically absolute: the destination is built from it by text and compared by text
// with the helper's canonical path, so an empty, "." or ".." component could only make a created
// library fail that comparison, or place it elsewhere than the folder the user sees.
std::optional<std::string> parentPath(const Url& parent) {
  // Only a file URL names a folder the helper can use.
  if (!parent.isFileUrl())
    return std::nullopt;
  auto path = parent.path();
  if (!path || !path->starts_with('/') || !isPlainText(*path, maxPathBytes) ||
      !SetupPath::isAbsoluteLexical(*path))
    return std::nullopt;
  return path;
}

// "." and ".." would make the destination the parent itself or the folder above it.
bool isLibraryName(std::string_view name) {
  // Slashes, backslashes and colons are refused so the name stays a single component of the
  // destination.
  return isPlainText(name, maxNameBytes) && name.find_first_of("/\\:") == std::string_view::npos &&
         name != "." && name != "..";
}

} // namespace

bool SetupSessionGate::occupied() const {
  requireMainThread("SetupSessionGate::occupied");
  return held_ != nullptr;
}

void SetupSessionGate::cancelOpening() {
  requireMainThread("SetupSessionGate::cancelOpening");
  // The session is copied out of the gate first, so it stays alive while its own cancelOpening may
  // stop it.
  if (auto session = held_)
    session->cancelOpening();
}

void NativeSetupSession::begin(std::shared_ptr<SetupHelperOwner> owner,
                               std::shared_ptr<SetupSessionGate> gate, std::string defaultsSHA256,
                               std::shared_ptr<SetupDeadlineScheduling> clock,
                               TerminationCallback onTermination, BeginCompletion completion) {
  requireMainThread("NativeSetupSession::begin");
  // Missing collaborators stop the program rather than fail the call.
  if (!owner || !gate || !clock)
    stopProgram("NativeSetupSession::begin: an owner, a gate and a clock are required");
  // A busy gate, or a digest that is not 64 lowercase hex digits, is answered inside the call
  // before any session or helper exists.
  if (gate->occupied() || !isLowerHex(defaultsSHA256, digestDigits)) {
    completion(std::unexpected(SetupFailure::setupUnproven));
    return;
  }
  auto session = std::make_shared<NativeSetupSession>(Passkey{}, std::move(owner), gate,
                                                      std::move(defaultsSHA256), std::move(clock),
                                                      std::move(onTermination));
  // The session enters the gate before the helper starts, so a second begin made during startup is
  // already refused.
  gate->held_ = session;
  session->pending_ = Pending(std::move(completion));
  session->arm(session->limits_.ready);
  // The callback holds the session only weakly, so events that arrive after the session is gone
  // are dropped.
  session->owner_->begin([weak = session->weak_from_this()](SingleHelperEvent<SetupReply> event) {
    if (auto self = weak.lock())
      self->receive(event);
  });
}

NativeSetupSession::NativeSetupSession(Passkey, std::shared_ptr<SetupHelperOwner> owner,
                                       std::weak_ptr<SetupSessionGate> gate,
                                       std::string defaultsSHA256,
                                       std::shared_ptr<SetupDeadlineScheduling> clock,
                                       TerminationCallback onTermination)
    : owner_(std::move(owner)), gate_(std::move(gate)), deadline_(std::move(clock)),
      defaultsSHA256_(std::move(defaultsSHA256)), onTermination_(std::move(onTermination)) {}

void NativeSetupSession::choose(const Url& parent, const std::string& name,
                                ChooseCompletion completion) {
  requireMainThread("NativeSetupSession::choose");
  auto self = shared_from_this();
  // A choose made while a request is outstanding, or after a stop, ends the whole session instead
  // of refusing only this call.
  if (phase_ != Phase::idle && phase_ != Phase::preview) {
    const SetupFailure failure = unknown();
    fail(failure);
    completion(std::unexpected(failure));
    return;
  }
  // A new choice voids any earlier preview, so a later confirm of the old preview no longer
  // matches retained_.
  retained_.reset();
  binding_.reset();
  auto path = parentPath(parent);
  if (!path || !isLibraryName(name)) {
    // A bad path or name is refused here: the session returns to idle, the helper is not asked,
    // and no request number is spent.
    phase_ = Phase::idle;
    completion(std::unexpected(SetupFailure::location));
    return;
  }
  // The destination is built as text: parent "/" with name "Lib" gives "/Lib", and "/Users/a"
  // gives "/Users/a/Lib". previewFits then requires the helper's destination to equal this exact
  // string.
  destination_ = *path == "/" ? "/" + name : *path + "/" + name;
  phase_ = Phase::choosing;
  pending_ = Pending(std::move(completion));
  arm(limits_.choose);
  send("choose", *path, name);
}

void NativeSetupSession::confirm(const std::shared_ptr<SetupPreview>& preview,
                                 ConfirmCompletion completion) {
  requireMainThread("NativeSetupSession::confirm");
  auto self = shared_from_this();
  // The preview must be the very object this session handed out, compared by pointer, and its
  // binding must still be held.
  if (phase_ != Phase::preview || !retained_ || preview != retained_ || !binding_) {
    const SetupFailure failure = unknown();
    fail(failure);
    completion(std::unexpected(failure));
    return;
  }
  retained_.reset();
  // From here on, a cancel reports creationUnproven.
  creationMayHaveStarted_ = true;
  phase_ = Phase::confirming;
  pending_ = Pending(std::move(completion));
  arm(limits_.confirm);
  // The confirm carries the request number of the preview reply, which ties it to the destination
  // the user saw.
  send("confirm", std::nullopt, std::nullopt, binding_->request);
}

void NativeSetupSession::cancel() {
  requireMainThread("NativeSetupSession::cancel");
  if (phase_ == Phase::stopping || phase_ == Phase::ended)
    return;
  auto self = shared_from_this();
  if (creationMayHaveStarted_) {
    fail(SetupFailure::creationUnproven);
    return;
  }
  retained_.reset();
  switch (phase_) {
  // Before ready there is no helper session to cancel yet; receiveReady sends the cancel once the
  // ready reply arrives.
  case Phase::ready:
    cancelRequested_ = true;
    break;
  case Phase::choosing:
    // The helper is still answering the choice; the cancel follows its answer.
    cancelRequested_ = true;
    // The choose completion is answered now. The helper's later reply to the choice is then met
    // with sendCancel.
    rejectPending(SetupFailure::setupUnproven);
    break;
  case Phase::idle:
  case Phase::preview:
    sendCancel();
    break;
  default:
    fail(unknown());
    break;
  }
}

void NativeSetupSession::cancelOpening() {
  // Only a session still waiting for ready is cancelled here.
  if (phase_ == Phase::ready)
    cancel();
}

void NativeSetupSession::receive(const SingleHelperEvent<SetupReply>& event) {
  requireMainThread("NativeSetupSession::receive");
  if (phase_ == Phase::ended)
    return;
  auto self = shared_from_this();
  using Kind = SingleHelperEvent<SetupReply>::Kind;
  // During a stop only the helper's exit is expected. Any other event marks the conclusion failed
  // but does not restart the stop.
  if (phase_ == Phase::stopping) {
    // The stop under way continues; anything but the helper's exit spoils the conclusion.
    if (event.kind() != Kind::exited) {
      conclusion_ = SetupSessionConclusion::failed;
      rejectPending(unknown());
    }
    return;
  }
  if (event.kind() != Kind::reply) {
    fail(unknown());
    return;
  }
  const SetupReply& reply = *event.replyValue();
  // Every reply must be version 1 and name a 32-digit lowercase hex session before its phase is
  // considered.
  if (reply.version != 1 || !isLowerHex(reply.session, sessionDigits)) {
    fail(unknown());
    return;
  }
  if (phase_ == Phase::ready)
    receiveReady(reply);
  else
    receiveAnswer(reply);
}

void NativeSetupSession::receiveReady(const SetupReply& reply) {
  // The ready reply must be request 0 in state "choosing" with no payload, and only a pending
  // begin completion may take it.
  if (reply.request != 0 || reply.state != "choosing" || reply.error || reply.preview ||
      reply.result || !pending_ || !std::holds_alternative<BeginCompletion>(*pending_)) {
    fail(unknown());
    return;
  }
  session_ = reply.session;
  phase_ = Phase::idle;
  // The completion is taken out of pending_ before it is called, so a completion that calls back
  // into the session finds nothing pending.
  auto completion = std::get<BeginCompletion>(std::move(*std::exchange(pending_, std::nullopt)));
  deadline_.disarm();
  // A cancel requested during startup is sent now, and the opener gets setupUnproven instead of
  // the session.
  if (cancelRequested_) {
    sendCancel();
    completion(std::unexpected(SetupFailure::setupUnproven));
  } else {
    completion(shared_from_this());
  }
}

void NativeSetupSession::receiveAnswer(const SetupReply& reply) {
  const bool waiting = phase_ == Phase::choosing || phase_ == Phase::confirming ||
                       phase_ == Phase::acknowledging || phase_ == Phase::cancelling;
  if (reply.session != session_ || reply.request != outstanding_ || !waiting) {
    fail(unknown());
    return;
  }
  // A reply to the request has been accepted, so a later write failure for it is ignored.
  sendPending_.reset();
  const std::string& state = reply.state;
  const std::optional<std::string>& error = reply.error;
  const bool bare = !reply.preview && !reply.result;

  if (state == "needs_attention" && error == "creation_unproven" && bare) {
    fail(SetupFailure::creationUnproven, SetupStopMode::finish);
  } else if (state == "needs_attention" && error == "setup_unproven" && bare &&
             phase_ != Phase::acknowledging) {
    fail(SetupFailure::setupUnproven, SetupStopMode::finish);
  } else if (state == "cancelled" && error == "session_limit" && bare &&
             (phase_ == Phase::choosing || phase_ == Phase::confirming) &&
             outstanding_ == SetupWireLimits::maxRequests) {
    stop(SetupSessionConclusion::cancelled, SetupStopMode::finish, SetupFailure::sessionLimit);
  } else if (state == "cancelled" && !error && bare && phase_ == Phase::cancelling) {
    stop(SetupSessionConclusion::cancelled, SetupStopMode::finish, std::nullopt);
  } else if (state == "choosing" && (error == "location" || error == "drive_missing") && bare &&
             phase_ == Phase::choosing) {
    deadline_.disarm();
    if (cancelRequested_) {
      sendCancel();
    } else {
      phase_ = Phase::idle;
      rejectPending(error == "location" ? SetupFailure::location : SetupFailure::driveMissing);
    }
  } else if (state == "preview" && !error && !reply.result && reply.preview &&
             phase_ == Phase::choosing && previewFits(*reply.preview) &&
             (cancelRequested_ ||
              (pending_ && std::holds_alternative<ChooseCompletion>(*pending_)))) {
    if (cancelRequested_) {
      sendCancel();
      return;
    }
    // The window gets a fresh preview object, while the full record stays in binding_ for confirm
    // and createdFits.
    auto preview = std::make_shared<SetupPreview>(reply.preview->destination);
    binding_ = *reply.preview;
    retained_ = preview;
    phase_ = Phase::preview;
    auto completion = std::get<ChooseCompletion>(std::move(*std::exchange(pending_, std::nullopt)));
    deadline_.disarm();
    completion(std::move(preview));
  } else if (state == "created" && !error && !reply.preview && reply.result &&
             phase_ == Phase::confirming && createdFits(*reply.result)) {
    // The confirm's deadline keeps running: one limit covers creation and completion.
    phase_ = Phase::acknowledging;
    // The acknowledge takes the next request number, which the complete reply must then carry.
    send("acknowledge");
  } else if (state == "complete" && !error && bare && phase_ == Phase::acknowledging) {
    // The confirm completion waits for the proof that the helper ended by itself.
    stop(SetupSessionConclusion::completed, SetupStopMode::finish, std::nullopt);
  } else {
    fail(unknown());
  }
}

bool NativeSetupSession::previewFits(const SetupPreviewRecord& preview) const {
  return preview.request == outstanding_ && preview.destination == destination_ &&
         isPlainText(preview.destination, maxPathBytes) &&
         isPlainText(preview.volumeUUID, maxVolumeBytes);
}

bool NativeSetupSession::createdFits(const SetupCreatedRecord& created) const {
  // A created reply must repeat the previewed destination and volume and the digest given to
  // begin, and must carry well-formed library and incarnation identifiers.
  return binding_ && created.created && created.canonicalPath == binding_->destination &&
         created.volumeUUID == binding_->volumeUUID && created.defaultsSHA256 == defaultsSHA256_ &&
         isIdentifier(created.libraryID, "library-") &&
         isIdentifier(created.incarnationID, "incarnation-");
}

void NativeSetupSession::send(const char* operation, std::optional<std::string> parent,
                              std::optional<std::string> name,
                              std::optional<std::int64_t> preview) {
  // Numbers run from 1 to SetupWireLimits::maxRequests across the whole session; needing one more
  // fails the session instead of sending.
  if (nextRequest_ < 1 || nextRequest_ > SetupWireLimits::maxRequests) {
    fail(unknown());
    return;
  }
  outstanding_ = nextRequest_++;
  sendPending_ = outstanding_;
  owner_->send(
      SetupRequest(session_, outstanding_, operation, std::move(parent), std::move(name), preview),
      [weak = weak_from_this(), request = outstanding_] {
        if (auto self = weak.lock())
          self->writeFailed(request);
      });
}

// Once a reply to the request was accepted, or the stop began, a late write failure means nothing.
void NativeSetupSession::writeFailed(std::int64_t request) {
  requireMainThread("NativeSetupSession::writeFailed");
  if (sendPending_ != request)
    return;
  auto self = shared_from_this();
  fail(unknown());
}

void NativeSetupSession::sendCancel() {
  // Moving to cancelling first is what makes a "cancelled" reply acceptable, and the cancel gets
  // its own deadline.
  phase_ = Phase::cancelling;
  arm(limits_.cancel);
  send("cancel");
}

void NativeSetupSession::fail(SetupFailure failure, SetupStopMode mode) {
  // Only the first failure counts; later ones find the session stopping or ended and change
  // nothing.
  if (phase_ == Phase::stopping || phase_ == Phase::ended)
    return;
  stop(SetupSessionConclusion::failed, mode, failure);
}

void NativeSetupSession::stop(SetupSessionConclusion conclusion, SetupStopMode mode,
                              std::optional<SetupFailure> failure) {
  // Everything the window could still act on is dropped before the pending completion is rejected.
  phase_ = Phase::stopping;
  conclusion_ = conclusion;
  retained_.reset();
  binding_.reset();
  sendPending_.reset();
  // The cleanup deadline limits the wait for the owner's proof. When it passes, finishCleanup runs
  // with no proof.
  arm(limits_.cleanup);
  if (failure)
    rejectPending(*failure);
  owner_->stop(mode, [weak = weak_from_this()](SetupCleanupProof proof) {
    if (auto self = weak.lock())
      self->finishCleanup(proof);
  });
}

void NativeSetupSession::arm(double seconds) {
  deadline_.arm(seconds, [weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->deadlinePassed();
  });
}

void NativeSetupSession::deadlinePassed() {
  requireMainThread("NativeSetupSession::deadlinePassed");
  // A deadline during the stop ends the session without proof; an earlier deadline starts the
  // stop.
  if (phase_ == Phase::stopping)
    finishCleanup(std::nullopt);
  else
    fail(unknown());
}

void NativeSetupSession::rejectPending(SetupFailure failure) {
  if (!pending_)
    return;
  auto pending = std::move(*std::exchange(pending_, std::nullopt));
  std::visit([failure](auto& completion) { completion(std::unexpected(failure)); }, pending);
}

void NativeSetupSession::finishCleanup(std::optional<SetupCleanupProof> proof) {
  requireMainThread("NativeSetupSession::finishCleanup");
  // A proof that arrives after the cleanup deadline ended the session changes nothing.
  if (phase_ != Phase::stopping)
    return;
  auto self = shared_from_this();
  deadline_.disarm();
  phase_ = Phase::ended;
  // With no proof both flags are false, so a timed-out stop counts as failed and leaves the gate
  // occupied.
  const bool absent = proof && proof->absent();
  const bool clean = proof && proof->clean();
  if (!clean)
    conclusion_ = SetupSessionConclusion::failed;
  if (absent) {
    // The gate is released only while it still holds this session.
    if (auto gate = gate_.lock(); gate && gate->held_ == self)
      gate->held_.reset();
  }
  // Only a completed run answers a waiting confirm with success; every other end rejects whatever
  // is still pending.
  if (conclusion_ == SetupSessionConclusion::completed && pending_ &&
      std::holds_alternative<ConfirmCompletion>(*pending_)) {
    auto completion =
        std::get<ConfirmCompletion>(std::move(*std::exchange(pending_, std::nullopt)));
    completion({});
  } else {
    rejectPending(unknown());
  }
  // Exchanging with nullptr makes the termination callback run at most once.
  if (auto onTermination = std::exchange(onTermination_, nullptr))
    onTermination(SetupSessionTermination{conclusion_, absent});
}

} // namespace tb
