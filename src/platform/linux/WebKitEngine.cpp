#include "platform/linux/WebKitEngine.h"

#include "platform/MainThread.h"
#include "platform/linux/GtkControls.h"
#include "platform/linux/GtkWindowHiding.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>
#include <webkit2/webkit2.h>

namespace tb {
namespace {

// Where a view finds the web window that owns it, for the context's process-wide signals.
constexpr const char* windowKey = "tb-web-window";
constexpr const char* downloadKey = "tb-download";

// No document from a URL is loaded into a frame of the page. The engine does not say which frame
// a navigation is for, so a sub-frame's would be judged as the page's own (and could become an
// export); its content filters act only after the navigation was asked about, and a download the
// answer starts never passes them. This policy refuses every frame navigation before that
// question, whatever the page sets itself; only the inline documents a frame is made with
// ("about:srcdoc", "about:blank") are still asked about, as navigations away from the server.
constexpr const char* noFramesPolicy = "frame-src 'none'; object-src 'none'";

// A page result is read this deep and this wide; the probe needs one level of four elements.
constexpr int maximumScriptDepth = 4;
constexpr unsigned maximumScriptElements = 64;

// The context menu keeps nothing that downloads outside the policy, opens a window or inspects.
constexpr WebKitContextMenuAction refusedMenuActions[] = {
    WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
    WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
    WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
    WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
    WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW,
    WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT,
    WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW,
    WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW,
    WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK,
    WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK,
};

template <class T> struct GObjectRelease {
  void operator()(T* object) const { g_object_unref(object); }
};
template <class T> using GObjectRef = std::unique_ptr<T, GObjectRelease<T>>;

std::optional<std::string> text(const char* value) {
  if (value == nullptr)
    return std::nullopt;
  return std::string(value);
}

// An engine error in the terms the shell reports: the one table of error codes.
WebError webErrorOf(const GError* error) {
  if (error == nullptr)
    return {};
  struct Mapping {
    GQuark domain;
    int code;
    WebError error;
  };
  const Mapping table[] = {
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, {WebErrorDomain::urlLoading, -999}},
      {WEBKIT_DOWNLOAD_ERROR,
       WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER,
       {WebErrorDomain::urlLoading, -999}},
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, {WebErrorDomain::urlLoading, -999}},
      {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, {WebErrorDomain::urlLoading, -1001}},
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, {WebErrorDomain::urlLoading, -1004}},
      {WEBKIT_JAVASCRIPT_ERROR,
       WEBKIT_JAVASCRIPT_ERROR_SCRIPT_FAILED,
       {WebErrorDomain::webView, 4}},
      {WEBKIT_JAVASCRIPT_ERROR,
       WEBKIT_JAVASCRIPT_ERROR_INVALID_RESULT,
       {WebErrorDomain::webView, 5}},
  };
  for (const Mapping& mapping : table)
    if (error->domain == mapping.domain && error->code == mapping.code)
      return mapping.error;
  return {};
}

NavigationType navigationType(WebKitNavigationType type) {
  switch (type) {
  case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
    return NavigationType::linkActivated;
  case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
    return NavigationType::formSubmitted;
  case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
    return NavigationType::backForward;
  case WEBKIT_NAVIGATION_TYPE_RELOAD:
    return NavigationType::reload;
  case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
    return NavigationType::formResubmitted;
  case WEBKIT_NAVIGATION_TYPE_OTHER:
    break;
  }
  return NavigationType::other;
}

ScriptValue scriptValueOf(JSCValue* value, int depth) {
  if (jsc_value_is_undefined(value))
    return {};
  if (jsc_value_is_null(value))
    return {.kind = ScriptValue::Kind::null};
  if (jsc_value_is_boolean(value))
    return ScriptValue::ofBoolean(jsc_value_to_boolean(value));
  if (jsc_value_is_number(value))
    return ScriptValue::ofNumber(jsc_value_to_double(value));
  if (jsc_value_is_string(value)) {
    gchar* string = jsc_value_to_string(value);
    ScriptValue result = ScriptValue::ofString(string != nullptr ? string : "");
    g_free(string);
    return result;
  }
  if (jsc_value_is_array(value) && depth < maximumScriptDepth) {
    GObjectRef<JSCValue> length(jsc_value_object_get_property(value, "length"));
    const double count = length ? jsc_value_to_double(length.get()) : 0;
    std::vector<ScriptValue> elements;
    if (std::isfinite(count) && count > 0) {
      const auto limit = static_cast<unsigned>(std::min<double>(count, maximumScriptElements));
      for (unsigned index = 0; index < limit; ++index) {
        GObjectRef<JSCValue> element(jsc_value_object_get_property_at_index(value, index));
        elements.push_back(element ? scriptValueOf(element.get(), depth + 1) : ScriptValue{});
      }
    }
    return ScriptValue::ofArray(std::move(elements));
  }
  return {.kind = ScriptValue::Kind::other};
}

// Gives one policy answer to the engine.
class PendingPolicy {
public:
  explicit PendingPolicy(WebKitPolicyDecision* decision)
      : decision_(WEBKIT_POLICY_DECISION(g_object_ref(decision))) {}
  PendingPolicy(const PendingPolicy&) = delete;
  PendingPolicy& operator=(const PendingPolicy&) = delete;

  void answer(NavigationPolicy policy) {
    if (std::exchange(answered_, true))
      return;
    switch (policy) {
    case NavigationPolicy::allow:
      webkit_policy_decision_use(decision_.get());
      break;
    case NavigationPolicy::download:
      webkit_policy_decision_download(decision_.get());
      break;
    case NavigationPolicy::cancel:
      webkit_policy_decision_ignore(decision_.get());
      break;
    }
  }

private:
  GObjectRef<WebKitPolicyDecision> decision_;
  bool answered_ = false;
};

