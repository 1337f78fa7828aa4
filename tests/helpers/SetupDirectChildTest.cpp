/*
 * Starts fixture scripts from a FixtureBundle with SetupDirectChild and checks what each child
 * received and how the object behaves around it. A child holds one socket end as standard input
 * and output and a pipe as standard error; read(false) and read(true) return at once, with no
 * data, bytes, or an empty string at the end, and write() sends at most 4096 bytes. pollExit(),
 * stop() and status() track reaping, and status is the exit code or the negated signal. Helpers
 * poll within a ten-second limit and compare this process's open descriptors through /proc to
 * prove nothing leaks; guards restore signals, the environment and the descriptor limit.
 */
#include "helpers/SetupDirectChild.h"
#include "helpers/SetupSingleLaunch.h"

#include "support/FixtureBundle.h"
#include "support/SignalGuards.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tb {

// Readable failure messages for the results compared below (found by argument lookup).
static void PrintTo(SetupDirectError error, std::ostream* out) {
  *out << (error == SetupDirectError::invalid ? "invalid" : "system");
}
// Three outcomes: an error, a success holding no value (nothing pending yet), or bytes, where an
// empty string prints as bytes "" and marks the end of the stream.
static void PrintTo(const SetupDirectResult<std::optional<std::string>>& result,
                    std::ostream* out) {
  if (!result)
    PrintTo(result.error(), out);
  else if (!*result)
    *out << "no data";
  else
    *out << "bytes \"" << **result << "\"";
}
static void PrintTo(const SetupDirectResult<std::size_t>& result, std::ostream* out) {
  if (!result)
    PrintTo(result.error(), out);
  else
    *out << *result << " bytes";
}
static void PrintTo(const SetupDirectResult<void>& result, std::ostream* out) {
  if (!result)
    PrintTo(result.error(), out);
  else
    *out << "success";
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto invalid = SetupDirectError::invalid;
constexpr auto systemFailure = SetupDirectError::system;
constexpr auto patience = 10s;

using ReadResult = SetupDirectResult<std::optional<std::string>>;
// A read result meaning nothing is pending now but the channel is still open.
const ReadResult noData{std::nullopt};
// A read result holding an empty string, which is how a read reports that the channel has ended.
const ReadResult endOfStream{std::string()};

// Returns an empty set when /proc/self/fd cannot be opened, so callers comparing two calls then
// learn nothing.
std::set<int> openDescriptors() {
  std::set<int> result;
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr)
    return result;
  while (dirent* entry = readdir(directory)) {
    // Skips "." and ".." and the descriptor opendir itself holds, which would otherwise make two
    // calls differ.
    if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != dirfd(directory))
      result.insert(std::atoi(entry->d_name));
  }
  closedir(directory);
  return result;
}

// Polls until the child has been reaped; false when it is not within the limit.
bool waitForExit(SetupDirectChild& child) {
  // pid() stays positive until the child is reaped; a failing pollExit() ends the wait at once
  // rather than retrying.
  const auto deadline = Clock::now() + patience;
  while (child.pid() > 0 && Clock::now() < deadline) {
    if (!child.pollExit())
      return false;
    if (child.pid() > 0)
      std::this_thread::sleep_for(1ms);
  }
  // Before any start pid() is already 0 but status() is empty, so an unstarted child reports false
  // here.
  return child.pid() == 0 && child.status().has_value();
}

// Reads standard output until it holds `text`; none on a failure, the end, or the time limit.
std::optional<std::string> readUntil(SetupDirectChild& child, std::string_view text) {
  std::string collected;
  const auto deadline = Clock::now() + patience;
  while (collected.find(text) == std::string::npos) {
    if (Clock::now() >= deadline)
      return std::nullopt;
    auto chunk = child.read(false);
    // An error or an empty chunk (end of stream) means the text can never arrive; an empty
    // optional only means nothing is pending yet, so the loop sleeps and tries again.
    if (!chunk || (*chunk && (*chunk)->empty()))
      return std::nullopt;
    if (*chunk)
      collected += **chunk;
    else
      std::this_thread::sleep_for(1ms);
  }
  // May hold bytes past `text` when they arrived in the same chunk.
  return collected;
}

// Reads one channel to its end; none on a failure or the time limit.
std::optional<std::string> readToEnd(SetupDirectChild& child, bool error) {
  // `error` selects standard error (true) or standard output (false), as passed to read().
  std::string collected;
  const auto deadline = Clock::now() + patience;
  while (Clock::now() < deadline) {
    auto chunk = child.read(error);
    if (!chunk)
      return std::nullopt;
    if (!*chunk) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    if ((*chunk)->empty())
      return collected;
    collected += **chunk;
  }
  return std::nullopt;
}

// Kills and reaps what a failing test left running, so no helper outlives its test.
class ChildReaper {
public:
  explicit ChildReaper(SetupDirectChild& child) : child_(child) {}
  ~ChildReaper() {
    // A child whose ownership is in doubt is never signalled, since its pid may no longer name it;
    // the transport is closed in every case.
    if (child_.pid() > 0 && !child_.ownershipLost()) {
      (void)child_.stop(SIGKILL);
      waitForExit(child_);
    }
    (void)child_.closeTransport();
  }
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

private:
  SetupDirectChild& child_;
};

