// Key pairs and seals for application bundles.
//
//   tallowbrook-seal keygen PRIVATE_KEY_FILE PUBLIC_KEY_FILE
//       A new Ed25519 key pair: the private key in PEM (mode 0600, never committed), the public
//       key as 64 hexadecimal digits, the value of the TB_RELEASE_PUBLIC_KEY build setting.
//   tallowbrook-seal public-key PRIVATE_KEY_FILE
//       Prints the public key of a private key.
//   tallowbrook-seal seal APP PRIVATE_KEY_FILE
//       Writes APP/Contents/_CodeSignature: the manifest of everything under Contents and its
//       signature. Run it last: any later change to the bundle breaks the seal.
//   tallowbrook-seal verify APP PUBLIC_KEY [PROGRAM]
//       Checks a bundle as the shell will: the seal against PUBLIC_KEY (hexadecimal digits, or a
//       file holding them) with Contents/MacOS/PROGRAM (default "tallowbrook") as the running
//       program, the startup profile and the criteria digest, and the profile's setup texts
//       against this build's built-in texts. Says what is wrong.

#include "bundle/BundleSealing.h"
#include "shell/bundle/ReleaseCodeSeal.h"
#include "shell/bundle/ReleaseFiles.h"
#include "shell/bundle/ReleasePayload.h"
#include "shell/bundle/ReleaseStartupProfile.h"
#include "shell/start/ReleaseBuildConfiguration.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace tb;

// Every failed command writes its message to standard error with the tool's name in front and
// exits with 1; usage errors get 2 from main.
int fail(const std::string& message) {
  std::cerr << "tallowbrook-seal: " << message << "\n";
  return 1;
}

// Reads the whole file as bytes; nullopt only when it cannot be opened, while an empty file gives
// an empty string.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream input(path, std::ios::binary);
  if (!input) {
    return std::nullopt;
  }
  std::ostringstream contents;
  contents << input.rdbuf();
  return contents.str();
}

// Creates the file only if nothing, not even a link, is at the path, and fchmod sets the exact
// mode whatever the umask. True needs one write of all the bytes, the mode change and the close to
// succeed.
bool writeNew(const std::string& path, const std::string& bytes, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    return false;
  }
  const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return fchmod(fd, mode) == 0 && close(fd) == 0 && written;
}

int keygen(const std::string& privatePath, const std::string& publicPath) {
  auto pair = BundleSealing::generateKeyPair();
  if (!pair) {
    return fail(pair.error());
  }
  // The private key is written first, with mode 0600; if the public key file then cannot be made,
  // the private key file stays behind.
  if (!writeNew(privatePath, pair->privateKey, 0600)) {
    return fail("cannot create " + privatePath +
                " (it must not exist yet): " + std::strerror(errno));
  }
  // The public key file holds the hex digits and a line feed, and verify reads such a file only up
  // to that line feed.
  if (!writeNew(publicPath, pair->publicKey + "\n", 0644)) {
    return fail("cannot create " + publicPath +
                " (it must not exist yet): " + std::strerror(errno));
  }
  std::cout << pair->publicKey << "\n";
  return 0;
}

int publicKey(const std::string& privatePath) {
  // The PEM text goes on as read; publicKeyOf refuses it if it is not an Ed25519 private key.
  const auto key = readFile(privatePath);
  if (!key) {
    return fail("cannot read " + privatePath);
  }
  auto publicKey = BundleSealing::publicKeyOf(*key);
  if (!publicKey) {
    return fail(publicKey.error());
  }
  std::cout << *publicKey << "\n";
  return 0;
}

int seal(const std::string& app, const std::string& privatePath) {
  const auto key = readFile(privatePath);
  if (!key) {
    return fail("cannot read " + privatePath);
  }
  // Every check on the key and the bundle happens in BundleSealing::seal; this command only reads
  // the key file.
  if (auto sealed = BundleSealing::seal(app, *key); !sealed) {
    return fail(sealed.error());
  }
  return 0;
}

// The first line where two manifests differ, for a person to act on.
std::string firstDifference(const std::string& expected, const std::string& actual) {
  // Compares line by line. For example, sealed "a\nb" against now "a\nc" gives sealed "b", now
  // "c", and the manifest that ends first shows <end> on its side.
  std::istringstream left(expected);
  std::istringstream right(actual);
  std::string a;
  std::string b;
  for (;;) {
    const bool moreLeft = static_cast<bool>(std::getline(left, a));
    const bool moreRight = static_cast<bool>(std::getline(right, b));
    // Both ran out together, so no line differs.
    if (!moreLeft && !moreRight) {
      return "none";
    }
    if (!moreLeft || !moreRight || a != b) {
      return "sealed \"" + (moreLeft ? a : std::string("<end>")) + "\", now \"" +
             (moreRight ? b : std::string("<end>")) + "\"";
    }
  }
}

