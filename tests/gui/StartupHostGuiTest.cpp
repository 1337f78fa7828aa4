// The startup host on the GLib main loop with every real part: the Python fixture helpers and
// fixture application server as child processes, the first-run windows, the application window in
// WebKitGTK and the closing window, all on the X server.
#include "gui/GtkScreen.h"
#include "gui/WebViewHarness.h"
#include "platform/linux/GtkToolkit.h"
#include "platform/linux/WebKitEngine.h"
#include "shell/host/ReleaseStartupHost.h"
#include "shell/host/SystemStartupHostParts.h"
#include "support/FixtureBundle.h"
#include "support/LoopbackPort.h"
#include "support/StartupProfileFixture.h"
#include "support/WatchedFirstRunServices.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace tb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ClosingPhase = ReleaseApplicationClosing::Phase;
using Log = std::vector<std::string>;

// This instant is expected back as the application window's startupBegan when the start needs no
// user action, and not at all after a first-run setup.
constexpr std::uint64_t startInstant = 1'000'000;

// The program's host parts, keeping the application and closing windows they make.
class CapturingParts final : public SystemStartupHostParts {
public:
  using SystemStartupHostParts::SystemStartupHostParts;

  // startupBegan is recorded before delegating, so it is kept even when making the window fails.
  // The static cast relies on the base making a WindowPart.
  std::expected<std::shared_ptr<Window>, ReleaseStartupError>
  makeWindow(const Url& url, const Url& app, const SetupCopy& copy,
             std::optional<std::uint64_t> startupBegan, std::function<void()> onVisible,
             std::function<void(const ApplicationFailureReference&)> onFailure,
             std::function<void()> onClose) override {
    windowStartupBegan = startupBegan;
    auto made =
        SystemStartupHostParts::makeWindow(url, app, copy, startupBegan, std::move(onVisible),
                                           std::move(onFailure), std::move(onClose));
    if (made)
      window = std::static_pointer_cast<WindowPart>(*made)->window();
    return made;
  }
  // Keeps the ReleaseApplicationClosing inside the ClosingPart the base makes, so tests can read
  // its phase and window.
  std::shared_ptr<Closing> makeClosing(const SetupCopy& copy) override {
    auto made = SystemStartupHostParts::makeClosing(copy);
    closing = std::static_pointer_cast<ClosingPart>(made)->closing();
    return made;
  }

  std::shared_ptr<ReleaseApplicationWindow> window;
  std::optional<std::uint64_t> windowStartupBegan;
  std::shared_ptr<ReleaseApplicationClosing> closing;
};

// Collects the text of every visible label, those inside buttons included, in the order
// GtkScreen::find returns them.
std::vector<std::string> visibleLabels(GtkWindow* window) {
  std::vector<std::string> texts;
  for (GtkWidget* widget : GtkScreen::find(GTK_WIDGET(window), [](GtkWidget* candidate) {
         return GTK_IS_LABEL(candidate) && gtk_widget_is_visible(candidate);
       }))
    texts.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
  return texts;
}

class StartupHostGui : public testing::Test {
protected:
  void SetUp() override {
    // The server port is reserved before any bundle exists, so a test can occupy it first.
    ASSERT_TRUE(GtkScreen::open()) << "no display; the suite runs these under Xvfb";
    toolkit = GtkScreen::toolkit();
    auto port = freeLoopbackPort();
    ASSERT_TRUE(port);
    serverPort = *port;
  }
  void TearDown() override {
    // The host is released before the loop settles, so its windows and child processes are torn
    // down before the next test.
    host.reset();
    GtkScreen::settle(50ms);
  }

