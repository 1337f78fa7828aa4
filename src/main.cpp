// The program's entry. It refuses to run as root, opens the display, and runs the application
// with its one delegate and bootstrap on the GTK main loop until the delegate lets it end.
//
// The application, the toolkit, the web engine and the dispatch are never destroyed: the
// bootstrap's preparation may still be out on its queue when the main loop ends, and it hands its
// result back through the main queue.

#include "helpers/DirectSpawn.h"
#include "helpers/ProcessIdentity.h"
#include "platform/Dispatch.h"
#include "platform/linux/GtkApplicationControl.h"
#include "platform/linux/GtkToolkit.h"
#include "platform/linux/WebKitEngine.h"
#include "shell/bundle/ReleaseSystem.h"
#include "shell/host/SystemStartupHostParts.h"
#include "shell/start/ReleaseApplicationMain.h"
#include "shell/start/ReleaseBootstrap.h"
#include "shell/start/ReleaseBuildConfiguration.h"
#include "shell/start/StartupHosts.h"

#include <cstdio>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

// The Edit menu's items on the focused web view.
bool performWebEdit(GtkWidget* focus, tb::StandardAction action) {
  if (!WEBKIT_IS_WEB_VIEW(focus))
    return false;
  const char* command = nullptr;
  switch (action) {
  case tb::StandardAction::undo:
    command = WEBKIT_EDITING_COMMAND_UNDO;
    break;
  case tb::StandardAction::redo:
    command = WEBKIT_EDITING_COMMAND_REDO;
    break;
  case tb::StandardAction::cut:
    command = WEBKIT_EDITING_COMMAND_CUT;
    break;
  case tb::StandardAction::copy:
    command = WEBKIT_EDITING_COMMAND_COPY;
    break;
  case tb::StandardAction::paste:
    command = WEBKIT_EDITING_COMMAND_PASTE;
    break;
  case tb::StandardAction::selectAll:
    command = WEBKIT_EDITING_COMMAND_SELECT_ALL;
    break;
  case tb::StandardAction::hide:
    return false;
  }
  webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), command);
  return true;
}

} // namespace

int main() {
  using namespace tb;
  // First: a quit request that comes while the program starts must not kill it.
  takeTerminationSignals();
  // The same rule as for every child it would start: an ordinary user, with real and effective
  // ids alike.
  if (!childIdentityAllowed(ProcessIdentity::current())) {
    std::fputs("tallowbrook: not started: run it as an ordinary user, not as root.\n", stderr);
    return 1;
  }
  // Before GTK starts: the web engine's data folders follow the program's name.
  g_set_prgname("tallowbrook");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("tallowbrook: not started: the display cannot be opened.\n", stderr);
    return 1;
  }
  Dispatch& dispatch = systemDispatch();
  MainQueue& mainQueue = dispatch.mainQueue();
  addGtkEditPerformer(performWebEdit);

  Application& application =
      *makeGtkApplication({.applicationId = "com.tallowbrook.Tallowbrook"}).release();
  Toolkit& toolkit = *makeGtkToolkit(mainQueue).release();
  // The one web engine of the process: every application window shares its web context.
  WebEngine& engine =
      *makeWebKitEngine(mainQueue, {.frameStateFile = defaultFrameStateFile()}).release();

  ReleaseApplicationMain::main(
      application, toolkit, mainQueue,
      [&](ApplicationBootstrapCallbacks callbacks)
          -> std::expected<std::shared_ptr<ApplicationBootstrap>, SetupFailure> {
        return ReleaseBootstrap::make(
            {
                .dispatch = dispatch,
                .toolkit = toolkit,
                .identity = ReleaseBuildConfiguration::codeIdentity(),
                .system = ReleaseSystem::current(),
                .makeHost = startupHosts(
                    std::make_shared<SystemStartupHostParts>(dispatch, toolkit, engine)),
                .makeMove = libraryMove(dispatch, toolkit),
            },
            ReleaseBuildConfiguration::setupCopy(), ReleaseBuildConfiguration::port,
            std::move(callbacks));
      });
  return 0;
}
