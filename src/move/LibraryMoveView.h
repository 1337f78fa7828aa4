#pragma once

// The window in which the user moves the library: choose the folder that is to receive it and
// the library folder's name, have the move helper review the move, read its preview (source,
// destination and size), then copy, resume an earlier interrupted copy, discard that copy, or
// cancel; follow the copy, the verification and the opening of the moved library; and close.
// When the window ends it reports once whether the application may start again.
//
// The window drives one NativeLibraryMove and handles its updates and its outcome at once, inside
// the session's calls; once closed it drops whatever the session still reports.

#include "move/LibraryMoveCopy.h"
#include "move/NativeLibraryMove.h"
#include "platform/Ui.h"
#include "platform/Url.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tb {

class LibraryMoveView : public std::enable_shared_from_this<LibraryMoveView> {
  struct Passkey {
    explicit Passkey() = default;
  };

public:
  enum class Phase { choosing, preparing, preview, working, complete, attention, closed };

  static constexpr Size contentSize{680, 560};

  // Builds and renders the window and takes over the session's update and outcome callbacks; the
  // window is not shown. `onEnd` is called once, when the window ends, with true when the
  // application may start again.
  static std::shared_ptr<LibraryMoveView> make(Toolkit& toolkit, const LibraryMoveCopy& copy,
                                               std::shared_ptr<NativeLibraryMove> session,
                                               std::function<void(bool)> onEnd);
  LibraryMoveView(Passkey, const LibraryMoveCopy& copy, std::shared_ptr<NativeLibraryMove> session,
                  std::function<void(bool)> onEnd);

  Window& window() const { return *window_; }
  void showWindow() { window_->show(); }

  // Ends the window for good, once: cancels an open folder sheet, orders the window out, closes
  // the session and reports the end. Also the close button's action, and what the owner calls
  // when the program quits.
  void closeMove();

  // Actions of the controls.
  void pick();
  void prepareMove();
  void copyLibrary();
  void discardCopy();
  void cancelMove();
  // The name field's edit.
  void controlTextDidChange();
  // The close box: runs the close path; the window never closes itself.
  bool windowShouldClose();

  Phase phase() const { return phase_; }
  const std::optional<Url>& parent() const { return parent_; }
  bool canReopen() const { return canReopen_; }

private:
  void build(Toolkit& toolkit);
  std::shared_ptr<Button> button(Toolkit& toolkit, std::string_view key,
                                 void (LibraryMoveView::*action)());
  void chosen(const std::optional<std::string>& uri);
  bool choosingPossible() const;
  bool validDestination() const;
  void perform(std::string_view decision);
  void update(const LibraryMoveReply& reply);
  void finished(NativeLibraryMove::Outcome outcome);
  void setStatus(std::string_view key);
  void render();

  Phase phase_ = Phase::choosing;
  const LibraryMoveCopy copy_;
  const std::shared_ptr<NativeLibraryMove> session_;
  std::function<void(bool)> onEnd_;
  std::optional<Url> parent_;
  std::shared_ptr<FolderSheet> panel_;
  bool canReopen_ = false;

  std::shared_ptr<Window> window_;
  std::shared_ptr<Label> location_;
  std::shared_ptr<TextField> name_;
  std::shared_ptr<Label> summary_;
  std::shared_ptr<Label> status_;
  std::shared_ptr<ProgressIndicator> progress_;
  std::shared_ptr<Button> choose_;
  std::shared_ptr<Button> review_;
  std::shared_ptr<Button> confirm_;
  std::shared_ptr<Button> discard_;
  std::shared_ptr<Button> cancel_;
  std::shared_ptr<Button> closeButton_;
};

} // namespace tb
