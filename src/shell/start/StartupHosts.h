#pragma once

// The program's startup hosts: ReleaseStartupHost on the parts it makes (the first-run
// coordinator, the application server, the application window and the closing window).

#include "shell/start/BootstrapHost.h"

#include <memory>

namespace tb {

class StartupHostParts;

// Every host made shares `parts`.
BootstrapHostFactory startupHosts(std::shared_ptr<StartupHostParts> parts);

} // namespace tb
