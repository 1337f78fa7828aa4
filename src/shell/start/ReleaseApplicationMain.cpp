/*
 * Builds the program's main menu from the built-in texts and the process name, and runs the
 * program's one run. main makes the delegate inside a function-local static that holds a
 * heap-allocated shared pointer, so only the first call's arguments create it and makeBootstrap is
 * consumed then. It then hands the delegate to the application, installs the menu and enters the
 * main loop.
 */
#include "shell/start/ReleaseApplicationMain.h"

#include "shell/start/ReleaseApplicationDelegate.h"
#include "shell/start/ReleaseBuildConfiguration.h"

#include <memory>

namespace tb::ReleaseApplicationMain {

MainMenu mainMenu(const CopyValues& builtInTexts, const std::string& processName) {
  // A lookup with find rather than an index, so a table without the key gives an empty title and
  // the table is left unchanged.
  auto moveTitle = builtInTexts.find(std::string_view("move_library"));
  // Two menus in this order: the first is titled with the process name and the second is Edit.
  // Delegated items call the delegate's actions, and performed items call standard actions.
  return {
      {processName,
       {
           MenuItem::delegated(moveTitle != builtInTexts.end() ? moveTitle->second : "",
                               ReleaseApplicationDelegate::moveLibraryAction),
           MenuItem::separator(),
           MenuItem::performed("Hide " + processName, StandardAction::hide, {'h'}),
           MenuItem::separator(),
           MenuItem::delegated("Quit " + processName, ReleaseApplicationDelegate::closeAction,
                               {'q'}),
       }},
      {"Edit",
       {
           MenuItem::performed("Undo", StandardAction::undo, {'z'}),
           MenuItem::performed("Redo", StandardAction::redo, {'z', true}),
           MenuItem::separator(),
           MenuItem::performed("Cut", StandardAction::cut, {'x'}),
           MenuItem::performed("Copy", StandardAction::copy, {'c'}),
           MenuItem::performed("Paste", StandardAction::paste, {'v'}),
           MenuItem::performed("Select All", StandardAction::selectAll, {'a'}),
       }},
  };
}

void main(Application& application, Toolkit& toolkit, MainQueue& mainQueue,
          ApplicationBootstrapFactory makeBootstrap) {
  // Fetched once for both the delegate and the menu; setupCopy returns the same static table on
  // every call, so the reference stays valid for the whole run.
  const CopyValues& builtInTexts = ReleaseBuildConfiguration::setupCopy();
  // Never destroyed, on purpose: see the header.
  static auto* const delegate =
      new std::shared_ptr<ReleaseApplicationDelegate>(ReleaseApplicationDelegate::make(
          application, toolkit, mainQueue, builtInTexts, std::move(makeBootstrap)));
  application.setDelegate(*delegate);
  application.setMainMenu(mainMenu(builtInTexts, application.processName()));
  // Blocks in the main loop, so the delegate and the menu must be installed before this call.
  application.run();
}

} // namespace tb::ReleaseApplicationMain
