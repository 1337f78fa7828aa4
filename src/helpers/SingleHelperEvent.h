#pragma once

// The small values every helper session shares with the helper owner: the event an owner
// delivers, the stop mode, the proof of how a run ended, and the sessions' time limits.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace tb {

class Dispatch;

// One event of a helper run, generic over the reply type of its protocol.
template <typename Reply> class SingleHelperEvent {
public:
  enum class Kind { reply, channelFailed, exited };

  static SingleHelperEvent reply(Reply value) { return SingleHelperEvent(std::move(value)); }
  static SingleHelperEvent channelFailed() { return SingleHelperEvent(Kind::channelFailed); }
  static SingleHelperEvent exited() { return SingleHelperEvent(Kind::exited); }

  Kind kind() const { return kind_; }
  // The reply of a `reply` event; null for the other kinds.
  const Reply* replyValue() const { return reply_ ? &*reply_ : nullptr; }

private:
  explicit SingleHelperEvent(Kind kind) : kind_(kind) {}
  explicit SingleHelperEvent(Reply value) : kind_(Kind::reply), reply_(std::move(value)) {}

  Kind kind_;
  std::optional<Reply> reply_;
};

enum class SetupStopMode {
  finish, // end the helper's input and wait for it to exit
  abort,  // the same, and SIGTERM at once
};

// How far the end of a helper run is proven.
class SetupCleanupProof {
public:
  SetupCleanupProof(bool helperExited, bool ownedProcessesAbsent, bool transportClosed,
                    std::optional<std::int32_t> exitStatus, bool forcedStop)
      : helperExited(helperExited), ownedProcessesAbsent(ownedProcessesAbsent),
        transportClosed(transportClosed), exitStatus(exitStatus), forcedStop(forcedStop) {}

  // The proof that proves nothing: given whenever the end of a run cannot be shown.
  static SetupCleanupProof unknown() { return SetupCleanupProof(false, false, false, {}, true); }

  // The helper and everything it owned are gone.
  bool absent() const {
    return helperExited && ownedProcessesAbsent && transportClosed && exitStatus.has_value();
  }
  // Gone, and it ended normally and successfully.
  bool clean() const { return absent() && *exitStatus == 0 && !forcedStop; }

  bool operator==(const SetupCleanupProof&) const = default;

  bool helperExited;
  bool ownedProcessesAbsent;
  bool transportClosed;
  std::optional<std::int32_t> exitStatus;
  bool forcedStop;
};

// The helper sessions' time limits, in seconds.
struct SetupDeadlines {
  double ready = 15;
  double choose = 45;
  double confirm = 120;
  double cancel = 15;
  double cleanup = 10;
};

class SetupDeadlineCancellation {
public:
  virtual ~SetupDeadlineCancellation() = default;
  // The action does not run if it has not started; later or repeated calls do nothing.
  virtual void cancel() = 0;
};

class SetupDeadlineScheduling {
public:
  virtual ~SetupDeadlineScheduling() = default;
  // Runs the action once on the main thread `seconds` from now, never inside this call.
  virtual std::shared_ptr<SetupDeadlineCancellation> schedule(double seconds,
                                                              std::function<void()> action) = 0;
};

// Deadlines as delayed work items on the main queue of a dispatch.
class MainQueueSetupDeadlines final : public SetupDeadlineScheduling {
public:
  explicit MainQueueSetupDeadlines(Dispatch& dispatch);
  std::shared_ptr<SetupDeadlineCancellation> schedule(double seconds,
                                                      std::function<void()> action) override;

private:
  Dispatch& dispatch_;
};

} // namespace tb
