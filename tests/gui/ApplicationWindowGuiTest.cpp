// The application window on the real web engine, against the fixture dashboard server: the page
// proven and shown, every way it can fail to show, links for the default browser, exports through
// the real save dialog and confirmations through the real alert.
#include "gui/GtkScreen.h"
#include "gui/WebViewHarness.h"
#include "platform/Dispatch.h"
#include "platform/linux/WebKitEngine.h"
#include "shell/start/ReleaseBuildConfiguration.h"
#include "shell/window/ApplicationPageContract.h"
#include "shell/window/ReleaseApplicationWindow.h"
#include "support/DashboardServer.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace tb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Log = std::vector<std::string>;
using Phase = ApplicationWindowPhase;

SetupCopy builtInSetupCopy() {
  return *SetupCopy::make(ReleaseBuildConfiguration::setupCopy());
}

std::vector<std::string> filesUnder(const fs::path& root) {
  std::vector<std::string> files;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error))
    if (!it->is_directory())
      files.push_back(fs::relative(it->path(), root).string());
  std::sort(files.begin(), files.end());
  return files;
}

class ApplicationWindowGui : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(GtkScreen::open()) << "no display; the suite runs these under Xvfb";
    ASSERT_FALSE(folder.path().empty());
    fs::create_directories(folder.path() / "Harrowmint.app/Contents");
    fs::create_directories(folder.path() / "Exports");
  }

  void TearDown() override {
    if (window)
      window->dismiss();
    window.reset();
    GtkScreen::settle(100ms);
  }

  // Makes and begins the window on `server`'s dashboard; waits until it is shown or failed.
  void open(const DashboardServer& server, std::optional<std::uint64_t> startupBegan = {}) {
    ASSERT_NE(server.port(), 0) << "the fixture server did not start";
    auto made = ReleaseApplicationWindow::make(
        WebViewHarness::engine(), systemDispatch(), server.url("/"),
        Url::fileWithPath(folder / "Harrowmint.app"), copy, startupBegan,
        [this] {
          events.push_back("visible");
          visibleAt = systemDispatch().clock().uptimeNanoseconds();
        },
        [this](const ApplicationFailureReference& reference) {
          events.push_back("failure " + reference.text());
        },
        [this] { events.push_back("close"); });
    ASSERT_TRUE(made);
    window = *made;
    window->begin();
    GtkScreen::runUntil([this] { return window->phase() != Phase::loading; });
  }

  GtkWindow* native() const { return gtkWindowOf(window->window()); }
  GtkWidget* dialog() const { return GtkScreen::openDialog(); }

  // Evaluates in the shown page.
  std::optional<ScriptResult> evaluate(const std::string& source) {
    return WebViewHarness::evaluate(window->window(), source);
  }

  // Where on the page the element with `id` has its centre, in CSS pixels.
  std::pair<int, int> centreOf(const std::string& id) {
    return WebViewHarness::centreOf(window->window(), id).value_or(std::pair<int, int>(-1, -1));
  }

  // Types a location into the save dialog and presses its Save button, as a user would; succeeds
  // when `outcome` then holds.
  testing::AssertionResult choose(GtkWidget* save, const fs::path& where, const char* name,
                                  const std::function<bool()>& outcome) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(save), where.c_str());
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(save), name);
    // Save takes the name in the folder the dialog holds, which it may not have taken yet.
    const fs::path chosen = where / name;
    if (auto held = GtkScreen::waitUntilChooserHolds(save, chosen.string()); !held)
      return held;
    GtkWidget* button = GtkScreen::buttonTitled(save, "Save");
    if (button == nullptr)
      return testing::AssertionFailure() << "the save dialog has no Save button";
    GtkScreen::click(button);
    return GtkScreen::waitFor("what saving as " + chosen.string() + " brings", outcome);
  }

  void clickElement(const std::string& id) {
    auto [x, y] = centreOf(id);
    ASSERT_GE(x, 0) << id;
    GtkScreen::settle(100ms);
    WebViewHarness::clickPage(window->window(), x, y);
  }

  TemporaryFolder folder;
  SetupCopy copy = builtInSetupCopy();
  Log events;
  std::optional<std::uint64_t> visibleAt;
  std::shared_ptr<ReleaseApplicationWindow> window;
};

