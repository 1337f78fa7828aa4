/*
 * Builds the server command for one start. The launch values and the profile must agree on their
 * defaults digest, and the port must be an allowed, unreserved one. A fresh launch identifier is
 * set into the environment beside the port and instance values, and the launch's program, control
 * directory and environment are used.
 */
#include "shell/server/ReleaseApplicationCommand.h"

#include "platform/Decimal.h"
#include "platform/RandomIdentifier.h"

#include <utility>

namespace tb {
namespace {

// Inclusive bounds: 1023 is refused, while 1024 and 65535 pass unless the profile reserves them.
constexpr std::int64_t lowestPort = 1024;
constexpr std::int64_t highestPort = 65535;

} // namespace

ReleaseApplicationCommand::ReleaseApplicationCommand(std::string launchID, std::int64_t port,
                                                     Url program,
                                                     std::vector<std::string> arguments,
                                                     std::map<std::string, std::string> environment,
                                                     Url currentDirectory)
    : launchID_(std::move(launchID)), port_(port), program_(std::move(program)),
      arguments_(std::move(arguments)), environment_(std::move(environment)),
      currentDirectory_(std::move(currentDirectory)) {}

std::expected<ReleaseApplicationCommand, ReleaseStartupError>
ReleaseApplicationCommand::make(const SetupSingleLaunch& launch,
                                const ReleaseStartupProfile& profile, std::int64_t port) {
  // Short-circuit keeps the int cast behind the range checks, so it only sees values from 1024 to
  // 65535 and never narrows. Any refusal builds no identifier and no command.
  if (!launch.valid() || launch.defaultsSHA256() != profile.defaultsSHA256() || port < lowestPort ||
      port > highestPort || profile.reservedPorts().contains(static_cast<int>(port)))
    return std::unexpected(ReleaseStartupError::invalid);

  // A new identifier on each call. The same value is both stored in the command and placed in the
  // environment.
  std::string launchID = randomRequestIdentifier();
  const std::string app = launch.app().pathBytes();
  std::vector<std::string> arguments{
      "-s", "-P", "-B", app + "/Contents/Resources/Tallowbrook/library_application_entry.py"};
  // Starts from the launch's environment. The keys set below replace any of the same name, so PATH
  // is always the profile's tool path.
  std::map<std::string, std::string> environment = launch.environment();
  environment["PATH"] = profile.toolPath();
  environment["TALLOWBROOK_INSTANCE"] = "beta";
  environment["TALLOWBROOK_PORT"] = decimalText(port);
  environment["TALLOWBROOK_ENFORCE_RUNTIME_LOCK"] = "1";
  environment["TALLOWBROOK_LAUNCH_ID"] = launchID;
  // Runs the launch's program as a file URL, with the launch's control directory as the working
  // directory.
  return ReleaseApplicationCommand(std::move(launchID), port, Url::fileWithPath(launch.program()),
                                   std::move(arguments), std::move(environment), launch.control());
}

} // namespace tb
