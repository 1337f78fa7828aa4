#pragma once

// The process entry of the shell: the one application delegate, the main menu, and the run of the
// main loop, which is the program's only one.

#include "move/CopyTable.h"
#include "platform/Application.h"
#include "platform/Dispatch.h"
#include "platform/Ui.h"
#include "shell/start/ApplicationBootstrap.h"

#include <string>

namespace tb::ReleaseApplicationMain {

// The main menu: the application menu with the library move, Hide and Quit, and the Edit menu.
// The library-move title is the built-in text under "move_library" (empty when missing); the
// other titles are fixed words, and Hide and Quit name the program by its process name.
MainMenu mainMenu(const CopyValues& builtInTexts, const std::string& processName);

// Gives the application the program's one delegate (made on the first call and kept for the life
// of the process: the application holds it weakly, and the bootstrap it owns keeps a worker
// thread that must not be joined at exit), installs the main menu and runs the main loop. Returns
// once the program terminates; the process's main() then returns 0.
void main(Application& application, Toolkit& toolkit, MainQueue& mainQueue,
          ApplicationBootstrapFactory makeBootstrap);

} // namespace tb::ReleaseApplicationMain
