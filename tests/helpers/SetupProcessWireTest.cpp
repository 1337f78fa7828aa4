/*
 * Exercises the setup helper's wire layer with gtest: SetupWireCodec encoding requests into single
 * canonical JSON lines, SetupWireCodec parsing and decoding reply lines into SetupReply,
 * SetupProcessWire::initialBinding accepting only the ready reply, and SetupReplyFramer splitting
 * chunked output into replies. Requests come from small factories over one fixed session and are
 * spoiled one field at a time. Replies are built as SetupWireObject images, varied with with and
 * without, and turned into lines by SetupWireCodec::frame, so each refused line differs from a
 * valid reply in a single place. Framing cases pad reply lines to exact byte lengths to probe the
 * chunk and line limits, and each case builds its own framer, since a framer stays closed after a
 * failure or a finish.
 */
#include "helpers/SetupProcessWire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tb {
namespace {

using V = SetupWireValue;

// Compile-time checks pin the helper's role and the two limits the framing cases below depend on:
// 65 replies and 16384-byte lines.
static_assert(SetupProcessWire::role == SingleHelperRole::setup);
static_assert(SetupProcessWire::maxReplies == 65);
static_assert(SetupProcessWire::maxFrameBytes == 16384);

// Thirty-two lowercase hex digits, the only session shape accepted: the refused cases show that 31
// digits, 33 digits, uppercase digits and an empty session all fail.
constexpr std::string_view session = "00112233445566778899aabbccddeeff";
constexpr std::string_view eAcute = "\xC3\xA9"; // two UTF-8 bytes, six on the wire (\u00e9)

// Joins by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "literal" + std::string.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (const std::string_view part : parts) {
    joined.append(part);
  }
  return joined;
}

// Appends piece count times, so the result's length is in bytes, not characters: repeated(128,
// eAcute) is 256 bytes, one over the name limit, while repeated(127, eAcute) plus "n" is exactly
// 255.
std::string repeated(std::size_t count, std::string_view piece) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text.append(piece);
  }
  return text;
}

// ---- Encoding requests ----

SetupRequest choose(std::optional<std::string> parent, std::optional<std::string> name) {
  // Request number 1 is fixed here; parent and name are optional so that cases can leave either
  // one out and expect a refusal.
  return SetupRequest(std::string(session), 1, "choose", std::move(parent), std::move(name));
}

// Parent and name stay absent because the confirm cases refuse either one; the preview is optional
// so that the "confirm without preview" case can be built.
SetupRequest confirm(std::int64_t request, std::optional<std::int64_t> preview) {
  return SetupRequest(std::string(session), request, "confirm", std::nullopt, std::nullopt,
                      preview);
}

// The default request 3 matches the acknowledge example line, which spells it out.
SetupRequest plain(std::string operation, std::int64_t request = 3) {
  return SetupRequest(std::string(session), request, std::move(operation));
}

// Takes the request by value, lets the lambda edit that copy and returns it, so a case spoils one
// field without touching the shared factories.
template <class Change> SetupRequest changed(SetupRequest request, Change change) {
  change(request);
  return request;
}

using Keys = std::vector<std::string_view>;
// Each list is in alphabetical order, the order the encoder writes; absent optionals must not
// appear as keys at all, not even as null.
const Keys chooseKeys{"name", "operation", "parent", "request", "session", "version"};
const Keys confirmKeys{"operation", "preview", "request", "session", "version"};
const Keys bareKeys{"operation", "request", "session", "version"};
// Empty, so that an empty Case::keys marks a case the encoder must refuse.
const Keys refused{};

