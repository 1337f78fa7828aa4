#pragma once

// One run of a real helper through the real helper owner and a wire of its protocol, on the
// production dispatch, recording what the owner delivers; for tests that speak to the bundle's
// Python scripts request by request.

#include "helpers/SetupSingleLaunch.h"
#include "helpers/SingleProcessOwner.h"
#include "support/SteppedClockDispatch.h"
#include "support/SystemLoop.h"

#include <memory>
#include <optional>
#include <vector>

namespace tb {

// One helper run on the production dispatch, recording what the owner delivers. On
// steppedDispatch() the stop's escalation waits for stop() to move the clock.
template <typename Wire> class HelperRun {
public:
  using Reply = typename Wire::Reply;

  explicit HelperRun(const SetupSingleLaunch& launch, Dispatch& dispatch = systemDispatch())
      : owner_(SingleProcessOwner<Wire>::create(dispatch, launch)) {}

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

  // Stops the run and waits for its proof. On steppedDispatch(), `escalation` is how far the
  // stop's clock is moved once the stop has begun; zero gives the helper all the time it takes to
  // end by itself.
  std::optional<SetupCleanupProof> stop(SetupStopMode mode,
                                        Duration escalation = Duration::zero()) {
    // Shared with the completion, which may still come after a wait here gave up.
    auto proof = std::make_shared<std::optional<SetupCleanupProof>>();
    owner_->stop(mode, [proof](SetupCleanupProof given) { *proof = given; });
    if (escalation > Duration::zero() &&
        !(advanceStopClock(*owner_, Duration::zero()) && advanceStopClock(*owner_, escalation)))
      return std::nullopt;
    runSystemLoopUntil([&] { return proof->has_value(); });
    return *proof;
  }

  std::vector<Reply> replies;
  bool channelFailed = false;
  bool exited = false;
  int sendFailures = 0;

private:
  std::shared_ptr<SingleProcessOwner<Wire>> owner_;
};

} // namespace tb
