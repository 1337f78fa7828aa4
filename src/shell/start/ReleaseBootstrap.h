#pragma once

// The main-thread owner of one program run, from launch to the final close. It shows its progress
// window while the preparation checks the bundle, the startup profile and the data directories on
// its own serial queue; then it installs a startup host, which runs first-run work and the
// application, or, when anything failed, blocks behind a notice. It forwards the host's request
// to open the application, turns the host's close into its own final close, and runs a library
// move between two hosts: the host is closed first, the move window opens once the host's work
// has ended, and afterwards a fresh host starts or the run finishes; a run that finishes while the
// move helper is still ending shows the closing window until that helper is proven gone. Whenever
// owned work may have ended it tells its owner through onSettled.
//
// Every callback it gives away holds it weakly.

#include "firstrun/FirstRunNotice.h"
#include "firstrun/FirstRunProgress.h"
#include "firstrun/SetupCopy.h"
#include "move/CopyTable.h"
#include "platform/Dispatch.h"
#include "platform/Ui.h"
#include "shell/bundle/ReleaseCodeSeal.h"
#include "shell/bundle/ReleaseSystem.h"
#include "shell/start/ApplicationBootstrap.h"
#include "shell/start/BootstrapHost.h"
#include "shell/start/BootstrapMove.h"
#include "shell/start/ReleasePreparation.h"
#include "shell/window/ReleaseApplicationClosing.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace tb {

class ReleaseBootstrap final : public ApplicationBootstrap,
                               public std::enable_shared_from_this<ReleaseBootstrap> {
  struct Passkey {};

public:
  enum class Phase {
    // Made, not begun.
    idle,
    // The progress window is shown; the preparation is scheduled or running.
    preparing,
    // A startup host owns the run.
    running,
    // A library move was asked for; the host is closing and the move waits for its work to end.
    stoppingForMove,
    // The move session and its window run.
    moving,
    // The preparation or the first host failed; the blocked notice is shown.
    blocked,
    // The final close was reported; nothing starts any more.
    closed,
  };
  static std::string_view rawValue(Phase phase);

  // What the run is made of. Everything referenced must outlive the bootstrap.
  struct Services {
    Dispatch& dispatch;
    Toolkit& toolkit;
    // The key the bundle's seal must verify against, and the system the bundle is found in.
    ReleaseCodeIdentity identity;
    ReleaseSystem system;
    BootstrapHostFactory makeHost;
    BootstrapMoveFactory makeMove;
  };

  // Makes the bootstrap in phase idle with its serial queue, or refuses when the built-in texts
  // are not a setup text table. Main thread only.
  static std::expected<std::shared_ptr<ReleaseBootstrap>, SetupFailure>
  make(Services services, const CopyValues& builtInTexts, int port,
       ApplicationBootstrapCallbacks callbacks);

  ReleaseBootstrap(Passkey, Services services, SetupCopy copy, int port,
                   ApplicationBootstrapCallbacks callbacks);

  void setOnSettled(std::function<void()> onSettled) override;
  void begin() override;
  void requestClose() override;
  void requestMoveLibrary() override;
  void present() override;
  bool canMoveLibrary() const override;
  bool ownedWorkFinished() const override;

  Phase phase() const { return phase_; }

private:
  void schedulePreparation();
  void prepared(ReleasePreparationResult result);
  bool installHost(const ReleasePayload& payload, const ReleaseRoots& roots);
  void block();
  void openApplication();
  void hostClosed();
  void hostRequestedQuit();
  void hostSettled();
  void beginMoveWhenStopped();
  void moveEnded(bool reopen, const std::weak_ptr<BootstrapMoveSession>& session,
                 const ReleasePrepared& context);
  void finish();
  void followMoveHelper();
  void hideProgress();
  void settled();

  Services services_;
  const SetupCopy copy_;
  const int port_;
  ApplicationBootstrapCallbacks callbacks_;
  const std::shared_ptr<ReleasePreparation> preparation_;
  const std::shared_ptr<SerialQueue> queue_;

  Phase phase_ = Phase::idle;
  std::shared_ptr<BootstrapHost> host_;
  // The verified bundle and data directories, kept from the first host on.
  std::optional<ReleasePrepared> verifiedContext_;
  // Kept after the move until a later move replaces it.
  std::shared_ptr<BootstrapMoveSession> moveSession_;
  // Only while the move window runs.
  std::shared_ptr<BootstrapMoveWindow> moveWindow_;
  bool closingRequested_ = false;
  // From the moment the run is queued until its result is back on the main thread.
  bool preparing_ = false;
  std::function<void()> onSettled_;
  std::shared_ptr<FirstRunProgress> progress_;
  std::shared_ptr<FirstRunNotice> notice_;
  // Made once the run has closed with the move helper still ending.
  std::shared_ptr<ReleaseApplicationClosing> closing_;
  std::optional<std::uint64_t> startupBegan_;
};

} // namespace tb
