#pragma once

// The application object: the process's one run of the main loop, its main menu, its activations
// and the requests to end it. It decides nothing itself: it asks its delegate. The program runs on
// GtkApplication (src/platform/linux/GtkApplicationControl.h); the tests on a fake that acts as
// the user and as the platform (tests/support/FakeApplication.h).
//
// Every request to terminate passes the delegate's gate, whoever makes it: the menu's items and
// their keys, terminate() calls, and the platform's own quit requests (SIGTERM, SIGINT and SIGHUP
// to the process, unless it was started with them ignored; the desktop session's end). Having no
// window never ends the run.
//
// Everything here belongs to the main thread.

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tb {

enum class TerminateReply { now, cancel };

// Actions the platform performs itself, on the application's windows or on the focused widget of
// the active window (a text field, a selectable label, a web view).
enum class StandardAction { hide, undo, redo, cut, copy, paste, selectAll };

// A key typed with the primary modifier (Control on Linux), and Shift when asked.
struct KeyEquivalent {
  // A lowercase letter; 0 for none.
  char key = 0;
  bool shift = false;
  bool operator==(const KeyEquivalent&) const = default;
};

struct MenuItem {
  enum class Kind { separator, delegateAction, standardAction };
  Kind kind = Kind::separator;
  std::string title{};
  // The delegate's name for the action of a delegate item: a letter, then letters and digits.
  std::string action{};
  StandardAction standard = StandardAction::hide;
  KeyEquivalent key{};

  static MenuItem separator() { return {}; }
  static MenuItem delegated(std::string title, std::string action, KeyEquivalent key = {}) {
    return {Kind::delegateAction, std::move(title), std::move(action), StandardAction::hide, key};
  }
  static MenuItem performed(std::string title, StandardAction action, KeyEquivalent key = {}) {
    return {Kind::standardAction, std::move(title), {}, action, key};
  }
  bool operator==(const MenuItem&) const = default;
};

struct Menu {
  std::string title{};
  std::vector<MenuItem> items{};
  bool operator==(const Menu&) const = default;
};

// The menus of the menu bar, in order.
using MainMenu = std::vector<Menu>;

class ApplicationDelegate {
public:
  virtual ~ApplicationDelegate() = default;
  // The first activation: launching has finished.
  virtual void applicationDidFinishLaunching() = 0;
  // Every later activation, such as a second launch of the program, which activates the first.
  virtual void applicationShouldHandleReopen() = 0;
  // The gate of every request to terminate.
  virtual TerminateReply applicationShouldTerminate() = 0;
  // A delegate item was chosen (or its key pressed) while the delegate validated it.
  virtual void performMenuAction(const std::string& action) = 0;
  // Whether a delegate item is enabled. Asked when its menu is about to open, and again when it
  // is chosen, since nothing tells the menu when the answer changes.
  virtual bool validateMenuAction(const std::string& action) = 0;
};

class Application {
public:
  virtual ~Application() = default;
  // Held weakly: the delegate's owner keeps it for the life of the process.
  virtual void setDelegate(std::weak_ptr<ApplicationDelegate> delegate) = 0;
  virtual void setMainMenu(MainMenu menu) = 0;
  // The file name of the running program, by which the menu names it.
  virtual std::string processName() const = 0;
  // Asks the delegate's gate and ends the run when it answers now; does nothing once the run has
  // ended.
  virtual void terminate() = 0;
  // While inhibited, the desktop session is asked not to end without the user's consent; `reason`
  // is what the session tells the user.
  virtual void setSessionEndInhibited(bool inhibited, const std::string& reason) = 0;
  // Runs the main loop until the gate has answered now. A launch that finds the program already
  // running activates that instance instead and returns at once, without calling the delegate.
  virtual void run() = 0;
};

} // namespace tb
