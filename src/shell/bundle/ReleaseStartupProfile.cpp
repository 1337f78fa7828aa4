/*
 * Turns the raw bytes of a startup profile into a ReleaseStartupProfile in fixed stages: size
 * bounds, a strict JSON parse that tracks repeated keys, extraction of each required member by
 * type into a Document, the profile's own value rules, and then each of the four text tables' own
 * make. The first stage that refuses decides the failure, and a table's error is passed through
 * unchanged inside ReleaseProfileFailure. Ports are read and checked as 64-bit values and narrowed
 * to int only after their range is proven.
 */
#include "shell/bundle/ReleaseStartupProfile.h"

#include "helpers/SetupPath.h"
#include "platform/HexDigit.h"
#include "platform/TextRules.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace tb {
namespace {

using Json = nlohmann::json;

// The document as read, before any rule of the profile is applied.
struct Document {
  // Each field holds the member with the same key; all eight are required, so a Document exists
  // only when every one was present with the right type.
  std::string format;
  std::string defaults_sha256;
  CopyValues setup_copy;
  CopyValues recovery_copy;
  CopyValues move_recovery_copy;
  CopyValues move_copy;
  std::string tool_path;
  std::vector<std::int64_t> reserved_ports;
};

// Strict JSON: the reader would skip a byte-order mark, keep the last of two equal keys and take
// a NUL byte for the end of the input, ignoring whatever follows it, so all three are refused
// here; the whole file is the one document, and it must mean one thing to every reader.
std::optional<Json> parseStrict(std::string_view data) {
  if (data.starts_with("\xEF\xBB\xBF") || data.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // A stack with one key set per object that is still open, so the same key in a nested or sibling
  // object is allowed and only a repeat within one object is caught: {"a":{"a":1}} passes,
  // {"a":1,"a":2} does not.
  std::vector<std::set<std::string, std::less<>>> openObjects;
  bool duplicate = false;
  // The callback always returns true, so nothing is dropped from the result; a repeat is only
  // recorded, and the parse is refused after it finishes.
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
    case Json::parse_event_t::object_start:
      openObjects.emplace_back();
      break;
    case Json::parse_event_t::key:
      if (!openObjects.back().insert(parsed.get<std::string>()).second) {
        duplicate = true;
      }
      break;
    case Json::parse_event_t::object_end:
      openObjects.pop_back();
      break;
    default:
      break;
    }
    return true;
  };
  // With exceptions off, malformed input yields a discarded value instead of throwing, and
  // comments count as malformed.
  Json parsed = Json::parse(data.begin(), data.end(), watch, /*allow_exceptions=*/false,
                            /*ignore_comments=*/false);
  if (parsed.is_discarded() || duplicate) {
    return std::nullopt;
  }
  return parsed;
}

// The pointer points into `object` and is valid only while it lives; nullptr means the key is
// absent.
const Json* member(const Json& object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A null, number or other non-string value gives nullopt, which decode reports as `shape`.
std::optional<std::string> text(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  return value->get<std::string>();
}

// One entry that is not a string refuses the whole table; key names are unique here because
// parseStrict refused any repeat.
std::optional<CopyValues> texts(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_object()) {
    return std::nullopt;
  }
  CopyValues values;
  for (const auto& [name, entry] : value->items()) {
    if (!entry.is_string()) {
      return std::nullopt;
    }
    values.emplace(name, entry.get<std::string>());
  }
  return values;
}

// Only numbers written as integers count; a fraction or exponent makes a float, which is refused
// even when it is integral, and so is an integer beyond the signed 64-bit range.
std::optional<std::vector<std::int64_t>> integers(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_array()) {
    return std::nullopt;
  }
  std::vector<std::int64_t> result;
  for (const Json& entry : *value) {
    // The reader stores a non-negative integer as unsigned, so that case is taken first:
    // 9223372036854775808 exceeds the int64 maximum and is refused instead of wrapping to a
    // negative number.
    if (entry.is_number_unsigned()) {
      const auto number = entry.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      result.push_back(static_cast<std::int64_t>(number));
    } else if (entry.is_number_integer()) {
      result.push_back(entry.get<std::int64_t>());
    } else {
      return std::nullopt;
    }
  }
  return result;
}