// Holds a page's script dialog until it is answered; one left unanswered is answered no. An
// answer given while the engine is still asking is only recorded: the engine closes the dialog
// itself when the question returns, and closing it from inside the question never returns.
class PendingScriptDialog {
public:
  explicit PendingScriptDialog(WebKitScriptDialog* dialog)
      : dialog_(webkit_script_dialog_ref(dialog)) {}
  ~PendingScriptDialog() { answer(false); }
  PendingScriptDialog(const PendingScriptDialog&) = delete;
  PendingScriptDialog& operator=(const PendingScriptDialog&) = delete;

  void answer(bool confirmed) {
    WebKitScriptDialog* dialog = std::exchange(dialog_, nullptr);
    if (dialog == nullptr)
      return;
    if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
      webkit_script_dialog_confirm_set_confirmed(dialog, confirmed);
    if (!asking_)
      webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
  }

  // The engine's question has returned; from now on an answer closes the dialog.
  void asked() { asking_ = false; }

private:
  WebKitScriptDialog* dialog_;
  bool asking_ = true;
};

class WebKitWebWindow;
class WebKitDownloadHandle;

// Lives as long as the engine's download object: which window it belongs to, the handle the
// controller knows it by while anyone holds that, and how far the download got.
struct DownloadLink {
  std::weak_ptr<WebKitWebWindow> window{};
  std::weak_ptr<WebKitDownloadHandle> handle{};
  bool ended = false;
  bool cancelled = false;
  // The destination could not be reserved for a reason other than being taken: the cancellation
  // that follows is reported as the failure it is.
  bool destinationRefused = false;

  std::shared_ptr<WebKitDownloadHandle> handleFor(WebKitDownload* download);
};

// Cancels a download once, and not at all once it has ended: cancelled a second time, the
// engine reads what the first cancellation released and the program crashes.
void cancelOnce(WebKitDownload* download) {
  if (auto* link = static_cast<DownloadLink*>(g_object_get_data(G_OBJECT(download), downloadKey))) {
    if (link->ended || std::exchange(link->cancelled, true))
      return;
  }
  webkit_download_cancel(download);
}

// The engine writes a download to "<destination>.wkdownload" and, at its end, moves that onto the
// destination. It opens that name to replace it: a file found there is first moved aside to
// "<destination>.wkdownload~" (whatever was there is lost) and a symbolic link is written
// through, then moved onto the destination. On a failure it removes both the destination and that
// name. So nothing may exist at either name when a destination is given.
std::vector<std::string> workingPathsOf(const std::string& destination) {
  const std::string intermediate = destination + ".wkdownload";
  return {intermediate, intermediate + "~"};
}

enum class Reservation { made, occupied, refused };

// Creates the destination, empty, where nothing is yet, once nothing is at the working paths
// either. Told to keep an existing file, the engine instead fails the download and removes that
// file; made here first, a file that appeared since the location was checked is never touched.
Reservation reserve(const Url& destination) {
  if (!destination.isFileUrl())
    return Reservation::refused;
  const std::string path = destination.pathBytes();
  if (path.find('\0') != std::string::npos)
    return Reservation::refused;
  for (const std::string& working : workingPathsOf(path)) {
    struct stat status {};
    if (lstat(working.c_str(), &status) == 0)
      return Reservation::occupied;
    if (errno != ENOENT)
      return Reservation::refused;
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0)
    return errno == EEXIST ? Reservation::occupied : Reservation::refused;
  close(fd);
  return Reservation::made;
}

// Answers a download's destination once; one left unanswered cancels the download, so the engine
// never falls back to saving it where the user did not choose.
class PendingDestination {
public:
  explicit PendingDestination(WebKitDownload* download)
      : download_(WEBKIT_DOWNLOAD(g_object_ref(download))) {}
  ~PendingDestination() { answer(std::nullopt); }
  PendingDestination(const PendingDestination&) = delete;
  PendingDestination& operator=(const PendingDestination&) = delete;

  void answer(const std::optional<Url>& destination) {
    WebKitDownload* download = std::exchange(download_, nullptr);
    if (download == nullptr)
      return;
    const Reservation reservation = destination ? reserve(*destination) : Reservation::occupied;
    if (reservation == Reservation::made) {
      // The file is the one just made for it: the engine may write into it, and into nothing
      // else.
      webkit_download_set_allow_overwrite(download, TRUE);
      webkit_download_set_destination(download, destination->string().c_str());
    } else {
      auto* link = static_cast<DownloadLink*>(g_object_get_data(G_OBJECT(download), downloadKey));
      if (link != nullptr && reservation == Reservation::refused)
        link->destinationRefused = true;
      cancelOnce(download);
    }
    g_object_unref(download);
  }

private:
  WebKitDownload* download_;
};

class WebKitDownloadHandle final : public WebDownload {
public:
  explicit WebKitDownloadHandle(WebKitDownload* download)
      : download_(WEBKIT_DOWNLOAD(g_object_ref(download))) {}
  std::optional<std::string> responseUrl() const override {
    WebKitURIResponse* response = webkit_download_get_response(download_.get());
    return response != nullptr ? text(webkit_uri_response_get_uri(response)) : std::nullopt;
  }
  void cancel() override { cancelOnce(download_.get()); }

private:
  GObjectRef<WebKitDownload> download_;
};

std::shared_ptr<WebKitDownloadHandle> DownloadLink::handleFor(WebKitDownload* download) {
  auto held = handle.lock();
  if (!held) {
    held = std::make_shared<WebKitDownloadHandle>(download);
    handle = held;
  }
  return held;
}

