// What the shell adds to the start of the application server. Each iteration starts the fixture
// server (tests/fixtures/application_server.py on the system's Python) twice with the same
// command, one start right after the other:
//   bare   posix_spawn of the command, then blocking reads of its output until the readiness line
//          is complete (the server closes its output right after it);
//   shell  ReleaseApplicationProcess::begin on the production dispatch, until the completion
//          receives the admitted URL on the main loop.
// Both are measured from just before the start to the moment the caller has the result, and each
// server is stopped with SIGINT and its end awaited outside the measurement. The manual time is
// the shell's; the counters give the medians of both and of the difference within each pair.
//
// Servers are not started as root: run this as an ordinary account (tools/run-unprivileged).

#include "shell/server/ReleaseApplicationProcess.h"

#include "helpers/DirectSpawn.h"
#include "helpers/SetupSingleLaunch.h"
#include "platform/Dispatch.h"
#include "support/FixtureBundle.h"
#include "support/LoopbackPort.h"
#include "support/SystemLoop.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cerrno>
#include <chrono>
#include <csignal>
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

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The bare start: milliseconds from just before the spawn to the last byte of the readiness line,
// or none when the server did not write it.
std::optional<double> bareStart(const ReleaseApplicationCommand& command) {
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
  while (received.size() < line.size()) {
    const ssize_t count = ::read(reader.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0)
      break;
    received.append(buffer, static_cast<std::size_t>(count));
  }
  const std::int64_t ready = monotonicNanoseconds();
  kill(*pid, SIGINT);
  while (waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (received != line)
    return std::nullopt;
  return static_cast<double>(ready - began) / 1e6;
}

// The start through the process object: milliseconds from just before begin to the admitted URL
// on the main loop, or none when it was not admitted.
std::optional<double> shellStart(const ReleaseApplicationCommand& command) {
  auto process = ReleaseApplicationProcess::create(systemDispatch(), command);
  if (!process)
    return std::nullopt;
  std::optional<ReleaseApplicationProcess::Result> result;
  std::optional<std::int64_t> admittedAt;
  bool ended = false;
  const std::int64_t began = monotonicNanoseconds();
  (*process)->begin(
      [&](ReleaseApplicationProcess::Result given) {
        admittedAt = monotonicNanoseconds();
        result = std::move(given);
      },
      [&](ApplicationProcessEnd) { ended = true; });
  runSystemLoopUntil([&] { return result.has_value(); }, 20s);
  (*process)->stop();
  runSystemLoopUntil([&] { return ended; }, 20s);
  if (!result || !*result || !admittedAt)
    return std::nullopt;
  return static_cast<double>(*admittedAt - began) / 1e6;
}

void ApplicationServerStart(benchmark::State& state) {
  if (getuid() == 0) {
    state.SkipWithError("servers are not started as root; run as an ordinary account");
    return;
  }
  auto bundle = FixtureBundle::createWithPythonHelpers();
  auto port = freeLoopbackPort();
  if (!bundle || !port) {
    state.SkipWithError("no fixture bundle or no free port");
    return;
  }
  const SetupSingleLaunch launch(
      Url::fileWithPath(bundle->app()), Url::fileWithPath(bundle->home()),
      Url::fileWithPath(bundle->temporary()), Url::fileWithPath(bundle->control()),
      std::string(FixtureBundle::defaultsSHA256));

  std::vector<double> bare;
  std::vector<double> shell;
  std::vector<double> added;
  for (auto _ : state) {
    auto command = ReleaseApplicationCommand::make(launch, FixtureBundle::defaultsSHA256,
                                                   "/usr/bin:/bin", {}, *port);
    if (!command) {
      state.SkipWithError("no command");
      break;
    }
    const auto bareMilliseconds = bareStart(*command);
    const auto shellMilliseconds = shellStart(*command);
    if (!bareMilliseconds || !shellMilliseconds) {
      state.SkipWithError("a server start failed");
      break;
    }
    state.SetIterationTime(*shellMilliseconds / 1e3);
    bare.push_back(*bareMilliseconds);
    shell.push_back(*shellMilliseconds);
    added.push_back(*shellMilliseconds - *bareMilliseconds);
  }
  if (added.empty())
    return;
  state.counters["bare_median_ms"] = median(bare);
  state.counters["shell_median_ms"] = median(shell);
  state.counters["added_median_ms"] = median(added);
}

BENCHMARK(ApplicationServerStart)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
} // namespace tb
