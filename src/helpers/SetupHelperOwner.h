#pragma once

// What the setup flow needs of the setup helper's owner without naming its wire: the setup
// session drives the run through SetupHelperOwner, and a later recovery session asks the same
// owner, through SetupQuiescenceChecking, whether the interrupted setup session is provably over.
// SingleProcessOwner<SetupProcessWire> provides both, each operation forwarding to its own.

#include "helpers/SetupProcessWire.h"
#include "helpers/SingleHelperOwner.h"

#include <functional>
#include <string>

namespace tb {

using SetupHelperOwner = SingleHelperOwner<SetupRequest, SetupReply>;

class SetupQuiescenceChecking {
public:
  virtual ~SetupQuiescenceChecking() = default;
  // Answers through the main queue: true only when the run's proof is `absent` and the run was
  // bound to exactly this session identifier.
  virtual void checkQuiescent(std::string session, std::function<void(bool)> completion) = 0;
};

} // namespace tb
