#pragma once

// The canonical JSON-line codec shared by every helper protocol. Each line carries one JSON object
// with its keys in ascending order, no whitespace, pure-ASCII strings, and one line feed at the
// end. There is exactly one way to write any content, and a received line is accepted only when it
// is byte for byte the canonical form of what was read from it, so writer and reader agree on
// bytes, not merely on meaning. Every operation is pure and may run on any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tb {

// Every failure of the codec and of every protocol reader built on it; nothing says which check
// failed.
enum class SetupWireError { invalid };

namespace SetupWireLimits {
// The highest request number a helper session may use.
inline constexpr std::int64_t maxRequests = 64;
// The longest line, its line feed included.
inline constexpr std::size_t maxFrameBytes = 16384;
// The largest chunk of output read or handed to a reply framer at once.
inline constexpr std::size_t maxReadBytes = 4096;
} // namespace SetupWireLimits

class SetupWireValue;

// Keys are compared as unsigned bytes; for UTF-8 keys that is ascending Unicode scalar order,
// which is the canonical key order.
using SetupWireObject = std::map<std::string, SetupWireValue, std::less<>>;

// What the writer accepts. There is no array and no floating-point case: nothing the shell writes
// holds either.
class SetupWireValue {
public:
  enum class Kind { string, integer, boolean, object, null };

  SetupWireValue() = default;

  // Strings are UTF-8.
  static SetupWireValue string(std::string text) {
    return SetupWireValue(std::in_place, std::move(text));
  }
  static SetupWireValue integer(std::int64_t number) {
    return SetupWireValue(std::in_place, number);
  }
  static SetupWireValue boolean(bool truth) { return SetupWireValue(std::in_place, truth); }
  static SetupWireValue object(SetupWireObject members) {
    return SetupWireValue(std::in_place, std::move(members));
  }
  static SetupWireValue null() { return SetupWireValue(); }
  // The text, or null when there is none.
  static SetupWireValue stringOrNull(const std::optional<std::string>& text) {
    return text ? string(*text) : null();
  }

  Kind kind() const { return static_cast<Kind>(storage_.index()); }
  const std::string* asString() const { return std::get_if<std::string>(&storage_); }
  const std::int64_t* asInteger() const { return std::get_if<std::int64_t>(&storage_); }
  const bool* asBoolean() const { return std::get_if<bool>(&storage_); }
  const SetupWireObject* asObject() const { return std::get_if<SetupWireObject>(&storage_); }

  // The canonical text; pure ASCII, never fails. A string or key that is not valid UTF-8 has no
  // canonical form: each ill-formed sequence (maximal subpart) is written as \ufffd, and
  // SetupWireCodec::frame refuses such a value, so it never reaches a helper.
  std::string json() const;

  friend bool operator==(const SetupWireValue&, const SetupWireValue&) = default;

private:
  template <class T>
  SetupWireValue(std::in_place_t, T&& value)
      : storage_(std::in_place_type<std::decay_t<T>>, std::forward<T>(value)) {}

  // Alternatives in the order of Kind.
  std::variant<std::string, std::int64_t, bool, SetupWireObject, std::monostate> storage_{
      std::monostate{}};
};

// What the JSON reader yields for a received line, before validation. A boolean is a kind of its
// own, never a number, and null is a value of its own, distinct from a missing key.
class SetupWireParsedValue {
public:
  enum class Kind { object, array, string, number, boolean, null };

  struct Number {
    double value = 0;
    // The exact value of an integer literal (no fraction, no exponent) that fits in 64 bits.
    std::optional<std::int64_t> exact;
    friend bool operator==(const Number&, const Number&) = default;
  };
  // Members keep the order of the line; keys are unique (the reader refuses a repeated key).
  using Member = std::pair<std::string, SetupWireParsedValue>;
  using Members = std::vector<Member>;
  using Elements = std::vector<SetupWireParsedValue>;

  SetupWireParsedValue() = default;

