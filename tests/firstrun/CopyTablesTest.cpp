// The four text tables share one rule; every case runs against each table, and a refusal must
// carry that table's own error.
#include "firstrun/RecoveryCopy.h"
#include "firstrun/SetupCopy.h"
#include "move/LibraryMoveCopy.h"
#include "move/MoveRecoveryCopy.h"

#include <functional>
#include <gtest/gtest.h>
#include <span>
#include <string>
#include <vector>

namespace tb {
namespace {

// What one table's make produced: admitted with the values it kept, or refused, with a note of
// whether the refusal carried that table's own error.
struct Outcome {
  bool admitted = false;
  bool refusedWithTableError = false;
  CopyValues values;
};

struct Table {
  const char* name;
  std::span<const std::string_view> keyList;
  const CopyKeys& keys;
  std::function<Outcome(CopyValues)> make;
  // Reads one text from a table made of the given values.
  std::function<std::string(const CopyValues&, std::string_view)> read;
};

// Wraps one copy type so every case can run against it. A refusal counts as refusedWithTableError
// only when the error equals `error`. If LibraryMoveCopy refused with some SetupWireError other
// than invalid, the refusal test would fail.
template <class Copy, class Error> Table table(const char* name, Error error) {
  return {name, Copy::keyList, Copy::keys(),
          [error](CopyValues values) {
            auto made = Copy::make(std::move(values));
            if (made)
              return Outcome{true, false, made->values()};
            // A refused table keeps no values; on refusal the cases check only the error flag.
            return Outcome{false, made.error() == error, {}};
          },
          [](const CopyValues& values, std::string_view key) {
            // The table is rebuilt from the values on every read. A refused table reads as
            // "<refused>", so a text comparison fails instead of the read being attempted.
            auto made = Copy::make(values);
            return made ? (*made)[key] : std::string("<refused>");
          }};
}

// The order must match the cases in KeyListsHaveTheirSizesWithoutDuplicates, which pairs names and
// sizes by index. RecoveryCopy and MoveRecoveryCopy both refuse with RecoveryFailure::attention.
std::vector<Table> tables() {
  return {table<SetupCopy>("SetupCopy", SetupFailure::location),
          table<RecoveryCopy>("RecoveryCopy", RecoveryFailure::attention),
          table<LibraryMoveCopy>("LibraryMoveCopy", SetupWireError::invalid),
          table<MoveRecoveryCopy>("MoveRecoveryCopy", RecoveryFailure::attention)};
}

// Gives each listed key a short ASCII text, such as "Text for title", within every rule the tables
// apply. The tests below rely on each key list holding "title" and "close".
CopyValues validValues(const Table& table) {
  CopyValues values;
  for (std::string_view key : table.keyList)
    values.emplace(key, "Text for " + std::string(key));
  return values;
}

std::string repeated(std::string_view unit, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i)
    text += unit;
  return text;
}

// Replaces the text under "title", which every table has.
std::function<void(CopyValues&)> titleText(std::string text) {
  return [text](CopyValues& values) { values.at("title") = text; };
}

// Moves the title's text to another key through extract and insert. The map keeps its size but no
// longer holds "title".
std::function<void(CopyValues&)> renameTitle(std::string key) {
  return [key](CopyValues& values) {
    auto node = values.extract("title");
    node.key() = key;
    values.insert(std::move(node));
  };
}

TEST(CopyTables, KeyListsHaveTheirSizesWithoutDuplicates) {
  struct Case {
    const char* name;
    std::size_t size;
  };
  const Case cases[] = {
      {"SetupCopy", 35}, {"RecoveryCopy", 12}, {"LibraryMoveCopy", 24}, {"MoveRecoveryCopy", 12}};
  auto all = tables();
  ASSERT_EQ(all.size(), std::size(cases));
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].name);
    EXPECT_STREQ(all[i].name, cases[i].name);
    EXPECT_EQ(all[i].keyList.size(), cases[i].size);
    // keys answers contains, so it holds no duplicates. Its size equals the list's, and each
    // listed key is in it, so the list has no duplicates either.
    EXPECT_EQ(all[i].keys.size(), cases[i].size);
    for (std::string_view key : all[i].keyList)
      EXPECT_TRUE(all[i].keys.contains(key)) << key;
  }
}

