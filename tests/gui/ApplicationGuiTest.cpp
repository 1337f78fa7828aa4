// The application on GtkApplication, driven through the X server: Ctrl+Q in a toolkit window
// reaches the termination gate, the library-move item follows the delegate each time its menu
// opens, the Edit items act on the focused text field while the Edit keys stay the widgets' own,
// and, across processes, a second launch reopens the first instance, which a SIGTERM ends
// through its gate.
#include "gui/GtkScreen.h"
#include "gui/WebViewHarness.h"
#include "platform/RandomIdentifier.h"
#include "platform/linux/GtkApplicationControl.h"
#include "platform/linux/GtkToolkit.h"
#include "platform/linux/WebKitEngine.h"
#include "shell/start/ReleaseApplicationDelegate.h"
#include "shell/start/ReleaseApplicationMain.h"
#include "shell/start/ReleaseBuildConfiguration.h"
#include "support/FakeApplication.h"
#include "support/FakeApplicationBootstrap.h"
#include "support/FakeSessionManager.h"
#include "support/LastResort.h"
#include "support/ProcessExit.h"
#include "support/ProcessTable.h"
#include "support/QuitSignals.h"

#include <X11/keysym.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gdk/gdkx.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tb {
namespace {

// Forwards to the program's delegate and records the launch and the gate's answers.
class GateRecorder final : public ApplicationDelegate {
public:
  GateRecorder(std::shared_ptr<ApplicationDelegate> inner, EventLog& log)
      : inner_(std::move(inner)), log_(log) {}
  void applicationDidFinishLaunching() override {
    log_.push_back("launched");
    inner_->applicationDidFinishLaunching();
  }
  void applicationShouldHandleReopen() override { inner_->applicationShouldHandleReopen(); }
  TerminateReply applicationShouldTerminate() override {
    TerminateReply reply = inner_->applicationShouldTerminate();
    log_.push_back(reply == TerminateReply::now ? "terminate: now" : "terminate: cancel");
    return reply;
  }
  void performMenuAction(const std::string& action) override { inner_->performMenuAction(action); }
  bool validateMenuAction(const std::string& action) override {
    return inner_->validateMenuAction(action);
  }

private:
  std::shared_ptr<ApplicationDelegate> inner_;
  EventLog& log_;
};

bool contains(const EventLog& log, const std::string& line) {
  return std::ranges::find(log, line) != log.end();
}

GtkWidget* menuItemTitled(GtkWidget* menu, const std::string& title) {
  auto found = GtkScreen::find(menu, [&title](GtkWidget* widget) {
    return GTK_IS_MENU_ITEM(widget) && !GtkScreen::find(widget, [&title](GtkWidget* child) {
                                          return GTK_IS_LABEL(child) &&
                                                 title == gtk_label_get_text(GTK_LABEL(child));
                                        }).empty();
  });
  return found.size() == 1 ? found.front() : nullptr;
}

class ApplicationOnGtk : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(GtkScreen::open()) << GtkScreen::openFailure();
    application = makeGtkApplication({});
    toolkit = GtkScreen::toolkit();
    makeDelegate(false);
    application->setMainMenu(ReleaseApplicationMain::mainMenu(texts, application->processName()));
  }

  // The program's delegate, on a bootstrap that cannot be created when `buildFault` is set.
  void makeDelegate(bool buildFault) {
    delegate = ReleaseApplicationDelegate::make(
        *application, *toolkit, GtkScreen::mainQueue(), texts,
        FakeApplicationBootstrap::factory(log, bootstrap, buildFault));
    recorder = std::make_shared<GateRecorder>(delegate, log);
    application->setDelegate(recorder);
  }

  void TearDown() override {
    for (GtkWidget* window : windows)
      gtk_widget_destroy(window);
    GtkScreen::settle();
  }

  // Runs the application, with `script` acting as the user once launching has finished. Succeeds
  // when the run ended by itself once the script was done; a run that does not is ended.
  testing::AssertionResult runWith(std::function<void()> script) {
    struct Run {
      std::function<void()> script;
      GtkApplication* application;
      bool scriptDone = false;
      bool timedOut = false;
      guint watchdog = 0;
    } run{std::move(script), gtkApplicationOf(*application)};
    const guint start = g_idle_add(
        [](gpointer data) -> gboolean {
          auto* run = static_cast<Run*>(data);
          run->script();
          run->scriptDone = true;
          // Counted from the end of the script, whose own waits each have their deadline.
          run->watchdog = g_timeout_add_seconds(
              GtkScreen::patience.count(),
              [](gpointer data) -> gboolean {
                auto* run = static_cast<Run*>(data);
                run->watchdog = 0;
                run->timedOut = true;
                g_application_quit(G_APPLICATION(run->application));
                return G_SOURCE_REMOVE;
              },
              run);
          return G_SOURCE_REMOVE;
        },
        &run);
    {
      // A run held in a loop no quit reaches ends the test process with the reason, rather than
      // leaving it to the test runner's limit.
      LastResort guard("the application's run did not return");
      application->run();
    }
    if (run.watchdog != 0)
      g_source_remove(run.watchdog);
    if (!run.scriptDone) {
      g_source_remove(start);
      return testing::AssertionFailure() << "the run ended before its script ran";
    }
    if (run.timedOut)
      return testing::AssertionFailure()
             << "the run did not end within " << GtkScreen::patience.count()
             << " s of its script's end, and was ended";
    return testing::AssertionSuccess();
  }

  // A window that shows the menu bar, with the widgets given.
  GtkWidget* menuWindow(std::initializer_list<GtkWidget*> widgets) {
    GtkWidget* window = gtk_application_window_new(gtkApplicationOf(*application));
    gtk_window_set_default_size(GTK_WINDOW(window), 420, 200);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    for (GtkWidget* widget : widgets)
      gtk_box_pack_start(GTK_BOX(box), widget, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show_all(window);
    windows.push_back(window);
    EXPECT_TRUE(GtkScreen::waitFor("the menu window to show", [&] {
      return GtkScreen::geometry(GTK_WINDOW(window)).viewable;
    }));
    GtkScreen::settle();
    return window;
  }

  // The submenu of the window's menu bar item titled `menu`; the test fails when there is none.
  GtkWidget* submenuTitled(GtkWidget* window, const std::string& menu) {
    auto bars = GtkScreen::find(window, [](GtkWidget* widget) { return GTK_IS_MENU_BAR(widget); });
    GtkWidget* top = bars.size() == 1 ? menuItemTitled(bars.front(), menu) : nullptr;
    GtkWidget* submenu = top != nullptr ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(top)) : nullptr;
    if (submenu == nullptr)
      ADD_FAILURE() << "the window's menu bar has no menu " << menu;
    return submenu;
  }

  // Opens the menu titled `menu` from the window's menu bar, unless it is open, and answers its
  // item titled `item` once the menu is up; the test fails when it does not come up.
  GtkWidget* openItem(GtkWidget* window, const std::string& menu, const std::string& item) {
    GtkWidget* submenu = submenuTitled(window, menu);
    if (submenu == nullptr)
      return nullptr;
    if (!gtk_widget_get_mapped(submenu) &&
        !GtkScreen::click(gtk_menu_get_attach_widget(GTK_MENU(submenu))))
      return nullptr;
    GtkWidget* found = nullptr;
    const auto shown = GtkScreen::waitFor("the item " + item + " of the menu " + menu, [&] {
      found = gtk_widget_get_mapped(submenu) ? menuItemTitled(submenu, item) : nullptr;
      return GtkScreen::onScreen(found);
    });
    EXPECT_TRUE(shown);
    return shown ? found : nullptr;
  }

  // Closes the open menu titled `menu` by Escape, as a user would, and waits until it has gone.
  void closeMenu(GtkWidget* window, const std::string& menu) {
    GtkWidget* submenu = submenuTitled(window, menu);
    GtkScreen::pressKey(XK_Escape);
    EXPECT_TRUE(GtkScreen::waitFor("the menu " + menu + " to close", [submenu] {
      return submenu == nullptr || !gtk_widget_get_mapped(submenu);
    }));
  }

  const CopyValues& texts = ReleaseBuildConfiguration::setupCopy();
  EventLog log;
  std::unique_ptr<Application> application;
  std::unique_ptr<Toolkit> toolkit;
  std::shared_ptr<FakeApplicationBootstrap> bootstrap;
  std::shared_ptr<ReleaseApplicationDelegate> delegate;
  std::shared_ptr<GateRecorder> recorder;
  std::vector<GtkWidget*> windows;
};

