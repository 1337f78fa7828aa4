/*
 * Checks and frames the lines exchanged with the library move helper. encode checks a request
 * against the rules of its action and frames it. decode reads one reply line through the shared
 * codec, with buildReply checking each event's fields and filling an image of every reply key.
 * consume splits incoming chunks into newline-ended lines, decodes each one, and tracks the frame
 * size, the reply count and whether a terminal event has come. Any failure spends the reader for
 * good, and finish succeeds only after a terminal reply with no partial line left.
 */
#include "move/LibraryMoveWire.h"

#include "helpers/RecoveryWireCodec.h"
#include "platform/TextRules.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace tb {
namespace {

using V = SetupWireValue;

constexpr SetupWireError invalid = SetupWireError::invalid;

constexpr std::size_t identifierDigits = 32;
// The library name may use at most 240 bytes of UTF-8.
constexpr std::size_t maxNameBytes = 240;
// The event word may use at most 32 bytes.
constexpr std::size_t maxWordBytes = 32;

// These keys are passed to the reader, and buildReply seeds each one to null in the image before
// the event fills its own.
constexpr std::array<std::string_view, 12> replyKeys{"version", "event",       "request", "plan",
                                                     "source",  "destination", "bytes",   "files",
                                                     "resume",  "can_copy",    "percent", "error"};

// Byte and file counts may be zero but never negative.
constexpr SetupWireIntegerRange countRange{0, std::numeric_limits<std::int64_t>::max()};

std::expected<std::string, SetupWireError> identifier(const SetupWireParsedValue* value) {
  return SetupWireCodec::hex(value, identifierDigits);
}

// The library folder's own name: one visible path component that is not hidden, has no blank
// ends, is never taken for an application bundle, and holds no control character.
bool isLibraryName(std::string_view name) {
  // Non-empty, at most 240 bytes of valid UTF-8, no U+0000 to U+001F and no U+007F.
  if (!SetupWireCodec::text(name, maxNameBytes) || TextRules::containsC1Control(name))
    return false;
  // A leading dot would hide the folder; "/", ":" and "\\" would make the name more than one path
  // component.
  if (name.front() == '.' || name.find_first_of("/:\\") != std::string_view::npos)
    return false;
  const std::optional<std::u32string> scalars = TextRules::scalars(name);
  if (!scalars || TextRules::isWhiteSpaceOrNewline(scalars->front()) ||
      TextRules::isWhiteSpaceOrNewline(scalars->back()))
    return false;
  // Only the ASCII letters lower-case to "a" and "p", so the last four bytes decide.
  if (name.size() >= 4) {
    // For "Music.APP" the last four bytes lower-case to ".app", so the name is refused;
    // "Music.apps" ends in "apps" and passes.
    std::string ending(name.substr(name.size() - 4));
    for (char& c : ending) {
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    }
    if (ending == ".app")
      return false;
  }
  return true;
}

// A path of a preview: the wire's path rule, a clean absolute path, and not the root.
std::expected<std::string, SetupWireError> previewPath(const SetupWireParsedValue* value) {
  auto path = RecoveryWireCodec::path(value);
  // A path that passed the codec but is not a folder path fails; a codec failure passes through as
  // it is.
  if (path && !RecoveryWireCodec::isFolderPath(*path))
    return std::unexpected(invalid);
  return path;
}

std::expected<SetupWireRebuilt<LibraryMoveReply>, SetupWireError>
buildReply(const SetupWireFields& fields) {
  SetupWireCheck check;
  // Each check(...) result feeds the outcome that check.result reports at the end; only version 1
  // is accepted.
  const std::int64_t version = check(SetupWireCodec::integer(fields["version"], {1, 1}));
  LibraryMoveReply reply(check(SetupWireCodec::text(fields["event"], maxWordBytes)));
  reply.request = check(SetupWireCodec::optional(fields["request"], identifier));
  reply.plan = check(SetupWireCodec::optional(fields["plan"], identifier));

  SetupWireObject image;
  for (std::string_view key : replyKeys)
    image.emplace(key, V::null());
  image["version"] = V::integer(version);
  image["event"] = V::string(reply.event);
  image["request"] = V::stringOrNull(reply.request);
  image["plan"] = V::stringOrNull(reply.plan);

  const std::string_view event = reply.event;
  // Every event except "ready" and "attention" must name both its request and its plan.
  const bool identified = reply.request && reply.plan;
  if (event == "ready") {
    // "ready" comes before any request, so it may carry neither identifier.
    check.require(!reply.request && !reply.plan);
  } else if (event == "preview") {
    check.require(identified);
    std::string source = check(previewPath(fields["source"]));
    std::string destination = check(previewPath(fields["destination"]));
    // A preview whose source and destination are the same path is refused.
    check.require(source != destination);
    const std::int64_t bytes = check(SetupWireCodec::integer(fields["bytes"], countRange));
    const std::int64_t files = check(SetupWireCodec::integer(fields["files"], countRange));
    const bool resume = check(SetupWireCodec::boolean(fields["resume"]));
    const bool canCopy = check(SetupWireCodec::boolean(fields["can_copy"]));
    // A preview must allow at least copying or resuming.
    check.require(resume || canCopy);
    image["source"] = V::string(source);
    image["destination"] = V::string(destination);
    image["bytes"] = V::integer(bytes);
    image["files"] = V::integer(files);
    image["resume"] = V::boolean(resume);
    image["can_copy"] = V::boolean(canCopy);
    reply.preview = LibraryMovePreview(reply.plan.value_or(std::string()), std::move(source),
                                       std::move(destination), bytes, files, resume, canCopy);
  } else if (event == "copying") {
    check.require(identified);
    // Percent is bounded to 0 through 100 here, so the view can pass it straight to the bar.
    reply.percent = check(SetupWireCodec::integer(fields["percent"], {0, 100}));
    image["percent"] = V::integer(*reply.percent);
  } else if (event == "verifying" || event == "opening" || event == "completed" ||
             event == "cancelled") {
    check.require(identified);
  } else if (event == "attention") {
    // "attention" needs no identifiers; its failure is written back to the image by name.
    reply.error = check(RecoveryWireCodec::failure(fields["error"]));
    image["error"] = V::string(std::string(recoveryFailureName(*reply.error)));
  } else {
    // Any other event word fails the reply.
    check.require(false);
  }
  return check.result(SetupWireRebuilt<LibraryMoveReply>{std::move(image), std::move(reply)});
}

bool isTerminal(std::string_view event) {
  // After one of these events, consume accepts no further bytes.
  return event == "completed" || event == "cancelled" || event == "attention";
}

} // namespace

