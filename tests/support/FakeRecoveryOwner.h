#pragma once

// Fakes for recovery session tests. The recovery owner records what the session asks of it, as
// the other fake owners do (FakeHelperOwner.h): "begin", "stop finish", and one line per request,
//   "send inspect <n> <candidate or null>", "send confirm <n> <offer>",
//   "send quiescence <n> <check> <true|false>", "send close <n>".
// Like the real owner it refuses, inside the call, a request the recovery encoder refuses.
// The quiescence authority keeps every question until the test answers it; answers go through the
// main queue, as the real setup owner's do.

#include "firstrun/RecoveryProcessWire.h"
#include "helpers/SetupHelperOwner.h"
#include "platform/Dispatch.h"
#include "support/FakeHelperOwner.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tb {

class FakeRecoveryOwner final : public FakeHelperRun<RecoveryHelperOwner> {
public:
  using FakeHelperRun::FakeHelperRun;

  void send(RecoveryRequest request, std::function<void()> failed) override {
    note("send " + describe(request));
    if (!RecoveryWireCodec::encode(request)) {
      failed();
      return;
    }
    sent_.push_back(std::move(request));
    writeFailures_.push_back(std::move(failed));
  }

  // Reports, through the main queue, that the write of the `index`th accepted line failed
  // (counting from 0; -1 for the last one).
  void failWrite(int index = -1) {
    const std::size_t at = index < 0 ? sent_.size() - 1 : static_cast<std::size_t>(index);
    if (at >= sent_.size())
      throw std::logic_error("no such line was sent");
    mainQueue().post([failed = writeFailures_[at]] { failed(); });
  }

  const std::vector<RecoveryRequest>& sent() const { return sent_; }

  static std::string describe(const RecoveryRequest& request) {
    const std::string number = std::to_string(request.request);
    return std::visit(
        [&number](const auto& command) -> std::string {
          using C = std::decay_t<decltype(command)>;
          if constexpr (std::is_same_v<C, RecoveryCommand::Inspect>)
            return "inspect " + number + " " + command.candidate.value_or("null");
          else if constexpr (std::is_same_v<C, RecoveryCommand::Confirm>)
            return "confirm " + number + " " + std::to_string(command.offer);
          else if constexpr (std::is_same_v<C, RecoveryCommand::Quiescence>)
            return "quiescence " + number + " " + std::to_string(command.check) +
                   (command.absent ? " true" : " false");
          else
            return "close " + number;
        },
        request.command.value);
  }

private:
  std::vector<RecoveryRequest> sent_;
  std::vector<std::function<void()>> writeFailures_;
};

class FakeQuiescenceAuthority final : public SetupQuiescenceChecking {
public:
  explicit FakeQuiescenceAuthority(MainQueue& mainQueue) : mainQueue_(mainQueue) {}

  void checkQuiescent(std::string session, std::function<void(bool)> completion) override {
    questions.push_back(std::move(session));
    completions_.push_back(std::move(completion));
  }

  // Answers the `index`th question (counting from 0; -1 for the latest) through the main queue.
  void answer(bool quiescent, int index = -1) {
    const std::size_t at = index < 0 ? completions_.size() - 1 : static_cast<std::size_t>(index);
    if (at >= completions_.size())
      throw std::logic_error("no such question");
    mainQueue_.post([completion = completions_[at], quiescent] { completion(quiescent); });
  }

  // The setup session named by each question, in order.
  std::vector<std::string> questions;

private:
  MainQueue& mainQueue_;
  std::vector<std::function<void(bool)>> completions_;
};

} // namespace tb
