// The program's quit requests that come from outside it, on the real program: the desktop
// session's end, told by a session manager on the program's bus, and a quit signal that comes
// while the program is still starting. Each passes the termination gate: the program ends with
// status 0, only once everything it started has ended.
#include "program/ProgramFixture.h"
#include "support/QuitSignals.h"

#include <algorithm>
#include <condition_variable>
#include <gio/gio.h>
#include <mutex>
#include <sys/un.h>

namespace tb {
namespace {

using namespace std::chrono_literals;

constexpr const char* clientInterface = "org.gnome.SessionManager.ClientPrivate";
constexpr const char* clientPath = "/org/gnome/SessionManager/Client1";

// The part of gnome-session's interfaces that a client uses.
constexpr const char* sessionInterfaces = R"(<node>
  <interface name="org.gnome.SessionManager">
    <method name="RegisterClient">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="UnregisterClient"><arg type="o" direction="in"/></method>
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="u" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="Uninhibit"><arg type="u" direction="in"/></method>
    <method name="IsInhibited"><arg type="u" direction="in"/><arg type="b" direction="out"/></method>
  </interface>
  <interface name="org.gnome.SessionManager.ClientPrivate">
    <method name="EndSessionResponse">
      <arg type="b" direction="in"/><arg type="s" direction="in"/>
    </method>
    <signal name="Stop"/>
    <signal name="QueryEndSession"><arg type="u"/></signal>
    <signal name="EndSession"><arg type="u"/></signal>
    <signal name="CancelEndSession"/>
  </interface>
</node>)";

// A session manager on the test's bus, speaking to its clients as gnome-session does: it owns
// org.gnome.SessionManager, registers every client at one path, takes inhibitors, records each
// call made to it as a line, and sends the client's signals when the test asks. It serves on a
// thread of its own.
class FakeSessionManager {
public:
  explicit FakeSessionManager(const std::string& address) {
    thread_ = std::thread([this, address] { serve(address); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return started_; });
  }

  ~FakeSessionManager() {
    if (loop_ != nullptr)
      g_main_loop_quit(loop_);
    thread_.join();
  }

  FakeSessionManager(const FakeSessionManager&) = delete;
  FakeSessionManager& operator=(const FakeSessionManager&) = delete;

  // Empty once it owns the name; otherwise why it does not.
  std::string failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }

  // One of the client interface's signals, to whoever listens on the client's path.
  void send(const char* signal, GVariant* parameters) {
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(connection_, nullptr, clientPath, clientInterface, signal,
                                       parameters, &error)) {
      ADD_FAILURE() << "the session manager could not send " << signal << ": " << error->message;
      g_error_free(error);
    }
  }

  // Whether a call recorded as a line that begins with `start` has come within `limit`.
  bool waitFor(const std::string& start, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return std::ranges::any_of(calls_,
                                 [&](const std::string& line) { return line.starts_with(start); });
    });
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

