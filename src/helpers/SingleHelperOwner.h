#pragma once

// What a helper session needs of the owner of its helper run, for a protocol with these request
// and reply types. SingleProcessOwner over the protocol's wire provides it, each operation
// forwarding to its own of the same name; session tests hand in fakes. Each protocol names its
// own instance (SetupHelperOwner, RecoveryHelperOwner, LibraryMoveHelperOwner, ...).

#include "helpers/SingleHelperEvent.h"

#include <functional>

namespace tb {

template <typename RequestType, typename ReplyType> class SingleHelperOwner {
public:
  using Request = RequestType;
  using Reply = ReplyType;

  virtual ~SingleHelperOwner() = default;
  // Starts the helper once; a refused begin gets channelFailed inside the call.
  virtual void begin(std::function<void(SingleHelperEvent<Reply>)> receive) = 0;
  // `failed` runs exactly once if the request line is not completely written; inside the call
  // when the owner refuses the request (the encoder's refusals among them).
  virtual void send(Request request, std::function<void()> failed) = 0;
  // The completion receives the run's final proof once, after every event of the run; a second
  // stop gets the unknown proof at once.
  virtual void stop(SetupStopMode mode, std::function<void(SetupCleanupProof)> completion) = 0;
};

} // namespace tb
