#pragma once

// The program's first-run services with a record of what the coordinator's sessions report, for
// tests on real helpers. `log` lists, in order:
//   "routing"                                       a routing session was made
//   "setup ready" | "setup refused <failure>"       the setup session's opening answered
//   "setup terminated <conclusion> verified|unverified gate free|held"
//   "recovery ready" | "recovery refused <failure>"
//   "recovery terminated resolved|unresolved verified|unverified gate free|held"
//   "move recovery"                                 a move-recovery session was made
// A test may add its own entries (the host's callbacks, the user's steps) to the same log. The
// services hold the windows and sessions they make only weakly.

#include "firstrun/FirstRunServices.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tb {

class RecordingFirstRunServices final : public SystemFirstRunServices {
public:
  using SystemFirstRunServices::SystemFirstRunServices;

  std::vector<std::string> log;
  // The latest of each, while the coordinator keeps it.
  std::weak_ptr<LibrarySetupView> setupView;
  std::weak_ptr<LibraryRecoveryView> recoveryView;
  std::weak_ptr<LibraryMoveRecoveryView> moveView;
  std::weak_ptr<NativeMoveRecovery> moveSession;
  std::weak_ptr<FirstRunProgress> progress;
  std::weak_ptr<FirstRunNotice> notice;
  // The gates the coordinator handed over.
  std::weak_ptr<SetupSessionGate> setupGate;
  std::weak_ptr<RecoverySessionGate> recoveryGate;
  // The latest setup termination, and the setup window's phase when it came, if it was open.
  std::optional<SetupSessionTermination> setupTermination;
  std::optional<LibrarySetupView::Phase> setupPhaseAtTermination;

  std::shared_ptr<NativeStartupRouting> makeRouting(const SetupSingleLaunch& launch) override;
  void beginSetup(std::shared_ptr<SetupOwner> owner, std::shared_ptr<SetupSessionGate> gate,
                  std::string defaultsSHA256, SetupTermination onTermination,
                  std::function<void(SetupOpened)> completion) override;
  void beginRecovery(const SetupSingleLaunch& launch, std::shared_ptr<SetupOwner> setupOwner,
                     std::shared_ptr<RecoverySessionGate> gate, RecoveryTermination onTermination,
                     std::function<void(RecoveryOpened)> completion) override;
  std::shared_ptr<NativeMoveRecovery> makeMoveRecovery(const SetupSingleLaunch& launch) override;
  std::shared_ptr<FirstRunProgress> makeProgress(const SetupCopy& copy,
                                                 std::function<void()> onClose) override;
  std::shared_ptr<FirstRunNotice>
  makeNotice(const std::string& title, const std::string& message, const std::string& closeTitle,
             const std::optional<ApplicationFailureReference>& reference,
             std::function<void()> onClose) override;
  std::shared_ptr<LibrarySetupView> makeSetupView(const SetupCopy& copy,
                                                  std::shared_ptr<SetupSession> session,
                                                  std::function<void()> onEnd) override;
  std::shared_ptr<LibraryRecoveryView> makeRecoveryView(const RecoveryCopy& copy,
                                                        std::shared_ptr<RecoverySession> session,
                                                        std::function<void()> onEnd) override;
  std::shared_ptr<LibraryMoveRecoveryView>
  makeMoveRecoveryView(const MoveRecoveryCopy& copy, std::shared_ptr<NativeMoveRecovery> session,
                       std::function<void()> onEnd) override;
};

} // namespace tb