// The frames of windows by autosave name, in one small key file.
class FrameStore {
public:
  explicit FrameStore(std::optional<std::string> file) : file_(std::move(file)) {}

  std::optional<Rect> load(const std::string& name) const {
    if (!file_ || name.empty())
      return std::nullopt;
    GKeyFile* keys = g_key_file_new();
    std::optional<Rect> frame;
    if (g_key_file_load_from_file(keys, file_->c_str(), G_KEY_FILE_NONE, nullptr)) {
      GError* error = nullptr;
      Rect read;
      double* fields[] = {&read.x, &read.y, &read.width, &read.height};
      const char* names[] = {"x", "y", "width", "height"};
      for (std::size_t index = 0; index < 4 && error == nullptr; ++index)
        *fields[index] = g_key_file_get_integer(keys, name.c_str(), names[index], &error);
      if (error == nullptr)
        frame = read;
      else
        g_error_free(error);
    }
    g_key_file_free(keys);
    return frame;
  }

  void save(const std::string& name, const Rect& frame) const {
    if (!file_ || name.empty())
      return;
    GKeyFile* keys = g_key_file_new();
    g_key_file_load_from_file(keys, file_->c_str(), G_KEY_FILE_NONE, nullptr);
    g_key_file_set_integer(keys, name.c_str(), "x", static_cast<gint>(frame.x));
    g_key_file_set_integer(keys, name.c_str(), "y", static_cast<gint>(frame.y));
    g_key_file_set_integer(keys, name.c_str(), "width", static_cast<gint>(frame.width));
    g_key_file_set_integer(keys, name.c_str(), "height", static_cast<gint>(frame.height));
    gchar* folder = g_path_get_dirname(file_->c_str());
    g_mkdir_with_parents(folder, 0700);
    g_free(folder);
    // A frame that cannot be kept is only a frame the next start does not restore.
    g_key_file_save_to_file(keys, file_->c_str(), nullptr);
    g_key_file_free(keys);
  }

private:
  std::optional<std::string> file_;
};

struct EngineShared {
  MainQueue& queue;
  WebKitWebContext* context;
  FrameStore frames;
  std::function<void(const std::string&)> openLink;
};

class WebKitWebWindow final : public WebWindow,
                              public std::enable_shared_from_this<WebKitWebWindow> {
public:
  WebKitWebWindow(EngineShared& engine, const WebWindowDescription& description,
                  std::weak_ptr<WebWindowDelegate> delegate);
  ~WebKitWebWindow() override;

  void show() override {
    returnHiddenGtkWindow(window());
    gtk_widget_show(window_.get());
  }
  void makeKeyAndOrderFront() override {
    returnHiddenGtkWindow(window());
    gtk_window_present(window());
  }
  void orderOut() override { orderOutGtkWindow(window_.get()); }
  void deminiaturize() override {
    returnHiddenGtkWindow(window());
    gtk_window_deiconify(window());
  }
  bool isVisible() const override {
    return gtk_widget_get_visible(window_.get()) && !iconified_ && !isHiddenGtkWindow(window());
  }

  std::optional<NavigationID> load(const Url& url) override;
  void stopLoading() override { webkit_web_view_stop_loading(view()); }
  std::optional<std::string> currentUrl() const override {
    return text(webkit_web_view_get_uri(view()));
  }
  void evaluateScript(const std::string& source,
                      std::function<void(ScriptResult)> completion) override;
  void openInDefaultBrowser(const std::string& url) override;
  std::vector<std::string> downloadWorkingPaths(const std::string& destinationPath) const override {
    return workingPathsOf(destinationPath);
  }

  void beginAlertSheet(const AlertSheetText& text, std::function<void(int)> completion) override;
  void beginSaveSheet(const SaveSheetText& text, SaveLocationCheck check,
                      SaveSheetCompletion completion) override;
  bool hasAttachedSheet() const override { return sheet_.has_value(); }
  void endAttachedSheet() override { endSheet(sheetCancelled, std::nullopt); }

  GtkWindow* window() const { return GTK_WINDOW(window_.get()); }
  WebKitWebView* view() const { return WEBKIT_WEB_VIEW(view_.get()); }

  // A download of this window's view began.
  void downloadStarted(WebKitDownload* download);

private:
  struct Sheet {
    WidgetRef dialog{};
    GtkWidget* refusalRow = nullptr;
    GtkWidget* refusal = nullptr;
    std::function<void(int)> alertCompletion{};
    SaveLocationCheck check{};
    SaveSheetCompletion saveCompletion{};
  };

  std::shared_ptr<WebWindowDelegate> delegate() const { return delegate_.lock(); }
  void restoreFrame(const std::string& name);
  void endSheet(int returnCode, std::optional<Url> chosen);
  void presentSheet(GtkWidget* dialog);

  static gboolean deleted(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean stateChanged(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean configured(GtkWidget*, GdkEventConfigure*, gpointer self);
  static void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean loadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer self);
  static void processTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static gboolean policyAsked(WebKitWebView*, WebKitPolicyDecision* decision,
                              WebKitPolicyDecisionType type, gpointer self);
  static gboolean scriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
  static gboolean permissionAsked(WebKitWebView*, WebKitPermissionRequest* request, gpointer);
  static gboolean fileChooserAsked(WebKitWebView*, WebKitFileChooserRequest* request, gpointer);
  static gboolean authenticationAsked(WebKitWebView*, WebKitAuthenticationRequest* request,
                                      gpointer);
  static gboolean refused(WebKitWebView*, gpointer) { return TRUE; }
  static gboolean printAsked(WebKitWebView*, WebKitPrintOperation*, gpointer) { return TRUE; }
  static GtkWidget* createAsked(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
  }
  static gboolean contextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                              WebKitHitTestResult*, gpointer);
  static void sheetResponded(GtkDialog* dialog, gint response, gpointer self);
  static gboolean decideDestination(WebKitDownload* download, gchar* suggested, gpointer link);
  static void downloadFailed(WebKitDownload* download, GError* error, gpointer link);
  static void downloadFinished(WebKitDownload* download, gpointer link);

  EngineShared& engine_;
  std::weak_ptr<WebWindowDelegate> delegate_;
  std::string autosaveName_;
  WidgetRef window_;
  WidgetRef view_;
  GCancellable* cancellable_;
  bool iconified_ = false;
  bool frameSavePending_ = false;
  Rect lastFrame_;
  NavigationID lastNavigation_ = 0;
  // The navigation the current main-frame load reports under; the one load() reserved is used by
  // the next load that starts.
  NavigationID current_ = 0;
  bool reservedForNextStart_ = false;
  bool currentFailed_ = false;
  std::optional<Sheet> sheet_;
};

