// The owner over real helpers on the production dispatch: the GLib default main context runs the
// main queue and the owner polls from its own worker thread. The helpers are the fixture
// interpreter, which takes its behaviour from its script. The stop's escalation counts on a clock
// of the test's own, which moves only when a test moves it: a loaded machine that is slow to run
// a helper cannot make it look escalated, and the escalation's steps are checked on either side of
// their times without waiting for them.

#include "helpers/SingleProcessOwner.h"

#include "platform/Dispatch.h"
#include "platform/MainThread.h"
#include "support/FixtureBundle.h"
#include "support/GrandchildKiller.h"
#include "support/SteppedClockDispatch.h"
#include "support/WordWire.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <glib.h>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tb {
namespace {

using namespace std::chrono_literals;
using Log = std::vector<std::string>;
using Wire = WordWire<8, 64>;
using Owner = SingleProcessOwner<Wire>;

const std::string script = "library_startup_helper.py";

bool contains(const Log& log, const std::string& entry) {
  return std::find(log.begin(), log.end(), entry) != log.end();
}

// Runs the main loop until `done` holds; false if `limit` passes first.
bool runMainUntil(const std::function<bool()>& done, Duration limit = 60s) {
  bool expired = false;
  auto watchdog = systemDispatch().mainQueue().postAfter(limit, [&expired] { expired = true; });
  while (!done() && !expired)
    g_main_context_iteration(nullptr, TRUE);
  watchdog->cancel();
  return done();
}

// Counts SIGPIPE anywhere in the process for the scope; the owner writes from its own thread.
class SigpipeCounter {
public:
  SigpipeCounter() {
    count_ = 0;
    struct sigaction action {};
    action.sa_handler = [](int) { ++count_; };
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, &previous_);
  }
  ~SigpipeCounter() { sigaction(SIGPIPE, &previous_, nullptr); }
  SigpipeCounter(const SigpipeCounter&) = delete;
  SigpipeCounter& operator=(const SigpipeCounter&) = delete;

  int count() const { return count_; }

private:
  static inline std::atomic<int> count_{0};
  struct sigaction previous_ {};
};

class SingleProcessOwnerChildTest : public testing::Test {
protected:
  void SetUp() override {
    auto created = FixtureBundle::create({});
    ASSERT_TRUE(created) << created.error();
    bundle_.emplace(std::move(*created));
  }

