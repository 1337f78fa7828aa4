// The program's entry on the real application object and delegate, with a bootstrap that reports
// what the delegate asks of it: what only separate processes show (a second launch activating the
// first, a signal to the process) is tested on it.
// Usage: application-instance APPLICATION_ID REPORT_FILE. Each report is one line appended to the
// file. Owned work runs from the start and finishes 100 ms after the first close request.
#include "platform/Dispatch.h"
#include "platform/linux/GtkApplicationControl.h"
#include "platform/linux/GtkToolkit.h"
#include "shell/start/ReleaseApplicationMain.h"

#include <chrono>
#include <fstream>
#include <string>

namespace tb {
namespace {

std::string reportPath;

void report(const std::string& line) {
  std::ofstream(reportPath, std::ios::app) << line << '\n';
}

class ReportingBootstrap final : public ApplicationBootstrap,
                                 public std::enable_shared_from_this<ReportingBootstrap> {
public:
  ReportingBootstrap(MainQueue& mainQueue, ApplicationBootstrapCallbacks callbacks)
      : mainQueue_(mainQueue), callbacks_(std::move(callbacks)) {}

  void setOnSettled(std::function<void()> onSettled) override { onSettled_ = std::move(onSettled); }
  void begin() override { report("begin"); }
  void requestClose() override {
    report("requestClose");
    if (closing_)
      return;
    closing_ = true;
    mainQueue_.postAfter(std::chrono::milliseconds(100), [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self)
        return;
      self->finished_ = true;
      report("work finished");
      self->callbacks_.closed();
      if (self->onSettled_)
        self->onSettled_();
    });
  }
  void requestMoveLibrary() override { report("requestMoveLibrary"); }
  void present() override { report("present"); }
  bool canMoveLibrary() const override { return false; }
  bool ownedWorkFinished() const override { return finished_; }

private:
  MainQueue& mainQueue_;
  ApplicationBootstrapCallbacks callbacks_;
  std::function<void()> onSettled_;
  bool closing_ = false;
  bool finished_ = false;
};

} // namespace
} // namespace tb

int main(int argc, char** argv) {
  using namespace tb;
  if (argc != 3)
    return 2;
  reportPath = argv[2];
  takeTerminationSignals();
  if (!gtk_init_check(nullptr, nullptr))
    return 3;
  MainQueue& mainQueue = systemDispatch().mainQueue();
  auto application = makeGtkApplication({argv[1]});
  auto toolkit = makeGtkToolkit(mainQueue);
  ReleaseApplicationMain::main(
      *application, *toolkit, mainQueue,
      [&mainQueue](ApplicationBootstrapCallbacks callbacks)
          -> std::expected<std::shared_ptr<ApplicationBootstrap>, SetupFailure> {
        return std::make_shared<ReportingBootstrap>(mainQueue, std::move(callbacks));
      });
  report("ended");
  return 0;
}
