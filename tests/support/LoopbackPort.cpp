/*
 * Finds and holds TCP ports on 127.0.0.1. freeLoopbackPort binds a throwaway socket to port 0,
 * reads the kernel's choice and closes it. It tries again, up to 20 times, while the choice is
 * below 1024, equals shellPort or is refused. LoopbackListener binds and listens on a given port
 * and keeps the descriptor until it is destroyed.
 */
#include "support/LoopbackPort.h"

#include <algorithm>
#include <arpa/inet.h>
#include <iterator>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tb {
namespace {

constexpr std::uint16_t shellPort = 5059;

// The refused ports of 1024 and above in the fetch standard's list, which the web engine follows.
constexpr std::uint16_t refusedPorts[] = {1719, 1720, 1723, 2049, 3659, 4045, 4190,
                                          5060, 5061, 6000, 6566, 6665, 6666, 6667,
                                          6668, 6669, 6679, 6697, 10080};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

} // namespace

bool webEngineRefusesPort(std::uint16_t port) {
  // A linear search over the 19 listed ports.
  return std::ranges::find(refusedPorts, port) != std::end(refusedPorts);
}

std::optional<std::uint16_t> freeLoopbackPort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Unlike a rejected port, a failing socket or bind call gives no value at once, without
    // another attempt.
    if (fd < 0)
      return std::nullopt;
    // Port 0: the kernel picks one that is free now.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    // Closing frees the port again, so another process may take it before the caller binds it.
    close(fd);
    if (!bound)
      return std::nullopt;
    const std::uint16_t port = ntohs(address.sin_port);
    if (port >= 1024 && port != shellPort && !webEngineRefusesPort(port))
      return port;
  }
  return std::nullopt;
}

LoopbackListener::LoopbackListener(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return;
  sockaddr_in address = loopback(port);
  // A backlog of 1 is enough to hold the port. A failed bind, for example on a port already in
  // use, leaves fd_ at -1, so listening() is false.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0)
    close(fd_);
}

} // namespace tb