TEST_F(ApplicationOnGtk, CtrlQInAToolkitWindowPassesTheGate) {
  std::shared_ptr<Window> window;
  EXPECT_TRUE(runWith([&] {
    ASSERT_TRUE(GtkScreen::waitFor("the launch", [&] { return contains(log, "launched"); }));
    window = toolkit->makeWindow({{360, 90}, "Harrowmint"});
    auto stack = toolkit->makeStack(StackAxis::vertical, 8, StackAlignment::leading);
    stack->addArranged(toolkit->makeTextField("Harrowmint Library"), Arrangement::fullWidth);
    window->setContent(stack, {20, 20, 20, 20});
    window->show();
    window->makeKeyAndOrderFront();
    ASSERT_TRUE(GtkScreen::waitFor(
        "the window to show", [&] { return GtkScreen::geometry(gtkWindowOf(*window)).viewable; }));
    GtkScreen::settle();
    EXPECT_EQ(gtk_window_get_application(gtkWindowOf(*window)), gtkApplicationOf(*application));

    // Owned work runs: the gate refuses and asks the bootstrap to close.
    GtkScreen::pressKeys({XK_Control_L, XK_q});
    EXPECT_TRUE(GtkScreen::waitFor("the gate's refusal",
                                   [&] { return contains(log, "terminate: cancel"); }));
    // Its close report and the end of its work end the run on a later turn.
    bootstrap->workFinished = true;
    bootstrap->reportClose();
  }));
  EXPECT_EQ(log, (EventLog{"launched", "bootstrap: begin", "bootstrap: requestClose",
                           "terminate: cancel", "terminate: now"}));
}

