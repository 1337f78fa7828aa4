// The bundle tool end to end: a key pair, a bundle assembled from a stand-in shell, the system's
// Python runtime, the shipped profile and criteria file and the fixture scripts, sealed; the
// stand-in then runs the real preparation from inside the bundle, through its own executable.
#include "support/CommandOutcome.h"
#include "support/TemporaryFolder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tb {
namespace {

namespace fs = std::filesystem;
using Outcome = CommandOutcome;

mode_t modeOf(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

class BundleToolTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(root.empty());
    const Outcome keys = runCollectingOutput({TB_SEAL_TOOL, "keygen", key(), root + "/key.pub"});
    ASSERT_EQ(keys.status, 0) << keys.output;
    publicKey = keys.output.substr(0, keys.output.find('\n'));
    ASSERT_EQ(modeOf(key()), 0600u);
  }
  std::string key() const { return root + "/key.pem"; }
  std::string app() const { return root + "/Tallowbrook.app"; }

  Outcome assemble(const std::string& output, const std::string& criteria = TB_SHIPPED_CRITERIA,
                   const std::string& watch = TB_SERVER_WATCH) {
    return runCollectingOutput({TB_ASSEMBLE_BUNDLE, "--shell", TB_PREPARATION_PROBE,
                                "--server-watch", watch, "--seal-tool", TB_SEAL_TOOL, "--scripts",
                                TB_PYTHON_FIXTURES, "--profile", TB_SHIPPED_PROFILE, "--criteria",
                                criteria, "--key", key(), "--output", output});
  }

  // The stand-in shell inside the bundle runs the preparation for a fresh pretend account.
  Outcome prepare(const std::string& name) {
    const std::string account = root + "/" + name + "-home";
    const std::string temporary = root + "/" + name + "-run";
    fs::create_directory(account);
    fs::create_directory(temporary);
    chmod(account.c_str(), 0755);
    chmod(temporary.c_str(), 0700);
    return runCollectingOutput(
        {app() + "/Contents/MacOS/tallowbrook", publicKey, account, temporary});
  }

  TemporaryFolder folder{"tb-tool"};
  const std::string root = folder.path();
  std::string publicKey;
};

TEST_F(BundleToolTest, AssembledBundleIsAcceptedByThePreparationAndAChangeRefusesIt) {
  const Outcome assembled = assemble(app());
  ASSERT_EQ(assembled.status, 0) << assembled.output;
  const std::string contents = app() + "/Contents";
  for (const char* file : {"/MacOS/tallowbrook", "/MacOS/server-watch",
                           "/MacOS/python3.14", "/Resources/Tallowbrook/startup-profile.json",
                           "/Resources/Tallowbrook/criteria.example.yaml",
                           "/Resources/Tallowbrook/library_startup_helper.py",
                           "/_CodeSignature/manifest", "/_CodeSignature/signature"}) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(fs::is_regular_file(contents + file));
  }
  EXPECT_EQ(modeOf(contents + "/MacOS/server-watch"), 0755u);
  for (const auto& entry : fs::directory_iterator(root))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".assemble-bundle"))
        << "a work folder was left behind";

  const Outcome accepted = prepare("first");
  EXPECT_EQ(accepted.status, 0) << accepted.output;
  EXPECT_EQ(accepted.output, "accepted\n");
  EXPECT_EQ(modeOf(root + "/first-home/.local/share/Tallowbrook/Control"), 0700u);
  EXPECT_EQ(modeOf(root + "/first-run/Tallowbrook"), 0700u);

  // One byte more in a helper script, after sealing.
  std::ofstream(contents + "/Resources/Tallowbrook/library_startup_helper.py", std::ios::app)
      << "\n";
  const Outcome refused = prepare("second");
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_EQ(refused.output, "refused\n");
  EXPECT_FALSE(fs::exists(root + "/second-home/.local"));
}

TEST_F(BundleToolTest, BundledInterpreterRunsOnItsOwnRuntime) {
  ASSERT_EQ(assemble(app()).status, 0);
  const Outcome ran = runCollectingOutput({"/usr/bin/env", "-i",
                                           "PYTHONHOME=" + app() + "/Contents/Resources/Runtime",
                                           app() + "/Contents/MacOS/python3.14", "-s", "-P", "-B",
                                           "-c", "import sys, json, sqlite3; print(sys.prefix)"});
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(ran.output, app() + "/Contents/Resources/Runtime\n");
}

TEST_F(BundleToolTest, RefusesWhatWouldNotStart) {
  std::ofstream(root + "/criteria.yaml") << "another: criteria\n";
  const Outcome mismatched = assemble(app(), root + "/criteria.yaml");
  EXPECT_NE(mismatched.status, 0);
  EXPECT_NE(mismatched.output.find("defaults_sha256"), std::string::npos) << mismatched.output;
  EXPECT_FALSE(fs::exists(app()));

  fs::create_directory(app());
  const Outcome existing = assemble(app());
  EXPECT_NE(existing.status, 0);
  EXPECT_TRUE(fs::is_empty(app()));
  for (const auto& entry : fs::directory_iterator(root))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".assemble-bundle"))
        << "a work folder was left behind";

  const Outcome unbundled = assemble(root + "/Tallowbrook");
  EXPECT_NE(unbundled.status, 0);
  EXPECT_FALSE(fs::exists(root + "/Tallowbrook"));

  // No server could start from a bundle without its watcher.
  const Outcome unwatched =
      assemble(root + "/Unwatched.app", TB_SHIPPED_CRITERIA, root + "/no-such-watcher");
  EXPECT_NE(unwatched.status, 0);
  EXPECT_NE(unwatched.output.find("server watcher"), std::string::npos) << unwatched.output;
  EXPECT_FALSE(fs::exists(root + "/Unwatched.app"));
}

} // namespace
} // namespace tb
