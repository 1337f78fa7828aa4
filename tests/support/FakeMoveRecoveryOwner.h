#pragma once

// A move-recovery helper owner for session and window tests: it starts nothing, records what the
// session asks ("begin", "send", "stop finish", "stop abort") and the request it was given, and
// the test decides which replies, write failures and proofs reach the session through the main
// queue. The replies that answer the sent request echo its identifier and action.

#include "move/NativeMoveRecovery.h"
#include "support/FakeHelperOwner.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

namespace tb {

class FakeMoveRecoveryOwner final : public FakeHelperRun<MoveRecoveryHelperOwner> {
public:
  using FakeHelperRun::FakeHelperRun;

  // A send refused inside the call, as by an owner that is already stopping.
  bool refuseSends = false;
  void send(MoveRecoveryRequest request, std::function<void()> failed) override {
    note("send");
    if (refuseSends) {
      failed();
      return;
    }
    sent_ = std::move(request);
    writeFailure_ = std::move(failed);
  }

  // The request the session sent, if any.
  const std::optional<MoveRecoveryRequest>& sent() const { return sent_; }
  const MoveRecoveryRequest& request() const {
    if (!sent_)
      throw std::logic_error("no request was sent");
    return *sent_;
  }

  void ready() { reply(MoveRecoveryReply::ready()); }
  // The helper carried out the sent request.
  void resolved() { reply(MoveRecoveryReply::resolved(request().id, request().action)); }
  // The helper refused the sent request with this failure.
  void attention(RecoveryFailure failure) {
    reply(MoveRecoveryReply::attention(request().id, request().action, failure));
  }

  // Reports, through the main queue, that writing the request failed.
  void failWrite() {
    if (!writeFailure_)
      throw std::logic_error("no request is being written");
    mainQueue().post(std::exchange(writeFailure_, nullptr));
  }

private:
  std::optional<MoveRecoveryRequest> sent_;
  std::function<void()> writeFailure_;
};

} // namespace tb
