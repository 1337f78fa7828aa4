/*
 * Checks formatByteCount against a table of byte counts, and checks its decimal separator both
 * when it is passed in and, when it is left out, when it is taken from the LC_NUMERIC locale.
 */
#include "platform/ByteCountFormatter.h"

#include <clocale>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>

namespace tb {
namespace {

TEST(ByteCountFormatter, WritesDecimalUnitsWithTheirDigits) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // Units step by 1000, so 1024 bytes is still 1 KB. KB shows no decimals, MB one and GB upward
  // two, with trailing zeros dropped, and a value that rounds to 1000 moves up a unit.
  const Case cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {999, "999 bytes"},
      {1000, "1 KB"},
      {1024, "1 KB"},
      {1499, "1 KB"},
      {1500, "2 KB"},
      {999'499, "999 KB"},
      {999'500, "1 MB"}, // rounds to 1000 KB, so the next unit
      {1'000'000, "1 MB"},
      {1'049'999, "1 MB"},
      {1'050'000, "1.1 MB"},
      {12'345'678, "12.3 MB"},
      {999'950'000, "1 GB"},
      {1'000'000'000, "1 GB"},
      {1'005'000'000, "1.01 GB"},
      {1'100'000'000, "1.1 GB"},
      {1'234'567'890, "1.23 GB"},
      {5'000'000'000'000, "5 TB"},
      {1'230'000'000'000'000, "1.23 PB"},
      {std::numeric_limits<std::uint64_t>::max(), "18.45 EB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(formatByteCount(c.bytes, "."), c.text);
  }
}

TEST(ByteCountFormatter, UsesTheGivenOrTheLocaleDecimalSeparator) {
  EXPECT_EQ(formatByteCount(1'500'000, ","), "1,5 MB");
  EXPECT_EQ(formatByteCount(1'020'000'000, ","), "1,02 GB");
  // Forcing the C locale makes a dot the expected separator for the one-argument call.
  ASSERT_NE(std::setlocale(LC_NUMERIC, "C"), nullptr);
  EXPECT_EQ(formatByteCount(1'500'000), "1.5 MB");
}

} // namespace
} // namespace tb