// Kills a process that is not ours to reap (a fixture's grandchild) when the test ends.
struct ProcessKiller {
  pid_t pid = 0;
  ~ProcessKiller() {
    // The guard matters: kill with pid 0 would signal this whole process group, the test runner
    // included.
    if (pid > 0)
      kill(pid, SIGKILL);
  }
};

// Blocks SIGPIPE for the scope, so that one raised in this thread stays pending where the test
// can see it instead of ending the test runner; a pending one is taken back before the mask is
// restored.
class SigpipeWatch {
public:
  SigpipeWatch() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    // Changes only the calling thread's mask; the previous mask is kept in saved_ for the
    // destructor.
    sigprocmask(SIG_BLOCK, &pipe_, &saved_);
  }
  ~SigpipeWatch() {
    // With a zero timeout sigtimedwait only takes the pending SIGPIPE, so restoring the mask
    // cannot deliver it and end the runner.
    if (raised()) {
      timespec none{0, 0};
      sigtimedwait(&pipe_, nullptr, &none);
    }
    sigprocmask(SIG_SETMASK, &saved_, nullptr);
  }
  SigpipeWatch(const SigpipeWatch&) = delete;
  SigpipeWatch& operator=(const SigpipeWatch&) = delete;

  bool raised() const {
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }

private:
  sigset_t pipe_{};
  sigset_t saved_{};
};

class EnvironmentGuard {
public:
  // Keeps a pointer to `name`, so the string must outlive the guard; the tests pass literals.
  // Overwrites any existing value.
  EnvironmentGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name))
      saved_ = old;
    setenv(name, value, 1);
  }
  ~EnvironmentGuard() {
    if (saved_)
      setenv(name_, saved_->c_str(), 1);
    else
      unsetenv(name_);
  }
  EnvironmentGuard(const EnvironmentGuard&) = delete;
  EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Handlers that do nothing, used to install a SIGCHLD handler of either form.
void ignoreSignal(int) {}
void ignoreSignalWithInfo(int, siginfo_t*, void*) {}

// Runs `body` in a forked copy of the test process and returns its exit code, or -1 when the copy
// did not exit normally. The copy ends with _exit, so nothing of the test runner runs twice.
template <typename Body> int inForkedCopy(Body body) {
  // The body's return value becomes the copy's exit code, so only its low eight bits reach the
  // caller.
  const pid_t copy = fork();
  if (copy == 0)
    _exit(body());
  if (copy < 0)
    return -1;
  int waitStatus = 0;
  if (waitpid(copy, &waitStatus, 0) != copy || !WIFEXITED(waitStatus))
    return -1;
  return WEXITSTATUS(waitStatus);
}

// Creates an empty file and closes it at once; the tests use it to release a fixture waiting with
// "await".
bool touch(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  return fd >= 0 && close(fd) == 0;
}

// Enough for a child that needs nothing else, and unrelated to the test runner's own environment.
std::map<std::string, std::string> plainEnvironment() {
  return {{"PATH", "/usr/bin:/bin"}};
}

class SetupDirectChildTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Each test gets a fresh bundle; a failed ASSERT here skips the test body.
    auto created = FixtureBundle::create({});
    ASSERT_TRUE(created) << created.error();
    bundle_.emplace(std::move(*created));
  }

  // Writes `text` as the script `name` and starts it on `child`.
  SetupDirectResult<void> startScript(SetupDirectChild& child, const std::string& name,
                                      const std::string& text) {
    auto written = bundle_->writeScript(name, text);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void; the start is still attempted and will then fail in its own way.
    EXPECT_TRUE(written) << written.error();
    return child.start(bundle_->program(), bundle_->arguments(name), plainEnvironment());
  }

  // Empty when the fixture never wrote the report or the text cannot be parsed.
  std::optional<FixtureReport> readReport(const std::string& path) {
    auto text = waitForFile(path);
    if (!text)
      return std::nullopt;
    return FixtureReport::parse(*text);
  }

  const FixtureBundle& bundle() const { return *bundle_; }

private:
  std::optional<FixtureBundle> bundle_;
};

TEST_F(SetupDirectChildTest, ChildGetsExactlyTheGivenArgumentsAndEnvironmentSortedByName) {
  // Neither the shell's own variables nor its PATH may play any part.
  EnvironmentGuard probe("TB_INHERITED_PROBE", "must-not-reach-the-child");
  // With PATH pointing nowhere, the child can only have been found by the exact program path
  // given.
  EnvironmentGuard path("PATH", "/nonexistent-for-this-test");
  const std::string reportPath = bundle().file("report");
  ASSERT_TRUE(bundle().writeScript("report.py", "report " + reportPath + "\n"));
  // An empty argument, one with a space and one that is not ASCII check that arguments arrive
  // unsplit and unchanged.
  const std::vector<std::string> arguments =
      bundle().arguments("report.py", {"", "two words", "\u00e9t\u00e9", "--defaults-sha256",
                                       std::string(FixtureBundle::defaultsSHA256)});
  // std::map orders the names by their bytes, so the child's environment must come out in that
  // order, not the order written here.
  const std::map<std::string, std::string> environment{{"Z_LAST", "z z"},
                                                       {"a_lower", "lower"},
                                                       {"HOME", bundle().home()},
                                                       {"KEY", "a=b"},
                                                       {"PATH", "/usr/bin:/bin"},
                                                       {"A_FIRST", "1"},
                                                       {"EMPTY", ""},
                                                       {"TMPDIR", bundle().temporary()}};

  SetupDirectChild child;
  ChildReaper reaper(child);
  ASSERT_TRUE(child.start(bundle().program(), arguments, environment));
  EXPECT_GT(child.pid(), 0);

  auto report = readReport(reportPath);
  ASSERT_TRUE(report);
  // The child's first argument is the program itself, followed by the given arguments.
  std::vector<std::string> expectedArguments{bundle().program()};
  expectedArguments.insert(expectedArguments.end(), arguments.begin(), arguments.end());
  EXPECT_EQ(report->arguments, expectedArguments);
  // Plain byte order: upper-case names before lower-case ones.
  EXPECT_EQ(report->environment, (std::vector<std::string>{
                                     "A_FIRST=1",
                                     "EMPTY=",
                                     "HOME=" + bundle().home(),
                                     "KEY=a=b",
                                     "PATH=/usr/bin:/bin",
                                     "TMPDIR=" + bundle().temporary(),
                                     "Z_LAST=z z",
                                     "a_lower=lower",
                                 }));
  ASSERT_TRUE(waitForExit(child));
  EXPECT_EQ(child.status(), 0);
}

