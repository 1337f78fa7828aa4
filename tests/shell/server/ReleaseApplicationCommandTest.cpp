/*
 * Checks how ReleaseApplicationCommand::make combines a launch description, a startup profile and
 * a port into the command that starts the server, or refuses them. Each test builds through
 * commandFor, which fills in made-up launch values and a server profile, so only the input under
 * test varies. The tests cover the port range and its refused single ports. They also cover launch
 * values that must match the profile and name an absolute bundle ending in .app with a home
 * outside it, the program and arguments taken from the bundle, the environment, and a fresh launch
 * identifier for each command.
 */
#include "shell/server/ReleaseApplicationCommand.h"

#include "ServerTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace tb {
namespace {

// The fixture's profile digest; launchWith gives it to a launch unless a case passes another.
constexpr std::string_view digest = StartupProfileFixture::defaultsSHA256;

// Every argument but the port has a default, so most tests vary one input; the result holds either
// the command or a ReleaseStartupError.
std::expected<ReleaseApplicationCommand, ReleaseStartupError>
commandFor(std::int64_t port, const SetupSingleLaunch& launch = madeUpLaunch(),
           const ReleaseStartupProfile& profile = serverProfile()) {
  return ReleaseApplicationCommand::make(launch, profile, port);
}

// Only the bundle, the home and the digest vary; the run folder and the Control folder, which
// becomes the command's current directory, stay fixed.
SetupSingleLaunch launchWith(const std::string& app, const std::string& home,
                             std::string_view sha256 = digest) {
  return SetupSingleLaunch(Url::fileWithPath(app), Url::fileWithPath(home),
                           Url::fileWithPath("/run/user/1000/Tallowbrook"),
                           Url::fileWithPath("/home/user/Control"), std::string(sha256));
}

// Accepted ports run from 1024 to 65535, both ends included. Inside that range 5060, 6000 and 8080
// are refused, while 5059 and 8081, beside two of them, are accepted, so each refusal covers one
// port and not a span.
TEST(ReleaseApplicationCommand, RefusesPortsOutsideTheRangeAndReservedPorts) {
  struct Case {
    std::int64_t port;
    bool accepted;
  } const cases[] = {
      {1024, true}, {65535, true}, {5059, true},   {8081, true},  {1023, false}, {65536, false},
      {0, false},   {-1, false},   {-5059, false}, {5060, false}, {6000, false}, {8080, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    auto command = commandFor(c.port);
    EXPECT_EQ(command.has_value(), c.accepted);
    // An accepted port must come back unchanged from port(); for a refused one only the failure is
    // checked, not the error kind.
    if (command) {
      EXPECT_EQ(command->port(), c.port);
    }
  }
}

// Each case changes one input from the pair the final check accepts, so every refusal is tied to
// that one change.
TEST(ReleaseApplicationCommand, RefusesInvalidLaunchValuesAndADigestThatDiffers) {
  std::string upperDigest(digest);
  // The same digest in upper case; the test expects a refusal, so digests are not matched
  // case-insensitively.
  std::transform(upperDigest.begin(), upperDigest.end(), upperDigest.begin(),
                 [](char c) { return static_cast<char>(std::toupper(c)); });
  std::string otherDigest(digest);
  // Replacing the last character gives the profile a digest that differs from the launch's in one
  // place.
  otherDigest.back() = '0';
  const std::string app = "/Applications/Tallowbrook.app";
  struct Case {
    const char* name;
    SetupSingleLaunch launch;
    std::string profileDigest;
  } const cases[] = {
      // A profile only holds lower-case digests; the launch values' digest differs in case.
      {"launch digest in upper case", launchWith(app, "/home/user/RuntimeHome", upperDigest),
       std::string(digest)},
      {"another profile digest", madeUpLaunch(), otherDigest},
      {"bundle without .app", launchWith("/Applications/Tallowbrook", "/home/user/RuntimeHome"),
       std::string(digest)},
      {"relative bundle", launchWith("Applications/Tallowbrook.app", "/home/user/RuntimeHome"),
       std::string(digest)},
      {"home inside the bundle", launchWith(app, app + "/Home"), std::string(digest)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(commandFor(5059, c.launch, serverProfile(c.profileDigest)));
  }
  // The unchanged bundle and home with matching digests are accepted, which shows each refusal
  // above comes from its changed input.
  EXPECT_TRUE(commandFor(5059, launchWith(app, "/home/user/RuntimeHome"), serverProfile(digest)));
}

TEST(ReleaseApplicationCommand, StartsTheBundlesInterpreterWithTheEntryScriptInTheControlFolder) {
  auto command = commandFor(5059);
  ASSERT_TRUE(command);
  // The program is a file URL to the interpreter in the bundle's Contents/MacOS. The entry script
  // under Contents/Resources is passed as a plain path, not a URL.
  EXPECT_EQ(command->program().string(),
            "file:///Applications/Tallowbrook.app/Contents/MacOS/python3.14");
  // -s, -P and -B keep Python from adding the user site directory, from putting the script's
  // directory first on sys.path, and from writing bytecode files.
  EXPECT_EQ(
      command->arguments(),
      (std::vector<std::string>{"-s", "-P", "-B",
                                "/Applications/Tallowbrook.app/Contents/Resources/Tallowbrook/"
                                "library_application_entry.py"}));
  EXPECT_EQ(command->currentDirectory(), Url::fileWithPath("/home/user/Control"));
}

TEST(ReleaseApplicationCommand, EnvironmentIsTheHelpersWithTheToolPathAndFourServerVariables) {
  // Set in the shell's own environment, so any inheritance would show.
  ASSERT_EQ(setenv("TALLOWBROOK_FROM_THE_LOGIN_SHELL", "1", 1), 0);
  ASSERT_EQ(setenv("TALLOWBROOK_INSTANCE", "release", 1), 0);
  auto command = commandFor(5059);
  // Both variables are removed straight after make and before any ASSERT can return early, so a
  // failing check cannot leave them set for later tests.
  unsetenv("TALLOWBROOK_FROM_THE_LOGIN_SHELL");
  unsetenv("TALLOWBROOK_INSTANCE");
  ASSERT_TRUE(command);

  // Expected: the launch's own 15 variables, with PATH replaced by the server tool path and the
  // server variables set; TALLOWBROOK_INSTANCE is "beta", not the "release" just set in this
  // process.
  auto expected = madeUpLaunch().environment();
  ASSERT_EQ(expected.size(), 15u);
  expected["PATH"] = serverToolPath;
  expected["TALLOWBROOK_INSTANCE"] = "beta";
  expected["TALLOWBROOK_PORT"] = "5059";
  expected["TALLOWBROOK_ENFORCE_RUNTIME_LOCK"] = "1";
  expected["TALLOWBROOK_LAUNCH_ID"] = command->launchID();
  EXPECT_EQ(command->environment(), expected);
  // Going from 15 entries to 19 means four of the five keys assigned above are new and one
  // replaces a value. The equality above also shows that nothing from this process's environment,
  // such as TALLOWBROOK_FROM_THE_LOGIN_SHELL, was carried over.
  EXPECT_EQ(command->environment().size(), 19u);

  // The highest port is written with all five digits, and PATH is replaced for it in the same way.
  auto highest = commandFor(65535);
  ASSERT_TRUE(highest);
  EXPECT_EQ(highest->environment().at("TALLOWBROOK_PORT"), "65535");
  EXPECT_EQ(highest->environment().at("PATH"), serverToolPath);
}

TEST(ReleaseApplicationCommand, EachCommandHasItsOwnVersion4LaunchIdentifier) {
  auto first = commandFor(5059);
  auto second = commandFor(5059);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  // Two commands made from identical inputs must still get different identifiers.
  EXPECT_NE(first->launchID(), second->launchID());
  for (const std::string& id : {first->launchID(), second->launchID()}) {
    SCOPED_TRACE(id);
    // An identifier is 32 lower-case hex digits with no hyphens.
    ASSERT_EQ(id.size(), 32u);
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    }));
    // In the version 4 UUID layout the 13th digit is the version, 4, and the 17th holds the
    // variant bits, so it is one of 8, 9, a or b.
    EXPECT_EQ(id[12], '4');
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos);
  }
}

} // namespace
} // namespace tb
