// Reading a helper's reply line the canonical way (preflight, parse, validate, rebuild, frame,
// compare) against nlohmann-json parsing and re-dumping the same line, for a typical short reply
// and for a reply near the 16384-byte limit.

#include "helpers/SetupWireCodec.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tb {
namespace {

using V = SetupWireValue;

// A reply shaped like the setup and recovery protocols': fixed identifiers, a state word and a
// nested record with a long path and a volume identifier.
struct Preview {
  std::string destination;
  std::int64_t files = 0;
  std::string volume;
};

struct Reply {
  std::string channel;
  std::int64_t request = 0;
  std::string event;
  std::optional<std::string> error;
  std::optional<Preview> data;
};

constexpr std::array<std::string_view, 6> replyKeys{"channel", "data",    "error",
                                                    "event",   "request", "version"};

SetupWireObject imageOf(const Reply& r) {
  return {
      {"version", V::integer(1)},
      {"channel", V::string(r.channel)},
      {"request", V::integer(r.request)},
      {"event", V::string(r.event)},
      {"error", r.error ? V::string(*r.error) : V::null()},
      {"data", r.data ? V::object({{"destination", V::string(r.data->destination)},
                                   {"files", V::integer(r.data->files)},
                                   {"volume", V::string(r.data->volume)}})
                      : V::null()},
  };
}

std::expected<Preview, SetupWireError> readPreview(const SetupWireParsedValue* value) {
  SetupWireCheck check;
  const auto data = check(SetupWireCodec::object(value, {"destination", "files", "volume"}));
  Preview p;
  p.destination = check(SetupWireCodec::text(data["destination"], 16000));
  p.files = check(SetupWireCodec::integer(data["files"], {0, 1'000'000'000}));
  p.volume = check(SetupWireCodec::text(data["volume"], 128));
  return check.result(std::move(p));
}

std::expected<Reply, SetupWireError> readReply(std::string_view line) {
  return SetupWireCodec::read(
      line, replyKeys,
      [](const SetupWireFields& f) -> std::expected<SetupWireRebuilt<Reply>, SetupWireError> {
        SetupWireCheck check;
        Reply r;
        check(SetupWireCodec::integer(f["version"], {1, 1}));
        r.channel = check(SetupWireCodec::hex(f["channel"], 32));
        r.request = check(SetupWireCodec::integer(f["request"], {0, 64}));
        r.event = check(SetupWireCodec::text(f["event"], 32));
        r.error = check(SetupWireCodec::optional(
            f["error"], [](const SetupWireParsedValue* v) { return SetupWireCodec::text(v, 32); }));
        r.data = check(SetupWireCodec::optional(f["data"], readPreview));
        auto image = imageOf(r);
        return check.result(SetupWireRebuilt<Reply>{std::move(image), std::move(r)});
      });
}

std::string lineOf(const Reply& reply) {
  auto line = SetupWireCodec::frame(imageOf(reply));
  if (!line) {
    std::abort();
  }
  return *line;
}

// A typical short reply, about 100 bytes.
const std::string& shortLine() {
  static const std::string line =
      lineOf({"00112233445566778899aabbccddeeff", 3, "attention", "busy", std::nullopt});
  return line;
}

// A preview whose destination has about `pathBytes` UTF-8 bytes; one folder name in four holds
// an accented letter, so the line carries escapes as real paths do.
std::string previewLine(std::size_t pathBytes) {
  std::string destination;
  int folder = 0;
  while (destination.size() < pathBytes) {
    destination += (folder % 4 == 3) ? "/Caf\xC3\xA9 Archive " : "/Media Library ";
    destination += std::to_string(folder++);
  }
  return lineOf({"00112233445566778899aabbccddeeff", 3, "preview", std::nullopt,
                 Preview{destination, 42, "6F1C2A9E-0B3D-4E57-9A21-5C7D8E9F0A1B"}});
}

const std::string& longLine() {
  // As long as the line may be: just under the frame limit.
  static const std::string line = [] {
    std::size_t bytes = 15000;
    std::string candidate = previewLine(bytes);
    while (candidate.size() > SetupWireLimits::maxFrameBytes) {
      candidate = previewLine(bytes -= 100);
    }
    return candidate;
  }();
  return line;
}

void codecRead(benchmark::State& state, const std::string& line) {
  if (!readReply(line)) {
    state.SkipWithError("the codec refused its own line");
    return;
  }
  for (auto _ : state) {
    auto reply = readReply(line);
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
  state.counters["line_bytes"] = static_cast<double>(line.size());
}

// nlohmann-json parses and dumps with ASCII escaping, and the result is compared with the line:
// the same round trip, without any field validation.
void nlohmannRoundTrip(benchmark::State& state, const std::string& line) {
  const std::string_view body(line.data(), line.size() - 1);
  if (nlohmann::json::parse(line).dump(-1, ' ', true) != body) {
    state.SkipWithError("nlohmann-json does not reproduce the line");
    return;
  }
  for (auto _ : state) {
    const auto json = nlohmann::json::parse(line);
    const bool same = json.dump(-1, ' ', true) == body;
    benchmark::DoNotOptimize(same);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
  state.counters["line_bytes"] = static_cast<double>(line.size());
}

void codecFrame(benchmark::State& state, const std::string& line) {
  const auto reply = readReply(line);
  if (!reply) {
    state.SkipWithError("the codec refused its own line");
    return;
  }
  for (auto _ : state) {
    auto framed = SetupWireCodec::frame(imageOf(*reply));
    benchmark::DoNotOptimize(framed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

void BM_CodecRead_Short(benchmark::State& state) {
  codecRead(state, shortLine());
}
void BM_NlohmannRoundTrip_Short(benchmark::State& state) {
  nlohmannRoundTrip(state, shortLine());
}
void BM_CodecRead_Long(benchmark::State& state) {
  codecRead(state, longLine());
}
void BM_NlohmannRoundTrip_Long(benchmark::State& state) {
  nlohmannRoundTrip(state, longLine());
}
void BM_CodecFrame_Short(benchmark::State& state) {
  codecFrame(state, shortLine());
}
void BM_CodecFrame_Long(benchmark::State& state) {
  codecFrame(state, longLine());
}

BENCHMARK(BM_CodecRead_Short);
BENCHMARK(BM_NlohmannRoundTrip_Short);
BENCHMARK(BM_CodecRead_Long);
BENCHMARK(BM_NlohmannRoundTrip_Long);
BENCHMARK(BM_CodecFrame_Short);
BENCHMARK(BM_CodecFrame_Long);

} // namespace
} // namespace tb
