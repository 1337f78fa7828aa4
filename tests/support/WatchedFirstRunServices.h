#pragma once

// The program's first-run services, real helpers and real windows, keeping the last notice and
// setup window they made, so a test or a picture can look at windows the coordinator owns.

#include "firstrun/FirstRunServices.h"

#include <memory>

namespace tb {

class WatchedFirstRunServices final : public SystemFirstRunServices {
public:
  using SystemFirstRunServices::SystemFirstRunServices;

  std::shared_ptr<FirstRunNotice>
  makeNotice(const std::string& title, const std::string& message, const std::string& closeTitle,
             const std::optional<ApplicationFailureReference>& reference,
             std::function<void()> onClose) override {
    notice = SystemFirstRunServices::makeNotice(title, message, closeTitle, reference,
                                                std::move(onClose));
    return notice;
  }
  std::shared_ptr<LibrarySetupView> makeSetupView(const SetupCopy& copy,
                                                  std::shared_ptr<SetupSession> session,
                                                  std::function<void()> onEnd) override {
    setupView = SystemFirstRunServices::makeSetupView(copy, std::move(session), std::move(onEnd));
    return setupView;
  }

  std::shared_ptr<FirstRunNotice> notice;
  std::shared_ptr<LibrarySetupView> setupView;
};

} // namespace tb
