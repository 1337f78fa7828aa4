#include "helpers/SetupWireCodec.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tb {
namespace {

using Kind = SetupWireParsedValue::Kind;
using V = SetupWireValue;

std::string repeated(std::size_t count, char c) {
  return std::string(count, c);
}

// Joins by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "literal" + std::string.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (const std::string_view part : parts) {
    joined.append(part);
  }
  return joined;
}

// True when every byte is below 0x80; used to confirm that written JSON never carries raw UTF-8.
bool isAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return false;
    }
  }
  return true;
}

// ---- Canonical text ----

TEST(SetupWireValueJson, WritesEveryKindCanonically) {
  struct Case {
    const char* name;
    SetupWireValue value;
    std::string_view json;
  };
  // Keys are sorted by Unicode scalar value; for UTF-8 text this is plain byte order, so "Zb"
  // (0x5A) comes before "_b" (0x5F) and "ab" (0x61), and a key comes before any longer key it
  // begins.
  const Case cases[] = {
      {"null", V::null(), "null"},
      {"default is null", V(), "null"},
      {"true", V::boolean(true), "true"},
      {"false", V::boolean(false), "false"},
      {"zero", V::integer(0), "0"},
      {"negative", V::integer(-5), "-5"},
      {"large", V::integer(1048576), "1048576"},
      {"lowest", V::integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"highest", V::integer(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
      {"empty string", V::string(""), "\"\""},
      {"empty object", V::object({}), "{}"},
      {"nested, inner keys sorted, no spaces",
       V::object(
           {{"b", V::integer(1)}, {"a", V::object({{"d", V::null()}, {"c", V::string("x")}})}}),
       R"({"a":{"c":"x","d":null},"b":1})"},
      {"request before result, session before state",
       V::object({{"state", V::string("s")},
                  {"result", V::null()},
                  {"session", V::integer(2)},
                  {"request", V::integer(1)}}),
       R"({"request":1,"result":null,"session":2,"state":"s"})"},
      {"uppercase, underscore, lowercase in byte order",
       V::object({{"ab", V::integer(3)}, {"_b", V::integer(2)}, {"Zb", V::integer(1)}}),
       R"({"Zb":1,"_b":2,"ab":3})"},
      {"a prefix sorts first", V::object({{"ab", V::integer(2)}, {"a", V::integer(1)}}),
       R"({"a":1,"ab":2})"},
      // U+FF61 sorts before U+1F600 by scalar, though its UTF-16 unit (0xFF61) is above the
      // surrogate 0xD83D: keys are ordered by scalar, not by UTF-16 unit.
      {"keys by scalar value",
       V::object({{"\xF0\x9F\x98\x80", V::integer(2)}, {"\xEF\xBD\xA1", V::integer(1)}}),
       R"({"\uff61":1,"\ud83d\ude00":2})"},
      {"escaped key", V::object({{"a\"b", V::null()}}), R"({"a\"b":null})"},
  };
  // Each row's whole written text must match byte for byte.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.json(), c.json);
  }
}

