/*
 * Tests the main window that loads the dashboard off screen in a web view, probes it and reveals
 * it only when the probe proves the page ready. It reports "visible", "failure <reference>" and
 * "close" through three callbacks. The fixture makes a temporary bundle and Documents folder and
 * builds windows on a FakeWebEngine and ManualLoop. It drives navigation by hand: begin loads, a
 * finished navigation sends the probe, and answerEvaluation returns its answer. Dialogs, link
 * policy, downloads and save sheets are accepted only while visible, and dismiss or the close box
 * tears everything down.
 */
#include "shell/window/ReleaseApplicationWindow.h"
#include "shell/start/ReleaseBuildConfiguration.h"
#include "shell/window/ApplicationPageContract.h"
#include "support/FakeWebView.h"
#include "support/ManualLoop.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tb {
namespace {

namespace fs = std::filesystem;
using Log = std::vector<std::string>;
using Phase = ApplicationWindowPhase;

constexpr const char* base = "http://127.0.0.1:5059/";

SetupCopy builtInSetupCopy() {
  return *SetupCopy::make(ReleaseBuildConfiguration::setupCopy());
}

// Builds the four-element answer the probe returns: document complete, ready flag, recorded
// failure kind and line.
ScriptResult probeAnswer(bool complete, bool ready, const char* kind = "", double line = 0) {
  return ScriptValue::ofArray({ScriptValue::ofBoolean(complete), ScriptValue::ofBoolean(ready),
                               ScriptValue::ofString(kind), ScriptValue::ofNumber(line)});
}

// A main frame at the base address is the only kind of frame whose dialogs are shown in these
// tests.
const ScriptDialogFrame mainFrame{.isMainFrame = true, .url = base};

class ApplicationWindow : public ::testing::Test {
public:
  // The bundle and Documents folders let save checks tell a location inside the app from a
  // writable one.
  void SetUp() override {
    ASSERT_FALSE(folder.path().empty());
    fs::create_directories(folder.path() / "Harrowmint.app/Contents");
    fs::create_directories(folder.path() / "Documents");
  }

  Url app() const { return Url::fileWithPath(folder / "Harrowmint.app"); }
  Url documents(const std::string& name) const {
    return Url::fileWithPath(folder / ("Documents/" + name));
  }

  // Each callback appends to events, so tests compare the exact order of reports. Assigning window
  // replaces any earlier window, and table rows rely on that to start fresh.
  ReleaseApplicationWindow& make(std::optional<std::uint64_t> startupBegan = std::nullopt) {
    auto made = ReleaseApplicationWindow::make(
        engine, loop, base, app(), copy, startupBegan, [this] { events.push_back("visible"); },
        [this](const ApplicationFailureReference& reference) {
          events.push_back("failure " + reference.text());
        },
        [this] { events.push_back("close"); });
    EXPECT_TRUE(made);
    window = *made;
    return *window;
  }

  FakeWebWindow& web() const { return engine.lastWindow(); }

  // The engine's part of loading a page: it starts, finishes at `url` and is probed.
  void loadPage(NavigationID navigation, const char* url = base) {
    // The URL is set before the finish because a finished navigation at a page the window does not
    // know is not probed.
    web().url = url;
    window->didStartProvisionalNavigation(navigation);
    window->didFinishNavigation(navigation);
  }

  // Begins the window and proves the dashboard ready; the window is then visible.
  void reveal() {
    // reveal reuses a window already made with a chosen start instant; otherwise it makes a plain
    // one.
    if (!window)
      make();
    window->begin();
    loadPage(1);
    web().answerEvaluation(probeAnswer(true, true));
    ASSERT_EQ(window->phase(), Phase::visible);
  }

  Log logSince(std::size_t start) const {
    // Returns the log entries from start onward, so a step is judged only by the calls it made.
    return Log(web().log.begin() + static_cast<long>(start), web().log.end());
  }

