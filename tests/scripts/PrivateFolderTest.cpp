// The check that scripts/test, scripts/demo and bench/program-bench make, as root, of the build
// folders, their trees and the keys they reuse (scripts/private-folder.sh), run on real folders and
// taken as the scripts take it. The owner it requires is a parameter: the test account's uid stands
// for root, and uid 0 for an owner that a folder of the test account's does not have.
#include "support/CommandOutcome.h"
#include "support/TemporaryFolder.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <ostream>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tb {
namespace {

namespace fs = std::filesystem;
using Outcome = CommandOutcome;

// One function of the sourced check, its standard output and error together.
Outcome check(const std::vector<std::string>& call) {
  std::vector<std::string> command = {"/bin/bash", "-c", "tag=check; source \"$0\" && \"$@\"",
                                      TB_PRIVATE_FOLDER_SCRIPT};
  command.insert(command.end(), call.begin(), call.end());
  return runCollectingOutput(command);
}

// The folder as the scripts take it, through $(...): the path it hands back, exactly, or its
// refusal. `seams` is shell code run before the call, with the first `seamArguments` arguments.
Outcome takeFolder(const std::vector<std::string>& call, const std::string& seams = {},
                   const std::vector<std::string>& seamArguments = {}) {
  std::vector<std::string> command = {
      "/bin/bash", "-c",
      "tag=check; source \"$0\" || exit; " + seams +
          "\ntaken=$(private_folder \"$@\") || exit; printf '%s' \"$taken\"",
      TB_PRIVATE_FOLDER_SCRIPT};
  command.insert(command.end(), seamArguments.begin(), seamArguments.end());
  command.insert(command.end(), call.begin(), call.end());
  return runCollectingOutput(command);
}

// What lies at a path, the link itself rather than what it names; none when nothing is there.
struct Entry {
  mode_t mode = 0;
  uid_t owner = 0;
  bool operator==(const Entry&) const = default;
};

void PrintTo(const Entry& entry, std::ostream* out) {
  *out << "mode " << std::oct << entry.mode << std::dec << " uid " << entry.owner;
}

std::optional<Entry> entryAt(const fs::path& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0)
    return std::nullopt;
  return Entry{status.st_mode, status.st_uid};
}

// Everything under `root`, links not followed: a refusal must leave it as it was.
std::map<std::string, Entry> listing(const fs::path& root) {
  std::map<std::string, Entry> entries;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (const auto entry = entryAt(it->path()))
      entries.emplace(it->path().string(), *entry);
  }
  return entries;
}

// An account as the refusals name it.
std::string account(uid_t uid) {
  const passwd* entry = getpwuid(uid);
  const std::string number = "uid " + std::to_string(uid);
  return entry != nullptr ? std::string(entry->pw_name) + " (" + number + ")" : number;
}

void makeFolder(const fs::path& path, mode_t mode) {
  fs::create_directories(path);
  chmod(path.c_str(), mode);
}

void makeFile(const fs::path& path, mode_t mode) {
  std::ofstream(path) << "-----BEGIN PRIVATE KEY-----\n";
  chmod(path.c_str(), mode);
}

const std::string self = std::to_string(getuid());
const std::string other = "0";

class PrivateFolderTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(folder.path().empty());
    // The check must see this folder's own folder as sound (as /tmp: root's and sticky), or it
    // would refuse every case for that.
    const auto above = entryAt(root.parent_path());
    ASSERT_TRUE(above);
    ASSERT_TRUE(above->owner == 0 || above->owner == getuid());
    ASSERT_TRUE((above->mode & S_ISVTX) != 0 || (above->mode & 022) == 0);
  }

  TemporaryFolder folder{"tb-private"};
  const fs::path root = folder.path();
};

struct FolderCase {
  const char* name;
  // Prepares the folders and returns the path to check, relative to the test's folder.
  std::function<std::string(const fs::path& root)> prepare;
  std::string owner = self;
  std::string mode = {};
  // Empty when the check must accept the path; otherwise what its refusal must say.
  std::string refusal = {};
  // The folder the check must answer with (it resolves the links above), when not the path.
  std::string resolved = {};
  // How the refusal names the path, when not as it is: quoted, when it holds a control character.
  std::function<std::string(const fs::path& root)> named = {};
};

