#pragma once

// The window shown when first-run work stops: a message and a close button, and after a failed
// application start also the selectable support reference. It decides nothing: closing it
// (button, Escape or close box) only reports to the owner through onClose, at most once and never
// after the owner dismissed it.

#include "firstrun/RecoveryCopy.h"
#include "helpers/ApplicationFailureReference.h"
#include "platform/Ui.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tb {

class FirstRunNotice : public std::enable_shared_from_this<FirstRunNotice> {
  struct Passkey {};

public:
  static constexpr Size contentSize{520, 210};
  static constexpr Size contentSizeWithReference{520, 250};

  // Builds the window; it is not shown. The reference, when given, is shown under the message and
  // can be replaced later.
  static std::shared_ptr<FirstRunNotice>
  make(Toolkit& toolkit, const std::string& title, const std::string& message,
       const std::string& closeTitle, const std::optional<ApplicationFailureReference>& reference,
       std::function<void()> onClose);
  // A notice with the recovery texts: title "title", the text under `messageKey`, button "close".
  static std::shared_ptr<FirstRunNotice> make(Toolkit& toolkit, const RecoveryCopy& copy,
                                              std::string_view messageKey,
                                              std::function<void()> onClose);
  FirstRunNotice(Passkey, std::function<void()> onClose);

  Window& window() const { return *window_; }
  void showWindow() { window_->show(); }
  // Ends the window without reporting and orders it out.
  void dismiss();
  // Shows a newer reference. Changes nothing once the notice has ended, for an absent reference,
  // or on a notice made without one (no reference field is added later).
  void updateFailureReference(const std::optional<ApplicationFailureReference>& reference);
  // The close button's action.
  void closeNotice();
  // The close box: runs the close action; the window never closes itself.
  bool windowShouldClose();
  bool ended() const { return ended_; }

private:
  void build(Toolkit& toolkit, const std::string& title, const std::string& message,
             const std::string& closeTitle,
             const std::optional<ApplicationFailureReference>& reference);

  std::function<void()> onClose_;
  bool ended_ = false;
  std::shared_ptr<Label> failureDetail_;
  std::shared_ptr<Window> window_;
};

} // namespace tb
