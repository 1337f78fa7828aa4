// What the shell adds to the start of the application server. Each iteration starts the fixture
// server (tests/fixtures/application_server.py on the system's Python) twice with the same
// command, one start right after the other, in alternating order:
//   bare   posix_spawn of the command, then blocking reads of its output until the readiness line
//          and the end of output that follows it (the moment the shell may admit a server);
//   shell  ReleaseApplicationProcess::begin on the production dispatch, until the completion
//          receives the admitted URL on the main loop.
// Both are measured from just before the start to the moment the caller has the result; each
// server is stopped with SIGINT and its end awaited outside the measurement. The manual time is
// the shell's. The interpreter's own start varies by milliseconds from one start to the next,
// more on a busy machine, so the counters give several views of the difference:
//   added_median_ms, added_p25_ms, added_p75_ms   over the difference within each pair;
//   added_of_fastest_ms                            fastest shell start minus fastest bare start;
//   shell_close_to_url_ms, bare_close_to_end_ms   medians from the server's own clock reading
//                                                 right after it closed its output (the fixture's
//                                                 "stamp") to the result: the part of the
//                                                 difference that the interpreter's start does not
//                                                 blur.
//
// A second run does the same with a compiled stand-in for the server (the fixture interpreter
// writing this launch's readiness line and closing its output at once): its start takes about a
// millisecond and hardly varies, so the difference within each pair is the shell's own work.
//
// Servers are not started as root: run this as an ordinary account (tools/run-unprivileged).

#include "shell/server/ReleaseApplicationProcess.h"

#include "helpers/DirectSpawn.h"
#include "helpers/SetupSingleLaunch.h"
#include "platform/Dispatch.h"
#include "support/FixtureBundle.h"
#include "support/LoopbackPort.h"
#include "support/StartupProfileFixture.h"
#include "support/SystemLoop.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tb {
namespace {

using namespace std::chrono_literals;

std::int64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The value at `fraction` of the sorted values, between neighbours where it falls between them.
double quantile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const double position = fraction * static_cast<double>(values.size() - 1);
  const auto below = static_cast<std::size_t>(position);
  const std::size_t above = std::min(below + 1, values.size() - 1);
  const double weight = position - static_cast<double>(below);
  return values[below] * (1 - weight) + values[above] * weight;
}

// One start's duration and the time from the server's close of its output to the result, in
// milliseconds.
struct Start {
  double total = 0;
  double afterClose = 0;
};

// The server's clock reading right after it closed its output, once it has written it; 0 for a
// server that writes none.
std::optional<std::int64_t> closedAt(const std::string& stampPath) {
  if (stampPath.empty())
    return 0;
  auto text = waitForFile(stampPath, std::chrono::milliseconds(20'000));
  if (!text)
    return std::nullopt;
  return std::stoll(*text);
}

std::optional<Start> bareStart(const ReleaseApplicationCommand& command,
                               const std::string& stampPath) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0)
    return std::nullopt;
  UniqueDescriptor reader(ends[0]);
  UniqueDescriptor writer(ends[1]);
  const std::string line = R"({"format":"tallowbrook-listening-v1","launch_id":")" +
                           command.launchID() + R"(","port":)" + std::to_string(command.port()) +
                           "}\n";
  sigset_t every;
  sigfillset(&every);
  DirectSpawn spawn;
  auto* actions = spawn.fileActions();
  const std::string directory = command.currentDirectory().pathBytes();
  if (!spawn.initialise(every) ||
      posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_adddup2(actions, writer.get(), 1) != 0 ||
      posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0) != 0 ||
      posix_spawn_file_actions_addchdir_np(actions, directory.c_str()) != 0)
    return std::nullopt;

  const std::int64_t began = monotonicNanoseconds();
  const auto pid =
      spawn.spawn(command.program().pathBytes(), command.arguments(), command.environment());
  writer.close();
  if (!pid)
    return std::nullopt;
  std::string received;
  char buffer[256];
  for (;;) {
    const ssize_t count = ::read(reader.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0)
      break;
    received.append(buffer, static_cast<std::size_t>(count));
  }
  const std::int64_t ended = monotonicNanoseconds();
  // The server writes its stamp after the close; it is stopped once it has.
  const auto closed = closedAt(stampPath);
  kill(*pid, SIGINT);
  while (waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (received != line || !closed)
    return std::nullopt;
  return Start{static_cast<double>(ended - began) / 1e6,
               static_cast<double>(ended - *closed) / 1e6};
}

std::optional<Start> shellStart(const ReleaseApplicationCommand& command,
                                const std::string& stampPath) {
  auto process = ReleaseApplicationProcess::create(systemDispatch(), command);
  if (!process)
    return std::nullopt;
  std::optional<ReleaseApplicationProcess::Result> result;
  std::int64_t admittedAt = 0;
  bool ended = false;
  const std::int64_t began = monotonicNanoseconds();
  (*process)->begin(
      [&](ReleaseApplicationProcess::Result given) {
        admittedAt = monotonicNanoseconds();
        result = std::move(given);
      },
      [&](ApplicationProcessEnd) { ended = true; });
  runSystemLoopUntil([&] { return result.has_value(); }, 20s);
  const auto closed = closedAt(stampPath);
  (*process)->stop();
  runSystemLoopUntil([&] { return ended; }, 20s);
  if (!result || !*result || !closed)
    return std::nullopt;
  return Start{static_cast<double>(admittedAt - began) / 1e6,
               static_cast<double>(admittedAt - *closed) / 1e6};
}

