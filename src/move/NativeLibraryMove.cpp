/*
 * Drives one move attempt as a phase machine on the main thread: choose starts the helper, receive
 * routes its events, perform sends the user's decision, and close or fail end the attempt. Every
 * path to the end goes through stop, which asks the owner to stop the helper. It then reaches
 * finish, which reports from the terminal reply and the cleanup proof. report lets only the first
 * outcome through. While stopping, the deadline finishes without a proof; in any other phase it
 * fails the attempt. Callbacks reach the session only through weak pointers, so a released session
 * ignores them.
 */
#include "move/NativeLibraryMove.h"

#include "platform/MainThread.h"
#include "platform/RandomIdentifier.h"

#include <utility>

namespace tb {

// With no clock given, deadlines go on the dispatch's main queue, and the owner is a
// SingleProcessOwner built from the launch values.
std::shared_ptr<NativeLibraryMove>
NativeLibraryMove::create(Dispatch& dispatch, SetupSingleLaunch launch,
                          std::shared_ptr<SetupDeadlineScheduling> clock) {
  if (!clock)
    clock = std::make_shared<MainQueueSetupDeadlines>(dispatch);
  return create(SingleProcessOwner<LibraryMoveWire>::create(dispatch, std::move(launch)),
                std::move(clock));
}

std::shared_ptr<NativeLibraryMove>
NativeLibraryMove::create(std::shared_ptr<LibraryMoveHelperOwner> owner,
                          std::shared_ptr<SetupDeadlineScheduling> clock) {
  // A missing owner or clock stops the program instead of producing a session that could never
  // run.
  if (!owner || !clock)
    stopProgram("NativeLibraryMove::create: an owner and a clock are required");
  return std::make_shared<NativeLibraryMove>(Passkey{}, std::move(owner), std::move(clock));
}

NativeLibraryMove::NativeLibraryMove(Passkey, std::shared_ptr<LibraryMoveHelperOwner> owner,
                                     std::shared_ptr<SetupDeadlineScheduling> clock)
    : owner_(std::move(owner)), deadline_(std::move(clock)) {}

void NativeLibraryMove::setOnUpdate(std::function<void(const LibraryMoveReply&)> onUpdate) {
  requireMainThread("NativeLibraryMove::setOnUpdate");
  onUpdate_ = std::move(onUpdate);
}

void NativeLibraryMove::setOnFinished(std::function<void(Outcome)> onFinished) {
  requireMainThread("NativeLibraryMove::setOnFinished");
  onFinished_ = std::move(onFinished);
}

void NativeLibraryMove::setOnSettled(std::function<void()> onSettled) {
  requireMainThread("NativeLibraryMove::setOnSettled");
  onSettled_ = std::move(onSettled);
}

bool NativeLibraryMove::ownedWorkFinished() const {
  requireMainThread("NativeLibraryMove::ownedWorkFinished");
  // A session that never stored a request never started a helper; otherwise only a proof showing
  // the helper absent counts, so this stays false until the stop's proof arrives.
  return !request_ || (proof_ && proof_->absent());
}

void NativeLibraryMove::choose(const Url& parent, const std::string& name) {
  requireMainThread("NativeLibraryMove::choose");
  // Keeps the session alive through the callbacks that fail and report may run.
  auto self = shared_from_this();
  // Only a file URL yields a path; anything else leaves it empty, and the attempt fails with
  // attention.
  std::optional<std::string> path = parent.isFileUrl() ? parent.path() : std::nullopt;
  // A second choose while an attempt runs fails that attempt and stops its helper; after the end
  // it changes nothing, because report ignores a second outcome.
  if (phase_ != Phase::idle || !path) {
    fail(RecoveryFailure::attention);
    return;
  }
  LibraryMoveRequest request(randomRequestIdentifier(), "choose", std::move(*path), name);
  // A pair the protocol refuses ends the attempt here, before any helper runs.
  if (!LibraryMoveWire::encode(request)) {
    fail(RecoveryFailure::attention);
    return;
  }
  // request_ is stored before begin because receive treats a missing request as a failure.
  request_ = std::move(request);
  phase_ = Phase::starting;
  // Until ready arrives only the ready deadline runs; receiveReply then arms workLimit.
  arm(SetupDeadlines().ready);
  // The owner holds only a weak reference, so events for a destroyed session are dropped.
  owner_->begin([weak = weak_from_this()](SingleHelperEvent<LibraryMoveReply> event) {
    if (auto session = weak.lock())
      session->receive(event);
  });
}

void NativeLibraryMove::perform(std::string_view decision) {
  requireMainThread("NativeLibraryMove::perform");
  // A second decision is ignored because the phase has already moved on to copying.
  if (phase_ != Phase::preview || !request_ || !preview_)
    return;
  // Example: with canCopy false and resume true, "copy" is ignored while "discard" and "cancel" go
  // through.
  if (!(decision == "copy" && preview_->canCopy) && !(decision == "discard" && preview_->resume) &&
      decision != "cancel")
    return;
  auto self = shared_from_this();
  // action_ is what receiveProgress checks every later event against.
  action_ = std::string(decision);
  phase_ = Phase::copying;
  changed_ = true;
  arm(workLimit);
  // The decision reuses the choose request's identifier and carries the preview's plan, with no
  // parent or name.
  send(LibraryMoveRequest(request_->id, *action_, std::nullopt, std::nullopt, preview_->plan));
}

void NativeLibraryMove::close() {
  requireMainThread("NativeLibraryMove::close");
  auto self = shared_from_this();
  switch (phase_) {
  case Phase::idle:
    phase_ = Phase::ended;
    report(false);
    settled();
    break;
  case Phase::ended:
    break;
  default:
    fail(standing());
    break;
  }
}

void NativeLibraryMove::send(LibraryMoveRequest request) {
  // Whatever the request was, a line that may not have reached the helper leaves its state
  // unknown.
  owner_->send(std::move(request), [weak = weak_from_this()] {
    if (auto session = weak.lock())
      session->fail(RecoveryFailure::unproven);
  });
}

void NativeLibraryMove::receive(const SingleHelperEvent<LibraryMoveReply>& event) {
  requireMainThread("NativeLibraryMove::receive");
  // Events after the end, such as a late exit, are ignored.
  if (phase_ == Phase::ended)
    return;
  auto self = shared_from_this();
  using Kind = SingleHelperEvent<LibraryMoveReply>::Kind;
  if (phase_ == Phase::stopping) {
    // The stop under way goes on; only the helper's exit is expected now.
    if (event.kind() != Kind::exited) {
      // A reply while stopping drops any terminal reply already taken, so finish cannot report
      // success; report changes nothing if an outcome was already given.
      terminal_.reset();
      report(std::unexpected(RecoveryFailure::unproven));
    }
    return;
  }
  // An exit or other event before a terminal reply, or any event with no stored request, ends the
  // attempt with the standing failure.
  if (event.kind() != Kind::reply || !request_) {
    fail(standing());
    return;
  }
  receiveReply(*event.replyValue());
}

void NativeLibraryMove::receiveReply(const LibraryMoveReply& reply) {
  // ready carries no request identifier, so it is handled before the identifier check below.
  if (reply.event == "ready") {
    if (phase_ != Phase::starting) {
      fail(RecoveryFailure::unproven);
      return;
    }
    phase_ = Phase::preparing;
    // The point of change: set before the "choose" line is written.
    changed_ = true;
    arm(workLimit);
    // The stored choose request goes out only now, after the helper reported ready.
    send(*request_);
    return;
  }
  // Every reply after ready must echo this attempt's identifier; a reply for any other request
  // leaves the helper's state unknown.
  if (reply.request != request_->id) {
    fail(RecoveryFailure::unproven);
    return;
  }
  if (reply.event == "attention") {
    // The helper's own attention names its failure kind, and the stop uses finish mode rather than
    // abort; an attention without a kind counts as unproven.
    fail(reply.error.value_or(RecoveryFailure::unproven), SetupStopMode::finish);
    return;
  }
  if (reply.event == "preview") {
    // Example: parent "/data" and name "Library" expect exactly "/data/Library"; a preview of any
    // other path, or a second preview, fails.
    const std::string destination = *request_->parent + "/" + *request_->name;
    if (phase_ != Phase::preparing || !reply.preview || reply.preview->destination != destination) {
      fail(RecoveryFailure::unproven);
      return;
    }
    preview_ = reply.preview;
    phase_ = Phase::preview;
    // The user may look at the preview for as long as they like.
    deadline_.disarm();
    update(reply);
    return;
  }
  receiveProgress(reply);
}

void NativeLibraryMove::receiveProgress(const LibraryMoveReply& reply) {
  // A cancelled event fits only a cancel or discard decision; every other event fits only a copy
  // decision.
  const bool cancelling = action_ == "cancel" || action_ == "discard";
  const std::string_view event = reply.event;
  if (!preview_ || reply.plan != preview_->plan || !action_ ||
      (event == "cancelled" ? !cancelling : *action_ != "copy")) {
    fail(RecoveryFailure::unproven);
    return;
  }
  // percent_ starts at -1, so 0 is accepted first; percents must rise strictly, and a repeat such
  // as 5 after 5 falls to the last branch and fails.
  if (event == "copying" && phase_ == Phase::copying && reply.percent &&
      *reply.percent > percent_) {
    percent_ = *reply.percent;
    update(reply);
  } else if (event == "verifying" && phase_ == Phase::copying) {
    phase_ = Phase::verifying;
    update(reply);
  } else if (event == "opening" && phase_ == Phase::verifying) {
    phase_ = Phase::opening;
    update(reply);
  } else if ((event == "completed" && phase_ == Phase::opening) ||
             (event == "cancelled" && phase_ == Phase::copying)) {
    // The terminal reply is only recorded here; the outcome waits for finish and the cleanup
    // proof.
    terminal_ = reply.event;
    stop(SetupStopMode::finish);
  } else {
    fail(RecoveryFailure::unproven);
  }
}

void NativeLibraryMove::update(const LibraryMoveReply& reply) {
  // A copy: the window may replace the callback while it runs.
  if (auto onUpdate = onUpdate_)
    onUpdate(reply);
}

void NativeLibraryMove::fail(RecoveryFailure failure, SetupStopMode mode) {
  // Dropping the terminal reply means a later finish cannot report success.
  terminal_.reset();
  report(std::unexpected(failure));
  // Once ended, only the report is attempted, and report ignores it if an outcome was already
  // given.
  if (phase_ == Phase::ended)
    return;
  // With a stored request the helper may be running, so it is stopped; without one nothing was
  // started, and the session ends at once.
  if (request_) {
    stop(mode);
  } else {
    phase_ = Phase::ended;
    settled();
  }
}

void NativeLibraryMove::arm(double seconds) {
  deadline_.arm(seconds, [weak = weak_from_this()] {
    auto session = weak.lock();
    if (!session)
      return;
    // A deadline while stopping means no proof came in time, so finish runs without one; in any
    // other phase the attempt fails with its standing failure.
    if (session->phase_ == Phase::stopping)
      session->finish(std::nullopt);
    else
      session->fail(session->standing());
  });
}

void NativeLibraryMove::report(Outcome outcome) {
  if (reported_)
    return;
  // reported_ makes the first outcome final, and std::exchange releases the callback before it
  // runs, so it is called at most once.
  reported_ = true;
  if (auto onFinished = std::exchange(onFinished_, nullptr))
    onFinished(outcome);
}

void NativeLibraryMove::stop(SetupStopMode mode) {
  // A second stop does nothing, so the first stop's mode stands.
  if (phase_ == Phase::stopping || phase_ == Phase::ended)
    return;
  phase_ = Phase::stopping;
  // From here the cleanup deadline bounds the wait for the owner's proof.
  arm(SetupDeadlines().cleanup);
  owner_->stop(mode, [weak = weak_from_this()](SetupCleanupProof proof) {
    if (auto session = weak.lock())
      session->finish(proof);
  });
}

// Called by the stop's completion with the proof, or by the cleanup deadline without one. A proof
// that comes after the deadline ended the session is still kept, so the helper can be seen gone.
void NativeLibraryMove::finish(std::optional<SetupCleanupProof> proof) {
  requireMainThread("NativeLibraryMove::finish");
  // Keeps the session alive through onFinished and onSettled.
  auto self = shared_from_this();
  if (proof)
    proof_ = proof;
  phase_ = Phase::ended;
  deadline_.disarm();
  // Success needs a terminal reply and a clean proof: completed reports true and cancelled reports
  // false. For a proof that arrives after the deadline, report does nothing, and only proof_ and
  // settled act.
  if (terminal_ && proof && proof->clean())
    report(*terminal_ == "completed");
  else
    report(std::unexpected(standing()));
  settled();
}

// The callback is copied before the call, so it may replace itself while it runs.
void NativeLibraryMove::settled() {
  if (auto onSettled = onSettled_)
    onSettled();
}

} // namespace tb
