#pragma once

// The application object without a platform: a test acts as the user (opening a menu, choosing an
// item, pressing a key) and as the platform (launch, a second launch, a signal or the session's
// end asking to quit), and reads what the application did in the shared event log.

#include "platform/Application.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tb {

using EventLog = std::vector<std::string>;

class FakeApplication final : public Application {
public:
  // Records "terminate: now", "terminate: cancel", "inhibit session end" (with the reason after
  // ": ") and "allow session end" (only when the state changes), "standard: <action>", "ended",
  // and "terminate after the end" for a request that no longer reaches the gate.
  explicit FakeApplication(EventLog& log, std::string processName = "tallowbrook")
      : log_(log), processName_(std::move(processName)) {}

  void setDelegate(std::weak_ptr<ApplicationDelegate> delegate) override {
    delegate_ = std::move(delegate);
  }
  void setMainMenu(MainMenu menu) override { menu_ = std::move(menu); }
  std::string processName() const override { return processName_; }
  void terminate() override;
  void setSessionEndInhibited(bool inhibited, const std::string& reason) override;
  // The first activation; returns at once (the test runs the loop).
  void run() override { launch(); }

  // Activations: the first is the end of launching, every later one a reopen.
  void launch();
  void reopen();
  // SIGTERM, SIGINT, SIGHUP or the session's end: a request that passes the gate.
  void platformQuit() { terminate(); }

  // Opens the menu that holds the item titled `title` and answers whether the item shows enabled;
  // nothing when no item has that title.
  std::optional<bool> enabledWhenShown(const std::string& title);
  // Chooses the item as a user would: with its menu open, only while it shows enabled. Answers
  // whether the item acted.
  bool choose(const std::string& title);
  // Presses a key equivalent: the item that has it acts if its delegate validates it.
  bool pressKey(KeyEquivalent key);

  const MainMenu& menu() const { return menu_; }
  bool ended() const { return ended_; }
  bool sessionEndInhibited() const { return inhibited_; }

private:
  const MenuItem* item(const std::string& title) const;
  bool act(const MenuItem& item);
  std::shared_ptr<ApplicationDelegate> delegate() const;

  EventLog& log_;
  std::string processName_;
  std::weak_ptr<ApplicationDelegate> delegate_;
  MainMenu menu_;
  bool launched_ = false;
  bool ended_ = false;
  bool inhibited_ = false;
};

// The menu as text, one line per item, for comparison with an expected listing.
std::string describe(const MainMenu& menu);

} // namespace tb
