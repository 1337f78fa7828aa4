// Every case changes one thing of one valid document; the refusal must come from the rule that
// case is about, which the error kind shows (the profile's own rules, the reader, or a table).
#include "shell/bundle/ReleaseStartupProfile.h"
#include "support/StartupProfileFixture.h"

#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace tb {
namespace {

using Json = nlohmann::json;

// Short names for the three refusal kinds: the profile's own rules, and the reader's syntax and
// shape errors.
constexpr auto invalid = ReleaseStartupError::invalid;
constexpr auto syntax = ReleaseDocumentError::syntax;
constexpr auto shape = ReleaseDocumentError::shape;

struct Case {
  std::string name;
  std::function<std::string()> data;
  // None when the document must be accepted.
  std::optional<ReleaseProfileFailure> refusal;
};

std::string valid() {
  return StartupProfileFixture::text(StartupProfileFixture::document());
}

// Each call builds a fresh fixture document, so one case's edit never reaches another. The text is
// made only when check asks for it.
std::function<std::string()> edited(std::function<void(Json&)> edit) {
  return [edit] {
    Json document = StartupProfileFixture::document();
    edit(document);
    return StartupProfileFixture::text(document);
  };
}

// Sets a top-level key, or adds it when absent. Used both to change a value and to insert an extra
// key.
std::function<std::string()> with(std::string key, Json value) {
  return edited([key, value](Json& document) { document[key] = value; });
}

// Returns the bytes unchanged, embedded NULs included, because std::string keeps its length.
std::function<std::string()> raw(std::string text) {
  return [text] { return text; };
}

// The valid document padded with spaces (which JSON ignores) to exactly `size` bytes.
std::function<std::string()> paddedTo(std::size_t size) {
  // The spaces go after the closing brace, where JSON allows whitespace, so only the byte count
  // changes.
  return [size] {
    std::string text = valid();
    text.resize(size, ' ');
    return text;
  };
}

// A refusal case stops at the first unexpected success, because made.error() may not be read from
// a value.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = ReleaseStartupProfile::make(c.data());
    if (!c.refusal) {
      EXPECT_TRUE(made.has_value());
    } else {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error(), *c.refusal);
    }
  }
}

std::string repeated(std::string_view unit, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i)
    text += unit;
  return text;
}

TEST(ReleaseStartupProfile, SizeIsCheckedBeforeReading) {
  // The limit is inclusive at 32768 bytes. 32769 bytes of garbage are refused as invalid, not as
  // syntax, so size is checked before the reader runs. An empty input is refused the same way.
  check({
      {"empty", raw(""), invalid},
      {"one byte over the limit, though valid JSON", paddedTo(32769), invalid},
      {"exactly at the limit", paddedTo(32768), std::nullopt},
      {"garbage of 32769 bytes is refused for its size, not its syntax",
       raw(std::string(32769, 'x')), invalid},
  });
}

TEST(ReleaseStartupProfile, ReaderIsStrict) {
  const std::string text = valid();
  check({
      {"not JSON", raw("format: tallowbrook"), syntax},
      {"truncated", raw(text.substr(0, text.size() / 2)), syntax},
      {"trailing value", raw(text + "{}"), syntax},
      {"comment", raw("/* profile */" + text), syntax},
      {"byte-order mark", raw("\xEF\xBB\xBF" + text), syntax},
      {"ill-formed UTF-8 inside a text", raw([&] {
         std::string broken = text;
         // Replaces the 8 bytes of the quoted text, quotes included, with a same-length text
         // holding an ill-formed sequence.
         broken.replace(broken.find("\"Cancel\""), 8, "\"Canc\xC3\x28l\"");
         return broken;
       }()),
       syntax},
      {"a key twice at the top",
       raw("{\"format\": \"tallowbrook-startup-profile-v2\"," + text.substr(1)), syntax},
      {"a key twice inside a table, with equal texts", raw([&] {
         std::string doubled = text;
         const std::string key = "\"cancel\": \"Cancel\",";
         // Inserts a second copy of the member in front of the first. Equal values still count as
         // a duplicate.
         doubled.insert(doubled.find(key), key);
         return doubled;
       }()),
       syntax},
      // The reader would take a NUL for the end of the input; the whole file is the document.
      {"a NUL after the document", raw(text + std::string(1, '\0')), syntax},
      {"a second document after a NUL", raw(text + std::string(1, '\0') + text), syntax},
      {"bytes that are not UTF-8 after a NUL", raw(text + std::string(1, '\0') + "\xFF\xFE"),
       syntax},
      {"a NUL between two members", raw([&] {
         std::string split = text;
         // The NUL goes right after the first comma, inside the object.
         split.insert(split.find(",") + 1, 1, '\0');
         return split;
       }()),
       syntax},
      {"top level is an array", raw("[" + text + "]"), shape},
      {"top level is a string", raw("\"tallowbrook-startup-profile-v1\""), shape},
  });
}

