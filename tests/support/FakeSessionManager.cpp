#include "support/FakeSessionManager.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <gio/gio.h>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace tb {
namespace {

// Signals to clients are emitted on this interface at each client's own object path.
constexpr const char* clientInterface = "org.gnome.SessionManager.ClientPrivate";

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

} // namespace

// The tables after the mutex are written by the handlers and read by the test's methods, always
// under that mutex; changed is signalled after recorded calls, finished jobs and startup.
struct FakeSessionManager::Service {
  // sender is the caller's unique connection name, which ties a line to an application only once
  // that connection has registered.
  struct Call {
    std::string sender;
    std::string line;
  };
  struct Client {
    std::string application;
    std::string path;
  };
  struct Inhibit {
    std::string sender;
    Inhibition inhibition;
  };

  // Only method calls are handled, and the manager object and every client object share this
  // table, so called sees all of them.
  static const GDBusInterfaceVTable& vtable() {
    static const GDBusInterfaceVTable table{&Service::called, nullptr, nullptr, {}};
    return table;
  }
  void serve(const std::string& address);
  static void called(GDBusConnection* connection, const gchar* sender, const gchar* path,
                     const gchar* interface, const gchar* method, GVariant* parameters,
                     GDBusMethodInvocation* invocation, gpointer data);

  // Notifies after releasing the lock, so a woken waiter can take the mutex at once.
  void record(const std::string& sender, std::string line) {
    {
      std::lock_guard lock(mutex);
      calls.push_back({sender, std::move(line)});
    }
    changed.notify_all();
  }
  // The calls made on the connection of the client that registered as `application`; under the
  // mutex.
  std::vector<std::string> callsOf(const std::string& application) const {
    // Lines are grouped per registered connection, in map order of their unique names, then in
    // call order; calls a connection made before registering are included, since only the sender
    // is matched.
    std::vector<std::string> lines;
    for (const auto& [sender, client] : clients)
      if (client.application == application)
        for (const Call& call : calls)
          if (call.sender == sender)
            lines.push_back(call.line);
    return lines;
  }
  // Runs `task` on the service's thread and returns once it has run.
  void onService(std::function<void()> task);
  // Sends the cookie of each held Inhibit call; on the service's thread.
  void answerHeld();

  std::thread thread;
  GDBusConnection* connection = nullptr;
  GMainLoop* loop = nullptr;
  // Touched only on the service's thread.
  GDBusInterfaceInfo* clientInterfaceInfo = nullptr;
  // Registration ids of the manager object and each client object; a 0 from a failed registration
  // is skipped at shutdown.
  std::vector<guint> objects;
  // Numbers client paths Client1, Client2 and so on; clear does not reset it, so a path is never
  // reused.
  unsigned registered = 0;
  guint cookies = 0;
  // Inhibit calls not answered yet, with their cookies.
  std::vector<std::pair<GDBusMethodInvocation*, guint>> held;
  GMainContext* context = nullptr;

  mutable std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  std::string failure;
  std::vector<Call> calls;
  // By the unique name of their connection.
  std::map<std::string, Client> clients;
  std::vector<Inhibit> inhibits;
  // When set, Inhibit calls that arrive afterwards stay unanswered until answerHeldInhibit.
  bool holding = false;
};

void FakeSessionManager::Service::onService(std::function<void()> task) {
  // The job lives on this stack frame, and the wait below keeps the frame alive until the service
  // thread has set done. A loop must be running on context for the job to run, which
  // answerHeldInhibit checks first.
  struct Job {
    Service* service;
    std::function<void()> task;
    bool done = false;
  } job{this, std::move(task)};
  g_main_context_invoke(
      context,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        job->task();
        {
          // done is set under the mutex the waiter checks, so the wakeup cannot be missed.
          std::lock_guard lock(job->service->mutex);
          job->done = true;
        }
        job->service->changed.notify_all();
        return G_SOURCE_REMOVE;
      },
      &job);
  std::unique_lock lock(mutex);
  changed.wait(lock, [&job] { return job.done; });
}