TEST(SetupWireCodecEncode, RefusesOrWritesEachRequest) {
  struct Case {
    const char* name;
    SetupRequest request;
    // The line's keys in order when accepted; empty when refused.
    Keys keys;
  };
  // Every group starts from a valid request and changes one thing, and limits come in pairs:
  // request 64 accepted and 65 refused, a 255-byte name accepted and a 256-byte one refused, a
  // parent of "/" plus 4095 bytes accepted and plus 4096 refused. Confirm needs 0 < preview <
  // request, so confirm(2, 1) passes while previews 0, -1, 2 and 3 fail. Operation names are
  // case-sensitive: "Choose" is refused.
  const Case cases[] = {
      {"request 0", plain("cancel", 0), refused},
      {"request 1", plain("cancel", 1), bareKeys},
      {"request 64", plain("cancel", 64), bareKeys},
      {"request 65", plain("cancel", 65), refused},
      {"version 2", changed(plain("cancel"), [](auto& r) { r.version = 2; }), refused},
      {"uppercase session",
       changed(plain("cancel"), [](auto& r) { r.session = "00112233445566778899AABBCCDDEEFF"; }),
       refused},
      {"31-digit session",
       changed(plain("cancel"), [](auto& r) { r.session = "00112233445566778899aabbccddeef"; }),
       refused},
      {"33-digit session",
       changed(plain("cancel"), [](auto& r) { r.session = "00112233445566778899aabbccddeeff0"; }),
       refused},
      {"empty session", changed(plain("cancel"), [](auto& r) { r.session.clear(); }), refused},

      {"choose", choose("/Volumes/Media", "Archive"), chooseKeys},
      {"choose with a preview",
       changed(choose("/Volumes/Media", "Archive"), [](auto& r) { r.preview = 1; }), refused},
      {"choose without parent", choose(std::nullopt, "Archive"), refused},
      {"choose without name", choose("/Volumes/Media", std::nullopt), refused},
      {"choose with an empty name", choose("/Volumes/Media", ""), refused},
      {"choose with an empty parent", choose("", "Archive"), refused},
      {"name of 255 bytes", choose("/Volumes/Media", std::string(255, 'n')), chooseKeys},
      {"name of 256 bytes", choose("/Volumes/Media", std::string(256, 'n')), refused},
      {"name of 255 bytes with two-byte characters",
       choose("/Volumes/Media", concat({repeated(127, eAcute), "n"})), chooseKeys},
      {"name of 256 bytes in two-byte characters", choose("/Volumes/Media", repeated(128, eAcute)),
       refused},
      {"parent of 4096 bytes", choose(concat({"/", std::string(4095, 'p')}), "Archive"),
       chooseKeys},
      {"parent of 4097 bytes", choose(concat({"/", std::string(4096, 'p')}), "Archive"), refused},
      {"control character in parent", choose("/Volumes/\x01Media", "Archive"), refused},
      {"line feed in parent", choose("/Volumes/Media\n", "Archive"), refused},
      {"DEL in name", choose("/Volumes/Media", "Arch\x7Five"), refused},
      {"name not valid UTF-8", choose("/Volumes/Media", "Arch\xFFive"), refused},

      {"confirm preview 1 of request 2", confirm(2, 1), confirmKeys},
      {"confirm preview 63 of request 64", confirm(64, 63), confirmKeys},
      {"confirm preview 0", confirm(2, 0), refused},
      {"confirm preview -1", confirm(2, -1), refused},
      {"confirm preview equal to request", confirm(2, 2), refused},
      {"confirm preview after request", confirm(2, 3), refused},
      {"confirm without preview", confirm(2, std::nullopt), refused},
      {"confirm with parent", changed(confirm(2, 1), [](auto& r) { r.parent = "/Volumes"; }),
       refused},
      {"confirm with name", changed(confirm(2, 1), [](auto& r) { r.name = "Archive"; }), refused},

      {"acknowledge", plain("acknowledge"), bareKeys},
      {"acknowledge with parent",
       changed(plain("acknowledge"), [](auto& r) { r.parent = "/Volumes"; }), refused},
      {"acknowledge with name", changed(plain("acknowledge"), [](auto& r) { r.name = "Archive"; }),
       refused},
      {"acknowledge with preview", changed(plain("acknowledge"), [](auto& r) { r.preview = 1; }),
       refused},
      {"cancel", plain("cancel"), bareKeys},
      {"cancel with parent", changed(plain("cancel"), [](auto& r) { r.parent = "/Volumes"; }),
       refused},
      {"cancel with name", changed(plain("cancel"), [](auto& r) { r.name = "Archive"; }), refused},
      {"cancel with preview", changed(plain("cancel"), [](auto& r) { r.preview = 1; }), refused},

      {"Choose",
       changed(choose("/Volumes/Media", "Archive"), [](auto& r) { r.operation = "Choose"; }),
       refused},
      {"close", plain("close"), refused},
      {"empty operation", plain(""), refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto line = SetupWireCodec::encode(c.request);
    // A refusal must carry SetupWireError::invalid in particular, not just any failure.
    if (c.keys.empty()) {
      ASSERT_FALSE(line);
      EXPECT_EQ(line.error(), SetupWireError::invalid);
      continue;
    }
    ASSERT_TRUE(line);
    // What the helper will read back: exactly the operation's keys, in canonical order, none of
    // them null.
    const auto parsed = SetupWireCodec::parse(*line);
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(parsed->asObject());
    Keys keys;
    // Collects the keys in the parsed object's iteration order; any null value is reported by its
    // key.
    for (const auto& [key, value] : *parsed->asObject()) {
      keys.push_back(key);
      EXPECT_FALSE(value.isNull()) << key;
    }
    EXPECT_EQ(keys, c.keys);
    // Every line the encoder accepts must also pass preflight, so the two checks cannot drift
    // apart on valid requests.
    EXPECT_TRUE(SetupWireCodec::preflight(*line));
  }
}

TEST(SetupWireCodecEncode, WritesTheExampleLinesByteForByte) {
  // The exact bytes: sorted keys, no spaces, integers unquoted, strings quoted, and a single
  // trailing line feed.
  EXPECT_EQ(SetupWireCodec::encode(choose("/Volumes/Media", "Archive")).value(),
            R"({"name":"Archive","operation":"choose","parent":"/Volumes/Media","request":1,)"
            R"("session":"00112233445566778899aabbccddeeff","version":1})"
            "\n");
  EXPECT_EQ(SetupWireCodec::encode(confirm(2, 1)).value(),
            R"({"operation":"confirm","preview":1,"request":2,)"
            R"("session":"00112233445566778899aabbccddeeff","version":1})"
            "\n");
  // Request 3 is spelled out here even though it is plain's default.
  EXPECT_EQ(SetupWireCodec::encode(plain("acknowledge", 3)).value(),
            R"({"operation":"acknowledge","request":3,)"
            R"("session":"00112233445566778899aabbccddeeff","version":1})"
            "\n");
  // Text beyond ASCII travels escaped; the encoder checks it, the session judges it as a path.
  EXPECT_EQ(
      SetupWireCodec::encode(choose("/Users/j\xC3\xA9r\xC3\xB4me", "Caf\xC3\xA9/\"x\"")).value(),
      R"({"name":"Caf\u00e9/\"x\"","operation":"choose","parent":"/Users/j\u00e9r\u00f4me",)"
      R"("request":1,"session":"00112233445566778899aabbccddeeff","version":1})"
      "\n");
}

