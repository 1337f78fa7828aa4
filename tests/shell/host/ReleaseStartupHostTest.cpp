/*
 * Drives ReleaseStartupHost against FakeStartupHostParts and checks, through one shared log, the
 * exact order in which the host makes and calls its coordinator, server, window and closing
 * window, and reports to its owner. The fixture makes a host in SetUp whose owner callbacks also
 * write to that log. The helpers handOver, open and showApplication move the host through routing,
 * the owner's open, the server's readiness and the window being shown. Tests take a mark of the
 * log size and compare only what follows it. Table-driven tests replace parts and host for each
 * row, so each row starts with an empty log.
 */
#include "shell/host/ReleaseStartupHost.h"

#include "platform/MainThread.h"
#include "shell/host/FakeStartupHostParts.h"
#include "shell/server/ServerTestSupport.h"
#include "support/ManualLoop.h"
#include "support/SealedBundle.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tb {
namespace {

using Kind = ApplicationProcessEnd::Kind;

constexpr int port = 5059;
// The default startupBegan for create(); the window should receive this same value only when no
// flow needed the user.
constexpr std::uint64_t startInstant = 7'000'000'000;

// The fourth argument is fixed, and it appears in the expected reference texts below as L120.
ApplicationFailureReference processReference(ApplicationLaunchFailure failure,
                                             std::uint64_t elapsed,
                                             std::optional<std::int32_t> status = std::nullopt) {
  return ApplicationFailureReference(failure, elapsed, status, 120);
}

class StartupHost : public ::testing::Test {
public:
  // Each test starts with a host that is made but not begun, so no coordinator exists yet.
  void SetUp() override { host = create(); }

  std::shared_ptr<ReleaseStartupHost>
  create(std::optional<std::uint64_t> startupBegan = startInstant) {
    // The owner callbacks write to the parts' log, so owner reports and part calls fall into one
    // sequence that tests compare whole.
    auto made = ReleaseStartupHost::make(
        parts, madeUpLaunch(), serverProfile(), port, startupBegan,
        [this](const ReleaseApplicationCommand& command) {
          log().push_back("owner.applicationRequested");
          // Keeps each launch identifier given to the owner, so a test can match it against
          // host->command().
          requestedLaunchIDs.push_back(command.launchID());
        },
        [this] { log().push_back("owner.closed"); },
        [this] { log().push_back("owner.requestQuit"); });
    EXPECT_TRUE(made.has_value());
    (*made)->setOnSettled([this] { log().push_back("owner.settled"); });
    return *made;
  }

  HostLog& log() { return parts->log; }
  // What the host did from `mark` on.
  HostLog since(std::size_t mark) const {
    // The mark must not be past the log's end. The log only grows within one parts object, so a
    // mark stays valid until parts is replaced.
    return HostLog(parts->log.begin() + static_cast<std::ptrdiff_t>(mark), parts->log.end());
  }
  std::size_t mark() const { return parts->log.size(); }

  // Routing answers "application".
  void handOver() {
    // Begins the host so the coordinator exists, then fires its onApplicationRequested callback as
    // routing would.
    host->begin();
    parts->coordinator->handOver();
  }
  // What the owner does after the hand-over; `name` tells the ended callbacks apart.
  void open(const std::string& name = "owner.ended") {
    // The name goes in front of each reported end, so a test can tell a refused open's callback
    // from an accepted one's.
    host->openApplication(
        [this, name](ApplicationProcessEnd end) { log().push_back(name + " " + describe(end)); });
  }
  void showApplication() {
    handOver();
    open();
    // Readiness has to come before shown, because the window is only made once the server answers.
    parts->server->ready(port);
    parts->window->shown();
  }
  std::size_t count(const std::string& entry) const {
    return static_cast<std::size_t>(std::count(parts->log.begin(), parts->log.end(), entry));
  }

