#pragma once

// A web engine for window tests: its web window records every call as a line in `log` (so an order
// is one comparison), keeps script evaluations and sheets open until the test answers them, and
// hands the test the delegate, so the test plays the engine's part: navigations, policy questions,
// dialogs and downloads.

#include "platform/WebView.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tb {

class FakeDownload final : public WebDownload {
public:
  explicit FakeDownload(std::optional<std::string> responseUrl = std::nullopt)
      : responseUrl_(std::move(responseUrl)) {}
  std::optional<std::string> responseUrl() const override { return responseUrl_; }
  void cancel() override {
    ++cancels;
    if (auto hook = onCancel)
      hook();
  }

  int cancels = 0;
  // Runs inside cancel(), as an engine that reports the cancellation at once.
  std::function<void()> onCancel;

private:
  std::optional<std::string> responseUrl_;
};

class FakeWebWindow final : public WebWindow {
public:
  struct Evaluation {
    std::string source;
    std::function<void(ScriptResult)> completion;
  };
  struct Sheet {
    bool save = false;
    AlertSheetText alert{};
    SaveSheetText saveText{};
    SaveLocationCheck check{};
    std::function<void(int)> alertCompletion{};
    SaveSheetCompletion saveCompletion{};
    // The text the save sheet shows after its check refused a location.
    std::optional<std::string> refusal{};
  };

  FakeWebWindow(WebWindowDescription description, std::weak_ptr<WebWindowDelegate> delegate)
      : description(std::move(description)), delegate_(std::move(delegate)) {}

  // "show"
  void show() override {
    log.push_back("show");
    visible = showable;
  }
  // "makeKeyAndOrderFront"
  void makeKeyAndOrderFront() override {
    log.push_back("makeKeyAndOrderFront");
    visible = showable;
  }
  // "orderOut"
  void orderOut() override {
    log.push_back("orderOut");
    visible = false;
  }
  // "deminiaturize"
  void deminiaturize() override {
    log.push_back("deminiaturize");
    miniaturized = false;
  }
  bool isVisible() const override { return visible && !miniaturized; }

  // "load <url>"; answers `nextLoad`.
  std::optional<NavigationID> load(const Url& url) override {
    log.push_back("load " + url.string());
    return nextLoad;
  }
  // "stopLoading"
  void stopLoading() override { log.push_back("stopLoading"); }
  std::optional<std::string> currentUrl() const override { return url; }
  // "evaluate <source>"
  void evaluateScript(const std::string& source,
                      std::function<void(ScriptResult)> completion) override {
    log.push_back("evaluate " + source);
    evaluations.push_back({source, std::move(completion)});
  }
  // "open <url>"
  void openInDefaultBrowser(const std::string& link) override { log.push_back("open " + link); }
  // The destination followed by each of `workingSuffixes`.
  std::vector<std::string> downloadWorkingPaths(const std::string& destinationPath) const override {
    std::vector<std::string> paths;
    for (const std::string& suffix : workingSuffixes)
      paths.push_back(destinationPath + suffix);
    return paths;
  }

  // "alert <headline>|<message>|<button>,<button>"
  void beginAlertSheet(const AlertSheetText& text, std::function<void(int)> completion) override {
    std::string buttons;
    for (const auto& button : text.buttons)
      buttons += (buttons.empty() ? "" : ",") + button;
    log.push_back("alert " + text.headline + "|" + text.message + "|" + buttons);
    sheet = Sheet{.alert = text, .alertCompletion = std::move(completion)};
  }
  // "save <title>|<message>|<file name>"
  void beginSaveSheet(const SaveSheetText& text, SaveLocationCheck check,
                      SaveSheetCompletion completion) override {
    log.push_back("save " + text.title + "|" + text.message + "|" + text.fileName);
    sheet = Sheet{.save = true,
                  .saveText = text,
                  .check = std::move(check),
                  .saveCompletion = std::move(completion)};
  }
  bool hasAttachedSheet() const override { return sheet.has_value(); }
  // "endSheet"
  void endAttachedSheet() override {
    log.push_back("endSheet");
    end(sheetCancelled, std::nullopt);
  }

  // --- The test, as the user -------------------------------------------------------------------

  // Presses the alert's button at `index` (0 is the first).
  void pressAlertButton(int index) { end(alertFirstButton + index, std::nullopt); }
  // Accepts a location in the save sheet: the check runs first, and a refusal keeps the sheet
  // open with its text. Answers whether the sheet ended.
  bool acceptSaveLocation(const Url& chosen) {
    auto refusal = sheet->check ? sheet->check(chosen) : std::nullopt;
    if (refusal) {
      sheet->refusal = refusal;
      return false;
    }
    end(sheetAccepted, chosen);
    return true;
  }
  void cancelSaveSheet() { end(sheetCancelled, std::nullopt); }
  // Ends the save sheet with `chosen` as if its check had passed a moment ago.
  void endSaveSheet(int returnCode, std::optional<Url> chosen) {
    end(returnCode, std::move(chosen));
  }

  // --- The test, as the engine -----------------------------------------------------------------

  std::shared_ptr<WebWindowDelegate> delegate() const { return delegate_.lock(); }
  // Answers the oldest open evaluation.
  void answerEvaluation(ScriptResult result) {
    Evaluation evaluation = std::move(evaluations.front());
    evaluations.pop_front();
    evaluation.completion(std::move(result));
  }
  // Asks the policy about an action or a response; the first answer, logged as "decide allow",
  // "decide cancel" or "decide download", or nothing when none was given.
  template <class Facts> std::optional<NavigationPolicy> ask(const Facts& facts) {
    std::optional<NavigationPolicy> answer;
    delegate()->decidePolicy(facts, [this, &answer](NavigationPolicy policy) {
      if (answer)
        return;
      answer = policy;
      log.push_back(policy == NavigationPolicy::allow      ? "decide allow"
                    : policy == NavigationPolicy::download ? "decide download"
                                                           : "decide cancel");
    });
    return answer;
  }

  WebWindowDescription description;
  std::vector<std::string> log;
  std::optional<NavigationID> nextLoad = 1;
  std::optional<std::string> url;
  // What the engine writes beside a download's destination.
  std::vector<std::string> workingSuffixes{".partial"};
  // Whether showing the window puts it on screen.
  bool showable = true;
  bool visible = false;
  bool miniaturized = false;
  std::deque<Evaluation> evaluations;
  std::optional<Sheet> sheet;

private:
  void end(int returnCode, std::optional<Url> chosen) {
    if (!sheet)
      return;
    Sheet ended = std::move(*sheet);
    sheet.reset();
    if (ended.alertCompletion)
      ended.alertCompletion(returnCode);
    else if (ended.saveCompletion)
      ended.saveCompletion(returnCode, std::move(chosen));
  }

  std::weak_ptr<WebWindowDelegate> delegate_;
};

class FakeWebEngine final : public WebEngine {
public:
  std::shared_ptr<WebWindow> makeWebWindow(const WebWindowDescription& description,
                                           std::weak_ptr<WebWindowDelegate> delegate) override {
    auto window = std::make_shared<FakeWebWindow>(description, std::move(delegate));
    windows.push_back(window);
    return window;
  }
  FakeWebWindow& lastWindow() const { return *windows.back().lock(); }

  std::vector<std::weak_ptr<FakeWebWindow>> windows;
};

} // namespace tb
