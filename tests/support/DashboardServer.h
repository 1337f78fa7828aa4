#pragma once

// The fixture dashboard server (tests/fixtures/application_dashboard_server.py) on the system's
// python3: one process per object, on a free port of 127.0.0.1, ended with the object.

#include "support/TemporaryFolder.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tb {

class DashboardServer {
public:
  // Starts the server in `scenario` (see the script) and waits until it listens; `port()` is 0
  // when it did not.
  explicit DashboardServer(std::string_view scenario = "ready",
                           std::chrono::milliseconds limit = std::chrono::seconds(30));
  ~DashboardServer();
  DashboardServer(const DashboardServer&) = delete;
  DashboardServer& operator=(const DashboardServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/") const;
  // The paths requested so far, in order, as received.
  std::vector<std::string> requests() const;
  // The first `size` bytes of the export the server sends on "/export/sent".
  static std::string sentExport(std::size_t size);

private:
  TemporaryFolder folder_;
  pid_t pid_ = -1;
  int lifeline_ = -1;
  std::uint16_t port_ = 0;
};

} // namespace tb
