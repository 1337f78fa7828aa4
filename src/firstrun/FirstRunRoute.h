#pragma once

// The routing helper's answer: which way a start goes.

#include <array>
#include <optional>
#include <string_view>

namespace tb {

enum class FirstRunRoute { setup, recovery, application, busy, attention, moveRecovery };

namespace FirstRunRoutes {

// Every route in declaration order, which is also the order a received line is compared in.
inline constexpr std::array<FirstRunRoute, 6> allCases{
    FirstRunRoute::setup, FirstRunRoute::recovery,  FirstRunRoute::application,
    FirstRunRoute::busy,  FirstRunRoute::attention, FirstRunRoute::moveRecovery,
};

// The word the routing helper writes for a route.
constexpr std::string_view rawValue(FirstRunRoute route) {
  switch (route) {
  case FirstRunRoute::setup:
    return "setup";
  case FirstRunRoute::recovery:
    return "recovery";
  case FirstRunRoute::application:
    return "application";
  case FirstRunRoute::busy:
    return "busy";
  case FirstRunRoute::attention:
    return "attention";
  case FirstRunRoute::moveRecovery:
    return "move_recovery";
  }
  return {};
}

// Exactly the six words; no route for any other text, whatever its letter case.
constexpr std::optional<FirstRunRoute> fromRaw(std::string_view word) {
  for (FirstRunRoute route : allCases) {
    if (rawValue(route) == word)
      return route;
  }
  return std::nullopt;
}

} // namespace FirstRunRoutes
} // namespace tb
