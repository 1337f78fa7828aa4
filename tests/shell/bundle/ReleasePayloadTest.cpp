// The bundle check on a real sealed bundle: each case changes one thing (and seals the bundle again
// where the change is about a later rule than the seal), and the refusal must be the rule's own.
#include "shell/bundle/ReleasePayload.h"
#include "platform/MainThread.h"
#include "shell/bundle/ReleaseFiles.h"
#include "support/SealedBundle.h"
#include "support/StartupProfileFixture.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>

namespace tb {
namespace {

namespace fs = std::filesystem;

// The generic refusal. Cases that expect the error of a particular rule use other enumerations,
// which shows that ReleasePayloadFailure carries errors from several sources unchanged.
const ReleasePayloadFailure invalid = ReleasePayloadError::invalid;

// Where a test changes the bundle and how it is checked.
struct Scene {
  SealedBundle& bundle;
  // A copy taken from the sealed bundle that each case edits before the check runs, leaving the
  // bundle's own settings alone.
  ReleaseSystem system;
  ReleaseCodeIdentity identity;

  // Moves the bundle folder to `app` and runs it from there.
  void move(const std::string& app) {
    // std::filesystem::rename does not create missing parent folders, so they are made first.
    // runFrom then points both the executable and the running image at the moved program, so only
    // the location differs.
    fs::create_directories(fs::path(app).parent_path());
    fs::rename(bundle.app(), app);
    runFrom(app);
  }
  void runFrom(const std::string& app) {
    const std::string program = app + "/Contents/MacOS/tallowbrook";
    // The lambda holds its own copy of the path, so it stays valid after runFrom returns.
    system.executable = [program] { return std::optional(program); };
    system.runningImage = program;
  }
  void reseal() { ASSERT_TRUE(bundle.reseal()); }
  void write(const std::string& path, std::string_view contents) {
    ASSERT_TRUE(writeFile(path, contents));
    // Gives the file owner read/write and read for group and others, so a case changes only the
    // bytes it writes and not the mode.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  }
};

struct Case {
  std::string name;
  std::function<void(Scene&)> change;
  // None when the bundle must be accepted.
  std::optional<ReleasePayloadFailure> refusal;
};

// The check runs on the bootstrap queue, never on the main thread.
std::expected<ReleasePayload, ReleasePayloadFailure> current(const Scene& setup) {
  // Runs inside a serial task scope rather than bare on the test thread, since the death test
  // shows the check stops the program on the main thread.
  SerialTaskScope queue;
  return ReleasePayload::current(setup.identity, setup.system);
}

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a freshly created sealed bundle, so no change carries over into the next
    // case.
    auto bundle = SealedBundle::create();
    ASSERT_TRUE(bundle) << bundle.error();
    Scene setup{*bundle, bundle->system(), bundle->identity()};
    c.change(setup);
    // An ASSERT inside a case's lambda only leaves that lambda. This check stops the loop instead
    // of running the payload check on a half-made change; the remaining cases are skipped too.
    if (::testing::Test::HasFatalFailure())
      return;
    auto payload = current(setup);
    if (!c.refusal) {
      EXPECT_TRUE(payload.has_value());
    } else {
      ASSERT_FALSE(payload.has_value());
      EXPECT_EQ(payload.error(), *c.refusal);
    }
  }
}

TEST(ReleasePayload, AcceptsTheSealedBundleAndCarriesItsProfile) {
  auto bundle = SealedBundle::create();
  ASSERT_TRUE(bundle) << bundle.error();
  Scene setup{*bundle, bundle->system(), bundle->identity()};
  auto payload = current(setup);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->appPath(), bundle->app());
  EXPECT_EQ(payload->app().path(), bundle->app());
  // The profile the payload carries holds the digest of the sealed criteria text, which ties the
  // accepted profile to the criteria file that was read.
  EXPECT_EQ(payload->profile().defaultsSHA256(), ReleaseFiles::sha256(SealedBundle::criteria));
  EXPECT_EQ(payload->profile().toolPath(), StartupProfileFixture::toolPath);
}