TEST_F(SetupDirectChildTest, LaunchValuesOfAFixtureBundleStartItsRoleScript) {
  // Builds program, arguments and environment from the bundle's locations and its defaults digest;
  // invalid values would fail valid().
  const SetupSingleLaunch launch(
      Url::fileWithPath(bundle().app()), Url::fileWithPath(bundle().home()),
      Url::fileWithPath(bundle().temporary()), Url::fileWithPath(bundle().control()),
      std::string(FixtureBundle::defaultsSHA256));
  ASSERT_TRUE(launch.valid());
  const std::string reportPath = bundle().file("report");
  ASSERT_TRUE(bundle().writeScript("library_setup_helper.py", "report " + reportPath + "\n"));

  SetupDirectChild child;
  ChildReaper reaper(child);
  ASSERT_TRUE(child.start(launch.program(), launch.arguments(SingleHelperRole::setup),
                          launch.environment()));
  auto report = readReport(reportPath);
  ASSERT_TRUE(report);
  std::vector<std::string> expected{bundle().program()};
  for (auto& argument :
       bundle().arguments("library_setup_helper.py",
                          {"--defaults-sha256", std::string(FixtureBundle::defaultsSHA256)}))
    expected.push_back(argument);
  EXPECT_EQ(report->arguments, expected);
  std::vector<std::string> entries;
  for (const auto& [name, value] : launch.environment())
    entries.push_back(name + "=" + value);
  // The report must list exactly the launch environment, in map order, with nothing added by the
  // runner.
  EXPECT_EQ(entries.size(), 15u);
  EXPECT_EQ(report->environment, entries);
  ASSERT_TRUE(waitForExit(child));
  EXPECT_EQ(child.status(), 0);
}

TEST_F(SetupDirectChildTest, ChildHoldsTheSocketAsInputAndOutputThePipeAsErrorAndNothingElse) {
  // Descriptors of the shell that must not leak, one of them without close-on-exec.
  const int inheritable = open("/dev/null", O_RDONLY);
  int closing[2];
  ASSERT_GE(inheritable, 0);
  ASSERT_EQ(pipe2(closing, O_CLOEXEC), 0);
  const int socketWithoutCloexec = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(socketWithoutCloexec, 0);
  // Taken after the decoy descriptors exist, so they count as the runner's own.
  const std::set<int> before = openDescriptors();

  const std::string reportPath = bundle().file("report");
  SetupDirectChild child;
  ChildReaper reaper(child);
  ASSERT_TRUE(startScript(child, "report.py", "report " + reportPath + "\n"));
  const std::set<int> running = openDescriptors();

  auto report = readReport(reportPath);
  ASSERT_TRUE(report);
  std::set<int> childDescriptors;
  for (const auto& [fd, descriptor] : report->descriptors)
    childDescriptors.insert(fd);
  // Only 0, 1 and 2: none of the decoys, nor any other descriptor, reached the child.
  EXPECT_EQ(childDescriptors, (std::set<int>{0, 1, 2}));
  EXPECT_EQ(report->descriptors[0].kind, "socket");
  EXPECT_EQ(report->descriptors[1].kind, "socket");
  // Same identity: input and output are one socket, not two.
  EXPECT_EQ(report->descriptors[0].identity, report->descriptors[1].identity);
  EXPECT_EQ(report->descriptors[2].kind, "fifo");

  // The shell keeps exactly its two ends, and closing the transport releases them.
  EXPECT_EQ(running.size(), before.size() + 2);
  ASSERT_TRUE(waitForExit(child));
  EXPECT_TRUE(child.closeTransport());
  // After reaping and closing, the descriptor set matches the one taken before start.
  EXPECT_EQ(openDescriptors(), before);

  close(inheritable);
  close(closing[0]);
  close(closing[1]);
  close(socketWithoutCloexec);
}

