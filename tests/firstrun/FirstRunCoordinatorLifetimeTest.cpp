// The paths on which an object is released from inside one of its own methods, and the real
// sessions a closing coordinator must not drop while their helpers may run. The suite runs these
// under AddressSanitizer too, which is what finds a missing pin.
#include "firstrun/FirstRunCoordinator.h"

#include "support/FirstRunCoordinatorRig.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tb {
namespace {

using Rig = FirstRunCoordinatorRig;
using Phase = FirstRunCoordinator::Phase;
using Log = std::vector<std::string>;

const std::string setupSession = "0123456789abcdef0123456789abcdef";
const std::string recoveryChannel = "fedcba9876543210fedcba9876543210";

SetupReply setupReply(std::int64_t request, std::string state) {
  SetupReply reply;
  reply.session = setupSession;
  reply.request = request;
  reply.state = std::move(state);
  return reply;
}

RecoveryReply recoveryReady() {
  return RecoveryReply{recoveryChannel, 0, RecoveryPayload::Ready{}};
}

// A host that lets go of the coordinator as soon as it reports its close.
void releaseOnClose(Rig& r) {
  r.onClose = [&r] { r.coordinator.reset(); };
}

TEST(FirstRunCoordinatorLifetime, TheNoticesCloseReleasesTheNoticeAndTheCoordinator) {
  for (bool failedStart : {false, true}) {
    SCOPED_TRACE(failedStart ? "failed-start notice" : "busy notice");
    Rig r;
    if (failedStart) {
      r.reach(Phase::handoff);
      r.coordinator->applicationFailed(std::nullopt);
    } else {
      r.reach(Phase::blocked);
    }
    releaseOnClose(r);
    r.closeWindow("notice");
    EXPECT_EQ(r.host.back(), "close closed");
    EXPECT_EQ(r.coordinator, nullptr);
    EXPECT_TRUE(r.toolkit.windows().empty());
  }
}

TEST(FirstRunCoordinatorLifetime, TheProgressWindowsCloseReleasesItAndTheCoordinator) {
  Rig r;
  r.begin();
  releaseOnClose(r);
  r.closeWindow("progress");
  EXPECT_EQ(r.host, (Log{"close closed"}));
  EXPECT_EQ(r.coordinator, nullptr);
  EXPECT_TRUE(r.toolkit.windows().empty());
  // The stopped routing helper's proof finds nobody to settle.
  r.routingOwner().prove(FakeProofs::exited(-15, true));
  r.loop.runUntilIdle();
  EXPECT_EQ(r.host, (Log{"close closed"}));
}

// The window's end clears the view the coordinator (or the host's requestClose) is calling into,
// finishes the coordinator, and the host releases it: every frame on the way must hold on.
TEST(FirstRunCoordinatorLifetime, AWindowsEndReleasesTheViewItIsCalledFrom) {
  struct Case {
    const char* name;
    Phase phase;
    const char* window;
    std::function<void(Rig&)> terminate;
  };
  const Case cases[] = {
      {"setup", Phase::setup, "setup",
       [](Rig& r) { r.services->terminateSetup(SetupSessionConclusion::cancelled, true); }},
      {"recovery", Phase::recovery, "recovery",
       [](Rig& r) { r.services->terminateRecovery(false, true); }},
      {"move recovery", Phase::moveRecovery, "move recovery", [](Rig&) {}},
  };
  for (const Case& c : cases) {
    for (bool byHost : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (byHost ? ", the host's close" : ", the user's close"));
      Rig r;
      r.reach(c.phase);
      c.terminate(r);
      releaseOnClose(r);
      if (byHost)
        r.coordinator->requestClose();
      else
        r.closeWindow(c.window);
      r.loop.runUntilIdle();
      EXPECT_EQ(r.host.back(), "close closed");
      EXPECT_EQ(r.coordinator, nullptr);
      EXPECT_TRUE(r.toolkit.windows().empty());
    }
  }
}