TEST(ReleasePayload, ProcessIdentity) {
  const ProcessIdentity own = ProcessIdentity::current();
  struct Identity {
    const char* name;
    ProcessIdentity identity;
    bool accepted;
  } const identities[] = {
      {"an ordinary user", own, true},
      {"root", {0, 0, own.realGroup, own.realGroup}, false},
      {"a raised user id", {own.realUser, own.realUser + 1, own.realGroup, own.realGroup}, false},
      {"a raised group id", {own.realUser, own.realUser, own.realGroup, own.realGroup + 1}, false},
  };
  std::vector<Case> cases;
  for (const Identity& i : identities) {
    cases.push_back({i.name,
                     [identity = i.identity, accepted = i.accepted](Scene& s) {
                       s.system.identity = [identity] { return identity; };
                       if (!accepted) {
                         // A refused identity is refused before anything is read.
                         s.system.checkpoint = [](ReleaseCheckpoint, const std::string& path) {
                           // Any checkpoint reached means a file was read, so a refused identity
                           // must fail before the first checkpoint.
                           ADD_FAILURE() << "read " << path;
                         };
                       }
                     },
                     i.accepted ? std::nullopt : std::optional(invalid)});
  }
  check(cases);
}

TEST(ReleasePayload, LocationOfTheBundle) {
  check({
      {"in a folder without the suffix", [](Scene& s) { s.move(s.bundle.root() + "/Tallowbrook"); },
       invalid},
      {"in a folder whose suffix differs in letter case",
       [](Scene& s) { s.move(s.bundle.root() + "/Tallowbrook.APP"); }, invalid},
      {"in a folder with another name ending in the suffix",
       [](Scene& s) { s.move(s.bundle.root() + "/Other.app"); }, std::nullopt},
      {"a program outside Contents/MacOS",
       [](Scene& s) {
         const std::string program = s.bundle.app() + "/Contents/Resources/tallowbrook";
         s.system.executable = [program] { return std::optional(program); };
       },
       invalid},
      {"no executable known", [](Scene& s) { s.system.executable = [] { return std::nullopt; }; },
       invalid},
      {"reached through a link to the bundle folder",
       [](Scene& s) {
         // Accepted even though the executable path passes through a link, while the running image
         // still names the program inside the real folder.
         fs::create_symlink(s.bundle.app(), s.bundle.root() + "/Link.app");
         const std::string program = s.bundle.root() + "/Link.app/Contents/MacOS/tallowbrook";
         s.system.executable = [program] { return std::optional(program); };
       },
       std::nullopt},
      {"with a colon in its path",
       [](Scene& s) { s.move(s.bundle.root() + "/a:b/Tallowbrook.app"); }, invalid},
      {"with a tab in its path",
       [](Scene& s) { s.move(s.bundle.root() + "/a\tb/Tallowbrook.app"); }, invalid},
      {"with a path over 3500 bytes",
       [](Scene& s) {
         std::string folder = s.bundle.root();
         // Appends 201-byte components until the length reaches 3500. For example, a 40-byte root
         // takes 18 of them, giving 3658 bytes before the bundle's own name is added.
         while (folder.size() < 3500)
           folder += "/" + std::string(200, 'd');
         s.move(folder + "/Tallowbrook.app");
       },
       invalid},
  });
}

