#pragma once

// What the server tests share: commands on made-up or fixture bundles, the two lines of the
// handshake spelt out independently of the checker, and ends as text for failure messages.

#include "helpers/SetupSingleLaunch.h"
#include "shell/server/ApplicationProcessEnd.h"
#include "shell/server/ReleaseApplicationCommand.h"

#include <cstdint>
#include <string>

namespace tb {

class FixtureBundle;

// The tool search path the test profile gives the server.
inline constexpr const char* serverToolPath = "/opt/tallowbrook/bin:/usr/bin:/bin";

// Launch values on a bundle that does not exist; enough for everything that starts nothing real.
SetupSingleLaunch madeUpLaunch();
SetupSingleLaunch launchOf(const FixtureBundle& bundle);

// A command for `port` on the made-up bundle, or on a fixture bundle; the test fails if it
// cannot be made.
ReleaseApplicationCommand serverCommand(std::int64_t port);
ReleaseApplicationCommand serverCommand(const FixtureBundle& bundle, std::int64_t port);

std::string readinessLine(const ReleaseApplicationCommand& command);
std::string refusalLine(const ReleaseApplicationCommand& command);

// "exited(-2)", "notStarted", "unproven", "refusedBeforeAdmission".
std::string describe(const ApplicationProcessEnd& end);
void PrintTo(const ApplicationProcessEnd& end, std::ostream* out);

} // namespace tb