TEST_F(SetupDirectChildTest, ChildStartsWithDefaultSignalsAndNoneBlockedWhateverTheShellDoes) {
  const int signals[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGALRM};
  // Each guard restores one disposition, and the mask guard restores the mask, when the test ends.
  std::vector<std::unique_ptr<SignalDispositionGuard>> dispositions;
  SignalMaskGuard mask;
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int signal : signals) {
    dispositions.push_back(std::make_unique<SignalDispositionGuard>(signal));
    // Ignored dispositions and the mask survive exec unless the spawn resets them.
    std::signal(signal, SIG_IGN);
    sigaddset(&blocked, signal);
  }
  // SIGUSR1 is blocked but left at its disposition, so the child's empty blocked list also shows
  // the mask is cleared.
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &blocked, nullptr), 0);

  const std::string reportPath = bundle().file("report");
  SetupDirectChild child;
  ChildReaper reaper(child);
  ASSERT_TRUE(startScript(child, "report.py", "report " + reportPath + "\n"));
  auto report = readReport(reportPath);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->signals, (std::map<std::string, std::string>{{"ALRM", "default"},
                                                                 {"HUP", "default"},
                                                                 {"INT", "default"},
                                                                 {"PIPE", "default"},
                                                                 {"TERM", "default"}}));
  EXPECT_EQ(report->blocked, std::vector<int>{});
  ASSERT_TRUE(waitForExit(child));
}

// Covers natural exit, exit codes up to 255, a signal the child sends to itself, and signals sent
// by stop(); SIGTERM 15 gives -15, SIGKILL 9 gives -9.
TEST_F(SetupDirectChildTest, StatusIsTheExitCodeOrTheNegatedSignal) {
  struct Case {
    const char* name;
    const char* script;
    std::vector<int> signalsFromShell; // sent once "ready" has been read
    int expected;
  };
  const Case cases[] = {
      {"runs to the end", "line 1 ready\n", {}, 0},
      {"exits with 3", "line 1 ready\nexit 3\n", {}, 3},
      {"exits with 255", "line 1 ready\nexit 255\n", {}, 255},
      {"kills itself with SIGKILL", "line 1 ready\nkill KILL\n", {}, -9},
      {"kills itself with SIGTERM", "line 1 ready\nkill TERM\n", {}, -15},
      {"stopped with SIGTERM", "line 1 ready\nsleep 30000\n", {SIGTERM}, -15},
      {"stopped with SIGKILL", "line 1 ready\nsleep 30000\n", {SIGKILL}, -9},
      {"ignores SIGTERM, then SIGKILL",
       "ignore TERM\nline 1 ready\nsleep 30000\n",
       {SIGTERM, SIGKILL},
       -9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupDirectChild child;
    ChildReaper reaper(child);
    ASSERT_TRUE(startScript(child, "status.py", c.script));
    // Signals go out only once the fixture has printed "ready", so an "ignore TERM" has already
    // taken effect.
    ASSERT_TRUE(readUntil(child, "ready\n"));
    for (int signal : c.signalsFromShell)
      EXPECT_TRUE(child.stop(signal));
    ASSERT_TRUE(waitForExit(child));
    EXPECT_EQ(child.pid(), 0);
    EXPECT_EQ(child.status(), c.expected);
    EXPECT_FALSE(child.ownershipLost());

    // Once reaped there is nothing left to poll or signal.
    EXPECT_TRUE(child.pollExit());
    EXPECT_TRUE(child.stop(SIGTERM));
    EXPECT_TRUE(child.stop(SIGKILL));
    EXPECT_EQ(child.status(), c.expected);
    EXPECT_FALSE(child.ownershipLost());
  }
}

TEST_F(SetupDirectChildTest, RoundTripThroughTheSocketAndEndOfInputLeavesOutputReadable) {
  SetupDirectChild child;
  ChildReaper reaper(child);
  ASSERT_TRUE(startScript(child, "echo.py", "line 2 warning\necho\nline 1 bye\n"));
  // write() returns the count of bytes sent: 5 for "ping\n".
  ASSERT_EQ(child.write("ping\n"), 5u);
  auto echoed = readUntil(child, "ping\n");
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, "ping\n");
  // The fixture now waits for input, so nothing is pending.
  EXPECT_EQ(child.read(false), noData);

  // Ends the child's input; the fixture then leaves its echo loop, prints "bye" and exits.
  ASSERT_TRUE(child.endInput());
  EXPECT_EQ(readToEnd(child, false), "bye\n");
  // The warning was written to standard error before the echo and waits there until read.
  EXPECT_EQ(readToEnd(child, true), "warning\n");
  // Both ends stay at their end once reached.
  EXPECT_EQ(child.read(false), endOfStream);
  EXPECT_EQ(child.read(true), endOfStream);
  ASSERT_TRUE(waitForExit(child));
  EXPECT_EQ(child.status(), 0);
  // Ending the input again, after the child has gone, is harmless.
  EXPECT_TRUE(child.endInput());
}

TEST_F(SetupDirectChildTest, WriteSendsAtMostOneChunkAndZeroWhenTheSocketIsFull) {
  SetupDirectChild child;
  ChildReaper reaper(child);
  ASSERT_TRUE(startScript(child, "deaf.py", "line 1 ready\nsleep 30000\n"));
  ASSERT_TRUE(readUntil(child, "ready\n"));

  const std::string large(10000, 'x');
  // Of 10000 bytes only 4096 go out per call; the caller must send the rest.
  EXPECT_EQ(child.write(large), 4096u);
  // An empty write is refused as invalid.
  EXPECT_EQ(child.write(std::string_view("")), std::unexpected(invalid));

  // The child never reads: the socket fills and a write asks to be tried again.
  std::optional<std::size_t> last;
  // Bounded, so a socket that never fills fails the test instead of hanging it.
  for (int attempt = 0; attempt < 100000; ++attempt) {
    auto written = child.write(large);
    ASSERT_TRUE(written);
    EXPECT_LE(*written, 4096u);
    last = *written;
    // Zero with success means the socket is full and the write may be tried again later.
    if (*written == 0)
      break;
  }
  EXPECT_EQ(last, 0u);
  EXPECT_TRUE(child.stop(SIGKILL));
  ASSERT_TRUE(waitForExit(child));
  EXPECT_EQ(child.status(), -9);
}

