/*
 * Tests the recovery helper's wire. RecoveryWireCodec writes each request as one canonical JSON
 * line and reads reply lines, refusing anything else with SetupWireError::invalid.
 * RecoveryProcessWire wraps the encoder and binds a first reply to its channel. It also frames raw
 * output chunks into replies, closing for good after any refusal. Canonical means keys in
 * alphabetical order, no whitespace, integers only, lowercase escapes used only where required,
 * version 1, and exactly one trailing line feed. The case tables pin the accepted ranges: request
 * numbers, candidate and destination lengths, check counts, and 32-digit lowercase channel and
 * session text.
 */
#include "firstrun/RecoveryProcessWire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tb {
namespace {

using Payload = RecoveryPayload;

// Pins the wire's role and limits. The frame limit matches the framing cases: 16383 bytes without
// a line feed wait, and the 16384th byte refuses.
static_assert(RecoveryProcessWire::role == SingleHelperRole::recovery);
static_assert(RecoveryProcessWire::maxReplies == 577);
static_assert(RecoveryProcessWire::maxFrameBytes == 16384);

// Both are 32 lowercase hex digits; the tables show that upper case or 31 and 33 digits are
// refused.
constexpr std::string_view channel = "00112233445566778899aabbccddeeff";
constexpr std::string_view session = "ffeeddccbbaa99887766554433221100";

// Joins by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "literal" + std::string.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (const std::string_view part : parts)
    joined.append(part);
  return joined;
}

// Builds long payloads, such as the longest destination in the framing test.
std::string repeated(std::size_t count, std::string_view piece) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i)
    text.append(piece);
  return text;
}

// A reply line with the keys in canonical order; `data` is the JSON text of "data".
std::string replyLine(std::string_view event, std::string_view data = "null",
                      std::int64_t request = 1, std::string_view channelText = channel) {
  // Keys come in canonical order: channel, data, event, request, version. So replyLine("ready",
  // "null", 0) gives {"channel":"…","data":null,"event":"ready","request":0,"version":1} plus a
  // line feed.
  return concat({R"({"channel":")", channelText, R"(","data":)", data, R"(,"event":")", event,
                 R"(","request":)", std::to_string(request), R"(,"version":1})", "\n"});
}

RecoveryRequest request(std::int64_t number, RecoveryCommand command,
                        std::string_view channelText = channel) {
  // Wraps channel, number and command; the channel defaults to the valid one so most cases vary
  // one field only.
  return RecoveryRequest{std::string(channelText), number, std::move(command)};
}

// ---- Requests ----

