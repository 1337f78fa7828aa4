#pragma once

// The window that covers startup work while no flow window is up: a spinner, the opening text and
// a close button. It decides nothing: closing it (button, Escape or close box) only reports to the
// owner through onClose, at most once and never after the owner dismissed it.

#include "firstrun/SetupCopy.h"
#include "platform/Ui.h"

#include <functional>
#include <memory>

namespace tb {

class FirstRunProgress : public std::enable_shared_from_this<FirstRunProgress> {
  struct Passkey {};

public:
  static constexpr Size contentSize{420, 170};

  // Builds the window and starts the spinner; the window is not shown.
  static std::shared_ptr<FirstRunProgress> make(Toolkit& toolkit, const SetupCopy& copy,
                                                std::function<void()> onClose);
  FirstRunProgress(Passkey, std::function<void()> onClose);

  Window& window() const { return *window_; }
  void showWindow() { window_->show(); }
  // Ends the window without reporting: stops the spinner and orders the window out. Harmless when
  // repeated.
  void dismiss();
  // The close button's action.
  void closeOpening();
  // The close box: runs the close action; the window never closes itself.
  bool windowShouldClose();
  bool ended() const { return ended_; }

private:
  void build(Toolkit& toolkit, const SetupCopy& copy);

  std::function<void()> onClose_;
  std::shared_ptr<ProgressIndicator> spinner_;
  bool ended_ = false;
  std::shared_ptr<Window> window_;
};

} // namespace tb
