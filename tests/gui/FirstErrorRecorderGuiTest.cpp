// The first-error recorder in the real engine: every case loads a fresh document, makes the page
// fail the way the case says, and reads back what the recorder kept.
#include "gui/GtkScreen.h"
#include "gui/WebViewHarness.h"
#include "shell/window/ApplicationPageContract.h"
#include "support/DashboardServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace tb {
namespace {

using namespace std::chrono_literals;

// Counts the loads it sees finish; allows everything.
class LoadingDelegate final : public WebWindowDelegate {
public:
  bool windowShouldClose() override { return false; }
  void didStartProvisionalNavigation(NavigationID) override {}
  void didFinishNavigation(NavigationID navigation) override { finished = navigation; }
  void didFailNavigation(NavigationID, const WebError&) override {}
  void webContentProcessDidTerminate() override {}
  void decidePolicy(const NavigationAction&, PolicyDecisionHandler decide) override {
    decide(NavigationPolicy::allow);
  }
  void decidePolicy(const NavigationResponse&, PolicyDecisionHandler decide) override {
    decide(NavigationPolicy::allow);
  }
  void runAlert(const std::string&, const ScriptDialogFrame&,
                std::function<void()> completion) override {
    completion();
  }
  void runConfirm(const std::string&, const ScriptDialogFrame&,
                  std::function<void(bool)> completion) override {
    completion(false);
  }
  void downloadStarted(const std::shared_ptr<WebDownload>& download) override {
    download->cancel();
  }
  void decideDestination(const std::shared_ptr<WebDownload>&, const std::string&,
                         DestinationCompletion completion) override {
    completion(std::nullopt);
  }
  void downloadFinished(const std::shared_ptr<WebDownload>&) override {}
  void downloadFailed(const std::shared_ptr<WebDownload>&, const WebError&) override {}

  std::optional<NavigationID> finished;
};

class FirstErrorRecorderGui : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(GtkScreen::open()) << "no display; the suite runs these under Xvfb";
    ASSERT_NE(server.port(), 0) << "the fixture server did not start";
    window = WebViewHarness::engine().makeWebWindow(
        {.title = "Recorder",
         .contentSize = {640, 480},
         .minimumContentSize = {320, 240},
         .documentStartScript = ApplicationPageContract::firstErrorRecorder()},
        delegate);
  }

  // Loads a fresh document, runs `trigger` in it and answers `check` once the page has had time
  // to report its errors, as text.
  std::string
  after(const std::string& trigger,
        const std::string& check = "JSON.stringify(window.__tallowbrookBootstrapFailure)") {
    // The counter puts a new query on each URL, so every call loads a fresh document: the first
    // call loads /blank?1, the next /blank?2. Each load runs the recorder script from scratch.
    auto navigation = window->load(*Url::parse(server.url("/blank?" + std::to_string(++loads))));
    // Waits for this navigation's own ID. A finish left over from an earlier load cannot satisfy
    // it.
    if (!navigation || !GtkScreen::runUntil([&] { return delegate->finished == *navigation; }))
      return "(not loaded)";
    // The trailing "; 1" makes the script's completion value a plain number. Whatever the trigger
    // itself evaluates to, such as a rejected Promise, is never handed back.
    WebViewHarness::evaluate(*window, trigger + "; 1");
    // Errors thrown from timers and rejections are reported after the script that caused them.
    GtkScreen::runUntil(
        [&] {
          // Polls the recorder's property until a record appears. The result of the wait is
          // ignored: in the "no error" case it simply runs out its 300ms and the check then reads
          // null.
          auto recorded = WebViewHarness::evaluate(*window, "window.__tallowbrookBootstrapFailure");
          // Keeps waiting while the evaluation fails, yields nothing, or yields JavaScript null.
          return recorded && *recorded && (*recorded)->kind != ScriptValue::Kind::null;
        },
        300ms);
    auto answer = WebViewHarness::evaluate(*window, check);
    // Only a string answer counts. The default check returns JSON text, so a missing record still
    // comes back as the string "null".
    if (!answer || !*answer || (*answer)->kind != ScriptValue::Kind::string)
      return "(no answer)";
    return (*answer)->string;
  }

  DashboardServer server{"ready"};
  // Shared with the window built in SetUp. after() reads its finished field to know when a load is
  // done.
  std::shared_ptr<LoadingDelegate> delegate = std::make_shared<LoadingDelegate>();
  std::shared_ptr<WebWindow> window;
  // Only ever incremented, so no two loads in one test share a URL.
  int loads = 0;
};

