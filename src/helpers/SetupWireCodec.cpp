#include "helpers/SetupWireCodec.h"

#include "platform/HexDigit.h"
#include "platform/TextRules.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace tb {
namespace {

constexpr SetupWireError invalid = SetupWireError::invalid;

// The shared strict decoder at `p`; an ill-formed sequence is consumed as its maximal subpart.
TextRules::DecodedScalar decodeUtf8(const unsigned char* p, const unsigned char* end) {
  return TextRules::decodeScalar(
      std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)), 0);
}

void appendUtf8(std::string& out, char32_t scalar) {
  if (scalar < 0x80) {
    out.push_back(static_cast<char>(scalar));
  } else if (scalar < 0x800) {
    const char bytes[] = {static_cast<char>(0xC0 | (scalar >> 6)),
                          static_cast<char>(0x80 | (scalar & 0x3F))};
    out.append(bytes, 2);
  } else if (scalar < 0x10000) {
    const char bytes[] = {static_cast<char>(0xE0 | (scalar >> 12)),
                          static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (scalar & 0x3F))};
    out.append(bytes, 3);
  } else {
    const char bytes[] = {static_cast<char>(0xF0 | (scalar >> 18)),
                          static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)),
                          static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (scalar & 0x3F))};
    out.append(bytes, 4);
  }
}

// ---- Word-at-a-time scanning ----

// Lines are up to 16 KB of mostly plain text, so the hot loops skip eight ordinary bytes at a
// time and look at single bytes only in a word that may hold a special one. Each test below is
// exact about whether any byte of the word qualifies, which is all the skipping relies on.
constexpr std::uint64_t everyByte(unsigned char value) {
  return 0x0101010101010101ull * value;
}

std::uint64_t loadWord(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

bool anyByteBelow(std::uint64_t word, unsigned char bound) { // bound <= 0x80
  return ((word - everyByte(bound)) & ~word & everyByte(0x80)) != 0;
}

bool anyByteAbove(std::uint64_t word, unsigned char bound) { // bound < 0x80
  return (((word + everyByte(0x7F - bound)) | word) & everyByte(0x80)) != 0;
}

bool anyByteEqual(std::uint64_t word, unsigned char value) {
  return anyByteBelow(word ^ everyByte(value), 1);
}

// Skips bytes while `plain(word)` says a whole word is ordinary and `plainByte` says so of one
// byte; returns the first byte that is not ordinary, or `end`.
template <class PlainWord, class PlainByte>
const unsigned char* skipPlain(const unsigned char* p, const unsigned char* end, PlainWord plain,
                               PlainByte plainByte) {
  while (end - p >= 8 && plain(loadWord(p))) {
    p += 8;
  }
  while (p < end && plainByte(*p)) {
    ++p;
  }
  return p;
}

// ---- Writer ----

void appendUnitEscape(std::string& out, unsigned unit) {
  static constexpr char digits[] = "0123456789abcdef";
  const char escape[] = {'\\',
                         'u',
                         digits[(unit >> 12) & 0xF],
                         digits[(unit >> 8) & 0xF],
                         digits[(unit >> 4) & 0xF],
                         digits[unit & 0xF]};
  out.append(escape, sizeof escape);
}

bool isLiteralByte(unsigned char byte) {
  return byte >= 0x20 && byte <= 0x7E && byte != '"' && byte != '\\';
}

// Writes the quoted form; answers whether the text was valid UTF-8.
bool appendQuoted(std::string& out, std::string_view text) {
  bool valid = true;
  out.push_back('"');
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  const auto end = p + text.size();
  while (p < end) {
    const auto run = p;
    p = skipPlain(
        p, end,
        [](std::uint64_t word) {
          return !anyByteBelow(word, 0x20) && !anyByteAbove(word, 0x7E) &&
                 !anyByteEqual(word, '"') && !anyByteEqual(word, '\\');
        },
        isLiteralByte);
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) {
      break;
    }
    if (*p == '"' || *p == '\\') {
      const char escape[] = {'\\', static_cast<char>(*p)};
      out.append(escape, 2);
      ++p;
      continue;
    }
    const TextRules::DecodedScalar step = decodeUtf8(p, end);
    valid = valid && step.valid;
    p += step.length;
    if (step.scalar >= 0x10000) {
      const char32_t offset = step.scalar - 0x10000;
      appendUnitEscape(out, 0xD800 + (offset >> 10));
      appendUnitEscape(out, 0xDC00 + (offset & 0x3FF));
    } else {
      appendUnitEscape(out, step.scalar);
    }
  }
  out.push_back('"');
  return valid;
}

