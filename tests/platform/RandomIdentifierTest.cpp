/*
 * Checks that the compact UUID text is 32 lowercase hex digits with no hyphens, and that fresh
 * request identifiers carry the version-4 and variant bits and do not repeat over 256 draws.
 */
#include "platform/RandomIdentifier.h"
#include "platform/HexDigit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace tb {
namespace {

TEST(RandomIdentifier, CompactTextOfKnownBytes) {
  std::array<std::uint8_t, 16> bytes{0x00, 0x01, 0x9a, 0xbf, 0xc0, 0xd1, 0x4e, 0x2f,
                                     0x80, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xff};
  EXPECT_EQ(compactLowercaseUUID(bytes), "00019abfc0d14e2f8093a4b5c6d7e8ff");
}

TEST(RandomIdentifier, FreshIdentifiersAreVersionFourAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 256; ++i) {
    std::string id = randomRequestIdentifier();
    SCOPED_TRACE(id);
    ASSERT_EQ(id.size(), 32u);
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), isLowercaseHexDigit));
    // The version digit and the variant's top bits.
    EXPECT_EQ(id[12], '4');
    // The variant's top two bits are 10, which leaves exactly 8, 9, a or b for this digit.
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 256u);
}

} // namespace
} // namespace tb
