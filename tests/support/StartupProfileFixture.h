#pragma once

// A valid startup profile document for tests: the built-in setup texts, plain texts for the
// other three tables, a tool path, reserved ports and a digest. Tests change one value of it to
// show a rule, or build a profile from it where they need one.

#include "shell/bundle/ReleaseStartupProfile.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tb {

struct StartupProfileFixture {
  static constexpr std::string_view toolPath = "/usr/bin:/bin";
  static constexpr std::string_view defaultsSHA256 =
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

  // The document with the given digest; every table holds "Text for <key>" except the setup
  // table, which holds the built-in texts.
  static nlohmann::json document(std::string_view digest = defaultsSHA256);
  // The document as the bytes of a profile file.
  static std::string text(const nlohmann::json& document);
  // The profile of a document that must be valid; stops the test program otherwise.
  static ReleaseStartupProfile
  profile(const nlohmann::json& document = StartupProfileFixture::document());
};

} // namespace tb
