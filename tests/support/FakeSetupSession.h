#pragma once

// A setup session for window tests: it records every call (also as a line in `log`, so an order
// is one comparison) and answers only when the test says so, or at once inside the call when an
// answer is set up in advance, as a session's refusals are.

#include "firstrun/SetupSession.h"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tb {

class FakeSetupSession final : public SetupSession {
public:
  using ChooseResult = std::expected<std::shared_ptr<SetupPreview>, SetupFailure>;
  using ConfirmResult = std::expected<void, SetupFailure>;

  struct Choose {
    Url parent;
    std::string name;
    ChooseCompletion completion;
  };
  struct Confirm {
    std::shared_ptr<SetupPreview> preview;
    ConfirmCompletion completion;
  };

  // "choose <parent URL> <name>"
  void choose(const Url& parent, const std::string& name, ChooseCompletion completion) override {
    log.push_back("choose " + parent.string() + " " + name);
    chooses.push_back({parent, name, completion});
    if (chooseInside)
      completion(*chooseInside);
  }
  // "confirm <destination>"
  void confirm(const std::shared_ptr<SetupPreview>& preview,
               ConfirmCompletion completion) override {
    log.push_back("confirm " + (preview ? preview->destination : std::string("(none)")));
    confirms.push_back({preview, completion});
    if (confirmInside)
      completion(*confirmInside);
  }
  // "cancel"
  void cancel() override {
    log.push_back("cancel");
    if (auto hook = onCancel)
      hook();
  }

  // Answers the latest choose with a new preview of `destination`, and returns that preview.
  std::shared_ptr<SetupPreview> answerPreview(const std::string& destination) {
    auto preview = std::make_shared<SetupPreview>(destination);
    answerChoose(preview);
    return preview;
  }
  void answerChoose(ChooseResult answer) { chooses.back().completion(std::move(answer)); }
  void answerConfirm(ConfirmResult answer) { confirms.back().completion(answer); }

  std::vector<std::string> log;
  std::vector<Choose> chooses;
  std::vector<Confirm> confirms;
  std::optional<ChooseResult> chooseInside;
  std::optional<ConfirmResult> confirmInside;
  // Runs inside cancel(), as an owner reacting to the session's end might.
  std::function<void()> onCancel;
};

} // namespace tb
