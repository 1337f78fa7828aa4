/*
 * Gives the start-up checks one way to look at files. A path is accepted only when it is sound and
 * already canonical, status comes from lstat, and sameRoot and sameFile show that two statuses
 * taken at different moments belong to one unchanged file. Read wraps one descriptor in these
 * checks: status by path, of the descriptor, after reading, and by path again must all agree.
 */
#include "shell/bundle/ReleaseFiles.h"

#include "helpers/SetupPath.h"
#include "platform/FileDescriptor.h"
#include "platform/TextRules.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <unistd.h>

namespace tb::ReleaseFiles {

bool sound(std::string_view path) {
  return TextRules::isValidUtf8(path) && SetupPath::isSoundLocation(path);
}

std::optional<std::string> physical(std::string_view path) {
  if (!sound(path)) {
    return std::nullopt;
  }
  const std::string text(path);
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(text.c_str(), nullptr), &std::free);
  if (!resolved) {
    return std::nullopt;
  }
  std::string result(resolved.get());
  if (!sound(result)) {
    return std::nullopt;
  }
  return result;
}

std::optional<struct stat> metadata(const std::string& path) {
  const auto canonical = physical(path);
  struct stat status {};
  // Equality with the canonical form refuses relative paths, ".." and a symbolic link anywhere on
  // the way, not only in the last component.
  if (!canonical || *canonical != path || lstat(path.c_str(), &status) != 0) {
    return std::nullopt;
  }
  return status;
}

std::optional<struct stat> directory(const std::string& path) {
  auto status = metadata(path);
  if (!status || !S_ISDIR(status->st_mode)) {
    return std::nullopt;
  }
  return status;
}

bool sameRoot(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_uid == b.st_uid &&
         a.st_gid == b.st_gid && a.st_mode == b.st_mode;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return sameRoot(a, b) && a.st_nlink == b.st_nlink && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::optional<std::string> read(const std::string& path, std::size_t maximum,
                                const ReleaseSystem& system) {
  const auto before = metadata(path);
  // A directory, a named pipe or a device is refused here, before anything is opened.
  if (!before || !S_ISREG(before->st_mode) || before->st_size < 1 ||
      static_cast<std::size_t>(before->st_size) > maximum) {
    return std::nullopt;
  }
  const auto size = static_cast<std::size_t>(before->st_size);
  system.reach(ReleaseCheckpoint::beforeOpen, path);
  // O_NONBLOCK keeps the open from hanging if a pipe took the path's place after the status check;
  // the fstat comparison then refuses it.
  const FileDescriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (!fd || fstat(fd.get(), &opened) != 0 || !sameFile(*before, opened)) {
    return std::nullopt;
  }
  // One byte more than the file had: a file that grows shows itself by filling it.
  std::string contents(size + 1, '\0');
  std::size_t offset = 0;
  for (;;) {
    const ssize_t count = ::read(fd.get(), contents.data() + offset, contents.size() - offset);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    if (count == 0) {
      break;
    }
    offset += static_cast<std::size_t>(count);
    // For a 10-byte file the buffer holds 11; an eleventh byte makes offset 11 and refuses the
    // file.
    if (offset > size) {
      return std::nullopt;
    }
    system.reach(ReleaseCheckpoint::afterRead, path);
  }
  struct stat after {};
  // An offset below the size means the file shrank before its end was reached.
  if (offset != size || fstat(fd.get(), &after) != 0 || !sameFile(opened, after)) {
    return std::nullopt;
  }
  // A file renamed away or replaced after it was opened is refused here, although the descriptor
  // still saw the old one.
  const auto again = metadata(path);
  if (!again || !sameFile(after, *again)) {
    return std::nullopt;
  }
  contents.resize(size);
  return contents;
}

std::string sha256(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    // An empty result never equals a 64-digit digest, so a comparison with it fails.
    return {};
  }
  return hex(std::span(digest.data(), length));
}

std::string hex(std::span<const unsigned char> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  for (unsigned char byte : bytes) {
    // For 0x3F this appends '3' from the high four bits, then 'f' from the low four.
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
  }
  return text;
}

} // namespace tb::ReleaseFiles
