/*
 * Checks that hex digit parsing maps 0-9 and a-f in either case to 0-15 and every other byte to
 * -1, while only digits and lowercase letters pass the lowercase test.
 */
#include "platform/HexDigit.h"

#include <gtest/gtest.h>

namespace tb {
namespace {

TEST(HexDigit, ValuesOfBothLetterCasesAndNothingElse) {
  struct Case {
    char c;
    int value;
    bool lowercaseDigit;
  } const cases[] = {
      {'0', 0, true},   {'9', 9, true},   {'a', 10, true},  {'f', 15, true},   {'A', 10, false},
      {'F', 15, false}, {'g', -1, false}, {'G', -1, false}, {'/', -1, false},  {':', -1, false},
      {'@', -1, false}, {'`', -1, false}, {' ', -1, false}, {'\0', -1, false}, {'\xC3', -1, false},
  };
  for (const Case& c : cases) {
    // Casting through unsigned char prints a high byte as a value from 0 to 255 instead of a
    // negative number.
    SCOPED_TRACE(testing::Message()
                 << "byte " << static_cast<int>(static_cast<unsigned char>(c.c)));
    EXPECT_EQ(hexDigitValue(c.c), c.value);
    EXPECT_EQ(isLowercaseHexDigit(c.c), c.lowercaseDigit);
  }
}

} // namespace
} // namespace tb