WebKitWebWindow::WebKitWebWindow(EngineShared& engine, const WebWindowDescription& description,
                                 std::weak_ptr<WebWindowDelegate> delegate)
    : engine_(engine), delegate_(std::move(delegate)), autosaveName_(description.frameAutosaveName),
      window_(adoptWidget(gtk_window_new(GTK_WINDOW_TOPLEVEL), engine.queue, true)),
      cancellable_(g_cancellable_new()) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!description.documentStartScript.empty()) {
    WebKitUserScript* script = webkit_user_script_new(
        description.documentStartScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_fullscreen(settings, FALSE);
  view_ = adoptWidget(
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", engine.context,
                              "user-content-manager", content, "settings", settings,
                              "default-content-security-policy", noFramesPolicy, nullptr)),
      engine.queue);
  g_object_unref(settings);
  g_object_unref(content);

  GtkWindow* gtkWindow = window();
  gtk_window_set_title(gtkWindow, description.title.c_str());
  gtk_widget_set_size_request(view_.get(), static_cast<int>(description.minimumContentSize.width),
                              static_cast<int>(description.minimumContentSize.height));
  gtk_widget_show(view_.get());
  // In a running application the window carries the application's menu bar above the page, as
  // no other window of the program does: the page is what the menu acts on. The content size is
  // the page's, so the bar's height is added to the window's.
  int barHeight = 0;
  GApplication* running = g_application_get_default();
  GMenuModel* model =
      GTK_IS_APPLICATION(running) ? gtk_application_get_menubar(GTK_APPLICATION(running)) : nullptr;
  if (model != nullptr) {
    gtk_window_set_application(gtkWindow, GTK_APPLICATION(running));
    GtkWidget* bar = gtk_menu_bar_new_from_model(model);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(column), bar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), view_.get(), TRUE, TRUE, 0);
    gtk_widget_show(bar);
    gtk_widget_show(column);
    gtk_container_add(GTK_CONTAINER(gtkWindow), column);
    gtk_widget_get_preferred_height(bar, nullptr, &barHeight);
  } else {
    gtk_container_add(GTK_CONTAINER(gtkWindow), view_.get());
  }
  gtk_window_set_default_size(gtkWindow, static_cast<int>(description.contentSize.width),
                              static_cast<int>(description.contentSize.height) + barHeight);
  gtk_window_set_position(gtkWindow, GTK_WIN_POS_CENTER);
  // After centring, so a kept frame takes the centred one's place.
  restoreFrame(autosaveName_);

  g_object_set_data(G_OBJECT(view_.get()), windowKey, this);
  g_signal_connect(gtkWindow, "delete-event", G_CALLBACK(&WebKitWebWindow::deleted), this);
  g_signal_connect(gtkWindow, "window-state-event", G_CALLBACK(&WebKitWebWindow::stateChanged),
                   this);
  g_signal_connect(gtkWindow, "configure-event", G_CALLBACK(&WebKitWebWindow::configured), this);
  GtkWidget* v = view_.get();
  g_signal_connect(v, "load-changed", G_CALLBACK(&WebKitWebWindow::loadChanged), this);
  g_signal_connect(v, "load-failed", G_CALLBACK(&WebKitWebWindow::loadFailed), this);
  g_signal_connect(v, "web-process-terminated", G_CALLBACK(&WebKitWebWindow::processTerminated),
                   this);
  g_signal_connect(v, "decide-policy", G_CALLBACK(&WebKitWebWindow::policyAsked), this);
  g_signal_connect(v, "script-dialog", G_CALLBACK(&WebKitWebWindow::scriptDialog), this);
  g_signal_connect(v, "permission-request", G_CALLBACK(&WebKitWebWindow::permissionAsked), this);
  g_signal_connect(v, "run-file-chooser", G_CALLBACK(&WebKitWebWindow::fileChooserAsked), this);
  g_signal_connect(v, "authenticate", G_CALLBACK(&WebKitWebWindow::authenticationAsked), this);
  g_signal_connect(v, "print", G_CALLBACK(&WebKitWebWindow::printAsked), this);
  g_signal_connect(v, "enter-fullscreen", G_CALLBACK(&WebKitWebWindow::refused), this);
  g_signal_connect(v, "create", G_CALLBACK(&WebKitWebWindow::createAsked), this);
  g_signal_connect(v, "context-menu", G_CALLBACK(&WebKitWebWindow::contextMenu), this);
  // "close" (window.close()) is left unconnected: nothing happens.
}

