// The bare program the shell's start is measured against: plain GTK 3 and WebKit2GTK 4.1, no
// bundle check, no helper, no progress window. It starts the bundle's dashboard server as the
// shell does (the same interpreter, entry script, environment and working folder, built by the
// shell's own command type), waits for its readiness line, loads its page in one web view and
// shows the window once the page has loaded. SIGTERM, SIGINT, Ctrl+Q or the close box interrupt
// the server; the program ends when the server has.
//
//   tb_bare_dashboard BUNDLE.app PORT
//
// It runs as the account whose library the server opens, like the shell.

#include "helpers/DirectSpawn.h"
#include "shell/bundle/ReleaseRoots.h"
#include "shell/bundle/ReleaseStartupProfile.h"
#include "shell/server/ReleaseApplicationCommand.h"
#include "shell/server/ReleaseApplicationReadiness.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <webkit2/webkit2.h>

namespace {

struct Program {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string url;
  std::optional<tb::ReleaseApplicationReadiness> readiness;
  GPid server = 0;
  bool serverEnded = false;
  bool shown = false;
  int status = 0;
};

[[noreturn]] void stop(const char* message) {
  std::fprintf(stderr, "tb_bare_dashboard: %s\n", message);
  std::exit(1);
}

void quit(Program& program, int status) {
  if (status != 0)
    program.status = status;
  if (program.serverEnded)
    gtk_main_quit();
  else
    kill(program.server, SIGINT);
}

gboolean quitOnSignal(gpointer data) {
  quit(*static_cast<Program*>(data), 0);
  return G_SOURCE_CONTINUE;
}

gboolean quitOnClose(GtkWidget*, GdkEvent*, gpointer data) {
  quit(*static_cast<Program*>(data), 0);
  return TRUE;
}

void serverEnded(GPid, gint status, gpointer data) {
  auto& program = *static_cast<Program*>(data);
  program.serverEnded = true;
  // An end before the page was shown is a failed start (a refusal, a taken port), not a quit.
  if (!program.shown && program.status == 0) {
    std::fprintf(stderr, "tb_bare_dashboard: the server ended before the page was shown (%d)\n",
                 status);
    program.status = 1;
  }
  gtk_main_quit();
}

// The server's output, until the end that follows its readiness line.
gboolean serverOutput(gint fd, GIOCondition, gpointer data) {
  auto& program = *static_cast<Program*>(data);
  char buffer[256];
  const ssize_t count = read(fd, buffer, sizeof buffer);
  if (count < 0 && (errno == EAGAIN || errno == EINTR))
    return G_SOURCE_CONTINUE;
  if (count > 0) {
    if (program.readiness->consume(std::string_view(buffer, static_cast<std::size_t>(count))))
      return G_SOURCE_CONTINUE;
  } else if (count == 0 && program.readiness->finish()) {
    close(fd);
    webkit_web_view_load_uri(program.view, program.url.c_str());
    return G_SOURCE_REMOVE;
  }
  std::fputs("tb_bare_dashboard: the server did not report ready\n", stderr);
  close(fd);
  quit(program, 1);
  return G_SOURCE_REMOVE;
}

void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& program = *static_cast<Program*>(data);
  if (event != WEBKIT_LOAD_FINISHED || program.shown || program.status != 0)
    return;
  program.shown = true;
  gtk_widget_show_all(program.window);
}

gboolean loadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  std::fprintf(stderr, "tb_bare_dashboard: the page did not load: %s\n", error->message);
  quit(*static_cast<Program*>(data), 1);
  return TRUE;
}

// The server's command exactly as the shell builds it for this account and bundle.
tb::ReleaseApplicationCommand serverCommand(const std::string& app, std::int64_t port) {
  auto roots = tb::ReleaseRoots::prepare(app, tb::ReleaseSystem::current());
  if (!roots)
    stop("the account's data folders are not usable");
  std::ifstream file(app + "/Contents/Resources/Tallowbrook/startup-profile.json",
                     std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(file), {}};
  auto profile = tb::ReleaseStartupProfile::make(bytes);
  if (!profile)
    stop("the bundle's startup profile is not usable");
  const tb::SetupSingleLaunch launch(tb::Url::fileWithPath(app), roots->home(), roots->temporary(),
                                     roots->control(), profile->defaultsSHA256());
  auto command = tb::ReleaseApplicationCommand::make(launch, *profile, port);
  if (!command)
    stop("no server command for this bundle and port");
  return std::move(*command);
}

void startServer(Program& program, const tb::ReleaseApplicationCommand& command) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0 || !tb::addNonBlocking(ends[0]))
    stop("no pipe for the server's output");
  sigset_t every;
  sigfillset(&every);
  tb::DirectSpawn spawn;
  const std::string folder = command.currentDirectory().pathBytes();
  posix_spawn_file_actions_t* actions = spawn.fileActions();
  if (!spawn.initialise(every) ||
      posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_adddup2(actions, ends[1], 1) != 0 ||
      posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0) != 0 ||
      posix_spawn_file_actions_addchdir_np(actions, folder.c_str()) != 0 ||
      posix_spawn_file_actions_addclosefrom_np(actions, 3) != 0)
    stop("no spawn attributes");
  const auto pid =
      spawn.spawn(command.program().pathBytes(), command.arguments(), command.environment());
  close(ends[1]);
  if (!pid)
    stop("the server did not start");
  program.server = *pid;
  auto readiness = tb::ReleaseApplicationReadiness::make(command.launchID(), command.port());
  if (!readiness)
    stop("no readiness line for this launch");
  program.readiness.emplace(std::move(*readiness));
  g_unix_fd_add(ends[0], static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), serverOutput,
                &program);
  g_child_watch_add(program.server, serverEnded, &program);
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3)
    stop("usage: tb_bare_dashboard BUNDLE.app PORT");
  const std::string_view portText = argv[2];
  std::int64_t port = 0;
  const auto parsed = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (parsed.ec != std::errc() || parsed.ptr != portText.data() + portText.size())
    stop("the port must be a number");
  g_set_prgname("tb-bare-dashboard");
  if (!gtk_init_check(nullptr, nullptr))
    stop("the display cannot be opened");

  static Program program;
  program.url = "http://127.0.0.1:" + std::string(argv[2]) + "/";
  startServer(program, serverCommand(argv[1], port));

  program.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(program.window), "Bare dashboard");
  gtk_window_set_default_size(GTK_WINDOW(program.window), 1100, 760);
  gtk_window_set_position(GTK_WINDOW(program.window), GTK_WIN_POS_CENTER);
  program.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(program.window), GTK_WIDGET(program.view));
  g_signal_connect(program.view, "load-changed", G_CALLBACK(loadChanged), &program);
  g_signal_connect(program.view, "load-failed", G_CALLBACK(loadFailed), &program);
  g_signal_connect(program.window, "delete-event", G_CALLBACK(quitOnClose), &program);

  GtkAccelGroup* keys = gtk_accel_group_new();
  gtk_accel_group_connect(keys, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE,
                          g_cclosure_new_swap(G_CALLBACK(quitOnSignal), &program, nullptr));
  gtk_window_add_accel_group(GTK_WINDOW(program.window), keys);
  g_unix_signal_add(SIGTERM, quitOnSignal, &program);
  g_unix_signal_add(SIGINT, quitOnSignal, &program);

  gtk_main();
  return program.status;
}
