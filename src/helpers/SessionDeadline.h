#pragma once

// The one running deadline of a helper session. Arming replaces the deadline before it; once the
// deadline is armed again, disarmed or destroyed, an action already on its way does nothing, so
// only the newest deadline ever acts. Main thread only.

#include "helpers/SingleHelperEvent.h"

#include <functional>
#include <memory>

namespace tb {

class SessionDeadline {
public:
  explicit SessionDeadline(std::shared_ptr<SetupDeadlineScheduling> clock);
  SessionDeadline(const SessionDeadline&) = delete;
  SessionDeadline& operator=(const SessionDeadline&) = delete;

  // `passed` runs on the main thread `seconds` from now unless the deadline changes first. It
  // should hold its session weakly: the deadline keeps it until the next arm or disarm.
  void arm(double seconds, std::function<void()> passed);
  void disarm();

private:
  const std::shared_ptr<SetupDeadlineScheduling> clock_;
  std::shared_ptr<SetupDeadlineCancellation> timer_;
  // The armed deadline's action; the scheduled work holds it weakly, so letting go of it here is
  // what silences a deadline the clock could no longer cancel.
  std::shared_ptr<std::function<void()>> current_;
};

} // namespace tb
