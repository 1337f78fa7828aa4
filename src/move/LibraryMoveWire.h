#pragma once

// The library move helper's protocol as the helper owner sees it: the canonical request line, the
// binding of a run's first reply, and the framer that cuts the helper's output into reply lines
// and decodes each. Every line is judged by itself and by the stream's limits only; whether a
// reply fits the dialogue (its request, its plan, the phase, the action sent) is the session's
// check.

#include "helpers/SetupSingleLaunch.h"
#include "helpers/SetupWireCodec.h"
#include "helpers/SingleProcessWire.h"
#include "move/LibraryMoveReply.h"
#include "move/LibraryMoveRequest.h"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tb {

class LibraryMoveWire {
public:
  using Request = LibraryMoveRequest;
  using Reply = LibraryMoveReply;

  static constexpr SingleHelperRole role = SingleHelperRole::move;
  // The longest dialogue a session accepts has 106 replies: ready, preview, 101 progress
  // replies from 0 to 100, verifying, opening, completed.
  static constexpr std::size_t maxReplies = 110;
  static constexpr std::size_t maxFrameBytes = SetupWireLimits::maxFrameBytes;
  // What a run is recorded as once its first reply was accepted; never on the wire.
  static constexpr std::string_view binding = "library-move-v1";

  // The canonical line of a request, its line feed included. Refuses an identifier or plan that
  // is not 32 lowercase hexadecimal digits, an unknown action, a field the action does not allow
  // or lacks, a parent that is not a clean absolute path other than "/", and a name that could
  // not be a library folder's own name (see LibraryMoveWire.cpp).
  static std::expected<std::string, SetupWireError> encode(const LibraryMoveRequest& request);
  // Only "ready" may open a run.
  static std::expected<std::string, SetupWireError> initialBinding(const LibraryMoveReply& reply);

  // 1 to 4096 bytes of output -> the replies they complete, in order; all or none. Nothing may
  // follow a terminal reply, no line may exceed maxFrameBytes, and no run more than maxReplies.
  // After a failure, and after the end of output, the wire is spent: it refuses everything.
  std::expected<std::vector<LibraryMoveReply>, SetupWireError> consume(std::string_view chunk);
  // At the end of output: succeeds only after a terminal reply with no partial line left.
  std::expected<void, SetupWireError> finish();

private:
  static std::expected<LibraryMoveReply, SetupWireError> decode(std::string_view line);
  std::unexpected<SetupWireError> spend();

  std::string buffer_;
  std::size_t received_ = 0;
  bool terminal_ = false;
  bool spent_ = false;
};

static_assert(SingleProcessWire<LibraryMoveWire>);

} // namespace tb
