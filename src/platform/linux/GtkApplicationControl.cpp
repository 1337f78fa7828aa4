#include "platform/linux/GtkApplicationControl.h"

#include "platform/MainThread.h"
#include "platform/linux/GtkWindowHiding.h"

#include <csignal>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <pthread.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tb {
namespace {

std::vector<GtkEditPerformer>& editPerformers() {
  static std::vector<GtkEditPerformer> performers;
  return performers;
}

bool isEdit(StandardAction action) {
  return action != StandardAction::hide;
}

std::string actionName(const MenuItem& item) {
  if (item.kind == MenuItem::Kind::delegateAction)
    return "menu-" + item.action;
  switch (item.standard) {
  case StandardAction::hide:
    return "hide";
  case StandardAction::undo:
    return "edit-undo";
  case StandardAction::redo:
    return "edit-redo";
  case StandardAction::cut:
    return "edit-cut";
  case StandardAction::copy:
    return "edit-copy";
  case StandardAction::paste:
    return "edit-paste";
  case StandardAction::selectAll:
    return "edit-select-all";
  }
  return {};
}

std::string accelerator(KeyEquivalent key) {
  std::string text = "<Primary>";
  if (key.shift)
    text += "<Shift>";
  text += key.key;
  return text;
}

// Menu titles are plain text; GTK reads an underscore as a mnemonic mark.
std::string menuLabel(const std::string& title) {
  std::string label;
  for (char c : title) {
    if (c == '_')
      label += '_';
    label += c;
  }
  return label;
}

std::string runningProgramName() {
  std::string path(256, '\0');
  for (;;) {
    ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0)
      return g_get_prgname() != nullptr ? g_get_prgname() : "";
    if (static_cast<std::size_t>(length) < path.size()) {
      path.resize(static_cast<std::size_t>(length));
      break;
    }
    // The name may have been cut at the buffer's end; try again with room to spare.
    path.resize(path.size() * 2);
  }
  return path.substr(path.rfind('/') + 1);
}

// The application with the activation token of a Wayland launcher passed on. A launch's token
// lets the compositor give the focus to the window that the launch brings forward; GTK 3 forwards
// only DESKTOP_STARTUP_ID, X11's startup id, from a second launch to the running program, not the
// token that a Wayland launcher hands over in XDG_ACTIVATION_TOKEN. The second launch adds it to
// its activation's platform data under the name later GTKs read, and the running program gives it
// to the display before the activation is handled, where presenting a window uses it.
struct TokenApplication {
  GtkApplication parent;
};
struct TokenApplicationClass {
  GtkApplicationClass parent;
};
G_DEFINE_TYPE(TokenApplication, token_application, GTK_TYPE_APPLICATION)

constexpr const char* activationTokenKey = "activation-token";

void token_application_init(TokenApplication*) {}

void addActivationToken(GApplication* application, GVariantBuilder* data) {
  G_APPLICATION_CLASS(token_application_parent_class)->add_platform_data(application, data);
  const char* token = g_getenv("XDG_ACTIVATION_TOKEN");
  if (token != nullptr && *token != '\0' && g_utf8_validate(token, -1, nullptr))
    g_variant_builder_add(data, "{sv}", activationTokenKey, g_variant_new_string(token));
}

void takeActivationToken(GApplication* application, GVariant* data) {
  // GTK's own part sets the display's startup id from DESKTOP_STARTUP_ID's, or clears it.
  G_APPLICATION_CLASS(token_application_parent_class)->before_emit(application, data);
#ifdef GDK_WINDOWING_WAYLAND
  const char* token = nullptr;
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && GDK_IS_WAYLAND_DISPLAY(display) &&
      g_variant_lookup(data, activationTokenKey, "&s", &token))
    gdk_wayland_display_set_startup_notification_id(display, token);
#endif
}

void token_application_class_init(TokenApplicationClass* type) {
  GApplicationClass* application = G_APPLICATION_CLASS(type);
  application->add_platform_data = addActivationToken;
  application->before_emit = takeActivationToken;
}

class GtkApplicationControl;

// The application that the termination signals ask, and whether one came before any existed.
GtkApplicationControl* signalledApplication = nullptr;
bool signalBeforeApplication = false;