void FakeSessionManager::Service::answerHeld() {
  // held is emptied first, so each invocation is answered once; the matching inhibitions are
  // marked answered before their cookie goes back to the caller.
  for (auto [invocation, cookie] : std::exchange(held, {})) {
    {
      std::lock_guard lock(mutex);
      for (Inhibit& inhibit : inhibits)
        if (inhibit.inhibition.cookie == cookie)
          inhibit.inhibition.answered = true;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", cookie));
  }
  changed.notify_all();
}

FakeSessionManager::FakeSessionManager(const std::string& busAddress)
    : service_(std::make_unique<Service>()) {
  // service_ owns the Service, so the raw pointer the thread uses stays valid until the destructor
  // joins.
  service_->thread =
      std::thread([service = service_.get(), busAddress] { service->serve(busAddress); });
  std::unique_lock lock(service_->mutex);
  // serve sets started whether it succeeded or failed, so failure() is settled once the
  // constructor returns.
  service_->changed.wait(lock, [this] { return service_->started; });
}

FakeSessionManager::~FakeSessionManager() {
  // loop is non-null only after a successful start; otherwise serve is already cleaning up and
  // join just waits for it.
  if (service_->loop != nullptr)
    g_main_loop_quit(service_->loop);
  service_->thread.join();
}

std::string FakeSessionManager::failure() const {
  std::lock_guard lock(service_->mutex);
  return service_->failure;
}

std::string FakeSessionManager::clientPath(const std::string& application) const {
  std::lock_guard lock(service_->mutex);
  // The first connection registered under this application gives the path. With none the result is
  // empty, which send refuses because it is not an object path.
  for (const auto& [sender, client] : service_->clients)
    if (client.application == application)
      return client.path;
  return {};
}

bool FakeSessionManager::send(const std::string& signal, const std::string& path) {
  // Refuses when the service never started or the path is not a valid object path, rather than
  // handing it to GDBus.
  if (service_->loop == nullptr || !g_variant_is_object_path(path.c_str()))
    return false;
  // QueryEndSession and EndSession carry a flags argument, sent as 0; every other signal name goes
  // without arguments.
  GVariant* parameters =
      signal == "QueryEndSession" || signal == "EndSession" ? g_variant_new("(u)", 0u) : nullptr;
  // A null destination broadcasts the signal; true means only that it was emitted, not that a
  // client received it.
  return g_dbus_connection_emit_signal(service_->connection, nullptr, path.c_str(), clientInterface,
                                       signal.c_str(), parameters, nullptr);
}

std::vector<std::string> FakeSessionManager::calls(const std::string& application) const {
  std::lock_guard lock(service_->mutex);
  return service_->callsOf(application);
}

bool FakeSessionManager::waitFor(const std::string& application, const std::string& start,
                                 std::chrono::milliseconds limit) {
  std::unique_lock lock(service_->mutex);
  // The predicate is tested first, so a line already recorded returns true at once, and earlier
  // calls count until clear. For example, a start of "Inhibit" matches "Inhibit 4 saving". False
  // means the limit passed with no match.
  return service_->changed.wait_for(lock, limit, [&] {
    return std::ranges::any_of(service_->callsOf(application),
                               [&](const std::string& line) { return line.starts_with(start); });
  });
}

void FakeSessionManager::clear() {
  // Held invocations, path numbers and cookies are kept; a client must register again before its
  // later calls are attributed to it.
  std::lock_guard lock(service_->mutex);
  service_->calls.clear();
  service_->clients.clear();
  service_->inhibits.clear();
}

std::vector<FakeSessionManager::Inhibition>
FakeSessionManager::inhibitions(const std::string& application) const {
  std::lock_guard lock(service_->mutex);
  std::vector<Inhibition> found;
  // Inhibitions are tied to the application through the connection that registered it, as callsOf
  // does.
  for (const auto& [sender, client] : service_->clients)
    if (client.application == application)
      for (const Service::Inhibit& inhibit : service_->inhibits)
        if (inhibit.sender == sender)
          found.push_back(inhibit.inhibition);
  return found;
}

void FakeSessionManager::holdInhibit(bool hold) {
  std::lock_guard lock(service_->mutex);
  // Affects only Inhibit calls that arrive afterwards; turning it off does not answer calls
  // already held.
  service_->holding = hold;
}

void FakeSessionManager::answerHeldInhibit() {
  // held and its invocations belong to the service thread, so they are answered there, and this
  // call blocks until that is done.
  if (service_->loop != nullptr)
    service_->onService([service = service_.get()] { service->answerHeld(); });
}

void FakeSessionManager::Service::serve(const std::string& address) {
  // The new context is made thread-default before connecting, so the connection dispatches its
  // incoming calls on this thread.
  context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GError* error = nullptr;
  // Interface 0 is served at the manager path and interface 1 at each client path, so the node
  // must outlive every client registration; it is freed only after they are unregistered.
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(sessionInterfaces, &error);
  // Connects as a message-bus client to the given address, not to the default session bus.
  if (node != nullptr)
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  if (connection != nullptr) {
    clientInterfaceInfo = node->interfaces[1];
    objects.push_back(g_dbus_connection_register_object(connection, "/org/gnome/SessionManager",
                                                        node->interfaces[0], &vtable(), this,
                                                        nullptr, &error));
  }
  GVariant* owned = nullptr;
  // Each step runs only if the earlier ones left no error, and the first error message becomes the
  // failure.
  if (error == nullptr)
    // 4: do not queue for the name.
    owned = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.gnome.SessionManager", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  std::string why;
  if (error != nullptr) {
    why = error->message;
    g_clear_error(&error);
  } else {
    guint reply = 0;
    g_variant_get(owned, "(u)", &reply);
    g_variant_unref(owned);
    // 1: the primary owner.
    if (reply != 1)
      why = "org.gnome.SessionManager is owned by another";
  }
  // The loop is made only when every step succeeded; a null loop tells send, answerHeldInhibit and
  // the destructor that there is nothing to talk to.
  GMainLoop* running = why.empty() ? g_main_loop_new(context, FALSE) : nullptr;
  {
    std::lock_guard lock(mutex);
    loop = running;
    failure = why;
    started = true;
  }
  changed.notify_all();
  if (running != nullptr) {
    g_main_loop_run(running);
    g_main_loop_unref(running);
  }
  // Calls still held are not left without an answer.
  for (const auto& [invocation, cookie] : std::exchange(held, {}))
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                               "the session manager ended");
  // Objects are unregistered before the connection closes and before the node holding their
  // interface info is freed.
  for (guint object : objects)
    if (object != 0)
      g_dbus_connection_unregister_object(connection, object);
  if (connection != nullptr) {
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
  if (node != nullptr)
    g_dbus_node_info_unref(node);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

void FakeSessionManager::Service::called(GDBusConnection* connection, const gchar* sender,
                                         const gchar*, const gchar*, const gchar* method,
                                         GVariant* parameters, GDBusMethodInvocation* invocation,
                                         gpointer data) {
  // Runs on the service thread for both the manager object and every client object; each call
  // becomes a line of the method name and its arguments, recorded under the caller's unique name.
  auto* self = static_cast<Service*>(data);
  const std::string name = method;
  std::string line = name;
  GVariant* reply = nullptr;
  if (name == "RegisterClient") {
    const char* application = nullptr;
    const char* startup = nullptr;
    // The startup id is read but not recorded; the line is "RegisterClient <application>".
    g_variant_get(parameters, "(&s&s)", &application, &startup);
    line += std::string(" ") + application;
    // The nth registration gets /org/gnome/SessionManager/Client<n>; a connection that registers
    // again replaces its entry and gets a new path.
    const std::string path =
        "/org/gnome/SessionManager/Client" + std::to_string(++self->registered);
    self->objects.push_back(g_dbus_connection_register_object(
        connection, path.c_str(), self->clientInterfaceInfo, &vtable(), self, nullptr, nullptr));
    {
      std::lock_guard lock(self->mutex);
      self->clients[sender] = {application, path};
    }
    reply = g_variant_new("(o)", path.c_str());
  } else if (name == "Inhibit") {
    const char* application = nullptr;
    guint window = 0;
    const char* reason = nullptr;
    guint flags = 0;
    // Recorded as "Inhibit <flags> <reason>"; the window id goes only into the inhibition. Cookies
    // count up from 1, so the third Inhibit gets 3.
    g_variant_get(parameters, "(&su&su)", &application, &window, &reason, &flags);
    line += " " + std::to_string(flags) + " " + reason;
    const guint cookie = ++self->cookies;
    bool hold = false;
    {
      std::lock_guard lock(self->mutex);
      hold = self->holding;
      // The inhibition starts answered unless this call is held, and not released.
      self->inhibits.push_back(
          {sender, {application, window, reason, flags, cookie, !hold, false}});
    }
    // A held call is recorded now and answered later by answerHeld, or with an error when the
    // service ends; returning here skips the reply below.
    if (hold) {
      self->held.emplace_back(invocation, cookie);
      self->record(sender, line);
      return;
    }
    reply = g_variant_new("(u)", cookie);
  } else if (name == "Uninhibit") {
    guint cookie = 0;
    g_variant_get(parameters, "(u)", &cookie);
    line += " " + std::to_string(cookie);
    // This lock lasts only to the end of the branch, so it is released before record takes the
    // mutex again. An unknown cookie marks nothing but still gets a reply.
    std::lock_guard lock(self->mutex);
    for (Inhibit& inhibit : self->inhibits)
      if (inhibit.inhibition.cookie == cookie)
        inhibit.inhibition.released = true;
  } else if (name == "IsInhibited") {
    // Always reports not inhibited, and is the one method never recorded.
    reply = g_variant_new("(b)", FALSE);
  } else if (name == "EndSessionResponse") {
    gboolean ok = FALSE;
    const char* reason = nullptr;
    g_variant_get(parameters, "(b&s)", &ok, &reason);
    // For example, (false, "busy") gives "EndSessionResponse refused busy", and an empty reason
    // adds no trailing space.
    line += std::string(ok ? " ok" : " refused") + (*reason != '\0' ? " " : "") + reason;
  }
  // UnregisterClient and other methods without a result reach here with a null reply, which
  // returns an empty result. UnregisterClient leaves the client's entry in place, so its calls
  // stay attributed.
  g_dbus_method_invocation_return_value(invocation, reply);
  if (name != "IsInhibited")
    self->record(sender, line);
}

} // namespace tb
