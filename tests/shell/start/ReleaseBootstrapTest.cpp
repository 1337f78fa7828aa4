// The bootstrap on the test loop, with the real preparation of a sealed bundle, its own windows on
// the headless toolkit, and fakes of the startup host and the library move: requestClose and the
// owned-work answer in every phase, a close during the preparation, the blocked notice, the host's
// callbacks, and the library move between two hosts.
#include "shell/start/ReleaseBootstrap.h"

#include "platform/Decimal.h"
#include "shell/bundle/ReleaseFiles.h"
#include "shell/host/FakeStartupHostParts.h"
#include "shell/start/ReleaseBuildConfiguration.h"
#include "shell/start/StartupHosts.h"
#include "shell/window/ReleaseApplicationClosing.h"
#include "support/HeadlessWrappingToolkit.h"
#include "support/LibraryMoveTexts.h"
#include "support/ManualLoop.h"
#include "support/SealedBundle.h"
#include "support/StartupProfileFixture.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tb {
namespace {

using Phase = ReleaseBootstrap::Phase;
using Log = std::vector<std::string>;

// Every show and order-out of every window, in one order, named by the window's width (the
// progress window is 420 points wide, the notice 520).
class OrderedToolkit final : public HeadlessWrappingToolkit {
public:
  Log log;

private:
  class OrderedWindow final : public ForwardingWindow {
  public:
    OrderedWindow(std::shared_ptr<Window> inner, Log& log)
        : ForwardingWindow(inner), log_(log),
          name_(decimalText(static_cast<std::int64_t>(inner->contentSize().width))) {}
    void show() override {
      log_.push_back(name_ + " show");
      ForwardingWindow::show();
    }
    void orderOut() override {
      log_.push_back(name_ + " orderOut");
      ForwardingWindow::orderOut();
    }

  private:
    Log& log_;
    std::string name_;
  };

  std::shared_ptr<Window> wrapWindow(std::shared_ptr<Window> window) override {
    return std::make_shared<OrderedWindow>(std::move(window), log);
  }
};

class FakeHost final : public BootstrapHost {
public:
  FakeHost(const BootstrapHostStart& start, BootstrapHostCallbacks callbacks)
      : appPath(start.payload.appPath()), port(start.port), startupBegan(start.startupBegan),
        callbacks(std::move(callbacks)) {}

  void setOnSettled(std::function<void()> onSettled) override { onSettled_ = std::move(onSettled); }
  void begin() override { log.push_back("begin"); }
  void openApplication(std::function<void(const ApplicationProcessEnd&)> ended) override {
    log.push_back("openApplication");
    this->ended = std::move(ended);
  }
  void requestClose() override { log.push_back("requestClose"); }
  void present() override { log.push_back("present"); }
  bool ownedWorkFinished() const override { return finished; }
  bool canMoveLibrary() const override { return movable; }

  // The run closes: `closed`, then a settle, as the host reports them.
  void close(bool workFinished) {
    finished = workFinished;
    callbacks.closed();
    settle();
  }
  void settle() {
    if (onSettled_)
      onSettled_();
  }

  const std::string appPath;
  const int port;
  const std::optional<std::uint64_t> startupBegan;
  BootstrapHostCallbacks callbacks;
  Log log;
  bool finished = false;
  bool movable = false;
  std::function<void(const ApplicationProcessEnd&)> ended;

private:
  std::function<void()> onSettled_;
};

class FakeMoveSession final : public BootstrapMoveSession {
public:
  explicit FakeMoveSession(SetupSingleLaunch launch) : launch(std::move(launch)) {}
  void setOnSettled(std::function<void()> onSettled) override { onSettled_ = std::move(onSettled); }
  bool ownedWorkFinished() const override { return finished; }
  bool ownedWorkUnproven() const override { return unproven; }
  void settle(bool workFinished, bool endUnproven = false) {
    finished = workFinished;
    unproven = endUnproven;
    if (onSettled_)
      onSettled_();
  }

  const SetupSingleLaunch launch;
  // A session that never started its helper has finished.
  bool finished = true;
  bool unproven = false;

private:
  std::function<void()> onSettled_;
};

class FakeMoveWindow final : public BootstrapMoveWindow {
public:
  explicit FakeMoveWindow(std::function<void(bool)> onEnd) : onEnd_(std::move(onEnd)) {}
  void bringForward() override { log.push_back("bringForward"); }
  // Closing reports the permission recorded so far, as the real window does.
  void closeMove() override {
    log.push_back("closeMove");
    end(reopen);
  }
  // The window ends by its own controls.
  void end(bool mayReopen) {
    if (auto onEnd = std::exchange(onEnd_, nullptr))
      onEnd(mayReopen);
  }

