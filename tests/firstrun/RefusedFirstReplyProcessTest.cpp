// A run whose first reply its protocol refuses can never be bound, whatever comes after: the
// protocol's valid opening line, written a moment later by the helper itself (which ignores
// SIGTERM and lives until SIGKILL) or by a child that outlives the killed helper, binds nothing.
// Each session on the real owner and a Python fixture helper then ends with its helper not proven
// gone: the setup and recovery gates stay held and the move sessions' owned work never finishes.
#include "firstrun/NativeRecoverySession.h"
#include "firstrun/NativeSetupSession.h"
#include "helpers/SingleProcessOwner.h"
#include "move/NativeLibraryMove.h"
#include "move/NativeMoveRecovery.h"

#include "support/FixtureBundle.h"
#include "support/SystemLoop.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tb {
namespace {

using namespace std::chrono_literals;

// Generous: the helper that ignores SIGTERM is killed 2 s after the stop began.
constexpr auto runLimit = 60s;

// What one session made of its run.
struct Outcome {
  // Every proof the owner gave the session.
  std::vector<SetupCleanupProof> proofs;
  // The session counted its helper gone: cleanupVerified, or ownedWorkFinished at any settle.
  bool provenGone = false;
  // Setup and recovery only: the gate still holds the session.
  std::optional<bool> gateHeld;
  // Setup only: the owner, asked as a later recovery would, proves the helper's session over.
  std::optional<bool> quiescent;
};

// Passes every call to the real owner and keeps each proof on its way to the session.
template <typename Request, typename Reply>
class ProofWitness final : public SingleHelperOwner<Request, Reply> {
public:
  ProofWitness(std::shared_ptr<SingleHelperOwner<Request, Reply>> owner,
               std::shared_ptr<Outcome> outcome)
      : owner_(std::move(owner)), outcome_(std::move(outcome)) {}

