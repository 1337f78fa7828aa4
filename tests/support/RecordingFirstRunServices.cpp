/*
 * Wraps the system first-run services: each call is passed on to the base class unchanged, while a
 * log line is added or the made object is kept in a weak field. beginSetup and beginRecovery wrap
 * the termination and completion callbacks so the log entry is written before the coordinator's
 * own callback runs; both wrappers capture this, so the services must outlive every session they
 * begin.
 */
#include "support/RecordingFirstRunServices.h"

#include "support/SetupNames.h"

#include <utility>

namespace tb {
namespace {

// Notes what the program's services made in `slot` and hands it on.
template <class Made>
std::shared_ptr<Made> keep(std::weak_ptr<Made>& slot, std::shared_ptr<Made> made) {
  // Only a weak reference is kept, so the test does not extend the object's life; the caller still
  // gets the strong one.
  slot = made;
  return made;
}

} // namespace

std::shared_ptr<NativeStartupRouting>
RecordingFirstRunServices::makeRouting(const SetupSingleLaunch& launch) {
  // Routing is logged but not kept.
  log.push_back("routing");
  return SystemFirstRunServices::makeRouting(launch);
}

void RecordingFirstRunServices::beginSetup(std::shared_ptr<SetupOwner> owner,
                                           std::shared_ptr<SetupSessionGate> gate,
                                           std::string defaultsSHA256,
                                           SetupTermination onTermination,
                                           std::function<void(SetupOpened)> completion) {
  setupGate = gate;
  // Clears what an earlier setup recorded, so these fields describe only the setup begun now.
  setupTermination.reset();
  setupPhaseAtTermination.reset();
  SystemFirstRunServices::beginSetup(
      std::move(owner), std::move(gate), std::move(defaultsSHA256),
      [this, onTermination = std::move(onTermination)](SetupSessionTermination termination) {
        setupTermination = termination;
        // The phase is noted only when the setup window is still alive and not yet ended;
        // otherwise the optional stays empty.
        if (auto view = setupView.lock(); view && !view->ended())
          setupPhaseAtTermination = view->phase();
        auto gate = setupGate.lock();
        // The gate is checked at termination time, so the entry shows whether the session still
        // held it then: setup terminated, the conclusion name, verified or unverified, then gate
        // free or gate held.
        log.push_back("setup terminated " +
                      std::string(setupConclusionName(termination.conclusion)) +
                      (termination.cleanupVerified ? " verified" : " unverified") +
                      (gate && gate->occupied() ? " gate held" : " gate free"));
        onTermination(termination);
      },
      [this, completion = std::move(completion)](SetupOpened opened) {
        log.push_back(opened ? std::string("setup ready")
                             : "setup refused " + std::string(setupFailureName(opened.error())));
        // A successful opened tests true; otherwise its error() gives the failure named in the
        // log.
        completion(std::move(opened));
      });
}

void RecordingFirstRunServices::beginRecovery(const SetupSingleLaunch& launch,
                                              std::shared_ptr<SetupOwner> setupOwner,
                                              std::shared_ptr<RecoverySessionGate> gate,
                                              RecoveryTermination onTermination,
                                              std::function<void(RecoveryOpened)> completion) {
  // Unlike beginSetup, nothing from an earlier recovery is cleared, as the recovery termination
  // itself is not stored.
  recoveryGate = gate;
  SystemFirstRunServices::beginRecovery(
      launch, std::move(setupOwner), std::move(gate),
      [this, onTermination = std::move(onTermination)](RecoverySessionTermination termination) {
        auto gate = recoveryGate.lock();
        // An entry reads, for example, recovery terminated resolved verified gate free.
        log.push_back(std::string("recovery terminated ") +
                      (termination.resolved ? "resolved" : "unresolved") +
                      (termination.cleanupVerified ? " verified" : " unverified") +
                      (gate && gate->occupied() ? " gate held" : " gate free"));
        onTermination(termination);
      },
      [this, completion = std::move(completion)](RecoveryOpened opened) {
        // Mirrors the setup entry: recovery ready, or recovery refused with the failure name.
        log.push_back(opened
                          ? std::string("recovery ready")
                          : "recovery refused " + std::string(recoveryFailureName(opened.error())));
        completion(std::move(opened));
      });
}

std::shared_ptr<NativeMoveRecovery>
RecordingFirstRunServices::makeMoveRecovery(const SetupSingleLaunch& launch) {
  log.push_back("move recovery");
  // The log line is added before the base class makes the session.
  return keep(moveSession, SystemFirstRunServices::makeMoveRecovery(launch));
}

std::shared_ptr<FirstRunProgress>
RecordingFirstRunServices::makeProgress(const SetupCopy& copy, std::function<void()> onClose) {
  // Progress, notice and the windows below are kept without a log line.
  return keep(progress, SystemFirstRunServices::makeProgress(copy, std::move(onClose)));
}

std::shared_ptr<FirstRunNotice> RecordingFirstRunServices::makeNotice(
    const std::string& title, const std::string& message, const std::string& closeTitle,
    const std::optional<ApplicationFailureReference>& reference, std::function<void()> onClose) {
  return keep(notice, SystemFirstRunServices::makeNotice(title, message, closeTitle, reference,
                                                         std::move(onClose)));
}

std::shared_ptr<LibrarySetupView> RecordingFirstRunServices::makeSetupView(
    const SetupCopy& copy, std::shared_ptr<SetupSession> session, std::function<void()> onEnd) {
  return keep(setupView,
              SystemFirstRunServices::makeSetupView(copy, std::move(session), std::move(onEnd)));
}

std::shared_ptr<LibraryRecoveryView>
RecordingFirstRunServices::makeRecoveryView(const RecoveryCopy& copy,
                                            std::shared_ptr<RecoverySession> session,
                                            std::function<void()> onEnd) {
  return keep(recoveryView,
              SystemFirstRunServices::makeRecoveryView(copy, std::move(session), std::move(onEnd)));
}

std::shared_ptr<LibraryMoveRecoveryView>
RecordingFirstRunServices::makeMoveRecoveryView(const MoveRecoveryCopy& copy,
                                                std::shared_ptr<NativeMoveRecovery> session,
                                                std::function<void()> onEnd) {
  return keep(moveView, SystemFirstRunServices::makeMoveRecoveryView(copy, std::move(session),
                                                                     std::move(onEnd)));
}

} // namespace tb
