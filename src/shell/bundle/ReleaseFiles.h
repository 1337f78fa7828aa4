#pragma once

// How the start-up checks look at files: canonical paths only, status without following a link,
// identities compared before and after every read, and files read whole, twice. Shared by the
// bundle check, its seal and the data directories.

#include "shell/bundle/ReleaseSystem.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace tb::ReleaseFiles {

// The location rule (absolute, lexical, not "/", at most 3500 bytes, no ":" and no ASCII
// control) on valid UTF-8.
bool sound(std::string_view path);

// The canonical path of an existing file, every symbolic link resolved; both the given path and
// the result must be sound.
std::optional<std::string> physical(std::string_view path);

// The status of the path itself, which must already be canonical: no component of it, the last
// included, is a symbolic link.
std::optional<struct stat> metadata(const std::string& path);
// The same, for a directory.
std::optional<struct stat> directory(const std::string& path);

// Device, inode, owner, group and the whole mode.
bool sameRoot(const struct stat& a, const struct stat& b);
// The root identity, and link count, size, modification and status-change times.
bool sameFile(const struct stat& a, const struct stat& b);

// The whole contents of a regular file of 1 to `maximum` bytes, opened without following a
// link; refused when the file is replaced, changes or grows while it is read.
std::optional<std::string> read(const std::string& path, std::size_t maximum,
                                const ReleaseSystem& system);

// Lowercase hexadecimal SHA-256 of the bytes: 64 characters.
std::string sha256(std::string_view bytes);
// Each byte as two lowercase hexadecimal digits.
std::string hex(std::span<const unsigned char> bytes);

} // namespace tb::ReleaseFiles
