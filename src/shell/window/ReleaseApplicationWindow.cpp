/*
 * Runs the application window through idle, loading, visible, failed and closed. begin loads the
 * validated base URL under a display deadline. Each finished current navigation to a known page is
 * probed with the readiness script, and a good answer reveals the window. The deadline, navigation
 * errors, policy rules, the end of the web process and a bad probe all go through fail, which
 * reports and tears down. Navigation IDs and random sheet identifiers make late callbacks from a
 * superseded navigation or a torn-down sheet do nothing. Script dialogs and save sheets share one
 * sheet slot, and downloads are tracked only while visible.
 */
#include "shell/window/ReleaseApplicationWindow.h"

#include "helpers/SetupPath.h"
#include "platform/MainThread.h"
#include "platform/RandomIdentifier.h"
#include "shell/window/ApplicationExportRules.h"
#include "shell/window/ApplicationPageContract.h"

#include <utility>
#include <vector>

namespace tb {
namespace {

bool validBundleFolder(const Url& app) {
  auto path = app.path();
  // A purely lexical check with no file system access: a file URL whose path can be read and is
  // absolute.
  return app.isFileUrl() && path && SetupPath::isAbsoluteLexical(*path);
}

// Exactly "http://127.0.0.1:<port>/" with a port the server may listen on.
bool validApplicationUrl(const std::optional<Url>& url) {
  return url && url->scheme() == "http" && url->host() == "127.0.0.1" && url->port() &&
         *url->port() >= 1024 && !url->user() && !url->password() && url->encodedPath() == "/" &&
         !url->query() && !url->fragment();
}

} // namespace

std::expected<std::shared_ptr<ReleaseApplicationWindow>, ReleaseStartupError>
ReleaseApplicationWindow::make(WebEngine& engine, Dispatch& dispatch, std::string_view url,
                               const Url& app, const SetupCopy& copy,
                               std::optional<std::uint64_t> startupBegan,
                               std::function<void()> onVisible,
                               std::function<void(const ApplicationFailureReference&)> onFailure,
                               std::function<void()> onClose) {
  requireMainThread("ReleaseApplicationWindow::make");
  // Both checks run before any object exists, so invalid input yields no window at all.
  if (!validBundleFolder(app))
    return std::unexpected(ReleaseStartupError::invalid);
  auto base = Url::parse(url);
  if (!validApplicationUrl(base))
    return std::unexpected(ReleaseStartupError::invalid);
  auto window = std::make_shared<ReleaseApplicationWindow>(
      Passkey{}, dispatch, *base, app, copy, startupBegan, std::move(onVisible),
      std::move(onFailure), std::move(onClose));
  // build needs weak_from_this to register the window as the engine's delegate, which only works
  // once make_shared has run.
  window->build(engine);
  return window;
}

ReleaseApplicationWindow::ReleaseApplicationWindow(
    Passkey, Dispatch& dispatch, const Url& base, const Url& app, const SetupCopy& copy,
    std::optional<std::uint64_t> startupBegan, std::function<void()> onVisible,
    std::function<void(const ApplicationFailureReference&)> onFailure,
    std::function<void()> onClose)
    : startupBegan_(startupBegan), base_(base), appRoot_(app), origin_(base.port()), copy_(copy),
      onVisible_(std::move(onVisible)), onFailure_(std::move(onFailure)),
      onClose_(std::move(onClose)), dispatch_(dispatch) {}

void ReleaseApplicationWindow::build(WebEngine& engine) {
  web_ = engine.makeWebWindow(
      {
          .title = copy_["title"],
          .contentSize = contentSize,
          .minimumContentSize = minimumContentSize,
          .frameAutosaveName = std::string(frameAutosaveName),
          .documentStartScript = ApplicationPageContract::firstErrorRecorder(),
      },
      weak_from_this());
}

// --- Load, probe and reveal -------------------------------------------------------------------

void ReleaseApplicationWindow::begin() {
  requireMainThread("ReleaseApplicationWindow::begin");
  if (phase_ != Phase::idle)
    return;
  // Holding self keeps the object alive for the rest of the call even if fail's callback drops the
  // owner's last reference.
  auto self = shared_from_this();
  // The start time from which fail measures elapsed time.
  beganUptime_ = dispatch_.clock().uptimeNanoseconds();
  phase_ = Phase::loading;
  // The deadline is armed before the load, so a load that never calls back still fails.
  armDeadline();
  navigation_ = web_->load(base_);
  // No navigation from the load fails at once.
  if (!navigation_)
    fail(ApplicationDisplayFailure::noNavigation());
}

void ReleaseApplicationWindow::armDeadline() {
  // Any earlier timer is cancelled, so only one deadline is ever pending.
  if (auto pending = std::exchange(deadline_, nullptr))
    pending->cancel();
  std::weak_ptr<ReleaseApplicationWindow> weak = weak_from_this();
  deadline_ = dispatch_.mainQueue().postAfter(displayDeadline, [weak] {
    auto self = weak.lock();
    // A late firing after reveal, fail or dismiss does nothing, because the phase is no longer
    // loading.
    if (self && self->phase_ == Phase::loading)
      self->fail(ApplicationDisplayFailure::deadline());
  });
}

void ReleaseApplicationWindow::didStartProvisionalNavigation(NavigationID navigation) {
  if (phase_ != Phase::loading && phase_ != Phase::visible)
    return;
  // A new navigation from a visible page goes back to loading with a fresh deadline, so the page
  // must be proven again.
  if (phase_ == Phase::visible) {
    phase_ = Phase::loading;
    armDeadline();
  }
  // Whatever earlier navigation finishes or fails from now on no longer counts.
  navigation_ = navigation;
}

void ReleaseApplicationWindow::didFinishNavigation(NavigationID navigation) {
  // Stale finishes from superseded navigations, and any finish outside loading, are ignored.
  if (phase_ != Phase::loading || navigation_ != navigation)
    return;
  // The page is taken from the current URL, so redirects are judged by where they ended.
  auto page = origin_.page(web_->currentUrl());
  // Not a page the window knows: nothing to prove, and the deadline decides.
  if (!page)
    return;
  std::weak_ptr<ReleaseApplicationWindow> weak = weak_from_this();
  web_->evaluateScript(ApplicationPageContract::readinessProbe(*page),
                       [weak, navigation, page = *page](const ScriptResult& answer) {
                         if (auto self = weak.lock())
                           self->probeAnswered(navigation, page, answer);
                       });
}

void ReleaseApplicationWindow::probeAnswered(NavigationID navigation, ApplicationPage page,
                                             const ScriptResult& answer) {
  // An answer for a superseded navigation, or one that arrives after fail or dismiss, is dropped.
  if (phase_ != Phase::loading || navigation_ != navigation)
    return;
  if (auto failure = ApplicationPageContract::judgeReadiness(answer)) {
    fail(*failure);
    return;
  }
  // The page may have moved on while it was asked.
  if (origin_.page(web_->currentUrl()) != page) {
    fail(ApplicationDisplayFailure::policy());
    return;
  }
  reveal(page);
}

void ReleaseApplicationWindow::reveal(ApplicationPage page) {
  auto self = shared_from_this();
  // The phase becomes visible before showing, so the visibility check below can still fail the
  // window.
  phase_ = Phase::visible;
  if (auto pending = std::exchange(deadline_, nullptr))
    pending->cancel();
  web_->show();
  web_->makeKeyAndOrderFront();
  // If showing did not put the window on screen, wasPresented_ stays false and present will
  // refuse.
  if (!web_->isVisible()) {
    fail(ApplicationDisplayFailure::show());
    return;
  }
  wasPresented_ = true;
  // Calling a copy keeps the callable alive even if the callback resets onVisible_.
  if (auto onVisible = onVisible_)
    onVisible();
  reportStartup(page);
}

void ReleaseApplicationWindow::reportStartup(ApplicationPage page) {
  // At most once per window, even when a later navigation leads to a new reveal.
  if (startupReported_ || phase_ != Phase::visible)
    return;
  // The flag is set before the checks, so a report that is skipped is never retried.
  startupReported_ = true;
  const std::uint64_t now = dispatch_.clock().uptimeNanoseconds();
  // Without a start time, or with a clock reading earlier than it, nothing is sent.
  if (page != ApplicationPage::dashboard || !startupBegan_ || now < *startupBegan_)
    return;
  const auto bucket = ApplicationPageContract::startupBucket(now - *startupBegan_);
  // The result is ignored; the page may not define the report function.
  web_->evaluateScript(ApplicationPageContract::startupReport(bucket), [](const ScriptResult&) {});
}

// --- Failure, teardown, showing and closing -----------------------------------------------------

void ReleaseApplicationWindow::fail(const ApplicationDisplayFailure& failure) {
  // failed and closed are final, so fail acts at most once in a window's life.
  if (phase_ != Phase::loading && phase_ != Phase::visible)
    return;
  auto self = shared_from_this();
  const std::uint64_t now = dispatch_.clock().uptimeNanoseconds();
  // Milliseconds since begin, and 0 if the clock reads earlier: 2,500,000,000 ns elapsed gives
  // 2500.
  const std::uint64_t elapsed = now >= beganUptime_ ? (now - beganUptime_) / 1'000'000 : 0;
  const ApplicationFailureReference reference(ApplicationLaunchFailure::display(failure), elapsed);
  // The phase changes first: a failure raised by what follows is not reported.
  phase_ = Phase::failed;
  // Teardown comes before onFailure, so the callback sees no open sheet or tracked downloads.
  releaseUI();
  if (auto onFailure = onFailure_)
    onFailure(reference);
  web_->orderOut();
}

void ReleaseApplicationWindow::releaseUI() {
  if (auto pending = std::exchange(deadline_, nullptr))
    pending->cancel();
  // With navigation_ empty, didFailNavigation ignores anything that arrives later.
  navigation_.reset();
  web_->stopLoading();
  // The pending answer is taken and the sheet ID cleared before the sheet ends, so sheetEnded and
  // saveSheetEnded find no match and the caller is answered exactly once, through cancelSheet with
  // false or nullopt.
  auto cancelSheet = std::exchange(cancelSheet_, nullptr);
  sheetID_.reset();
  if (web_->hasAttachedSheet())
    web_->endAttachedSheet();
  if (cancelSheet)
    cancelSheet();
  // Untracked first, so the failures the cancellations report find nothing to show.
  auto downloads = std::exchange(downloads_, {});
  for (auto& [identity, download] : downloads)
    download->cancel();
}

bool ReleaseApplicationWindow::present() {
  requireMainThread("ReleaseApplicationWindow::present");
  // present works only after a successful reveal and never after fail or dismiss; loading is
  // accepted because a new navigation from visible returns there.
  if (!wasPresented_ || (phase_ != Phase::visible && phase_ != Phase::loading))
    return false;
  web_->deminiaturize();
  web_->show();
  web_->makeKeyAndOrderFront();
  // The result tells the caller whether the window is actually on screen.
  return web_->isVisible();
}

void ReleaseApplicationWindow::dismiss() {
  requireMainThread("ReleaseApplicationWindow::dismiss");
  if (phase_ == Phase::closed)
    return;
  auto self = shared_from_this();
  // closed is set before releaseUI, so any fail raised by the cancellations does nothing.
  phase_ = Phase::closed;
  releaseUI();
  web_->orderOut();
}

bool ReleaseApplicationWindow::windowShouldClose() {
  // onClose runs only for the first close; later close requests do nothing, and false always keeps
  // the window.
  if (phase_ != Phase::closed) {
    auto self = shared_from_this();
    dismiss();
    if (auto onClose = onClose_)
      onClose();
  }
  return false;
}

// --- Navigation -------------------------------------------------------------------------------

void ReleaseApplicationWindow::didFailNavigation(NavigationID navigation, const WebError& error) {
  // After teardown navigation_ is empty, so every failure is ignored.
  if (!navigation_ || *navigation_ != navigation)
    return;
  const bool counted =
      error.domain == WebErrorDomain::urlLoading || error.domain == WebErrorDomain::webView;
  fail(ApplicationDisplayFailure::navigation(counted ? error.code : 0));
}

void ReleaseApplicationWindow::webContentProcessDidTerminate() {
  fail(ApplicationDisplayFailure::webProcess());
}

void ReleaseApplicationWindow::decidePolicy(const NavigationAction& action,
                                            PolicyDecisionHandler decide) {
  // Holding self keeps the object alive until any fail below has finished.
  auto self = shared_from_this();
  const ActionDecision decision = decideNavigationAction(phase_, action, origin_);
  // The engine is answered first; opening a link or failing comes afterwards, using a decision
  // made with the earlier phase.
  decide(decision.policy);
  if (decision.openInDefaultBrowser)
    web_->openInDefaultBrowser(*action.url);
  if (decision.failure)
    fail(*decision.failure);
}

void ReleaseApplicationWindow::decidePolicy(const NavigationResponse& response,
                                            PolicyDecisionHandler decide) {
  auto self = shared_from_this();
  const ResponseDecision decision = decideNavigationResponse(phase_, response, origin_);
  decide(decision.policy);
  if (decision.failure)
    fail(*decision.failure);
}

// --- Script dialogs ---------------------------------------------------------------------------

bool ReleaseApplicationWindow::localFrame(const ScriptDialogFrame& frame) const {
  // Dialogs come only from the main frame of the local origin; every other frame is answered at
  // once without any UI.
  return frame.isMainFrame && origin_.local(frame.url);
}

void ReleaseApplicationWindow::runAlert(const std::string& message, const ScriptDialogFrame& frame,
                                        std::function<void()> completion) {
  if (!localFrame(frame)) {
    completion();
    return;
  }
  // An alert's result is ignored; only its completion matters.
  dialog(message, false, [completion = std::move(completion)](bool) { completion(); });
}

void ReleaseApplicationWindow::runConfirm(const std::string& message,
                                          const ScriptDialogFrame& frame,
                                          std::function<void(bool)> completion) {
  if (!localFrame(frame)) {
    completion(false);
    return;
  }
  dialog(message, true, std::move(completion));
}

void ReleaseApplicationWindow::dialog(const std::string& message, bool confirmation,
                                      std::function<void(bool)> reply) {
  // Only one sheet may be open at a time: a second request, a message over the byte limit or a
  // window that is not visible gets false at once.
  if (phase_ != Phase::visible || sheetID_ || message.size() > maximumDialogMessageBytes) {
    reply(false);
    return;
  }
  // The random identifier ties the end callback to this sheet, so a late callback for a torn-down
  // sheet does nothing.
  const std::string sheet = randomRequestIdentifier();
  sheetID_ = sheet;
  // If teardown comes first, releaseUI answers false through this.
  cancelSheet_ = [reply] { reply(false); };
  // A confirm gets two buttons with "confirm" first, and an alert gets one "close"; only
  // alertFirstButton can give true.
  std::vector<std::string> buttons{copy_[confirmation ? "confirm" : "close"]};
  if (confirmation)
    buttons.push_back(copy_["cancel"]);
  std::weak_ptr<ReleaseApplicationWindow> weak = weak_from_this();
  web_->beginAlertSheet({.headline = copy_["title"], .message = message, .buttons = buttons},
                        [weak, sheet, reply](int returnCode) {
                          if (auto self = weak.lock())
                            self->sheetEnded(sheet, returnCode, reply);
                        });
}

void ReleaseApplicationWindow::sheetEnded(const std::string& sheet, int returnCode,
                                          const std::function<void(bool)>& reply) {
  // Torn down, or answered already.
  if (sheetID_ != sheet)
    return;
  sheetID_.reset();
  cancelSheet_ = nullptr;
  // Even the first button gives false once the window has left the visible phase.
  reply(phase_ == Phase::visible && returnCode == alertFirstButton);
}

// --- Exports ----------------------------------------------------------------------------------

void ReleaseApplicationWindow::downloadStarted(const std::shared_ptr<WebDownload>& download) {
  // Downloads are keyed by raw pointer, and the stored shared_ptr keeps each one alive while the
  // window tracks it.
  if (phase_ == Phase::visible && downloads_.size() < maximumDownloads) {
    downloads_.emplace(download.get(), download);
    return;
  }
  // Downloads that start while not visible, or beyond maximumDownloads, are cancelled at once.
  download->cancel();
}

void ReleaseApplicationWindow::decideDestination(const std::shared_ptr<WebDownload>& download,
                                                 const std::string& suggestedFilename,
                                                 DestinationCompletion completion) {
  auto tracked = downloads_.find(download.get());
  // A destination is offered only for a tracked download from the local origin, while visible and
  // with no sheet open; anything else gets nullopt.
  if (tracked == downloads_.end() || tracked->second != download || phase_ != Phase::visible ||
      !origin_.local(download->responseUrl()) || sheetID_) {
    completion(std::nullopt);
    return;
  }
  const std::string sheet = randomRequestIdentifier();
  sheetID_ = sheet;
  // If teardown comes first, releaseUI answers nullopt through this.
  cancelSheet_ = [completion] { completion(std::nullopt); };
  std::weak_ptr<ReleaseApplicationWindow> weak = weak_from_this();
  web_->beginSaveSheet(
      {
          .title = copy_["save_export"],
          .message = copy_["export_new_name"],
          .fileName = suggestedExportName(suggestedFilename, copy_["export_name"]),
      },
      [weak](const Url& chosen) -> std::optional<std::string> {
        auto self = weak.lock();
        // Runs while the sheet is open: a returned text refuses the location and nothing accepts
        // it.
        return self ? self->refusal(chosen) : std::nullopt;
      },
      [weak, sheet, completion](int returnCode, const std::optional<Url>& chosen) {
        if (auto self = weak.lock())
          self->saveSheetEnded(sheet, returnCode, chosen, completion);
      });
}

std::expected<void, ExportLocationError>
ReleaseApplicationWindow::checkLocation(const Url& chosen) const {
  // The engine's own working files beside the export must be free as well: it would move aside
  // or write through whatever it found there.
  return checkExportLocation(chosen, appRoot_,
                             chosen.isFileUrl() ? web_->downloadWorkingPaths(chosen.pathBytes())
                                                : std::vector<std::string>{});
}

std::optional<std::string> ReleaseApplicationWindow::refusal(const Url& chosen) const {
  auto checked = checkLocation(chosen);
  if (checked)
    return std::nullopt;
  // occupied maps to the "export_new_name" text and insideApplication to the "export_location"
  // text.
  return copy_[descriptionKey(checked.error())];
}

void ReleaseApplicationWindow::saveSheetEnded(const std::string& sheet, int returnCode,
                                              const std::optional<Url>& chosen,
                                              const DestinationCompletion& completion) {
  if (sheetID_ != sheet)
    return;
  sheetID_.reset();
  cancelSheet_ = nullptr;
  // The location is checked again: something may have appeared there since the sheet passed it.
  if (phase_ == Phase::visible && returnCode == sheetAccepted && chosen && checkLocation(*chosen)) {
    completion(chosen);
    return;
  }
  completion(std::nullopt);
}

void ReleaseApplicationWindow::downloadFinished(const std::shared_ptr<WebDownload>& download) {
  // Removing an untracked download has no effect.
  downloads_.erase(download.get());
}

void ReleaseApplicationWindow::downloadFailed(const std::shared_ptr<WebDownload>& download,
                                              const WebError& error) {
  // A download that is untracked, because releaseUI released it or it already finished, or a
  // window that is not visible, shows nothing.
  if (downloads_.erase(download.get()) == 0 || phase_ != Phase::visible)
    return;
  // This one error code ends the download without a message.
  if (error.domain == WebErrorDomain::urlLoading && error.code == -999)
    return;
  // This goes through dialog, so while another sheet is open no message appears.
  dialog(copy_["export_failed"], false, [](bool) {});
}

} // namespace tb