TEST_F(PrivateFolderTest, FolderIsMadePrivateOrTakenOnlyWhenNoOtherAccountCanWriteOrReplaceIt) {
  const std::string unprintable = "its name holds a newline or another control character";
  const std::vector<FolderCase> cases = {
      {.name = "a missing folder is made",
       .prepare = [](const fs::path&) { return std::string("build"); }},
      {.name = "a missing folder is made with the mode asked",
       .prepare = [](const fs::path&) { return std::string("run"); },
       .mode = "0700"},
      {.name = "the missing folders above it are made too",
       .prepare = [](const fs::path&) { return std::string("a/b/build"); }},
      {.name = "a sound folder is taken as it is",
       .prepare =
           [](const fs::path& root) {
             makeFolder(root / "build", 0755);
             makeFile(root / "build/CMakeCache.txt", 0644);
             return std::string("build");
           }},
      {.name = "a folder in a sticky folder that all may write, as /tmp",
       .prepare =
           [](const fs::path& root) {
             makeFolder(root / "shared", 01777);
             return std::string("shared/build");
           }},
      {.name = "a link above the folder is resolved once",
       .prepare =
           [](const fs::path& root) {
             makeFolder(root / "real", 0755);
             fs::create_directory_symlink("real", root / "via");
             return std::string("via/build");
           },
       .resolved = "real/build"},
      {.name = "a folder of another owner",
       .prepare = [](const fs::path&) { return std::string(); },
       .owner = other,
       .refusal = "it belongs to " + account(getuid()) + ", not to " + account(0)},
      {.name = "a group-writable folder",
       .prepare =
           [](const fs::path& root) {
             makeFolder(root / "build", 0775);
             return std::string("build");
           },
       .refusal = "writable by its group or others (mode 775)"},
      {.name = "an other-writable folder",
       .prepare =
           [](const fs::path& root) {
             makeFolder(root / "build", 0757);
             return std::string("build");
           },
       .refusal = "writable by its group or others (mode 757)"},
      {.name = "a link in place of the folder",
       .prepare =
           [](const fs::path& root) {
             makeFolder(root / "elsewhere", 0755);
             fs::create_directory_symlink(root / "elsewhere", root / "build");
             return std::string("build");
           },
       .refusal = "it is a link"},
      {.name = "a file in place of the folder",
       .prepare =
           [](const fs::path& root) {
             makeFile(root / "build", 0644);
             return std::string("build");
           },
       .refusal = "it is not a folder"},
      {.name = "a folder inside a folder its group may write",
       .prepare =
           [](const fs::path& root) {
             makeFolder(root / "shared/build", 0755);
             chmod((root / "shared").c_str(), 0775);
             return std::string("shared/build");
           },
       .refusal = "/shared above it is writable by its group or others (mode 775)"},
      {.name = "a missing folder inside a folder of another owner",
       .prepare = [](const fs::path&) { return std::string("build"); },
       .owner = other,
       .refusal = "above it belongs to " + account(getuid())},
      // $(...) drops the newlines that end what it takes: the caller would get another folder
      // than the one checked, or the folder above itself.
      {.name = "a name that ends in a newline",
       .prepare = [](const fs::path&) { return std::string("build\n"); },
       .refusal = unprintable,
       .named = [](const fs::path& root) { return "$'" + root.string() + "/build\\n'"; }},
      {.name = "a name that is only a newline",
       .prepare = [](const fs::path&) { return std::string("\n"); },
       .refusal = unprintable,
       .named = [](const fs::path& root) { return "$'" + root.string() + "/\\n'"; }},
      {.name = "a folder above whose name ends in a newline",
       .prepare =
           [](const fs::path& root) {
             makeFolder(root / "a", 0755);
             makeFolder(root / "a\n", 0755);
             return std::string("a\n/build");
           },
       .refusal = unprintable,
       .named = [](const fs::path& root) { return "$'" + root.string() + "/a\\n/build'"; }},
      {.name = "a tab in the name",
       .prepare = [](const fs::path&) { return std::string("bu\tild"); },
       .refusal = unprintable,
       .named = [](const fs::path& root) { return "$'" + root.string() + "/bu\\tild'"; }},
      {.name = "a link above that leads to a name ending in a newline",
       .prepare =
           [](const fs::path& root) {
             makeFolder(root / "real", 0755);
             makeFolder(root / "real\n", 0755);
             fs::create_directory_symlink("real\n", root / "via");
             return std::string("via/build");
           },
       .refusal = "whose name holds a newline or another control character"},
  };
  for (const FolderCase& entry : cases) {
    SCOPED_TRACE(entry.name);
    folder.clear();
    const std::string relative = entry.prepare(root);
    const fs::path path = relative.empty() ? root : root / relative;
    const auto before = entryAt(path);
    const auto everything = listing(root);
    std::vector<std::string> call = {entry.owner, path.string()};
    if (!entry.mode.empty())
      call.push_back(entry.mode);
    const Outcome outcome = takeFolder(call);

    if (!entry.refusal.empty()) {
      const std::string named = entry.named ? entry.named(root) : path.string();
      EXPECT_EQ(outcome.status, 1) << outcome.output;
      EXPECT_NE(outcome.output.find("check: refusing " + named + ": "), std::string::npos)
          << outcome.output;
      EXPECT_NE(outcome.output.find(entry.refusal), std::string::npos) << outcome.output;
      EXPECT_EQ(entryAt(path), before) << "the refused path was changed";
      EXPECT_EQ(listing(root), everything) << "a refusal made or changed something";
      continue;
    }
    const fs::path made = entry.resolved.empty() ? path : root / entry.resolved;
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(outcome.output, made.string()) << "the caller took another path than the one checked";
    const auto after = entryAt(made);
    ASSERT_TRUE(after);
    EXPECT_TRUE(S_ISDIR(after->mode));
    EXPECT_EQ(after->owner, getuid());
    const mode_t expected = before               ? before->mode & 07777
                            : entry.mode.empty() ? 0755
                                                 : std::stoi(entry.mode, nullptr, 8);
    EXPECT_EQ(after->mode & 07777, expected);
    if (before) {
      EXPECT_TRUE(fs::exists(made / "CMakeCache.txt")) << "a sound folder lost what it held";
    }
  }
}