TEST_F(ApplicationOnGtk, MoveItemFollowsTheDelegateEachTimeItsMenuOpens) {
  const std::string appMenu = application->processName();
  EXPECT_TRUE(runWith([&] {
    GtkWidget* window = menuWindow({gtk_entry_new()});
    for (bool allowed : {false, true, false}) {
      SCOPED_TRACE(allowed ? "a move may start" : "no move may start");
      bootstrap->canMove = allowed;
      GtkWidget* move = openItem(window, appMenu, "Move Library...");
      ASSERT_NE(move, nullptr);
      EXPECT_EQ(gtk_widget_is_sensitive(move), allowed);
      EXPECT_NE(openItem(window, appMenu, "Quit " + appMenu), nullptr);
      closeMenu(window, appMenu);
    }
    bootstrap->canMove = true;
    GtkScreen::click(openItem(window, appMenu, "Move Library..."));
    EXPECT_TRUE(GtkScreen::waitFor("the move request",
                                   [&] { return contains(log, "bootstrap: requestMoveLibrary"); }));

    bootstrap->workFinished = true;
    GtkScreen::click(openItem(window, appMenu, "Quit " + appMenu));
  }));
  EXPECT_EQ(std::ranges::count(log, "bootstrap: requestMoveLibrary"), 1);
  EXPECT_EQ(log.back(), "terminate: now");
}

// The application's page is the window the menu acts on: its window carries the menu bar, and the
// page keeps the whole content size below it.
TEST_F(ApplicationOnGtk, TheWebWindowCarriesTheMenuBarAboveAPageOfItsContentSize) {
  const std::string appMenu = application->processName();
  std::shared_ptr<WebWindow> web;
  EXPECT_TRUE(runWith([&] {
    web = WebViewHarness::engine().makeWebWindow(
        {.title = "Harrowmint", .contentSize = {900, 560}, .minimumContentSize = {800, 520}}, {});
    web->show();
    web->makeKeyAndOrderFront();
    GtkWindow* window = gtkWindowOf(*web);
    ASSERT_TRUE(GtkScreen::waitFor("the web window to show",
                                   [&] { return GtkScreen::geometry(window).viewable; }));
    GtkScreen::settle();
    EXPECT_EQ(gtk_window_get_application(window), gtkApplicationOf(*application));
    GtkAllocation page;
    gtk_widget_get_allocation(GTK_WIDGET(webKitViewOf(*web)), &page);
    EXPECT_EQ(page.width, 900);
    EXPECT_EQ(page.height, 560);
    EXPECT_GT(page.y, 0);

    bootstrap->canMove = true;
    GtkWidget* move = openItem(GTK_WIDGET(window), appMenu, "Move Library...");
    ASSERT_NE(move, nullptr);
    GtkScreen::click(move);
    EXPECT_TRUE(GtkScreen::waitFor("the move request",
                                   [&] { return contains(log, "bootstrap: requestMoveLibrary"); }));
    bootstrap->workFinished = true;
    GtkScreen::click(openItem(GTK_WIDGET(window), appMenu, "Quit " + appMenu));
  }));
  web.reset();
  EXPECT_EQ(log.back(), "terminate: now");
}