// The desktop session's manager, and the interface on which it speaks to one registered client.
constexpr const char* sessionManagerName = "org.gnome.SessionManager";
constexpr const char* sessionManagerPath = "/org/gnome/SessionManager";
constexpr const char* sessionClientInterface = "org.gnome.SessionManager.ClientPrivate";

// One Inhibit call on its way: it may outlive the application, which then takes nothing from it.
struct InhibitCall {
  GtkApplicationControl* control;
  GCancellable* cancellable;
};

// One menu action: what it does and whom it tells.
struct ActionBinding {
  GtkApplicationControl* control;
  MenuItem item;
  std::size_t menu;
  GSimpleAction* action;
};

// The submenu-shown action of one menu: GTK changes its state as the menu opens and closes.
struct SubmenuBinding {
  GtkApplicationControl* control;
  std::size_t menu;
};

class GtkApplicationControl final : public Application {
public:
  explicit GtkApplicationControl(const GtkApplicationOptions& options);
  ~GtkApplicationControl() override;

  void setDelegate(std::weak_ptr<ApplicationDelegate> delegate) override {
    delegate_ = std::move(delegate);
  }
  void setMainMenu(MainMenu menu) override;
  std::string processName() const override { return processName_; }
  void terminate() override;
  void setSessionEndInhibited(bool inhibited, const std::string& reason) override;
  void run() override;

  GtkApplication* application() const { return application_; }

private:
  static void startup(GApplication* application, gpointer self);
  static void activate(GApplication* application, gpointer self);
  static void sessionRegistered(GObject* bus, GAsyncResult* result, gpointer self);
  static void inhibitAnswered(GObject* bus, GAsyncResult* result, gpointer call);
  static void sessionSignal(GDBusConnection* bus, const gchar* sender, const gchar* path,
                            const gchar* interface, const gchar* signal, GVariant* parameters,
                            gpointer self);
  static gboolean windowRealized(GSignalInvocationHint* hint, guint count, const GValue* values,
                                 gpointer self);
  static void actionActivated(GSimpleAction* action, GVariant* parameter, gpointer binding);
  static void submenuStateChanged(GSimpleAction* action, GVariant* value, gpointer binding);

  void installMenu();
  void removeMenuActions();
  void validateMenu(std::size_t menu, bool shown);
  void perform(const MenuItem& item);
  void hideWindows();
  void forwardEdit(StandardAction action);
  // Asks the gate; answers whether the run has ended.
  bool askGate();
  void endRun();
  void registerSessionClient();
  void answerSessionEnd(bool ending);
  // Asks for the inhibitor or releases it, as wanted now.
  void updateInhibitor();

  GtkApplication* application_;
  std::string processName_;
  std::weak_ptr<ApplicationDelegate> delegate_;
  MainMenu menu_;
  bool started_ = false;
  bool launched_ = false;
  bool ended_ = false;
  guint realizeSignal_ = 0;
  gulong realizeHook_ = 0;
  std::vector<GSimpleAction*> actions_;
  std::vector<std::unique_ptr<ActionBinding>> actionBindings_;
  std::vector<std::unique_ptr<SubmenuBinding>> submenuBindings_;

  // The desktop session's client, registered by this application itself (see startup).
  std::string sessionStartupId_;
  std::string sessionEndReason_;
  GDBusConnection* sessionBus_ = nullptr;
  GCancellable* sessionRegistration_ = nullptr;
  guint sessionSignals_ = 0;
  // The manager's unique name on the bus and the client's path there, once registered.
  std::string sessionManager_;
  std::string sessionClient_;
  // The session's end inhibited: whether it is wanted, the call that asks for it while on its
  // way, and the cookie it brought with the manager that gave it.
  bool inhibitWanted_ = false;
  InhibitCall* inhibitCall_ = nullptr;
  guint inhibitCookie_ = 0;
  std::string inhibitor_;
};