// The wire's encode has to agree with the codec both on a valid request and on a refused one,
// "close".
TEST(SetupWireCodecEncode, TheWireEncodesThroughTheCodec) {
  const SetupRequest request = choose("/Volumes/Media", "Archive");
  // Compares the full results, so both the success value and any error must match.
  EXPECT_EQ(SetupProcessWire::encode(request), SetupWireCodec::encode(request));
  EXPECT_FALSE(SetupProcessWire::encode(plain("close")));
}

// ---- Decoding replies ----

constexpr std::string_view readyLine =
    R"({"error":null,"preview":null,"request":0,"result":null,)"
    R"("session":"00112233445566778899aabbccddeeff","state":"choosing","version":1})"
    "\n";

// Reply fixtures as images, so a case changes one field of an otherwise valid reply.
SetupWireObject readyImage() {
  // Carries all seven keys a reply needs; error, preview and result are present as null, because
  // the refused cases show that leaving any of these keys out fails.
  return {
      {"version", V::integer(1)}, {"session", V::string(std::string(session))},
      {"request", V::integer(0)}, {"state", V::string("choosing")},
      {"error", V::null()},       {"preview", V::null()},
      {"result", V::null()},
  };
}

// This request is the preview's own number; the reply's top-level request is set separately, and
// previewLine sets both to the same value.
SetupWireObject previewFields() {
  return {
      {"request", V::integer(1)},
      {"destination", V::string("/Volumes/Media/Archive")},
      {"volume_uuid", V::string("6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9")},
  };
}

// Each id is a lowercase prefix plus 32 lowercase hex digits, and the digest is 64 lowercase hex
// digits; the refused cases change exactly one of these properties.
SetupWireObject createdFields() {
  return {
      {"created", V::boolean(true)},
      {"canonical_path", V::string("/Volumes/Media/Archive")},
      {"library_id", V::string("library-0123456789abcdef0123456789abcdef")},
      {"incarnation_id", V::string("incarnation-fedcba9876543210fedcba9876543210")},
      {"volume_uuid", V::string("6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9")},
      {"defaults_sha256", V::string(std::string(64, 'd'))},
  };
}

// The image is taken by value, and insert_or_assign both replaces an existing key and adds a new
// one, so the "extra key" cases use this helper too.
SetupWireObject with(SetupWireObject image, const std::string& key, SetupWireValue value) {
  image.insert_or_assign(key, std::move(value));
  return image;
}

// Erasing a key that is absent leaves the image unchanged.
SetupWireObject without(SetupWireObject image, const std::string& key) {
  image.erase(key);
  return image;
}

// A reply to request 3 in state created, with the result record filled in and preview left null.
SetupWireObject createdImage(SetupWireObject result = createdFields()) {
  return with(with(with(readyImage(), "request", V::integer(3)), "state", V::string("created")),
              "result", V::object(std::move(result)));
}

// A reply to request 1 in state preview, with the preview record filled in and result left null.
SetupWireObject previewImage(SetupWireObject preview = previewFields()) {
  return with(with(with(readyImage(), "request", V::integer(1)), "state", V::string("preview")),
              "preview", V::object(std::move(preview)));
}