  // A fixture bundle whose helpers and server follow `scenario`.
  void makeBundle(const nlohmann::json& scenario) {
    // A failed ASSERT here only returns from makeBundle. Callers check HasFatalFailure before
    // using the bundle.
    auto made = FixtureBundle::createWithPythonHelpers(scenario.dump());
    ASSERT_TRUE(made) << made.error();
    bundle.emplace(std::move(*made));
  }
  // Begins a host on the bundle, with the program's parts.
  void beginHost() {
    // The services and parts are recreated for each host. parts gets the shared WebKit engine from
    // WebViewHarness.
    services = std::make_shared<WatchedFirstRunServices>(systemDispatch(), *toolkit);
    parts = std::make_shared<CapturingParts>(systemDispatch(), *toolkit, WebViewHarness::engine(),
                                             services);
    SetupSingleLaunch launch(Url::fileWithPath(bundle->app()), Url::fileWithPath(bundle->home()),
                             Url::fileWithPath(bundle->temporary()),
                             Url::fileWithPath(bundle->control()),
                             std::string(FixtureBundle::defaultsSHA256));
    auto created = ReleaseStartupHost::make(
        parts, launch, StartupProfileFixture::profile(), serverPort, startInstant,
        [this](const ReleaseApplicationCommand&) {
          log.push_back("applicationRequested");
          // As the bootstrap does while it runs.
          host->openApplication([this](ApplicationProcessEnd end) { ended = end; });
        },
        [this] { log.push_back("closed"); }, [this] { log.push_back("requestQuit"); });
    ASSERT_TRUE(created);
    host = *created;
    // Each settle the host reports increments `settles`, so a test can check that a later event
    // caused another one.
    host->setOnSettled([this] { ++settles; });
    host->begin();
  }
  void start(const nlohmann::json& scenario) {
    makeBundle(scenario);
    if (!HasFatalFailure())
      beginHost();
  }

  // Succeeds once a window has been made and it has reached the visible phase, waiting up to 60
  // seconds by default.
  bool dashboardShown(std::chrono::milliseconds limit = 60s) {
    return GtkScreen::runUntil(
        [&] { return parts->window && parts->window->phase() == ApplicationWindowPhase::visible; },
        limit);
  }
  // Dereferences parts->closing, so callers first assert that a closing window was made.
  GtkWindow* closingWindow() const { return gtkWindowOf(parts->closing->window()); }
  bool closingShows(const std::string& key) const {
    auto texts = visibleLabels(closingWindow());
    return std::find(texts.begin(), texts.end(), copy[key]) != texts.end();
  }
  // The support reference the failed-start notice shows, once it shows one.
  std::optional<std::string> noticeReference() const {
    if (!services->notice)
      return std::nullopt;
    for (const std::string& text : visibleLabels(gtkWindowOf(services->notice->window())))
      if (text.starts_with("TB-START-"))
        return text;
    return std::nullopt;
  }

  // The same fixture profile the host is given, so copy keys match the texts its windows show.
  const SetupCopy copy = StartupProfileFixture::profile().setupCopy();
  std::unique_ptr<Toolkit> toolkit;
  std::uint16_t serverPort = 0;
  std::optional<FixtureBundle> bundle;
  std::shared_ptr<WatchedFirstRunServices> services;
  std::shared_ptr<CapturingParts> parts;
  std::shared_ptr<ReleaseStartupHost> host;
  Log log;
  std::optional<ApplicationProcessEnd> ended;
  int settles = 0;
};