TEST_F(SetupDirectChildTest, WriteToAChildThatHasGoneFailsWithoutRaisingSigpipe) {
  // Set up before the child starts, so a SIGPIPE raised by any later write in this thread stays
  // pending and visible.
  SigpipeWatch sigpipe;

  SetupDirectChild child;
  ChildReaper reaper(child);
  ASSERT_TRUE(startScript(child, "gone.py", "exit 0\n"));
  ASSERT_TRUE(waitForExit(child));
  // The peer is gone, so each write reports a system failure; the unchanged mask shows no SIGPIPE
  // came with it.
  EXPECT_EQ(child.write("late\n"), std::unexpected(systemFailure));
  EXPECT_EQ(child.write("later\n"), std::unexpected(systemFailure));
  EXPECT_EQ(child.read(false), endOfStream);
  EXPECT_FALSE(sigpipe.raised());
}

// The premise of the next test: when one end of a local stream socket is closed with bytes the
// other end sent still unread, Linux reports ECONNRESET once, then the usual end.
TEST(LocalSocketPremise, ClosingWithUnreadBytesReportsResetOnce) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_EQ(send(pair[0], "x", 1, MSG_NOSIGNAL), 1);
  close(pair[1]);
  char byte;
  // The first receive reports the reset, the second the ordinary end.
  EXPECT_EQ(recv(pair[0], &byte, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_EQ(recv(pair[0], &byte, 1, 0), 0);
  close(pair[0]);
}

// The child leaves 11 bytes unread and exits, so the kernel resets the socket; the reset must
// surface as a system failure once, then as the ordinary end.
TEST_F(SetupDirectChildTest, ResetByAChildThatLeftInputUnreadIsASystemFailureOnce) {
  struct Case {
    const char* name;
    bool readFirst;
  };
  for (const Case& c : {Case{"noticed by a read", true}, Case{"noticed by a write", false}}) {
    SCOPED_TRACE(c.name);
    SigpipeWatch sigpipe;

    // A separate file per case, so the second case's child never sees the first case's go file.
    const std::string go = bundle().file(std::string("go-") + (c.readFirst ? "read" : "write"));
    SetupDirectChild child;
    ChildReaper reaper(child);
    ASSERT_TRUE(startScript(child, "unread.py", "line 1 ready\nawait " + go + "\nexit 0\n"));
    ASSERT_TRUE(readUntil(child, "ready\n"));
    ASSERT_EQ(child.write("never read\n"), 11u);
    ASSERT_TRUE(touch(go));
    ASSERT_TRUE(waitForExit(child));
    EXPECT_EQ(child.status(), 0);

    if (c.readFirst) {
      EXPECT_EQ(child.read(false), std::unexpected(systemFailure));
      EXPECT_EQ(child.read(false), endOfStream);
      // Writing after the reset still fails, since the child's end is closed.
      EXPECT_EQ(child.write("x"), std::unexpected(systemFailure));
    } else {
      EXPECT_EQ(child.write("x"), std::unexpected(systemFailure));
      EXPECT_EQ(child.write("x"), std::unexpected(systemFailure));
      // Kernels differ in whether a send consumes the reset; a read reports it at most once.
      auto first = child.read(false);
      if (first == std::unexpected(systemFailure))
        first = child.read(false);
      EXPECT_EQ(first, endOfStream);
    }
    EXPECT_FALSE(sigpipe.raised());
  }
}

// The grandchild inherits the child's output and error channels, so reaping the child alone must
// not end them.
TEST_F(SetupDirectChildTest, OutputHeldByAGrandchildDoesNotEndWhenTheChildIsReaped) {
  const std::string pidPath = bundle().file("grandchild");
  SetupDirectChild child;
  ChildReaper reaper(child);
  ASSERT_TRUE(startScript(child, "holder.py", "grandchild " + pidPath + " 30000\nexit 0\n"));
  auto pidText = waitForFile(pidPath);
  ASSERT_TRUE(pidText);
  // Kills the grandchild if an assertion below ends the test early; it is not this process's
  // child, so it is never waited for.
  ProcessKiller grandchild{static_cast<pid_t>(std::stol(*pidText))};
  ASSERT_GT(grandchild.pid, 0);
  ASSERT_TRUE(waitForExit(child));
  EXPECT_EQ(child.status(), 0);

  // The channels outlive the child: still open, and not at their end.
  EXPECT_EQ(child.read(false), noData);
  EXPECT_EQ(child.read(true), noData);

  ASSERT_EQ(kill(grandchild.pid, SIGKILL), 0);
  // Once the last holder is gone both channels reach their end, with nothing written.
  EXPECT_EQ(readToEnd(child, false), "");
  EXPECT_EQ(readToEnd(child, true), "");
}

TEST_F(SetupDirectChildTest, OutputClosedEarlyEndsWhileTheChildLingers) {
  SetupDirectChild child;
  ChildReaper reaper(child);
  // The fixture shuts down and closes its output, then keeps running.
  ASSERT_TRUE(startScript(child, "quiet.py", "line 1 last\nshutdown 1\nclose 1\nsleep 30000\n"));
  EXPECT_EQ(readToEnd(child, false), "last\n");
  // Output has ended but the child runs on: pollExit() succeeds, pid() stays positive and status()
  // is empty.
  EXPECT_TRUE(child.pollExit());
  EXPECT_GT(child.pid(), 0);
  EXPECT_FALSE(child.status());
  EXPECT_TRUE(child.stop(SIGTERM));
  ASSERT_TRUE(waitForExit(child));
  EXPECT_EQ(child.status(), -15);
}

TEST_F(SetupDirectChildTest, ChannelCallsBeforeStartAndAfterCloseTransport) {
  SetupDirectChild child;
  ChildReaper reaper(child);
  // Before start, endInput(), pollExit() and stop() succeed without acting, while the channel
  // calls are refused as invalid.
  EXPECT_TRUE(child.endInput());
  EXPECT_EQ(child.read(false), std::unexpected(invalid));
  EXPECT_EQ(child.read(true), std::unexpected(invalid));
  EXPECT_EQ(child.write("x"), std::unexpected(invalid));
  EXPECT_TRUE(child.pollExit());
  EXPECT_TRUE(child.stop(SIGTERM));
  EXPECT_EQ(child.pid(), 0);
  EXPECT_FALSE(child.status());

  ASSERT_TRUE(startScript(child, "echo.py", "echo\n"));
  const std::set<int> running = openDescriptors();
  EXPECT_TRUE(child.closeTransport());
  // Exactly two descriptors, the socket end and the pipe end, are released.
  EXPECT_EQ(openDescriptors().size(), running.size() - 2);
  // A second close is a success and releases nothing more.
  EXPECT_TRUE(child.closeTransport());
  EXPECT_EQ(openDescriptors().size(), running.size() - 2);
  EXPECT_FALSE(child.closeFailed());
  EXPECT_TRUE(child.endInput());
  EXPECT_EQ(child.read(false), std::unexpected(invalid));
  EXPECT_EQ(child.read(true), std::unexpected(invalid));
  EXPECT_EQ(child.write("x"), std::unexpected(invalid));

  // The child saw its input end when the shell's end closed.
  ASSERT_TRUE(waitForExit(child));
  // The echo fixture exits with 0 once its input ends, here because the socket end was closed.
  EXPECT_EQ(child.status(), 0);
}

TEST_F(SetupDirectChildTest, OnlySigtermAndSigkillMayBeSent) {
  // Zero, a negated number, other real signals and 64 must all be refused in each state.
  const int refused[] = {0, -15, SIGINT, SIGHUP, SIGSTOP, SIGUSR1, 64};
  auto expectRefused = [&](SetupDirectChild& child, const char* state) {
    SCOPED_TRACE(state);
    for (int signal : refused) {
      SCOPED_TRACE(signal);
      EXPECT_EQ(child.stop(signal), std::unexpected(invalid));
    }
  };

  SetupDirectChild child;
  ChildReaper reaper(child);
  expectRefused(child, "before start");
  ASSERT_TRUE(startScript(child, "sleeper.py", "line 1 ready\nsleep 30000\n"));
  ASSERT_TRUE(readUntil(child, "ready\n"));
  expectRefused(child, "running");
  EXPECT_TRUE(child.stop(SIGKILL));
  ASSERT_TRUE(waitForExit(child));
  // A fatal signal decides the status when it is sent, so any refused one sent first would show.
  EXPECT_EQ(child.status(), -SIGKILL);
  expectRefused(child, "reaped");
}

TEST_F(SetupDirectChildTest, StartHappensAtMostOnceEvenAfterAFailure) {
  SetupDirectChild started;
  ChildReaper reaper(started);
  ASSERT_TRUE(startScript(started, "sleeper.py", "sleep 30000\n"));
  const pid_t pid = started.pid();
  const std::set<int> running = openDescriptors();
  // A second start on a started child is refused, leaving its pid and descriptors unchanged.
  EXPECT_EQ(started.start(bundle().program(), bundle().arguments("sleeper.py"), plainEnvironment()),
            std::unexpected(invalid));
  EXPECT_EQ(started.pid(), pid);
  EXPECT_EQ(openDescriptors(), running);

  struct Case {
    const char* name;
    std::string program;
  };
  const Case failures[] = {
      {"missing program", bundle().root() + "/missing"},
      {"a directory", bundle().runtime()},
      {"not executable", bundle().script("sleeper.py")},
      // Found along PATH, but a program is never searched for.
      {"a bare name", "sh"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    const std::set<int> before = openDescriptors();
    SetupDirectChild child;
    // Each failure is a system failure, leaves no pid, no lost ownership and no new descriptor.
    EXPECT_EQ(child.start(c.program, {}, plainEnvironment()), std::unexpected(systemFailure));
    EXPECT_EQ(child.pid(), 0);
    EXPECT_FALSE(child.ownershipLost());
    EXPECT_EQ(openDescriptors(), before);
    // Even after a failed start, any later start is refused as invalid.
    EXPECT_EQ(child.start(bundle().program(), bundle().arguments("sleeper.py"), plainEnvironment()),
              std::unexpected(invalid));
    EXPECT_EQ(child.pid(), 0);
    EXPECT_EQ(openDescriptors(), before);
    // With nothing started there is nothing to close, and closing still succeeds.
    EXPECT_TRUE(child.closeTransport());
  }
}

// Lowers the descriptor limit to the lowest free number for the scope, so that any new
// descriptor fails: a start that is refused with `invalid` under it created none.
class NoNewDescriptors {
public:
  NoNewDescriptors() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    // Duplicating standard input from 0 yields the lowest free number; with 0 to 6 open and 7 free
    // the limit becomes 7, so the next descriptor, which would be 7, exceeds it.
    const int lowestFree = fcntl(0, F_DUPFD_CLOEXEC, 0);
    close(lowestFree);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    // Only the soft limit is lowered; a failure is reported through applied() so the test can
    // stop.
    applied_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~NoNewDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }
  NoNewDescriptors(const NoNewDescriptors&) = delete;
  NoNewDescriptors& operator=(const NoNewDescriptors&) = delete;
  bool applied() const { return applied_; }

private:
  rlimit saved_{};
  bool applied_ = false;
};

TEST_F(SetupDirectChildTest, RefusedIdentityIsInvalidBeforeAnyDescriptorIsCreated) {
  const ProcessIdentity own = ProcessIdentity::current();
  // Root is one of the refused identities, so the run must be unprivileged for the other cases to
  // differ from its own.
  ASSERT_NE(own.realUser, 0u) << "the suite runs unprivileged";
  struct Case {
    const char* name;
    ProcessIdentity identity;
  };
  // Fields are real user, effective user, real group, effective group, going by the case names.
  const Case cases[] = {
      {"root", {0, 0, 0, 0}},
      {"root with own groups", {0, 0, own.realGroup, own.effectiveGroup}},
      {"effective user differs", {own.realUser, own.realUser + 1, own.realGroup, own.realGroup}},
      {"effective root", {own.realUser, 0, own.realGroup, own.realGroup}},
      {"effective group differs", {own.realUser, own.realUser, own.realGroup, own.realGroup + 1}},
  };
  ASSERT_TRUE(bundle().writeScript("sleeper.py", "exit 0\n"));
  const std::set<int> before = openDescriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int consulted = 0;
    // The callback supplies the identity to check; it must be asked exactly once per start.
    SetupDirectChild child([&] {
      ++consulted;
      return c.identity;
    });
    {
      NoNewDescriptors limit;
      ASSERT_TRUE(limit.applied());
      // Refused with invalid even though no descriptor could be made, so the identity check comes
      // before any descriptor is created.
      EXPECT_EQ(
          child.start(bundle().program(), bundle().arguments("sleeper.py"), plainEnvironment()),
          std::unexpected(invalid));
    }
    EXPECT_EQ(consulted, 1);
    EXPECT_EQ(child.pid(), 0);
    EXPECT_EQ(openDescriptors(), before);
    // Refused once, refused for good.
    EXPECT_EQ(child.start(bundle().program(), bundle().arguments("sleeper.py"), plainEnvironment()),
              std::unexpected(invalid));
  }

  // The limit does bite: an allowed identity gets as far as the socket pair and fails there.
  SetupDirectChild allowed([&] { return own; });
  {
    NoNewDescriptors limit;
    ASSERT_TRUE(limit.applied());
    EXPECT_EQ(
        allowed.start(bundle().program(), bundle().arguments("sleeper.py"), plainEnvironment()),
        std::unexpected(systemFailure));
  }
  EXPECT_EQ(openDescriptors(), before);
}

