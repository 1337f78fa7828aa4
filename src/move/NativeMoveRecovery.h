#pragma once

// One decision about an interrupted library move, carried out by one run of the move-recovery
// helper: start the helper, send the one request once it is ready, accept exactly one answer that
// echoes the request, stop the helper and wait for its cleanup proof. The window gets exactly one
// outcome; success only for a matching `resolved` answer and a clean proof.
//
// Failures are sorted by the point of change: before the request has been handed to the owner
// every failure is `attention`, afterwards every failure that is not the helper's own answer is
// `unproven`.
//
// Everything runs on the main thread; the owner's events, its proof and the deadlines arrive
// through the main queue.

#include "helpers/RecoveryFailure.h"
#include "helpers/SessionDeadline.h"
#include "helpers/SetupSingleLaunch.h"
#include "helpers/SingleHelperEvent.h"
#include "helpers/SingleHelperOwner.h"
#include "helpers/SingleProcessOwner.h"
#include "move/MoveRecoveryWire.h"
#include "platform/Url.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

namespace tb {

class Dispatch;

// What the move-recovery session needs of its helper owner; SingleProcessOwner<MoveRecoveryWire>
// provides it.
using MoveRecoveryHelperOwner = SingleHelperOwner<MoveRecoveryRequest, MoveRecoveryReply>;

class NativeMoveRecovery final : public std::enable_shared_from_this<NativeMoveRecovery> {
  struct Passkey {
    explicit Passkey() = default;
  };

public:
  using Outcome = std::expected<void, RecoveryFailure>;
  using Completion = std::function<void(Outcome)>;

  // Seconds the helper may work on the request; the move of a large library may take that long.
  static constexpr double runningLimit = 86400;

  // Makes its own owner of a move-recovery helper from the launch values, with deadlines on the
  // dispatch's main queue unless `clock` is given. Starts nothing.
  static std::shared_ptr<NativeMoveRecovery>
  create(Dispatch& dispatch, SetupSingleLaunch launch,
         std::shared_ptr<SetupDeadlineScheduling> clock = nullptr);
  // Runs on the given owner; both arguments are required.
  static std::shared_ptr<NativeMoveRecovery> create(std::shared_ptr<MoveRecoveryHelperOwner> owner,
                                                    std::shared_ptr<SetupDeadlineScheduling> clock);

  NativeMoveRecovery(Passkey, std::shared_ptr<MoveRecoveryHelperOwner> owner,
                     std::shared_ptr<SetupDeadlineScheduling> clock);
  NativeMoveRecovery(const NativeMoveRecovery&) = delete;
  NativeMoveRecovery& operator=(const NativeMoveRecovery&) = delete;

  // Carries out `action` for the move from `source` to `destination` (file URLs). `completion`
  // receives the one outcome: inside the call with `attention` when the request is refused (not
  // idle, not file URLs, not encodable; the session is then unchanged), otherwise later.
  void resolve(MoveRecoveryAction action, const Url& source, const Url& destination,
               Completion completion);
  // Ends the attempt: a running helper is stopped with `abort` and a pending outcome becomes the
  // failure of the moment. Clears `resolved` in every phase, so the window leaves a resolved
  // session alone.
  void close();

  // Called whenever the session's owned work may have ended: at its end, and once more when a
  // proof arrives after the cleanup deadline ended it.
  void setOnSettled(std::function<void()> onSettled);

  // The outcome was success: a matching `resolved` answer and a clean proof.
  bool resolved() const { return resolved_; }
  // No helper was ever started, or its proof shows it and its processes gone.
  bool ownedWorkFinished() const { return !request_ || (endProof_ && endProof_->absent()); }

private:
  enum class Phase { idle, starting, running, stopping, ended };

  void receive(const SingleHelperEvent<MoveRecoveryReply>& event);
  void receiveReply(const MoveRecoveryReply& reply);
  bool echoesRequest(const MoveRecoveryReply& reply) const;
  void fail(RecoveryFailure failure, SetupStopMode mode = SetupStopMode::abort);
  RecoveryFailure dispatchKind() const {
    return dispatched_ ? RecoveryFailure::unproven : RecoveryFailure::attention;
  }
  void reply(Outcome outcome);
  void stop(SetupStopMode mode);
  void arm(double seconds);
  void finish(std::optional<SetupCleanupProof> proof);
  void settled();

  const std::shared_ptr<MoveRecoveryHelperOwner> owner_;
  SessionDeadline deadline_;
  Phase phase_ = Phase::idle;
  // Stored just before the helper starts and kept to the end.
  std::optional<MoveRecoveryRequest> request_;
  Completion completion_;
  std::optional<SetupCleanupProof> endProof_;
  bool receivedResolution_ = false;
  bool dispatched_ = false;
  bool resolved_ = false;
  std::function<void()> onSettled_;
};

} // namespace tb
