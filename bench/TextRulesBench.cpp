/*
 * Times TextRules on a path of about 3,400 bytes: UTF-8 validation, prefix tests on an ASCII path
 * and on an accented one, and canonical equality of two spellings of é. Inputs are built once,
 * outside each timed loop.
 */
#include "platform/TextRules.h"

#include <benchmark/benchmark.h>
#include <string>

namespace {

// A long path of the kind the launch values and the wire carry: mostly ASCII.
std::string asciiPath() {
  std::string path;
  // Each piece adds 15 bytes, so the loop stops at 227 pieces, 3,405 bytes.
  while (path.size() < 3400) {
    path += "/Library Folder";
  }
  return path;
}

std::string accentedPath() {
  return asciiPath() + "/Caf\xC3\xA9";
}

void validateAsciiPath(benchmark::State& state) {
  const std::string path = asciiPath();
  for (auto _ : state) {
    benchmark::DoNotOptimize(tb::TextRules::isValidUtf8(path));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * path.size()));
}
BENCHMARK(validateAsciiPath);

void prefixOfAsciiPath(benchmark::State& state) {
  const std::string path = asciiPath();
  // Half of 3,405 is 1,702, seven bytes into a segment, so the added slash meets the path's 'y'
  // and the prefix does not match.
  const std::string prefix = path.substr(0, path.size() / 2) + "/";
  for (auto _ : state) {
    benchmark::DoNotOptimize(tb::TextRules::hasPrefix(path, prefix));
  }
}
BENCHMARK(prefixOfAsciiPath);

void prefixOfAccentedPath(benchmark::State& state) {
  const std::string path = accentedPath();
  const std::string prefix = path.substr(0, path.size() / 2) + "/";
  for (auto _ : state) {
    benchmark::DoNotOptimize(tb::TextRules::hasPrefix(path, prefix));
  }
}
BENCHMARK(prefixOfAccentedPath);

void equalityOfAccentedPaths(benchmark::State& state) {
  const std::string precomposed = accentedPath();
  // "e" plus a combining acute differs byte for byte from the precomposed é, so only canonical
  // equality can hold.
  const std::string decomposed = asciiPath() + "/Cafe\xCC\x81";
  for (auto _ : state) {
    benchmark::DoNotOptimize(tb::TextRules::canonicallyEqual(precomposed, decomposed));
  }
}
BENCHMARK(equalityOfAccentedPaths);

} // namespace
