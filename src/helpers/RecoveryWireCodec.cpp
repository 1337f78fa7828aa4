#include "helpers/RecoveryWireCodec.h"

#include "helpers/SetupPath.h"

namespace tb::RecoveryWireCodec {
namespace {

// The field's limit; each of the three words is shorter.
constexpr std::size_t maxFailureBytes = 32;

// U+007F is refused by the text rule already; U+0080 to U+009F (the C1 controls) are written in
// UTF-8 as 0xC2 followed by 0x80 to 0x9F, and no other scalar produces that pair.
bool holdsC1Control(std::string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) == 0xC2 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

std::expected<std::string, SetupWireError>
checkPath(std::expected<std::string, SetupWireError> text) {
  if (!text || !text->starts_with('/') || holdsC1Control(*text)) {
    return std::unexpected(SetupWireError::invalid);
  }
  return text;
}

} // namespace

std::expected<std::string, SetupWireError> path(const SetupWireParsedValue* value) {
  return checkPath(SetupWireCodec::text(value, maxPathBytes));
}

std::expected<std::string, SetupWireError> path(std::string_view value) {
  return checkPath(SetupWireCodec::text(value, maxPathBytes));
}

bool isFolderPath(std::string_view value) {
  return path(value) && SetupPath::isAbsoluteLexical(value) && value != "/";
}

std::expected<RecoveryFailure, SetupWireError> failure(const SetupWireParsedValue* value) {
  auto word = SetupWireCodec::text(value, maxFailureBytes);
  if (!word)
    return std::unexpected(SetupWireError::invalid);
  for (RecoveryFailure kind :
       {RecoveryFailure::busy, RecoveryFailure::attention, RecoveryFailure::unproven}) {
    if (*word == recoveryFailureName(kind))
      return kind;
  }
  return std::unexpected(SetupWireError::invalid);
}

} // namespace tb::RecoveryWireCodec
