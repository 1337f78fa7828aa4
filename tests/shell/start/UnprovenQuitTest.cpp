// The program's own objects from the application delegate down, on a fake application, the
// headless toolkit and the manual loop: the delegate, the bootstrap on a sealed bundle, the startup
// host with its real parts, the first-run coordinator with its real windows, and the real routing
// session on a fake helper owner. A quit that leaves a helper whose end cannot be proven keeps the
// program running; it must then show the closing window with "closing_unproven", and a second
// launch must bring that window forward.
#include "firstrun/FirstRunProgress.h"
#include "shell/host/SystemStartupHostParts.h"
#include "shell/start/ReleaseApplicationDelegate.h"
#include "shell/start/ReleaseApplicationMain.h"
#include "shell/start/ReleaseBootstrap.h"
#include "shell/start/ReleaseBuildConfiguration.h"
#include "shell/start/StartupHosts.h"
#include "shell/window/ReleaseApplicationClosing.h"
#include "support/FakeApplication.h"
#include "support/FakeFirstRunServices.h"
#include "support/FakeWebView.h"
#include "support/HeadlessToolkit.h"
#include "support/ManualLoop.h"
#include "support/SealedBundle.h"
#include "support/StartupProfileFixture.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tb {
namespace {

// The texts of the sealed bundle's profile.
std::string text(const std::string& key) {
  static const ReleaseStartupProfile profile = StartupProfileFixture::profile();
  return key == "unproven" ? profile.recoveryCopy()[key] : profile.setupCopy()[key];
}

struct Program {
  Program() {
    delegate = ReleaseApplicationDelegate::make(
        application, toolkit, loop.mainQueue(), builtInTexts,
        [this](ApplicationBootstrapCallbacks callbacks)
            -> std::expected<std::shared_ptr<ApplicationBootstrap>, SetupFailure> {
          const SealedBundle& bundle = SealedBundle::shared();
          auto made = ReleaseBootstrap::make(
              {
                  .dispatch = loop,
                  .toolkit = toolkit,
                  .identity = bundle.identity(),
                  .system = bundle.system(),
                  .makeHost = startupHosts(parts),
                  .makeMove = libraryMove(loop, toolkit),
              },
              builtInTexts, ReleaseBuildConfiguration::port, std::move(callbacks));
          if (!made)
            return std::unexpected(made.error());
          bootstrap = *made;
          return bootstrap;
        });
    application.setDelegate(delegate);
    application.setMainMenu(
        ReleaseApplicationMain::mainMenu(builtInTexts, application.processName()));
  }

  // Launched, prepared, and the routing helper begun.
  void launch() {
    application.launch();
    loop.runUntilIdle();
    if (bootstrap->phase() != ReleaseBootstrap::Phase::running || services->routingOwners.empty() ||
        !routingOwner().began())
      throw std::logic_error("the routing helper did not begin");
  }

  FakeStartupOwner& routingOwner() const { return *services->routingOwners.back(); }

  // The visible window of that width, else the first made.
  std::shared_ptr<HeadlessWindow> window(double width) const {
    std::shared_ptr<HeadlessWindow> found;
    for (auto& window : toolkit.windows())
      if (window->contentSize().width == width && (!found || window->isVisible()))
        found = window;
    return found;
  }
  std::shared_ptr<HeadlessWindow> closingWindow() const {
    return window(ReleaseApplicationClosing::contentSize.width);
  }
  // The visible window that shows `key`'s text, or null.
  std::shared_ptr<HeadlessWindow> showing(const std::string& key) const {
    for (auto& window : toolkit.windows())
      if (window->isVisible() && window->findLabel(text(key)) != nullptr)
        return window;
    return nullptr;
  }
  std::size_t visibleWindows() const {
    return static_cast<std::size_t>(
        std::ranges::count_if(toolkit.windows(), [](auto& window) { return window->isVisible(); }));
  }

