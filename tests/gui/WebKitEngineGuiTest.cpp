// The WebKitGTK backend against the fixture dashboard server: what the engine reports and how
// the backend turns it into the web window's facts. Where the engine's behaviour was read from its
// headers and not run, these tests pin what it does, so an engine update that changes it fails
// here first.
#include "gui/GtkScreen.h"
#include "gui/WebViewHarness.h"
#include "platform/linux/WebKitEngine.h"
#include "support/DashboardServer.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace tb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Log = std::vector<std::string>;

const char* name(NavigationPolicy policy) {
  switch (policy) {
  case NavigationPolicy::allow:
    return "allow";
  case NavigationPolicy::download:
    return "download";
  case NavigationPolicy::cancel:
    return "cancel";
  }
  return "";
}

std::string describe(const WebError& error) {
  const char* domain = error.domain == WebErrorDomain::urlLoading ? "url"
                       : error.domain == WebErrorDomain::webView  ? "webview"
                                                                  : "other";
  return std::string(domain) + " " + std::to_string(error.code);
}

// A port of 127.0.0.1 nothing listens on: one the system just gave out and took back.
int unusedPort() {
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  close(probe);
  return ntohs(address.sin_port);
}

// Records what the web window reports, one line each, and answers as the test sets it up.
class RecordingDelegate final : public WebWindowDelegate {
public:
  bool windowShouldClose() override {
    log.push_back("close");
    return false;
  }
  void didStartProvisionalNavigation(NavigationID navigation) override {
    log.push_back("start " + std::to_string(navigation));
  }
  void didFinishNavigation(NavigationID navigation) override {
    log.push_back("finish " + std::to_string(navigation));
  }
  void didFailNavigation(NavigationID navigation, const WebError& error) override {
    log.push_back("fail " + std::to_string(navigation) + " " + describe(error));
  }
  void webContentProcessDidTerminate() override { log.push_back("terminated"); }
  void decidePolicy(const NavigationAction& action, PolicyDecisionHandler decide) override {
    actions.push_back(action);
    const NavigationPolicy policy = actionPolicy ? actionPolicy(action) : NavigationPolicy::allow;
    log.push_back("action " + action.url.value_or("-") + " " + name(policy));
    decide(policy);
  }
  void decidePolicy(const NavigationResponse& response, PolicyDecisionHandler decide) override {
    responses.push_back(response);
    const NavigationPolicy policy =
        responsePolicy ? responsePolicy(response) : NavigationPolicy::allow;
    log.push_back("response " + response.url.value_or("-") + " " + name(policy));
    decide(policy);
  }
  void runAlert(const std::string& message, const ScriptDialogFrame& frame,
                std::function<void()> completion) override {
    log.push_back("alert " + message + " from " + frame.url.value_or("-"));
    completion();
  }
  void runConfirm(const std::string& message, const ScriptDialogFrame& frame,
                  std::function<void(bool)> completion) override {
    log.push_back("confirm " + message + " from " + frame.url.value_or("-"));
    completion(confirmAnswer);
  }
  void downloadStarted(const std::shared_ptr<WebDownload>& download) override {
    log.push_back("download started");
    downloads.push_back(download);
  }
  void decideDestination(const std::shared_ptr<WebDownload>& download,
                         const std::string& suggestedFilename,
                         DestinationCompletion completion) override {
    log.push_back("destination " + suggestedFilename + " for " +
                  download->responseUrl().value_or("-"));
    completion(destination);
  }
  void downloadFinished(const std::shared_ptr<WebDownload>& download) override {
    log.push_back(std::string("download finished") +
                  (download == downloads.back() ? "" : " (another)"));
  }
  void downloadFailed(const std::shared_ptr<WebDownload>& download,
                      const WebError& error) override {
    log.push_back("download failed " + describe(error) +
                  (download == downloads.back() ? "" : " (another)"));
  }

  bool has(const std::string& line) const {
    return std::find(log.begin(), log.end(), line) != log.end();
  }

  Log log;
  std::vector<NavigationAction> actions;
  std::vector<NavigationResponse> responses;
  std::vector<std::shared_ptr<WebDownload>> downloads;
  std::function<NavigationPolicy(const NavigationAction&)> actionPolicy;
  std::function<NavigationPolicy(const NavigationResponse&)> responsePolicy;
  std::optional<Url> destination;
  bool confirmAnswer = true;
};