TEST_F(FirstErrorRecorderGui, KeepsTheKindAndLineOfTheFirstErrorOnly) {
  struct Case {
    const char* name;
    const char* trigger;
    const char* record;
  };
  const Case cases[] = {
      {"no error", "0", "null"},
      {"the first of two",
       "setTimeout(() => { throw new TypeError('a'); });"
       "setTimeout(() => { throw new RangeError('b'); })",
       R"({"kind":"TYPE","line":1})"},
      {"Error", "setTimeout(() => { throw new Error('a'); })", R"({"kind":"ERROR","line":1})"},
      {"EvalError", "setTimeout(() => { throw new EvalError('a'); })",
       R"({"kind":"EVAL","line":1})"},
      {"RangeError", "setTimeout(() => { new Array(-1); })", R"({"kind":"RANGE","line":1})"},
      {"ReferenceError", "setTimeout(() => { missingFunction(); })",
       R"({"kind":"REFERENCE","line":1})"},
      {"SyntaxError", "setTimeout(() => { JSON.parse('{'); })", R"({"kind":"SYNTAX","line":1})"},
      {"URIError", "setTimeout(() => { decodeURIComponent('%'); })", R"({"kind":"URI","line":1})"},
      {"a subclass of Error",
       "class Broken extends Error {};"
       "setTimeout(() => { throw new Broken('a'); })",
       R"({"kind":"ERROR","line":1})"},
      {"a plain object named like an error", "setTimeout(() => { throw {name: 'TypeError'}; })",
       R"({"kind":"TYPE","line":1})"},
      {"a name every object inherits", "setTimeout(() => { throw {name: 'toString'}; })",
       R"({"kind":"UNKNOWN","line":1})"},
      {"a name that is no text", "setTimeout(() => { throw {name: 5}; })",
       R"({"kind":"UNKNOWN","line":1})"},
      {"a name that throws", "setTimeout(() => { throw {get name() { throw new Error('no'); }}; })",
       R"({"kind":"UNKNOWN","line":1})"},
      {"a thrown text", "setTimeout(() => { throw 'nope'; })", R"({"kind":"UNKNOWN","line":1})"},
      {"a rejected text", "Promise.reject('nope')", R"({"kind":"UNKNOWN","line":0})"},
      {"a rejected type error", "Promise.reject(new TypeError('a'))",
       R"({"kind":"TYPE","line":0})"},
      {"a line beyond the limit",
       "dispatchEvent(new ErrorEvent('error', {error: new URIError('a'), lineno: 5000000}))",
       R"({"kind":"URI","line":1000000})"},
      {"an error event that is no ErrorEvent",
       "dispatchEvent(new Event('error'));"
       "setTimeout(() => { throw new EvalError('a'); })",
       R"({"kind":"EVAL","line":1})"},
  };
  for (const Case& c : cases) {
    // Names the failing case in the gtest output, since all cases share one EXPECT line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(after(c.trigger), c.record);
  }
}

TEST_F(FirstErrorRecorderGui, TheRecordCannotBeChangedByThePage) {
  const std::string trigger = "setTimeout(() => { throw new TypeError('a'); })";
  struct Case {
    const char* name;
    const char* check;
    const char* answer;
  };
  // Every check runs in a document where the TypeError from the timer has already been recorded.
  // So each expected answer shows the record surviving the attempt, or the error the attempt
  // raised.
  const Case cases[] = {
      {"assigning",
       "window.__tallowbrookBootstrapFailure = null;"
       "JSON.stringify(window.__tallowbrookBootstrapFailure)",
       R"({"kind":"TYPE","line":1})"},
      {"deleting", "String(delete window.__tallowbrookBootstrapFailure)", "false"},
      {"redefining",
       "(() => { try { Object.defineProperty(window, '__tallowbrookBootstrapFailure', "
       "{value: 1}); return 'redefined'; } catch (e) { return e.name; } })()",
       "TypeError"},
      {"the property",
       "(() => { const d = Object.getOwnPropertyDescriptor(window, "
       "'__tallowbrookBootstrapFailure'); return [typeof d.get, typeof d.set, d.enumerable, "
       "d.configurable].join(); })()",
       "function,undefined,false,false"},
      {"the record",
       "(() => { const r = window.__tallowbrookBootstrapFailure; r.kind = 'EVAL';"
       "r.extra = 1; return [Object.isFrozen(r), Object.keys(r).join('/'), r.kind]"
       ".join(); })()",
       "true,kind/line,TYPE"},
      {"strict assignment",
       "(() => { 'use strict'; try { window.__tallowbrookBootstrapFailure = null; "
       "return 'assigned'; } catch (e) { return e.name; } })()",
       "TypeError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(after(trigger, c.check), c.answer);
  }
  // Before any error the property is there already, and null.
  EXPECT_EQ(after("0", "String('__tallowbrookBootstrapFailure' in window) + ' ' + "
                       "String(window.__tallowbrookBootstrapFailure)"),
            "true null");
}

} // namespace
} // namespace tb