TEST(CopyTables, AdmitOnlyTheExactKeySetWithTextsWithinTheRule) {
  struct Case {
    const char* name;
    std::function<void(CopyValues&)> change;
    bool admitted;
  };
  // The 512 limit counts UTF-8 bytes, not characters. Three-byte characters give 170×3+2 = 512,
  // which is admitted, and 171×3 = 513, which is refused. Four-byte characters give 128×4 = 512.
  // Controls, invisible format characters and malformed UTF-8 are refused even in short texts.
  const Case cases[] = {
      {"valid texts", [](CopyValues&) {}, true},
      {"leading and trailing spaces kept", titleText("  spaced  "), true},
      {"missing key", [](CopyValues& values) { values.erase(std::prev(values.end())); }, false},
      {"additional key", [](CopyValues& values) { values.emplace("extra", "Extra"); }, false},
      {"no keys at all", [](CopyValues& values) { values.clear(); }, false},
      {"key differing only in case", renameTitle("Title"), false},
      {"key with a trailing space", renameTitle("title "), false},
      {"empty text", titleText(""), false},
      {"512 bytes of ASCII", titleText(repeated("a", 512)), true},
      {"513 bytes of ASCII", titleText(repeated("a", 513)), false},
      {"170 three-byte characters and two ASCII make 512 bytes",
       titleText(repeated("\u20ac", 170) + "ab"), true},
      {"171 three-byte characters make 513 bytes", titleText(repeated("\u20ac", 171)), false},
      {"128 four-byte characters make 512 bytes", titleText(repeated("\U0001F600", 128)), true},
      {"combining accent", titleText("Cafe\u0301"), true},
      {"no-break space", titleText("Harrow\u00a0mint"), true},
      {"line feed", titleText("one\ntwo"), false},
      {"tab", titleText("one\ttwo"), false},
      {"carriage return", titleText("one\rtwo"), false},
      {"NUL", titleText(std::string("one\0two", 7)), false},
      {"delete", titleText("one\x7ftwo"), false},
      {"C1 control U+0085", titleText("one\u0085two"), false},
      {"zero-width space U+200B", titleText("one\u200btwo"), false},
      {"byte order mark U+FEFF", titleText("\ufeffone"), false},
      {"soft hyphen U+00AD", titleText("one\u00adtwo"), false},
      {"left-to-right mark U+200E", titleText("one\u200etwo"), false},
      {"language tag U+E0001", titleText("one\U000E0001"), false},
      {"invalid byte", titleText("one\xfftwo"), false},
      {"overlong slash", titleText("one\xc0\xaftwo"), false},
      {"encoded surrogate", titleText("one\xed\xa0\x80two"), false},
      {"truncated sequence", titleText("one\xe2\x82"), false},
      {"a bad text after good ones in the last key",
       [](CopyValues& values) { std::prev(values.end())->second = "bad\n"; }, false},
  };
  for (const Table& table : tables()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(table.name) + ": " + c.name);
      // Each case starts from fresh valid values, so one case's change never carries into the
      // next.
      CopyValues values = validValues(table);
      c.change(values);
      Outcome outcome = table.make(values);
      EXPECT_EQ(outcome.admitted, c.admitted);
      // An admitted table must hand back exactly the texts it was given, including surrounding
      // spaces.
      if (c.admitted)
        EXPECT_EQ(outcome.values, values);
      else
        EXPECT_TRUE(outcome.refusedWithTableError);
    }
  }
}

TEST(CopyTables, ReadTextsByKey) {
  for (const Table& table : tables()) {
    SCOPED_TRACE(table.name);
    CopyValues values = validValues(table);
    // The padded text checks that read returns a text untouched.
    values.at("close") = " Close ";
    EXPECT_EQ(table.read(values, "title"), "Text for title");
    EXPECT_EQ(table.read(values, "close"), " Close ");
  }
}

TEST(CopyTablesDeathTest, ReadingAKeyOutsideTheTableStopsTheProgram) {
  // The threadsafe style re-runs the test binary up to the death statement, so the child does not
  // inherit the parent's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Table& table : tables()) {
    SCOPED_TRACE(table.name);
    CopyValues values = validValues(table);
    // "Title" differs from a real key only in case, so every table lacks it. The expected message
    // names the table that was read.
    EXPECT_DEATH(table.read(values, "Title"), std::string(table.name) + " has no text \"Title\"");
  }
}

} // namespace
} // namespace tb
