#pragma once

// The program's application delegate: it owns the one bootstrap for the life of the process,
// starts it when launching has finished, brings its current window forward on a reopen, enables
// the library-move item only while a move may start, and is the single gate through which the
// program terminates. A termination request is refused while the bootstrap owns unfinished work;
// the bootstrap is asked to close instead, and the termination is tried again on the next
// main-loop turn after every notification that owned work may have ended.
//
// While owned work runs the desktop session is asked not to end: being killed then would leave
// the server running with the library open.

#include "move/CopyTable.h"
#include "platform/Application.h"
#include "platform/Dispatch.h"
#include "platform/Ui.h"
#include "shell/start/ApplicationBootstrap.h"

#include <memory>
#include <string>

namespace tb {

class ReleaseApplicationDelegate final
    : public ApplicationDelegate,
      public std::enable_shared_from_this<ReleaseApplicationDelegate> {
  struct Passkey {};

public:
  // The actions of the delegate's menu items.
  static constexpr const char* moveLibraryAction = "requestMoveLibrary";
  static constexpr const char* closeAction = "requestCloseFromMenu";

  // `builtInTexts` is the raw built-in text table, read with an empty text for a missing key: the
  // build-fault alert needs it exactly when it does not validate. Everything given must outlive
  // the delegate.
  static std::shared_ptr<ReleaseApplicationDelegate>
  make(Application& application, Toolkit& toolkit, MainQueue& mainQueue,
       const CopyValues& builtInTexts, ApplicationBootstrapFactory makeBootstrap);

  void applicationDidFinishLaunching() override;
  void applicationShouldHandleReopen() override;
  TerminateReply applicationShouldTerminate() override;
  void performMenuAction(const std::string& action) override;
  bool validateMenuAction(const std::string& action) override;

  // The Quit item, and the bootstrap's own request to quit: asks the application to terminate.
  void requestCloseFromMenu();
  // Ignored while a refused quit is pending.
  void requestMoveLibrary();

  ReleaseApplicationDelegate(Passkey, Application& application, Toolkit& toolkit,
                             MainQueue& mainQueue, const CopyValues& builtInTexts,
                             ApplicationBootstrapFactory makeBootstrap);

private:
  void presentBuildFault();
  void serverEnded(const ApplicationProcessEnd& end);
  void closeReported();
  void ownerSettled();
  void terminateIfSettled();
  void updateSessionEndInhibition();
  std::string builtInText(const char* key) const;

  Application& application_;
  Toolkit& toolkit_;
  MainQueue& mainQueue_;
  const CopyValues& builtInTexts_;
  ApplicationBootstrapFactory makeBootstrap_;

  std::shared_ptr<ApplicationBootstrap> bootstrap_;
  bool quitRequested_ = false;
  bool terminalCloseReported_ = false;
};

} // namespace tb
