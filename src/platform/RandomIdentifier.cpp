#include "platform/RandomIdentifier.h"

#include "platform/MainThread.h"

#include <cerrno>
#include <cstddef>
#include <sys/random.h>

namespace tb {

std::array<std::uint8_t, 16> randomVersion4UUID() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // Blocks only until the kernel's pool is first initialised; a signal may cut a read short.
    ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      // Without randomness no identifier can be told apart from another run's.
      stopProgram("getrandom failed: no random identifier can be made");
    }
    filled += static_cast<std::size_t>(got);
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return bytes;
}

std::string compactLowercaseUUID(const std::array<std::uint8_t, 16>& uuid) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(32);
  for (std::uint8_t byte : uuid) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0F]);
  }
  return text;
}

std::string randomRequestIdentifier() {
  return compactLowercaseUUID(randomVersion4UUID());
}

} // namespace tb