private:
  void serve(const std::string& address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    std::string failure;
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(sessionInterfaces, &error);
    if (node != nullptr)
      connection_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
    std::vector<guint> objects;
    if (connection_ != nullptr) {
      static const GDBusInterfaceVTable vtable{&FakeSessionManager::called, nullptr, nullptr, {}};
      objects.push_back(g_dbus_connection_register_object(connection_, "/org/gnome/SessionManager",
                                                          node->interfaces[0], &vtable, this,
                                                          nullptr, &error));
      if (objects.back() != 0)
        objects.push_back(g_dbus_connection_register_object(
            connection_, clientPath, node->interfaces[1], &vtable, this, nullptr, &error));
    }
    GVariant* owned = nullptr;
    if (error == nullptr)
      owned = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.gnome.SessionManager", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (error != nullptr) {
      failure = error->message;
      g_clear_error(&error);
    } else {
      guint reply = 0;
      g_variant_get(owned, "(u)", &reply);
      g_variant_unref(owned);
      // 1: the primary owner.
      if (reply != 1)
        failure = "org.gnome.SessionManager is owned by another";
    }
    if (failure.empty())
      loop_ = g_main_loop_new(context, FALSE);
    {
      std::lock_guard lock(mutex_);
      failure_ = failure;
      started_ = true;
    }
    changed_.notify_all();
    if (loop_ != nullptr) {
      g_main_loop_run(loop_);
      g_main_loop_unref(loop_);
    }
    for (guint object : objects)
      if (object != 0)
        g_dbus_connection_unregister_object(connection_, object);
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    if (node != nullptr)
      g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void called(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer data) {
    auto* self = static_cast<FakeSessionManager*>(data);
    const std::string name = method;
    std::string line = name;
    GVariant* reply = nullptr;
    if (name == "RegisterClient") {
      const char* application = nullptr;
      const char* startup = nullptr;
      g_variant_get(parameters, "(&s&s)", &application, &startup);
      line += std::string(" ") + application;
      reply = g_variant_new("(o)", clientPath);
    } else if (name == "Inhibit") {
      const char* application = nullptr;
      guint window = 0;
      const char* reason = nullptr;
      guint flags = 0;
      g_variant_get(parameters, "(&su&su)", &application, &window, &reason, &flags);
      line += " " + std::to_string(flags) + " " + reason;
      reply = g_variant_new("(u)", ++self->cookies_);
    } else if (name == "IsInhibited") {
      reply = g_variant_new("(b)", FALSE);
    } else if (name == "EndSessionResponse") {
      gboolean ok = FALSE;
      const char* reason = nullptr;
      g_variant_get(parameters, "(b&s)", &ok, &reason);
      line += std::string(ok ? " ok" : " refused") + (*reason != '\0' ? " " : "") + reason;
    }
    g_dbus_method_invocation_return_value(invocation, reply);
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(line);
    }
    self->changed_.notify_all();
  }

  std::thread thread_;
  GDBusConnection* connection_ = nullptr;
  GMainLoop* loop_ = nullptr;
  guint cookies_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  std::string failure_;
  std::vector<std::string> calls_;
};

// The demo's scripts in `folder`, with a server that takes 3 s to close its library: once
// interrupted, the demo's own entry ends as always, but holds the library 3 s longer and then
// writes "closed" to `closed` before the process ends.
bool makeSlowlyClosingScripts(const std::filesystem::path& folder, const std::string& closed) {
  const std::string entry = "library_application_entry.py";
  std::error_code error;
  for (const auto& file : std::filesystem::directory_iterator(TB_DEMO_SCRIPTS, error)) {
    const std::string name = file.path().filename();
    if (name != entry && name != "__pycache__" && !error)
      std::filesystem::create_symlink(file.path(), folder / name, error);
  }
  if (!error)
    std::filesystem::create_symlink(std::filesystem::path(TB_DEMO_SCRIPTS) / entry,
                                    folder / "demo_application_entry.py", error);
  std::string script = R"(import os, runpy, time
end = os._exit
def close_slowly(status):
    if status == 0:
        time.sleep(3)
        with open(CLOSED, "a") as note:
            note.write("closed\n")
    end(status)
os._exit = close_slowly
try:
    runpy.run_path(os.path.join(os.path.dirname(__file__), "demo_application_entry.py"),
                   run_name="__main__")
except SystemExit as ending:
    if ending.code in (None, 0):
        close_slowly(0)
    raise
)";
  script.replace(script.find("CLOSED"), 6, nlohmann::json(closed).dump());
  return !error && writeFile((folder / entry).string(), script);
}

