/*
 * Builds reply lines for tests that stand in for the move helper. Every public builder goes
 * through detail::line. That function fills version, event, request and plan, sets the other eight
 * keys to null, overwrites the ones the event supplies, and frames the object with the wire codec.
 * Preview holds default values that a test can change one field at a time.
 */
#pragma once

// Canonical reply lines of the library move helper, for tests that play the helper. Each line
// has all twelve keys, null where its event uses none, and ends in its line feed.

#include "helpers/SetupWireCodec.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tb::LibraryMoveLines {

namespace detail {
// An absent request or plan becomes a JSON null rather than an empty string.
inline SetupWireValue textOrNull(const std::optional<std::string>& text) {
  return text ? SetupWireValue::string(*text) : SetupWireValue::null();
}

inline std::string line(std::string_view event, const std::optional<std::string>& request,
                        const std::optional<std::string>& plan, SetupWireObject fields = {}) {
  SetupWireObject object{{"version", SetupWireValue::integer(1)},
                         {"event", SetupWireValue::string(std::string(event))},
                         {"request", textOrNull(request)},
                         {"plan", textOrNull(plan)}};
  // With the four keys above, these eight make the twelve keys every line carries.
  for (const char* key :
       {"source", "destination", "bytes", "files", "resume", "can_copy", "percent", "error"})
    object.emplace(key, SetupWireValue::null());
  // operator[] replaces the null placeholder, so each field passed here wins over the default.
  for (auto& [key, value] : fields)
    object[key] = std::move(value);
  auto framed = SetupWireCodec::frame(object);
  // Throwing makes a test that builds an unframable line fail at once instead of sending nothing.
  if (!framed)
    throw std::invalid_argument("a reply line that cannot be framed");
  return *framed;
}
} // namespace detail

inline std::string ready() {
  return detail::line("ready", std::nullopt, std::nullopt);
}

struct Preview {
  std::string source = "/srv/current/Library";
  std::string destination = {};
  std::int64_t bytes = 1'048'576;
  std::int64_t files = 42;
  bool resume = false;
  bool canCopy = true;
};

inline std::string preview(const std::string& request, const std::string& plan,
                           const Preview& preview) {
  // Every preview field is written, so percent and error are the only nulls in a preview line.
  return detail::line("preview", request, plan,
                      {{"source", SetupWireValue::string(preview.source)},
                       {"destination", SetupWireValue::string(preview.destination)},
                       {"bytes", SetupWireValue::integer(preview.bytes)},
                       {"files", SetupWireValue::integer(preview.files)},
                       {"resume", SetupWireValue::boolean(preview.resume)},
                       {"can_copy", SetupWireValue::boolean(preview.canCopy)}});
}

// "verifying", "opening", "completed" or "cancelled".
inline std::string event(std::string_view name, const std::string& request,
                         const std::string& plan) {
  return detail::line(name, request, plan);
}

inline std::string copying(const std::string& request, const std::string& plan,
                           std::int64_t percent) {
  // Only percent is set; bytes, files and the other event keys stay null in a copying line.
  return detail::line("copying", request, plan, {{"percent", SetupWireValue::integer(percent)}});
}

inline std::string attention(std::string_view error, const std::optional<std::string>& request,
                             const std::optional<std::string>& plan = std::nullopt) {
  // request may be null for an attention line that answers no request, and plan defaults to null.
  return detail::line("attention", request, plan,
                      {{"error", SetupWireValue::string(std::string(error))}});
}

} // namespace tb::LibraryMoveLines