TEST(ReleasePayload, DataFilesUnderTheReadRules) {
  // A link in place of each folder on the way, and of each file; the seal refuses links too, so
  // the bundle cannot be sealed again with one.
  std::vector<Case> cases;
  for (std::string_view level :
       {"/Contents", "/Contents/Resources", "/Contents/Resources/Tallowbrook",
        "/Contents/Resources/Tallowbrook/startup-profile.json",
        "/Contents/Resources/Tallowbrook/criteria.example.yaml"}) {
    cases.push_back({"a link at " + std::string(level),
                     [level](Scene& s) {
                       const std::string path = s.bundle.app() + std::string(level);
                       // The level's contents are copied aside before the link replaces them, so a
                       // check that followed the link would find the same files.
                       fs::copy(path, s.bundle.root() + "/copy", fs::copy_options::recursive);
                       fs::remove_all(path);
                       fs::create_symlink(s.bundle.root() + "/copy", path);
                     },
                     invalid});
  }
  // A valid profile whose digest matches the sealed criteria. It is padded with trailing spaces so
  // only its size changes, and the 32768-byte case being accepted shows the padding itself is read
  // without complaint.
  const std::string profile = StartupProfileFixture::text(
      StartupProfileFixture::document(ReleaseFiles::sha256(SealedBundle::criteria)));
  cases.insert(
      cases.end(),
      {
          {"an empty profile", [](Scene& s) { s.write(s.bundle.profile(), ""), s.reseal(); },
           invalid},
          {"a profile of exactly 32768 bytes",
           [profile](Scene& s) {
             std::string padded = profile;
             padded.resize(32768, ' ');
             s.write(s.bundle.profile(), padded);
             s.reseal();
           },
           std::nullopt},
          {"a profile of 32769 bytes",
           [profile](Scene& s) {
             std::string padded = profile;
             padded.resize(32769, ' ');
             s.write(s.bundle.profile(), padded);
             s.reseal();
           },
           invalid},
          {"a criteria file of exactly 262144 bytes",
           [](Scene& s) {
             const std::string criteria(262144, '#');
             s.write(s.bundle.criteriaFile(), criteria);
             // The profile is rewritten with the new criteria's digest, so the size limit is the
             // only rule these two cases can break.
             s.write(s.bundle.profile(),
                     StartupProfileFixture::text(
                         StartupProfileFixture::document(ReleaseFiles::sha256(criteria))));
             s.reseal();
           },
           std::nullopt},
          {"a criteria file of 262145 bytes",
           [](Scene& s) {
             const std::string criteria(262145, '#');
             s.write(s.bundle.criteriaFile(), criteria);
             s.write(s.bundle.profile(),
                     StartupProfileFixture::text(
                         StartupProfileFixture::document(ReleaseFiles::sha256(criteria))));
             s.reseal();
           },
           invalid},
          {"a folder in place of the profile",
           [](Scene& s) {
             fs::remove(s.bundle.profile());
             fs::create_directory(s.bundle.profile());
             // Gives the folder the mode of an ordinary readable folder, so the only thing that
             // differs is its kind.
             fs::permissions(s.bundle.profile(),
                             fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
             s.reseal();
           },
           invalid},
          {"a missing criteria file",
           [](Scene& s) {
             fs::remove(s.bundle.criteriaFile());
             s.reseal();
           },
           invalid},
          {"a criteria file whose digest is not the profile's",
           [](Scene& s) {
             // The profile keeps the digest of the old criteria text, and the bundle is resealed,
             // so only the digest comparison tells the two apart.
             s.write(s.bundle.criteriaFile(), "minimum_rating: 4\n");
             s.reseal();
           },
           invalid},
          {"a profile refused by its own rules keeps its error",
           [](Scene& s) {
             auto document =
                 StartupProfileFixture::document(ReleaseFiles::sha256(SealedBundle::criteria));
             // A relative tool path breaks the profile's own rules. The expected error is that
             // rule's, passed through unchanged.
             document["tool_path"] = "usr/bin";
             s.write(s.bundle.profile(), StartupProfileFixture::text(document));
             s.reseal();
           },
           ReleaseStartupError::invalid},
          {"a profile refused by a text table keeps the table's error",
           [](Scene& s) {
             auto document =
                 StartupProfileFixture::document(ReleaseFiles::sha256(SealedBundle::criteria));
             document["recovery_copy"].erase("close");
             s.write(s.bundle.profile(), StartupProfileFixture::text(document));
             s.reseal();
           },
           RecoveryFailure::attention},
          {"a profile the reader refuses keeps the reader's error",
           [](Scene& s) {
             s.write(s.bundle.profile(), "{");
             s.reseal();
           },
           ReleaseDocumentError::syntax},
          {"a bad digest is found only after the profile is accepted",
           [](Scene& s) {
             auto document =
                 StartupProfileFixture::document(ReleaseFiles::sha256(SealedBundle::criteria));
             // The profile is broken in its move_copy table and the criteria digest is wrong as
             // well. The expected error is the table's, which shows that the profile's rules are
             // checked before the digest is compared.
             document["move_copy"].erase("close");
             s.write(s.bundle.profile(), StartupProfileFixture::text(document));
             s.write(s.bundle.criteriaFile(), "minimum_rating: 4\n");
             s.reseal();
           },
           SetupWireError::invalid},
      });
  check(cases);
}

TEST(ReleasePayload, ChangesDuringTheCheckRefuse) {
  // A change at one checkpoint, once; the files keep their sealed bytes unless the case is about
  // the bytes, so only the identity checks and the second read can catch it.
  const auto at = [](ReleaseCheckpoint point, std::string file,
                     std::function<void(Scene&, const std::string&)> change) {
    return [=](Scene& s) {
      // The flag is shared so that every copy of the std::function sees it, and the change runs
      // once. A plain [=] capture of s would copy the Scene, so a pointer is kept to reach the
      // live one.
      auto done = std::make_shared<bool>(false);
      Scene* setup = &s;
      s.system.checkpoint = [=](ReleaseCheckpoint reached, const std::string& path) {
        // An empty file name matches every path, which the betweenReads cases use.
        if (reached == point && !*done && (file.empty() || path.ends_with(file))) {
          *done = true;
          change(*setup, path);
        }
      };
    };
  };
  // Writes a new file with the same bytes and mode and renames it over the old one, so only the
  // file's identity differs.
  const auto sameBytesNewFile = [](Scene&, const std::string& path) {
    writeFile(path + ".new", readFile(path));
    fs::permissions(path + ".new", fs::status(path).permissions());
    fs::rename(path + ".new", path);
  };
  check({
      {"the profile replaced by an equal file between its status and its opening",
       at(ReleaseCheckpoint::beforeOpen, "startup-profile.json", sameBytesNewFile), invalid},
      {"the criteria file replaced between its status and its opening",
       at(ReleaseCheckpoint::beforeOpen, "criteria.example.yaml", sameBytesNewFile), invalid},
      {"the profile touched while it is read",
       at(ReleaseCheckpoint::afterRead, "startup-profile.json",
          [](Scene&, const std::string& path) {
            const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
            utimensat(AT_FDCWD, path.c_str(), times, 0);
          }),
       invalid},
      {"the criteria file grown past its limit while it is read",
       at(ReleaseCheckpoint::afterRead, "criteria.example.yaml",
          [](Scene&, const std::string& path) {
            std::ofstream(path, std::ios::app) << std::string(262145, '#');
          }),
       invalid},
      {"the profile differing on the second read",
       at(ReleaseCheckpoint::betweenReads, "",
          [](Scene& s, const std::string&) {
            std::string text = readFile(s.bundle.profile());
            // Flips the last character between a newline and a space, so the length stays the same
            // and only the bytes differ on the second read.
            text.back() = text.back() == '\n' ? ' ' : '\n';
            writeFile(s.bundle.profile(), text);
          }),
       invalid},
      {"the bundle folder renamed and recreated as an identical copy",
       at(ReleaseCheckpoint::betweenReads, "",
          [](Scene&, const std::string& app) {
            // At this checkpoint the path given is the bundle folder. The copy keeps its contents
            // and mode, so only the folder's identity differs.
            fs::rename(app, app + ".old");
            fs::copy(app + ".old", app, fs::copy_options::recursive);
            fs::permissions(app, fs::status(app + ".old").permissions());
          }),
       invalid},
      {"nothing changed at the last checkpoint",
       at(ReleaseCheckpoint::betweenReads, "", [](Scene&, const std::string&) {}), std::nullopt},
  });
}

TEST(ReleasePayload, WhatIsReadMustBeWhatTheSealProved) {
  // The seal is proven through a descriptor of the bundle folder, the data files are read later
  // by path; each case acts once at the instant between the two.
  const auto at = [](ReleaseCheckpoint point, std::function<void(Scene&)> change) {
    return [=](Scene& s) {
      // The running image stays the sealed program, as the kernel's own link to it would.
      const std::string image = s.bundle.root() + "/running-image";
      // A hard link keeps the sealed program's file reachable after the bundle folder is renamed
      // away.
      fs::create_hard_link(s.bundle.program(), image);
      s.system.runningImage = image;
      auto done = std::make_shared<bool>(false);
      Scene* setup = &s;
      s.system.checkpoint = [=](ReleaseCheckpoint reached, const std::string&) {
        if (reached == point && !*done) {
          *done = true;
          change(*setup);
        }
      };
    };
  };
  // A copy of the bundle without its seal and with another entry script, renamed into place; its
  // profile and criteria file keep the sealed bytes, so only the folder's identity tells.
  const auto swapForAnUnsealedCopy = [](Scene& s) {
    const std::string app = s.bundle.app();
    const std::string copy = s.bundle.root() + "/Unsealed.app";
    fs::copy(app, copy, fs::copy_options::recursive);
    fs::permissions(copy, fs::status(app).permissions());
    // Removes the seal from the copy and rewrites its entry script. The original is renamed aside
    // rather than deleted, and then the copy takes its name.
    fs::remove_all(copy + "/" + std::string(ReleaseCodeSeal::folder));
    writeFile(copy + "/Contents/Resources/Tallowbrook/library_startup_helper.py",
              "print('not the sealed script')\n");
    fs::rename(app, s.bundle.root() + "/Sealed.app");
    fs::rename(copy, app);
  };
  // Another valid profile with the same criteria digest, renamed over the sealed one.
  const auto replaceTheProfile = [](Scene& s) {
    auto document = StartupProfileFixture::document(ReleaseFiles::sha256(SealedBundle::criteria));
    // A different but valid tool path with the same criteria digest, so no rule on the data files
    // can catch the swap.
    document["tool_path"] = "/opt/other/bin:/usr/bin:/bin";
    const std::string replacement = s.bundle.profile() + ".new";
    writeFile(replacement, StartupProfileFixture::text(document));
    fs::permissions(replacement, fs::status(s.bundle.profile()).permissions());
    fs::rename(replacement, s.bundle.profile());
  };
  check({
      {"the bundle swapped for an unsealed copy once the seal opened its folder",
       at(ReleaseCheckpoint::sealOpened, swapForAnUnsealedCopy), invalid},
      {"the bundle swapped for an unsealed copy once the seal hashed it",
       at(ReleaseCheckpoint::sealHashed, swapForAnUnsealedCopy), invalid},
      {"the profile replaced by another valid one once the seal hashed it",
       at(ReleaseCheckpoint::sealHashed, replaceTheProfile), invalid},
      {"nothing changed once the seal hashed the bundle",
       at(ReleaseCheckpoint::sealHashed, [](Scene&) {}), std::nullopt},
  });
}

TEST(ReleasePayloadDeathTest, RefusesTheMainThread) {
  // The check stops the program before it looks at anything, so nothing needs to exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        adoptMainThread();
        (void)ReleasePayload::current(ReleaseCodeIdentity{}, ReleaseSystem::current());
      },
      "must not run on the main thread");
}

} // namespace
} // namespace tb
