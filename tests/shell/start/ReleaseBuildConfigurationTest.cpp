/*
 * Checks the built-in setup texts and port of the release build configuration. The table must hold
 * exactly the keys SetupCopy requires and pass through SetupCopy::make unchanged. Every byte must
 * be below 0x80, so three full stops stand where an ellipsis might be. The unavailability message
 * must embed the support address. Readers on several threads must all get one and the same table
 * object.
 */
#include "shell/start/ReleaseBuildConfiguration.h"
#include "firstrun/SetupCopy.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace tb {
namespace {

TEST(ReleaseBuildConfiguration, BuiltInTextsAreAValidSetupTable) {
  const CopyValues& table = ReleaseBuildConfiguration::setupCopy();
  // The count fixes the table at 35 entries, so an added or dropped text fails here even while
  // every required key is still present.
  EXPECT_EQ(table.size(), 35u);
  for (const auto& key : SetupCopy::keys())
    EXPECT_TRUE(table.contains(key)) << key;
  auto copy = SetupCopy::make(table);
  ASSERT_TRUE(copy.has_value());
  // The round trip shows that make keeps each value byte for byte, with no trimming or rewriting.
  EXPECT_EQ(copy->values(), table);
}

TEST(ReleaseBuildConfiguration, BuiltInTextsArePlainAsciiWithThreeFullStops) {
  for (const auto& [key, text] : ReleaseBuildConfiguration::setupCopy()) {
    SCOPED_TRACE(key);
    // The cast matters because a plain char may be signed, so a non-ASCII byte would read as
    // negative and pass the less-than check.
    for (char byte : text)
      EXPECT_LT(static_cast<unsigned char>(byte), 0x80);
  }
  const CopyValues& table = ReleaseBuildConfiguration::setupCopy();
  EXPECT_EQ(table.at("move_library"), "Move Library...");
  EXPECT_EQ(table.at("checking"), "Checking location...");
  EXPECT_EQ(table.at("title"), "Harrowmint");
}

TEST(ReleaseBuildConfiguration, UnavailableTextNamesTheSupportAddress) {
  std::string_view address = ReleaseBuildConfiguration::supportAddress();
  EXPECT_TRUE(address.starts_with("https://"));
  EXPECT_EQ(ReleaseBuildConfiguration::setupCopy().at("application_unavailable"),
            "Harrowmint could not continue. Close this window and contact support at " +
                std::string(address) +
                ". Python is included with Tallowbrook; you do not need to install it. Leave "
                "your library files in place.");
}

TEST(ReleaseBuildConfiguration, PortIsTheServersFixedPort) {
  EXPECT_EQ(ReleaseBuildConfiguration::port, 5059);
}

TEST(ReleaseBuildConfiguration, EveryReaderGetsTheSameTable) {
  std::vector<const CopyValues*> seen(8, nullptr);
  std::vector<std::thread> readers;
  for (auto& slot : seen)
    readers.emplace_back([&slot] { slot = &ReleaseBuildConfiguration::setupCopy(); });
  for (auto& reader : readers)
    reader.join();
  // This compares addresses, not contents: every call must hand out a reference to the same single
  // table.
  for (const CopyValues* table : seen)
    EXPECT_EQ(table, &ReleaseBuildConfiguration::setupCopy());
}

} // namespace
} // namespace tb
