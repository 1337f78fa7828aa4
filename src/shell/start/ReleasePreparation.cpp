/*
 * Runs the start checks off the main thread and carries their cancellation. cancel and check share
 * one mutex-guarded flag. run checks it before the bundle, after the bundle and after the data
 * directories. schedule posts run to the serial queue and then posts the result to the main queue.
 */
#include "shell/start/ReleasePreparation.h"

#include <utility>

namespace tb {

void ReleasePreparation::cancel() {
  std::lock_guard guard(lock_);
  cancelled_ = true;
}

std::expected<void, ReleasePreparationError> ReleasePreparation::check() const {
  std::lock_guard guard(lock_);
  if (cancelled_) {
    return std::unexpected(ReleasePreparationError::cancelled);
  }
  return {};
}

ReleasePreparationResult ReleasePreparation::run(const ReleasePreparationInput& input) const {
  // Wraps any of the three error kinds into the failure variant.
  const auto failed = [](auto error) { return std::unexpected(ReleasePreparationFailure(error)); };
  if (auto checked = check(); !checked) {
    return failed(checked.error());
  }
  auto payload = ReleasePayload::current(input.identity, input.system);
  if (!payload) {
    return failed(payload.error());
  }
  if (auto checked = check(); !checked) {
    return failed(checked.error());
  }
  const ReleaseStartupProfile& profile = payload->profile();
  // Example: port 1023 fails, 1024 passes unless the profile reserves it, and 65536 fails.
  if (input.port < 1024 || input.port > 65535 || profile.reservedPorts().contains(input.port)) {
    return failed(ReleasePreparationError::invalid);
  }
  // Byte for byte: a canonically equivalent spelling is still another text.
  for (const std::string& key : SetupCopy::keys()) {
    // Every key of the setup text set is compared. One differing text fails the whole run as
    // invalid.
    if (profile.setupCopy()[key] != input.copy[key]) {
      return failed(ReleasePreparationError::invalid);
    }
  }
  auto roots = ReleaseRoots::prepare(*payload, input.system);
  if (!roots) {
    return failed(roots.error());
  }
  if (auto checked = check(); !checked) {
    return failed(checked.error());
  }
  return ReleasePrepared{std::move(*payload), std::move(*roots)};
}

void ReleasePreparation::schedule(std::shared_ptr<const ReleasePreparation> token,
                                  SerialQueue& queue, MainQueue& mainQueue,
                                  ReleasePreparationInput input,
                                  std::function<void(ReleasePreparationResult)> handBack) {
  // The task owns the token and the input, so the run can finish even after the bootstrap has
  // gone. The main queue is captured by pointer and must outlive the task.
  queue.post([token = std::move(token), main = &mainQueue, input = std::move(input),
              handBack = std::move(handBack)]() mutable {
    auto result = token->run(input);
    // Posted whatever the result is, so cancelled runs also reach handBack.
    main->post([handBack = std::move(handBack), result = std::move(result)]() mutable {
      handBack(std::move(result));
    });
  });
}

} // namespace tb