WebKitWebWindow::~WebKitWebWindow() {
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  if (sheet_) {
    g_signal_handlers_disconnect_by_data(sheet_->dialog.get(), this);
    orderOutGtkWindow(sheet_->dialog.get());
  }
  g_object_set_data(G_OBJECT(view_.get()), windowKey, nullptr);
  g_signal_handlers_disconnect_by_data(view_.get(), this);
  g_signal_handlers_disconnect_by_data(window_.get(), this);
  // The page must not go on running, nor keep a connection open, once nobody shows it.
  webkit_web_view_stop_loading(view());
  orderOutGtkWindow(window_.get());
}

namespace {

// A kept frame is used only where the window's title bar would land on a monitor now: screens
// change between runs, and a window placed off every screen could not be reached.
bool onSomeMonitor(const Rect& frame) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr)
    return false;
  for (int index = 0; index < gdk_display_get_n_monitors(display); ++index) {
    GdkRectangle area;
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, index), &area);
    if (frame.x + frame.width > area.x && frame.x < area.x + area.width && frame.y >= area.y &&
        frame.y < area.y + area.height)
      return true;
  }
  return false;
}

} // namespace

void WebKitWebWindow::restoreFrame(const std::string& name) {
  auto frame = engine_.frames.load(name);
  if (!frame || frame->width < 1 || frame->height < 1 || !onSomeMonitor(*frame))
    return;
  gtk_window_set_position(window(), GTK_WIN_POS_NONE);
  gtk_window_move(window(), static_cast<int>(frame->x), static_cast<int>(frame->y));
  gtk_window_set_default_size(window(), static_cast<int>(frame->width),
                              static_cast<int>(frame->height));
}

gboolean WebKitWebWindow::configured(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* self = static_cast<WebKitWebWindow*>(data);
  if (!gtk_widget_get_visible(widget))
    return FALSE;
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(self->window(), &x, &y);
  gtk_window_get_size(self->window(), &width, &height);
  self->lastFrame_ = {static_cast<double>(x), static_cast<double>(y), static_cast<double>(width),
                      static_cast<double>(height)};
  // One write for a burst of moves and resizes.
  if (!self->frameSavePending_) {
    self->frameSavePending_ = true;
    std::weak_ptr<WebKitWebWindow> weak = self->weak_from_this();
    self->engine_.queue.post([weak] {
      if (auto window = weak.lock()) {
        window->frameSavePending_ = false;
        window->engine_.frames.save(window->autosaveName_, window->lastFrame_);
      }
    });
  }
  return FALSE;
}

gboolean WebKitWebWindow::deleted(GtkWidget*, GdkEvent*, gpointer data) {
  auto self = static_cast<WebKitWebWindow*>(data)->shared_from_this();
  // The close box only asks; the window stays whatever the answer.
  if (auto delegate = self->delegate())
    delegate->windowShouldClose();
  return TRUE;
}

gboolean WebKitWebWindow::stateChanged(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<WebKitWebWindow*>(data)->iconified_ =
      (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

// --- Loading ----------------------------------------------------------------------------------

std::optional<NavigationID> WebKitWebWindow::load(const Url& url) {
  WebKitURIRequest* request = webkit_uri_request_new(url.string().c_str());
  // Always from the server: nothing the engine kept from an earlier run.
  if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request)) {
    soup_message_headers_replace(headers, "Cache-Control", "no-cache");
    soup_message_headers_replace(headers, "Pragma", "no-cache");
  }
  // A load still under way ends inside this call, and reports under its own navigation.
  webkit_web_view_load_request(view(), request);
  g_object_unref(request);
  current_ = ++lastNavigation_;
  reservedForNextStart_ = true;
  currentFailed_ = false;
  return current_;
}

void WebKitWebWindow::loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto self = static_cast<WebKitWebWindow*>(data)->shared_from_this();
  if (event == WEBKIT_LOAD_STARTED) {
    if (!std::exchange(self->reservedForNextStart_, false))
      self->current_ = ++self->lastNavigation_;
    self->currentFailed_ = false;
    if (auto delegate = self->delegate())
      delegate->didStartProvisionalNavigation(self->current_);
  } else if (event == WEBKIT_LOAD_FINISHED) {
    // The engine finishes every load, failed ones too: only a load without failure finished.
    if (self->currentFailed_ || self->current_ == 0)
      return;
    if (auto delegate = self->delegate())
      delegate->didFinishNavigation(self->current_);
  }
}

gboolean WebKitWebWindow::loadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error,
                                     gpointer data) {
  auto self = static_cast<WebKitWebWindow*>(data)->shared_from_this();
  if (self->current_ != 0 && !self->currentFailed_) {
    self->currentFailed_ = true;
    if (auto delegate = self->delegate())
      delegate->didFailNavigation(self->current_, webErrorOf(error));
  }
  // No error page of the engine's own.
  return TRUE;
}

void WebKitWebWindow::processTerminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                        gpointer data) {
  auto self = static_cast<WebKitWebWindow*>(data)->shared_from_this();
  if (auto delegate = self->delegate())
    delegate->webContentProcessDidTerminate();
}

namespace evaluation {

struct Request {
  std::weak_ptr<WebKitWebWindow> window;
  std::function<void(ScriptResult)> completion;
};

void finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Request> request(static_cast<Request*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  std::optional<ScriptResult> answer;
  if (value != nullptr) {
    answer = scriptValueOf(value, 0);
    g_object_unref(value);
  } else {
    answer = std::unexpected(webErrorOf(error));
    g_clear_error(&error);
  }
  if (request->window.expired())
    return;
  auto completion = std::move(request->completion);
  completion(std::move(*answer));
}

} // namespace evaluation

void WebKitWebWindow::evaluateScript(const std::string& source,
                                     std::function<void(ScriptResult)> completion) {
  auto* request = new evaluation::Request{weak_from_this(), std::move(completion)};
  webkit_web_view_evaluate_javascript(view(), source.c_str(), static_cast<gssize>(source.size()),
                                      nullptr, nullptr, cancellable_, &evaluation::finished,
                                      request);
}

