#pragma once

// Fresh random identifiers: a version-4 UUID from the kernel's random source, in the one text
// form every protocol of ours uses for it.

#include <array>
#include <cstdint>
#include <string>

namespace tb {

// Sixteen random bytes with the version-4 and RFC 4122 variant bits set.
std::array<std::uint8_t, 16> randomVersion4UUID();

// The UUID's canonical text with every "-" removed, in lower case: 32 digits of 0-9 and a-f.
std::string compactLowercaseUUID(const std::array<std::uint8_t, 16>& uuid);

// compactLowercaseUUID(randomVersion4UUID()).
std::string randomRequestIdentifier();

} // namespace tb
