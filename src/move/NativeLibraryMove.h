#pragma once

// One attempt to move the library, through one run of the library move helper. The helper starts
// when the window asks for a review of the chosen folder and name; once it is ready it is asked to
// plan the move, its preview goes to the window, the user's decision goes back, and its progress
// is followed to the end. Every reply must name this attempt's request and, after the preview,
// its plan; events must come in the order of the phases and fit the decision; progress must rise;
// the previewed destination must be exactly the chosen folder, "/" and the name. Anything else
// ends the attempt and stops the helper.
//
// Exactly one outcome is reported: true when the library was moved, false when the move was
// cancelled or never started, or a RecoveryFailure. Before the helper's "ready" was accepted
// nothing can have changed, so a failure is `attention`; from then on it is `unproven`, unless
// the helper's own "attention" reply names its kind. Success needs the helper's terminal reply
// and a clean cleanup proof.
//
// Everything runs on the main thread; the owner's events, write failures and proof, and the
// deadlines, arrive through the main queue. A session serves one attempt and is never reused.

#include "helpers/RecoveryFailure.h"
#include "helpers/SessionDeadline.h"
#include "helpers/SetupSingleLaunch.h"
#include "helpers/SingleHelperEvent.h"
#include "helpers/SingleHelperOwner.h"
#include "helpers/SingleProcessOwner.h"
#include "move/LibraryMoveReply.h"
#include "move/LibraryMoveRequest.h"
#include "move/LibraryMoveWire.h"
#include "platform/Url.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tb {

class Dispatch;

// What the move session needs of its helper owner; SingleProcessOwner<LibraryMoveWire> provides
// it.
using LibraryMoveHelperOwner = SingleHelperOwner<LibraryMoveRequest, LibraryMoveReply>;

class NativeLibraryMove final : public std::enable_shared_from_this<NativeLibraryMove> {
  struct Passkey {
    explicit Passkey() = default;
  };

public:
  // true: the library was moved; false: the move was cancelled or never started.
  using Outcome = std::expected<bool, RecoveryFailure>;

  // How long the helper may work after "ready" (planning, and copying through opening).
  static constexpr double workLimit = 86400;

  // Makes its own owner of a move helper from the launch values, with deadlines on the
  // dispatch's main queue unless `clock` is given. Starts nothing.
  static std::shared_ptr<NativeLibraryMove>
  create(Dispatch& dispatch, SetupSingleLaunch launch,
         std::shared_ptr<SetupDeadlineScheduling> clock = nullptr);
  // Runs on the given owner; both arguments are required.
  static std::shared_ptr<NativeLibraryMove> create(std::shared_ptr<LibraryMoveHelperOwner> owner,
                                                   std::shared_ptr<SetupDeadlineScheduling> clock);

  NativeLibraryMove(Passkey, std::shared_ptr<LibraryMoveHelperOwner> owner,
                    std::shared_ptr<SetupDeadlineScheduling> clock);
  NativeLibraryMove(const NativeLibraryMove&) = delete;
  NativeLibraryMove& operator=(const NativeLibraryMove&) = delete;

  // Starts the helper for moving the library into `parent` under `name`. Only once, and only for
  // a file URL and a pair the move protocol admits; otherwise the attempt ends with attention
  // without starting anything.
  void choose(const Url& parent, const std::string& name);
  // The user's decision on the preview: "copy" (only when the preview can copy), "discard" (only
  // when it resumes an earlier copy) or "cancel". Ignored unless a preview is waiting.
  void perform(std::string_view decision);
  // Ends the attempt from the window: before choose it reports false; while the attempt runs it
  // fails it and stops the helper; once ended it does nothing.
  void close();

  // True when the helper was never started, or its cleanup proof shows it and its processes gone.
  bool ownedWorkFinished() const;

  // The preview and every progress reply (never "ready", a terminal reply or "attention").
  void setOnUpdate(std::function<void(const LibraryMoveReply&)> onUpdate);
  // The outcome, called at most once.
  void setOnFinished(std::function<void(Outcome)> onFinished);
  // Whenever owned work may have ended: at the end, and again for a proof that comes late.
  void setOnSettled(std::function<void()> onSettled);

private:
  enum class Phase {
    idle,
    starting,
    preparing,
    preview,
    copying,
    verifying,
    opening,
    stopping,
    ended
  };

  void receive(const SingleHelperEvent<LibraryMoveReply>& event);
  void receiveReply(const LibraryMoveReply& reply);
  void receiveProgress(const LibraryMoveReply& reply);
  void send(LibraryMoveRequest request);
  // The failure where no reply names one: once the helper may have changed something, unproven.
  RecoveryFailure standing() const {
    return changed_ ? RecoveryFailure::unproven : RecoveryFailure::attention;
  }
  void fail(RecoveryFailure failure, SetupStopMode mode = SetupStopMode::abort);
  void arm(double seconds);
  void report(Outcome outcome);
  void stop(SetupStopMode mode);
  void finish(std::optional<SetupCleanupProof> proof);
  void settled();
  void update(const LibraryMoveReply& reply);

  const std::shared_ptr<LibraryMoveHelperOwner> owner_;
  SessionDeadline deadline_;
  Phase phase_ = Phase::idle;
  // The "choose" request; stored just before the helper starts and kept to the end.
  std::optional<LibraryMoveRequest> request_;
  std::optional<LibraryMovePreview> preview_;
  // "completed" or "cancelled" once received; every failure clears it.
  std::optional<std::string> terminal_;
  std::optional<SetupCleanupProof> proof_;
  std::int64_t percent_ = -1;
  bool reported_ = false;
  // A request that may change the library has been sent or is being sent.
  bool changed_ = false;
  std::optional<std::string> action_;
  std::function<void(const LibraryMoveReply&)> onUpdate_;
  std::function<void(Outcome)> onFinished_;
  std::function<void()> onSettled_;
};

} // namespace tb
