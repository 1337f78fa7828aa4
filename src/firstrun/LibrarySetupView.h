#pragma once

// The window in which the user creates a library: choose a parent folder, type the name, have the
// setup helper review the location, see the previewed destination, create, or cancel. It drives
// the setup session only through SetupSession and owns no process. Every action re-checks the
// phase, and every answer of the session comes back later on the main queue and is dropped when
// it no longer fits: a newer review began, the phase moved on, or the window is gone.

#include "firstrun/SetupCopy.h"
#include "firstrun/SetupSession.h"
#include "platform/Dispatch.h"
#include "platform/Ui.h"
#include "platform/Url.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tb {

class LibrarySetupView : public std::enable_shared_from_this<LibrarySetupView> {
  struct Passkey {};

public:
  enum class Phase {
    editing,
    picking,
    checking,
    preview,
    creating,
    attention,
    complete,
    cancelled
  };
  // The phase's name as text ("editing" ... "cancelled").
  static std::string_view rawValue(Phase phase);

  static constexpr Size contentSize{620, 480};

  // Builds and renders the window; it is not shown. Session answers are applied from `mainQueue`,
  // which must outlive the view.
  static std::shared_ptr<LibrarySetupView> make(Toolkit& toolkit, MainQueue& mainQueue,
                                                const SetupCopy& copy,
                                                std::shared_ptr<SetupSession> session,
                                                std::function<void()> onEnd);
  LibrarySetupView(Passkey, MainQueue& mainQueue, const SetupCopy& copy,
                   std::shared_ptr<SetupSession> session, std::function<void()> onEnd);

  Window& window() const { return *window_; }
  void showWindow() { window_->show(); }

  // The owner's close: held until the creation has been answered, otherwise as cancelOrClose().
  void requestCloseWhenReady();

  // Actions of the controls.
  void chooseFolder();
  void reviewLocation();
  void createLibrary();
  void cancelOrClose();

  // Starts a folder selection when the phase allows one; answers whether it started.
  bool beginSelection();
  // What the folder chooser produced: the chosen folder's URI, or nothing when it was cancelled.
  void selected(const std::optional<std::string>& uri);
  // The name field's edit.
  void controlTextDidChange();
  // The close box: runs the close path; the window never closes itself.
  bool windowShouldClose();

  Phase phase() const { return phase_; }
  const std::optional<Url>& selectedParent() const { return selectedParent_; }
  const std::shared_ptr<SetupPreview>& currentPreview() const { return currentPreview_; }
  std::uint64_t revision() const { return revision_; }
  bool ended() const { return ended_; }
  bool closeAfterCreation() const { return closeAfterCreation_; }

private:
  using ChooseResult = std::expected<std::shared_ptr<SetupPreview>, SetupFailure>;
  using ConfirmResult = std::expected<void, SetupFailure>;

  void build(Toolkit& toolkit);
  std::shared_ptr<Button> configure(Toolkit& toolkit, std::string_view key,
                                    void (LibrarySetupView::*action)());
  FolderSheetOptions makePanel() const;
  bool editable() const;
  bool canReview() const;
  void invalidatePreview();
  void setStatus(std::string_view key);
  void applyReview(std::uint64_t revision, ChooseResult answer);
  void applyCreation(ConfirmResult answer);
  void render();

  Phase phase_ = Phase::editing;
  std::optional<Url> selectedParent_;
  std::shared_ptr<SetupPreview> currentPreview_;
  std::shared_ptr<FolderSheet> panel_;
  std::uint64_t revision_ = 0;
  std::shared_ptr<SetupSession> session_;
  SetupCopy copy_;
  std::function<void()> onEnd_;
  bool ended_ = false;
  bool closeAfterCreation_ = false;
  // The window shows attention while its session still waits for it (a preview answer came
  // without a preview object), so closing must still cancel the session.
  bool sessionAwaitsCancel_ = false;
  MainQueue& mainQueue_;

  std::shared_ptr<Window> window_;
  std::shared_ptr<TextField> nameField_;
  std::shared_ptr<Label> locationField_;
  std::shared_ptr<Label> destinationField_;
  std::shared_ptr<Label> statusField_;
  std::shared_ptr<Button> chooseButton_;
  std::shared_ptr<Button> reviewButton_;
  std::shared_ptr<Button> createButton_;
  std::shared_ptr<Button> cancelButton_;
  std::shared_ptr<ProgressIndicator> spinner_;
  std::shared_ptr<Label> destinationLabel_;
};

} // namespace tb