// Exec takes C strings, so a zero byte would cut a value short, and a name that is empty or holds
// "=" would read back differently in the child.
TEST_F(SetupDirectChildTest, ValuesThatCannotReachTheChildUnchangedAreInvalid) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
  };
  ASSERT_TRUE(bundle().writeScript("sleeper.py", "exit 0\n"));
  const std::string program = bundle().program();
  const auto arguments = bundle().arguments("sleeper.py");
  auto withArgument = [&](std::string extra) {
    auto list = arguments;
    list.push_back(std::move(extra));
    return list;
  };
  // The "s" suffix keeps the zero byte inside the string; a plain literal would end there.
  const Case cases[] = {
      {"zero byte in the program", program + "\0x"s, arguments, plainEnvironment()},
      {"zero byte in an argument", program, withArgument("a\0b"s), plainEnvironment()},
      {"empty variable name", program, arguments, {{"", "x"}}},
      {"\"=\" in a variable name", program, arguments, {{"A=B", "x"}}},
      {"zero byte in a variable name", program, arguments, {{"A\0B"s, "x"}}},
      {"zero byte in a value", program, arguments, {{"A", "x\0y"s}}},
  };
  const std::set<int> before = openDescriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupDirectChild child;
    EXPECT_EQ(child.start(c.program, c.arguments, c.environment), std::unexpected(invalid));
    EXPECT_EQ(child.pid(), 0);
    EXPECT_EQ(openDescriptors(), before);
  }
}

