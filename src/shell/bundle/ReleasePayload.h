#pragma once

// The verified application bundle: the canonical path of the bundle folder and the startup profile
// read from it. The check trusts nothing it has not opened itself: it finds the bundle through the
// running program, proves the bundle's seal, accepts only canonical paths without links below the
// bundle, reads both data files twice under identity checks, holds what it read to what the seal
// proved (the same folder, the sealed bytes of both files), and binds the two files together
// through the criteria file's digest. What is started from the bundle later is opened by path
// again, so the seal protects a bundle at rest, one the running account cannot change or replace:
// every folder from / down to the bundle, and everything in it, must belong to another account
// and not be writable by the running account (as under /opt, installed by root). A folder the
// account cannot write is not enough inside one it can: renaming a folder needs write access only
// to the folder it is in, so the checked bundle could be moved away and another put in its place.

#include "platform/Url.h"
#include "shell/bundle/ReleaseCodeSeal.h"
#include "shell/bundle/ReleaseStartupProfile.h"
#include "shell/bundle/ReleaseSystem.h"

#include <expected>
#include <string>
#include <variant>

namespace tb {

enum class ReleasePayloadError { invalid };

// What refused the bundle: its own rules, or what refused its startup profile, unchanged.
using ReleasePayloadFailure =
    std::variant<ReleasePayloadError, ReleaseStartupError, ReleaseDocumentError, SetupFailure,
                 RecoveryFailure, SetupWireError>;

class ReleasePayload {
public:
  static constexpr std::size_t maximumProfileBytes = ReleaseStartupProfile::maximumBytes;
  static constexpr std::size_t maximumCriteriaBytes = 262144;
  static constexpr std::string_view resources = "/Contents/Resources/Tallowbrook/";
  static constexpr std::string_view profileName = "startup-profile.json";
  static constexpr std::string_view criteriaName = "criteria.example.yaml";

  // Checks the bundle the running program belongs to; `identity` is the key its seal must verify
  // against. Must not run on the main thread.
  static std::expected<ReleasePayload, ReleasePayloadFailure>
  current(const ReleaseCodeIdentity& identity,
          const ReleaseSystem& system = ReleaseSystem::current());

  // The bundle folder as a file URL; its path is canonical and ends in ".app".
  const Url& app() const { return app_; }
  const std::string& appPath() const { return appPath_; }
  const ReleaseStartupProfile& profile() const { return profile_; }

private:
  ReleasePayload(std::string appPath, ReleaseStartupProfile profile)
      : app_(Url::fileWithPath(appPath)), appPath_(std::move(appPath)),
        profile_(std::move(profile)) {}

  Url app_;
  std::string appPath_;
  ReleaseStartupProfile profile_;
};

} // namespace tb
