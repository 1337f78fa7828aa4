#pragma once

// The window in which the user settles an interrupted library move: name the folder the move
// started from and the folder it was going to, then confirm the move or roll it back. The window
// opens at once; its session starts the helper only on the decision, which it takes at most once.
// The window shows a spinner while the helper works and one status text for the outcome.
//
// Everything runs on the main thread. A session answer carries the revision it started with and
// is dropped once the window has moved on or closed; the window never returns to choosing.

#include "move/MoveRecoveryCopy.h"
#include "move/NativeMoveRecovery.h"
#include "platform/Ui.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace tb {

class LibraryMoveRecoveryView : public std::enable_shared_from_this<LibraryMoveRecoveryView> {
  struct Passkey {
    explicit Passkey() = default;
  };

public:
  enum class Phase { choosing, checking, attention, resolved, closed };
  // The phase's name as text ("choosing" ... "closed").
  static std::string_view rawValue(Phase phase);

  static constexpr Size contentSize{680, 340};

  // Builds and renders the window; it is not shown. `onEnd` is called once, when the window ends.
  static std::shared_ptr<LibraryMoveRecoveryView> make(Toolkit& toolkit,
                                                       const MoveRecoveryCopy& copy,
                                                       std::shared_ptr<NativeMoveRecovery> session,
                                                       std::function<void()> onEnd);
  LibraryMoveRecoveryView(Passkey, const MoveRecoveryCopy& copy,
                          std::shared_ptr<NativeMoveRecovery> session, std::function<void()> onEnd);

  Window& window() const { return *window_; }
  void showWindow() { window_->show(); }

  // Ends the window for good: hides it, closes the session unless it resolved, calls onEnd.
  // Also the Close button's action, Escape's and the close box's; later calls do nothing.
  void closeRecovery();

  // Actions of the controls.
  void pickSource();
  void pickDestination();
  void confirmMove();
  void rollbackMove();
  // An edit of either path field.
  void controlTextDidChange();
  // The close box: runs the close path; the window never closes itself.
  bool windowShouldClose();

  Phase phase() const { return phase_; }
  std::uint64_t revision() const { return revision_; }

private:
  using Action = void (LibraryMoveRecoveryView::*)();

  void build(Toolkit& toolkit);
  std::shared_ptr<Button> configure(Toolkit& toolkit, std::string_view key, Action action);
  std::shared_ptr<Button> folderButton(Toolkit& toolkit, Action action);
  void pick(const std::shared_ptr<TextField>& field);
  bool editable() const { return phase_ == Phase::choosing && !panel_; }
  bool validPaths() const;
  void resolve(MoveRecoveryAction action);
  void apply(std::uint64_t revision, NativeMoveRecovery::Outcome outcome);
  void settle(Phase phase, std::string_view status);
  void render();

  Phase phase_ = Phase::choosing;
  const std::shared_ptr<NativeMoveRecovery> session_;
  const MoveRecoveryCopy copy_;
  std::function<void()> onEnd_;
  std::uint64_t revision_ = 0;
  std::shared_ptr<FolderSheet> panel_;

  std::shared_ptr<Window> window_;
  std::shared_ptr<TextField> source_;
  std::shared_ptr<TextField> destination_;
  std::shared_ptr<Label> status_;
  std::shared_ptr<Button> confirm_;
  std::shared_ptr<Button> rollback_;
  std::shared_ptr<Button> closeButton_;
  std::shared_ptr<Button> chooseSource_;
  std::shared_ptr<Button> chooseDestination_;
  std::shared_ptr<ProgressIndicator> spinner_;
};

} // namespace tb
