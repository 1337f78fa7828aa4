#pragma once

// A bootstrap for the application delegate's tests: it records the delegate's calls in the shared
// event log ("bootstrap: begin", "bootstrap: requestClose", "bootstrap: requestMoveLibrary",
// "bootstrap: present"), answers the two questions from fields the test sets, and reports closes,
// settles and quit requests when the test says so.

#include "shell/start/ApplicationBootstrap.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tb {

class FakeApplicationBootstrap final : public ApplicationBootstrap {
public:
  FakeApplicationBootstrap(std::vector<std::string>& log, ApplicationBootstrapCallbacks callbacks)
      : log_(log), callbacks_(std::move(callbacks)) {}

  // A factory that records each bootstrap it makes in `made`, or refuses as an invalid build
  // configuration does.
  static ApplicationBootstrapFactory factory(std::vector<std::string>& log,
                                             std::shared_ptr<FakeApplicationBootstrap>& made,
                                             bool refuses = false) {
    return [&log, &made, refuses](ApplicationBootstrapCallbacks callbacks)
               -> std::expected<std::shared_ptr<ApplicationBootstrap>, SetupFailure> {
      if (refuses)
        return std::unexpected(SetupFailure::location);
      made = std::make_shared<FakeApplicationBootstrap>(log, std::move(callbacks));
      return made;
    };
  }

  void setOnSettled(std::function<void()> onSettled) override { onSettled_ = std::move(onSettled); }
  void begin() override { record("begin"); }
  void requestClose() override {
    record("requestClose");
    if (onRequestClose)
      onRequestClose();
  }
  void requestMoveLibrary() override { record("requestMoveLibrary"); }
  void present() override { record("present"); }
  bool canMoveLibrary() const override { return canMove; }
  bool ownedWorkFinished() const override { return workFinished; }

  // What the bootstrap would do: a settle notification, the final close (always followed by a
  // settle), its own request to quit.
  void settle() {
    if (onSettled_)
      onSettled_();
  }
  void reportClose() {
    callbacks_.closed();
    settle();
  }
  void askToQuit() { callbacks_.requestQuit(); }

  bool canMove = false;
  bool workFinished = false;
  // Runs inside requestClose(), as a bootstrap that finishes at once would.
  std::function<void()> onRequestClose;

private:
  void record(const char* call) { log_.push_back(std::string("bootstrap: ") + call); }

  std::vector<std::string>& log_;
  ApplicationBootstrapCallbacks callbacks_;
  std::function<void()> onSettled_;
};

} // namespace tb
