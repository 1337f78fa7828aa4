#pragma once

// Real web views on the X server for the gui tests: one WebKit engine per test process, with
// website data kept in memory and links for the default browser recorded instead of launched.

#include "gui/GtkScreen.h"
#include "platform/WebView.h"

#include <chrono>
#include <cstdint>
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

// What the engine itself reports about the downloads of a web window's view, read from its own
// signals, which reach this after the backend's: so once a download ended here, the backend has
// told the window's delegate.
class EngineDownloads {
public:
  struct End {
    // "finished", or "failed <error domain> <code>" when the engine failed it first.
    std::string how{};
    // The bytes the engine counted as received, and the length its response announced.
    std::uint64_t received = 0;
    std::uint64_t announced = 0;
  };

  explicit EngineDownloads(WebWindow& window);
  ~EngineDownloads();
  EngineDownloads(const EngineDownloads&) = delete;
  EngineDownloads& operator=(const EngineDownloads&) = delete;

  // The downloads started since this began watching that have ended, in the order they ended.
  const std::vector<End>& ends() const { return state_->ends; }

  struct State {
    // Compared only: the view whose downloads are recorded.
    const void* view = nullptr;
    std::vector<End> ends;
  };

private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
  GObject* context_ = nullptr;
  gulong handler_ = 0;
};

} // namespace tb
