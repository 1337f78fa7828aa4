/*
 * Encodes requests and decodes replies for the recovery helper's line protocol. decode passes each
 * line to SetupWireCodec::read with the five reply keys and buildReply. buildReply checks the
 * version, channel, request number and event word, decodes the event's data into a payload, and
 * rebuilds a canonical image of the line from the decoded values alone. encode checks each
 * request's numbers and fields against the limits and frames a canonical map. initialBinding
 * accepts only request 0 carrying ready or attention.
 */
#include "firstrun/RecoveryProcessWire.h"

#include <array>
#include <optional>
#include <type_traits>

namespace tb {
namespace {

using V = SetupWireValue;
using Payload = RecoveryPayload;

constexpr SetupWireError invalid = SetupWireError::invalid;

// Channels and setup session identifiers both have this many hexadecimal digits.
constexpr std::size_t channelDigits = 32;
// The longest event or action word accepted.
constexpr std::size_t maxWordBytes = 32;

constexpr std::array<std::string_view, 5> replyKeys{"version", "channel", "request", "event",
                                                    "data"};
// Check numbers run from 1 to maxChecks, 512.
constexpr SetupWireIntegerRange checkRange{1, RecoveryWireLimits::maxChecks};

std::expected<RecoveryAction, SetupWireError> action(const SetupWireParsedValue* value) {
  auto word = SetupWireCodec::text(value, maxWordBytes);
  if (!word)
    return std::unexpected(invalid);
  // Compares the word against actionName for each action, so decoding and encoding share one
  // spelling; any other word is invalid.
  for (RecoveryAction action : {RecoveryAction::restartSetup, RecoveryAction::acceptCreated}) {
    if (*word == RecoveryWireCodec::actionName(action))
      return action;
  }
  return std::unexpected(invalid);
}

// The payload of each event, from its "data"; none when the data does not fit the event.

std::optional<Payload> offer(const SetupWireParsedValue* data) {
  SetupWireCheck check;
  // The check object gathers each step's result, and only passed() decides whether the values read
  // are used.
  const SetupWireFields fields = check(SetupWireCodec::object(data, {"action", "destination"}));
  const RecoveryAction offered = check(action(fields["action"]));
  std::optional<std::string> destination;
  // A restart offer needs the destination key present with an explicit null; a missing key or a
  // path fails. An acceptCreated offer needs a path that the recovery path rule admits.
  if (offered == RecoveryAction::restartSetup)
    check.require(fields["destination"] && fields["destination"]->isNull());
  else
    destination = check(RecoveryWireCodec::path(fields["destination"]));
  if (!check.passed())
    return std::nullopt;
  return Payload::Offer{offered, std::move(destination)};
}

std::optional<Payload> resolved(const SetupWireParsedValue* data) {
  SetupWireCheck check;
  const SetupWireFields fields = check(SetupWireCodec::object(data, {"action"}));
  const RecoveryAction done = check(action(fields["action"]));
  if (!check.passed())
    return std::nullopt;
  return Payload::Resolved{done};
}

std::optional<Payload> attention(const SetupWireParsedValue* data) {
  SetupWireCheck check;
  const SetupWireFields fields = check(SetupWireCodec::object(data, {"error"}));
  const RecoveryFailure given = check(RecoveryWireCodec::failure(fields["error"]));
  if (!check.passed())
    return std::nullopt;
  return Payload::Attention{given};
}

// "quiescence" and "writer_absent" carry the same data.
template <class Check> std::optional<Payload> checked(const SetupWireParsedValue* data) {
  SetupWireCheck check;
  // Both events carry a session of 32 hexadecimal digits and a check number from 1 to 512.
  const SetupWireFields fields = check(SetupWireCodec::object(data, {"check", "session"}));
  std::string session = check(SetupWireCodec::hex(fields["session"], channelDigits));
  const std::int64_t number = check(SetupWireCodec::integer(fields["check"], checkRange));
  if (!check.passed())
    return std::nullopt;
  return Check{std::move(session), number};
}

std::optional<Payload> bare(const SetupWireParsedValue* data, Payload payload) {
  // A data-less event still needs its data key present with null; a missing key arrives here as
  // nullptr and fails.
  if (data == nullptr || !data->isNull())
    return std::nullopt;
  return payload;
}

std::optional<Payload> payload(std::string_view event, const SetupWireParsedValue* data) {
  if (event == "ready")
    return bare(data, Payload::Ready{});
  if (event == "needs_location")
    return bare(data, Payload::NeedsLocation{});
  if (event == "closed")
    return bare(data, Payload::Closed{});
  if (event == "offer")
    return offer(data);
  if (event == "resolved")
    return resolved(data);
  if (event == "attention")
    return attention(data);
  if (event == "quiescence")
    return checked<Payload::Quiescence>(data);
  if (event == "writer_absent")
    return checked<Payload::WriterAbsent>(data);
  // An unknown event word leaves no payload, and buildReply turns that into invalid.
  return std::nullopt;
}

V actionImage(RecoveryAction action) {
  return V::string(std::string(RecoveryWireCodec::actionName(action)));
}

// The canonical "data" of a payload, rebuilt from the decoded values alone.
V dataImage(const Payload& payload) {
  return std::visit(
      [](const auto& value) -> V {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, Payload::Offer>) {
          // An absent destination is written as null, which is exactly what offer() requires for a
          // restart.
          return V::object({{"action", actionImage(value.action)},
                            {"destination", V::stringOrNull(value.destination)}});
        } else if constexpr (std::is_same_v<T, Payload::Resolved>) {
          return V::object({{"action", actionImage(value.action)}});
        } else if constexpr (std::is_same_v<T, Payload::Attention>) {
          return V::object({{"error", V::string(std::string(recoveryFailureName(value.failure)))}});
        } else if constexpr (std::is_same_v<T, Payload::Quiescence> ||
                             std::is_same_v<T, Payload::WriterAbsent>) {
          return V::object(
              {{"check", V::integer(value.check)}, {"session", V::string(value.session)}});
        } else {
          // Ready, NeedsLocation and Closed rebuild their data as null, as bare() demanded.
          return V::null();
        }
      },
      payload.value);
}

std::expected<SetupWireRebuilt<RecoveryReply>, SetupWireError>
buildReply(const SetupWireFields& fields) {
  SetupWireCheck check;
  // Only version 1 is read.
  check(SetupWireCodec::integer(fields["version"], {1, 1}));
  std::string channel = check(SetupWireCodec::hex(fields["channel"], channelDigits));
  // Request 0 is allowed here for the helper's first reply; encode starts at 1.
  const std::int64_t request =
      check(SetupWireCodec::integer(fields["request"], {0, RecoveryWireLimits::maxRequests}));
  const std::string event = check(SetupWireCodec::text(fields["event"], maxWordBytes));
  if (!check.passed())
    return std::unexpected(invalid);
  // The data is judged by the event only once the other fields have passed.
  std::optional<Payload> decoded = payload(event, fields["data"]);
  if (!decoded)
    return std::unexpected(invalid);
  // Rebuilt from the decoded values, not from the raw text, so this image has one form for each
  // reply.
  SetupWireObject image{
      {"version", V::integer(1)},       {"channel", V::string(channel)},
      {"request", V::integer(request)}, {"event", V::string(event)},
      {"data", dataImage(*decoded)},
  };
  return SetupWireRebuilt<RecoveryReply>{std::move(image),
                                         RecoveryReply{std::move(channel), request, *decoded}};
}

} // namespace

