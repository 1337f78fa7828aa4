/*
 * Checks two export rules: which suggested file names are kept over a fallback, and where an
 * export may be written relative to the application bundle. The name cases probe a byte limit,
 * names made only of dots, forbidden characters and UTF-8 validity. The location cases build a
 * real folder tree with links inside a temporary folder and expect either success or one of two
 * errors, insideApplication or occupied. The location check must only inspect the disk and never
 * create the chosen file.
 */
#include "shell/window/ApplicationExportRules.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace tb {
namespace {

namespace fs = std::filesystem;

constexpr const char* fallback = "Harrowmint Export";

std::string repeated(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i)
    text += piece;
  return text;
}

TEST(ApplicationExportRules, SuggestedName) {
  struct Case {
    const char* name;
    std::string suggested;
    bool kept;
  };
  // The limit is counted in bytes, not characters. 236 letters plus ".csv" make 240 bytes and are
  // kept, while 237 make 241 and fall back. 80 three-byte characters make 240 bytes and are kept,
  // while 81 make 243 and fall back. Among names made only of dots, only "." and ".." are refused.
  const Case cases[] = {
      {"a plain name", "report.csv", true},
      {"240 bytes", repeated("a", 236) + ".csv", true},
      {"241 bytes", repeated("a", 237) + ".csv", false},
      {"80 three-byte characters", repeated("\xE2\x82\xAC", 80), true},
      {"81 three-byte characters", repeated("\xE2\x82\xAC", 81), false},
      {"empty", "", false},
      {"a dot", ".", false},
      {"two dots", "..", false},
      {"three dots", "...", true},
      {"a hidden name", ".report", true},
      {"a slash", "a/b.csv", false},
      {"a colon", "a:b.csv", false},
      {"a tab", "a\tb.csv", false},
      {"a line feed", "a\nb.csv", false},
      {"the character 127",
       "a\x7F"
       "b.csv",
       false},
      {"a space and non-ASCII letters", "Bericht f\xC3\xBCr M\xC3\xA4rz.csv", true},
      {"bytes that are not UTF-8", "a\xFF.csv", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused name is replaced whole by the fallback rather than trimmed.
    EXPECT_EQ(suggestedExportName(c.suggested, fallback), c.kept ? c.suggested : fallback);
  }
}

// A bundle folder beside the places an export may or may not go.
class ExportLocations : public ::testing::Test {
protected:
  void SetUp() override {
    // Stops the fixture when the temporary folder has no path, since every path below would
    // otherwise be relative to the working directory.
    ASSERT_FALSE(folder.path().empty());
    const fs::path root = folder.path();
    fs::create_directories(root / "Harrowmint.app/Contents/Resources");
    fs::create_directories(root / "Harrowmint.app-exports");
    fs::create_directories(root / "Documents/existing-folder");
    std::ofstream(root / "Documents/existing.csv") << "a,b\n";
    // This link points to a missing target, so the rule has to look at the link itself rather than
    // follow it.
    fs::create_symlink(root / "nowhere", root / "Documents/dangling.csv");
    fs::create_directory_symlink(root / "Harrowmint.app/Contents", root / "Documents/into-app");
    fs::create_directory_symlink(root / "Documents", root / "documents-link");
  }

  Url at(const std::string& relative) const { return Url::fileWithPath(folder / relative); }
  Url app() const { return Url::fileWithPath(folder / "Harrowmint.app"); }

  TemporaryFolder folder;
};

TEST_F(ExportLocations, TheRuleOnRealFolders) {
  using Error = ExportLocationError;
  struct Case {
    const char* name;
    std::optional<Url> chosen;
    std::optional<Error> error;
  };
  // Locations that cannot be resolved to a real folder are reported as insideApplication, the same
  // error as the bundle itself: a missing folder, a web URL and a relative path. A sibling folder
  // whose name merely starts with the bundle's name counts as outside the bundle.
  const Case cases[] = {
      {"a new file in a folder of documents", at("Documents/report.csv"), std::nullopt},
      {"a new file beside the bundle", at("report.csv"), std::nullopt},
      {"a sibling whose name begins with the bundle's", at("Harrowmint.app-exports/report.csv"),
       std::nullopt},
      {"through a link to a folder outside", at("documents-link/report.csv"), std::nullopt},
      {"in the bundle folder itself", at("Harrowmint.app/report.csv"), Error::insideApplication},
      {"inside the bundle", at("Harrowmint.app/Contents/Resources/report.csv"),
       Error::insideApplication},
      {"through a link into the bundle", at("Documents/into-app/report.csv"),
       Error::insideApplication},
      {"a folder that does not exist", at("Missing/report.csv"), Error::insideApplication},
      {"not a file location", Url::parse("https://example.org/report.csv"),
       Error::insideApplication},
      {"a relative path", Url::fileWithPath("Documents/report.csv"), Error::insideApplication},
      {"an existing file", at("Documents/existing.csv"), Error::occupied},
      {"an existing folder", at("Documents/existing-folder"), Error::occupied},
      {"a dangling link", at("Documents/dangling.csv"), Error::occupied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.chosen);
    auto checked = checkExportLocation(*c.chosen, app());
    // Success must match the absence of an expected error. The error itself is compared only when
    // both agree the check failed, so an unexpected success is reported once.
    EXPECT_EQ(checked.has_value(), !c.error);
    if (!checked && c.error) {
      EXPECT_EQ(checked.error(), *c.error);
    }
  }
  // Documents/report.csv was among the accepted cases, so its absence shows that accepting a
  // location creates nothing.
  EXPECT_FALSE(fs::exists(folder / "Documents/report.csv")) << "the rule only looks";
}

TEST_F(ExportLocations, TheEngineWorkingPathsMustBeFreeToo) {
  // The third argument lists extra paths the export engine also writes. An existing file or link
  // at any of them makes the location occupied, even when the chosen file itself is free.
  std::ofstream(folder / "Documents/taken.csv.work") << "a\n";
  fs::create_symlink(folder / "Documents/existing.csv", folder / "Documents/linked.csv.work~");
  struct Case {
    const char* name;
    const char* chosen;
    bool passes;
  };
  const Case cases[] = {
      {"both free", "Documents/report.csv", true},
      {"a file at the first", "Documents/taken.csv", false},
      {"a link at the second", "Documents/linked.csv", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder / c.chosen;
    auto checked = checkExportLocation(at(c.chosen), app(), {path + ".work", path + ".work~"});
    EXPECT_EQ(checked.has_value(), c.passes);
    if (!checked) {
      EXPECT_EQ(checked.error(), ExportLocationError::occupied);
    }
  }
}

TEST_F(ExportLocations, ABundleReachedThroughALinkIsStillTheBundle) {
  // The bundle is named through a link while the chosen path goes through the real folder, so the
  // rule must resolve links on both sides before comparing.
  fs::create_directory_symlink(folder / "Harrowmint.app", folder / "Linked.app");
  auto checked = checkExportLocation(at("Harrowmint.app/Contents/report.csv"),
                                     Url::fileWithPath(folder / "Linked.app"));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), ExportLocationError::insideApplication);
}

} // namespace
} // namespace tb
