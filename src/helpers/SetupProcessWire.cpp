/*
 * Encodes setup requests and decodes setup replies as JSON lines. decode passes the seven reply
 * keys and buildReply to SetupWireCodec::read; buildReply validates each field into a SetupReply
 * and builds, from the typed values, an object with the same keys that goes back with the reply.
 * encode checks the fields each operation allows before framing. initialBinding accepts only a
 * run's opening reply and yields its session.
 */
#include "helpers/SetupProcessWire.h"

#include <algorithm>
#include <array>

namespace tb {
namespace {

using V = SetupWireValue;

constexpr SetupWireError invalid = SetupWireError::invalid;

constexpr std::size_t sessionDigits = 32;
constexpr std::size_t maxParentBytes = 4096;
constexpr std::size_t maxNameBytes = 255;
constexpr std::size_t maxWordBytes = 32;
// This protocol's own path limit, separate from the 3500 bytes of the recovery protocols.
constexpr std::size_t maxPathBytes = 4096;
constexpr std::size_t maxVolumeBytes = 128;
constexpr std::size_t identifierDigits = 32;
constexpr std::size_t digestDigits = 64;

constexpr std::string_view libraryPrefix = "library-";
constexpr std::string_view incarnationPrefix = "incarnation-";

// The key sets accepted on decode; image() and buildReply rebuild objects with exactly these keys.
constexpr std::array<std::string_view, 7> replyKeys{"version", "session", "request", "state",
                                                    "error",   "preview", "result"};
constexpr std::array<std::string_view, 3> previewKeys{"request", "destination", "volume_uuid"};
constexpr std::array<std::string_view, 6> createdKeys{
    "created", "canonical_path", "library_id", "incarnation_id", "volume_uuid", "defaults_sha256"};

// The only state and error words a reply may carry.
constexpr std::array<std::string_view, 6> states{"choosing", "preview",   "created",
                                                 "complete", "cancelled", "needs_attention"};
constexpr std::array<std::string_view, 5> errors{"location", "drive_missing", "setup_unproven",
                                                 "session_limit", "creation_unproven"};

template <std::size_t N>
bool isOneOf(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::ranges::find(words, word) != words.end();
}

// A text validated with `limit` that must also be one of `words`.
template <std::size_t N>
std::expected<std::string, SetupWireError> word(const SetupWireParsedValue* value,
                                                const std::array<std::string_view, N>& words) {
  // A text failure passes through as it is; a valid text outside `words` becomes invalid.
  auto text = SetupWireCodec::text(value, maxWordBytes);
  if (text && !isOneOf(*text, words)) {
    return std::unexpected(invalid);
  }
  return text;
}

// An identifier of the form prefix + 32 lowercase hexadecimal digits, already validated as text.
std::expected<void, SetupWireError> prefixedIdentifier(std::string_view id,
                                                       std::string_view prefix) {
  // The part after the prefix must be the 32 digits; "library-" plus 32 digits is 40 bytes, the
  // text limit createdRecord applies before this check.
  if (!id.starts_with(prefix) || !SetupWireCodec::hex(id.substr(prefix.size()), identifierDigits)) {
    return std::unexpected(invalid);
  }
  return {};
}

std::expected<SetupPreviewRecord, SetupWireError> previewRecord(const SetupWireParsedValue* value) {
  // check.result() returns the record only when no checked step failed.
  SetupWireCheck check;
  const SetupWireFields fields = check(SetupWireCodec::object(value, previewKeys));
  SetupPreviewRecord record;
  // A preview names the request that produced it, so 0 is not allowed here, unlike a reply's
  // request.
  record.request =
      check(SetupWireCodec::integer(fields["request"], {1, SetupWireLimits::maxRequests}));
  record.destination = check(SetupWireCodec::text(fields["destination"], maxPathBytes));
  record.volumeUUID = check(SetupWireCodec::text(fields["volume_uuid"], maxVolumeBytes));
  return check.result(std::move(record));
}

std::expected<SetupCreatedRecord, SetupWireError> createdRecord(const SetupWireParsedValue* value) {
  SetupWireCheck check;
  const SetupWireFields fields = check(SetupWireCodec::object(value, createdKeys));
  SetupCreatedRecord record;
  record.created = check(SetupWireCodec::boolean(fields["created"]));
  record.canonicalPath = check(SetupWireCodec::text(fields["canonical_path"], maxPathBytes));
  // The limit is the prefix length plus 32; the exact form is enforced by prefixedIdentifier
  // below.
  record.libraryID =
      check(SetupWireCodec::text(fields["library_id"], libraryPrefix.size() + identifierDigits));
  record.incarnationID = check(
      SetupWireCodec::text(fields["incarnation_id"], incarnationPrefix.size() + identifierDigits));
  check(prefixedIdentifier(record.libraryID, libraryPrefix));
  check(prefixedIdentifier(record.incarnationID, incarnationPrefix));
  record.volumeUUID = check(SetupWireCodec::text(fields["volume_uuid"], maxVolumeBytes));
  // The defaults digest is 64 hexadecimal digits.
  record.defaultsSHA256 = check(SetupWireCodec::hex(fields["defaults_sha256"], digestDigits));
  return check.result(std::move(record));
}

// Rebuilds, from the typed record, an object with the same three keys the decoder accepted.
V image(const SetupPreviewRecord& record) {
  return V::object({
      {"request", V::integer(record.request)},
      {"destination", V::string(record.destination)},
      {"volume_uuid", V::string(record.volumeUUID)},
  });
}

V image(const SetupCreatedRecord& record) {
  return V::object({
      {"created", V::boolean(record.created)},
      {"canonical_path", V::string(record.canonicalPath)},
      {"library_id", V::string(record.libraryID)},
      {"incarnation_id", V::string(record.incarnationID)},
      {"volume_uuid", V::string(record.volumeUUID)},
      {"defaults_sha256", V::string(record.defaultsSHA256)},
  });
}

// An empty record is rebuilt as JSON null.
template <class T> V imageOrNull(const std::optional<T>& record) {
  return record ? image(*record) : V::null();
}

std::expected<SetupWireRebuilt<SetupReply>, SetupWireError>
buildReply(const SetupWireFields& fields) {
  SetupWireCheck check;
  SetupReply reply;
  // Version must be exactly 1. Request may be 0, which is the opening reply initialBinding
  // accepts.
  reply.version = check(SetupWireCodec::integer(fields["version"], {1, 1}));
  reply.session = check(SetupWireCodec::hex(fields["session"], sessionDigits));
  reply.request =
      check(SetupWireCodec::integer(fields["request"], {0, SetupWireLimits::maxRequests}));
  reply.state = check(word(fields["state"], states));
  // Error, preview and result are optional; below, each empty one is rebuilt as null.
  reply.error = check(SetupWireCodec::optional(
      fields["error"], [](const SetupWireParsedValue* value) { return word(value, errors); }));
  reply.preview = check(SetupWireCodec::optional(fields["preview"], previewRecord));
  reply.result = check(SetupWireCodec::optional(fields["result"], createdRecord));

  // Built only from the validated typed values, in the same seven keys as replyKeys.
  SetupWireObject rebuilt{
      {"version", V::integer(reply.version)},
      {"session", V::string(reply.session)},
      {"request", V::integer(reply.request)},
      {"state", V::string(reply.state)},
      {"error", reply.error ? V::string(*reply.error) : V::null()},
      {"preview", imageOrNull(reply.preview)},
      {"result", imageOrNull(reply.result)},
  };
  return check.result(SetupWireRebuilt<SetupReply>{std::move(rebuilt), std::move(reply)});
}

} // namespace

namespace SetupWireCodec {

// A request's number lies in 1 to maxRequests, never 0.
std::expected<std::string, SetupWireError> encode(const SetupRequest& request) {
  if (request.version != 1 || request.request < 1 ||
      request.request > SetupWireLimits::maxRequests) {
    return std::unexpected(invalid);
  }
  // The session must be 32 hexadecimal digits; the checked text is what gets written.
  auto session = hex(request.session, sessionDigits);
  if (!session) {
    return std::unexpected(invalid);
  }
  // The four keys every request carries; each operation then adds its own.
  SetupWireObject map{
      {"version", V::integer(1)},
      {"session", V::string(std::move(*session))},
      {"request", V::integer(request.request)},
      {"operation", V::string(request.operation)},
  };
  const std::string_view operation = request.operation;
  if (operation == "choose") {
    // choose needs parent (up to 4096 bytes) and name (up to 255) and no preview.
    if (request.preview || !request.parent || !request.name) {
      return std::unexpected(invalid);
    }
    auto parent = text(*request.parent, maxParentBytes);
    auto name = text(*request.name, maxNameBytes);
    if (!parent || !name) {
      return std::unexpected(invalid);
    }
    map.emplace("parent", V::string(std::move(*parent)));
    map.emplace("name", V::string(std::move(*name)));
  } else if (operation == "confirm") {
    // confirm names an earlier request: for request 5, preview must be 1 to 4.
    if (request.parent || request.name || !request.preview || *request.preview <= 0 ||
        *request.preview >= request.request) {
      return std::unexpected(invalid);
    }
    map.emplace("preview", V::integer(*request.preview));
  } else if (operation == "acknowledge" || operation == "cancel") {
    // acknowledge and cancel carry no extra field; any other operation is refused.
    if (request.parent || request.name || request.preview) {
      return std::unexpected(invalid);
    }
  } else {
    return std::unexpected(invalid);
  }
  return frame(map);
}

std::expected<SetupReply, SetupWireError> decode(std::string_view line) {
  return read(line, replyKeys, buildReply);
}

} // namespace SetupWireCodec

std::expected<std::string, SetupWireError>
SetupProcessWire::initialBinding(const SetupReply& reply) {
  // Only the helper's opening reply binds: request 0, state "choosing", and no error, preview or
  // result. Its session identifier is returned to the caller.
  if (reply.request != 0 || reply.state != "choosing" || reply.error || reply.preview ||
      reply.result) {
    return std::unexpected(invalid);
  }
  return reply.session;
}

} // namespace tb