  static SetupWireParsedValue object(Members members) {
    return SetupWireParsedValue(std::in_place, std::move(members));
  }
  static SetupWireParsedValue array(Elements elements) {
    return SetupWireParsedValue(std::in_place, std::move(elements));
  }
  static SetupWireParsedValue string(std::string text) {
    return SetupWireParsedValue(std::in_place, std::move(text));
  }
  static SetupWireParsedValue number(Number number) {
    return SetupWireParsedValue(std::in_place, number);
  }
  static SetupWireParsedValue boolean(bool truth) {
    return SetupWireParsedValue(std::in_place, truth);
  }
  static SetupWireParsedValue null() { return SetupWireParsedValue(); }

  Kind kind() const { return static_cast<Kind>(storage_.index()); }
  const Members* asObject() const { return std::get_if<Members>(&storage_); }
  const Elements* asArray() const { return std::get_if<Elements>(&storage_); }
  const std::string* asString() const { return std::get_if<std::string>(&storage_); }
  const Number* asNumber() const { return std::get_if<Number>(&storage_); }
  const bool* asBoolean() const { return std::get_if<bool>(&storage_); }
  bool isNull() const { return kind() == Kind::null; }

  // The member's value, or nullptr when this is no object or holds no such key.
  const SetupWireParsedValue* member(std::string_view key) const;

  friend bool operator==(const SetupWireParsedValue&, const SetupWireParsedValue&) = default;

private:
  template <class T>
  SetupWireParsedValue(std::in_place_t, T&& value)
      : storage_(std::in_place_type<std::decay_t<T>>, std::forward<T>(value)) {}

  // Alternatives in the order of Kind.
  std::variant<Members, Elements, std::string, Number, bool, std::monostate> storage_{
      std::monostate{}};
};

// The members of an object whose key set SetupWireCodec::object has checked. A view: valid while
// the parsed value it came from lives. Looking up a key the object does not hold gives nullptr,
// which every validator refuses as a missing key.
class SetupWireFields {
public:
  SetupWireFields() = default;
  explicit SetupWireFields(const SetupWireParsedValue::Members& members) : members_(&members) {}

  const SetupWireParsedValue* operator[](std::string_view key) const;
  std::size_t size() const { return members_ ? members_->size() : 0; }

private:
  const SetupWireParsedValue::Members* members_ = nullptr;
};

// A closed range of integers, both bounds included.
struct SetupWireIntegerRange {
  std::int64_t lowest;
  std::int64_t highest;
};

// What a protocol reader's validation yields: the canonical image of the line, rebuilt only from
// validated values (absent optional fields as null), and the record it decoded.
template <class R> struct SetupWireRebuilt {
  using Record = R;
  SetupWireObject image;
  Record record;
};

// Collects the first failure of a series of validations, so a reader can validate field after
// field and test once. After a failure the collected values are empty (T{}), so code between
// validations must cope with empty values (use std::string_view, not a throwing substr).
class SetupWireCheck {
public:
  template <class T> T operator()(std::expected<T, SetupWireError> result) {
    if (result) {
      return std::move(*result);
    }
    failed_ = true;
    return T{};
  }
  void operator()(const std::expected<void, SetupWireError>& result) {
    if (!result) {
      failed_ = true;
    }
  }
  void require(bool condition) {
    if (!condition) {
      failed_ = true;
    }
  }
  bool passed() const { return !failed_; }

  // The value when every check passed, else the failure.
  template <class T> std::expected<std::decay_t<T>, SetupWireError> result(T&& value) const {
    if (failed_) {
      return std::unexpected(SetupWireError::invalid);
    }
    return std::forward<T>(value);
  }

private:
  bool failed_ = false;
};