TEST_F(ApplicationOnGtk, EditItemsActOnTheFocusedTextFieldAndTheKeysStayTheWidgets) {
  const std::string text = "Harrowmint Library";
  EXPECT_TRUE(runWith([&] {
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), text.c_str());
    GtkWidget* view = gtk_text_view_new();
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "two lines\nof text",
                             -1);
    GtkWidget* window = menuWindow({entry, view});
    gtk_widget_grab_focus(entry);
    gtk_editable_set_position(GTK_EDITABLE(entry), 0);
    GtkScreen::settle();

    GtkScreen::click(openItem(window, "Edit", "Select All"));
    EXPECT_TRUE(GtkScreen::waitFor("the whole entry selected", [&] {
      int start = 0;
      int end = 0;
      return gtk_editable_get_selection_bounds(GTK_EDITABLE(entry), &start, &end) && start == 0 &&
             end == static_cast<int>(text.size());
    }));
    GtkScreen::click(openItem(window, "Edit", "Cut"));
    EXPECT_TRUE(GtkScreen::waitFor("the entry cut", [&] {
      return std::string(gtk_entry_get_text(GTK_ENTRY(entry))).empty();
    }));
    GtkScreen::click(openItem(window, "Edit", "Paste"));
    EXPECT_TRUE(GtkScreen::waitFor("the entry pasted",
                                   [&] { return gtk_entry_get_text(GTK_ENTRY(entry)) == text; }));

    // No application accelerator takes Ctrl+A from a widget the Edit items do not serve.
    gtk_widget_grab_focus(view);
    GtkScreen::settle();
    GtkScreen::pressKeys({XK_Control_L, XK_a});
    EXPECT_TRUE(GtkScreen::waitFor("the whole text view selected", [&] {
      GtkTextIter start;
      GtkTextIter end;
      GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
      return gtk_text_buffer_get_selection_bounds(buffer, &start, &end) &&
             gtk_text_iter_is_start(&start) && gtk_text_iter_is_end(&end);
    }));

    bootstrap->workFinished = true;
    GtkScreen::pressKeys({XK_Control_L, XK_q});
  }));
  EXPECT_EQ(log.back(), "terminate: now");
}

TEST_F(ApplicationOnGtk, BuildFaultAlertEndsTheProgramWhenDismissed) {
  makeDelegate(true);
  std::string title;
  std::string message;
  EXPECT_TRUE(runWith([&] {
    // The alert runs modally inside the launch; this runs within its loop.
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(GtkScreen::waitFor("the alert", [&] {
      GList* windows = gtk_window_list_toplevels();
      for (GList* each = windows; each != nullptr; each = each->next)
        if (GTK_IS_MESSAGE_DIALOG(each->data) && gtk_widget_get_mapped(GTK_WIDGET(each->data)))
          dialog = GTK_WIDGET(each->data);
      g_list_free(windows);
      return dialog != nullptr;
    }));
    GtkScreen::settle();
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    title = text;
    g_free(text);
    g_object_get(dialog, "secondary-text", &text, nullptr);
    message = text;
    g_free(text);
    EXPECT_EQ(log, (EventLog{"launched"})) << "ended before the alert was dismissed";
    GtkScreen::click(GtkScreen::buttonTitled(dialog, "Close"));
  }));
  EXPECT_EQ(title, "Harrowmint");
  EXPECT_EQ(message, texts.at("application_unavailable"));
  EXPECT_EQ(log, (EventLog{"launched", "terminate: now"}));
  EXPECT_EQ(bootstrap, nullptr);
}

