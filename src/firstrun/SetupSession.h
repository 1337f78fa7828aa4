#pragma once

// What the setup window sees of a setup session: it chooses a location, confirms the preview it
// was given, or cancels. The session answers every call exactly once, at once inside the call
// for a refusal, otherwise later on the main thread.

#include "firstrun/SetupFailure.h"
#include "platform/Url.h"

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace tb {

// The library a confirm would create. Only the setup session makes one, and it accepts back
// only the very object it handed out last, never an equal copy.
class SetupPreview {
public:
  explicit SetupPreview(std::string destination) : destination(std::move(destination)) {}
  SetupPreview(const SetupPreview&) = delete;
  SetupPreview& operator=(const SetupPreview&) = delete;

  // The full path of the library folder: the parent's path, "/" and the name.
  const std::string destination;
};

class SetupSession {
public:
  using ChooseCompletion =
      std::function<void(std::expected<std::shared_ptr<SetupPreview>, SetupFailure>)>;
  using ConfirmCompletion = std::function<void(std::expected<void, SetupFailure>)>;

  virtual ~SetupSession() = default;
  virtual void choose(const Url& parent, const std::string& name, ChooseCompletion completion) = 0;
  virtual void confirm(const std::shared_ptr<SetupPreview>& preview,
                       ConfirmCompletion completion) = 0;
  virtual void cancel() = 0;
};

} // namespace tb
