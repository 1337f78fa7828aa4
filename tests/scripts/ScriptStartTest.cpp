// How scripts/test, scripts/demo and bench/program-bench find their checkout and set their umask,
// however they are started. Copies of the real scripts run in a checkout of the test's own whose
// private-folder.sh stands in for the real one: it says it was sourced and under which umask, and
// ends the script at private_checkout, saying the folder it was given. Beside it, a folder with a
// link to each script holds a decoy private-folder.sh where the link's own folder would lead.
#include "support/CommandOutcome.h"
#include "support/TemporaryFolder.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tb {
namespace {

namespace fs = std::filesystem;

// Each script by its path in a checkout.
const std::vector<std::string> scripts = {"scripts/test", "scripts/demo", "bench/program-bench"};

const char* const standIn = R"sh(echo "sourced the checkout's private-folder.sh"
echo "umask $(umask)"
private_checkout() {
  echo "checkout folder $1"
  exit 0
}
)sh";

const char* const decoy = R"(echo "sourced the decoy"
exit 0
)";

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

class ScriptStartTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(root.empty());
    fs::create_directories(checkout / "scripts");
    fs::create_directories(checkout / "bench");
    fs::create_directories(root / "decoy/bin");
    fs::create_directories(root / "decoy/scripts");
    for (const std::string& script : scripts) {
      fs::copy_file(fs::path(TB_SCRIPT_COPIES) / script, checkout / script);
      fs::permissions(checkout / script, fs::perms(0755));
      fs::create_symlink(checkout / script, root / "decoy/bin" / fs::path(script).filename());
    }
    writeFile(checkout / "scripts/private-folder.sh", standIn);
    writeFile(root / "decoy/scripts/private-folder.sh", decoy);
  }

  TemporaryFolder folder{"tb-scripts"};
  const fs::path root = folder.path();
  // A name that a command takes for an option unless it is told where its options end.
  const fs::path checkout = root / "-co";
};

struct StartCase {
  const char* name;
  // Shell code run in the checkout's parent under umask 000, with $1 the script's path in the
  // checkout.
  std::string start;
};

// Started through a link in another folder, a script that went by the link's folder sourced
// another checkout's files: as root, another account's, where the link sits in a shared folder.
TEST_F(ScriptStartTest, ScriptSourcesItsOwnCheckoutUnderANormalUmaskHoweverItIsStarted) {
  const std::vector<StartCase> cases = {
      {.name = "by its path", .start = R"(exec "$PWD/-co/$1")"},
      {.name = "through a link in another folder", .start = R"(exec "$PWD/decoy/bin/${1##*/}")"},
      {.name = "through a link found on PATH",
       .start = R"(PATH="$PWD/decoy/bin:$PATH"; exec "${1##*/}")"},
      {.name = "by bash, from the checkout's parent", .start = R"(exec /bin/bash -- "-co/$1")"},
  };
  for (const std::string& script : scripts) {
    for (const StartCase& entry : cases) {
      SCOPED_TRACE(script + ", " + entry.name);
      const CommandOutcome outcome =
          runCollectingOutput({"/bin/bash", "-c", "umask 000 && cd -- \"$0\" && " + entry.start,
                               root.string(), script});
      EXPECT_EQ(outcome.status, 0) << outcome.output;
      EXPECT_EQ(outcome.output, "sourced the checkout's private-folder.sh\n"
                                "umask 0022\n"
                                "checkout folder " +
                                    (checkout / script).parent_path().string() + "\n");
    }
  }
}

} // namespace
} // namespace tb