void WebKitWebWindow::openInDefaultBrowser(const std::string& url) {
  if (engine_.openLink) {
    engine_.openLink(url);
    return;
  }
  // GIO hands the URI to the user's handler for its scheme; no shell is involved.
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
    g_clear_error(&error);
}

// --- Policies and the engine's own requests ----------------------------------------------------

gboolean WebKitWebWindow::policyAsked(WebKitWebView* view, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer data) {
  auto self = static_cast<WebKitWebWindow*>(data)->shared_from_this();
  // Only the first answer counts; one given after this handler returned finds it answered.
  auto pending = std::make_shared<PendingPolicy>(decision);
  PolicyDecisionHandler decide = [pending](NavigationPolicy policy) { pending->answer(policy); };
  auto delegate = self->delegate();
  if (delegate && type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* responseDecision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(responseDecision);
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    NavigationResponse facts{
        .url = text(webkit_uri_response_get_uri(response)),
        .isHttp = headers != nullptr,
        .statusCode = static_cast<int>(webkit_uri_response_get_status_code(response)),
        .mimeType = text(webkit_uri_response_get_mime_type(response)).value_or(""),
        .canShowMimeType =
            webkit_response_policy_decision_is_mime_type_supported(responseDecision) != FALSE,
        .forMainFrame =
            webkit_response_policy_decision_is_main_frame_main_resource(responseDecision) != FALSE,
    };
    if (headers != nullptr) {
      if (const char* disposition = soup_message_headers_get_list(headers, "Content-Disposition"))
        facts.contentDisposition = disposition;
    }
    delegate->decidePolicy(facts, decide);
  } else if (delegate) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    // The engine tells neither the target nor the source frame apart: a navigation action is
    // taken as the main frame's (a frame of the page cannot navigate to a URL: see
    // noFramesPolicy), a new-window action as one without a target frame, and the source is the
    // main frame with the page the view shows.
    NavigationAction facts{
        .url = text(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action))),
        .targetsMainFrame = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION,
        .sourceIsMainFrame = true,
        .sourceUrl = text(webkit_web_view_get_uri(view)),
        .type = navigationType(webkit_navigation_action_get_navigation_type(action)),
    };
    delegate->decidePolicy(facts, decide);
  }
  pending->answer(NavigationPolicy::cancel);
  return TRUE;
}

gboolean WebKitWebWindow::scriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog,
                                       gpointer data) {
  auto self = static_cast<WebKitWebWindow*>(data)->shared_from_this();
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    // Leaving the page is never held up.
    webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
    return TRUE;
  }
  auto delegate = self->delegate();
  // A prompt, or a dialog nobody can show, closes unanswered when this returns.
  if (!delegate || type == WEBKIT_SCRIPT_DIALOG_PROMPT)
    return TRUE;
  // The engine does not say which frame asked: the main frame with the page the view shows.
  const ScriptDialogFrame frame{.isMainFrame = true, .url = text(webkit_web_view_get_uri(view))};
  const std::string message = webkit_script_dialog_get_message(dialog);
  auto pending = std::make_shared<PendingScriptDialog>(dialog);
  if (type == WEBKIT_SCRIPT_DIALOG_ALERT)
    delegate->runAlert(message, frame, [pending] { pending->answer(true); });
  else
    delegate->runConfirm(message, frame, [pending](bool ok) { pending->answer(ok); });
  pending->asked();
  return TRUE;
}

gboolean WebKitWebWindow::permissionAsked(WebKitWebView*, WebKitPermissionRequest* request,
                                          gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean WebKitWebWindow::fileChooserAsked(WebKitWebView*, WebKitFileChooserRequest* request,
                                           gpointer) {
  webkit_file_chooser_request_cancel(request);
  return TRUE;
}

gboolean WebKitWebWindow::authenticationAsked(WebKitWebView*, WebKitAuthenticationRequest* request,
                                              gpointer) {
  // Goes on without credentials: the page gets the server's refusal.
  webkit_authentication_request_authenticate(request, nullptr);
  return TRUE;
}

namespace {

void pruneMenu(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuItem*> refused;
  for (GList* item = webkit_context_menu_get_items(menu); item != nullptr; item = item->next) {
    auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
    const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(entry);
    if (std::ranges::find(refusedMenuActions, action) != std::end(refusedMenuActions))
      refused.push_back(entry);
    else if (WebKitContextMenu* submenu = webkit_context_menu_item_get_submenu(entry))
      pruneMenu(submenu);
  }
  for (WebKitContextMenuItem* entry : refused)
    webkit_context_menu_remove(menu, entry);
}

} // namespace

gboolean WebKitWebWindow::contextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                      WebKitHitTestResult*, gpointer) {
  pruneMenu(menu);
  return FALSE;
}

// --- Downloads --------------------------------------------------------------------------------

