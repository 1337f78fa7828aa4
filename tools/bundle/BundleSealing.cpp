/*
 * Generates Ed25519 keys, signs, and seals bundles through OpenSSL's EVP interface. Private keys
 * travel as PEM text and are parsed again by each call that needs one. Public keys leave as hex of
 * their raw bytes. Sealing removes any earlier seal, takes and signs the bundle's manifest, and
 * only then makes the seal folder and writes its two files as new files.
 */
#include "bundle/BundleSealing.h"

#include "shell/bundle/ReleaseCodeSeal.h"
#include "shell/bundle/ReleaseFiles.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tb::BundleSealing {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Refuses text that is not PEM or a key of another type, such as RSA, so signing only ever runs
// with Ed25519.
std::expected<Key, std::string> readPrivateKey(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> input(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  Key key(input ? PEM_read_bio_PrivateKey(input.get(), nullptr, nullptr, nullptr) : nullptr,
          &EVP_PKEY_free);
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return std::unexpected("not an Ed25519 private key in PEM form");
  }
  return key;
}

std::expected<std::string, std::string> rawPublicKey(EVP_PKEY* key) {
  // An Ed25519 public key is 32 bytes; any other reported length fails, so the hex form is always
  // 64 digits.
  std::array<unsigned char, 32> raw{};
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1 || length != raw.size()) {
    return std::unexpected("cannot read the public key");
  }
  return ReleaseFiles::hex(raw);
}

std::expected<void, std::string> writeFile(const std::string& path, std::string_view bytes) {
  // O_EXCL refuses an existing file and O_NOFOLLOW refuses a link at the path, so each seal file
  // is newly created here.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    return std::unexpected("cannot create " + path + ": " + std::strerror(errno));
  }
  std::size_t written = 0;
  // Loops because write may take fewer bytes than asked; an interrupted call is retried, and zero
  // or an error closes the descriptor and fails.
  while (written < bytes.size()) {
    const ssize_t count = write(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      close(fd);
      return std::unexpected("cannot write " + path);
    }
    written += static_cast<std::size_t>(count);
  }
  // The mode is the seal's, whatever the umask.
  if (fchmod(fd, 0644) != 0 || close(fd) != 0) {
    return std::unexpected("cannot finish " + path);
  }
  return {};
}

// Removes an earlier seal: the folder may hold its two files and nothing else.
std::expected<void, std::string> removeSeal(const std::string& folder) {
  // Each seal file is unlinked if present; ENOENT counts as success, so a bundle never sealed
  // passes.
  for (std::string_view name : {ReleaseCodeSeal::manifestName, ReleaseCodeSeal::signatureName}) {
    const std::string path = folder + "/" + std::string(name);
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected("cannot remove " + path + ": " + std::strerror(errno));
    }
  }
  // rmdir fails on a folder holding anything else, so stray files stop the sealing instead of
  // being deleted.
  if (rmdir(folder.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected("cannot remove " + folder + ": " + std::strerror(errno));
  }
  return {};
}

} // namespace

std::expected<KeyPair, std::string> generateKeyPair() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
  if (!key) {
    return std::unexpected("cannot generate an Ed25519 key");
  }
  // The key is written as unencrypted PKCS #8 PEM into a memory BIO.
  std::unique_ptr<BIO, decltype(&BIO_free)> output(BIO_new(BIO_s_mem()), &BIO_free);
  if (!output || PEM_write_bio_PrivateKey(output.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                          nullptr) != 1) {
    return std::unexpected("cannot encode the private key");
  }
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's buffer; the string built on return copies it while the
  // BIO is still alive.
  const long length = BIO_get_mem_data(output.get(), &data);
  auto publicKey = rawPublicKey(key.get());
  if (!publicKey) {
    return std::unexpected(publicKey.error());
  }
  return KeyPair{std::string(data, static_cast<std::size_t>(length)), *publicKey};
}

std::expected<std::string, std::string> publicKeyOf(std::string_view privateKey) {
  auto key = readPrivateKey(privateKey);
  if (!key) {
    return std::unexpected(key.error());
  }
  return rawPublicKey(key->get());
}

std::expected<std::string, std::string> sign(std::string_view message,
                                             std::string_view privateKey) {
  auto key = readPrivateKey(privateKey);
  if (!key) {
    return std::unexpected(key.error());
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  // The buffer starts at the seal's signature size; a different reported length fails, so callers
  // get exactly that many bytes.
  std::string signature(ReleaseCodeSeal::signatureBytes, '\0');
  std::size_t length = signature.size();
  // Ed25519 takes no separate digest, so the digest argument is null and the whole message is
  // signed in one EVP_DigestSign call.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      length != signature.size()) {
    return std::unexpected("cannot sign");
  }
  return signature;
}

std::expected<void, std::string> seal(const std::string& app, std::string_view privateKey) {
  const std::string folder = app + "/" + std::string(ReleaseCodeSeal::folder);
  if (auto removed = removeSeal(folder); !removed) {
    return removed;
  }
  const auto manifest = ReleaseCodeSeal::manifest(app);
  if (!manifest) {
    return std::unexpected(
        "cannot take the manifest of " + app +
        ": everything under Contents must be a regular file or folder (no links), named in "
        "control-free UTF-8, and readable");
  }
  // The byte length of the manifest is capped, so a bundle with too many files fails before any
  // key is read.
  if (manifest->size() > ReleaseCodeSeal::maximumManifestBytes) {
    return std::unexpected("the bundle has too many files for a seal");
  }
  auto signature = sign(*manifest, privateKey);
  if (!signature) {
    return std::unexpected(signature.error());
  }
  // chmod after mkdir sets 0755 whatever the umask; mkdir fails if the folder still exists.
  if (mkdir(folder.c_str(), 0755) != 0 || chmod(folder.c_str(), 0755) != 0) {
    return std::unexpected("cannot create " + folder + ": " + std::strerror(errno));
  }
  if (auto written =
          writeFile(folder + "/" + std::string(ReleaseCodeSeal::manifestName), *manifest);
      !written) {
    return written;
  }
  // The manifest is written before the signature; a failed signature write leaves the folder
  // holding only the manifest.
  return writeFile(folder + "/" + std::string(ReleaseCodeSeal::signatureName), *signature);
}

} // namespace tb::BundleSealing