GtkApplicationControl::GtkApplicationControl(const GtkApplicationOptions& options)
    : processName_(runningProgramName()) {
  requireMainThread("makeGtkApplication");
  const bool unique = !options.applicationId.empty();
  if (unique && !g_application_id_is_valid(options.applicationId.c_str()))
    stopProgram("makeGtkApplication: not a valid application id");
  application_ = GTK_APPLICATION(
      g_object_new(token_application_get_type(), "application-id",
                   unique ? options.applicationId.c_str() : nullptr, "flags",
                   unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE, nullptr));
  // GTK's own session client answers the manager's query itself and quits the run on its end,
  // past the gate: this application registers its own client instead (registerSessionClient),
  // and asks for its inhibitor itself too (updateInhibitor).
  g_object_set(application_, "register-session", FALSE, nullptr);
  // Read before GTK's startup, which removes it from the environment.
  if (const char* startupId = g_getenv("DESKTOP_AUTOSTART_ID"))
    sessionStartupId_ = startupId;
  g_signal_connect(application_, "startup", G_CALLBACK(&GtkApplicationControl::startup), this);
  g_signal_connect(application_, "activate", G_CALLBACK(&GtkApplicationControl::activate), this);
  signalledApplication = this;
}

GtkApplicationControl::~GtkApplicationControl() {
  if (signalledApplication == this)
    signalledApplication = nullptr;
  if (sessionRegistration_ != nullptr) {
    // Its reply then comes as a cancellation, which touches nothing of this object.
    g_cancellable_cancel(sessionRegistration_);
    g_object_unref(sessionRegistration_);
  }
  if (inhibitCall_ != nullptr) {
    // Its reply, whatever it brings, then finds no application to tell.
    inhibitCall_->control = nullptr;
    g_cancellable_cancel(inhibitCall_->cancellable);
    inhibitCall_ = nullptr;
  }
  inhibitWanted_ = false;
  updateInhibitor();
  if (sessionSignals_ != 0)
    g_dbus_connection_signal_unsubscribe(sessionBus_, sessionSignals_);
  if (sessionBus_ != nullptr)
    g_object_unref(sessionBus_);
  if (realizeHook_ != 0)
    g_signal_remove_emission_hook(realizeSignal_, realizeHook_);
  removeMenuActions();
  g_signal_handlers_disconnect_by_data(application_, this);
  // Windows that outlive this object may still hold the application; nothing of it calls here.
  g_object_unref(application_);
}

void GtkApplicationControl::startup(GApplication*, gpointer data) {
  auto* self = static_cast<GtkApplicationControl*>(data);
  self->started_ = true;
  // Having no window must not end the run; only the gate does.
  g_application_hold(G_APPLICATION(self->application_));
  self->registerSessionClient();
  self->realizeSignal_ = g_signal_lookup("realize", GTK_TYPE_WIDGET);
  self->realizeHook_ = g_signal_add_emission_hook(
      self->realizeSignal_, 0, &GtkApplicationControl::windowRealized, self, nullptr);
  self->installMenu();
}

void GtkApplicationControl::activate(GApplication*, gpointer data) {
  auto* self = static_cast<GtkApplicationControl*>(data);
  auto delegate = self->delegate_.lock();
  if (!delegate || self->ended_)
    return;
  if (!self->launched_) {
    self->launched_ = true;
    delegate->applicationDidFinishLaunching();
  } else {
    // Every window that Hide took away comes back; the delegate then brings its own forward.
    returnHiddenGtkWindows();
    delegate->applicationShouldHandleReopen();
  }
}

// The session manager speaks to its clients as gnome-session does: a registered client is told
// of the session's end on its own object, first as a query that it answers with whether it may
// end, then as the end itself, which it answers too, or as a plain stop. Each of them is one
// request to terminate through the gate, answered with the gate's answer; so the session waits,
// or shows the reason, while owned work runs, and the program ends only when the gate lets it.
void GtkApplicationControl::registerSessionClient() {
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application_));
  if (bus == nullptr)
    return;
  sessionBus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  // Subscribed before the registration, so that nothing sent right after its reply is missed;
  // sessionSignal takes only what the registering manager sends on the client's path.
  sessionSignals_ = g_dbus_connection_signal_subscribe(
      bus, sessionManagerName, sessionClientInterface, nullptr, nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, &GtkApplicationControl::sessionSignal, this, nullptr);
  GDBusMessage* request = g_dbus_message_new_method_call(sessionManagerName, sessionManagerPath,
                                                         sessionManagerName, "RegisterClient");
  // Under its application id, as GTK's own client would register.
  const char* id = g_application_get_application_id(G_APPLICATION(application_));
  g_dbus_message_set_body(
      request, g_variant_new("(ss)", id != nullptr ? id : "", sessionStartupId_.c_str()));
  // No manager is started for it: without one there is no session to end.
  g_dbus_message_set_flags(request, G_DBUS_MESSAGE_FLAGS_NO_AUTO_START);
  sessionRegistration_ = g_cancellable_new();
  g_dbus_connection_send_message_with_reply(bus, request, G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1,
                                            nullptr, sessionRegistration_,
                                            &GtkApplicationControl::sessionRegistered, this);
  g_object_unref(request);
}