void WebKitWebWindow::downloadStarted(WebKitDownload* download) {
  auto self = shared_from_this();
  webkit_download_set_allow_overwrite(download, FALSE);
  auto* link = new DownloadLink{.window = weak_from_this()};
  g_object_set_data_full(G_OBJECT(download), downloadKey, link,
                         [](gpointer data) { delete static_cast<DownloadLink*>(data); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(&WebKitWebWindow::decideDestination),
                   link);
  g_signal_connect(download, "failed", G_CALLBACK(&WebKitWebWindow::downloadFailed), link);
  g_signal_connect(download, "finished", G_CALLBACK(&WebKitWebWindow::downloadFinished), link);
  if (auto delegate = self->delegate())
    delegate->downloadStarted(link->handleFor(download));
  else
    cancelOnce(download);
}

gboolean WebKitWebWindow::decideDestination(WebKitDownload* download, gchar* suggested,
                                            gpointer data) {
  auto* link = static_cast<DownloadLink*>(data);
  auto pending = std::make_shared<PendingDestination>(download);
  auto window = link->window.lock();
  auto delegate = window ? window->delegate() : nullptr;
  // Answered later, through the pending destination; never by the engine's own default.
  if (delegate)
    delegate->decideDestination(link->handleFor(download), suggested != nullptr ? suggested : "",
                                [pending](std::optional<Url> chosen) { pending->answer(chosen); });
  return TRUE;
}

void WebKitWebWindow::downloadFailed(WebKitDownload* download, GError* error, gpointer data) {
  auto* link = static_cast<DownloadLink*>(data);
  if (std::exchange(link->ended, true))
    return;
  auto window = link->window.lock();
  // A destination that could not be reserved ends in the engine's cancellation, but the user
  // chose it and nothing was saved: a failure.
  const WebError reported = link->destinationRefused ? WebError{} : webErrorOf(error);
  if (auto delegate = window ? window->delegate() : nullptr)
    delegate->downloadFailed(link->handleFor(download), reported);
}

// The engine finishes a download whose response ended early, on HTTP/1.0 and HTTP/1.1 alike,
// and saves what came. Fewer bytes than the response announced is a failure. The engine counts
// decoded bytes but announces the encoded length, so with a content encoding the two cannot be
// compared (a whole export may be shorter than its compressed form): such a download, like one
// without a length (a chunked response), is taken as the engine reports it.
bool endedShort(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  if (response == nullptr)
    return false;
  const guint64 announced = webkit_uri_response_get_content_length(response);
  if (announced == 0 || webkit_download_get_received_data_length(download) >= announced)
    return false;
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* encoding =
      headers != nullptr ? soup_message_headers_get_list(headers, "Content-Encoding") : nullptr;
  if (encoding == nullptr)
    return true;
  // A list of codings in which every item is empty or "identity" encodes nothing.
  gchar** codings = g_strsplit(encoding, ",", -1);
  bool identity = true;
  for (gchar** coding = codings; *coding != nullptr && identity; ++coding) {
    g_strstrip(*coding);
    identity = **coding == '\0' || g_ascii_strcasecmp(*coding, "identity") == 0;
  }
  g_strfreev(codings);
  return identity;
}

void WebKitWebWindow::downloadFinished(WebKitDownload* download, gpointer data) {
  // The engine also finishes failed downloads; their failure was their end.
  auto* link = static_cast<DownloadLink*>(data);
  if (std::exchange(link->ended, true))
    return;
  auto window = link->window.lock();
  auto delegate = window ? window->delegate() : nullptr;
  if (!delegate)
    return;
  // What was saved stays where it is, as for any failure.
  if (endedShort(download))
    delegate->downloadFailed(link->handleFor(download), WebError{});
  else
    delegate->downloadFinished(link->handleFor(download));
}

// --- Sheets -----------------------------------------------------------------------------------

void WebKitWebWindow::presentSheet(GtkWidget* dialog) {
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_transient_for(GTK_WINDOW(dialog), window());
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(&WebKitWebWindow::sheetResponded), this);
  presentGtkDialog(GTK_WINDOW(dialog));
}

void WebKitWebWindow::beginAlertSheet(const AlertSheetText& sheetText,
                                      std::function<void(int)> completion) {
  if (sheet_)
    stopProgram("a web window shows one sheet at a time");
  // Plain text: the page's message is never read as markup or a format.
  GtkWidget* dialog = gtk_message_dialog_new(window(), GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER,
                                             GTK_BUTTONS_NONE, "%s", sheetText.headline.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                           sheetText.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), sheetText.headline.c_str());
  // GTK lays buttons out in the order they are added; the first one, the default, goes last at
  // the trailing edge.
  for (std::size_t index = sheetText.buttons.size(); index-- > 0;) {
    GtkWidget* button = gtk_button_new_with_label(sheetText.buttons[index].c_str());
    gtk_widget_set_can_default(button, TRUE);
    gtk_widget_show(button);
    gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button,
                                 alertFirstButton + static_cast<int>(index));
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), alertFirstButton);
  sheet_ = Sheet{.dialog = adoptWidget(dialog, engine_.queue, true),
                 .alertCompletion = std::move(completion)};
  presentSheet(dialog);
}