bool appendJson(std::string& out, const SetupWireValue& value);

bool appendObject(std::string& out, const SetupWireObject& object) {
  bool valid = true;
  out.push_back('{');
  bool first = true;
  // std::map orders its std::string keys by unsigned byte, which is the canonical order.
  for (const auto& [key, member] : object) {
    if (!first) {
      out.push_back(',');
    }
    first = false;
    valid = appendQuoted(out, key) && valid;
    out.push_back(':');
    valid = appendJson(out, member) && valid;
  }
  out.push_back('}');
  return valid;
}

bool appendJson(std::string& out, const SetupWireValue& value) {
  switch (value.kind()) {
  case SetupWireValue::Kind::string:
    return appendQuoted(out, *value.asString());
  case SetupWireValue::Kind::integer: {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, *value.asInteger());
    out.append(digits, result.ptr);
    return true;
  }
  case SetupWireValue::Kind::boolean:
    out.append(*value.asBoolean() ? "true" : "false");
    return true;
  case SetupWireValue::Kind::object:
    return appendObject(out, *value.asObject());
  case SetupWireValue::Kind::null:
    out.append("null");
    return true;
  }
  return true;
}

// ---- Reader ----

// Enough for every protocol (the preflight allows two levels) while keeping the recursion far
// from the stack's end on any input.
constexpr int maxNesting = 64;