void GtkApplicationControl::sessionRegistered(GObject* bus, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GDBusMessage* reply =
      g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply == nullptr) {
    // Cancelled: the application is gone. Otherwise no manager answered: no session to end.
    g_error_free(error);
    return;
  }
  auto* self = static_cast<GtkApplicationControl*>(data);
  g_clear_object(&self->sessionRegistration_);
  GVariant* body = g_dbus_message_get_body(reply);
  const char* sender = g_dbus_message_get_sender(reply);
  if (!g_dbus_message_to_gerror(reply, &error) && sender != nullptr && body != nullptr &&
      g_variant_is_of_type(body, G_VARIANT_TYPE("(o)")) && !self->ended_) {
    const char* path = nullptr;
    g_variant_get(body, "(&o)", &path);
    self->sessionManager_ = sender;
    self->sessionClient_ = path;
  }
  g_clear_error(&error);
  g_object_unref(reply);
}

void GtkApplicationControl::sessionSignal(GDBusConnection*, const gchar* sender, const gchar* path,
                                          const gchar*, const gchar* signal, GVariant*,
                                          gpointer data) {
  auto* self = static_cast<GtkApplicationControl*>(data);
  if (self->sessionClient_.empty() || sender == nullptr || self->sessionManager_ != sender ||
      path == nullptr || self->sessionClient_ != path)
    return;
  const std::string_view name(signal);
  if (name == "QueryEndSession" || name == "EndSession")
    self->answerSessionEnd(self->askGate());
  else if (name == "Stop")
    self->askGate();
  // CancelEndSession changes nothing: a close that the gate began goes on, and the program ends
  // once its owned work has.
}

