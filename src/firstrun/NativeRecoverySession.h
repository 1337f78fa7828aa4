#pragma once

// One session of the recovery helper. It waits for the helper's ready reply, lets the recovery
// window ask for inspections of the interrupted setup, answers the helper's questions about the
// interrupted setup session with proofs from the setup helper's owner, accepts an offer, a request
// for a folder or a resolution only when the command in progress has at least one approved check
// and no refused one, confirms the offer the user accepted, and finally stops the helper and waits
// for its cleanup proof. It accepts only replies that fit the one request outstanding, stops the
// helper on anything else, and lets another recovery start only once the helper is proven gone.
//
// The session and its gate live on the main thread. The owner's events, write failures and proof,
// the authority's answers and the deadlines arrive through the main queue; refusals are answered
// inside the call, and so is a quiescence question when there is no authority to ask.

#include "firstrun/RecoveryProcessWire.h"
#include "firstrun/RecoverySession.h"
#include "helpers/RecoveryFailure.h"
#include "helpers/SessionDeadline.h"
#include "helpers/SetupHelperOwner.h"
#include "helpers/SetupSingleLaunch.h"
#include "helpers/SingleHelperEvent.h"
#include "platform/Url.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace tb {

class Dispatch;
class NativeRecoverySession;

// Holds the one live recovery session. A session leaves the gate only when its helper's cleanup
// proof shows the helper and its processes gone, so a session whose end cannot be proven keeps the
// gate occupied, and further recoveries refused, for the life of the gate.
class RecoverySessionGate final {
public:
  RecoverySessionGate() = default;
  RecoverySessionGate(const RecoverySessionGate&) = delete;
  RecoverySessionGate& operator=(const RecoverySessionGate&) = delete;

  bool occupied() const;
  const std::shared_ptr<NativeRecoverySession>& held() const { return held_; }
  // A held session still waiting for its helper's ready reply is closed: its helper is stopped and
  // its opening answered with attention. A session past that point is ended through its window.
  void cancelOpening();

private:
  friend class NativeRecoverySession;
  std::shared_ptr<NativeRecoverySession> held_;
};

struct RecoverySessionTermination {
  // The helper reported the recovery resolved, nothing but its exit followed, and its cleanup
  // proof was clean.
  bool resolved = false;
  // The helper's cleanup proof showed the helper and its processes gone.
  bool cleanupVerified = false;

  bool operator==(const RecoverySessionTermination&) const = default;
};

