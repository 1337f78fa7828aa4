#pragma once

// A small sealed application bundle in a temporary folder, with the account home and the per-user
// temporary directory of a pretend account beside it, for the start-up checks:
//
//   <root>/Tallowbrook.app/Contents/MacOS/{tallowbrook, server-watch, python3.14}
//   <root>/Tallowbrook.app/Contents/Resources/Runtime/lib/runtime.py
//   <root>/Tallowbrook.app/Contents/Resources/Tallowbrook/{startup-profile.json,
//       criteria.example.yaml, library_startup_helper.py}
//   <root>/account (0755)  <root>/run (0700)
//
// Each bundle is sealed with a key pair of its own. `system()` injects the bundle's program as the
// running program and the pretend account's folders; the process's own ids stay the real ones.
// Everything is removed with the object.

#include "shell/bundle/ReleaseCodeSeal.h"
#include "shell/bundle/ReleaseSystem.h"
#include "support/TemporaryFolder.h"

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tb {

class SealedBundle {
public:
  static constexpr std::string_view criteria = "minimum_rating: 3\nformats: [flac, mp3]\n";

  // `profile` is the startup profile document; by default the valid fixture document carrying
  // the digest of `criteria`.
  static std::expected<SealedBundle, std::string> create();
  // One default bundle for the whole test program, made on first use: sealing takes a key pair
  // and a walk of the bundle. Stops the test program with the reason when it cannot be made.
  static const SealedBundle& shared();
  static std::expected<SealedBundle, std::string> create(const nlohmann::json& profile);

  std::string root() const { return root_.path().string(); }
  std::string app() const { return root() + "/Tallowbrook.app"; }
  std::string program() const { return app() + "/Contents/MacOS/tallowbrook"; }
  std::string resources() const { return app() + "/Contents/Resources/Tallowbrook"; }
  std::string profile() const { return resources() + "/startup-profile.json"; }
  std::string criteriaFile() const { return resources() + "/criteria.example.yaml"; }
  std::string accountHome() const { return root() + "/account"; }
  std::string userTemporary() const { return root() + "/run"; }
  // Where the data directories are created.
  std::string product() const { return accountHome() + "/.local/share/Tallowbrook"; }

  // The key the bundle was sealed with, and the private key for sealing it again.
  ReleaseCodeIdentity identity() const { return ReleaseCodeIdentity::fromHex(publicKey_); }
  const std::string& publicKey() const { return publicKey_; }
  // Seals the bundle again as it is now.
  std::expected<void, std::string> reseal() const;

  ReleaseSystem system() const;

private:
  SealedBundle() : root_("tallowbrook-sealed") {}

  TemporaryFolder root_;
  std::string privateKey_;
  std::string publicKey_;
};

// Writes `contents` to `path`, replacing what is there.
bool writeFile(const std::string& path, std::string_view contents);
// What the file holds; empty when it cannot be read.
std::string readFile(const std::string& path);

} // namespace tb
