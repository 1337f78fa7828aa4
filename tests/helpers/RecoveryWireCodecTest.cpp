/*
 * Tests how RecoveryWireCodec reads paths and failure words from values parsed by SetupWireCodec,
 * its check of native path text, and its folder rule. A path must be a JSON string starting with
 * "/", at most 3500 UTF-8 bytes long, with no C0, DEL or C1 control. Anything else, a missing key
 * included, gives SetupWireError::invalid.
 */
#include "helpers/RecoveryWireCodec.h"
#include "helpers/RecoveryFailure.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tb {
namespace {

// Joins by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "literal" + std::string.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (const std::string_view part : parts) {
    joined.append(part);
  }
  return joined;
}

// A quoted path of `bytes` UTF-8 bytes as it appears on the wire.
std::string quotedPath(std::size_t bytes) {
  // The byte count includes the leading slash but not the quotes, so quotedPath(3500) is "/" plus
  // 3499 'p'; bytes must be at least 1.
  return concat({"\"/", std::string(bytes - 1, 'p'), "\""});
}

// A quoted path of "/", `count` escaped e-acute (two bytes each) and `tail`.
std::string quotedAccents(int count, std::string_view tail) {
  std::string accents;
  for (int i = 0; i < count; ++i) {
    // Each escape is six characters on the wire but decodes to the two UTF-8 bytes of U+00E9,
    // which is what the limit counts.
    accents += "\\u00e9";
  }
  return concat({"\"/", accents, tail, "\""});
}

TEST(RecoveryWireCodecPath, AdmitsOnlyBoundedSlashLedTextWithoutControls) {
  struct Case {
    const char* name;
    std::string json; // the value as it appears on the wire; empty: missing key
    bool passes;
  };
  const Case cases[] = {
      {"root alone", R"("/")", true},
      {"ordinary path", R"("/Volumes/Media/Library")", true},
      {"exactly 3500 bytes", quotedPath(3500), true},
      {"3501 bytes", quotedPath(3501), false},
      // 1 + 1749 * 2 + 1 bytes: the limit counts UTF-8 bytes, not characters.
      {"3500 bytes of accents", quotedAccents(1749, "x"), true},
      {"3501 bytes of accents", quotedAccents(1750, ""), false},
      {"empty text", R"("")", false},
      {"relative path", R"("Volumes/Media")", false},
      {"leading space", R"(" /Volumes")", false},
      {"number", "1", false},
      {"truth value", "true", false},
      {"null", "null", false},
      {"object", R"({"path":"/"})", false},
      {"missing key", "", false},
      {"tab", R"("/a\u0009b")", false},
      {"NUL", R"("/a\u0000")", false},
      {"DEL", R"("/a\u007f")", false},
      {"U+0080", R"("/a\u0080")", false},
      {"U+0085", R"("/a\u0085")", false},
      {"U+009F", R"("/a\u009f")", false},
      {"U+00A0", R"("/a\u00a0")", true},
      {"accented letter", R"("/Caf\u00e9")", true},
      {"U+0100 shares no byte pattern with C1", R"("/\u0100\u0180")", true},
      {"emoji", R"("/\ud83d\ude00")", true},
      {"colon", R"("/a:b")", true},
      {"dot-dot component", R"("/a/../b")", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SetupWireParsedValue> holder;
    if (!c.json.empty()) {
      // Each value is wrapped as member "p" of an object so the codec sees a real parsed member;
      // the missing-key case passes nullptr instead.
      auto parsed = SetupWireCodec::parse(concat({"{\"p\":", c.json, "}"}));
      ASSERT_TRUE(parsed);
      holder = *parsed->member("p");
    }
    const auto result = RecoveryWireCodec::path(holder ? &*holder : nullptr);
    ASSERT_EQ(result.has_value(), c.passes);
    if (result) {
      // On success the codec returns the decoded string unchanged.
      EXPECT_EQ(*result, *holder->asString());
      // A path about to be written passes the same rule.
      EXPECT_EQ(RecoveryWireCodec::path(std::string_view(*result)).value(), *result);
    } else {
      EXPECT_EQ(result.error(), SetupWireError::invalid);
    }
  }
}

TEST(RecoveryWireCodecPath, RefusesNativeTextThatIsNotValidUtf8) {
  // Native text must be well-formed UTF-8: a complete two-byte sequence passes, while a cut
  // sequence, a lone continuation byte, an encoded U+0085, a newline and empty text are all
  // refused.
  EXPECT_TRUE(RecoveryWireCodec::path(std::string_view("/a\xC3\xA9")));
  EXPECT_FALSE(RecoveryWireCodec::path(std::string_view("/a\xC3")));
  EXPECT_FALSE(RecoveryWireCodec::path(std::string_view("/a\x85")));
  EXPECT_FALSE(RecoveryWireCodec::path(std::string_view("/a\xC2\x85")));
  EXPECT_FALSE(RecoveryWireCodec::path(std::string_view("/a\n")));
  EXPECT_FALSE(RecoveryWireCodec::path(std::string_view("")));
}

// A folder must be absolute and canonical: no trailing slash, no empty, "." or ".." component, no
// control characters, and not the root alone.
TEST(RecoveryWireCodecPath, AFolderIsACanonicalAbsolutePathOtherThanTheRoot) {
  struct Case {
    const char* path;
    bool folder;
  };
  const Case cases[] = {
      {"/a", true},   {"/a/b c", true}, {"/a:b", true},    {"/", false},
      {"/a/", false}, {"//a", false},   {"/a/./b", false}, {"/a/../b", false},
      {"a", false},   {"", false},      {"/a\tb", false},  {"/a\u0085", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(RecoveryWireCodec::isFolderPath(c.path), c.folder);
  }
}

// Only the three exact lower-case words give a failure; other letter case, a trailing space, other
// words, non-string values and nullptr all give none.
TEST(RecoveryWireCodecFailure, ReadsExactlyTheThreeWords) {
  using P = SetupWireParsedValue;
  const auto read = [](const P& value) { return RecoveryWireCodec::failure(&value); };
  EXPECT_EQ(read(P::string("busy")), RecoveryFailure::busy);
  EXPECT_EQ(read(P::string("attention")), RecoveryFailure::attention);
  EXPECT_EQ(read(P::string("unproven")), RecoveryFailure::unproven);
  for (const P& other : {P::string("Busy"), P::string("busy "), P::string(""), P::string("missing"),
                         P::null(), P::number({1, 1}), P::boolean(true)}) {
    EXPECT_FALSE(read(other));
  }
  EXPECT_FALSE(RecoveryWireCodec::failure(nullptr));
}

// The names written match the words that failure() reads, so a written failure reads back as the
// same case.
TEST(RecoveryFailure, WireNamesAreTheCaseNames) {
  EXPECT_EQ(recoveryFailureName(RecoveryFailure::busy), "busy");
  EXPECT_EQ(recoveryFailureName(RecoveryFailure::attention), "attention");
  EXPECT_EQ(recoveryFailureName(RecoveryFailure::unproven), "unproven");
}

} // namespace
} // namespace tb
