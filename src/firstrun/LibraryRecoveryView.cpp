/*
 * Drives the recovery window as a phase machine over one RecoverySession. The user picks a folder
 * (picking, then ready), asks the session to inspect it (inspecting), and may confirm the
 * resulting offer (offered, confirming, resolved); failures land in attention, and closing leads
 * to closed. Each user step increments revision_, and every asynchronous answer carries the
 * revision it was issued under, so answers from a step that has since been replaced are dropped.
 * Session answers are posted back through mainQueue_ before they are applied. render derives every
 * control's state from phase_, currentOffer_ and selectedCandidate_, and is called after each
 * change of them.
 */
#include "firstrun/LibraryRecoveryView.h"

#include "platform/MainThread.h"

#include <utility>

namespace tb {

// The word for each phase.
std::string_view LibraryRecoveryView::rawValue(Phase phase) {
  switch (phase) {
  case Phase::ready:
    return "ready";
  case Phase::picking:
    return "picking";
  case Phase::inspecting:
    return "inspecting";
  case Phase::offered:
    return "offered";
  case Phase::confirming:
    return "confirming";
  case Phase::attention:
    return "attention";
  case Phase::resolved:
    return "resolved";
  case Phase::closed:
    return "closed";
  }
  return "";
}

std::shared_ptr<LibraryRecoveryView>
LibraryRecoveryView::make(Toolkit& toolkit, MainQueue& mainQueue, const RecoveryCopy& copy,
                          std::shared_ptr<RecoverySession> session, std::function<void()> onEnd) {
  requireMainThread("LibraryRecoveryView::make");
  auto view = std::make_shared<LibraryRecoveryView>(Passkey{}, mainQueue, copy, std::move(session),
                                                    std::move(onEnd));
  // build captures weak_from_this(), so it runs only after make_shared has created the owning
  // pointer; render then brings the controls in line with the starting state.
  view->build(toolkit);
  view->render();
  return view;
}

LibraryRecoveryView::LibraryRecoveryView(Passkey, MainQueue& mainQueue, const RecoveryCopy& copy,
                                         std::shared_ptr<RecoverySession> session,
                                         std::function<void()> onEnd)
    : session_(std::move(session)), copy_(copy), onEnd_(std::move(onEnd)), mainQueue_(mainQueue) {
  // Later methods use session_ without checking it, so a null session is refused here.
  if (!session_)
    stopProgram("LibraryRecoveryView needs a recovery session");
}

// --- Building ---------------------------------------------------------------------------------

std::shared_ptr<Button> LibraryRecoveryView::configure(Toolkit& toolkit, std::string_view key,
                                                       void (LibraryRecoveryView::*action)()) {
  // The title is looked up in copy_ by key; the action is a member function pointer called through
  // a weak lock, so a button does not keep the view alive.
  auto button = toolkit.makeButton(copy_[key]);
  button->setAction([weak = weak_from_this(), action] {
    if (auto self = weak.lock())
      ((*self).*action)();
  });
  return button;
}

void LibraryRecoveryView::build(Toolkit& toolkit) {
  window_ = toolkit.makeWindow({.contentSize = contentSize, .title = copy_["title"]});

  auto heading = toolkit.makeLabel(copy_["title"],
                                   {.font = Font::system(20, FontWeight::semibold), .wraps = true});
  // Long paths keep both ends visible.
  locationField_ = toolkit.makeLabel("", {.font = Font::system(13),
                                          .wraps = true,
                                          .maximumLines = 3,
                                          .truncation = Truncation::middle,
                                          .selectable = true});
  // Fixed heights, 48 for the path and 88 for the status row, keep the layout from moving as the
  // texts change length.
  locationField_->setFixedHeight(48);
  chooseButton_ = configure(toolkit, "choose", &LibraryRecoveryView::chooseLibrary);

  spinner_ = toolkit.makeProgressIndicator(ProgressStyle::spinning);
  spinner_->setFixedWidth(16);
  statusField_ =
      toolkit.makeLabel("", {.font = Font::system(13), .wraps = true, .maximumLines = 5});
  auto statusRow = toolkit.makeStack(StackAxis::horizontal, 8, StackAlignment::center);
  statusRow->addArranged(spinner_);
  statusRow->addArranged(statusField_);
  statusRow->setFixedHeight(88);

  closeButton_ = configure(toolkit, "close", &LibraryRecoveryView::closeRecovery);
  closeButton_->setEscapeKeyEquivalent();
  inspectButton_ = configure(toolkit, "inspect", &LibraryRecoveryView::inspectSetup);
  // Starts with the accept title; render retitles it to restart_setup whenever the current offer
  // restarts setup.
  confirmButton_ = configure(toolkit, "accept_created", &LibraryRecoveryView::confirmRecovery);
  auto buttonRow = toolkit.makeStack(StackAxis::horizontal, 8, StackAlignment::center);
  buttonRow->addArranged(closeButton_);
  buttonRow->addArranged(toolkit.makeSpacer());
  buttonRow->addArranged(inspectButton_);
  buttonRow->addArranged(confirmButton_);

  auto stack = toolkit.makeStack(StackAxis::vertical, 12, StackAlignment::leading);
  stack->addArranged(heading, Arrangement::fullWidth);
  stack->addArranged(locationField_, Arrangement::fullWidth);
  stack->addArranged(chooseButton_);
  stack->addArranged(statusRow, Arrangement::fullWidth);
  stack->addArranged(toolkit.makeSpacer());
  stack->addArranged(buttonRow, Arrangement::fullWidth);
  window_->setContent(stack, {.leading = 24, .trailing = 24, .top = 24, .bottom = 24});

  window_->setCloseRequestHandler([weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->windowShouldClose();
  });
}

void LibraryRecoveryView::setStatus(std::string_view key) {
  // An empty key clears the status instead of being looked up in copy_.
  statusField_->setText(key.empty() ? std::string() : copy_[key]);
}

// --- Choosing the folder ----------------------------------------------------------------------

void LibraryRecoveryView::chooseLibrary() {
  // Keeps the view alive for the rest of this action.
  auto self = shared_from_this();
  if (!window_ || !beginSelection())
    return;
  // The completion holds neither the view nor the chooser, and answers only for the chooser that
  // is still the open one.
  auto opened = std::make_shared<std::weak_ptr<FolderSheet>>();
  auto sheet =
      window_->beginFolderSheet({.title = copy_["choose"]},
                                [weak = weak_from_this(), opened](std::optional<std::string> uri) {
                                  auto view = weak.lock();
                                  auto answered = opened->lock();
                                  if (!view || !answered || view->panel_ != answered)
                                    return;
                                  view->selected(uri);
                                });
  // With no sheet, this moves the view from picking back to ready with no candidate.
  if (!sheet) {
    // The toolkit refused a second chooser; nothing will answer this one.
    selected(std::nullopt);
    return;
  }
  *opened = sheet;
  panel_ = std::move(sheet);
}

bool LibraryRecoveryView::beginSelection() {
  requireMainThread("LibraryRecoveryView::beginSelection");
  if (!editable())
    return false;
  // Incrementing revision_ makes any pending inspect or confirm answer stale, and the old offer is
  // dropped.
  ++revision_;
  currentOffer_.reset();
  phase_ = Phase::picking;
  setStatus({});
  render();
  return true;
}

void LibraryRecoveryView::selected(const std::optional<std::string>& uri) {
  requireMainThread("LibraryRecoveryView::selected");
  // Answers are accepted only while picking; closeRecovery sets closed before it cancels the
  // chooser, so the cancellation is ignored here.
  if (phase_ != Phase::picking)
    return;
  panel_.reset();
  // A missing uri, or nullopt from Url::parse, leaves no candidate.
  selectedCandidate_ = uri ? Url::parse(*uri) : std::nullopt;
  phase_ = Phase::ready;
  render();
}

// --- Inspecting and confirming ----------------------------------------------------------------

void LibraryRecoveryView::inspectSetup() {
  requireMainThread("LibraryRecoveryView::inspectSetup");
  if (!editable())
    return;
  auto self = shared_from_this();
  // The revision of this request travels with the answer and is checked in applyInspection.
  const std::uint64_t inspecting = ++revision_;
  currentOffer_.reset();
  phase_ = Phase::inspecting;
  setStatus({});
  render();
  // Answers always come back through the queue, so the session never re-enters this action.
  session_->inspect(selectedCandidate_, [weak = weak_from_this(), queue = &mainQueue_,
                                         inspecting](InspectResult answer) {
    queue->post([weak, inspecting, answer = std::move(answer)]() mutable {
      if (auto view = weak.lock())
        view->applyInspection(inspecting, std::move(answer));
    });
  });
}

void LibraryRecoveryView::applyInspection(std::uint64_t inspecting, InspectResult answer) {
  // Example: an inspect sent at revision 3 is followed by a new folder pick, which makes revision
  // 4; the answer tagged 3 is dropped.
  if (revision_ != inspecting || phase_ != Phase::inspecting)
    return;
  if (!answer) {
    attention(answer.error());
  } else if (answer->needsFolder()) {
    phase_ = Phase::ready;
    setStatus("choose");
  } else if (fits(*answer->offer())) {
    const bool accepts = answer->offer()->action == RecoveryAction::acceptCreated;
    currentOffer_ = answer->offer();
    phase_ = Phase::offered;
    setStatus(accepts ? "created" : "abandoned");
  } else {
    // An offer that does not match the chosen folder is not shown; the view reports it as
    // unproven.
    attention(RecoveryFailure::unproven);
  }
  render();
}

// The window's own check of an offer, apart from the session's: the created library must be
// exactly the folder the user chose, byte for byte, on the path taken the way it is shown.
bool LibraryRecoveryView::fits(const RecoveryOffer& offer) const {
  // A restart offer fits only when it names no destination.
  if (offer.action == RecoveryAction::restartSetup)
    return !offer.destination;
  if (!selectedCandidate_ || !selectedCandidate_->isFileUrl() || !offer.destination)
    return false;
  const std::optional<std::string> path = selectedCandidate_->path();
  // The comparison is exact: a chosen path "/a/Lib/" does not fit a destination "/a/Lib".
  return path && *path == *offer.destination;
}

void LibraryRecoveryView::confirmRecovery() {
  requireMainThread("LibraryRecoveryView::confirmRecovery");
  if (phase_ != Phase::offered || !currentOffer_)
    return;
  auto self = shared_from_this();
  // The offer is taken out of currentOffer_, so render disables confirm and a second click finds
  // no offer.
  std::shared_ptr<RecoveryOffer> offer = std::exchange(currentOffer_, nullptr);
  const std::uint64_t confirming = ++revision_;
  phase_ = Phase::confirming;
  setStatus({});
  render();
  session_->confirm(
      offer, [weak = weak_from_this(), queue = &mainQueue_, confirming](ConfirmResult answer) {
        queue->post([weak, confirming, answer] {
          if (auto view = weak.lock())
            view->applyConfirmation(confirming, answer);
        });
      });
}

void LibraryRecoveryView::applyConfirmation(std::uint64_t confirming, ConfirmResult answer) {
  // The same staleness check as for inspection, against the revision taken when confirming began.
  if (revision_ != confirming || phase_ != Phase::confirming)
    return;
  if (answer) {
    phase_ = Phase::resolved;
    setStatus("resolved");
  } else {
    attention(answer.error());
  }
  render();
}

void LibraryRecoveryView::attention(RecoveryFailure failure) {
  // Dropping the offer keeps confirm disabled while in attention.
  currentOffer_.reset();
  phase_ = Phase::attention;
  setStatus(recoveryFailureName(failure));
}

// --- Closing ----------------------------------------------------------------------------------

void LibraryRecoveryView::closeRecovery() {
  requireMainThread("LibraryRecoveryView::closeRecovery");
  if (phase_ == Phase::closed)
    return;
  auto self = shared_from_this();
  // Incrementing revision_ makes every pending session answer stale.
  ++revision_;
  currentOffer_.reset();
  // Set before the chooser is cancelled, so its completion finds the view no longer picking.
  phase_ = Phase::closed;
  if (auto panel = std::exchange(panel_, nullptr))
    panel->cancel();
  render();
  window_->orderOut();
  // The window is ordered out before the session is closed, and onEnd is emptied before it is
  // called, so the owner is told only once.
  session_->close();
  if (auto onEnd = std::exchange(onEnd_, nullptr))
    onEnd();
}

bool LibraryRecoveryView::windowShouldClose() {
  closeRecovery();
  // Always answers false; closeRecovery has already ordered the window out.
  return false;
}

// --- Rendering --------------------------------------------------------------------------------

void LibraryRecoveryView::render() {
  requireMainThread("LibraryRecoveryView::render");
  // The field is blank when there is no candidate or its path() is empty.
  const std::string path =
      selectedCandidate_ ? selectedCandidate_->path().value_or(std::string()) : std::string();
  locationField_->setText(path);
  locationField_->setToolTip(path);

  chooseButton_->setEnabled(editable());
  inspectButton_->setEnabled(editable());
  // Confirm is enabled only in offered, and only while an offer is held.
  confirmButton_->setEnabled(phase_ == Phase::offered && currentOffer_);
  const bool restarts = currentOffer_ && currentOffer_->action == RecoveryAction::restartSetup;
  confirmButton_->setTitle(copy_[restarts ? "restart_setup" : "accept_created"]);
  closeButton_->setEnabled(phase_ != Phase::closed);

  // The spinner runs only while a session answer is awaited.
  if (phase_ == Phase::inspecting || phase_ == Phase::confirming)
    spinner_->startAnimation();
  else
    spinner_->stopAnimation();
}

} // namespace tb
