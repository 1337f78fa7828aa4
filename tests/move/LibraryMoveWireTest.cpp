// The library move protocol: the request lines the shell may write, the reply lines it takes
// (only their canonical form), the stream's limits and end, and the first reply's binding.
#include "move/LibraryMoveWire.h"

#include "helpers/SingleProcessOwner.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tb {
namespace {

// Both identifiers are 32 characters; the wire refuses 31, capitals and dashes.
const std::string requestId = "12345678901234567890123456789012";
const std::string planId = "98765432109876543210987654321098";

// A count of zero gives an empty string.
std::string repeated(std::string_view unit, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i)
    text += unit;
  return text;
}

std::string jsonText(std::string_view text) {
  std::string result = "\"";
  result += text;
  result += "\"";
  return result;
}

// A reply line with every key: the given raw JSON values, null for the rest, keys in byte order.
std::string replyLine(const std::map<std::string, std::string>& given) {
  std::map<std::string, std::string> fields{
      {"bytes", "null"},   {"can_copy", "null"}, {"destination", "null"}, {"error", "null"},
      {"event", "null"},   {"files", "null"},    {"percent", "null"},     {"plan", "null"},
      {"request", "null"}, {"resume", "null"},   {"source", "null"},      {"version", "1"}};
  for (const auto& [key, value] : given)
    fields[key] = value;
  std::string line = "{";
  for (const auto& [key, value] : fields) {
    // The line holds only "{" before the first field, so every field but the first gets a leading
    // comma.
    if (line.size() > 1)
      line += ",";
    line += jsonText(key) + ":" + value;
  }
  return line + "}\n";
}

// The fields of an event tied to one request and one plan; the other keys stay null.
std::map<std::string, std::string> identified(std::string_view event) {
  return {{"event", jsonText(event)}, {"request", jsonText(requestId)}, {"plan", jsonText(planId)}};
}

// A preview every field of which is valid; each change replaces one field, so a refusal test
// varies one thing at a time.
std::map<std::string, std::string>
previewFields(std::initializer_list<std::pair<const std::string, std::string>> changes = {}) {
  auto fields = identified("preview");
  fields.insert_or_assign("source", jsonText("/Volumes/Work/Library"));
  fields.insert_or_assign("destination", jsonText("/Volumes/Archive/Library"));
  fields.insert_or_assign("bytes", "1048576");
  fields.insert_or_assign("files", "42");
  fields.insert_or_assign("resume", "false");
  fields.insert_or_assign("can_copy", "true");
  for (const auto& [key, value] : changes)
    fields.insert_or_assign(key, value);
  return fields;
}

// ready carries neither a request nor a plan, since the wire refuses ready with either.
std::string readyLine() {
  return replyLine({{"event", jsonText("ready")}});
}

std::string eventLine(std::string_view event) {
  return replyLine(identified(event));
}

// The percent is written as a raw number, so out-of-range values such as 101 or -1 can be built.
std::string copyingLine(int percent) {
  auto fields = identified("copying");
  fields["percent"] = std::to_string(percent);
  return replyLine(fields);
}

// The whole output given in chunks of at most 4096 bytes to a fresh wire.
std::expected<std::vector<LibraryMoveReply>, SetupWireError> consumeAll(LibraryMoveWire& wire,
                                                                        std::string_view output) {
  // Output of 9000 bytes goes in as 4096, 4096 and 808; empty output never calls consume, which
  // matters because the wire refuses an empty chunk.
  std::vector<LibraryMoveReply> all;
  while (!output.empty()) {
    const std::size_t size = std::min<std::size_t>(output.size(), SetupWireLimits::maxReadBytes);
    auto replies = wire.consume(output.substr(0, size));
    // Stops at the first refused chunk and returns that error.
    if (!replies)
      return replies;
    all.insert(all.end(), replies->begin(), replies->end());
    output.remove_prefix(size);
  }
  return all;
}

// Each line gets a fresh wire; anything other than exactly one reply counts as a failure.
std::optional<LibraryMoveReply> decodeOne(std::string_view line) {
  LibraryMoveWire wire;
  auto replies = consumeAll(wire, line);
  if (!replies || replies->size() != 1)
    return std::nullopt;
  return replies->front();
}

