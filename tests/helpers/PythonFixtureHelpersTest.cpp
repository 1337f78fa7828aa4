// The Python fixture helpers on the real interpreter, under the fixed environment, through the
// real helper owner: the routing helper's lines byte for byte, and the setup helper's replies
// through the strict setup wire, which takes only canonical lines. The stop's escalation counts on
// the test's stepped clock: however long a loaded machine takes to start the interpreter or to run
// a helper to its end, nothing signals a helper unless a case moves the clock to the SIGTERM step.
#include "helpers/SetupProcessWire.h"
#include "helpers/SetupSingleLaunch.h"
#include "helpers/SingleProcessOwner.h"
#include "platform/Url.h"
#include "support/FixtureBundle.h"
#include "support/HelperRun.h"
#include "support/SteppedClockDispatch.h"
#include "support/SystemLoop.h"
#include "support/WordWire.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

SetupSingleLaunch launchOf(const FixtureBundle& bundle) {
  return SetupSingleLaunch(Url::fileWithPath(bundle.app()), Url::fileWithPath(bundle.home()),
                           Url::fileWithPath(bundle.temporary()),
                           Url::fileWithPath(bundle.control()),
                           std::string(FixtureBundle::defaultsSHA256));
}

std::string contentsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Routing lines are single words to this wire, so the test sees them byte for byte.
using LineWire = WordWire<4, 64>;

// How far a stop's clock moves: to the SIGTERM step only for a case whose helper waits for a signal
// (and so ends by SIGTERM); every other helper is given all the time it takes to end by itself.
Duration escalationFor(std::optional<int> status) {
  return status == -SIGTERM
             ? std::chrono::nanoseconds(SingleProcessOwner<LineWire>::termAfterNanoseconds)
             : Duration::zero();
}

