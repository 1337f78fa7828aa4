/*
 * Pins the UTF-8 and Unicode rules of TextRules: strict validation, decoding one scalar at a time
 * with the length of the bad part, ASCII, control and white-space checks, canonical equivalence,
 * and prefix and suffix tests that compare whole user-perceived characters. isControlFree,
 * canonicallyEqual, hasPrefix and hasSuffix answer ill-formed UTF-8 with false instead of
 * comparing its bytes.
 */
#include "platform/TextRules.h"

#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace tb {
namespace {

using namespace std::string_view_literals;

TEST(TextRules, Utf8ValidityIsStrict) {
  // Overlong forms, surrogates, values past U+10FFFF, and stray or missing continuation bytes all
  // count as invalid. The last three cases vary where a bad or multi-byte sequence sits relative
  // to a run of ASCII.
  struct Case {
    const char* name;
    std::string_view bytes;
    bool valid;
  } const cases[] = {
      {"empty", ""sv, true},
      {"ascii", "Tallowbrook library"sv, true},
      {"nul is a scalar", "a\0b"sv, true},
      {"two bytes", "caf\xC3\xA9"sv, true},
      {"three bytes", "\xE2\x82\xAC"sv, true},
      {"four bytes", "\xF0\x9F\x98\x80"sv, true},
      {"last scalar U+10FFFF", "\xF4\x8F\xBF\xBF"sv, true},
      {"just below the surrogates", "\xED\x9F\xBF"sv, true},
      {"just above the surrogates", "\xEE\x80\x80"sv, true},
      {"overlong slash in two bytes", "\xC0\xAF"sv, false},
      {"overlong with lead C1", "\xC1\xBF"sv, false},
      {"overlong slash in three bytes", "\xE0\x80\xAF"sv, false},
      {"overlong in four bytes", "\xF0\x80\x80\xAF"sv, false},
      {"high surrogate", "\xED\xA0\x80"sv, false},
      {"low surrogate", "\xED\xBF\xBF"sv, false},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80"sv, false},
      {"lead F5", "\xF5\x80\x80\x80"sv, false},
      {"byte FF", "\xFF"sv, false},
      {"stray continuation",
       "a\x80"
       "b"sv,
       false},
      {"truncated two bytes", "\xC3"sv, false},
      {"truncated three bytes", "\xE2\x82"sv, false},
      {"truncated four bytes at the end", "abc\xF0\x9F\x98"sv, false},
      {"continuation replaced by ascii",
       "\xE2\x82"
       "A"sv,
       false},
      {"invalid after a long ascii run", "abcdefghijklmnop\xFF"sv, false},
      {"invalid inside the first word",
       "abc\xFF"
       "defghijkl"sv,
       false},
      {"valid after a long ascii run", "abcdefghijklmnop\xC3\xA9"sv, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TextRules::isValidUtf8(c.bytes), c.valid);
    // scalars must fail exactly when validation fails, so the two entry points can never disagree.
    EXPECT_EQ(TextRules::scalars(c.bytes).has_value(), c.valid);
  }
}

TEST(TextRules, DecodeScalarGivesTheMaximalSubpartOfIllFormedBytes) {
  struct Case {
    const char* name;
    std::string_view bytes;
    std::size_t index;
    char32_t scalar;
    std::size_t length;
    bool valid;
  } const cases[] = {
      {"ascii", "a\xC3\xA9"sv, 0, U'a', 1, true},
      {"two bytes at an index", "a\xC3\xA9"sv, 1, U'\u00E9', 2, true},
      {"three bytes", "\xE2\x82\xAC"sv, 0, U'\u20AC', 3, true},
      {"four bytes", "\xF0\x9F\x98\x80"sv, 0, U'\U0001F600', 4, true},
      {"last scalar", "\xF4\x8F\xBF\xBF"sv, 0, U'\U0010FFFF', 4, true},
      {"stray continuation", "\x80z"sv, 0, U'\uFFFD', 1, false},
      {"byte never used", "\xFF"sv, 0, U'\uFFFD', 1, false},
      {"overlong lead", "\xC0\xAF"sv, 0, U'\uFFFD', 1, false},
      {"truncated three bytes before ascii", "\xE2\x82z"sv, 0, U'\uFFFD', 2, false},
      {"truncated four bytes at the end", "\xF0\x9F\x98"sv, 0, U'\uFFFD', 3, false},
      {"lead at the very end", "a\xC3"sv, 1, U'\uFFFD', 1, false},
      {"overlong three bytes", "\xE0\x80\xAF"sv, 0, U'\uFFFD', 1, false},
      {"surrogate", "\xED\xA0\x80"sv, 0, U'\uFFFD', 1, false},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80"sv, 0, U'\uFFFD', 1, false},
      {"bad third byte", "\xF0\x9F\x41\x80"sv, 0, U'\uFFFD', 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // On bad bytes, decodeScalar yields U+FFFD and the length of the longest start that could
    // still have become valid. The truncated three-byte case before ascii consumes 2 bytes, and
    // the bad third byte case also 2. An overlong lead, a surrogate or a value past U+10FFFF
    // consumes only 1, since its lead or second byte already rules out every valid sequence.
    const TextRules::DecodedScalar step = TextRules::decodeScalar(c.bytes, c.index);
    EXPECT_EQ(step.scalar, c.scalar);
    EXPECT_EQ(step.length, c.length);
    EXPECT_EQ(step.valid, c.valid);
  }
}

TEST(TextRules, ScalarsDecodeEveryLength) {
  // Each sequence, whatever its length, becomes one UTF-32 code unit.
  EXPECT_EQ(TextRules::scalars("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
            std::u32string(U"a\u00E9\u20AC\U0001F600"));
  // Empty input is valid and gives an empty string, not an absent value.
  EXPECT_EQ(TextRules::scalars(""), std::u32string());
}

TEST(TextRules, AsciiDetection) {
  EXPECT_TRUE(TextRules::isAscii(""));
  // DEL (0x7F) is still ASCII; any byte from 0x80 up is not, whether or not it starts valid UTF-8.
  EXPECT_TRUE(TextRules::isAscii("/Applications/Tallowbrook.app\x7F"));
  EXPECT_FALSE(TextRules::isAscii("/Applications/Tallowbrook.app/caf\xC3\xA9"));
  EXPECT_FALSE(TextRules::isAscii("\x80"));
}

TEST(TextRules, ControlSetIsCategoriesCcAndCf) {
  struct Case {
    const char* name;
    char32_t scalar;
    bool control;
  } const cases[] = {
      {"nul", U'\0', true},
      {"tab", U'\t', true},
      {"line feed", U'\n', true},
      {"unit separator", U'\x1F', true},
      {"space", U' ', false},
      {"letter", U'A', false},
      {"delete", U'\x7F', true},
      {"next line U+0085", U'\u0085', true},
      {"U+009F", U'\u009F', true},
      {"no-break space", U'\u00A0', false},
      {"soft hyphen (Cf)", U'\u00AD', true},
      {"e acute", U'\u00E9', false},
      {"combining acute", U'\u0301', false},
      {"zero width space", U'\u200B', true},
      {"left-to-right mark", U'\u200E', true},
      {"word joiner", U'\u2060', true},
      {"byte order mark", U'\uFEFF', true},
      {"language tag", U'\U000E0001', true},
      {"emoji", U'\U0001F600', false},
      {"private use", U'\uE000', false},
  };
  // Controls are general categories Cc and Cf: C0, DEL and C1 codes, plus format characters such
  // as the soft hyphen, zero width space, directional marks, word joiner, byte order mark and
  // tags. Spaces, letters, combining marks, private use and emoji are not controls.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TextRules::isControl(c.scalar), c.control);
  }
}

TEST(TextRules, ControlFreeTextMustBeValidUtf8WithoutControls) {
  struct Case {
    const char* name;
    std::string_view text;
    bool controlFree;
  } const cases[] = {
      {"empty", ""sv, true},
      {"plain words", "Choose a folder"sv, true},
      {"accented", "Caf\xC3\xA9"sv, true},
      {"no-break space",
       "a\xC2\xA0"
       "b"sv,
       true},
      {"tab", "a\tb"sv, false},
      {"nul", "a\0b"sv, false},
      {"delete", "a\x7F"sv, false},
      {"next line U+0085", "a\xC2\x85"sv, false},
      {"zero width space",
       "a\xE2\x80\x8B"
       "b"sv,
       false},
      {"byte order mark",
       "\xEF\xBB\xBF"
       "abc"sv,
       false},
      {"left-to-right mark",
       "\xE2\x80\x8E"
       "abc"sv,
       false},
      {"invalid utf-8", "abc\xC3"sv, false},
  };
  // isControlFree needs the whole text to be valid UTF-8 with no scalar that isControl accepts, so
  // a truncated sequence at the end fails just as a tab does.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TextRules::isControlFree(c.text), c.controlFree);
  }
}

TEST(TextRules, NarrowControlRanges) {
  struct Case {
    const char* name;
    std::string_view text;
    bool asciiControl;
    bool c1Control;
  } const cases[] = {
      {"empty", ""sv, false, false},
      {"plain path", "/a/b"sv, false, false},
      {"nul", "/a\0"sv, true, false},
      {"tab", "/a\tb"sv, true, false},
      {"line feed", "/a\n"sv, true, false},
      {"delete", "/a\x7F"sv, true, false},
      {"U+0080", "/a\xC2\x80"sv, false, true},
      {"U+0085", "/a\xC2\x85"sv, false, true},
      {"U+009F", "/a\xC2\x9F"sv, false, true},
      {"U+00A0", "/a\xC2\xA0"sv, false, false},
      {"e acute", "/caf\xC3\xA9"sv, false, false},
      {"zero width space is not C1", "/a\xE2\x80\x8B"sv, false, false},
      {"truncated C2 is not text", "/a\xC2"sv, false, false},
  };
  // containsAsciiControl looks for C0 codes and DEL, and containsC1Control for U+0080 to U+009F as
  // encoded scalars. A lone C2 lead byte is no decoded scalar, so it counts as neither.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TextRules::containsAsciiControl(c.text), c.asciiControl);
    EXPECT_EQ(TextRules::containsC1Control(c.text), c.c1Control);
  }
}