// ---- Requests ----

TEST(LibraryMoveWire, EncodesTheCanonicalRequestLines) {
  struct Case {
    const char* name;
    LibraryMoveRequest request;
    std::string_view line;
  };
  // Keys come out sorted, unused fields are written as null, version is the number 1, and each
  // line ends with a line feed.
  const Case cases[] = {
      {"choose",
       {requestId, "choose", "/Volumes/Archive", "Library"},
       R"({"action":"choose","name":"Library","parent":"/Volumes/Archive","plan":null,"request":"12345678901234567890123456789012","version":1})"
       "\n"},
      {"copy",
       {requestId, "copy", std::nullopt, std::nullopt, planId},
       R"({"action":"copy","name":null,"parent":null,"plan":"98765432109876543210987654321098","request":"12345678901234567890123456789012","version":1})"
       "\n"},
      {"cancel",
       {requestId, "cancel", std::nullopt, std::nullopt, planId},
       R"({"action":"cancel","name":null,"parent":null,"plan":"98765432109876543210987654321098","request":"12345678901234567890123456789012","version":1})"
       "\n"},
      {"discard",
       {requestId, "discard", std::nullopt, std::nullopt, planId},
       R"({"action":"discard","name":null,"parent":null,"plan":"98765432109876543210987654321098","request":"12345678901234567890123456789012","version":1})"
       "\n"},
      // Beyond ASCII, every UTF-16 unit is escaped, so the line stays ASCII.
      {"name beyond ASCII",
       {requestId, "choose", "/media/Caf\u00e9", "B\u00fccher \U0001F600"},
       R"({"action":"choose","name":"B\u00fccher \ud83d\ude00","parent":"/media/Caf\u00e9","plan":null,"request":"12345678901234567890123456789012","version":1})"
       "\n"},
  };
  // encode fails on a request it refuses, so the ASSERT separates a refusal from a wrong line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = LibraryMoveWire::encode(c.request);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, c.line);
  }
}

TEST(LibraryMoveWire, ChoosesOnlyANameThatCanBeTheLibraryFolder) {
  struct Case {
    const char* name;
    std::string libraryName;
    bool accepted;
  };
  // The 240-byte limit counts UTF-8 bytes, not characters: 120 two-byte characters or 80
  // three-byte characters reach 240 exactly, and one more ASCII byte after 120 two-byte or 60
  // four-byte characters makes 241.
  const Case cases[] = {
      {"plain", "Library", true},
      {"full stop and space inside", "My Library.old", true},
      {"240 bytes of two-byte text", repeated("\u00e9", 120), true},
      {"240 bytes of three-byte text", repeated("\u20ac", 80), true},
      {"241 bytes of multi-byte text", repeated("\u00e9", 120) + "x", false},
      {"241 bytes of four-byte text and ASCII", repeated("\U0001F600", 60) + "x", false},
      {"empty", "", false},
      {"leading full stop", ".x", false},
      {"full stop alone", ".", false},
      {"leading space", " x", false},
      {"trailing space", "x ", false},
      {"trailing line feed", "x\n", false},
      {"leading no-break space", "\u00a0x", false},
      {"trailing ideographic space", "x\u3000", false},
      {"trailing line separator", "x\u2028", false},
      {".APP in capitals", "x.APP", false},
      {".aPp in mixed case", "x.aPp", false},
      {".app alone", ".app", false},
      {".app inside", "x.app.old", true},
      {"app without the full stop", "xapp", true},
      {"slash", "a/b", false},
      {"colon", "a:b", false},
      {"backslash", "a\\b", false},
      {"tab inside", "a\tb", false},
      {"delete", "a\x7f", false},
      {"U+0085 next line", "a\u0085b", false},
      {"U+009F", "a\u009fb", false},
      {"U+00A0 inside", "a\u00a0b", true},
      {"not UTF-8", "a\xff", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LibraryMoveWire::encode({requestId, "choose", "/Volumes/Archive", c.libraryName})
                  .has_value(),
              c.accepted);
  }
}

