#pragma once

// The window in which the user recovers an interrupted library setup: optionally choose the
// folder of the library the setup was creating, have the recovery helper inspect the situation,
// and confirm the one action it offers (accept the created library, or restart the setup). It
// drives the session only through RecoverySession, shows one status text at a time and never an
// error's detail. Every answer of the session comes back later on the main queue and is dropped
// when it no longer fits: a newer action began, the phase moved on, or the window is gone.

#include "firstrun/RecoveryCopy.h"
#include "firstrun/RecoverySession.h"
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

class LibraryRecoveryView : public std::enable_shared_from_this<LibraryRecoveryView> {
  struct Passkey {};

public:
  enum class Phase { ready, picking, inspecting, offered, confirming, attention, resolved, closed };
  // The phase's name as text ("ready" ... "closed").
  static std::string_view rawValue(Phase phase);

  static constexpr Size contentSize{620, 360};

  // Builds and renders the window; it is not shown. Session answers are applied from `mainQueue`,
  // which must outlive the view. `onEnd` is called once, when the window closes.
  static std::shared_ptr<LibraryRecoveryView> make(Toolkit& toolkit, MainQueue& mainQueue,
                                                   const RecoveryCopy& copy,
                                                   std::shared_ptr<RecoverySession> session,
                                                   std::function<void()> onEnd);
  LibraryRecoveryView(Passkey, MainQueue& mainQueue, const RecoveryCopy& copy,
                      std::shared_ptr<RecoverySession> session, std::function<void()> onEnd);

  Window& window() const { return *window_; }
  void showWindow() { window_->show(); }

  // Actions of the four buttons. closeRecovery() is also the owner's close and the close box's.
  void chooseLibrary();
  void inspectSetup();
  void confirmRecovery();
  void closeRecovery();
  // The close box: runs the close path; the window never closes itself.
  bool windowShouldClose();

  // Starts a folder selection when the phase allows one; answers whether it started.
  // chooseLibrary() does this and opens the folder sheet.
  bool beginSelection();
  // What the folder chooser produced: the chosen folder's URI, or nothing when it was cancelled,
  // which forgets an earlier choice too. Counts only while a selection is under way.
  void selected(const std::optional<std::string>& uri);

  Phase phase() const { return phase_; }
  const std::optional<Url>& selectedCandidate() const { return selectedCandidate_; }
  const std::shared_ptr<RecoveryOffer>& currentOffer() const { return currentOffer_; }
  std::uint64_t revision() const { return revision_; }

private:
  using InspectResult = std::expected<RecoveryInspection, RecoveryFailure>;
  using ConfirmResult = std::expected<void, RecoveryFailure>;

  void build(Toolkit& toolkit);
  std::shared_ptr<Button> configure(Toolkit& toolkit, std::string_view key,
                                    void (LibraryRecoveryView::*action)());
  bool editable() const { return phase_ == Phase::ready || phase_ == Phase::offered; }
  void setStatus(std::string_view key);
  void applyInspection(std::uint64_t revision, InspectResult answer);
  void applyConfirmation(std::uint64_t revision, ConfirmResult answer);
  bool fits(const RecoveryOffer& offer) const;
  void attention(RecoveryFailure failure);
  void render();

  Phase phase_ = Phase::ready;
  std::optional<Url> selectedCandidate_;
  std::shared_ptr<RecoveryOffer> currentOffer_;
  std::shared_ptr<FolderSheet> panel_;
  std::uint64_t revision_ = 0;
  std::shared_ptr<RecoverySession> session_;
  RecoveryCopy copy_;
  std::function<void()> onEnd_;
  MainQueue& mainQueue_;

  std::shared_ptr<Window> window_;
  std::shared_ptr<Label> locationField_;
  std::shared_ptr<Label> statusField_;
  std::shared_ptr<Button> chooseButton_;
  std::shared_ptr<Button> inspectButton_;
  std::shared_ptr<Button> confirmButton_;
  std::shared_ptr<Button> closeButton_;
  std::shared_ptr<ProgressIndicator> spinner_;
};

} // namespace tb
