#pragma once

// What the first-run coordinator makes: the routing session of each routing step, the setup
// helper's owner, the setup and recovery sessions, the move-recovery session, and its five kinds
// of window. The coordinator decides when and on what; the services only make. The program uses
// SystemFirstRunServices; tests put fakes in its place, or derive from it to keep the real windows
// on another toolkit.
//
// Everything here runs on the main thread.

#include "firstrun/FirstRunNotice.h"
#include "firstrun/FirstRunProgress.h"
#include "firstrun/LibraryRecoveryView.h"
#include "firstrun/LibrarySetupView.h"
#include "firstrun/NativeRecoverySession.h"
#include "firstrun/NativeSetupSession.h"
#include "firstrun/NativeStartupRouting.h"
#include "firstrun/RecoveryCopy.h"
#include "firstrun/SetupCopy.h"
#include "helpers/ApplicationFailureReference.h"
#include "helpers/SetupProcessWire.h"
#include "helpers/SetupSingleLaunch.h"
#include "helpers/SingleProcessOwner.h"
#include "move/LibraryMoveRecoveryView.h"
#include "move/MoveRecoveryCopy.h"
#include "move/NativeMoveRecovery.h"
#include "platform/Dispatch.h"
#include "platform/Ui.h"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tb {

class FirstRunServices {
public:
  // The setup helper's owner: it drives the setup session's run and later answers a recovery
  // session's questions about that run.
  using SetupOwner = SingleProcessOwnerInterfaces<SetupProcessWire>;
  using SetupOpened = std::expected<std::shared_ptr<SetupSession>, SetupFailure>;
  using RecoveryOpened = std::expected<std::shared_ptr<RecoverySession>, RecoveryFailure>;
  using SetupTermination = std::function<void(SetupSessionTermination)>;
  using RecoveryTermination = std::function<void(RecoverySessionTermination)>;

  virtual ~FirstRunServices() = default;

  // Where the coordinator posts the routing helper's begin, and the flow windows apply answers.
  virtual MainQueue& mainQueue() = 0;

  // A new routing session for the launch values, not begun.
  virtual std::shared_ptr<NativeStartupRouting> makeRouting(const SetupSingleLaunch& launch) = 0;
  // A new owner for one run of the setup helper; starts nothing.
  virtual std::shared_ptr<SetupOwner> makeSetupOwner(const SetupSingleLaunch& launch) = 0;
  // Begins a setup session on `owner` in `gate`, as NativeSetupSession::begin does: `completion`
  // may be answered inside the call, `onTermination` is called once unless the begin was refused.
  virtual void beginSetup(std::shared_ptr<SetupOwner> owner, std::shared_ptr<SetupSessionGate> gate,
                          std::string defaultsSHA256, SetupTermination onTermination,
                          std::function<void(SetupOpened)> completion) = 0;
  // Begins a recovery session in `gate`, as NativeRecoverySession::begin does; `setupOwner` (may
  // be null) answers its questions about the interrupted setup.
  virtual void beginRecovery(const SetupSingleLaunch& launch,
                             std::shared_ptr<SetupOwner> setupOwner,
                             std::shared_ptr<RecoverySessionGate> gate,
                             RecoveryTermination onTermination,
                             std::function<void(RecoveryOpened)> completion) = 0;
  // A new move-recovery session for the launch values; it starts its helper only when resolved.
  virtual std::shared_ptr<NativeMoveRecovery> makeMoveRecovery(const SetupSingleLaunch& launch) = 0;

  // The windows, built and not shown.
  virtual std::shared_ptr<FirstRunProgress> makeProgress(const SetupCopy& copy,
                                                         std::function<void()> onClose) = 0;
  virtual std::shared_ptr<FirstRunNotice>
  makeNotice(const std::string& title, const std::string& message, const std::string& closeTitle,
             const std::optional<ApplicationFailureReference>& reference,
             std::function<void()> onClose) = 0;
  virtual std::shared_ptr<LibrarySetupView> makeSetupView(const SetupCopy& copy,
                                                          std::shared_ptr<SetupSession> session,
                                                          std::function<void()> onEnd) = 0;
  virtual std::shared_ptr<LibraryRecoveryView>
  makeRecoveryView(const RecoveryCopy& copy, std::shared_ptr<RecoverySession> session,
                   std::function<void()> onEnd) = 0;
  virtual std::shared_ptr<LibraryMoveRecoveryView>
  makeMoveRecoveryView(const MoveRecoveryCopy& copy, std::shared_ptr<NativeMoveRecovery> session,
                       std::function<void()> onEnd) = 0;
};

// The program's services: real helper processes on `dispatch`, with every session's deadlines on
// its main queue, and windows on `toolkit`. Both must outlive the services.
class SystemFirstRunServices : public FirstRunServices {
public:
  SystemFirstRunServices(Dispatch& dispatch, Toolkit& toolkit)
      : dispatch_(dispatch), toolkit_(toolkit) {}

  MainQueue& mainQueue() override { return dispatch_.mainQueue(); }

  std::shared_ptr<NativeStartupRouting> makeRouting(const SetupSingleLaunch& launch) override;
  std::shared_ptr<SetupOwner> makeSetupOwner(const SetupSingleLaunch& launch) override;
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

protected:
  Dispatch& dispatch() { return dispatch_; }
  Toolkit& toolkit() { return toolkit_; }

private:
  Dispatch& dispatch_;
  Toolkit& toolkit_;
};

} // namespace tb
