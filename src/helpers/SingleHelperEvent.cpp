#include "helpers/SingleHelperEvent.h"

#include "platform/Dispatch.h"

#include <chrono>
#include <cmath>

namespace tb {
namespace {

class SetupScheduledItem final : public SetupDeadlineCancellation {
public:
  explicit SetupScheduledItem(std::shared_ptr<WorkItem> item) : item_(std::move(item)) {}
  void cancel() override { item_->cancel(); }

private:
  std::shared_ptr<WorkItem> item_;
};

} // namespace

MainQueueSetupDeadlines::MainQueueSetupDeadlines(Dispatch& dispatch) : dispatch_(dispatch) {}

std::shared_ptr<SetupDeadlineCancellation>
MainQueueSetupDeadlines::schedule(double seconds, std::function<void()> action) {
  // A negative or non-finite limit is due at once; the action still waits for a later turn.
  const double bounded = std::isfinite(seconds) && seconds > 0 ? seconds : 0;
  const auto delay = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(bounded));
  return std::make_shared<SetupScheduledItem>(
      dispatch_.mainQueue().postAfter(delay, std::move(action)));
}

} // namespace tb
