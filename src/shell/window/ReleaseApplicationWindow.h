#pragma once

// The one window that shows the application: a web view on the local server's page. Begun, it
// loads the page off screen under a 20 s display deadline, asks the finished page whether it is
// complete and ready, and only then shows itself and tells its owner. Every way in which the page
// cannot be shown ends in one display failure, reported once. While the page is shown the window
// keeps navigation on the application, sends clicked https links to the default browser, turns
// the page's alerts and confirmations into sheets and saves exports through a save sheet, outside
// the bundle and never over an existing file.

#include "firstrun/SetupCopy.h"
#include "helpers/ApplicationFailureReference.h"
#include "platform/Dispatch.h"
#include "platform/Url.h"
#include "platform/WebView.h"
#include "shell/ReleaseStartupError.h"
#include "shell/window/ApplicationExportRules.h"
#include "shell/window/ApplicationNavigationRules.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tb {

class ReleaseApplicationWindow final
    : public WebWindowDelegate,
      public std::enable_shared_from_this<ReleaseApplicationWindow> {
  struct Passkey {};

public:
  using Phase = ApplicationWindowPhase;

  static constexpr Size contentSize{1100, 760};
  static constexpr Size minimumContentSize{800, 520};
  static constexpr std::string_view frameAutosaveName = "TallowbrookReleaseMainWindow";
  static constexpr Duration displayDeadline = std::chrono::seconds(20);
  // Longer page messages are refused rather than shown.
  static constexpr std::size_t maximumDialogMessageBytes = 8192;
  static constexpr std::size_t maximumDownloads = 4;

  // Checks `url` ("http://127.0.0.1:<port>/", port 1024 to 65535, nothing else) and `app` (a file
  // URL with an absolute canonical path), then builds the hidden window. `startupBegan` is the
  // uptime at which the program's start was recorded, when a startup report is wanted. The
  // engine and the dispatch must outlive the window.
  static std::expected<std::shared_ptr<ReleaseApplicationWindow>, ReleaseStartupError>
  make(WebEngine& engine, Dispatch& dispatch, std::string_view url, const Url& app,
       const SetupCopy& copy, std::optional<std::uint64_t> startupBegan,
       std::function<void()> onVisible,
       std::function<void(const ApplicationFailureReference&)> onFailure,
       std::function<void()> onClose);
  ReleaseApplicationWindow(Passkey, Dispatch& dispatch, const Url& base, const Url& app,
                           const SetupCopy& copy, std::optional<std::uint64_t> startupBegan,
                           std::function<void()> onVisible,
                           std::function<void(const ApplicationFailureReference&)> onFailure,
                           std::function<void()> onClose);

  // Starts loading the page; only once, from `idle`. A load that cannot start fails at once,
  // before this returns.
  void begin();
  // Brings the window forward once the page has been shown; whether it is on screen.
  bool present();
  // Ends the window for good: its deadline, sheet and downloads are released, it leaves the
  // screen, and no callback follows.
  void dismiss();

  Phase phase() const { return phase_; }
  WebWindow& window() const { return *web_; }

  // WebWindowDelegate
  bool windowShouldClose() override;
  void didStartProvisionalNavigation(NavigationID navigation) override;
  void didFinishNavigation(NavigationID navigation) override;
  void didFailNavigation(NavigationID navigation, const WebError& error) override;
  void webContentProcessDidTerminate() override;
  void decidePolicy(const NavigationAction& action, PolicyDecisionHandler decide) override;
  void decidePolicy(const NavigationResponse& response, PolicyDecisionHandler decide) override;
  void runAlert(const std::string& message, const ScriptDialogFrame& frame,
                std::function<void()> completion) override;
  void runConfirm(const std::string& message, const ScriptDialogFrame& frame,
                  std::function<void(bool)> completion) override;
  void downloadStarted(const std::shared_ptr<WebDownload>& download) override;
  void decideDestination(const std::shared_ptr<WebDownload>& download,
                         const std::string& suggestedFilename,
                         DestinationCompletion completion) override;
  void downloadFinished(const std::shared_ptr<WebDownload>& download) override;
  void downloadFailed(const std::shared_ptr<WebDownload>& download, const WebError& error) override;

private:
  void build(WebEngine& engine);
  void armDeadline();
  void probeAnswered(NavigationID navigation, ApplicationPage page, const ScriptResult& answer);
  void reveal(ApplicationPage page);
  void reportStartup(ApplicationPage page);
  void fail(const ApplicationDisplayFailure& failure);
  void releaseUI();
  void dialog(const std::string& message, bool confirmation, std::function<void(bool)> reply);
  void sheetEnded(const std::string& sheet, int returnCode, const std::function<void(bool)>& reply);
  void saveSheetEnded(const std::string& sheet, int returnCode, const std::optional<Url>& chosen,
                      const DestinationCompletion& completion);
  std::expected<void, ExportLocationError> checkLocation(const Url& chosen) const;
  std::optional<std::string> refusal(const Url& chosen) const;
  bool localFrame(const ScriptDialogFrame& frame) const;

  Phase phase_ = Phase::idle;
  bool wasPresented_ = false;
  bool startupReported_ = false;
  std::optional<std::uint64_t> startupBegan_;
  Url base_;
  Url appRoot_;
  ApplicationOrigin origin_;
  SetupCopy copy_;
  std::shared_ptr<WebWindow> web_;
  std::function<void()> onVisible_;
  std::function<void(const ApplicationFailureReference&)> onFailure_;
  std::function<void()> onClose_;
  std::optional<NavigationID> navigation_;
  std::shared_ptr<WorkItem> deadline_;
  std::uint64_t beganUptime_ = 0;
  // The one sheet attached to the window, and the negative answer to the request it stands for.
  std::optional<std::string> sheetID_;
  std::function<void()> cancelSheet_;
  std::map<const WebDownload*, std::shared_ptr<WebDownload>> downloads_;
  Dispatch& dispatch_;
};

} // namespace tb