// A parse failure is `syntax`; a top level that is not an object, or any of the eight members
// missing or mistyped, is `shape`. Members with other keys are never read.
std::expected<Document, ReleaseDocumentError> decode(std::string_view data) {
  std::optional<Json> parsed = parseStrict(data);
  if (!parsed) {
    return std::unexpected(ReleaseDocumentError::syntax);
  }
  if (!parsed->is_object()) {
    return std::unexpected(ReleaseDocumentError::shape);
  }
  const Json& object = *parsed;
  auto format = text(object, "format");
  auto digest = text(object, "defaults_sha256");
  auto setup = texts(object, "setup_copy");
  auto recovery = texts(object, "recovery_copy");
  auto moveRecovery = texts(object, "move_recovery_copy");
  auto move = texts(object, "move_copy");
  auto toolPath = text(object, "tool_path");
  auto ports = integers(object, "reserved_ports");
  if (!format || !digest || !setup || !recovery || !moveRecovery || !move || !toolPath || !ports) {
    return std::unexpected(ReleaseDocumentError::shape);
  }
  return Document{std::move(*format),   std::move(*digest),       std::move(*setup),
                  std::move(*recovery), std::move(*moveRecovery), std::move(*move),
                  std::move(*toolPath), std::move(*ports)};
}

// Exactly 64 characters, each a lowercase hexadecimal digit; an uppercase "A" refuses the digest.
bool validDigest(std::string_view digest) {
  return digest.size() == 64 && std::ranges::all_of(digest, isLowercaseHexDigit);
}

// Between 1 and 64 ports. adjacent_find with greater_equal finds the first pair whose left value
// is not smaller, so [1024, 1024] and [2000, 1500] are refused while [1024, 8080] passes.
bool validPorts(const std::vector<std::int64_t>& ports) {
  if (ports.empty() || ports.size() > 64) {
    return false;
  }
  // Strictly ascending, so no port twice.
  if (std::ranges::adjacent_find(ports, std::greater_equal<>{}) != ports.end()) {
    return false;
  }
  return std::ranges::all_of(ports,
                             [](std::int64_t port) { return port >= 1024 && port <= 65535; });
}

// Every piece between ":" (empty pieces kept) must be an absolute lexical path.
bool validToolPath(std::string_view path) {
  // Length and control characters are checked on the whole text before it is split.
  if (path.empty() || path.size() > 512 || TextRules::containsAsciiControl(path)) {
    return false;
  }
  for (;;) {
    // With no colon left, substr(0, npos) takes the whole rest, which is the last piece;
    // "/usr/bin:/bin" is judged as "/usr/bin" and then "/bin".
    const std::size_t colon = path.find(':');
    if (!SetupPath::isAbsoluteLexical(path.substr(0, colon))) {
      return false;
    }
    if (colon == std::string_view::npos) {
      return true;
    }
    path.remove_prefix(colon + 1);
  }
}

} // namespace

std::expected<ReleaseStartupProfile, ReleaseProfileFailure>
ReleaseStartupProfile::make(std::string_view data) {
  const auto refused = [](auto error) { return std::unexpected(ReleaseProfileFailure(error)); };
  // Empty input and input above maximumBytes (32768) are refused before any parsing.
  if (data.empty() || data.size() > maximumBytes) {
    return refused(ReleaseStartupError::invalid);
  }
  auto document = decode(data);
  if (!document) {
    return refused(document.error());
  }
  // The format must match exactly; it is only checked and is not kept in the profile.
  if (document->format != format || !validDigest(document->defaults_sha256) ||
      !validPorts(document->reserved_ports) || !validToolPath(document->tool_path)) {
    return refused(ReleaseStartupError::invalid);
  }
  // The tables are made in a fixed order (setup, recovery, move recovery, move), and the first one
  // to refuse decides the failure.
  auto setup = SetupCopy::make(std::move(document->setup_copy));
  if (!setup) {
    return refused(setup.error());
  }
  auto recovery = RecoveryCopy::make(std::move(document->recovery_copy));
  if (!recovery) {
    return refused(recovery.error());
  }
  auto moveRecovery = MoveRecoveryCopy::make(std::move(document->move_recovery_copy));
  if (!moveRecovery) {
    return refused(moveRecovery.error());
  }
  auto move = LibraryMoveCopy::make(std::move(document->move_copy));
  if (!move) {
    return refused(move.error());
  }
  // validPorts proved every value lies in 1024..65535, so the cast to int is exact, and since the
  // values are strictly ascending no two collapse into one set entry.
  std::set<int> ports;
  for (std::int64_t port : document->reserved_ports) {
    ports.insert(static_cast<int>(port));
  }
  return ReleaseStartupProfile(std::move(document->defaults_sha256), std::move(*setup),
                               std::move(*recovery), std::move(*moveRecovery), std::move(*move),
                               std::move(document->tool_path), std::move(ports));
}

} // namespace tb
