#pragma once

// A window whose whole content is one web view, and the facts about it that the application
// window acts on: navigations with identities, policy questions, script evaluation, the page's
// script dialogs, downloads with a destination chosen later, and the window's own sheets. The
// controller is portable code over these interfaces; the program runs them on WebKitGTK
// (src/platform/linux/WebKitEngine.h) and the tests on a fake (tests/support/FakeWebView.h).
//
// Everything here belongs to the main thread. The delegate is held weakly: a web window never
// keeps its controller alive. Any delegate call may drop the last reference to the web window;
// backends never touch it after calling out.

#include "platform/Ui.h"
#include "platform/Url.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tb {

// Where an engine's error comes from, in the terms the support references use: the URL loading
// system's codes (-999 cancelled, -1001 timed out, -1004 connection refused) and the web view's
// own (4 a script threw, 5 a result that cannot be returned). Everything else is `other`, code 0.
enum class WebErrorDomain { urlLoading, webView, other };

struct WebError {
  WebErrorDomain domain = WebErrorDomain::other;
  std::int64_t code = 0;
  bool operator==(const WebError&) const = default;
};

// A value a script returned, as far as the shell reads one: arrays are kept element by element,
// objects and functions are only `other`.
struct ScriptValue {
  enum class Kind { undefined, null, boolean, number, string, array, other };
  Kind kind = Kind::undefined;
  bool boolean = false;
  double number = 0;
  std::string string{};
  std::vector<ScriptValue> elements{};

  static ScriptValue ofBoolean(bool value) { return {.kind = Kind::boolean, .boolean = value}; }
  static ScriptValue ofNumber(double value) { return {.kind = Kind::number, .number = value}; }
  static ScriptValue ofString(std::string value) {
    return {.kind = Kind::string, .string = std::move(value)};
  }
  static ScriptValue ofArray(std::vector<ScriptValue> elements) {
    return {.kind = Kind::array, .elements = std::move(elements)};
  }
};

using ScriptResult = std::expected<ScriptValue, WebError>;

// Identity of one main-frame navigation, minted by the web view; never 0.
using NavigationID = std::uint64_t;

enum class NavigationType {
  linkActivated,
  formSubmitted,
  backForward,
  reload,
  formResubmitted,
  other
};

// A navigation the web view asks about before it starts.
struct NavigationAction {
  // The request's URL as the engine has it (absent when it has none).
  std::optional<std::string> url{};
  // False when the action has no target frame (a new window) or targets a sub-frame.
  bool targetsMainFrame = false;
  bool sourceIsMainFrame = false;
  // The URL of the source frame's current request.
  std::optional<std::string> sourceUrl{};
  NavigationType type = NavigationType::other;
  // The page asked for the target to be downloaded rather than shown.
  bool shouldPerformDownload = false;
};

// A response the web view asks about before it shows or saves it.
struct NavigationResponse {
  std::optional<std::string> url{};
  bool isHttp = false;
  int statusCode = 0;
  std::string mimeType{};
  // The "Content-Disposition" header's value, several fields joined by ", "; absent without one.
  std::optional<std::string> contentDisposition{};
  bool canShowMimeType = false;
  bool forMainFrame = false;
};

enum class NavigationPolicy { cancel, allow, download };

// Gives the engine its answer. Call it exactly once, before the delegate call returns; a policy
// call left unanswered is cancelled.
using PolicyDecisionHandler = std::function<void(NavigationPolicy)>;

// The frame that asked for a script dialog.
struct ScriptDialogFrame {
  bool isMainFrame = false;
  // The URL of the frame's current request.
  std::optional<std::string> url{};
};

// A download in progress. The object is its identity: every report about one download carries the
// same object for as long as anyone holds it.
class WebDownload {
public:
  virtual ~WebDownload() = default;
  // The URL of the response being saved, once there is one.
  virtual std::optional<std::string> responseUrl() const = 0;
  // Stops the download and discards what it could resume from. Its failure (a cancellation) may
  // still be reported, possibly inside this call.
  virtual void cancel() = 0;
};

// The file the download is to be written to, or nothing to cancel it. The engine never replaces
// an existing file: it first reserves the destination, where nothing may exist yet, and checks
// that nothing exists at its working paths beside it (WebWindow::downloadWorkingPaths). A
// destination found occupied cancels the download; one that cannot be reserved for any other
// reason (a folder it may not write, a read-only or full file system) fails it, with an error
// that is not a cancellation.
using DestinationCompletion = std::function<void(std::optional<Url> destination)>;

// What a sheet reports when it ends. Alert buttons count from 1000 in the order given; a save
// sheet ends with 1 when the user accepted a location. Ending a sheet from code gives 0.
inline constexpr int sheetCancelled = 0;
inline constexpr int sheetAccepted = 1;
inline constexpr int alertFirstButton = 1000;

struct AlertSheetText {
  std::string headline{};
  std::string message{};
  std::vector<std::string> buttons{};
};

struct SaveSheetText {
  std::string title{};
  std::string message{};
  std::string fileName{};
};