TEST_F(StartupHostGui, RoutedToTheApplicationShowsTheDashboardAndQuitsWhenTheServerHasExited) {
  start({{"startup", {{"route", "application"}}}});
  // The failure message tells apart no window having been made from a window that never became
  // visible.
  ASSERT_TRUE(dashboardShown()) << (parts->window ? "window not visible" : "no window");
  EXPECT_TRUE(GtkScreen::geometry(gtkWindowOf(parts->window->window())).viewable);
  EXPECT_TRUE(host->canMoveLibrary());
  EXPECT_EQ(parts->windowStartupBegan, startInstant);
  EXPECT_EQ(log, Log{"applicationRequested"});

  host->requestClose();
  // requestClose logs "closed" synchronously, before the server has ended.
  EXPECT_EQ(log, (Log{"applicationRequested", "closed"}));
  ASSERT_TRUE(parts->closing);
  EXPECT_FALSE(host->canMoveLibrary());
  // The settle count before the end, to show that the end caused at least one further settle.
  const int settlesBeforeTheEnd = settles;
  ASSERT_TRUE(GtkScreen::runUntil([&] { return ended.has_value(); }, 30s));
  EXPECT_EQ(*ended, ApplicationProcessEnd::exited(0));
  // The owner hears that work may have ended, so it can check again.
  EXPECT_GT(settles, settlesBeforeTheEnd);
  EXPECT_EQ(parts->closing->phase(), ClosingPhase::serverStopped);
  EXPECT_FALSE(GtkScreen::geometry(gtkWindowOf(parts->window->window())).viewable);
  ASSERT_TRUE(GtkScreen::runUntil([&] { return host->ownedWorkFinished(); }, 30s));
  EXPECT_FALSE(GtkScreen::geometry(closingWindow()).viewable);
}

TEST_F(StartupHostGui, AServerThatRefusesEndsInTheFailedStartNoticeWithItsExitStatus) {
  // Holding the port keeps the server from binding it, so it refuses to start.
  LoopbackListener taken(serverPort); // the server cannot bind, so it refuses
  ASSERT_TRUE(taken.listening());
  start({{"startup", {{"route", "application"}}}});
  ASSERT_TRUE(GtkScreen::runUntil([&] { return noticeReference() && ended; }, 60s));
  // The reference must match this pattern exactly, ending in the fixed suffix checked here.
  EXPECT_TRUE(std::regex_match(*noticeReference(), std::regex("TB-START-EXIT-M[0-9]+-L[0-9]+-X78")))
      << *noticeReference();
  EXPECT_EQ(*ended, ApplicationProcessEnd::refusedBeforeAdmission());
  EXPECT_EQ(parts->window, nullptr);
  GtkWindow* notice = gtkWindowOf(services->notice->window());
  EXPECT_TRUE(GtkScreen::geometry(notice).viewable);
  // The run is not finished while the notice is still shown.
  EXPECT_FALSE(host->ownedWorkFinished());

  // Closing the notice closes the run; a server that refused before admission leaves nothing.
  ASSERT_TRUE(
      GtkScreen::clickWhenReady(GtkScreen::buttonTitled(GTK_WIDGET(notice), copy["close"])));
  ASSERT_TRUE(GtkScreen::runUntil([&] { return host->ownedWorkFinished(); }, 30s));
  // Closing the notice logs "closed" just as a requested close does, and no window was ever made.
  EXPECT_EQ(log, (Log{"applicationRequested", "closed"}));
  ASSERT_TRUE(parts->closing);
  EXPECT_EQ(parts->closing->phase(), ClosingPhase::serverStopped);
  EXPECT_FALSE(GtkScreen::geometry(notice).viewable);
}