  Log log;
  bool reopen = false;

private:
  std::function<void(bool)> onEnd_;
};

// What the fresh host of the fixture's hand-over receives.
ReleaseApplicationCommand applicationCommand() {
  SetupSingleLaunch launch(Url::fileWithPath("/srv/Tallowbrook.app"), Url::fileWithPath("/srv/h"),
                           Url::fileWithPath("/srv/t"), Url::fileWithPath("/srv/c"),
                           std::string(StartupProfileFixture::defaultsSHA256));
  auto command = ReleaseApplicationCommand::make(launch, StartupProfileFixture::profile(),
                                                 ReleaseBuildConfiguration::port);
  if (!command)
    throw std::logic_error("the fixture's command does not validate");
  return *command;
}

struct Harness {
  // Makes the bootstrap; a port outside the allowed range fails the preparation.
  void make(int port = ReleaseBuildConfiguration::port) {
    const SealedBundle& bundle = SealedBundle::shared();
    auto made = ReleaseBootstrap::make(
        {
            .dispatch = loop,
            .toolkit = toolkit,
            .identity = bundle.identity(),
            .system = bundle.system(),
            .makeHost = [this](const BootstrapHostStart& start, BootstrapHostCallbacks callbacks)
                -> std::expected<std::shared_ptr<BootstrapHost>, ReleaseStartupError> {
              events.push_back("make host");
              if (hostFactory)
                return hostFactory(start, std::move(callbacks));
              if (refuseHost)
                return std::unexpected(ReleaseStartupError::invalid);
              hosts.push_back(std::make_shared<FakeHost>(start, std::move(callbacks)));
              return hosts.back();
            },
            .makeMove =
                [this](SetupSingleLaunch launch, const LibraryMoveCopy& copy,
                       std::function<void(bool)> onEnd) {
                  events.push_back("make move: " + copy["title"]);
                  sessions.push_back(std::make_shared<FakeMoveSession>(std::move(launch)));
                  windows.push_back(std::make_shared<FakeMoveWindow>(std::move(onEnd)));
                  return BootstrapMove{sessions.back(), windows.back()};
                },
        },
        ReleaseBuildConfiguration::setupCopy(), port,
        {
            .applicationEnded =
                [this](const ApplicationProcessEnd& end) {
                  events.push_back("applicationEnded " + decimalText(end.status()));
                },
            .closed = [this] { events.push_back("closed"); },
            .requestQuit = [this] { events.push_back("requestQuit"); },
        });
    if (!made)
      throw std::logic_error("the built-in texts do not validate");
    bootstrap = *made;
    bootstrap->setOnSettled([this] { ++settles; });
  }

  // Begun and run until the first host is installed.
  void start() {
    make();
    bootstrap->begin();
    loop.runUntilIdle();
    expectPhase(Phase::running);
  }

  // Running, with a move requested while the host's work still runs.
  void stopForMove() {
    start();
    host().movable = true;
    bootstrap->requestMoveLibrary();
    expectPhase(Phase::stoppingForMove);
  }

  // The move window open on a session that has not started its helper.
  void startMove() {
    stopForMove();
    host().close(true);
    expectPhase(Phase::moving);
  }

  // Blocked after a preparation that failed.
  void blockAtStart() {
    make(1023);
    bootstrap->begin();
    loop.runUntilIdle();
    expectPhase(Phase::blocked);
  }

  void expectPhase(Phase phase) const {
    if (bootstrap->phase() != phase)
      throw std::logic_error("the bootstrap is in phase " +
                             std::string(ReleaseBootstrap::rawValue(bootstrap->phase())));
  }

  FakeHost& host() { return *hosts.back(); }
  Log hostLog() const { return hosts.empty() ? Log{} : hosts.back()->log; }
  std::shared_ptr<HeadlessWindow> windowOfWidth(double width) const {
    for (auto& window : headless.windows())
      if (window->contentSize().width == width)
        return window;
    return nullptr;
  }
  std::shared_ptr<HeadlessWindow> progressWindow() const {
    return windowOfWidth(FirstRunProgress::contentSize.width);
  }
  std::shared_ptr<HeadlessWindow> noticeWindow() const {
    return windowOfWidth(FirstRunNotice::contentSize.width);
  }
  static int count(const Log& log, const std::string& entry) {
    return static_cast<int>(std::ranges::count(log, entry));
  }