class WebKitEngineGui : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(GtkScreen::open()) << "no display; the suite runs these under Xvfb";
    ASSERT_NE(server.port(), 0) << "the fixture server did not start";
    window =
        WebViewHarness::engine().makeWebWindow({.title = "Engine",
                                                .contentSize = {800, 600},
                                                .minimumContentSize = {400, 300},
                                                .documentStartScript = "window.__started = 1;"},
                                               delegate);
    window->show();
  }

  // Loads `url` and waits until its navigation finished or failed.
  std::optional<NavigationID> load(const std::string& url) {
    auto navigation = window->load(*Url::parse(url));
    if (!navigation)
      return std::nullopt;
    const std::string finished = "finish " + std::to_string(*navigation);
    const std::string failed = "fail " + std::to_string(*navigation);
    GtkScreen::runUntil([&] {
      return delegate->has(finished) ||
             std::any_of(delegate->log.begin(), delegate->log.end(),
                         [&](const std::string& line) { return line.starts_with(failed); });
    });
    return navigation;
  }

  // Responses that are attachments become downloads; everything else loads.
  void downloadAttachments() {
    delegate->responsePolicy = [](const NavigationResponse& response) {
      return response.contentDisposition ? NavigationPolicy::download : NavigationPolicy::allow;
    };
  }

  // Whether a download has ended since the log was last cleared, by a finish or a failure.
  bool downloadEnded() const {
    return std::any_of(delegate->log.begin(), delegate->log.end(), [](const std::string& line) {
      return line.starts_with("download failed") || line == "download finished";
    });
  }

  DashboardServer server{"ready"};
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  std::shared_ptr<WebWindow> window;
};

TEST_F(WebKitEngineGui, NavigationsCarryTheIdentityTheLoadReservedAndOneEnd) {
  // A page that loads: started and finished under the identity load() returned, with the
  // document-start script in the page's world.
  auto first = load(server.url("/blank"));
  ASSERT_TRUE(first);
  const std::string id = std::to_string(*first);
  EXPECT_EQ(delegate->log, (Log{"action " + server.url("/blank") + " allow", "start " + id,
                                "response " + server.url("/blank") + " allow", "finish " + id}));
  auto started = WebViewHarness::evaluate(*window, "window.__started");
  ASSERT_TRUE(started && *started);
  EXPECT_EQ((*started)->number, 1);
  EXPECT_EQ(window->currentUrl(), server.url("/blank"));

  // A response the policy cancels fails its navigation; no finish follows the failure, and the
  // engine's policy error is none of the reported domains.
  delegate->log.clear();
  delegate->responsePolicy = [](const NavigationResponse&) { return NavigationPolicy::cancel; };
  auto refused = load(server.url("/blank?again"));
  ASSERT_TRUE(refused);
  GtkScreen::settle(300ms);
  EXPECT_EQ(delegate->log.back(), "fail " + std::to_string(*refused) + " other 0");
  EXPECT_FALSE(delegate->has("finish " + std::to_string(*refused)));
  EXPECT_NE(*refused, *first);

  // Nothing listens: the connection is refused with the URL loading system's code.
  delegate->log.clear();
  delegate->responsePolicy = nullptr;
  auto unreachable = load("http://127.0.0.1:" + std::to_string(unusedPort()) + "/");
  ASSERT_TRUE(unreachable);
  EXPECT_TRUE(delegate->has("fail " + std::to_string(*unreachable) + " url -1004"))
      << ::testing::PrintToString(delegate->log);
}

TEST_F(WebKitEngineGui, AServerRedirectIsAskedAboutAsANewActionOfTheSameNavigation) {
  DashboardServer redirecting("redirect");
  ASSERT_NE(redirecting.port(), 0);
  delegate->actionPolicy = [](const NavigationAction& action) {
    return action.url && action.url->ends_with("/setup") ? NavigationPolicy::cancel
                                                         : NavigationPolicy::allow;
  };
  auto navigation = load(redirecting.url("/"));
  ASSERT_TRUE(navigation);
  ASSERT_EQ(delegate->actions.size(), 2u);
  const NavigationAction& redirect = delegate->actions[1];
  EXPECT_EQ(redirect.url, redirecting.url("/setup"));
  EXPECT_TRUE(redirect.targetsMainFrame);
  EXPECT_EQ(redirect.type, NavigationType::other);
  EXPECT_EQ(delegate->log.back(), "fail " + std::to_string(*navigation) + " other 0");
  EXPECT_EQ(std::count(delegate->log.begin(), delegate->log.end(),
                       "start " + std::to_string(*navigation)),
            1);
}

