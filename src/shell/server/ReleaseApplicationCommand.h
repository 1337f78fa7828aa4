#pragma once

// How the application server is started: the bundle's interpreter with the entry script, in the
// control directory, with an environment built from scratch (the helpers' fifteen variables with
// the profile's tool search path, and the port and a fresh launch identifier for the handshake).
// A plain value: copied, never changed, holding no resource; nothing in it comes from the shell's
// own environment. Each command has a launch identifier of its own.

#include "helpers/SetupSingleLaunch.h"
#include "platform/Url.h"
#include "shell/bundle/ReleaseStartupProfile.h"

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

namespace tb {

class ReleaseApplicationCommand {
public:
  // Refused, in this order: launch values that are not valid; a profile digest that differs from
  // the launch values' digest (letter case included); a port outside 1024 to 65535; a port the
  // profile reserves.
  static std::expected<ReleaseApplicationCommand, ReleaseStartupError>
  make(const SetupSingleLaunch& launch, const ReleaseStartupProfile& profile, std::int64_t port);

  // 32 digits of 0-9 and a-f from a random version-4 UUID.
  const std::string& launchID() const { return launchID_; }
  std::int64_t port() const { return port_; }
  // The bundle's interpreter.
  const Url& program() const { return program_; }
  // "-s", "-P", "-B" and the entry script; nothing after it.
  const std::vector<std::string>& arguments() const { return arguments_; }
  // The server's whole environment: exactly nineteen variables.
  const std::map<std::string, std::string>& environment() const { return environment_; }
  // The control directory.
  const Url& currentDirectory() const { return currentDirectory_; }

private:
  ReleaseApplicationCommand(std::string launchID, std::int64_t port, Url program,
                            std::vector<std::string> arguments,
                            std::map<std::string, std::string> environment, Url currentDirectory);

  std::string launchID_;
  std::int64_t port_;
  Url program_;
  std::vector<std::string> arguments_;
  std::map<std::string, std::string> environment_;
  Url currentDirectory_;
};

} // namespace tb
