/*
 * Runs the window for deciding an interrupted library move: two path fields with folder pickers, a
 * status line with a spinner, and confirm, rollback and close buttons. The view moves through the
 * phases choosing, checking, attention, resolved and closed, and render sets every control's state
 * from the phase and the typed paths. Callbacks from buttons, sheets and the session hold only
 * weak references, so they never keep the view alive. A revision counter makes the view drop
 * session answers that arrive after a newer request or after closing. onEnd runs at most once,
 * when the window closes.
 */
#include "move/LibraryMoveRecoveryView.h"

#include "platform/MainThread.h"
#include "platform/Url.h"

#include <optional>
#include <string>
#include <utility>

namespace tb {

// Returns the name of each phase; the empty string is reached only for a value outside the enum.
std::string_view LibraryMoveRecoveryView::rawValue(Phase phase) {
  switch (phase) {
  case Phase::choosing:
    return "choosing";
  case Phase::checking:
    return "checking";
  case Phase::attention:
    return "attention";
  case Phase::resolved:
    return "resolved";
  case Phase::closed:
    return "closed";
  }
  return "";
}

std::shared_ptr<LibraryMoveRecoveryView>
LibraryMoveRecoveryView::make(Toolkit& toolkit, const MoveRecoveryCopy& copy,
                              std::shared_ptr<NativeMoveRecovery> session,
                              std::function<void()> onEnd) {
  requireMainThread("LibraryMoveRecoveryView::make");
  // build is called only after make_shared, because weak_from_this is empty inside the
  // constructor. render must come after build, because it uses every control that build creates.
  auto view = std::make_shared<LibraryMoveRecoveryView>(Passkey{}, copy, std::move(session),
                                                        std::move(onEnd));
  view->build(toolkit);
  view->render();
  return view;
}

LibraryMoveRecoveryView::LibraryMoveRecoveryView(Passkey, const MoveRecoveryCopy& copy,
                                                 std::shared_ptr<NativeMoveRecovery> session,
                                                 std::function<void()> onEnd)
    : session_(std::move(session)), copy_(copy), onEnd_(std::move(onEnd)) {
  // A null session stops the program, so the other methods use session_ without checking it.
  if (!session_)
    stopProgram("LibraryMoveRecoveryView needs a move-recovery session");
}

// --- Building ---------------------------------------------------------------------------------

std::shared_ptr<Button> LibraryMoveRecoveryView::configure(Toolkit& toolkit, std::string_view key,
                                                           Action action) {
  // copy_[key] stops the program on an unknown key. The action is a member-function pointer,
  // called only while the view still exists.
  auto button = toolkit.makeButton(copy_[key]);
  button->setAction([weak = weak_from_this(), action] {
    if (auto self = weak.lock())
      ((*self).*action)();
  });
  return button;
}

std::shared_ptr<Button> LibraryMoveRecoveryView::folderButton(Toolkit& toolkit, Action action) {
  // The "choose" text serves as the label, the symbol description and the tooltip.
  auto button = configure(toolkit, "choose", action);
  button->setSymbol(Symbol::folder, copy_["choose"]);
  button->setToolTip(copy_["choose"]);
  button->setFixedWidth(36);
  return button;
}

void LibraryMoveRecoveryView::build(Toolkit& toolkit) {
  window_ = toolkit.makeWindow({.contentSize = contentSize, .title = copy_["title"]});
  // The window belongs to the view, so a strong capture in its handlers would keep both alive
  // forever.
  std::weak_ptr<LibraryMoveRecoveryView> weak = weak_from_this();

  const LabelStyle rowLabel{.wraps = false};
  const auto pathField = [&](std::string_view label) {
    auto field = toolkit.makeTextField("");
    field->setAccessibilityLabel(copy_[label]);
    field->setOnChange([weak] {
      if (auto self = weak.lock())
        self->controlTextDidChange();
    });
    return field;
  };
  // In a row the field takes what the folder button leaves, so it narrows first.
  const auto pathRow = [&](const std::shared_ptr<TextField>& field,
                           const std::shared_ptr<Button>& button) {
    auto row = toolkit.makeStack(StackAxis::horizontal, 8, StackAlignment::center);
    row->addArranged(field);
    row->addArranged(button);
    return row;
  };

  source_ = pathField("source");
  chooseSource_ = folderButton(toolkit, &LibraryMoveRecoveryView::pickSource);
  destination_ = pathField("destination");
  chooseDestination_ = folderButton(toolkit, &LibraryMoveRecoveryView::pickDestination);

  spinner_ = toolkit.makeProgressIndicator(ProgressStyle::spinning);
  spinner_->setFixedWidth(16);
  status_ = toolkit.makeLabel("", {.font = Font::system(13), .wraps = true, .maximumLines = 4});
  auto statusRow = toolkit.makeStack(StackAxis::horizontal, 8, StackAlignment::center);
  statusRow->addArranged(spinner_);
  statusRow->addArranged(status_);
  statusRow->setFixedHeight(80);

  closeButton_ = configure(toolkit, "close", &LibraryMoveRecoveryView::closeRecovery);
  // Escape acts like the close button.
  closeButton_->setEscapeKeyEquivalent();
  rollback_ = configure(toolkit, "rollback", &LibraryMoveRecoveryView::rollbackMove);
  confirm_ = configure(toolkit, "confirm", &LibraryMoveRecoveryView::confirmMove);
  auto buttonRow = toolkit.makeStack(StackAxis::horizontal, 8, StackAlignment::center);
  buttonRow->addArranged(closeButton_);
  buttonRow->addArranged(toolkit.makeSpacer());
  buttonRow->addArranged(rollback_);
  buttonRow->addArranged(confirm_);

  auto stack = toolkit.makeStack(StackAxis::vertical, 12, StackAlignment::leading);
  stack->addArranged(toolkit.makeLabel(copy_["source"], rowLabel));
  stack->addArranged(pathRow(source_, chooseSource_), Arrangement::fullWidth);
  stack->addArranged(toolkit.makeLabel(copy_["destination"], rowLabel));
  stack->addArranged(pathRow(destination_, chooseDestination_), Arrangement::fullWidth);
  stack->addArranged(statusRow, Arrangement::fullWidth);
  stack->addArranged(toolkit.makeSpacer());
  stack->addArranged(buttonRow, Arrangement::fullWidth);
  window_->setContent(stack, {.leading = 24, .trailing = 24, .top = 24, .bottom = 24});

  // The window's close request is routed through closeRecovery, which hides the window and ends
  // the session.
  window_->setCloseRequestHandler([weak] {
    if (auto self = weak.lock())
      self->windowShouldClose();
  });
}

// --- Paths ------------------------------------------------------------------------------------

// The texts as typed: no trimming, no tilde expansion. The protocol's line limit is left to the
// session, which refuses such a request.
bool LibraryMoveRecoveryView::validPaths() const {
  // Both paths are checked by the protocol's own rule, so the buttons never allow a request that
  // the wire would refuse.
  return MoveRecoveryWire::acceptsPaths(source_->text(), destination_->text());
}

void LibraryMoveRecoveryView::pickSource() {
  pick(source_);
}

void LibraryMoveRecoveryView::pickDestination() {
  pick(destination_);
}

void LibraryMoveRecoveryView::pick(const std::shared_ptr<TextField>& field) {
  requireMainThread("LibraryMoveRecoveryView::pick");
  if (!editable() || !window_)
    return;
  // Keeps the view alive until this call returns.
  auto self = shared_from_this();
  // The completion holds neither the view nor the sheet, and answers only for the sheet that is
  // still the open one while the window still chooses.
  auto opened = std::make_shared<std::weak_ptr<FolderSheet>>();
  std::weak_ptr<TextField> target = field;
  auto sheet = window_->beginFolderSheet(
      {.title = copy_["choose"]},
      [weak = weak_from_this(), opened, target](std::optional<std::string> uri) {
        auto view = weak.lock();
        auto answered = opened->lock();
        // An answer counts only if the view still exists, the sheet is still the open panel_ and
        // the phase is still choosing.
        if (!view || !answered || view->panel_ != answered || view->phase_ != Phase::choosing)
          return;
        view->panel_.reset();
        // A cancelled sheet or a URL that is not a file URL leaves the field unchanged, but it
        // still clears panel_ and renders again.
        std::optional<Url> url = uri ? Url::parse(*uri) : std::nullopt;
        std::optional<std::string> path = url && url->isFileUrl() ? url->path() : std::nullopt;
        if (auto field = target.lock(); field && path)
          field->setText(*path);
        view->render();
      });
  // A refused sheet never answers; the window stays as it was.
  if (!sheet)
    return;
  *opened = sheet;
  // Rendering again after panel_ is set lets the controls show the open sheet.
  panel_ = std::move(sheet);
  render();
}

void LibraryMoveRecoveryView::controlTextDidChange() {
  requireMainThread("LibraryMoveRecoveryView::controlTextDidChange");
  render();
}

// --- Decision ---------------------------------------------------------------------------------

void LibraryMoveRecoveryView::confirmMove() {
  resolve(MoveRecoveryAction::confirm);
}

void LibraryMoveRecoveryView::rollbackMove() {
  resolve(MoveRecoveryAction::rollback);
}

void LibraryMoveRecoveryView::resolve(MoveRecoveryAction action) {
  requireMainThread("LibraryMoveRecoveryView::resolve");
  // render already disables the buttons in these cases, so this return guards direct calls.
  if (!editable() || !validPaths())
    return;
  auto self = shared_from_this();
  const std::string sourceText = source_->text();
  const std::string destinationText = destination_->text();
  const Url source = Url::fileWithPath(sourceText);
  const Url destination = Url::fileWithPath(destinationText);
  // The session reads the folders back from the URLs; they must say exactly what was typed.
  if (source.path() != sourceText || destination.path() != destinationText) {
    settle(Phase::attention, "attention");
    return;
  }
  // The request is tagged with the new revision; apply drops its answer if a later resolve or a
  // close has raised revision_ since.
  const std::uint64_t revision = ++revision_;
  // Set before session_->resolve, because a refusal calls back synchronously and apply accepts
  // answers only while checking.
  phase_ = Phase::checking;
  status_->setText(copy_["checking"]);
  render();
  // A refusal answers inside this call; the phase is already checking then.
  session_->resolve(action, source, destination,
                    [weak = weak_from_this(), revision](NativeMoveRecovery::Outcome outcome) {
                      if (auto view = weak.lock())
                        view->apply(revision, outcome);
                    });
}

void LibraryMoveRecoveryView::apply(std::uint64_t revision, NativeMoveRecovery::Outcome outcome) {
  if (revision != revision_ || phase_ != Phase::checking)
    return;
  if (outcome)
    settle(Phase::resolved, "resolved");
  else
    settle(Phase::attention, recoveryFailureName(outcome.error()));
}

void LibraryMoveRecoveryView::settle(Phase phase, std::string_view status) {
  phase_ = phase;
  // status is a key of the copy table, not display text.
  status_->setText(copy_[status]);
  render();
}

// --- Closing ----------------------------------------------------------------------------------

void LibraryMoveRecoveryView::closeRecovery() {
  requireMainThread("LibraryMoveRecoveryView::closeRecovery");
  // A second close does nothing.
  if (phase_ == Phase::closed)
    return;
  // Keeps the view alive through onEnd, which may drop the owner's last reference.
  auto self = shared_from_this();
  const bool wasResolved = phase_ == Phase::resolved;
  // A session answer still on its way is dropped.
  ++revision_;
  phase_ = Phase::closed;
  // panel_ is cleared before cancel, so a completion from the cancelled sheet no longer matches
  // and is ignored.
  if (auto panel = std::exchange(panel_, nullptr))
    panel->cancel();
  render();
  window_->orderOut();
  // A resolved session is left alone: its close would clear `resolved`.
  if (!wasResolved)
    session_->close();
  // Exchanged to null so that onEnd runs only once.
  if (auto onEnd = std::exchange(onEnd_, nullptr))
    onEnd();
}

bool LibraryMoveRecoveryView::windowShouldClose() {
  closeRecovery();
  // Returning false means the window does not close itself; closeRecovery has already hidden it
  // with orderOut.
  return false;
}

// --- Rendering --------------------------------------------------------------------------------

void LibraryMoveRecoveryView::render() {
  requireMainThread("LibraryMoveRecoveryView::render");
  const bool canEdit = editable();
  source_->setEnabled(canEdit);
  destination_->setEnabled(canEdit);
  chooseSource_->setEnabled(canEdit);
  chooseDestination_->setEnabled(canEdit);
  // Confirm and rollback need editable controls and paths that the wire accepts.
  const bool canDecide = canEdit && validPaths();
  confirm_->setEnabled(canDecide);
  rollback_->setEnabled(canDecide);
  // Close stays enabled in every phase except closed.
  closeButton_->setEnabled(phase_ != Phase::closed);
  // The spinner turns only while a request is out.
  if (phase_ == Phase::checking)
    spinner_->startAnimation();
  else
    spinner_->stopAnimation();
}

} // namespace tb
