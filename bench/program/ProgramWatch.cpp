// Watches a whole program from outside for bench/program-bench. Times are CLOCK_MONOTONIC
// milliseconds; each report is one line on standard output, written as it happens.
//
//   tb_program_watch map WIDTH LOG -- COMMAND [ARG...]
//     Starts COMMAND (standard output and error appended to LOG, input from /dev/null) and
//     reports "started PID", then "mapped MS WINDOW AT" the first time a top-level window WIDTH
//     pixels wide is mapped on the display (MS counted from just before the start, AT the
//     clock's reading), then "exited STATUS" when COMMAND ends. Exits 0 once COMMAND has ended.
//   tb_program_watch stamp COMMAND [ARG...]
//     Writes "exec-at AT" (the clock's reading) on standard output, then becomes COMMAND: placed
//     last in a chain of commands, it tells when the program itself began.
//   tb_program_watch ends FIRST SECOND
//     Reports "watching" once both processes are watched, then "gap MS" when both have ended:
//     the time from FIRST's end to SECOND's (negative when SECOND ended first). Exits 1 when
//     either cannot be watched or both have not ended within a minute.
//
// Without a window manager every top-level window is a child of the root window, so its mapping
// shows up as a MapNotify of the root's substructure.

#include <X11/Xlib.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

double milliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

int openPidfd(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0U));
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "tb_program_watch: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void report(const char* format, auto... values) {
  std::printf(format, values...);
  std::fflush(stdout);
}

// A window may be gone by the time its size is asked for.
int ignoreErrors(Display*, XErrorEvent*) {
  return 0;
}

int watchMap(int width, const char* log, char** command) {
  Display* display = XOpenDisplay(nullptr);
  if (!display)
    fail("the display cannot be opened");
  XSetErrorHandler(ignoreErrors);
  const Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);
  const int connection = ConnectionNumber(display);
  fcntl(connection, F_SETFD, FD_CLOEXEC);

  const double began = milliseconds();
  const pid_t child = fork();
  if (child < 0)
    fail("fork");
  if (child == 0) {
    const int input = open("/dev/null", O_RDONLY);
    const int output = open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (input < 0 || output < 0 || dup2(input, 0) < 0 || dup2(output, 1) < 0 || dup2(output, 2) < 0)
      _exit(126);
    execvp(command[0], command);
    _exit(127);
  }
  report("started %d\n", static_cast<int>(child));
  const int pidfd = openPidfd(child);
  if (pidfd < 0)
    fail("pidfd_open");

  bool mapped = false;
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != MapNotify || event.xmap.override_redirect || mapped)
        continue;
      const double at = milliseconds();
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display, event.xmap.window, &attributes) &&
          attributes.width == width) {
        mapped = true;
        report("mapped %.1f %lu %.3f\n", at - began, event.xmap.window, at);
      }
    }
    pollfd watched[2] = {{connection, POLLIN, 0}, {pidfd, POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      fail("poll");
    }
    if (watched[1].revents != 0)
      break;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR)
      fail("waitpid");
  report("exited %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 0;
}

int watchEnds(pid_t first, pid_t second) {
  const int fds[2] = {openPidfd(first), openPidfd(second)};
  if (fds[0] < 0 || fds[1] < 0)
    fail("pidfd_open");
  report("watching\n");
  double ended[2] = {-1, -1};
  const double deadline = milliseconds() + 60'000;
  while (ended[0] < 0 || ended[1] < 0) {
    pollfd watched[2] = {{ended[0] < 0 ? fds[0] : -1, POLLIN, 0},
                         {ended[1] < 0 ? fds[1] : -1, POLLIN, 0}};
    const double left = deadline - milliseconds();
    if (left <= 0) {
      report("timeout\n");
      return 1;
    }
    if (poll(watched, 2, static_cast<int>(left) + 1) < 0) {
      if (errno == EINTR)
        continue;
      fail("poll");
    }
    const double at = milliseconds();
    for (int index = 0; index < 2; ++index)
      if (watched[index].revents != 0)
        ended[index] = at;
  }
  report("gap %.2f\n", ended[1] - ended[0]);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && std::strcmp(argv[1], "map") == 0 && std::strcmp(argv[4], "--") == 0)
    return watchMap(std::atoi(argv[2]), argv[3], argv + 5);
  if (argc >= 3 && std::strcmp(argv[1], "stamp") == 0) {
    report("exec-at %.3f\n", milliseconds());
    execvp(argv[2], argv + 2);
    fail("exec");
  }
  if (argc == 4 && std::strcmp(argv[1], "ends") == 0)
    return watchEnds(std::atoi(argv[2]), std::atoi(argv[3]));
  std::fputs("usage: tb_program_watch map WIDTH LOG -- COMMAND [ARG...]\n"
             "       tb_program_watch stamp COMMAND [ARG...]\n"
             "       tb_program_watch ends FIRST SECOND\n",
             stderr);
  return 2;
}