void GtkApplicationControl::answerSessionEnd(bool ending) {
  g_dbus_connection_call(sessionBus_, sessionManager_.c_str(), sessionClient_.c_str(),
                         sessionClientInterface, "EndSessionResponse",
                         g_variant_new("(bs)", ending, ending ? "" : sessionEndReason_.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
}

// The inhibitor is asked of the manager without waiting for its answer: a manager that takes the
// call and never answers must not hold the program. At most one call is on its way and at most one
// inhibition held; a cookie that comes once the inhibition is no longer wanted is released at once.
// The call goes where the client's registration went: to the manager that answered it, or to the
// session manager's name while no manager has; the cookie is released with the manager that gave
// it.
void GtkApplicationControl::updateInhibitor() {
  const bool wanted = inhibitWanted_ && started_ && !ended_;
  if (!wanted && inhibitCookie_ != 0) {
    g_dbus_connection_call(sessionBus_, inhibitor_.c_str(), sessionManagerPath, sessionManagerName,
                           "Uninhibit", g_variant_new("(u)", inhibitCookie_), nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    inhibitCookie_ = 0;
    inhibitor_.clear();
  }
  if (!wanted || inhibitCookie_ != 0 || inhibitCall_ != nullptr || sessionBus_ == nullptr)
    return;
  // The arguments as GTK gives them: the application's id, its active window's X id or 0, the
  // reason and what is inhibited (1: a log-out).
  guint window = 0;
  if (GtkWindow* active = gtk_application_get_active_window(application_)) {
    GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(active));
    if (shown != nullptr && GDK_IS_X11_WINDOW(shown))
      window = static_cast<guint>(gdk_x11_window_get_xid(shown));
  }
  const char* id = g_application_get_application_id(G_APPLICATION(application_));
  GDBusMessage* request = g_dbus_message_new_method_call(
      sessionManager_.empty() ? sessionManagerName : sessionManager_.c_str(), sessionManagerPath,
      sessionManagerName, "Inhibit");
  g_dbus_message_set_body(request, g_variant_new("(susu)", id != nullptr ? id : "", window,
                                                 sessionEndReason_.c_str(), 1u));
  g_dbus_message_set_flags(request, G_DBUS_MESSAGE_FLAGS_NO_AUTO_START);
  inhibitCall_ = new InhibitCall{this, g_cancellable_new()};
  // Without a time limit: however late the cookie comes, it is taken or released, never lost.
  g_dbus_connection_send_message_with_reply(sessionBus_, request, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                            G_MAXINT, nullptr, inhibitCall_->cancellable,
                                            &GtkApplicationControl::inhibitAnswered, inhibitCall_);
  g_object_unref(request);
}

void GtkApplicationControl::inhibitAnswered(GObject* bus, GAsyncResult* result, gpointer data) {
  std::unique_ptr<InhibitCall> call(static_cast<InhibitCall*>(data));
  g_object_unref(call->cancellable);
  GDBusMessage* reply =
      g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  GtkApplicationControl* self = call->control;
  guint cookie = 0;
  const char* sender = reply != nullptr ? g_dbus_message_get_sender(reply) : nullptr;
  GVariant* body = reply != nullptr ? g_dbus_message_get_body(reply) : nullptr;
  if (sender != nullptr && body != nullptr &&
      g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN &&
      g_variant_is_of_type(body, G_VARIANT_TYPE("(u)")))
    g_variant_get(body, "(u)", &cookie);
  // Gone, the application cancelled the call as it went: nothing of it is touched.
  if (self != nullptr) {
    self->inhibitCall_ = nullptr;
    // Refused, or no manager: asked again on the next change.
    if (cookie != 0) {
      self->inhibitCookie_ = cookie;
      self->inhibitor_ = sender;
      self->updateInhibitor();
    }
  }
  if (reply != nullptr)
    g_object_unref(reply);
}

gboolean GtkApplicationControl::windowRealized(GSignalInvocationHint*, guint count,
                                               const GValue* values, gpointer data) {
  auto* self = static_cast<GtkApplicationControl*>(data);
  auto* object = static_cast<GObject*>(count > 0 ? g_value_get_object(&values[0]) : nullptr);
  if (GTK_IS_WINDOW(object) && !self->ended_) {
    GtkWindow* window = GTK_WINDOW(object);
    if (gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL &&
        gtk_window_get_application(window) == nullptr)
      gtk_window_set_application(window, self->application_);
  }
  return TRUE;
}

void GtkApplicationControl::setMainMenu(MainMenu menu) {
  requireMainThread("GtkApplicationControl::setMainMenu");
  menu_ = std::move(menu);
  if (started_)
    installMenu();
}

void GtkApplicationControl::removeMenuActions() {
  for (GSimpleAction* action : actions_) {
    g_signal_handlers_disconnect_matched(action, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(&actionActivated), nullptr);
    g_signal_handlers_disconnect_matched(action, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(&submenuStateChanged), nullptr);
    g_action_map_remove_action(G_ACTION_MAP(application_), g_action_get_name(G_ACTION(action)));
    g_object_unref(action);
  }
  actions_.clear();
  actionBindings_.clear();
  submenuBindings_.clear();
}

void GtkApplicationControl::installMenu() {
  removeMenuActions();
  GMenu* bar = g_menu_new();
  std::vector<std::string> displayedOnly;
  for (std::size_t index = 0; index < menu_.size(); ++index) {
    GMenu* submenu = g_menu_new();
    GMenu* section = g_menu_new();
    for (const MenuItem& item : menu_[index].items) {
      if (item.kind == MenuItem::Kind::separator) {
        g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);
        section = g_menu_new();
        continue;
      }
      const std::string name = actionName(item);
      if (!g_action_name_is_valid(name.c_str()))
        stopProgram("GtkApplicationControl: a menu action name GTK cannot take");
      GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
      auto& binding = actionBindings_.emplace_back(new ActionBinding{this, item, index, action});
      g_signal_connect(action, "activate", G_CALLBACK(&GtkApplicationControl::actionActivated),
                       binding.get());
      g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(action));
      actions_.push_back(action);

      const std::string detailed = "app." + name;
      GMenuItem* entry = g_menu_item_new(menuLabel(item.title).c_str(), detailed.c_str());
      if (item.key.key != 0) {
        const std::string accel = accelerator(item.key);
        if (item.kind == MenuItem::Kind::standardAction && isEdit(item.standard)) {
          g_menu_item_set_attribute(entry, "accel", "s", accel.c_str());
          displayedOnly.push_back(detailed);
        } else {
          const char* accels[] = {accel.c_str(), nullptr};
          gtk_application_set_accels_for_action(application_, detailed.c_str(), accels);
        }
      }
      g_menu_append_item(section, entry);
      g_object_unref(entry);
    }
    g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);

    // GTK sets this action's state as the menu opens and closes: the moment to validate.
    const std::string shownName = "menu-shown-" + std::to_string(index);
    GSimpleAction* shown =
        g_simple_action_new_stateful(shownName.c_str(), nullptr, g_variant_new_boolean(FALSE));
    auto& binding = submenuBindings_.emplace_back(new SubmenuBinding{this, index});
    g_signal_connect(shown, "change-state", G_CALLBACK(&GtkApplicationControl::submenuStateChanged),
                     binding.get());
    g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(shown));
    actions_.push_back(shown);

    GMenuItem* top =
        g_menu_item_new_submenu(menuLabel(menu_[index].title).c_str(), G_MENU_MODEL(submenu));
    g_menu_item_set_attribute(top, "submenu-action", "s", ("app." + shownName).c_str());
    g_menu_append_item(bar, top);
    g_object_unref(top);
    g_object_unref(submenu);
  }
  gtk_application_set_menubar(application_, G_MENU_MODEL(bar));
  g_object_unref(bar);
  // GTK also takes a menu's "accel" attributes as accelerators; the Edit keys stay the widgets'.
  const char* none[] = {nullptr};
  for (const std::string& detailed : displayedOnly)
    gtk_application_set_accels_for_action(application_, detailed.c_str(), none);
}

