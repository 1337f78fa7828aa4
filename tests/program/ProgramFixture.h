#pragma once

// The fixture of the program tests: the program of this build on a bundle with the demo scripts,
// the suite's X server, a private session bus, a fresh home folder and the account's data folders
// cleared before and after each test. All of them are tests of the "Program" suite, which the suite
// runs one at a time, since they share the server's port.

#include "program/ProgramRun.h"
#include "program/XScreen.h"
#include "shell/start/ReleaseBuildConfiguration.h"
#include "support/SealedBundle.h"

#include <X11/keysym.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tb {

using namespace std::chrono_literals;

// Every window of the program carries the product's title; they differ in width.
inline const std::string title = "Harrowmint";
constexpr int setupWidth = 620;
constexpr int dashboardWidth = 1100;
constexpr int closingWidth = 440;
constexpr int noticeWidth = 520;
constexpr int moveWidth = 680;
inline const std::string libraryName = "Harrowmint Library";
constexpr auto serverPort = static_cast<std::uint16_t>(ReleaseBuildConfiguration::port);

// Whether the server could listen on its port, binding as it does: the connections of an earlier
// run waiting out their close do not count.
inline bool serverPortFree() {
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int reuse = 1;
  setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(serverPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free =
      bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
      listen(probe, 1) == 0;
  close(probe);
  return free;
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines)
    text += line + "\n";
  return text;
}

class Program : public ::testing::Test {
protected:
  void SetUp() override {
    if (std::string(TB_TEST_SEAL_KEY).empty())
      GTEST_SKIP() << "this build has no test seal key (scripts/test gives it one)";
    if (auto reason = ProgramAccount::unsuitable())
      GTEST_SKIP() << *reason;
    if (!screen.opened())
      GTEST_SKIP() << "no display";
    ASSERT_FALSE(bus.address().empty()) << "the session bus did not start";
    // The program's server takes a fixed port; another program holding it would make every start
    // end in the server's refusal.
    ASSERT_TRUE(serverPortFree()) << "127.0.0.1:" << serverPort << " is in use by another program";
    // The program's helpers and web processes outlive it only as orphans, which then come here.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    ProgramAccount::clearData();
    ASSERT_FALSE(home.path().empty());
    if (auto failure = ProgramBundle::assemble(bundle))
      FAIL() << *failure;
  }

  void TearDown() override {
    if (HasFailure()) {
      // What the screen showed, for the one reading the failure.
      const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
      const std::string picture =
          "/tmp/tb-program-" + std::string(test->name()) + "-" + std::to_string(getpid()) + ".png";
      if (screenshot(picture))
        std::cerr << "the screen at the failure: " << picture << "\n";
    }
    program.reset();
    // A failed run may leave processes of the program behind, the server with its port among
    // them, which would fail every test after it.
    for (const std::string& process : bundle.processes())
      kill(std::stoi(process), SIGKILL);
    ProgramAccount::clearData();
  }

  // Saves a picture of the whole screen; whether it was saved.
  static bool screenshot(const std::string& picture) {
    const char* display = std::getenv("DISPLAY");
    const char* cookies = std::getenv("XAUTHORITY");
    return runToEnd({"/usr/bin/import", "-window", "root", picture},
                    {"DISPLAY=" + std::string(display != nullptr ? display : ""),
                     "XAUTHORITY=" + std::string(cookies != nullptr ? cookies : "")},
                    "/dev/null") == 0;
  }

  // Launches `launched` again: the launch must find the running program and end with status 0.
  void launchAgain(const ProgramBundle& launched) {
    ProgramProcess second(launched, home.path().string(), bus, home / "second.log");
    ASSERT_GT(second.pid(), 0);
    const auto status = second.wait(60s);
    ASSERT_TRUE(status) << "the second launch did not end" << readFile(home / "second.log");
    EXPECT_EQ(*status, 0);
  }

  void start() {
    program.reset();
    program = std::make_unique<ProgramProcess>(bundle, home.path().string(), bus, log());
    ASSERT_GT(program->pid(), 0);
  }

  std::string log() const { return home / "program.log"; }
  std::string diagnostics() const { return "\nthe program's output:\n" + readFile(log()); }

  std::optional<ScreenWindow> waitWindow(int width, std::chrono::seconds limit) {
    return screen.waitFor(title, width, limit, [this] { return program->running(); });
  }

  // The library a first start would have created, made directly for the starts that follow one.
  void createLibrary() {
    // The folders as the program makes them: private to the account.
    std::filesystem::create_directories(ProgramAccount::controlFolder());
    for (const std::string& folder :
         {ProgramAccount::dataFolders().front(), ProgramAccount::controlFolder()})
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    const std::string script =
        "import hashlib, secrets, sys\n"
        "import library_store\n"
        "destination = sys.argv[1]\n"
        "digest = hashlib.sha256(open(sys.argv[2], 'rb').read()).hexdigest()\n"
        "identity = {'created': True, 'canonical_path': destination,\n"
        "            'library_id': 'library-' + secrets.token_hex(16),\n"
        "            'incarnation_id': 'incarnation-' + secrets.token_hex(16),\n"
        "            'volume_uuid': 'volume', 'defaults_sha256': digest}\n"
        "library_store.create_library(destination, identity)\n"
        "library_store.record_library(identity, destination)\n";
    ASSERT_EQ(
        runToEnd({TB_PYTHON_INTERPRETER, "-c", script, home / libraryName, TB_SHIPPED_CRITERIA},
                 {"PYTHONPATH=" + std::string(TB_DEMO_SCRIPTS),
                  "TALLOWBROOK_CONTROL_ROOT=" + ProgramAccount::controlFolder()},
                 home / "library.log"),
        0)
        << readFile(home / "library.log");
  }

  // The library the helpers have on record.
  std::string recordedLibrary() {
    const auto record = nlohmann::json::parse(
        readFile(ProgramAccount::controlFolder() + "/library.json"), nullptr, false);
    return record.is_object() ? record.value("canonical_path", "") : "";
  }

  // Ctrl+Q in the window; the program must end with status 0 and nothing of it left running.
  void quitFrom(const ScreenWindow& window) {
    screen.focus(window.id);
    screen.press({XK_Control_L, XK_q});
    expectCleanEnd();
  }

  void expectCleanEnd() {
    const auto status = program->wait(60s);
    ASSERT_TRUE(status) << "the program did not end" << diagnostics();
    EXPECT_EQ(*status, 0) << diagnostics();
    // The program ends only once every process it started is proven gone.
    EXPECT_EQ(joined(bundle.processes()), "");
    // The web engine's processes follow their parent out.
    EXPECT_TRUE(noAdoptedProcesses()) << "processes of the program outlived it";
  }

  // Whether every orphan of the program that came here has ended; a loaded machine may take a
  // while to schedule them out.
  bool noAdoptedProcesses() {
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      bool left = false;
      for (const pid_t pid : runningProcesses()) {
        const auto status = processStatus(pid);
        if (!status || status->parent != getpid() || pid == bus.pid())
          continue;
        if (status->state == 'Z')
          waitpid(pid, nullptr, WNOHANG);
        else
          left = true;
      }
      if (!left)
        return true;
      if (std::chrono::steady_clock::now() >= until)
        return false;
      std::this_thread::sleep_for(100ms);
    }
  }

  XScreen screen;
  SessionBus bus;
  TemporaryFolder home{"tb-program-home"};
  ProgramBundle bundle;
  std::unique_ptr<ProgramProcess> program;
};

} // namespace tb