TEST(TextRules, WhiteSpaceAndLineBreaks) {
  struct Case {
    const char* name;
    char32_t scalar;
    bool whiteSpace;
  } const cases[] = {
      {"space", U' ', true},
      {"tab", U'\t', true},
      {"line feed", U'\n', true},
      {"carriage return", U'\r', true},
      {"next line U+0085", U'\u0085', true},
      {"no-break space U+00A0", U'\u00A0', true},
      {"ideographic space U+3000", U'\u3000', true},
      {"line separator U+2028", U'\u2028', true},
      {"paragraph separator U+2029", U'\u2029', true},
      {"letter", U'a', false},
      {"full stop", U'.', false},
      {"nul", U'\0', false},
      {"zero width space U+200B is a format character", U'\u200B', false},
      {"byte order mark U+FEFF", U'\uFEFF', false},
      {"beyond the last scalar", char32_t{0x110000}, false},
  };
  // White space covers the ASCII spaces and breaks, next line, no-break and ideographic space, and
  // the line and paragraph separators. Format characters and NUL are excluded, and a value past
  // the last scalar yields false.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TextRules::isWhiteSpaceOrNewline(c.scalar), c.whiteSpace);
  }
}

TEST(TextRules, CanonicalEquivalence) {
  struct Case {
    const char* name;
    std::string_view a;
    std::string_view b;
    bool equal;
  } const cases[] = {
      {"identical ascii", "/a/b"sv, "/a/b"sv, true},
      {"empty", ""sv, ""sv, true},
      {"different ascii", "/a/b"sv, "/a/c"sv, false},
      {"no case folding", "/A"sv, "/a"sv, false},
      {"precomposed and decomposed e acute", "/Caf\xC3\xA9/x"sv, "/Cafe\xCC\x81/x"sv, true},
      {"accent against plain letter", "/Caf\xC3\xA9"sv, "/Cafe"sv, false},
      {"combining marks in either order", "a\xCC\x81\xCC\xA3"sv, "a\xCC\xA3\xCC\x81"sv, true},
      {"same marks, different letters", "a\xCC\x81"sv, "e\xCC\x81"sv, false},
      {"angstrom sign and A ring", "\xE2\x84\xAB"sv, "\xC3\x85"sv, true},
      {"kelvin sign and K", "\xE2\x84\xAA"sv, "K"sv, true},
      {"hangul syllable and its jamo", "\xED\x95\x9C"sv, "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB"sv,
       true},
      {"compatibility ligature is not canonical", "\xEF\xAC\x81"sv, "fi"sv, false},
      {"invalid bytes are never equal, not even to themselves", "\xFF"sv, "\xFF"sv, false},
      {"invalid against valid", "/a\xC3"sv, "/a"sv, false},
  };
  // Equality goes by canonical decomposition with combining marks in canonical order, so
  // precomposed and decomposed forms, reordered marks, the angstrom and kelvin signs and a Hangul
  // syllable against its jamo all match. Case and compatibility mappings do not.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TextRules::canonicallyEqual(c.a, c.b), c.equal);
    // Both argument orders are checked, so the relation must be symmetric for valid and invalid
    // input alike.
    EXPECT_EQ(TextRules::canonicallyEqual(c.b, c.a), c.equal);
  }
}