// The codec's operations. A namespace rather than a class, so each protocol adds its own encoder
// and decoder next to these in its own source unit.
namespace SetupWireCodec {

// The canonical line of the object: its json() and one line feed. Fails when the line would be
// longer than SetupWireLimits::maxFrameBytes, or when a key or string is not valid UTF-8.
std::expected<std::string, SetupWireError> frame(const SetupWireObject& map);

// The raw-byte rules of a received line (line feed included), before any JSON reading: 1 to 16384
// bytes ending in its only line feed, all below 0x80, no square bracket outside a string, braces
// at most two deep and balanced, no string or escape left open.
std::expected<void, SetupWireError> preflight(std::string_view line);

// The JSON reader: exactly one RFC 8259 text with optional whitespace around it (a line's final
// line feed included). Repeated keys, lone surrogates, numbers beyond the range of a double and
// nesting deeper than 64 levels are refused.
std::expected<SetupWireParsedValue, SetupWireError> parse(std::string_view text);

std::expected<void, SetupWireError> require(bool condition);

// Validators. A nullptr value is a missing key; a JSON null, a missing key or a value of another
// kind fails every one of them.
//
// A JSON object whose key set equals `keys` exactly (the list must not repeat a key).
std::expected<SetupWireFields, SetupWireError> object(const SetupWireParsedValue* value,
                                                      std::span<const std::string_view> keys);
std::expected<SetupWireFields, SetupWireError> object(const SetupWireParsedValue* value,
                                                      std::initializer_list<std::string_view> keys);
// A non-empty string of at most `limit` UTF-8 bytes without U+0000..U+001F and U+007F. U+0080 to
// U+009F pass; the path rule refuses them.
std::expected<std::string, SetupWireError> text(const SetupWireParsedValue* value,
                                                std::size_t limit);
// The same rule for text the shell is about to write; it must also be valid UTF-8.
std::expected<std::string, SetupWireError> text(std::string_view value, std::size_t limit);
// Exactly `count` bytes of 0-9 and a-f.
std::expected<std::string, SetupWireError> hex(const SetupWireParsedValue* value,
                                               std::size_t count);
std::expected<std::string, SetupWireError> hex(std::string_view value, std::size_t count);
// A finite, whole number inside the range; a boolean is refused. 1.0 and 1e0 pass here and are
// refused by the canonical comparison.
std::expected<std::int64_t, SetupWireError> integer(const SetupWireParsedValue* value,
                                                    SetupWireIntegerRange range);
// JSON true or false only.
std::expected<bool, SetupWireError> boolean(const SetupWireParsedValue* value);

// An optional field: JSON null is absent; any other value must pass `validate`. The key itself
// must be present.
template <class Validate>
auto optional(const SetupWireParsedValue* value, Validate&& validate)
    -> std::expected<std::optional<typename std::invoke_result_t<
                         Validate&, const SetupWireParsedValue*>::value_type>,
                     SetupWireError> {
  using Result = typename std::invoke_result_t<Validate&, const SetupWireParsedValue*>::value_type;
  if (value == nullptr) {
    return std::unexpected(SetupWireError::invalid);
  }
  if (value->isNull()) {
    return std::optional<Result>();
  }
  auto result = validate(value);
  if (!result) {
    return std::unexpected(result.error());
  }
  return std::optional<Result>(std::move(*result));
}

// The received line must equal the frame of the rebuilt image byte for byte.
std::expected<void, SetupWireError> requireCanonical(std::string_view line,
                                                     const SetupWireObject& image);

// The canonical read that every protocol reader follows: preflight, parse, check the top-level key
// set, let `build` validate the fields and rebuild the image with the record, frame the image and
// compare it with the received line. `build` takes const SetupWireFields& and returns
// std::expected<SetupWireRebuilt<Record>, SetupWireError>; only a line that survives every step
// yields its record.
template <class Build>
auto read(std::string_view line, std::span<const std::string_view> keys, Build&& build)
    -> std::expected<
        typename std::invoke_result_t<Build&, const SetupWireFields&>::value_type::Record,
        SetupWireError> {
  if (!preflight(line)) {
    return std::unexpected(SetupWireError::invalid);
  }
  auto parsed = parse(line);
  if (!parsed) {
    return std::unexpected(SetupWireError::invalid);
  }
  auto fields = object(&*parsed, keys);
  if (!fields) {
    return std::unexpected(SetupWireError::invalid);
  }
  auto rebuilt = build(std::as_const(*fields));
  if (!rebuilt || !requireCanonical(line, rebuilt->image)) {
    return std::unexpected(SetupWireError::invalid);
  }
  return std::move(rebuilt->record);
}

template <class Build>
auto read(std::string_view line, std::initializer_list<std::string_view> keys, Build&& build) {
  return read(line, std::span<const std::string_view>(keys.begin(), keys.size()),
              std::forward<Build>(build));
}

} // namespace SetupWireCodec

} // namespace tb