TEST(SetupWireValueJson, QuotesWithOnlyTheCanonicalEscapes) {
  struct Case {
    const char* name;
    std::string text;
    std::string_view quoted;
  };
  // A scalar above U+FFFF is written as a UTF-16 pair. For U+1F600: minus 0x10000 gives 0xF600,
  // the high unit is 0xD800 + (0xF600 >> 10) = 0xD83D and the low unit is 0xDC00 + (0xF600 &
  // 0x3FF) = 0xDE00.
  const Case cases[] = {
      {"double quote", "\"", R"("\"")"},
      {"backslash", "\\", R"("\\")"},
      {"solidus stays literal", "/Volumes/Media", R"("/Volumes/Media")"},
      {"line feed", "\n", R"("\u000a")"},
      {"carriage return", "\r", R"("\u000d")"},
      {"tab", "\t", R"("\u0009")"},
      {"backspace", "\b", R"("\u0008")"},
      {"form feed", "\f", R"("\u000c")"},
      {"NUL", std::string(1, '\0'), R"("\u0000")"},
      {"unit separator", "\x1F", R"("\u001f")"},
      {"DEL", "\x7F", R"("\u007f")"},
      {"space and tilde are literal", " ~", R"(" ~")"},
      {"C1 control U+0085", "\xC2\x85", R"("\u0085")"},
      {"e acute", "\xC3\xA9", R"("\u00e9")"},
      {"line separator", "\xE2\x80\xA8", R"("\u2028")"},
      {"last BMP unit", "\xEF\xBF\xBF", R"("\uffff")"},
      {"emoji as surrogate pair", "\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},
      {"last scalar", "\xF4\x8F\xBF\xBF", R"("\udbff\udfff")"},
      {"mixed",
       "a\"b\\c\xC3\xA9"
       "d\n",
       R"("a\"b\\c\u00e9d\u000a")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string json = V::string(c.text).json();
    EXPECT_EQ(json, c.quoted);
    // Whatever the input, the written text holds only ASCII bytes.
    EXPECT_TRUE(isAscii(json));
  }
}

TEST(SetupWireValueJson, WritesEveryPrintableAsciiLiterallyExceptQuoteAndBackslash) {
  std::string printable;
  std::string expected = "\"";
  // The loop stops once c reaches 0x7F, so the char never has to pass 0x7F; quote and backslash
  // are the only printable bytes expected to gain a backslash.
  for (char c = 0x20; c <= 0x7E; ++c) {
    printable.push_back(c);
    if (c == '"' || c == '\\') {
      expected.push_back('\\');
    }
    expected.push_back(c);
  }
  expected.push_back('"');
  EXPECT_EQ(V::string(printable).json(), expected);
}

TEST(SetupWireValueJson, InvalidUtf8IsWrittenAsReplacementAndNeverFramed) {
  struct Case {
    const char* name;
    std::string text;
    std::string_view quoted;
  };
  // Each maximal ill-formed subpart becomes one U+FFFD. E2 82 is a valid start cut short, so it
  // yields one; C0 can never start a sequence, so C0 AF yields two; ED accepts only 80 to 9F next,
  // so ED A0 80 yields three; F4 accepts only 80 to 8F next, so F4 90 80 80 yields four.
  const Case cases[] = {
      {"stray continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"byte never used in UTF-8", "\xFF", R"("\ufffd")"},
      {"truncated sequence is one maximal subpart", "\xE2\x82z", R"("\ufffdz")"},
      {"truncated at the end", "\xF0\x9F\x98", R"("\ufffd")"},
      {"overlong slash", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(V::string(c.text).json(), c.quoted);
    // Replacement happens only in json(); framing refuses the same text as a value, as a key and
    // inside a nested object.
    EXPECT_FALSE(SetupWireCodec::frame({{"a", V::string(c.text)}}));
    EXPECT_FALSE(SetupWireCodec::frame({{c.text, V::null()}}));
    EXPECT_FALSE(SetupWireCodec::frame({{"a", V::object({{"b", V::string(c.text)}})}}));
  }
}

// ---- Framing ----

TEST(SetupWireCodecFrame, AddsOneLineFeedAndBoundsTheLine) {
  // An empty map frames as "{}" and a line feed; keys come out sorted whatever order they were
  // given in.
  EXPECT_EQ(SetupWireCodec::frame({}).value(), "{}\n");
  EXPECT_EQ(SetupWireCodec::frame({{"b", V::boolean(false)}, {"a", V::string("x")}}).value(),
            "{\"a\":\"x\",\"b\":false}\n");

  // {"a":"<n>"} and a line feed take n + 9 bytes.
  const auto exact = SetupWireCodec::frame({{"a", V::string(repeated(16375, 'x'))}});
  // The wrapper {"a":""} plus the line feed adds 9 bytes, so 16375 characters make exactly 16384,
  // and one more character is refused with SetupWireError::invalid.
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 16384u);
  EXPECT_EQ(exact->back(), '\n');
  EXPECT_EQ(SetupWireCodec::frame({{"a", V::string(repeated(16376, 'x'))}}).error(),
            SetupWireError::invalid);

  // The limit counts written bytes: 2730 characters e-acute are 5460 bytes of text but 16380
  // bytes of escapes.
  std::string accents;
  for (int i = 0; i < 2730; ++i) {
    accents += "\xC3\xA9";
  }
  EXPECT_FALSE(SetupWireCodec::frame({{"a", V::string(accents)}}));
  accents.resize(accents.size() - 2);
  EXPECT_EQ(SetupWireCodec::frame({{"a", V::string(accents)}}).value().size(), 16383u);
}

// ---- Preflight ----

TEST(SetupWireCodecPreflight, FollowsTheRawByteRules) {
  struct Case {
    const char* name;
    std::string line;
    bool passes;
  };
  // The rows show the raw rules: exactly one line feed, at the end; every byte below 0x80; no
  // square bracket outside a string; brace depth never below zero or above two and back at zero by
  // the end; every string closed, with a backslash skipping the byte after it. Bytes that are not
  // valid JSON pass if they keep these rules.
  const Case cases[] = {
      {"empty line", "", false},
      {"no final line feed", "{}", false},
      {"carriage return as terminator", "{}\r", false},
      {"second line feed", "{}\n{}\n", false},
      {"line feed inside a string", "{\"a\":\"x\ny\"}\n", false},
      {"non-ASCII byte in a string", "{\"a\":\"\xC3\xA9\"}\n", false},
      {"byte 0x80", "{\"a\":1}\x80\n", false},
      {"byte 0xFF", "\xFF{}\n", false},
      {"square bracket outside a string", "{\"a\":[1]}\n", false},
      {"closing square bracket alone", "{\"a\":1]}\n", false},
      {"three levels of braces", "{\"a\":{\"b\":{}}}\n", false},
      {"closing brace before an opening one", "}{\n", false},
      {"depth dropping below zero later", "{}}{\n", false},
      {"unbalanced braces", "{\"a\":{}\n", false},
      {"unclosed string", "{\"a\":\"x}\n", false},
      {"backslash before the line feed inside a string", "{\"a\":\"x\\\n", false},
      {"escaped backslash ends the string before a bracket", "{\"a\":\"\\\\\"]}\n", false},
      {"brackets and braces inside a string", "{\"a\":\"[]{}{{{]\"}\n", true},
      {"escaped quote keeps the string open", "{\"a\":\"\\\"]\"}\n", true},
      {"two levels", "{\"a\":{\"b\":1}}\n", true},
      {"two sibling objects at level two", "{\"a\":{},\"b\":{}}\n", true},
      {"a single line feed", "\n", true},
      {"whitespace and control bytes pass", "{ \"a\" :\t1,\r\x01}\n", true},
      {"not JSON at all, but balanced", "hello\n", true},
  };
  // Only pass or fail is compared here; the error kind is checked in the limit test below.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SetupWireCodec::preflight(c.line).has_value(), c.passes);
  }
}

TEST(SetupWireCodecPreflight, AcceptsExactly16384Bytes) {
  // Six bytes of opening, 16375 of text and three of closing make 16384.
  std::string line = concat({"{\"a\":\"", repeated(16375, 'x'), "\"}\n"});
  ASSERT_EQ(line.size(), 16384u);
  EXPECT_TRUE(SetupWireCodec::preflight(line));
  line = concat({"{\"a\":\"", repeated(16376, 'x'), "\"}\n"});
  EXPECT_EQ(SetupWireCodec::preflight(line).error(), SetupWireError::invalid);
}

// ---- JSON reader ----

TEST(SetupWireCodecParse, ReadsStrictJson) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<SetupWireParsedValue> expected; // absent: refused
  };
  using P = SetupWireParsedValue;
  // A parsed number always carries a double and carries an exact 64-bit value only for a plain
  // integer literal that fits.
  auto exact = [](std::int64_t n) { return P::number({static_cast<double>(n), n}); };
  // Fractions, exponents and integers beyond 64 bits carry only the double.
  auto floating = [](double d) { return P::number({d, std::nullopt}); };
  auto str = [](std::string s) { return P::string(std::move(s)); };
  // The parser keeps members in the line's order and refuses a repeated key even with the same
  // value. It accepts raw DEL and non-ASCII in strings but refuses raw controls, invalid UTF-8 and
  // lone or misordered surrogate escapes, which the writer would have replaced instead. "-0" keeps
  // its negative double but has the exact value 0, and "1e400" is refused because it overflows.
  const Case cases[] = {
      {"object with a line feed after it", "{\"a\":1}\n", P::object({{"a", exact(1)}})},
      {"whitespace around and inside", " \t\r\n{ \"a\" : [ true , false , null ] }\r\n",
       P::object({{"a", P::array({P::boolean(true), P::boolean(false), P::null()})}})},
      {"members keep the line's order", "{\"b\":1,\"a\":2}",
       P::object({{"b", exact(1)}, {"a", exact(2)}})},
      {"empty object and array", "{\"a\":{},\"b\":[]}",
       P::object({{"a", P::object({})}, {"b", P::array({})}})},
      {"top-level string", "\"x\"", str("x")},
      {"zero", "0", exact(0)},
      {"minus zero is the integer 0", "-0", P::number({-0.0, 0})},
      {"lowest integer", "-9223372036854775808", exact(std::numeric_limits<std::int64_t>::min())},
      {"highest integer", "9223372036854775807",
       P::number({9223372036854775807.0, std::numeric_limits<std::int64_t>::max()})},
      {"integer beyond 64 bits keeps only its double", "9223372036854775808",
       floating(9223372036854775808.0)},
      {"fraction has no exact value", "1.0", floating(1.0)},
      {"exponent has no exact value", "1e0", floating(1.0)},
      {"negative exponent", "25E-1", floating(2.5)},
      {"signed exponent", "1e+2", floating(100.0)},
      {"short escapes", R"("\"\\\/\b\f\n\r\t")", str("\"\\/\b\f\n\r\t")},
      {"unit escapes in either case", R"("\u00e9\u00E9\u0041")",
       str("\xC3\xA9\xC3\xA9"
           "A")},
      {"NUL by escape", R"("\u0000")", str(std::string(1, '\0'))},
      {"surrogate pair joined", R"("\ud83d\ude00")", str("\xF0\x9F\x98\x80")},
      {"raw UTF-8", "\"\xC3\xA9\xF0\x9F\x98\x80\"", str("\xC3\xA9\xF0\x9F\x98\x80")},
      {"raw DEL", "\"\x7F\"", str("\x7F")},
      {"empty text", "", std::nullopt},
      {"only a line feed", "\n", std::nullopt},
      {"two values", "{}{}", std::nullopt},
      {"trailing garbage", "{}x", std::nullopt},
      {"trailing comma in object", "{\"a\":1,}", std::nullopt},
      {"trailing comma in array", "[1,]", std::nullopt},
      {"missing colon", "{\"a\" 1}", std::nullopt},
      {"unquoted key", "{a:1}", std::nullopt},
      {"single quotes", "'a'", std::nullopt},
      {"unclosed object", "{\"a\":1", std::nullopt},
      {"unclosed string", "\"abc", std::nullopt},
      {"repeated key in order", "{\"a\":1,\"a\":2}", std::nullopt},
      {"repeated key out of order", "{\"b\":1,\"a\":2,\"b\":3}", std::nullopt},
      {"repeated key, same value", "{\"a\":1,\"a\":1}", std::nullopt},
      {"leading zero", "01", std::nullopt},
      {"plus sign", "+1", std::nullopt},
      {"fraction without digits", "1.", std::nullopt},
      {"fraction without integer part", ".5", std::nullopt},
      {"exponent without digits", "1e", std::nullopt},
      {"lone minus", "-", std::nullopt},
      {"infinity by overflow", "1e400", std::nullopt},
      {"NaN word", "NaN", std::nullopt},
      {"hex number", "0x10", std::nullopt},
      {"misspelt literal", "tru", std::nullopt},
      {"capitalised literal", "True", std::nullopt},
      {"raw control character in a string", "\"a\tb\"", std::nullopt},
      {"raw line feed in a string", "\"a\nb\"", std::nullopt},
      {"unknown escape", R"("\x41")", std::nullopt},
      {"short unit escape", R"("\u00e")", std::nullopt},
      {"non-hex unit escape", R"("\u00g9")", std::nullopt},
      {"lone high surrogate", R"("\ud83d")", std::nullopt},
      {"high surrogate before a letter", R"("\ud83dx")", std::nullopt},
      {"high surrogate before another high", R"("\ud83d\ud83d")", std::nullopt},
      {"lone low surrogate", R"("\ude00")", std::nullopt},
      {"pair in the wrong order", R"("\ude00\ud83d")", std::nullopt},
      {"invalid UTF-8", "\"\xFF\"", std::nullopt},
      {"overlong UTF-8", "\"\xC0\xAF\"", std::nullopt},
      {"UTF-8 encoded surrogate", "\"\xED\xA0\x80\"", std::nullopt},
      {"truncated UTF-8", "\"\xC3\"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = SetupWireCodec::parse(c.text);
    // An assertion rather than an expectation, so that a row that parses against expectation never
    // dereferences an empty expected value.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (parsed) {
      EXPECT_EQ(*parsed, *c.expected);
    }
  }
}

