// The preparation on a real sealed bundle and a pretend account: the port and text checks, the
// three cancellation points, and the one result handed back on the main queue.
#include "shell/start/ReleasePreparation.h"

#include "platform/MainThread.h"
#include "shell/bundle/ReleaseFiles.h"
#include "shell/start/ReleaseBuildConfiguration.h"
#include "support/ManualLoop.h"
#include "support/SealedBundle.h"
#include "support/StartupProfileFixture.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace tb {
namespace {

namespace fs = std::filesystem;

// These shorthands stand for the preparation's own error codes, as against failures passed through
// from the payload or roots steps.
const ReleasePreparationFailure invalid = ReleasePreparationError::invalid;
const ReleasePreparationFailure cancelled = ReleasePreparationError::cancelled;

SetupCopy builtIn() {
  return *SetupCopy::make(ReleaseBuildConfiguration::setupCopy());
}

ReleasePreparationInput inputFor(const SealedBundle& bundle) {
  return {builtIn(), ReleaseBuildConfiguration::port, bundle.identity(), bundle.system()};
}

// Calls run directly, while a SerialTaskScope is alive, on the test thread rather than through
// schedule, so each test gets its result at once.
ReleasePreparationResult runOffMain(const ReleasePreparation& preparation,
                                    const ReleasePreparationInput& input) {
  SerialTaskScope queue;
  return preparation.run(input);
}

// This is the digest of the criteria file the sealed bundle carries. A profile document built with
// it agrees with the bundle, so only the field each case edits can make a difference.
std::string profileDigest() {
  return ReleaseFiles::sha256(SealedBundle::criteria);
}

// Accepted, or refused by the preparation's own `invalid`.
void expectAcceptedOrInvalid(const ReleasePreparationResult& result, bool accepted) {
  if (accepted) {
    EXPECT_TRUE(result.has_value());
  } else {
    // ASSERT ends only this helper, not the caller's loop, and error() is read only once no value
    // is known to be present.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), invalid);
  }
}

TEST(ReleasePreparation, SucceedsWithTheBundleAndTheDataDirectories) {
  auto bundle = SealedBundle::create();
  ASSERT_TRUE(bundle) << bundle.error();
  ReleasePreparation preparation;
  auto result = runOffMain(preparation, inputFor(*bundle));
  ASSERT_TRUE(result.has_value());
  // On success the data directories sit beneath the bundle's product directory: Control comes back
  // as the control root, and RuntimeHome is created on disk.
  EXPECT_EQ(result->payload.appPath(), bundle->app());
  EXPECT_EQ(result->roots.control().path(), bundle->product() + "/Control");
  EXPECT_TRUE(fs::is_directory(bundle->product() + "/RuntimeHome"));
}

TEST(ReleasePreparation, Ports) {
  struct Case {
    const char* name;
    int port;
    std::vector<int> reserved;
    bool accepted;
  } const cases[] = {
      {"the built-in port", 5059, {5432, 8080}, true},
      {"below the range", 1023, {5432}, false},
      {"the lowest", 1024, {5432}, true},
      {"the highest", 65535, {5432}, true},
      {"above the range", 65536, {5432}, false},
      {"negative", -5059, {5432}, false},
      {"the built-in port reserved by the profile", 5059, {5059}, false},
      {"reserved among others", 6000, {1024, 6000, 65535}, false},
  };
  // Each case builds its own bundle whose profile lists reserved_ports, then overrides only the
  // port in the input. For example, 1023 and 65536 fall outside 1024 to 65535, and 6000 is refused
  // only because the profile reserves it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto document = StartupProfileFixture::document(profileDigest());
    document["reserved_ports"] = c.reserved;
    auto bundle = SealedBundle::create(document);
    ASSERT_TRUE(bundle) << bundle.error();
    ReleasePreparationInput input = inputFor(*bundle);
    input.port = c.port;
    expectAcceptedOrInvalid(runOffMain(ReleasePreparation(), input), c.accepted);
    // Refused before the data directories are made.
    EXPECT_EQ(fs::exists(bundle->accountHome() + "/.local"), c.accepted);
  }
}

