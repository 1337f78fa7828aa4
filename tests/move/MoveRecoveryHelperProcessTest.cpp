// The move-recovery session on real helper processes: the Python fixture helper under the fixed
// environment through the real owner, acting on two real folders. Each scenario ends with the
// outcome the session owes it, the folders as the helper left them, and the helper counted gone
// only where its proof shows it.
#include "move/NativeMoveRecovery.h"

#include "support/FixtureBundle.h"
#include "support/SystemLoop.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>

namespace tb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using enum MoveRecoveryAction;

SetupSingleLaunch launchOf(const FixtureBundle& bundle) {
  return SetupSingleLaunch(Url::fileWithPath(bundle.app()), Url::fileWithPath(bundle.home()),
                           Url::fileWithPath(bundle.temporary()),
                           Url::fileWithPath(bundle.control()),
                           std::string(FixtureBundle::defaultsSHA256));
}

void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// An interrupted move: the whole library still at the source, a partial copy at the destination.
struct InterruptedMove {
  explicit InterruptedMove(const FixtureBundle& bundle)
      : source(bundle.root() + "/Old/Library"),
        destination(bundle.root() + "/New/Biblioth\u00e8que") {
    fs::create_directories(source);
    fs::create_directories(destination);
    write(fs::path(source) / "library.json", "{\"library\":1}\n");
    write(fs::path(source) / "photo.jpg", "picture");
    write(fs::path(destination) / "library.json", "{\"library\":1}\n");
  }

  // Where the whole library is now: "source" (the destination is gone), "destination" (the
  // source is gone), "untouched" (as interrupted), "partial copy only" (no source from the start)
  // or "other".
  std::string where() const {
    const auto whole = [](const std::string& folder) {
      return fs::exists(fs::path(folder) / "library.json") &&
             fs::exists(fs::path(folder) / "photo.jpg");
    };
    if (whole(source) && !fs::exists(destination))
      return "source";
    if (whole(destination) && !fs::exists(source))
      return "destination";
    if (whole(source) && fs::exists(fs::path(destination) / "library.json") &&
        !fs::exists(fs::path(destination) / "photo.jpg"))
      return "untouched";
    if (!fs::exists(source) && fs::exists(fs::path(destination) / "library.json") &&
        !fs::exists(fs::path(destination) / "photo.jpg"))
      return "partial copy only";
    return "other";
  }

  std::string source;
  std::string destination;
};

std::string contentsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(MoveRecoveryHelperProcess, EachScenarioEndsAsTheSessionOwesIt) {
  enum class Close { never, atOnce, onceTheHelperHoldsTheRequest };
  struct Case {
    const char* name;
    const char* scenario;
    MoveRecoveryAction action;
    // The outcome's word: "success", "busy", "attention" or "unproven".
    const char* outcome;
    bool ownedWorkFinished;
    const char* libraryAt;
    // When the user closes the window while the helper works.
    Close close = Close::never;
    bool sourceMissing = false;
  };
  const Case cases[] = {
      {"confirm", "", confirm, "success", true, "destination"},
      {"the helper's own attention: no source folder", "", confirm, "attention", true,
       "partial copy only", Close::never, true},
      {"rollback", "", rollback, "success", true, "source"},
      {"busy, echoing the request", R"({"move_recovery":{"answer":"busy"}})", confirm, "busy", true,
       "untouched"},
      {"resolved under another identifier", R"({"move_recovery":{"request":"other"}})", confirm,
       "unproven", true, "destination"},
      {"resolved naming the other action", R"({"move_recovery":{"action":"other"}})", rollback,
       "unproven", true, "source"},
      {"a third line", R"({"move_recovery":{"after":"line"}})", confirm, "unproven", true,
       "destination"},
      {"a byte after the second line", R"({"move_recovery":{"after":"byte"}})", rollback,
       "unproven", true, "source"},
      {"exit status 1 after resolving", R"({"move_recovery":{"exit_status":1}})", confirm,
       "unproven", true, "destination"},
      {"needs SIGTERM to end", R"({"move_recovery":{"linger":true}})", confirm, "unproven", true,
       "destination"},
      {"never answers the request, closed by the user", R"({"move_recovery":{"answer":"silent"}})",
       confirm, "unproven", true, "untouched", Close::onceTheHelperHoldsTheRequest},
      // Without a ready line the run is never bound, so its end cannot be proven.
      {"never ready, closed by the user", R"({"move_recovery":{"first":"silent"}})", confirm,
       "attention", false, "untouched", Close::atOnce},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bundle = FixtureBundle::createWithPythonHelpers(c.scenario);
    ASSERT_TRUE(bundle) << bundle.error();
    InterruptedMove move(*bundle);
    if (c.sourceMissing)
      fs::remove_all(move.source);
    auto session = NativeMoveRecovery::create(systemDispatch(), launchOf(*bundle));
    int settled = 0;
    session->setOnSettled([&settled] { ++settled; });
    std::optional<std::string> outcome;
    session->resolve(c.action, Url::fileWithPath(move.source), Url::fileWithPath(move.destination),
                     [&outcome](NativeMoveRecovery::Outcome given) {
                       EXPECT_FALSE(outcome) << "a second outcome";
                       outcome = given ? "success" : recoveryFailureName(given.error());
                     });
    EXPECT_FALSE(outcome);
    EXPECT_FALSE(session->ownedWorkFinished());

    // The helper keeps the request line as it arrived.
    const std::string requestRecord = bundle->control() + "/move_recovery_request.json";
    if (c.close == Close::onceTheHelperHoldsTheRequest) {
      // A silent helper wakes no loop, so the loop runs in slices while the file is looked for.
      for (int slice = 0; slice < 600 && !fs::exists(requestRecord) && settled == 0; ++slice)
        runSystemLoopUntil([] { return false; }, 50ms);
      ASSERT_TRUE(fs::exists(requestRecord));
    }
    if (c.close != Close::never)
      session->close();
    ASSERT_TRUE(runSystemLoopUntil([&] { return settled > 0; }));
    EXPECT_EQ(move.where(), c.libraryAt);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(settled, 1);
    EXPECT_EQ(session->resolved(), std::string(c.outcome) == "success");
    EXPECT_EQ(session->ownedWorkFinished(), c.ownedWorkFinished);
    if (c.close == Close::atOnce) {
      EXPECT_FALSE(fs::exists(requestRecord)) << "no request before the helper is ready";
      continue;
    }

    const std::string line = contentsOf(requestRecord);
    const std::string idKey = "\"request\":\"";
    const std::size_t idAt = line.find(idKey);
    ASSERT_NE(idAt, std::string::npos) << line;
    const std::string id = line.substr(idAt + idKey.size(), 32);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(line, "{\"action\":\"" + std::string(MoveRecoveryActions::rawValue(c.action)) +
                        "\",\"destination\":\"" + bundle->root() +
                        "/New/Biblioth\\u00e8que\",\"request\":\"" + id + "\",\"source\":\"" +
                        bundle->root() + "/Old/Library\",\"version\":1}\n");
  }
}

} // namespace
} // namespace tb
