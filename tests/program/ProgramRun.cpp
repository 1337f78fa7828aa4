/*
 * Starts, watches and stops the processes a program test needs: the program itself, a private
 * D-Bus session daemon and a private Xvfb server. All of them go through one posix_spawn wrapper,
 * which gives each child exactly the environment it is passed, stdin from /dev/null and stderr
 * appended to a log. The bus and the X server report their address or display number on a pipe,
 * and the constructor reads one line of it before returning, so an empty address or name means the
 * start failed. Processes are stopped through endProcess: SIGTERM first, then SIGKILL, with each
 * wait bounded. ProgramAccount looks up the current uid in the password database, and its data
 * folders are what clearData removes.
 */
#include "program/ProgramRun.h"

#include "support/ProcessExit.h"
#include "support/QuitSignals.h"
#include "support/SealedBundle.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace tb {
namespace {

// unsuitable compares the password entry's pw_name with this name.
constexpr const char* suiteAccount = "tallowbrook-test";

// The strings of the returned passwd point into `buffer`, so each caller keeps its own buffer
// alive while it reads pw_name or pw_dir. A failed lookup or a missing entry gives nullopt.
std::optional<passwd> accountEntry(std::vector<char>& buffer) {
  passwd entry{};
  passwd* found = nullptr;
  buffer.resize(65536);
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return entry;
}

std::string accountHome() {
  std::vector<char> buffer;
  const auto entry = accountEntry(buffer);
  // Copies pw_dir into a std::string before the buffer goes out of scope; empty when the lookup
  // fails.
  return entry ? entry->pw_dir : "";
}

// The pointers refer to the strings' own storage and end with the nullptr that posix_spawn needs.
// `texts` must stay unchanged while they are used, so spawn keeps argv and environment alive until
// posix_spawn returns.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts)
    result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

} // namespace

pid_t spawn(std::vector<std::string> argv, std::vector<std::string> environment,
            const std::string& log, int outputDescriptor, bool ownGroup) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A process group of 0 makes the child lead a new group whose id is its own pid.
  if (ownGroup) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  // Adds to the flags set above.
  defaultQuitSignals(attributes);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child never reads the test's own stdin.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // With a descriptor, stdout goes to it, for example the pipe that SessionBus and PrivateDisplay
  // read, while stderr still goes to the log. dup2 clears close-on-exec on the copy, so an
  // O_CLOEXEC pipe end still reaches the child.
  if (outputDescriptor >= 0)
    posix_spawn_file_actions_adddup2(&actions, outputDescriptor, STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
  // stdout and stderr are opened separately on the same log; O_APPEND keeps their writes from
  // overwriting each other.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  auto arguments = pointers(argv);
  auto variables = pointers(environment);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a full path.
  if (posix_spawn(&pid, arguments[0], &actions, &attributes, arguments.data(), variables.data()) !=
      0)
    pid = -1;
  // The file actions and attributes are released whether or not the spawn succeeded.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return pid;
}

namespace {

// The variables of this process passed on to the program: the display unless it is given one,
// and the test run's settings for the web engine's sandbox and the sanitizers.
std::vector<std::string> inherited(bool display) {
  // With display false, the caller supplies DISPLAY and XAUTHORITY, so this process's own values
  // are left out.
  std::vector<std::string> variables;
  if (display)
    for (const char* name : {"DISPLAY", "XAUTHORITY"})
      if (const char* value = std::getenv(name))
        variables.push_back(std::string(name) + "=" + value);
  for (const char* name :
       {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name))
      variables.push_back(std::string(name) + "=" + value);
  }
  // GTK, GLib and WebKit are built without frame pointers: only the slow unwinder gives the
  // whole stack of memory they keep by design, which the suite's leak suppressions match.
  // The run's own options come after, and win.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  // For example, ASAN_OPTIONS=detect_leaks=1 becomes
  // "ASAN_OPTIONS=fast_unwind_on_malloc=0:detect_leaks=1".
  variables.push_back(std::string("ASAN_OPTIONS=fast_unwind_on_malloc=0") +
                      (sanitizer != nullptr ? std::string(":") + sanitizer : ""));
  return variables;
}

} // namespace