TEST(ReleaseStartupProfile, DeeplyNestedExtraValueIsReadWithinTheLimit) {
  // An ignored key may hold any value; nesting as deep as the size limit allows must neither
  // crash the reader nor change the answer.
  Json document = StartupProfileFixture::document();
  document["comment"] = 0;
  std::string text = document.dump();
  const std::size_t room = (ReleaseStartupProfile::maximumBytes - text.size()) / 2;
  const std::string nested = repeated("[", room) + repeated("]", room);
  // "\"comment\":0" puts the 0 at offset 10, and that single byte becomes the nesting. Each level
  // costs 2 bytes, so a 1000-byte text against a 32768-byte limit gives room = 15884 and a final
  // size of 1000 - 1 + 31768 = 32767.
  text.replace(text.find("\"comment\":0") + 10, 1, nested);
  ASSERT_LE(text.size(), ReleaseStartupProfile::maximumBytes);
  check({{"nested arrays under an extra key", raw(text), std::nullopt}});
}

TEST(ReleaseStartupProfile, EveryKeyIsRequiredWithItsType) {
  std::vector<Case> cases;
  // A missing key and a null key are both shape errors, for each of the eight required keys.
  for (const char* key : {"format", "defaults_sha256", "setup_copy", "recovery_copy",
                          "move_recovery_copy", "move_copy", "tool_path", "reserved_ports"}) {
    cases.push_back(
        {std::string(key) + " missing", edited([key](Json& d) { d.erase(key); }), shape});
    cases.push_back({std::string(key) + " null", with(key, nullptr), shape});
  }
  // A copy of a valid table, so each broken variant differs from it in the title alone.
  const Json table = StartupProfileFixture::document()["recovery_copy"];
  Json nonText = table;
  nonText["title"] = 1;
  cases.insert(
      cases.end(),
      {
          {"format as a number", with("format", 1), shape},
          {"digest as an array", with("defaults_sha256", Json::array()), shape},
          {"a table as an array", with("recovery_copy", Json::array({"title"})), shape},
          {"a table with a number for a text", with("recovery_copy", nonText), shape},
          {"a table with null for a text",
           with("recovery_copy",
                [&] {
                  Json nulled = table;
                  nulled["title"] = nullptr;
                  return nulled;
                }()),
           shape},
          {"tool path as an array", with("tool_path", Json::array({"/usr/bin"})), shape},
          {"ports as an object", with("reserved_ports", Json::object({{"a", 5000}})), shape},
          {"a port as a string", with("reserved_ports", Json::array({"5000"})), shape},
          {"a port with a fraction", raw([] {
             std::string text = valid();
             // 8080 is the fixture's port. Editing the text rather than the JSON keeps notations
             // such as 8080.0 and 8.08e3, which a dump would rewrite.
             text.replace(text.find("8080"), 4, "8080.5");
             return text;
           }()),
           shape},
          {"an integral port written with a fraction", raw([] {
             std::string text = valid();
             text.replace(text.find("8080"), 4, "8080.0");
             return text;
           }()),
           shape},
          {"an integral port written with an exponent", raw([] {
             std::string text = valid();
             text.replace(text.find("8080"), 4, "8.08e3");
             return text;
           }()),
           shape},
          {"a port as a boolean", with("reserved_ports", Json::array({true})), shape},
          {"a port beyond 64 bits", raw([] {
             std::string text = valid();
             text.replace(text.find("8080"), 4, "18446744073709551616");
             return text;
           }()),
           shape},
          {"a port beyond the signed range",
           with("reserved_ports", Json::array({9223372036854775808ull})), shape},
          {"an extra key is ignored", with("comment", Json::object({{"any", nullptr}})),
           std::nullopt},
          {"a reader error comes before the profile's own rules", edited([](Json& d) {
             d["format"] = "tallowbrook-startup-profile-v2";
             d.erase("reserved_ports");
           }),
           shape},
      });
  check(cases);
}