TEST_F(ApplicationWindowGui, TheDashboardShowsCentredAndReceivesItsStartupTime) {
  DashboardServer server("ready");
  const std::uint64_t began = systemDispatch().clock().uptimeNanoseconds();
  open(server, began);
  ASSERT_EQ(events, Log{"visible"});
  EXPECT_TRUE(window->window().isVisible());
  const auto geometry = GtkScreen::geometry(native());
  EXPECT_TRUE(geometry.viewable);
  EXPECT_EQ(geometry.width, 1100);
  EXPECT_EQ(geometry.height, 760);
  // Centred on the 1280 x 1024 screen.
  EXPECT_EQ(geometry.x, (1280 - 1100) / 2);
  EXPECT_EQ(geometry.y, (1024 - 760) / 2);
  EXPECT_STREQ(gtk_window_get_title(native()), "Harrowmint");

  // The page hears how long the start took, by the time the window came on screen: on a machine
  // that is not overloaded, under two seconds.
  ASSERT_TRUE(visibleAt);
  const std::string report =
      "/report?b=" + std::string(ApplicationPageContract::startupBucket(*visibleAt - began));
  EXPECT_TRUE(GtkScreen::runUntil(
      [&] {
        auto requests = server.requests();
        return std::find(requests.begin(), requests.end(), report) != requests.end();
      }))
      << report << " " << ::testing::PrintToString(server.requests());
  EXPECT_EQ(server.requests().front(), "/");
  if (*visibleAt - began < 2'000'000'000) {
    EXPECT_EQ(report, "/report?b=under_2s");
  }
}

TEST_F(ApplicationWindowGui, EveryWayTheDashboardCannotShowEndsInItsFailure) {
  struct Case {
    const char* scenario;
    const char* reference;
  };
  const Case cases[] = {
      {"type-error", "TB-START-DISPLAY-MARKER-C1-R0-TYPE-N7-M"},
      {"never-ready", "TB-START-DISPLAY-MARKER-C1-R0-M"},
      {"redirect", "TB-START-DISPLAY-POLICY-M"},
      {"missing", "TB-START-DISPLAY-HTTP404-M"},
      {"json", "TB-START-DISPLAY-MIME-M"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    events.clear();
    DashboardServer server(c.scenario);
    open(server);
    ASSERT_EQ(events.size(), 1u) << ::testing::PrintToString(events);
    EXPECT_TRUE(events[0].starts_with(std::string("failure ") + c.reference)) << events[0];
    EXPECT_EQ(window->phase(), Phase::failed);
    EXPECT_FALSE(GtkScreen::geometry(native()).viewable);
    window->dismiss();
  }
}

TEST_F(ApplicationWindowGui, AWebProcessThatEndsWhileVisibleFailsTheWindow) {
  DashboardServer server("ready");
  open(server);
  ASSERT_EQ(events, Log{"visible"});
  EXPECT_GE(WebViewHarness::killWebProcesses(), 1);
  GtkScreen::runUntil([this] { return events.size() == 2; });
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[1].starts_with("failure TB-START-DISPLAY-PROC-M")) << events[1];
  GtkScreen::settle(200ms);
  EXPECT_FALSE(GtkScreen::geometry(native()).viewable);
}

TEST_F(ApplicationWindowGui, AClickedHttpsLinkGoesToTheDefaultBrowserAndThePageStays) {
  DashboardServer server("ready");
  open(server);
  ASSERT_EQ(events, Log{"visible"});
  WebViewHarness::openedLinks().clear();
  clickElement("help");
  GtkScreen::runUntil([] { return !WebViewHarness::openedLinks().empty(); });
  EXPECT_EQ(WebViewHarness::openedLinks(), Log{"https://example.org/help?topic=export&lang=en"});
  GtkScreen::settle(300ms);
  EXPECT_EQ(window->window().currentUrl(), server.url("/"));
  EXPECT_EQ(window->phase(), Phase::visible);
}

TEST_F(ApplicationWindowGui, AConfirmationIsAnsweredThroughTheAlert) {
  DashboardServer server("ready");
  open(server);
  ASSERT_EQ(events, Log{"visible"});
  clickElement("remove");
  ASSERT_TRUE(GtkScreen::runUntil([this] { return dialog() != nullptr; }));
  GtkWidget* alert = dialog();
  EXPECT_EQ(WebViewHarness::labelsWith(alert, "Harrowmint"), 1u);
  EXPECT_EQ(WebViewHarness::labelsWith(alert, "Remove 3 old exports?"), 1u);
  GtkWidget* confirm = GtkScreen::buttonTitled(alert, "Confirm");
  ASSERT_NE(confirm, nullptr);
  ASSERT_NE(GtkScreen::buttonTitled(alert, "Cancel"), nullptr);
  GtkScreen::settle(200ms);
  GtkScreen::click(confirm);
  EXPECT_TRUE(GtkScreen::runUntil(
      [&] {
        auto requests = server.requests();
        return std::find(requests.begin(), requests.end(), "/answer?confirmed=true") !=
               requests.end();
      }))
      << ::testing::PrintToString(server.requests());
  EXPECT_EQ(dialog(), nullptr);
}

