#pragma once

// Integers as the formats of our lines, variables and addresses write them: plain decimal digits
// with a leading "-" when negative, never grouped or localised (the toolkit sets the locale).

#include <charconv>
#include <cstdint>
#include <string>

namespace tb {

inline std::string decimalText(std::int64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  return std::string(digits, result.ptr);
}

} // namespace tb