TEST(LibraryMoveWire, ChoosesOnlyACleanAbsoluteParentOtherThanTheRoot) {
  struct Case {
    const char* name;
    std::string parent;
    bool accepted;
  };
  // The parent limit is 3500 bytes: "/" followed by 3499 bytes is taken and one byte more is
  // refused.
  const Case cases[] = {
      {"plain", "/Volumes/Archive", true},
      {"colon", "/Volumes/A:B", true},
      {"3500 bytes", "/" + repeated("a", 3499), true},
      {"3501 bytes", "/" + repeated("a", 3500), false},
      {"root", "/", false},
      {"relative", "a/b", false},
      {"empty", "", false},
      {"empty component", "/a//b", false},
      {"dot component", "/a/./b", false},
      {"dot-dot at the end", "/a/..", false},
      {"trailing slash", "/a/", false},
      {"U+0085", "/a\u0085", false},
      {"line feed", "/a\nb", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LibraryMoveWire::encode({requestId, "choose", c.parent, "Library"}).has_value(),
              c.accepted);
  }
}

TEST(LibraryMoveWire, RefusesIdentifiersActionsAndFieldsThatDoNotFit) {
  const std::string upper = "ABCDEF78901234567890123456789012";
  const std::string dashed = "12345678-9012-4456-7890-123456789012";
  struct Case {
    const char* name;
    LibraryMoveRequest request;
  };
  // Each case breaks a single rule: identifiers of exactly 32 characters with no capitals or
  // dashes, choose with a parent and a name but no plan, the other actions with a plan only, and
  // an exact lowercase action.
  const Case cases[] = {
      {"identifier in capitals", {upper, "copy", std::nullopt, std::nullopt, planId}},
      {"identifier with dashes", {dashed, "copy", std::nullopt, std::nullopt, planId}},
      {"identifier of 31 digits",
       {requestId.substr(1), "copy", std::nullopt, std::nullopt, planId}},
      {"empty identifier", {"", "copy", std::nullopt, std::nullopt, planId}},
      {"choose with a plan", {requestId, "choose", "/Volumes/Archive", "Library", planId}},
      {"choose without a name", {requestId, "choose", "/Volumes/Archive"}},
      {"choose without a parent", {requestId, "choose", std::nullopt, "Library"}},
      {"copy with a parent", {requestId, "copy", "/Volumes/Archive", std::nullopt, planId}},
      {"copy with a name", {requestId, "copy", std::nullopt, "Library", planId}},
      {"copy without a plan", {requestId, "copy"}},
      {"plan of 31 digits", {requestId, "copy", std::nullopt, std::nullopt, planId.substr(1)}},
      {"plan in capitals", {requestId, "discard", std::nullopt, std::nullopt, upper}},
      {"another action", {requestId, "move", std::nullopt, std::nullopt, planId}},
      {"action in capitals", {requestId, "Copy", std::nullopt, std::nullopt, planId}},
      {"empty action", {requestId, "", std::nullopt, std::nullopt, planId}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(LibraryMoveWire::encode(c.request));
  }
}

// ---- Replies ----

TEST(LibraryMoveWire, DecodesTheCanonicalReplies) {
  struct Case {
    const char* name;
    std::string line;
    LibraryMoveReply reply;
  };
  // Each expected reply is built directly, so equality checks every field as it was decoded, not
  // just the event.
  const Case cases[] = {
      {"ready",
       R"({"bytes":null,"can_copy":null,"destination":null,"error":null,"event":"ready","files":null,"percent":null,"plan":null,"request":null,"resume":null,"source":null,"version":1})"
       "\n",
       LibraryMoveReply("ready")},
      {"preview",
       R"({"bytes":1048576,"can_copy":true,"destination":"/Volumes/Archive/Library","error":null,"event":"preview","files":42,"percent":null,"plan":"98765432109876543210987654321098","request":"12345678901234567890123456789012","resume":false,"source":"/Volumes/Work/Library","version":1})"
       "\n",
       LibraryMoveReply("preview", requestId, planId,
                        LibraryMovePreview(planId, "/Volumes/Work/Library",
                                           "/Volumes/Archive/Library", 1048576, 42, false, true))},
      {"copying",
       R"({"bytes":null,"can_copy":null,"destination":null,"error":null,"event":"copying","files":null,"percent":40,"plan":"98765432109876543210987654321098","request":"12345678901234567890123456789012","resume":null,"source":null,"version":1})"
       "\n",
       LibraryMoveReply("copying", requestId, planId, std::nullopt, 40)},
      {"attention",
       R"({"bytes":null,"can_copy":null,"destination":null,"error":"busy","event":"attention","files":null,"percent":null,"plan":null,"request":"12345678901234567890123456789012","resume":null,"source":null,"version":1})"
       "\n",
       LibraryMoveReply("attention", requestId, std::nullopt, std::nullopt, std::nullopt,
                        RecoveryFailure::busy)},
      {"attention naming nothing",
       replyLine({{"event", R"("attention")"}, {"error", R"("unproven")"}}),
       LibraryMoveReply("attention", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                        RecoveryFailure::unproven)},
      {"verifying", eventLine("verifying"), LibraryMoveReply("verifying", requestId, planId)},
      {"opening", eventLine("opening"), LibraryMoveReply("opening", requestId, planId)},
      {"completed", eventLine("completed"), LibraryMoveReply("completed", requestId, planId)},
      {"cancelled", eventLine("cancelled"), LibraryMoveReply("cancelled", requestId, planId)},
      {"percent 0", copyingLine(0),
       LibraryMoveReply("copying", requestId, planId, std::nullopt, 0)},
      {"percent 100", copyingLine(100),
       LibraryMoveReply("copying", requestId, planId, std::nullopt, 100)},
      {"resumable preview that cannot go on and the largest counts",
       replyLine(previewFields({{"resume", "true"},
                                {"can_copy", "false"},
                                {"bytes", "9223372036854775807"},
                                {"files", "0"},
                                {"source", R"("/media/Caf\u00e9")"}})),
       LibraryMoveReply("preview", requestId, planId,
                        LibraryMovePreview(planId, "/media/Caf\u00e9", "/Volumes/Archive/Library",
                                           std::numeric_limits<std::int64_t>::max(), 0, true,
                                           false))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = decodeOne(c.line);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, c.reply);
  }
}

TEST(LibraryMoveWire, RefusesEveryReplyThatIsNotCanonicalOrDoesNotFitItsEvent) {
  // Unchanged copies kept to check that the variants below are refused because of their one
  // change.
  const std::string ready = readyLine();
  const std::string preview = replyLine(previewFields());
  struct Case {
    const char* name;
    std::string line;
  };
  const Case cases[] = {
      {"missing key",
       R"({"bytes":null,"can_copy":null,"destination":null,"error":null,"event":"ready","files":null,"percent":null,"plan":null,"request":null,"resume":null,"version":1})"
       "\n"},
      {"extra key", replyLine({{"event", R"("ready")"}, {"extra", "null"}})},
      {"version 2", replyLine({{"event", R"("ready")"}, {"version", "2"}})},
      {"version 1.0", replyLine({{"event", R"("ready")"}, {"version", "1.0"}})},
      {"version as text", replyLine({{"event", R"("ready")"}, {"version", R"("1")"}})},
      {"keys out of order",
       R"({"can_copy":null,"bytes":null,"destination":null,"error":null,"event":"ready","files":null,"percent":null,"plan":null,"request":null,"resume":null,"source":null,"version":1})"
       "\n"},
      {"space after a colon",
       R"({"bytes": null,"can_copy":null,"destination":null,"error":null,"event":"ready","files":null,"percent":null,"plan":null,"request":null,"resume":null,"source":null,"version":1})"
       "\n"},
      {"repeated key",
       R"({"bytes":null,"bytes":null,"can_copy":null,"destination":null,"error":null,"event":"ready","files":null,"percent":null,"plan":null,"request":null,"resume":null,"source":null,"version":1})"
       "\n"},
      {"carriage return before the line feed", ready.substr(0, ready.size() - 1) + "\r\n"},
      {"unknown event", replyLine({{"event", R"("moving")"}})},
      {"event in capitals", replyLine({{"event", R"("READY")"}})},
      {"event of 33 bytes", replyLine({{"event", jsonText(repeated("a", 33))}})},
      {"ready with a request",
       replyLine({{"event", R"("ready")"}, {"request", jsonText(requestId)}})},
      {"ready with a plan", replyLine({{"event", R"("ready")"}, {"plan", jsonText(planId)}})},
      {"copying without a plan",
       replyLine({{"event", R"("copying")"}, {"request", jsonText(requestId)}, {"percent", "1"}})},
      {"completed without a request",
       replyLine({{"event", R"("completed")"}, {"plan", jsonText(planId)}})},
      {"request in capitals", replyLine({{"event", R"("opening")"},
                                         {"request", jsonText("ABCDEF78901234567890123456789012")},
                                         {"plan", jsonText(planId)}})},
      {"plan of 31 digits", replyLine({{"event", R"("opening")"},
                                       {"request", jsonText(requestId)},
                                       {"plan", jsonText(planId.substr(1))}})},
      {"attention with error failed",
       replyLine({{"event", R"("attention")"}, {"error", R"("failed")"}})},
      {"attention without error", replyLine({{"event", R"("attention")"}})},
      {"copying without percent", eventLine("copying")},
      {"percent 101", copyingLine(101)},
      {"percent -1", copyingLine(-1)},
      {"verifying with a percent", replyLine({{"event", R"("verifying")"},
                                              {"request", jsonText(requestId)},
                                              {"plan", jsonText(planId)},
                                              {"percent", "50"}})},
      {"copying with a byte count",
       [] {
         auto fields = identified("copying");
         fields["percent"] = "5";
         fields["bytes"] = "5";
         return replyLine(fields);
       }()},
      {"preview without a request",
       [] {
         auto fields = previewFields();
         fields["request"] = "null";
         return replyLine(fields);
       }()},
      {"preview source equal to its destination",
       replyLine(previewFields({{"source", jsonText("/Volumes/Archive/Library")}}))},
      {"preview bytes -1", replyLine(previewFields({{"bytes", "-1"}}))},
      {"preview bytes 2^63", replyLine(previewFields({{"bytes", "9223372036854775808"}}))},
      {"preview files 1e3", replyLine(previewFields({{"files", "1e3"}}))},
      {"preview files 42.0", replyLine(previewFields({{"files", "42.0"}}))},
      {"preview neither resume nor copy",
       replyLine(previewFields({{"resume", "false"}, {"can_copy", "false"}}))},
      {"preview resume as a number", replyLine(previewFields({{"resume", "0"}}))},
      {"preview destination the root", replyLine(previewFields({{"destination", jsonText("/")}}))},
      {"preview destination relative",
       replyLine(previewFields({{"destination", jsonText("Archive/Library")}}))},
      {"preview destination with dot-dot",
       replyLine(previewFields({{"destination", jsonText("/Volumes/../Library")}}))},
      {"preview source with U+0085",
       replyLine(previewFields({{"source", R"("/Volumes/Work\u0085")"}}))},
      {"preview path with a raw byte beyond ASCII",
       replyLine(previewFields({{"source", "\"/Volumes/Caf\xc3\xa9\""}}))},
      {"preview path with an escape that is not needed",
       replyLine(previewFields({{"source", R"("/Volumes/\u0057ork")"}}))},
      {"preview without its counts", replyLine(previewFields({{"files", "null"}}))},
      {"not JSON", "{\"event\":\n"},
      {"empty line", "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryMoveWire wire;
    EXPECT_FALSE(consumeAll(wire, c.line));
  }
  // The well-formed originals of these variants are taken.
  EXPECT_TRUE(decodeOne(ready));
  EXPECT_TRUE(decodeOne(preview));
}

// ---- The stream ----

// A preview line of exactly `size` bytes, its line feed included: both paths are padded with
// escapes, each six bytes on the line but two of the path's 3500.
std::string previewLineOfSize(std::size_t size) {
  // The source path is "/" plus 1749 escaped characters, 3499 bytes of path, and it takes 10,497
  // bytes of the line with its quotes.
  const std::string source = "\"/" + repeated(R"(\u00e9)", 1749) + "\"";
  const std::size_t base =
      replyLine(previewFields({{"source", source}, {"destination", jsonText("/")}})).size();
  // base is the line with the destination "/", so every byte added to that path lands in the line;
  // this needs a size of at least base.
  const std::size_t remaining = size - base;
  // The remainder is made of six-byte escapes and then single 'd' characters: 5654 remaining bytes
  // give 942 escapes (5652 bytes) and 2 'd' characters.
  const std::string destination =
      "/" + repeated(R"(\u00e8)", remaining / 6) + repeated("d", remaining % 6);
  return replyLine(previewFields({{"source", source}, {"destination", jsonText(destination)}}));
}

TEST(LibraryMoveWire, TakesALineOfAtMostOneFrame) {
  const std::string fits = previewLineOfSize(LibraryMoveWire::maxFrameBytes);
  ASSERT_EQ(fits.size(), 16384u);
  {
    LibraryMoveWire wire;
    // The ready line and the full-size line together pass in 4096-byte chunks, so the largest line
    // is framed across several chunks.
    auto replies = consumeAll(wire, readyLine() + fits);
    ASSERT_TRUE(replies);
    ASSERT_EQ(replies->size(), 2u);
    EXPECT_EQ(replies->back().event, "preview");
  }
  // A longer line is refused at its 16385th byte, before its line feed could arrive.
  const std::string tooLong = previewLineOfSize(LibraryMoveWire::maxFrameBytes + 2);
  ASSERT_EQ(tooLong.substr(16384), "}\n");
  LibraryMoveWire wire;
  // The first 16384 bytes hold no line feed, so they are buffered and taken with no reply.
  ASSERT_TRUE(consumeAll(wire, std::string_view(tooLong).substr(0, 16384)));
  EXPECT_FALSE(wire.consume("}"));
}

TEST(LibraryMoveWire, FramesLinesAcrossChunksAndTakesAChunkWholeOrNotAtAll) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    // Replies per chunk; a missing entry means the chunk is refused.
    std::vector<std::size_t> replies;
  };
  const std::string ready = readyLine();
  const std::string copying = copyingLine(3);
  // A refused chunk has no entry in replies, so the loop expects the consume to fail.
  const Case cases[] = {
      {"one line per chunk", {ready, copying}, {1, 1}},
      {"two lines in one chunk", {ready + copying}, {2}},
      {"a line cut in three",
       {ready.substr(0, 10), ready.substr(10, 100), ready.substr(110)},
       {0, 0, 1}},
      {"a chunk ending inside the next line",
       {ready + copying.substr(0, 5), copying.substr(5)},
       {1, 1}},
      {"a good line followed by a bad one", {ready + copyingLine(101)}, {}},
      {"an empty chunk", {""}, {}},
      {"a chunk of 4097 bytes", {std::string(4097, ' ')}, {}},
      {"a chunk of 4096 bytes is read", {std::string(4096, ' ')}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryMoveWire wire;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      auto replies = wire.consume(c.chunks[i]);
      if (i < c.replies.size()) {
        ASSERT_TRUE(replies) << "chunk " << i;
        EXPECT_EQ(replies->size(), c.replies[i]) << "chunk " << i;
      } else {
        EXPECT_FALSE(replies) << "chunk " << i;
      }
    }
  }
}

