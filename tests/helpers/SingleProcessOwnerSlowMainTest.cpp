// The owner's promise of one batch in flight, on the production main loop with real children: it
// reads no further output while a batch is still being handed to the main thread, so a main
// thread that is slow for many polling ticks loses nothing; and the escalation of a stop signals
// only a child that is still there. The stop's escalation counts on the test's stepped clock, so
// however slowly a loaded machine runs a helper to its end, nothing escalates until the test moves
// the clock.

#include "helpers/SetupDirectChild.h"
#include "helpers/SingleProcessOwner.h"

#include "platform/Dispatch.h"
#include "platform/MainThread.h"
#include "support/FixtureBundle.h"
#include "support/GrandchildKiller.h"
#include "support/SteppedClockDispatch.h"
#include "support/SystemLoop.h"
#include "support/WordWire.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace tb {
namespace {

using namespace std::chrono_literals;
using Log = std::vector<std::string>;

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

// The real child, with what the owner does to it seen by the test: whether the owner has reaped it,
// and how many signals it sent it. The owner calls it on its own queue, the test looks from the
// main thread.
class WatchedChild final : public SetupChildProcess {
public:
  struct Seen {
    std::atomic<bool> reaped{false};
    std::atomic<int> signals{0};
  };

  explicit WatchedChild(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}

  SetupDirectResult<void> start(const std::string& program,
                                const std::vector<std::string>& arguments,
                                const std::map<std::string, std::string>& environment) override {
    return child_.start(program, arguments, environment);
  }
  SetupDirectResult<void> pollExit() override {
    auto polled = child_.pollExit();
    if (child_.status())
      seen_->reaped = true;
    return polled;
  }
  SetupDirectResult<std::optional<std::string>> read(bool error) override {
    return child_.read(error);
  }
  SetupDirectResult<std::size_t> write(std::string_view bytes) override {
    return child_.write(bytes);
  }
  SetupDirectResult<void> endInput() override { return child_.endInput(); }
  SetupDirectResult<void> stop(int signal) override {
    ++seen_->signals;
    return child_.stop(signal);
  }
  bool closeTransport() override { return child_.closeTransport(); }
  pid_t pid() const override { return child_.pid(); }
  std::optional<std::int32_t> status() const override { return child_.status(); }
  bool ownershipLost() const override { return child_.ownershipLost(); }

private:
  SetupDirectChild child_;
  const std::shared_ptr<Seen> seen_;
};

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

  std::shared_ptr<Owner> start(const std::string& text,
                               std::unique_ptr<SetupChildProcess> child = {}) {
    EXPECT_TRUE(bundle_->writeScript(script, text));
    const SetupSingleLaunch launch(
        Url::fileWithPath(bundle_->app()), Url::fileWithPath(bundle_->home()),
        Url::fileWithPath(bundle_->temporary()), Url::fileWithPath(bundle_->control()),
        std::string(FixtureBundle::defaultsSHA256));
    return Owner::create(steppedDispatch(), launch, std::move(child));
  }

  // Members, not locals: a run that a failed assertion left open still delivers to them while the
  // loop turns in TearDown.
  Log events;
  std::optional<SetupCleanupProof> proof;
  std::optional<FixtureBundle> bundle_;
};

TEST_F(SingleProcessOwnerSlowMainTest, ASlowMainThreadGetsEveryReplyInOrderExactlyOnce) {
  std::string text = "line 1 " + word(0) + "\n";
  for (int i = 1; i < lineCount; ++i)
    text += "line 1 " + word(i) + "\n";
  text += "drain\n";
  auto owner = start(text);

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
  ASSERT_TRUE(
      runSystemLoopUntil([&] { return events.size() >= static_cast<std::size_t>(lineCount); }));
  owner->stop(SetupStopMode::finish, [this](SetupCleanupProof given) { proof = given; });
  ASSERT_TRUE(runSystemLoopUntil([&] { return proof.has_value(); }));

  Log expected;
  for (int i = 0; i < lineCount; ++i)
    expected.push_back(word(i));
  expected.push_back("exited");
  EXPECT_EQ(events, expected);
  EXPECT_GT(slowDeliveries, 10);
  EXPECT_EQ(proof, SetupCleanupProof(true, true, true, 0, false));
}

TEST_F(SingleProcessOwnerSlowMainTest, AHelperGoneBeforeTheKillStepIsNotForcedWhileItsOutputStays) {
  const std::string pidFile = bundle_->file("grandchild");
  GrandchildKiller grandchild(pidFile);
  // The grandchild keeps the helper's output open until the test kills it; the helper itself ends
  // as soon as its input does.
  auto seen = std::make_shared<WatchedChild::Seen>();
  auto owner = start("grandchild " + pidFile + " 600000\nline 1 ready\ndrain\n",
                     std::make_unique<WatchedChild>(seen));
  owner->begin([this](SingleHelperEvent<std::string> event) {
    if (const std::string* reply = event.replyValue())
      events.push_back(*reply);
    else
      events.push_back(event.kind() == SingleHelperEvent<std::string>::Kind::exited
                           ? "exited"
                           : "channelFailed");
  });
  ASSERT_TRUE(runSystemLoopUntil([&] { return !events.empty(); }));
  owner->stop(SetupStopMode::finish, [this](SetupCleanupProof given) { proof = given; });
  // The clock stays at the stop's start until the owner has reaped the helper, however long that
  // takes.
  ASSERT_TRUE(runSystemLoopUntil([&] { return seen->reaped.load(); }));
  // At the kill step, and just short of the give-up: the helper is gone, so neither step signals
  // it, and the held output keeps the proof back.
  for (const Duration step : {Duration(2s), Duration(1999ms)}) {
    ASSERT_TRUE(advanceStopClock(*owner, step));
    EXPECT_EQ(events, Log{"ready"});
    EXPECT_FALSE(proof);
  }
  // The output's end, not the give-up, gives the proof.
  ASSERT_TRUE(grandchild.kill()) << "the grandchild was gone before the test let the output go";
  ASSERT_TRUE(runSystemLoopUntil([&] { return proof.has_value(); }));
  EXPECT_EQ(events, (Log{"ready", "exited"}));
  EXPECT_EQ(seen->signals.load(), 0);
  EXPECT_EQ(proof, SetupCleanupProof(true, true, true, 0, false));
  EXPECT_TRUE(proof->clean());
}

} // namespace
} // namespace tb