TEST(SetupWireCodecParse, BoundsNestingWithoutExhaustingTheStack) {
  // Sixty-four nested arrays are allowed and sixty-five are not; the 100000-deep inputs show the
  // depth limit stops parsing before the call stack runs out.
  std::string nested = repeated(64, '[') + repeated(64, ']');
  EXPECT_TRUE(SetupWireCodec::parse(nested));
  nested = repeated(65, '[') + repeated(65, ']');
  EXPECT_FALSE(SetupWireCodec::parse(nested));
  std::string deep;
  for (int i = 0; i < 100000; ++i) {
    deep += "{\"a\":";
  }
  EXPECT_FALSE(SetupWireCodec::parse(concat({deep, "1", repeated(100000, '}')})));
  EXPECT_FALSE(SetupWireCodec::parse(repeated(100000, '[')));
}

TEST(SetupWireCodecParse, RefusesRepeatedKeysAmongManyOutOfOrder) {
  std::string line = "{";
  // Keys run from k999 down to k0, so the written order is the reverse of sorted order; each
  // member ends in a comma.
  for (int i = 999; i >= 0; --i) {
    line += concat({"\"k", std::to_string(i), "\":0,"});
  }
  std::string unique = line;
  // The final comma becomes the closing brace, giving 1000 distinct keys.
  unique.back() = '}';
  const auto parsed = SetupWireCodec::parse(unique);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->asObject()->size(), 1000u);
  // A second "k500" placed after all the others must still be found, however far from the first it
  // is.
  EXPECT_FALSE(SetupWireCodec::parse(concat({line, "\"k500\":1}"})));
}

