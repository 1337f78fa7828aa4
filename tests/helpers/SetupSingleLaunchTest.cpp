/*
 * Tests for a description of how to launch a helper process: a lexical check for absolute paths, a
 * validity rule over a bundle URL, three directory URLs and a hex digest, and the program path,
 * argument list and environment derived from those values. Most tests start from a Values set of
 * sound defaults, apply one change per table row and compare a result of launch() with the row's
 * expectation, with SCOPED_TRACE naming the failing row. The constructor keeps whatever it is
 * given, so all judgement rests on valid(). The environment test changes this process's own
 * variables around one call, which shows the helper's environment is built from fixed values and
 * never inherited.
 */
#include "helpers/SetupSingleLaunch.h"
#include "helpers/SetupPath.h"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace tb {
namespace {

// Sixty-four lowercase hexadecimal characters, the shape the digest rule accepts; the validity
// rows break it by dropping a character, adding one or swapping in an upper-case or out-of-range
// letter.
const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A sound absolute path of exactly `bytes` UTF-8 bytes ending in `ending`; built from two-byte
// characters so that a count of characters instead of bytes would show.
std::string pathOfBytes(std::size_t bytes, const std::string& ending = "") {
  std::string path = "/";
  // Two-byte characters are added while they still fit before the ending, and single 'a' bytes
  // fill any odd remainder. For pathOfBytes(6), "/" (1 byte) grows to 3 and then 5 bytes, one 'a'
  // brings it to 6, and the result is 6 bytes but only 4 characters.
  while (path.size() + 2 + ending.size() <= bytes) {
    path += "\xC3\xA9";
  }
  // With the ending reserved, at most one byte is left after the first loop; this loop fills it so
  // the total is exact whether the requested count is odd or even.
  while (path.size() + ending.size() < bytes) {
    path += 'a';
  }
  return path + ending;
}

// Only the text's shape is judged: a leading slash, no empty, "." or ".." component, no trailing
// slash except for the root, and at most 4096 bytes. Characters such as ':' or a tab are left to
// other rules.
TEST(SetupPath, LexicalAbsolutePaths) {
  struct Case {
    const char* name;
    std::string path;
    bool absolute;
  } const cases[] = {
      {"root", "/", true},
      {"plain", "/a/b", true},
      {"dot name", "/a/.b", true},
      {"three dots", "/a/...", true},
      {"non-ascii and odd characters are not its business", "/caf\xC3\xA9/a:b\t", true},
      {"empty", "", false},
      {"relative", "a/b", false},
      {"empty component", "/a//b", false},
      {"trailing slash", "/a/", false},
      {"leading double slash", "//a", false},
      {"dot component", "/a/./b", false},
      {"dot-dot component", "/a/../b", false},
      {"only dot", "/.", false},
      {"only dot-dot", "/..", false},
      {"4096 bytes", pathOfBytes(4096), true},
      {"4097 bytes", pathOfBytes(4097), false},
  };
  // Each row is checked in turn so that every failing row is reported, not only the first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SetupPath::isAbsoluteLexical(c.path), c.absolute);
  }
}

// A set of launch inputs that passes every check; each Validity row changes one or two fields
// before launch() passes all five values to the constructor in this order.
struct Values {
  Url app = Url::fileWithPath("/Applications/X.app");
  Url home = Url::fileWithPath("/home/ana/.local/share/Tallowbrook/RuntimeHome");
  Url temporary = Url::fileWithPath("/run/user/1000/Tallowbrook");
  Url control = Url::fileWithPath("/home/ana/.local/share/Tallowbrook/Control");
  std::string defaultsSHA256 = digest;

  SetupSingleLaunch launch() const {
    return SetupSingleLaunch(app, home, temporary, control, defaultsSHA256);
  }
};

Url file(const std::string& path) {
  return Url::fileWithPath(path);
}
Url parsed(const char* text) {
  return *Url::parse(text);
}

