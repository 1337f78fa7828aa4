// The first-run coordinator on fake services: routing answers in every context, the ends of the
// three flows, closing, presenting and the host's notifications in every phase, and stale
// callbacks.
#include "firstrun/FirstRunCoordinator.h"

#include "platform/MainThread.h"
#include "support/FirstRunCoordinatorRig.h"

#include <algorithm>
#include <array>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tb {
namespace {

using Rig = FirstRunCoordinatorRig;
using Phase = FirstRunCoordinator::Phase;
using Log = std::vector<std::string>;
using Conclusion = SetupSessionConclusion;

// Returns an owned string so the raw route value can be joined with other text in a SCOPED_TRACE
// message.
std::string routeName(FirstRunRoute route) {
  return std::string(FirstRunRoutes::rawValue(route));
}

// Returns an owned string so a phase can be compared with r.phase() and used in traces, which both
// work on std::string.
std::string phaseName(Phase phase) {
  return std::string(FirstRunCoordinator::rawValue(phase));
}

// Lists the ten phases for tests that must run in each of them; the host notification test walks
// this list and skips handoff and blocked.
constexpr Phase allPhases[] = {Phase::idle,         Phase::routing,         Phase::openingSetup,
                               Phase::setup,        Phase::openingRecovery, Phase::recovery,
                               Phase::moveRecovery, Phase::blocked,         Phase::handoff,
                               Phase::closed};

// The windows a coordinator shows once an answer took it to `outcome`.
Log windowsOf(const std::string& outcome) {
  // Maps an outcome string to the windows the rig should then show. For example "blocked busy"
  // drops the eight characters of "blocked " and gives {"notice busy"}; "closed" gives no windows,
  // and any other outcome, such as "routing" or "handoff", leaves only the progress window.
  if (outcome.starts_with("blocked "))
    return {"notice " + outcome.substr(8)};
  if (outcome == "moveRecovery")
    return {"move recovery"};
  if (outcome == "closed")
    return {};
  return {"progress"};
}

// Counts the host entries that begin with "settled ", which the coordinator adds each time one of
// its helpers or sessions settles; the setup test expects exactly two.
std::size_t settles(const Rig& r) {
  return static_cast<std::size_t>(std::ranges::count_if(
      r.host, [](const std::string& entry) { return entry.starts_with("settled "); }));
}

// Builds a launch failure reference in which only the elapsed value differs from call to call;
// tests compare references by their text() with what the notice shows.
ApplicationFailureReference reference(std::uint64_t elapsed) {
  return ApplicationFailureReference(ApplicationLaunchFailure::serverExited(), elapsed, 1, 812);
}

// --- Beginning
// ------------------------------------------------------------------------------------

TEST(FirstRunCoordinatorBegin, RoutesAfterTheProgressWindowIsUp) {
  // A fresh rig starts idle with no windows, so begin() is the first thing that changes state.
  Rig r;
  EXPECT_EQ(r.phase(), "idle");
  EXPECT_TRUE(r.windows().empty());
  // begin() moves to routing and shows the progress window at once, making it key, before the
  // routing helper is started.
  r.coordinator->begin();
  EXPECT_EQ(r.phase(), "routing");
  EXPECT_EQ(r.windows(), (Log{"progress"}));
  EXPECT_EQ(r.window("progress")->log(), (Log{"show", "makeKeyAndOrderFront"}));
  // The helper is started on a later turn of the main loop.
  EXPECT_EQ(r.services->log, (Log{"routing"}));
  // The routing session already exists in the services log, but its owner has not begun; only
  // running the loop delivers the posted start.
  EXPECT_FALSE(r.routingOwner().began());
  r.loop.runUntilIdle();
  EXPECT_EQ(r.routingOwner().log(), (Log{"begin"}));

  // A second begin changes nothing.
  r.coordinator->begin();
  // Running the loop again after a second begin must not make a second routing session or begin
  // the owner twice.
  r.loop.runUntilIdle();
  EXPECT_EQ(r.services->log, (Log{"routing"}));
  EXPECT_EQ(r.routingOwner().log(), (Log{"begin"}));
  // Routing alone shows only progress, so the coordinator does not yet count as needing the user's
  // interaction.
  EXPECT_FALSE(r.coordinator->requiresInteraction());
}

// The launch copies every value of the sample launch except its last, which is replaced with a
// string the coordinator rejects, so the test shows what an invalid launch does before anything
// starts.
TEST(FirstRunCoordinatorBegin, InvalidLaunchValuesShowAttentionAndStartNothing) {
  SetupSingleLaunch launch = sampleLaunch();
  Rig r(SetupSingleLaunch(launch.app(), launch.home(), launch.temporary(), launch.control(),
                          "not a digest"));
  r.begin();
  EXPECT_EQ(r.outcome(), "blocked attention");
  EXPECT_EQ(r.windows(), (Log{"notice attention"}));
  // With invalid values no service is called, so no routing session is made and nothing has to be
  // proven gone.
  EXPECT_TRUE(r.services->log.empty());
  EXPECT_FALSE(r.coordinator->requiresInteraction());
  EXPECT_FALSE(r.coordinator->cleanupUnproven());
  // The host is told nothing about a settle or a handoff when nothing was started.
  EXPECT_TRUE(r.host.empty());

  // Closing the notice is the only way out of the blocked phase here; it closes the coordinator,
  // and with no helper started the owned work already counts as finished.
  r.closeWindow("notice");
  EXPECT_EQ(r.host, (Log{"close closed"}));
  EXPECT_TRUE(r.coordinator->ownedWorkFinished());
}

TEST(FirstRunCoordinatorBegin, BeginAfterACloseDoesNothing) {
  // requestClose() in idle closes at once and tells the host, so the later begin() must not make
  // any session or window.
  Rig r;
  r.coordinator->requestClose();
  EXPECT_EQ(r.host, (Log{"close closed"}));
  r.begin();
  EXPECT_EQ(r.phase(), "closed");
  EXPECT_TRUE(r.services->log.empty());
  EXPECT_TRUE(r.windows().empty());
}

// --- Routing answers
// ------------------------------------------------------------------------------

// Every answer in every routing context, proven gone or not. Outcomes in the order of the routes:
// setup, recovery, application, busy, attention, move_recovery.
TEST(FirstRunCoordinatorRouting, AnAnswerIsTakenOnlyWhenAllowedAndItsHelperProvenGone) {
  // Each context drives a fresh rig back to routing; its outcomes are indexed in the same order as
  // FirstRunRoutes::allCases, so the two lists must stay aligned.
  struct Context {
    const char* name;
    std::function<void(Rig&)> reach;
    std::array<const char*, 6> outcomes;
  };
  // The tables show that after a flow the coordinator refuses, with attention, a route back into
  // the same flow, and after a failed setup it also refuses the application; busy stays busy in
  // every context.
  const Context contexts[] = {
      {"the first routing",
       [](Rig& r) { r.begin(); },
       {"openingSetup", "openingRecovery", "handoff", "blocked busy", "blocked attention",
        "moveRecovery"}},
      {"after a completed setup",
       [](Rig& r) {
         // Both the verified termination and the closed window are needed before the coordinator
         // routes again, so each context ends a flow with both.
         r.reach(Phase::setup);
         r.services->terminateSetup(Conclusion::completed, true);
         r.closeWindow("setup");
       },
       {"blocked attention", "openingRecovery", "handoff", "blocked busy", "blocked attention",
        "blocked attention"}},
      {"after a failed setup",
       [](Rig& r) {
         r.reach(Phase::setup);
         r.services->terminateSetup(Conclusion::failed, true);
         r.closeWindow("setup");
       },
       {"blocked attention", "openingRecovery", "blocked attention", "blocked busy",
        "blocked attention", "blocked attention"}},
      {"after a resolved recovery",
       [](Rig& r) {
         r.reach(Phase::recovery);
         r.services->terminateRecovery(true, true);
         r.closeWindow("recovery");
       },
       {"openingSetup", "blocked attention", "handoff", "blocked busy", "blocked attention",
        "blocked attention"}},
      {"after a resolved move recovery",
       [](Rig& r) {
         // resolveMove() ends the move-recovery session in the way that routes again once its
         // window closes.
         r.reach(Phase::moveRecovery);
         r.resolveMove();
         r.closeWindow("move recovery");
       },
       {"blocked attention", "blocked attention", "handoff", "blocked busy", "blocked attention",
        "blocked attention"}},
  };
  // Every context is crossed with every route and both proof verdicts, and each combination runs
  // on its own rig.
  for (const Context& context : contexts) {
    for (std::size_t index = 0; index < FirstRunRoutes::allCases.size(); ++index) {
      for (bool verified : {true, false}) {
        const FirstRunRoute route = FirstRunRoutes::allCases[index];
        SCOPED_TRACE(std::string(context.name) + ": " + routeName(route) +
                     (verified ? ", proven gone" : ", not proven gone"));
        // A new rig for each combination keeps any helper, window or host entry of one case from
        // leaking into the next.
        Rig r;
        context.reach(r);
        // ASSERT stops this combination if its context did not bring the rig back to routing with
        // a begun helper, since later checks would then mislead.
        ASSERT_EQ(r.phase(), "routing");
        ASSERT_EQ(r.routingOwner().log(), (Log{"begin"}));
        // The interaction flag only ever grows: the check below expects it to stay set once a
        // context has shown a flow window, and to be set newly only when the answer opens a flow.
        const bool interactedBefore = r.coordinator->requiresInteraction();

        r.answer(route, verified);
        // An answer whose helper was not proven gone always ends in the unproven notice, whatever
        // route it named.
        const std::string expected = verified ? context.outcomes[index] : "blocked unproven";
        EXPECT_EQ(r.outcome(), expected);
        EXPECT_EQ(r.windows(), windowsOf(expected));
        // cleanupUnproven() is true exactly when the routing helper's cleanup was not verified.
        EXPECT_EQ(r.coordinator->cleanupUnproven(), !verified);
        const bool opensFlow = expected == "openingSetup" || expected == "openingRecovery" ||
                               expected == "moveRecovery";
        EXPECT_EQ(r.coordinator->requiresInteraction(), interactedBefore || opensFlow);
        // The host hears of the settle once the coordinator has acted on the answer.
        Log tail{"settled " + r.phase()};
        if (expected == "handoff")
          tail.insert(tail.begin(), "application handoff");
        ASSERT_GE(r.host.size(), tail.size());
        // Only the last entries are compared, because contexts that ran an earlier flow have
        // already added their own host entries.
        EXPECT_EQ(Log(r.host.end() - static_cast<std::ptrdiff_t>(tail.size()), r.host.end()), tail);
        // The handoff is announced exactly once, and never for any other outcome.
        EXPECT_EQ(r.count("application handoff"), expected == "handoff" ? 1u : 0u);
      }
    }
  }
}

TEST(FirstRunCoordinatorRouting, HandoffKeepsTheProgressWindowUntilTheApplicationIsVisible) {
  // Reaching handoff tells the host of the handoff and then of the settle, while the progress
  // window stays up and no interaction is needed.
  Rig r;
  r.reach(Phase::handoff);
  EXPECT_EQ(r.host, (Log{"application handoff", "settled handoff"}));
  EXPECT_EQ(r.windows(), (Log{"progress"}));
  EXPECT_FALSE(r.coordinator->requiresInteraction());

  // Once the application is visible the progress window is released but the phase stays handoff,
  // so present() then has nothing to bring forward.
  r.coordinator->applicationVisible();
  EXPECT_EQ(r.phase(), "handoff");
  EXPECT_TRUE(r.windows().empty());
  EXPECT_EQ(r.window("progress"), nullptr) << "the progress window is dropped";
  r.coordinator->present();
  EXPECT_TRUE(r.windows().empty());

  // applicationClosed() in handoff closes the coordinator; nothing is left running, so the owned
  // work is finished.
  r.coordinator->applicationClosed();
  EXPECT_EQ(r.host.back(), "close closed");
  EXPECT_TRUE(r.coordinator->ownedWorkFinished());
}

// The routing helper's own failures reach the coordinator as "attention" with the cleanup
// verdict: proven gone shows attention, otherwise unproven.
TEST(FirstRunCoordinatorRouting, FailuresOfTheRoutingHelperShowAttentionOrUnproven) {
  // Each case makes the routing helper fail in one way; the coordinator turns that into attention
  // or unproven depending on the proof that arrives.
  struct Case {
    const char* name;
    std::function<void(Rig&)> fail;
    const char* outcome;
  } const cases[] = {
      {"exits without an answer, proven gone",
       [](Rig& r) {
         // The exit is delivered by running the loop before the proof of exit arrives, so the
         // coordinator sees the missing answer first.
         r.routingOwner().exited();
         r.loop.runUntilIdle();
         r.routingOwner().prove(FakeProofs::exited(1));
       },
       "blocked attention"},
      {"a broken channel, never bound",
       [](Rig& r) {
         // A channel that failed before it was bound is followed by an unknown proof, which cannot
         // prove the helper gone.
         r.routingOwner().channelFailed();
         r.loop.runUntilIdle();
         r.routingOwner().prove(FakeProofs::unknown());
       },
       "blocked unproven"},
      {"no answer before the ready deadline, no proof before the cleanup deadline",
       [](Rig& r) { r.loop.advance(ManualLoop::seconds(25)); }, "blocked unproven"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.begin();
    c.fail(r);
    // Runs any work posted by the failure so the outcome is read after the coordinator has acted.
    r.loop.runUntilIdle();
    EXPECT_EQ(r.outcome(), c.outcome);
  }
}

// --- After a setup flow
// ---------------------------------------------------------------------------

// What follows a setup flow depends on its termination, the gate and a close request, never on
// whether the window or the termination came last. Orders: W the user closes the window, C the
// host requests the close (which closes the window), T the session terminates.
TEST(FirstRunCoordinatorSetup, TheLaterOfWindowEndAndTerminationDecides) {
  // conclusion and verified describe the termination; gateHeld keeps the setup gate taken when the
  // termination arrives, and closing adds the host's close request.
  struct Case {
    Conclusion conclusion;
    bool verified;
    bool gateHeld;
    bool closing;
    const char* outcome;
  } const cases[] = {
      {Conclusion::completed, true, false, false, "routing"},
      {Conclusion::failed, true, false, false, "routing"},
      {Conclusion::cancelled, true, false, false, "closed"},
      {Conclusion::completed, false, false, false, "blocked unproven"},
      {Conclusion::cancelled, false, false, false, "blocked unproven"},
      {Conclusion::completed, true, true, false, "blocked unproven"},
      {Conclusion::completed, true, false, true, "closed"},
      {Conclusion::failed, true, false, true, "closed"},
      {Conclusion::cancelled, true, false, true, "closed"},
      {Conclusion::completed, false, false, true, "blocked unproven"},
      {Conclusion::cancelled, true, true, true, "blocked unproven"},
  };
  // Trace names are looked up by the enum's underlying value, so this order must match the order
  // of Conclusion's enumerators.
  const char* conclusions[] = {"completed", "cancelled", "failed"};
  for (const Case& c : cases) {
    // Cases with a close request run the orders CT, TC and WCT; the others run WT and TW. Each
    // order must give the same outcome.
    for (std::string order : c.closing ? Log{"CT", "TC", "WCT"} : Log{"WT", "TW"}) {
      SCOPED_TRACE(std::string(conclusions[static_cast<int>(c.conclusion)]) +
                   (c.verified ? ", verified" : ", unverified") +
                   (c.gateHeld ? ", gate held" : "") + ", order " + order);
      Rig r;
      r.reach(Phase::setup);
      if (c.gateHeld)
        r.services->holdSetupGate();
      for (char step : order) {
        // Before each step the phase is still setup and no routing session has been made, showing
        // that neither end acts alone.
        ASSERT_EQ(r.phase(), "setup") << "acted before both ends arrived";
        ASSERT_EQ(r.services->log, (Log{"routing", "setup owner 1", "begin setup 1"}));
        switch (step) {
        case 'W':
          r.closeWindow("setup");
          break;
        case 'C':
          r.coordinator->requestClose();
          break;
        case 'T':
          r.services->terminateSetup(c.conclusion, c.verified);
          // On termination the settle is reported after the coordinator has acted, so the host's
          // last entry names the phase it has just moved to.
          EXPECT_EQ(r.host.back(), "settled " + r.phase()) << "settled after acting";
          break;
        }
        // Runs posted work after every step so each later step sees the coordinator after it has
        // fully acted.
        r.loop.runUntilIdle();
      }
      EXPECT_EQ(r.outcome(), c.outcome);
      EXPECT_EQ(r.windows(), windowsOf(c.outcome));
      EXPECT_EQ(r.count("close closed"), std::string(c.outcome) == "closed" ? 1u : 0u);
      // Only a routing outcome makes a new routing session; every other outcome leaves the setup's
      // begin as the last service call.
      EXPECT_EQ(r.services->log.back(),
                std::string(c.outcome) == "routing" ? "routing" : "begin setup 1");
      // Whatever the order, exactly two settles are reported: one for the routing helper and one
      // for the setup session.
      EXPECT_EQ(settles(r), 2u) << "one for the routing helper, one for the setup session";
    }
  }
}

TEST(FirstRunCoordinatorSetup, OpeningFailuresShowAttention) {
  struct Case {
    const char* name;
    // inside marks a failure returned within the opening call itself rather than delivered later.
    bool inside;
    SetupFailure failure;
  } const cases[] = {
      {"refused inside the call", true, SetupFailure::setupUnproven},
      {"failed later", false, SetupFailure::setupUnproven},
      {"a location failure", false, SetupFailure::location},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // Set before begin so the setup opening made by the answer below refuses at once.
    if (c.inside)
      r.services->refuseSetupInside = c.failure;
    r.begin();
    r.answer(FirstRunRoute::setup);
    // A later failure leaves the coordinator in openingSetup until the refusal arrives.
    if (!c.inside) {
      EXPECT_EQ(r.phase(), "openingSetup");
      r.services->refuseSetup(c.failure);
    }
    EXPECT_EQ(r.outcome(), "blocked attention");
    EXPECT_EQ(r.windows(), (Log{"notice attention"}));
    // Opening a setup counts as interaction even though it ended in a notice.
    EXPECT_TRUE(r.coordinator->requiresInteraction());
  }
}

// A setup whose helper was never proven gone keeps its gate, and no routing helper may judge the
// library after it.
TEST(FirstRunCoordinatorSetup, AFailedOpeningThatKeepsTheGateLeavesOwnedWorkUnfinished) {
  Rig r;
  // The setup gate is held while the opening fails and the termination is unverified; the
  // coordinator still shows attention, not the unproven notice, because the opening failure is
  // what it reports.
  r.reach(Phase::openingSetup);
  r.services->holdSetupGate();
  r.services->refuseSetup(SetupFailure::setupUnproven);
  r.services->terminateSetup(Conclusion::failed, false);
  EXPECT_EQ(r.outcome(), "blocked attention");
  // The settle arrives after the move to blocked, so it names blocked.
  EXPECT_EQ(r.host.back(), "settled blocked");
  r.closeWindow("notice");
  EXPECT_EQ(r.phase(), "closed");
  // Closing the notice closes the coordinator, but the held gate and unproven termination keep its
  // owned work unfinished.
  EXPECT_FALSE(r.coordinator->ownedWorkFinished());
}

// --- After a recovery flow
// ------------------------------------------------------------------------

TEST(FirstRunCoordinatorRecovery, TheLaterOfWindowEndAndTerminationDecides) {
  // Fields match the setup test, with resolved standing for the recovery session's own result in
  // place of a conclusion.
  struct Case {
    bool resolved;
    bool verified;
    bool gateHeld;
    bool closing;
    const char* outcome;
  } const cases[] = {
      {true, true, false, false, "routing"},
      {false, true, false, false, "closed"},
      {true, false, false, false, "blocked unproven"},
      {false, false, false, false, "blocked unproven"},
      {true, true, true, false, "blocked unproven"},
      {true, true, false, true, "closed"},
      {false, false, false, true, "blocked unproven"},
  };
  for (const Case& c : cases) {
    // Cases with a close request run CT, TC and WCT, the others WT and TW.
    for (std::string order : c.closing ? Log{"CT", "TC", "WCT"} : Log{"WT", "TW"}) {
      SCOPED_TRACE(std::string(c.resolved ? "resolved" : "unresolved") +
                   (c.verified ? ", verified" : ", unverified") +
                   (c.gateHeld ? ", gate held" : "") + ", order " + order);
      Rig r;
      r.reach(Phase::recovery);
      if (c.gateHeld)
        r.services->holdRecoveryGate();
      for (char step : order) {
        // The phase stays recovery until both the window end and the termination have arrived.
        ASSERT_EQ(r.phase(), "recovery") << "acted before both ends arrived";
        switch (step) {
        case 'W':
          r.closeWindow("recovery");
          break;
        case 'C':
          r.coordinator->requestClose();
          break;
        case 'T':
          // After termination the host's last entry names the phase the coordinator has just moved
          // to.
          r.services->terminateRecovery(c.resolved, c.verified);
          EXPECT_EQ(r.host.back(), "settled " + r.phase()) << "settled after acting";
          break;
        }
        r.loop.runUntilIdle();
      }
      EXPECT_EQ(r.outcome(), c.outcome);
      EXPECT_EQ(r.windows(), windowsOf(c.outcome));
      EXPECT_EQ(r.count("close closed"), std::string(c.outcome) == "closed" ? 1u : 0u);
      // An unresolved but verified recovery closes rather than routing; no setup ran before, so
      // the recovery was lent no setup owner.
      EXPECT_EQ(r.services->log.back(),
                std::string(c.outcome) == "routing" ? "routing" : "begin recovery none");
    }
  }
}

TEST(FirstRunCoordinatorRecovery, OpeningFailuresShowBusyOrAttention) {
  struct Case {
    const char* name;
    bool inside;
    RecoveryFailure failure;
    const char* outcome;
  } const cases[] = {
      {"gate occupied, inside the call", true, RecoveryFailure::busy, "blocked busy"},
      {"the helper is busy", false, RecoveryFailure::busy, "blocked busy"},
      {"the helper needs attention", false, RecoveryFailure::attention, "blocked attention"},
      {"the helper cannot tell", false, RecoveryFailure::unproven, "blocked attention"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // Set before begin so the recovery opening refuses within the call made by the answer.
    if (c.inside)
      r.services->refuseRecoveryInside = c.failure;
    r.begin();
    r.answer(FirstRunRoute::recovery);
    if (!c.inside)
      r.services->refuseRecovery(c.failure);
    // A busy failure shows busy, while attention and unproven failures both show attention.
    EXPECT_EQ(r.outcome(), c.outcome);
    // None of these opening failures marks the cleanup as unproven.
    EXPECT_FALSE(r.coordinator->cleanupUnproven());
  }
}

// Setup and recovery may alternate: every setup flow makes a new setup owner, and a recovery is
// lent the owner of the latest setup (none before any setup ran).
TEST(FirstRunCoordinatorRecovery, RecoveryIsLentTheLatestSetupOwner) {
  // Each flow is opened, terminated verified in a way that routes again and has its window closed,
  // so the rig returns to routing between flows.
  Rig r;
  r.begin();
  r.answer(FirstRunRoute::recovery);
  r.services->openRecovery();
  r.services->terminateRecovery(true, true);
  r.closeWindow("recovery");
  r.answer(FirstRunRoute::setup);
  r.services->openSetup();
  r.services->terminateSetup(Conclusion::failed, true);
  r.closeWindow("setup");
  r.answer(FirstRunRoute::recovery);
  r.services->openRecovery();
  r.services->terminateRecovery(true, true);
  r.closeWindow("recovery");
  r.answer(FirstRunRoute::setup);
  r.services->openSetup();
  r.services->terminateSetup(Conclusion::failed, true);
  r.closeWindow("setup");
  r.answer(FirstRunRoute::recovery);
  // Setup owners are numbered from 1 per setup flow; each recovery names the latest owner, or none
  // before the first setup, and every flow end makes a new routing session.
  EXPECT_EQ(r.services->log,
            (Log{"routing", "begin recovery none", "routing", "setup owner 1", "begin setup 1",
                 "routing", "begin recovery 1", "routing", "setup owner 2", "begin setup 2",
                 "routing", "begin recovery 2"}));
  EXPECT_EQ(r.phase(), "openingRecovery");
}

// A routing step never starts while a gate is held: a live session from an earlier flow may
// still be at work on the library.
TEST(FirstRunCoordinatorRecovery, RoutingIsRefusedWhileTheOtherGateIsHeld) {
  // The recovery gate is still held when its own verified, resolved termination and window end
  // arrive, so no routing session is started.
  Rig r;
  r.reach(Phase::recovery);
  r.services->holdRecoveryGate();
  // The recovery flow itself ends with its gate held: unproven, no routing.
  r.services->terminateRecovery(true, true);
  r.closeWindow("recovery");
  EXPECT_EQ(r.outcome(), "blocked unproven");

  // A second rig ends a recovery flow cleanly, then starts a setup and has the recovery gate taken
  // while that setup runs.
  Rig s;
  s.begin();
  s.answer(FirstRunRoute::recovery);
  s.services->openRecovery();
  s.services->terminateRecovery(true, true);
  s.closeWindow("recovery");
  s.answer(FirstRunRoute::setup);
  s.services->openSetup();
  // The setup flow ends cleanly, but the recovery gate is held meanwhile.
  s.services->holdRecoveryGate();
  s.services->terminateSetup(Conclusion::completed, true);
  s.closeWindow("setup");
  EXPECT_EQ(s.outcome(), "blocked unproven");
  EXPECT_EQ(s.services->log.back(), "begin setup 1") << "no routing session was made";
  // A held gate is reported as unproven cleanup even though the setup's own termination was
  // verified.
  EXPECT_TRUE(s.coordinator->cleanupUnproven());
}

// The window of the flow before does not count for the next one: a setup after a recovery, or a
// recovery after a setup, whose session ends while its own window is still open routes nothing
// until that window closes.
TEST(FirstRunCoordinatorRecovery, AFlowAfterTheOtherWaitsForItsOwnWindow) {
  // Each flow names its window, the route that opens it, how the services report it open and how
  // it terminates so that routing follows.
  struct Flow {
    const char* window;
    FirstRunRoute route;
    std::function<void(Rig&)> open;
    // Ends the session, its helper proven gone, in a way that routes again.
    std::function<void(Rig&)> terminate;
  };
  const Flow setup{"setup", FirstRunRoute::setup, [](Rig& r) { r.services->openSetup(); },
                   [](Rig& r) { r.services->terminateSetup(Conclusion::failed, true); }};
  const Flow recovery{"recovery", FirstRunRoute::recovery,
                      [](Rig& r) { r.services->openRecovery(); },
                      [](Rig& r) { r.services->terminateRecovery(true, true); }};
  // Holds references to the two flows above, which outlive the loop over the cases.
  struct Case {
    const Flow& first;
    const Flow& second;
  } const cases[] = {{recovery, setup}, {setup, recovery}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.second.window) + " after " + c.first.window);
    Rig r;
    r.begin();
    r.answer(c.first.route);
    c.first.open(r);
    c.first.terminate(r);
    r.closeWindow(c.first.window);
    ASSERT_EQ(r.phase(), "routing");
    r.answer(c.second.route);
    c.second.open(r);
    // Snapshot of the service calls after the second flow opened, used to show that its
    // termination made no routing session.
    const Log begun = r.services->log;
    c.second.terminate(r);
    // Running the loop shows that no posted work routes while the second flow's own window is
    // open.
    r.loop.runUntilIdle();
    EXPECT_EQ(r.phase(), c.second.window);
    EXPECT_EQ(r.windows(), Log{c.second.window});
    EXPECT_EQ(r.services->log, begun) << "routed while the window was open";
    // Closing the second flow's window is the missing end, and the coordinator routes again.
    r.closeWindow(c.second.window);
    EXPECT_EQ(r.phase(), "routing");
  }
}

// --- After a move-recovery flow
// -------------------------------------------------------------------

// The move-recovery window's end never shows a notice: the coordinator routes again only for a
// resolved session whose helper is proven gone and no close requested, and otherwise finishes
// without a routing session; an unfinished helper keeps the owned work unfinished instead.
TEST(FirstRunCoordinatorMoveRecovery, TheWindowEndRoutesOrFinishesWithoutANotice) {
  // workFinished is what ownedWorkFinished() must report at the end; a new routing helper still
  // running counts as unfinished work.
  struct Case {
    const char* name;
    std::function<void(Rig&)> end;
    const char* outcome;
    bool workFinished;
  } const cases[] = {
      {"closed before any decision", [](Rig& r) { r.closeWindow("move recovery"); }, "closed",
       true},
      {"resolved, then closed",
       [](Rig& r) {
         r.resolveMove();
         r.closeWindow("move recovery");
       },
       "routing", false},
      {"resolved, then the host's close",
       [](Rig& r) {
         r.resolveMove();
         r.coordinator->requestClose();
       },
       "closed", true},
      {"the helper answered busy, then closed",
       [](Rig& r) {
         // Decides with a rollback, lets the helper become ready, then has it report busy and
         // prove a clean exit before the window closes.
         r.decideMove("rollback");
         FakeMoveRecoveryOwner& owner = *r.services->moveOwners.back();
         owner.ready();
         r.loop.runUntilIdle();
         owner.attention(RecoveryFailure::busy);
         r.loop.runUntilIdle();
         owner.prove(FakeProofs::exited(0));
         r.loop.runUntilIdle();
         r.closeWindow("move recovery");
       },
       "closed", true},
      {"the host's close while the helper works, its proof still out",
       [](Rig& r) {
         // The close arrives while the ready helper still works, so the helper's proof is still
         // outstanding when the coordinator closes.
         r.decideMove();
         r.services->moveOwners.back()->ready();
         r.loop.runUntilIdle();
         r.coordinator->requestClose();
       },
       "closed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.reach(Phase::moveRecovery);
    EXPECT_TRUE(r.coordinator->requiresInteraction());
    EXPECT_EQ(r.windows(), (Log{"move recovery"}));
    // The move-recovery helper has logged nothing because it waits for the user's decision.
    EXPECT_EQ(r.services->moveOwners.back()->log(), Log{}) << "the helper waits for a decision";
    c.end(r);
    EXPECT_EQ(r.outcome(), c.outcome);
    EXPECT_EQ(r.windows(), windowsOf(c.outcome));
    EXPECT_FALSE(r.coordinator->cleanupUnproven());
    // The first routing session and the move-recovery session are always made; a routing outcome
    // adds a second routing session.
    const Log made = std::string(c.outcome) == "routing"
                         ? Log{"routing", "move recovery", "routing"}
                         : Log{"routing", "move recovery"};
    EXPECT_EQ(r.services->log, made);
    // Only cases whose helpers are proven gone and that start no new routing report finished work.
    EXPECT_EQ(r.coordinator->ownedWorkFinished(), c.workFinished);
  }
}

// A helper stopped by the close is proven gone later: the coordinator settles again and its owned
// work is then finished.
TEST(FirstRunCoordinatorMoveRecovery, ALateProofOfTheMoveHelperFinishesTheOwnedWork) {
  Rig r;
  r.reach(Phase::moveRecovery);
  // After the decision and ready, the host's close stops the helper with an abort while its proof
  // is still outstanding.
  r.decideMove();
  FakeMoveRecoveryOwner& owner = *r.services->moveOwners.back();
  owner.ready();
  r.loop.runUntilIdle();
  r.coordinator->requestClose();
  EXPECT_EQ(r.host.back(), "close closed");
  EXPECT_EQ(owner.log().back(), "stop abort");
  EXPECT_FALSE(r.coordinator->ownedWorkFinished());
  // The late proof is reported to the host as another settle, after which the owned work counts as
  // finished.
  owner.prove(FakeProofs::exited(-15, true));
  r.loop.runUntilIdle();
  EXPECT_EQ(r.host.back(), "settled closed");
  EXPECT_TRUE(r.coordinator->ownedWorkFinished());
}

// --- Closing
// --------------------------------------------------------------------------------------

// requestClose() in every phase, followed by every other way of closing: the host hears onClose
// exactly once. In a flow phase the close goes through the window and the flow's end.
TEST(FirstRunCoordinatorClosing, EveryPhaseClosesOnceWhateverElseFollows) {
  // flowEnds is set only for phases where the coordinator, after its window closed, still waits
  // for the session's termination.
  struct Case {
    Phase phase;
    // What the flow still needs after its window closed before the coordinator finishes.
    std::function<void(Rig&)> flowEnds;
  };
  // Only setup and recovery wait for a termination after the close; every other phase closes at
  // once.
  const Case cases[] = {
      {Phase::idle, nullptr},
      {Phase::routing, nullptr},
      {Phase::openingSetup, nullptr},
      {Phase::setup, [](Rig& r) { r.services->terminateSetup(Conclusion::cancelled, true); }},
      {Phase::openingRecovery, nullptr},
      {Phase::recovery, [](Rig& r) { r.services->terminateRecovery(false, true); }},
      {Phase::moveRecovery, nullptr},
      {Phase::blocked, nullptr},
      {Phase::handoff, nullptr},
      {Phase::closed, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(phaseName(c.phase));
    Rig r;
    // The rig reaches each phase, including closed, before requestClose(), so a second close on a
    // closed coordinator is covered too.
    r.reach(c.phase);
    r.coordinator->requestClose();
    r.loop.runUntilIdle();
    if (c.flowEnds) {
      // While waiting the phase is unchanged, the flow window is gone and the host has not yet
      // been told of the close.
      EXPECT_EQ(r.phase(), phaseName(c.phase)) << "waits for the flow's end";
      EXPECT_TRUE(r.windows().empty()) << "the flow window closed";
      EXPECT_EQ(r.count("close closed"), 0u);
      c.flowEnds(r);
    }
    EXPECT_EQ(r.phase(), "closed");
    EXPECT_TRUE(r.windows().empty());
    EXPECT_EQ(r.count("close closed"), 1u);

    // Every other way of closing, plus the host's notifications and present(), is tried after the
    // close; none of them may tell the host of a second close or bring back a window.
    r.coordinator->requestClose();
    r.coordinator->applicationClosed();
    r.coordinator->applicationFailed(reference(10));
    r.coordinator->present();
    // Presses close and escape on every window the toolkit still holds, including windows released
    // earlier.
    for (const auto& window : r.toolkit.windows()) {
      window->pressCloseBox();
      window->pressEscape();
    }
    r.loop.runUntilIdle();
    EXPECT_EQ(r.count("close closed"), 1u);
    EXPECT_TRUE(r.windows().empty());
  }
}

// The finish ends what may still run: the routing helper is stopped, a session still opening is
// ended through its gate, the move-recovery session is closed; the owned work is finished only
// once the routing helper is proven gone.
TEST(FirstRunCoordinatorClosing, ClosingWhileRoutingStopsTheHelperAndWaitsForItsProof) {
  Rig r;
  r.begin();
  // Closing while routing stops the routing helper with an abort, but the work stays unfinished
  // until its proof arrives.
  r.coordinator->requestClose();
  EXPECT_EQ(r.routingOwner().log(), (Log{"begin", "stop abort"}));
  EXPECT_FALSE(r.coordinator->ownedWorkFinished());
  // A late answer of the stopped helper is not taken.
  r.routingOwner().reply(FirstRunRoute::application);
  r.loop.runUntilIdle();
  r.routingOwner().prove(FakeProofs::exited(-15, true));
  r.loop.runUntilIdle();
  // The proof produces a settle named closed, and only then is the owned work finished.
  EXPECT_EQ(r.host, (Log{"close closed", "settled closed"}));
  EXPECT_TRUE(r.coordinator->ownedWorkFinished());
  EXPECT_TRUE(r.windows().empty());
}

TEST(FirstRunCoordinatorClosing, ClosingTheProgressWindowFinishesWhileItIsTheCurrentWindow) {
  // In these phases the progress window is the current window, so closing it closes the
  // coordinator once.
  for (Phase phase :
       {Phase::routing, Phase::openingSetup, Phase::openingRecovery, Phase::handoff}) {
    SCOPED_TRACE(phaseName(phase));
    Rig r;
    r.reach(phase);
    r.closeWindow("progress");
    EXPECT_EQ(r.phase(), "closed");
    EXPECT_EQ(r.count("close closed"), 1u);
    EXPECT_TRUE(r.windows().empty());
  }
}

// After the unproven notice the coordinator can close, but its owned work never finishes: the host
// keeps a quit waiting.
TEST(FirstRunCoordinatorClosing, AnUnprovenNoticeKeepsOwnedWorkUnfinishedForGood) {
  Rig r;
  r.begin();
  // Answering the application route with an unproven helper leads to the unproven notice.
  r.answer(FirstRunRoute::application, false);
  EXPECT_EQ(r.outcome(), "blocked unproven");
  r.closeWindow("notice");
  EXPECT_EQ(r.host.back(), "close closed");
  // The notice can be closed and the host told, but cleanupUnproven() stays true and
  // ownedWorkFinished() stays false.
  EXPECT_TRUE(r.coordinator->cleanupUnproven());
  EXPECT_FALSE(r.coordinator->ownedWorkFinished());
}

// --- Presenting
// -----------------------------------------------------------------------------------

TEST(FirstRunCoordinatorPresent, BringsTheWindowOfTheCurrentStepForward) {
  // window names the window present() must bring forward; a null name means present() brings
  // nothing forward.
  struct Case {
    const char* name;
    std::function<void(Rig&)> reach;
    const char* window;
  };
  const Case cases[] = {
      {"idle", [](Rig&) {}, nullptr},
      {"routing", [](Rig& r) { r.reach(Phase::routing); }, "progress"},
      {"opening the setup", [](Rig& r) { r.reach(Phase::openingSetup); }, "progress"},
      {"setup", [](Rig& r) { r.reach(Phase::setup); }, "setup"},
      {"setup window ended, termination outstanding",
       [](Rig& r) {
         // Once the setup window closed while its termination is outstanding, no window belongs to
         // the current step.
         r.reach(Phase::setup);
         r.closeWindow("setup");
       },
       nullptr},
      {"opening the recovery", [](Rig& r) { r.reach(Phase::openingRecovery); }, "progress"},
      {"recovery", [](Rig& r) { r.reach(Phase::recovery); }, "recovery"},
      {"move recovery", [](Rig& r) { r.reach(Phase::moveRecovery); }, "move recovery"},
      {"blocked", [](Rig& r) { r.reach(Phase::blocked); }, "notice"},
      {"handoff", [](Rig& r) { r.reach(Phase::handoff); }, "progress"},
      {"handoff, application visible",
       [](Rig& r) {
         r.reach(Phase::handoff);
         r.coordinator->applicationVisible();
       },
       nullptr},
      {"closed", [](Rig& r) { r.reach(Phase::closed); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    c.reach(r);
    // Records how many log entries each window had before present(), so only the entries it adds
    // are compared.
    std::vector<std::pair<std::shared_ptr<HeadlessWindow>, std::size_t>> before;
    for (const auto& window : r.toolkit.windows())
      before.emplace_back(window, window->log().size());
    const std::shared_ptr<HeadlessWindow> expected = c.window ? r.window(c.window) : nullptr;
    if (c.window) {
      ASSERT_NE(expected, nullptr);
    }
    r.coordinator->present();
    for (const auto& [window, size] : before) {
      const Log added(window->log().begin() + static_cast<std::ptrdiff_t>(size),
                      window->log().end());
      // The brought window is deminiaturized, shown and made key, and every other window gets no
      // new entries.
      const Log brought =
          window == expected ? Log{"deminiaturize", "show", "makeKeyAndOrderFront"} : Log{};
      EXPECT_EQ(added, brought);
    }
  }
}

// --- The host's notifications
// ---------------------------------------------------------------------

TEST(FirstRunCoordinatorHost, NotificationsOutsideHandoffAndBlockedChangeNothing) {
  // Skips handoff and blocked, the only phases where the host's notifications have an effect.
  for (Phase phase : allPhases) {
    if (phase == Phase::handoff || phase == Phase::blocked)
      continue;
    SCOPED_TRACE(phaseName(phase));
    Rig r;
    r.reach(phase);
    const Log windows = r.windows();
    // Snapshots of windows and host entries show that the three notifications change no phase,
    // window or host entry.
    const Log host = r.host;
    r.coordinator->applicationVisible();
    r.coordinator->applicationFailed(reference(10));
    r.coordinator->applicationClosed();
    r.loop.runUntilIdle();
    EXPECT_EQ(r.phase(), phaseName(phase));
    EXPECT_EQ(r.windows(), windows);
    EXPECT_EQ(r.host, host);
  }
}

TEST(FirstRunCoordinatorHost, AFailedStartShowsTheReferenceAndLaterFailuresReplaceIt) {
  Rig r;
  r.reach(Phase::handoff);
  // A failed start during handoff replaces the progress window with the application_unavailable
  // notice, titled from the setup copy and sized to hold a reference.
  r.coordinator->applicationFailed(reference(5231));
  EXPECT_EQ(r.outcome(), "blocked application_unavailable");
  EXPECT_EQ(r.windows(), (Log{"notice application_unavailable"}));
  EXPECT_EQ(r.window("notice")->title(), r.setupCopy["title"]);
  EXPECT_EQ(r.window("notice")->contentSize(), FirstRunNotice::contentSizeWithReference);
  EXPECT_EQ(r.shownReference(), reference(5231).text());
  EXPECT_FALSE(r.coordinator->cleanupUnproven());

  // A later failure replaces the shown reference, while a failure without a reference keeps the
  // one already shown.
  r.coordinator->applicationFailed(reference(6000));
  EXPECT_EQ(r.shownReference(), reference(6000).text());
  r.coordinator->applicationFailed(std::nullopt);
  EXPECT_EQ(r.shownReference(), reference(6000).text());
  // Visibility after a failure does not drop the notice.
  r.coordinator->applicationVisible();
  EXPECT_EQ(r.windows(), (Log{"notice application_unavailable"}));

  r.coordinator->present();
  EXPECT_EQ(r.window("notice")->log().back(), "makeKeyAndOrderFront");
  // applicationClosed() also ends the blocked phase reached from a handoff, and nothing is left
  // unfinished.
  r.coordinator->applicationClosed();
  EXPECT_EQ(r.phase(), "closed");
  EXPECT_TRUE(r.windows().empty());
  EXPECT_EQ(r.count("close closed"), 1u);
  EXPECT_TRUE(r.coordinator->ownedWorkFinished());
}

TEST(FirstRunCoordinatorHost, ANoticeWithoutAReferenceGetsNone) {
  Rig r;
  r.reach(Phase::blocked);
  // The notice reached here stays busy, and a failure report does not give it a reference.
  r.coordinator->applicationFailed(reference(10));
  EXPECT_EQ(r.outcome(), "blocked busy");
  EXPECT_EQ(r.shownReference(), std::nullopt);
  // applicationClosed() closes the coordinator from this notice too.
  r.coordinator->applicationClosed();
  EXPECT_EQ(r.phase(), "closed");
}

// --- Stale callbacks
// ------------------------------------------------------------------------------

TEST(FirstRunCoordinatorStale, CloseBeforeThePostedBeginStartsNothing) {
  Rig r;
  // begin() has only posted the helper's start when the close arrives, so no routing helper has
  // begun and the owned work is finished at once.
  r.coordinator->begin();
  r.coordinator->requestClose();
  EXPECT_EQ(r.host, (Log{"close closed"}));
  EXPECT_TRUE(r.coordinator->ownedWorkFinished()) << "a routing session never begun";
  // Running the loop afterwards lets the posted start run; it must find the coordinator closed and
  // start nothing.
  r.loop.runUntilIdle();
  EXPECT_FALSE(r.routingOwner().began());
  EXPECT_TRUE(r.windows().empty());
  EXPECT_TRUE(r.coordinator->ownedWorkFinished());
}

TEST(FirstRunCoordinatorStale, ACoordinatorReleasedWithTheBeginPostedStartsNothing) {
  Rig r;
  // Releasing the coordinator while its start is posted leaves the posted task with no coordinator
  // to act for.
  r.coordinator->begin();
  r.coordinator.reset();
  r.loop.runUntilIdle();
  EXPECT_FALSE(r.routingOwner().began());
  // Even the progress window is gone and the host hears nothing, because the released coordinator
  // tells no one of a close.
  EXPECT_TRUE(r.toolkit.windows().empty());
  EXPECT_TRUE(r.host.empty());
}

// Closing while a flow opens: the late opening answer is dropped (no window, no notice), the late
// termination only settles.
TEST(FirstRunCoordinatorStale, AnswersOfAFlowClosedWhileOpeningAreDropped) {
  // Each case opens or refuses a flow after the progress window was closed, then terminates that
  // flow.
  struct Case {
    Phase phase;
    std::function<void(Rig&)> open;
    std::function<void(Rig&)> terminate;
  };
  const Case cases[] = {
      {Phase::openingSetup, [](Rig& r) { r.services->openSetup(); },
       [](Rig& r) { r.services->terminateSetup(Conclusion::cancelled, true); }},
      {Phase::openingSetup, [](Rig& r) { r.services->refuseSetup(SetupFailure::setupUnproven); },
       [](Rig& r) { r.services->terminateSetup(Conclusion::failed, true); }},
      {Phase::openingRecovery, [](Rig& r) { r.services->openRecovery(); },
       [](Rig& r) { r.services->terminateRecovery(false, true); }},
      {Phase::openingRecovery, [](Rig& r) { r.services->refuseRecovery(RecoveryFailure::busy); },
       [](Rig& r) { r.services->terminateRecovery(false, true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(phaseName(c.phase));
    Rig r;
    r.reach(c.phase);
    // Closing progress during the opening closes the coordinator at once, before the opening
    // answer arrives.
    r.closeWindow("progress");
    EXPECT_EQ(r.host.back(), "close closed");
    // The late opening answer, success or refusal, makes no window and shows no notice.
    c.open(r);
    EXPECT_TRUE(r.windows().empty());
    EXPECT_EQ(r.phase(), "closed");
    c.terminate(r);
    // The late termination is only reported as a settle and never causes a second close.
    EXPECT_EQ(r.host.back(), "settled closed");
    EXPECT_EQ(r.count("close closed"), 1u);
    EXPECT_TRUE(r.toolkit.windows().empty()) << "no flow window was made";
  }
}

// An answer of a routing step that a later step replaced is dropped.
TEST(FirstRunCoordinatorStale, TheAnswerOfAReplacedRoutingStepIsDropped) {
  Rig r;
  r.begin();
  // A reference to the first routing helper, kept so it can still reply after the progress window
  // closed.
  FakeStartupOwner& first = r.routingOwner();
  r.closeWindow("progress");
  // The reply after the close is dropped: no setup session appears in the services log.
  first.reply(FirstRunRoute::setup);
  r.loop.runUntilIdle();
  // The proof of the stopped helper still counts, and is reported as a settle after the close.
  first.prove(FakeProofs::exited(-15, true));
  r.loop.runUntilIdle();
  EXPECT_EQ(r.phase(), "closed");
  EXPECT_EQ(r.services->log, (Log{"routing"}));
  EXPECT_EQ(r.host, (Log{"close closed", "settled closed"}));
}

TEST(FirstRunCoordinatorDeathTest, HostOperationsOffTheMainThreadStopTheProgram) {
  // The threadsafe death-test style re-executes the test binary for each death test, so the rig's
  // state in the parent process does not affect the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::pair<const char*, std::function<void(FirstRunCoordinator&)>> operations[] = {
      {"FirstRunCoordinator::begin", [](FirstRunCoordinator& c) { c.begin(); }},
      {"FirstRunCoordinator::requestClose", [](FirstRunCoordinator& c) { c.requestClose(); }},
      {"FirstRunCoordinator::present", [](FirstRunCoordinator& c) { c.present(); }},
      {"FirstRunCoordinator::applicationVisible",
       [](FirstRunCoordinator& c) { c.applicationVisible(); }},
      {"FirstRunCoordinator::applicationClosed",
       [](FirstRunCoordinator& c) { c.applicationClosed(); }},
      {"FirstRunCoordinator::applicationFailed",
       [](FirstRunCoordinator& c) { c.applicationFailed(std::nullopt); }},
      {"FirstRunCoordinator::ownedWorkFinished",
       [](FirstRunCoordinator& c) { (void)c.ownedWorkFinished(); }},
  };
  // Each host operation is called inside a SerialTaskScope and must abort with a message naming
  // that operation and the main thread.
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    // A new rig per operation gives each death test a coordinator that has not been used.
    Rig r;
    EXPECT_DEATH(
        {
          SerialTaskScope scope;
          operation(*r.coordinator);
        },
        std::string(name) + " must run on the main thread");
  }
}

} // namespace
} // namespace tb