// ---- Validators ----

const SetupWireParsedValue* memberOf(const std::optional<SetupWireParsedValue>& holder) {
  // Gives the validators the form they take: a pointer to the value, or nullptr when the key is
  // missing.
  return holder ? &*holder : nullptr;
}

// The value of key "v" in a parsed one-key object, or nullptr for a missing key.
std::optional<SetupWireParsedValue> valueOf(std::string_view json) {
  // An empty row text stands for a missing key, so the row tests the nullptr path.
  if (json.empty()) {
    return std::nullopt;
  }
  // Wrapping the value as the only member of an object lets any JSON value, not only an object, go
  // through the real parser.
  auto parsed = SetupWireCodec::parse(concat({"{\"v\":", json, "}"}));
  EXPECT_TRUE(parsed) << json;
  return *parsed->member("v");
}

TEST(SetupWireCodecValidators, TextCountsUtf8BytesAndRefusesControls) {
  struct Case {
    const char* name;
    std::string json; // empty: missing key
    std::size_t limit;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"plain", R"("Archive")", 16, "Archive"},
      {"exactly the limit", concat({"\"", repeated(8, 'x'), "\""}), 8, repeated(8, 'x')},
      {"one byte over the limit", concat({"\"", repeated(9, 'x'), "\""}), 8, std::nullopt},
      {"e acute counts two bytes", R"("\u00e9")", 2, "\xC3\xA9"},
      {"e acute over a limit of one", R"("\u00e9")", 1, std::nullopt},
      {"emoji counts four bytes", R"("\ud83d\ude00")", 3, std::nullopt},
      {"empty", R"("")", 8, std::nullopt},
      {"NUL", R"("a\u0000")", 8, std::nullopt},
      {"line feed", R"("a\nb")", 8, std::nullopt},
      {"unit separator", R"("\u001f")", 8, std::nullopt},
      {"DEL", R"("\u007f")", 8, std::nullopt},
      {"U+0080 passes", R"("\u0080")", 8, "\xC2\x80"},
      {"U+009F passes", R"("\u009f")", 8, "\xC2\x9F"},
      {"space passes", R"(" ")", 8, " "},
      {"number", "1", 8, std::nullopt},
      {"boolean", "true", 8, std::nullopt},
      {"null", "null", 8, std::nullopt},
      {"object", "{}", 8, std::nullopt},
      {"missing key", "", 8, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = valueOf(c.json);
    const auto result = SetupWireCodec::text(memberOf(value), c.limit);
    ASSERT_EQ(result.has_value(), c.expected.has_value());
    if (result) {
      EXPECT_EQ(*result, *c.expected);
    }
  }
}

TEST(SetupWireCodecValidators, TextOfNativeStringsAlsoRequiresValidUtf8) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    bool passes;
  };
  // Text given directly, not parsed, must also be valid UTF-8 before the length and control rules
  // apply.
  const Case cases[] = {
      {"plain", "Archive", 7, true},
      {"over the limit", "Archive", 6, false},
      {"e acute", "\xC3\xA9", 2, true},
      {"empty", "", 4, false},
      {"tab", "a\tb", 4, false},
      {"DEL", "\x7F", 4, false},
      {"U+0085 passes", "\xC2\x85", 4, true},
      {"stray continuation byte", "a\x80", 4, false},
      {"truncated sequence", "\xC3", 4, false},
      {"encoded surrogate", "\xED\xA0\x80", 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SetupWireCodec::text(std::string_view(c.text), c.limit).has_value(), c.passes);
  }
}

TEST(SetupWireCodecValidators, HexIsExactLengthLowercase) {
  const std::string digits32 = "00112233445566778899aabbccddeeff";
  struct Case {
    const char* name;
    std::string json;
    std::size_t count;
    bool passes;
  };
  // Exactly count digits, each 0 to 9 or a to f; one missing, one extra, an upper-case digit or a
  // space all fail, and a number is refused even when its digits would qualify.
  const Case cases[] = {
      {"32 lowercase digits", concat({"\"", digits32, "\""}), 32, true},
      {"31 digits", concat({"\"", digits32.substr(1), "\""}), 32, false},
      {"33 digits", concat({"\"", digits32, "0\""}), 32, false},
      {"one uppercase digit", concat({"\"", digits32.substr(0, 31), "F\""}), 32, false},
      {"letter beyond f", concat({"\"", digits32.substr(0, 31), "g\""}), 32, false},
      {"a space", concat({"\"", digits32.substr(0, 31), " \""}), 32, false},
      {"number", "1234", 4, false},
      {"null", "null", 4, false},
      {"empty with count 0", R"("")", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = valueOf(c.json);
    EXPECT_EQ(SetupWireCodec::hex(memberOf(value), c.count).has_value(), c.passes);
  }
  // The direct overload returns the text itself when it passes.
  EXPECT_EQ(SetupWireCodec::hex(std::string_view(digits32), 32).value(), digits32);
  EXPECT_FALSE(SetupWireCodec::hex(std::string_view("ABCD"), 4));
  EXPECT_FALSE(SetupWireCodec::hex(std::string_view("abc"), 4));
}

TEST(SetupWireCodecValidators, IntegerIsAWholeNumberInsideTheRange) {
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::string json;
    SetupWireIntegerRange range;
    std::optional<std::int64_t> expected;
  };
  // A number passes when its value is whole and inside the inclusive range, so 1.0 and 1e0 give 1.
  // When an exact integer exists it is what is compared: 9007199254740993 is 2^53 + 1, whose
  // double rounds to the bound 2^53, yet it is refused. 2^63 has no exact value, and its double is
  // refused though the largest int64 converted to a double rounds up to that same 2^63.
  // 4611686018427387904.0 is 2^62, which a double holds exactly, so it passes.
  const Case cases[] = {
      {"one in 1...1", "1", {1, 1}, 1},
      {"zero outside 1...1", "0", {1, 1}, std::nullopt},
      {"two outside 1...1", "2", {1, 1}, std::nullopt},
      {"lower bound included", "0", {0, 64}, 0},
      {"upper bound included", "64", {0, 64}, 64},
      {"above the range", "65", {0, 64}, std::nullopt},
      {"below the range", "-1", {0, 64}, std::nullopt},
      {"negative range", "-5", {-10, -1}, -5},
      {"1.0 is whole", "1.0", {0, 64}, 1},
      {"1e0 is whole", "1e0", {0, 64}, 1},
      {"-0 is zero", "-0", {0, 64}, 0},
      {"1.5 is not whole", "1.5", {0, 64}, std::nullopt},
      {"tiny fraction is not whole", "1.0000001", {0, 64}, std::nullopt},
      {"true is no number", "true", {0, 64}, std::nullopt},
      {"false is no number", "false", {0, 64}, std::nullopt},
      {"a string of digits", R"("1")", {0, 64}, std::nullopt},
      {"null", "null", {0, 64}, std::nullopt},
      {"missing key", "", {0, 64}, std::nullopt},
      {"full range, highest", "9223372036854775807", {lowest, highest}, highest},
      {"full range, lowest", "-9223372036854775808", {lowest, highest}, lowest},
      // The exact value decides: its double would round into the range.
      {"exact value above a bound near 2^53",
       "9007199254740993",
       {0, 9007199254740992},
       std::nullopt},
      // 2^63 has no 64-bit value, though as a double it equals the highest bound converted.
      {"2^63 as an integer literal", "9223372036854775808", {lowest, highest}, std::nullopt},
      {"2^63 as a fraction", "9223372036854775808.0", {lowest, highest}, std::nullopt},
      {"large whole fraction inside the range",
       "4611686018427387904.0",
       {0, highest},
       4611686018427387904},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = valueOf(c.json);
    const auto result = SetupWireCodec::integer(memberOf(value), c.range);
    ASSERT_EQ(result.has_value(), c.expected.has_value());
    if (result) {
      EXPECT_EQ(*result, *c.expected);
    }
  }
}