  ManualLoop loop;
  // Shared with make, so the host gets the same fakes the test inspects. Looping tests assign a
  // fresh one before calling create().
  std::shared_ptr<FakeStartupHostParts> parts = std::make_shared<FakeStartupHostParts>();
  std::shared_ptr<ReleaseStartupHost> host;
  std::vector<std::string> requestedLaunchIDs;
};

// Each row breaks one input of the server command. make must fail with invalid before it touches
// any part or owner callback, so the fresh log stays empty and called stays false.
TEST_F(StartupHost, RefusedWithNothingMadeWhenTheServerCommandCannotBeBuilt) {
  struct Case {
    const char* name;
    std::int64_t port;
    std::string digest;
  };
  const std::string otherDigest(64, 'f');
  const std::vector<Case> cases = {
      {"port below 1024", 1023, std::string(StartupProfileFixture::defaultsSHA256)},
      {"port above 65535", 65536, std::string(StartupProfileFixture::defaultsSHA256)},
      {"reserved port", 6000, std::string(StartupProfileFixture::defaultsSHA256)},
      {"profile digest differs", port, otherDigest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh parts object for each row, not the fixture's, so the log checked holds only this
    // make's calls.
    auto fresh = std::make_shared<FakeStartupHostParts>();
    bool called = false;
    auto made = ReleaseStartupHost::make(
        fresh, madeUpLaunch(), serverProfile(c.digest), c.port, std::nullopt,
        [&](const ReleaseApplicationCommand&) { called = true; }, [&] { called = true; },
        [&] { called = true; });
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), ReleaseStartupError::invalid);
    EXPECT_TRUE(fresh->log.empty());
    EXPECT_FALSE(called);
  }
}

// A real sealed bundle is used instead of madeUpLaunch, so the coordinator's launch values are
// checked against what payload and roots actually prepared.
TEST_F(StartupHost, LaunchValuesComeFromTheVerifiedBundleAndDataDirectories) {
  auto bundle = SealedBundle::create();
  ASSERT_TRUE(bundle.has_value()) << bundle.error();
  std::optional<ReleasePayload> payload;
  std::optional<ReleaseRoots> roots;
  {
    SerialTaskScope preparationQueue;
    auto checked = ReleasePayload::current(bundle->identity(), bundle->system());
    ASSERT_TRUE(checked.has_value());
    payload = *checked;
    auto prepared = ReleaseRoots::prepare(*payload, bundle->system());
    ASSERT_TRUE(prepared.has_value());
    roots = *prepared;
  }
  auto made = ReleaseStartupHost::make(
      parts, *payload, *roots, port, std::nullopt, [](const ReleaseApplicationCommand&) {}, [] {},
      [] {});
  ASSERT_TRUE(made.has_value());
  (*made)->begin();
  // The launch can only be seen once begin has made the coordinator.
  ASSERT_TRUE(parts->coordinator && parts->coordinator->launch);
  const SetupSingleLaunch& launch = *parts->coordinator->launch;
  EXPECT_EQ(launch.app().pathBytes(), bundle->app());
  EXPECT_EQ(launch.home(), roots->home());
  EXPECT_EQ(launch.temporary(), roots->temporary());
  EXPECT_EQ(launch.control(), roots->control());
  EXPECT_EQ(launch.defaultsSHA256(), payload->profile().defaultsSHA256());
  EXPECT_TRUE(launch.valid());
  EXPECT_EQ((*made)->command().port(), port);
}

TEST_F(StartupHost, BeginsFirstRunWorkOnceWithTheSettleCallbackInPlaceFirst) {
  host->begin();
  host->begin();
  // The second begin adds nothing. setOnSettled comes before coordinator.begin, so the settle
  // callback is in place before the coordinator starts its work.
  EXPECT_EQ(log(), (HostLog{"coordinator.make", "coordinator.setOnSettled", "coordinator.begin"}));

  auto at = mark();
  // The coordinator's settle goes straight to the owner as owner.settled.
  parts->coordinator->settle();
  EXPECT_EQ(since(at), HostLog{"owner.settled"});
}

TEST_F(StartupHost, ACloseBeforeBeginReportsAtOnceAndStartsNothing) {
  // Before begin there is no coordinator, so the close is reported directly and the work counts as
  // finished. A later begin, close or present then does nothing.
  host->requestClose();
  EXPECT_EQ(log(), HostLog{"owner.closed"});
  EXPECT_TRUE(host->ownedWorkFinished());

  host->begin();
  host->requestClose();
  host->present();
  EXPECT_EQ(log(), HostLog{"owner.closed"});
}

