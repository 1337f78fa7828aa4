#pragma once

// The setup helper's protocol: the records that cross its wire, the request encoder and reply
// decoder at the codec level, the framer that cuts the helper's output into reply lines, and the
// wire the helper owner is instantiated with for a setup run. Which reply fits which moment of the
// dialogue is left to the setup session; this layer checks only the form of each line.

#include "helpers/SetupLineFramer.h"
#include "helpers/SetupSingleLaunch.h"
#include "helpers/SetupWireCodec.h"
#include "helpers/SingleProcessWire.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tb {

// One request from the shell. `operation` is one of "choose", "confirm", "acknowledge",
// "cancel"; `parent` and `name` belong to "choose" only, `preview` (the number of the "choose"
// request whose preview is confirmed) to "confirm" only.
struct SetupRequest {
  SetupRequest(std::string session, std::int64_t request, std::string operation,
               std::optional<std::string> parent = std::nullopt,
               std::optional<std::string> name = std::nullopt,
               std::optional<std::int64_t> preview = std::nullopt)
      : session(std::move(session)), request(request), operation(std::move(operation)),
        parent(std::move(parent)), name(std::move(name)), preview(preview) {}

  std::int64_t version = 1;
  // The helper's session identifier from its first reply: 32 lowercase hexadecimal digits.
  std::string session;
  // 1 to SetupWireLimits::maxRequests.
  std::int64_t request = 0;
  std::string operation;
  std::optional<std::string> parent;
  std::optional<std::string> name;
  std::optional<std::int64_t> preview;

  friend bool operator==(const SetupRequest&, const SetupRequest&) = default;
};

// The destination the helper proposes for a "choose" request.
struct SetupPreviewRecord {
  // The "choose" request this preview answers.
  std::int64_t request = 0;
  std::string destination;
  std::string volumeUUID;

  friend bool operator==(const SetupPreviewRecord&, const SetupPreviewRecord&) = default;
};

// What the helper reports once it has created the library.
struct SetupCreatedRecord {
  bool created = false;
  std::string canonicalPath;
  // "library-" and 32 lowercase hexadecimal digits.
  std::string libraryID;
  // "incarnation-" and 32 lowercase hexadecimal digits.
  std::string incarnationID;
  std::string volumeUUID;
  std::string defaultsSHA256;

  friend bool operator==(const SetupCreatedRecord&, const SetupCreatedRecord&) = default;
};

// One reply of the helper, as decoded. `state` is one of "choosing", "preview", "created",
// "complete", "cancelled", "needs_attention"; `error`, when present, one of "location",
// "drive_missing", "setup_unproven", "session_limit", "creation_unproven". The words are kept as
// the wire has them; the decoder has already refused every other word.
struct SetupReply {
  std::int64_t version = 1;
  std::string session;
  // 0 in the reply the helper sends before any request.
  std::int64_t request = 0;
  std::string state;
  std::optional<std::string> error;
  std::optional<SetupPreviewRecord> preview;
  std::optional<SetupCreatedRecord> result;

  friend bool operator==(const SetupReply&, const SetupReply&) = default;
};

namespace SetupWireCodec {

// The canonical request line. Fails on a version other than 1, a request number outside 1 to 64,
// a session that is not 32 lowercase hexadecimal digits, an unknown operation, or a field that
// the operation does not allow, lacks or cannot carry. Fields that do not belong to the operation
// are left out of the line, never written as null.
std::expected<std::string, SetupWireError> encode(const SetupRequest& request);

// One reply line, its line feed included, read by the canonical read. The decoder relates no
// field to another.
std::expected<SetupReply, SetupWireError> decode(std::string_view line);

} // namespace SetupWireCodec

// Cuts the helper's output into setup replies.
using SetupReplyFramer = SetupLineFramer<SetupReply, &SetupWireCodec::decode>;

// The setup protocol as the helper owner sees it. One value per helper run.
class SetupProcessWire {
public:
  using Request = SetupRequest;
  using Reply = SetupReply;

  static constexpr SingleHelperRole role = SingleHelperRole::setup;
  // The ready reply and one reply to each of the 64 requests.
  static constexpr std::size_t maxReplies = 65;
  static constexpr std::size_t maxFrameBytes = SetupWireLimits::maxFrameBytes;

  static std::expected<std::string, SetupWireError> encode(const SetupRequest& request) {
    return SetupWireCodec::encode(request);
  }
  // The first reply must be the helper's ready reply: request 0, state "choosing", nothing else.
  // The run is bound to its session identifier.
  static std::expected<std::string, SetupWireError> initialBinding(const SetupReply& reply);

  std::expected<std::vector<SetupReply>, SetupWireError> consume(std::string_view chunk) {
    return framer_.consume(chunk);
  }
  std::expected<void, SetupWireError> finish() { return framer_.finish(); }

private:
  SetupReplyFramer framer_;
};

static_assert(SingleProcessWire<SetupProcessWire>);

} // namespace tb
