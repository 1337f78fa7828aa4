/*
 * Answers text questions on UTF-8 byte strings: validity, ASCII, control and white-space scalars,
 * canonical equality, and prefix and suffix tests by user-perceived character. Pure-ASCII input
 * takes byte-level shortcuts. Other input is decoded scalar by scalar with decodeScalar. Equality
 * compares canonical decompositions from utf8proc, and prefix and suffix match whole grapheme
 * clusters, each compared by its decomposition.
 */
#include "platform/TextRules.h"

#include <cstdint>
#include <cstring>
#include <utf8proc.h>
#include <vector>

namespace tb::TextRules {
namespace {

unsigned byteAt(std::string_view bytes, std::size_t index) {
  return static_cast<unsigned char>(bytes[index]);
}

// Length of the leading run of ASCII bytes, eight at a time.
std::size_t asciiRun(std::string_view bytes) {
  std::size_t index = 0;
  for (; index + 8 <= bytes.size(); index += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + index, sizeof word);
    // Each 0x80 bit is the high bit of one byte, so any set bit means a non-ASCII byte in this
    // word; the byte loop below then finds which one.
    if ((word & 0x8080808080808080ULL) != 0) {
      break;
    }
  }
  while (index < bytes.size() && byteAt(bytes, index) < 0x80) {
    ++index;
  }
  return index;
}

// The canonical decomposition (NFD) of valid UTF-8, or no value if utf8proc refuses it.
std::optional<std::vector<utf8proc_int32_t>> decomposition(std::string_view text) {
  // utf8proc_decompose returns the count it needs when the buffer is too small, so a larger answer
  // resizes and decomposes again; a negative count is an error from utf8proc.
  std::vector<utf8proc_int32_t> buffer(text.size() + 4);
  for (;;) {
    const utf8proc_ssize_t count =
        utf8proc_decompose(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                           static_cast<utf8proc_ssize_t>(text.size()), buffer.data(),
                           static_cast<utf8proc_ssize_t>(buffer.size()), UTF8PROC_DECOMPOSE);
    if (count < 0) {
      return std::nullopt;
    }
    if (static_cast<std::size_t>(count) <= buffer.size()) {
      buffer.resize(static_cast<std::size_t>(count));
      return buffer;
    }
    buffer.resize(static_cast<std::size_t>(count));
  }
}

bool sameDecomposition(std::string_view a, std::string_view b) {
  // Equal bytes decompose equally, so utf8proc is skipped.
  if (a == b) {
    return true;
  }
  const auto left = decomposition(a);
  const auto right = decomposition(b);
  return left && right && *left == *right;
}

// Splits valid UTF-8 into its extended grapheme clusters; no value for invalid bytes.
std::optional<std::vector<std::string_view>> characters(std::string_view text) {
  std::vector<std::string_view> result;
  utf8proc_int32_t state = 0;
  char32_t previous = 0;
  std::size_t start = 0;
  for (std::size_t index = 0; index < text.size();) {
    const DecodedScalar step = decodeScalar(text, index);
    if (!step.valid) {
      return std::nullopt;
    }
    // The break test sees the previous and current scalar, with state carried across calls. A
    // break starts a new cluster at index, so "e" then U+0301 stays one cluster.
    if (index > 0 &&
        utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(previous),
                                         static_cast<utf8proc_int32_t>(step.scalar), &state)) {
      result.push_back(text.substr(start, index - start));
      start = index;
    }
    previous = step.scalar;
    index += step.length;
  }
  // Empty text yields no clusters rather than one empty cluster.
  if (!text.empty()) {
    result.push_back(text.substr(start));
  }
  return result;
}

// The caller guarantees that a holds at least aFirst + b.size() clusters; hasPrefix and hasSuffix
// check this by comparing sizes first.
bool sameCharacters(const std::vector<std::string_view>& a, std::size_t aFirst,
                    const std::vector<std::string_view>& b) {
  for (std::size_t k = 0; k < b.size(); ++k) {
    if (!sameDecomposition(a[aFirst + k], b[k])) {
      return false;
    }
  }
  return true;
}

} // namespace

bool isAscii(std::string_view bytes) {
  return asciiRun(bytes) == bytes.size();
}

