/*
 * Runs the library setup window as a phase machine: each control and the close box call an action
 * that checks phase_, changes it, then calls render() to bring every control in line with the new
 * state. A review sends the chosen parent folder and the typed name to SetupSession::choose, and
 * creating hands the one preview that review produced to SetupSession::confirm. Both answers are
 * reposted onto the main queue and reach applyReview or applyCreation only while the view is still
 * alive. revision_ is bumped whenever the preview goes stale, so a review answer tagged with an
 * older number is ignored. Closing goes through cancelOrClose, which cancels the session when
 * needed, dismisses an open folder sheet, hides the window and calls onEnd at most once.
 */
#include "firstrun/LibrarySetupView.h"

#include "platform/MainThread.h"

#include <utility>

namespace tb {

std::string_view LibrarySetupView::rawValue(Phase phase) {
  switch (phase) {
  case Phase::editing:
    return "editing";
  case Phase::picking:
    return "picking";
  case Phase::checking:
    return "checking";
  case Phase::preview:
    return "preview";
  case Phase::creating:
    return "creating";
  case Phase::attention:
    return "attention";
  case Phase::complete:
    return "complete";
  case Phase::cancelled:
    return "cancelled";
  }
  // Reached only for a value outside the listed enumerators, such as one produced by a cast.
  return "";
}

std::shared_ptr<LibrarySetupView> LibrarySetupView::make(Toolkit& toolkit, MainQueue& mainQueue,
                                                         const SetupCopy& copy,
                                                         std::shared_ptr<SetupSession> session,
                                                         std::function<void()> onEnd) {
  requireMainThread("LibrarySetupView::make");
  // The private Passkey lets only make() call the public constructor, so every view is owned by a
  // shared_ptr, which the weak_from_this() calls in build() and the actions need.
  auto view = std::make_shared<LibrarySetupView>(Passkey{}, mainQueue, copy, std::move(session),
                                                 std::move(onEnd));
  // build() must run once the shared_ptr exists, because it takes weak_from_this(); render() then
  // relies on the controls that build() created.
  view->build(toolkit);
  view->render();
  return view;
}

LibrarySetupView::LibrarySetupView(Passkey, MainQueue& mainQueue, const SetupCopy& copy,
                                   std::shared_ptr<SetupSession> session,
                                   std::function<void()> onEnd)
    : session_(std::move(session)), copy_(copy), onEnd_(std::move(onEnd)), mainQueue_(mainQueue) {
  // Every review, creation and close calls into session_, so a view without one cannot work at
  // all.
  if (!session_)
    stopProgram("LibrarySetupView needs a setup session");
}

// --- Building ---------------------------------------------------------------------------------

std::shared_ptr<Button> LibrarySetupView::configure(Toolkit& toolkit, std::string_view key,
                                                    void (LibrarySetupView::*action)()) {
  auto button = toolkit.makeButton(copy_[key]);
  // The button holds the view only weakly, so the window's controls never keep the view alive; a
  // press after the view is gone does nothing.
  std::weak_ptr<LibrarySetupView> weak = weak_from_this();
  button->setAction([weak, action] {
    if (auto self = weak.lock())
      ((*self).*action)();
  });
  return button;
}

void LibrarySetupView::build(Toolkit& toolkit) {
  window_ = toolkit.makeWindow({.contentSize = contentSize, .title = copy_["title"]});
  std::weak_ptr<LibrarySetupView> weak = weak_from_this();

  const LabelStyle smallLabel{
      .font = Font::system(12, FontWeight::semibold), .wraps = false, .tone = TextTone::secondary};
  // The chosen folder and the destination: long paths keep both ends visible.
  const LabelStyle pathField{.font = Font::system(13),
                             .wraps = true,
                             .maximumLines = 3,
                             .truncation = Truncation::middle,
                             .selectable = true};

  auto heading = toolkit.makeLabel(
      copy_["heading"], {.font = Font::system(24, FontWeight::semibold), .wraps = false});

  auto parentLabel = toolkit.makeLabel(copy_["parent_label"], smallLabel);
  locationField_ = toolkit.makeLabel(copy_["no_location"], pathField);
  locationField_->setFixedHeight(48);
  locationField_->setAccessibilityLabel(copy_["parent_label"]);

  chooseButton_ = configure(toolkit, "choose", &LibrarySetupView::chooseFolder);

  auto nameLabel = toolkit.makeLabel(copy_["name_label"], smallLabel);
  nameField_ = toolkit.makeTextField(copy_["default_name"]);
  nameField_->setAccessibilityLabel(copy_["name_label"]);
  // Any edit of the name discards the current preview through controlTextDidChange, so Create
  // needs a fresh review for the new name.
  nameField_->setOnChange([weak] {
    if (auto self = weak.lock())
      self->controlTextDidChange();
  });
  // Return in the name field asks for a review; reviewLocation ignores it unless canReview()
  // holds.
  nameField_->setOnSubmit([weak] {
    if (auto self = weak.lock())
      self->reviewLocation();
  });

  destinationLabel_ = toolkit.makeLabel(copy_["destination_label"], smallLabel);
  destinationField_ = toolkit.makeLabel("", pathField);
  destinationField_->setFixedHeight(48);
  destinationField_->setAccessibilityLabel(copy_["destination_label"]);

  spinner_ = toolkit.makeProgressIndicator(ProgressStyle::spinning);
  spinner_->setFixedWidth(16);
  statusField_ =
      toolkit.makeLabel("", {.font = Font::system(13), .wraps = true, .maximumLines = 4});
  auto statusRow = toolkit.makeStack(StackAxis::horizontal, 8, StackAlignment::center);
  statusRow->addArranged(spinner_);
  statusRow->addArranged(statusField_);
  statusRow->setFixedHeight(60);

  cancelButton_ = configure(toolkit, "cancel", &LibrarySetupView::cancelOrClose);
  // Escape runs cancelOrClose too, which refuses while a creation is running.
  cancelButton_->setEscapeKeyEquivalent();
  reviewButton_ = configure(toolkit, "review", &LibrarySetupView::reviewLocation);
  createButton_ = configure(toolkit, "create", &LibrarySetupView::createLibrary);
  auto buttonRow = toolkit.makeStack(StackAxis::horizontal, 10, StackAlignment::center);
  buttonRow->addArranged(cancelButton_);
  buttonRow->addArranged(toolkit.makeSpacer());
  buttonRow->addArranged(reviewButton_);
  buttonRow->addArranged(createButton_);

  auto stack = toolkit.makeStack(StackAxis::vertical, 10, StackAlignment::leading);
  stack->addArranged(heading);
  stack->addArranged(parentLabel);
  stack->addArranged(locationField_, Arrangement::fullWidth);
  stack->addArranged(chooseButton_);
  stack->addArranged(nameLabel);
  stack->addArranged(nameField_, Arrangement::fullWidth);
  stack->addArranged(destinationLabel_);
  stack->addArranged(destinationField_, Arrangement::fullWidth);
  stack->addArranged(statusRow, Arrangement::fullWidth);
  stack->addArranged(toolkit.makeSpacer());
  stack->addArranged(buttonRow, Arrangement::fullWidth);
  window_->setContent(stack, {.leading = 28, .trailing = 28, .top = 24, .bottom = 24});

  // The handler's bool result is dropped; the window is hidden only by the orderOut in
  // cancelOrClose.
  window_->setCloseRequestHandler([weak] {
    if (auto self = weak.lock())
      self->windowShouldClose();
  });
}

FolderSheetOptions LibrarySetupView::makePanel() const {
  FolderSheetOptions options{.title = copy_["picker_title"], .prompt = copy_["picker_prompt"]};
  // Reopens the chooser at the previously chosen parent, when there is one.
  if (selectedParent_)
    options.startingFolder = selectedParent_->path();
  return options;
}

// --- State ------------------------------------------------------------------------------------

bool LibrarySetupView::editable() const {
  // Only these two phases accept a new folder or a new name; every other phase is waiting on the
  // chooser or the session, or is finished.
  return phase_ == Phase::editing || phase_ == Phase::preview;
}

bool LibrarySetupView::canReview() const {
  // Review also needs a chosen parent and a name that is not empty; editable() keeps it from
  // starting while a review is already running.
  return editable() && selectedParent_ && !nameField_->text().empty();
}

void LibrarySetupView::invalidatePreview() {
  // Bumping the revision makes any review answer still on its way fail the check in applyReview.
  // Callers that move on to another phase set it after this call.
  ++revision_;
  currentPreview_.reset();
  phase_ = Phase::editing;
  setStatus({});
}

void LibrarySetupView::setStatus(std::string_view key) {
  // An empty key clears the status rather than being looked up in the copy.
  statusField_->setText(key.empty() ? std::string() : copy_[key]);
}

// --- Folder choice ----------------------------------------------------------------------------

void LibrarySetupView::chooseFolder() {
  // Keeps the view alive until the method returns, whatever the calls below do to the owner's
  // reference.
  auto self = shared_from_this();
  if (!beginSelection())
    return;
  // The completion holds neither the view nor the chooser, and answers only for the chooser
  // that is still the open one.
  auto opened = std::make_shared<std::weak_ptr<FolderSheet>>();
  std::weak_ptr<LibrarySetupView> weak = weak_from_this();
  auto sheet =
      window_->beginFolderSheet(makePanel(), [weak, opened](std::optional<std::string> uri) {
        auto view = weak.lock();
        auto answered = opened->lock();
        // An answer from a chooser that is no longer panel_ is dropped; cancelOrClose clears
        // panel_ before cancelling the sheet, so the answer that cancel may cause is ignored.
        if (!view || !answered || view->panel_ != answered)
          return;
        // Cleared before selected() runs, so a close started from there finds no sheet to cancel.
        view->panel_.reset();
        view->selected(uri);
      });
  if (!sheet) {
    // The toolkit refused a second chooser; nothing will answer this one.
    selected(std::nullopt);
    return;
  }
  *opened = sheet;
  // Kept so a close can cancel the sheet and so its answer can be recognised.
  panel_ = std::move(sheet);
}

bool LibrarySetupView::beginSelection() {
  requireMainThread("LibrarySetupView::beginSelection");
  if (!editable())
    return false;
  // invalidatePreview sets editing and clears the status; picking then replaces the phase, which
  // disables the folder button and the name field.
  invalidatePreview();
  phase_ = Phase::picking;
  render();
  return true;
}

void LibrarySetupView::selected(const std::optional<std::string>& uri) {
  requireMainThread("LibrarySetupView::selected");
  // A late or repeated chooser answer, outside picking, changes nothing.
  if (phase_ != Phase::picking)
    return;
  // Returns to editing; a cancelled chooser (no uri) leaves the earlier parent in place.
  invalidatePreview();
  if (uri) {
    std::optional<Url> url = Url::parse(*uri);
    // The path must also be text: the session checks it and the window shows it.
    std::optional<std::string> path = url && url->isFileUrl() ? url->path() : std::nullopt;
    if (path && path->starts_with('/')) {
      selectedParent_ = std::move(url);
    } else {
      selectedParent_.reset();
      setStatus("location_error");
    }
  }
  render();
}

void LibrarySetupView::controlTextDidChange() {
  requireMainThread("LibrarySetupView::controlTextDidChange");
  if (!editable())
    return;
  // Only an edit made in editing or preview counts; text changes while checking or creating leave
  // the preview alone.
  invalidatePreview();
  render();
}

// --- Review and creation ----------------------------------------------------------------------

void LibrarySetupView::reviewLocation() {
  requireMainThread("LibrarySetupView::reviewLocation");
  if (!canReview())
    return;
  auto self = shared_from_this();
  invalidatePreview();
  phase_ = Phase::checking;
  // The answer is tagged with the revision left after invalidatePreview. For example, revision 3
  // becomes 4 and the answer carries 4; if the user picks a folder meanwhile, revision becomes 5
  // and that answer is dropped.
  const std::uint64_t reviewing = revision_;
  setStatus("checking");
  render();

  // Answers always come back through the queue, so the session never re-enters this action.
  std::weak_ptr<LibrarySetupView> weak = weak_from_this();
  // A raw pointer is captured because the header requires the queue to outlive the view; the view
  // itself is held only weakly.
  MainQueue* queue = &mainQueue_;
  session_->choose(*selectedParent_, nameField_->text(),
                   [weak, queue, reviewing](ChooseResult answer) {
                     queue->post([weak, reviewing, answer = std::move(answer)]() mutable {
                       if (auto view = weak.lock())
                         view->applyReview(reviewing, std::move(answer));
                     });
                   });
}

void LibrarySetupView::applyReview(std::uint64_t reviewing, ChooseResult answer) {
  if (revision_ != reviewing || phase_ != Phase::checking)
    return;
  // Succeeds only when the expected holds a value and that pointer is not null.
  if (answer && *answer) {
    currentPreview_ = std::move(*answer);
    phase_ = Phase::preview;
    setStatus({});
  } else {
    // A preview answer without a preview object cannot be confirmed: the setup cannot continue.
    // The session itself has not failed, though: it waits on its preview until it is cancelled.
    sessionAwaitsCancel_ = static_cast<bool>(answer);
    // A null preview is reported as setupUnproven, which shows setup_attention.
    SetupFailure failure = answer ? SetupFailure::setupUnproven : answer.error();
    switch (failure) {
    // driveMissing and location return to editing, so the user can choose another folder or name
    // and review again; the remaining failures go to attention, where Close is the only enabled
    // button.
    case SetupFailure::driveMissing:
      phase_ = Phase::editing;
      setStatus("drive_missing");
      break;
    case SetupFailure::location:
      phase_ = Phase::editing;
      setStatus("location_error");
      break;
    case SetupFailure::setupUnproven:
      phase_ = Phase::attention;
      setStatus("setup_attention");
      break;
    case SetupFailure::sessionLimit:
      phase_ = Phase::attention;
      setStatus("session_limit");
      break;
    case SetupFailure::creationUnproven:
      phase_ = Phase::attention;
      setStatus("attention");
      break;
    }
  }
  render();
}

void LibrarySetupView::createLibrary() {
  requireMainThread("LibrarySetupView::createLibrary");
  if (phase_ != Phase::preview || !currentPreview_)
    return;
  auto self = shared_from_this();
  // Taking the preview out means a second press finds none and returns. render() still shows its
  // destination, because creating keeps the destination text.
  std::shared_ptr<SetupPreview> preview = std::exchange(currentPreview_, nullptr);
  phase_ = Phase::creating;
  setStatus("creating");
  render();

  std::weak_ptr<LibrarySetupView> weak = weak_from_this();
  MainQueue* queue = &mainQueue_;
  session_->confirm(preview, [weak, queue](ConfirmResult answer) {
    // The result is copied into the queued task, so the session's callback keeps no reference into
    // the view.
    queue->post([weak, answer] {
      if (auto view = weak.lock())
        view->applyCreation(answer);
    });
  });
}

void LibrarySetupView::applyCreation(ConfirmResult answer) {
  // Nothing but this answer moves the phase on from creating, so no revision is needed.
  if (phase_ != Phase::creating)
    return;
  if (answer) {
    phase_ = Phase::complete;
    setStatus("complete");
  } else {
    phase_ = Phase::attention;
    switch (answer.error()) {
    case SetupFailure::setupUnproven:
      setStatus("setup_attention");
      break;
    case SetupFailure::sessionLimit:
      setStatus("session_limit");
      break;
    case SetupFailure::driveMissing:
    case SetupFailure::location:
    case SetupFailure::creationUnproven:
      // Creation may have started: files may exist whatever the helper said.
      setStatus("attention");
      break;
    }
  }
  render();
  // A close the owner asked for during creation runs now; the phase is complete or attention, so
  // cancelOrClose cancels the session only when sessionAwaitsCancel_ is set.
  if (closeAfterCreation_)
    cancelOrClose();
}

// --- Closing ----------------------------------------------------------------------------------

void LibrarySetupView::requestCloseWhenReady() {
  requireMainThread("LibrarySetupView::requestCloseWhenReady");
  // Deferred rather than refused, so the owner's close still happens once applyCreation has shown
  // the outcome.
  if (phase_ == Phase::creating) {
    closeAfterCreation_ = true;
    return;
  }
  cancelOrClose();
}

void LibrarySetupView::cancelOrClose() {
  requireMainThread("LibrarySetupView::cancelOrClose");
  // While creating the session must run to its answer; closing then would hide the outcome.
  if (ended_ || phase_ == Phase::creating)
    return;
  auto self = shared_from_this();
  // Attention and complete keep their phase and status through the close; every earlier phase
  // becomes cancelled.
  const bool endsEditing = phase_ != Phase::attention && phase_ != Phase::complete;
  if (endsEditing) {
    // The bump drops any review answer still on its way, in addition to the phase check in
    // applyReview.
    ++revision_;
    currentPreview_.reset();
    phase_ = Phase::cancelled;
  }
  // Set before calling out, so a close re-entered from the session or the owner is refused.
  ended_ = true;
  if (endsEditing || std::exchange(sessionAwaitsCancel_, false))
    session_->cancel();
  // panel_ is cleared before the sheet is cancelled, so the sheet's own answer fails the panel_
  // check in its completion.
  if (auto panel = std::exchange(panel_, nullptr))
    panel->cancel();
  render();
  window_->orderOut();
  // Exchanged out so onEnd runs at most once and releases whatever it captured.
  if (auto onEnd = std::exchange(onEnd_, nullptr))
    onEnd();
}

bool LibrarySetupView::windowShouldClose() {
  cancelOrClose();
  // The close box never closes the window directly; cancelOrClose hides it, or refuses while
  // creating.
  return false;
}

// --- Rendering --------------------------------------------------------------------------------

void LibrarySetupView::render() {
  requireMainThread("LibrarySetupView::render");
  if (selectedParent_) {
    // A parent whose path can't be read shows as empty text.
    std::string path = selectedParent_->path().value_or(std::string());
    locationField_->setText(path);
    locationField_->setToolTip(path);
  } else {
    locationField_->setText(copy_["no_location"]);
    locationField_->setToolTip({});
  }

  // After createLibrary, currentPreview_ is null, yet the destination stays shown in creating,
  // attention and complete, so the user still sees where the library was being created.
  const bool keepsDestination =
      phase_ == Phase::creating || phase_ == Phase::attention || phase_ == Phase::complete;
  if (currentPreview_) {
    destinationField_->setText(currentPreview_->destination);
    destinationField_->setToolTip(currentPreview_->destination);
  } else if (!keepsDestination) {
    destinationField_->setText({});
    destinationField_->setToolTip({});
  }

  chooseButton_->setEnabled(editable());
  nameField_->setEnabled(editable());

  reviewButton_->setEnabled(canReview());
  // Review stays visible through editing, picking, checking and preview, but is enabled only when
  // canReview() holds.
  reviewButton_->setHidden(phase_ == Phase::creating || phase_ == Phase::attention ||
                           phase_ == Phase::complete || phase_ == Phase::cancelled);

  createButton_->setEnabled(phase_ == Phase::preview);
  // Create is visible in preview and creating but can be pressed only in preview.
  createButton_->setHidden(phase_ != Phase::preview && phase_ != Phase::creating);

  const bool finished = phase_ == Phase::attention || phase_ == Phase::complete;
  cancelButton_->setTitle(copy_[finished ? "close" : "cancel"]);
  // Disabled while creating, when the close would be refused anyway, and after the close has run.
  cancelButton_->setEnabled(phase_ != Phase::creating && !ended_);

  if (phase_ == Phase::checking || phase_ == Phase::creating)
    spinner_->startAnimation();
  else
    spinner_->stopAnimation();
  // The toolkit has no default button, so Return in the name field never presses one.
}

} // namespace tb