class JsonReader {
public:
  explicit JsonReader(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  bool document(SetupWireParsedValue& out) {
    skipWhitespace();
    if (!value(out, 0)) {
      return false;
    }
    skipWhitespace();
    return p_ == end_;
  }

private:
  void skipWhitespace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
      ++p_;
    }
  }

  bool consume(unsigned char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool value(SetupWireParsedValue& out, int depth) {
    if (p_ == end_) {
      return false;
    }
    switch (*p_) {
    case '{':
      return object(out, depth + 1);
    case '[':
      return array(out, depth + 1);
    case '"': {
      std::string text;
      if (!string(text)) {
        return false;
      }
      out = SetupWireParsedValue::string(std::move(text));
      return true;
    }
    case 't':
      out = SetupWireParsedValue::boolean(true);
      return literal("true");
    case 'f':
      out = SetupWireParsedValue::boolean(false);
      return literal("false");
    case 'n':
      out = SetupWireParsedValue::null();
      return literal("null");
    default:
      return number(out);
    }
  }

  bool object(SetupWireParsedValue& out, int depth) {
    if (depth > maxNesting) {
      return false;
    }
    ++p_;
    SetupWireParsedValue::Members members;
    skipWhitespace();
    if (consume('}')) {
      out = SetupWireParsedValue::object(std::move(members));
      return true;
    }
    // Protocol objects have a handful of keys; one allocation covers most of them.
    members.reserve(8);
    // Canonical lines hold their keys in ascending order, which already rules out a repeat; only
    // an object out of order needs the full check.
    bool ascending = true;
    while (true) {
      skipWhitespace();
      std::string key;
      if (p_ == end_ || *p_ != '"' || !string(key)) {
        return false;
      }
      if (!members.empty() && ascending) {
        const int order = key.compare(members.back().first);
        if (order == 0) {
          return false;
        }
        ascending = order > 0;
      }
      skipWhitespace();
      if (!consume(':')) {
        return false;
      }
      skipWhitespace();
      members.emplace_back().first = std::move(key);
      if (!value(members.back().second, depth)) {
        return false;
      }
      skipWhitespace();
      if (consume(',')) {
        continue;
      }
      if (consume('}')) {
        break;
      }
      return false;
    }
    if (!ascending && hasRepeatedKey(members)) {
      return false;
    }
    out = SetupWireParsedValue::object(std::move(members));
    return true;
  }

  static bool hasRepeatedKey(const SetupWireParsedValue::Members& members) {
    std::vector<std::string_view> keys;
    keys.reserve(members.size());
    for (const auto& member : members) {
      keys.push_back(member.first);
    }
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
  }

  bool array(SetupWireParsedValue& out, int depth) {
    if (depth > maxNesting) {
      return false;
    }
    ++p_;
    SetupWireParsedValue::Elements elements;
    skipWhitespace();
    if (consume(']')) {
      out = SetupWireParsedValue::array(std::move(elements));
      return true;
    }
    while (true) {
      skipWhitespace();
      elements.emplace_back();
      if (!value(elements.back(), depth)) {
        return false;
      }
      skipWhitespace();
      if (consume(',')) {
        continue;
      }
      if (consume(']')) {
        break;
      }
      return false;
    }
    out = SetupWireParsedValue::array(std::move(elements));
    return true;
  }

  bool unitEscape(unsigned& unit) {
    if (end_ - p_ < 4) {
      return false;
    }
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hexDigitValue(static_cast<char>(p_[i]));
      if (digit < 0) {
        return false;
      }
      unit = (unit << 4) | static_cast<unsigned>(digit);
    }
    p_ += 4;
    return true;
  }

  // After the backslash.
  bool escape(std::string& out) {
    if (p_ == end_) {
      return false;
    }
    const unsigned char c = *p_++;
    switch (c) {
    case '"':
    case '\\':
    case '/':
      out.push_back(static_cast<char>(c));
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'u':
      break;
    default:
      return false;
    }
    unsigned unit;
    if (!unitEscape(unit)) {
      return false;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return false; // a low surrogate without its high one
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate must be joined with the low one that follows; alone it is no character
      // and has no canonical form.
      unsigned low;
      if (!consume('\\') || !consume('u') || !unitEscape(low) || low < 0xDC00 || low > 0xDFFF) {
        return false;
      }
      appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      return true;
    }
    appendUtf8(out, unit);
    return true;
  }

  // At the opening quote.
  bool string(std::string& out) {
    ++p_;
    while (true) {
      const auto run = p_;
      p_ = skipPlain(
          p_, end_,
          [](std::uint64_t word) {
            return !anyByteBelow(word, 0x20) && !anyByteAbove(word, 0x7F) &&
                   !anyByteEqual(word, '"') && !anyByteEqual(word, '\\');
          },
          [](unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; });
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
      if (p_ == end_) {
        return false;
      }
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        ++p_;
        if (!escape(out)) {
          return false;
        }
      } else if (c < 0x20) {
        return false;
      } else {
        const TextRules::DecodedScalar step = decodeUtf8(p_, end_);
        if (!step.valid) {
          return false;
        }
        out.append(reinterpret_cast<const char*>(p_), step.length);
        p_ += step.length;
      }
    }
  }

  bool digits() {
    const auto start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      ++p_;
    }
    return p_ != start;
  }

  bool number(SetupWireParsedValue& out) {
    const auto start = p_;
    consume('-');
    if (consume('0')) {
      // no further integer digits: "01" leaves "1" behind and the text is refused
    } else if (p_ == end_ || *p_ < '1' || *p_ > '9' || !digits()) {
      return false;
    }
    bool integral = true;
    if (consume('.')) {
      integral = false;
      if (!digits()) {
        return false;
      }
    }
    if (consume('e') || consume('E')) {
      integral = false;
      if (!consume('+')) {
        consume('-');
      }
      if (!digits()) {
        return false;
      }
    }
    const auto first = reinterpret_cast<const char*>(start);
    const auto last = reinterpret_cast<const char*>(p_);
    SetupWireParsedValue::Number parsed;
    const auto floating = std::from_chars(first, last, parsed.value);
    if (floating.ec != std::errc() || floating.ptr != last) {
      return false; // beyond the range of a double, which RFC 8259 lets a reader refuse
    }
    if (integral) {
      std::int64_t exact;
      const auto whole = std::from_chars(first, last, exact);
      if (whole.ec == std::errc() && whole.ptr == last) {
        parsed.exact = exact;
      }
    }
    out = SetupWireParsedValue::number(parsed);
    return true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

bool isControl(unsigned char byte) {
  return byte < 0x20 || byte == 0x7F;
}

// The text rule on UTF-8 already known to be valid (the reader yields no other).
bool passesTextRule(std::string_view value, std::size_t limit) {
  if (value.empty() || value.size() > limit) {
    return false;
  }
  // In UTF-8, bytes below 0x80 only ever stand for themselves, so a byte test finds every
  // forbidden scalar.
  const auto begin = reinterpret_cast<const unsigned char*>(value.data());
  const auto end = begin + value.size();
  const auto noControl = [](std::uint64_t word) {
    return !anyByteBelow(word, 0x20) && !anyByteEqual(word, 0x7F);
  };
  return skipPlain(begin, end, noControl, [](unsigned char c) { return !isControl(c); }) == end;
}

bool isLowercaseHex(std::string_view value) {
  return std::all_of(value.begin(), value.end(), isLowercaseHexDigit);
}

} // namespace

