#pragma once

// One run of first-run work for the startup host. It asks the routing helper which way to go and
// acts on the answer only once that helper is proven gone: it opens the setup, recovery or
// move-recovery flow, shows a notice (busy, attention, unproven), or hands over to the application
// through onApplicationRequested. After a flow it routes again with fewer answers allowed, or
// finishes. It reports its own end once, through onClose, and every time owned helper work may
// have ended, through onSettled, so the host can tell when the program may quit.
//
// Everything runs on the main thread; the operations the host calls stop the program anywhere
// else. Callbacks handed out hold the coordinator weakly and carry the revision they were made at:
// a routing step or the finish makes every earlier callback stale, and stale ones do nothing.
//
// The coordinator owns both session gates for its whole life. The gates and the flow windows are
// the only strong holders of a live setup or recovery session, so the host must keep the
// coordinator until ownedWorkFinished() says nothing it started can still run.

#include "firstrun/FirstRunRoute.h"
#include "firstrun/FirstRunServices.h"
#include "firstrun/RecoveryCopy.h"
#include "firstrun/SetupCopy.h"
#include "helpers/ApplicationFailureReference.h"
#include "helpers/SetupSingleLaunch.h"
#include "move/MoveRecoveryCopy.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace tb {

class FirstRunCoordinator final : public std::enable_shared_from_this<FirstRunCoordinator> {
  struct Passkey {
    explicit Passkey() = default;
  };

public:
  enum class Phase {
    idle,
    routing,
    openingSetup,
    setup,
    openingRecovery,
    recovery,
    moveRecovery,
    blocked,
    handoff,
    closed,
  };
  // The phase's name as text ("idle" ... "closed").
  static std::string_view rawValue(Phase phase);

  // Stores the values and makes both gates; starts nothing and shows nothing.
  static std::shared_ptr<FirstRunCoordinator>
  make(std::shared_ptr<FirstRunServices> services, SetupSingleLaunch launch, SetupCopy setupCopy,
       RecoveryCopy recoveryCopy, MoveRecoveryCopy moveRecoveryCopy,
       std::function<void()> onApplicationRequested, std::function<void()> onClose);
  FirstRunCoordinator(Passkey, std::shared_ptr<FirstRunServices> services, SetupSingleLaunch launch,
                      SetupCopy setupCopy, RecoveryCopy recoveryCopy,
                      MoveRecoveryCopy moveRecoveryCopy,
                      std::function<void()> onApplicationRequested, std::function<void()> onClose);
  FirstRunCoordinator(const FirstRunCoordinator&) = delete;
  FirstRunCoordinator& operator=(const FirstRunCoordinator&) = delete;

  // Called whenever owned helper work may have ended; set it before begin().
  void setOnSettled(std::function<void()> onSettled) { onSettled_ = std::move(onSettled); }

  // Starts the run, once, from idle: routing with every route allowed (its helper starts on a
  // later turn of the main loop, after the progress window), or the attention notice when the
  // launch values are not valid.
  void begin();
  // Closes now, or, while a flow window is open, asks it to close and finishes when the flow has
  // ended. onClose is called at most once over every way of closing.
  void requestClose();
  // Brings the window of the current step to the front.
  void present();
  // The application window is on screen: the progress window of the hand-over goes.
  void applicationVisible();
  // The host closed the application after the hand-over, or while the failed-start notice shows.
  void applicationClosed();
  // The application could not be started or shown, or ended by itself: after the hand-over the
  // failed-start notice with the reference; while blocked, the notice's reference is replaced.
  void applicationFailed(const std::optional<ApplicationFailureReference>& reference);
  // Closed, no cleanup left unproven, both gates free, and the routing and move-recovery
  // sessions, where made, have nothing left running.
  bool ownedWorkFinished() const;
  // A helper it started has ended without proof that it and its processes are gone, so owned work
  // may never finish; also known after the finish, when no notice tells of it any more.
  bool ownedWorkUnproven() const;

  Phase phase() const { return phase_; }
  // A setup, recovery or move-recovery flow was opened; never cleared.
  bool requiresInteraction() const { return requiresInteraction_; }
  // The "unproven" notice was shown; never cleared.
  bool cleanupUnproven() const { return cleanupUnproven_; }

private:
  using Routes = std::vector<FirstRunRoute>;

  void block(std::string_view reason);
  void route(Routes allowed);
  void routed(FirstRunRoute route, const std::shared_ptr<NativeStartupRouting>& routing,
              const Routes& allowed);
  void openSetup();
  void setupOpened(FirstRunServices::SetupOpened opened, std::int64_t revision);
  void afterSetup();
  void openRecovery();
  void recoveryOpened(FirstRunServices::RecoveryOpened opened, std::int64_t revision);
  void afterRecovery();
  void openMoveRecovery();
  void moveRecoveryEnded(const std::shared_ptr<NativeMoveRecovery>& session);
  void finish();
  void showProgress();
  void hideProgress();
  void closeOpening();
  void settled();

  const std::shared_ptr<FirstRunServices> services_;
  Phase phase_ = Phase::idle;
  bool requiresInteraction_ = false;
  bool cleanupUnproven_ = false;
  std::function<void()> onSettled_;
  const SetupSingleLaunch launch_;
  const SetupCopy setupCopy_;
  const RecoveryCopy recoveryCopy_;
  const MoveRecoveryCopy moveRecoveryCopy_;
  const std::function<void()> onApplicationRequested_;
  std::function<void()> onClose_;
  const std::shared_ptr<SetupSessionGate> setupGate_ = std::make_shared<SetupSessionGate>();
  const std::shared_ptr<RecoverySessionGate> recoveryGate_ =
      std::make_shared<RecoverySessionGate>();
  std::shared_ptr<NativeStartupRouting> routing_;
  std::shared_ptr<FirstRunServices::SetupOwner> setupOwner_;
  std::shared_ptr<LibrarySetupView> setupView_;
  std::shared_ptr<LibraryRecoveryView> recoveryView_;
  std::shared_ptr<NativeMoveRecovery> moveSession_;
  std::shared_ptr<LibraryMoveRecoveryView> moveView_;
  std::shared_ptr<FirstRunNotice> notice_;
  std::shared_ptr<FirstRunProgress> progress_;
  std::optional<SetupSessionTermination> setupTermination_;
  std::optional<RecoverySessionTermination> recoveryTermination_;
  bool viewClosed_ = false;
  bool closingRequested_ = false;
  // A routing, setup or recovery helper ended unproven, whether its answer still counted or not.
  bool helperUnproven_ = false;
  // The move-recovery session has ended (it settles only then).
  bool moveRecoveryEnded_ = false;
  std::int64_t revision_ = 0;
};

} // namespace tb