class NativeRecoverySession final : public RecoverySession,
                                    public std::enable_shared_from_this<NativeRecoverySession> {
  struct Passkey {
    explicit Passkey() = default;
  };

public:
  using BeginCompletion =
      std::function<void(std::expected<std::shared_ptr<NativeRecoverySession>, RecoveryFailure>)>;
  using TerminationCallback = std::function<void(RecoverySessionTermination)>;

  // The coordinator's entry: a new owner of a recovery helper from the launch values and
  // deadlines on the dispatch's main queue. `setupOwner` is the owner of this process's setup
  // helper, asked whether an interrupted setup session is provably over; with none, every such
  // question is answered without proof.
  static void begin(Dispatch& dispatch, SetupSingleLaunch launch,
                    std::shared_ptr<SetupQuiescenceChecking> setupOwner,
                    std::shared_ptr<RecoverySessionGate> gate, TerminationCallback onTermination,
                    BeginCompletion completion);

  // The only way to make a session. An occupied gate is answered with busy inside the call, and
  // then nothing else happens. Otherwise the session enters the gate and begins the helper;
  // `completion` receives the session once the helper is ready, in the same main-queue turn in
  // which the session moves past ready, or a failure: the helper's own busy, attention or unproven
  // for an "attention" first reply, attention for every other end. `onTermination` is called
  // exactly once, when the session has ended, after the gate was released where the cleanup was
  // proven. The session keeps the gate only weakly: its owner keeps it for as long as it lives.
  static void begin(std::shared_ptr<RecoveryHelperOwner> owner,
                    std::shared_ptr<SetupQuiescenceChecking> authority,
                    std::shared_ptr<RecoverySessionGate> gate,
                    std::shared_ptr<SetupDeadlineScheduling> clock,
                    TerminationCallback onTermination, BeginCompletion completion);

  NativeRecoverySession(Passkey, std::shared_ptr<RecoveryHelperOwner> owner,
                        std::shared_ptr<SetupQuiescenceChecking> authority,
                        std::weak_ptr<RecoverySessionGate> gate,
                        std::shared_ptr<SetupDeadlineScheduling> clock,
                        TerminationCallback onTermination);
  NativeRecoverySession(const NativeRecoverySession&) = delete;
  NativeRecoverySession& operator=(const NativeRecoverySession&) = delete;

  void inspect(const std::optional<Url>& candidate, InspectCompletion completion) override;
  void confirm(const std::shared_ptr<RecoveryOffer>& offer, ConfirmCompletion completion) override;
  void close() override;

private:
  friend class RecoverySessionGate;

  enum class Phase { ready, idle, inspecting, offered, confirming, stopping, ended };

  // The one completion waiting for the helper.
  using Pending = std::variant<BeginCompletion, InspectCompletion, ConfirmCompletion>;

  void cancelOpening();
  void receive(const SingleHelperEvent<RecoveryReply>& event);
  void receiveReady(const RecoveryReply& reply);
  void receiveAnswer(const RecoveryReply& reply);
  void acceptOffer(const RecoveryPayload::Offer& offer);
  bool checksApprove() const;
  // A check of the helper numbered next in the run, about the run's one setup session.
  bool checkFits(const std::string& session, std::int64_t check) const;
  void query(const std::string& session, std::int64_t check);
  void answer(const std::string& session, std::int64_t check, std::int64_t command, bool absent);
  void command(RecoveryCommand command);
  void send(RecoveryCommand command);
  void writeFailed(std::uint64_t serial);
  void fail(RecoveryFailure failure, SetupStopMode mode = SetupStopMode::abort);
  void stop(SetupStopMode mode, std::optional<RecoveryFailure> failure);
  void rejectPending(RecoveryFailure failure);
  void arm(double seconds);
  void deadlinePassed();
  void finishCleanup(std::optional<SetupCleanupProof> proof);
  // The failure without a more specific reason: once a confirm was made, the outcome is open.
  RecoveryFailure unknown() const {
    return confirmationStarted_ ? RecoveryFailure::unproven : RecoveryFailure::attention;
  }

  const std::shared_ptr<RecoveryHelperOwner> owner_;
  const std::shared_ptr<SetupQuiescenceChecking> authority_;
  const std::weak_ptr<RecoverySessionGate> gate_;
  SessionDeadline deadline_;
  const SetupDeadlines limits_;
  TerminationCallback onTermination_;
  Phase phase_ = Phase::ready;
  std::optional<Pending> pending_;
  // The helper's channel, from its first reply; sent in every request.
  std::string channel_;
  std::int64_t nextRequest_ = 1;
  // The command last sent; every later reply, and every quiescence answer, carries its number.
  std::int64_t outstanding_ = 0;
  std::uint64_t writeSerial_ = 0;
  // The line whose write failure still counts: cleared once a reply to it was accepted.
  std::optional<std::uint64_t> writeTicket_;
  // The number of the helper's last check; checks run on over the whole run.
  std::int64_t lastCheck_ = 0;
  // The quiescence question waiting for the authority's answer.
  std::optional<std::int64_t> checking_;
  // The setup session the run's first check named; every later check must name the same.
  std::optional<std::string> oldSession_;
  // Checks of the command in progress.
  int approvedChecks_ = 0;
  bool refusedProof_ = false;
  // The path of the folder the last inspect named.
  std::optional<std::string> candidate_;
  std::shared_ptr<RecoveryOffer> retained_;
  std::int64_t offerRequest_ = 0;
  std::optional<RecoveryAction> expectedAction_;
  bool confirmationStarted_ = false;
  bool resolved_ = false;
};

} // namespace tb
