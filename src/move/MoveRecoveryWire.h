#pragma once

// The move-recovery helper's protocol as the helper owner speaks it: exactly one request line
// from the shell and exactly two reply lines from the helper (`ready`, then the answer), each in
// its one canonical form. Nothing may follow the second line. Which reply fits which moment, and
// whether the answer echoes the request, is the session's check.

#include "helpers/SetupLineFramer.h"
#include "helpers/SetupSingleLaunch.h"
#include "helpers/SetupWireCodec.h"
#include "helpers/SingleProcessWire.h"
#include "move/MoveRecoveryReply.h"
#include "move/MoveRecoveryRequest.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tb {

class MoveRecoveryWire {
public:
  using Request = MoveRecoveryRequest;
  using Reply = MoveRecoveryReply;

  static constexpr SingleHelperRole role = SingleHelperRole::moveRecovery;
  static constexpr std::size_t maxReplies = 2;
  static constexpr std::size_t maxFrameBytes = SetupWireLimits::maxFrameBytes;
  // What a run is recorded as once its `ready` line was accepted; never on the wire.
  static constexpr std::string_view binding = "move-recovery-v1";

  // Whether the two folders may go into a request: each passes the wire path rule and the lexical
  // rule and is not the root, and they differ byte for byte (no normalisation, no case folding,
  // no links resolved). The window enables its decisions on the same rule.
  static bool acceptsPaths(std::string_view source, std::string_view destination);

  // The canonical request line, line feed included. Fails on an identifier that is not 32
  // lowercase hexadecimal digits, folders the rule above refuses, or a line over 16384 bytes.
  static std::expected<std::string, SetupWireError> encode(const MoveRecoveryRequest& request);
  // A run's first reply must be `ready`.
  static std::expected<std::string, SetupWireError> initialBinding(const MoveRecoveryReply& reply);

  // 1 to 4096 bytes of output -> the replies they complete, or a failure and nothing. A line holds
  // at most 16384 bytes with its line feed. A failure closes the wire for good.
  std::expected<std::vector<MoveRecoveryReply>, SetupWireError> consume(std::string_view chunk);
  // At the end of output: succeeds only after exactly two whole lines.
  std::expected<void, SetupWireError> finish();

private:
  static std::expected<MoveRecoveryReply, SetupWireError> decode(std::string_view line);

  SetupLineFramer<MoveRecoveryReply, &MoveRecoveryWire::decode> framer_;
  // Reply lines decoded so far.
  std::int64_t received_ = 0;
};

static_assert(SingleProcessWire<MoveRecoveryWire>);

} // namespace tb