TEST(ReleaseStartupProfile, FormatAndDigest) {
  const std::string digest(StartupProfileFixture::defaultsSHA256);
  // The format must match exactly. The digest must be exactly 64 lowercase hexadecimal digits, so
  // even 63 digits plus a newline, which is 64 bytes, is refused.
  check({
      {"another version", with("format", "tallowbrook-startup-profile-v2"), invalid},
      {"other letter case", with("format", "Tallowbrook-Startup-Profile-v1"), invalid},
      {"trailing space", with("format", "tallowbrook-startup-profile-v1 "), invalid},
      {"uppercase digest", with("defaults_sha256", "ABCDEF" + digest.substr(6)), invalid},
      {"63 digits", with("defaults_sha256", digest.substr(1)), invalid},
      {"65 digits", with("defaults_sha256", digest + "0"), invalid},
      {"trailing newline", with("defaults_sha256", digest.substr(1) + "\n"), invalid},
      {"a non-digit", with("defaults_sha256", "g" + digest.substr(1)), invalid},
  });
}

TEST(ReleaseStartupProfile, ReservedPorts) {
  Json sixtyFour = Json::array();
  // Ports 5000 through 5063 make 64 entries, the most accepted; one more is refused.
  for (int port = 5000; port < 5064; ++port)
    sixtyFour.push_back(port);
  Json sixtyFive = sixtyFour;
  sixtyFive.push_back(6000);
  check({
      {"none", with("reserved_ports", Json::array()), invalid},
      {"64 ascending", with("reserved_ports", sixtyFour), std::nullopt},
      {"65", with("reserved_ports", sixtyFive), invalid},
      {"the same port twice", with("reserved_ports", {5059, 5059}), invalid},
      {"descending", with("reserved_ports", {6000, 5000}), invalid},
      {"lowest", with("reserved_ports", {1024}), std::nullopt},
      {"highest", with("reserved_ports", {65535}), std::nullopt},
      {"below the range", with("reserved_ports", {1023}), invalid},
      {"above the range", with("reserved_ports", {65536}), invalid},
      {"negative", with("reserved_ports", {-1, 5000}), invalid},
  });
}

TEST(ReleaseStartupProfile, ToolPath) {
  // Valid pieces of 512 bytes: "/" followed by names, joined by ":".
  std::string longest = "/" + std::string(255, 'a') + ":/" + std::string(254, 'b');
  ASSERT_EQ(longest.size(), 512u);
  check({
      {"two pieces", with("tool_path", "/usr/bin:/bin"), std::nullopt},
      {"the root alone", with("tool_path", "/"), std::nullopt},
      {"512 bytes", with("tool_path", longest), std::nullopt},
      {"513 bytes", with("tool_path", longest + "c"), invalid},
      {"empty", with("tool_path", ""), invalid},
      {"leading colon", with("tool_path", ":/usr/bin"), invalid},
      {"trailing colon", with("tool_path", "/usr/bin:"), invalid},
      {"doubled colon", with("tool_path", "/usr/bin::/bin"), invalid},
      {"relative piece", with("tool_path", "usr/bin"), invalid},
      {"trailing slash", with("tool_path", "/usr/bin/"), invalid},
      {"doubled slash", with("tool_path", "/usr//bin"), invalid},
      {"dot component", with("tool_path", "/usr/./bin"), invalid},
      {"dot-dot component", with("tool_path", "/usr/bin/.."), invalid},
      {"tab", with("tool_path", "/usr/bin\t"), invalid},
      {"delete", with("tool_path", "/usr/bin\x7F"), invalid},
      {"a format character is not an ASCII control", with("tool_path", "/usr/b\u200Bin"),
       std::nullopt},
  });
}

