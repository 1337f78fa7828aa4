/*
 * Encodes the one move-recovery request and decodes each reply line into a MoveRecoveryReply.
 * buildReply reads the five reply keys, checks every field's type and range, and picks one of the
 * three reply shapes from the event word and the fields present. It hands back a rebuilt image
 * together with the reply. consume counts line feeds so the run cannot exceed two lines before the
 * framer sees the chunk, and finish demands exactly two.
 */
#include "move/MoveRecoveryWire.h"

#include "helpers/RecoveryWireCodec.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace tb {
namespace {

using V = SetupWireValue;

// identifierDigits is the request identifier's length; maxWordBytes caps the event and action
// words.
constexpr SetupWireError invalid = SetupWireError::invalid;
constexpr std::size_t identifierDigits = 32;
constexpr std::size_t maxWordBytes = 32;

// The only keys a reply line may use.
constexpr std::array<std::string_view, 5> replyKeys{"version", "event", "request", "action",
                                                    "error"};

// The echoed action's word: one of the two, letter case included.
std::expected<std::string, SetupWireError> actionWord(const SetupWireParsedValue* value) {
  // A value that text refuses is returned as its own failure, before the word check.
  auto word = SetupWireCodec::text(value, maxWordBytes);
  // Example: "Confirm" passes as text but matches neither word exactly, so it is invalid.
  if (word && !MoveRecoveryActions::fromRaw(*word))
    return std::unexpected(invalid);
  return word;
}

std::expected<SetupWireRebuilt<MoveRecoveryReply>, SetupWireError>
buildReply(const SetupWireFields& fields) {
  // check collects each field's result, so every field is read before the single verdict at
  // passed().
  SetupWireCheck check;
  // Only version 1 is accepted.
  check(SetupWireCodec::integer(fields["version"], {1, 1}));
  const std::string event = check(SetupWireCodec::text(fields["event"], maxWordBytes));
  // When request carries a value, that value must pass the 32-digit lowercase hexadecimal check.
  const std::optional<std::string> request =
      check(SetupWireCodec::optional(fields["request"], [](const SetupWireParsedValue* value) {
        return SetupWireCodec::hex(value, identifierDigits);
      }));
  const std::optional<std::string> action =
      check(SetupWireCodec::optional(fields["action"], actionWord));
  // Null, or one of the three failure words.
  std::optional<RecoveryFailure> error;
  // A null error counts as no error, the same as an absent one.
  if (fields["error"] && !fields["error"]->isNull())
    error = check(RecoveryWireCodec::failure(fields["error"]));
  if (!check.passed())
    return std::unexpected(invalid);

  // echoed is set whenever action is, because actionWord already refused every other word.
  std::optional<MoveRecoveryAction> echoed;
  if (action)
    echoed = MoveRecoveryActions::fromRaw(*action);
  std::optional<MoveRecoveryReply> reply;
  // Example: "ready" with a request matches no branch, so the line is invalid; "attention" needs
  // only an error, and its request and action may be missing.
  if (event == "ready" && !request && !echoed && !error) {
    reply = MoveRecoveryReply::ready();
  } else if (event == "resolved" && request && echoed && !error) {
    reply = MoveRecoveryReply::resolved(*request, *echoed);
  } else if (event == "attention" && error) {
    reply = MoveRecoveryReply::attention(request, echoed, *error);
  }
  if (!reply)
    return std::unexpected(invalid);

  // The image is rebuilt from the decoded values, with null for what was absent, and goes back to
  // read together with the reply.
  SetupWireObject image{
      {"version", V::integer(1)},
      {"event", V::string(event)},
      {"request", V::stringOrNull(request)},
      {"action", V::stringOrNull(action)},
      {"error", error ? V::string(std::string(recoveryFailureName(*error))) : V::null()},
  };
  return SetupWireRebuilt<MoveRecoveryReply>{std::move(image), std::move(*reply)};
}

} // namespace

bool MoveRecoveryWire::acceptsPaths(std::string_view source, std::string_view destination) {
  // The comparison is on the raw strings, so two different spellings of the same folder both pass.
  return RecoveryWireCodec::isFolderPath(source) && RecoveryWireCodec::isFolderPath(destination) &&
         source != destination;
}

std::expected<std::string, SetupWireError>
MoveRecoveryWire::encode(const MoveRecoveryRequest& request) {
  // Only the identifier and folder rules are checked here; frame can still fail, as for a line
  // over the length limit.
  if (!SetupWireCodec::hex(request.id, identifierDigits) ||
      !acceptsPaths(request.source, request.destination))
    return std::unexpected(invalid);
  return SetupWireCodec::frame({
      {"action", V::string(std::string(MoveRecoveryActions::rawValue(request.action)))},
      {"destination", V::string(request.destination)},
      {"request", V::string(request.id)},
      {"source", V::string(request.source)},
      {"version", V::integer(1)},
  });
}

std::expected<std::string, SetupWireError>
MoveRecoveryWire::initialBinding(const MoveRecoveryReply& reply) {
  // Only a ready reply binds the run, and the name returned is the fixed binding, never anything
  // taken from the reply.
  if (reply.kind() != MoveRecoveryReply::Kind::ready)
    return std::unexpected(invalid);
  return std::string(binding);
}

std::expected<MoveRecoveryReply, SetupWireError> MoveRecoveryWire::decode(std::string_view line) {
  // Each line is decoded against replyKeys through buildReply.
  return SetupWireCodec::read(line, replyKeys, buildReply);
}

std::expected<std::vector<MoveRecoveryReply>, SetupWireError>
MoveRecoveryWire::consume(std::string_view chunk) {
  // Nothing may follow the second line, not even in the chunk that ends it.
  const auto lines = static_cast<std::int64_t>(std::ranges::count(chunk, '\n'));
  // Example: after one reply open is 1, so "a\n" passes and "a\nb" is refused because bytes follow
  // the last allowed line; after two replies every chunk is refused.
  const std::int64_t open = static_cast<std::int64_t>(maxReplies) - received_;
  if (lines > open || (lines == open && !chunk.ends_with('\n'))) {
    // Closes the framer for good, as any failure does.
    framer_.finish();
    return std::unexpected(SetupWireError::invalid);
  }
  auto replies = framer_.consume(chunk);
  // Only a chunk that succeeds adds to the count, so received_ matches the replies handed out.
  if (replies)
    received_ += static_cast<std::int64_t>(replies->size());
  return replies;
}

std::expected<void, SetupWireError> MoveRecoveryWire::finish() {
  // framer_.finish runs first, so the framer is closed even when the count is short; fewer than
  // two lines fails.
  if (!framer_.finish() || received_ != static_cast<std::int64_t>(maxReplies))
    return std::unexpected(SetupWireError::invalid);
  return {};
}

} // namespace tb