namespace RecoveryWireCodec {

std::string_view actionName(RecoveryAction action) {
  switch (action) {
  case RecoveryAction::restartSetup:
    return "restart_setup";
  case RecoveryAction::acceptCreated:
    return "accept_created";
  }
  // Reached only by a value outside the enum, which is spelled as restart_setup.
  return "restart_setup";
}

std::expected<std::string, SetupWireError> encode(const RecoveryRequest& request) {
  // Outgoing requests are numbered 1 to 64.
  if (request.request < 1 || request.request > RecoveryWireLimits::maxRequests)
    return std::unexpected(invalid);
  auto channel = SetupWireCodec::hex(request.channel, channelDigits);
  if (!channel)
    return std::unexpected(invalid);
  SetupWireObject map{
      {"version", V::integer(1)},
      {"channel", V::string(std::move(*channel))},
      {"request", V::integer(request.request)},
  };
  using Command = RecoveryCommand;
  if (const auto* inspect = std::get_if<Command::Inspect>(&request.command.value)) {
    // For example, an inspect numbered 63 may be followed by request 64, a confirm with offer 63.
    if (request.request >= RecoveryWireLimits::maxRequests)
      return std::unexpected(invalid);
    V candidate = V::null();
    if (inspect->candidate) {
      // Only a given candidate is checked by the path rule; a missing one stays null on the wire.
      auto checked = path(std::string_view(*inspect->candidate));
      if (!checked)
        return std::unexpected(invalid);
      candidate = V::string(std::move(*checked));
    }
    map.emplace("operation", V::string("inspect"));
    map.emplace("candidate", std::move(candidate));
  } else if (const auto* confirm = std::get_if<Command::Confirm>(&request.command.value)) {
    // The offer must name an earlier request: request 5 may confirm offers 1 to 4 only.
    if (confirm->offer <= 0 || confirm->offer >= request.request)
      return std::unexpected(invalid);
    map.emplace("operation", V::string("confirm"));
    map.emplace("offer", V::integer(confirm->offer));
  } else if (const auto* answer = std::get_if<Command::Quiescence>(&request.command.value)) {
    // The answer repeats the question's check number, which must be from 1 to 512, and its session
    // of 32 hexadecimal digits.
    if (answer->check < checkRange.lowest || answer->check > checkRange.highest)
      return std::unexpected(invalid);
    auto session = SetupWireCodec::hex(answer->session, channelDigits);
    if (!session)
      return std::unexpected(invalid);
    map.emplace("operation", V::string("quiescence"));
    map.emplace("session", V::string(std::move(*session)));
    map.emplace("check", V::integer(answer->check));
    map.emplace("absent", V::boolean(answer->absent));
  } else {
    // The remaining case, Close, carries nothing beyond its operation.
    map.emplace("operation", V::string("close"));
  }
  return SetupWireCodec::frame(map);
}

std::expected<RecoveryReply, SetupWireError> decode(std::string_view line) {
  return SetupWireCodec::read(line, replyKeys, buildReply);
}

} // namespace RecoveryWireCodec

std::expected<std::string, SetupWireError>
RecoveryProcessWire::initialBinding(const RecoveryReply& reply) {
  const auto& payload = reply.payload.value;
  // Any other first reply is invalid: for example, a ready numbered 1 or an offer numbered 0.
  if (reply.request != 0 || !(std::holds_alternative<RecoveryPayload::Ready>(payload) ||
                              std::holds_alternative<RecoveryPayload::Attention>(payload)))
    return std::unexpected(invalid);
  return reply.channel;
}

} // namespace tb
