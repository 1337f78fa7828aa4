#pragma once

// What the recovery window sees of a recovery session: it asks the helper to inspect the
// interrupted setup, with the folder the user chose or none, confirms the one offer it was given,
// and closes. The session answers every call exactly once on the main thread: at once inside the
// call when it refuses the call, otherwise once the helper has answered or the session has failed.

#include "firstrun/RecoveryAction.h"
#include "helpers/RecoveryFailure.h"
#include "platform/Url.h"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tb {

// One offer of the recovery helper. Only the recovery session makes one, and it accepts back only
// the very object it handed out last, never an equal copy.
class RecoveryOffer {
public:
  RecoveryOffer(RecoveryAction action, std::optional<std::string> destination)
      : action(action), destination(std::move(destination)) {}
  RecoveryOffer(const RecoveryOffer&) = delete;
  RecoveryOffer& operator=(const RecoveryOffer&) = delete;

  const RecoveryAction action;
  // For acceptCreated, the folder of the library the setup created; none for restartSetup.
  const std::optional<std::string> destination;
};

// The answer to an inspect: an offer to show and later confirm, or the helper needs the user to
// choose the library's folder.
class RecoveryInspection {
public:
  static RecoveryInspection offered(std::shared_ptr<RecoveryOffer> offer) {
    return RecoveryInspection(std::move(offer));
  }
  static RecoveryInspection needsLocation() { return RecoveryInspection(nullptr); }

  // The offer; null when the helper needs a folder.
  const std::shared_ptr<RecoveryOffer>& offer() const { return offer_; }
  bool needsFolder() const { return offer_ == nullptr; }

private:
  explicit RecoveryInspection(std::shared_ptr<RecoveryOffer> offer) : offer_(std::move(offer)) {}
  std::shared_ptr<RecoveryOffer> offer_;
};

class RecoverySession {
public:
  using InspectCompletion = std::function<void(std::expected<RecoveryInspection, RecoveryFailure>)>;
  using ConfirmCompletion = std::function<void(std::expected<void, RecoveryFailure>)>;

  virtual ~RecoverySession() = default;
  // `candidate`: the folder the user chose, as a file URL; none lets the helper judge alone.
  virtual void inspect(const std::optional<Url>& candidate, InspectCompletion completion) = 0;
  virtual void confirm(const std::shared_ptr<RecoveryOffer>& offer,
                       ConfirmCompletion completion) = 0;
  // Ends the session from its window; the end is reported to the session's owner, not here.
  virtual void close() = 0;
};

} // namespace tb