// Starts the command's server in pairs, bare and through the process object, and reports them.
// With an empty `stampPath` the server writes no close time and those counters are left out.
void measurePairs(benchmark::State& state, const ReleaseApplicationCommand& command,
                  const std::string& stampPath) {
  std::vector<double> bare, shell, added, bareAfterClose, shellAfterClose;
  for (auto _ : state) {
    auto measure = [&](auto start) {
      if (!stampPath.empty())
        std::remove(stampPath.c_str());
      return start(command, stampPath);
    };
    const bool shellFirst = bare.size() % 2 == 1;
    std::optional<Start> shellRun;
    if (shellFirst)
      shellRun = measure(shellStart);
    const auto bareRun = measure(bareStart);
    if (!shellFirst)
      shellRun = measure(shellStart);
    if (!bareRun || !shellRun) {
      state.SkipWithError("a server start failed");
      break;
    }
    state.SetIterationTime(shellRun->total / 1e3);
    bare.push_back(bareRun->total);
    shell.push_back(shellRun->total);
    added.push_back(shellRun->total - bareRun->total);
    bareAfterClose.push_back(bareRun->afterClose);
    shellAfterClose.push_back(shellRun->afterClose);
  }
  if (added.empty())
    return;
  state.counters["bare_median_ms"] = quantile(bare, 0.5);
  state.counters["shell_median_ms"] = quantile(shell, 0.5);
  state.counters["added_median_ms"] = quantile(added, 0.5);
  state.counters["added_p25_ms"] = quantile(added, 0.25);
  state.counters["added_p75_ms"] = quantile(added, 0.75);
  state.counters["added_of_fastest_ms"] = quantile(shell, 0) - quantile(bare, 0);
  if (!stampPath.empty()) {
    state.counters["bare_close_to_end_ms"] = quantile(bareAfterClose, 0.5);
    state.counters["shell_close_to_url_ms"] = quantile(shellAfterClose, 0.5);
  }
}

SetupSingleLaunch launchOf(const FixtureBundle& bundle) {
  return SetupSingleLaunch(Url::fileWithPath(bundle.app()), Url::fileWithPath(bundle.home()),
                           Url::fileWithPath(bundle.temporary()),
                           Url::fileWithPath(bundle.control()),
                           std::string(FixtureBundle::defaultsSHA256));
}

std::optional<ReleaseApplicationCommand> commandOn(const FixtureBundle& bundle) {
  auto port = freeLoopbackPort();
  if (!port)
    return std::nullopt;
  const SetupSingleLaunch launch = launchOf(bundle);
  auto command = ReleaseApplicationCommand::make(
      launch,
      StartupProfileFixture::profile(StartupProfileFixture::document(launch.defaultsSHA256())),
      *port);
  if (!command)
    return std::nullopt;
  return *command;
}

void ApplicationServerStart(benchmark::State& state) {
  if (getuid() == 0) {
    state.SkipWithError("servers are not started as root; run as an ordinary account");
    return;
  }
  auto bundle = FixtureBundle::createWithPythonHelpers();
  if (!bundle) {
    state.SkipWithError(bundle.error().c_str());
    return;
  }
  const std::string stampPath = bundle->file("closed");
  auto command = commandOn(*bundle);
  if (!command || !bundle->writeScenario(R"({"server":{"stamp":")" + stampPath + R"("}})")) {
    state.SkipWithError("no command or no scenario");
    return;
  }
  measurePairs(state, *command, stampPath);
}

void ApplicationServerStartCompiledStandIn(benchmark::State& state) {
  if (getuid() == 0) {
    state.SkipWithError("servers are not started as root; run as an ordinary account");
    return;
  }
  auto bundle = FixtureBundle::create({});
  if (!bundle) {
    state.SkipWithError(bundle.error().c_str());
    return;
  }
  auto command = commandOn(*bundle);
  if (!command) {
    state.SkipWithError("no command");
    return;
  }
  // The readiness line of this command, the close of the output, then running until SIGINT.
  std::string line = R"({"format":"tallowbrook-listening-v1","launch_id":")" + command->launchID() +
                     R"(","port":)" + std::to_string(command->port()) + "}";
  if (!bundle->writeScript("library_application_entry.py",
                           "line 1 " + line + "\nclose 1\nsleep 60000\n")) {
    state.SkipWithError("no script");
    return;
  }
  measurePairs(state, *command, "");
}

BENCHMARK(ApplicationServerStart)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ApplicationServerStartCompiledStandIn)
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace tb
