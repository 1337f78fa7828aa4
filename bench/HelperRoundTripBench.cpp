// Helper round trip on a real child: the time from the helper writing a reply to the reply's
// delivery on the main queue. The helper is the fixture interpreter with the `stamp` command: for
// every request line it writes the CLOCK_MONOTONIC time as its reply, taken just before the
// write; the main-queue handler reads the same clock on delivery.
//
// The owner polls every 20 ms and, within a tick, reads before it writes. A helper that answers
// at once therefore always writes just after a tick and waits most of a period ("immediate");
// a helper that takes a varying time to answer writes at every phase of the poll and waits half
// a period on average ("spread", replies delayed 0 to 20 ms). The manual time of each iteration
// is that one latency; the counters give its median, mean and 99th percentile in milliseconds.
//
// Helpers are not started as root: run this as an ordinary account (tools/run-unprivileged).

#include "helpers/SingleProcessOwner.h"

#include "platform/Dispatch.h"
#include "support/FixtureBundle.h"
#include "support/WordWire.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <glib.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace tb {
namespace {

using namespace std::chrono_literals;
// Room for every exchange of a run; a reply is one decimal number.
using StampWire = WordWire<1'000'000, 32>;
using Owner = SingleProcessOwner<StampWire>;

std::int64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Runs the main loop until `done` holds; false if `limit` passes first.
bool runMainUntil(const std::function<bool()>& done, Duration limit = 10s) {
  bool expired = false;
  auto watchdog = systemDispatch().mainQueue().postAfter(limit, [&expired] { expired = true; });
  while (!done() && !expired)
    g_main_context_iteration(nullptr, TRUE);
  watchdog->cancel();
  return done();
}

double percentile(std::vector<double> sorted, double fraction) {
  std::sort(sorted.begin(), sorted.end());
  auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[index];
}

void HelperReplyToMainQueue(benchmark::State& state) {
  if (getuid() == 0) {
    state.SkipWithError("helpers are not started as root; run as an ordinary account");
    return;
  }
  const long spreadMilliseconds = state.range(0);
  const std::string script = "line 1 ready\nstamp " + std::to_string(spreadMilliseconds) + "\n";
  auto bundle = FixtureBundle::create({{"library_startup_helper.py", script}});
  if (!bundle) {
    state.SkipWithError(bundle.error().c_str());
    return;
  }
  const SetupSingleLaunch launch(
      Url::fileWithPath(bundle->app()), Url::fileWithPath(bundle->home()),
      Url::fileWithPath(bundle->temporary()), Url::fileWithPath(bundle->control()),
      std::string(FixtureBundle::defaultsSHA256));

  bool ready = false;
  bool failed = false;
  std::optional<double> latency;
  auto owner = Owner::create(systemDispatch(), launch);
  owner->begin([&](SingleHelperEvent<std::string> event) {
    const std::int64_t deliveredAt = monotonicNanoseconds();
    const std::string* reply = event.replyValue();
    if (!reply) {
      failed = true;
    } else if (*reply == "ready") {
      ready = true;
    } else {
      latency = static_cast<double>(deliveredAt - std::stoll(*reply)) / 1e9;
    }
  });
  if (!runMainUntil([&] { return ready || failed; }) || failed) {
    state.SkipWithError("the helper did not start");
    return;
  }

  std::vector<double> milliseconds;
  for (auto _ : state) {
    latency.reset();
    bool refused = false;
    owner->send("x", [&] { refused = true; });
    if (!runMainUntil([&] { return latency || failed || refused; }) || !latency) {
      state.SkipWithError("the helper stopped answering");
      break;
    }
    state.SetIterationTime(*latency);
    milliseconds.push_back(*latency * 1e3);
  }

  std::optional<SetupCleanupProof> proof;
  owner->stop(SetupStopMode::finish, [&](SetupCleanupProof given) { proof = given; });
  runMainUntil([&] { return proof.has_value(); });
  // Let the run's last main-queue work go before the handler's captures do.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  if (milliseconds.empty())
    return;
  double sum = 0;
  for (double value : milliseconds)
    sum += value;
  state.counters["median_ms"] = percentile(milliseconds, 0.5);
  state.counters["mean_ms"] = sum / static_cast<double>(milliseconds.size());
  state.counters["p99_ms"] = percentile(milliseconds, 0.99);
}

BENCHMARK(HelperReplyToMainQueue)
    ->ArgName("spread_ms")
    ->Arg(0)
    ->Arg(20)
    ->Iterations(500)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace tb