std::string SetupWireValue::json() const {
  std::string out;
  appendJson(out, *this);
  return out;
}

const SetupWireParsedValue* SetupWireParsedValue::member(std::string_view key) const {
  const Members* members = asObject();
  if (members == nullptr) {
    return nullptr;
  }
  for (const auto& [name, value] : *members) {
    if (name == key) {
      return &value;
    }
  }
  return nullptr;
}

const SetupWireParsedValue* SetupWireFields::operator[](std::string_view key) const {
  if (members_ == nullptr) {
    return nullptr;
  }
  for (const auto& [name, value] : *members_) {
    if (name == key) {
      return &value;
    }
  }
  return nullptr;
}

namespace SetupWireCodec {

namespace {

// The frame of `map` into `out`; false when it has no canonical line.
bool frameInto(std::string& out, const SetupWireObject& map) {
  const bool valid = appendObject(out, map);
  out.push_back('\n');
  return valid && out.size() <= SetupWireLimits::maxFrameBytes;
}

} // namespace

std::expected<std::string, SetupWireError> frame(const SetupWireObject& map) {
  std::string line;
  if (!frameInto(line, map)) {
    return std::unexpected(invalid);
  }
  return line;
}

std::expected<void, SetupWireError> preflight(std::string_view line) {
  // 1. Length and terminator.
  if (line.empty() || line.size() > SetupWireLimits::maxFrameBytes || line.back() != '\n') {
    return std::unexpected(invalid);
  }
  const auto begin = reinterpret_cast<const unsigned char*>(line.data());
  const auto end = begin + line.size() - 1;
  // 2. ASCII only, and the final line feed is the only one.
  const auto asciiWithoutLineFeed = [](std::uint64_t word) {
    return !anyByteAbove(word, 0x7F) && !anyByteEqual(word, '\n');
  };
  if (skipPlain(begin, end, asciiWithoutLineFeed,
                [](unsigned char c) { return c < 0x80 && c != '\n'; }) != end) {
    return std::unexpected(invalid);
  }
  // 3. Structure outside strings. Inside a string only a quote or a backslash matters.
  int depth = 0;
  for (auto p = begin; p < end;) {
    switch (*p++) {
    case '"':
      while (true) {
        p = skipPlain(
            p, end,
            [](std::uint64_t word) {
              return !anyByteEqual(word, '"') && !anyByteEqual(word, '\\');
            },
            [](unsigned char c) { return c != '"' && c != '\\'; });
        if (p == end) {
          return std::unexpected(invalid); // 4. string still open at the end
        }
        if (*p == '"') {
          ++p;
          break;
        }
        // The escaped byte is string content whatever it is.
        if (end - p < 2) {
          return std::unexpected(invalid); // 4. escape pending at the end
        }
        p += 2;
      }
      break;
    case '{':
      if (++depth > 2) {
        return std::unexpected(invalid);
      }
      break;
    case '}':
      if (--depth < 0) {
        return std::unexpected(invalid);
      }
      break;
    case '[':
    case ']':
      return std::unexpected(invalid);
    default:
      break;
    }
  }
  // 4. No brace left open.
  if (depth != 0) {
    return std::unexpected(invalid);
  }
  return {};
}

std::expected<SetupWireParsedValue, SetupWireError> parse(std::string_view text) {
  SetupWireParsedValue value;
  if (!JsonReader(text).document(value)) {
    return std::unexpected(invalid);
  }
  return value;
}

std::expected<void, SetupWireError> require(bool condition) {
  if (!condition) {
    return std::unexpected(invalid);
  }
  return {};
}

std::expected<SetupWireFields, SetupWireError> object(const SetupWireParsedValue* value,
                                                      std::span<const std::string_view> keys) {
  const SetupWireParsedValue::Members* members = value ? value->asObject() : nullptr;
  if (members == nullptr || members->size() != keys.size()) {
    return std::unexpected(invalid);
  }
  // The object's keys are unique, so equal counts and every listed key present mean equal sets,
  // provided the list itself repeats no key.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (std::find(keys.begin() + static_cast<std::ptrdiff_t>(i) + 1, keys.end(), keys[i]) !=
        keys.end()) {
      return std::unexpected(invalid);
    }
    const bool present = std::any_of(members->begin(), members->end(),
                                     [&](const auto& member) { return member.first == keys[i]; });
    if (!present) {
      return std::unexpected(invalid);
    }
  }
  return SetupWireFields(*members);
}