// Each flag is two four-byte scalars that together make one character, so its first four bytes
// alone are half a flag.
constexpr std::string_view germanFlag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
constexpr std::string_view frenchFlag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";

TEST(TextRules, PrefixComparesWholeCharacters) {
  // Joining the two flags gives text whose characters are exactly the two whole flags.
  const std::string flags = std::string(germanFlag) + std::string(frenchFlag);
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view prefix;
    bool expected;
  } const cases[] = {
      {"ascii prefix", "/a/b"sv, "/a"sv, true},
      {"whole text", "/a/b"sv, "/a/b"sv, true},
      {"longer than the text", "/a/b"sv, "/a/b/c"sv, false},
      {"empty prefix", "/a/b"sv, ""sv, true},
      {"empty text and prefix", ""sv, ""sv, true},
      {"empty text", ""sv, "/"sv, false},
      {"no case folding", "/A/b"sv, "/a"sv, false},
      {"combining mark joins the last letter", "/a/b\xCC\x81"sv, "/a/b"sv, false},
      {"combining mark joins the slash", "/X.app/\xCC\x81x"sv, "/X.app/"sv, false},
      {"decomposed prefix of precomposed text", "/Caf\xC3\xA9/x"sv, "/Cafe\xCC\x81"sv, true},
      {"precomposed prefix of decomposed text", "/Cafe\xCC\x81/x"sv, "/Caf\xC3\xA9/"sv, true},
      {"kelvin sign matches K",
       "\xE2\x84\xAA"
       "1"sv,
       "K"sv, true},
      {"CR LF is one character", "a\r\n"sv, "a\r"sv, false},
      {"CR LF as a whole", "a\r\nb"sv, "a\r\n"sv, true},
      {"flag pair", flags, germanFlag, true},
      {"half a flag", flags, "\xF0\x9F\x87\xA9"sv, false},
      {"invalid text with empty prefix", "\xFF/a"sv, ""sv, false},
      {"invalid prefix", "/a"sv, "\xFF"sv, false},
  };
  // A prefix matches only if it ends on a character boundary of the text and is canonically equal
  // to the part before it. A combining mark after "/a/b" joins b, so "/a/b" is no prefix there,
  // yet precomposed and decomposed forms match across the boundary. The empty prefix fits any
  // valid text, even empty text, but no invalid text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TextRules::hasPrefix(c.text, c.prefix), c.expected);
  }
}