struct HandOverCase {
  const char* name;
  // Where the folder is made: directly in the sticky folder of root's that holds the test's
  // folder, or inside the test's folder, which is the owner's.
  bool inOwnersFolder = false;
  // Whether a link to a file of the caller's takes the folder's place between its making and its
  // handing over, as the owner could do in a folder it may write.
  bool swapped = false;
  // Empty when the check must hand the folder over.
  std::string refusal = {};
};

// Run as root, the check makes a folder for another account and hands it over. Here the check is
// told it runs as root (uid 0) and makes the folder for the test account, which stands for that
// other account; the file a link would hand over stands for a file of root's: a set-user-ID file,
// whose bit any change of owner clears.
TEST_F(PrivateFolderTest, FolderForAnotherAccountIsHandedOverWithoutFollowingALink) {
  const auto sticky = entryAt(root.parent_path());
  ASSERT_TRUE(sticky);
  ASSERT_EQ(sticky->owner, 0u) << "the test's folder must be in a folder of root's, as /tmp";
  ASSERT_NE(sticky->mode & S_ISVTX, 0u) << "the test's folder must be in a sticky folder, as /tmp";
  // Shell functions stand in for the commands the check runs by name: `id -u` answers root, and
  // mkdir, when told to, puts a link in the folder's place right after making it, as the other
  // account could before the check hands the folder over.
  const std::string asRoot =
      "id() { if [ \"$*\" = -u ]; then echo 0; else command id \"$@\"; fi; }\n"
      "swap=$1 link=$2; shift 2\n"
      "mkdir() {\n"
      "  command mkdir \"$@\" || return\n"
      "  if [ -n \"$swap\" ] && [ \"${!#}\" = \"$swap\" ]; then\n"
      "    rmdir -- \"$swap\" && ln -s -- \"$link\" \"$swap\"\n"
      "  fi\n"
      "}";
  const std::vector<HandOverCase> cases = {
      {.name = "a folder made in a sticky folder of root's is handed over"},
      {.name = "a folder of that account's above it",
       .inOwnersFolder = true,
       .refusal = "the folder " + root.string() + " above it belongs to " + account(getuid())},
      {.name = "a link in the folder's place before it is handed over",
       .swapped = true,
       .refusal = "it is not a folder"},
  };
  const fs::path beside = root.parent_path() / (root.filename().string() + "-handed");
  for (const HandOverCase& entry : cases) {
    SCOPED_TRACE(entry.name);
    folder.clear();
    std::error_code ignored;
    fs::remove(beside, ignored);
    const fs::path victim = root / "victim";
    makeFile(victim, 04755);
    const fs::path path = entry.inOwnersFolder ? root / "build" : beside;
    const auto everything = listing(root);
    const Outcome outcome =
        takeFolder({self, path.string()}, asRoot,
                   {entry.swapped ? path.string() : std::string(), victim.string()});

    const auto left = entryAt(victim);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->mode & 07777, 04755u) << "the file a link named was handed over";
    if (entry.refusal.empty()) {
      EXPECT_EQ(outcome.status, 0) << outcome.output;
      EXPECT_EQ(outcome.output, path.string());
      const auto made = entryAt(path);
      ASSERT_TRUE(made);
      EXPECT_TRUE(S_ISDIR(made->mode));
      EXPECT_EQ(made->owner, getuid());
    } else {
      EXPECT_EQ(outcome.status, 1) << outcome.output;
      EXPECT_NE(outcome.output.find("check: refusing " + path.string() + ": " + entry.refusal),
                std::string::npos)
          << outcome.output;
      if (entry.inOwnersFolder) {
        EXPECT_EQ(listing(root), everything) << "a refusal made or changed something";
      }
    }
    fs::remove(beside, ignored);
  }
}

