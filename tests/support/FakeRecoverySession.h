#pragma once

// A recovery session for window tests: it records every call (also as a line in `log`, so an
// order is one comparison) and answers only when the test says so, or at once inside the call
// when an answer is set up in advance, as a session's refusals are.

#include "firstrun/RecoverySession.h"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tb {

class FakeRecoverySession final : public RecoverySession {
public:
  using InspectResult = std::expected<RecoveryInspection, RecoveryFailure>;
  using ConfirmResult = std::expected<void, RecoveryFailure>;

  struct Inspect {
    std::optional<Url> candidate;
    InspectCompletion completion;
  };
  struct Confirm {
    std::shared_ptr<RecoveryOffer> offer;
    ConfirmCompletion completion;
  };

  // "inspect <candidate URL or none>"
  void inspect(const std::optional<Url>& candidate, InspectCompletion completion) override {
    log.push_back("inspect " + (candidate ? candidate->string() : std::string("none")));
    inspects.push_back({candidate, completion});
    if (inspectInside)
      completion(*inspectInside);
  }
  // "confirm"
  void confirm(const std::shared_ptr<RecoveryOffer>& offer, ConfirmCompletion completion) override {
    log.push_back("confirm");
    confirms.push_back({offer, completion});
    if (confirmInside)
      completion(*confirmInside);
  }
  // "close"
  void close() override { log.push_back("close"); }

  // Answers the latest inspect with a new offer, and returns it.
  std::shared_ptr<RecoveryOffer> answerOffer(RecoveryAction action,
                                             std::optional<std::string> destination) {
    auto offer = std::make_shared<RecoveryOffer>(action, std::move(destination));
    answerInspect(RecoveryInspection::offered(offer));
    return offer;
  }
  void answerInspect(InspectResult answer) { inspects.back().completion(std::move(answer)); }
  void answerConfirm(ConfirmResult answer) { confirms.back().completion(answer); }

  std::vector<std::string> log;
  std::vector<Inspect> inspects;
  std::vector<Confirm> confirms;
  std::optional<InspectResult> inspectInside;
  std::optional<ConfirmResult> confirmInside;
};

} // namespace tb