// The desktop session ends while the dashboard shows and its server takes 3 s to close the
// library: the manager's stop, or its query and then its end, is one request to terminate through
// the gate. The query is answered with the gate's refusal and its reason while the server runs,
// and the program closes behind its closing window and ends only after the server has.
TEST_F(Program, TheSessionsEndPassesTheGateAndWaitsForTheServersEnd) {
  TemporaryFolder scripts{"tb-slow-scripts"};
  const std::string closed = home / "server-closed";
  ASSERT_TRUE(makeSlowlyClosingScripts(scripts.path(), closed));
  std::filesystem::remove_all(bundle.app());
  if (auto failure = ProgramBundle::assemble(bundle, scripts.path()))
    FAIL() << *failure;
  FakeSessionManager manager(bus.address());
  ASSERT_EQ(manager.failure(), "");
  createLibrary();
  const std::string reason = ReleaseBuildConfiguration::setupCopy().at("closing_delayed");

  struct Case {
    const char* name;
    bool query;
  };
  for (const Case& each : {Case{"the session manager stops the program", false},
                           Case{"the session manager asks, then ends the session", true}}) {
    SCOPED_TRACE(each.name);
    manager.clear();
    std::filesystem::remove(closed);
    start();
    auto dashboard = waitWindow(dashboardWidth, 90s);
    ASSERT_TRUE(dashboard) << diagnostics();
    ASSERT_TRUE(manager.waitFor("RegisterClient com.tallowbrook.Tallowbrook", 30s))
        << "the program did not register with the session manager" << diagnostics();
    // While owned work runs, the session is asked not to end (1: a log-out).
    EXPECT_TRUE(manager.waitFor("Inhibit 1 " + reason, 30s)) << joined(manager.calls());
    screen.mappedWidths();

    if (each.query) {
      manager.send("QueryEndSession", g_variant_new("(u)", 0u));
      EXPECT_TRUE(manager.waitFor("EndSessionResponse refused " + reason, 30s))
          << "the query was not answered with the gate's refusal:\n"
          << joined(manager.calls());
      manager.send("EndSession", g_variant_new("(u)", 0u));
    } else {
      manager.send("Stop", nullptr);
    }
    expectCleanEnd();
    EXPECT_EQ(readFile(closed), "closed\n") << "the program ended before its server";
    EXPECT_EQ(std::ranges::count(screen.mappedWidths(), closingWidth), 1)
        << "the closing window was not shown";
    EXPECT_TRUE(manager.waitFor("UnregisterClient", 30s)) << joined(manager.calls());
    if (HasFatalFailure())
      return;
  }
}

// A session bus that takes connections and never answers them: a program that reaches for it
// waits there, before its application has started, until the test lets it go.
class StalledBus {
public:
  StalledBus() {
    const std::string path = folder_ / "bus";
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
      return;
    path.copy(address.sun_path, path.size());
    if (bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
        listen(listener_, 8) == 0)
      address_ = "unix:path=" + path;
  }

  ~StalledBus() { release(); }
  StalledBus(const StalledBus&) = delete;
  StalledBus& operator=(const StalledBus&) = delete;

  // Empty when it could not listen.
  const std::string& address() const { return address_; }

  // Whether a connection has come within `limit`.
  bool waitForConnection(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (connection >= 0) {
        connections_.push_back(connection);
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Closes every connection and stops listening: the program then goes on without a bus.
  void release() {
    for (int connection : std::exchange(connections_, {}))
      close(connection);
    if (listener_ >= 0)
      close(std::exchange(listener_, -1));
  }

private:
  TemporaryFolder folder_{"tb-stalled-bus"};
  int listener_ = -1;
  std::string address_;
  std::vector<int> connections_;
};

// A quit signal while the program starts, before its application has started (it waits for its
// session bus): the signal neither kills the program nor is lost. The program goes on, and the
// gate ends it with status 0 once the work it began has ended.
TEST_F(Program, AQuitSignalBeforeTheApplicationHasStartedEndsItCleanly) {
  for (const QuitSignal& each : quitSignals) {
    SCOPED_TRACE(each.name);
    StalledBus stalled;
    ASSERT_FALSE(stalled.address().empty());
    program =
        std::make_unique<ProgramProcess>(bundle, home.path().string(), stalled.address(), log());
    ASSERT_GT(program->pid(), 0);
    ASSERT_TRUE(stalled.waitForConnection(60s))
        << "the program did not reach for its bus" << diagnostics();
    // Its application starts only once the bus has answered.
    kill(program->pid(), each.number);
    stalled.release();
    expectCleanEnd();
    // The quit was taken at once: the start went no further.
    const auto shown = screen.mappedWidths();
    EXPECT_EQ(std::ranges::count(shown, setupWidth), 0);
    EXPECT_EQ(std::ranges::count(shown, dashboardWidth), 0);
    if (HasFatalFailure())
      return;
  }
}

} // namespace
} // namespace tb