// Once its window is gone a session is held only by its gate. Its proof empties the gate inside
// the session's own callback, which then reports the termination, the coordinator finishes and
// the host releases it, gates and all.
TEST(FirstRunCoordinatorLifetime, ASessionEmptiesItsGateFromItsOwnCallback) {
  struct Case {
    const char* name;
    FirstRunRoute route;
    std::function<void(Rig&)> ready;
    std::function<void(Rig&)> closed;
    const char* window;
  };
  const Case cases[] = {
      {"setup", FirstRunRoute::setup,
       [](Rig& r) { r.services->setupOwners.back()->reply(setupReply(0, "choosing")); },
       [](Rig& r) {
         FakeSetupOwner& owner = *r.services->setupOwners.back();
         owner.reply(setupReply(1, "cancelled"));
         r.loop.runUntilIdle();
         EXPECT_EQ(owner.log(), (Log{"begin", "send cancel 1", "stop finish"}));
         owner.prove(FakeProofs::exited(0));
       },
       "setup"},
      {"recovery", FirstRunRoute::recovery,
       [](Rig& r) { r.services->recoveryOwners.back()->reply(recoveryReady()); },
       [](Rig& r) {
         FakeRecoveryOwner& owner = *r.services->recoveryOwners.back();
         EXPECT_EQ(owner.log(), (Log{"begin", "stop finish"}));
         owner.prove(FakeProofs::exited(0));
       },
       "recovery"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.services->realSessions = true;
    r.begin();
    r.answer(c.route);
    c.ready(r);
    r.loop.runUntilIdle();
    ASSERT_EQ(r.windows(), (Log{c.window}));
    r.closeWindow(c.window);
    EXPECT_EQ(r.window(c.window), nullptr) << "the coordinator let go of the window";
    releaseOnClose(r);
    c.closed(r);
    r.loop.runUntilIdle();
    // The termination's settle still follows the close, from the callback that held on.
    ASSERT_GE(r.host.size(), 2u);
    EXPECT_EQ(Log(r.host.end() - 2, r.host.end()), (Log{"close closed", "settled gone"}));
    EXPECT_EQ(r.coordinator, nullptr);
  }
}

// A close requested in every flow phase stops each helper and waits for its proof: the owned work
// is finished only once the proof arrived, and onClose comes once.
TEST(FirstRunCoordinatorLifetime, ACloseInEveryFlowPhaseEndsWithTheHelperProvenGone) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> reach;
    // The helper answers what the close asked of it; its stop is then pending.
    std::function<void(Rig&)> answer;
    std::function<const Log&(Rig&)> ownerLog;
    Log expected;
    std::function<void(Rig&)> prove;
  };
  auto setupOwner = [](Rig& r) -> const Log& { return r.services->setupOwners.back()->log(); };
  auto recoveryOwner = [](Rig& r) -> const Log& {
    return r.services->recoveryOwners.back()->log();
  };
  auto proveSetup = [](Rig& r) { r.services->setupOwners.back()->prove(FakeProofs::exited(0)); };
  auto proveRecovery = [](Rig& r) {
    r.services->recoveryOwners.back()->prove(FakeProofs::exited(0));
  };
  const Case cases[] = {
      {"opening the setup",
       [](Rig& r) {
         r.begin();
         r.answer(FirstRunRoute::setup);
       },
       [](Rig& r) {
         FakeSetupOwner& owner = *r.services->setupOwners.back();
         owner.reply(setupReply(0, "choosing"));
         r.loop.runUntilIdle();
         owner.reply(setupReply(1, "cancelled"));
       },
       setupOwner, Log{"begin", "send cancel 1", "stop finish"}, proveSetup},
      {"setup",
       [](Rig& r) {
         r.begin();
         r.answer(FirstRunRoute::setup);
         r.services->setupOwners.back()->reply(setupReply(0, "choosing"));
       },
       [](Rig& r) { r.services->setupOwners.back()->reply(setupReply(1, "cancelled")); },
       setupOwner, Log{"begin", "send cancel 1", "stop finish"}, proveSetup},
      {"opening the recovery",
       [](Rig& r) {
         r.begin();
         r.answer(FirstRunRoute::recovery);
       },
       [](Rig&) {}, recoveryOwner, Log{"begin", "stop finish"}, proveRecovery},
      {"recovery",
       [](Rig& r) {
         r.begin();
         r.answer(FirstRunRoute::recovery);
         r.services->recoveryOwners.back()->reply(recoveryReady());
       },
       [](Rig&) {}, recoveryOwner, Log{"begin", "stop finish"}, proveRecovery},
      {"move recovery, its helper at work",
       [](Rig& r) {
         r.begin();
         r.answer(FirstRunRoute::moveRecovery);
         r.decideMove();
         r.services->moveOwners.back()->ready();
       },
       [](Rig&) {}, [](Rig& r) -> const Log& { return r.services->moveOwners.back()->log(); },
       Log{"begin", "send", "stop abort"},
       [](Rig& r) { r.services->moveOwners.back()->prove(FakeProofs::exited(-15, true)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.services->realSessions = true;
    c.reach(r);
    r.loop.runUntilIdle();
    r.coordinator->requestClose();
    r.loop.runUntilIdle();
    c.answer(r);
    r.loop.runUntilIdle();
    EXPECT_EQ(c.ownerLog(r), c.expected);
    EXPECT_FALSE(r.coordinator->ownedWorkFinished());
    c.prove(r);
    r.loop.runUntilIdle();
    EXPECT_EQ(r.phase(), "closed");
    EXPECT_EQ(r.count("close closed"), 1u);
    EXPECT_EQ(r.host.back(), "settled closed");
    EXPECT_TRUE(r.coordinator->ownedWorkFinished());
    EXPECT_TRUE(r.windows().empty());
  }
}

} // namespace
} // namespace tb
