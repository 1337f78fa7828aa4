/*
 * Implements the routing helper's wire: no request is ever encoded. The reply is gathered across
 * chunks until a line feed, then matched byte for byte against each route's canonical line. finish
 * checks that exactly that one line arrived.
 */
#include "firstrun/StartupProcessWire.h"

#include "platform/MainThread.h"

namespace tb {

std::expected<std::string, StartupWireError>
StartupProcessWire::encode(const StartupRequest& /*request*/) {
  stopProgram("StartupProcessWire::encode: the routing helper is never sent a request");
}

std::expected<std::string, StartupWireError>
StartupProcessWire::initialBinding(FirstRunRoute /*route*/) {
  // The binding is the same fixed tag whatever route was accepted.
  return std::string(binding);
}

std::string StartupProcessWire::frame(FirstRunRoute route) {
  std::string line = "{\"route\":\"";
  line += FirstRunRoutes::rawValue(route);
  line += "\",\"version\":1}\n";
  return line;
}

std::expected<std::vector<FirstRunRoute>, StartupWireError>
StartupProcessWire::consume(std::string_view chunk) {
  if (consumed_)
    return std::unexpected(StartupWireError::invalid);
  // Checked before appending, so the buffer never exceeds 64 bytes; a reply whose line feed would
  // arrive past that limit fails.
  if (buffer_.size() + chunk.size() > maxFrameBytes)
    return std::unexpected(StartupWireError::invalid);
  buffer_.append(chunk);
  if (buffer_.find('\n') == std::string::npos)
    return std::vector<FirstRunRoute>{};
  for (FirstRunRoute route : FirstRunRoutes::allCases) {
    if (buffer_ == frame(route)) {
      consumed_ = true;
      buffer_.clear();
      return std::vector<FirstRunRoute>{route};
    }
  }
  return std::unexpected(StartupWireError::invalid);
}

std::expected<void, StartupWireError> StartupProcessWire::finish() {
  if (!consumed_ || !buffer_.empty())
    return std::unexpected(StartupWireError::invalid);
  return {};
}

} // namespace tb