TEST(ReleaseStartupProfile, EachTextTableRefusesWithItsOwnError) {
  struct Table {
    const char* key;
    ReleaseProfileFailure error;
  } const tables[] = {
      {"setup_copy", SetupFailure::location},
      {"recovery_copy", RecoveryFailure::attention},
      {"move_recovery_copy", RecoveryFailure::attention},
      {"move_copy", SetupWireError::invalid},
  };
  std::vector<Case> cases;
  for (const Table& table : tables) {
    const std::string key = table.key;
    // Sets the table's "close" text to the given value, leaving every other entry valid.
    auto text = [key](std::string value) {
      return edited([key, value](Json& d) { d[key]["close"] = value; });
    };
    cases.insert(cases.end(),
                 {
                     {key + ": a key missing", edited([key](Json& d) { d[key].erase("close"); }),
                      table.error},
                     {key + ": a key extra", edited([key](Json& d) { d[key]["note"] = "Note"; }),
                      table.error},
                     {key + ": an empty text", text(""), table.error},
                     {key + ": 513 bytes", text(repeated("\xC3\xA9", 256) + "a"), table.error},
                     {key + ": 512 bytes", text(repeated("\xC3\xA9", 256)), std::nullopt},
                     {key + ": a format character", text("Clo\u200Bse"), table.error},
                     {key + ": a line break", text("Clo\nse"), table.error},
                 });
  }
  // Both setup_copy and move_copy are broken, and the setup error is the one reported, so
  // setup_copy is built first.
  cases.push_back({"the tables are built in order: setup before move", edited([](Json& d) {
                     d["move_copy"].erase("close");
                     d["setup_copy"].erase("close");
                   }),
                   SetupFailure::location});
  // An empty tool_path (invalid) outranks a broken setup table.
  cases.push_back({"the profile's own rules come before the tables", edited([](Json& d) {
                     d["setup_copy"].erase("close");
                     d["tool_path"] = "";
                   }),
                   invalid});
  check(cases);
}

TEST(ReleaseStartupProfile, SetupTextsThatDifferFromTheBuiltInOnesAreStillAValidProfile) {
  // The comparison with the built-in texts belongs to the preparation.
  check({{"another setup text", edited([](Json& d) { d["setup_copy"]["close"] = "Shut"; }),
          std::nullopt}});
}

TEST(ReleaseStartupProfile, CarriesTheDocumentsValues) {
  Json document = StartupProfileFixture::document(
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
  document["tool_path"] = "/opt/tools:/usr/bin";
  document["reserved_ports"] = {1024, 5000, 65535};
  document["move_copy"]["title"] = "Move your library";
  const ReleaseStartupProfile profile = StartupProfileFixture::profile(document);
  EXPECT_EQ(profile.defaultsSHA256(),
            "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
  EXPECT_EQ(profile.toolPath(), "/opt/tools:/usr/bin");
  // The ports come back as a set, in ascending order, with both range ends kept.
  EXPECT_EQ(profile.reservedPorts(), (std::set<int>{1024, 5000, 65535}));
  EXPECT_EQ(profile.moveCopy()["title"], "Move your library");
  EXPECT_EQ(profile.setupCopy().values(), document["setup_copy"].get<CopyValues>());
  EXPECT_EQ(profile.recoveryCopy().values(), document["recovery_copy"].get<CopyValues>());
  EXPECT_EQ(profile.moveRecoveryCopy().values(), document["move_recovery_copy"].get<CopyValues>());
}

} // namespace
} // namespace tb