// A framing failure is reported here, and the empty string returned instead still reaches decode,
// where it fails the case in a visible way.
std::string lineOf(const SetupWireObject& image) {
  auto line = SetupWireCodec::frame(image);
  EXPECT_TRUE(line);
  return line.value_or(std::string());
}

// Replaces only the first match. A missing pattern is reported and the line comes back unchanged,
// which would then decode and fail any refusal case.
std::string replace(std::string line, std::string_view from, std::string_view to) {
  const auto at = line.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? line : line.replace(at, from.size(), to);
}

TEST(SetupWireCodecDecode, TheReadyReplyDecodesAndBinds) {
  // Ties the image fixtures to the literal readyLine: frame must write the image byte for byte as
  // that line.
  ASSERT_EQ(lineOf(readyImage()), readyLine);
  const auto reply = SetupWireCodec::decode(readyLine);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->version, 1);
  EXPECT_EQ(reply->session, session);
  EXPECT_EQ(reply->request, 0);
  EXPECT_EQ(reply->state, "choosing");
  EXPECT_EQ(reply->error, std::nullopt);
  EXPECT_EQ(reply->preview, std::nullopt);
  EXPECT_EQ(reply->result, std::nullopt);
  // The ready reply binds to the session it names.
  EXPECT_EQ(SetupProcessWire::initialBinding(*reply).value(), session);
}

TEST(SetupWireCodecDecode, ReadsEveryFieldOfThePreviewAndResult) {
  // A created reply with a preview added, so one decode reads every field of both records.
  const auto line = lineOf(with(createdImage(), "preview", V::object(previewFields())));
  const auto reply = SetupWireCodec::decode(line);
  ASSERT_TRUE(reply);
  // Fields in the order version, session, request, state, error, preview, result.
  const SetupReply expected{
      1,
      std::string(session),
      3,
      "created",
      std::nullopt,
      SetupPreviewRecord{1, "/Volumes/Media/Archive", "6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"},
      SetupCreatedRecord{true, "/Volumes/Media/Archive", "library-0123456789abcdef0123456789abcdef",
                         "incarnation-fedcba9876543210fedcba9876543210",
                         "6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9", std::string(64, 'd')},
  };
  EXPECT_EQ(*reply, expected);

  // frame writes the non-ASCII destination as escapes, and decode must give back the original
  // UTF-8 bytes.
  const auto escaped = SetupWireCodec::decode(lineOf(previewImage(with(
      previewFields(), "destination", V::string(concat({"/Users/j", eAcute, "r\xC3\xB4me"}))))));
  ASSERT_TRUE(escaped);
  ASSERT_TRUE(escaped->preview);
  EXPECT_EQ(escaped->preview->destination, "/Users/j\xC3\xA9r\xC3\xB4me");
}

TEST(SetupWireCodecDecode, AcceptsEveryWellFormedReply) {
  struct Case {
    const char* name;
    SetupWireObject image;
  };
  // Accepted limits mirror the refused ones below: request 64, a destination or canonical path of
  // 4096 bytes, and a volume of 128 bytes.
  std::vector<Case> cases = {
      {"result null is absent", readyImage()},
      {"request 64", with(readyImage(), "request", V::integer(64))},
      {"complete with a preview", with(previewImage(), "state", V::string("complete"))},
      {"any error with any state", with(with(createdImage(), "error", V::string("location")),
                                        "preview", V::object(previewFields()))},
      {"not created", createdImage(with(createdFields(), "created", V::boolean(false)))},
      {"preview of request 64", previewImage(with(previewFields(), "request", V::integer(64)))},
      {"destination of 4096 bytes",
       previewImage(
           with(previewFields(), "destination", V::string(concat({"/", std::string(4095, 'd')}))))},
      {"volume of 128 bytes",
       previewImage(with(previewFields(), "volume_uuid", V::string(std::string(128, 'v'))))},
      {"canonical path of 4096 bytes",
       createdImage(with(createdFields(), "canonical_path",
                         V::string(concat({"/", std::string(4095, 'c')}))))},
      // The path rule is the session's: C1 controls pass the codec's text rule.
      {"C1 control in a destination",
       previewImage(with(previewFields(), "destination", V::string("/Volumes/\xC2\x85")))},
  };
  // Adds each of these six states and five error codes to the ready image; near misses such as
  // "done", "Choosing", "busy" and "Location" are refused below.
  for (const char* state :
       {"choosing", "preview", "created", "complete", "cancelled", "needs_attention"}) {
    cases.push_back({state, with(readyImage(), "state", V::string(state))});
  }
  for (const char* error :
       {"location", "drive_missing", "setup_unproven", "session_limit", "creation_unproven"}) {
    cases.push_back({error, with(readyImage(), "error", V::string(error))});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = SetupWireCodec::decode(lineOf(c.image));
    ASSERT_TRUE(reply);
    // The optional fields are present exactly where the line has them.
    EXPECT_EQ(reply->state, *c.image.at("state").asString());
    // The decoded optional must be present exactly when the image holds a non-null value for that
    // key.
    EXPECT_EQ(reply->error.has_value(), c.image.at("error").kind() != V::Kind::null);
    EXPECT_EQ(reply->preview.has_value(), c.image.at("preview").kind() != V::Kind::null);
    EXPECT_EQ(reply->result.has_value(), c.image.at("result").kind() != V::Kind::null);
  }
}

