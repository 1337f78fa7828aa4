// The data directories on a real temporary tree: a pretend account home and per-user temporary
// directory, the process's own ids (injected where a case is about them), one change per case.
#include "shell/bundle/ReleaseRoots.h"
#include "platform/MainThread.h"
#include "support/TemporaryFolder.h"

#include <acl/libacl.h>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tb {
namespace {

namespace fs = std::filesystem;

// Keeps only the permission bits, including set-id and sticky (07777), so the "Control 01700" case
// can see the sticky bit. lstat does not follow links, and a failed call yields 0, which matches
// no expected mode.
mode_t modeOf(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// Returns 0 when lstat fails. Two calls that return the same inode show that a directory was
// reused and not recreated.
ino_t inodeOf(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// Parses the textual ACL form and applies it as either the access list or the default list. The
// parsed list is freed whether or not it could be set. Returns false if parsing or setting fails.
bool setAcl(const std::string& path, acl_type_t type, const char* text) {
  acl_t acl = acl_from_text(text);
  if (acl == nullptr)
    return false;
  const bool set = acl_set_file(path.c_str(), type, acl) == 0;
  acl_free(acl);
  return set;
}

// <root>/account (0755) as the account home, <root>/run (0700) as the per-user temporary
// directory, and the bundle at <root>/Tallowbrook.app (its path is all the directories see).
class ReleaseRootsTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Every path in the fixture is built under root, so an empty folder path would place the tree
    // at the filesystem root.
    ASSERT_FALSE(root.empty());
    reset();
  }

  // A fresh tree under the same root, and the injected system of a fresh test.
  void reset() {
    // Empties the folder and rebuilds the starting tree, so a case inside a loop never sees what
    // the previous case changed.
    folder.clear();
    ASSERT_EQ(mkdir(account().c_str(), 0755), 0);
    // mkdir's mode is filtered by the process umask; this chmod makes the account home exactly
    // 0755.
    ASSERT_EQ(chmod(account().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(run().c_str(), 0700), 0);
    app = root + "/Tallowbrook.app";
    home = account();
    temporary = run();
    // Starts from the real system, so identity and every other function are genuine unless a case
    // replaces them.
    system = ReleaseSystem::current();
    // Both functions capture this and read home and temporary when they are called, so a case may
    // change those fields after reset and still affect the next prepare.
    system.accountHome = [this](uid_t) { return std::optional(home); };
    system.userTemporary = [this](uid_t) { return std::optional(temporary); };
  }

  std::string account() const { return root + "/account"; }
  std::string run() const { return root + "/run"; }
  std::string product() const { return account() + "/.local/share/Tallowbrook"; }
  std::string runtimeHome() const { return product() + "/RuntimeHome"; }
  std::string control() const { return product() + "/Control"; }
  std::string runTemporary() const { return run() + "/Tallowbrook"; }

  // The directories as the bootstrap queue prepares them.
  std::expected<ReleaseRoots, ReleaseRootsError> prepare() const {
    // The scope stands in for the bootstrap queue; the death test below shows that prepare aborts
    // on the main thread.
    SerialTaskScope queue;
    return ReleaseRoots::prepare(app, system);
  }

  // Prepares once so that every directory exists.
  void prepareOnce() { ASSERT_TRUE(prepare().has_value()); }

  // Members are initialised in declaration order, so folder must stay above root, which is copied
  // from folder.path().
  TemporaryFolder folder{"tb-roots"};
  const std::string root = folder.path();
  std::string app;
  std::string home;
  std::string temporary;
  ReleaseSystem system;
};

TEST_F(ReleaseRootsTest, FreshTreeIsCreatedPrivateAndSecondRunCreatesNothing) {
  auto roots = prepare();
  ASSERT_TRUE(roots.has_value());
  // The returned paths are the plain ones under the account home and the per-user temporary
  // directory.
  EXPECT_EQ(roots->home().path(), runtimeHome());
  EXPECT_EQ(roots->control().path(), control());
  EXPECT_EQ(roots->temporary().path(), runTemporary());
  // Every directory that prepare creates, including the intermediate .local and share, ends up
  // exactly 0700.
  for (const std::string& path : {account() + "/.local", account() + "/.local/share", product(),
                                  runtimeHome(), control(), runTemporary()}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(modeOf(path), 0700u);
  }
  // The same inode after the second run shows that Control was opened again and not replaced.
  const ino_t before = inodeOf(control());
  auto again = prepare();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->home(), roots->home());
  EXPECT_EQ(inodeOf(control()), before);
}

TEST_F(ReleaseRootsTest, ProcessIdentity) {
  const ProcessIdentity own = ProcessIdentity::current();
  struct Case {
    const char* name;
    ProcessIdentity identity;
  } const cases[] = {
      {"root", {0, 0, own.realGroup, own.realGroup}},
      {"a raised user id", {own.realUser, own.realUser + 1, own.realGroup, own.realGroup}},
      {"a raised group id", {own.realUser, own.realUser, own.realGroup, own.realGroup + 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures the case's identity by value, so the function owns its copy.
    system.identity = [identity = c.identity] { return identity; };
    EXPECT_EQ(prepare(), std::unexpected(ReleaseRootsError::unavailable));
    // The refusal comes before the first directory is made, so .local never appears.
    EXPECT_FALSE(fs::exists(account() + "/.local"));
  }
}

TEST_F(ReleaseRootsTest, DirectoriesOfAnotherUserAreRefused) {
  // The account's directories are owned by the real user; pretend to be the next one.
  const ProcessIdentity own = ProcessIdentity::current();
  // The directories are owned by the real user, so an identity of the next user id fails the
  // ownership rule even though every mode is valid.
  system.identity = [own] {
    return ProcessIdentity{own.realUser + 1, own.realUser + 1, own.realGroup, own.realGroup};
  };
  EXPECT_EQ(prepare(), std::unexpected(ReleaseRootsError::unavailable));
}

TEST_F(ReleaseRootsTest, ExistingDirectoriesAreVerifiedAndNeverRepaired) {
  struct Case {
    std::string name;
    std::function<void()> change;
    // The directory to look at afterwards, and the mode it must still have.
    std::string inspected;
    mode_t mode;
    bool accepted;
  };
  // Taken together, the directories the app creates must be exactly 0700. The account home may be
  // 0700 or 0755 but must not be writable by group or others and must keep owner write. share may
  // be 0755 but not group-writable. The per-user temporary directory may not be 0755.
  const Case cases[] = {
      {"RuntimeHome 0755", [&] { chmod(runtimeHome().c_str(), 0755); }, runtimeHome(), 0755, false},
      {"Control 0701", [&] { chmod(control().c_str(), 0701); }, control(), 0701, false},
      {"Control 01700", [&] { chmod(control().c_str(), 01700); }, control(), 01700, false},
      {"Control 0500", [&] { chmod(control().c_str(), 0500); }, control(), 0500, false},
      {"the product folder 0750", [&] { chmod(product().c_str(), 0750); }, product(), 0750, false},
      {"the temporary folder 0711", [&] { chmod(runTemporary().c_str(), 0711); }, runTemporary(),
       0711, false},
      {"the per-user temporary directory 0755", [&] { chmod(run().c_str(), 0755); }, run(), 0755,
       false},
      {"the account home group-writable", [&] { chmod(account().c_str(), 0775); }, account(), 0775,
       false},
      {"the account home writable by others", [&] { chmod(account().c_str(), 0757); }, account(),
       0757, false},
      {"the account home without owner write", [&] { chmod(account().c_str(), 0555); }, account(),
       0555, false},
      {"the account home 0700", [&] { chmod(account().c_str(), 0700); }, account(), 0700, true},
      {"share 0755 (a shared folder)", [&] { chmod((account() + "/.local/share").c_str(), 0755); },
       account() + "/.local/share", 0755, true},
      {"share group-writable", [&] { chmod((account() + "/.local/share").c_str(), 0775); },
       account() + "/.local/share", 0775, false},
      {"an extended access entry on Control (its mask keeps the mode 0700)",
       [&] {
         // The mask of --- keeps the mode bits at 0700, so only the extra named-user entry can
         // cause the refusal.
         const std::string entry =
             "u::rwx,u:" + std::to_string(getuid() + 1) + ":---,g::---,m::---,o::---";
         ASSERT_TRUE(setAcl(control(), ACL_TYPE_ACCESS, entry.c_str()));
       },
       control(), 0700, false},
      {"a default list on RuntimeHome",
       [&] { ASSERT_TRUE(setAcl(runtimeHome(), ACL_TYPE_DEFAULT, "u::rwx,g::---,o::---")); },
       runtimeHome(), 0700, false},
      {"a minimal access list on Control, which the mode says already",
       [&] { ASSERT_TRUE(setAcl(control(), ACL_TYPE_ACCESS, "u::rwx,g::---,o::---")); }, control(),
       0700, true},
      {"an extended entry on the shared account home",
       [&] {
         // The account home is a shared folder, so an extended entry there is accepted. The mask
         // of r-x keeps its mode at 0755.
         const std::string entry =
             "u::rwx,u:" + std::to_string(getuid() + 1) + ":r-x,g::r-x,m::r-x,o::r-x";
         ASSERT_TRUE(setAcl(account(), ACL_TYPE_ACCESS, entry.c_str()));
       },
       account(), 0755, true},
  };
  // Each case builds a valid tree, changes one thing, and prepares again. Checking the mode
  // afterwards proves that a refused directory was left as it was found, not chmod-ed back.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    prepareOnce();
    c.change();
    // An ASSERT inside a change lambda only returns from the lambda, so the fatal failure is
    // caught here to avoid running prepare on a half-made change.
    if (HasFatalFailure())
      return;
    EXPECT_EQ(prepare().has_value(), c.accepted);
    EXPECT_EQ(modeOf(c.inspected), c.mode);
  }
}

TEST_F(ReleaseRootsTest, ALinkAtAnyLevelRefuses) {
  struct Case {
    const char* name;
    std::string replaced;
  } const cases[] = {
      {".local", account() + "/.local"},
      {"share", account() + "/.local/share"},
      {"the product folder", product()},
      {"RuntimeHome", runtimeHome()},
      {"Control", control()},
      {"the temporary folder", runTemporary()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    prepareOnce();
    // A link to the very directory, moved aside: valid in every way but being reached by a link.
    fs::rename(c.replaced, root + "/moved");
    fs::create_symlink(root + "/moved", c.replaced);
    EXPECT_EQ(prepare(), std::unexpected(ReleaseRootsError::unavailable));
  }
}

TEST_F(ReleaseRootsTest, AccountHomeAndTemporaryDirectoryAreResolvedFirst) {
  // The account's own folders may be reached through links; everything below them may not.
  fs::create_symlink(account(), root + "/home-link");
  // Both links end in a trailing slash. The returned paths equal the resolved ones, so the links
  // were resolved before any directory below them was checked.
  fs::create_symlink(run(), root + "/run-link");
  home = root + "/home-link/";
  temporary = root + "/run-link/";
  auto roots = prepare();
  ASSERT_TRUE(roots.has_value());
  EXPECT_EQ(roots->home().path(), runtimeHome());
  EXPECT_EQ(roots->temporary().path(), runTemporary());
}

TEST_F(ReleaseRootsTest, PathsAndTheBundle) {
  struct Case {
    std::string name;
    std::function<void()> change;
    bool accepted;
  };
  // Returns a change that moves the whole account tree to `to`, creating its parents first, and
  // points home at it. `to` is captured by value because the argument is gone before the change
  // runs.
  const auto moveAccount = [&](const std::string& to) {
    return [&, to] {
      fs::create_directories(fs::path(to).parent_path());
      fs::rename(account(), to);
      home = to;
    };
  };
  const Case cases[] = {
      {"an account home with a colon", moveAccount(root + "/a:b/account"), false},
      {"an account home inside a folder ending in .APP", moveAccount(root + "/Old.APP/account"),
       false},
      {"an account home named like a bundle", moveAccount(root + "/account.app"), false},
      {"an account home whose path is over 3500 bytes",
       [&] {
         // Adds 201-byte components until the path reaches 3500 bytes. Each component stays short
         // enough to be a single directory name.
         std::string folder = root;
         while (folder.size() < 3500)
           folder += "/" + std::string(200, 'h');
         moveAccount(folder)();
       },
       false},
      {"no account home known", [&] { system.accountHome = [](uid_t) { return std::nullopt; }; },
       false},
      {"a missing per-user temporary directory", [&] { temporary = root + "/missing"; }, false},
      {"the bundle inside the product folder", [&] { app = product() + "/Tallowbrook.app"; },
       false},
      {"the bundle inside the temporary folder", [&] { app = runTemporary() + "/X.app"; }, false},
      {"the account home inside the bundle", [&] { app = root; }, false},
      {"the bundle elsewhere in the account home",
       [&] { app = account() + "/Applications/Tallowbrook.app"; }, true},
      {"the temporary directory inside the product folder",
       [&] {
         // product and run are made 0700 so they meet the mode rules; that leaves only the nesting
         // to cause the refusal.
         fs::create_directories(product() + "/run");
         chmod(product().c_str(), 0700);
         chmod((product() + "/run").c_str(), 0700);
         temporary = product() + "/run";
       },
       false},
      {"a HOME variable pointing elsewhere changes nothing", [] { setenv("HOME", "/", 1); }, true},
  };
  // Saved before the loop because one case overwrites HOME; it is written back after the last
  // case.
  const char* savedHome = std::getenv("HOME");
  const std::string originalHome = savedHome ? savedHome : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.change();
    EXPECT_EQ(prepare().has_value(), c.accepted);
  }
  setenv("HOME", originalHome.c_str(), 1);
}

TEST_F(ReleaseRootsTest, RestrictiveUmaskLeavesTheStartRefusedAndTheFolderAsCreated) {
  // With umask 0277, a mkdir of 0700 yields 0500 (0700 & ~0277). The previous mask is restored at
  // once so later code is unaffected.
  const mode_t previous = umask(0277);
  auto roots = prepare();
  umask(previous);
  EXPECT_EQ(roots, std::unexpected(ReleaseRootsError::unavailable));
  // Created as the mask allowed, and not changed afterwards.
  EXPECT_EQ(modeOf(account() + "/.local"), 0500u);
  EXPECT_FALSE(fs::exists(account() + "/.local/share"));
}

TEST_F(ReleaseRootsTest, ADirectoryReplacedBetweenItsStatusAndItsOpeningRefuses) {
  // Once the directory's status was taken by its path, it is moved away and a directory that
  // meets every rule is made in its place; from then on every check sees only the newcomer, so
  // only the comparison made when the directory is opened can tell.
  const std::vector<std::string> directories = {
      account(), account() + "/.local", account() + "/.local/share",
      product(), runtimeHome(),         control(),
      run(),     runTemporary()};
  for (const std::string& directory : directories) {
    SCOPED_TRACE(directory);
    reset();
    int replaced = 0;
    // Replaces the directory only on the first beforeDirectoryOpen checkpoint for that exact path.
    // The newcomer copies the old mode, and chmod undoes the umask, so only an identity comparison
    // can tell the two apart.
    system.checkpoint = [&](ReleaseCheckpoint point, const std::string& path) {
      if (point != ReleaseCheckpoint::beforeDirectoryOpen || path != directory || replaced++ > 0)
        return;
      const mode_t mode = modeOf(directory);
      fs::rename(directory, directory + ".moved");
      ASSERT_EQ(mkdir(directory.c_str(), mode), 0);
      ASSERT_EQ(chmod(directory.c_str(), mode), 0);
    };
    EXPECT_EQ(prepare(), std::unexpected(ReleaseRootsError::unavailable));
    // Exactly one replacement shows that the checkpoint was reached for this directory and that
    // prepare stopped after it.
    EXPECT_EQ(replaced, 1);
  }
  // The checkpoint by itself refuses nothing.
  reset();
  int reached = 0;
  system.checkpoint = [&](ReleaseCheckpoint point, const std::string&) {
    // Adding the bool counts one per opening. Eight openings for eight directories means each
    // directory is opened once on a clean run.
    reached += point == ReleaseCheckpoint::beforeDirectoryOpen;
  };
  EXPECT_TRUE(prepare().has_value());
  EXPECT_EQ(reached, static_cast<int>(directories.size()));
}

TEST_F(ReleaseRootsTest, ChangesBeforeTheFinalCheckRefuse) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"Control renamed and recreated",
       [&] {
         fs::rename(control(), product() + "/Control.old");
         mkdir(control().c_str(), 0700);
       }},
      {"RuntimeHome re-moded", [&] { chmod(runtimeHome().c_str(), 0750); }},
      {"the account home re-moded within the shared rule", [&] { chmod(account().c_str(), 0750); }},
      {"the temporary folder renamed and recreated",
       [&] {
         fs::rename(runTemporary(), run() + "/old");
         mkdir(runTemporary().c_str(), 0700);
       }},
      {"the temporary folder given a default list",
       [&] { setAcl(runTemporary(), ACL_TYPE_DEFAULT, "u::rwx,g::---,o::---"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    int reached = 0;
    // The change runs at the first beforeFinalCheck only. reached being 1 afterwards shows that
    // the final check happens once and that prepare then refuses.
    system.checkpoint = [&](ReleaseCheckpoint point, const std::string&) {
      if (point == ReleaseCheckpoint::beforeFinalCheck && reached++ == 0)
        c.change();
    };
    EXPECT_EQ(prepare(), std::unexpected(ReleaseRootsError::unavailable));
    EXPECT_EQ(reached, 1);
  }
}

TEST(ReleaseRootsDeathTest, RefusesTheMainThread) {
  // The threadsafe style re-runs the test binary for the child, so the main-thread adoption cannot
  // leak into other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // After adopting the calling thread as the main thread, prepare must abort with this message
  // before it looks at the bundle path.
  EXPECT_DEATH(
      {
        adoptMainThread();
        (void)ReleaseRoots::prepare("/nowhere/X.app", ReleaseSystem::current());
      },
      "must not run on the main thread");
}

TEST(ReleaseSystem, ProductionTakesNothingFromTheEnvironment) {
  const char* saved = std::getenv("HOME");
  const std::string original = saved ? saved : "";
  // HOME points nowhere while the production accountHome is called, and is put back before any
  // assertion can return.
  setenv("HOME", "/nonexistent-home", 1);
  const ReleaseSystem system = ReleaseSystem::current();
  const auto home = system.accountHome(getuid());
  setenv("HOME", original.c_str(), 1);
  ASSERT_TRUE(home.has_value());
  EXPECT_NE(*home, "/nonexistent-home");
  // The per-user temporary directory is built from the uid alone, so 1234 needs no real account.
  EXPECT_EQ(system.userTemporary(1234), "/run/user/1234");
  // executable is the resolved /proc/self/exe, while runningImage keeps the unresolved link path.
  EXPECT_EQ(system.executable(), fs::canonical("/proc/self/exe").string());
  EXPECT_EQ(system.runningImage, "/proc/self/exe");
}

} // namespace
} // namespace tb
