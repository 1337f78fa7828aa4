#pragma once

// The program as a user runs it: the shell of this build assembled with the demo scripts into a
// bundle sealed with the build's test key, started with a login's environment on the suite's X
// server and a session bus of its own.
//
// The program keeps its data under the account's home from the password database, which a test
// cannot move; so these tests run only as the suite's own account, whose data folders they clear
// before and after each run. The folder chooser's Home, the web engine's files and the library
// live in a fresh home folder given as HOME.

#include "support/ProcessTable.h"
#include "support/TemporaryFolder.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tb {

// The account the tests run as, when it is the suite's own; otherwise why not.
struct ProgramAccount {
  static std::optional<std::string> unsuitable();

  // The program's data folders: the product folder under the account's home and the per-session
  // one under /run/user/<uid>. Removed wholesale.
  static std::vector<std::string> dataFolders();
  static void clearData();
  // The folder where the helpers keep their records.
  static std::string controlFolder();
};

// A private session bus without service activation, so nothing is started on the program's behalf
// and a second launch finds the first.
class SessionBus {
public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // Empty when the bus did not start.
  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }

private:
  TemporaryFolder folder_{"tb-bus"};
  pid_t pid_ = -1;
  std::string address_;
};

class ProgramBundle {
public:
  // Assembles and seals a bundle in a fresh folder, with the scripts of `scripts` (the demo's by
  // default); the tool's output on failure.
  static std::optional<std::string> assemble(ProgramBundle& bundle,
                                             const std::string& scripts = TB_DEMO_SCRIPTS);

  ProgramBundle() = default;
  std::string app() const { return folder_ / "Tallowbrook.app"; }
  std::string shell() const { return app() + "/Contents/MacOS/tallowbrook"; }
  std::string script(const std::string& name) const {
    return app() + "/Contents/Resources/Tallowbrook/" + name;
  }
  // The running processes started from the bundle, as "pid command" lines.
  std::vector<std::string> processes() const;

private:
  TemporaryFolder folder_{"tb-program"};
};

class ProgramProcess {
public:
  ProgramProcess(const ProgramBundle& bundle, const std::string& home, const SessionBus& bus,
                 const std::string& log);
  // On the session bus at `busAddress`.
  ProgramProcess(const ProgramBundle& bundle, const std::string& home,
                 const std::string& busAddress, const std::string& log);
  // With `display` ("NAME=value": another X server's DISPLAY and XAUTHORITY, or a Wayland
  // compositor's variables) in place of the suite's X server. Started through `launcher`, a
  // command that runs the program in its own process (as nohup does), when one is given.
  ProgramProcess(const ProgramBundle& bundle, const std::string& home,
                 const std::string& busAddress, const std::string& log,
                 std::optional<std::vector<std::string>> display,
                 std::vector<std::string> launcher = {});
  ~ProgramProcess();
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  // Also the process group of the program, which it leads as a terminal's job does.
  pid_t pid() const { return pid_; }
  bool running();
  // The exit status (128 + signal for a signal), or nothing when it has not ended in time.
  std::optional<int> wait(std::chrono::seconds limit);
  // The direct children of the running process.
  std::vector<pid_t> children() const;

private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// An X server of the test's own (Xvfb, on a display it picks itself with -displayfd, admitting
// only holders of its cookie), for a test that takes the display away from the program while the
// suite's display stays.
class PrivateDisplay {
public:
  PrivateDisplay();
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  // ":N"; empty when the server did not start.
  const std::string& name() const { return name_; }
  // The MIT-MAGIC-COOKIE-1 the server admits.
  const std::string& cookie() const { return cookie_; }
  // DISPLAY and XAUTHORITY for a program on this display.
  std::vector<std::string> variables() const;
  // Ends the server as a log-out does (SIGTERM), dropping every client; whether it ended.
  bool end();

private:
  TemporaryFolder folder_{"tb-display"};
  pid_t pid_ = -1;
  std::string name_;
  std::string cookie_;
};

// The demo's scripts as links in `folder`, its entry script linked as
// "demo_application_entry.py", for an entry of the test's own that runs it; whether they could
// all be made.
bool linkDemoScriptsAroundEntry(const std::filesystem::path& folder);

// Spawns `argv` with exactly `environment`, its output appended to `log` (or written to
// `outputDescriptor`), in this process's group or, with `ownGroup`, as the leader of a group of its
// own; its pid, or -1.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> environment,
            const std::string& log, int outputDescriptor = -1, bool ownGroup = false);
// Asks the process to end, then kills it if it has not within a few seconds, and reaps it.
void endProcess(pid_t pid);

// Polls `done` every 100 ms until it answers true or `limit` has passed; whether it answered true.
bool waitUntil(std::chrono::seconds limit, const std::function<bool()>& done);

// Runs a program to its end, its output to `log`; its exit status, or -1.
int runToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
             const std::string& log);

} // namespace tb