TEST_F(ApplicationWindowGui, AnExportIsSavedOnlyWhereTheSaveDialogWasAnswered) {
  DashboardServer server("ready");
  std::ofstream(folder / "Exports/report.csv") << "keep\n";
  // Where the engine would put a download nobody placed: the user's download folder, else home.
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  const fs::path unplaced =
      fs::path(downloads != nullptr ? downloads : g_get_home_dir()) / "report.csv";
  ASSERT_FALSE(fs::exists(unplaced));
  open(server);
  ASSERT_EQ(events, Log{"visible"});

  clickElement("export");
  ASSERT_TRUE(GtkScreen::runUntil([this] { return dialog() != nullptr; }));
  GtkWidget* save = dialog();
  ASSERT_TRUE(GTK_IS_FILE_CHOOSER(save));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(save)), "Save export");
  EXPECT_EQ(WebViewHarness::labelsWith(
                save, "Choose a new filename. Existing files will not be replaced."),
            1u);
  gchar* offered = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(save));
  EXPECT_STREQ(offered, "report.csv");
  g_free(offered);

  // A name that is taken is refused, and the dialog stays open with the reason: the message and
  // the same text again.
  const std::string taken = "Choose a new filename. Existing files will not be replaced.";
  ASSERT_TRUE(choose(save, folder / "Exports", "report.csv",
                     [&] { return WebViewHarness::labelsWith(save, taken) == 2; }));
  // Inside the bundle: refused with its own reason.
  ASSERT_TRUE(choose(save, folder / "Harrowmint.app/Contents", "inside.csv", [&] {
    return WebViewHarness::labelsWith(save, "Choose a writable folder outside the app.") == 1;
  }));
  EXPECT_EQ(dialog(), save);

  // A new name outside: saved there.
  ASSERT_TRUE(
      choose(save, folder / "Exports", "march.csv", [this] { return dialog() == nullptr; }));
  ASSERT_TRUE(GtkScreen::runUntil(
      [&] {
        std::ifstream saved(folder / "Exports/march.csv");
        std::string contents((std::istreambuf_iterator<char>(saved)),
                             std::istreambuf_iterator<char>());
        return contents == "name,count\nalpha,3\nbeta,5\n";
      }));
  GtkScreen::settle(300ms);
  EXPECT_EQ(dialog(), nullptr);
  EXPECT_EQ(window->phase(), Phase::visible);
  EXPECT_EQ(filesUnder(folder.path()),
            (std::vector<std::string>{"Exports/march.csv", "Exports/report.csv"}));
  std::ifstream kept(folder / "Exports/report.csv");
  std::string keptContents((std::istreambuf_iterator<char>(kept)),
                           std::istreambuf_iterator<char>());
  EXPECT_EQ(keptContents, "keep\n");
  EXPECT_FALSE(fs::exists(unplaced));
  EXPECT_EQ(events, Log{"visible"}) << "no failure alert, no failure";
}

TEST_F(ApplicationWindowGui, AnExportThatCannotBeSavedIsReportedAndNothingBesideItChanges) {
  DashboardServer server("ready");
  // Where the engine would write beside "report.csv": a file it would move aside.
  std::ofstream(folder / "Exports/report.csv.wkdownload") << "earlier\n";
  // A folder the account may read but not write.
  fs::create_directories(folder / "Exports/locked");
  fs::permissions(folder / "Exports/locked", fs::perms::owner_read | fs::perms::owner_exec);
  ASSERT_NE(access((folder / "Exports/locked").c_str(), W_OK), 0) << "the tests run unprivileged";
  open(server);
  ASSERT_EQ(events, Log{"visible"});

  clickElement("export");
  ASSERT_TRUE(GtkScreen::runUntil([this] { return dialog() != nullptr; }));
  GtkWidget* save = dialog();
  // The chosen name is free but the engine's working file beside it is not: refused as taken.
  const std::string taken = "Choose a new filename. Existing files will not be replaced.";
  ASSERT_TRUE(choose(save, folder / "Exports", "report.csv",
                     [&] { return WebViewHarness::labelsWith(save, taken) == 2; }));

  // The locked folder passes the dialog's check, but nothing can be made there: the dialog
  // closes and the failure is shown.
  const std::string failed =
      "The export could not be saved. Any incomplete file was left in place.";
  ASSERT_TRUE(choose(save, folder / "Exports/locked", "report.csv", [&] {
    GtkWidget* shown = dialog();
    return shown != nullptr && shown != save && WebViewHarness::labelsWith(shown, failed) == 1;
  }));
  GtkWidget* alert = dialog();
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(alert)), "Harrowmint");
  EXPECT_EQ(WebViewHarness::labelsWith(alert, "Harrowmint"), 1u);
  GtkWidget* close = GtkScreen::buttonTitled(alert, "Close");
  ASSERT_NE(close, nullptr);
  GtkScreen::settle(200ms);
  GtkScreen::click(close);
  EXPECT_TRUE(GtkScreen::runUntil([this] { return dialog() == nullptr; }));

  fs::permissions(folder / "Exports/locked", fs::perms::owner_all);
  EXPECT_EQ(filesUnder(folder.path() / "Exports"),
            std::vector<std::string>{"report.csv.wkdownload"});
  std::ifstream kept(folder / "Exports/report.csv.wkdownload");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()),
            "earlier\n");
  EXPECT_EQ(window->phase(), Phase::visible);
  EXPECT_EQ(events, Log{"visible"});
}

