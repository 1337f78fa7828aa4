#pragma once

// A first-run coordinator on fake services and the headless toolkit, driven on the manual loop,
// with what the host and the user see and do. `host` lists the host's callbacks, each with the
// coordinator's phase at that moment ("application handoff", "close closed", "settled routing";
// "gone" once the coordinator was released).

#include "firstrun/FirstRunCoordinator.h"
#include "support/FakeFirstRunServices.h"
#include "support/HeadlessToolkit.h"
#include "support/ManualLoop.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tb {

// Launch values that pass every rule; nothing is started from them on fake services.
SetupSingleLaunch sampleLaunch();

// Which of the coordinator's windows this is, by its size: "progress", "notice <message key>",
// "setup", "recovery", "move recovery".
std::string firstRunWindowKind(const HeadlessWindow& window, const SetupCopy& setupCopy,
                               const RecoveryCopy& recoveryCopy);
// The kinds of the toolkit's visible windows, oldest first.
std::vector<std::string> visibleFirstRunWindows(const HeadlessToolkit& toolkit,
                                                const SetupCopy& setupCopy,
                                                const RecoveryCopy& recoveryCopy);

// The user types the interrupted move's folders into the move-recovery window and presses the
// button titled by `action` ("confirm" or "rollback"); false when a step was refused.
bool decideMoveRecovery(HeadlessWindow& window, const MoveRecoveryCopy& copy,
                        const std::string& source, const std::string& destination,
                        std::string_view action = "confirm");

struct FirstRunCoordinatorRig {
  using Log = std::vector<std::string>;
  using Phase = FirstRunCoordinator::Phase;

  explicit FirstRunCoordinatorRig(SetupSingleLaunch launch = sampleLaunch());

  ManualLoop loop;
  HeadlessToolkit toolkit;
  std::shared_ptr<FakeFirstRunServices> services;
  const SetupCopy setupCopy;
  const RecoveryCopy recoveryCopy;
  const MoveRecoveryCopy moveRecoveryCopy;
  Log host;
  // Runs inside onClose, after the entry is logged, as a host that reacts to the close might.
  std::function<void()> onClose;
  std::shared_ptr<FirstRunCoordinator> coordinator;

  std::string phase() const;
  // The phase, and for a blocked coordinator the key of its notice's message ("blocked busy").
  std::string outcome() const;
  std::size_t count(std::string_view hostEntry) const;

  // Begins and lets the posted routing begin run.
  void begin();
  FakeStartupOwner& routingOwner() const;
  // The routing helper answers `route` and ends, proven gone or not.
  void answer(FirstRunRoute route, bool verified = true);
  // Brings a new coordinator into `phase` the shortest way; a flow phase with its window open.
  void reach(Phase phase);

  // The visible windows, oldest first: "progress", "notice <message key>", "setup", "recovery",
  // "move recovery".
  Log windows() const;
  // The live window of that kind (visible or not), or null.
  std::shared_ptr<HeadlessWindow> window(std::string_view kind) const;
  // The user ends a flow window with its close or cancel button.
  void closeWindow(std::string_view kind);
  // In the open move-recovery window the user decides `action`, and the posted steps run; the
  // session's helper is then started.
  void decideMove(std::string_view action = "confirm");
  // In the open move-recovery window the user confirms the move; the helper carries it out,
  // answers and ends with a clean proof.
  void resolveMove();
  // The support reference shown by the notice, or none.
  std::optional<std::string> shownReference() const;
};

} // namespace tb
