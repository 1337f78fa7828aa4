#include "gui/WebViewHarness.h"

#include "gui/GtkScreen.h"
#include "platform/linux/WebKitEngine.h"
#include "support/ProcessTable.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <csignal>
#include <gdk/gdkx.h>
#include <unistd.h>

namespace tb {
namespace {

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

} // namespace

WebEngine& WebViewHarness::engine() {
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
  auto answer = std::make_shared<std::optional<ScriptResult>>();
  window.evaluateScript(source, [answer](ScriptResult result) { *answer = std::move(result); });
  GtkScreen::runUntil([&answer] { return answer->has_value(); }, limit);
  return *answer;
}

std::size_t WebViewHarness::labelsWith(GtkWidget* root, const std::string& text) {
  return GtkScreen::find(root,
                         [&text](GtkWidget* widget) {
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
  gdk_window_get_origin(gtk_widget_get_window(view), &originX, &originY);
  GtkAllocation allocation;
  gtk_widget_get_allocation(view, &allocation);
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XTestFakeMotionEvent(display, -1, originX + allocation.x + x, originY + allocation.y + y,
                       CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
  return true;
}

std::optional<std::pair<int, int>> WebViewHarness::centreOf(WebWindow& window,
                                                            const std::string& id) {
  auto answer = evaluate(window, "(() => { const r = document.getElementById('" + id +
                                     "').getBoundingClientRect(); return [r.x + r.width / 2, "
                                     "r.y + r.height / 2]; })()");
  if (!answer || !*answer || (*answer)->elements.size() != 2)
    return std::nullopt;
  return std::pair<int, int>(static_cast<int>((*answer)->elements[0].number),
                             static_cast<int>((*answer)->elements[1].number));
}

int WebViewHarness::killWebProcesses() {
  int killed = 0;
  for (const pid_t pid : runningProcesses()) {
    const auto name = processFile(pid, "comm");
    if (name && name->starts_with("WebKitWebProces") && descendsFromUs(pid) &&
        kill(pid, SIGKILL) == 0)
      ++killed;
  }
  return killed;
}

} // namespace tb