  ManualLoop loop;
  OrderedToolkit toolkit;
  HeadlessToolkit& headless = toolkit.headless;
  Log& shown = toolkit.log;
  Log events;
  std::vector<std::shared_ptr<FakeHost>> hosts;
  std::vector<std::shared_ptr<FakeMoveSession>> sessions;
  std::vector<std::shared_ptr<FakeMoveWindow>> windows;
  bool refuseHost = false;
  // Makes the hosts in place of the fake when set.
  BootstrapHostFactory hostFactory;
  int settles = 0;
  std::shared_ptr<ReleaseBootstrap> bootstrap;
};

using Reach = std::function<void(Harness&)>;

TEST(ReleaseBootstrap, ABuiltInTableThatDoesNotValidateRefusesTheBootstrap) {
  ManualLoop loop;
  HeadlessToolkit toolkit;
  CopyValues texts = ReleaseBuildConfiguration::setupCopy();
  texts.erase("move_library");
  auto made = ReleaseBootstrap::make({loop, toolkit, SealedBundle::shared().identity(),
                                      SealedBundle::shared().system(), nullptr, nullptr},
                                     texts, ReleaseBuildConfiguration::port, {});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), SetupFailure::location);
}

TEST(ReleaseBootstrap, StartsTheFirstHostWithTheVerifiedBundleAndTheStartTime) {
  Harness h;
  h.make();
  h.loop.advance(ManualLoop::milliseconds(250));
  h.bootstrap->begin();
  // The progress window is up, and the preparation waits for the next turn.
  auto progress = h.progressWindow();
  ASSERT_NE(progress, nullptr);
  EXPECT_TRUE(progress->isVisible());
  EXPECT_EQ(progress->log(), (Log{"show", "makeKeyAndOrderFront"}));
  EXPECT_EQ(h.bootstrap->phase(), Phase::preparing);
  EXPECT_TRUE(h.hosts.empty());

  h.loop.runUntilIdle();
  ASSERT_EQ(h.hosts.size(), 1u);
  EXPECT_EQ(h.host().appPath, SealedBundle::shared().app());
  EXPECT_EQ(h.host().port, ReleaseBuildConfiguration::port);
  EXPECT_EQ(h.host().startupBegan, ManualLoop::startNanoseconds + 250'000'000u);
  EXPECT_EQ(h.host().log, Log{"begin"});
  EXPECT_EQ(h.bootstrap->phase(), Phase::running);
  EXPECT_FALSE(progress->isVisible());
  EXPECT_EQ(h.noticeWindow(), nullptr);
  // The hand-back settles once.
  EXPECT_EQ(h.settles, 1);
}

TEST(ReleaseBootstrap, BeginTwiceStartsOnePreparationAndShowsOneProgressWindow) {
  Harness h;
  h.make();
  h.bootstrap->begin();
  h.bootstrap->begin();
  h.loop.runUntilIdle();
  h.bootstrap->begin();
  h.loop.runUntilIdle();
  EXPECT_EQ(h.events, Log{"make host"});
  EXPECT_EQ(h.shown, (Log{"420 show", "420 orderOut"}));
  EXPECT_EQ(h.host().log, Log{"begin"});
}

TEST(ReleaseBootstrap, AFailedStartShowsTheNoticeBeforeTheProgressWindowGoes) {
  struct Case {
    const char* name;
    int port;
    bool refuseHost;
    Log events;
  } const cases[] = {
      {"the preparation fails", 1023, false, {}},
      {"the first host cannot be made", ReleaseBuildConfiguration::port, true, {"make host"}},
  };
  const CopyValues& texts = ReleaseBuildConfiguration::setupCopy();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.refuseHost = c.refuseHost;
    h.make(c.port);
    h.bootstrap->begin();
    h.loop.runUntilIdle();
    EXPECT_EQ(h.bootstrap->phase(), Phase::blocked);
    EXPECT_EQ(h.events, c.events);
    EXPECT_EQ(h.shown, (Log{"420 show", "520 show", "420 orderOut"}));
    EXPECT_EQ(h.settles, 1);
    auto notice = h.noticeWindow();
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->title(), texts.at("title"));
    // The same words whatever failed, and no support reference.
    ASSERT_EQ(notice->labels().size(), 1u);
    EXPECT_EQ(notice->labels()[0]->text(), texts.at("application_unavailable"));
    // Nothing runs any more: a quit may end the program at once.
    EXPECT_TRUE(h.bootstrap->ownedWorkFinished());
    EXPECT_FALSE(h.bootstrap->canMoveLibrary());

    notice->orderOut();
    h.bootstrap->present();
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->log().back(), "makeKeyAndOrderFront");

    // Closing the notice finishes the run.
    HeadlessButton* close = notice->findButton(texts.at("close"));
    ASSERT_NE(close, nullptr);
    EXPECT_TRUE(close->click());
    EXPECT_EQ(h.bootstrap->phase(), Phase::closed);
    EXPECT_FALSE(notice->isVisible());
    EXPECT_EQ(Harness::count(h.events, "closed"), 1);
    EXPECT_EQ(h.settles, 2);
  }
}

