#pragma once

// Sealing a bundle, for the bundle tool and for tests: an Ed25519 key pair, and the seal written
// into "Contents/_CodeSignature" from the same manifest the shell checks at every start.

#include <expected>
#include <string>
#include <string_view>

namespace tb::BundleSealing {

struct KeyPair {
  // PKCS #8, PEM-encoded: keep it out of every repository.
  std::string privateKey;
  // 64 lowercase hexadecimal digits: the value of the TB_RELEASE_PUBLIC_KEY build setting.
  std::string publicKey;
};

std::expected<KeyPair, std::string> generateKeyPair();

// The 64-byte Ed25519 signature of `message`.
std::expected<std::string, std::string> sign(std::string_view message, std::string_view privateKey);

// The public key of a private key, as 64 hexadecimal digits.
std::expected<std::string, std::string> publicKeyOf(std::string_view privateKey);

// Seals the bundle folder `app` (replacing an earlier seal): writes the manifest of everything
// under "Contents" and its signature.
std::expected<void, std::string> seal(const std::string& app, std::string_view privateKey);

} // namespace tb::BundleSealing
