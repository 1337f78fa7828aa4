#pragma once

// One run of a real helper through the real helper owner and a wire of its protocol, on the
// production dispatch, recording what the owner delivers; for tests that speak to the bundle's
// Python scripts request by request.

#include "helpers/SetupSingleLaunch.h"
#include "helpers/SingleProcessOwner.h"
#include "support/SystemLoop.h"

#include <memory>
#include <optional>
#include <vector>

namespace tb {

// One helper run on the production dispatch, recording what the owner delivers.
template <typename Wire> class HelperRun {
public:
  using Reply = typename Wire::Reply;

  explicit HelperRun(const SetupSingleLaunch& launch)
      : owner_(SingleProcessOwner<Wire>::create(systemDispatch(), launch)) {}

  void begin() {
    owner_->begin([this](SingleHelperEvent<Reply> event) {
      switch (event.kind()) {
      case SingleHelperEvent<Reply>::Kind::reply:
        replies.push_back(*event.replyValue());
        break;
      case SingleHelperEvent<Reply>::Kind::channelFailed:
        channelFailed = true;
        break;
      case SingleHelperEvent<Reply>::Kind::exited:
        exited = true;
        break;
      }
    });
  }

  // Sends one request and waits for the reply to it; false when none came.
  bool ask(typename Wire::Request request) {
    const std::size_t before = replies.size();
    owner_->send(std::move(request), [this] { ++sendFailures; });
    return runSystemLoopUntil([&] { return replies.size() > before || channelFailed || exited; }) &&
           replies.size() > before;
  }

  bool waitForReplies(std::size_t count) {
    return runSystemLoopUntil([&] { return replies.size() >= count || channelFailed || exited; }) &&
           replies.size() >= count;
  }

  bool waitForChannelFailure() {
    return runSystemLoopUntil([&] { return channelFailed || exited; }) && channelFailed;
  }

  std::optional<SetupCleanupProof> stop(SetupStopMode mode) {
    std::optional<SetupCleanupProof> proof;
    owner_->stop(mode, [&proof](SetupCleanupProof given) { proof = given; });
    runSystemLoopUntil([&] { return proof.has_value(); });
    return proof;
  }

  std::vector<Reply> replies;
  bool channelFailed = false;
  bool exited = false;
  int sendFailures = 0;

private:
  std::shared_ptr<SingleProcessOwner<Wire>> owner_;
};

} // namespace tb