std::expected<SetupWireFields, SetupWireError>
object(const SetupWireParsedValue* value, std::initializer_list<std::string_view> keys) {
  return object(value, std::span<const std::string_view>(keys.begin(), keys.size()));
}

std::expected<std::string, SetupWireError> text(const SetupWireParsedValue* value,
                                                std::size_t limit) {
  const std::string* string = value ? value->asString() : nullptr;
  if (string == nullptr || !passesTextRule(*string, limit)) {
    return std::unexpected(invalid);
  }
  return *string;
}

std::expected<std::string, SetupWireError> text(std::string_view value, std::size_t limit) {
  if (!passesTextRule(value, limit) || !TextRules::isValidUtf8(value)) {
    return std::unexpected(invalid);
  }
  return std::string(value);
}

std::expected<std::string, SetupWireError> hex(const SetupWireParsedValue* value,
                                               std::size_t count) {
  auto string = text(value, count);
  if (!string || string->size() != count || !isLowercaseHex(*string)) {
    return std::unexpected(invalid);
  }
  return string;
}

std::expected<std::string, SetupWireError> hex(std::string_view value, std::size_t count) {
  auto string = text(value, count);
  if (!string || string->size() != count || !isLowercaseHex(*string)) {
    return std::unexpected(invalid);
  }
  return string;
}

std::expected<std::int64_t, SetupWireError> integer(const SetupWireParsedValue* value,
                                                    SetupWireIntegerRange range) {
  const SetupWireParsedValue::Number* number = value ? value->asNumber() : nullptr;
  if (number == nullptr || !std::isfinite(number->value)) {
    return std::unexpected(invalid);
  }
  // The exact value is what a reader returns, so it is also what the range judges; its double may
  // have been rounded into the range.
  if (number->exact) {
    if (*number->exact < range.lowest || *number->exact > range.highest) {
      return std::unexpected(invalid);
    }
    return *number->exact;
  }
  const double d = number->value;
  if (d < static_cast<double>(range.lowest) || d > static_cast<double>(range.highest) ||
      std::round(d) != d) {
    return std::unexpected(invalid);
  }
  // The bounds as doubles may have rounded outwards (to 2^63 at the top), so the converted value
  // is checked again; a double outside the 64-bit range has no integer value at all.
  constexpr double twoTo63 = 9223372036854775808.0;
  if (d < -twoTo63 || d >= twoTo63) {
    return std::unexpected(invalid);
  }
  const auto whole = static_cast<std::int64_t>(d);
  if (whole < range.lowest || whole > range.highest) {
    return std::unexpected(invalid);
  }
  return whole;
}

std::expected<bool, SetupWireError> boolean(const SetupWireParsedValue* value) {
  const bool* truth = value ? value->asBoolean() : nullptr;
  if (truth == nullptr) {
    return std::unexpected(invalid);
  }
  return *truth;
}

std::expected<void, SetupWireError> requireCanonical(std::string_view line,
                                                     const SetupWireObject& image) {
  std::string rebuilt;
  rebuilt.reserve(line.size());
  if (!frameInto(rebuilt, image) || rebuilt != line) {
    return std::unexpected(invalid);
  }
  return {};
}

} // namespace SetupWireCodec

} // namespace tb