TEST(RecoveryWireCodecEncode, WritesEachRequestOrRefusesIt) {
  // Shared prefix for confirm and close, whose remaining keys follow channel alphabetically.
  const std::string head = concat({R"({"channel":")", channel, R"(",)"});
  // A slash plus 3499 bytes gives 3500 bytes, the longest candidate accepted; one more "p" is
  // refused.
  const std::string path3500 = "/" + std::string(3499, 'p');
  struct Case {
    const char* name;
    RecoveryRequest request;
    std::optional<std::string> line; // none: refused
  };
  const Case cases[] = {
      {"inspect without a candidate writes null",
       request(1, RecoveryCommand::inspect(std::nullopt)),
       concat({R"({"candidate":null,"channel":")", channel,
               R"(","operation":"inspect","request":1,"version":1})", "\n"})},
      {"inspect with a candidate",
       request(2, RecoveryCommand::inspect("/Users/a/Caf\xC3\xA9 Library")),
       concat({R"({"candidate":"/Users/a/Caf\u00e9 Library","channel":")", channel,
               R"(","operation":"inspect","request":2,"version":1})", "\n"})},
      {"inspect numbered 63", request(63, RecoveryCommand::inspect(std::nullopt)),
       concat({R"({"candidate":null,"channel":")", channel,
               R"(","operation":"inspect","request":63,"version":1})", "\n"})},
      {"inspect numbered 64", request(64, RecoveryCommand::inspect(std::nullopt)), std::nullopt},
      {"a candidate of 3500 bytes", request(1, RecoveryCommand::inspect(path3500)),
       concat({R"({"candidate":")", path3500, R"(","channel":")", channel,
               R"(","operation":"inspect","request":1,"version":1})", "\n"})},
      {"a candidate of 3501 bytes", request(1, RecoveryCommand::inspect(path3500 + "p")),
       std::nullopt},
      {"a relative candidate", request(1, RecoveryCommand::inspect("rel")), std::nullopt},
      {"an empty candidate", request(1, RecoveryCommand::inspect("")), std::nullopt},
      {"a candidate with U+0085",
       request(1, RecoveryCommand::inspect("/a\xC2\x85"
                                           "b")),
       std::nullopt},
      {"a candidate with a line feed", request(1, RecoveryCommand::inspect("/a\nb")), std::nullopt},
      {"a candidate that is not UTF-8", request(1, RecoveryCommand::inspect("/a\xC3")),
       std::nullopt},
      {"confirm 64 of offer 63", request(64, RecoveryCommand::confirm(63)),
       head + R"("offer":63,"operation":"confirm","request":64,"version":1})"
              "\n"},
      {"confirm of offer 0", request(3, RecoveryCommand::confirm(0)), std::nullopt},
      {"confirm of its own number", request(3, RecoveryCommand::confirm(3)), std::nullopt},
      {"confirm of a later number", request(3, RecoveryCommand::confirm(4)), std::nullopt},
      {"quiescence answer, check 1",
       request(2, RecoveryCommand::quiescence(std::string(session), 1, true)),
       concat({R"({"absent":true,"channel":")", channel, R"(","check":1,"operation":"quiescence",)",
               R"("request":2,"session":")", session, R"(","version":1})", "\n"})},
      {"quiescence answer, check 512, not absent",
       request(2, RecoveryCommand::quiescence(std::string(session), 512, false)),
       concat({R"({"absent":false,"channel":")", channel,
               R"(","check":512,"operation":"quiescence","request":2,"session":")", session,
               R"(","version":1})", "\n"})},
      {"quiescence answer, check 0",
       request(2, RecoveryCommand::quiescence(std::string(session), 0, true)), std::nullopt},
      {"quiescence answer, check 513",
       request(2, RecoveryCommand::quiescence(std::string(session), 513, true)), std::nullopt},
      {"quiescence answer with an upper-case session",
       request(2, RecoveryCommand::quiescence("FFEEDDCCBBAA99887766554433221100", 1, true)),
       std::nullopt},
      {"quiescence answer with a short session",
       request(2, RecoveryCommand::quiescence(std::string(session.substr(1)), 1, true)),
       std::nullopt},
      {"close", request(5, RecoveryCommand::close()),
       head + R"("operation":"close","request":5,"version":1})"
              "\n"},
      {"request 0", request(0, RecoveryCommand::close()), std::nullopt},
      {"request 65", request(65, RecoveryCommand::close()), std::nullopt},
      {"a channel with an upper-case digit",
       request(1, RecoveryCommand::close(), "00112233445566778899AABBCCDDEEFF"), std::nullopt},
      {"a channel of 31 digits", request(1, RecoveryCommand::close(), channel.substr(1)),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto line = RecoveryWireCodec::encode(c.request);
    // A refusal must come from both the codec and the process wire; an accepted request must yield
    // the identical line from both.
    if (!c.line) {
      ASSERT_FALSE(line);
      EXPECT_EQ(line.error(), SetupWireError::invalid);
      EXPECT_FALSE(RecoveryProcessWire::encode(c.request));
      continue;
    }
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, *c.line);
    EXPECT_EQ(RecoveryProcessWire::encode(c.request).value(), *c.line);
  }
}

// ---- Replies ----

