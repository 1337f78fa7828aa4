/*
 * Builds the startup profile fixture as JSON and turns it into profile-file bytes or a parsed
 * profile. The setup table is copied from the build's built-in texts, and the other three copy
 * tables get placeholder texts.
 */
#include "support/StartupProfileFixture.h"

#include "platform/MainThread.h"
#include "shell/start/ReleaseBuildConfiguration.h"

#include <span>

namespace tb {
namespace {

nlohmann::json plainTexts(std::span<const std::string_view> keys) {
  nlohmann::json table = nlohmann::json::object();
  // Each key gets a text of its own; for example, key "title" maps to "Text for title".
  for (std::string_view key : keys)
    table[std::string(key)] = "Text for " + std::string(key);
  return table;
}

} // namespace

nlohmann::json StartupProfileFixture::document(std::string_view digest) {
  nlohmann::json setup = nlohmann::json::object();
  for (const auto& [key, text] : ReleaseBuildConfiguration::setupCopy())
    setup[key] = text;
  return {
      {"format", ReleaseStartupProfile::format},
      {"defaults_sha256", digest},
      {"setup_copy", setup},
      {"recovery_copy", plainTexts(RecoveryCopy::keyList)},
      {"move_recovery_copy", plainTexts(MoveRecoveryCopy::keyList)},
      {"move_copy", plainTexts(LibraryMoveCopy::keyList)},
      {"tool_path", toolPath},
      {"reserved_ports", {5432, 8080}},
  };
}

std::string StartupProfileFixture::text(const nlohmann::json& document) {
  return document.dump(2) + "\n";
}

ReleaseStartupProfile StartupProfileFixture::profile(const nlohmann::json& document) {
  auto made = ReleaseStartupProfile::make(text(document));
  // A document the profile parser refuses stops the program rather than returning, so callers
  // never hold an invalid profile.
  if (!made)
    stopProgram("the startup profile fixture was refused");
  return std::move(*made);
}

} // namespace tb
