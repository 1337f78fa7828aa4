/*
 * Builds the startup progress window and funnels its closing into one callback. make creates the
 * object through a shared_ptr before build runs, because build captures weak_from_this() for the
 * button and close-box handlers. build starts the spinner, so a window that is made but not yet
 * shown is already animating. The close button, Escape and the close box all reach closeOpening,
 * which ends the window and calls onClose at most once. dismiss ends it without calling, and
 * afterwards closeOpening returns early.
 */
#include "firstrun/FirstRunProgress.h"

#include <utility>

namespace tb {

std::shared_ptr<FirstRunProgress> FirstRunProgress::make(Toolkit& toolkit, const SetupCopy& copy,
                                                         std::function<void()> onClose) {
  // Passkey is private, so only the class's own members can reach this constructor.
  auto progress = std::make_shared<FirstRunProgress>(Passkey{}, std::move(onClose));
  progress->build(toolkit, copy);
  return progress;
}

FirstRunProgress::FirstRunProgress(Passkey, std::function<void()> onClose)
    : onClose_(std::move(onClose)) {}

void FirstRunProgress::build(Toolkit& toolkit, const SetupCopy& copy) {
  window_ = toolkit.makeWindow({.contentSize = contentSize, .title = copy["title"]});

  spinner_ = toolkit.makeProgressIndicator(ProgressStyle::spinning);
  spinner_->setAccessibilityLabel(copy["opening"]);
  // A fixed 16 by 16 size keeps the row's layout steady while the indicator animates.
  spinner_->setFixedWidth(16);
  spinner_->setFixedHeight(16);

  auto label = toolkit.makeLabel(copy["opening"],
                                 {.font = Font::system(13), .wraps = true, .maximumLines = 3});

  auto row = toolkit.makeStack(StackAxis::horizontal, 12, StackAlignment::center);
  row->addArranged(spinner_);
  row->addArranged(label);

  std::weak_ptr<FirstRunProgress> weak = weak_from_this();
  auto close = toolkit.makeButton(copy["close"]);
  close->setEscapeKeyEquivalent();
  close->setAction([weak] {
    if (auto self = weak.lock())
      self->closeOpening();
  });

  auto stack = toolkit.makeStack(StackAxis::vertical, 24, StackAlignment::trailing);
  stack->addArranged(row, Arrangement::fullWidth);
  stack->addArranged(close);
  window_->setContent(
      stack, {.leading = 24, .trailing = 24, .top = 24, .bottom = 24, .bottomAtLeast = true});
  window_->setCloseRequestHandler([weak] {
    if (auto self = weak.lock())
      self->windowShouldClose();
  });

  // Started here, so the spinner is running from the moment the window is built; only dismiss
  // stops it.
  spinner_->startAnimation();
}

void FirstRunProgress::dismiss() {
  // ended_ is set first, so a later close request returns early in closeOpening and never reports.
  ended_ = true;
  spinner_->stopAnimation();
  window_->orderOut();
}

void FirstRunProgress::closeOpening() {
  if (ended_)
    return;
  // Holds this object alive through dismiss and onClose, since the owner may release its last
  // reference in the callback.
  auto self = shared_from_this();
  dismiss();
  // Emptying onClose_ before the call keeps a re-entered close from calling it again.
  if (auto onClose = std::exchange(onClose_, nullptr))
    onClose();
}

bool FirstRunProgress::windowShouldClose() {
  closeOpening();
  return false;
}

} // namespace tb
