#include "helpers/SessionDeadline.h"

#include <utility>

namespace tb {

SessionDeadline::SessionDeadline(std::shared_ptr<SetupDeadlineScheduling> clock)
    : clock_(std::move(clock)) {}

void SessionDeadline::arm(double seconds, std::function<void()> passed) {
  disarm();
  current_ = std::make_shared<std::function<void()>>(std::move(passed));
  timer_ = clock_->schedule(seconds, [armed = std::weak_ptr(current_)] {
    // Held for the call, so an action that arms again does not release itself while it runs.
    if (auto action = armed.lock())
      (*action)();
  });
}

void SessionDeadline::disarm() {
  current_.reset();
  if (auto timer = std::exchange(timer_, nullptr))
    timer->cancel();
}

} // namespace tb