TEST(PythonFixtureHelpers, RoutingHelperAnswersOneLineAndEndsAsItsScenarioSays) {
  struct Case {
    const char* name;
    const char* scenario;
    bool libraryRecorded;
    // Lines before the stop, then all lines of the run.
    std::vector<std::string> first;
    std::vector<std::string> all;
    std::optional<int> status;
    bool forced;
    bool absent;
  };
  const std::string setup = R"({"route":"setup","version":1})";
  const Case cases[] = {
      {"no library yet", "", false, {setup}, {setup}, 0, false, true},
      {"a library recorded by the setup helper",
       "",
       true,
       {R"({"route":"application","version":1})"},
       {R"({"route":"application","version":1})"},
       0,
       false,
       true},
      {"a word that is no route",
       R"({"startup":{"route":"library"}})",
       false,
       {R"({"route":"library","version":1})"},
       {R"({"route":"library","version":1})"},
       0,
       false,
       true},
      {"a second line once the input has ended",
       R"({"startup":{"replies":2}})",
       false,
       {setup},
       {setup, setup},
       0,
       false,
       true},
      {"spaces in the line",
       R"({"startup":{"noncanonical":true}})",
       false,
       {R"({"route": "setup", "version": 1})"},
       {R"({"route": "setup", "version": 1})"},
       0,
       false,
       true},
      // Without a first reply nothing binds the run, so its processes never count as gone.
      {"never answers", R"({"startup":{"replies":0}})", false, {}, {}, 0, false, false},
      {"exit status 1",
       R"({"startup":{"exit_status":1}})",
       false,
       {setup},
       {setup},
       1,
       false,
       true},
      {"needs SIGTERM to end",
       R"({"startup":{"linger":true}})",
       false,
       {setup},
       {setup},
       -SIGTERM,
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bundle = FixtureBundle::createWithPythonHelpers(c.scenario);
    ASSERT_TRUE(bundle) << bundle.error();
    if (c.libraryRecorded)
      std::ofstream(bundle->libraryRecord()) << "{}\n";
    HelperRun<LineWire> run(launchOf(*bundle), steppedDispatch());
    run.begin();
    if (!c.first.empty()) {
      ASSERT_TRUE(run.waitForReplies(c.first.size()));
    }
    // Nothing more comes while the input is open.
    runSystemLoopUntil([] { return false; }, 300ms);
    EXPECT_EQ(run.replies, c.first);
    auto proof = run.stop(SetupStopMode::finish, escalationFor(c.status));
    ASSERT_TRUE(proof);
    EXPECT_EQ(run.replies, c.all);
    EXPECT_FALSE(run.channelFailed);
    EXPECT_TRUE(run.exited);
    EXPECT_TRUE(proof->helperExited);
    EXPECT_EQ(proof->exitStatus, c.status);
    EXPECT_EQ(proof->forcedStop, c.forced);
    EXPECT_EQ(proof->absent(), c.absent);
  }
}

class SetupFixtureHelper : public ::testing::Test {
protected:
  void SetUp() override {
    auto created = FixtureBundle::createWithPythonHelpers();
    ASSERT_TRUE(created) << created.error();
    bundle_.emplace(std::move(*created));
    parent_ = bundle_->root() + "/Libraries";
    fs::create_directory(parent_);
  }

  const FixtureBundle& bundle() const { return *bundle_; }
  const std::string& parent() const { return parent_; }

  // Begins a run and checks the helper's opening reply; returns its session identifier.
  std::string open(HelperRun<SetupProcessWire>& run) {
    run.begin();
    if (!run.waitForReplies(1))
      return {};
    const SetupReply& first = run.replies.front();
    EXPECT_EQ(first.request, 0);
    EXPECT_EQ(first.state, "choosing");
    EXPECT_FALSE(first.error || first.preview || first.result);
    return first.session;
  }

private:
  std::optional<FixtureBundle> bundle_;
  std::string parent_;
};

TEST_F(SetupFixtureHelper, CreatesTheConfirmedLibraryAndReportsItsIdentity) {
  HelperRun<SetupProcessWire> run(launchOf(bundle()), steppedDispatch());
  const std::string session = open(run);
  ASSERT_FALSE(session.empty());
  // Non-ASCII travels as \u escapes both ways.
  const std::string name = "Biblioth\u00e8que \U0001F600";
  const std::string destination = parent() + "/" + name;

  ASSERT_TRUE(run.ask(SetupRequest(session, 1, "choose", parent(), name)));
  const SetupReply& preview = run.replies.back();
  EXPECT_EQ(preview.request, 1);
  EXPECT_EQ(preview.state, "preview");
  ASSERT_TRUE(preview.preview);
  EXPECT_EQ(preview.preview->request, 1);
  EXPECT_EQ(preview.preview->destination, destination);
  EXPECT_FALSE(fs::exists(destination)) << "a preview creates nothing";

  ASSERT_TRUE(run.ask(SetupRequest(session, 2, "confirm", {}, {}, 1)));
  const SetupReply& created = run.replies.back();
  EXPECT_EQ(created.request, 2);
  EXPECT_EQ(created.state, "created");
  ASSERT_TRUE(created.result);
  EXPECT_TRUE(created.result->created);
  EXPECT_EQ(created.result->canonicalPath, destination);
  EXPECT_EQ(created.result->volumeUUID, run.replies[1].preview->volumeUUID);
  EXPECT_EQ(created.result->defaultsSHA256, FixtureBundle::defaultsSHA256);
  EXPECT_TRUE(fs::is_directory(destination));
  const std::string identity = contentsOf(destination + "/library.json");
  EXPECT_NE(identity.find(created.result->libraryID), std::string::npos) << identity;
  EXPECT_NE(identity.find(created.result->incarnationID), std::string::npos) << identity;
  EXPECT_EQ(contentsOf(bundle().libraryRecord()), identity);

  ASSERT_TRUE(run.ask(SetupRequest(session, 3, "acknowledge")));
  EXPECT_EQ(run.replies.back().state, "complete");
  EXPECT_EQ(run.replies.back().request, 3);
  for (const SetupReply& reply : run.replies)
    EXPECT_EQ(reply.session, session);

  auto proof = run.stop(SetupStopMode::finish);
  ASSERT_TRUE(proof);
  EXPECT_TRUE(proof->clean());
  EXPECT_FALSE(run.channelFailed);
  EXPECT_EQ(run.sendFailures, 0);
}

TEST_F(SetupFixtureHelper, RefusesLocationsItCannotCreateAndRequestsOutOfTurn) {
  fs::create_directory(parent() + "/Taken");
  std::ofstream(parent() + "/file") << "x";
  fs::create_directory_symlink(parent(), bundle().root() + "/linked");
  struct Case {
    const char* name;
    std::string parent;
    std::string libraryName;
    const char* state;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"parent missing", bundle().root() + "/Unplugged", "Library", "choosing", "drive_missing"},
      {"parent is a file", parent() + "/file", "Library", "choosing", "location"},
      {"destination exists", parent(), "Taken", "choosing", "location"},
      {"name leaves the parent", parent(), "..", "choosing", "location"},
      {"parent through a link", bundle().root() + "/linked", "Library", "choosing", "location"},
      {"a fitting choice", parent(), "Library", "preview", std::nullopt},
  };
  HelperRun<SetupProcessWire> run(launchOf(bundle()), steppedDispatch());
  const std::string session = open(run);
  ASSERT_FALSE(session.empty());
  std::int64_t number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run.ask(SetupRequest(session, ++number, "choose", c.parent, c.libraryName)));
    EXPECT_EQ(run.replies.back().request, number);
    EXPECT_EQ(run.replies.back().state, c.state);
    EXPECT_EQ(run.replies.back().error, c.error);
  }
  // A number out of turn is no request of this session.
  ASSERT_TRUE(run.ask(SetupRequest(session, number + 2, "cancel")));
  EXPECT_EQ(run.replies.back().state, "needs_attention");
  EXPECT_EQ(run.replies.back().error, "setup_unproven");
  ASSERT_TRUE(run.ask(SetupRequest(session, ++number, "cancel")));
  EXPECT_EQ(run.replies.back().state, "cancelled");
  EXPECT_FALSE(run.replies.back().error);
  EXPECT_FALSE(fs::exists(parent() + "/Library"));

  auto proof = run.stop(SetupStopMode::finish);
  ASSERT_TRUE(proof);
  EXPECT_TRUE(proof->clean());
}

