/*
 * Stands in for the first-run services the coordinator calls. Each request is logged, and routing
 * and move-recovery sessions are built for real on fake owners kept here. Setup and recovery
 * openings are either stored for the test to answer or handed to the real sessions when
 * realSessions is set. The answer methods always act on the newest stored opening and hand out
 * each of its callbacks at most once.
 */
#include "support/FakeFirstRunServices.h"

#include <stdexcept>
#include <utility>

namespace tb {
namespace {

// Every answer targets the newest opening, so after two begins only the second can be answered;
// with no opening this throws rather than read an empty vector.
template <class Opening> Opening& latest(std::vector<Opening>& openings) {
  if (openings.empty())
    throw std::logic_error("no session was begun");
  return openings.back();
}

// Takes a pending callback out of its field, so it can be answered once only.
template <class Callback> Callback take(Callback& field) {
  // An empty field means the callback was already taken, so answering one opening twice (open then
  // refuse, or two terminates) throws.
  if (!field)
    throw std::logic_error("already answered");
  return std::exchange(field, nullptr);
}

} // namespace

// Each call makes a new deadline scheduler on the services' dispatch, so no two sessions share
// one.
std::shared_ptr<SetupDeadlineScheduling> FakeFirstRunServices::deadlines() {
  return std::make_shared<MainQueueSetupDeadlines>(dispatch());
}

std::string FakeFirstRunServices::setupOwnerName(const std::shared_ptr<SetupOwner>& owner) const {
  // Names an owner by its 1-based place in setupOwners, the number makeSetupOwner logged: the
  // second owner made prints as "2". An owner not made here gives "unknown", and a null one (a
  // recovery lent no setup owner) gives "none".
  for (std::size_t index = 0; index < setupOwners.size(); ++index) {
    if (setupOwners[index] == owner)
      return std::to_string(index + 1);
  }
  return owner ? "unknown" : "none";
}

std::shared_ptr<NativeStartupRouting> FakeFirstRunServices::makeRouting(const SetupSingleLaunch&) {
  log.push_back("routing");
  routingOwners.push_back(std::make_shared<FakeStartupOwner>(mainQueue()));
  return NativeStartupRouting::create(routingOwners.back(), deadlines());
}

std::shared_ptr<FirstRunServices::SetupOwner>
FakeFirstRunServices::makeSetupOwner(const SetupSingleLaunch&) {
  // Pushing before logging makes the logged count equal the new owner's 1-based index.
  setupOwners.push_back(std::make_shared<FakeSetupOwner>(mainQueue()));
  log.push_back("setup owner " + std::to_string(setupOwners.size()));
  return setupOwners.back();
}

void FakeFirstRunServices::beginSetup(std::shared_ptr<SetupOwner> owner,
                                      std::shared_ptr<SetupSessionGate> gate,
                                      std::string defaultsSHA256, SetupTermination onTermination,
                                      std::function<void(SetupOpened)> completion) {
  log.push_back("begin setup " + setupOwnerName(owner));
  // Real sessions record no opening, so they are not answered through openSetup, refuseSetup or
  // terminateSetup.
  if (realSessions) {
    NativeSetupSession::begin(std::move(owner), std::move(gate), std::move(defaultsSHA256),
                              deadlines(), std::move(onTermination), std::move(completion));
    return;
  }
  // The opening keeps the gate only weakly, so holdSetupGate finds it only while something else
  // still holds it.
  setupOpenings.push_back({std::move(owner), gate, std::move(defaultsSHA256),
                           std::move(onTermination), std::move(completion)});
  // The refusal goes to the opening just pushed, so the completion runs before beginSetup returns.
  if (refuseSetupInside)
    refuseSetup(*refuseSetupInside);
}

void FakeFirstRunServices::beginRecovery(const SetupSingleLaunch&,
                                         std::shared_ptr<SetupOwner> setupOwner,
                                         std::shared_ptr<RecoverySessionGate> gate,
                                         RecoveryTermination onTermination,
                                         std::function<void(RecoveryOpened)> completion) {
  log.push_back("begin recovery " + setupOwnerName(setupOwner));
  if (realSessions) {
    // Each real recovery session gets its own new fake owner, and the setup owner is passed
    // through unchanged.
    recoveryOwners.push_back(std::make_shared<FakeRecoveryOwner>(mainQueue()));
    NativeRecoverySession::begin(recoveryOwners.back(), std::move(setupOwner), std::move(gate),
                                 deadlines(), std::move(onTermination), std::move(completion));
    return;
  }
  recoveryOpenings.push_back(
      {std::move(setupOwner), gate, std::move(onTermination), std::move(completion)});
  if (refuseRecoveryInside)
    refuseRecovery(*refuseRecoveryInside);
}

std::shared_ptr<NativeMoveRecovery>
FakeFirstRunServices::makeMoveRecovery(const SetupSingleLaunch&) {
  log.push_back("move recovery");
  moveOwners.push_back(std::make_shared<FakeMoveRecoveryOwner>(mainQueue()));
  return NativeMoveRecovery::create(moveOwners.back(), deadlines());
}

std::shared_ptr<FakeSetupSession> FakeFirstRunServices::openSetup() {
  auto session = std::make_shared<FakeSetupSession>();
  take(latest(setupOpenings).completion)(session);
  return session;
}

void FakeFirstRunServices::refuseSetup(SetupFailure failure) {
  take(latest(setupOpenings).completion)(std::unexpected(failure));
}

void FakeFirstRunServices::terminateSetup(SetupSessionConclusion conclusion, bool cleanupVerified) {
  take(latest(setupOpenings).onTermination)({conclusion, cleanupVerified});
}

std::shared_ptr<FakeRecoverySession> FakeFirstRunServices::openRecovery() {
  auto session = std::make_shared<FakeRecoverySession>();
  take(latest(recoveryOpenings).completion)(session);
  return session;
}

void FakeFirstRunServices::refuseRecovery(RecoveryFailure failure) {
  take(latest(recoveryOpenings).completion)(std::unexpected(failure));
}

void FakeFirstRunServices::terminateRecovery(bool resolved, bool cleanupVerified) {
  take(latest(recoveryOpenings).onTermination)({resolved, cleanupVerified});
}

void FakeFirstRunServices::holdSetupGate() {
  auto gate = latest(setupOpenings).gate.lock();
  if (!gate)
    throw std::logic_error("the gate is gone");
  // The holding session's owner is kept here and not in setupOwners, so it stays alive, gets no
  // number and leaves setupOwnerName's numbering unchanged.
  heldSetupOwners_.push_back(std::make_shared<FakeSetupOwner>(mainQueue()));
  // Its callbacks do nothing and its owner is never answered, so this session holds the gate for
  // the rest of the test.
  NativeSetupSession::begin(
      heldSetupOwners_.back(), gate, latest(setupOpenings).defaultsSHA256, deadlines(),
      [](SetupSessionTermination) {}, [](auto) {});
}

void FakeFirstRunServices::holdRecoveryGate() {
  auto gate = latest(recoveryOpenings).gate.lock();
  if (!gate)
    throw std::logic_error("the gate is gone");
  heldRecoveryOwners_.push_back(std::make_shared<FakeRecoveryOwner>(mainQueue()));
  // Passes no setup owner, unlike beginRecovery, so no setup run is lent to the holding session.
  NativeRecoverySession::begin(
      heldRecoveryOwners_.back(), nullptr, gate, deadlines(), [](RecoverySessionTermination) {},
      [](auto) {});
}

} // namespace tb