TEST(SetupWireCodecValidators, BooleanIsOnlyTrueOrFalse) {
  struct Case {
    const char* json;
    std::optional<bool> expected;
  };
  // Only JSON true and false count; 1, 0, the string "true", null and a missing key all fail.
  const Case cases[] = {
      {"true", true},      {"false", false},           {"1", std::nullopt},
      {"0", std::nullopt}, {"\"true\"", std::nullopt}, {"null", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto value = valueOf(c.json);
    const auto result = SetupWireCodec::boolean(memberOf(value));
    ASSERT_EQ(result.has_value(), c.expected.has_value());
    if (result) {
      EXPECT_EQ(*result, *c.expected);
    }
  }
}

TEST(SetupWireCodecValidators, ObjectKeySetMustMatchExactly) {
  struct Case {
    const char* name;
    std::string json;
    std::vector<std::string_view> keys;
    bool passes;
  };
  // The object must have exactly the listed keys and no others; a list repeating a key cannot
  // match a two-key object, and any value that is not an object fails.
  const Case cases[] = {
      {"same keys", R"({"a":1,"b":null})", {"b", "a"}, true},
      {"empty object, no keys", "{}", {}, true},
      {"extra key", R"({"a":1,"b":2,"c":3})", {"a", "b"}, false},
      {"missing key", R"({"a":1})", {"a", "b"}, false},
      {"other key of the same count", R"({"a":1,"c":2})", {"a", "b"}, false},
      {"key list repeating a key", R"({"a":1,"b":2})", {"a", "a"}, false},
      {"null", "null", {"a"}, false},
      {"string", R"("a")", {"a"}, false},
      {"array", R"(["a"])", {"a"}, false},
      {"missing key for the object", "", {"a"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = valueOf(c.json);
    const auto fields = SetupWireCodec::object(memberOf(value), c.keys);
    ASSERT_EQ(fields.has_value(), c.passes);
    if (fields) {
      EXPECT_EQ(fields->size(), c.keys.size());
      for (const auto key : c.keys) {
        // The fields give back pointers into the parsed value itself, so they equal the object's
        // own member pointers.
        EXPECT_EQ((*fields)[key], value->member(key));
      }
      // Asking for a key outside the list gives nullptr rather than an error.
      EXPECT_EQ((*fields)["z"], nullptr);
    }
  }
}

TEST(SetupWireCodecValidators, OptionalFieldIsNullOrValid) {
  // null passes as an empty optional, a valid value passes as its content, and a wrong value or a
  // missing key fails outright.
  const auto text32 = [](const SetupWireParsedValue* v) { return SetupWireCodec::text(v, 32); };
  const auto null = valueOf("null");
  EXPECT_EQ(SetupWireCodec::optional(memberOf(null), text32).value(), std::nullopt);
  const auto present = valueOf(R"("location")");
  EXPECT_EQ(SetupWireCodec::optional(memberOf(present), text32).value(), "location");
  const auto wrong = valueOf("1");
  EXPECT_FALSE(SetupWireCodec::optional(memberOf(wrong), text32));
  EXPECT_FALSE(SetupWireCodec::optional(nullptr, text32));
}

// require() turns a bool into success or SetupWireError::invalid.
TEST(SetupWireCodecValidators, RequireAndCheckCollectTheFirstFailure) {
  EXPECT_TRUE(SetupWireCodec::require(true));
  EXPECT_EQ(SetupWireCodec::require(false).error(), SetupWireError::invalid);

  const auto one = valueOf("1");
  SetupWireCheck check;
  // The check hands back the unwrapped value, so a record can be filled field by field.
  EXPECT_EQ(check(SetupWireCodec::integer(memberOf(one), {0, 9})), 1);
  EXPECT_TRUE(check.passed());
  EXPECT_EQ(check.result(7).value(), 7);
  // A failed validator yields a default value ("" for text) so filling can continue, and the check
  // stays failed from then on.
  EXPECT_EQ(check(SetupWireCodec::text(memberOf(one), 9)), "");
  EXPECT_FALSE(check.passed());
  // A later success does not clear the earlier failure.
  EXPECT_EQ(check(SetupWireCodec::integer(memberOf(one), {0, 9})), 1);
  EXPECT_FALSE(check.passed());
  // result() returns the given value only if every step passed; otherwise it returns the error.
  EXPECT_EQ(check.result(7).error(), SetupWireError::invalid);

  SetupWireCheck required;
  required.require(false);
  EXPECT_FALSE(required.passed());
  SetupWireCheck voided;
  // Any failing expected counts, whatever its value type.
  voided(SetupWireCodec::preflight(""));
  EXPECT_FALSE(voided.passed());
}

// ---- Canonical read ----

// A small protocol of the usual shape: required fields of every kind, an optional text, a
// free-form text that only has to be a string, and a nested object.
struct Sample {
  std::int64_t count = 0;
  bool flag = false;
  std::string id;
  std::int64_t size = 0;
  std::string name;
  std::optional<std::string> note;
  std::string raw;
};

// The six top-level keys of Sample's line, listed in canonical order.
constexpr std::array<std::string_view, 6> sampleKeys{"count", "flag", "inner",
                                                     "name",  "note", "raw"};

// The reader lambda runs every validator through one check, then builds an image of the line from
// the decoded values and returns it with the record. read() checks the top-level keys before the
// lambda runs and compares the framed image with the line after it.
std::expected<Sample, SetupWireError> readSample(std::string_view line) {
  return SetupWireCodec::read(
      line, sampleKeys,
      [](const SetupWireFields& f) -> std::expected<SetupWireRebuilt<Sample>, SetupWireError> {
        SetupWireCheck check;
        Sample s;
        s.count = check(SetupWireCodec::integer(f["count"], {0, 100}));
        s.flag = check(SetupWireCodec::boolean(f["flag"]));
        const auto inner = check(SetupWireCodec::object(f["inner"], {"id", "size"}));
        s.id = check(SetupWireCodec::hex(inner["id"], 4));
        s.size = check(SetupWireCodec::integer(inner["size"], {0, 1 << 20}));
        s.name = check(SetupWireCodec::text(f["name"], 64));
        s.note = check(SetupWireCodec::optional(
            f["note"], [](const SetupWireParsedValue* v) { return SetupWireCodec::text(v, 64); }));
        // raw only has to be a string, so controls that text() refuses are allowed here.
        const std::string* raw = f["raw"] ? f["raw"]->asString() : nullptr;
        check.require(raw != nullptr);
        // When raw is missing the field is filled with an empty string and the earlier require()
        // has already failed the check.
        s.raw = raw ? *raw : std::string();
        // The image is rebuilt from decoded values, so any escape or number spelling that differs
        // from the writer's form shows up as a byte difference.
        SetupWireObject image{
            {"count", V::integer(s.count)},
            {"flag", V::boolean(s.flag)},
            {"inner", V::object({{"id", V::string(s.id)}, {"size", V::integer(s.size)}})},
            {"name", V::string(s.name)},
            {"note", s.note ? V::string(*s.note) : V::null()},
            {"raw", V::string(s.raw)},
        };
        // On failure the image is discarded and the error returned.
        return check.result(SetupWireRebuilt<Sample>{std::move(image), std::move(s)});
      });
}

// Written exactly as frame() would write the record: sorted keys, no spaces, one final line feed.
constexpr std::string_view sampleLine =
    R"({"count":3,"flag":true,"inner":{"id":"00ff","size":7},"name":"Archive","note":null,"raw":"x"})"
    "\n";

// Replaces the first occurrence only; the expectation flags a pattern that is not in the line,
// since replace would then misuse npos.
std::string withText(std::string_view from, std::string_view to) {
  std::string line(sampleLine);
  const auto at = line.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return line.replace(at, from.size(), to);
}

TEST(SetupWireCodecRead, AcceptsTheCanonicalLineAndReturnsItsRecord) {
  const auto sample = readSample(sampleLine);
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->count, 3);
  EXPECT_TRUE(sample->flag);
  EXPECT_EQ(sample->id, "00ff");
  EXPECT_EQ(sample->size, 7);
  EXPECT_EQ(sample->name, "Archive");
  EXPECT_EQ(sample->note, std::nullopt);
  EXPECT_EQ(sample->raw, "x");

  const auto escaped = readSample(withText(R"("name":"Archive","note":null)",
                                           R"("name":"Caf\u00e9 \"A\"","note":"\ud83d\ude00 /x")"));
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->name, "Caf\xC3\xA9 \"A\"");
  EXPECT_EQ(escaped->note, "\xF0\x9F\x98\x80 /x");

  const auto control = readSample(withText(R"("raw":"x")", R"("raw":"a\u000ab\u0009")"));
  ASSERT_TRUE(control);
  EXPECT_EQ(control->raw, "a\nb\t");
}

TEST(SetupWireCodecRead, RefusesEveryLineThatIsNotCanonical) {
  struct Case {
    const char* name;
    std::string line;
  };
  // Each row either changes bytes the writer would produce differently (spacing, key order, escape
  // form, number spelling, trailing bytes) or breaks a field rule; both must end in
  // SetupWireError::invalid.
  const Case cases[] = {
      {"space after a colon", withText(R"("count":3)", R"("count": 3)")},
      {"space after a comma", withText(R"(3,"flag")", R"(3, "flag")")},
      {"leading space", concat({" ", sampleLine})},
      {"space before the line feed", withText("}\n", "} \n")},
      {"carriage return before the line feed", withText("}\n", "}\r\n")},
      {"two keys swapped", withText(R"("count":3,"flag":true)", R"("flag":true,"count":3)")},
      {"nested keys swapped", withText(R"("id":"00ff","size":7)", R"("size":7,"id":"00ff")")},
      {"a key given twice", withText(R"("count":3,)", R"("count":3,"count":3,)")},
      {"uppercase hexadecimal in an escape", withText("Archive", R"(Caf\u00E9)")},
      {"escaped printable letter", withText("Archive", R"(\u0041rchive)")},
      {"escaped quote as unit escape", withText("Archive", R"(\u0022Archive)")},
      {"short escape of a line feed", withText(R"("raw":"x")", R"("raw":"\n")")},
      {"short escape of a tab", withText(R"("raw":"x")", R"("raw":"\t")")},
      {"escaped solidus", withText(R"("raw":"x")", R"("raw":"\/")")},
      {"surrogate pair in uppercase", withText("Archive", R"(\uD83D\uDE00)")},
      {"raw non-ASCII", withText("Archive", "Caf\xC3\xA9")},
      {"raw DEL in a free string", withText(R"("raw":"x")", "\"raw\":\"\x7F\"")},
      {"1.0", withText(R"("count":3)", R"("count":3.0)")},
      {"1e0", withText(R"("count":3)", R"("count":3e0)")},
      {"-0", withText(R"("count":3)", R"("count":-0)")},
      {"+1", withText(R"("count":3)", R"("count":+3)")},
      {"01", withText(R"("count":3)", R"("count":03)")},
      {"integer out of range", withText(R"("count":3)", R"("count":101)")},
      {"number as string", withText(R"("count":3)", R"("count":"3")")},
      {"true as number", withText(R"("count":3)", R"("count":true)")},
      {"1 as boolean", withText(R"("flag":true)", R"("flag":1)")},
      {"missing key", withText(R"("count":3,)", "")},
      {"extra key", withText(R"("count":3,)", R"("count":3,"extra":null,)")},
      {"null in place of a required text", withText(R"("Archive")", "null")},
      {"empty required text", withText(R"("Archive")", R"("")")},
      {"empty optional text", withText(R"("note":null)", R"("note":"")")},
      {"missing nested key", withText(R"(,"size":7)", "")},
      {"extra nested key", withText(R"("size":7)", R"("size":7,"z":1)")},
      {"null in place of the nested object", withText(R"({"id":"00ff","size":7})", "null")},
      {"string in place of the nested object", withText(R"({"id":"00ff","size":7})", R"("x")")},
      {"uppercase hex field", withText("00ff", "00FF")},
      {"array value", withText(R"("x")", R"(["x"])")},
      {"no line feed", std::string(sampleLine.substr(0, sampleLine.size() - 1))},
      {"two lines", std::string(sampleLine) + std::string(sampleLine)},
      {"not an object", "\"x\"\n"},
      {"only a line feed", "\n"},
      {"lone surrogate escape", withText("Archive", R"(\ud83d)")},
  };
  // Each row must fail with the one error kind, whichever step refused it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sample = readSample(c.line);
    ASSERT_FALSE(sample);
    EXPECT_EQ(sample.error(), SetupWireError::invalid);
  }
}

TEST(SetupWireCodecRead, RefusesWhenTheRebuiltImageDiffers) {
  // A reader that forgets a field in its image must not accept the line: only the rebuilt bytes
  // decide.
  const auto forgetful = SetupWireCodec::read(
      "{\"a\":1,\"b\":2}\n", {"a", "b"},
      [](const SetupWireFields& f) -> std::expected<SetupWireRebuilt<int>, SetupWireError> {
        // The image keeps only "a", so framing it gives {"a":1} and a line feed, which differs
        // from the line with "b" and makes read() refuse.
        SetupWireCheck check;
        const auto a = check(SetupWireCodec::integer(f["a"], {0, 9}));
        return check.result(SetupWireRebuilt<int>{{{"a", V::integer(a)}}, static_cast<int>(a)});
      });
  EXPECT_FALSE(forgetful);

  const auto refusing = SetupWireCodec::read(
      "{\"a\":1}\n", {"a"},
      [](const SetupWireFields&) -> std::expected<SetupWireRebuilt<int>, SetupWireError> {
        // An error from the reader is passed on as the result of read().
        return std::unexpected(SetupWireError::invalid);
      });
  EXPECT_FALSE(refusing);

  // requireCanonical compares the line with the framed object byte for byte, so a missing line
  // feed fails, and so does an object that cannot be framed because its text is not UTF-8.
  EXPECT_TRUE(SetupWireCodec::requireCanonical("{\"a\":1}\n", {{"a", V::integer(1)}}));
  EXPECT_FALSE(SetupWireCodec::requireCanonical("{\"a\":1}", {{"a", V::integer(1)}}));
  EXPECT_FALSE(SetupWireCodec::requireCanonical("{\"a\":1}\n", {{"a", V::string("\xFF")}}));
}

TEST(SetupWireCodecRead, AcceptsALineOfExactly16384Bytes) {
  // Drops x"} and the line feed, so head ends just after the opening quote of raw.
  const std::string_view head = sampleLine.substr(0, sampleLine.size() - 4);
  // Head, n filler bytes and three closing bytes make 16384, so n = 16384 - head - 3.
  std::string line = concat({head, repeated(16384 - head.size() - 3, 'y'), "\"}\n"});
  ASSERT_EQ(line.size(), 16384u);
  const auto sample = readSample(line);
  ASSERT_TRUE(sample);
  // The sample line is head plus 4 bytes, so raw holds 16384 - (sampleLine.size() - 4) - 3 bytes,
  // the expression on the right.
  EXPECT_EQ(sample->raw.size(), line.size() - sampleLine.size() + 1);
  // One more filler byte makes 16385, over the limit.
  line = concat({head, repeated(16384 - head.size() - 2, 'y'), "\"}\n"});
  EXPECT_FALSE(readSample(line));
}

// ---- Long text ----

// Long runs of plain text are scanned in words of eight bytes; a special byte must be found
// wherever it falls in a word and however the text is aligned.
TEST(SetupWireCodecLongText, FindsSpecialBytesAtEveryOffset) {
  // Text of 28 bytes spans several words of eight, and moving the one special byte through every
  // offset puts it at every place within a word.
  constexpr std::size_t length = 27;
  for (std::size_t at = 0; at < length; ++at) {
    SCOPED_TRACE(at);
    const std::string before = repeated(at, 'x');
    const std::string after = repeated(length - at, 'y');
    // Every ASCII unit is placed at each offset, controls, quote and backslash included.
    for (int unit = 0; unit < 0x80; ++unit) {
      SCOPED_TRACE(unit);
      const std::string one(1, static_cast<char>(unit));
      const std::string text = concat({before, one, after});
      // Escaping depends on the unit alone, not on its neighbours.
      const std::string alone = V::string(one).json();
      const std::string quoted = V::string(text).json();
      // The quoted text must be the plain neighbours around the unit's own escape, with the outer
      // quotes of the single-unit result stripped.
      ASSERT_EQ(quoted, concat({"\"", before, alone.substr(1, alone.size() - 2), after, "\""}));
      // The reader gives the text back, and the text rule sees a control wherever it is.
      const auto parsed = SetupWireCodec::parse(quoted);
      ASSERT_TRUE(parsed);
      ASSERT_EQ(*parsed->asString(), text);
      const bool control = unit < 0x20 || unit == 0x7F;
      ASSERT_EQ(SetupWireCodec::text(&*parsed, 64).has_value(), !control);
      ASSERT_EQ(SetupWireCodec::text(std::string_view(text), 64).has_value(), !control);
      // Raw in a received line, the byte is string content, except that a line feed ends the
      // line and a quote closes the string early (leaving the closing quote open).
      const std::string line = concat({"{\"a\":\"", text, "\"}\n"});
      // Only a raw line feed (a second line) and a raw quote (which closes the string early and
      // leaves the last quote open) make this line fail preflight.
      const bool passes = unit != '\n' && unit != '"';
      ASSERT_EQ(SetupWireCodec::preflight(line).has_value(), passes);
    }
    // A two-byte character is checked at every offset as well: it reads back intact, fails
    // preflight when raw, and does not hide a control next to it from text().
    const std::string accent = concat({before, "\xC3\xA9", after});
    const auto parsed = SetupWireCodec::parse(V::string(accent).json());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed->asString(), accent);
    EXPECT_FALSE(SetupWireCodec::preflight(concat({"{\"a\":\"", accent, "\"}\n"})));
    EXPECT_FALSE(SetupWireCodec::text(concat({before, "\xC3\xA9\x1F", after}), 64));
    EXPECT_FALSE(SetupWireCodec::text(concat({before, "\x7F\xC3\xA9", after}), 64));
    EXPECT_FALSE(SetupWireCodec::parse(concat({"\"", before, "\xFF", after, "\""})));
    EXPECT_FALSE(SetupWireCodec::parse(concat({"\"", before, "\x1F", after, "\""})));
    // The escaped quote keeps the string open, so the ']' after it is string content.
    EXPECT_TRUE(SetupWireCodec::preflight(concat({"{\"a\":\"", before, "\\\"]", after, "\"}\n"})));
    EXPECT_FALSE(SetupWireCodec::preflight(concat({"{", before, "]", after, "}\n"})));
    // A trailing backslash with no closing quote or line feed must not be read past the end.
    EXPECT_FALSE(SetupWireCodec::preflight(concat({"{\"a\":\"", before, "\\"})));
  }
}

