#pragma once

// Ports on 127.0.0.1 for tests that start servers: a free one for a server to bind (never the
// shell's own 5059 and never one the web engine refuses to load from), and a listener that keeps a
// port taken for as long as it lives.

#include <cstdint>
#include <optional>

namespace tb {

// A port in 1024 to 65535 that nothing listens on at the moment of the call, or none.
std::optional<std::uint16_t> freeLoopbackPort();

// Ports of 1024 and above that the web engine will not load pages from.
bool webEngineRefusesPort(std::uint16_t port);

// Listens on 127.0.0.1 at `port` until destroyed; listening() says whether it could.
class LoopbackListener {
public:
  explicit LoopbackListener(std::uint16_t port);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  bool listening() const { return fd_ >= 0; }

private:
  int fd_ = -1;
};

} // namespace tb
