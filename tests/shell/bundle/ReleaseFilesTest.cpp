// How the start-up checks read a data file: one small tree, one file changed per case.
#include "shell/bundle/ReleaseFiles.h"
#include "support/SealedBundle.h"
#include "support/TemporaryFolder.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tb {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t limit = 64;

// <root>/a/b/data.txt holding "contents", and a copy of the whole tree at <root>/copy.
class ReleaseFilesTest : public ::testing::Test {
protected:
  // An empty root would turn every path built below into one starting at the filesystem's root, so
  // the assertion stops the fixture before anything is created or copied.
  void SetUp() override {
    ASSERT_FALSE(root.empty());
    fs::create_directories(root + "/a/b");
    ASSERT_TRUE(writeFile(file(), "contents"));
    // The copy is made after the file is written, so copy/b/data.txt holds the same "contents". A
    // read that followed a link into the copy would therefore succeed, and only a refusal of links
    // can explain a failure in ALinkAtAnyLevelRefuses.
    fs::copy(root + "/a", root + "/copy", fs::copy_options::recursive);
  }
  std::string file() const { return root + "/a/b/data.txt"; }

  // Passes the fixture's own ReleaseSystem, so a test that sets system.checkpoint first has its
  // hook called during this read.
  std::optional<std::string> read(const std::string& path, std::size_t maximum = limit) const {
    return ReleaseFiles::read(path, maximum, system);
  }

  // Moves `path` away and puts a link to its copy in its place.
  void replaceWithLink(const std::string& path, const std::string& copy) const {
    // The original is kept under the ".moved" suffix so the case can put it back once the link has
    // been checked.
    fs::rename(path, path + ".moved");
    fs::create_symlink(copy, path);
  }

  TemporaryFolder folder{"tb-files"};
  const std::string root = folder.path();
  ReleaseSystem system;
};

TEST_F(ReleaseFilesTest, ReadsAWholeRegularFile) {
  EXPECT_EQ(read(file()), "contents");
}

// Each case rewrites data.txt in place. The bounds are inclusive at the top: 64 bytes against a
// limit of 64 is read and 65 is refused. An empty file is refused even though zero is under the
// limit.
TEST_F(ReleaseFilesTest, SizeLimits) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t maximum;
    bool read;
  } const cases[] = {
      {"empty", 0, limit, false},
      {"one byte", 1, limit, true},
      {"exactly the limit", limit, limit, true},
      {"one byte over", limit + 1, limit, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeFile(file(), std::string(c.size, 'x')));
    EXPECT_EQ(read(file(), c.maximum).has_value(), c.read);
  }
}

TEST_F(ReleaseFilesTest, OnlyACanonicalPathToARegularFileIsRead) {
  // The pipe gives a path that exists but is neither a regular file nor a folder.
  ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
  } const cases[] = {
      {"a directory", root + "/a/b"},
      {"a named pipe, which is never opened (an open would block)", root + "/fifo"},
      {"a device", "/dev/null"},
      {"missing", root + "/a/b/missing.txt"},
      {"a dot-dot component", root + "/a/b/../b/data.txt"},
      {"a doubled slash", root + "/a//b/data.txt"},
      {"relative", "a/b/data.txt"},
      {"a colon", root + "/a/b/data:txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(read(c.path).has_value());
  }
}

TEST_F(ReleaseFilesTest, ALinkAtAnyLevelRefuses) {
  struct Case {
    const char* name;
    std::string replaced;
    std::string copy;
  } const cases[] = {
      {"the first folder", root + "/a", root + "/copy"},
      {"the second folder", root + "/a/b", root + "/copy/b"},
      {"the file", file(), root + "/copy/b/data.txt"},
  };
  // Each case restores the tree and then expects a read to succeed again, so the next case starts
  // from a readable file with no link left in it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    replaceWithLink(c.replaced, c.copy);
    EXPECT_FALSE(read(file()).has_value());
    // Removing a symbolic link removes the link itself, leaving the copy it pointed to in place.
    fs::remove(c.replaced);
    fs::rename(c.replaced + ".moved", c.replaced);
    EXPECT_TRUE(read(file()).has_value());
  }
}

TEST_F(ReleaseFilesTest, AChangeWhileReadingRefuses) {
  struct Case {
    const char* name;
    ReleaseCheckpoint point;
    std::function<void(const std::string&)> change;
  } const cases[] = {
      {"replaced between its status and its opening", ReleaseCheckpoint::beforeOpen,
       [](const std::string& path) {
         writeFile(path + ".new", "contents");
         fs::rename(path + ".new", path);
       }},
      {"touched after a read", ReleaseCheckpoint::afterRead,
       [](const std::string& path) {
         // UTIME_OMIT leaves the access time alone, so only the modification time changes, to a
         // fixed value.
         const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
         utimensat(AT_FDCWD, path.c_str(), times, 0);
       }},
      {"grown past its limit after a read", ReleaseCheckpoint::afterRead,
       [](const std::string& path) {
         std::ofstream(path, std::ios::app) << std::string(2 * limit, 'x');
       }},
      {"grown by one byte after a read", ReleaseCheckpoint::afterRead,
       [](const std::string& path) { std::ofstream(path, std::ios::app) << "x"; }},
      {"mode changed before it was opened", ReleaseCheckpoint::beforeOpen,
       [](const std::string& path) { fs::permissions(path, fs::perms::owner_read); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeFile(file(), "contents"));
    // The mode is reset on every case, so the last case's owner_read is a real change from owner
    // read and write.
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
    int reached = 0;
    // The counter only counts visits to the case's own checkpoint. The change fires on the first
    // such visit only, and the later check for 1 proves that checkpoint was reached exactly once.
    system.checkpoint = [&](ReleaseCheckpoint point, const std::string& path) {
      if (point == c.point && reached++ == 0)
        c.change(path);
    };
    EXPECT_FALSE(read(file()).has_value());
    EXPECT_EQ(reached, 1);
  }
}

TEST_F(ReleaseFilesTest, APathThatNoLongerLeadsToTheFileReadRefuses) {
  // The open file stays untouched: only the path, looked at again after the read, shows that it
  // now leads elsewhere.
  const std::string folder = root + "/a/b";
  const std::string moved = root + "/a/moved";
  struct Case {
    const char* name;
    std::function<void()> change;
  } const cases[] = {
      {"its folder moved away and an identical copy put in its place",
       [&] {
         fs::rename(folder, moved);
         fs::copy(moved, folder, fs::copy_options::recursive);
       }},
      {"its folder moved away and a link to it put in its place",
       [&] {
         fs::rename(folder, moved);
         fs::create_symlink(moved, folder);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left behind, including a link standing in for the folder, and
    // rebuilds a plain folder holding the file.
    fs::remove_all(folder);
    fs::remove_all(moved);
    fs::create_directory(folder);
    ASSERT_TRUE(writeFile(file(), "contents"));
    int reached = 0;
    system.checkpoint = [&](ReleaseCheckpoint point, const std::string&) {
      if (point == ReleaseCheckpoint::afterRead && reached++ == 0)
        c.change();
    };
    EXPECT_FALSE(read(file()).has_value());
    EXPECT_EQ(reached, 1);
  }
}

// Pins the output format: 64 lowercase hexadecimal characters, including for empty input.
TEST_F(ReleaseFilesTest, DigestIsLowercaseHexadecimalSha256) {
  EXPECT_EQ(ReleaseFiles::sha256("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ReleaseFiles::sha256(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

} // namespace
} // namespace tb