TEST_F(StartupHostGui, AServerThatIgnoresTheInterruptKeepsTheClosingWindowAndTheQuitWaiting) {
  // The bundle is first made with an empty scenario, because the report path comes from the bundle
  // itself. The real scenario, with that path, is then written before the host starts.
  makeBundle(nlohmann::json::object());
  ASSERT_FALSE(HasFatalFailure());
  const std::string report = bundle->file("server-report.json");
  ASSERT_TRUE(bundle->writeScenario(
      nlohmann::json{{"startup", {{"route", "application"}}},
                     {"server", {{"ignore_interrupt", true}, {"report", report}}}}
          .dump()));
  beginHost();
  ASSERT_TRUE(dashboardShown());
  host->requestClose();
  ASSERT_TRUE(parts->closing);
  ASSERT_TRUE(GtkScreen::runUntil([&] { return GtkScreen::geometry(closingWindow()).viewable; }));
  EXPECT_TRUE(closingShows("closing"));

  // The window's text changes from the plain closing text to the delayed one while the server
  // ignores the interrupt. Meanwhile no end is heard and the work is not finished.
  ASSERT_TRUE(GtkScreen::runUntil([&] { return closingShows("closing_delayed"); }));
  EXPECT_EQ(parts->closing->phase(), ClosingPhase::waiting);
  EXPECT_FALSE(ended.has_value());
  EXPECT_FALSE(host->ownedWorkFinished());
  EXPECT_TRUE(GtkScreen::geometry(closingWindow()).viewable);

  // Ended by someone else's signal: the end is not orderly, so the quit keeps waiting.
  auto written = waitForFile(report);
  ASSERT_TRUE(written);
  // The server writes its pid into the report. The test kills it directly with SIGKILL.
  const pid_t pid = nlohmann::json::parse(*written).at("pid").get<pid_t>();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(GtkScreen::runUntil([&] { return ended.has_value(); }));
  // The end is reported as an exit with status -SIGKILL. The closing window moves to its attention
  // phase, and even after settling the work is not finished.
  EXPECT_EQ(*ended, ApplicationProcessEnd::exited(-SIGKILL));
  EXPECT_EQ(parts->closing->phase(), ClosingPhase::attention);
  EXPECT_TRUE(closingShows("closing_unproven"));
  GtkScreen::settle();
  EXPECT_FALSE(host->ownedWorkFinished());
}

TEST_F(StartupHostGui, AFirstStartCreatesTheLibraryThenOpensTheApplicationWithoutAStartupReport) {
  // The parent folder is created after start() but before the setup view is driven, since the
  // bundle root exists only once start() has made the bundle.
  start(nlohmann::json::object()); // no library yet: routing answers "setup"
  ASSERT_FALSE(HasFatalFailure());
  const std::string parent = bundle->root() + "/Documents";
  fs::create_directory(parent);
  const std::string destination = parent + "/" + copy["default_name"];
  ASSERT_TRUE(GtkScreen::runUntil([&] { return services->setupView != nullptr; }, 60s));
  const std::shared_ptr<LibrarySetupView> view = services->setupView;
  GtkWindow* window = gtkWindowOf(view->window());
  ASSERT_TRUE(GtkScreen::runUntil([&] { return GtkScreen::geometry(window).viewable; }));

  // The setup window's own actions, with the folder as the chooser reports it.
  ASSERT_TRUE(view->beginSelection());
  view->selected(Url::fileWithPath(parent).string());
  view->reviewLocation();
  ASSERT_TRUE(
      GtkScreen::runUntil([&] { return view->phase() == LibrarySetupView::Phase::preview; }, 60s));
  view->createLibrary();
  ASSERT_TRUE(
      GtkScreen::runUntil([&] { return view->phase() == LibrarySetupView::Phase::complete; }, 60s));
  EXPECT_TRUE(fs::is_directory(destination));
  // Creating the library neither requests the application nor makes its window; only closing the
  // setup window does.
  EXPECT_EQ(parts->window, nullptr);
  EXPECT_EQ(log, Log{});

  // Closing the setup window routes again, now to the application.
  GtkScreen::pressKey(XK_Escape);
  ASSERT_TRUE(dashboardShown());
  EXPECT_EQ(log, Log{"applicationRequested"});
  EXPECT_FALSE(GtkScreen::geometry(window).viewable);
  // The user took part, so this start's time is not reported.
  EXPECT_EQ(parts->windowStartupBegan, std::nullopt);

  // After a setup start, closing still ends with a clean exit, and the log holds the request
  // followed by "closed".
  host->requestClose();
  ASSERT_TRUE(GtkScreen::runUntil([&] { return host->ownedWorkFinished(); }, 30s));
  EXPECT_EQ(ended, ApplicationProcessEnd::exited(0));
  EXPECT_EQ(log, (Log{"applicationRequested", "closed"}));
}

} // namespace
} // namespace tb
