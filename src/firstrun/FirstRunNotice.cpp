/*
 * Builds the notice window and routes every way of closing it into one place. make first creates
 * the object through a shared_ptr and only then calls build, because build takes weak_from_this()
 * for the button and close-box handlers, and that would be empty inside the constructor. The
 * button, Escape and the close box all reach closeNotice, which ends the notice and calls onClose
 * at most once; dismiss ends it without calling. Once ended_ is set, closeNotice and
 * updateFailureReference do nothing, and failureDetail_ exists only when a reference was given to
 * build.
 */
#include "firstrun/FirstRunNotice.h"

#include "platform/MainThread.h"

#include <utility>

namespace tb {

std::shared_ptr<FirstRunNotice>
FirstRunNotice::make(Toolkit& toolkit, const std::string& title, const std::string& message,
                     const std::string& closeTitle,
                     const std::optional<ApplicationFailureReference>& reference,
                     std::function<void()> onClose) {
  // Passkey is a private type, so only the class's own members can call this public constructor,
  // here through make_shared.
  auto notice = std::make_shared<FirstRunNotice>(Passkey{}, std::move(onClose));
  notice->build(toolkit, title, message, closeTitle, reference);
  return notice;
}

std::shared_ptr<FirstRunNotice> FirstRunNotice::make(Toolkit& toolkit, const RecoveryCopy& copy,
                                                     std::string_view messageKey,
                                                     std::function<void()> onClose) {
  // No reference is passed, so this notice gets the smaller content size and no detail label.
  return make(toolkit, copy["title"], copy[messageKey], copy["close"], std::nullopt,
              std::move(onClose));
}

FirstRunNotice::FirstRunNotice(Passkey, std::function<void()> onClose)
    : onClose_(std::move(onClose)) {}

void FirstRunNotice::build(Toolkit& toolkit, const std::string& title, const std::string& message,
                           const std::string& closeTitle,
                           const std::optional<ApplicationFailureReference>& reference) {
  // Both sizes are 520 wide; a reference adds 40 of height, from 210 to 250.
  window_ = toolkit.makeWindow(
      {.contentSize = reference ? contentSizeWithReference : contentSize, .title = title});

  auto stack = toolkit.makeStack(StackAxis::vertical, 20, StackAlignment::trailing);
  stack->addArranged(toolkit.makeLabel(message, {.wraps = true, .maximumLines = 6}),
                     Arrangement::fullWidth);
  if (reference) {
    // Kept as a member so updateFailureReference can replace its text later; it is monospaced and
    // selectable so the reference can be copied.
    failureDetail_ = toolkit.makeLabel(
        reference->text(),
        {.font = Font::monospaced(11), .wraps = true, .maximumLines = 2, .selectable = true});
    stack->addArranged(failureDetail_, Arrangement::fullWidth);
  }

  // The handlers hold only a weak reference, so the window's callbacks do not keep the notice
  // alive, and they do nothing once it is gone.
  std::weak_ptr<FirstRunNotice> weak = weak_from_this();
  auto close = toolkit.makeButton(closeTitle);
  close->setEscapeKeyEquivalent();
  close->setAction([weak] {
    if (auto self = weak.lock())
      self->closeNotice();
  });
  stack->addArranged(close);

  window_->setContent(
      stack, {.leading = 24, .trailing = 24, .top = 24, .bottom = 24, .bottomAtLeast = true});
  window_->setCloseRequestHandler([weak] {
    if (auto self = weak.lock())
      self->windowShouldClose();
  });
}

void FirstRunNotice::dismiss() {
  // ended_ is set first, so a close request that arrives after the owner dismissed the notice
  // returns early in closeNotice and never reports.
  ended_ = true;
  window_->orderOut();
}

void FirstRunNotice::updateFailureReference(
    const std::optional<ApplicationFailureReference>& reference) {
  requireMainThread("FirstRunNotice::updateFailureReference");
  if (ended_ || !reference || !failureDetail_)
    return;
  failureDetail_->setText(reference->text());
}

void FirstRunNotice::closeNotice() {
  if (ended_)
    return;
  // Keeps this object alive through dismiss and the callback, because the owner may drop its last
  // reference inside onClose.
  auto self = shared_from_this();
  dismiss();
  // std::exchange empties onClose_ before the call, so a close re-entered from inside the callback
  // finds nothing left to call.
  if (auto onClose = std::exchange(onClose_, nullptr))
    onClose();
}

bool FirstRunNotice::windowShouldClose() {
  closeNotice();
  return false;
}

} // namespace tb
