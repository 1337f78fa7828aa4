#pragma once

// The routing helper's protocol. The helper is sent nothing; it writes one fixed line naming a
// route and ends. Only the six canonical lines are accepted, compared byte for byte, and nothing
// may follow the one line.

#include "firstrun/FirstRunRoute.h"
#include "helpers/SetupSingleLaunch.h"
#include "helpers/SetupWireCodec.h"
#include "helpers/SingleProcessWire.h"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tb {

// The owner's wire contract has one error type for every protocol.
using StartupWireError = SetupWireError;

// No value of this type can be made, so no request can ever be sent to the routing helper.
class StartupRequest {
public:
  StartupRequest() = delete;
};

class StartupProcessWire {
public:
  using Request = StartupRequest;
  using Reply = FirstRunRoute;

  static constexpr SingleHelperRole role = SingleHelperRole::startup;
  static constexpr std::size_t maxReplies = 1;
  // With one reply this bounds the run's whole output to 64 bytes.
  static constexpr std::size_t maxFrameBytes = 64;
  // What a run is recorded as once its line was accepted; never on the wire.
  static constexpr std::string_view binding = "startup-route-v1";

  // Unreachable: there is no request to encode. Reaching it stops the program.
  static std::expected<std::string, StartupWireError> encode(const StartupRequest& request);
  static std::expected<std::string, StartupWireError> initialBinding(FirstRunRoute route);

  // The line may come in pieces; it is judged once its line feed has arrived, and it must then
  // be the whole buffer. Any byte after an accepted line fails.
  std::expected<std::vector<FirstRunRoute>, StartupWireError> consume(std::string_view chunk);
  // At the end of output: succeeds only after exactly one accepted line and nothing else.
  std::expected<void, StartupWireError> finish();

private:
  // The canonical line of a route, its line feed included.
  static std::string frame(FirstRunRoute route);

  std::string buffer_;
  bool consumed_ = false;
};

static_assert(SingleProcessWire<StartupProcessWire>);

} // namespace tb
