#pragma once

// What the setup flow needs of the setup helper's owner without naming its wire: the setup
// session drives the run through SetupHelperOwner, and a later recovery session asks the same
// owner, through SetupQuiescenceChecking, whether the interrupted setup session is provably over.
// SingleProcessOwner<SetupProcessWire> provides both, each operation forwarding to its own.

#include "helpers/SetupProcessWire.h"
#include "helpers/SingleHelperEvent.h"

#include <functional>
#include <string>

namespace tb {

class SetupHelperOwner {
public:
  virtual ~SetupHelperOwner() = default;
  // Starts the helper once; a refused begin gets channelFailed inside the call.
  virtual void begin(std::function<void(SingleHelperEvent<SetupReply>)> receive) = 0;
  // `failed` runs exactly once if the request line is not completely written.
  virtual void send(SetupRequest request, std::function<void()> failed) = 0;
  // The completion receives the run's final proof; a second stop gets the unknown proof at once.
  virtual void stop(SetupStopMode mode, std::function<void(SetupCleanupProof)> completion) = 0;
};

class SetupQuiescenceChecking {
public:
  virtual ~SetupQuiescenceChecking() = default;
  // Answers through the main queue: true only when the run's proof is `absent` and the run was
  // bound to exactly this session identifier.
  virtual void checkQuiescent(std::string session, std::function<void(bool)> completion) = 0;
};

} // namespace tb
