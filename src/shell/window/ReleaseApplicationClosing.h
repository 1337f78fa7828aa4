#pragma once

// The small status window shown while a closing run waits for what it started: the application
// server being stopped, or helpers still ending. A spinner with "closing", after 15 s
// "closing_delayed", and "closing_unproven" when the end was not a normal one or cannot be proven.
// A normal end hides it for good. The user may hide it at any time
// (Hide, Escape, close box) without touching the phase; it decides nothing for its owner, which
// tells it how the server ended.
//
// Main thread only; every operation stops the program elsewhere. The reminder holds the window
// weakly, so a released window is not kept alive by it.

#include "firstrun/SetupCopy.h"
#include "platform/Dispatch.h"
#include "platform/Ui.h"
#include "shell/server/ApplicationProcessEnd.h"

#include <chrono>
#include <memory>
#include <string_view>

namespace tb {

class ReleaseApplicationClosing final
    : public std::enable_shared_from_this<ReleaseApplicationClosing> {
  struct Passkey {
    explicit Passkey() = default;
  };

public:
  enum class Phase { idle, waiting, attention, serverStopped };

  static constexpr Size contentSize{440, 210};
  static constexpr Duration reminderDelay = std::chrono::seconds(15);

  // Builds the window and its controls; shows nothing. `mainQueue` carries the reminder and must
  // outlive the window.
  static std::shared_ptr<ReleaseApplicationClosing> make(Toolkit& toolkit, MainQueue& mainQueue,
                                                         const SetupCopy& copy);
  ReleaseApplicationClosing(Passkey, MainQueue& mainQueue, const SetupCopy& copy);
  ReleaseApplicationClosing(const ReleaseApplicationClosing&) = delete;
  ReleaseApplicationClosing& operator=(const ReleaseApplicationClosing&) = delete;

  // From idle only: shows "closing" with a running spinner, arms the reminder and brings the
  // window forward.
  void begin();
  // Brings the window forward while waiting or in attention; restarts the spinner while waiting.
  void present();
  // How the server ended; acts only while waiting. `exited(0)`, `notStarted` and
  // `refusedBeforeAdmission` hide the window for good; any other end shows "closing_unproven".
  void serverEnded(const ApplicationProcessEnd& end);
  // The helpers the run waits for have ended; acts only while waiting. Proven gone hides the window
  // for good; otherwise it shows "closing_unproven".
  void helpersEnded(bool proven);
  // The Hide button: the window leaves the screen, the phase, text and reminder stay.
  void hideStatus();
  // The close box only hides; the window never closes.
  bool windowShouldClose();

  Phase phase() const { return phase_; }
  Window& window() const { return *window_; }

private:
  void build(Toolkit& toolkit);
  void setMessage(std::string_view key);
  void remind();
  void ended(bool orderly);

  Phase phase_ = Phase::idle;
  const SetupCopy copy_;
  std::shared_ptr<ProgressIndicator> spinner_;
  std::shared_ptr<Label> status_;
  std::shared_ptr<WorkItem> reminder_;
  MainQueue& mainQueue_;
  std::shared_ptr<Window> window_;
};

} // namespace tb