// The desktop session's end: the application registers with the session manager itself, and
// each of the manager's end requests to it is one request to terminate through the gate. Its
// query and its end are answered with the gate's answer: refused, with the reason, while owned
// work runs; a request on another client's path is not the application's; a cancelled end asks
// nothing. The application unregisters after its last answer.
TEST_F(ApplicationOnGtk, TheSessionsEndPassesTheGateAndIsAnsweredWithItsAnswer) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr)
    GTEST_SKIP() << "no session bus";
  FakeSessionManager manager(bus);
  ASSERT_EQ(manager.failure(), "");
  const std::string id = "com.tallowbrook.Test.e" + randomRequestIdentifier();
  application = makeGtkApplication({.applicationId = id});
  makeDelegate(false);
  const std::string reason = texts.at("closing_delayed");
  const std::string refused = "EndSessionResponse refused " + reason;
  const auto recorded = [&](const std::string& line, long times) {
    return GtkScreen::runUntil([&] { return std::ranges::count(manager.calls(id), line) == times; },
                               std::chrono::seconds(20));
  };
  EXPECT_TRUE(runWith([&] {
    ASSERT_TRUE(recorded("RegisterClient " + id, 1)) << "the application did not register";
    const std::string client = manager.clientPath(id);
    // Owned work runs. A query on another path comes first, and is not answered.
    ASSERT_TRUE(manager.send("QueryEndSession", "/org/gnome/SessionManager/Other"));
    ASSERT_TRUE(manager.send("QueryEndSession", client));
    EXPECT_TRUE(recorded(refused, 1));
    ASSERT_TRUE(manager.send("EndSession", client));
    EXPECT_TRUE(recorded(refused, 2));
    ASSERT_TRUE(manager.send("Stop", client));
    ASSERT_TRUE(manager.send("CancelEndSession", client));
    EXPECT_TRUE(
        GtkScreen::runUntil([&] { return std::ranges::count(log, "terminate: cancel") >= 3; },
                            std::chrono::seconds(20)));
    // Once the work has finished, the query ends the run.
    bootstrap->workFinished = true;
    ASSERT_TRUE(manager.send("QueryEndSession", client));
  }));
  EXPECT_TRUE(manager.waitFor(id, "UnregisterClient", std::chrono::seconds(20)));
  EXPECT_EQ(log, (EventLog{"launched", "bootstrap: begin", "bootstrap: requestClose",
                           "terminate: cancel", "bootstrap: requestClose", "terminate: cancel",
                           "bootstrap: requestClose", "terminate: cancel", "terminate: now"}));
  const auto inhibitions = manager.inhibitions(id);
  ASSERT_EQ(inhibitions.size(), 1u);
  EXPECT_EQ(manager.calls(id),
            (std::vector<std::string>{"RegisterClient " + id, "Inhibit 1 " + reason, refused,
                                      refused, "Uninhibit " + std::to_string(inhibitions[0].cookie),
                                      "EndSessionResponse ok", "UnregisterClient"}));
}

// Lets every request to terminate end the run at once, and asks for nothing else.
class PlainDelegate final : public ApplicationDelegate {
public:
  void applicationDidFinishLaunching() override {}
  void applicationShouldHandleReopen() override {}
  TerminateReply applicationShouldTerminate() override { return TerminateReply::now; }
  void performMenuAction(const std::string&) override {}
  bool validateMenuAction(const std::string&) override { return false; }
};

// Brings the application and its session manager level, within the main loop: a call to the
// manager on the application's own connection and back, after which every answer the manager sent
// before it has reached the application and waits on the main context; the main loop until those
// answers have been taken; and one more call, so whatever the application sent on taking them has
// reached the manager.
testing::AssertionResult levelWithManager(GtkApplication* application) {
  GDBusConnection* connection = g_application_get_dbus_connection(G_APPLICATION(application));
  const auto roundTrip = [connection]() -> testing::AssertionResult {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.gnome.SessionManager", "/org/gnome/SessionManager",
        "org.gnome.SessionManager", "IsInhibited", g_variant_new("(u)", 1u), nullptr,
        G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(std::chrono::milliseconds(GtkScreen::patience).count()), nullptr, &error);
    if (reply == nullptr) {
      const std::string why = error->message;
      g_error_free(error);
      return testing::AssertionFailure() << "the session manager did not answer: " << why;
    }
    g_variant_unref(reply);
    return testing::AssertionSuccess();
  };
  if (auto first = roundTrip(); !first)
    return first;
  // The answers wait as sources of default priority: one of low priority runs only after them.
  bool taken = false;
  const guint after = g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &taken, nullptr);
  if (!GtkScreen::runUntil([&taken] { return taken; })) {
    g_source_remove(after);
    return testing::AssertionFailure() << "the main loop did not come to the manager's answers";
  }
  return roundTrip();
}

