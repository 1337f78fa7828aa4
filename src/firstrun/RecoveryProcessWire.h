#pragma once

// The recovery helper's protocol: the records that cross its wire, the request encoder and reply
// decoder (joining the recovery path rule in RecoveryWireCodec), the wire the helper owner runs a
// recovery with, and what the recovery session needs of that owner. This layer judges only the
// form of each line; which reply fits which moment is the session's business.
//
// One run: the helper opens with "ready" (or "attention") as request 0 on a channel of its own
// choosing; the shell writes "inspect" and later "confirm", numbered 1, 2, ...; while working on
// a request the helper may ask "quiescence" about an interrupted setup session, which the shell
// answers under the same request number, or report "writer_absent" itself. Checks are numbered
// 1, 2, ... over the whole run.

#include "firstrun/RecoveryAction.h"
#include "helpers/RecoveryFailure.h"
#include "helpers/RecoveryWireCodec.h"
#include "helpers/SetupLineFramer.h"
#include "helpers/SetupSingleLaunch.h"
#include "helpers/SetupWireCodec.h"
#include "helpers/SingleHelperOwner.h"
#include "helpers/SingleProcessWire.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tb {

namespace RecoveryWireLimits {
// The highest request number; an inspect must stay below it, so the last request is a confirm.
inline constexpr std::int64_t maxRequests = 64;
inline constexpr std::size_t maxFrameBytes = 16384;
// The highest check number of a run.
inline constexpr std::int64_t maxChecks = 512;
} // namespace RecoveryWireLimits

// What one request asks of the helper.
class RecoveryCommand {
public:
  // Judge the interrupted setup; `candidate` is the folder the user chose, if any.
  struct Inspect {
    std::optional<std::string> candidate;
    bool operator==(const Inspect&) const = default;
  };
  // Carry out the offer produced by the inspect request numbered `offer`.
  struct Confirm {
    std::int64_t offer = 0;
    bool operator==(const Confirm&) const = default;
  };
  // The answer to the helper's question number `check` about the setup session `session`:
  // `absent` when the shell proves that session's writer gone.
  struct Quiescence {
    std::string session;
    std::int64_t check = 0;
    bool absent = false;
    bool operator==(const Quiescence&) const = default;
  };
  // Ask the helper to end; written by the encoder, never sent by the session.
  struct Close {
    bool operator==(const Close&) const = default;
  };
  using Value = std::variant<Inspect, Confirm, Quiescence, Close>;

  // From any one of the cases.
  template <class Case>
  requires std::constructible_from<Value, Case&&> RecoveryCommand(Case&& command)
      : value(std::forward<Case>(command)) {}
  static RecoveryCommand inspect(std::optional<std::string> candidate) {
    return RecoveryCommand(Inspect{std::move(candidate)});
  }
  static RecoveryCommand confirm(std::int64_t offer) { return RecoveryCommand(Confirm{offer}); }
  static RecoveryCommand quiescence(std::string session, std::int64_t check, bool absent) {
    return RecoveryCommand(Quiescence{std::move(session), check, absent});
  }
  static RecoveryCommand close() { return RecoveryCommand(Close{}); }

  Value value;
  bool operator==(const RecoveryCommand&) const = default;
};

struct RecoveryRequest {
  // The channel the helper chose in its first reply: 32 lowercase hexadecimal digits.
  std::string channel;
  std::int64_t request = 0;
  RecoveryCommand command;
  bool operator==(const RecoveryRequest&) const = default;
};

// What one reply says.
class RecoveryPayload {
public:
  // An action and, for acceptCreated, the folder of the library the setup created.
  struct Offer {
    RecoveryAction action = RecoveryAction::restartSetup;
    std::optional<std::string> destination;
    bool operator==(const Offer&) const = default;
  };
  struct Resolved {
    RecoveryAction action = RecoveryAction::restartSetup;
    bool operator==(const Resolved&) const = default;
  };
  // The helper gives up with its own kind of failure.
  struct Attention {
    RecoveryFailure failure = RecoveryFailure::attention;
    bool operator==(const Attention&) const = default;
  };
  // The helper asks whether the writer of setup session `session` is proven gone.
  struct Quiescence {
    std::string session;
    std::int64_t check = 0;
    bool operator==(const Quiescence&) const = default;
  };
  // The helper has proven the writer of setup session `session` gone itself.
  struct WriterAbsent {
    std::string session;
    std::int64_t check = 0;
    bool operator==(const WriterAbsent&) const = default;
  };
  struct Ready {
    bool operator==(const Ready&) const = default;
  };
  struct NeedsLocation {
    bool operator==(const NeedsLocation&) const = default;
  };
  struct Closed {
    bool operator==(const Closed&) const = default;
  };
  using Value = std::variant<Offer, Resolved, Attention, Quiescence, WriterAbsent, Ready,
                             NeedsLocation, Closed>;

  // From any one of the cases.
  template <class Case>
  requires std::constructible_from<Value, Case&&> RecoveryPayload(Case&& payload)
      : value(std::forward<Case>(payload)) {}

  Value value;
  bool operator==(const RecoveryPayload&) const = default;
};

struct RecoveryReply {
  std::string channel;
  // 0 for the helper's first reply.
  std::int64_t request = 0;
  RecoveryPayload payload;
  bool operator==(const RecoveryReply&) const = default;
};

namespace RecoveryWireCodec {

// The action's word on the wire: "restart_setup" or "accept_created".
std::string_view actionName(RecoveryAction action);

// The canonical request line. Fails on a request number outside 1 to 64, a channel that is not 32
// lowercase hexadecimal digits, an inspect numbered 64, a candidate the path rule refuses, an
// offer outside 1 to the request number less one, a check outside 1 to 512, or a session that is
// not 32 lowercase hexadecimal digits. An inspect without a candidate writes it as null.
std::expected<std::string, SetupWireError> encode(const RecoveryRequest& request);

// One reply line, its line feed included, by the canonical read: exactly the keys "channel",
// "data", "event", "request", "version", and the data the event requires.
std::expected<RecoveryReply, SetupWireError> decode(std::string_view line);

} // namespace RecoveryWireCodec

// The recovery protocol as the helper owner sees it. One value per helper run.
class RecoveryProcessWire {
public:
  using Request = RecoveryRequest;
  using Reply = RecoveryReply;

  static constexpr SingleHelperRole role = SingleHelperRole::recovery;
  // A reply to each of the 64 requests and one to each of the 512 checks, and the first reply.
  static constexpr std::size_t maxReplies = 577;
  static constexpr std::size_t maxFrameBytes = RecoveryWireLimits::maxFrameBytes;

  static std::expected<std::string, SetupWireError> encode(const RecoveryRequest& request) {
    return RecoveryWireCodec::encode(request);
  }
  // The first reply must be request 0 with "ready" or "attention"; the run is bound to its
  // channel.
  static std::expected<std::string, SetupWireError> initialBinding(const RecoveryReply& reply);

  std::expected<std::vector<RecoveryReply>, SetupWireError> consume(std::string_view chunk) {
    return framer_.consume(chunk);
  }
  std::expected<void, SetupWireError> finish() { return framer_.finish(); }

private:
  SetupLineFramer<RecoveryReply, &RecoveryWireCodec::decode> framer_;
};

static_assert(SingleProcessWire<RecoveryProcessWire>);

// What the recovery session needs of its helper owner; SingleProcessOwner<RecoveryProcessWire>
// provides it.
using RecoveryHelperOwner = SingleHelperOwner<RecoveryRequest, RecoveryReply>;

} // namespace tb
