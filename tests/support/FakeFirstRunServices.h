#pragma once

// The first-run coordinator's services for tests on the manual loop. The windows are the real
// ones on the given toolkit (a headless one in tests). The routing and move-recovery sessions are
// the real ones, each on a fake owner the test answers. The setup and recovery sessions are fakes
// by default: the test answers their opening and their termination directly, and the windows run
// on FakeSetupSession and FakeRecoverySession. With `realSessions` they are the real sessions on
// fake owners instead.
//
// `log` lists what the coordinator asked for, in order:
//   "routing"                          a routing session was made
//   "setup owner <n>"                  the nth setup owner (counting from 1) was made
//   "begin setup <n>"                  a setup session was begun on the nth setup owner
//   "begin recovery <n|none>"          a recovery session was begun, lent that setup owner
//   "move recovery"                    a move-recovery session was made
// The services keep the fake owners, never the sessions or windows the coordinator owns.

#include "firstrun/FirstRunServices.h"
#include "support/FakeHelperOwner.h"
#include "support/FakeMoveRecoveryOwner.h"
#include "support/FakeRecoveryOwner.h"
#include "support/FakeRecoverySession.h"
#include "support/FakeSetupSession.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tb {

class FakeFirstRunServices final : public SystemFirstRunServices {
public:
  struct SetupOpening {
    std::shared_ptr<SetupOwner> owner;
    std::weak_ptr<SetupSessionGate> gate;
    std::string defaultsSHA256;
    SetupTermination onTermination;
    std::function<void(SetupOpened)> completion;
  };
  struct RecoveryOpening {
    std::shared_ptr<SetupOwner> setupOwner;
    std::weak_ptr<RecoverySessionGate> gate;
    RecoveryTermination onTermination;
    std::function<void(RecoveryOpened)> completion;
  };

  FakeFirstRunServices(Dispatch& dispatch, Toolkit& toolkit)
      : SystemFirstRunServices(dispatch, toolkit) {}

  bool realSessions = false;
  // Fake sessions: a failure given here refuses the opening inside the begin call.
  std::optional<SetupFailure> refuseSetupInside;
  std::optional<RecoveryFailure> refuseRecoveryInside;

  std::vector<std::string> log;
  std::vector<std::shared_ptr<FakeStartupOwner>> routingOwners;
  std::vector<std::shared_ptr<FakeSetupOwner>> setupOwners;
  std::vector<std::shared_ptr<FakeRecoveryOwner>> recoveryOwners;
  std::vector<std::shared_ptr<FakeMoveRecoveryOwner>> moveOwners;
  // Openings of fake sessions, oldest first.
  std::vector<SetupOpening> setupOpenings;
  std::vector<RecoveryOpening> recoveryOpenings;

  // Answers the latest fake setup opening with a new fake session, which it returns.
  std::shared_ptr<FakeSetupSession> openSetup();
  void refuseSetup(SetupFailure failure);
  // The latest fake setup session ends; its end callback is called once.
  void terminateSetup(SetupSessionConclusion conclusion, bool cleanupVerified);
  std::shared_ptr<FakeRecoverySession> openRecovery();
  void refuseRecovery(RecoveryFailure failure);
  void terminateRecovery(bool resolved, bool cleanupVerified);

  // Puts a real session whose helper never answers into the gate of the latest setup (or
  // recovery) opening, so that gate stays occupied: a live session nobody can prove gone.
  void holdSetupGate();
  void holdRecoveryGate();

  std::shared_ptr<NativeStartupRouting> makeRouting(const SetupSingleLaunch& launch) override;
  std::shared_ptr<SetupOwner> makeSetupOwner(const SetupSingleLaunch& launch) override;
  void beginSetup(std::shared_ptr<SetupOwner> owner, std::shared_ptr<SetupSessionGate> gate,
                  std::string defaultsSHA256, SetupTermination onTermination,
                  std::function<void(SetupOpened)> completion) override;
  void beginRecovery(const SetupSingleLaunch& launch, std::shared_ptr<SetupOwner> setupOwner,
                     std::shared_ptr<RecoverySessionGate> gate, RecoveryTermination onTermination,
                     std::function<void(RecoveryOpened)> completion) override;
  std::shared_ptr<NativeMoveRecovery> makeMoveRecovery(const SetupSingleLaunch& launch) override;

private:
  std::shared_ptr<SetupDeadlineScheduling> deadlines();
  std::string setupOwnerName(const std::shared_ptr<SetupOwner>& owner) const;

  // Owners of the sessions that hold gates for good.
  std::vector<std::shared_ptr<FakeSetupOwner>> heldSetupOwners_;
  std::vector<std::shared_ptr<FakeRecoveryOwner>> heldRecoveryOwners_;
};

} // namespace tb
