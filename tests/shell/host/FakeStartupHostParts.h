#pragma once

// Fakes of everything the startup host makes, writing each call into one shared log in the order
// the host makes it, so a test sees the host's sequence across all of them. The test answers for
// the parts: it hands over and closes for the coordinator, answers and ends the server, and shows
// or fails the window.

#include "shell/host/StartupHostParts.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tb {

using HostLog = std::vector<std::string>;

class FakeHostCoordinator final : public StartupHostParts::Coordinator {
public:
  explicit FakeHostCoordinator(HostLog& log) : log_(log) {}

  void setOnSettled(std::function<void()> onSettled) override {
    log_.push_back("coordinator.setOnSettled");
    onSettled_ = std::move(onSettled);
  }
  void begin() override { log_.push_back("coordinator.begin"); }
  // Like the real coordinator outside a flow: it finishes at once.
  void requestClose() override {
    log_.push_back("coordinator.requestClose");
    if (finishesOnRequest)
      finish();
  }
  void present() override { log_.push_back("coordinator.present"); }
  void applicationVisible() override { log_.push_back("coordinator.applicationVisible"); }
  void applicationClosed() override {
    log_.push_back("coordinator.applicationClosed");
    finish();
  }
  void applicationFailed(const std::optional<ApplicationFailureReference>& reference) override {
    log_.push_back("coordinator.applicationFailed " + (reference ? reference->text() : "none"));
  }
  bool ownedWorkFinished() const override { return finished && helpersGone; }
  bool ownedWorkUnproven() const override { return unproven; }
  bool requiresInteraction() const override { return interaction; }

  // What the coordinator does when routing answers "application".
  void handOver() { onApplicationRequested(); }
  // Its progress window or notice closed, or a flow ended without a further route.
  void finish() {
    if (finished)
      return;
    finished = true;
    if (onClose)
      onClose();
  }
  void settle() {
    if (onSettled_)
      onSettled_();
  }

  std::function<void()> onApplicationRequested;
  std::function<void()> onClose;
  std::optional<SetupSingleLaunch> launch;
  bool finished = false;
  bool helpersGone = true;
  // A helper has ended and cannot be proven gone.
  bool unproven = false;
  bool interaction = false;
  bool finishesOnRequest = true;

private:
  HostLog& log_;
  std::function<void()> onSettled_;
};

class FakeHostServer final : public StartupHostParts::Server {
public:
  explicit FakeHostServer(HostLog& log) : log_(log) {}

  void begin(std::function<void(Result)> completion,
             std::function<void(ApplicationProcessEnd)> ended) override {
    log_.push_back("server.begin");
    completion_ = std::move(completion);
    ended_ = std::move(ended);
  }
  void stop() override { log_.push_back("server.stop"); }
  std::optional<ApplicationFailureReference> failureReference() const override { return reference; }

  bool answered() const { return !completion_; }
  void answer(Result result) {
    if (auto completion = std::exchange(completion_, nullptr))
      completion(std::move(result));
  }
  void ready(int port) { answer(*Url::parse("http://127.0.0.1:" + std::to_string(port) + "/")); }
  void end(ApplicationProcessEnd end) {
    if (auto ended = std::exchange(ended_, nullptr))
      ended(end);
  }

  std::optional<ApplicationFailureReference> reference;

private:
  HostLog& log_;
  std::function<void(Result)> completion_;
  std::function<void(ApplicationProcessEnd)> ended_;
};

class FakeHostWindow final : public StartupHostParts::Window {
public:
  explicit FakeHostWindow(HostLog& log) : log_(log) {}

  void begin() override { log_.push_back("window.begin"); }
  bool present() override {
    log_.push_back("window.present");
    return onScreen;
  }
  void dismiss() override {
    log_.push_back("window.dismiss");
    onScreen = false;
  }

  void shown() {
    onScreen = true;
    onVisible();
  }

  std::string url;
  std::optional<std::uint64_t> startupBegan;
  std::function<void()> onVisible;
  std::function<void(const ApplicationFailureReference&)> onFailure;
  std::function<void()> onClose;
  bool onScreen = false;

private:
  HostLog& log_;
};

class FakeHostClosing final : public StartupHostParts::Closing {
public:
  explicit FakeHostClosing(HostLog& log) : log_(log) {}

  void begin() override { log_.push_back("closing.begin"); }
  void present() override { log_.push_back("closing.present"); }
  void serverEnded(const ApplicationProcessEnd& end) override;
  void helpersEnded(bool proven) override {
    log_.push_back(proven ? "closing.helpersEnded proven" : "closing.helpersEnded unproven");
  }

private:
  HostLog& log_;
};

class FakeStartupHostParts final : public StartupHostParts {
public:
  std::shared_ptr<Coordinator> makeCoordinator(const SetupSingleLaunch& launch,
                                               const ReleaseStartupProfile& profile,
                                               std::function<void()> onApplicationRequested,
                                               std::function<void()> onClose) override;
  std::expected<std::shared_ptr<Server>, ApplicationReadinessError>
  makeServer(const ReleaseApplicationCommand& command) override;
  std::expected<std::shared_ptr<Window>, ReleaseStartupError>
  makeWindow(const Url& url, const Url& app, const SetupCopy& copy,
             std::optional<std::uint64_t> startupBegan, std::function<void()> onVisible,
             std::function<void(const ApplicationFailureReference&)> onFailure,
             std::function<void()> onClose) override;
  std::shared_ptr<Closing> makeClosing(const SetupCopy& copy) override;

  HostLog log;
  bool refuseServer = false;
  bool refuseWindow = false;
  // Set on each coordinator before it is handed to the host.
  bool coordinatorRequiresInteraction = false;
  std::shared_ptr<FakeHostCoordinator> coordinator;
  std::shared_ptr<FakeHostServer> server;
  std::shared_ptr<FakeHostWindow> window;
  std::shared_ptr<FakeHostClosing> closing;
  int serversMade = 0;
};

} // namespace tb
