#pragma once

// The startup profile: the one configuration document inside the bundle besides the build
// configuration. It names the digest the criteria file must have, carries the four text tables of
// the native windows, the application server's tool search path and the ports the server must
// never listen on. A document that breaks any rule is refused whole; nothing is repaired,
// completed or defaulted.

#include "firstrun/RecoveryCopy.h"
#include "firstrun/SetupCopy.h"
#include "move/LibraryMoveCopy.h"
#include "move/MoveRecoveryCopy.h"
#include "shell/ReleaseStartupError.h"

#include <cstddef>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <variant>

namespace tb {

// Why the JSON reader refused the document: `syntax` for anything that is not strict JSON (a
// leading byte-order mark and a key written twice in one object included), `shape` for strict
// JSON whose top level is not an object or whose required value is missing, null or of another
// type (an integral number written with a fraction or an exponent is not an integer).
enum class ReleaseDocumentError { syntax, shape };

// What refused a profile: its own rules, the reader, or the text table that refused its texts
// (each table keeps its own error).
using ReleaseProfileFailure = std::variant<ReleaseStartupError, ReleaseDocumentError, SetupFailure,
                                           RecoveryFailure, SetupWireError>;

class ReleaseStartupProfile {
public:
  static constexpr std::size_t maximumBytes = 32768;
  static constexpr std::string_view format = "tallowbrook-startup-profile-v1";

  // Reads and checks the raw document; the only way to obtain a profile.
  static std::expected<ReleaseStartupProfile, ReleaseProfileFailure> make(std::string_view data);

  // The criteria file's SHA-256 digest: 64 lowercase hexadecimal digits.
  const std::string& defaultsSHA256() const { return defaultsSHA256_; }
  const SetupCopy& setupCopy() const { return setupCopy_; }
  const RecoveryCopy& recoveryCopy() const { return recoveryCopy_; }
  const MoveRecoveryCopy& moveRecoveryCopy() const { return moveRecoveryCopy_; }
  const LibraryMoveCopy& moveCopy() const { return moveCopy_; }
  // The application server's PATH: absolute lexical pieces joined by ":".
  const std::string& toolPath() const { return toolPath_; }
  // Ports from 1024 to 65535 on which the application server must never listen.
  const std::set<int>& reservedPorts() const { return reservedPorts_; }

private:
  ReleaseStartupProfile(std::string defaultsSHA256, SetupCopy setupCopy, RecoveryCopy recoveryCopy,
                        MoveRecoveryCopy moveRecoveryCopy, LibraryMoveCopy moveCopy,
                        std::string toolPath, std::set<int> reservedPorts)
      : defaultsSHA256_(std::move(defaultsSHA256)), setupCopy_(std::move(setupCopy)),
        recoveryCopy_(std::move(recoveryCopy)), moveRecoveryCopy_(std::move(moveRecoveryCopy)),
        moveCopy_(std::move(moveCopy)), toolPath_(std::move(toolPath)),
        reservedPorts_(std::move(reservedPorts)) {}

  std::string defaultsSHA256_;
  SetupCopy setupCopy_;
  RecoveryCopy recoveryCopy_;
  MoveRecoveryCopy moveRecoveryCopy_;
  LibraryMoveCopy moveCopy_;
  std::string toolPath_;
  std::set<int> reservedPorts_;
};

} // namespace tb
