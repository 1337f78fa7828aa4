// The closing window in each of its texts.
#include "platform/Dispatch.h"
#include "shell/window/ReleaseApplicationClosing.h"
#include "shots/Shots.h"

namespace tb {
namespace {

// The program's main queue, except that delayed work falls due at once: the picture of the
// reminder's text need not wait its 15 seconds.
class ImmediateReminders final : public MainQueue {
public:
  void post(Task task) override { systemDispatch().mainQueue().post(std::move(task)); }
  std::shared_ptr<WorkItem> postAfter(Duration, Task task) override {
    return systemDispatch().mainQueue().postAfter(Duration::zero(), std::move(task));
  }
};

enum class Text { closing, delayed, unproven };

Shown closingWindow(Toolkit& toolkit, Text text) {
  static ImmediateReminders reminders;
  MainQueue& queue =
      text == Text::delayed ? static_cast<MainQueue&>(reminders) : systemDispatch().mainQueue();
  auto closing = ReleaseApplicationClosing::make(toolkit, queue, builtInSetupCopy());
  closing->begin();
  if (text == Text::delayed)
    runUntil([] { return false; }, std::chrono::milliseconds(50));
  if (text == Text::unproven)
    closing->serverEnded(ApplicationProcessEnd::unproven());
  return Shown{closing, &closing->window()};
}

std::vector<Shot> closingShots() {
  return {
      {"closing", [](Toolkit& toolkit) { return closingWindow(toolkit, Text::closing); }},
      {"closing-delayed", [](Toolkit& toolkit) { return closingWindow(toolkit, Text::delayed); }},
      {"closing-unproven", [](Toolkit& toolkit) { return closingWindow(toolkit, Text::unproven); }},
  };
}

const ShotRegistration registration{{"closing", closingShots}};

} // namespace
} // namespace tb