struct KeyCase {
  const char* name;
  // Puts what the case needs at the key's path.
  std::function<void(const fs::path& key)> prepare;
  std::string owner = self;
  bool accepted = false;
};

TEST_F(PrivateFolderTest, KeyIsTakenOnlyWhenItsOwnersAlone) {
  const std::vector<KeyCase> cases = {
      {.name = "a missing key is left for the caller to make",
       .prepare = [](const fs::path&) {},
       .accepted = true},
      {.name = "the owner's key, 0600",
       .prepare = [](const fs::path& key) { makeFile(key, 0600); },
       .accepted = true},
      {.name = "a key of another owner",
       .prepare = [](const fs::path& key) { makeFile(key, 0600); },
       .owner = other},
      {.name = "a key others may read",
       .prepare = [](const fs::path& key) { makeFile(key, 0604); }},
      {.name = "a key others may write",
       .prepare = [](const fs::path& key) { makeFile(key, 0602); }},
      {.name = "a key its group may read",
       .prepare = [](const fs::path& key) { makeFile(key, 0640); }},
      {.name = "a link in place of the key",
       .prepare =
           [](const fs::path& key) {
             makeFile(key.parent_path() / "elsewhere.pem", 0600);
             fs::create_symlink("elsewhere.pem", key);
           }},
  };
  for (const KeyCase& entry : cases) {
    SCOPED_TRACE(entry.name);
    folder.clear();
    const fs::path key = root / "key.pem";
    entry.prepare(key);
    const auto before = entryAt(key);
    const Outcome outcome = check({"private_key", entry.owner, key.string()});
    if (entry.accepted) {
      EXPECT_EQ(outcome.status, 0) << outcome.output;
      EXPECT_EQ(outcome.output, "");
    } else {
      EXPECT_EQ(outcome.status, 1) << outcome.output;
      EXPECT_NE(outcome.output.find("check: refusing " + key.string() +
                                    ": a key must be a file of " +
                                    account(static_cast<uid_t>(std::stoul(entry.owner))) +
                                    " that no one else may read or write"),
                std::string::npos)
          << outcome.output;
    }
    EXPECT_EQ(entryAt(key), before) << "the check changed the key";
  }
}