// Checks the location the user accepted in a save sheet: a text refuses it and is shown while the
// sheet stays open; nothing lets the sheet end with that location.
using SaveLocationCheck = std::function<std::optional<std::string>(const Url& chosen)>;
using SaveSheetCompletion = std::function<void(int returnCode, std::optional<Url> chosen)>;

// The controller of a web window. Callbacks arrive on the main thread.
class WebWindowDelegate {
public:
  virtual ~WebWindowDelegate() = default;

  // The user asked to close the window; answering false keeps it.
  virtual bool windowShouldClose() = 0;

  virtual void didStartProvisionalNavigation(NavigationID navigation) = 0;
  virtual void didFinishNavigation(NavigationID navigation) = 0;
  // A navigation failed, provisionally or after it was committed. No finish follows.
  virtual void didFailNavigation(NavigationID navigation, const WebError& error) = 0;
  virtual void webContentProcessDidTerminate() = 0;

  virtual void decidePolicy(const NavigationAction& action, PolicyDecisionHandler decide) = 0;
  virtual void decidePolicy(const NavigationResponse& response, PolicyDecisionHandler decide) = 0;

  // The page's alert and confirm. Each completion must be called exactly once; until then the
  // page waits.
  virtual void runAlert(const std::string& message, const ScriptDialogFrame& frame,
                        std::function<void()> completion) = 0;
  virtual void runConfirm(const std::string& message, const ScriptDialogFrame& frame,
                          std::function<void(bool)> completion) = 0;

  // A download the web view started for this window, by a download policy or by the page.
  virtual void downloadStarted(const std::shared_ptr<WebDownload>& download) = 0;
  // The download waits for `completion`; dropping it uncalled cancels the download.
  virtual void decideDestination(const std::shared_ptr<WebDownload>& download,
                                 const std::string& suggestedFilename,
                                 DestinationCompletion completion) = 0;
  // Exactly one of these ends every download. A response that ended before the length it
  // announced fails its download (an error that is not a cancellation), whatever was saved.
  virtual void downloadFinished(const std::shared_ptr<WebDownload>& download) = 0;
  virtual void downloadFailed(const std::shared_ptr<WebDownload>& download,
                              const WebError& error) = 0;
};

struct WebWindowDescription {
  std::string title{};
  Size contentSize{};
  Size minimumContentSize{};
  // The window's size and place are kept under this name and restored by the next window with
  // it, in place of the centred frame.
  std::string frameAutosaveName{};
  // Runs at the start of every main-frame document, before the page's own scripts, in the page's
  // script world.
  std::string documentStartScript{};
};

// A titled, closable, miniaturizable and resizable window, centred on screen when it is made,
// whose content is one web view. Page scripts may not open windows; no document from a URL loads
// into a frame of the page (a frame's navigation is refused before it is asked about, except to
// the inline "about:" documents the page itself writes, so every navigation action to any other
// URL with a target frame is the main frame's); new windows, media capture and other permission
// requests, file choosers, printing and full screen are refused, and the context menu offers
// nothing that downloads, opens a window or inspects. The close box only asks the delegate.
class WebWindow {
public:
  virtual ~WebWindow() = default;

  virtual void show() = 0;
  virtual void makeKeyAndOrderFront() = 0;
  virtual void orderOut() = 0;
  virtual void deminiaturize() = 0;
  // Shown and not miniaturized.
  virtual bool isVisible() const = 0;

  // Loads `url` from the server, ignoring locally cached data. The navigation the load will
  // report, or nothing when it could not be started.
  virtual std::optional<NavigationID> load(const Url& url) = 0;
  virtual void stopLoading() = 0;
  // The URL the web view shows or is loading now.
  virtual std::optional<std::string> currentUrl() const = 0;
  // Evaluates `source` in the main frame's page world. The completion is dropped uncalled when
  // the web window goes first.
  virtual void evaluateScript(const std::string& source,
                              std::function<void(ScriptResult)> completion) = 0;

  // Hands the URL text, unchanged, to the user's default browser; the outcome is not reported.
  virtual void openInDefaultBrowser(const std::string& url) = 0;

  // The paths beside a download's destination that the engine itself writes, moves or replaces
  // while it saves there; a destination is given only while none of them exists.
  virtual std::vector<std::string>
  downloadWorkingPaths(const std::string& destinationPath) const = 0;

  // Sheets: at most one at a time; the caller keeps to that. A sheet's completion runs once, when
  // the user ends it or it is ended from code.
  virtual void beginAlertSheet(const AlertSheetText& text, std::function<void(int)> completion) = 0;
  // A save sheet: folders may be created; an accepted location must pass `check` to end it.
  virtual void beginSaveSheet(const SaveSheetText& text, SaveLocationCheck check,
                              SaveSheetCompletion completion) = 0;
  virtual bool hasAttachedSheet() const = 0;
  // Ends the attached sheet, if any, with `sheetCancelled`, calling its completion inside.
  virtual void endAttachedSheet() = 0;
};

class WebEngine {
public:
  virtual ~WebEngine() = default;
  // The window is made hidden. The engine must outlive it.
  virtual std::shared_ptr<WebWindow> makeWebWindow(const WebWindowDescription& description,
                                                   std::weak_ptr<WebWindowDelegate> delegate) = 0;
};

} // namespace tb