TEST_F(WebKitEngineGui, NoDocumentLoadsInAFrameOfThePage) {
  // The engine would ask about a sub-frame's navigation as if it were the page's own, and a
  // download it becomes would open the save dialog. Frames of every kind the page can make (a
  // source, an export, an object, one added by script, a link and a link marked for download
  // clicked inside an inline frame) are refused before they are asked about or requested.
  auto navigation = load(server.url("/engine/frames"));
  ASSERT_TRUE(navigation);
  EXPECT_TRUE(delegate->has("finish " + std::to_string(*navigation)));
  GtkScreen::settle(1000ms);
  // Only the page itself is asked about from the server; an inline frame's own document and
  // the empty one a refused frame is left with load without a request.
  Log asked;
  for (const NavigationAction& action : delegate->actions)
    if (!action.url || !action.url->starts_with("about:"))
      asked.push_back(action.url.value_or("-"));
  EXPECT_EQ(asked, Log{server.url("/engine/frames")});
  EXPECT_EQ(delegate->responses.size(), 1u);
  EXPECT_TRUE(delegate->downloads.empty());
  EXPECT_EQ(server.requests(), Log{"/engine/frames"});
}

TEST_F(WebKitEngineGui, ALinkForANewWindowIsNotTheMainFrames) {
  // The engine asks about a link with another target as a new-window action: no target frame,
  // so never a navigation of the page itself.
  load(server.url("/engine/new-window"));
  struct Case {
    const char* id;
    const char* url;
    bool targetsMainFrame;
  };
  const Case cases[] = {
      {"new", "/blank?new", false},
      {"same", "/blank?same", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Nothing is let through: the page stays where it is for the next click.
    delegate->actionPolicy = [](const NavigationAction&) { return NavigationPolicy::cancel; };
    delegate->actions.clear();
    auto centre = WebViewHarness::centreOf(*window, c.id);
    ASSERT_TRUE(centre);
    GtkScreen::settle(100ms);
    WebViewHarness::clickPage(*window, centre->first, centre->second);
    ASSERT_TRUE(GtkScreen::runUntil([&] { return !delegate->actions.empty(); }));
    EXPECT_EQ(delegate->actions[0].url, server.url(c.url));
    EXPECT_EQ(delegate->actions[0].type, NavigationType::linkActivated);
    EXPECT_EQ(delegate->actions[0].targetsMainFrame, c.targetsMainFrame);
  }
}

TEST_F(WebKitEngineGui, ScriptResultsAndErrors) {
  load(server.url("/blank"));
  struct Case {
    const char* source;
    std::optional<WebError> error;
    ScriptValue::Kind kind;
  };
  const Case cases[] = {
      {"throw new TypeError('x')", WebError{WebErrorDomain::webView, 4}, {}},
      {"(function () {})", WebError{WebErrorDomain::webView, 5}, {}},
      {"undefined", std::nullopt, ScriptValue::Kind::undefined},
      {"null", std::nullopt, ScriptValue::Kind::null},
      {"({a: 1})", std::nullopt, ScriptValue::Kind::other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto result = WebViewHarness::evaluate(*window, c.source);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->has_value(), !c.error);
    if (c.error)
      EXPECT_EQ(result->error(), *c.error);
    else
      EXPECT_EQ((*result)->kind, c.kind);
  }
  auto array = WebViewHarness::evaluate(*window, "[true, 'TYPE', 7, NaN, [1, 2], null]");
  ASSERT_TRUE(array && *array);
  const ScriptValue& value = **array;
  ASSERT_EQ(value.kind, ScriptValue::Kind::array);
  ASSERT_EQ(value.elements.size(), 6u);
  EXPECT_TRUE(value.elements[0].boolean);
  EXPECT_EQ(value.elements[1].string, "TYPE");
  EXPECT_EQ(value.elements[2].number, 7);
  EXPECT_TRUE(std::isnan(value.elements[3].number)) << "NaN comes through as a number";
  EXPECT_EQ(value.elements[4].elements.size(), 2u);
  EXPECT_EQ(value.elements[5].kind, ScriptValue::Kind::null);
}

TEST_F(WebKitEngineGui, DialogsOfThePage) {
  load(server.url("/blank"));
  // Alerts and confirmations reach the delegate with the page the view shows; a prompt is closed
  // without an answer, and the page gets null.
  auto answers = WebViewHarness::evaluate(
      *window, "[alert('Saved.'), confirm('Remove?'), prompt('Name?', 'default')]");
  ASSERT_TRUE(answers && *answers);
  const ScriptValue& value = **answers;
  ASSERT_EQ(value.elements.size(), 3u);
  EXPECT_EQ(value.elements[0].kind, ScriptValue::Kind::undefined);
  EXPECT_EQ(value.elements[1].kind, ScriptValue::Kind::boolean);
  EXPECT_TRUE(value.elements[1].boolean);
  EXPECT_EQ(value.elements[2].kind, ScriptValue::Kind::null);
  const std::string from = " from " + server.url("/blank");
  EXPECT_TRUE(delegate->has("alert Saved." + from));
  EXPECT_TRUE(delegate->has("confirm Remove?" + from));
  delegate->confirmAnswer = false;
  auto refused = WebViewHarness::evaluate(*window, "confirm('Again?')");
  ASSERT_TRUE(refused && *refused);
  EXPECT_FALSE((*refused)->boolean);
  // window.open() opens nothing, and window.close() leaves the window as it is.
  auto opened = WebViewHarness::evaluate(*window, "window.open('/blank?popup') === null");
  ASSERT_TRUE(opened && *opened);
  EXPECT_TRUE((*opened)->boolean);
  WebViewHarness::evaluate(*window, "window.close(); 1");
  GtkScreen::settle(200ms);
  EXPECT_TRUE(window->isVisible());
}

TEST_F(WebKitEngineGui, ADownloadAsksForItsDestinationAndEndsOnce) {
  TemporaryFolder exports;
  load(server.url("/blank"));

  // A response turned into a download is saved exactly where the destination says.
  downloadAttachments();
  delegate->destination = Url::fileWithPath(exports / "chosen report.csv");
  delegate->log.clear();
  window->load(*Url::parse(server.url("/export/report.csv")));
  GtkScreen::runUntil([&] { return delegate->has("download finished"); });
  ASSERT_FALSE(delegate->responses.empty());
  EXPECT_EQ(delegate->responses.back().contentDisposition, "attachment; filename=\"report.csv\"");
  EXPECT_TRUE(delegate->responses.back().isHttp);
  EXPECT_TRUE(delegate->has("download started"));
  EXPECT_TRUE(delegate->has("destination report.csv for " + server.url("/export/report.csv")));
  std::ifstream saved(exports / "chosen report.csv");
  std::string contents((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_EQ(contents, "name,count\nalpha,3\nbeta,5\n");
  // Cancelling what has ended, or twice, is harmless: the engine itself would crash on the
  // second cancellation of a download.
  delegate->downloads.back()->cancel();
  delegate->downloads.back()->cancel();
  GtkScreen::settle(300ms);

  // A download without a destination is cancelled: one failure, with the cancellation code, and
  // no finish after it.
  delegate->destination = std::nullopt;
  delegate->log.clear();
  window->load(*Url::parse(server.url("/export/report.csv")));
  GtkScreen::runUntil([&] { return delegate->has("download failed url -999"); });
  GtkScreen::settle(300ms);
  EXPECT_TRUE(delegate->has("download failed url -999")) << ::testing::PrintToString(delegate->log);
  EXPECT_FALSE(delegate->has("download finished"));

  // A destination where a file exists is not replaced: the download ends as cancelled (taken
  // since the location was checked, which is no failure to report).
  std::ofstream(exports / "taken.csv") << "keep\n";
  delegate->destination = Url::fileWithPath(exports / "taken.csv");
  delegate->log.clear();
  window->load(*Url::parse(server.url("/export/report.csv")));
  GtkScreen::runUntil([this] { return downloadEnded(); });
  EXPECT_FALSE(delegate->has("download finished")) << ::testing::PrintToString(delegate->log);
  EXPECT_TRUE(delegate->has("download failed url -999")) << ::testing::PrintToString(delegate->log);
  EXPECT_TRUE(fs::exists(exports / "taken.csv"));
  std::ifstream kept(exports / "taken.csv");
  std::string keptContents((std::istreambuf_iterator<char>(kept)),
                           std::istreambuf_iterator<char>());
  EXPECT_EQ(keptContents, "keep\n");
}

// Every entry of `folder` with what it holds: a file's contents, a link's target, or "folder".
std::map<std::string, std::string> entriesOf(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_symlink()) {
      entries[name] = "link to " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      entries[name] = "folder";
    } else {
      std::ifstream file(entry.path());
      entries[name] = "file " + std::string((std::istreambuf_iterator<char>(file)),
                                            std::istreambuf_iterator<char>());
    }
  }
  return entries;
}

TEST_F(WebKitEngineGui, ADestinationIsGivenOnlyWhileNothingIsWhereTheEngineWorks) {
  load(server.url("/blank"));
  downloadAttachments();
  const auto ended = [this] { return downloadEnded(); };
  const std::vector<std::string> working = window->downloadWorkingPaths("/x/report.csv");
  EXPECT_EQ(working,
            (std::vector<std::string>{"/x/report.csv.wkdownload", "/x/report.csv.wkdownload~"}));

  // Something at either working name: the engine would move a file there aside (losing what was
  // at the second name) or write through a link and move the link onto the chosen name. The
  // destination is refused as taken, and nothing in the folder changes.
  struct Case {
    const char* name;
    const char* working;
    bool link;
  };
  const Case cases[] = {
      {"a file at the intermediate name", ".wkdownload", false},
      {"a link at the intermediate name", ".wkdownload", true},
      {"a file at its backup name", ".wkdownload~", false},
      {"a link at its backup name", ".wkdownload~", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder exports;
    std::ofstream(exports / "other.txt") << "precious\n";
    const std::string chosen = exports / "report.csv";
    if (c.link)
      fs::create_symlink(exports / "other.txt", chosen + c.working);
    else
      std::ofstream(chosen + c.working) << "earlier\n";
    // The backup of an existing intermediate file would replace this one.
    if (std::string(c.working) == ".wkdownload")
      std::ofstream(chosen + ".wkdownload~") << "older\n";
    const auto before = entriesOf(exports.path());
    delegate->destination = Url::fileWithPath(chosen);
    delegate->log.clear();
    window->load(*Url::parse(server.url("/export/report.csv")));
    ASSERT_TRUE(GtkScreen::runUntil(ended)) << ::testing::PrintToString(delegate->log);
    GtkScreen::settle(300ms);
    EXPECT_TRUE(delegate->has("download failed url -999"))
        << ::testing::PrintToString(delegate->log);
    EXPECT_EQ(entriesOf(exports.path()), before);
  }

  // With both names free the export lands at the chosen name as a regular file, and nothing else
  // is left beside it.
  TemporaryFolder exports;
  std::ofstream(exports / "other.txt") << "precious\n";
  delegate->destination = Url::fileWithPath(exports / "report.csv");
  delegate->log.clear();
  window->load(*Url::parse(server.url("/export/report.csv")));
  ASSERT_TRUE(GtkScreen::runUntil(ended));
  EXPECT_TRUE(delegate->has("download finished")) << ::testing::PrintToString(delegate->log);
  GtkScreen::settle(300ms);
  EXPECT_EQ(entriesOf(exports.path()), (std::map<std::string, std::string>{
                                           {"other.txt", "file precious\n"},
                                           {"report.csv", "file name,count\nalpha,3\nbeta,5\n"}}));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(exports / "report.csv")));
}

