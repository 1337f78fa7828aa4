/*
 * Wraps the real startup objects behind the host's part interfaces. SystemStartupHostParts keeps
 * the dispatch, toolkit and web engine by reference and the first-run services shared. Each make
 * call creates one real object and wraps it in the matching nested part. Each part keeps its
 * object in a const shared pointer, set once at construction, and forwards every interface call
 * unchanged. The coordinator, window and closing parts also hand back their real object.
 */
#pragma once

// The parts the program's startup host makes: the first-run coordinator on the given first-run
// services, the real server process, the application window on the web engine and the closing
// window on the toolkit. Each part is a thin adapter that keeps the real object and passes the
// host's calls through.
//
// Main thread only. Whatever the constructor is given must outlive the parts and all they make.

#include "firstrun/FirstRunCoordinator.h"
#include "firstrun/FirstRunServices.h"
#include "platform/Dispatch.h"
#include "platform/Ui.h"
#include "platform/WebView.h"
#include "shell/host/StartupHostParts.h"
#include "shell/server/ReleaseApplicationProcess.h"
#include "shell/window/ReleaseApplicationClosing.h"
#include "shell/window/ReleaseApplicationWindow.h"

#include <memory>

namespace tb {

class SystemStartupHostParts : public StartupHostParts {
public:
  // Nested adapters, declared here and defined after the class; each holds one real object and
  // passes the interface calls to it.
  class CoordinatorPart;
  class ServerPart;
  class WindowPart;
  class ClosingPart;

  // First-run work through `services`: SystemFirstRunServices on the same dispatch and toolkit
  // in the program.
  SystemStartupHostParts(Dispatch& dispatch, Toolkit& toolkit, WebEngine& engine,
                         std::shared_ptr<FirstRunServices> services);
  // The program's parts: real helpers and first-run windows on `dispatch` and `toolkit`.
  SystemStartupHostParts(Dispatch& dispatch, Toolkit& toolkit, WebEngine& engine);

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

private:
  // Held by reference, so the constructor's arguments must outlive this object; the objects it
  // makes get these same references and so depend on them too.
  Dispatch& dispatch_;
  Toolkit& toolkit_;
  WebEngine& engine_;
  // Shared with every coordinator this object makes, so all of them run on the same first-run
  // services.
  const std::shared_ptr<FirstRunServices> services_;
};

// The settled callback is moved through to the real coordinator, so the coordinator keeps it, not
// this adapter. Each query is answered by the real coordinator at the moment it is asked.
class SystemStartupHostParts::CoordinatorPart final : public StartupHostParts::Coordinator {
public:
  explicit CoordinatorPart(std::shared_ptr<FirstRunCoordinator> coordinator)
      : coordinator_(std::move(coordinator)) {}
  void setOnSettled(std::function<void()> onSettled) override {
    coordinator_->setOnSettled(std::move(onSettled));
  }
  void begin() override { coordinator_->begin(); }
  void requestClose() override { coordinator_->requestClose(); }
  void present() override { coordinator_->present(); }
  void applicationVisible() override { coordinator_->applicationVisible(); }
  void applicationClosed() override { coordinator_->applicationClosed(); }
  void applicationFailed(const std::optional<ApplicationFailureReference>& reference) override {
    coordinator_->applicationFailed(reference);
  }
  bool ownedWorkFinished() const override { return coordinator_->ownedWorkFinished(); }
  bool ownedWorkUnproven() const override { return coordinator_->ownedWorkUnproven(); }
  bool requiresInteraction() const override { return coordinator_->requiresInteraction(); }

  // Lets code holding this concrete type reach the real coordinator; the host itself sees only the
  // interface.
  const std::shared_ptr<FirstRunCoordinator>& coordinator() const { return coordinator_; }

private:
  const std::shared_ptr<FirstRunCoordinator> coordinator_;
};

// Both begin callbacks go straight to the process, so when and how often they run is decided
// there, including the single result and the end at most once after it. Unlike the other parts,
// this one gives no access to its real object.
class SystemStartupHostParts::ServerPart final : public StartupHostParts::Server {
public:
  explicit ServerPart(std::shared_ptr<ReleaseApplicationProcess> process)
      : process_(std::move(process)) {}
  void begin(std::function<void(Result)> completion,
             std::function<void(ApplicationProcessEnd)> ended) override {
    process_->begin(std::move(completion), std::move(ended));
  }
  void stop() override { process_->stop(); }
  std::optional<ApplicationFailureReference> failureReference() const override {
    return process_->failureReference();
  }

private:
  const std::shared_ptr<ReleaseApplicationProcess> process_;
};

// present returns the real window's own answer on whether it is on screen; dismiss and begin carry
// no result.
class SystemStartupHostParts::WindowPart final : public StartupHostParts::Window {
public:
  explicit WindowPart(std::shared_ptr<ReleaseApplicationWindow> window)
      : window_(std::move(window)) {}
  void begin() override { window_->begin(); }
  bool present() override { return window_->present(); }
  void dismiss() override { window_->dismiss(); }

  // Exposes the real window to holders of this concrete type.
  const std::shared_ptr<ReleaseApplicationWindow>& window() const { return window_; }

private:
  const std::shared_ptr<ReleaseApplicationWindow> window_;
};

// Passes the server's end and the helpers' proven flag to the real closing window as the host
// reports them.
class SystemStartupHostParts::ClosingPart final : public StartupHostParts::Closing {
public:
  explicit ClosingPart(std::shared_ptr<ReleaseApplicationClosing> closing)
      : closing_(std::move(closing)) {}
  void begin() override { closing_->begin(); }
  void present() override { closing_->present(); }
  void serverEnded(const ApplicationProcessEnd& end) override { closing_->serverEnded(end); }
  void helpersEnded(bool proven) override { closing_->helpersEnded(proven); }

  // Exposes the real closing window to holders of this concrete type.
  const std::shared_ptr<ReleaseApplicationClosing>& closing() const { return closing_; }

private:
  const std::shared_ptr<ReleaseApplicationClosing> closing_;
};

} // namespace tb