// The rows pin down the rules: bundle and directory paths of at most 3500 bytes (the bundle's
// count includes its "/X.app" ending), no ASCII control bytes or DEL although the C1 control
// U+0085 passes, valid UTF-8, local file URLs only, not the root, a lowercase ".app" suffix with
// nothing after it, a digest of exactly 64 lowercase hex digits, and no directory that equals,
// contains or lies inside the bundle. The directories may all be the same path.
TEST(SetupSingleLaunch, Validity) {
  struct Case {
    const char* name;
    std::function<void(Values&)> change;
    bool valid;
  } const cases[] = {
      {"sound values", [](Values&) {}, true},
      {"bundle path of 3500 bytes", [](Values& v) { v.app = file(pathOfBytes(3500, "/X.app")); },
       true},
      {"bundle path of 3501 bytes", [](Values& v) { v.app = file(pathOfBytes(3501, "/X.app")); },
       false},
      {"home of 3500 bytes", [](Values& v) { v.home = file(pathOfBytes(3500)); }, true},
      {"home of 3501 bytes", [](Values& v) { v.home = file(pathOfBytes(3501)); }, false},
      {"home with a colon", [](Values& v) { v.home = file("/home/a:b"); }, false},
      {"temporary with a tab", [](Values& v) { v.temporary = file("/tmp/a\tb"); }, false},
      {"control with a line feed", [](Values& v) { v.control = file("/c/a\nb"); }, false},
      {"home with U+007F", [](Values& v) { v.home = file("/home/a\x7F"); }, false},
      {"home with a nul byte", [](Values& v) { v.home = file(std::string("/home/a\0b", 9)); },
       false},
      {"home with U+0085", [](Values& v) { v.home = file("/home/a\xC2\x85"); }, true},
      {"home with an accented letter", [](Values& v) { v.home = file("/home/caf\xC3\xA9"); }, true},
      {"home not UTF-8", [](Values& v) { v.home = file("/home/a\xFF"); }, false},
      {"bundle not UTF-8", [](Values& v) { v.app = file("/Applications/\xFF.app"); }, false},
      {"bundle as a web URL", [](Values& v) { v.app = parsed("https://example.com/X.app"); },
       false},
      {"home as a web URL", [](Values& v) { v.home = parsed("https://example.com/x"); }, false},
      {"temporary as a web URL", [](Values& v) { v.temporary = parsed("http://h/x"); }, false},
      {"control on another machine", [](Values& v) { v.control = parsed("file://server/c"); },
       false},
      {"parsed file URL", [](Values& v) { v.home = parsed("file:///home/My%20Home"); }, true},
      {"home is the root", [](Values& v) { v.home = file("/"); }, false},
      {"relative home", [](Values& v) { v.home = file("home/ana"); }, false},
      {"home with a dot-dot component", [](Values& v) { v.home = file("/home/../etc"); }, false},
      {"home with an empty component", [](Values& v) { v.home = file("/home//ana"); }, false},
      {"bundle ending in capitals", [](Values& v) { v.app = file("/Applications/X.APP"); }, false},
      {"bundle ending in .app2", [](Values& v) { v.app = file("/Applications/X.app2"); }, false},
      {"bundle ending with a combining mark",
       [](Values& v) { v.app = file("/Applications/X.app\xCC\x81"); }, false},
      {"digest of 63 characters", [](Values& v) { v.defaultsSHA256.pop_back(); }, false},
      {"digest of 65 characters", [](Values& v) { v.defaultsSHA256 += "0"; }, false},
      {"digest with an upper-case letter", [](Values& v) { v.defaultsSHA256[10] = 'A'; }, false},
      {"digest with a letter beyond f", [](Values& v) { v.defaultsSHA256[0] = 'g'; }, false},
      {"empty digest", [](Values& v) { v.defaultsSHA256.clear(); }, false},
      {"home is the bundle", [](Values& v) { v.home = file("/Applications/X.app"); }, false},
      {"temporary inside the bundle",
       [](Values& v) { v.temporary = file("/Applications/X.app/Data"); }, false},
      {"control contains the bundle", [](Values& v) { v.control = file("/Applications"); }, false},
      {"home beside the bundle", [](Values& v) { v.home = file("/Applications/X.app2"); }, true},
      {"home sharing the bundle's name start", [](Values& v) { v.home = file("/Applications/X"); },
       true},
      {"bundle spelled precomposed, home decomposed",
       [](Values& v) {
         // The bundle uses a precomposed e-acute and the home uses 'e' followed by a combining
         // acute; because refusal is expected, the two spellings are compared as one path.
         v.app = file("/Applications/Caf\xC3\xA9.app");
         v.home = file("/Applications/Cafe\xCC\x81.app");
       },
       false},
      {"home inside a differently normalised bundle",
       [](Values& v) {
         // The same check run the other way round: a decomposed bundle name and a precomposed name
         // for the temporary directory inside it.
         v.app = file("/Applications/Cafe\xCC\x81.app");
         v.temporary = file("/Applications/Caf\xC3\xA9.app/tmp");
       },
       false},
      {"home inside the bundle behind a combining mark",
       [](Values& v) { v.home = file("/Applications/X.app/\xCC\x81x"); }, false},
      {"home equal to temporary", [](Values& v) { v.temporary = v.home; }, true},
      {"all three directories the same",
       [](Values& v) {
         v.temporary = v.home;
         v.control = v.home;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Values for each row keeps one row's change from reaching the next.
    Values values;
    c.change(values);
    EXPECT_EQ(values.launch().valid(), c.valid);
  }
}

TEST(SetupSingleLaunch, ProgramIsTheBundledInterpreter) {
  // The program is the bundle's path with the interpreter's path under Contents/MacOS appended.
  EXPECT_EQ(Values().launch().program(), "/Applications/X.app/Contents/MacOS/python3.14");
  Values spaced;
  // The percent escape is decoded and the trailing slash dropped before the interpreter path is
  // appended, giving one slash and a literal space.
  spaced.app = parsed("file:///Applications/My%20X.app/");
  EXPECT_EQ(spaced.launch().program(), "/Applications/My X.app/Contents/MacOS/python3.14");
}

// All roles share the flags "-s -P -B" and a script from the bundle's resources; only setup and
// recovery also pass the digest after "--defaults-sha256".
TEST(SetupSingleLaunch, ArgumentsPerRole) {
  const std::string scripts = "/Applications/X.app/Contents/Resources/Tallowbrook/";
  using Arguments = std::vector<std::string>;
  struct Case {
    const char* name;
    SingleHelperRole role;
    Arguments arguments;
  } const cases[] = {
      {"setup",
       SingleHelperRole::setup,
       {"-s", "-P", "-B", scripts + "library_setup_helper.py", "--defaults-sha256", digest}},
      {"recovery",
       SingleHelperRole::recovery,
       {"-s", "-P", "-B", scripts + "library_recovery_helper.py", "--defaults-sha256", digest}},
      {"startup",
       SingleHelperRole::startup,
       {"-s", "-P", "-B", scripts + "library_startup_helper.py"}},
      {"move recovery",
       SingleHelperRole::moveRecovery,
       {"-s", "-P", "-B", scripts + "library_move_recovery_helper.py"}},
      {"move", SingleHelperRole::move, {"-s", "-P", "-B", scripts + "library_move_helper.py"}},
  };
  const SetupSingleLaunch launch = Values().launch();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(launch.arguments(c.role), c.arguments);
  }
  // Calling arguments() with no role gives the setup role's list.
  EXPECT_EQ(launch.arguments(), launch.arguments(SingleHelperRole::setup));
}

TEST(SetupSingleLaunch, EnvironmentIsExactlyTheFifteenVariables) {
  // Variables of our own process must not leak into the helper's environment.
  ::setenv("PYTHONPATH", "/elsewhere", 1);
  ::setenv("TALLOWBROOK_LEAK", "1", 1);
  // The variables are set just before this call and removed right after it; the expected map below
  // still has the bundle's own PYTHONPATH and no leaked name, so no inherited value can reach the
  // result.
  const auto environment = Values().launch().environment();
  ::unsetenv("PYTHONPATH");
  ::unsetenv("TALLOWBROOK_LEAK");

  const std::string resources = "/Applications/X.app/Contents/Resources/Tallowbrook";
  // HOME, TMPDIR and the control root come straight from the three directories; PYTHONHOME and
  // both resource entries are derived from the bundle path, and the rest are constants.
  const std::map<std::string, std::string> expected{
      {"HOME", "/home/ana/.local/share/Tallowbrook/RuntimeHome"},
      {"TMPDIR", "/run/user/1000/Tallowbrook"},
      {"PATH", "/usr/bin:/bin"},
      {"LC_ALL", "C"},
      {"PYTHONHOME", "/Applications/X.app/Contents/Resources/Runtime"},
      {"PYTHONPATH", resources},
      {"PYTHONNOUSERSITE", "1"},
      {"PYTHONSAFEPATH", "1"},
      {"PYTHONDONTWRITEBYTECODE", "1"},
      {"OMP_NUM_THREADS", "1"},
      {"OPENBLAS_NUM_THREADS", "1"},
      {"NUMBA_NUM_THREADS", "1"},
      {"TALLOWBROOK_PATH_MODE", "release"},
      {"TALLOWBROOK_RESOURCE_ROOT", resources},
      {"TALLOWBROOK_CONTROL_ROOT", "/home/ana/.local/share/Tallowbrook/Control"},
  };
  // Keeps the expected map in step with the count in the test's name.
  EXPECT_EQ(expected.size(), 15u);
  EXPECT_EQ(environment, expected);
}

// Values that valid() refuses are still stored and returned unchanged by the accessors.
TEST(SetupSingleLaunch, StoresItsValuesUnchecked) {
  const Url web = parsed("https://example.com/x");
  const SetupSingleLaunch launch(web, web, web, web, "not a digest");
  EXPECT_EQ(launch.app(), web);
  EXPECT_EQ(launch.control(), web);
  EXPECT_EQ(launch.defaultsSHA256(), "not a digest");
  EXPECT_FALSE(launch.valid());
}

} // namespace
} // namespace tb