  ManualLoop loop;
  HeadlessToolkit toolkit;
  FakeWebEngine engine;
  const CopyValues builtInTexts = ReleaseBuildConfiguration::setupCopy();
  std::shared_ptr<FakeFirstRunServices> services =
      std::make_shared<FakeFirstRunServices>(loop, toolkit);
  std::shared_ptr<SystemStartupHostParts> parts =
      std::make_shared<SystemStartupHostParts>(loop, toolkit, engine, services);
  EventLog log;
  FakeApplication application{log};
  std::shared_ptr<ReleaseBootstrap> bootstrap;
  std::shared_ptr<ReleaseApplicationDelegate> delegate;
};

using Quit = std::function<void(Program&)>;

struct QuitPath {
  const char* name;
  Quit quit;
};

const std::vector<QuitPath>& quitPaths() {
  static const std::vector<QuitPath> paths = {
      {"Ctrl+Q", [](Program& p) { EXPECT_TRUE(p.application.pressKey({'q'})); }},
      {"the Quit menu item",
       [](Program& p) {
         EXPECT_TRUE(p.application.choose("Quit " + p.application.processName()));
       }},
      {"a terminate signal", [](Program& p) { p.application.platformQuit(); }},
      {"closing the Opening window",
       [](Program& p) {
         auto progress = p.window(FirstRunProgress::contentSize.width);
         ASSERT_TRUE(progress && progress->isVisible());
         EXPECT_TRUE(progress->pressCloseBox());
       }},
  };
  return paths;
}

// The user hides the closing window, then launches the program again.
void hideAndLaunchAgain(Program& p) {
  auto closing = p.closingWindow();
  ASSERT_NE(closing, nullptr);
  EXPECT_TRUE(closing->pressEscape());
  EXPECT_FALSE(closing->isVisible());
  EXPECT_EQ(p.visibleWindows(), 0u);
  p.application.reopen();
  p.loop.runUntilIdle();
  EXPECT_TRUE(closing->isVisible());
  ASSERT_FALSE(closing->log().empty());
  EXPECT_EQ(closing->log().back(), "makeKeyAndOrderFront");
}

TEST(UnprovenQuit, AQuitBeforeTheRoutingHelpersLineShowsTheClosingWindowUntilAndAfterItsEnd) {
  for (const QuitPath& path : quitPaths()) {
    SCOPED_TRACE(path.name);
    Program p;
    p.launch();
    path.quit(p);
    p.loop.runUntilIdle();
    // The helper is being stopped; its run never gave a line, so it can never be shown gone.
    EXPECT_EQ(p.routingOwner().log(), (std::vector<std::string>{"begin", "stop abort"}));
    EXPECT_EQ(p.bootstrap->phase(), ReleaseBootstrap::Phase::closed);
    ASSERT_NE(p.closingWindow(), nullptr);
    EXPECT_EQ(p.showing("closing"), p.closingWindow());
    EXPECT_EQ(p.visibleWindows(), 1u);

    p.routingOwner().prove(FakeProofs::unowned(-15));
    p.loop.runUntilIdle();
    EXPECT_FALSE(p.application.ended());
    auto closing = p.showing("closing_unproven");
    ASSERT_NE(closing, nullptr);
    EXPECT_EQ(closing, p.closingWindow());
    EXPECT_EQ(p.visibleWindows(), 1u);

    hideAndLaunchAgain(p);
    EXPECT_NE(p.showing("closing_unproven"), nullptr);
    EXPECT_FALSE(p.application.ended());
  }
}

TEST(UnprovenQuit, AQuitWhileTheRoutingHelperEndsProvablyHidesTheClosingWindowAndEnds) {
  for (const QuitPath& path : quitPaths()) {
    if (std::string(path.name) == "closing the Opening window")
      continue; // the line has come: the coordinator no longer offers its Opening close
    SCOPED_TRACE(path.name);
    Program p;
    p.launch();
    // The line has come and the helper is being stopped, not yet proven gone.
    p.routingOwner().reply(FirstRunRoute::application);
    p.loop.runUntilIdle();
    path.quit(p);
    p.loop.runUntilIdle();
    ASSERT_NE(p.closingWindow(), nullptr);
    EXPECT_EQ(p.showing("closing"), p.closingWindow());

    p.routingOwner().prove(FakeProofs::exited(0));
    p.loop.runUntilIdle();
    EXPECT_EQ(p.visibleWindows(), 0u);
    EXPECT_TRUE(p.application.ended());
    EXPECT_EQ(p.log.back(), "ended");
  }
}

// Every other helper of first-run work whose end cannot be proven after a quit: a setup or a
// recovery still opening, and the unproven notice that a quit takes away.
TEST(UnprovenQuit, EveryFirstRunHelperLeftUnprovenByAQuitShowsTheClosingWindow) {
  struct Case {
    const char* name;
    FirstRunRoute route;
    bool routingProven;
    // A session whose helper has not answered holds the flow's gate.
    std::function<void(Program&)> holdGate;
    // Ends the helper the quit left running, unproven; nothing when none is left.
    std::function<void(Program&)> endUnproven;
  };
  const Case cases[] = {
      {"setup opening", FirstRunRoute::setup, true, [](Program& p) { p.services->holdSetupGate(); },
       [](Program& p) { p.services->terminateSetup(SetupSessionConclusion::cancelled, false); }},
      {"recovery opening", FirstRunRoute::recovery, true,
       [](Program& p) { p.services->holdRecoveryGate(); },
       [](Program& p) { p.services->terminateRecovery(false, false); }},
      {"the unproven notice", FirstRunRoute::application, false, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    p.launch();
    p.routingOwner().reply(c.route);
    p.loop.runUntilIdle();
    p.routingOwner().prove(c.routingProven ? FakeProofs::exited(0) : FakeProofs::unknown());
    p.loop.runUntilIdle();
    if (c.holdGate)
      c.holdGate(p);
    if (!c.routingProven) {
      EXPECT_NE(p.showing("unproven"), nullptr);
    }

    EXPECT_TRUE(p.application.pressKey({'q'}));
    p.loop.runUntilIdle();
    ASSERT_NE(p.closingWindow(), nullptr);
    if (c.endUnproven) {
      EXPECT_EQ(p.showing("closing"), p.closingWindow());
      c.endUnproven(p);
      p.loop.runUntilIdle();
    }
    EXPECT_FALSE(p.application.ended());
    EXPECT_EQ(p.showing("closing_unproven"), p.closingWindow());
    EXPECT_EQ(p.visibleWindows(), 1u);
    hideAndLaunchAgain(p);
  }
}

} // namespace
} // namespace tb