TEST_F(WebKitEngineGui, ADestinationThatCannotBeReservedFailsTheDownload) {
  // A folder the account may read but not write: the destination cannot be made there. That is a
  // failure of the download, not a cancellation; nothing appears in the folder.
  load(server.url("/blank"));
  downloadAttachments();
  TemporaryFolder exports;
  fs::create_directory(exports / "locked");
  fs::permissions(exports / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  ASSERT_NE(access((exports / "locked").c_str(), W_OK), 0) << "the tests run unprivileged";
  delegate->destination = Url::fileWithPath(exports / "locked/report.csv");
  delegate->log.clear();
  window->load(*Url::parse(server.url("/export/report.csv")));
  ASSERT_TRUE(GtkScreen::runUntil([this] { return downloadEnded(); }));
  GtkScreen::settle(300ms);
  EXPECT_TRUE(delegate->has("download failed other 0")) << ::testing::PrintToString(delegate->log);
  EXPECT_FALSE(delegate->has("download finished"));
  EXPECT_TRUE(entriesOf(exports / "locked").empty());
  fs::permissions(exports / "locked", fs::perms::owner_all);
}

TEST_F(WebKitEngineGui, AResponseCutShortOfItsAnnouncedLengthFailsTheDownload) {
  // The engine finishes a download whatever part of its response came, and saves that part.
  // Pinned here with the numbers it reports, and what the backend makes of them: fewer bytes than
  // the announced length is a failure (not a cancellation), and the part saved stays. Without a
  // length, or with a content encoding (the engine counts decoded bytes but announces the encoded
  // length), a response that broke off cannot be told from a whole one.
  load(server.url("/blank"));
  downloadAttachments();
  constexpr std::uint64_t whole = 100000;
  struct Case {
    const char* name;
    const char* query;
    // What the engine counted as received; none: some part of the export, not all of it.
    std::optional<std::uint64_t> received;
    // The length it read from the response; none: the encoded length, more than was received.
    std::optional<std::uint64_t> announced;
    const char* reported;
  };
  const Case cases[] = {
      {"HTTP/1.0 cut short", "http=1.0&size=100000&send=19", 19, whole, "download failed other 0"},
      {"HTTP/1.1 cut short", "http=1.1&size=100000&send=19", 19, whole, "download failed other 0"},
      {"HTTP/1.0 whole", "http=1.0&size=100000", whole, whole, "download finished"},
      {"HTTP/1.1 whole", "http=1.1&size=100000", whole, whole, "download finished"},
      {"HTTP/1.0 without a length, whole", "http=1.0&size=100000&framing=none", whole, 0,
       "download finished"},
      {"chunked, without its last chunk", "http=1.1&size=100000&framing=chunked&send=19", 19, 0,
       "download finished"},
      {"gzip, whole and shorter than its encoded form", "http=1.1&size=10&encoding=gzip", 10,
       std::nullopt, "download finished"},
      {"gzip, cut short", "http=1.0&size=100000&encoding=gzip&send=50", std::nullopt, std::nullopt,
       "download finished"},
      // Codings that encode nothing: the body is counted as sent.
      {"an empty encoding, cut short", "http=1.0&size=100000&send=19&encoding=", 19, whole,
       "download failed other 0"},
      {"identity, cut short", "http=1.0&size=100000&send=19&encoding=identity", 19, whole,
       "download failed other 0"},
      {"a list of empty and identity codings, cut short",
       "http=1.1&size=100000&send=19&encoding=%2C%20Identity%2C", 19, whole,
       "download failed other 0"},
      {"identity, whole", "http=1.1&size=100000&encoding=identity", whole, whole,
       "download finished"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder exports;
    EngineDownloads engine(*window);
    delegate->destination = Url::fileWithPath(exports / "report.csv");
    delegate->log.clear();
    window->load(*Url::parse(server.url(std::string("/export/sent?") + c.query)));
    ASSERT_TRUE(GtkScreen::runUntil([&] { return !engine.ends().empty(); }))
        << ::testing::PrintToString(delegate->log);

    const EngineDownloads::End& end = engine.ends().front();
    EXPECT_EQ(end.how, "finished");
    if (c.received)
      EXPECT_EQ(end.received, *c.received);
    else
      EXPECT_LT(end.received, whole);
    if (c.announced)
      EXPECT_EQ(end.announced, *c.announced);
    else
      EXPECT_GT(end.announced, end.received);
    EXPECT_EQ(std::count_if(delegate->log.begin(), delegate->log.end(),
                            [](const std::string& line) {
                              return line.starts_with("download failed") ||
                                     line.starts_with("download finished");
                            }),
              1)
        << ::testing::PrintToString(delegate->log);
    EXPECT_TRUE(delegate->has(c.reported)) << ::testing::PrintToString(delegate->log);
    EXPECT_EQ(entriesOf(exports.path()),
              (std::map<std::string, std::string>{
                  {"report.csv",
                   "file " + DashboardServer::sentExport(c.received.value_or(end.received))}}));
  }
}

TEST_F(WebKitEngineGui, ADownloadAttributeMakesADownloadOfAnAllowedLink) {
  load(server.url("/engine/download-attribute"));
  delegate->log.clear();
  delegate->actions.clear();
  delegate->responses.clear();
  WebViewHarness::evaluate(*window, "document.getElementById('link').click(); 1");
  GtkScreen::runUntil([&] { return delegate->has("download failed url -999"); });
  ASSERT_EQ(delegate->actions.size(), 1u);
  EXPECT_EQ(delegate->actions[0].type, NavigationType::linkActivated);
  EXPECT_FALSE(delegate->actions[0].shouldPerformDownload) << "the engine does not tell";
  EXPECT_TRUE(delegate->has("download started"));
  EXPECT_TRUE(delegate->responses.empty()) << "no response is asked about";
}

TEST(WebKitWindowFrame, IsKeptUnderItsAutosaveNameAndRestoredWhereItFits) {
  ASSERT_TRUE(GtkScreen::open()) << "no display; the suite runs these under Xvfb";
  TemporaryFolder folder;
  const std::string file = folder / "config/tallowbrook/window-frames";
  auto engine =
      makeWebKitEngine(GtkScreen::mainQueue(), {.ephemeralData = true, .frameStateFile = file});
  const WebWindowDescription description{.title = "Framed",
                                         .contentSize = {640, 480},
                                         .minimumContentSize = {320, 240},
                                         .frameAutosaveName = "FramedWindow"};
  auto delegate = std::make_shared<RecordingDelegate>();
  {
    auto first = engine->makeWebWindow(description, delegate);
    first->show();
    GtkScreen::runUntil([&] { return GtkScreen::geometry(gtkWindowOf(*first)).viewable; });
    // Centred while nothing is kept.
    auto centred = GtkScreen::geometry(gtkWindowOf(*first));
    EXPECT_EQ(centred.x, (1280 - 640) / 2);
    EXPECT_EQ(centred.y, (1024 - 480) / 2);
    gtk_window_move(gtkWindowOf(*first), 40, 50);
    gtk_window_resize(gtkWindowOf(*first), 900, 600);
    EXPECT_TRUE(GtkScreen::runUntil([&] {
      GKeyFile* keys = g_key_file_new();
      const bool kept = g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr) &&
                        g_key_file_get_integer(keys, "FramedWindow", "width", nullptr) == 900 &&
                        g_key_file_get_integer(keys, "FramedWindow", "x", nullptr) == 40;
      g_key_file_free(keys);
      return kept;
    }));
  }
  auto second = engine->makeWebWindow(description, delegate);
  second->show();
  GtkScreen::runUntil([&] { return GtkScreen::geometry(gtkWindowOf(*second)).viewable; });
  auto restored = GtkScreen::geometry(gtkWindowOf(*second));
  EXPECT_EQ(restored.x, 40);
  EXPECT_EQ(restored.y, 50);
  EXPECT_EQ(restored.width, 900);
  EXPECT_EQ(restored.height, 600);
  second.reset();

  // A frame off every screen is not restored: the window is centred.
  std::ofstream(file) << "[FramedWindow]\nx=5000\ny=4000\nwidth=700\nheight=500\n";
  auto third = engine->makeWebWindow(description, delegate);
  third->show();
  GtkScreen::runUntil([&] { return GtkScreen::geometry(gtkWindowOf(*third)).viewable; });
  auto centredAgain = GtkScreen::geometry(gtkWindowOf(*third));
  EXPECT_EQ(centredAgain.x, (1280 - 640) / 2);
  EXPECT_EQ(centredAgain.width, 640);
}

} // namespace
} // namespace tb
