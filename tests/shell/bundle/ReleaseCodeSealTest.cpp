// One sealed bundle per case, changed in one way after sealing; the seal must hold only for the
// bundle exactly as it was sealed.
#include "shell/bundle/ReleaseCodeSeal.h"
#include "bundle/BundleSealing.h"
#include "shell/bundle/ReleaseFiles.h"
#include "support/SealedBundle.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <vector>

namespace tb {
namespace {

namespace fs = std::filesystem;

const std::string programPath = "Contents/MacOS/tallowbrook";

std::string sealFile(const SealedBundle& bundle, std::string_view name) {
  return bundle.app() + "/" + std::string(ReleaseCodeSeal::folder) + "/" + std::string(name);
}

struct Verification {
  ReleaseCodeIdentity identity;
  ReleaseCodeSeal::RunningProgram running;
};

bool verify(const SealedBundle& bundle, const Verification& how) {
  return ReleaseCodeSeal::verify(bundle.app(), how.running, how.identity, bundle.system())
      .has_value();
}

TEST(ReleaseCodeSeal, ChangesAfterSealingRefuse) {
  struct Case {
    const char* name;
    // Changes the bundle, or how it is verified.
    std::function<void(const SealedBundle&, Verification&)> change;
    bool accepted;
  } const cases[] = {
      {"untouched", [](const SealedBundle&, Verification&) {}, true},
      {"one changed byte in a script",
       [](const SealedBundle& b, Verification&) {
         writeFile(b.resources() + "/library_startup_helper.py", "print('startuq')\n");
       },
       false},
      {"a changed byte in the runtime",
       [](const SealedBundle& b, Verification&) {
         writeFile(b.app() + "/Contents/Resources/Runtime/lib/runtime.py", "ANSWER = 43\n");
       },
       false},
      {"a changed profile",
       [](const SealedBundle& b, Verification&) {
         std::ofstream(b.profile(), std::ios::app) << " ";
       },
       false},
      {"an added file",
       [](const SealedBundle& b, Verification&) { writeFile(b.resources() + "/extra.py", "x\n"); },
       false},
      {"an added empty folder",
       [](const SealedBundle& b, Verification&) { fs::create_directory(b.resources() + "/extra"); },
       false},
      {"an added file beside Contents is not sealed",
       [](const SealedBundle& b, Verification&) { writeFile(b.app() + "/README", "x\n"); }, true},
      {"a removed file",
       [](const SealedBundle& b, Verification&) {
         fs::remove(b.resources() + "/library_startup_helper.py");
       },
       false},
      {"a removed folder",
       [](const SealedBundle& b, Verification&) {
         fs::remove_all(b.app() + "/Contents/Resources/Runtime");
       },
       false},
      {"a changed file mode",
       [](const SealedBundle& b, Verification&) {
         fs::permissions(b.resources() + "/library_startup_helper.py", fs::perms::owner_exec,
                         fs::perm_options::add);
       },
       false},
      {"a changed folder mode",
       [](const SealedBundle& b, Verification&) {
         fs::permissions(b.resources(), fs::perms::others_exec, fs::perm_options::remove);
       },
       false},
      {"a file replaced by a link to an identical copy",
       [](const SealedBundle& b, Verification&) {
         const std::string script = b.resources() + "/library_startup_helper.py";
         fs::copy_file(script, b.root() + "/copy.py");
         fs::remove(script);
         fs::create_symlink(b.root() + "/copy.py", script);
       },
       false},
      {"a named pipe added",
       [](const SealedBundle& b, Verification&) {
         mkfifo((b.resources() + "/pipe").c_str(), 0644);
       },
       false},
      {"a file whose name is not UTF-8",
       [](const SealedBundle& b, Verification&) { writeFile(b.resources() + "/\xFF.py", "x\n"); },
       false},
      {"another key",
       [](const SealedBundle&, Verification& v) {
         v.identity = ReleaseCodeIdentity::fromHex(BundleSealing::generateKeyPair()->publicKey);
       },
       false},
      {"no key", [](const SealedBundle&, Verification& v) { v.identity = {}; }, false},
      {"a truncated signature",
       [](const SealedBundle& b, Verification&) {
         const std::string signature = readFile(sealFile(b, "signature"));
         writeFile(sealFile(b, "signature"), signature.substr(0, signature.size() - 1));
       },
       false},
      {"a signature with one bit flipped",
       [](const SealedBundle& b, Verification&) {
         std::string signature = readFile(sealFile(b, "signature"));
         signature[10] ^= 1;
         writeFile(sealFile(b, "signature"), signature);
       },
       false},
      {"a manifest edited to match a changed script",
       [](const SealedBundle& b, Verification&) {
         // Hand the manifest what the bundle now is: only the signature can tell.
         writeFile(b.resources() + "/library_startup_helper.py", "print('changed')\n");
         writeFile(sealFile(b, "manifest"), *ReleaseCodeSeal::manifest(b.app()));
       },
       false},
      {"a third file in the seal folder",
       [](const SealedBundle& b, Verification&) { writeFile(sealFile(b, "extra"), "x"); }, false},
      {"no seal",
       [](const SealedBundle& b, Verification&) {
         fs::remove_all(b.app() + "/" + std::string(ReleaseCodeSeal::folder));
       },
       false},
      {"a running program that is not in the bundle",
       [](const SealedBundle&, Verification& v) {
         v.running.relativePath = "Contents/MacOS/other";
       },
       false},
      {"a running image that is another file with the same bytes",
       [](const SealedBundle& b, Verification& v) {
         fs::copy_file(b.program(), b.root() + "/image");
         v.running.image = b.root() + "/image";
       },
       false},
      {"a running image that is the program itself under another name",
       [](const SealedBundle& b, Verification& v) {
         fs::create_hard_link(b.program(), b.root() + "/image");
         v.running.image = b.root() + "/image";
       },
       true},
      {"the program replaced by an identical copy while the old one runs",
       [](const SealedBundle& b, Verification& v) {
         fs::create_hard_link(b.program(), b.root() + "/image");
         v.running.image = b.root() + "/image";
         fs::copy_file(b.program(), b.root() + "/replacement");
         fs::permissions(b.root() + "/replacement", fs::status(b.program()).permissions());
         fs::rename(b.root() + "/replacement", b.program());
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bundle = SealedBundle::create();
    ASSERT_TRUE(bundle) << bundle.error();
    Verification how{bundle->identity(), {programPath, bundle->program()}};
    c.change(*bundle, how);
    EXPECT_EQ(verify(*bundle, how), c.accepted);
  }
}

TEST(ReleaseCodeSeal, AFileThatChangesWhileItIsHashedRefuses) {
  // Each change comes once, right after the script's bytes were read for hashing: the digest is
  // still the sealed one, so only the file's status taken again can tell.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    bool accepted;
  } const cases[] = {
      {"unchanged", [](const std::string&) {}, true},
      {"overwritten in place with other bytes of the same size",
       [](const std::string& path) {
         std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(0);
         file.put('#');
       },
       false},
      {"its times set back",
       [](const std::string& path) {
         const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
         utimensat(AT_FDCWD, path.c_str(), times, 0);
       },
       false},
      {"grown by a byte",
       [](const std::string& path) { std::ofstream(path, std::ios::app) << "#"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bundle = SealedBundle::create();
    ASSERT_TRUE(bundle) << bundle.error();
    const std::string script = bundle->resources() + "/library_startup_helper.py";
    ReleaseSystem system = bundle->system();
    int reached = 0;
    system.checkpoint = [&](ReleaseCheckpoint point, const std::string& path) {
      if (point == ReleaseCheckpoint::sealRead && path == script && reached++ == 0)
        c.change(path);
    };
    const auto sealed = ReleaseCodeSeal::verify(bundle->app(), {programPath, bundle->program()},
                                                bundle->identity(), system);
    EXPECT_EQ(sealed.has_value(), c.accepted);
    EXPECT_EQ(reached, 1);
  }
}

TEST(ReleaseCodeSeal, AVerifiedSealNamesItsFolderAndTheBytesOfEachFile) {
  auto bundle = SealedBundle::create();
  ASSERT_TRUE(bundle) << bundle.error();
  const auto sealed = ReleaseCodeSeal::verify(bundle->app(), {programPath, bundle->program()},
                                              bundle->identity(), bundle->system());
  ASSERT_TRUE(sealed.has_value());
  struct stat folder {};
  ASSERT_EQ(lstat(bundle->app().c_str(), &folder), 0);
  EXPECT_TRUE(ReleaseFiles::sameRoot(sealed->folder, folder));

  const std::string profile = "Contents/Resources/Tallowbrook/startup-profile.json";
  const std::string bytes = readFile(bundle->profile());
  EXPECT_TRUE(sealed->holds(profile, bytes));
  EXPECT_FALSE(sealed->holds(profile, bytes + " "));
  EXPECT_FALSE(sealed->holds("Contents/Resources/Tallowbrook/other.json", bytes));
  // A folder has no bytes, and the seal's own files are not sealed.
  EXPECT_FALSE(sealed->holds("Contents/Resources", ""));
  EXPECT_FALSE(sealed->holds(std::string(ReleaseCodeSeal::folder) + "/manifest",
                             readFile(sealFile(*bundle, "manifest"))));
}

TEST(ReleaseCodeSeal, ResealingAcceptsTheChangedBundle) {
  auto bundle = SealedBundle::create();
  ASSERT_TRUE(bundle) << bundle.error();
  const Verification how{bundle->identity(), {programPath, bundle->program()}};
  writeFile(bundle->resources() + "/extra.py", "x\n");
  ASSERT_FALSE(verify(*bundle, how));
  ASSERT_TRUE(bundle->reseal());
  EXPECT_TRUE(verify(*bundle, how));
}

TEST(ReleaseCodeSeal, ManifestListsEveryEntrySortedWithModeSizeAndDigest) {
  auto bundle = SealedBundle::create();
  ASSERT_TRUE(bundle) << bundle.error();
  const std::string manifest = readFile(sealFile(*bundle, "manifest"));
  ASSERT_TRUE(manifest.starts_with(ReleaseCodeSeal::header));
  std::vector<std::string> lines;
  std::istringstream body(manifest.substr(ReleaseCodeSeal::header.size()));
  for (std::string line; std::getline(body, line);)
    lines.push_back(line);
  // A file's line, from what the file holds now.
  const auto file = [&](const char* mode, const std::string& relative) {
    const std::string contents = readFile(bundle->app() + "/" + relative);
    return std::string("f ") + mode + " " + std::to_string(contents.size()) + " " +
           ReleaseFiles::sha256(contents) + " " + relative;
  };
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "d 0755 Contents",
                       "d 0755 Contents/MacOS",
                       file("0755", "Contents/MacOS/python3.14"),
                       file("0755", "Contents/MacOS/server-watch"),
                       file("0755", "Contents/MacOS/tallowbrook"),
                       "d 0755 Contents/Resources",
                       "d 0755 Contents/Resources/Runtime",
                       "d 0755 Contents/Resources/Runtime/lib",
                       "f 0644 12 " + ReleaseFiles::sha256("ANSWER = 42\n") +
                           " Contents/Resources/Runtime/lib/runtime.py",
                       "d 0755 Contents/Resources/Tallowbrook",
                       file("0644", "Contents/Resources/Tallowbrook/criteria.example.yaml"),
                       file("0644", "Contents/Resources/Tallowbrook/library_startup_helper.py"),
                       file("0644", "Contents/Resources/Tallowbrook/startup-profile.json"),
                   }));
}

TEST(ReleaseCodeSeal, SealingRefusesWhatCannotBeSealed) {
  struct Case {
    const char* name;
    std::function<void(const SealedBundle&)> change;
  } const cases[] = {
      {"a link",
       [](const SealedBundle& b) { fs::create_symlink("/bin/sh", b.resources() + "/sh"); }},
      {"a name with a line break",
       [](const SealedBundle& b) { writeFile(b.resources() + "/a\nb.py", "x"); }},
      {"a named pipe", [](const SealedBundle& b) { mkfifo((b.resources() + "/p").c_str(), 0644); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bundle = SealedBundle::create();
    ASSERT_TRUE(bundle) << bundle.error();
    c.change(*bundle);
    EXPECT_FALSE(bundle->reseal());
  }
}

TEST(ReleaseCodeIdentity, OnlySixtyFourHexadecimalDigitsMakeAKey) {
  const std::string key = BundleSealing::generateKeyPair()->publicKey;
  EXPECT_TRUE(ReleaseCodeIdentity::fromHex(key).hasKey());
  EXPECT_FALSE(ReleaseCodeIdentity::fromHex("").hasKey());
  EXPECT_FALSE(ReleaseCodeIdentity::fromHex(key.substr(1)).hasKey());
  EXPECT_FALSE(ReleaseCodeIdentity::fromHex("g" + key.substr(1)).hasKey());
}

} // namespace
} // namespace tb
