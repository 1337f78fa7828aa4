/*
 * Builds and drives the library move window. make builds the controls, routes the session's update
 * and outcome callbacks through weak references, and renders once. User actions and session
 * reports then move phase_ from choosing through preparing, preview and working to complete,
 * attention or closed. Each step ends in render, which sets which buttons are visible and enabled
 * and whether the progress bar animates from the phase alone. closeMove is the single end path;
 * update and finished ignore anything that arrives once the phase is closed.
 */
#include "move/LibraryMoveView.h"

#include "platform/ByteCountFormatter.h"
#include "platform/MainThread.h"

#include <utility>

namespace tb {
namespace {

// The identifier of the trial request that checks a destination; never sent.
const std::string trialIdentifier(32, '0');

} // namespace

std::shared_ptr<LibraryMoveView> LibraryMoveView::make(Toolkit& toolkit,
                                                       const LibraryMoveCopy& copy,
                                                       std::shared_ptr<NativeLibraryMove> session,
                                                       std::function<void(bool)> onEnd) {
  requireMainThread("LibraryMoveView::make");
  // Only the class can make a Passkey, so make is the only way to construct the view, and the
  // object is owned by a shared_ptr before build calls weak_from_this.
  auto view =
      std::make_shared<LibraryMoveView>(Passkey{}, copy, std::move(session), std::move(onEnd));
  view->build(toolkit);
  std::weak_ptr<LibraryMoveView> weak = view;
  // The session keeps only weak references, so it never keeps the view alive. A reply that arrives
  // after the view is gone is dropped.
  view->session_->setOnUpdate([weak](const LibraryMoveReply& reply) {
    if (auto self = weak.lock())
      self->update(reply);
  });
  view->session_->setOnFinished([weak](NativeLibraryMove::Outcome outcome) {
    if (auto self = weak.lock())
      self->finished(outcome);
  });
  // The first render disables review, because no parent folder has been chosen yet.
  view->render();
  return view;
}

LibraryMoveView::LibraryMoveView(Passkey, const LibraryMoveCopy& copy,
                                 std::shared_ptr<NativeLibraryMove> session,
                                 std::function<void(bool)> onEnd)
    : copy_(copy), session_(std::move(session)), onEnd_(std::move(onEnd)) {
  // Every method uses session_ without checking it, so a null session ends the program here.
  if (!session_)
    stopProgram("LibraryMoveView needs a move session");
}

// --- Building ---------------------------------------------------------------------------------

std::shared_ptr<Button> LibraryMoveView::button(Toolkit& toolkit, std::string_view key,
                                                void (LibraryMoveView::*action)()) {
  auto made = toolkit.makeButton(copy_[key]);
  // The action holds the view weakly and calls the given member function through its pointer, so a
  // button never keeps the view alive.
  made->setAction([weak = weak_from_this(), action] {
    if (auto self = weak.lock())
      ((*self).*action)();
  });
  return made;
}

void LibraryMoveView::build(Toolkit& toolkit) {
  window_ = toolkit.makeWindow({.contentSize = contentSize, .title = copy_["title"]});
  std::weak_ptr<LibraryMoveView> weak = weak_from_this();

  const LabelStyle plain{.wraps = false};
  const LabelStyle text{.font = Font::system(13), .wraps = true};

  // Long paths keep both ends in view.
  location_ = toolkit.makeLabel("", {.font = Font::system(13),
                                     .wraps = true,
                                     .maximumLines = 2,
                                     .truncation = Truncation::middle,
                                     .selectable = true});
  location_->setAccessibilityLabel(copy_["parent"]);
  choose_ = button(toolkit, "choose", &LibraryMoveView::pick);
  choose_->setSymbol(Symbol::folder, copy_["choose"]);
  choose_->setToolTip(copy_["choose"]);
  choose_->setFixedWidth(36);
  auto locationRow = toolkit.makeStack(StackAxis::horizontal, 8, StackAlignment::center);
  locationRow->addArranged(location_);
  locationRow->addArranged(choose_);

  name_ = toolkit.makeTextField(copy_["default_name"]);
  name_->setAccessibilityLabel(copy_["name"]);
  // Each edit re-renders, so the review button's enabled state follows the typed name.
  name_->setOnChange([weak] {
    if (auto self = weak.lock())
      self->controlTextDidChange();
  });
  // Return in the name field acts like the review button; prepareMove applies its own guards.
  name_->setOnSubmit([weak] {
    if (auto self = weak.lock())
      self->prepareMove();
  });

  LabelStyle summaryStyle = text;
  summaryStyle.maximumLines = 6;
  summaryStyle.truncation = Truncation::middle;
  summary_ = toolkit.makeLabel("", summaryStyle);
  summary_->setFixedHeight(110);
  LabelStyle keepStyle = text;
  keepStyle.maximumLines = 3;
  keepStyle.tone = TextTone::secondary;
  auto keepOriginal = toolkit.makeLabel(copy_["keep_original"], keepStyle);

  progress_ = toolkit.makeProgressIndicator(ProgressStyle::bar);
  // The bar stays indeterminate until a "copying" reply carries a percent.
  progress_->setIndeterminate(true);
  LabelStyle statusStyle = text;
  statusStyle.maximumLines = 3;
  status_ = toolkit.makeLabel("", statusStyle);
  status_->setFixedHeight(48);

  closeButton_ = button(toolkit, "close", &LibraryMoveView::closeMove);
  // Escape runs the same close path as the close button.
  closeButton_->setEscapeKeyEquivalent();
  cancel_ = button(toolkit, "cancel", &LibraryMoveView::cancelMove);
  discard_ = button(toolkit, "discard", &LibraryMoveView::discardCopy);
  review_ = button(toolkit, "review", &LibraryMoveView::prepareMove);
  confirm_ = button(toolkit, "copy", &LibraryMoveView::copyLibrary);
  auto buttonRow = toolkit.makeStack(StackAxis::horizontal, 8, StackAlignment::center);
  buttonRow->addArranged(closeButton_);
  buttonRow->addArranged(cancel_);
  buttonRow->addArranged(toolkit.makeSpacer());
  buttonRow->addArranged(discard_);
  buttonRow->addArranged(review_);
  buttonRow->addArranged(confirm_);

  auto stack = toolkit.makeStack(StackAxis::vertical, 10, StackAlignment::leading);
  stack->addArranged(toolkit.makeLabel(copy_["parent"], plain));
  stack->addArranged(locationRow, Arrangement::fullWidth);
  stack->addArranged(toolkit.makeLabel(copy_["name"], plain));
  stack->addArranged(name_, Arrangement::fullWidth);
  stack->addArranged(summary_, Arrangement::fullWidth);
  stack->addArranged(keepOriginal, Arrangement::fullWidth);
  stack->addArranged(progress_, Arrangement::fullWidth);
  stack->addArranged(status_, Arrangement::fullWidth);
  stack->addArranged(toolkit.makeSpacer());
  stack->addArranged(buttonRow, Arrangement::fullWidth);
  window_->setContent(stack, {.leading = 24, .trailing = 24, .top = 24, .bottom = 24});

  // The close box goes through windowShouldClose; its false result is not used here, so closeMove
  // alone hides the window.
  window_->setCloseRequestHandler([weak] {
    if (auto self = weak.lock())
      self->windowShouldClose();
  });
}

// --- Choosing ---------------------------------------------------------------------------------

bool LibraryMoveView::choosingPossible() const {
  // Choosing also stops while a folder sheet is open, so the folder cannot change under an open
  // sheet.
  return phase_ == Phase::choosing && !panel_;
}

// Every rule the move protocol has for the parent and the name holds before a review may start;
// the name is taken exactly as typed.
bool LibraryMoveView::validDestination() const {
  if (!parent_)
    return false;
  std::optional<std::string> path = parent_->path();
  // A trial "choose" request is encoded and then thrown away; only whether the encoder accepts it
  // matters. For example, the name "Music.APP" fails, so review stays disabled.
  return path && LibraryMoveWire::encode(
                     LibraryMoveRequest(trialIdentifier, "choose", std::move(*path), name_->text()))
                     .has_value();
}

void LibraryMoveView::pick() {
  requireMainThread("LibraryMoveView::pick");
  // The guard stops a second sheet while one is open and any sheet once the phase has left
  // choosing.
  if (!choosingPossible() || !window_)
    return;
  auto self = shared_from_this();
  FolderSheetOptions options{.title = copy_["choose"]};
  if (parent_)
    options.startingFolder = parent_->path();
  // The completion holds neither the window nor the sheet, and answers only for the sheet that
  // is still the open one.
  auto opened = std::make_shared<std::weak_ptr<FolderSheet>>();
  auto sheet = window_->beginFolderSheet(
      options, [weak = weak_from_this(), opened](std::optional<std::string> uri) {
        auto view = weak.lock();
        auto answered = opened->lock();
        // The answer is dropped when the view is gone, when closeMove has already cleared or
        // cancelled panel_, or when the phase has moved on.
        if (!view || !answered || view->phase_ != Phase::choosing || view->panel_ != answered)
          return;
        view->panel_.reset();
        view->chosen(uri);
      });
  // If no sheet opened, panel_ stays empty and the controls stay enabled.
  if (!sheet)
    return;
  *opened = sheet;
  // A non-null panel_ makes choosingPossible false, so the render that follows disables the folder
  // button and the name field.
  panel_ = std::move(sheet);
  render();
}

void LibraryMoveView::chosen(const std::optional<std::string>& uri) {
  // Cancelling the sheet keeps the folder chosen before.
  std::optional<Url> url = uri ? Url::parse(*uri) : std::nullopt;
  // A nullopt answer, an unparsable URI or a non-file URL leaves parent_ and the label unchanged.
  // The render still runs, because panel_ was cleared before this call.
  std::optional<std::string> path = url && url->isFileUrl() ? url->path() : std::nullopt;
  if (path) {
    parent_ = std::move(url);
    location_->setText(*path);
    location_->setToolTip(*path);
  }
  render();
}

void LibraryMoveView::controlTextDidChange() {
  requireMainThread("LibraryMoveView::controlTextDidChange");
  render();
}

// --- Review and decision ----------------------------------------------------------------------

void LibraryMoveView::prepareMove() {
  requireMainThread("LibraryMoveView::prepareMove");
  // This repeats render's guards, because Return can reach here when review is disabled.
  if (!choosingPossible() || !parent_ || !validDestination())
    return;
  // The session may call update or finished inside choose, and a callback may end the window.
  // Holding self keeps the view alive until this method returns.
  auto self = shared_from_this();
  // The phase is set before choose, so a preview delivered during that call is accepted; update
  // takes a preview only while preparing.
  phase_ = Phase::preparing;
  setStatus("checking");
  render();
  session_->choose(*parent_, name_->text());
}

void LibraryMoveView::copyLibrary() {
  perform("copy");
}

void LibraryMoveView::discardCopy() {
  perform("discard");
}

void LibraryMoveView::cancelMove() {
  requireMainThread("LibraryMoveView::cancelMove");
  // In choosing, the helper has been asked nothing yet, so the window simply closes with reopen
  // true.
  if (phase_ == Phase::choosing) {
    // No helper has started: the application may simply start again.
    canReopen_ = true;
    closeMove();
    return;
  }
  // perform acts only in preview. In preparing and working, the cancel button is hidden and this
  // does nothing.
  perform("cancel");
}

void LibraryMoveView::perform(std::string_view decision) {
  requireMainThread("LibraryMoveView::perform");
  if (phase_ != Phase::preview)
    return;
  auto self = shared_from_this();
  // Working is set before the session call, so progress replies delivered inside perform are
  // shown.
  phase_ = Phase::working;
  // "discard" and "cancel" both show the checking text until replies arrive.
  setStatus(decision == "copy" ? "copying" : "checking");
  render();
  session_->perform(decision);
}

// --- What the session reports -----------------------------------------------------------------

void LibraryMoveView::update(const LibraryMoveReply& reply) {
  if (phase_ == Phase::closed)
    return;
  // A preview outside preparing is not applied; it only leads to the render at the end.
  if (reply.preview && phase_ == Phase::preparing) {
    const LibraryMovePreview& preview = *reply.preview;
    phase_ = Phase::preview;
    summary_->setText(copy_["source"] + ": " + preview.source + "\n" + copy_["destination"] + ": " +
                      preview.destination + "\n" + copy_["size"] + ": " +
                      formatByteCount(static_cast<std::uint64_t>(preview.bytes)));
    confirm_->setTitle(copy_[preview.resume ? "resume" : "copy"]);
    // The wire requires resume or can_copy. So when copying is refused, resume is true and discard
    // stays visible next to cancel.
    confirm_->setEnabled(preview.canCopy);
    discard_->setHidden(!preview.resume);
    setStatus(preview.canCopy ? "" : "original_changed");
    render();
    return;
  }
  if (phase_ == Phase::working) {
    const std::string_view event = reply.event;
    // Other events, such as "completed", leave the status to finished.
    if (event == "copying" || event == "verifying" || event == "opening")
      setStatus(event);
    // A percent makes the bar determinate: "copying" with 40 shows 40. A later "verifying" without
    // a percent makes it indeterminate again.
    progress_->setIndeterminate(!reply.percent);
    if (reply.percent)
      progress_->setValue(static_cast<double>(*reply.percent));
  }
  render();
}

void LibraryMoveView::finished(NativeLibraryMove::Outcome outcome) {
  if (phase_ == Phase::closed)
    return;
  auto self = shared_from_this();
  // A failure keeps the window open in attention, with the failure's name as the status key. Only
  // the close button stays visible.
  if (!outcome) {
    phase_ = Phase::attention;
    setStatus(recoveryFailureName(outcome.error()));
    render();
    return;
  }
  // Any outcome that is not a failure, whether a completed move or a confirmed cancellation, lets
  // the application start again.
  canReopen_ = true;
  phase_ = Phase::complete;
  if (!*outcome) {
    // The helper confirmed the cancellation: nothing is left to show.
    closeMove();
    return;
  }
  setStatus("complete");
  render();
}

// --- Closing ----------------------------------------------------------------------------------

void LibraryMoveView::closeMove() {
  requireMainThread("LibraryMoveView::closeMove");
  if (phase_ == Phase::closed)
    return;
  auto self = shared_from_this();
  // reopen is read before the phase changes, so onEnd gets whatever canReopen_ held at this
  // moment.
  const bool reopen = canReopen_;
  phase_ = Phase::closed;
  // Clearing panel_ first makes the sheet's late completion find no matching panel and return.
  if (auto panel = std::exchange(panel_, nullptr))
    panel->cancel();
  window_->orderOut();
  // The outcome the session reports while it closes finds the window closed and changes nothing.
  session_->close();
  // The exchange empties onEnd_ before the call, so onEnd runs at most once even if it calls
  // closeMove again.
  if (auto onEnd = std::exchange(onEnd_, nullptr))
    onEnd(reopen);
}

bool LibraryMoveView::windowShouldClose() {
  closeMove();
  return false;
}

// --- Rendering --------------------------------------------------------------------------------

void LibraryMoveView::setStatus(std::string_view key) {
  // An empty key clears the status instead of looking up a copy entry.
  status_->setText(key.empty() ? std::string() : copy_[key]);
}

// From the phase and the fields only; the texts of the labels are left as they are.
void LibraryMoveView::render() {
  const bool choosing = choosingPossible();
  choose_->setEnabled(choosing);
  name_->setEnabled(choosing);

  review_->setHidden(phase_ != Phase::choosing);
  // Review needs the choosing phase, no open sheet, and a destination the encoder accepts.
  review_->setEnabled(choosing && validDestination());
  confirm_->setHidden(phase_ != Phase::preview);
  // Outside preview, discard is always hidden. Inside preview, update decides from the preview's
  // resume flag.
  if (phase_ != Phase::preview)
    discard_->setHidden(true);
  // Cancel is visible only in choosing and preview; while the helper works, only close remains.
  cancel_->setHidden(phase_ != Phase::choosing && phase_ != Phase::preview);
  closeButton_->setHidden(false);
  closeButton_->setEnabled(true);

  // The bar animates only while a request to the helper is outstanding.
  if (phase_ == Phase::preparing || phase_ == Phase::working)
    progress_->startAnimation();
  else
    progress_->stopAnimation();
}

} // namespace tb
