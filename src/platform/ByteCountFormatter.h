#pragma once

// Byte counts as people read them in a file size: decimal units (1000 bytes to the kilobyte),
// "bytes" below a kilobyte, no decimals for kilobytes, one for megabytes and two from gigabytes
// on, trailing zeros dropped, and a value that rounds up to 1000 moved to the next unit.

#include <cstdint>
#include <string>
#include <string_view>

namespace tb {

// Uses the decimal separator of the process's current numeric locale.
std::string formatByteCount(std::uint64_t bytes);
std::string formatByteCount(std::uint64_t bytes, std::string_view decimalSeparator);

} // namespace tb