bool isValidUtf8(std::string_view bytes) {
  // The ASCII lead is skipped in words; only the rest is decoded.
  std::size_t index = asciiRun(bytes);
  while (index < bytes.size()) {
    const DecodedScalar step = decodeScalar(bytes, index);
    if (!step.valid) {
      return false;
    }
    index += step.length;
  }
  return true;
}

std::optional<std::u32string> scalars(std::string_view bytes) {
  std::u32string result;
  // Each scalar takes at least one byte, so the byte count bounds the result.
  result.reserve(bytes.size());
  for (std::size_t index = 0; index < bytes.size();) {
    const DecodedScalar step = decodeScalar(bytes, index);
    if (!step.valid) {
      return std::nullopt;
    }
    result.push_back(step.scalar);
    index += step.length;
  }
  return result;
}

bool isControl(char32_t scalar) {
  if (scalar < 0x80) {
    return scalar < 0x20 || scalar == 0x7F;
  }
  // Values beyond U+10FFFF are not scalars and never reach utf8proc.
  if (scalar > 0x10FFFF) {
    return false;
  }
  const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(scalar));
  return category == UTF8PROC_CATEGORY_CC || category == UTF8PROC_CATEGORY_CF;
}

bool isControlFree(std::string_view text) {
  for (std::size_t index = 0; index < text.size();) {
    const DecodedScalar step = decodeScalar(text, index);
    if (!step.valid || isControl(step.scalar)) {
      return false;
    }
    index += step.length;
  }
  return true;
}

bool containsAsciiControl(std::string_view bytes) {
  for (const char byte : bytes) {
    const auto value = static_cast<unsigned char>(byte);
    if (value < 0x20 || value == 0x7F) {
      return true;
    }
  }
  return false;
}

bool isWhiteSpaceOrNewline(char32_t scalar) {
  // Tab to CR and NEL are category Cc in Unicode, not Z, so they are listed by value.
  if ((scalar >= 0x09 && scalar <= 0x0D) || scalar == 0x85) {
    return true;
  }
  if (scalar > 0x10FFFF) {
    return false;
  }
  const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(scalar));
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL ||
         category == UTF8PROC_CATEGORY_ZP;
}

bool containsC1Control(std::string_view text) {
  // Invalid text answers false, not true.
  if (!isValidUtf8(text)) {
    return false;
  }
  // In valid UTF-8, U+0080 to U+009F are exactly the pairs C2 80 to C2 9F.
  for (std::size_t index = 0; index + 1 < text.size(); ++index) {
    // In valid text C2 is never a continuation byte, so every C2 found here is a lead byte.
    if (byteAt(text, index) == 0xC2 && byteAt(text, index + 1) <= 0x9F) {
      return true;
    }
  }
  return false;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (!isValidUtf8(a) || !isValidUtf8(b)) {
    return false;
  }
  // ASCII decomposes to itself, so byte equality decides.
  if (isAscii(a) && isAscii(b)) {
    return a == b;
  }
  return sameDecomposition(a, b);
}

bool hasPrefix(std::string_view text, std::string_view prefix) {
  if (isAscii(text) && isAscii(prefix)) {
    // In ASCII every byte is one character, except CR LF, which is one character of two bytes.
    return text.starts_with(prefix) &&
           !(!prefix.empty() && prefix.back() == '\r' && text.size() > prefix.size() &&
             text[prefix.size()] == '\n');
  }
  // A prefix must end on a cluster boundary: "e" is not a prefix of "e" + U+0301 + "x", whose
  // first cluster holds the accent.
  const auto whole = characters(text);
  const auto part = characters(prefix);
  if (!whole || !part || part->size() > whole->size()) {
    return false;
  }
  return sameCharacters(*whole, 0, *part);
}

bool hasSuffix(std::string_view text, std::string_view suffix) {
  if (isAscii(text) && isAscii(suffix)) {
    // A suffix that begins with LF right after a CR of the text would split that CR LF character.
    return text.ends_with(suffix) &&
           !(!suffix.empty() && suffix.front() == '\n' && text.size() > suffix.size() &&
             text[text.size() - suffix.size() - 1] == '\r');
  }
  const auto whole = characters(text);
  const auto part = characters(suffix);
  if (!whole || !part || part->size() > whole->size()) {
    return false;
  }
  // The suffix's clusters are matched against the last part->size() clusters of the text.
  return sameCharacters(*whole, whole->size() - part->size(), *part);
}

} // namespace tb::TextRules
