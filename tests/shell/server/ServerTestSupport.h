#pragma once

// What the server tests share: a profile and commands on made-up or fixture bundles, the two
// lines of the handshake spelt out independently of the checker, and ends as text for failure
// messages.

#include "helpers/SetupSingleLaunch.h"
#include "shell/bundle/ReleaseStartupProfile.h"
#include "shell/server/ApplicationProcessEnd.h"
#include "shell/server/ReleaseApplicationCommand.h"
#include "support/StartupProfileFixture.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace tb {

class FixtureBundle;

// The tool search path the test profile gives the server; it reserves 5060, 6000 and 8080.
inline constexpr const char* serverToolPath = "/opt/tallowbrook/bin:/usr/bin:/bin";

// The test profile, with the given criteria digest.
ReleaseStartupProfile
serverProfile(std::string_view digest = StartupProfileFixture::defaultsSHA256);

// Launch values on a bundle that does not exist; enough for everything that starts nothing real.
SetupSingleLaunch madeUpLaunch();
SetupSingleLaunch launchOf(const FixtureBundle& bundle);

// A command for `port` on the made-up bundle, or on a fixture bundle, with the test profile; the
// test fails with an exception if it cannot be made.
ReleaseApplicationCommand serverCommand(std::int64_t port);
ReleaseApplicationCommand serverCommand(const FixtureBundle& bundle, std::int64_t port);

std::string readinessLine(const ReleaseApplicationCommand& command);
std::string refusalLine(const ReleaseApplicationCommand& command);

// One GET of "/" on 127.0.0.1 at `port`; the whole response, or none.
std::optional<std::string> fetchPage(std::uint16_t port);

// "exited(-2)", "notStarted", "unproven", "refusedBeforeAdmission".
std::string describe(const ApplicationProcessEnd& end);
void PrintTo(const ApplicationProcessEnd& end, std::ostream* out);

} // namespace tb
