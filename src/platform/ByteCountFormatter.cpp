#include "platform/ByteCountFormatter.h"

#include <array>
#include <clocale>

namespace tb {
namespace {

struct Unit {
  const char* name;
  int fractionDigits;
};

constexpr std::array<Unit, 7> units{
    {{"bytes", 0}, {"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}, {"EB", 2}}};

} // namespace

std::string formatByteCount(std::uint64_t bytes, std::string_view decimalSeparator) {
  if (bytes == 1)
    return "1 byte";
  if (bytes < 1000)
    return std::to_string(bytes) + " bytes";

  // Work in integers scaled to the unit's digits so that rounding is exact and a value that
  // rounds to 1000 of one unit is written as 1 of the next.
  std::size_t unit = 1;
  std::uint64_t divisor = 1000;
  while (unit + 1 < units.size() && bytes / divisor >= 1000) {
    ++unit;
    divisor *= 1000;
  }
  for (;;) {
    std::uint64_t scale = 1;
    for (int digit = 0; digit < units[unit].fractionDigits; ++digit)
      scale *= 10;
    // round(bytes * scale / divisor), half up; divisor is a multiple of scale, so this stays
    // within 64 bits.
    std::uint64_t step = divisor / scale;
    std::uint64_t rounded = (bytes / divisor) * scale + ((bytes % divisor) + step / 2) / step;
    if (rounded >= 1000 * scale && unit + 1 < units.size()) {
      ++unit;
      divisor *= 1000;
      continue;
    }
    std::string text = std::to_string(rounded / scale);
    std::uint64_t fraction = rounded % scale;
    int digits = units[unit].fractionDigits;
    while (digits > 0 && fraction % 10 == 0 && fraction != 0) {
      fraction /= 10;
      --digits;
    }
    if (fraction != 0) {
      std::string fractionText = std::to_string(fraction);
      text += decimalSeparator;
      text += std::string(static_cast<std::size_t>(digits) - fractionText.size(), '0');
      text += fractionText;
    }
    return text + " " + units[unit].name;
  }
}

std::string formatByteCount(std::uint64_t bytes) {
  const std::lconv* conventions = std::localeconv();
  std::string_view separator = conventions != nullptr && conventions->decimal_point != nullptr &&
                                       conventions->decimal_point[0] != '\0'
                                   ? conventions->decimal_point
                                   : ".";
  return formatByteCount(bytes, separator);
}

} // namespace tb
