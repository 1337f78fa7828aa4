/*
 * Tests the move-recovery wire format from both ends: the exact action words, how a request
 * becomes one line, which reply lines decode, how output is streamed, and how a run is bound.
 * `MoveRecoveryWire::encode`, `acceptsPaths` and `initialBinding` are called without a wire
 * object, while `consume` and `finish` act on one `MoveRecoveryWire` that holds the unfinished
 * line and the count of lines read. The stream tests feed chunks to `consume` and then call
 * `finish` once. After `finish` has run, or after any failure, the wire refuses everything.
 * Expected lines are spelled out byte for byte, because decoding and encoding both work on one
 * canonical form.
 */
#include "move/MoveRecoveryWire.h"

#include <algorithm>
#include <cstddef>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tb {
namespace {

// Thirty-two lower-case hex digits. The cases below expect both the upper-case form and the
// 31-character `substr(1)` to be refused.
const std::string id = "0123456789abcdef0123456789abcdef";

// Concatenates `count` copies of `unit`; `count` of zero gives the empty string. It is used to
// build long paths and their expected escaped form.
std::string repeated(std::string_view unit, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i)
    text += unit;
  return text;
}

// `fromRaw` matches exactly. Any change of case, an underscore, a trailing space, the empty string
// or another word gives `nullopt`.
TEST(MoveRecoveryAction, RawValuesAreExactlyTheTwoWords) {
  EXPECT_EQ(MoveRecoveryActions::rawValue(MoveRecoveryAction::confirm), "confirm");
  EXPECT_EQ(MoveRecoveryActions::rawValue(MoveRecoveryAction::rollback), "rollback");
  EXPECT_EQ(MoveRecoveryActions::fromRaw("confirm"), MoveRecoveryAction::confirm);
  EXPECT_EQ(MoveRecoveryActions::fromRaw("rollback"), MoveRecoveryAction::rollback);
  for (std::string_view other : {"", "Confirm", "ROLLBACK", "roll_back", "confirm ", "cancel"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(MoveRecoveryActions::fromRaw(other), std::nullopt);
  }
}

TEST(MoveRecoveryWire, EncodesOnlyADistinctPairOfCanonicalFolders) {
  struct Case {
    const char* name;
    MoveRecoveryRequest request;
    // The whole line; empty when the request must not encode.
    std::string line;
  };
  // Each path is within the path rule (3401 bytes) but written as 10201 escaped bytes: together
  // they cannot fit one line.
  const std::string longSource = "/" + repeated("\u00e9", 1700);
  // A different letter from the source keeps the pair distinct, so the only reason this pair fails
  // is its length. Each escaped path is 1 + 1700 × 6 = 10201 bytes, so the two together need 20402
  // bytes before the keys are added.
  const std::string longDestination = "/" + repeated("\u00e8", 1700);
  const std::string escapedSource = "/" + repeated("\\u00e9", 1700);
  // Builds the expected line with keys in alphabetical order (action, destination, request,
  // source, version), the fixed `id`, version 1 and a single closing line feed. Because of that
  // order, the destination comes before the source even though the request lists the source first.
  const auto line = [](std::string_view action, std::string_view destination,
                       std::string_view source) {
    return "{\"action\":\"" + std::string(action) + "\",\"destination\":\"" +
           std::string(destination) + "\",\"request\":\"" + id + "\",\"source\":\"" +
           std::string(source) + "\",\"version\":1}\n";
  };
  using enum MoveRecoveryAction;
  // The accepted cases include a character outside the basic plane, which must come out as a
  // UTF-16 surrogate pair of escapes. Every case with an empty `line` must be refused: equal
  // paths, the root on either side, doubled or trailing slashes, "." or ".." components, relative
  // or empty paths, a tab or the C1 control U+0085, and a malformed identifier.
  const Case cases[] = {
      {"a confirmation with a non-ASCII destination",
       {id, confirm, "/Volumes/Old/Library", "/Volumes/New/Caf\u00e9"},
       line("confirm", "/Volumes/New/Caf\\u00e9", "/Volumes/Old/Library")},
      {"a rollback",
       {id, rollback, "/srv/Old", "/srv/New"},
       line("rollback", "/srv/New", "/srv/Old")},
      {"paths differing only in letter case",
       {id, confirm, "/a/Library", "/a/library"},
       line("confirm", "/a/library", "/a/Library")},
      {"paths differing only in normalisation (NFC and NFD)",
       {id, confirm, "/a/Caf\u00e9", "/a/Cafe\u0301"},
       line("confirm", "/a/Cafe\\u0301", "/a/Caf\\u00e9")},
      {"a character outside the basic plane as two escapes",
       {id, rollback, "/a/\U0001F600", "/b"},
       line("rollback", "/b", "/a/\\ud83d\\ude00")},
      {"one long non-ASCII path still fits",
       {id, confirm, longSource, "/b"},
       line("confirm", "/b", escapedSource)},
      {"equal paths", {id, confirm, "/a", "/a"}, ""},
      {"the root as source", {id, confirm, "/", "/a"}, ""},
      {"the root as destination", {id, rollback, "/a", "/"}, ""},
      {"a doubled slash", {id, confirm, "/a//b", "/c"}, ""},
      {"a trailing slash", {id, confirm, "/a", "/a/"}, ""},
      {"a component .", {id, confirm, "/a/./b", "/c"}, ""},
      {"a component ..", {id, confirm, "/a", "/a/../b"}, ""},
      {"a relative path", {id, confirm, "a/b", "/c"}, ""},
      {"an empty path", {id, confirm, "", "/c"}, ""},
      {"a tab", {id, confirm, "/a\tb", "/c"}, ""},
      {"the C1 control U+0085", {id, confirm, "/a", "/b\u0085c"}, ""},
      {"an upper-case identifier", {"0123456789ABCDEF0123456789ABCDEF", confirm, "/a", "/b"}, ""},
      {"a short identifier", {id.substr(1), confirm, "/a", "/b"}, ""},
      {"two long non-ASCII paths over the line limit",
       {id, confirm, longSource, longDestination},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = MoveRecoveryWire::encode(c.request);
    // An empty expected line marks a request that `encode` must refuse.
    if (c.line.empty()) {
      EXPECT_FALSE(encoded);
    } else {
      ASSERT_TRUE(encoded);
      EXPECT_EQ(*encoded, c.line);
      // Every accepted line, including the long non-ASCII one, must also stay within
      // `maxFrameBytes`.
      EXPECT_LE(encoded->size(), MoveRecoveryWire::maxFrameBytes);
    }
  }
}

// `acceptsPaths` applies the folder rule to the two paths on their own. A colon inside a component
// is accepted, while "~/a" is refused as relative because it does not start with a slash.
TEST(MoveRecoveryWire, FolderRuleIsThePathRuleTheLexicalRuleAndNoRootOnBothDistinctPaths) {
  struct Case {
    const char* source;
    const char* destination;
    bool accepted;
  };
  const Case cases[] = {
      {"/a", "/b", true},       {"/a", "/a", false},  {"/a/", "/b", false}, {"/a", "/a//b", false},
      {"/a/../b", "/b", false}, {"a/b", "/b", false}, {"/", "/b", false},   {"/a", "/", false},
      {"/a:b", "/c", true},     {"~/a", "/b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " -> " + c.destination);
    EXPECT_EQ(MoveRecoveryWire::acceptsPaths(c.source, c.destination), c.accepted);
  }
}

// A ready reply carries null for action, error and request.
const std::string readyLine =
    "{\"action\":null,\"error\":null,\"event\":\"ready\",\"request\":null,\"version\":1}\n";

// The `request` parameter lets cases swap in a malformed identifier while keeping the rest of the
// line canonical.
std::string resolvedLine(std::string_view action, std::string_view request = id) {
  return "{\"action\":\"" + std::string(action) + "\",\"error\":null,\"event\":\"resolved\"," +
         "\"request\":\"" + std::string(request) + "\",\"version\":1}\n";
}

// Only three event shapes decode, and each fixes which fields may be null. Ready has all three
// null. Resolved needs an identifier and a known action, with no error. Attention needs one of the
// error words "busy", "unproven" or "attention", and may carry an identifier and an action. Any
// byte-level variation is refused: whitespace, reordered, extra or missing keys, "1.0" or 2 as the
// version, an escaped letter, or CR before LF.
TEST(MoveRecoveryWire, DecodesTheThreeShapesInTheirCanonicalFormOnly) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<MoveRecoveryReply> reply;
  };
  using enum MoveRecoveryAction;
  const std::string attentionBusy =
      "{\"action\":null,\"error\":\"busy\",\"event\":\"attention\",\"request\":null,\"version\":1}"
      "\n";
  const Case cases[] = {
      {"ready", readyLine, MoveRecoveryReply::ready()},
      {"resolved rollback", resolvedLine("rollback"), MoveRecoveryReply::resolved(id, rollback)},
      {"resolved confirm", resolvedLine("confirm"), MoveRecoveryReply::resolved(id, confirm)},
      {"attention without identifier or action", attentionBusy,
       MoveRecoveryReply::attention(std::nullopt, std::nullopt, RecoveryFailure::busy)},
      {"attention echoing the request",
       "{\"action\":\"confirm\",\"error\":\"unproven\",\"event\":\"attention\",\"request\":\"" +
           id + "\",\"version\":1}\n",
       MoveRecoveryReply::attention(id, confirm, RecoveryFailure::unproven)},
      {"attention with the identifier alone",
       "{\"action\":null,\"error\":\"attention\",\"event\":\"attention\",\"request\":\"" + id +
           "\",\"version\":1}\n",
       MoveRecoveryReply::attention(id, std::nullopt, RecoveryFailure::attention)},

      {"a space after a colon",
       "{\"action\": null,\"error\":null,\"event\":\"ready\",\"request\":null,\"version\":1}\n",
       std::nullopt},
      {"keys in another order",
       "{\"error\":null,\"action\":null,\"event\":\"ready\",\"request\":null,\"version\":1}\n",
       std::nullopt},
      {"version written 1.0",
       "{\"action\":null,\"error\":null,\"event\":\"ready\",\"request\":null,\"version\":1.0}\n",
       std::nullopt},
      {"version 2",
       "{\"action\":null,\"error\":null,\"event\":\"ready\",\"request\":null,\"version\":2}\n",
       std::nullopt},
      {"an extra key",
       "{\"action\":null,\"error\":null,\"event\":\"ready\",\"extra\":null,\"request\":null,"
       "\"version\":1}\n",
       std::nullopt},
      {"a missing key", "{\"action\":null,\"event\":\"ready\",\"request\":null,\"version\":1}\n",
       std::nullopt},
      {"an escaped letter",
       "{\"action\":null,\"error\":null,\"event\":\"\\u0072eady\",\"request\":null,\"version\":1}"
       "\n",
       std::nullopt},
      {"a carriage return before the line feed", readyLine.substr(0, readyLine.size() - 1) + "\r\n",
       std::nullopt},
      {"ready with an identifier",
       "{\"action\":null,\"error\":null,\"event\":\"ready\",\"request\":\"" + id +
           "\",\"version\":1}\n",
       std::nullopt},
      {"ready with an error",
       "{\"action\":null,\"error\":\"busy\",\"event\":\"ready\",\"request\":null,\"version\":1}\n",
       std::nullopt},
      {"the event in capitals",
       "{\"action\":null,\"error\":null,\"event\":\"Ready\",\"request\":null,\"version\":1}\n",
       std::nullopt},
      {"an unknown event",
       "{\"action\":null,\"error\":null,\"event\":\"done\",\"request\":null,\"version\":1}\n",
       std::nullopt},
      {"resolved with an error",
       "{\"action\":\"rollback\",\"error\":\"busy\",\"event\":\"resolved\",\"request\":\"" + id +
           "\",\"version\":1}\n",
       std::nullopt},
      {"resolved without an action",
       "{\"action\":null,\"error\":null,\"event\":\"resolved\",\"request\":\"" + id +
           "\",\"version\":1}\n",
       std::nullopt},
      {"resolved without an identifier",
       "{\"action\":\"confirm\",\"error\":null,\"event\":\"resolved\",\"request\":null,"
       "\"version\":1}\n",
       std::nullopt},
      {"resolved with the action in capitals", resolvedLine("Confirm"), std::nullopt},
      {"resolved with an unknown action", resolvedLine("cancel"), std::nullopt},
      {"resolved with an upper-case identifier",
       resolvedLine("confirm", "0123456789ABCDEF0123456789ABCDEF"), std::nullopt},
      {"resolved with a short identifier", resolvedLine("confirm", id.substr(1)), std::nullopt},
      {"attention without an error",
       "{\"action\":null,\"error\":null,\"event\":\"attention\",\"request\":null,\"version\":1}\n",
       std::nullopt},
      {"attention with the error in capitals",
       "{\"action\":null,\"error\":\"Busy\",\"event\":\"attention\",\"request\":null,\"version\":1}"
       "\n",
       std::nullopt},
      {"attention with another word",
       "{\"action\":null,\"error\":\"missing\",\"event\":\"attention\",\"request\":null,"
       "\"version\":1}\n",
       std::nullopt},
      {"an action that is a number",
       "{\"action\":1,\"error\":\"busy\",\"event\":\"attention\",\"request\":null,\"version\":1}\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh wire for each case keeps lines already read in one case from affecting the next.
    MoveRecoveryWire wire;
    auto replies = wire.consume(c.line);
    if (c.reply) {
      ASSERT_TRUE(replies);
      // One complete line must yield exactly one reply, equal to the expected shape.
      EXPECT_EQ(*replies, std::vector<MoveRecoveryReply>{*c.reply});
    } else {
      EXPECT_FALSE(replies);
    }
  }
}

// `consume` returns the replies that a chunk completes (possibly none), or fails. At most two
// lines are read, and any byte after the second fails, even a lone line feed. An empty chunk
// fails, and so does a chunk longer than 4096 bytes. A bad line fails its whole chunk, including a
// good reply earlier in that chunk. `finish` succeeds only once exactly two complete lines have
// been read.
TEST(MoveRecoveryWire, ReadsTwoLinesAndNothingAfterThem) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    // Replies each chunk completes; none where the chunk must fail (the last chunk of the case).
    std::vector<std::optional<std::size_t>> completed;
    // Whether finish() succeeds after the chunks (only asked when no chunk failed).
    bool finishes;
  };
  const std::string answer = resolvedLine("confirm");
  const std::string twoLines = readyLine + answer;
  const Case cases[] = {
      {"two lines in one chunk", {twoLines}, {2}, true},
      {"a line in pieces",
       {readyLine.substr(0, 10), readyLine.substr(10), answer},
       {0, 1, 1},
       true},
      {"a byte after the second line in the same chunk", {twoLines + "\n"}, {std::nullopt}, false},
      {"a byte after the second line in a later chunk", {twoLines, "x"}, {2, std::nullopt}, false},
      {"a third line", {readyLine, answer, readyLine}, {1, 1, std::nullopt}, false},
      {"an empty chunk", {readyLine, ""}, {1, std::nullopt}, false},
      {"a chunk of 4096 bytes", {std::string(4096, 'x')}, {0}, false},
      {"a chunk of 4097 bytes", {std::string(4097, 'x')}, {std::nullopt}, false},
      {"a bad line drops the good one before it", {readyLine + "{}\n"}, {std::nullopt}, false},
      {"the end after the ready line alone", {readyLine}, {1}, false},
      {"the end inside the second line", {readyLine, answer.substr(0, 20)}, {1, 0}, false},
      {"the end without output", {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MoveRecoveryWire wire;
    bool failed = false;
    // Feeding stops at the first failing chunk, and each case's `completed` list ends at that
    // chunk. `at` throws if a case lists fewer entries than it has chunks.
    for (std::size_t i = 0; i < c.chunks.size() && !failed; ++i) {
      SCOPED_TRACE(i);
      auto replies = wire.consume(c.chunks[i]);
      if (c.completed.at(i)) {
        ASSERT_TRUE(replies);
        EXPECT_EQ(replies->size(), *c.completed[i]);
      } else {
        EXPECT_FALSE(replies);
        failed = true;
      }
    }
    // `finish` is judged only when every chunk was taken, since a failed wire refuses `finish`
    // regardless.
    if (!failed) {
      EXPECT_EQ(wire.finish().has_value(), c.finishes);
    }
    // The end of output is judged once; nothing is taken after it.
    EXPECT_FALSE(wire.finish());
    EXPECT_FALSE(wire.consume(readyLine));
  }
}

// Shows that the 16384-byte bound counts the line feed: 16383 bytes may be held unfinished, but a
// 16384th byte must end the line.
TEST(MoveRecoveryWire, ALineHoldsAtMost16384BytesWithItsLineFeed) {
  // One unfinished line of 16383 bytes in chunks of at most 4096 bytes is held.
  const auto holding16383 = [] {
    MoveRecoveryWire wire;
    // The chunks are 4096, 4096, 4096 and 4095 bytes, so each stays within the chunk limit and the
    // total is 16383. Each chunk completes no line, so it must return an empty list rather than
    // fail.
    for (std::size_t held = 0; held < 16383; held += 4096) {
      auto taken = wire.consume(std::string(std::min<std::size_t>(4096, 16383 - held), 'x'));
      EXPECT_TRUE(taken && taken->empty());
    }
    return wire;
  };
  {
    SCOPED_TRACE("a 16384th byte that is no line feed");
    MoveRecoveryWire wire = holding16383();
    // A 16384th byte that is no line feed would push the line past the bound, so `consume` fails.
    EXPECT_FALSE(wire.consume("x"));
  }
  {
    SCOPED_TRACE("a line feed as the 16384th byte ends the line, which is then judged");
    MoveRecoveryWire wire = holding16383();
    // The 16383 bytes are no reply, so the line fails; the bound itself is not in the way.
    EXPECT_FALSE(wire.consume("\n"));
  }
}

// Only a ready reply binds a run, and it yields "move-recovery-v1". A resolved reply, or an
// attention reply with or without an identifier, yields no binding.
TEST(MoveRecoveryWire, BindsARunOnlyToAReadyFirstReply) {
  auto ready = MoveRecoveryWire::initialBinding(MoveRecoveryReply::ready());
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, "move-recovery-v1");
  EXPECT_FALSE(MoveRecoveryWire::initialBinding(
      MoveRecoveryReply::resolved(id, MoveRecoveryAction::confirm)));
  EXPECT_FALSE(MoveRecoveryWire::initialBinding(
      MoveRecoveryReply::attention(id, MoveRecoveryAction::confirm, RecoveryFailure::busy)));
  EXPECT_FALSE(MoveRecoveryWire::initialBinding(
      MoveRecoveryReply::attention(std::nullopt, std::nullopt, RecoveryFailure::attention)));
}

} // namespace
} // namespace tb
