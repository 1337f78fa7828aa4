// The private X server that scripts/test, scripts/demo and bench/program-bench start as root
// (scripts/private-display.sh), watched as another account would watch it: every account reads
// the command line of every process (/proc/<pid>/cmdline), so whatever a command line shows,
// that account can try as a cookie. Here the test reads them, and the environments too, at each
// exec of the script's processes, held there while it reads, and tries what it finds.
//
// The check (private_display_check) runs only as root and runs commands as other accounts. Here
// the test account stands for root and for the program's account; the other account's commands
// run as the test account too, seeing of the run's folder only what others may see, and what
// their xauth takes on its input is kept, to be tried once the check has let the run go on.
#include "support/TemporaryFolder.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>
#include <xcb/xcb.h>

namespace tb {
namespace {

namespace fs = std::filesystem;

// Starts the display as the scripts do, makes the case's change, checks it as root would (the
// check's status and the display follow "checked"), then keeps the display until the test has
// tried what it found and closes descriptor 3.
constexpr const char* harness = R"sh(set -euo pipefail
tag=check
source "$0"
work=$1 change=$2 records=$3
# What the other account's xauth takes on its input is kept for the test.
mkdir "$records/bin"
cat >"$records/bin/xauth" <<'END'
#!/bin/bash
for argument; do
  if [ "$argument" = - ]; then
    tee -a "${0%/bin/xauth}/handed" | /usr/bin/xauth "$@"
    exit
  fi
done
exec /usr/bin/xauth "$@"
END
chmod 0755 "$records/bin/xauth"
private_display "$work" "$(id -u)" 640x480x24
eval "$change"
status=0
(
  outsider=$(id -u nobody)
  id() { if [ "$*" = -u ]; then echo 0; else command id "$@"; fi; }
  # What another account runs: it reads and passes through only what others may, which the
  # owner's bits are taken from meanwhile.
  private_display_as() {
    local uid=$1 path status=0 i closed=() modes=()
    shift
    if [ "$uid" != "$outsider" ]; then
      (cd / && env -i PATH=/usr/bin:/bin DISPLAY="$DISPLAY" "$@")
      return
    fi
    while IFS= read -r -d '' path; do
      closed+=("$path")
      modes+=("$(stat -c %a -- "$path")")
    done < <(find "$work" -depth \( -type f ! -perm -o=r -o -type d ! -perm -o=x \) -print0)
    [ ${#closed[@]} -eq 0 ] || chmod u-rwx -- "${closed[@]}"
    (cd / && env -i PATH="$records/bin:/usr/bin:/bin" DISPLAY="$DISPLAY" "$@") || status=$?
    for ((i = ${#closed[@]} - 1; i >= 0; i--)); do
      chmod "${modes[i]}" -- "${closed[i]}"
    done
    return $status
  }
  private_display_check "$(command id -u)" "$work"
) 2>&1 || status=$?
echo "checked $status $DISPLAY"
read -r -u 3 _ || true
kill "$display_pid"
wait "$display_pid" || true
)sh";

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A program started under this process's watch. Each exec of it or of a process it starts
// stops there while the watch reads the new program's command line and environment, so none
// is missed however short its life.
class WatchedRun {
public:
  struct Exec {
    std::string commandLine;
    std::string environment;
  };

  WatchedRun(std::vector<std::string> argv, std::vector<std::string> environment) {
    int output[2];
    int release[2];
    if (pipe2(output, O_CLOEXEC) != 0)
      return;
    if (pipe2(release, O_CLOEXEC) != 0) {
      close(output[0]);
      close(output[1]);
      return;
    }
    std::vector<char*> arguments;
    for (std::string& argument : argv)
      arguments.push_back(argument.data());
    arguments.push_back(nullptr);
    std::vector<char*> variables;
    for (std::string& variable : environment)
      variables.push_back(variable.data());
    variables.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      const int input = open("/dev/null", O_RDONLY);
      if (input < 0 || dup2(input, 0) < 0 || dup2(output[1], 1) < 0 || dup2(output[1], 2) < 0 ||
          dup2(release[0], 3) < 0 || ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
        _exit(127);
      raise(SIGSTOP);
      execve(arguments[0], arguments.data(), variables.data());
      _exit(127);
    }
    close(output[1]);
    close(release[0]);
    output_ = output[0];
    release_ = release[1];
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
      return;
    watched_.insert(pid);
    if (ptrace(PTRACE_SETOPTIONS, pid, nullptr,
               PTRACE_O_TRACEEXEC | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
                   PTRACE_O_EXITKILL) != 0 ||
        ptrace(PTRACE_CONT, pid, nullptr, nullptr) != 0)
      return;
    pid_ = pid;
  }

  ~WatchedRun() {
    for (const pid_t pid : watched_)
      kill(pid, SIGKILL);
    while (!watched_.empty() && step())
      ;
    if (output_ >= 0)
      close(output_);
    if (release_ >= 0)
      close(release_);
  }

  WatchedRun(const WatchedRun&) = delete;
  WatchedRun& operator=(const WatchedRun&) = delete;

  bool started() const { return pid_ > 0; }

  // Runs until the output holds a whole line starting with `prefix`, which it returns; none when
  // every watched process ended first.
  std::optional<std::string> untilLine(const std::string& prefix) {
    for (;;) {
      std::istringstream lines(output_text_);
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(prefix) && !lines.eof())
          return line;
      }
      if (!step())
        return std::nullopt;
    }
  }

  // Closes the program's descriptor 3 and runs until every watched process has ended; the
  // program's exit status, or -1.
  int finish() {
    if (release_ >= 0)
      close(std::exchange(release_, -1));
    while (step())
      ;
    return status_;
  }

  const std::vector<Exec>& execs() const { return execs_; }
  const std::string& output() const { return output_text_; }

private:
  // Handles what the watched processes did and reads what they wrote; false once all have ended.
  bool step() {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, __WALL | WNOHANG);
    if (pid > 0) {
      handle(pid, status);
      return true;
    }
    if (pid < 0 && errno != EINTR) {
      watched_.clear();
      readOutput(0);
      return false;
    }
    readOutput(10);
    return true;
  }

  void handle(pid_t pid, int status) {
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      watched_.erase(pid);
      if (pid == pid_)
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return;
    }
    if (!WIFSTOPPED(status))
      return;
    const int signal = WSTOPSIG(status);
    const int event = status >> 16;
    // A process the watch takes on as it is made first stops with SIGSTOP, which is the
    // watch's own.
    if (watched_.insert(pid).second && signal == SIGSTOP) {
      ptrace(PTRACE_CONT, pid, nullptr, nullptr);
      return;
    }
    if (signal == SIGTRAP && event == PTRACE_EVENT_EXEC) {
      const std::string proc = "/proc/" + std::to_string(pid);
      execs_.push_back({readWhole(proc + "/cmdline"), readWhole(proc + "/environ")});
      ptrace(PTRACE_CONT, pid, nullptr, nullptr);
      return;
    }
    // The stops at a fork and the like need nothing; a signal goes on to its process.
    const long handedOn = signal == SIGTRAP && event != 0 ? 0 : signal;
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(handedOn));
  }

