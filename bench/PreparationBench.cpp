// The whole preparation on a bundle that tools/assemble-bundle made with the system's full Python
// runtime (about 1,500 files and 70 MB), seal check included: locating the bundle, verifying the
// seal over every file, reading the profile and criteria file twice, the port and text checks,
// and the data directories (created on the first iteration, verified on every one). The parts are
// timed as well: the seal alone, and the bundle check without the data directories.
//
// The files are in the page cache after the first iteration, as on a second start; a first start
// after a reboot also reads them from disk. The seal is hashed on several threads, so the wall time
// depends on free cores: the counter "cpu_ms" gives the processor time of all threads per
// iteration, which other work on the machine does not change. The data directories refuse root: run
// this as an ordinary account (tools/run-unprivileged), for example
//   tools/run-unprivileged tallowbrook-test bench/tb_bench --benchmark_filter=Preparation

#include "bundle/BundleSealing.h"
#include "shell/bundle/ReleaseCodeSeal.h"
#include "shell/bundle/ReleasePayload.h"
#include "shell/start/ReleaseBuildConfiguration.h"
#include "shell/start/ReleasePreparation.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>

namespace tb {
namespace {

namespace fs = std::filesystem;

double processCpuMilliseconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto milliseconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return milliseconds(usage.ru_utime) + milliseconds(usage.ru_stime);
}

// Processor time of every thread of the process across the timed loop, per iteration.
class CpuCounter {
public:
  explicit CpuCounter(benchmark::State& state) : state_(state), start_(processCpuMilliseconds()) {}
  ~CpuCounter() {
    if (state_.iterations() > 0)
      state_.counters["cpu_ms"] =
          (processCpuMilliseconds() - start_) / static_cast<double>(state_.iterations());
  }

private:
  benchmark::State& state_;
  double start_;
};

// One assembled bundle and a pretend account for the whole run, removed at exit.
class AssembledBundle {
public:
  static const AssembledBundle* instance() {
    static AssembledBundle bundle;
    return bundle.ready_ ? &bundle : nullptr;
  }

  ~AssembledBundle() {
    if (!root_.empty())
      fs::remove_all(root_);
  }

  ReleasePreparationInput input() const {
    ReleaseSystem system = ReleaseSystem::current();
    const std::string program = root_ + "/Tallowbrook.app/Contents/MacOS/tallowbrook";
    system.executable = [program] { return std::optional(program); };
    system.runningImage = program;
    system.accountHome = [home = root_ + "/account"](uid_t) { return std::optional(home); };
    system.userTemporary = [run = root_ + "/run"](uid_t) { return std::optional(run); };
    return {*SetupCopy::make(ReleaseBuildConfiguration::setupCopy()),
            ReleaseBuildConfiguration::port, ReleaseCodeIdentity::fromHex(publicKey_), system};
  }

  std::string app() const { return root_ + "/Tallowbrook.app"; }

private:
  AssembledBundle() {
    std::string pattern = fs::temp_directory_path().string() + "/tb-bench-bundle-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
      return;
    root_ = fs::canonical(pattern).string();
    auto keys = BundleSealing::generateKeyPair();
    if (!keys)
      return;
    publicKey_ = keys->publicKey;
    std::ofstream(root_ + "/key.pem") << keys->privateKey;
    fs::create_directory(root_ + "/account");
    fs::create_directory(root_ + "/run");
    chmod(root_.c_str(), 0755);
    chmod((root_ + "/account").c_str(), 0755);
    chmod((root_ + "/run").c_str(), 0700);
    const std::string command =
        std::string(TB_ASSEMBLE_BUNDLE) + " --shell " + TB_PREPARATION_PROBE + " --server-watch " +
        TB_SERVER_WATCH + " --seal-tool " + TB_SEAL_TOOL + " --scripts " + TB_PYTHON_FIXTURES +
        " --profile " + TB_SHIPPED_PROFILE + " --criteria " + TB_SHIPPED_CRITERIA + " --key " +
        root_ + "/key.pem --output " + app() + " >/dev/null";
    ready_ = std::system(command.c_str()) == 0;
  }

  std::string root_;
  std::string publicKey_;
  bool ready_ = false;
};

// The bundle, or none after the benchmark was told why it cannot run.
const AssembledBundle* bundleOrSkip(benchmark::State& state) {
  const AssembledBundle* bundle = AssembledBundle::instance();
  if (bundle == nullptr)
    state.SkipWithError("the bundle could not be assembled");
  return bundle;
}

void Preparation(benchmark::State& state) {
  const AssembledBundle* bundle = bundleOrSkip(state);
  if (bundle == nullptr)
    return;
  const ReleasePreparationInput input = bundle->input();
  const CpuCounter cpu(state);
  for (auto _ : state) {
    auto result = ReleasePreparation().run(input);
    if (!result) {
      state.SkipWithError("the preparation refused the assembled bundle");
      return;
    }
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(Preparation)->Unit(benchmark::kMillisecond)->UseRealTime();

void PreparationSealOnly(benchmark::State& state) {
  const AssembledBundle* bundle = bundleOrSkip(state);
  if (bundle == nullptr)
    return;
  const ReleasePreparationInput input = bundle->input();
  const CpuCounter cpu(state);
  const ReleaseCodeSeal::RunningProgram running{"Contents/MacOS/tallowbrook",
                                                input.system.runningImage};
  for (auto _ : state) {
    if (!ReleaseCodeSeal::verify(bundle->app(), running, input.identity, input.system)) {
      state.SkipWithError("the seal was refused");
      return;
    }
  }
}
BENCHMARK(PreparationSealOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void PreparationBundleCheck(benchmark::State& state) {
  const AssembledBundle* bundle = bundleOrSkip(state);
  if (bundle == nullptr)
    return;
  const ReleasePreparationInput input = bundle->input();
  const CpuCounter cpu(state);
  for (auto _ : state) {
    auto payload = ReleasePayload::current(input.identity, input.system);
    if (!payload) {
      state.SkipWithError("the bundle check refused the assembled bundle");
      return;
    }
    benchmark::DoNotOptimize(payload);
  }
}
BENCHMARK(PreparationBundleCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace tb