TEST(SetupWireCodecDecode, RefusesEveryMalformedReply) {
  // Each lambda spoils one field of a valid image: in the result record, in the preview record, or
  // at the top level.
  const auto result = [](const std::string& key, SetupWireValue value) {
    return lineOf(createdImage(with(createdFields(), key, std::move(value))));
  };
  const auto preview = [](const std::string& key, SetupWireValue value) {
    return lineOf(previewImage(with(previewFields(), key, std::move(value))));
  };
  const auto ready = [](const std::string& key, SetupWireValue value) {
    return lineOf(with(readyImage(), key, std::move(value)));
  };
  const std::string hex31(31, 'a');
  const std::string hex33(33, 'a');
  struct Case {
    const char* name;
    std::string line;
  };
  // Besides field rules, the cases at the end edit readyLine's text directly: a space after a
  // colon, two swapped keys, 1.0 for 1, a missing line feed, or two lines in one call are all
  // refused, so decode accepts a single line in canonical form only.
  const Case cases[] = {
      {"missing result", lineOf(without(readyImage(), "result"))},
      {"missing error", lineOf(without(readyImage(), "error"))},
      {"missing preview", lineOf(without(readyImage(), "preview"))},
      {"extra key", ready("extra", V::null())},
      {"version 2", ready("version", V::integer(2))},
      {"version 0", ready("version", V::integer(0))},
      {"version as string", ready("version", V::string("1"))},
      {"request 65", ready("request", V::integer(65))},
      {"request -1", ready("request", V::integer(-1))},
      {"request null", ready("request", V::null())},
      {"uppercase session", ready("session", V::string("00112233445566778899AABBCCDDEEFF"))},
      {"31-digit session", ready("session", V::string("00112233445566778899aabbccddeef"))},
      {"state done", ready("state", V::string("done"))},
      {"state Choosing", ready("state", V::string("Choosing"))},
      {"state empty", ready("state", V::string(""))},
      {"state null", ready("state", V::null())},
      {"state of 33 bytes", ready("state", V::string(std::string(33, 's')))},
      {"error busy", ready("error", V::string("busy"))},
      {"error Location", ready("error", V::string("Location"))},
      {"error empty", ready("error", V::string(""))},
      {"error as boolean", ready("error", V::boolean(false))},
      {"preview as string", ready("preview", V::string("/Volumes"))},
      {"preview as empty object", ready("preview", V::object({}))},
      {"result as boolean", ready("result", V::boolean(true))},

      {"preview request 0", preview("request", V::integer(0))},
      {"preview request 65", preview("request", V::integer(65))},
      {"empty destination", preview("destination", V::string(""))},
      {"destination of 4097 bytes",
       preview("destination", V::string(concat({"/", std::string(4096, 'd')})))},
      {"control character in destination", preview("destination", V::string("/Vol\x01"))},
      {"volume of 129 bytes", preview("volume_uuid", V::string(std::string(129, 'v')))},
      {"preview missing volume", lineOf(previewImage(without(previewFields(), "volume_uuid")))},
      {"preview extra key", preview("extra", V::integer(1))},

      {"created 1", result("created", V::integer(1))},
      {"created as string", result("created", V::string("true"))},
      {"created null", result("created", V::null())},
      {"empty canonical path", result("canonical_path", V::string(""))},
      {"canonical path of 4097 bytes",
       result("canonical_path", V::string(concat({"/", std::string(4096, 'c')})))},
      {"library id of 31 digits", result("library_id", V::string(concat({"library-", hex31})))},
      {"library id of 33 digits", result("library_id", V::string(concat({"library-", hex33})))},
      {"library id in uppercase",
       result("library_id", V::string("library-0123456789ABCDEF0123456789abcdef"))},
      {"library id with another prefix",
       result("library_id", V::string("Library-0123456789abcdef0123456789abcdef"))},
      {"library id without prefix",
       result("library_id", V::string("0123456789abcdef0123456789abcdef"))},
      {"library id with the incarnation prefix",
       result("library_id", V::string("incarnation-0123456789abcdef0123456789abcdef"))},
      {"incarnation id of 31 digits",
       result("incarnation_id", V::string(concat({"incarnation-", hex31})))},
      {"incarnation id of 33 digits",
       result("incarnation_id", V::string(concat({"incarnation-", hex33})))},
      {"incarnation id in uppercase",
       result("incarnation_id", V::string("incarnation-FEDCBA9876543210fedcba9876543210"))},
      {"incarnation id with the library prefix",
       result("incarnation_id", V::string("library-fedcba9876543210fedcba9876543210"))},
      {"incarnation id with a space in its digits",
       result("incarnation_id", V::string("incarnation-fedcba987654321 fedcba9876543210"))},
      {"volume of 129 bytes in the result",
       result("volume_uuid", V::string(std::string(129, 'v')))},
      {"digest of 63 digits", result("defaults_sha256", V::string(std::string(63, 'd')))},
      {"digest in uppercase", result("defaults_sha256", V::string(std::string(64, 'D')))},
      {"result missing its digest",
       lineOf(createdImage(without(createdFields(), "defaults_sha256")))},

      {"space after a colon", replace(std::string(readyLine), R"("request":0)", R"("request": 0)")},
      {"two keys swapped", replace(std::string(readyLine), R"("error":null,"preview":null)",
                                   R"("preview":null,"error":null)")},
      {"1.0 as version", replace(std::string(readyLine), R"("version":1)", R"("version":1.0)")},
      {"no line feed", std::string(readyLine.substr(0, readyLine.size() - 1))},
      {"two lines", concat({readyLine, readyLine})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = SetupWireCodec::decode(c.line);
    ASSERT_FALSE(reply);
    // Every refusal must report SetupWireError::invalid.
    EXPECT_EQ(reply.error(), SetupWireError::invalid);
  }
}

// ---- First-reply binding ----

TEST(SetupProcessWireBinding, BindsOnlyTheReadyReply) {
  // Each call decodes readyLine again, and changedReady edits the decoded struct, so binding is
  // judged on SetupReply fields alone.
  const auto ready = [] { return SetupWireCodec::decode(readyLine).value(); };
  const auto changedReady = [&](auto change) {
    SetupReply reply = ready();
    change(reply);
    return reply;
  };
  struct Case {
    const char* name;
    SetupReply reply;
    bool binds;
  };
  // Only the untouched ready reply binds: request 0, state choosing, and no error, preview or
  // result. Each other case breaks one of these.
  const Case cases[] = {
      {"ready", ready(), true},
      {"request 1", changedReady([](SetupReply& r) { r.request = 1; }), false},
      {"state preview", changedReady([](SetupReply& r) { r.state = "preview"; }), false},
      {"state needs_attention", changedReady([](SetupReply& r) { r.state = "needs_attention"; }),
       false},
      {"error present", changedReady([](SetupReply& r) { r.error = "setup_unproven"; }), false},
      {"preview present", changedReady([](SetupReply& r) {
         r.preview = SetupPreviewRecord{1, "/a", "v"};
       }),
       false},
      {"result present", changedReady([](SetupReply& r) { r.result = SetupCreatedRecord{}; }),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto binding = SetupProcessWire::initialBinding(c.reply);
    if (c.binds) {
      ASSERT_TRUE(binding);
      EXPECT_EQ(*binding, c.reply.session);
    } else {
      ASSERT_FALSE(binding);
      EXPECT_EQ(binding.error(), SetupWireError::invalid);
    }
  }
}

// ---- Framing ----

SetupWireObject repliedImage(std::string destination, std::string canonicalPath) {
  // A created reply that also carries a preview, with its two path fields given by the caller;
  // these two paths are where replyLineOfLength adds padding.
  return with(createdImage(with(createdFields(), "canonical_path", V::string(canonicalPath))),
              "preview",
              V::object(with(previewFields(), "destination", V::string(std::move(destination)))));
}

// A valid reply line of exactly `length` bytes: its two paths are padded with é, which the line
// carries as six bytes, and with ASCII letters.
std::string replyLineOfLength(std::size_t length) {
  // base is the line length with both paths set to "/". Every é added adds six bytes to the line,
  // and every letter adds one.
  const std::size_t base = lineOf(repliedImage("/", "/")).size();
  EXPECT_GE(length, base);
  const std::size_t extra = length - base;
  const std::size_t wide = extra / 6;
  // Capping the destination at 2000 é keeps it at 4001 bytes, under the 4096-byte path limit. The
  // remaining é and the extra % 6 letters go to the canonical path.
  const std::size_t inDestination = std::min<std::size_t>(wide, 2000);
  const std::string line = lineOf(repliedImage(
      concat({"/", repeated(inDestination, eAcute)}),
      concat({"/", repeated(wide - inDestination, eAcute), std::string(extra % 6, 'a')})));
  // The length must be exact and the line must decode, so a case at a limit can fail only because
  // of its size.
  EXPECT_EQ(line.size(), length);
  EXPECT_TRUE(SetupWireCodec::decode(line));
  return line;
}

// The line cut into chunks of `size` bytes (the last may be shorter).
std::vector<std::string> chunked(std::string_view line, std::size_t size) {
  std::vector<std::string> chunks;
  // Steps by size; substr cuts the last chunk short where the line runs out.
  for (std::size_t at = 0; at < line.size(); at += size) {
    chunks.emplace_back(line.substr(at, size));
  }
  return chunks;
}

// How many replies each chunk yielded; nullopt for a chunk that failed.
std::vector<std::optional<std::size_t>> feed(SetupReplyFramer& framer,
                                             const std::vector<std::string>& chunks) {
  // One entry per chunk, so a case states exactly which chunk failed, and after how many replies.
  std::vector<std::optional<std::size_t>> counts;
  for (const std::string& chunk : chunks) {
    const auto replies = framer.consume(chunk);
    if (replies) {
      counts.emplace_back(replies->size());
    } else {
      EXPECT_EQ(replies.error(), SetupWireError::invalid);
      counts.emplace_back(std::nullopt);
    }
  }
  return counts;
}

std::string previewLine(std::int64_t request) {
  // Sets the preview's request and the reply's request to the same number.
  return lineOf(with(previewImage(with(previewFields(), "request", V::integer(request))), "request",
                     V::integer(request)));
}

TEST(SetupReplyFramer, TwoLinesInOneChunkYieldTwoRepliesInOrder) {
  SetupReplyFramer framer;
  const auto replies = framer.consume(concat({readyLine, previewLine(1)}));
  ASSERT_TRUE(replies);
  ASSERT_EQ(replies->size(), 2u);
  EXPECT_EQ((*replies)[0], SetupWireCodec::decode(readyLine).value());
  EXPECT_EQ((*replies)[1], SetupWireCodec::decode(previewLine(1)).value());
  // Both lines ended in a line feed, so no partial bytes are left and finish succeeds.
  EXPECT_TRUE(framer.finish());
}

TEST(SetupReplyFramer, ALineOverThreeChunksYieldsItsReplyWithTheLineFeed) {
  SetupReplyFramer framer;
  const std::string line = previewLine(1);
  // The last chunk runs from 2 * third to the end, so the three chunks always cover the whole
  // line, whatever line.size() % 3 is.
  const std::size_t third = line.size() / 3;
  auto first = framer.consume(std::string_view(line).substr(0, third));
  auto second = framer.consume(std::string_view(line).substr(third, third));
  auto last = framer.consume(std::string_view(line).substr(2 * third));
  ASSERT_TRUE(first && second && last);
  // A chunk that ends in the middle of a line is not a failure: it yields an empty list.
  EXPECT_TRUE(first->empty());
  EXPECT_TRUE(second->empty());
  ASSERT_EQ(last->size(), 1u);
  EXPECT_EQ(last->front(), SetupWireCodec::decode(line).value());
  EXPECT_TRUE(framer.finish());
}

TEST(SetupReplyFramer, AcceptsChunksAndLinesUpToTheirLimits) {
  using Counts = std::vector<std::optional<std::size_t>>;
  const std::string longest = replyLineOfLength(16384);
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Counts counts;
  };
  // Chunks of 4096 bytes and lines of 16384 bytes are accepted. In the third case the first four
  // chunks hold 16383 bytes, so the lone line feed is byte 16384 and completes the long line;
  // readyLine follows in the same chunk, which therefore yields 2 replies. Sixty-five replies in a
  // row are accepted.
  const Case cases[] = {
      {"a chunk of 4096 bytes", {replyLineOfLength(4096)}, {1}},
      {"a line of 16384 bytes in four chunks", chunked(longest, 4096), {0, 0, 0, 1}},
      {"the 16384th byte, a line feed, in a chunk of its own",
       {longest.substr(0, 4096), longest.substr(4096, 4096), longest.substr(8192, 4096),
        longest.substr(12288, 4095), concat({"\n", readyLine})},
       {0, 0, 0, 0, 2}},
      {"sixty-five replies one chunk at a time",
       std::vector<std::string>(65, std::string(readyLine)), Counts(65, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupReplyFramer framer;
    EXPECT_EQ(feed(framer, c.chunks), c.counts);
    EXPECT_TRUE(framer.finish());
  }
}

TEST(SetupReplyFramer, AFailedChunkYieldsNothingAndClosesForGood) {
  using Counts = std::vector<std::optional<std::size_t>>;
  std::string overlong = replyLineOfLength(16384);
  overlong.insert(overlong.find(R"("canonical_path":"/)") + 18, "a");
  ASSERT_EQ(overlong.size(), 16385u);
  // This chunk holds a single valid line and is refused for its size of 4097 bytes alone.
  std::string chunkTooLong = replyLineOfLength(4097);
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    // Per chunk: replies yielded, or nullopt for the failure (always the last chunk).
    Counts counts;
  };
  // An empty chunk fails, even with nothing buffered. A chunk that holds a good line followed by a
  // bad one yields nothing at all, not the good reply, and so does a lone line feed after a good
  // line.
  const Case cases[] = {
      {"an empty chunk", {""}, {std::nullopt}},
      {"an empty chunk after a partial line",
       {std::string(readyLine.substr(0, 9)), ""},
       {0, std::nullopt}},
      {"a chunk of 4097 bytes holding a valid line", {chunkTooLong}, {std::nullopt}},
      {"a 16384th byte that is not a line feed",
       chunked(std::string_view(overlong).substr(0, 16384), 4096),
       {0, 0, 0, std::nullopt}},
      {"16384 bytes without any line feed",
       std::vector<std::string>(4, std::string(4096, 'x')),
       {0, 0, 0, std::nullopt}},
      {"a good line then a bad line",
       {concat({readyLine, previewLine(1), "{}\n"})},
       {std::nullopt}},
      {"a good line then a line feed alone", {concat({readyLine, "\n"})}, {std::nullopt}},
      {"a good line then a non-canonical line",
       {concat({readyLine, replace(std::string(readyLine), ":0,", ": 0,")})},
       {std::nullopt}},
      {"a good chunk then a bad one", {std::string(readyLine), "{}\n"}, {1, std::nullopt}},
      {"a bad line completed by a later chunk", {"{\"version\"", ":1}\n"}, {0, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupReplyFramer framer;
    EXPECT_EQ(feed(framer, c.chunks), c.counts);
    // Closed: even a valid line is refused now, and the end of output is not clean.
    EXPECT_FALSE(framer.consume(readyLine));
    EXPECT_FALSE(framer.finish());
  }
}

TEST(SetupReplyFramer, FinishSucceedsOnlyWhenOpenAndEmptyAndAlwaysCloses) {
  {
    SCOPED_TRACE("fresh framer");
    SetupReplyFramer framer;
    // finish closes the framer even when it succeeds, so a second finish fails and so does any
    // later consume.
    EXPECT_TRUE(framer.finish());
    EXPECT_FALSE(framer.finish());
    EXPECT_FALSE(framer.consume(readyLine));
  }
  {
    SCOPED_TRACE("after complete lines");
    SetupReplyFramer framer;
    ASSERT_TRUE(framer.consume(readyLine));
    EXPECT_TRUE(framer.finish());
    EXPECT_FALSE(framer.consume(readyLine));
  }
  {
    SCOPED_TRACE("with a partial line");
    SetupReplyFramer framer;
    // The consume succeeds and holds the 10-byte partial line; the finish that follows fails
    // because those bytes never got their line feed.
    ASSERT_TRUE(framer.consume(concat({readyLine, readyLine.substr(0, 10)})));
    const auto finished = framer.finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error(), SetupWireError::invalid);
    // The partial line is gone with the close: its rest completes nothing.
    EXPECT_FALSE(framer.consume(readyLine.substr(10)));
    EXPECT_FALSE(framer.finish());
  }
  {
    SCOPED_TRACE("after a failure");
    SetupReplyFramer framer;
    // "{}\n" is a complete line but not a valid reply, so this consume fails and closes the
    // framer.
    ASSERT_FALSE(framer.consume("{}\n"));
    EXPECT_FALSE(framer.finish());
  }
}

TEST(SetupProcessWire, ForwardsOutputToItsOwnFramer) {
  SetupProcessWire wire;
  // Five bytes of a second line stay buffered inside this wire's framer, so this wire's own finish
  // must fail later.
  const auto replies = wire.consume(concat({readyLine, readyLine.substr(0, 5)}));
  ASSERT_TRUE(replies);
  ASSERT_EQ(replies->size(), 1u);
  EXPECT_EQ(SetupProcessWire::initialBinding(replies->front()).value(), session);

  // A second wire starts fresh: the first one's partial line is its own.
  SetupProcessWire other;
  // A fresh wire finishes cleanly, which shows that buffered bytes belong to each instance.
  EXPECT_TRUE(other.finish());
  EXPECT_FALSE(wire.finish());
  EXPECT_FALSE(wire.consume(readyLine));
}

} // namespace
} // namespace tb