  void begin(std::function<void(SingleHelperEvent<Reply>)> receive) override {
    owner_->begin(std::move(receive));
  }
  void send(Request request, std::function<void()> failed) override {
    owner_->send(std::move(request), std::move(failed));
  }
  void stop(SetupStopMode mode, std::function<void(SetupCleanupProof)> completion) override {
    owner_->stop(mode,
                 [outcome = outcome_, completion = std::move(completion)](SetupCleanupProof proof) {
                   outcome->proofs.push_back(proof);
                   completion(proof);
                 });
  }

private:
  const std::shared_ptr<SingleHelperOwner<Request, Reply>> owner_;
  const std::shared_ptr<Outcome> outcome_;
};

template <typename Wire>
std::shared_ptr<ProofWitness<typename Wire::Request, typename Wire::Reply>>
witnessedOwner(const FixtureBundle& bundle, const std::shared_ptr<Outcome>& outcome) {
  return std::make_shared<ProofWitness<typename Wire::Request, typename Wire::Reply>>(
      SingleProcessOwner<Wire>::create(systemDispatch(), bundle.launch()), outcome);
}

std::shared_ptr<SetupDeadlineScheduling> mainQueueClock() {
  return std::make_shared<MainQueueSetupDeadlines>(systemDispatch());
}

std::shared_ptr<Outcome> runSetup(const FixtureBundle& bundle) {
  auto outcome = std::make_shared<Outcome>();
  auto owner = SingleProcessOwner<SetupProcessWire>::create(systemDispatch(), bundle.launch());
  auto witness = std::make_shared<ProofWitness<SetupRequest, SetupReply>>(owner, outcome);
  auto gate = std::make_shared<SetupSessionGate>();
  auto ended = std::make_shared<bool>(false);
  NativeSetupSession::begin(
      witness, gate, std::string(FixtureBundle::defaultsSHA256), mainQueueClock(),
      [outcome, ended](SetupSessionTermination termination) {
        outcome->provenGone = termination.cleanupVerified;
        *ended = true;
      },
      [](std::expected<std::shared_ptr<NativeSetupSession>, SetupFailure> opened) {
        EXPECT_FALSE(opened.has_value()) << "the setup opened";
      });
  EXPECT_TRUE(runSystemLoopUntil([&] { return *ended && !outcome->proofs.empty(); }, runLimit));
  outcome->gateHeld = gate->occupied();
  // The helper keeps the session identifier it opened with beside the bundle.
  auto session = waitForFile(bundle.control() + "/setup_session");
  EXPECT_TRUE(session.has_value());
  std::optional<bool> quiescent;
  owner->checkQuiescent(session.value_or(""), [&quiescent](bool answer) { quiescent = answer; });
  EXPECT_TRUE(runSystemLoopUntil([&] { return quiescent.has_value(); }, runLimit));
  outcome->quiescent = quiescent;
  return outcome;
}

std::shared_ptr<Outcome> runRecovery(const FixtureBundle& bundle) {
  auto outcome = std::make_shared<Outcome>();
  auto gate = std::make_shared<RecoverySessionGate>();
  auto ended = std::make_shared<bool>(false);
  NativeRecoverySession::begin(
      witnessedOwner<RecoveryProcessWire>(bundle, outcome), nullptr, gate, mainQueueClock(),
      [outcome, ended](RecoverySessionTermination termination) {
        outcome->provenGone = termination.cleanupVerified;
        *ended = true;
      },
      [](std::expected<std::shared_ptr<NativeRecoverySession>, RecoveryFailure> opened) {
        EXPECT_FALSE(opened.has_value()) << "the recovery opened";
      });
  EXPECT_TRUE(runSystemLoopUntil([&] { return *ended && !outcome->proofs.empty(); }, runLimit));
  outcome->gateHeld = gate->occupied();
  return outcome;
}

// Both move sessions are judged at every settle, the last one after the proof came.
template <typename Session, typename Result>
std::shared_ptr<Outcome> runMoveSession(const std::shared_ptr<Outcome>& outcome,
                                        const std::shared_ptr<Session>& session,
                                        const std::shared_ptr<std::optional<Result>>& finished,
                                        const std::function<void()>& start) {
  session->setOnSettled([outcome, weak = std::weak_ptr<Session>(session)] {
    if (auto settled = weak.lock())
      outcome->provenGone = outcome->provenGone || settled->ownedWorkFinished();
  });
  start();
  EXPECT_TRUE(runSystemLoopUntil([&] { return finished->has_value() && !outcome->proofs.empty(); },
                                 runLimit));
  outcome->provenGone = outcome->provenGone || session->ownedWorkFinished();
  EXPECT_TRUE(finished->has_value() && !finished->value().has_value()) << "the session succeeded";
  return outcome;
}

std::shared_ptr<Outcome> runMove(const FixtureBundle& bundle) {
  auto outcome = std::make_shared<Outcome>();
  auto session =
      NativeLibraryMove::create(witnessedOwner<LibraryMoveWire>(bundle, outcome), mainQueueClock());
  auto finished = std::make_shared<std::optional<NativeLibraryMove::Outcome>>();
  session->setOnFinished([finished](NativeLibraryMove::Outcome result) { *finished = result; });
  return runMoveSession(outcome, session, finished, [&] {
    session->choose(Url::fileWithPath(bundle.root() + "/Archive"), "Moved Library");
  });
}

std::shared_ptr<Outcome> runMoveRecovery(const FixtureBundle& bundle) {
  auto outcome = std::make_shared<Outcome>();
  auto session = NativeMoveRecovery::create(witnessedOwner<MoveRecoveryWire>(bundle, outcome),
                                            mainQueueClock());
  auto finished = std::make_shared<std::optional<NativeMoveRecovery::Outcome>>();
  return runMoveSession(outcome, session, finished, [&] {
    session->resolve(MoveRecoveryAction::confirm, Url::fileWithPath(bundle.root() + "/Old"),
                     Url::fileWithPath(bundle.root() + "/New"),
                     [finished](NativeMoveRecovery::Outcome result) { *finished = result; });
  });
}

TEST(RefusedFirstReplyProcess, ALaterOpeningLineNeverBindsTheRun) {
  auto created = FixtureBundle::createWithPythonHelpers();
  ASSERT_TRUE(created) << created.error();
  const FixtureBundle& bundle = *created;

  struct Case {
    const char* protocol;
    // The helper's scenario section.
    const char* section;
    std::function<std::shared_ptr<Outcome>(const FixtureBundle&)> run;
    // The setup and recovery sessions keep a gate.
    bool gated;
  };
  const Case cases[] = {
      {"setup, opening numbered 1", "setup", runSetup, true},
      {"recovery, ready numbered 1", "recovery", runRecovery, true},
      {"move, copying before ready", "move", runMove, false},
      {"move recovery, attention before ready", "move_recovery", runMoveRecovery, false},
  };
  // Who writes the valid opening line once the run is stopped: the helper itself, or a child
  // that outlives it.
  const char* const binders[] = {"helper", "child"};

  for (const Case& c : cases) {
    for (const char* binder : binders) {
      SCOPED_TRACE(std::string(c.protocol) + ", the opening line from the " + binder);
      ASSERT_TRUE(bundle.writeScenario(std::string(R"({")") + c.section + R"(":{"late_binding":")" +
                                       binder + R"("}})"));
      const auto outcome = c.run(bundle);
      ASSERT_FALSE(outcome->proofs.empty());
      for (const SetupCleanupProof& proof : outcome->proofs) {
        EXPECT_FALSE(proof.ownedProcessesAbsent);
        EXPECT_FALSE(proof.absent());
      }
      EXPECT_FALSE(outcome->provenGone);
      if (c.gated) {
        EXPECT_EQ(outcome->gateHeld, true);
      }
      if (outcome->quiescent) {
        EXPECT_FALSE(*outcome->quiescent);
      }
      // Nothing of the run is left for the next case: the helper was killed, the child ended.
      EXPECT_TRUE(runSystemLoopUntil([&] { return !bundle.processesRunning(); }, runLimit));
    }
  }
}

} // namespace
} // namespace tb