TEST(ReleasePreparation, SetupTextsMustEqualTheBuiltInOnesByteForByte) {
  struct Case {
    const char* name;
    const char* key;
    std::string profileText;
    // The built-in text under the key, where the case needs one of its own.
    std::optional<std::string> builtInText;
    bool accepted;
  } const cases[] = {
      {"equal", "close", "Close", std::nullopt, true},
      {"one byte", "close", "Clos", std::nullopt, false},
      {"an ellipsis character for three full stops", "checking", "Checking location\u2026",
       std::nullopt, false},
      {"a trailing space", "title", "Harrowmint ", std::nullopt, false},
      {"another letter case", "hide", "hide", std::nullopt, false},
      {"decomposed where the built-in text is composed", "heading", "Your cafe\u0301",
       "Your caf\u00e9", false},
      {"composed where the built-in text is decomposed", "heading", "Your caf\u00e9",
       "Your cafe\u0301", false},
      {"both decomposed alike", "heading", "Your cafe\u0301", "Your cafe\u0301", true},
  };
  // Each case rewrites one text in the profile's setup_copy. The composed é (U+00E9) against e
  // plus a combining acute (U+0301) is refused in both directions and accepted only when both
  // sides are decomposed alike, so no Unicode normalisation happens before comparing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto document = StartupProfileFixture::document(profileDigest());
    document["setup_copy"][c.key] = c.profileText;
    auto bundle = SealedBundle::create(document);
    ASSERT_TRUE(bundle) << bundle.error();
    ReleasePreparationInput input = inputFor(*bundle);
    // Where builtInText is set, the built-in table is changed too, so that the profile and the
    // build can differ only in Unicode form.
    if (c.builtInText) {
      CopyValues values = ReleaseBuildConfiguration::setupCopy();
      values[c.key] = *c.builtInText;
      // The changed table goes through SetupCopy::make, the same way builtIn() makes the usual
      // one.
      input.copy = *SetupCopy::make(values);
    }
    expectAcceptedOrInvalid(runOffMain(ReleasePreparation(), input), c.accepted);
  }
}

TEST(ReleasePreparation, FailuresOfTheBundleAndTheDirectoriesPassThrough) {
  auto bundle = SealedBundle::create();
  ASSERT_TRUE(bundle) << bundle.error();
  ReleasePreparationInput input = inputFor(*bundle);

  // Replacing the bundle's identity makes the payload step fail. Its invalid comes back wrapped in
  // ReleasePayloadFailure inside ReleasePreparationFailure, which is distinct from the
  // preparation's own invalid.
  input.identity = ReleaseCodeIdentity::fromHex(std::string(64, '0'));
  auto unsealed = runOffMain(ReleasePreparation(), input);
  ASSERT_FALSE(unsealed.has_value());
  EXPECT_EQ(unsealed.error(),
            ReleasePreparationFailure(ReleasePayloadFailure(ReleasePayloadError::invalid)));

  // Restoring the identity lets the bundle step pass. Adding group execute to the user temporary
  // directory then makes the roots step fail with unavailable, handed back as is.
  input.identity = bundle->identity();
  fs::permissions(bundle->userTemporary(), fs::perms::group_exec, fs::perm_options::add);
  auto unavailable = runOffMain(ReleasePreparation(), input);
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error(), ReleasePreparationFailure(ReleaseRootsError::unavailable));
}

TEST(ReleasePreparation, CancellationIsObservedAtThreePoints) {
  struct Case {
    const char* name;
    // Where the token is cancelled: before the run, or at a checkpoint inside a step.
    std::optional<ReleaseCheckpoint> during;
    bool dataDirectoriesMade;
  } const cases[] = {
      {"before the run: nothing is read", std::nullopt, false},
      {"during the bundle step: stops before the port checks", ReleaseCheckpoint::betweenReads,
       false},
      {"during the data directories: stops after them", ReleaseCheckpoint::beforeFinalCheck, true},
  };
  // Trace of the cases: cancelled before run, no checkpoint fires and nothing is created.
  // Cancelled at betweenReads, the bundle step stops and Control never appears. Cancelled at
  // beforeFinalCheck, the directories already exist, yet the result is still cancelled.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bundle = SealedBundle::create();
    ASSERT_TRUE(bundle) << bundle.error();
    ReleasePreparation preparation;
    ReleasePreparationInput input = inputFor(*bundle);
    std::vector<ReleaseCheckpoint> reached;
    // The hook is called during run, so cancelling from inside it makes the token flip exactly at
    // the named checkpoint.
    input.system.checkpoint = [&](ReleaseCheckpoint point, const std::string&) {
      reached.push_back(point);
      if (point == c.during)
        preparation.cancel();
    };
    // In the before-run case the token is cancelled up front, and the hook must then never be
    // reached.
    if (!c.during)
      preparation.cancel();
    auto result = runOffMain(preparation, input);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), cancelled);
    EXPECT_EQ(fs::exists(bundle->product() + "/Control"), c.dataDirectoriesMade);
    if (!c.during) {
      EXPECT_TRUE(reached.empty());
    }
    // A cancelled token stays cancelled.
    EXPECT_EQ(preparation.check(), std::unexpected(ReleasePreparationError::cancelled));
  }
}

TEST(ReleasePreparation, OneResultIsHandedBackOnTheMainQueueAfterTheRun) {
  ManualLoop loop;
  auto bundle = SealedBundle::create();
  ASSERT_TRUE(bundle) << bundle.error();
  // The serial queue is made under ReleasePreparation's own label.
  auto queue = loop.makeSerialQueue(std::string(ReleasePreparation::queueLabel));
  auto token = std::make_shared<ReleasePreparation>();
  std::vector<std::string> log;
  ReleasePreparationInput input = inputFor(*bundle);
  // Records which thread reached beforeFinalCheck, to show that the run itself happened off the
  // main thread.
  input.system.checkpoint = [&](ReleaseCheckpoint point, const std::string&) {
    if (point == ReleaseCheckpoint::beforeFinalCheck)
      log.push_back(onMainThread() ? "run on the main thread" : "run on the queue");
  };
  std::optional<ReleasePreparationResult> handed;
  ReleasePreparation::schedule(token, *queue, loop.mainQueue(), input,
                               [&](ReleasePreparationResult result) {
                                 log.push_back(onMainThread() ? "handed back on the main thread"
                                                              : "handed back off the main thread");
                                 handed = std::move(result);
                               });
  EXPECT_TRUE(log.empty()) << "nothing runs inside schedule";
  // Draining the loop runs both the serial queue and the main queue, so the run and then the
  // hand-back happen here, in that order.
  loop.runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"run on the queue", "handed back on the main thread"}));
  ASSERT_TRUE(handed.has_value());
  // The outer optional shows the callback ran, and the inner result shows the preparation
  // succeeded.
  EXPECT_TRUE(handed->has_value());
}

