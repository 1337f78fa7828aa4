#pragma once

// Session deadlines that never come by themselves: a test sees which limits are armed and lets
// one pass when it chooses, through the main queue as the real deadlines run. For tests on the
// system loop, where a limit of a day cannot be waited for.

#include "helpers/SingleHelperEvent.h"
#include "platform/Dispatch.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace tb {

class PendingDeadlines final : public SetupDeadlineScheduling {
public:
  explicit PendingDeadlines(MainQueue& mainQueue) : mainQueue_(mainQueue) {}

  std::shared_ptr<SetupDeadlineCancellation> schedule(double seconds,
                                                      std::function<void()> action) override {
    auto entry = std::make_shared<Entry>(seconds, std::move(action));
    entries_.push_back(entry);
    return entry;
  }

  // The limits armed and not cancelled, in the order they were armed.
  std::vector<double> armed() const {
    std::vector<double> limits;
    for (const auto& entry : entries_)
      if (entry->action)
        limits.push_back(entry->seconds);
    return limits;
  }

  // Lets the last armed limit of `seconds` pass; false when none is armed.
  bool expire(double seconds) {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if ((*it)->seconds == seconds && (*it)->action) {
        mainQueue_.post(std::exchange((*it)->action, nullptr));
        return true;
      }
    }
    return false;
  }

private:
  struct Entry final : SetupDeadlineCancellation {
    Entry(double seconds, std::function<void()> action)
        : seconds(seconds), action(std::move(action)) {}
    void cancel() override { action = nullptr; }
    double seconds;
    std::function<void()> action;
  };

  MainQueue& mainQueue_;
  std::vector<std::shared_ptr<Entry>> entries_;
};

} // namespace tb