TEST(ReleaseBootstrap, RequestCloseInEveryPhase) {
  struct Case {
    const char* name;
    Reach reach;
    Phase before;
    Phase after;
    // What the host, if there is one, was asked once the close was requested.
    Log hostLog;
    bool closedReported;
    bool moveWindowClosed;
  };
  const Case cases[] = {
      {"idle", [](Harness& h) { h.make(); }, Phase::idle, Phase::closed, {}, true, false},
      {"preparing",
       [](Harness& h) {
         h.make();
         h.bootstrap->begin();
       },
       Phase::preparing,
       Phase::closed,
       {},
       true,
       false},
      {"running",
       [](Harness& h) { h.start(); },
       Phase::running,
       Phase::running,
       {"begin", "requestClose"},
       false,
       false},
      {"stopping for a move",
       [](Harness& h) { h.stopForMove(); },
       Phase::stoppingForMove,
       Phase::closed,
       {"begin", "requestClose", "requestClose"},
       true,
       false},
      {"moving",
       [](Harness& h) { h.startMove(); },
       Phase::moving,
       Phase::closed,
       {"begin", "requestClose"},
       true,
       true},
      {"blocked",
       [](Harness& h) { h.blockAtStart(); },
       Phase::blocked,
       Phase::closed,
       {},
       true,
       false},
      {"closed, with a host",
       [](Harness& h) {
         h.start();
         h.host().close(false);
       },
       Phase::closed,
       Phase::closed,
       {"begin", "requestClose"},
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.reach(h);
    ASSERT_EQ(h.bootstrap->phase(), c.before);
    h.bootstrap->requestClose();
    EXPECT_EQ(h.bootstrap->phase(), c.after);
    EXPECT_EQ(h.hostLog(), c.hostLog);
    EXPECT_EQ(Harness::count(h.events, "closed"), c.closedReported ? 1 : 0);
    EXPECT_EQ(!h.windows.empty() && h.windows.back()->log.back() == "closeMove",
              c.moveWindowClosed);
    EXPECT_FALSE(h.bootstrap->canMoveLibrary());
    // The bootstrap's own windows are gone once it has finished.
    if (c.after == Phase::closed) {
      for (auto& window : h.headless.windows())
        EXPECT_FALSE(window->isVisible());
    }

    // Nothing new starts afterwards, even once the host has ended its run: no host, no notice,
    // no move.
    const std::size_t hosts = h.hosts.size();
    h.loop.runUntilIdle();
    if (!h.hosts.empty())
      h.host().close(true);
    EXPECT_EQ(h.hosts.size(), hosts);
    EXPECT_EQ(Harness::count(h.shown, "520 show"), c.before == Phase::blocked ? 1 : 0);
    EXPECT_EQ(Harness::count(h.events, "make move: Text for title"),
              c.before == Phase::moving ? 1 : 0);
    EXPECT_EQ(h.bootstrap->phase(), Phase::closed);

    // A later close only asks the host again.
    const std::size_t asked = h.hostLog().size();
    h.bootstrap->requestClose();
    EXPECT_EQ(Harness::count(h.events, "closed"), 1);
    EXPECT_EQ(h.hostLog().size(), h.hosts.empty() ? 0 : asked + 1);
  }
}

TEST(ReleaseBootstrap, OwnedWorkFinishedByPhasePreparationHostAndMove) {
  struct Case {
    const char* name;
    Reach reach;
    Phase phase;
    bool finished;
  };
  const Case cases[] = {
      {"idle", [](Harness& h) { h.make(); }, Phase::idle, true},
      {"preparing, the run not queued yet",
       [](Harness& h) {
         h.make();
         h.bootstrap->begin();
       },
       Phase::preparing, false},
      {"preparing, the run queued",
       [](Harness& h) {
         h.make();
         h.bootstrap->begin();
         h.loop.runOne();
       },
       Phase::preparing, false},
      {"closed before the run was queued",
       [](Harness& h) {
         h.make();
         h.bootstrap->begin();
         h.bootstrap->requestClose();
       },
       Phase::closed, true},
      {"closed while the run is queued",
       [](Harness& h) {
         h.make();
         h.bootstrap->begin();
         h.loop.runOne();
         h.bootstrap->requestClose();
       },
       Phase::closed, false},
      {"running, the host working", [](Harness& h) { h.start(); }, Phase::running, false},
      {"running, the host finished",
       [](Harness& h) {
         h.start();
         h.host().finished = true;
       },
       Phase::running, true},
      {"stopping for a move, the host working", [](Harness& h) { h.stopForMove(); },
       Phase::stoppingForMove, false},
      {"moving, the helper not started", [](Harness& h) { h.startMove(); }, Phase::moving, true},
      {"moving, the helper working",
       [](Harness& h) {
         h.startMove();
         h.sessions.back()->finished = false;
       },
       Phase::moving, false},
      {"closed during the move, the helper working",
       [](Harness& h) {
         h.startMove();
         h.sessions.back()->finished = false;
         h.bootstrap->requestClose();
       },
       Phase::closed, false},
      {"closed during the move, the helper proven gone",
       [](Harness& h) {
         h.startMove();
         h.sessions.back()->finished = false;
         h.bootstrap->requestClose();
         h.sessions.back()->settle(true);
       },
       Phase::closed, true},
      {"a fresh host after the move, working",
       [](Harness& h) {
         h.startMove();
         h.windows.back()->end(true);
       },
       Phase::running, false},
      {"a fresh host after the move, finished",
       [](Harness& h) {
         h.startMove();
         h.windows.back()->end(true);
         h.host().finished = true;
       },
       Phase::running, true},
      {"blocked", [](Harness& h) { h.blockAtStart(); }, Phase::blocked, true},
      {"closed, the host working",
       [](Harness& h) {
         h.start();
         h.host().close(false);
       },
       Phase::closed, false},
      {"closed, the host finished",
       [](Harness& h) {
         h.start();
         h.host().close(true);
       },
       Phase::closed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.reach(h);
    EXPECT_EQ(h.bootstrap->phase(), c.phase) << ReleaseBootstrap::rawValue(h.bootstrap->phase());
    EXPECT_EQ(h.bootstrap->ownedWorkFinished(), c.finished);
  }
}

TEST(ReleaseBootstrap, AClosedPreparationStartsNothingAndIsWaitedFor) {
  Harness h;
  h.make();
  h.bootstrap->begin();
  // The run is queued on the bootstrap's queue; the user closes the progress window.
  ASSERT_TRUE(h.loop.runOne());
  auto progress = h.progressWindow();
  ASSERT_TRUE(progress->pressCloseBox());
  EXPECT_EQ(h.bootstrap->phase(), Phase::closed);
  EXPECT_FALSE(progress->isVisible());
  EXPECT_EQ(h.events, Log{"closed"});
  EXPECT_EQ(h.settles, 1);
  EXPECT_FALSE(h.bootstrap->ownedWorkFinished());

  // The run stops at its next check and comes back: dropped, with one more settle.
  h.loop.runUntilIdle();
  EXPECT_TRUE(h.bootstrap->ownedWorkFinished());
  EXPECT_EQ(h.settles, 2);
  EXPECT_EQ(h.events, Log{"closed"});
  EXPECT_EQ(Harness::count(h.shown, "420 show"), 1);
  EXPECT_EQ(Harness::count(h.shown, "520 show"), 0);
}

TEST(ReleaseBootstrap, TheHostsCallbacks) {
  Harness h;
  h.start();
  // The user closes the application window: the program is asked to quit.
  h.host().callbacks.requestQuit();
  EXPECT_EQ(h.events, (Log{"make host", "requestQuit"}));

  // The hand-over opens the application; its end reaches the program.
  h.host().callbacks.applicationRequested(applicationCommand());
  EXPECT_EQ(h.host().log, (Log{"begin", "openApplication"}));
  ASSERT_TRUE(h.host().ended);
  h.host().ended(ApplicationProcessEnd::exited(0));
  EXPECT_EQ(h.events.back(), "applicationEnded 0");

  h.host().movable = true;
  EXPECT_TRUE(h.bootstrap->canMoveLibrary());
  h.bootstrap->present();
  EXPECT_EQ(h.host().log.back(), "present");

  // Once a close was asked for, the window's close no longer asks again.
  h.bootstrap->requestClose();
  EXPECT_FALSE(h.bootstrap->canMoveLibrary());
  h.host().callbacks.requestQuit();
  EXPECT_EQ(Harness::count(h.events, "requestQuit"), 1);

  // The host's close is the run's final close: reported, then settled; the host's own settle
  // that follows reaches the program too.
  const int settles = h.settles;
  h.host().callbacks.closed();
  EXPECT_EQ(h.bootstrap->phase(), Phase::closed);
  EXPECT_EQ(h.events.back(), "closed");
  EXPECT_EQ(h.settles, settles + 1);
  h.host().settle();
  EXPECT_EQ(h.settles, settles + 2);
  // A hand-over that comes late opens nothing.
  h.host().callbacks.applicationRequested(applicationCommand());
  EXPECT_EQ(Harness::count(h.host().log, "openApplication"), 1);
  // Closed, the host still shows what it shows while it closes.
  h.bootstrap->present();
  EXPECT_EQ(h.host().log.back(), "present");
}

TEST(ReleaseBootstrap, TheMoveStartsOnlyOnceTheHostsWorkHasEnded) {
  Harness h;
  h.start();
  EXPECT_FALSE(h.bootstrap->canMoveLibrary());
  // Not while the host does not allow it.
  h.bootstrap->requestMoveLibrary();
  EXPECT_EQ(h.bootstrap->phase(), Phase::running);
  EXPECT_EQ(h.host().log, Log{"begin"});

  h.host().movable = true;
  h.bootstrap->requestMoveLibrary();
  EXPECT_EQ(h.bootstrap->phase(), Phase::stoppingForMove);
  EXPECT_EQ(h.host().log, (Log{"begin", "requestClose"}));
  EXPECT_FALSE(h.bootstrap->canMoveLibrary());
  // A hand-over while stopping opens nothing; the window's close asks nothing.
  h.host().callbacks.applicationRequested(applicationCommand());
  h.host().callbacks.requestQuit();
  EXPECT_EQ(h.host().log, (Log{"begin", "requestClose"}));

  // The host reports its close while the server still stops, then settles with it still running.
  h.host().close(false);
  h.host().settle();
  EXPECT_EQ(h.bootstrap->phase(), Phase::stoppingForMove);
  EXPECT_TRUE(h.sessions.empty());
  EXPECT_EQ(Harness::count(h.events, "closed"), 0);
  h.bootstrap->present();
  EXPECT_EQ(h.host().log.back(), "present");

  // The server has ended: the next settle starts the move.
  const int settles = h.settles;
  h.host().finished = true;
  h.host().settle();
  EXPECT_EQ(h.bootstrap->phase(), Phase::moving);
  EXPECT_EQ(h.settles, settles + 1);
  ASSERT_EQ(h.sessions.size(), 1u);
  const SetupSingleLaunch& launch = h.sessions.back()->launch;
  EXPECT_EQ(launch.app().path(), SealedBundle::shared().app());
  EXPECT_EQ(launch.home().path(), SealedBundle::shared().product() + "/RuntimeHome");
  EXPECT_EQ(launch.temporary().path(), SealedBundle::shared().userTemporary() + "/Tallowbrook");
  EXPECT_EQ(launch.control().path(), SealedBundle::shared().product() + "/Control");
  EXPECT_EQ(launch.defaultsSHA256(), ReleaseFiles::sha256(SealedBundle::criteria));
  EXPECT_TRUE(launch.valid());
  EXPECT_EQ(h.events.back(), "make move: Text for title");
  EXPECT_EQ(h.windows.back()->log, Log{"bringForward"});
  EXPECT_FALSE(h.bootstrap->canMoveLibrary());
  h.bootstrap->present();
  EXPECT_EQ(h.windows.back()->log, (Log{"bringForward", "bringForward"}));

  // The session's settles reach the program.
  h.sessions.back()->settle(false);
  EXPECT_EQ(h.settles, settles + 2);
  EXPECT_FALSE(h.bootstrap->ownedWorkFinished());
}

TEST(ReleaseBootstrap, AQuitWhileStoppingForTheMoveMeansNoMove) {
  Harness h;
  h.stopForMove();
  h.bootstrap->requestClose();
  EXPECT_EQ(h.bootstrap->phase(), Phase::closed);
  EXPECT_EQ(h.host().log, (Log{"begin", "requestClose", "requestClose"}));
  h.host().close(true);
  h.host().settle();
  EXPECT_TRUE(h.sessions.empty());
  EXPECT_EQ(Harness::count(h.events, "closed"), 1);
  EXPECT_TRUE(h.bootstrap->ownedWorkFinished());
}

TEST(ReleaseBootstrap, AfterTheMove) {
  struct Case {
    const char* name;
    bool reopen;
    bool sessionFinished;
    bool refuseHost;
    // A fresh host was installed and begun.
    bool freshHost;
  } const cases[] = {
      {"moved, may reopen", true, true, false, true},
      {"the window ends without permission to reopen", false, true, false, false},
      {"the session's helper is not proven gone", true, false, false, false},
      {"the fresh host cannot be made", true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.startMove();
    h.sessions.back()->finished = c.sessionFinished;
    h.refuseHost = c.refuseHost;
    const int settles = h.settles;
    h.windows.back()->end(c.reopen);
    EXPECT_EQ(h.bootstrap->phase(), c.freshHost ? Phase::running : Phase::closed);
    EXPECT_EQ(h.hosts.size(), c.freshHost ? 2u : 1u);
    EXPECT_EQ(Harness::count(h.events, "closed"), c.freshHost ? 0 : 1);
    EXPECT_EQ(h.settles, c.freshHost ? settles : settles + 1);
    if (!c.freshHost)
      continue;
    // The fresh host starts as at launch, without a start time, and is the one now asked.
    EXPECT_EQ(h.host().log, Log{"begin"});
    EXPECT_EQ(h.host().startupBegan, std::nullopt);
    EXPECT_EQ(h.host().appPath, SealedBundle::shared().app());
    h.bootstrap->present();
    EXPECT_EQ(h.host().log.back(), "present");
    EXPECT_EQ(h.hosts.front()->log, (Log{"begin", "requestClose"}));
    // A second move runs a new session.
    h.host().movable = true;
    h.bootstrap->requestMoveLibrary();
    h.host().close(true);
    EXPECT_EQ(h.bootstrap->phase(), Phase::moving);
    EXPECT_EQ(h.sessions.size(), 2u);
  }
}

TEST(ReleaseBootstrap, AQuitDuringTheMoveClosesItsWindowAndWaitsForItsHelper) {
  Harness h;
  h.startMove();
  h.sessions.back()->finished = false;
  h.windows.back()->reopen = true;
  h.bootstrap->requestClose();
  // The window's end finishes the run; no fresh host starts after a close.
  EXPECT_EQ(h.windows.back()->log, (Log{"bringForward", "closeMove"}));
  EXPECT_EQ(h.bootstrap->phase(), Phase::closed);
  EXPECT_EQ(h.hosts.size(), 1u);
  EXPECT_EQ(Harness::count(h.events, "closed"), 1);
  EXPECT_FALSE(h.bootstrap->ownedWorkFinished());
  const int settles = h.settles;
  h.sessions.back()->settle(true);
  EXPECT_EQ(h.settles, settles + 1);
  EXPECT_TRUE(h.bootstrap->ownedWorkFinished());
}

// The run closes while the move helper is still ending, by a quit or by a move window that ends
// without leave to reopen: nothing else is on screen then, so the closing window shows the wait,
// hides once the helper is proven gone, and otherwise stays with the attention text.
TEST(ReleaseBootstrap, ARunClosedWhileTheMoveHelperEndsShowsTheClosingWindow) {
  const SetupCopy copy = *SetupCopy::make(ReleaseBuildConfiguration::setupCopy());
  for (const bool byQuit : {true, false}) {
    for (const bool proven : {true, false}) {
      SCOPED_TRACE(std::string(byQuit ? "a quit" : "the move window ended") +
                   (proven ? ", helper proven gone" : ", helper not proven gone"));
      Harness h;
      h.startMove();
      h.sessions.back()->finished = false;
      if (byQuit)
        h.bootstrap->requestClose();
      else
        h.windows.back()->end(false);
      EXPECT_EQ(h.bootstrap->phase(), Phase::closed);
      auto closing = h.windowOfWidth(ReleaseApplicationClosing::contentSize.width);
      ASSERT_NE(closing, nullptr);
      EXPECT_TRUE(closing->isVisible());
      EXPECT_NE(closing->findLabel(copy["closing"]), nullptr);

      h.sessions.back()->settle(proven, !proven);
      EXPECT_EQ(closing->isVisible(), !proven);
      EXPECT_EQ(closing->findLabel(copy["closing_unproven"]) != nullptr, !proven);
      EXPECT_EQ(h.bootstrap->ownedWorkFinished(), proven);

      // A second launch brings it back while the helper's end is unproven.
      closing->pressEscape();
      h.bootstrap->present();
      EXPECT_EQ(closing->isVisible(), !proven);
      EXPECT_TRUE(h.hostLog().empty() || h.hostLog().back() != "present");
    }
  }
}

TEST(ReleaseBootstrap, PresentBringsTheCurrentWindowForward) {
  Harness h;
  h.make();
  h.bootstrap->present();
  EXPECT_TRUE(h.headless.windows().empty());

  h.bootstrap->begin();
  auto progress = h.progressWindow();
  progress->orderOut();
  h.bootstrap->present();
  EXPECT_TRUE(progress->isVisible());
  EXPECT_EQ(progress->log(), (Log{"show", "makeKeyAndOrderFront", "orderOut", "deminiaturize",
                                  "show", "makeKeyAndOrderFront"}));
  EXPECT_EQ(h.headless.windows().size(), 1u);
}

// The program's move on the headless toolkit: the move window, and a session that has not started
// its helper, which counts as finished.
TEST(ReleaseBootstrap, TheProgramsMoveIsTheMoveWindowOnItsSession) {
  ManualLoop loop;
  HeadlessToolkit toolkit;
  const SealedBundle& bundle = SealedBundle::shared();
  SetupSingleLaunch launch(Url::fileWithPath(bundle.app()), Url::fileWithPath("/srv/h"),
                           Url::fileWithPath("/srv/t"), Url::fileWithPath("/srv/c"),
                           std::string(StartupProfileFixture::defaultsSHA256));
  std::vector<bool> ends;
  BootstrapMove move = libraryMove(loop, toolkit)(launch, libraryMoveTexts(),
                                                  [&ends](bool reopen) { ends.push_back(reopen); });
  ASSERT_EQ(toolkit.windows().size(), 1u);
  auto window = toolkit.lastWindow();
  EXPECT_FALSE(window->isVisible());
  move.window->bringForward();
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->title(), "Move Library");
  EXPECT_EQ(window->log(), (Log{"deminiaturize", "show", "makeKeyAndOrderFront"}));
  EXPECT_TRUE(move.session->ownedWorkFinished());

  move.window->closeMove();
  move.window->closeMove();
  EXPECT_EQ(ends, std::vector<bool>{false});
  EXPECT_FALSE(window->isVisible());
  loop.runUntilIdle();
  EXPECT_TRUE(move.session->ownedWorkFinished());
}

// The program's startup host under the bootstrap, on fakes of what the host makes: the hand-over
// opens the application, a move closes it behind the closing window and waits for the server's
// end, and the fresh host after the move starts routing again with no start time.
TEST(ReleaseBootstrap, DrivesTheProgramsStartupHost) {
  Harness h;
  auto parts = std::make_shared<FakeStartupHostParts>();
  h.hostFactory = startupHosts(parts);
  h.loop.advance(ManualLoop::milliseconds(40));
  h.start();
  EXPECT_EQ(parts->log,
            (HostLog{"coordinator.make", "coordinator.setOnSettled", "coordinator.begin"}));

  parts->coordinator->handOver();
  ASSERT_NE(parts->server, nullptr);
  parts->server->ready(ReleaseBuildConfiguration::port);
  ASSERT_NE(parts->window, nullptr);
  EXPECT_EQ(parts->window->startupBegan, ManualLoop::startNanoseconds + 40'000'000u);
  EXPECT_FALSE(h.bootstrap->canMoveLibrary());
  parts->window->shown();
  EXPECT_TRUE(h.bootstrap->canMoveLibrary());
  EXPECT_FALSE(h.bootstrap->ownedWorkFinished());

  // The move closes the application and waits for the server to end.
  h.bootstrap->requestMoveLibrary();
  EXPECT_EQ(h.bootstrap->phase(), Phase::stoppingForMove);
  EXPECT_EQ(Harness::count(parts->log, "server.stop"), 1);
  EXPECT_TRUE(h.sessions.empty());
  h.bootstrap->present();
  EXPECT_EQ(parts->log.back(), "closing.present");

  parts->server->end(ApplicationProcessEnd::exited(0));
  EXPECT_EQ(Harness::count(h.events, "applicationEnded 0"), 1);
  EXPECT_EQ(h.events.back(), "make move: Text for title");
  EXPECT_EQ(h.bootstrap->phase(), Phase::moving);

  // Moved: a fresh host routes again, and its window gets no start time.
  h.windows.back()->end(true);
  EXPECT_EQ(h.bootstrap->phase(), Phase::running);
  EXPECT_EQ(parts->log.back(), "coordinator.begin");
  parts->coordinator->handOver();
  parts->server->ready(ReleaseBuildConfiguration::port);
  ASSERT_NE(parts->window, nullptr);
  EXPECT_EQ(parts->window->startupBegan, std::nullopt);
  EXPECT_EQ(parts->serversMade, 2);
}

} // namespace
} // namespace tb