void GtkApplicationControl::submenuStateChanged(GSimpleAction* action, GVariant* value,
                                                gpointer data) {
  auto* binding = static_cast<SubmenuBinding*>(data);
  binding->control->validateMenu(binding->menu, g_variant_get_boolean(value));
  g_simple_action_set_state(action, value);
}

void GtkApplicationControl::validateMenu(std::size_t menu, bool shown) {
  auto delegate = delegate_.lock();
  for (const auto& binding : actionBindings_) {
    if (binding->menu != menu || binding->item.kind != MenuItem::Kind::delegateAction)
      continue;
    // A closed menu leaves its items enabled, so their keys reach the check made as they act.
    const bool enabled =
        !shown || (delegate != nullptr && delegate->validateMenuAction(binding->item.action));
    g_simple_action_set_enabled(binding->action, enabled);
  }
}

void GtkApplicationControl::actionActivated(GSimpleAction*, GVariant*, gpointer data) {
  auto* binding = static_cast<ActionBinding*>(data);
  // Copied: the delegate may replace the menu, and with it this binding.
  MenuItem item = binding->item;
  binding->control->perform(item);
}

void GtkApplicationControl::perform(const MenuItem& item) {
  if (item.kind == MenuItem::Kind::standardAction) {
    if (item.standard == StandardAction::hide)
      hideWindows();
    else
      forwardEdit(item.standard);
    return;
  }
  auto delegate = delegate_.lock();
  // Asked again as the item acts: a key equivalent reaches here without any menu opening.
  if (delegate && delegate->validateMenuAction(item.action))
    delegate->performMenuAction(item.action);
}

void GtkApplicationControl::hideWindows() {
  hideGtkWindows(application_);
}