// The inhibitor is asked of the session manager without waiting for its answer: with GTK's
// arguments (the application's id, its active window's X id, the reason, 1 for a log-out), and
// while the manager holds the call the application goes on. One call is out at a time and one
// inhibition held: unwanted and wanted again while the call is out, the inhibition is the one that
// call brings, and it ends with Uninhibit and its cookie; a cookie that comes once the inhibition
// is no longer wanted is released at once.
TEST_F(ApplicationOnGtk, TheInhibitorIsAskedWithoutWaitingAndNoCookieIsKept) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr)
    GTEST_SKIP() << "no session bus";
  FakeSessionManager manager(bus);
  ASSERT_EQ(manager.failure(), "");
  manager.holdInhibit(true);
  const std::string id = "com.tallowbrook.Test.h" + randomRequestIdentifier();
  application = makeGtkApplication({.applicationId = id});
  auto plain = std::make_shared<PlainDelegate>();
  application->setDelegate(plain);
  const auto recorded = [&](const std::string& line) {
    return GtkScreen::runUntil([&] { return std::ranges::count(manager.calls(id), line) == 1; },
                               std::chrono::seconds(20));
  };
  const auto cookie = [&](std::size_t call) {
    const auto inhibitions = manager.inhibitions(id);
    return call < inhibitions.size() ? std::to_string(inhibitions[call].cookie) : "none";
  };
  unsigned window = 0;
  EXPECT_TRUE(runWith([&] {
    ASSERT_TRUE(recorded("RegisterClient " + id)) << "the application did not register";
    GtkWidget* active = menuWindow({});
    window = static_cast<unsigned>(GDK_WINDOW_XID(gtk_widget_get_window(active)));

    application->setSessionEndInhibited(true, "first reason");
    ASSERT_TRUE(recorded("Inhibit 1 first reason"));
    application->setSessionEndInhibited(false, "first reason");
    application->setSessionEndInhibited(true, "first reason");
    manager.answerHeldInhibit();
    ASSERT_TRUE(levelWithManager(gtkApplicationOf(*application)));
    auto inhibitions = manager.inhibitions(id);
    ASSERT_EQ(inhibitions.size(), 1u) << "asked again while the call was out";
    EXPECT_FALSE(inhibitions[0].released) << "the inhibition was released while wanted";
    application->setSessionEndInhibited(false, "first reason");
    EXPECT_TRUE(recorded("Uninhibit " + cookie(0)));

    application->setSessionEndInhibited(true, "second reason");
    ASSERT_TRUE(recorded("Inhibit 1 second reason"));
    application->setSessionEndInhibited(false, "second reason");
    manager.answerHeldInhibit();
    EXPECT_TRUE(recorded("Uninhibit " + cookie(1))) << "the late cookie was kept";
    application->terminate();
  }));
  EXPECT_TRUE(manager.waitFor(id, "UnregisterClient", std::chrono::seconds(20)));
  EXPECT_EQ(manager.calls(id),
            (std::vector<std::string>{"RegisterClient " + id, "Inhibit 1 first reason",
                                      "Uninhibit " + cookie(0), "Inhibit 1 second reason",
                                      "Uninhibit " + cookie(1), "UnregisterClient"}));
  const auto inhibitions = manager.inhibitions(id);
  ASSERT_EQ(inhibitions.size(), 2u);
  for (std::size_t call = 0; call < inhibitions.size(); ++call) {
    SCOPED_TRACE(call);
    EXPECT_EQ(inhibitions[call].application, id);
    EXPECT_EQ(inhibitions[call].window, window) << "not the active window's X id";
    EXPECT_EQ(inhibitions[call].reason, call == 0 ? "first reason" : "second reason");
    EXPECT_EQ(inhibitions[call].flags, 1u);
    EXPECT_TRUE(inhibitions[call].answered);
    EXPECT_TRUE(inhibitions[call].released);
  }
}