std::expected<std::string, SetupWireError>
LibraryMoveWire::encode(const LibraryMoveRequest& request) {
  // Every request, whatever its action, needs a 32-digit lowercase hexadecimal identifier.
  if (!SetupWireCodec::hex(request.id, identifierDigits))
    return std::unexpected(invalid);
  const std::string_view action = request.action;
  if (action == "choose") {
    // The folder that receives the library is never the root, so the destination is always the
    // parent, "/" and the name.
    if (!request.parent || !request.name || request.plan ||
        !RecoveryWireCodec::isFolderPath(*request.parent) || !isLibraryName(*request.name))
      return std::unexpected(invalid);
  } else if (action == "copy" || action == "cancel" || action == "discard") {
    // A decision names only the plan of the preview it answers, never a parent or a name.
    if (request.parent || request.name || !request.plan ||
        !SetupWireCodec::hex(*request.plan, identifierDigits))
      return std::unexpected(invalid);
  } else {
    return std::unexpected(invalid);
  }
  // All six keys are written for every action, with absent fields as null.
  return SetupWireCodec::frame({
      {"version", V::integer(1)},
      {"request", V::string(request.id)},
      {"action", V::string(request.action)},
      {"parent", V::stringOrNull(request.parent)},
      {"name", V::stringOrNull(request.name)},
      {"plan", V::stringOrNull(request.plan)},
  });
}

std::expected<std::string, SetupWireError>
LibraryMoveWire::initialBinding(const LibraryMoveReply& reply) {
  // The binding is given only in answer to the helper's "ready" line.
  if (reply.event != "ready")
    return std::unexpected(invalid);
  return std::string(binding);
}

std::expected<LibraryMoveReply, SetupWireError> LibraryMoveWire::decode(std::string_view line) {
  return SetupWireCodec::read(line, replyKeys, buildReply);
}

std::expected<std::vector<LibraryMoveReply>, SetupWireError>
LibraryMoveWire::consume(std::string_view chunk) {
  // A spent reader, an empty chunk or an oversized chunk spends the reader.
  if (spent_ || chunk.empty() || chunk.size() > SetupWireLimits::maxReadBytes)
    return spend();
  std::vector<LibraryMoveReply> replies;
  while (!chunk.empty()) {
    // Each byte is refused after a terminal reply, once the run's replies are used up, and when
    // the line already fills a frame; so a byte after "completed" fails even in the same chunk.
    if (terminal_ || received_ >= maxReplies)
      return spend();
    const std::size_t end = chunk.find('\n');
    // Each pass takes bytes up to and including the next newline, or the whole rest when there is
    // none.
    const std::size_t taken = end == std::string_view::npos ? chunk.size() : end + 1;
    // The size is checked before appending, so a line that grows across chunks is refused as soon
    // as it would exceed a frame.
    if (buffer_.size() + taken > maxFrameBytes)
      return spend();
    buffer_.append(chunk.substr(0, taken));
    chunk.remove_prefix(taken);
    // Without a newline, the partial line waits in buffer_ for the next chunk.
    if (end == std::string_view::npos)
      break;
    auto reply = decode(buffer_);
    if (!reply)
      return spend();
    buffer_.clear();
    ++received_;
    // A terminal event makes the next pass of the loop, or the next chunk, spend the reader.
    terminal_ = isTerminal(reply->event);
    replies.push_back(std::move(*reply));
  }
  return replies;
}

std::expected<void, SetupWireError> LibraryMoveWire::finish() {
  // Finish spends the reader even when it succeeds, so any later consume fails.
  const bool complete = !spent_ && buffer_.empty() && terminal_;
  spend();
  if (!complete)
    return std::unexpected(invalid);
  return {};
}

std::unexpected<SetupWireError> LibraryMoveWire::spend() {
  spent_ = true;
  buffer_.clear();
  return std::unexpected(invalid);
}

} // namespace tb