TEST_F(SetupFixtureHelper, OpensAndEndsAsItsScenarioSays) {
  struct Case {
    const char* name;
    const char* scenario;
    bool opens;
    bool channelFailed;
    std::optional<int> status;
    bool absent;
    bool clean;
  };
  const Case cases[] = {
      {"well-behaved", "", true, false, 0, true, true},
      {"exit status 1", R"({"setup":{"exit_status":1}})", true, false, 1, true, false},
      {"needs SIGTERM to end", R"({"setup":{"linger":true}})", true, false, -SIGTERM, true, false},
      // A run whose first line was never accepted is never proven gone.
      {"never answers", R"({"setup":{"first":"silent"}})", false, false, 0, false, false},
      {"spaces in its opening line", R"({"setup":{"noncanonical":["choosing"]}})", false, true,
       std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(bundle().writeScenario(c.scenario));
    HelperRun<SetupProcessWire> run(launchOf(bundle()), steppedDispatch());
    run.begin();
    // Wait for what the case expects before stopping: a stop that comes before a slow start has
    // written its line ends the helper's input, and the line may then never be written at all.
    if (c.opens) {
      EXPECT_TRUE(run.waitForReplies(1));
    }
    if (c.channelFailed) {
      EXPECT_TRUE(run.waitForChannelFailure());
    }
    auto proof = run.stop(SetupStopMode::finish, escalationFor(c.status));
    ASSERT_TRUE(proof);
    EXPECT_EQ(run.replies.size(), c.opens ? 1u : 0u);
    EXPECT_EQ(run.channelFailed, c.channelFailed);
    if (c.status) {
      EXPECT_EQ(proof->exitStatus, c.status);
    }
    EXPECT_EQ(proof->absent(), c.absent);
    EXPECT_EQ(proof->clean(), c.clean);
  }
}

} // namespace
} // namespace tb