void endProcess(pid_t pid) {
  // A failed spawn's -1 must never reach kill, where -1 would signal every process the user may
  // signal and 0 would signal this process's group.
  if (pid <= 0)
    return;
  kill(pid, SIGTERM);
  // waitForExit gives nothing on timeout; the second wait after SIGKILL reaps the process.
  if (!waitForExit(pid, std::chrono::seconds(5))) {
    kill(pid, SIGKILL);
    waitForExit(pid, std::chrono::seconds(5));
  }
}

// Returns the reason the account cannot be used, or nullopt when it can.
std::optional<std::string> ProgramAccount::unsuitable() {
  std::vector<char> buffer;
  const auto entry = accountEntry(buffer);
  if (!entry || std::string(entry->pw_name) != suiteAccount)
    return std::string("the program's tests clear the account's own data folders, so they run only "
                       "as ") +
           suiteAccount;
  // The second data folder and the program's XDG_RUNTIME_DIR both live under this folder.
  if (!std::filesystem::is_directory("/run/user/" + std::to_string(getuid())))
    return "the account has no /run/user folder";
  return std::nullopt;
}

// Order matters: controlFolder takes the first entry.
std::vector<std::string> ProgramAccount::dataFolders() {
  return {accountHome() + "/.local/share/Tallowbrook",
          "/run/user/" + std::to_string(getuid()) + "/Tallowbrook"};
}

