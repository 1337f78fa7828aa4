#pragma once

// One reply line of the move-recovery helper, as decoded. Only the three shapes the protocol
// knows can be made: `ready` before the request, then `resolved` (the helper carried the action
// out for that request) or `attention` (it did not). Whether a reply echoes the request is the
// session's check, not the reader's.

#include "helpers/RecoveryFailure.h"
#include "move/MoveRecoveryAction.h"

#include <optional>
#include <string>
#include <utility>

namespace tb {

class MoveRecoveryReply {
public:
  enum class Kind { resolved, attention, ready };

  static MoveRecoveryReply ready() { return MoveRecoveryReply(Kind::ready, {}, {}, {}); }
  static MoveRecoveryReply resolved(std::string request, MoveRecoveryAction action) {
    return MoveRecoveryReply(Kind::resolved, std::move(request), action, {});
  }
  static MoveRecoveryReply attention(std::optional<std::string> request,
                                     std::optional<MoveRecoveryAction> action,
                                     RecoveryFailure failure) {
    return MoveRecoveryReply(Kind::attention, std::move(request), action, failure);
  }

  Kind kind() const { return kind_; }
  // The echoed request identifier and action: always set for `resolved`, optional for
  // `attention`, never for `ready`.
  const std::optional<std::string>& request() const { return request_; }
  std::optional<MoveRecoveryAction> action() const { return action_; }
  // Set exactly for `attention`.
  std::optional<RecoveryFailure> failure() const { return failure_; }

  friend bool operator==(const MoveRecoveryReply&, const MoveRecoveryReply&) = default;

private:
  MoveRecoveryReply(Kind kind, std::optional<std::string> request,
                    std::optional<MoveRecoveryAction> action,
                    std::optional<RecoveryFailure> failure)
      : kind_(kind), request_(std::move(request)), action_(action), failure_(failure) {}

  Kind kind_;
  std::optional<std::string> request_;
  std::optional<MoveRecoveryAction> action_;
  std::optional<RecoveryFailure> failure_;
};

} // namespace tb
