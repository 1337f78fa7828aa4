/*
 * Checks the six first-run route words and the startup wire that turns a helper's output into at
 * most one route. The route test ties each raw value to its declaration index and refuses every
 * near miss. The wire tests feed each run as chunks through consume, note the chunk at which it
 * fails, and call finish only when no chunk failed, so a route counts only after exactly one
 * canonical line and nothing after it. Further tests fix each canonical line's byte length and the
 * wire's owner-contract constants.
 */
#include "firstrun/StartupProcessWire.h"

#include "firstrun/FirstRunRoute.h"

#include <cstddef>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tb {
namespace {

TEST(FirstRunRoute, RawValuesAreTheSixWordsInDeclarationOrder) {
  const std::vector<std::string_view> words{"setup", "recovery",  "application",
                                            "busy",  "attention", "move_recovery"};
  ASSERT_EQ(FirstRunRoutes::allCases.size(), words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE(words[i]);
    // The cast ties each case's underlying value to its index, so allCases holds the values 0 to 5
    // in declaration order.
    EXPECT_EQ(static_cast<std::size_t>(FirstRunRoutes::allCases[i]), i);
    EXPECT_EQ(FirstRunRoutes::rawValue(FirstRunRoutes::allCases[i]), words[i]);
    EXPECT_EQ(FirstRunRoutes::fromRaw(words[i]), FirstRunRoutes::allCases[i]);
  }
  // fromRaw matches exact bytes only: the empty string, the case name, other casings, added spaces
  // or a line feed, a hyphen and a truncated word all give none.
  for (std::string_view other : {"", "moveRecovery", "Setup", "SETUP", "setup ", " busy",
                                 "move-recovery", "application\n", "attentio"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(FirstRunRoutes::fromRaw(other), std::nullopt);
  }
}

// The whole output of one run, read in the given pieces.
struct Case {
  const char* name;
  std::vector<std::string> chunks;
  // The route the last chunk completes; none when the run must fail.
  std::optional<FirstRunRoute> route;
  // The chunk at which consume fails; none when every chunk is taken.
  std::optional<std::size_t> failsAt;
};

// Splits text into one-character strings, so a run feeds consume a byte per call: "ab" gives {"a",
// "b"}.
std::vector<std::string> bytesOf(std::string_view text) {
  std::vector<std::string> bytes;
  for (char byte : text)
    bytes.emplace_back(1, byte);
  return bytes;
}

TEST(StartupProcessWire, AcceptsOnlyOneCanonicalLineAndNothingAfterIt) {
  const std::string busy = "{\"route\":\"busy\",\"version\":1}\n";
  // The last four cases bound a run at 64 bytes: 64 bytes with no line feed are taken but finish
  // refuses them, the 65th byte fails its read whether it comes in one read or as 60 then 5, and a
  // 64-byte line ending in a line feed fails on its read.
  const Case cases[] = {
      {"setup", {"{\"route\":\"setup\",\"version\":1}\n"}, FirstRunRoute::setup, {}},
      {"recovery", {"{\"route\":\"recovery\",\"version\":1}\n"}, FirstRunRoute::recovery, {}},
      {"application",
       {"{\"route\":\"application\",\"version\":1}\n"},
       FirstRunRoute::application,
       {}},
      {"busy", {busy}, FirstRunRoute::busy, {}},
      {"attention", {"{\"route\":\"attention\",\"version\":1}\n"}, FirstRunRoute::attention, {}},
      {"move_recovery",
       {"{\"route\":\"move_recovery\",\"version\":1}\n"},
       FirstRunRoute::moveRecovery,
       {}},
      {"one byte at a time", bytesOf(busy), FirstRunRoute::busy, {}},
      {"split before the line feed",
       {busy.substr(0, busy.size() - 1), "\n"},
       FirstRunRoute::busy,
       {}},
      {"a second line feed in the same read", {busy + "\n"}, {}, 0},
      {"a byte in a later read", {busy, "\n"}, {}, 1},
      {"a second valid line later", {busy, busy}, {}, 1},
      {"carriage return before the line feed", {"{\"route\":\"busy\",\"version\":1}\r\n"}, {}, 0},
      {"space after a colon", {"{\"route\": \"busy\",\"version\":1}\n"}, {}, 0},
      {"version 2", {"{\"route\":\"busy\",\"version\":2}\n"}, {}, 0},
      {"version as text", {"{\"route\":\"busy\",\"version\":\"1\"}\n"}, {}, 0},
      {"keys in the other order", {"{\"version\":1,\"route\":\"busy\"}\n"}, {}, 0},
      {"the case name moveRecovery", {"{\"route\":\"moveRecovery\",\"version\":1}\n"}, {}, 0},
      {"capital letters", {"{\"route\":\"Setup\",\"version\":1}\n"}, {}, 0},
      {"an escaped letter", {"{\"route\":\"\\u0073etup\",\"version\":1}\n"}, {}, 0},
      {"an extra member", {"{\"route\":\"busy\",\"version\":1,\"x\":1}\n"}, {}, 0},
      {"an unknown route", {"{\"route\":\"open\",\"version\":1}\n"}, {}, 0},
      {"an empty line", {"\n"}, {}, 0},
      {"a line feed first", {"\n" + busy}, {}, 0},
      {"64 bytes without a line feed", {std::string(64, 'x')}, {}, {}},
      {"65 bytes without a line feed", {std::string(65, 'x')}, {}, 0},
      {"crossing 64 bytes in the second read", {std::string(60, 'x'), std::string(5, 'x')}, {}, 1},
      {"64 bytes ending in a line feed", {std::string(63, ' ') + "\n"}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartupProcessWire wire;
    std::vector<FirstRunRoute> routes;
    std::optional<std::size_t> failedAt;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      auto replies = wire.consume(c.chunks[i]);
      // A failed consume ends the run: later chunks are never fed, and failedAt keeps the failing
      // index.
      if (!replies) {
        failedAt = i;
        break;
      }
      // Only the chunk that completes the line yields it.
      if (!replies->empty()) {
        // The yielding chunk must be the last one fed before any failure: for {busy, busy}, chunk
        // 0 yields and chunk 1 fails, so 0 + 1 equals failsAt 1.
        EXPECT_EQ(i + 1, c.failsAt ? *c.failsAt : c.chunks.size());
      }
      routes.insert(routes.end(), replies->begin(), replies->end());
    }
    EXPECT_EQ(failedAt, c.failsAt);
    if (c.route) {
      EXPECT_EQ(routes, std::vector<FirstRunRoute>{*c.route});
    } else if (!c.failsAt) {
      EXPECT_TRUE(routes.empty());
    }
    // The end of output is accepted only after exactly one whole line and nothing else.
    if (!c.failsAt) {
      // For the 64-byte run with no line feed, finish fails, since no line was ever completed.
      EXPECT_EQ(wire.finish().has_value(), c.route.has_value());
    }
  }
}

TEST(StartupProcessWire, CanonicalLinesHaveTheirFixedLengths) {
  // The longest line stays well inside the 64-byte bound of a run.
  const std::vector<std::size_t> lengths{30, 33, 36, 29, 34, 38};
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    FirstRunRoute route = FirstRunRoutes::allCases[i];
    SCOPED_TRACE(std::string(FirstRunRoutes::rawValue(route)));
    std::string line =
        "{\"route\":\"" + std::string(FirstRunRoutes::rawValue(route)) + "\",\"version\":1}\n";
    EXPECT_EQ(line.size(), lengths[i]);
    StartupProcessWire wire;
    auto replies = wire.consume(line);
    ASSERT_TRUE(replies.has_value());
    EXPECT_EQ(*replies, std::vector<FirstRunRoute>{route});
  }
}

TEST(StartupProcessWire, FinishFailsWithoutALineOrWithAPartialOne) {
  StartupProcessWire empty;
  EXPECT_FALSE(empty.finish().has_value());

  StartupProcessWire partial;
  // The partial line is taken without error, since it has no line feed yet.
  ASSERT_TRUE(partial.consume("{\"route\":\"setup\"").has_value());
  EXPECT_FALSE(partial.finish().has_value());
}

TEST(StartupProcessWire, WireValuesOfTheOwnerContract) {
  EXPECT_EQ(StartupProcessWire::role, SingleHelperRole::startup);
  EXPECT_EQ(StartupProcessWire::maxReplies, 1u);
  // This is the same 64-byte bound that the 64- and 65-byte cases above exercise.
  EXPECT_EQ(StartupProcessWire::maxFrameBytes, 64u);
  for (FirstRunRoute route : FirstRunRoutes::allCases)
    EXPECT_EQ(StartupProcessWire::initialBinding(route), "startup-route-v1");
  // A startup request cannot be built without arguments, and this is checked at compile time.
  static_assert(!std::is_default_constructible_v<StartupRequest>);
}

} // namespace
} // namespace tb