// Errors are ignored, so an absent folder counts as cleared.
void ProgramAccount::clearData() {
  for (const std::string& folder : dataFolders()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
}

std::string ProgramAccount::controlFolder() {
  return dataFolders().front() + "/Control";
}

SessionBus::SessionBus() {
  // The config has no service directory, so the daemon activates nothing. It listens on a socket
  // in the temporary folder.
  const std::string config = folder_ / "session.conf";
  const bool written = writeFile(
      config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><listen>unix:dir=" +
                  folder_.path().string() +
                  "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                  "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                  "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  // O_CLOEXEC keeps the read end out of the daemon; the only copy of the write end it gets is its
  // stdout.
  int channel[2];
  if (!written || pipe2(channel, O_CLOEXEC) != 0)
    return;
  pid_ = spawn({"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + config, "--print-address=1"},
               {"PATH=/usr/bin:/bin"}, folder_ / "bus.log", channel[1]);
  // Once the parent's write end is closed, read returns end of file if the daemon dies before
  // printing.
  close(channel[1]);
  std::string line;
  char byte = 0;
  // Reads byte by byte up to the newline of the address; skipped when the spawn failed.
  while (pid_ > 0 && read(channel[0], &byte, 1) == 1 && byte != '\n')
    line.push_back(byte);
  close(channel[0]);
  if (!line.empty())
    address_ = line;
}

SessionBus::~SessionBus() {
  // endProcess ignores the -1 left by a failed start.
  endProcess(pid_);
}

std::optional<std::string> ProgramBundle::assemble(ProgramBundle& bundle,
                                                   const std::string& scripts) {
  const std::string log = bundle.folder_ / "assemble.log";
  // A status of -1 (the spawn failed or timed out) and any non-zero exit both return the tool's
  // log.
  const int status =
      runToEnd({"/bin/bash", TB_ASSEMBLE_BUNDLE, "--build", TB_BUILD_DIR, "--scripts", scripts,
                "--key", TB_TEST_SEAL_KEY, "--profile", TB_SHIPPED_PROFILE, "--criteria",
                TB_SHIPPED_CRITERIA, "--keep-debug-info", "--output", bundle.app()},
               {"PATH=/usr/bin:/bin"}, log);
  if (status != 0)
    return "the bundle could not be assembled:\n" + readFile(log);
  return std::nullopt;
}

std::vector<std::string> ProgramBundle::processes() const {
  std::vector<std::string> found;
  const std::string contents = app() + "/Contents/";
  // A process counts when its executable is inside Contents/ or its command line names that
  // folder, for example an interpreter running a bundled script. Processes whose command line
  // cannot be read are skipped.
  for (const pid_t pid : runningProcesses()) {
    const std::string executable = processExecutable(pid).value_or("");
    const auto command = processCommandLine(pid);
    if (command &&
        (executable.starts_with(contents) || command->find(contents) != std::string::npos))
      found.push_back(std::to_string(pid) + " " + *command);
  }
  return found;
}

ProgramProcess::ProgramProcess(const ProgramBundle& bundle, const std::string& home,
                               const SessionBus& bus, const std::string& log)
    : ProgramProcess(bundle, home, bus.address(), log) {}

ProgramProcess::ProgramProcess(const ProgramBundle& bundle, const std::string& home,
                               const std::string& busAddress, const std::string& log)
    : ProgramProcess(bundle, home, busAddress, log, std::nullopt) {}

ProgramProcess::ProgramProcess(const ProgramBundle& bundle, const std::string& home,
                               const std::string& busAddress, const std::string& log,
                               std::optional<std::vector<std::string>> display,
                               std::vector<std::string> launcher) {
  std::vector<char> buffer;
  const auto entry = accountEntry(buffer);
  // Built from scratch rather than from this process's environment. USER is empty when the
  // password lookup fails.
  std::vector<std::string> environment{
      "HOME=" + home,
      "USER=" + std::string(entry ? entry->pw_name : ""),
      "PATH=/usr/bin:/bin",
      "XDG_RUNTIME_DIR=/run/user/" + std::to_string(getuid()),
      "DBUS_SESSION_BUS_ADDRESS=" + busAddress,
      "NO_AT_BRIDGE=1",
      "GSETTINGS_BACKEND=memory",
  };
  // With a display given, its own variables replace this process's DISPLAY and XAUTHORITY.
  for (std::string& variable : inherited(!display))
    environment.push_back(std::move(variable));
  if (display)
    environment.insert(environment.end(), display->begin(), display->end());
  // As a terminal starts a job: in a process group of its own, which a test can signal as the
  // terminal would.
  launcher.push_back(bundle.shell());
  // The shell is appended last, so the launcher's first word is the path spawned; with no launcher
  // the shell itself is spawned. Both outputs go to the log.
  pid_ = spawn(std::move(launcher), environment, log, -1, true);
}

ProgramProcess::~ProgramProcess() {
  // A recorded status means the process was already reaped, so it is not signalled again.
  if (!status_)
    endProcess(pid_);
}

bool ProgramProcess::running() {
  // A zero-second wait polls; once it yields a status, status_ keeps it and running stays false.
  return pid_ > 0 && !status_ && !wait(std::chrono::seconds(0));
}

std::optional<int> ProgramProcess::wait(std::chrono::seconds limit) {
  // Only waits while no status is recorded, so repeated calls return the same cached status.
  if (!status_ && pid_ > 0)
    status_ = waitForExit(pid_, limit);
  return status_;
}

std::vector<pid_t> ProgramProcess::children() const {
  return processChildren(pid_);
}

PrivateDisplay::PrivateDisplay() {
  unsigned char bytes[16];
  // A short or failed read of random bytes leaves name_ empty.
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    return;
  cookie_.assign(reinterpret_cast<const char*>(bytes), sizeof bytes);
  std::string hex;
  // Each byte becomes two hex digits, high nibble first; for example 0xA7 gives "a7", so the
  // cookie is 32 characters long.
  for (unsigned char byte : bytes) {
    hex.push_back("0123456789abcdef"[byte >> 4]);
    hex.push_back("0123456789abcdef"[byte & 15]);
  }
  const std::vector<std::string> path{"PATH=/usr/bin:/bin"};
  const std::string server = folder_ / "server";
  const std::string log = folder_ / "display.log";
  // xauth reads the cookie from a file of this folder, which no other account may enter: on its
  // command line every account could read it.
  const std::string commands = folder_ / "cookie-commands";
  const auto addCookie = [&](const std::string& file, const std::string& display) {
    const bool added =
        writeFile(file, "") &&
        writeFile(commands, "add " + display + " MIT-MAGIC-COOKIE-1 " + hex + "\n") &&
        runToEnd({"/usr/bin/xauth", "-q", "-f", file, "source", commands}, path, log) == 0;
    std::error_code ignored;
    // The command file is removed on every path, so the cookie is left only in the authority file.
    std::filesystem::remove(commands, ignored);
    return added;
  };
  // The server loads every cookie of its file, whatever display the entry names.
  if (!addCookie(server, ":0"))
    return;
  int channel[2];
  if (pipe2(channel, O_CLOEXEC) != 0)
    return;
  // -displayfd 1 makes Xvfb write the display number it picks to its stdout, which is the pipe.
  pid_ = spawn({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten",
                "tcp", "-auth", server},
               path, log, channel[1]);
  close(channel[1]);
  // The number once it listens; an end of output when it could not start.
  std::string number;
  char byte = 0;
  while (pid_ > 0 && read(channel[0], &byte, 1) == 1 && byte != '\n')
    number.push_back(byte);
  close(channel[0]);
  const std::string client = folder_ / "client";
  // The client file holds the cookie under the display actually chosen, ":N".
  if (number.empty() || !addCookie(client, ":" + number))
    return;
  name_ = ":" + number;
}

PrivateDisplay::~PrivateDisplay() {
  // end() may already have set pid_ to -1, and then endProcess returns at once.
  endProcess(std::exchange(pid_, -1));
}

std::vector<std::string> PrivateDisplay::variables() const {
  return {"DISPLAY=" + name_, "XAUTHORITY=" + folder_ / "client"};
}

bool PrivateDisplay::end() {
  // kill fails when the process no longer exists, so the result is false.
  if (pid_ <= 0 || kill(pid_, SIGTERM) != 0)
    return false;
  const bool ended = waitForExit(pid_, std::chrono::seconds(60)).has_value();
  // pid_ is cleared only after the server has been reaped, so the destructor still stops a server
  // that outlived the wait.
  if (ended)
    pid_ = -1;
  return ended;
}

bool linkDemoScriptsAroundEntry(const std::filesystem::path& folder) {
  const std::string entry = "library_application_entry.py";
  std::error_code error;
  // One error_code is shared. After the first failure the remaining entries are skipped and the
  // entry link is not made. An unreadable folder yields no entries and returns false.
  for (const auto& file : std::filesystem::directory_iterator(TB_DEMO_SCRIPTS, error)) {
    const std::string name = file.path().filename();
    if (name != entry && name != "__pycache__" && !error)
      std::filesystem::create_symlink(file.path(), folder / name, error);
  }
  if (!error)
    std::filesystem::create_symlink(std::filesystem::path(TB_DEMO_SCRIPTS) / entry,
                                    folder / "demo_application_entry.py", error);
  return !error;
}

bool waitUntil(std::chrono::seconds limit, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // done is checked before the deadline, so a limit of 0 still calls it once.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

int runToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
             const std::string& log) {
  const pid_t pid = spawn(argv, environment, log);
  if (pid <= 0)
    return -1;
  // After five minutes the process is stopped and reaped, and the result is -1.
  const auto status = waitForExit(pid, std::chrono::minutes(5));
  if (!status) {
    endProcess(pid);
    return -1;
  }
  return *status;
}

} // namespace tb
