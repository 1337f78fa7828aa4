// The application delegate on a fake application and a fake bootstrap: the termination gate, the
// settle check that ends the program exactly once, menu validation, the build fault, the reopen,
// the session-end inhibition and the main menu.
#include "shell/start/ReleaseApplicationDelegate.h"

#include "shell/start/ReleaseApplicationMain.h"
#include "shell/start/ReleaseBuildConfiguration.h"
#include "support/FakeApplication.h"
#include "support/FakeApplicationBootstrap.h"
#include "support/HeadlessToolkit.h"
#include "support/ManualLoop.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace tb {
namespace {

const std::string quitTitle = "Quit tallowbrook";
const std::string moveTitle = "Move Library...";

// Runs a delegate on a fake application, a headless toolkit and a manual loop, so queued work
// waits until a test turns the loop. Members are built in declaration order: application takes log
// by reference, so log must stay above it.
struct Harness {
  explicit Harness(bool buildFault = false,
                   CopyValues builtInTexts = ReleaseBuildConfiguration::setupCopy())
      : texts(std::move(builtInTexts)) {
    // The fake factory gets the shared log and the bootstrap slot; the slot is filled only once
    // launching makes a bootstrap, and the build-fault test expects it to stay null.
    delegate = ReleaseApplicationDelegate::make(
        application, toolkit, loop.mainQueue(), texts,
        FakeApplicationBootstrap::factory(log, bootstrap, buildFault));
    application.setDelegate(delegate);
    application.setMainMenu(ReleaseApplicationMain::mainMenu(texts, application.processName()));
  }

  // Launches with the bootstrap's owned work finished or not.
  void launch(bool workFinished) {
    application.launch();
    // Set after launch because the bootstrap exists only once launching has made it.
    bootstrap->workFinished = workFinished;
  }

  // The log without the session-end lines, which only some tests read.
  EventLog events() const {
    // Drops "allow session end" by its suffix and "inhibit session end: ..." by its prefix.
    EventLog kept;
    for (const std::string& line : log)
      if (!line.ends_with("session end") && !line.starts_with("inhibit session end"))
        kept.push_back(line);
    return kept;
  }

  ManualLoop loop;
  CopyValues texts;
  EventLog log;
  HeadlessToolkit toolkit;
  FakeApplication application{log};
  std::shared_ptr<FakeApplicationBootstrap> bootstrap;
  std::shared_ptr<ReleaseApplicationDelegate> delegate;
};

// Every quit route (menu, Ctrl+Q, platform quit, the bootstrap's own ask) is tried before launch,
// with owned work finished and with it running; while work runs the expected log asks the
// bootstrap to close and cancels, and a second Quit repeats both steps.
TEST(ReleaseApplicationDelegate, EveryQuitRequestPassesTheGate) {
  using Request = std::function<void(Harness&)>;
  const Request menu = [](Harness& h) { EXPECT_TRUE(h.application.choose(quitTitle)); };
  const Request key = [](Harness& h) { EXPECT_TRUE(h.application.pressKey({'q'})); };
  const Request platform = [](Harness& h) { h.application.platformQuit(); };
  const Request bootstrap = [](Harness& h) { h.bootstrap->askToQuit(); };

  struct Case {
    const char* name;
    bool launched;
    bool workFinished;
    Request request;
    int times;
    EventLog expected;
  };
  const EventLog refused{"bootstrap: requestClose", "terminate: cancel"};
  const Case cases[] = {
      {"a signal before launching has finished",
       false,
       false,
       platform,
       1,
       {"terminate: now", "ended"}},
      {"Quit with no owned work",
       true,
       true,
       menu,
       1,
       {"bootstrap: begin", "terminate: now", "ended"}},
      {"Ctrl+Q with no owned work",
       true,
       true,
       key,
       1,
       {"bootstrap: begin", "terminate: now", "ended"}},
      {"Quit while owned work runs",
       true,
       false,
       menu,
       1,
       {"bootstrap: begin", "bootstrap: requestClose", "terminate: cancel"}},
      {"Ctrl+Q while owned work runs",
       true,
       false,
       key,
       1,
       {"bootstrap: begin", "bootstrap: requestClose", "terminate: cancel"}},
      {"a signal or the session's end while owned work runs",
       true,
       false,
       platform,
       1,
       {"bootstrap: begin", "bootstrap: requestClose", "terminate: cancel"}},
      {"the bootstrap's own request while owned work runs",
       true,
       false,
       bootstrap,
       1,
       {"bootstrap: begin", "bootstrap: requestClose", "terminate: cancel"}},
      {"a second Quit while the first waits",
       true,
       false,
       menu,
       2,
       {"bootstrap: begin", "bootstrap: requestClose", "terminate: cancel",
        "bootstrap: requestClose", "terminate: cancel"}},
  };
  // A fresh Harness per case keeps one case's log and bootstrap out of the next; running the loop
  // lets a termination deferred to a later turn reach the log.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.launched)
      h.launch(c.workFinished);
    for (int i = 0; i < c.times; ++i)
      c.request(h);
    h.loop.runUntilIdle();
    EXPECT_EQ(h.events(), c.expected);
  }
}