// With SIGCHLD ignored or SA_NOCLDWAIT the kernel reaps children itself, and a handler may reap
// them too, so a pid might no longer name the object's child.
TEST_F(SetupDirectChildTest, DoubtfulReapingFailsStartAndEndsSignalling) {
  struct Case {
    const char* name;
    void (*apply)();
  };
  const Case cases[] = {
      {"SIGCHLD ignored", [] { std::signal(SIGCHLD, SIG_IGN); }},
      {"SIGCHLD handled", [] { std::signal(SIGCHLD, ignoreSignal); }},
      {"SIGCHLD handled with details",
       [] {
         struct sigaction action {};
         action.sa_sigaction = ignoreSignalWithInfo;
         action.sa_flags = SA_SIGINFO;
         sigaction(SIGCHLD, &action, nullptr);
       }},
      {"SA_NOCLDWAIT",
       [] {
         struct sigaction action {};
         action.sa_handler = SIG_DFL;
         action.sa_flags = SA_NOCLDWAIT;
         sigaction(SIGCHLD, &action, nullptr);
       }},
  };
  ASSERT_TRUE(bundle().writeScript("sleeper.py", "line 1 ready\nsleep 30000\n"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::set<int> before = openDescriptors();
    {
      // Restores SIGCHLD at the end of this block, so the doubtful setting covers only the refused
      // start.
      SignalDispositionGuard restore(SIGCHLD);
      c.apply();
      SetupDirectChild refused;
      EXPECT_EQ(
          refused.start(bundle().program(), bundle().arguments("sleeper.py"), plainEnvironment()),
          std::unexpected(systemFailure));
      // The start fails as a system failure and marks ownership lost; from then on stop() succeeds
      // without signalling.
      EXPECT_TRUE(refused.ownershipLost());
      EXPECT_EQ(refused.pid(), 0);
      EXPECT_TRUE(refused.stop(SIGTERM));
    }
    EXPECT_EQ(openDescriptors(), before);

    // A child started while reaping was sound is never signalled once it is in doubt.
    SetupDirectChild child;
    ChildReaper reaper(child);
    ASSERT_TRUE(
        child.start(bundle().program(), bundle().arguments("sleeper.py"), plainEnvironment()));
    ASSERT_TRUE(readUntil(child, "ready\n"));
    const pid_t pid = child.pid();
    {
      SignalDispositionGuard restore(SIGCHLD);
      c.apply();
      // Becoming doubtful while the child runs fails this stop() and marks ownership lost.
      EXPECT_EQ(child.stop(SIGTERM), std::unexpected(systemFailure));
      EXPECT_TRUE(child.ownershipLost());
    }
    // Even with SIGCHLD restored, stops now succeed and send nothing.
    EXPECT_TRUE(child.stop(SIGTERM));
    EXPECT_TRUE(child.stop(SIGKILL));

    // The test ends and reaps it itself; a SIGTERM sent earlier would have decided its end.
    int waitStatus = 0;
    // The test reaps the child itself; its status must show this SIGKILL, not the SIGTERM
    // requested above.
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_EQ(waitpid(pid, &waitStatus, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(waitStatus) && WTERMSIG(waitStatus) == SIGKILL)
        << "the child must not have been signalled by the object";
    // The object then finds its child gone.
    EXPECT_EQ(child.pollExit(), std::unexpected(systemFailure));
    EXPECT_EQ(child.pid(), 0);
    EXPECT_FALSE(child.status());
  }
}

TEST_F(SetupDirectChildTest, ForkedCopyOfTheShellCanNeitherPollNorSignal) {
  SetupDirectChild child;
  ChildReaper reaper(child);
  ASSERT_TRUE(startScript(child, "sleeper.py", "line 1 ready\nsleep 30000\n"));
  ASSERT_TRUE(readUntil(child, "ready\n"));

  // Bit flags, so one exit code reports every mismatch in the copy; all three fit in the low eight
  // bits.
  enum : int { pollNotInvalid = 1, stopNotSystem = 2, ownershipKept = 4 };
  const int mismatches = inForkedCopy([&] {
    int result = 0;
    // In the forked copy the child is not this process's own, so polling is refused as invalid,
    // signalling fails, and ownership is marked lost.
    if (child.pollExit() != std::unexpected(invalid))
      result |= pollNotInvalid;
    if (child.stop(SIGTERM) != std::unexpected(systemFailure))
      result |= stopNotSystem;
    if (!child.ownershipLost())
      result |= ownershipKept;
    return result;
  });
  EXPECT_EQ(mismatches, 0);

  // The original still owns a running child.
  EXPECT_TRUE(child.pollExit());
  EXPECT_GT(child.pid(), 0);
  EXPECT_FALSE(child.ownershipLost());
  EXPECT_TRUE(child.stop(SIGTERM));
  ASSERT_TRUE(waitForExit(child));
  EXPECT_EQ(child.status(), -15);
}

TEST_F(SetupDirectChildTest, ClosedStandardDescriptorIsInvalid) {
  ASSERT_TRUE(bundle().writeScript("sleeper.py", "exit 0\n"));
  for (int closed = 0; closed <= 2; ++closed) {
    SCOPED_TRACE(closed);
    // In a forked copy, so the test runner keeps its own standard descriptors.
    const int outcome = inForkedCopy([&] {
      close(closed);
      SetupDirectChild child;
      auto started =
          child.start(bundle().program(), bundle().arguments("sleeper.py"), plainEnvironment());
      if (started)
        return 2;
      return started.error() == invalid ? 0 : 3;
    });
    EXPECT_EQ(outcome, 0);
  }
}

} // namespace
} // namespace tb