TEST(LibraryMoveWire, TakesNothingAfterATerminalReplyOrBeyondTheReplyLimit) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool lastRefused;
  };
  const std::string ready = readyLine();
  // ready plus maxReplies - 1 verifying lines makes 110 replies; repeated verifying lines are
  // taken here, so this case tests only the count.
  std::string limit = ready;
  for (std::size_t i = 1; i < LibraryMoveWire::maxReplies; ++i)
    limit += eventLine("verifying");
  const Case cases[] = {
      {"a byte after completed in the same chunk", {ready + eventLine("completed") + " "}, true},
      {"a line after cancelled in the next chunk",
       {ready + eventLine("cancelled"), eventLine("cancelled")},
       true},
      {"a byte after attention",
       {ready + replyLine({{"event", R"("attention")"}, {"error", R"("busy")"}}), "\n"},
       true},
      {"110 replies are taken", {limit}, false},
      {"the 111th reply is refused at its first byte", {limit, "{"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryMoveWire wire;
    // Every chunk before the last must be taken for the last one to show the refusal.
    for (std::size_t i = 0; i + 1 < c.chunks.size(); ++i)
      ASSERT_TRUE(consumeAll(wire, c.chunks[i])) << "chunk " << i;
    EXPECT_EQ(!consumeAll(wire, c.chunks.back()), c.lastRefused);
  }
}

TEST(LibraryMoveWire, OutputEndsCleanlyOnlyAfterATerminalReplyWithNothingLeft) {
  struct Case {
    const char* name;
    std::string output;
    bool clean;
  };
  const std::string ready = readyLine();
  const Case cases[] = {
      {"after completed", ready + eventLine("completed"), true},
      {"after cancelled", ready + eventLine("cancelled"), true},
      {"after attention", replyLine({{"event", R"("attention")"}, {"error", R"("attention")"}}),
       true},
      {"after copying", ready + copyingLine(50), false},
      {"with a partial line left", ready + copyingLine(50).substr(0, 20), false},
      {"without any output", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryMoveWire wire;
    ASSERT_TRUE(consumeAll(wire, c.output));
    EXPECT_EQ(wire.finish().has_value(), c.clean);
  }
}

// Once it has refused something, or the output has ended, the wire takes nothing more: not even
// what would have been a good continuation, nor a clean end.
TEST(LibraryMoveWire, IsSpentAfterARefusalOrTheEnd) {
  struct Case {
    const char* name;
    // Brings the wire to the refusal or end under test; false when it did not go as planned.
    std::function<bool(LibraryMoveWire&)> refuse;
    // What would otherwise have been taken next.
    std::string next;
  };
  const std::string ready = readyLine();
  const std::string completed = eventLine("completed");
  const Case cases[] = {
      {"an empty chunk", [](LibraryMoveWire& wire) { return !wire.consume(""); }, ready},
      {"a chunk of 4097 bytes",
       [](LibraryMoveWire& wire) { return !wire.consume(std::string(4097, '\n')); }, ready},
      {"a line that is no reply", [](LibraryMoveWire& wire) { return !wire.consume("{}\n"); },
       ready},
      {"a line that ends where it should not",
       [&](LibraryMoveWire& wire) { return wire.consume(ready.substr(0, 20)) && !wire.finish(); },
       ready.substr(20) + completed},
      {"an end of output before a terminal reply",
       [&](LibraryMoveWire& wire) { return consumeAll(wire, ready) && !wire.finish(); }, completed},
      // Here it is the second end that the wire refuses.
      {"the clean end of output",
       [&](LibraryMoveWire& wire) { return consumeAll(wire, ready + completed) && wire.finish(); },
       completed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryMoveWire wire;
    // Brings the wire to the state under test; the ASSERT separates a setup that went wrong from
    // the checks below.
    ASSERT_TRUE(c.refuse(wire));
    // The continuation would have been taken by a fresh wire, so this refusal comes only from the
    // spent state.
    EXPECT_FALSE(consumeAll(wire, c.next));
    EXPECT_FALSE(wire.finish());
  }
}

TEST(LibraryMoveWire, BindsARunOnlyToItsReadyReply) {
  auto ready = LibraryMoveWire::initialBinding(LibraryMoveReply("ready"));
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, "library-move-v1");
  // These replies are built directly with a request and a plan, and none of them binds a run.
  for (const char* event : {"preview", "copying", "completed", "cancelled", "attention"}) {
    SCOPED_TRACE(event);
    EXPECT_FALSE(LibraryMoveWire::initialBinding(LibraryMoveReply(event, requestId, planId)));
  }
  // What the owner reads of the wire: the move helper, and at most 110 lines of one frame each.
  using Owner = SingleProcessOwner<LibraryMoveWire>;
  EXPECT_EQ(LibraryMoveWire::role, SingleHelperRole::move);
  // 110 replies of at most 16384 bytes each: 110 × 16384 = 1,802,240 bytes.
  EXPECT_EQ(Owner::maxOutputBytes, 1'802'240u);
}

} // namespace
} // namespace tb