void WebKitWebWindow::beginSaveSheet(const SaveSheetText& sheetText, SaveLocationCheck check,
                                     SaveSheetCompletion completion) {
  if (sheet_)
    stopProgram("a web window shows one sheet at a time");
  // The toolkit's own chooser, not a portal's: it stays open while a location is refused.
  GtkWidget* dialog = gtk_file_chooser_dialog_new(sheetText.title.c_str(), window(),
                                                  GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkWidget* cancel = gtk_button_new_with_label("Cancel");
  gtk_widget_show(cancel);
  gtk_dialog_add_action_widget(GTK_DIALOG(dialog), cancel, GTK_RESPONSE_CANCEL);
  GtkWidget* save = gtk_button_new_with_label("Save");
  gtk_widget_set_can_default(save, TRUE);
  gtk_widget_show(save);
  gtk_dialog_add_action_widget(GTK_DIALOG(dialog), save, GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);

  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  // Existing names are refused by the check, never offered for replacement.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
  gtk_file_chooser_set_current_name(chooser, sheetText.fileName.c_str());

  GtkWidget* notes = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  GtkWidget* message = gtk_label_new(sheetText.message.c_str());
  gtk_label_set_xalign(GTK_LABEL(message), 0);
  gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
  gtk_box_pack_start(GTK_BOX(notes), message, FALSE, FALSE, 0);
  // Why the location was refused, shown once a location was: a warning sign and the reason.
  GtkWidget* refusalRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_box_pack_start(GTK_BOX(refusalRow),
                     gtk_image_new_from_icon_name("dialog-warning-symbolic", GTK_ICON_SIZE_BUTTON),
                     FALSE, FALSE, 0);
  GtkWidget* refusal = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(refusal), 0);
  gtk_label_set_line_wrap(GTK_LABEL(refusal), TRUE);
  PangoAttrList* emphasis = pango_attr_list_new();
  pango_attr_list_insert(emphasis, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
  gtk_label_set_attributes(GTK_LABEL(refusal), emphasis);
  pango_attr_list_unref(emphasis);
  gtk_box_pack_start(GTK_BOX(refusalRow), refusal, FALSE, FALSE, 0);
  gtk_widget_show_all(refusalRow);
  gtk_widget_set_no_show_all(refusalRow, TRUE);
  gtk_widget_hide(refusalRow);
  gtk_box_pack_start(GTK_BOX(notes), refusalRow, FALSE, FALSE, 0);
  gtk_widget_show(notes);
  gtk_widget_show(message);
  gtk_file_chooser_set_extra_widget(chooser, notes);

  sheet_ = Sheet{.dialog = adoptWidget(dialog, engine_.queue, true),
                 .refusalRow = refusalRow,
                 .refusal = refusal,
                 .check = std::move(check),
                 .saveCompletion = std::move(completion)};
  presentSheet(dialog);
}

void WebKitWebWindow::sheetResponded(GtkDialog* dialog, gint response, gpointer data) {
  auto self = static_cast<WebKitWebWindow*>(data)->shared_from_this();
  if (!self->sheet_ || self->sheet_->dialog.get() != GTK_WIDGET(dialog))
    return;
  if (self->sheet_->alertCompletion) {
    self->endSheet(response >= alertFirstButton ? response : sheetCancelled, std::nullopt);
    return;
  }
  if (response != GTK_RESPONSE_ACCEPT) {
    self->endSheet(sheetCancelled, std::nullopt);
    return;
  }
  gchar* filename = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
  if (filename == nullptr)
    return;
  const Url chosen = Url::fileWithPath(filename);
  g_free(filename);
  auto check = self->sheet_->check;
  if (auto refusal = check ? check(chosen) : std::nullopt) {
    if (self->sheet_) {
      gtk_label_set_text(GTK_LABEL(self->sheet_->refusal), refusal->c_str());
      gtk_widget_show(self->sheet_->refusalRow);
    }
    return;
  }
  self->endSheet(sheetAccepted, chosen);
}

void WebKitWebWindow::endSheet(int returnCode, std::optional<Url> chosen) {
  if (!sheet_)
    return;
  Sheet sheet = std::move(*sheet_);
  sheet_.reset();
  g_signal_handlers_disconnect_by_data(sheet.dialog.get(), this);
  orderOutGtkWindow(sheet.dialog.get());
  // The dialog is released through the main queue when `sheet` goes, after this handler.
  if (sheet.alertCompletion)
    sheet.alertCompletion(returnCode);
  else if (sheet.saveCompletion)
    sheet.saveCompletion(returnCode, std::move(chosen));
}

// --- The engine -------------------------------------------------------------------------------

class WebKitEngine final : public WebEngine {
public:
  WebKitEngine(MainQueue& queue, WebKitEngineOptions options)
      : shared_{queue, nullptr, FrameStore(std::move(options.frameStateFile)),
                std::move(options.openLink)} {
    if (options.ephemeralData) {
      WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
      shared_.context = WEBKIT_WEB_CONTEXT(
          g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
      g_object_unref(data);
    } else {
      shared_.context = WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_context_get_default()));
    }
    g_signal_connect(shared_.context, "download-started",
                     G_CALLBACK(&WebKitEngine::downloadStarted), this);
  }

  ~WebKitEngine() override {
    g_signal_handlers_disconnect_by_data(shared_.context, this);
    g_object_unref(shared_.context);
  }

  std::shared_ptr<WebWindow> makeWebWindow(const WebWindowDescription& description,
                                           std::weak_ptr<WebWindowDelegate> delegate) override {
    requireMainThread("WebKitEngine::makeWebWindow");
    return std::make_shared<WebKitWebWindow>(shared_, description, std::move(delegate));
  }

private:
  // Downloads are announced for the whole context: each goes to the window whose view started
  // it, and one that belongs to no window of ours is cancelled before it can ask for a place.
  static void downloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    auto* window = view != nullptr
                       ? static_cast<WebKitWebWindow*>(g_object_get_data(G_OBJECT(view), windowKey))
                       : nullptr;
    if (window == nullptr) {
      webkit_download_cancel(download);
      return;
    }
    window->downloadStarted(download);
  }

  EngineShared shared_;
};

} // namespace

std::unique_ptr<WebEngine> makeWebKitEngine(MainQueue& mainQueue, WebKitEngineOptions options) {
  return std::make_unique<WebKitEngine>(mainQueue, std::move(options));
}

std::string defaultFrameStateFile() {
  gchar* path = g_build_filename(g_get_user_config_dir(), "tallowbrook", "window-frames", nullptr);
  std::string result(path);
  g_free(path);
  return result;
}

GtkWindow* gtkWindowOf(const WebWindow& window) {
  auto* web = dynamic_cast<const WebKitWebWindow*>(&window);
  return web != nullptr ? web->window() : nullptr;
}

WebKitWebView* webKitViewOf(const WebWindow& window) {
  auto* web = dynamic_cast<const WebKitWebWindow*>(&window);
  return web != nullptr ? web->view() : nullptr;
}

} // namespace tb