TEST(RecoveryWireCodecDecode, ReadsEveryEvent) {
  struct Case {
    const char* name;
    std::string line;
    std::int64_t request;
    Payload payload;
  };
  const Case cases[] = {
      {"ready", replyLine("ready", "null", 0), 0, Payload::Ready{}},
      {"needs_location", replyLine("needs_location"), 1, Payload::NeedsLocation{}},
      {"closed", replyLine("closed", "null", 3), 3, Payload::Closed{}},
      {"offer to restart", replyLine("offer", R"({"action":"restart_setup","destination":null})"),
       1, Payload::Offer{RecoveryAction::restartSetup, std::nullopt}},
      {"offer to accept",
       replyLine("offer", R"({"action":"accept_created","destination":"/Caf\u00e9/Library"})", 2),
       2, Payload::Offer{RecoveryAction::acceptCreated, "/Caf\xC3\xA9/Library"}},
      {"resolved restart", replyLine("resolved", R"({"action":"restart_setup"})", 64), 64,
       Payload::Resolved{RecoveryAction::restartSetup}},
      {"resolved accept", replyLine("resolved", R"({"action":"accept_created"})"), 1,
       Payload::Resolved{RecoveryAction::acceptCreated}},
      {"attention busy", replyLine("attention", R"({"error":"busy"})", 0), 0,
       Payload::Attention{RecoveryFailure::busy}},
      {"attention attention", replyLine("attention", R"({"error":"attention"})"), 1,
       Payload::Attention{RecoveryFailure::attention}},
      {"attention unproven", replyLine("attention", R"({"error":"unproven"})"), 1,
       Payload::Attention{RecoveryFailure::unproven}},
      {"quiescence 1",
       replyLine("quiescence", concat({R"({"check":1,"session":")", session, R"("})"})), 1,
       Payload::Quiescence{std::string(session), 1}},
      {"writer_absent 512",
       replyLine("writer_absent", concat({R"({"check":512,"session":")", session, R"("})"})), 1,
       Payload::WriterAbsent{std::string(session), 512}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = RecoveryWireCodec::decode(c.line);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->channel, channel);
    EXPECT_EQ(reply->request, c.request);
    EXPECT_EQ(reply->payload, c.payload);
  }
}

