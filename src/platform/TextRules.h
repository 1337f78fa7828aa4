#pragma once

// How the shell treats text: strict UTF-8, Unicode scalars, the control-character set, and
// comparison by canonical equivalence on whole characters (extended grapheme clusters).
//
// Linux hands us bytes (file names, child output), so every rule here first demands valid UTF-8.
// Bytes that are not valid UTF-8 are never text: predicates answer false for them and the
// decoding functions give no value. Callers that must refuse such input therefore check
// `isValidUtf8` (or take a value from `scalars`) before relying on a comparison's answer.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tb::TextRules {

// One step of strict UTF-8 decoding. An ill-formed sequence comes back as U+FFFD with the length
// of its maximal subpart (at least one byte), so a reader that substitutes U+FFFD accounts for
// every byte exactly once.
struct DecodedScalar {
  char32_t scalar;
  std::size_t length;
  bool valid;
};

// Decodes the sequence that starts at `index`, which must be below `bytes.size()`. Inline because
// the wire codec calls it for every non-ASCII byte of a line.
constexpr DecodedScalar decodeScalar(std::string_view bytes, std::size_t index) {
  const unsigned lead = static_cast<unsigned char>(bytes[index]);
  if (lead < 0x80) {
    return {lead, 1, true};
  }
  std::size_t length;
  char32_t scalar;
  unsigned low = 0x80;
  unsigned high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    scalar = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    scalar = lead & 0x0F;
    if (lead == 0xE0) {
      low = 0xA0; // overlong below U+0800
    } else if (lead == 0xED) {
      high = 0x9F; // surrogates
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    scalar = lead & 0x07;
    if (lead == 0xF0) {
      low = 0x90; // overlong below U+10000
    } else if (lead == 0xF4) {
      high = 0x8F; // beyond U+10FFFF
    }
  } else {
    return {0xFFFD, 1, false};
  }
  const std::size_t available = bytes.size() - index;
  for (std::size_t k = 1; k < length; ++k) {
    if (k == available) {
      return {0xFFFD, k, false};
    }
    const unsigned next = static_cast<unsigned char>(bytes[index + k]);
    if (next < low || next > high) {
      return {0xFFFD, k, false};
    }
    scalar = (scalar << 6) | (next & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return {scalar, length, true};
}

// True when every byte is below 0x80.
bool isAscii(std::string_view bytes);

// Strict UTF-8: refuses overlong forms, surrogates (U+D800 to U+DFFF), values beyond U+10FFFF,
// stray continuation bytes and truncated sequences.
bool isValidUtf8(std::string_view bytes);

// The Unicode scalars of valid UTF-8; no value for anything else.
std::optional<std::u32string> scalars(std::string_view bytes);

// The control-character set: general categories Cc and Cf (so also U+200B, U+200E and U+FEFF).
bool isControl(char32_t scalar);

// True for valid UTF-8 that holds no scalar of the control-character set.
bool isControlFree(std::string_view text);

// True when some byte is 0x00 to 0x1F or 0x7F. In UTF-8 these bytes occur only as the scalars
// U+0000 to U+001F and U+007F, so this is exact for text and also safe on raw bytes.
bool containsAsciiControl(std::string_view bytes);

// White space and line breaks: tab to carriage return, U+0085, and the separators (general
// categories Zs, Zl and Zp, so also U+00A0 and U+3000).
bool isWhiteSpaceOrNewline(char32_t scalar);

// True when valid UTF-8 holds a scalar from U+0080 to U+009F (the C1 controls); false for
// anything that is not valid UTF-8.
bool containsC1Control(std::string_view text);

// Canonical equivalence: "\u00e9" equals "e\u0301". No case folding, no compatibility mapping.
bool canonicallyEqual(std::string_view a, std::string_view b);

// Whether `text` begins (ends) with `affix`, compared as whole characters under canonical
// equivalence: "/a/b\u0301" does not begin with "/a/b", and "a\r\n" does not begin with "a\r".
// The empty affix is a prefix and suffix of every text.
bool hasPrefix(std::string_view text, std::string_view prefix);
bool hasSuffix(std::string_view text, std::string_view suffix);

} // namespace tb::TextRules
