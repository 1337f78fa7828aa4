#pragma once

// One run of the routing helper under two deadlines: it yields exactly one route, and says
// whether the helper's end was proven. The first-run coordinator makes a new session for every
// routing step and acts on the route only when cleanupVerified() is true.
//
// Everything here runs on the main thread; the owner's events and proof and the deadlines arrive
// through the main queue. The session is flag-driven: new, running (began), stopping, ended.

#include "firstrun/FirstRunRoute.h"
#include "firstrun/StartupProcessWire.h"
#include "helpers/SessionDeadline.h"
#include "helpers/SetupSingleLaunch.h"
#include "helpers/SingleHelperEvent.h"
#include "helpers/SingleHelperOwner.h"
#include "helpers/SingleProcessOwner.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tb {

class Dispatch;

// What the routing session needs of its helper owner; SingleProcessOwner<StartupProcessWire>
// provides it. Nothing is ever sent: no StartupRequest can be made.
using StartupHelperOwner = SingleHelperOwner<StartupRequest, FirstRunRoute>;

class NativeStartupRouting final : public std::enable_shared_from_this<NativeStartupRouting> {
  struct Passkey {
    explicit Passkey() = default;
  };

public:
  using Completion = std::function<void(FirstRunRoute)>;

  // Makes its own owner of a routing helper from the launch values, with deadlines on the
  // dispatch's main queue unless `clock` is given. Starts nothing.
  static std::shared_ptr<NativeStartupRouting>
  create(Dispatch& dispatch, SetupSingleLaunch launch,
         std::shared_ptr<SetupDeadlineScheduling> clock = nullptr);
  // Runs on the given owner; both arguments are required.
  static std::shared_ptr<NativeStartupRouting>
  create(std::shared_ptr<StartupHelperOwner> owner, std::shared_ptr<SetupDeadlineScheduling> clock);

  NativeStartupRouting(Passkey, std::shared_ptr<StartupHelperOwner> owner,
                       std::shared_ptr<SetupDeadlineScheduling> clock);
  NativeStartupRouting(const NativeStartupRouting&) = delete;
  NativeStartupRouting& operator=(const NativeStartupRouting&) = delete;

  // Starts the run; `completion` receives the route exactly once, on the main thread, when the
  // session ends. A second call is answered with attention inside the call and changes nothing.
  void begin(Completion completion);
  // Aborts a running session, so that it answers attention. Does nothing before begin or after
  // the end.
  void cancel();

  // Called once, right after the completion.
  void setOnSettled(std::function<void()> onSettled);

  // True once the session has ended with a cleanup proof that shows the helper and its
  // processes gone.
  bool cleanupVerified() const { return cleanupVerified_; }
  // Nothing of this session can still be running.
  bool ownedWorkFinished() const { return !began_ || (ended_ && cleanupVerified_); }

private:
  void receive(const SingleHelperEvent<FirstRunRoute>& event);
  void stop(SetupStopMode mode);
  void arm(double seconds);
  void deadlinePassed();
  void finish(std::optional<SetupCleanupProof> proof);

  const std::shared_ptr<StartupHelperOwner> owner_;
  SessionDeadline deadline_;
  bool began_ = false;
  bool stopping_ = false;
  bool ended_ = false;
  bool failed_ = false;
  std::optional<FirstRunRoute> route_;
  Completion completion_;
  bool cleanupVerified_ = false;
  std::function<void()> onSettled_;
};

} // namespace tb