TEST_F(ApplicationWindowGui, AnExportCutShortOfItsAnnouncedLengthIsReportedAndLeftInPlace) {
  // The engine reports an export whose response ended before its Content-Length as finished, on
  // HTTP/1.0 and HTTP/1.1 alike; it is a failure all the same.
  const std::string failed =
      "The export could not be saved. Any incomplete file was left in place.";
  struct Case {
    const char* name;
    const char* query;
    const char* file;
    std::size_t saved;
    bool reported;
  };
  const Case cases[] = {
      {"HTTP/1.0 cut short", "http=1.0&size=100000&send=19", "cut-1.0.csv", 19, true},
      {"HTTP/1.1 cut short", "http=1.1&size=100000&send=19", "cut-1.1.csv", 19, true},
      {"HTTP/1.0 whole", "http=1.0&size=100000", "whole-1.0.csv", 100000, false},
      {"HTTP/1.1 whole", "http=1.1&size=100000", "whole-1.1.csv", 100000, false},
  };
  DashboardServer server("ready");
  open(server);
  ASSERT_EQ(events, Log{"visible"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineDownloads engine(window->window());
    const auto retargeted = evaluate("document.getElementById('export').href = '/export/sent?" +
                                     std::string(c.query) + "'; 1");
    ASSERT_TRUE(retargeted && *retargeted);
    clickElement("export");
    ASSERT_TRUE(GtkScreen::runUntil([this] { return dialog() != nullptr; }));
    ASSERT_TRUE(
        choose(dialog(), folder / "Exports", c.file, [&] { return !engine.ends().empty(); }));
    // The window was told before the engine's own end arrived here.
    GtkWidget* alert = dialog();
    if (c.reported) {
      ASSERT_NE(alert, nullptr);
      EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(alert)), "Harrowmint");
      EXPECT_EQ(WebViewHarness::labelsWith(alert, failed), 1u);
      GtkWidget* close = GtkScreen::buttonTitled(alert, "Close");
      ASSERT_NE(close, nullptr);
      GtkScreen::settle(200ms);
      GtkScreen::click(close);
      ASSERT_TRUE(GtkScreen::runUntil([this] { return dialog() == nullptr; }));
    } else {
      EXPECT_EQ(alert, nullptr) << "no failure alert";
    }
    std::ifstream saved(folder.path() / "Exports" / c.file);
    EXPECT_EQ(
        std::string((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>()),
        DashboardServer::sentExport(c.saved));
  }
  EXPECT_EQ(window->phase(), Phase::visible);
  EXPECT_EQ(events, Log{"visible"});
  std::vector<std::string> expected;
  for (const Case& c : cases)
    expected.push_back(std::string("Exports/") + c.file);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(filesUnder(folder.path()), expected) << "every incomplete file is left in place";
}

TEST_F(ApplicationWindowGui, DismissedDuringTheSaveDialogTheExportEndsQuietly) {
  DashboardServer server("ready");
  open(server);
  ASSERT_EQ(events, Log{"visible"});
  clickElement("export");
  ASSERT_TRUE(GtkScreen::runUntil([this] { return dialog() != nullptr; }));
  // As the owner does when the server ends. (The close box is out of reach while the dialog is
  // up: GTK gives a modal dialog's parent no close request.)
  window->dismiss();
  EXPECT_EQ(events, Log{"visible"});
  window.reset();
  // The engine goes on with the cancelled download and the released view without trouble.
  GtkScreen::settle(1000ms);
  EXPECT_EQ(dialog(), nullptr);
  EXPECT_EQ(filesUnder(folder.path() / "Exports"), std::vector<std::string>{});
}

} // namespace
} // namespace tb