TEST(RecoveryWireCodecDecode, RefusesEveryLineThatIsNotACanonicalReply) {
  const std::string ready = replyLine("ready", "null", 0);
  const std::string quiescenceData = concat({R"({"check":1,"session":")", session, R"("})"});
  struct Case {
    const char* name;
    std::string line;
  };
  // Every line is a single change from a valid reply, grouped as non-canonical spellings, bad
  // top-level fields, data wrong for its event, and raw byte problems. A raw non-ASCII byte is
  // refused because canonical text escapes it.
  const Case cases[] = {
      // Valid JSON, but not the canonical form.
      {"keys in another order", concat({R"({"data":null,"channel":")", channel,
                                        R"(","event":"ready","request":0,"version":1})", "\n"})},
      {"a space after a colon", concat({R"({"channel": ")", ready.substr(12)})},
      {"a space before the line feed", ready.substr(0, ready.size() - 1) + " \n"},
      {"an escaped solidus",
       replyLine("offer", R"({"action":"accept_created","destination":"\/a"})")},
      {"an upper-case escape",
       replyLine("offer", R"({"action":"accept_created","destination":"/Caf\u00E9"})")},
      {"a letter written as an escape",
       replyLine("offer", R"({"action":"accept_created","destination":"/\u0061"})")},
      {"a number written as 1.0",
       replyLine("closed", "null", 1).replace(replyLine("closed").find(":1}"), 3, ":1.0}")},
      {"a number written as 1e0",
       replyLine("closed").replace(replyLine("closed").find(":1,"), 3, ":1e0,")},
      {"data keys in another order",
       replyLine("quiescence", concat({R"({"session":")", session, R"(","check":1})"}))},
      {"a repeated key",
       concat({R"({"channel":")", channel, R"(","channel":")", channel,
               R"(","data":null,"event":"ready","request":0,"version":1})", "\n"})},
      // Fields.
      {"a sixth key", ready.substr(0, ready.size() - 2) + R"(,"x":1})"
                                                          "\n"},
      {"no data key",
       concat({R"({"channel":")", channel, R"(","event":"ready","request":0,"version":1})", "\n"})},
      {"version 2", replyLine("ready", "null", 0).replace(ready.find(":1}"), 3, ":2}")},
      {"request 65", replyLine("closed", "null", 65)},
      {"request -1", replyLine("closed", "null", -1)},
      {"an upper-case channel", replyLine("ready", "null", 0, "00112233445566778899AABBCCDDEEFF")},
      {"a channel of 33 digits", replyLine("ready", "null", 0, concat({channel, "0"}))},
      {"an unknown event", replyLine("done")},
      {"an empty event", replyLine("")},
      {"an event of 33 bytes", replyLine(std::string(33, 'e'))},
      // Data by event.
      {"ready with {}", replyLine("ready", "{}", 0)},
      {"needs_location with data", replyLine("needs_location", R"({"action":"restart_setup"})")},
      {"closed with false", replyLine("closed", "false")},
      {"restart with a destination",
       replyLine("offer", R"({"action":"restart_setup","destination":"/a"})")},
      {"accept with a null destination",
       replyLine("offer", R"({"action":"accept_created","destination":null})")},
      {"accept with a relative destination",
       replyLine("offer", R"({"action":"accept_created","destination":"a/b"})")},
      {"accept with U+0085 in the destination",
       replyLine("offer", R"({"action":"accept_created","destination":"/a\u0085"})")},
      {"accept with a destination of 3501 bytes",
       replyLine("offer", concat({R"({"action":"accept_created","destination":"/)",
                                  std::string(3500, 'p'), R"("})"}))},
      {"an offer without a destination", replyLine("offer", R"({"action":"restart_setup"})")},
      {"an unknown action", replyLine("offer", R"({"action":"restart","destination":null})")},
      {"resolved with a destination",
       replyLine("resolved", R"({"action":"accept_created","destination":"/a"})")},
      {"attention session_limit", replyLine("attention", R"({"error":"session_limit"})")},
      {"attention with null data", replyLine("attention")},
      {"quiescence check 0",
       replyLine("quiescence", concat({R"({"check":0,"session":")", session, R"("})"}))},
      {"quiescence check 513",
       replyLine("quiescence", concat({R"({"check":513,"session":")", session, R"("})"}))},
      {"writer_absent with an upper-case session",
       replyLine("writer_absent", R"({"check":1,"session":"FFEEDDCCBBAA99887766554433221100"})")},
      {"quiescence without a check",
       replyLine("quiescence", concat({R"({"session":")", session, R"("})"}))},
      // Raw bytes.
      {"no line feed", ready.substr(0, ready.size() - 1)},
      {"two line feeds", ready + "\n"},
      {"a raw non-ASCII byte",
       replyLine("offer", "{\"action\":\"accept_created\",\"destination\":\"/Caf\xC3\xA9\"}")},
      {"an array", replyLine("closed", "[]")},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = RecoveryWireCodec::decode(c.line);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), SetupWireError::invalid);
  }
  // The well-formed lines these variants were made from are read.
  EXPECT_TRUE(RecoveryWireCodec::decode(ready));
  EXPECT_TRUE(RecoveryWireCodec::decode(replyLine("quiescence", quiescenceData)));
}

// ---- Binding ----

TEST(RecoveryProcessWireBinding, BindsOnlyARequestZeroReadyOrAttentionToItsChannel) {
  struct Case {
    const char* name;
    std::string line;
    bool binds;
  };
  // Only a reply numbered 0 whose event is ready or attention binds. The same events at request 1,
  // or other events at request 0, do not.
  const Case cases[] = {
      {"ready 0", replyLine("ready", "null", 0), true},
      {"attention busy 0", replyLine("attention", R"({"error":"busy"})", 0), true},
      {"ready 1", replyLine("ready", "null", 1), false},
      {"attention 1", replyLine("attention", R"({"error":"busy"})", 1), false},
      {"needs_location 0", replyLine("needs_location", "null", 0), false},
      {"closed 0", replyLine("closed", "null", 0), false},
      {"offer 0", replyLine("offer", R"({"action":"restart_setup","destination":null})", 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = RecoveryWireCodec::decode(c.line);
    ASSERT_TRUE(reply);
    const auto binding = RecoveryProcessWire::initialBinding(*reply);
    EXPECT_EQ(binding.has_value(), c.binds);
    if (binding) {
      // The binding yields the reply's own channel text.
      EXPECT_EQ(*binding, channel);
    }
  }
}

// ---- Framing ----

TEST(RecoveryProcessWire, FramesTheHelpersOutputIntoReplies) {
  using Counts = std::vector<std::optional<std::size_t>>;
  const std::string ready = replyLine("ready", "null", 0);
  const std::string offer = replyLine("offer", R"({"action":"restart_setup","destination":null})");
  // The longest path there is, in its longest spelling: 875 four-byte characters, twelve bytes
  // each on the wire.
  const std::string longest =
      replyLine("offer", concat({R"({"action":"accept_created","destination":"/)",
                                 repeated(874, R"(\ud83d\ude00)"), R"(abc"})"}));
  // The line is about 10.6 KB, so its thirds of about 3.5 KB each stay within a chunk that is not
  // refused yet still span more than two 4096-byte chunks.
  ASSERT_GT(longest.size(), 2 * 4096u);
  const std::size_t third = longest.size() / 3;
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    // Per chunk: replies yielded, or none for the refusal (always the last chunk).
    Counts counts;
  };
  // Framing rules shown here: an empty chunk or one of 4097 bytes is refused outright. Buffered
  // bytes without a line feed wait until 16384 are reached. A complete line is decoded, and any
  // bad line refuses the whole chunk, even after a good line.
  const Case cases[] = {
      {"two lines in one chunk", {ready + offer}, {2}},
      {"a line over three chunks",
       {longest.substr(0, third), longest.substr(third, third), longest.substr(2 * third)},
       {0, 0, 1}},
      {"an empty chunk", {ready, ""}, {1, std::nullopt}},
      {"a chunk of 4097 bytes", {std::string(4097, 'x')}, {std::nullopt}},
      {"16383 bytes without a line feed wait; the 16384th refuses",
       {std::string(4096, 'x'), std::string(4096, 'x'), std::string(4096, 'x'),
        std::string(4095, 'x'), "x"},
       {0, 0, 0, 0, std::nullopt}},
      {"16384 bytes with the line feed are judged as a line",
       {std::string(4096, 'x'), std::string(4096, 'x'), std::string(4096, 'x'),
        std::string(4095, 'x'), "\n"},
       {0, 0, 0, 0, std::nullopt}},
      {"a good line then a bad one in one chunk", {ready + replyLine("done")}, {std::nullopt}},
      {"a good line, then the next chunk bad", {ready, "{}\n"}, {1, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryProcessWire wire;
    Counts counts;
    std::vector<RecoveryReply> replies;
    for (const std::string& chunk : c.chunks) {
      auto consumed = wire.consume(chunk);
      // Records how many replies each chunk yielded, or none where the wire refused it.
      counts.push_back(consumed ? std::optional(consumed->size()) : std::nullopt);
      if (consumed)
        replies.insert(replies.end(), consumed->begin(), consumed->end());
    }
    EXPECT_EQ(counts, c.counts);
    // The refusal, when there is one, is always the last chunk's result.
    const bool refused = !c.counts.back();
    if (refused) {
      // Closed for good: a valid line and the end of output are refused.
      EXPECT_FALSE(wire.consume(ready));
      EXPECT_FALSE(wire.finish());
    } else {
      // finish succeeds once on a clean end and then closes the wire, so a second finish fails.
      EXPECT_TRUE(wire.finish());
      EXPECT_FALSE(wire.finish());
    }
  }
  {
    SCOPED_TRACE("the replies of a chunk come in the order of their lines");
    RecoveryProcessWire wire;
    const auto replies = wire.consume(ready + offer);
    ASSERT_TRUE(replies);
    // Replies come out in line order and equal what the codec decodes from each line alone.
    EXPECT_EQ(*replies, (std::vector<RecoveryReply>{RecoveryWireCodec::decode(ready).value(),
                                                    RecoveryWireCodec::decode(offer).value()}));
  }
  {
    SCOPED_TRACE("a partial last line makes the end invalid");
    RecoveryProcessWire wire;
    // The consume succeeds with one reply, but the ten buffered bytes of a second line make finish
    // fail.
    ASSERT_TRUE(wire.consume(ready + ready.substr(0, 10)));
    EXPECT_FALSE(wire.finish());
  }
}

} // namespace
} // namespace tb