struct TreeCase {
  const char* name;
  // Changes the sound tree `build` as the case needs.
  std::function<void(const fs::path& build)> prepare = [](const fs::path&) {};
  std::string owner = self;
  std::vector<std::string> pruned = {};
  // The entries the refusal must name, as it names them; none when the tree is taken.
  std::vector<std::string> refused = {};
  // How many entries the refusal must count, when more than it names.
  std::size_t count = 0;
};

// An entry as the tree's refusal names it.
std::string treeEntry(const std::string& relative, const std::string& mode,
                      uid_t owner = getuid()) {
  return relative + " (mode " + mode + ", of " + account(owner) + ")";
}

// A tree left open by an older run may hold another account's compiler or tools by now; the
// check of its top folder alone does not see them.
TEST_F(PrivateFolderTest, TreeIsTakenOnlyWhenEveryEntryIsTheOwnersAndClosedToOthers) {
  const std::vector<TreeCase> cases = {
      {.name = "a sound tree"},
      {.name = "a link, whose mode is 0777 by nature",
       .prepare =
           [](const fs::path& build) {
             fs::create_symlink("tallowbrook-seal", build / "tools/current");
           }},
      {.name = "a file others may write",
       .prepare = [](const fs::path& build) { chmod((build / "CMakeCache.txt").c_str(), 0646); },
       .refused = {treeEntry("CMakeCache.txt", "646")}},
      {.name = "a folder its group may write",
       .prepare = [](const fs::path& build) { chmod((build / "tools").c_str(), 0775); },
       .refused = {treeEntry("tools", "775")}},
      {.name = "entries of another owner",
       .owner = other,
       .refused = {treeEntry("CMakeCache.txt", "644"), treeEntry("key.pem", "600"),
                   treeEntry("tools", "755"), treeEntry("tools/tallowbrook-seal", "755")}},
      {.name = "an open entry deep in the tree",
       .prepare =
           [](const fs::path& build) {
             for (const char* deeper : {"tools/a", "tools/a/b", "tools/a/b/c"})
               makeFolder(build / deeper, 0755);
             makeFile(build / "tools/a/b/c/tool", 0757);
           },
       .refused = {treeEntry("tools/a/b/c/tool", "757")}},
      {.name = "an open folder left out, with all it holds",
       .prepare =
           [](const fs::path& build) {
             makeFolder(build / "plain", 0755);
             makeFolder(build / "plain/test-run", 0777);
             makeFolder(build / "plain/test-run/Testing", 0777);
             makeFile(build / "plain/test-run/Testing/log", 0666);
           },
       .pruned = {"plain/test-run"}},
      {.name = "an open folder beside the one left out",
       .prepare =
           [](const fs::path& build) {
             makeFolder(build / "plain", 0755);
             makeFolder(build / "plain/test-run-old", 0777);
           },
       .pruned = {"plain/test-run"},
       .refused = {treeEntry("plain/test-run-old", "777")}},
      {.name = "a folder left out by its name, not as a pattern",
       .prepare =
           [](const fs::path& build) {
             makeFolder(build / "plain", 0755);
             makeFolder(build / "plain/test-run", 0777);
           },
       .pruned = {"plain/*"},
       .refused = {treeEntry("plain/test-run", "777")}},
      {.name = "many open entries, all counted",
       .prepare =
           [](const fs::path& build) {
             for (int number = 1; number <= 8; ++number)
               makeFile(build / ("open-" + std::to_string(number)), 0666);
           },
       .count = 8},
  };
  for (const TreeCase& entry : cases) {
    SCOPED_TRACE(entry.name);
    folder.clear();
    const fs::path build = root / "build";
    makeFolder(build, 0755);
    makeFolder(build / "tools", 0755);
    makeFile(build / "CMakeCache.txt", 0644);
    makeFile(build / "key.pem", 0600);
    makeFile(build / "tools/tallowbrook-seal", 0755);
    entry.prepare(build);
    const auto everything = listing(root);
    std::vector<std::string> call = {"private_tree", entry.owner, build.string()};
    call.insert(call.end(), entry.pruned.begin(), entry.pruned.end());
    const Outcome outcome = check(call);

    EXPECT_EQ(listing(root), everything) << "the check made or changed something";
    const std::size_t count = std::max(entry.count, entry.refused.size());
    if (count == 0) {
      EXPECT_EQ(outcome.status, 0) << outcome.output;
      EXPECT_EQ(outcome.output, "");
      continue;
    }
    EXPECT_EQ(outcome.status, 1) << outcome.output;
    const std::string counted =
        count == 1 ? "1 entry in it belongs" : std::to_string(count) + " entries in it belong";
    EXPECT_NE(outcome.output.find("check: refusing " + build.string() + ": " + counted +
                                  " to another account than " +
                                  account(static_cast<uid_t>(std::stoul(entry.owner)))),
              std::string::npos)
        << outcome.output;
    for (const std::string& named : entry.refused)
      EXPECT_NE(outcome.output.find(named), std::string::npos) << named << "\n" << outcome.output;
    if (count > 5) {
      EXPECT_NE(outcome.output.find(" and " + std::to_string(count - 5) + " more;"),
                std::string::npos)
          << outcome.output;
    }
    EXPECT_NE(outcome.output.find("remove it and run again, or choose another folder"),
              std::string::npos)
        << outcome.output;
  }
}

