#include "shell/bundle/ReleasePayload.h"

#include "platform/MainThread.h"
#include "platform/TextRules.h"
#include "shell/bundle/ReleaseFiles.h"

#include <optional>

namespace tb {
namespace {

constexpr std::string_view programFolder = "/Contents/MacOS/";

bool ordinaryUser(const ProcessIdentity& identity) {
  return identity.realUser != 0 && identity.realUser == identity.effectiveUser &&
         identity.realGroup == identity.effectiveGroup;
}

// The bundle folder of an executable at "<bundle>/Contents/MacOS/<name>", and the executable's
// path relative to it.
std::optional<std::pair<std::string, std::string>> locate(const std::string& executable) {
  const std::size_t slash = executable.rfind('/');
  if (slash == std::string::npos || slash + 1 == executable.size() ||
      slash + 1 < programFolder.size()) {
    return std::nullopt;
  }
  const std::size_t folder = slash + 1 - programFolder.size();
  if (executable.compare(folder, programFolder.size(), programFolder) != 0) {
    return std::nullopt;
  }
  return std::pair{executable.substr(0, folder), executable.substr(folder + 1)};
}

// Both reads of a file must give the same bytes.
bool sameBytes(const std::optional<std::string>& first, const std::optional<std::string>& second) {
  return first && second && *first == *second;
}

} // namespace

std::expected<ReleasePayload, ReleasePayloadFailure>
ReleasePayload::current(const ReleaseCodeIdentity& identity, const ReleaseSystem& system) {
  requireOffMainThread("ReleasePayload::current");
  const auto refused = std::unexpected(ReleasePayloadFailure(ReleasePayloadError::invalid));

  if (!ordinaryUser(system.identity())) {
    return refused;
  }
  const auto executable = system.executable();
  const auto located = executable ? locate(*executable) : std::nullopt;
  if (!located) {
    return refused;
  }
  const auto app = ReleaseFiles::physical(located->first);
  if (!app || !app->ends_with(".app")) {
    return refused;
  }
  // The running program proves the bundle it came with, before any of its data is read.
  const auto sealed =
      ReleaseCodeSeal::verify(*app, {located->second, system.runningImage}, identity, system);
  if (!sealed) {
    return refused;
  }

  // The seal was proven through a descriptor, the data files are read by path: the folder at the
  // path must be the one that was proven, here and, through the second identity, after the reads.
  const auto firstIdentity = ReleaseFiles::directory(*app);
  if (!firstIdentity || !ReleaseFiles::sameRoot(sealed->folder, *firstIdentity)) {
    return refused;
  }
  const std::string folder = *app + std::string(resources);
  const std::string profilePath = folder + std::string(profileName);
  const std::string criteriaPath = folder + std::string(criteriaName);
  const auto profileBytes = ReleaseFiles::read(profilePath, maximumProfileBytes, system);
  const auto criteriaBytes =
      profileBytes ? ReleaseFiles::read(criteriaPath, maximumCriteriaBytes, system) : std::nullopt;
  if (!criteriaBytes) {
    return refused;
  }
  system.reach(ReleaseCheckpoint::betweenReads, *app);
  const auto secondIdentity = ReleaseFiles::directory(*app);
  if (!secondIdentity || !ReleaseFiles::sameRoot(*firstIdentity, *secondIdentity)) {
    return refused;
  }
  if (!sameBytes(profileBytes, ReleaseFiles::read(profilePath, maximumProfileBytes, system)) ||
      !sameBytes(criteriaBytes, ReleaseFiles::read(criteriaPath, maximumCriteriaBytes, system))) {
    return refused;
  }
  // A file replaced inside the folder after the seal hashed it is not what was proven.
  const std::string relative = std::string(resources.substr(1));
  if (!sealed->holds(relative + std::string(profileName), *profileBytes) ||
      !sealed->holds(relative + std::string(criteriaName), *criteriaBytes)) {
    return refused;
  }

  auto profile = ReleaseStartupProfile::make(*profileBytes);
  if (!profile) {
    return std::unexpected(
        std::visit([](auto error) { return ReleasePayloadFailure(error); }, profile.error()));
  }
  if (ReleaseFiles::sha256(*criteriaBytes) != profile->defaultsSHA256()) {
    return refused;
  }
  return ReleasePayload(*app, std::move(*profile));
}

} // namespace tb
