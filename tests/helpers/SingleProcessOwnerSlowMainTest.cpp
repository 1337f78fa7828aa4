// The owner's promise of one batch in flight, on the production main loop with real children: it
// reads no further output while a batch is still being handed to the main thread, so a main
// thread that is slow for many polling ticks loses nothing; and the escalation of a stop signals
// only a child that is still there.

#include "helpers/SingleProcessOwner.h"

#include "platform/Dispatch.h"
#include "platform/MainThread.h"
#include "support/FixtureBundle.h"
#include "support/SystemLoop.h"
#include "support/WordWire.h"

#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tb {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr int lineCount = 577;
// Long enough that the helper's output takes many reads of 4096 bytes.
using Wire = WordWire<lineCount + 1, 64>;
using Owner = SingleProcessOwner<Wire>;

// The script the WordWire role starts.
const std::string script = "library_startup_helper.py";

std::string word(int index) {
  char text[64];
  std::snprintf(text, sizeof text, "reply-%04d-%s", index, std::string(40, 'x').c_str());
  return text;
}

class SingleProcessOwnerSlowMainTest : public testing::Test {
protected:
  void SetUp() override {
    auto created = FixtureBundle::create({});
    ASSERT_TRUE(created) << created.error();
    bundle_.emplace(std::move(*created));
  }
  void TearDown() override {
    runSystemLoopUntil([] { return false; }, 50ms);
  }

  std::shared_ptr<Owner> start(const std::string& text) {
    EXPECT_TRUE(bundle_->writeScript(script, text));
    const SetupSingleLaunch launch(
        Url::fileWithPath(bundle_->app()), Url::fileWithPath(bundle_->home()),
        Url::fileWithPath(bundle_->temporary()), Url::fileWithPath(bundle_->control()),
        std::string(FixtureBundle::defaultsSHA256));
    return Owner::create(systemDispatch(), launch);
  }

  std::optional<FixtureBundle> bundle_;
};

TEST_F(SingleProcessOwnerSlowMainTest, ASlowMainThreadGetsEveryReplyInOrderExactlyOnce) {
  std::string text = "line 1 " + word(0) + "\n";
  for (int i = 1; i < lineCount; ++i)
    text += "line 1 " + word(i) + "\n";
  text += "drain\n";
  auto owner = start(text);

  std::vector<std::string> events;
  int slowDeliveries = 0;
  owner->begin([&](SingleHelperEvent<std::string> event) {
    EXPECT_TRUE(onMainThread());
    if (const std::string* reply = event.replyValue()) {
      // Every 50th reply holds the main thread for several of the owner's 20 ms ticks, while the
      // rest of the output waits, already written, on the helper's channel.
      if (events.size() % 50 == 0) {
        ++slowDeliveries;
        std::this_thread::sleep_for(100ms);
      }
      events.push_back(*reply);
    } else {
      events.push_back(event.kind() == SingleHelperEvent<std::string>::Kind::exited
                           ? "exited"
                           : "channelFailed");
    }
  });
  ASSERT_TRUE(runSystemLoopUntil(
      [&] { return events.size() >= static_cast<std::size_t>(lineCount); }, 20s));
  std::optional<SetupCleanupProof> proof;
  owner->stop(SetupStopMode::finish, [&proof](SetupCleanupProof given) { proof = given; });
  ASSERT_TRUE(runSystemLoopUntil([&] { return proof.has_value(); }, 15s));

  std::vector<std::string> expected;
  for (int i = 0; i < lineCount; ++i)
    expected.push_back(word(i));
  expected.push_back("exited");
  EXPECT_EQ(events, expected);
  EXPECT_GT(slowDeliveries, 10);
  EXPECT_EQ(proof, SetupCleanupProof(true, true, true, 0, false));
}

TEST_F(SingleProcessOwnerSlowMainTest, AHelperGoneBeforeTheKillStepIsNotForcedWhileItsOutputStays) {
  const std::string pidFile = bundle_->file("grandchild");
  // The grandchild keeps the helper's output open for 3 s; the helper itself ends as soon as its
  // input does, long before the SIGTERM (1 s) and SIGKILL (2 s) steps of the escalation.
  auto owner = start("grandchild " + pidFile + " 3000\nline 1 ready\ndrain\n");
  std::vector<std::string> events;
  owner->begin([&](SingleHelperEvent<std::string> event) {
    events.push_back(event.replyValue() ? *event.replyValue() : "other");
  });
  ASSERT_TRUE(runSystemLoopUntil([&] { return !events.empty(); }, 15s));
  const auto stoppedAt = SteadyClock::now();
  std::optional<SetupCleanupProof> proof;
  owner->stop(SetupStopMode::finish, [&proof](SetupCleanupProof given) { proof = given; });
  ASSERT_TRUE(runSystemLoopUntil([&] { return proof.has_value(); }, 15s));
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - stoppedAt).count();
  // The proof waited for the output's end, past the kill step and before the give-up.
  EXPECT_GE(elapsed, 2.0);
  EXPECT_LT(elapsed, 4.0);
  EXPECT_EQ(proof, SetupCleanupProof(true, true, true, 0, false));
  EXPECT_TRUE(proof->clean());
}

} // namespace
} // namespace tb
