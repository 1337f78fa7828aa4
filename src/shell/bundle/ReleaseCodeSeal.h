#pragma once

// The bundle's seal: a manifest of every file and folder under "Contents" (kind, mode, size and
// SHA-256 of each file, sorted by relative path) and an Ed25519 signature of the manifest, kept in
// "Contents/_CodeSignature". A bundle is accepted only when the signature verifies against the
// public key the program was built with and the bundle, as it is now, has exactly that manifest:
// a changed byte or mode, an added or a missing file or folder refuses it. The running program is
// checked through its own image, so the file at its path must be the very file that runs.

#include "shell/bundle/ReleaseSystem.h"

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace tb {

// The key a seal must verify against. Built from 64 hexadecimal digits; anything else gives an
// identity that verifies nothing, so a build without a key accepts no bundle.
class ReleaseCodeIdentity {
public:
  static ReleaseCodeIdentity fromHex(std::string_view publicKey);

  bool hasKey() const { return publicKey_.has_value(); }
  // Whether `signature` is this key's Ed25519 signature of `message`.
  bool verifies(std::string_view message, std::string_view signature) const;

private:
  std::optional<std::array<unsigned char, 32>> publicKey_;
};

namespace ReleaseCodeSeal {

inline constexpr std::string_view folder = "Contents/_CodeSignature";
inline constexpr std::string_view manifestName = "manifest";
inline constexpr std::string_view signatureName = "signature";
inline constexpr std::string_view header = "tallowbrook-seal-v1\n";
inline constexpr std::size_t signatureBytes = 64;
inline constexpr std::size_t maximumManifestBytes = 16 * 1024 * 1024;

// The program that runs from the bundle: its path relative to the bundle folder
// ("Contents/MacOS/<name>") and what to open to read its image.
struct RunningProgram {
  std::string relativePath;
  std::string image;
};

// The manifest of the bundle folder `app` as it is now, the seal folder left out. With a running
// program, that entry must be the same file as the running image, which is what gets hashed.
// No value when something under "Contents" is not a regular file or folder, is a link, has a name
// that is not control-free UTF-8, or changes while it is read, or when the hashing threads cannot
// be started.
std::optional<std::string> manifest(const std::string& app,
                                    const std::optional<RunningProgram>& running = std::nullopt);

// What a verified seal vouches for. The seal is proven through one descriptor of the bundle
// folder, while the data files are read later by path: these bind what is read to what was proven.
struct Sealed {
  // The status of the folder the manifest was taken through.
  struct stat folder;
  // The lowercase hexadecimal SHA-256 of each sealed file, by its path relative to the folder.
  std::map<std::string, std::string, std::less<>> digests;

  // Whether `bytes` are what the seal holds for the file at `relative`.
  bool holds(std::string_view relative, std::string_view bytes) const;
};

// Whether the sealed bundle `app` is intact: the seal folder holds exactly its two files, read
// under the same rules as every data file, the signature verifies with `identity`, and the
// bundle's manifest now equals the signed one byte for byte. No value when it is not.
std::optional<Sealed> verify(const std::string& app, const RunningProgram& running,
                             const ReleaseCodeIdentity& identity, const ReleaseSystem& system);

} // namespace ReleaseCodeSeal
} // namespace tb
