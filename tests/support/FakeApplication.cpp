/*
 * Plays the application object in tests. Menu lookups walk the stored main menu by title or key,
 * and an item that calls the delegate is gated by validateMenuAction both when it is shown and
 * again when it acts. Termination asks the delegate, and a reply of now marks the application
 * ended, after which requests only log. Each observable step goes into the caller's event log, and
 * describe renders a menu as indented text.
 */
#include "support/FakeApplication.h"

#include "platform/MainThread.h"

namespace tb {
namespace {

std::string nameOf(StandardAction action) {
  static constexpr const char* names[] = {"hide", "undo",  "redo",     "cut",
                                          "copy", "paste", "selectAll"};
  // Indexes by the enumerator's value, so the seven names must follow StandardAction's order.
  return names[static_cast<int>(action)];
}

} // namespace

std::shared_ptr<ApplicationDelegate> FakeApplication::delegate() const {
  // The delegate is held weakly, so a test that drops it and then drives the application stops the
  // program here.
  auto delegate = delegate_.lock();
  if (!delegate)
    stopProgram("FakeApplication: no delegate");
  return delegate;
}

void FakeApplication::terminate() {
  requireMainThread("FakeApplication::terminate");
  if (ended_) {
    log_.push_back("terminate after the end");
    return;
  }
  TerminateReply reply = delegate()->applicationShouldTerminate();
  log_.push_back(reply == TerminateReply::now ? "terminate: now" : "terminate: cancel");
  if (reply == TerminateReply::now) {
    ended_ = true;
    log_.push_back("ended");
  }
}

void FakeApplication::setSessionEndInhibited(bool inhibited, const std::string& reason) {
  requireMainThread("FakeApplication::setSessionEndInhibited");
  // Repeating the current state logs nothing, and after the end nothing changes.
  if (inhibited == inhibited_ || ended_)
    return;
  inhibited_ = inhibited;
  log_.push_back(inhibited ? "inhibit session end: " + reason : "allow session end");
}

void FakeApplication::launch() {
  if (launched_)
    stopProgram("FakeApplication: launched twice");
  launched_ = true;
  delegate()->applicationDidFinishLaunching();
}

void FakeApplication::reopen() {
  if (!launched_)
    stopProgram("FakeApplication: reopened before launching");
  delegate()->applicationShouldHandleReopen();
}

const MenuItem* FakeApplication::item(const std::string& title) const {
  for (const Menu& menu : menu_)
    for (const MenuItem& item : menu.items)
      if (item.kind != MenuItem::Kind::separator && item.title == title)
        return &item;
  return nullptr;
}

std::optional<bool> FakeApplication::enabledWhenShown(const std::string& title) {
  const MenuItem* found = item(title);
  if (found == nullptr)
    return std::nullopt;
  // Separators are never found and standard actions always show enabled, so only delegate actions
  // ask the gate.
  return found->kind != MenuItem::Kind::delegateAction ||
         delegate()->validateMenuAction(found->action);
}

bool FakeApplication::choose(const std::string& title) {
  const MenuItem* found = item(title);
  // Choosing validates twice, once as the menu shows and once more inside act, so a delegate that
  // counts validation calls sees two.
  if (found == nullptr || enabledWhenShown(title) != true)
    return false;
  return act(*found);
}

bool FakeApplication::pressKey(KeyEquivalent key) {
  for (const Menu& menu : menu_)
    for (const MenuItem& item : menu.items)
      if (item.kind != MenuItem::Kind::separator && item.key.key != 0 && item.key == key)
        return act(item);
  return false;
}

bool FakeApplication::act(const MenuItem& item) {
  if (item.kind == MenuItem::Kind::standardAction) {
    log_.push_back("standard: " + nameOf(item.standard));
    return true;
  }
  // The gate of a chosen item is asked again as it acts, like a real menu's key equivalents.
  auto delegate = this->delegate();
  if (!delegate->validateMenuAction(item.action))
    return false;
  delegate->performMenuAction(item.action);
  return true;
}

std::string describe(const MainMenu& menu) {
  std::string text;
  for (const Menu& each : menu) {
    text += "[" + each.title + "]\n";
    for (const MenuItem& item : each.items) {
      if (item.kind == MenuItem::Kind::separator) {
        text += "  ---\n";
        continue;
      }
      text += "  " + item.title + " -> ";
      text += item.kind == MenuItem::Kind::delegateAction ? "delegate " + item.action
                                                          : "standard " + nameOf(item.standard);
      if (item.key.key != 0) {
        text += " (Ctrl+";
        if (item.key.shift)
          text += "Shift+";
        // Expects a lowercase letter key: 'c' becomes 'C', shown as Ctrl+C or Ctrl+Shift+C.
        text += static_cast<char>(item.key.key - 'a' + 'A');
        text += ")";
      }
      text += "\n";
    }
  }
  return text;
}

} // namespace tb
