// Runs a command the way the test suite must see the world: as an ordinary account when started
// as root, with descriptors 0 to 2 open, every signal at its default action and none blocked.
// Usage: run-unprivileged USER COMMAND [ARG...]
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "run-unprivileged: %s: %s\n", what, std::strerror(errno));
  std::exit(125);
}

void openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1)
      continue;
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0)
      fail("open /dev/null");
    if (opened != fd) {
      if (dup2(opened, fd) < 0)
        fail("dup2");
      close(opened);
    }
  }
}

void resetSignals() {
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP)
      continue;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr); // real-time signals reserved by libc may refuse
  }
  sigset_t empty;
  sigemptyset(&empty);
  if (sigprocmask(SIG_SETMASK, &empty, nullptr) != 0)
    fail("sigprocmask");
}

void dropRoot(const char* name) {
  errno = 0;
  const passwd* account = getpwnam(name);
  if (account == nullptr)
    fail("unknown account");
  if (account->pw_uid == 0)
    fail("refusing to run the suite as root");
  if (initgroups(account->pw_name, account->pw_gid) != 0)
    fail("initgroups");
  if (setgid(account->pw_gid) != 0)
    fail("setgid");
  if (setuid(account->pw_uid) != 0)
    fail("setuid");
  if (setuid(0) == 0)
    fail("root could be regained");
  setenv("HOME", account->pw_dir, 1);
  setenv("USER", account->pw_name, 1);
  setenv("LOGNAME", account->pw_name, 1);
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: run-unprivileged USER COMMAND [ARG...]\n");
    return 125;
  }
  openStandardDescriptors();
  if (geteuid() == 0 || getuid() == 0)
    dropRoot(argv[1]);
  resetSignals();
  execvp(argv[2], argv + 2);
  fail("exec");
}
