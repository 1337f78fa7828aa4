/*
 * Implements the services on a real Dispatch and Toolkit. Each method forwards to the named type's
 * factory or begin function, adding dispatch_, toolkit_ or the main queue as that type needs. The
 * object keeps no state except the two references, so every call makes a new object and nothing is
 * reused between calls. The order of calls and what they act on is left to the caller.
 */
#include "firstrun/FirstRunServices.h"

#include <utility>

namespace tb {

std::shared_ptr<NativeStartupRouting>
SystemFirstRunServices::makeRouting(const SetupSingleLaunch& launch) {
  return NativeStartupRouting::create(dispatch_, launch);
}

std::shared_ptr<FirstRunServices::SetupOwner>
SystemFirstRunServices::makeSetupOwner(const SetupSingleLaunch& launch) {
  // The concrete owner is SingleProcessOwner over SetupProcessWire; the caller receives it through
  // the interface type.
  return SingleProcessOwner<SetupProcessWire>::create(dispatch_, launch);
}

void SystemFirstRunServices::beginSetup(std::shared_ptr<SetupOwner> owner,
                                        std::shared_ptr<SetupSessionGate> gate,
                                        std::string defaultsSHA256, SetupTermination onTermination,
                                        std::function<void(SetupOpened)> completion) {
  // Each setup session gets its own MainQueueSetupDeadlines on dispatch_, so its timers fire on
  // the main queue.
  NativeSetupSession::begin(std::move(owner), std::move(gate), std::move(defaultsSHA256),
                            std::make_shared<MainQueueSetupDeadlines>(dispatch_),
                            std::move(onTermination), std::move(completion));
}

void SystemFirstRunServices::beginRecovery(const SetupSingleLaunch& launch,
                                           std::shared_ptr<SetupOwner> setupOwner,
                                           std::shared_ptr<RecoverySessionGate> gate,
                                           RecoveryTermination onTermination,
                                           std::function<void(RecoveryOpened)> completion) {
  // Recovery takes dispatch_ and the launch values itself; no deadline object is made for it here.
  NativeRecoverySession::begin(dispatch_, launch, std::move(setupOwner), std::move(gate),
                               std::move(onTermination), std::move(completion));
}

std::shared_ptr<NativeMoveRecovery>
SystemFirstRunServices::makeMoveRecovery(const SetupSingleLaunch& launch) {
  return NativeMoveRecovery::create(dispatch_, launch);
}

std::shared_ptr<FirstRunProgress>
SystemFirstRunServices::makeProgress(const SetupCopy& copy, std::function<void()> onClose) {
  // Windows are built on toolkit_ and returned unshown; showing them is left to the caller.
  return FirstRunProgress::make(toolkit_, copy, std::move(onClose));
}

std::shared_ptr<FirstRunNotice> SystemFirstRunServices::makeNotice(
    const std::string& title, const std::string& message, const std::string& closeTitle,
    const std::optional<ApplicationFailureReference>& reference, std::function<void()> onClose) {
  return FirstRunNotice::make(toolkit_, title, message, closeTitle, reference, std::move(onClose));
}

std::shared_ptr<LibrarySetupView>
SystemFirstRunServices::makeSetupView(const SetupCopy& copy, std::shared_ptr<SetupSession> session,
                                      std::function<void()> onEnd) {
  // The setup and recovery views get the main queue so they can post session answers back to it;
  // the move-recovery view below is given none.
  return LibrarySetupView::make(toolkit_, dispatch_.mainQueue(), copy, std::move(session),
                                std::move(onEnd));
}

std::shared_ptr<LibraryRecoveryView>
SystemFirstRunServices::makeRecoveryView(const RecoveryCopy& copy,
                                         std::shared_ptr<RecoverySession> session,
                                         std::function<void()> onEnd) {
  return LibraryRecoveryView::make(toolkit_, dispatch_.mainQueue(), copy, std::move(session),
                                   std::move(onEnd));
}

std::shared_ptr<LibraryMoveRecoveryView>
SystemFirstRunServices::makeMoveRecoveryView(const MoveRecoveryCopy& copy,
                                             std::shared_ptr<NativeMoveRecovery> session,
                                             std::function<void()> onEnd) {
  // Only the toolkit, texts, session and end callback are passed through.
  return LibraryMoveRecoveryView::make(toolkit_, copy, std::move(session), std::move(onEnd));
}

} // namespace tb