// ---- Round trip ----

// What a generic reader rebuilds from a parsed value; integers must have their exact value.
std::optional<SetupWireValue> rebuild(const SetupWireParsedValue& parsed) {
  // Arrays, and numbers without an exact integer, give nullopt because the writer has no value of
  // either kind.
  switch (parsed.kind()) {
  case Kind::object: {
    SetupWireObject object;
    for (const auto& [key, member] : *parsed.asObject()) {
      auto value = rebuild(member);
      if (!value) {
        return std::nullopt;
      }
      object.emplace(key, std::move(*value));
    }
    return V::object(std::move(object));
  }
  case Kind::string:
    return V::string(*parsed.asString());
  case Kind::number:
    // Only the exact value is used, so a whole fraction such as 1.0 fails to rebuild.
    if (!parsed.asNumber()->exact) {
      return std::nullopt;
    }
    return V::integer(*parsed.asNumber()->exact);
  case Kind::boolean:
    return V::boolean(*parsed.asBoolean());
  case Kind::null:
    return V::null();
  case Kind::array:
    return std::nullopt;
  }
  return std::nullopt;
}

// Each map goes through frame, the ASCII check, preflight, parse and rebuild; the result must
// equal the original, and framing it again must give the same line.
TEST(SetupWireCodecRoundTrip, EveryFramedValueReadsBackToItselfAndToTheSameBytes) {
  std::string everyAscii;
  for (int c = 0; c < 0x80; ++c) {
    everyAscii.push_back(static_cast<char>(c));
  }
  // Holds square brackets and braces inside a string, a line separator, the last BMP unit, an
  // emoji, the last scalar, a backslash and a quote; it is also used as a key.
  const std::string mixed =
      "/Volumes/Caf\xC3\xA9 [draft] {1}/\xE2\x80\xA8\xEF\xBF\xBF\xF0\x9F\x98\x80"
      "\xF4\x8F\xBF\xBF\\\"";
  struct Case {
    const char* name;
    SetupWireObject map;
  };
  const Case cases[] = {
      {"empty", {}},
      {"every ASCII unit", {{"text", V::string(everyAscii)}}},
      {"mixed scripts and brackets", {{"path", V::string(mixed)}, {mixed, V::boolean(true)}}},
      {"integers",
       {{"min", V::integer(std::numeric_limits<std::int64_t>::min())},
        {"max", V::integer(std::numeric_limits<std::int64_t>::max())},
        {"zero", V::integer(0)},
        {"minus one", V::integer(-1)}}},
      {"nested with every kind",
       {{"version", V::integer(1)},
        {"data", V::object({{"action", V::string("accept_created")},
                            {"destination", V::null()},
                            {"ok", V::boolean(false)},
                            {"", V::string("")}})},
        {"empty", V::object({})},
        {"error", V::null()}}},
      {"non-ASCII keys in scalar order",
       {{"\xF0\x9F\x98\x80", V::integer(1)},
        {"\xEF\xBD\xA1", V::integer(2)},
        {"\xC3\xA9", V::integer(3)},
        {"z", V::integer(4)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto line = SetupWireCodec::frame(c.map);
    ASSERT_TRUE(line);
    EXPECT_TRUE(isAscii(*line));
    EXPECT_TRUE(SetupWireCodec::preflight(*line));
    const auto parsed = SetupWireCodec::parse(*line);
    ASSERT_TRUE(parsed);
    const auto value = rebuild(*parsed);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, V::object(c.map));
    EXPECT_TRUE(SetupWireCodec::requireCanonical(*line, *value->asObject()));
  }
}

} // namespace
} // namespace tb