  ManualLoop loop;
  FakeWebEngine engine;
  SetupCopy copy = builtInSetupCopy();
  TemporaryFolder folder;
  Log events;
  std::shared_ptr<ReleaseApplicationWindow> window;
};

TEST_F(ApplicationWindow, ChecksItsAddressAndBundleFolderBeforeBuildingAnything) {
  struct Case {
    const char* url;
    std::optional<Url> app;
    bool valid;
  };
  const Url bundle = Url::fileWithPath("/opt/Harrowmint.app");
  // From the rows, only http on the loopback host with a port from 1024 to 65535 and a bare
  // trailing slash is accepted. There may be no query, fragment, user or path, and the bundle must
  // be an absolute file path without "..". Anything else gives ReleaseStartupError::invalid.
  const Case cases[] = {
      {"http://127.0.0.1:5059/", bundle, true},
      {"http://127.0.0.1:1024/", bundle, true},
      {"http://127.0.0.1:65535/", bundle, true},
      {"http://127.0.0.1:5059", bundle, false},
      {"http://localhost:5059/", bundle, false},
      {"https://127.0.0.1:5059/", bundle, false},
      {"http://127.0.0.1/", bundle, false},
      {"http://127.0.0.1:80/", bundle, false},
      {"http://127.0.0.1:1023/", bundle, false},
      {"http://127.0.0.1:5059/?", bundle, false},
      {"http://127.0.0.1:5059/?tab=2", bundle, false},
      {"http://127.0.0.1:5059/#", bundle, false},
      {"http://127.0.0.1:5059/#top", bundle, false},
      {"http://me@127.0.0.1:5059/", bundle, false},
      {"http://127.0.0.1:5059/index.html", bundle, false},
      {"127.0.0.1:5059/", bundle, false},
      {"http://127.0.0.1:5059/", Url::parse("https://example.org/Harrowmint.app"), false},
      {"http://127.0.0.1:5059/", Url::fileWithPath("Applications/Harrowmint.app"), false},
      {"http://127.0.0.1:5059/", Url::fileWithPath("/opt/../Harrowmint.app"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + c.app->string());
    const std::size_t before = engine.windows.size();
    auto made =
        ReleaseApplicationWindow::make(engine, loop, c.url, *c.app, copy, std::nullopt, {}, {}, {});
    EXPECT_EQ(made.has_value(), c.valid);
    if (!made) {
      EXPECT_EQ(made.error(), ReleaseStartupError::invalid);
    }
    // The engine's window count shows validation happens before any web window is built.
    EXPECT_EQ(engine.windows.size(), before + (c.valid ? 1 : 0)) << "nothing is built";
  }
}

TEST_F(ApplicationWindow, BuildsAHiddenWindowWithTheRecorderInEveryPage) {
  make();
  const WebWindowDescription& description = web().description;
  EXPECT_EQ(description.title, "Harrowmint");
  EXPECT_EQ(description.contentSize, (Size{1100, 760}));
  EXPECT_EQ(description.minimumContentSize, (Size{800, 520}));
  EXPECT_EQ(description.frameAutosaveName, "TallowbrookReleaseMainWindow");
  // The recorder runs at document start in every page, so the probe can read a bootstrap failure
  // recorded before the page's own scripts finish.
  EXPECT_EQ(description.documentStartScript, ApplicationPageContract::firstErrorRecorder());
  // Building alone loads nothing and shows nothing.
  EXPECT_EQ(web().log, Log{});
}

TEST_F(ApplicationWindow, LoadsOffScreenAndShowsItselfOnlyOnceThePageProvesReady) {
  make();
  window->begin();
  window->begin();
  // The repeated begin issues no second load.
  EXPECT_EQ(web().log, (Log{"load http://127.0.0.1:5059/"}));
  EXPECT_FALSE(window->present()) << "nothing to bring forward before the first reveal";

  loadPage(1);
  const std::string probe = ApplicationPageContract::readinessProbe(ApplicationPage::dashboard);
  // The probe yields exactly the four elements judgeReadiness reads, defaulting kind to '' and
  // line to 0 when no failure was recorded.
  EXPECT_EQ(probe, "[document.readyState === 'complete', window.__tallowbrookApplicationReady === "
                   "true,\n window.__tallowbrookBootstrapFailure?.kind ?? '', "
                   "window.__tallowbrookBootstrapFailure?.line ?? 0]");
  // The window stays hidden until a ready answer arrives.
  EXPECT_FALSE(web().visible);
  web().answerEvaluation(probeAnswer(true, true));
  EXPECT_EQ(window->phase(), Phase::visible);
  EXPECT_EQ(events, Log{"visible"});
  EXPECT_EQ(web().log, (Log{"load http://127.0.0.1:5059/", "evaluate " + probe, "show",
                            "makeKeyAndOrderFront"}));

  const std::size_t before = web().log.size();
  // present deminiaturizes, then shows and orders front, and it reports no second "visible".
  web().miniaturized = true;
  EXPECT_TRUE(window->present());
  EXPECT_EQ(logSince(before), (Log{"deminiaturize", "show", "makeKeyAndOrderFront"}));
  EXPECT_EQ(events, Log{"visible"});
}

TEST_F(ApplicationWindow, ReportsTheStartupTimeOnceAfterTheFirstReveal) {
  struct Case {
    const char* name;
    // The start instant relative to the reveal, in milliseconds; none for no report wanted.
    std::optional<std::int64_t> startedBefore;
    std::optional<const char*> bucket;
  };
  const Case cases[] = {
      {"3.2 s", 3200, "2_to_5s"},
      {"exactly 2 s", 2000, "2_to_5s"},
      {"29.9 s", 29900, "10_to_30s"},
      {"exactly 30 s", 30000, "30s_or_more"},
      {"no start instant", std::nullopt, std::nullopt},
      {"a start instant after now", -1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window.reset();
    // Advancing 40 s before each row keeps now() large enough to subtract up to 30 s. No time
    // passes before the reveal, so the elapsed time equals startedBefore exactly.
    loop.advance(ManualLoop::seconds(40));
    std::optional<std::uint64_t> began;
    if (c.startedBefore)
      began = loop.now() - static_cast<std::uint64_t>(*c.startedBefore * 1'000'000);
    make(began);
    reveal();
    Log reports;
    for (const auto& evaluation : web().evaluations)
      reports.push_back(evaluation.source);
    EXPECT_EQ(reports, c.bucket ? Log{ApplicationPageContract::startupReport(*c.bucket)} : Log{});

    // A later reveal, after a reload, reports nothing more.
    web().evaluations.clear();
    loadPage(2);
    web().answerEvaluation(probeAnswer(true, true));
    EXPECT_EQ(window->phase(), Phase::visible);
    EXPECT_TRUE(web().evaluations.empty());
  }
  EXPECT_EQ(ApplicationPageContract::startupReport("2_to_5s"),
            "window.__tallowbrookReportStartup?.('2_to_5s')");
}

TEST_F(ApplicationWindow, AProbeThatDoesNotProveThePageFailsTheDisplay) {
  struct Case {
    const char* name;
    ScriptResult answer;
    const char* reference;
  };
  // References read TB-START-DISPLAY-, then the probe's judgement code, then -M and the
  // milliseconds since begin. Advancing 1500 ms before the load gives M1500.
  const Case cases[] = {
      {"not ready after a type error", probeAnswer(true, false, "TYPE", 42),
       "TB-START-DISPLAY-MARKER-C1-R0-TYPE-N42-M1500"},
      {"nothing complete", probeAnswer(false, false), "TB-START-DISPLAY-MARKER-C0-R0-M1500"},
      {"one element", ScriptValue::ofArray({ScriptValue::ofBoolean(true)}),
       "TB-START-DISPLAY-JS0-M1500"},
      {"the probe threw", std::unexpected(WebError{WebErrorDomain::webView, 4}),
       "TB-START-DISPLAY-JS4-M1500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    make();
    window->begin();
    loop.advance(ManualLoop::milliseconds(1500));
    loadPage(1);
    web().answerEvaluation(c.answer);
    EXPECT_EQ(events, Log{std::string("failure ") + c.reference});
    EXPECT_EQ(window->phase(), Phase::failed);
    // A failed probe orders the window out, so the last logged call is orderOut.
    EXPECT_EQ(web().log.back(), "orderOut");
    EXPECT_FALSE(web().visible);
  }
}

TEST_F(ApplicationWindow, AnswersForAnEarlierNavigationAreDroppedAndTheDeadlineKeepsRunning) {
  make();
  window->begin();
  loadPage(1);
  loop.advance(ManualLoop::seconds(5));
  // A redirect starts a new navigation while the first one's probe is out.
  web().url = "http://127.0.0.1:5059/";
  // Starting navigation 2 drops the answer to navigation 1's probe, so the phase stays loading
  // with no event.
  window->didStartProvisionalNavigation(2);
  web().answerEvaluation(probeAnswer(true, true));
  EXPECT_EQ(window->phase(), Phase::loading);
  // A finish or failure of the superseded navigation is ignored.
  window->didFinishNavigation(1);
  EXPECT_TRUE(web().evaluations.empty()) << "a finish of the earlier navigation is not probed";
  window->didFailNavigation(1, {WebErrorDomain::urlLoading, -999});
  EXPECT_EQ(events, Log{});

  // A page the window does not know is not probed; the deadline, armed at begin, decides.
  web().url = "http://127.0.0.1:5059/setup";
  window->didFinishNavigation(2);
  EXPECT_TRUE(web().evaluations.empty());
  // The deadline counts from begin: 5 s plus 14999 ms is 19999 ms with nothing reported, and one
  // more millisecond gives DEADLINE-M20000.
  loop.advance(ManualLoop::milliseconds(14'999));
  EXPECT_EQ(events, Log{});
  loop.advance(ManualLoop::milliseconds(1));
  EXPECT_EQ(events, Log{"failure TB-START-DISPLAY-DEADLINE-M20000"});
}

TEST_F(ApplicationWindow, ANavigationWhileVisibleLoadsAgainUnderAFreshDeadline) {
  make();
  window->begin();
  loop.advance(ManualLoop::seconds(2));
  loadPage(1);
  web().answerEvaluation(probeAnswer(true, true));
  // The page was revealed 2 s after begin and then stayed visible for 10 s.
  loop.advance(ManualLoop::seconds(10));

  // A new navigation 12 s after begin arms a fresh 20 s deadline, which fires at 32 s. The
  // reference's M counts from begin, giving M32000.
  window->didStartProvisionalNavigation(2);
  EXPECT_EQ(window->phase(), Phase::loading);
  // While the page reloads, present still works because it was shown once; after the deadline
  // failure it returns false.
  EXPECT_TRUE(window->present()) << "a page once shown can still be brought forward";
  loop.advance(ManualLoop::milliseconds(19'999));
  EXPECT_EQ(events, Log{"visible"});
  loop.advance(ManualLoop::milliseconds(1));
  // The elapsed time still counts from begin().
  EXPECT_EQ(events, (Log{"visible", "failure TB-START-DISPLAY-DEADLINE-M32000"}));
  EXPECT_FALSE(window->present());
}

TEST_F(ApplicationWindow, APageThatCannotBeShownFailsAtTheReveal) {
  // The page moved on while the probe was out.
  make();
  window->begin();
  loadPage(1);
  // The URL moves to a query form before the ready answer, so the reveal fails on policy. No loop
  // time passed, hence M0.
  web().url = "http://127.0.0.1:5059/?tab=2";
  web().answerEvaluation(probeAnswer(true, true));
  EXPECT_EQ(events, Log{"failure TB-START-DISPLAY-POLICY-M0"});

  // The window does not come on screen.
  events.clear();
  make();
  // A window the engine cannot show fails with SHOW, and present then has nothing to bring
  // forward.
  web().showable = false;
  window->begin();
  loadPage(1);
  web().answerEvaluation(probeAnswer(true, true));
  EXPECT_EQ(events, Log{"failure TB-START-DISPLAY-SHOW-M0"});
  EXPECT_FALSE(window->present());
}

TEST_F(ApplicationWindow, FailuresOfTheTrackedNavigationCarryTheirCode) {
  struct Case {
    const char* name;
    WebError error;
    const char* reference;
  };
  // URL-loading codes keep their sign (−1004 gives NAV-1004), and an in-range web view code stays
  // (4 gives NAV4). Code 102 and other domains give NAV0.
  const Case cases[] = {
      {"connection refused", {WebErrorDomain::urlLoading, -1004}, "TB-START-DISPLAY-NAV-1004-M0"},
      {"cancelled", {WebErrorDomain::urlLoading, -999}, "TB-START-DISPLAY-NAV-999-M0"},
      {"a web view code", {WebErrorDomain::webView, 4}, "TB-START-DISPLAY-NAV4-M0"},
      {"a web view code out of range", {WebErrorDomain::webView, 102}, "TB-START-DISPLAY-NAV0-M0"},
      {"another domain", {WebErrorDomain::other, 7}, "TB-START-DISPLAY-NAV0-M0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    make();
    window->begin();
    // Only the navigation begin started, which the fake numbers 1, is tracked.
    window->didFailNavigation(2, c.error);
    EXPECT_EQ(events, Log{}) << "not the tracked navigation";
    window->didFailNavigation(1, c.error);
    EXPECT_EQ(events, Log{std::string("failure ") + c.reference});
  }
}

TEST_F(ApplicationWindow, OnlyTheFirstFailureIsReported) {
  reveal();
  // Losing the content process fails with PROC and hides the window. The repeated termination, the
  // stale failure, the deadline and dismiss add no further events, though dismiss still reaches
  // closed.
  window->webContentProcessDidTerminate();
  EXPECT_EQ(events, (Log{"visible", "failure TB-START-DISPLAY-PROC-M0"}));
  EXPECT_FALSE(web().visible);
  window->webContentProcessDidTerminate();
  window->didFailNavigation(1, {WebErrorDomain::urlLoading, -1004});
  loop.advance(ManualLoop::seconds(30));
  window->dismiss();
  EXPECT_EQ(window->phase(), Phase::closed);
  EXPECT_EQ(events, (Log{"visible", "failure TB-START-DISPLAY-PROC-M0"}));
}

TEST_F(ApplicationWindow, ALoadThatCannotStartFailsBeforeBeginReturns) {
  make();
  // With no navigation returned by the load, begin reports NONAV before it returns and drops the
  // deadline, so 30 s later there is still one event.
  web().nextLoad = std::nullopt;
  window->begin();
  EXPECT_EQ(events, Log{"failure TB-START-DISPLAY-NONAV-M0"});
  EXPECT_EQ(window->phase(), Phase::failed);
  loop.advance(ManualLoop::seconds(30));
  EXPECT_EQ(events.size(), 1u) << "the deadline went with the failure";
}

TEST_F(ApplicationWindow, PolicyAnswersAreGivenBeforeTheFailureTheyRaise) {
  make();
  window->begin();
  const std::size_t before = web().log.size();
  const NavigationAction setup{.url = "http://127.0.0.1:5059/setup",
                               .targetsMainFrame = true,
                               .sourceIsMainFrame = true,
                               .sourceUrl = base,
                               .type = NavigationType::other};
  // An off-page main-frame navigation is cancelled. The policy answer is logged first, then
  // stopLoading and orderOut, and then the POLICY failure.
  EXPECT_EQ(web().ask(setup), NavigationPolicy::cancel);
  EXPECT_EQ(logSince(before), (Log{"decide cancel", "stopLoading", "orderOut"}));
  EXPECT_EQ(events, Log{"failure TB-START-DISPLAY-POLICY-M0"});

  events.clear();
  make();
  window->begin();
  const NavigationResponse missing{.url = base,
                                   .isHttp = true,
                                   .statusCode = 404,
                                   .mimeType = "text/html",
                                   .canShowMimeType = true,
                                   .forMainFrame = true};
  // A 404 main-frame response is cancelled and fails with HTTP404.
  EXPECT_EQ(web().ask(missing), NavigationPolicy::cancel);
  EXPECT_EQ(events, Log{"failure TB-START-DISPLAY-HTTP404-M0"});
}

TEST_F(ApplicationWindow, ClickedHttpsLinksGoToTheDefaultBrowserOnlyWhileVisible) {
  const NavigationAction link{.url = "https://example.org/help?topic=export",
                              .targetsMainFrame = true,
                              .sourceIsMainFrame = true,
                              .sourceUrl = base,
                              .type = NavigationType::linkActivated};
  make();
  window->begin();
  // Before the reveal, a clicked link is only cancelled. Once visible, it is cancelled and then
  // opened outside, and the window stays visible.
  EXPECT_EQ(web().ask(link), NavigationPolicy::cancel);
  EXPECT_EQ(web().log.back(), "decide cancel");
  loadPage(1);
  web().answerEvaluation(probeAnswer(true, true));
  const std::size_t before = web().log.size();
  EXPECT_EQ(web().ask(link), NavigationPolicy::cancel);
  EXPECT_EQ(logSince(before), (Log{"decide cancel", "open https://example.org/help?topic=export"}));
  EXPECT_EQ(window->phase(), Phase::visible);
}

TEST_F(ApplicationWindow, TheCloseBoxDismissesAndAsksToQuitOnce) {
  reveal();
  // windowShouldClose returns false and the window dismisses itself. A second call adds no second
  // "close", and present then fails.
  EXPECT_FALSE(window->windowShouldClose());
  EXPECT_EQ(window->phase(), Phase::closed);
  EXPECT_FALSE(web().visible);
  EXPECT_FALSE(window->windowShouldClose());
  EXPECT_EQ(events, (Log{"visible", "close"}));
  EXPECT_FALSE(window->present());
}

// --- Dialogs ----------------------------------------------------------------------------------

TEST_F(ApplicationWindow, ConfirmationsAnswerYesOnlyForTheConfirmButtonWhileVisible) {
  struct Case {
    const char* name;
    int button;
    bool reloadFirst;
    bool answer;
  };
  // Button 0 confirms and button 1 cancels. A reload that starts while the sheet is open turns a
  // confirm into false.
  const Case cases[] = {
      {"confirm", 0, false, true},
      {"cancel", 1, false, false},
      {"confirm after a reload began", 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window.reset();
    reveal();
    std::optional<bool> reply;
    window->runConfirm("Delete 3 items?", mainFrame, [&reply](bool ok) { reply = ok; });
    // Alerts are logged as title|message|buttons, and the reply stays empty until a button is
    // pressed.
    EXPECT_EQ(web().log.back(), "alert Harrowmint|Delete 3 items?|Confirm,Cancel");
    EXPECT_FALSE(reply);
    if (c.reloadFirst)
      window->didStartProvisionalNavigation(2);
    web().pressAlertButton(c.button);
    EXPECT_EQ(reply, c.answer);
  }
}

TEST_F(ApplicationWindow, ScriptDialogsThatCannotBeShownAreAnsweredAtOnce) {
  struct Case {
    const char* name;
    std::string message;
    ScriptDialogFrame frame;
    bool shown;
  };
  const Case cases[] = {
      {"8192 bytes", std::string(8192, 'x'), mainFrame, true},
      {"8193 bytes", std::string(8193, 'x'), mainFrame, false},
      {"a sub-frame", "Delete?", {.isMainFrame = false, .url = base}, false},
      {"a page elsewhere", "Delete?", {.isMainFrame = true, .url = "https://example.org/"}, false},
      {"a frame without a URL", "Delete?", {.isMainFrame = true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window.reset();
    reveal();
    std::optional<bool> confirmed;
    window->runConfirm(c.message, c.frame, [&confirmed](bool ok) { confirmed = ok; });
    EXPECT_EQ(web().hasAttachedSheet(), c.shown);
    EXPECT_EQ(confirmed.has_value(), !c.shown);
    if (confirmed) {
      EXPECT_FALSE(*confirmed);
    }
    // The confirm sheet is cancelled first, so the alert below starts with no sheet open.
    if (c.shown)
      web().pressAlertButton(1);
    bool alerted = false;
    window->runAlert(c.message, c.frame, [&alerted] { alerted = true; });
    EXPECT_EQ(web().hasAttachedSheet(), c.shown);
    EXPECT_EQ(alerted, !c.shown);
  }

  // While loading, and while another sheet is open.
  window.reset();
  make();
  window->begin();
  std::optional<bool> whileLoading;
  window->runConfirm("Delete?", mainFrame, [&whileLoading](bool ok) { whileLoading = ok; });
  // A confirmation asked while the page is still loading is answered false at once.
  EXPECT_EQ(whileLoading, false);
  loadPage(1);
  web().answerEvaluation(probeAnswer(true, true));
  bool firstAlert = false;
  window->runAlert("Saved.", mainFrame, [&firstAlert] { firstAlert = true; });
  bool secondAlert = false;
  std::optional<bool> secondConfirm;
  // While the first alert is open, the second alert and the confirm are answered at once. The
  // first alert completes only when its button is pressed.
  window->runAlert("Again.", mainFrame, [&secondAlert] { secondAlert = true; });
  window->runConfirm("Delete?", mainFrame, [&secondConfirm](bool ok) { secondConfirm = ok; });
  EXPECT_TRUE(secondAlert);
  EXPECT_EQ(secondConfirm, false);
  EXPECT_FALSE(firstAlert);
  web().pressAlertButton(0);
  EXPECT_TRUE(firstAlert);
}

// --- Exports ----------------------------------------------------------------------------------

std::shared_ptr<FakeDownload> exportDownload(const char* url = "http://127.0.0.1:5059/export") {
  return std::make_shared<FakeDownload>(url);
}

TEST_F(ApplicationWindow, TracksAtMostFourDownloadsAndOnlyWhileVisible) {
  make();
  window->begin();
  auto early = exportDownload();
  window->downloadStarted(early);
  // A download that starts before the reveal is cancelled right away.
  EXPECT_EQ(early->cancels, 1) << "not visible yet";
  loadPage(1);
  web().answerEvaluation(probeAnswer(true, true));

  std::vector<std::shared_ptr<FakeDownload>> downloads;
  // Of five downloads, the first four are tracked and the fifth is cancelled without any sheet.
  for (int i = 0; i < 5; ++i) {
    downloads.push_back(exportDownload());
    window->downloadStarted(downloads.back());
  }
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(downloads[static_cast<std::size_t>(i)]->cancels, 0) << i;
  EXPECT_EQ(downloads[4]->cancels, 1);
  EXPECT_FALSE(web().hasAttachedSheet()) << "nothing is shown for the refused one";

  // The untracked one gets no destination; the first tracked one gets the save sheet, and a
  // second one asking meanwhile gets none.
  std::vector<std::optional<Url>> answers;
  auto record = [&answers](std::optional<Url> destination) { answers.push_back(destination); };
  // The untracked download gets no destination at once. The first tracked one opens the save
  // sheet, and the second, asking while that sheet is open, also gets none. That accounts for the
  // two empty answers.
  window->decideDestination(downloads[4], "report.csv", record);
  window->decideDestination(downloads[0], "report.csv", record);
  window->decideDestination(downloads[1], "report.csv", record);
  EXPECT_EQ(answers, (std::vector<std::optional<Url>>{std::nullopt, std::nullopt}));
  EXPECT_EQ(web().log.back(),
            "save Save export|Choose a new filename. Existing files will not be replaced.|"
            "report.csv");

  // A finished download makes room for another.
  window->downloadFinished(downloads[2]);
  auto another = exportDownload();
  window->downloadStarted(another);
  EXPECT_EQ(another->cancels, 0);
}

TEST_F(ApplicationWindow, TheSaveSheetStaysOpenWhileTheLocationIsRefused) {
  reveal();
  auto download = exportDownload();
  window->downloadStarted(download);
  std::vector<std::optional<Url>> answers;
  window->decideDestination(download, "../report.csv",
                            [&answers](std::optional<Url> chosen) { answers.push_back(chosen); });
  ASSERT_TRUE(web().sheet);
  // The sheet proposes a fixed export name rather than the "../report.csv" the download suggested.
  EXPECT_EQ(web().sheet->saveText.fileName, "Harrowmint Export");

  std::ofstream(folder / "Documents/existing.csv") << "a\n";
  // A location inside the app bundle, an existing file, and a free name whose .partial companion
  // exists are each refused with a message. The sheet stays open and no answer is given until a
  // free location is accepted.
  EXPECT_FALSE(web().acceptSaveLocation(Url::fileWithPath(folder / "Harrowmint.app/x.csv")));
  EXPECT_EQ(web().sheet->refusal, "Choose a writable folder outside the app.");
  EXPECT_FALSE(web().acceptSaveLocation(documents("existing.csv")));
  EXPECT_EQ(web().sheet->refusal, "Choose a new filename. Existing files will not be replaced.");
  // A free name whose working file beside it, where the engine would write, is taken.
  std::ofstream(folder / "Documents/taken.csv.partial") << "a\n";
  EXPECT_FALSE(web().acceptSaveLocation(documents("taken.csv")));
  EXPECT_EQ(web().sheet->refusal, "Choose a new filename. Existing files will not be replaced.");
  EXPECT_TRUE(answers.empty());
  EXPECT_TRUE(web().acceptSaveLocation(documents("report.csv")));
  EXPECT_EQ(answers, (std::vector<std::optional<Url>>{documents("report.csv")}));
}

TEST_F(ApplicationWindow, ADestinationIsGivenOnlyForALocationStillFreeWhenTheSheetEnds) {
  struct Case {
    const char* name;
    std::function<void(ApplicationWindow&)> beforeEnd;
    int returnCode;
    bool given;
  };
  // The location is checked again when the sheet ends. A file or link that appeared there, or a
  // reload that began in the meantime, gives no destination even after acceptance.
  const Case cases[] = {
      {"accepted", [](ApplicationWindow&) {}, sheetAccepted, true},
      {"cancelled", [](ApplicationWindow&) {}, sheetCancelled, false},
      {"a file appeared there meanwhile",
       [](ApplicationWindow& test) {
         std::ofstream(test.folder / "Documents/report.csv") << "a\n";
       },
       sheetAccepted, false},
      {"a link appeared at the engine's working path meanwhile",
       [](ApplicationWindow& test) {
         fs::create_symlink(test.folder / "elsewhere.csv",
                            test.folder / "Documents/report.csv.partial");
       },
       sheetAccepted, false},
      {"a reload began meanwhile",
       [](ApplicationWindow& test) { test.window->didStartProvisionalNavigation(7); },
       sheetAccepted, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files left by the previous row are removed so each row starts from a free location.
    fs::remove(folder / "Documents/report.csv");
    fs::remove(folder / "Documents/report.csv.partial");
    window.reset();
    reveal();
    auto download = exportDownload();
    window->downloadStarted(download);
    std::vector<std::optional<Url>> answers;
    window->decideDestination(download, "report.csv",
                              [&answers](std::optional<Url> chosen) { answers.push_back(chosen); });
    ASSERT_TRUE(web().sheet);
    // Right after the sheet opens, the check finds the location acceptable, so any later refusal
    // comes from the change made before the sheet ends.
    EXPECT_EQ(web().sheet->check(documents("report.csv")), std::nullopt);
    c.beforeEnd(*this);
    web().endSaveSheet(c.returnCode, documents("report.csv"));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers.front().has_value(), c.given);
  }
}

TEST_F(ApplicationWindow, NoDestinationForAResponseFromElsewhere) {
  reveal();
  // A download served from another origin gets no destination at once and no sheet.
  auto download = exportDownload("https://example.org/report.csv");
  window->downloadStarted(download);
  std::vector<std::optional<Url>> answers;
  window->decideDestination(download, "report.csv",
                            [&answers](std::optional<Url> chosen) { answers.push_back(chosen); });
  EXPECT_EQ(answers, (std::vector<std::optional<Url>>{std::nullopt}));
  EXPECT_FALSE(web().hasAttachedSheet());
}

TEST_F(ApplicationWindow, AFailedExportIsShownUnlessItWasCancelled) {
  reveal();
  auto cancelled = exportDownload();
  auto failed = exportDownload();
  auto failedBehindAnAlert = exportDownload();
  for (const auto& download : {cancelled, failed, failedBehindAnAlert})
    window->downloadStarted(download);

  // A URL-loading −999 counts as a cancellation and shows nothing, while any other failure shows
  // the export alert.
  window->downloadFailed(cancelled, {WebErrorDomain::urlLoading, -999});
  EXPECT_FALSE(web().hasAttachedSheet());
  window->downloadFailed(failed, {WebErrorDomain::other, 0});
  EXPECT_EQ(web().log.back(), "alert Harrowmint|The export could not be saved. Any incomplete "
                              "file was left in place.|Close");
  // Another failure while that alert is open passes without a message.
  const std::size_t before = web().log.size();
  // A failure arriving while that alert is open is logged nowhere. Afterwards, the already failed
  // download is no longer tracked and shows nothing.
  window->downloadFailed(failedBehindAnAlert, {WebErrorDomain::other, 0});
  EXPECT_EQ(web().log.size(), before);
  web().pressAlertButton(0);
  // A download that is no longer tracked shows nothing.
  window->downloadFailed(failed, {WebErrorDomain::other, 0});
  EXPECT_FALSE(web().hasAttachedSheet());
}

TEST_F(ApplicationWindow, DismissAnswersThePendingSheetCancelsDownloadsAndDropsTheProbe) {
  reveal();
  std::vector<std::shared_ptr<FakeDownload>> downloads{exportDownload(), exportDownload()};
  for (const auto& download : downloads) {
    // The engine reports a cancellation at once, as a failure.
    std::weak_ptr<FakeDownload> weak = download;
    // onCancel reports the cancellation as a failure at once. Capturing a weak pointer keeps the
    // download from owning itself through its own callback.
    download->onCancel = [this, weak] {
      window->downloadFailed(weak.lock(), {WebErrorDomain::urlLoading, -999});
    };
    window->downloadStarted(download);
  }
  std::optional<bool> confirmed;
  window->runConfirm("Delete?", mainFrame, [&confirmed](bool ok) { confirmed = ok; });
  // A reload with its probe out, the confirmation still open.
  loadPage(2);
  ASSERT_EQ(web().evaluations.size(), 1u);
  const std::size_t before = web().log.size();

  window->dismiss();
  // dismiss stops loading, ends the sheet (answering the confirm false) and orders out. Each
  // download is cancelled once, and the late probe answer and process end raise no event.
  EXPECT_EQ(logSince(before), (Log{"stopLoading", "endSheet", "orderOut"}));
  EXPECT_EQ(confirmed, false);
  for (const auto& download : downloads)
    EXPECT_EQ(download->cancels, 1);
  web().answerEvaluation(probeAnswer(true, true));
  window->webContentProcessDidTerminate();
  EXPECT_EQ(window->phase(), Phase::closed);
  EXPECT_EQ(events, Log{"visible"});
  EXPECT_FALSE(web().hasAttachedSheet());
}

TEST_F(ApplicationWindow, ClosingDuringAnExportGivesNoDestinationAndShowsNothing) {
  reveal();
  auto download = exportDownload();
  download->onCancel = [this, &download] {
    window->downloadFailed(download, {WebErrorDomain::urlLoading, -999});
  };
  window->downloadStarted(download);
  std::vector<std::optional<Url>> answers;
  window->decideDestination(download, "report.csv",
                            [&answers](std::optional<Url> chosen) { answers.push_back(chosen); });
  const std::size_t before = web().log.size();
  // Closing during the save sheet gives no destination and cancels the download. Its cancellation
  // failure shows no alert, and only "close" follows "visible".
  EXPECT_FALSE(window->windowShouldClose());
  EXPECT_EQ(answers, (std::vector<std::optional<Url>>{std::nullopt}));
  EXPECT_EQ(download->cancels, 1);
  EXPECT_EQ(logSince(before), (Log{"stopLoading", "endSheet", "orderOut"}));
  EXPECT_EQ(events, (Log{"visible", "close"}));
}

} // namespace
} // namespace tb
