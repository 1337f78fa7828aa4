#pragma once

// Web windows on WebKitGTK 4.1. Only the program's entry point, this backend and the tests and
// tools that drive real web views include this header.

#include "platform/Dispatch.h"
#include "platform/WebView.h"

#include <functional>
#include <gtk/gtk.h>
#include <memory>
#include <optional>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace tb {

struct WebKitEngineOptions {
  // Keeps website data and caches in memory only, instead of the engine's default persistent
  // store; for tests and tools, which must leave nothing behind.
  bool ephemeralData = false;
  // The key file that keeps windows' frames under their autosave names; none keeps no frames.
  std::optional<std::string> frameStateFile{};
  // Hands a URL to the default browser; by default GIO launches the user's handler for it.
  std::function<void(const std::string& url)> openLink{};
};

// GTK must already be initialised on the main thread. The engine holds the web context every
// window of it shares; it and the queue must outlive the windows. Widgets are released through
// the main queue, never inside one of their own signal handlers.
std::unique_ptr<WebEngine> makeWebKitEngine(MainQueue& mainQueue, WebKitEngineOptions options = {});

// Where the program keeps its windows' frames: "tallowbrook/window-frames" in the user's
// configuration folder.
std::string defaultFrameStateFile();

// The native window and view behind a web window made by this engine, or null for any other.
GtkWindow* gtkWindowOf(const WebWindow& window);
WebKitWebView* webKitViewOf(const WebWindow& window);

} // namespace tb
