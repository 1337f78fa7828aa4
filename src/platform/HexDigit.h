#pragma once

// Hexadecimal digits as the URL and wire formats read and write them: ASCII only.

namespace tb {

// The value of a digit of either letter case, or -1 for any other byte.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// The only digits a canonical identifier or digest may hold.
constexpr bool isLowercaseHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

} // namespace tb
