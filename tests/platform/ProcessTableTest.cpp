// The tests' one way of looking at other processes: a process that ends while it is looked at
// counts as gone, whether it ended before its file was opened or between the open and the read
// (where a stream read throws "No such process").
#include "support/ProcessTable.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tb {
namespace {

// A child that echoes what it is given until it is killed; killed and reaped with the object at
// the latest.
class EchoingChild {
public:
  EchoingChild() {
    int input[2];
    int output[2];
    if (pipe2(input, O_CLOEXEC) != 0)
      return;
    if (pipe2(output, O_CLOEXEC) != 0) {
      close(input[0]);
      close(input[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    char program[] = "/bin/cat";
    char* argv[] = {program, nullptr};
    if (posix_spawn(&pid_, program, &actions, nullptr, argv, environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    input_ = input[1];
    output_ = output[0];
  }
  ~EchoingChild() {
    reap();
    close(input_);
    close(output_);
  }
  EchoingChild(const EchoingChild&) = delete;
  EchoingChild& operator=(const EchoingChild&) = delete;

  pid_t pid() const { return pid_; }
  // Whether the child echoed a byte within the limit: it is then past its start, whose command
  // line is empty while the new program is being loaded.
  bool running() {
    const char byte = 'x';
    if (pid_ <= 0 || write(input_, &byte, 1) != 1)
      return false;
    pollfd ready{output_, POLLIN, 0};
    char echoed = 0;
    return poll(&ready, 1, 30'000) == 1 && read(output_, &echoed, 1) == 1 && echoed == byte;
  }
  // Kills the child and waits until it has ended, leaving it unreaped.
  void end() {
    kill(pid_, SIGKILL);
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }
  void reap() {
    if (pid_ <= 0)
      return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

bool contains(const std::vector<pid_t>& ids, pid_t id) {
  return std::ranges::find(ids, id) != ids.end();
}

TEST(ProcessTable, ShowsARunningChild) {
  EchoingChild child;
  ASSERT_TRUE(child.running());
  const pid_t pid = child.pid();

  EXPECT_TRUE(contains(runningProcesses(), pid));
  EXPECT_EQ(processCommandLine(pid), "/bin/cat");
  EXPECT_EQ(processFile(pid, "comm"), "cat\n");
  EXPECT_EQ(processExecutable(pid), std::filesystem::canonical("/bin/cat").string());
  const auto status = processStatus(pid);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->parent, getpid());
  EXPECT_NE(status->state, 'Z');
  EXPECT_TRUE(contains(processChildren(getpid()), pid));
}

TEST(ProcessTable, AProcessThatEndedIsGoneWhereverItsEndIsMet) {
  for (const char* name : {"cmdline", "stat", "comm"}) {
    SCOPED_TRACE(name);
    // Ended between the open and the read: the kernel fails the read.
    {
      EchoingChild child;
      ASSERT_TRUE(child.running());
      ProcessFile file(child.pid(), name);
      child.reap();
      EXPECT_EQ(file.read(), std::nullopt);
    }
    // Ended before the open.
    {
      EchoingChild child;
      ASSERT_TRUE(child.running());
      const pid_t pid = child.pid();
      child.reap();
      EXPECT_EQ(processFile(pid, name), std::nullopt);
      EXPECT_EQ(processStatus(pid), std::nullopt);
      EXPECT_EQ(processExecutable(pid), std::nullopt);
      EXPECT_EQ(processChildren(pid), std::vector<pid_t>{});
    }
  }
}

TEST(ProcessTable, AnEndedChildNotYetReapedHasNoCommandLine) {
  EchoingChild child;
  ASSERT_TRUE(child.running());
  child.end();
  EXPECT_EQ(processCommandLine(child.pid()), "");
  const auto status = processStatus(child.pid());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, 'Z');
}

} // namespace
} // namespace tb