// An inhibition still wanted when the run ends is released by the application itself, before it
// leaves the session, however the run ends: the delegate's gate answering now to a terminate
// request or to the session manager's Stop, or the main loop quitting on its own.
TEST_F(ApplicationOnGtk, TheInhibitionIsReleasedWhenTheRunEndsWhileItIsStillWanted) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr)
    GTEST_SKIP() << "no session bus";
  FakeSessionManager manager(bus);
  ASSERT_EQ(manager.failure(), "");
  struct Case {
    const char* name;
    std::function<void(Application&, GtkApplication*, const std::string& client)> end;
  };
  const Case cases[] = {
      {"terminate",
       [](Application& running, GtkApplication*, const std::string&) { running.terminate(); }},
      {"the session's Stop",
       [&manager](Application&, GtkApplication*, const std::string& client) {
         ASSERT_TRUE(manager.send("Stop", client));
       }},
      {"the main loop quits", [](Application&, GtkApplication* gtk,
                                 const std::string&) { g_application_quit(G_APPLICATION(gtk)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The applications share the process's connection, whose calls the manager reads as one's.
    manager.clear();
    const std::string id = "com.tallowbrook.Test.r" + randomRequestIdentifier();
    application = makeGtkApplication({.applicationId = id});
    auto plain = std::make_shared<PlainDelegate>();
    application->setDelegate(plain);
    EXPECT_TRUE(runWith([&] {
      ASSERT_TRUE(manager.waitFor(id, "RegisterClient", std::chrono::seconds(20)))
          << "the application did not register";
      application->setSessionEndInhibited(true, "held to the end");
      ASSERT_TRUE(GtkScreen::runUntil(
          [&] {
            const auto inhibitions = manager.inhibitions(id);
            return inhibitions.size() == 1 && inhibitions[0].answered;
          },
          std::chrono::seconds(20)));
      // The cookie has reached the application before the run ends.
      ASSERT_TRUE(levelWithManager(gtkApplicationOf(*application)));
      c.end(*application, gtkApplicationOf(*application), manager.clientPath(id));
    }));
    EXPECT_TRUE(manager.waitFor(id, "UnregisterClient", std::chrono::seconds(20)));
    const auto inhibitions = manager.inhibitions(id);
    ASSERT_EQ(inhibitions.size(), 1u);
    EXPECT_TRUE(inhibitions[0].released);
    std::vector<std::string> calls = manager.calls(id);
    // Whatever the session's Stop adds (its answer to the manager) is not the point here.
    std::erase_if(calls, [](const std::string& line) { return line.starts_with("EndSession"); });
    EXPECT_EQ(calls, (std::vector<std::string>{"RegisterClient " + id, "Inhibit 1 held to the end",
                                               "Uninhibit " + std::to_string(inhibitions[0].cookie),
                                               "UnregisterClient"}));
    application.reset();
  }
}

// --- Separate processes ------------------------------------------------------------------------

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts an instance with every quit signal at its default, or with `ignored` ignored, as nohup
// starts a program with SIGHUP ignored.
pid_t startInstance(const std::string& id, const std::filesystem::path& report,
                    const QuitSignal* ignored = nullptr) {
  std::vector<std::string> arguments;
  if (ignored != nullptr)
    arguments = {"/usr/bin/env", std::string("--ignore-signal=") + ignored->name};
  arguments.insert(arguments.end(), {TB_APPLICATION_INSTANCE, id, report.string()});
  std::vector<char*> argv;
  for (std::string& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  pid_t pid = 0;
  if (!defaultQuitSignals(attributes) ||
      posix_spawn(&pid, argv[0], nullptr, &attributes, argv.data(), environ) != 0)
    pid = -1;
  posix_spawnattr_destroy(&attributes);
  return pid;
}

// Long enough for an instance to start and answer on a loaded machine, under the sanitizers too.
constexpr std::chrono::seconds instanceLimit{60};

bool waitForReport(const std::filesystem::path& path, const std::string& text) {
  auto until = std::chrono::steady_clock::now() + instanceLimit;
  while (readFile(path).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(ApplicationInstances, SecondLaunchReopensTheFirstAndSigtermPassesTheGate) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
    GTEST_SKIP() << "no session bus";
  char folderTemplate[] = "/tmp/tb-instances-XXXXXX";
  ASSERT_NE(mkdtemp(folderTemplate), nullptr);
  const std::filesystem::path folder = folderTemplate;
  const std::string id = "com.tallowbrook.Test.i" + randomRequestIdentifier();
  const auto first = folder / "first";
  const auto second = folder / "second";

  pid_t firstPid = startInstance(id, first);
  ASSERT_GT(firstPid, 0);
  const bool begun = waitForReport(first, "begin\n");
  pid_t secondPid = begun ? startInstance(id, second) : -1;
  std::optional<int> secondStatus;
  if (secondPid > 0)
    secondStatus = waitForExit(secondPid, instanceLimit);
  const bool reopened = waitForReport(first, "present\n");
  kill(firstPid, SIGTERM);
  const bool closing = waitForReport(first, "requestClose\n");
  std::optional<int> firstStatus = waitForExit(firstPid, instanceLimit);
  if (!firstStatus) {
    kill(firstPid, SIGKILL);
    waitForExit(firstPid, std::chrono::seconds(5));
  }

  EXPECT_TRUE(begun);
  EXPECT_EQ(secondStatus, 0) << "the second launch did not hand over and end";
  EXPECT_EQ(readFile(second), "ended\n") << "the second launch ran a program of its own";
  EXPECT_TRUE(reopened);
  EXPECT_TRUE(closing);
  EXPECT_EQ(firstStatus, 0);
  // The signal reached the gate, which asked the bootstrap to close; the program ended only
  // once its work had finished.
  EXPECT_EQ(readFile(first), "begin\npresent\nrequestClose\nwork finished\nended\n");
  std::filesystem::remove_all(folder);
}

// Sends the instance `signal` and waits for its end; its exit status, or none when it did not end
// in time (it is then killed and reaped).
std::optional<int> signalAndWait(pid_t pid, int signal) {
  kill(pid, signal);
  std::optional<int> status = waitForExit(pid, std::chrono::seconds(20));
  if (!status) {
    kill(pid, SIGKILL);
    waitForExit(pid, std::chrono::seconds(5));
  }
  return status;
}

// Each quit signal is a request to terminate through the gate, as the Quit item is: the
// bootstrap is asked to close, and the program ends, with status 0, only once its work has.
TEST(ApplicationInstances, EachQuitSignalPassesTheGate) {
  char folderTemplate[] = "/tmp/tb-signals-XXXXXX";
  ASSERT_NE(mkdtemp(folderTemplate), nullptr);
  const std::filesystem::path folder = folderTemplate;
  for (const QuitSignal& each : quitSignals) {
    SCOPED_TRACE(each.name);
    const auto report = folder / each.name;
    const pid_t pid = startInstance("com.tallowbrook.Test.s" + randomRequestIdentifier(), report);
    ASSERT_GT(pid, 0);
    const bool begun = waitForReport(report, "begin\n");
    const std::optional<int> status = signalAndWait(pid, each.number);
    EXPECT_TRUE(begun);
    EXPECT_EQ(status, 0) << "the signal ended the program past its gate";
    EXPECT_EQ(readFile(report), "begin\nrequestClose\nwork finished\nended\n");
  }
  std::filesystem::remove_all(folder);
}

// A quit signal the program was started with ignored was ignored on purpose (nohup's SIGHUP): it
// stays ignored, and the others still pass the gate.
TEST(ApplicationInstances, AQuitSignalIgnoredAtTheStartStaysIgnored) {
  char folderTemplate[] = "/tmp/tb-ignored-XXXXXX";
  ASSERT_NE(mkdtemp(folderTemplate), nullptr);
  const std::filesystem::path folder = folderTemplate;
  for (const QuitSignal& ignored : quitSignals) {
    SCOPED_TRACE(ignored.name);
    const auto report = folder / ignored.name;
    const pid_t pid =
        startInstance("com.tallowbrook.Test.g" + randomRequestIdentifier(), report, &ignored);
    ASSERT_GT(pid, 0);
    const bool begun = waitForReport(report, "begin\n");
    // Taken signals show as caught, not ignored, once the instance has begun.
    for (const QuitSignal& each : quitSignals)
      EXPECT_EQ(processIgnores(pid, each.number), std::optional(&each == &ignored)) << each.name;
    const QuitSignal& other = quitSignals[&ignored == &quitSignals[0] ? 1 : 0];
    const std::optional<int> status = signalAndWait(pid, other.number);
    EXPECT_TRUE(begun);
    EXPECT_EQ(status, 0) << other.name << " ended the program past its gate";
    EXPECT_EQ(readFile(report), "begin\nrequestClose\nwork finished\nended\n");
  }
  std::filesystem::remove_all(folder);
}

} // namespace
} // namespace tb