TEST_F(StartupHost, HandsOverOnceAndNotAfterTheClose) {
  handOver();
  // A second routing answer after the first leads to no second request to the owner.
  parts->coordinator->handOver();
  EXPECT_EQ(count("owner.applicationRequested"), 1u);
  ASSERT_EQ(requestedLaunchIDs.size(), 1u);
  EXPECT_EQ(requestedLaunchIDs.front(), host->command().launchID());

  // A new host on the same parts; the coordinator member now refers to this host's coordinator.
  host = create();
  host->begin();
  parts->coordinator->finish(); // the progress window was closed while routing
  auto at = mark();
  // Once the coordinator has finished, a late hand-over is ignored and nothing at all is logged.
  parts->coordinator->handOver();
  EXPECT_EQ(since(at), HostLog{});
}

TEST_F(StartupHost, EachHostHasALaunchIdentifierOfItsOwn) {
  auto other = create();
  // 32 characters long, and different between two hosts made in the same run.
  EXPECT_EQ(host->command().launchID().size(), 32u);
  EXPECT_NE(host->command().launchID(), other->command().launchID());
}

// Each row reaches a state in which open must be ignored. serversBefore counts servers made by the
// row's own setup: 1 only where the first open was accepted.
TEST_F(StartupHost, OpenIsRefusedBeforeTheHandOverAfterTheCloseAndASecondTime) {
  struct Case {
    const char* name;
    std::function<void(StartupHost&)> before;
    int serversBefore;
  };
  const std::vector<Case> cases = {
      {"before the hand-over", [](StartupHost& t) { t.host->begin(); }, 0},
      {"after the close",
       [](StartupHost& t) {
         t.handOver();
         t.host->requestClose();
       },
       0},
      {"a second time",
       [](StartupHost& t) {
         t.handOver();
         t.open("first.ended");
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parts = std::make_shared<FakeStartupHostParts>();
    host = create();
    c.before(*this);
    auto at = mark();
    open("refused.ended");
    EXPECT_EQ(since(at), HostLog{});
    EXPECT_EQ(parts->serversMade, c.serversBefore);
    // When the setup made a server, it is driven to readiness and an end, so any callback the
    // refused open might have registered would fire. No entry may start with refused.ended.
    if (parts->server) {
      parts->server->ready(port);
      parts->server->end(ApplicationProcessEnd::exited(0));
    }
    for (const std::string& entry : parts->log)
      EXPECT_EQ(entry.rfind("refused.ended", 0), std::string::npos) << entry;
  }
}

// Rows vary whether create gets an instant and whether the coordinator needed interaction. Only
// the first row passes it on: startInstant with interaction false gives the window startInstant,
// and the other two rows give it nullopt.
TEST_F(StartupHost, TheWindowComesOnlyAfterReadinessAndGetsTheStartInstantOnlyWithoutInteraction) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> startupBegan;
    bool interaction;
    std::optional<std::uint64_t> windowGets;
  };
  const std::vector<Case> cases = {
      {"first host, no flow needed the user", startInstant, false, startInstant},
      {"first host after a setup flow", startInstant, true, std::nullopt},
      {"host after a move", std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parts = std::make_shared<FakeStartupHostParts>();
    parts->coordinatorRequiresInteraction = c.interaction;
    host = create(c.startupBegan);
    handOver();
    open();
    // No window yet: open only makes and begins the server.
    EXPECT_EQ(parts->window, nullptr);
    EXPECT_FALSE(host->canMoveLibrary());
    parts->server->ready(port);
    ASSERT_NE(parts->window, nullptr);
    EXPECT_EQ(parts->window->url, "http://127.0.0.1:5059/");
    EXPECT_EQ(parts->window->startupBegan, c.windowGets);
    // window.begin is the last entry, so the window is started last, after it is made.
    EXPECT_EQ(log().back(), "window.begin");
  }
}

// Each row is one way the shown page stops. canMoveLibrary has to turn false and stay false even
// when onVisible fires again later.
TEST_F(StartupHost, ALibraryMoveIsAllowedOnlyWhileThePageIsShownAndNothingStops) {
  struct Case {
    const char* name;
    std::function<void(StartupHost&)> after;
  };
  const std::vector<Case> cases = {
      {"the server ended",
       [](StartupHost& t) { t.parts->server->end(ApplicationProcessEnd::exited(0)); }},
      {"a display failure",
       [](StartupHost& t) {
         t.parts->window->onFailure(ApplicationFailureReference(
             ApplicationLaunchFailure::display(ApplicationDisplayFailure::webProcess()), 900));
       }},
      {"the close", [](StartupHost& t) { t.host->requestClose(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parts = std::make_shared<FakeStartupHostParts>();
    host = create();
    handOver();
    open();
    parts->server->ready(port);
    EXPECT_FALSE(host->canMoveLibrary());
    parts->window->shown();
    EXPECT_TRUE(host->canMoveLibrary());
    EXPECT_EQ(log().back(), "coordinator.applicationVisible");
    c.after(*this);
    EXPECT_FALSE(host->canMoveLibrary());
    // A late visible report does not bring it back.
    parts->window->onVisible();
    EXPECT_FALSE(host->canMoveLibrary());
  }
}

TEST_F(StartupHost, QuitAfterThePageShowedWaitsBehindTheClosingWindowForTheServersEnd) {
  // The close dismisses the window, opens the closing window and stops the server. owner.closed
  // and owner.settled come at once, but the work is not finished until the server ends.
  showApplication();
  auto at = mark();
  host->requestClose();
  EXPECT_EQ(since(at), (HostLog{"window.dismiss", "closing.make", "closing.begin", "server.stop",
                                "coordinator.applicationClosed", "owner.closed", "owner.settled"}));
  EXPECT_FALSE(host->ownedWorkFinished());
  EXPECT_FALSE(host->canMoveLibrary());

  // Asked again while closing: the closing window comes forward, nothing else.
  at = mark();
  host->requestClose();
  host->present();
  EXPECT_EQ(since(at), (HostLog{"closing.present", "closing.present"}));

  at = mark();
  // The server's end reaches the closing window first, then the owner's ended callback; only after
  // that does the host count its work as finished.
  parts->server->end(ApplicationProcessEnd::exited(0));
  EXPECT_EQ(since(at), (HostLog{"closing.serverEnded exited(0)", "window.dismiss",
                                "owner.ended exited(0)", "owner.settled"}));
  EXPECT_TRUE(host->ownedWorkFinished());
}

TEST_F(StartupHost, ADisplayFailureStopsTheServerAndItsExitStatusJoinsTheReference) {
  handOver();
  open();
  parts->server->ready(port);
  const ApplicationFailureReference failure(
      ApplicationLaunchFailure::display(ApplicationDisplayFailure::response(500)), 1234);
  auto at = mark();
  // The display failure stops the server at once and reports the reference without an exit status.
  parts->window->onFailure(failure);
  EXPECT_EQ(since(at), (HostLog{"server.stop",
                                "coordinator.applicationFailed TB-START-DISPLAY-HTTP500-M1234"}));

  at = mark();
  // The exit status arrives with the server's end, and the reference is reported again with -X1
  // added.
  parts->server->end(ApplicationProcessEnd::exited(1));
  EXPECT_EQ(since(at), (HostLog{"coordinator.applicationFailed TB-START-DISPLAY-HTTP500-M1234-X1",
                                "window.dismiss", "owner.ended exited(1)", "owner.settled"}));

  // Only the first display failure counts.
  at = mark();
  parts->window->onFailure(ApplicationFailureReference(
      ApplicationLaunchFailure::display(ApplicationDisplayFailure::deadline()), 20000));
  EXPECT_EQ(since(at), HostLog{});

  // The failed window is not on screen: the notice comes forward.
  at = mark();
  host->present();
  EXPECT_EQ(since(at), (HostLog{"window.present", "coordinator.present"}));

  // The user closes the notice: the close is reported, and the closing window learns the end
  // that came first and keeps the quit waiting.
  at = mark();
  parts->coordinator->finish();
  EXPECT_EQ(since(at), (HostLog{"window.dismiss", "closing.make", "closing.begin",
                                "closing.serverEnded exited(1)", "server.stop", "owner.closed"}));
  // Still not finished: exited(1) is not an end that allows it, as the table in
  // OwnedWorkIsFinishedOnly… shows.
  EXPECT_FALSE(host->ownedWorkFinished());
}

TEST_F(StartupHost, QuitWhileTheFailedStartNoticeShowsAndTheServerIsStillStopping) {
  handOver();
  open();
  parts->server->ready(port);
  parts->window->onFailure(ApplicationFailureReference(
      ApplicationLaunchFailure::display(ApplicationDisplayFailure::show()), 50));
  auto at = mark();
  // A quit while the failure notice shows takes the same path as a quit after a shown page:
  // applicationClosed rather than a second failure report.
  host->requestClose();
  EXPECT_EQ(since(at), (HostLog{"window.dismiss", "closing.make", "closing.begin", "server.stop",
                                "coordinator.applicationClosed", "owner.closed", "owner.settled"}));
  EXPECT_FALSE(host->ownedWorkFinished());

  at = mark();
  parts->server->end(ApplicationProcessEnd::exited(0));
  EXPECT_EQ(since(at), (HostLog{"closing.serverEnded exited(0)", "window.dismiss",
                                "owner.ended exited(0)", "owner.settled"}));
  EXPECT_TRUE(host->ownedWorkFinished());
}

TEST_F(StartupHost, AServerThatExitsByItselfIsAFailedStartAndItsCleanEndStillFinishesTheRun) {
  showApplication();
  // After the page showed, the server's own exit counts as a failed start and carries the server's
  // reference, even though the exit status is 0.
  parts->server->reference = processReference(ApplicationLaunchFailure::serverExited(), 4000, 0);
  auto at = mark();
  parts->server->end(ApplicationProcessEnd::exited(0));
  EXPECT_EQ(since(at), (HostLog{"coordinator.applicationFailed TB-START-EXIT-M4000-L120-X0",
                                "window.dismiss", "owner.ended exited(0)", "owner.settled"}));
  EXPECT_FALSE(host->canMoveLibrary());
  // Finishing waits for the coordinator's notice to close as well as for the server's end.
  EXPECT_FALSE(host->ownedWorkFinished());

  at = mark();
  parts->coordinator->finish();
  EXPECT_EQ(since(at), (HostLog{"window.dismiss", "closing.make", "closing.begin",
                                "closing.serverEnded exited(0)", "server.stop", "owner.closed"}));
  // Finished here, unlike the display failure above, because the end was exited(0).
  EXPECT_TRUE(host->ownedWorkFinished());
}

TEST_F(StartupHost, AFailedLaunchReachesTheNoticeWithoutAWindow) {
  handOver();
  open();
  parts->server->reference = processReference(ApplicationLaunchFailure::deadline(), 15000);
  auto at = mark();
  // A deadline answer without readiness goes straight to the coordinator, and no window is made.
  parts->server->answer(std::unexpected(ApplicationLaunchFailure::deadline()));
  EXPECT_EQ(since(at), HostLog{"coordinator.applicationFailed TB-START-DEADLINE-M15000-L120"});
  EXPECT_EQ(parts->window, nullptr);

  // The server's reference now records the exit status, so the end reports it again with -X-2
  // added.
  parts->server->reference = parts->server->reference->recordingExitStatus(-2);
  at = mark();
  parts->server->end(ApplicationProcessEnd::exited(-2));
  EXPECT_EQ(since(at), (HostLog{"coordinator.applicationFailed TB-START-DEADLINE-M15000-L120-X-2",
                                "owner.ended exited(-2)", "owner.settled"}));
}

TEST_F(StartupHost, AServerThatCannotBeMadeIsALaunchFailureWithNoEnd) {
  parts->refuseServer = true;
  handOver();
  auto at = mark();
  // A refused makeServer is reported as a launch failure at once. There is no server to wait for,
  // so no ended callback can ever fire.
  open();
  EXPECT_EQ(since(at),
            (HostLog{"server.make", "coordinator.applicationFailed TB-START-LAUNCH-M0"}));

  // Never started twice, and no server to wait for.
  open("again.ended");
  // Still one: the second open does not try again.
  EXPECT_EQ(parts->serversMade, 1);
  parts->coordinator->finish();
  EXPECT_EQ(log().back(), "owner.closed");
  EXPECT_TRUE(host->ownedWorkFinished());
  for (const std::string& entry : log())
    EXPECT_EQ(entry.find(".ended"), std::string::npos) << entry;
}

TEST_F(StartupHost, AWindowThatCannotBeMadeIsADisplayFailureWithoutNavigation) {
  parts->refuseWindow = true;
  handOver();
  open();
  auto at = mark();
  // A refused makeWindow after readiness stops the server and reports a display failure without
  // navigation.
  parts->server->ready(port);
  EXPECT_EQ(since(at), (HostLog{"window.make http://127.0.0.1:5059/", "server.stop",
                                "coordinator.applicationFailed TB-START-DISPLAY-NONAV-M0"}));
}

// Finished is expected only when all three hold. For example, exited(0), closed and coordinator
// finished gives true, and flipping any one of the three gives false. A running server, a nonzero
// exit, a signal and unproven never allow it.
TEST_F(StartupHost, OwnedWorkIsFinishedOnlyAfterTheCloseTheCoordinatorAndAnOrderlyServerEnd) {
  struct End {
    const char* name;
    bool started;
    std::optional<ApplicationProcessEnd> end;
    bool allowsQuit;
  };
  const std::vector<End> ends = {
      {"no server", false, std::nullopt, true},
      {"server still running", true, std::nullopt, false},
      {"exited(0)", true, ApplicationProcessEnd::exited(0), true},
      {"exited(1)", true, ApplicationProcessEnd::exited(1), false},
      {"exited(78)", true, ApplicationProcessEnd::exited(78), false},
      {"signal", true, ApplicationProcessEnd::exited(-9), false},
      {"notStarted", true, ApplicationProcessEnd::notStarted(), true},
      {"refusedBeforeAdmission", true, ApplicationProcessEnd::refusedBeforeAdmission(), true},
      {"unproven", true, ApplicationProcessEnd::unproven(), false},
  };
  for (const End& row : ends) {
    for (bool closeReported : {false, true}) {
      for (bool coordinatorFinished : {false, true}) {
        SCOPED_TRACE(std::string(row.name) + (closeReported ? ", closed" : ", open") +
                     (coordinatorFinished ? ", coordinator finished" : ", coordinator busy"));
        parts = std::make_shared<FakeStartupHostParts>();
        host = create();
        handOver();
        if (row.started) {
          open();
          parts->server->ready(port);
        }
        if (row.end)
          parts->server->end(*row.end);
        if (closeReported)
          host->requestClose();
        // Set after requestClose, so ownedWorkFinished has to read the helpers' state when it is
        // asked, not at the close.
        parts->coordinator->helpersGone = coordinatorFinished;
        EXPECT_EQ(host->ownedWorkFinished(),
                  closeReported && coordinatorFinished && row.allowsQuit);
      }
    }
  }
}

TEST_F(StartupHost, PresentBringsTheWindowOfTheCurrentStepForward) {
  // Before the hand-over, present goes to the coordinator. While the page loads, the window is
  // asked first and, not being on screen, the coordinator too. Once shown, only the window is
  // asked.
  host->begin();
  auto at = mark();
  host->present();
  EXPECT_EQ(since(at), HostLog{"coordinator.present"});

  parts->coordinator->handOver();
  open();
  parts->server->ready(port);
  at = mark(); // loading: not on screen yet, so the hand-over's progress window
  host->present();
  EXPECT_EQ(since(at), (HostLog{"window.present", "coordinator.present"}));

  parts->window->shown();
  at = mark();
  host->present();
  EXPECT_EQ(since(at), HostLog{"window.present"});
}

TEST_F(StartupHost, ClosingTheApplicationWindowAsksToQuitUntilTheCloseIsReported) {
  showApplication();
  // Copied so the same callback can be fired both before and after the host reports its close.
  auto onClose = parts->window->onClose;
  auto at = mark();
  onClose();
  // Until the close is reported, closing the application window only asks the owner to quit.
  EXPECT_EQ(since(at), HostLog{"owner.requestQuit"});

  host->requestClose();
  at = mark();
  onClose();
  EXPECT_EQ(since(at), HostLog{});
}

TEST_F(StartupHost, ACloseBeforeTheHandOverGoesThroughTheCoordinator) {
  host->begin();
  parts->coordinator->finishesOnRequest = false; // a flow window is open and closes later
  auto at = mark();
  host->requestClose();
  EXPECT_EQ(since(at), HostLog{"coordinator.requestClose"});
  EXPECT_FALSE(host->ownedWorkFinished());

  at = mark();
  parts->coordinator->finish();
  EXPECT_EQ(since(at), HostLog{"owner.closed"});
  EXPECT_TRUE(host->ownedWorkFinished());
  // The helpers' state is read on each query, so a helper no longer gone turns finished back to
  // false.
  parts->coordinator->helpersGone = false;
  EXPECT_FALSE(host->ownedWorkFinished());
}

// A close before the hand-over, by a quit or by the coordinator's own window, may leave first-run
// helpers still ending, or ended without proof: the program then keeps running, and the closing
// window shows it until they are proven gone, or for good with the attention text.
TEST_F(StartupHost, AClosedRunWaitingForFirstRunHelpersShowsTheClosingWindow) {
  struct Case {
    const char* name;
    bool byQuit;
    bool goneAtClose;
    bool unprovenAtClose;
    HostLog atClose;
    // The helpers' later end: proven gone or not; nothing when the close settled it.
    std::optional<bool> laterProven;
    HostLog later;
  };
  // In the last row the coordinator finishes by its own window with a helper already unproven. The
  // closing window learns this at once, so no later settle is awaited.
  const Case cases[] = {
      {"quit, helpers gone", true, true, false, HostLog{"coordinator.requestClose", "owner.closed"},
       std::nullopt, HostLog{}},
      {"quit, a helper still ending and then proven gone", true, false, false,
       HostLog{"coordinator.requestClose", "closing.make", "closing.begin", "owner.closed"}, true,
       HostLog{"closing.helpersEnded proven", "owner.settled"}},
      {"quit, a helper still ending and then not proven gone", true, false, false,
       HostLog{"coordinator.requestClose", "closing.make", "closing.begin", "owner.closed"}, false,
       HostLog{"closing.helpersEnded unproven", "owner.settled"}},
      {"the Opening window closed, a helper already unproven", false, false, true,
       HostLog{"closing.make", "closing.begin", "closing.helpersEnded unproven", "owner.closed"},
       std::nullopt, HostLog{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parts = std::make_shared<FakeStartupHostParts>();
    host = create();
    host->begin();
    parts->coordinator->helpersGone = c.goneAtClose;
    parts->coordinator->unproven = c.unprovenAtClose;
    auto at = mark();
    if (c.byQuit)
      host->requestClose();
    else
      parts->coordinator->finish();
    EXPECT_EQ(since(at), c.atClose);
    if (c.laterProven) {
      at = mark();
      // Both fields are set so that settle's query sees either gone or unproven, as laterProven
      // says.
      parts->coordinator->helpersGone = *c.laterProven;
      parts->coordinator->unproven = !*c.laterProven;
      parts->coordinator->settle();
      EXPECT_EQ(since(at), c.later);
    }
    // Finished follows the coordinator's helpersGone at the end, whichever way the close came.
    EXPECT_EQ(host->ownedWorkFinished(), parts->coordinator->helpersGone);

    // A second launch or a further quit brings the closing window forward, if there is one.
    at = mark();
    host->present();
    host->requestClose();
    const HostLog presented =
        parts->closing ? HostLog{"closing.present", "closing.present"} : HostLog{};
    EXPECT_EQ(since(at), presented);
  }
}

TEST_F(StartupHost, AReleasedHostStillForwardsTheServersEndAndShowsNoWindow) {
  handOver();
  open();
  auto server = parts->server;
  // With the host released, the owner's ended callback still receives the server's end, and
  // readiness makes no window.
  host.reset();
  auto at = mark();
  server->ready(port);
  server->end(ApplicationProcessEnd::unproven());
  EXPECT_EQ(since(at), HostLog{"owner.ended unproven"});
}

TEST_F(StartupHost, OperationsStopTheProgramOffTheMainThread) {
  auto offMain = [this](const std::function<void(ReleaseStartupHost&)>& call) {
    // The thread is joined at once, so the call and host captured by reference outlive it. Each
    // operation must abort with a message naming itself.
    std::thread([&] { call(*host); }).join();
  };
  EXPECT_DEATH(offMain([](ReleaseStartupHost& h) { h.begin(); }), "ReleaseStartupHost::begin");
  EXPECT_DEATH(offMain([](ReleaseStartupHost& h) { h.requestClose(); }),
               "ReleaseStartupHost::requestClose");
  EXPECT_DEATH(offMain([](ReleaseStartupHost& h) { (void)h.ownedWorkFinished(); }),
               "ReleaseStartupHost::ownedWorkFinished");
}

} // namespace
} // namespace tb