// The expected logs show one "terminate: now" only after the loop turns, never inside a settle
// notification, and only if the work is finished at that turn.
TEST(ReleaseApplicationDelegate, SettleChecksTerminateOnceOnALaterTurn) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> script;
    EventLog expected;
  };
  const Case cases[] = {
      {"a refused quit ends once the work has finished, whatever the number of settles",
       [](Harness& h) {
         h.application.choose(quitTitle);
         // The close arrives while work still runs, so nothing may end yet; three settles after
         // the work finishes still give a single end.
         h.bootstrap->reportClose();
         h.loop.runUntilIdle();
         EXPECT_FALSE(h.application.ended()) << "ended while owned work still ran";
         h.bootstrap->workFinished = true;
         h.bootstrap->settle();
         h.bootstrap->settle();
         h.bootstrap->settle();
         EXPECT_FALSE(h.application.ended()) << "ended inside the settle notification";
       },
       {"bootstrap: begin", "bootstrap: requestClose", "terminate: cancel", "terminate: now",
        "ended"}},
      {"a bootstrap that closes by itself ends the program once its work has finished",
       [](Harness& h) {
         // No quit was asked here: the bootstrap's own close is enough to end the program once its
         // work has finished.
         h.bootstrap->reportClose();
         h.loop.runUntilIdle();
         h.bootstrap->workFinished = true;
         h.bootstrap->settle();
       },
       {"bootstrap: begin", "terminate: now", "ended"}},
      {"a close request that finishes at once still ends on the next turn",
       [](Harness& h) {
         // A raw pointer keeps the bootstrap from holding a shared_ptr to itself through its own
         // callback. The work finishes inside requestClose, yet the expected log still cancels
         // first and ends on the next turn.
         auto* bootstrap = h.bootstrap.get();
         bootstrap->onRequestClose = [bootstrap] {
           bootstrap->workFinished = true;
           bootstrap->reportClose();
         };
         h.application.choose(quitTitle);
       },
       {"bootstrap: begin", "bootstrap: requestClose", "terminate: cancel", "terminate: now",
        "ended"}},
      {"a settle while nothing asked to end does nothing",
       [](Harness& h) {
         h.bootstrap->workFinished = true;
         h.bootstrap->settle();
       },
       {"bootstrap: begin"}},
      {"a settle before the quit request does not end the program for it",
       [](Harness& h) {
         // The only settle comes before the quit, and finishing the work afterwards without
         // another settle ends nothing: the check runs on settles, not by polling.
         h.bootstrap->settle();
         h.application.choose(quitTitle);
         h.bootstrap->workFinished = true;
       },
       {"bootstrap: begin", "bootstrap: requestClose", "terminate: cancel"}},
      {"the work stops being finished before the turn: no end yet",
       [](Harness& h) {
         h.application.choose(quitTitle);
         h.bootstrap->workFinished = true;
         h.bootstrap->settle();
         // The turn's check reads the work again, so clearing the flag between the settle and the
         // turn keeps the program running.
         h.bootstrap->workFinished = false;
       },
       {"bootstrap: begin", "bootstrap: requestClose", "terminate: cancel"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.launch(false);
    c.script(h);
    h.loop.runUntilIdle();
    EXPECT_EQ(h.events(), c.expected);
  }
}

TEST(ReleaseApplicationDelegate, MoveItemIsEnabledOnlyWhileAMoveMayStart) {
  struct Case {
    const char* name;
    bool launched;
    bool canMove;
    bool quitPending;
    bool enabled;
    // Requests that reach the bootstrap: the item's, and the action's, which the bootstrap
    // refuses itself unless a move may start.
    long requests;
  };
  // Traced: before launch there is no bootstrap, 0; a disallowed move sends only the direct
  // action, which the bootstrap refuses, 1; an allowed move sends the chosen item and the action,
  // 2; a pending refused quit keeps both from the bootstrap, 0.
  const Case cases[] = {
      {"before launching", false, false, false, false, 0},
      {"the bootstrap does not allow a move", true, false, false, false, 1},
      {"the bootstrap allows a move", true, true, false, true, 2},
      {"a refused quit is pending", true, true, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.launched) {
      h.launch(false);
      h.bootstrap->canMove = c.canMove;
    }
    // Quit while work runs leaves a refused quit pending, which disables Move even though the
    // bootstrap allows it.
    if (c.quitPending)
      h.application.choose(quitTitle);
    EXPECT_EQ(h.application.enabledWhenShown(moveTitle), c.enabled);
    EXPECT_EQ(h.application.enabledWhenShown(quitTitle), true);
    // choose reports whether the item was enabled and its action taken, so it must agree with the
    // validation.
    EXPECT_EQ(h.application.choose(moveTitle), c.enabled);
    // The action may still arrive from an item validated earlier.
    h.delegate->performMenuAction(ReleaseApplicationDelegate::moveLibraryAction);
    EXPECT_EQ(std::ranges::count(h.log, "bootstrap: requestMoveLibrary"), c.requests);
  }
}

TEST(ReleaseApplicationDelegate, BuildFaultShowsOneAlertThenTerminates) {
  CopyValues incomplete = ReleaseBuildConfiguration::setupCopy();
  // Missing keys give empty alert texts rather than a failure; the message key stays in the table.
  incomplete.erase("close");
  incomplete.erase("title");
  const std::string unavailable =
      ReleaseBuildConfiguration::setupCopy().at("application_unavailable");
  struct Case {
    const char* name;
    CopyValues texts;
    AlertText alert;
  };
  const Case cases[] = {
      {"the built-in table",
       ReleaseBuildConfiguration::setupCopy(),
       {"Harrowmint", unavailable, "Close"}},
      {"a table missing keys shows empty texts for them", incomplete, {"", unavailable, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(true, c.texts);
    h.application.launch();
    ASSERT_EQ(h.toolkit.alerts().size(), 1u);
    EXPECT_EQ(h.toolkit.alerts()[0].title, c.alert.title);
    EXPECT_EQ(h.toolkit.alerts()[0].message, c.alert.message);
    EXPECT_EQ(h.toolkit.alerts()[0].button, c.alert.button);
    EXPECT_TRUE(h.toolkit.windows().empty());
    // A build fault makes no bootstrap and no window, and the program ends inside launch without
    // the loop ever turning.
    EXPECT_EQ(h.bootstrap, nullptr);
    EXPECT_EQ(h.events(), (EventLog{"terminate: now", "ended"}));
  }
}

TEST(ReleaseApplicationDelegate, ReopenBringsTheCurrentWindowForward) {
  Harness h;
  h.launch(false);
  h.application.reopen();
  h.application.reopen();
  EXPECT_EQ(h.events(), (EventLog{"bootstrap: begin", "bootstrap: present", "bootstrap: present"}));

  // After a build fault the program has already ended, so a reopen adds nothing to the log.
  Harness fault(true);
  fault.application.launch();
  fault.application.reopen();
  EXPECT_EQ(fault.events(), (EventLog{"terminate: now", "ended"}));
}

// Traced: an unfinished settle inhibits the session end with the closing_delayed text after the
// turn; a finished settle keeps it inhibited until the next turn, then allows it; a platform quit
// while work runs inhibits again before cancelling; the finishing close allows it, then
// terminates.
TEST(ReleaseApplicationDelegate, SessionEndIsInhibitedWhileOwnedWorkRuns) {
  Harness h;
  const std::string inhibit = "inhibit session end: " + h.texts.at("closing_delayed");
  h.launch(false);
  // The bootstrap has begun: its preparation is owned work.
  h.bootstrap->workFinished = false;
  h.bootstrap->settle();
  h.loop.runUntilIdle();
  h.bootstrap->workFinished = true;
  h.bootstrap->settle();
  EXPECT_TRUE(h.application.sessionEndInhibited()) << "changed inside the settle notification";
  h.loop.runUntilIdle();
  h.bootstrap->workFinished = false;
  h.application.platformQuit();
  h.bootstrap->workFinished = true;
  h.bootstrap->reportClose();
  h.loop.runUntilIdle();
  // The whole log is read because events() would drop the session-end lines this test checks.
  EXPECT_EQ(h.log, (EventLog{"bootstrap: begin", inhibit, "allow session end",
                             "bootstrap: requestClose", inhibit, "terminate: cancel",
                             "allow session end", "terminate: now", "ended"}));
}

TEST(ReleaseApplicationDelegate, LaunchBeginsTheBootstrapOnce) {
  Harness h;
  h.application.launch();
  ASSERT_NE(h.bootstrap, nullptr);
  EXPECT_EQ(h.events(), (EventLog{"bootstrap: begin"}));
  EXPECT_FALSE(h.application.ended());
}

// Each item is shown as title, target and shortcut; Move and Quit go to the delegate, the others
// to standard actions.
TEST(ReleaseApplicationMain, MainMenu) {
  EXPECT_EQ(describe(ReleaseApplicationMain::mainMenu(ReleaseBuildConfiguration::setupCopy(),
                                                      "tallowbrook")),
            "[tallowbrook]\n"
            "  Move Library... -> delegate requestMoveLibrary\n"
            "  ---\n"
            "  Hide tallowbrook -> standard hide (Ctrl+H)\n"
            "  ---\n"
            "  Quit tallowbrook -> delegate requestCloseFromMenu (Ctrl+Q)\n"
            "[Edit]\n"
            "  Undo -> standard undo (Ctrl+Z)\n"
            "  Redo -> standard redo (Ctrl+Shift+Z)\n"
            "  ---\n"
            "  Cut -> standard cut (Ctrl+X)\n"
            "  Copy -> standard copy (Ctrl+C)\n"
            "  Paste -> standard paste (Ctrl+V)\n"
            "  Select All -> standard selectAll (Ctrl+A)\n");

  CopyValues withoutMove = ReleaseBuildConfiguration::setupCopy();
  withoutMove.erase("move_library");
  const MainMenu menu = ReleaseApplicationMain::mainMenu(withoutMove, "shell");
  // Without move_library the item keeps its delegate action with an empty title; index 4 is Quit,
  // after Move, a separator, Hide and a separator, and its title takes the process name passed in.
  EXPECT_EQ(menu[0].items[0], MenuItem::delegated("", "requestMoveLibrary"));
  EXPECT_EQ(menu[0].items[4].title, "Quit shell");
}

} // namespace
} // namespace tb