  void readOutput(int waitMilliseconds) {
    if (output_ < 0)
      return;
    pollfd entry{output_, POLLIN, 0};
    if (poll(&entry, 1, waitMilliseconds) <= 0)
      return;
    char buffer[4096];
    const ssize_t count = read(output_, buffer, sizeof buffer);
    if (count > 0)
      output_text_.append(buffer, static_cast<std::size_t>(count));
    else if (count == 0)
      close(std::exchange(output_, -1));
  }

  pid_t pid_ = -1;
  int status_ = -1;
  int output_ = -1;
  int release_ = -1;
  std::set<pid_t> watched_;
  std::vector<Exec> execs_;
  std::string output_text_;
};

// What could be a cookie in `text`: every run of hex digits long enough for one, as bytes.
std::vector<std::string> cookiesIn(const std::string& text) {
  std::vector<std::string> cookies;
  const auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (auto at = text.begin(); at != text.end();) {
    const auto end = std::find_if_not(at, text.end(), isHex);
    if (end - at >= 16) {
      const std::string hex(at, end - (end - at) % 2);
      std::string bytes;
      for (std::size_t i = 0; i < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      cookies.push_back(bytes);
    }
    at = end == text.end() ? end : end + 1;
  }
  return cookies;
}

// Whether the X server of `display` takes a connection with `cookie` as its MIT-MAGIC-COOKIE-1.
bool connects(const std::string& display, std::string cookie) {
  std::string name = "MIT-MAGIC-COOKIE-1";
  xcb_auth_info_t authority{static_cast<int>(name.size()), name.data(),
                            static_cast<int>(cookie.size()), cookie.data()};
  // xcb prints the server's reason for a refusal, which is expected here, on standard error.
  const int error = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  const int nothing = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (error >= 0 && nothing >= 0)
    dup2(nothing, STDERR_FILENO);
  xcb_connection_t* connection =
      xcb_connect_to_display_with_auth_info(display.c_str(), &authority, nullptr);
  const bool connected = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  if (error >= 0 && nothing >= 0)
    dup2(error, STDERR_FILENO);
  if (error >= 0)
    close(error);
  if (nothing >= 0)
    close(nothing);
  return connected;
}

// The cookie of the first entry of an authority file, as xauth writes it: the family, then the
// address, the display's number, the protocol's name and the cookie, each after its length
// (two bytes, most significant first).
std::string firstCookie(const std::string& file) {
  const std::string text = readWhole(file);
  std::size_t at = 2;
  std::string field;
  for (int i = 0; i < 4; ++i) {
    if (at + 2 > text.size())
      return {};
    const std::size_t length =
        static_cast<unsigned char>(text[at]) * 256u + static_cast<unsigned char>(text[at + 1]);
    field = text.substr(at + 2, length);
    at += 2 + length;
  }
  return field;
}

// The command line as `ps` shows it.
std::string shown(std::string commandLine) {
  std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
  return commandLine;
}

struct DisplayCase {
  const char* name;
  // Shell code run between the display's start and its check, as root.
  std::string change = {};
  // Empty when the check must let the run go on; otherwise what its refusal must say.
  std::string refusal = {};
  // The file of the run's folder that the refusal must name, if any.
  std::string file = {};
};

TEST(PrivateDisplayTest, NoOtherAccountGetsTheCookieAndTheCheckStopsEveryOtherWayIn) {
  const std::string connectsAs = "another account (nobody) can connect to the X server ";
  const std::string withoutCookie = "lets clients in without its cookie";
  const std::vector<DisplayCase> cases = {
      {.name = "a sound display"},
      // The server accepts every cookie of its -auth file whatever display the entry names.
      {.name = "a readable copy of the server's cookie, whose entry names :0",
       .change = "cp -- \"$work/server\" \"$work/copy\" && chmod 0644 \"$work/copy\"",
       .refusal = connectsAs,
       .file = "copy"},
      {.name = "the account's copy readable by others",
       .change = "chmod 0755 \"$work/cookie\" && chmod 0644 \"$XAUTHORITY\"",
       .refusal = connectsAs,
       .file = "cookie/cookie"},
      {.name = "a host grant to one account",
       .change = "xhost +si:localuser:nobody >/dev/null",
       .refusal = withoutCookie},
      {.name = "access control off", .change = "xhost + >/dev/null", .refusal = withoutCookie},
  };
  for (const DisplayCase& entry : cases) {
    SCOPED_TRACE(entry.name);
    TemporaryFolder work{"tb-display-work"};
    TemporaryFolder records{"tb-display-records"};
    ASSERT_FALSE(work.path().empty());
    ASSERT_FALSE(records.path().empty());
    // As the scripts make it: the program's account passes through it to its own folder.
    fs::permissions(work.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    WatchedRun run({"/bin/bash", "-c", harness, TB_PRIVATE_DISPLAY_SCRIPT, work.path().string(),
                    entry.change, records.path().string()},
                   {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(run.started());
    const auto checked = run.untilLine("checked ");
    ASSERT_TRUE(checked) << run.output();
    int status = -1;
    std::string display;
    std::istringstream(checked->substr(std::string("checked ").size())) >> status >> display;
    ASSERT_FALSE(display.empty()) << run.output();

    if (entry.refusal.empty()) {
      EXPECT_EQ(status, 0) << run.output();
      ASSERT_TRUE(connects(display, firstCookie(work / "cookie/cookie")))
          << "the test cannot connect even with the display's own cookie";
      EXPECT_TRUE(std::any_of(
          run.execs().begin(), run.execs().end(),
          [](const WatchedRun::Exec& exec) { return exec.commandLine.starts_with("xauth"); }))
          << "the watch saw no xauth run";
      for (const WatchedRun::Exec& exec : run.execs()) {
        for (const std::string& cookie : cookiesIn(exec.commandLine))
          EXPECT_FALSE(connects(display, cookie))
              << "a cookie on the command line `" << shown(exec.commandLine) << "`";
        for (const std::string& cookie : cookiesIn(exec.environment))
          EXPECT_FALSE(connects(display, cookie))
              << "a cookie in the environment of `" << shown(exec.commandLine) << "`";
      }
      // What the check handed the other account must no longer let it in.
      const std::string given = readWhole(records / "handed");
      EXPECT_FALSE(cookiesIn(given).empty()) << "the check handed the other account no cookie";
      for (const std::string& cookie : cookiesIn(given))
        EXPECT_FALSE(connects(display, cookie)) << "a cookie handed to the other account";
    } else {
      EXPECT_EQ(status, 1) << run.output();
      EXPECT_NE(run.output().find("check: "), std::string::npos) << run.output();
      EXPECT_NE(run.output().find(entry.refusal), std::string::npos) << run.output();
      if (!entry.file.empty()) {
        EXPECT_NE(run.output().find(display + " with " + work / entry.file), std::string::npos)
            << run.output();
      }
    }
    EXPECT_EQ(run.finish(), 0) << run.output();
  }
}

} // namespace
} // namespace tb