  void TearDown() override {
    // Work the runs left on the main queue (released handlers) runs before the bundle goes.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  const FixtureBundle& bundle() const { return *bundle_; }

  // An owner over a helper that runs `text` as its script; its events are gathered in
  // `events`: "reply <word>", "channelFailed", "exited", and "proof" for the stop's completion.
  std::shared_ptr<Owner> start(const std::string& text) {
    EXPECT_TRUE(bundle().writeScript(script, text));
    const SetupSingleLaunch launch(
        Url::fileWithPath(bundle().app()), Url::fileWithPath(bundle().home()),
        Url::fileWithPath(bundle().temporary()), Url::fileWithPath(bundle().control()),
        std::string(FixtureBundle::defaultsSHA256));
    EXPECT_TRUE(launch.valid());
    auto owner = Owner::create(steppedDispatch(), launch);
    owner->begin([this](SingleHelperEvent<std::string> event) {
      EXPECT_TRUE(onMainThread());
      if (const std::string* word = event.replyValue())
        events.push_back("reply " + *word);
      else
        events.push_back(event.kind() == SingleHelperEvent<std::string>::Kind::exited
                             ? "exited"
                             : "channelFailed");
    });
    return owner;
  }

  void stop(Owner& owner, SetupStopMode mode) {
    owner.stop(mode, [this](SetupCleanupProof given) {
      EXPECT_TRUE(onMainThread());
      events.push_back("proof");
      proof = given;
    });
  }

  bool waitFor(const std::string& event, Duration limit = 60s) {
    return runMainUntil([&] { return contains(events, event); }, limit);
  }

  Log events;
  std::optional<SetupCleanupProof> proof;

private:
  std::optional<FixtureBundle> bundle_;
};

// The clock never moves: however long the helper takes to see the end of its input, nothing
// signals it, and only its own end gives the proof.
TEST_F(SingleProcessOwnerChildTest, BoundHelperThatEndsOnEndOfInputGivesACleanProof) {
  auto owner = start("line 1 ready\necho\n");
  ASSERT_TRUE(waitFor("reply ready"));
  owner->send("hello", [this] { events.push_back("failed"); });
  ASSERT_TRUE(waitFor("reply hello"));
  stop(*owner, SetupStopMode::finish);
  ASSERT_TRUE(waitFor("proof"));
  EXPECT_EQ(events, (Log{"reply ready", "reply hello", "exited", "proof"}));
  EXPECT_EQ(proof, SetupCleanupProof(true, true, true, 0, false));
  EXPECT_TRUE(proof->clean());
}

TEST_F(SingleProcessOwnerChildTest, HelperThatIgnoresSigtermEndsBySigkillAtTwoSeconds) {
  auto owner = start("ignore TERM\nline 1 ready\nsleep 30000\n");
  ASSERT_TRUE(waitFor("reply ready"));
  stop(*owner, SetupStopMode::finish);
  ASSERT_TRUE(advanceStopClock(*owner, 0ms)) << "the stop never began";
  // SIGTERM went out at one second and was ignored; nothing ends the helper before two.
  ASSERT_TRUE(advanceStopClock(*owner, 1999ms));
  EXPECT_EQ(events, (Log{"reply ready"}));
  ASSERT_TRUE(advanceStopClock(*owner, 1ms));
  ASSERT_TRUE(waitFor("proof"));
  EXPECT_EQ(events, (Log{"reply ready", "exited", "proof"}));
  EXPECT_EQ(proof, SetupCleanupProof(true, true, true, -9, true));
  EXPECT_TRUE(proof->absent());
  EXPECT_FALSE(proof->clean());
}

TEST_F(SingleProcessOwnerChildTest, GrandchildHoldingTheOutputGivesTheUnknownProofAtFourSeconds) {
  const std::string pidFile = bundle().file("grandchild");
  GrandchildKiller grandchild(pidFile);
  auto owner = start("grandchild " + pidFile + " 30000\nline 1 ready\ndrain\n");
  ASSERT_TRUE(waitFor("reply ready"));
  stop(*owner, SetupStopMode::finish);
  ASSERT_TRUE(advanceStopClock(*owner, 0ms)) << "the stop never began";
  // The helper is killed at two seconds, but its output stays open until the give-up.
  ASSERT_TRUE(advanceStopClock(*owner, 3999ms));
  EXPECT_EQ(events, (Log{"reply ready"}));
  ASSERT_TRUE(advanceStopClock(*owner, 1ms));
  ASSERT_TRUE(waitFor("proof"));
  EXPECT_EQ(events, (Log{"reply ready", "proof"}));
  EXPECT_EQ(proof, SetupCleanupProof::unknown());
  EXPECT_TRUE(grandchild.kill()) << "the grandchild was gone before the give-up";
}

TEST_F(SingleProcessOwnerChildTest, OneByteOnStandardErrorFailsTheRunAtOnce) {
  // A tick reads standard output before standard error. Written back to back, the byte could land
  // between those two reads and fail the run before its reply was read; so the byte waits until
  // the reply has arrived.
  const std::string replied = bundle().file("replied");
  auto owner = start("line 1 ready\nawait " + replied + "\ntext 2 x\nsleep 30000\n");
  ASSERT_TRUE(waitFor("reply ready"));
  ASSERT_TRUE(std::ofstream(replied).good());
  // The clock never moves, so the SIGTERM that ends the helper went out with the failure, not
  // after the escalation's first second.
  ASSERT_TRUE(waitFor("exited"));
  stop(*owner, SetupStopMode::finish);
  ASSERT_TRUE(waitFor("proof"));
  EXPECT_EQ(events, (Log{"reply ready", "channelFailed", "exited", "proof"}));
  EXPECT_EQ(proof, SetupCleanupProof(true, true, true, -15, true));
  EXPECT_FALSE(proof->clean());
}

TEST_F(SingleProcessOwnerChildTest, HelperThatDropsItsChannelMidDialogueFailsWithoutSigpipe) {
  SigpipeCounter sigpipes;
  auto owner = start("line 1 ready\nexpect hello\nclose 0\nclose 1\nsleep 30000\n");
  ASSERT_TRUE(waitFor("reply ready"));
  owner->send("hello", [this] { events.push_back("failed"); });
  // The next request goes out as soon as the first is written, while the helper lets go of its
  // channel: the write meets a closed socket, or the read meets its reset.
  struct Attempt {
    bool inCall = false;
    bool refused = false;
  };
  auto attempt = std::make_shared<Attempt>();
  bool accepted = false;
  ASSERT_TRUE(runMainUntil([&] {
    if (!accepted) {
      *attempt = Attempt{true, false};
      owner->send("world", [this, attempt] {
        if (attempt->inCall)
          attempt->refused = true;
        else
          events.push_back("failed");
      });
      attempt->inCall = false;
      accepted = !attempt->refused;
    }
    return contains(events, "channelFailed");
  }));
  stop(*owner, SetupStopMode::finish);
  ASSERT_TRUE(waitFor("proof"));
  EXPECT_EQ(sigpipes.count(), 0);
  EXPECT_TRUE(accepted);
  EXPECT_EQ(proof->exitStatus, -15);
  EXPECT_TRUE(proof->forcedStop);
  EXPECT_EQ(std::count(events.begin(), events.end(), "channelFailed"), 1);
}

} // namespace
} // namespace tb
