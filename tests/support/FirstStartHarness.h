#pragma once

// A first start as the first-run coordinator will run it, reduced to what end-to-end tests watch:
// ask the routing helper; on "setup" with its cleanup verified, begin a setup session on a new
// setup helper owner and, once the session is ready, open the setup window; when the window has
// ended and the session has terminated with its cleanup verified and the gate free, ask the
// routing helper again. It opens no progress or notice windows: where the coordinator would block
// behind a notice it logs the reason and stops.
//
// Everything runs on the main thread of `dispatch`. The log lists what happened, in order:
//   "route <word> verified|unverified"      a routing step answered
//   "setup ready" | "setup refused <failure>"  the setup session's opening answered
//   "window shown" | "window ended"
//   "terminated <conclusion> verified|unverified gate free|held"
//   "blocked unproven" | "blocked attention" | "finished" | "application"
//                                            where the coordinator would go next

#include "firstrun/FirstRunRoute.h"
#include "firstrun/LibrarySetupView.h"
#include "firstrun/NativeSetupSession.h"
#include "firstrun/NativeStartupRouting.h"
#include "firstrun/SetupCopy.h"
#include "helpers/SetupProcessWire.h"
#include "helpers/SetupSingleLaunch.h"
#include "helpers/SingleProcessOwner.h"
#include "platform/Dispatch.h"
#include "platform/Ui.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tb {

std::string_view setupFailureName(SetupFailure failure);
std::string_view setupConclusionName(SetupSessionConclusion conclusion);

class FirstStartHarness : public std::enable_shared_from_this<FirstStartHarness> {
  struct Passkey {
    explicit Passkey() = default;
  };

public:
  static std::shared_ptr<FirstStartHarness> make(Dispatch& dispatch, Toolkit& toolkit,
                                                 SetupSingleLaunch launch, SetupCopy copy);
  FirstStartHarness(Passkey, Dispatch& dispatch, Toolkit& toolkit, SetupSingleLaunch launch,
                    SetupCopy copy);

  // The first routing step.
  void begin();

  const std::vector<std::string>& log() const { return log_; }
  // The log entry that ends this run of the harness has been written: it blocked, finished or
  // reached the application.
  bool settled() const { return settled_; }
  bool hasLogged(std::string_view entry) const;

  // The setup window, once opened; kept after it ended so a test can read its last state.
  const std::shared_ptr<LibrarySetupView>& view() const { return view_; }
  const SetupSessionGate& gate() const { return *gate_; }
  const std::optional<SetupSessionTermination>& termination() const { return termination_; }
  const std::optional<SetupFailure>& openingFailure() const { return openingFailure_; }
  // The setup window's phase when the termination arrived, if the window was open then.
  const std::optional<LibrarySetupView::Phase>& phaseAtTermination() const {
    return phaseAtTermination_;
  }

private:
  void route();
  void routed(FirstRunRoute route);
  void openSetup();
  void afterSetup();
  void settle(std::string entry);
  void record(std::string entry) { log_.push_back(std::move(entry)); }

  Dispatch& dispatch_;
  Toolkit& toolkit_;
  const SetupSingleLaunch launch_;
  const SetupCopy copy_;
  std::shared_ptr<SetupSessionGate> gate_ = std::make_shared<SetupSessionGate>();
  std::shared_ptr<NativeStartupRouting> routing_;
  std::shared_ptr<SingleProcessOwner<SetupProcessWire>> setupOwner_;
  std::shared_ptr<LibrarySetupView> view_;
  bool viewEnded_ = false;
  std::optional<SetupSessionTermination> termination_;
  std::optional<SetupFailure> openingFailure_;
  std::optional<LibrarySetupView::Phase> phaseAtTermination_;
  // The routes the next routing step may take; any on the start's own step.
  std::optional<std::vector<FirstRunRoute>> allowed_;
  bool settled_ = false;
  std::vector<std::string> log_;
};

} // namespace tb