struct CheckoutCase {
  const char* name;
  // Makes the checkout and returns the folder of its script as the script was started, relative
  // to the test's folder.
  std::function<std::string(const fs::path& root)> prepare;
  // The checkout the scripts must take, relative to the test's folder; empty when refused.
  std::string taken = {};
};

// The scripts find their checkout from their own folder; they take a path that holds a control
// character through $(...) no more than a build folder's.
TEST_F(PrivateFolderTest, CheckoutIsTakenOnlyWhenItsPathReachesTheScriptsUnchanged) {
  const auto checkout = [](const fs::path& root, const std::string& name) {
    makeFolder(root / name / "scripts", 0755);
    return name + "/scripts";
  };
  const std::vector<CheckoutCase> cases = {
      {.name = "a checkout",
       .prepare = [&](const fs::path& root) { return checkout(root, "clone"); },
       .taken = "clone"},
      {.name = "a checkout through a link, as it was started",
       .prepare =
           [&](const fs::path& root) {
             checkout(root, "real");
             fs::create_directory_symlink("real", root / "via");
             return std::string("via/scripts");
           },
       .taken = "via"},
      // $(...) would take the clone beside it, another account's in a shared folder.
      {.name = "a path that ends in a newline",
       .prepare =
           [&](const fs::path& root) {
             checkout(root, "clone");
             return checkout(root, "clone\n");
           }},
      {.name = "a tab in the path",
       .prepare = [&](const fs::path& root) { return checkout(root, "clo\tne"); }},
  };
  for (const CheckoutCase& entry : cases) {
    SCOPED_TRACE(entry.name);
    folder.clear();
    const fs::path started = root / entry.prepare(root);
    const Outcome outcome = runCollectingOutput(
        {"/bin/bash", "-c",
         "tag=check; source \"$0\" || exit; private_checkout \"$1\" || exit; printf '%s' \"$repo\"",
         TB_PRIVATE_FOLDER_SCRIPT, started.string()});
    if (entry.taken.empty()) {
      EXPECT_EQ(outcome.status, 1) << outcome.output;
      EXPECT_NE(outcome.output.find("check: refusing "), std::string::npos) << outcome.output;
      EXPECT_NE(outcome.output.find("the checkout's path holds a newline or another control "
                                    "character"),
                std::string::npos)
          << outcome.output;
    } else {
      EXPECT_EQ(outcome.status, 0) << outcome.output;
      EXPECT_EQ(outcome.output, (root / entry.taken).string());
    }
  }
}

} // namespace
} // namespace tb
