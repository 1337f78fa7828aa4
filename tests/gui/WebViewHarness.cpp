/*
 * Test helpers for a WebKitGTK-backed window. They share one engine, built once, that records
 * links the page asks to open. Script evaluation pumps the GTK loop until an answer arrives or the
 * limit passes. Clicks are sent through XTest at screen coordinates, and stray WebKit web
 * processes are killed. EngineDownloads hooks the view's web context so that each download from
 * that view gets a heap watch; the watch notes a failure and, on finish, appends an end record to
 * the shared state.
 */
#include "gui/WebViewHarness.h"

#include "gui/GtkScreen.h"
#include "platform/linux/WebKitEngine.h"
#include "support/ProcessTable.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <csignal>
#include <gdk/gdkx.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

namespace tb {
namespace {

// Walks parent pids for at most 16 steps, stopping at pid 1 or an unreadable status. It is true
// only if an ancestor is this process; for example, 500 with parent 400 whose parent is self
// returns true on the second step.
bool descendsFromUs(pid_t pid) {
  const pid_t self = getpid();
  for (int depth = 0; depth < 16 && pid > 1; ++depth) {
    const auto status = processStatus(pid);
    if (!status)
      return false;
    pid = status->parent;
    if (pid == self)
      return true;
  }
  return false;
}

// One download's watch: the shared record, and how the engine failed it before its finish.
struct DownloadWatch {
  std::shared_ptr<EngineDownloads::State> state;
  std::string failure{};
};

// Keeps the failure text so that downloadFinished reports it in place of "finished".
void downloadFailed(WebKitDownload*, GError* error, gpointer data) {
  auto* watch = static_cast<DownloadWatch*>(data);
  watch->failure =
      std::string("failed ") + g_quark_to_string(error->domain) + " " + std::to_string(error->code);
}

void downloadFinished(WebKitDownload* download, gpointer data) {
  auto* watch = static_cast<DownloadWatch*>(data);
  WebKitURIResponse* response = webkit_download_get_response(download);
  // A missing response gives an announced length of 0.
  watch->state->ends.push_back(
      {.how = watch->failure.empty() ? "finished" : watch->failure,
       .received = webkit_download_get_received_data_length(download),
       .announced = response != nullptr ? webkit_uri_response_get_content_length(response) : 0});
}

void downloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  const auto& state = *static_cast<std::shared_ptr<EngineDownloads::State>*>(data);
  // Downloads from other views sharing this context are ignored.
  if (webkit_download_get_web_view(download) != state->view)
    return;
  // The finished handler owns the watch through its destroy notify; the failed handler only
  // borrows the same pointer.
  auto* watch = new DownloadWatch{.state = state};
  g_signal_connect(download, "failed", G_CALLBACK(&downloadFailed), watch);
  g_signal_connect_data(
      download, "finished", G_CALLBACK(&downloadFinished), watch,
      [](gpointer data, GClosure*) { delete static_cast<DownloadWatch*>(data); }, GConnectFlags(0));
}

} // namespace

// Without a WebKit view nothing is connected and context_ stays null, so the destructor does
// nothing.
EngineDownloads::EngineDownloads(WebWindow& window) {
  WebKitWebView* view = webKitViewOf(window);
  if (view == nullptr)
    return;
  state_->view = view;
  // The reference keeps the context alive for the disconnect in the destructor.
  context_ = G_OBJECT(g_object_ref(webkit_web_view_get_context(view)));
  // The handler holds its own heap copy of the shared_ptr, so the state outlives this object while
  // callbacks can still run; the copy is deleted when the handler is disconnected.
  handler_ = g_signal_connect_data(
      context_, "download-started", G_CALLBACK(&downloadStarted),
      new std::shared_ptr<State>(state_),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<State>*>(data); },
      GConnectFlags(0));
}

EngineDownloads::~EngineDownloads() {
  if (context_ == nullptr)
    return;
  g_signal_handler_disconnect(context_, handler_);
  g_object_unref(context_);
}

WebEngine& WebViewHarness::engine() {
  // Built on the first call and shared by every later test; ephemeral data keeps state from
  // persisting between runs.
  static std::unique_ptr<WebEngine> engine =
      makeWebKitEngine(GtkScreen::mainQueue(),
                       {.ephemeralData = true,
                        .openLink = [](const std::string& url) { openedLinks().push_back(url); }});
  return *engine;
}

std::vector<std::string>& WebViewHarness::openedLinks() {
  static std::vector<std::string> links;
  return links;
}

std::optional<ScriptResult> WebViewHarness::evaluate(WebWindow& window, const std::string& source,
                                                     std::chrono::milliseconds limit) {
  // Shared ownership lets a reply that arrives after the limit write into live storage rather than
  // a dead stack slot.
  auto answer = std::make_shared<std::optional<ScriptResult>>();
  window.evaluateScript(source, [answer](ScriptResult result) { *answer = std::move(result); });
  GtkScreen::runUntil([&answer] { return answer->has_value(); }, limit);
  // Empty if no reply arrived within the limit.
  return *answer;
}

std::size_t WebViewHarness::labelsWith(GtkWidget* root, const std::string& text) {
  return GtkScreen::find(root,
                         [&text](GtkWidget* widget) {
                           // Counts only visible labels whose text matches exactly.
                           return GTK_IS_LABEL(widget) && gtk_widget_is_visible(widget) &&
                                  text == gtk_label_get_text(GTK_LABEL(widget));
                         })
      .size();
}

bool WebViewHarness::clickPage(WebWindow& window, int x, int y) {
  GtkWidget* view = GTK_WIDGET(webKitViewOf(window));
  const auto shown =
      GtkScreen::waitFor("the page to show", [view] { return GtkScreen::onScreen(view); });
  if (!shown) {
    ADD_FAILURE() << shown.message();
    return false;
  }
  int originX = 0;
  int originY = 0;
  // Screen point is window origin plus allocation plus page offset, e.g. origin (100,50),
  // allocation (0,30), x=10, y=20 gives (110,100).
  gdk_window_get_origin(gtk_widget_get_window(view), &originX, &originY);
  GtkAllocation allocation;
  gtk_widget_get_allocation(view, &allocation);
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XTestFakeMotionEvent(display, -1, originX + allocation.x + x, originY + allocation.y + y,
                       CurrentTime);
  // Press then release button 1; XFlush pushes the queued fake events to the server.
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
  return true;
}

std::optional<std::pair<int, int>> WebViewHarness::centreOf(WebWindow& window,
                                                            const std::string& id) {
  // The id is spliced between single quotes in the script; the centre coordinates are truncated
  // toward zero.
  auto answer = evaluate(window, "(() => { const r = document.getElementById('" + id +
                                     "').getBoundingClientRect(); return [r.x + r.width / 2, "
                                     "r.y + r.height / 2]; })()");
  // Nullopt on timeout, a result that tests false, or anything other than two elements.
  if (!answer || !*answer || (*answer)->elements.size() != 2)
    return std::nullopt;
  return std::pair<int, int>(static_cast<int>((*answer)->elements[0].number),
                             static_cast<int>((*answer)->elements[1].number));
}

int WebViewHarness::killWebProcesses() {
  int killed = 0;
  for (const pid_t pid : runningProcesses()) {
    // The kernel truncates comm to 15 characters, hence the clipped prefix.
    const auto name = processFile(pid, "comm");
    // Only processes actually signalled are counted.
    if (name && name->starts_with("WebKitWebProces") && descendsFromUs(pid) &&
        kill(pid, SIGKILL) == 0)
      ++killed;
  }
  return killed;
}

} // namespace tb
