#pragma once

// Real web views on the X server for the gui tests: one WebKit engine per test process, with
// website data kept in memory and links for the default browser recorded instead of launched.

#include "gui/GtkScreen.h"
#include "platform/WebView.h"

#include <chrono>
#include <functional>
#include <gtk/gtk.h>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tb {

class WebViewHarness {
public:
  // The engine of this process; GtkScreen::open() must have succeeded.
  static WebEngine& engine();
  // The URLs handed to the default browser so far, as received.
  static std::vector<std::string>& openedLinks();

  // Evaluates `source` in the window's page and runs the main loop until the answer arrives.
  static std::optional<ScriptResult>
  evaluate(WebWindow& window, const std::string& source,
           std::chrono::milliseconds limit = GtkScreen::patience);

  // Visible labels of `root` with exactly `text`.
  static std::size_t labelsWith(GtkWidget* root, const std::string& text);
  // Clicks the point of the page's content at `x`, `y` (CSS pixels of an unzoomed page) once the
  // page is on screen; the test fails when it does not get there.
  static bool clickPage(WebWindow& window, int x, int y);
  // The centre of the page's element with `id`, in CSS pixels; none without such an element.
  static std::optional<std::pair<int, int>> centreOf(WebWindow& window, const std::string& id);

  // Ends the web content processes this test process started, by SIGKILL; how many it found.
  static int killWebProcesses();
};

} // namespace tb
