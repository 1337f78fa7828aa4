#pragma once

// The preparation: the one piece of the start that runs off the main thread. It proves that the
// program may start at all (the bundle and its data files, the server port against the profile,
// the profile's setup texts against the built-in ones, the data directories) on the bootstrap's
// serial queue, and hands one result back to the main queue. The object itself is the
// cancellation token shared by the main thread and the run: once cancelled, the run stops at its
// next check.

#include "firstrun/SetupCopy.h"
#include "platform/Dispatch.h"
#include "shell/bundle/ReleaseCodeSeal.h"
#include "shell/bundle/ReleasePayload.h"
#include "shell/bundle/ReleaseRoots.h"
#include "shell/bundle/ReleaseSystem.h"

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <variant>

namespace tb {

enum class ReleasePreparationError {
  // The preparation was cancelled; the bootstrap has finished.
  cancelled,
  // The port is outside 1024 to 65535 or reserved by the profile, the profile's setup texts
  // differ from the built-in ones, or a host installation was refused.
  invalid,
};

// The error that stopped a run: the preparation's own, or the bundle's or data directories'.
using ReleasePreparationFailure =
    std::variant<ReleasePreparationError, ReleasePayloadFailure, ReleaseRootsError>;

struct ReleasePrepared {
  ReleasePayload payload;
  ReleaseRoots roots;
};

using ReleasePreparationResult = std::expected<ReleasePrepared, ReleasePreparationFailure>;

// What one run works on, copied when it is scheduled.
struct ReleasePreparationInput {
  // The validated built-in texts the profile's setup texts must equal.
  SetupCopy copy;
  int port;
  // The key the bundle's seal must verify against.
  ReleaseCodeIdentity identity;
  ReleaseSystem system;
};

class ReleasePreparation {
public:
  static constexpr std::string_view queueLabel = "com.tallowbrook.release-bootstrap";

  // Any thread. Once cancelled, a token stays cancelled.
  void cancel();
  // Any thread: `cancelled` once cancel() has been called.
  std::expected<void, ReleasePreparationError> check() const;

  // The steps, in order, on the calling thread, which must not be the main thread: check, the
  // bundle, check, the port and the setup texts, the data directories, check.
  ReleasePreparationResult run(const ReleasePreparationInput& input) const;

  // Queues one run on `queue` and hands its result, whatever it is (a cancelled run's too), to
  // `handBack` on the main queue. Never calls `handBack` inside this call.
  static void schedule(std::shared_ptr<const ReleasePreparation> token, SerialQueue& queue,
                       MainQueue& mainQueue, ReleasePreparationInput input,
                       std::function<void(ReleasePreparationResult)> handBack);

private:
  mutable std::mutex lock_;
  bool cancelled_ = false;
};

} // namespace tb