TEST(TextRules, SuffixComparesWholeCharacters) {
  const std::string flags = std::string(germanFlag) + std::string(frenchFlag);
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view suffix;
    bool expected;
  } const cases[] = {
      {"bundle ending", "/Applications/X.app"sv, ".app"sv, true},
      {"upper-case ending", "/Applications/X.APP"sv, ".app"sv, false},
      {"more after the ending", "/Applications/X.app2"sv, ".app"sv, false},
      {"combining mark on the last letter", "/X.app\xCC\x81"sv, ".app"sv, false},
      {"decomposed suffix of precomposed text", "/Caf\xC3\xA9"sv, "e\xCC\x81"sv, true},
      {"lone combining mark is not a character of the text", "/Cafe\xCC\x81"sv, "\xCC\x81"sv,
       false},
      {"empty suffix", "abc"sv, ""sv, true},
      {"longer than the text", "ab"sv, "abc"sv, false},
      {"LF of a CR LF", "a\r\n"sv, "\n"sv, false},
      {"flag pair", flags, frenchFlag, true},
      {"half a flag", flags, "\xF0\x9F\x87\xB7"sv, false},
      {"invalid text", "/X.app\xFF"sv, ".app"sv, false},
  };
  // hasSuffix applies the same rule from the end: the suffix must start on a character boundary,
  // so the LF of a CR LF or a lone combining mark is no suffix, and invalid text has none.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TextRules::hasSuffix(c.text, c.suffix), c.expected);
  }
}

} // namespace
} // namespace tb
