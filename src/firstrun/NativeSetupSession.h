#pragma once

// One session of the setup helper: it waits for the helper's ready reply, lets the setup window
// choose a parent folder and a name, has the helper preview the destination, confirms the
// creation, checks the created library's identity, acknowledges it and ends once the helper
// reports the setup complete. It accepts only replies that fit the one request outstanding, stops
// the helper on anything else, names every failure, and lets another setup start only once the
// helper is proven gone.
//
// The session and its gate live on the main thread. The owner's events, write failures and proof,
// and the deadlines, arrive through the main queue; refusals are answered inside the call.

#include "firstrun/SetupFailure.h"
#include "firstrun/SetupSession.h"
#include "helpers/SessionDeadline.h"
#include "helpers/SetupHelperOwner.h"
#include "helpers/SetupProcessWire.h"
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

class NativeSetupSession;

// Holds the one live setup session. A session leaves the gate only when its helper's cleanup
// proof shows the helper and its processes gone, so a session whose end cannot be proven keeps
// the gate occupied, and further setups refused, for the life of the gate.
class SetupSessionGate final {
public:
  SetupSessionGate() = default;
  SetupSessionGate(const SetupSessionGate&) = delete;
  SetupSessionGate& operator=(const SetupSessionGate&) = delete;

  bool occupied() const;
  const std::shared_ptr<NativeSetupSession>& held() const { return held_; }
  // A held session still waiting for its helper's ready reply is cancelled; the cancel is sent
  // once the reply comes. A session past that point is ended through its window instead.
  void cancelOpening();

private:
  friend class NativeSetupSession;
  std::shared_ptr<NativeSetupSession> held_;
};

enum class SetupSessionConclusion { completed, cancelled, failed };

struct SetupSessionTermination {
  SetupSessionConclusion conclusion = SetupSessionConclusion::failed;
  // The helper's cleanup proof showed the helper and its processes gone.
  bool cleanupVerified = false;

  bool operator==(const SetupSessionTermination&) const = default;
};

class NativeSetupSession final : public SetupSession,
                                 public std::enable_shared_from_this<NativeSetupSession> {
  struct Passkey {
    explicit Passkey() = default;
  };

public:
  using BeginCompletion =
      std::function<void(std::expected<std::shared_ptr<NativeSetupSession>, SetupFailure>)>;
  using TerminationCallback = std::function<void(SetupSessionTermination)>;

  // The only way to make a session. An occupied gate or a digest that is not 64 lowercase
  // hexadecimal digits is answered with setupUnproven inside the call, and then nothing else
  // happens. Otherwise the session enters the gate and begins the helper; `completion` receives
  // the session once the helper is ready, or a failure; `onTermination` is called exactly once,
  // when the session has ended, after the gate was released where the cleanup was proven.
  // The session keeps the gate only weakly: its owner keeps it for as long as it lives.
  static void begin(std::shared_ptr<SetupHelperOwner> owner, std::shared_ptr<SetupSessionGate> gate,
                    std::string defaultsSHA256, std::shared_ptr<SetupDeadlineScheduling> clock,
                    TerminationCallback onTermination, BeginCompletion completion);

  NativeSetupSession(Passkey, std::shared_ptr<SetupHelperOwner> owner,
                     std::weak_ptr<SetupSessionGate> gate, std::string defaultsSHA256,
                     std::shared_ptr<SetupDeadlineScheduling> clock,
                     TerminationCallback onTermination);
  NativeSetupSession(const NativeSetupSession&) = delete;
  NativeSetupSession& operator=(const NativeSetupSession&) = delete;

  void choose(const Url& parent, const std::string& name, ChooseCompletion completion) override;
  void confirm(const std::shared_ptr<SetupPreview>& preview, ConfirmCompletion completion) override;
  void cancel() override;

private:
  friend class SetupSessionGate;

  enum class Phase {
    ready,
    idle,
    choosing,
    preview,
    confirming,
    acknowledging,
    cancelling,
    stopping,
    ended,
  };

  // The one completion waiting for the helper.
  using Pending = std::variant<BeginCompletion, ChooseCompletion, ConfirmCompletion>;

  void cancelOpening();
  void receive(const SingleHelperEvent<SetupReply>& event);
  void receiveReady(const SetupReply& reply);
  void receiveAnswer(const SetupReply& reply);
  bool previewFits(const SetupPreviewRecord& preview) const;
  bool createdFits(const SetupCreatedRecord& created) const;
  void send(const char* operation, std::optional<std::string> parent = std::nullopt,
            std::optional<std::string> name = std::nullopt,
            std::optional<std::int64_t> preview = std::nullopt);
  void writeFailed(std::int64_t request);
  void sendCancel();
  void fail(SetupFailure failure, SetupStopMode mode = SetupStopMode::abort);
  void stop(SetupSessionConclusion conclusion, SetupStopMode mode,
            std::optional<SetupFailure> failure);
  void arm(double seconds);
  void deadlinePassed();
  void rejectPending(SetupFailure failure);
  void finishCleanup(std::optional<SetupCleanupProof> proof);
  // The failure without a more specific reason: once a confirm was made, files may exist.
  SetupFailure unknown() const {
    return creationMayHaveStarted_ ? SetupFailure::creationUnproven : SetupFailure::setupUnproven;
  }

  const std::shared_ptr<SetupHelperOwner> owner_;
  const std::weak_ptr<SetupSessionGate> gate_;
  SessionDeadline deadline_;
  const SetupDeadlines limits_;
  const std::string defaultsSHA256_;
  TerminationCallback onTermination_;
  Phase phase_ = Phase::ready;
  std::optional<Pending> pending_;
  // The helper's session identifier, from its ready reply; sent in every request.
  std::string session_;
  std::int64_t nextRequest_ = 1;
  // The request last sent; every later reply must carry its number.
  std::int64_t outstanding_ = 0;
  // The last request whose write may still fail.
  std::optional<std::int64_t> sendPending_;
  // Computed here from the choice; the helper's preview must name exactly this path.
  std::string destination_;
  std::shared_ptr<SetupPreview> retained_;
  std::optional<SetupPreviewRecord> binding_;
  bool creationMayHaveStarted_ = false;
  bool cancelRequested_ = false;
  SetupSessionConclusion conclusion_ = SetupSessionConclusion::failed;
};

} // namespace tb