TEST(ReleasePreparation, ACancelledRunStillHandsBackItsResult) {
  ManualLoop loop;
  auto bundle = SealedBundle::create();
  ASSERT_TRUE(bundle) << bundle.error();
  auto queue = loop.makeSerialQueue(std::string(ReleasePreparation::queueLabel));
  auto token = std::make_shared<ReleasePreparation>();
  int handedBack = 0;
  std::optional<ReleasePreparationResult> handed;
  ReleasePreparation::schedule(token, *queue, loop.mainQueue(), inputFor(*bundle),
                               [&](ReleasePreparationResult result) {
                                 ++handedBack;
                                 handed = std::move(result);
                               });
  // Cancelled after it was queued, before it ran: the bootstrap finished in between.
  token->cancel();
  loop.runUntilIdle();
  // Exactly one hand-back happens even though the run met a cancelled token, so the completion is
  // never dropped.
  EXPECT_EQ(handedBack, 1);
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(*handed, std::unexpected(cancelled));
}

TEST(ReleasePreparation, AHashingThreadThatCannotBeStartedIsAFailureHandedBack) {
  // The seal hashes on a few threads; the system refuses one of them as it would when out of
  // threads or memory. The run must end in a failure like any other, handed back to the main
  // queue, with the threads that did start joined.
  struct Case {
    const char* name;
    // How many threads start before the refusal.
    int started;
  } const cases[] = {
      {"the first thread", 0},
      {"a thread after another one started", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The seal hashes the bundle's six files on up to four threads, one per core, the calling
    // thread among them.
    if (std::thread::hardware_concurrency() < static_cast<unsigned>(c.started + 2))
      GTEST_SKIP() << "this machine hashes on fewer threads";
    ManualLoop loop;
    auto bundle = SealedBundle::create();
    ASSERT_TRUE(bundle) << bundle.error();
    auto queue = loop.makeSerialQueue(std::string(ReleasePreparation::queueLabel));
    ReleasePreparationInput input = inputFor(*bundle);
    int asked = 0;
    // Stands in for thread creation: call number started throws a system_error with EAGAIN, and
    // earlier calls return real jthreads.
    input.system.startThread = [&](std::function<void()> work) {
      if (asked++ == c.started)
        throw std::system_error(EAGAIN, std::generic_category(), "no thread");
      return std::jthread(std::move(work));
    };
    std::optional<ReleasePreparationResult> handed;
    ReleasePreparation::schedule(
        std::make_shared<ReleasePreparation>(), *queue, loop.mainQueue(), input,
        [&](ReleasePreparationResult result) { handed = std::move(result); });
    loop.runUntilIdle();
    // The count started + 1 shows that no further thread is requested after the refusal.
    EXPECT_EQ(asked, c.started + 1);
    ASSERT_TRUE(handed.has_value());
    // The thrown error ends as the payload step's invalid, wrapped, instead of escaping the queue.
    EXPECT_EQ(*handed, std::unexpected(ReleasePreparationFailure(
                           ReleasePayloadFailure(ReleasePayloadError::invalid))));
    EXPECT_FALSE(fs::exists(bundle->product())) << "nothing is prepared after a refused bundle";
  }
}

TEST(ReleasePreparation, TheShippedProfileMatchesTheBuiltInTextsAndTheCriteriaFile) {
  // Both files as the bundle tool puts them into a bundle.
  const std::string profile = readFile(TB_SHIPPED_PROFILE);
  const std::string criteria = readFile(TB_SHIPPED_CRITERIA);
  ASSERT_FALSE(profile.empty());
  ASSERT_FALSE(criteria.empty());
  auto made = ReleaseStartupProfile::make(profile);
  ASSERT_TRUE(made.has_value());
  // The shipped profile must carry the built-in texts byte for byte and the criteria file's
  // digest, and must leave the built-in port unreserved. Otherwise a real bundle would be refused,
  // as the Ports and setup-text tests show.
  EXPECT_EQ(made->setupCopy().values(), ReleaseBuildConfiguration::setupCopy());
  EXPECT_EQ(made->defaultsSHA256(), ReleaseFiles::sha256(criteria));
  EXPECT_FALSE(made->reservedPorts().contains(ReleaseBuildConfiguration::port));
}

} // namespace
} // namespace tb