void GtkApplicationControl::forwardEdit(StandardAction action) {
  GtkWindow* window = gtk_application_get_active_window(application_);
  GtkWidget* focus = window != nullptr ? gtk_window_get_focus(window) : nullptr;
  if (focus == nullptr)
    return;
  for (GtkEditPerformer performer : editPerformers())
    if (performer(focus, action))
      return;
  if (GTK_IS_ENTRY(focus)) {
    switch (action) {
    case StandardAction::cut:
      g_signal_emit_by_name(focus, "cut-clipboard");
      break;
    case StandardAction::copy:
      g_signal_emit_by_name(focus, "copy-clipboard");
      break;
    case StandardAction::paste:
      g_signal_emit_by_name(focus, "paste-clipboard");
      break;
    case StandardAction::selectAll:
      gtk_editable_select_region(GTK_EDITABLE(focus), 0, -1);
      break;
    default:
      // GTK 3 text fields keep no undo history.
      break;
    }
  } else if (GTK_IS_LABEL(focus) && gtk_label_get_selectable(GTK_LABEL(focus))) {
    if (action == StandardAction::copy)
      g_signal_emit_by_name(focus, "copy-clipboard");
    else if (action == StandardAction::selectAll)
      gtk_label_select_region(GTK_LABEL(focus), 0, -1);
  }
}

void GtkApplicationControl::terminate() {
  requireMainThread("GtkApplicationControl::terminate");
  askGate();
}

bool GtkApplicationControl::askGate() {
  if (ended_)
    return true;
  if (auto delegate = delegate_.lock())
    if (delegate->applicationShouldTerminate() == TerminateReply::cancel)
      return false;
  endRun();
  return true;
}

void GtkApplicationControl::endRun() {
  if (ended_)
    return;
  ended_ = true;
  updateInhibitor();
  if (started_)
    g_application_release(G_APPLICATION(application_));
  g_application_quit(G_APPLICATION(application_));
}

void GtkApplicationControl::setSessionEndInhibited(bool inhibited, const std::string& reason) {
  requireMainThread("GtkApplicationControl::setSessionEndInhibited");
  // Also what the session manager is told when the gate keeps the program running.
  sessionEndReason_ = reason;
  inhibitWanted_ = inhibited;
  updateInhibitor();
}

void GtkApplicationControl::run() {
  requireMainThread("GtkApplicationControl::run");
  // A termination signal that came before this application existed.
  if (std::exchange(signalBeforeApplication, false))
    terminate();
  if (ended_)
    return;
  g_application_run(G_APPLICATION(application_), 0, nullptr);
  // Also the end of a second launch, which only activated the first.
  ended_ = true;
  updateInhibitor();
  // After the session manager's last answer, which the request that ended the run made; both
  // are sent before the process ends.
  if (!sessionClient_.empty())
    g_dbus_connection_call(sessionBus_, sessionManager_.c_str(), sessionManagerPath,
                           sessionManagerName, "UnregisterClient",
                           g_variant_new("(o)", sessionClient_.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
  if (sessionBus_ != nullptr)
    g_dbus_connection_flush_sync(sessionBus_, nullptr, nullptr);
}

gboolean terminationSignalled(gpointer) {
  if (signalledApplication != nullptr)
    signalledApplication->terminate();
  else
    signalBeforeApplication = true;
  return G_SOURCE_CONTINUE;
}

} // namespace

std::unique_ptr<Application> makeGtkApplication(const GtkApplicationOptions& options) {
  return std::make_unique<GtkApplicationControl>(options);
}

GtkApplication* gtkApplicationOf(Application& application) {
  auto* control = dynamic_cast<GtkApplicationControl*>(&application);
  return control != nullptr ? control->application() : nullptr;
}

void addGtkEditPerformer(GtkEditPerformer performer) {
  editPerformers().push_back(performer);
}

void takeTerminationSignals() {
  static bool taken = false;
  if (std::exchange(taken, true))
    return;
  sigset_t keptIgnored;
  sigemptyset(&keptIgnored);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // One ignored at our start was ignored on purpose by whoever started us (nohup's SIGHUP, the
    // SIGINT of a non-interactive shell's background job): taking it would undo that choice.
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      sigaddset(&keptIgnored, signal);
      continue;
    }
    g_unix_signal_add(signal, &terminationSignalled, nullptr);
  }
  // The web engine's processes share our process group, where a terminal's hang-up or Ctrl+C
  // reaches them too, but GLib starts them with these signals at their default, undoing the
  // ignore. A blocked signal stays blocked through GLib's spawns, so blocked here, before any
  // thread is made, such a signal reaches none of them either. Our own children start with
  // nothing blocked.
  pthread_sigmask(SIG_BLOCK, &keptIgnored, nullptr);
}

} // namespace tb