int verify(const std::string& given, const std::string& publicKey, const std::string& program) {
  // The suffix test applies to the path ReleaseFiles::physical returns, not to the one given.
  const auto app = ReleaseFiles::physical(given);
  if (!app || !app->ends_with(".app")) {
    return fail(given + " is not a bundle folder ending in .app with a sound canonical path");
  }
  std::string keyText = publicKey;
  // An argument of exactly 64 characters is taken as the key itself; any other length is a file
  // name whose first line is the key, so a key file ending in a line feed works.
  if (publicKey.size() != 64) {
    const auto file = readFile(publicKey);
    if (!file) {
      return fail("cannot read the public key " + publicKey);
    }
    keyText = file->substr(0, file->find_first_of("\r\n"));
  }
  const ReleaseCodeIdentity identity = ReleaseCodeIdentity::fromHex(keyText);
  // Text that is not a valid key, including an empty first line in a key file, is refused here.
  if (!identity.hasKey()) {
    return fail("the public key is not 64 hexadecimal digits");
  }
  const std::string relative = "Contents/MacOS/" + program;
  const ReleaseSystem system = ReleaseSystem::current();
  // The full check runs first. Only when it fails are the causes tested one by one: no readable
  // seal, then a signature that does not verify, then an unreadable bundle, then the first changed
  // manifest line.
  if (!ReleaseCodeSeal::verify(*app, {relative, *app + "/" + relative}, identity, system)) {
    const std::string folder = *app + "/" + std::string(ReleaseCodeSeal::folder) + "/";
    const auto sealed = readFile(folder + std::string(ReleaseCodeSeal::manifestName));
    const auto signature = readFile(folder + std::string(ReleaseCodeSeal::signatureName));
    if (!sealed || !signature) {
      return fail("the bundle has no readable seal");
    }
    if (!identity.verifies(*sealed, *signature)) {
      return fail("the seal's signature does not verify with this public key");
    }
    // The manifest is taken again with the same running program the check used, so it can be
    // compared line by line with the sealed one.
    const auto now = ReleaseCodeSeal::manifest(
        *app, ReleaseCodeSeal::RunningProgram{relative, *app + "/" + relative});
    if (!now) {
      return fail("the bundle cannot be read as sealed (a link, a special file, an odd name, or " +
                  relative + " missing)");
    }
    return fail("the bundle differs from its seal: " + firstDifference(*sealed, *now));
  }
  // Past the seal, the profile and the criteria are read with size limits through the same system
  // the seal check used.
  const std::string resources = *app + std::string(ReleasePayload::resources);
  const auto profileBytes = ReleaseFiles::read(resources + std::string(ReleasePayload::profileName),
                                               ReleasePayload::maximumProfileBytes, system);
  const auto criteria = ReleaseFiles::read(resources + std::string(ReleasePayload::criteriaName),
                                           ReleasePayload::maximumCriteriaBytes, system);
  if (!profileBytes || !criteria) {
    return fail("the startup profile or the criteria file is missing, a link, empty or too long");
  }
  const auto profile = ReleaseStartupProfile::make(*profileBytes);
  if (!profile) {
    return fail("the startup profile is refused");
  }
  // The criteria file's SHA-256 must equal the digest the profile names; the message shows the
  // actual digest to put into the profile.
  if (ReleaseFiles::sha256(*criteria) != profile->defaultsSHA256()) {
    return fail("the profile's defaults_sha256 is not the criteria file's digest " +
                ReleaseFiles::sha256(*criteria));
  }
  // The setup texts must match this build's built-in texts exactly, so a bundle made for another
  // build's texts is reported here.
  if (profile->setupCopy().values() != ReleaseBuildConfiguration::setupCopy()) {
    return fail("the profile's setup texts differ from this build's built-in texts");
  }
  std::cout << "sealed and accepted: " << *app << "\n";
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  // These are the arguments after the program name. Each command must match both its word and its
  // exact argument count; anything else prints usage and exits with 2.
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() == 3 && arguments[0] == "keygen") {
    return keygen(arguments[1], arguments[2]);
  }
  if (arguments.size() == 2 && arguments[0] == "public-key") {
    return publicKey(arguments[1]);
  }
  if (arguments.size() == 3 && arguments[0] == "seal") {
    return seal(arguments[1], arguments[2]);
  }
  if ((arguments.size() == 3 || arguments.size() == 4) && arguments[0] == "verify") {
    // PROGRAM defaults to tallowbrook, the file under Contents/MacOS taken as the running program.
    return verify(arguments[1], arguments[2], arguments.size() == 4 ? arguments[3] : "tallowbrook");
  }
  std::cerr << "usage: tallowbrook-seal keygen PRIVATE_KEY_FILE PUBLIC_KEY_FILE\n"
               "       tallowbrook-seal public-key PRIVATE_KEY_FILE\n"
               "       tallowbrook-seal seal APP PRIVATE_KEY_FILE\n"
               "       tallowbrook-seal verify APP PUBLIC_KEY [PROGRAM]\n";
  return 2;
}
