#include "gui/WebViewHarness.h"

#include "gui/GtkScreen.h"
#include "platform/linux/WebKitEngine.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <gdk/gdkx.h>
#include <sstream>
#include <unistd.h>

namespace tb {
namespace {

// The parent of `pid` from /proc, or 0.
pid_t parentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The command may hold spaces and parentheses: the fields after it start past the last ')'.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos)
    return 0;
  std::istringstream fields(line.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent;
}

bool descendsFromUs(pid_t pid) {
  const pid_t self = getpid();
  for (int depth = 0; depth < 16 && pid > 1; ++depth) {
    pid = parentOf(pid);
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

void WebViewHarness::clickPage(WebWindow& window, int x, int y) {
  GtkWidget* view = GTK_WIDGET(webKitViewOf(window));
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
  DIR* processes = opendir("/proc");
  if (processes == nullptr)
    return 0;
  while (dirent* entry = readdir(processes)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0)
      continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    if (name.starts_with("WebKitWebProces") && descendsFromUs(pid) && kill(pid, SIGKILL) == 0)
      ++killed;
  }
  closedir(processes);
  return killed;
}

} // namespace tb
