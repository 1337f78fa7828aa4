/*
 * Drives the closing status window through its phases. make builds the controls, and begin moves
 * from idle to waiting and arms a delayed reminder on the main queue. serverEnded and helpersEnded
 * both funnel into ended, which either hides the window for good or switches to attention with the
 * unproven text. The Hide button, Escape and the close box all reach hideStatus through weak
 * references, so they leave the phase untouched and do nothing once the object is gone.
 */
#include "shell/window/ReleaseApplicationClosing.h"

#include "platform/MainThread.h"

#include <utility>

namespace tb {

std::shared_ptr<ReleaseApplicationClosing>
ReleaseApplicationClosing::make(Toolkit& toolkit, MainQueue& mainQueue, const SetupCopy& copy) {
  requireMainThread("ReleaseApplicationClosing::make");
  auto closing = std::make_shared<ReleaseApplicationClosing>(Passkey{}, mainQueue, copy);
  // build runs only after make_shared because weak_from_this is empty inside the constructor, and
  // the handlers it installs need it.
  closing->build(toolkit);
  return closing;
}

ReleaseApplicationClosing::ReleaseApplicationClosing(Passkey, MainQueue& mainQueue,
                                                     const SetupCopy& copy)
    : copy_(copy), mainQueue_(mainQueue) {}

void ReleaseApplicationClosing::build(Toolkit& toolkit) {
  window_ = toolkit.makeWindow(
      {.contentSize = contentSize, .title = copy_["title"], .miniaturizable = true});

  spinner_ = toolkit.makeProgressIndicator(ProgressStyle::spinning);
  spinner_->setFixedWidth(16);
  spinner_->setFixedHeight(16);
  status_ = toolkit.makeLabel("", {.font = Font::system(13), .wraps = true, .maximumLines = 5});

  auto row = toolkit.makeStack(StackAxis::horizontal, 12, StackAlignment::center);
  row->addArranged(spinner_);
  row->addArranged(status_);

  // The button and the close handler hold the object weakly, so the window's own controls never
  // keep it alive.
  std::weak_ptr<ReleaseApplicationClosing> weak = weak_from_this();
  auto hide = toolkit.makeButton(copy_["hide"]);
  hide->setEscapeKeyEquivalent();
  hide->setAction([weak] {
    if (auto self = weak.lock())
      self->hideStatus();
  });

  auto stack = toolkit.makeStack(StackAxis::vertical, 24, StackAlignment::trailing);
  stack->addArranged(row, Arrangement::fullWidth);
  stack->addArranged(hide);
  window_->setContent(
      stack, {.leading = 24, .trailing = 24, .top = 24, .bottom = 24, .bottomAtLeast = true});
  window_->setCloseRequestHandler([weak] {
    if (auto self = weak.lock())
      self->windowShouldClose();
  });
}

void ReleaseApplicationClosing::setMessage(std::string_view key) {
  status_->setText(copy_[key]);
  // The spinner carries the same text as its accessibility label, so both change together.
  spinner_->setAccessibilityLabel(copy_[key]);
}

void ReleaseApplicationClosing::begin() {
  requireMainThread("ReleaseApplicationClosing::begin");
  // Only the first call acts; any later call, including one after the run ended, does nothing.
  if (phase_ != Phase::idle)
    return;
  phase_ = Phase::waiting;
  setMessage("closing");
  std::weak_ptr<ReleaseApplicationClosing> weak = weak_from_this();
  // The handle is kept so that ended can cancel the reminder.
  reminder_ = mainQueue_.postAfter(reminderDelay, [weak] {
    if (auto self = weak.lock())
      self->remind();
  });
  present();
}

void ReleaseApplicationClosing::remind() {
  // If ended already ran, the phase is no longer waiting and a reminder that still fires changes
  // nothing.
  if (phase_ != Phase::waiting)
    return;
  // Dropping the handle leaves ended with nothing to cancel.
  reminder_.reset();
  setMessage("closing_delayed");
}

void ReleaseApplicationClosing::present() {
  requireMainThread("ReleaseApplicationClosing::present");
  if (phase_ != Phase::waiting && phase_ != Phase::attention)
    return;
  if (window_->isMiniaturized())
    window_->deminiaturize();
  window_->show();
  window_->makeKeyAndOrderFront();
  // In attention the spinner stays stopped, as ended left it.
  if (phase_ == Phase::waiting)
    spinner_->startAnimation();
}

void ReleaseApplicationClosing::serverEnded(const ApplicationProcessEnd& end) {
  requireMainThread("ReleaseApplicationClosing::serverEnded");
  // Only an orderly end counts as proven; every other end leads to the attention phase.
  ended(end.isOrderly());
}

void ReleaseApplicationClosing::helpersEnded(bool proven) {
  requireMainThread("ReleaseApplicationClosing::helpersEnded");
  ended(proven);
}

void ReleaseApplicationClosing::ended(bool orderly) {
  if (phase_ != Phase::waiting)
    return;
  // The field is cleared by the exchange before the cancel call.
  if (auto reminder = std::exchange(reminder_, nullptr))
    reminder->cancel();
  spinner_->stopAnimation();
  if (orderly) {
    phase_ = Phase::serverStopped;
    // present refuses serverStopped, so later calls leave the window hidden.
    window_->orderOut();
    return;
  }
  phase_ = Phase::attention;
  setMessage("closing_unproven");
  present();
}

void ReleaseApplicationClosing::hideStatus() {
  requireMainThread("ReleaseApplicationClosing::hideStatus");
  spinner_->stopAnimation();
  window_->orderOut();
}

bool ReleaseApplicationClosing::windowShouldClose() {
  hideStatus();
  // Returning false keeps the window alive so that present can bring it back.
  return false;
}

} // namespace tb
