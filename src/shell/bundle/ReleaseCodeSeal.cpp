#include "shell/bundle/ReleaseCodeSeal.h"

#include "platform/FileDescriptor.h"
#include "platform/HexDigit.h"
#include "platform/TextRules.h"
#include "shell/bundle/ReleaseFiles.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tb {

ReleaseCodeIdentity ReleaseCodeIdentity::fromHex(std::string_view publicKey) {
  ReleaseCodeIdentity identity;
  if (publicKey.size() != 64) {
    return identity;
  }
  std::array<unsigned char, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int high = hexDigitValue(publicKey[2 * i]);
    const int low = hexDigitValue(publicKey[2 * i + 1]);
    if (high < 0 || low < 0) {
      return identity;
    }
    key[i] = static_cast<unsigned char>(high << 4 | low);
  }
  identity.publicKey_ = key;
  return identity;
}

bool ReleaseCodeIdentity::verifies(std::string_view message, std::string_view signature) const {
  if (!publicKey_ || signature.size() != ReleaseCodeSeal::signatureBytes) {
    return false;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey_->data(),
                                  publicKey_->size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  return key && context &&
         EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

namespace ReleaseCodeSeal {
namespace {

// More would only mean a broken or hostile bundle; a full Python runtime has a few thousand.
constexpr std::size_t maximumEntries = 100000;
constexpr int maximumDepth = 64;
// Below the allocator's mapping threshold: a buffer per thread and call that is mapped and unmapped
// each time costs page faults and cross-core TLB flushes that outweigh the larger reads.
constexpr std::size_t chunkBytes = 64 * 1024;

struct Entry {
  std::string path; // relative to the bundle folder
  // Folders: taken when listed. Files: taken from the open descriptor when hashed.
  struct stat status;
  std::string digest; // files only
};

// The bundle as the seal found it: the status of the folder it was reached through, and every
// entry under "Contents".
struct Scan {
  struct stat folder;
  std::vector<Entry> entries;
};

// The checkpoints reached while hashing, passed on one call at a time although several threads
// hash at once.
class HashingCheckpoints {
public:
  HashingCheckpoints(const ReleaseSystem& system, const std::string& app)
      : system_(system), app_(app) {}

  void reach(ReleaseCheckpoint point, const std::string& relative) {
    if (system_.checkpoint) {
      std::lock_guard guard(lock_);
      system_.reach(point, app_ + "/" + relative);
    }
  }

private:
  const ReleaseSystem& system_;
  const std::string& app_;
  std::mutex lock_;
};

struct CloseDirectory {
  void operator()(DIR* listing) const { closedir(listing); }
};
using Directory = std::unique_ptr<DIR, CloseDirectory>;

// Names end up on manifest lines, so only control-free UTF-8 is accepted.
bool nameAllowed(std::string_view name) {
  return !name.empty() && TextRules::isValidUtf8(name) && !TextRules::containsAsciiControl(name);
}

// Opens the folder `name` of `parent` without following a link, with its status.
Directory openDirectory(int parent, const char* name, struct stat& status) {
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return Directory();
  }
  DIR* listing = nullptr;
  if (fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode) || (listing = fdopendir(fd)) == nullptr) {
    close(fd);
  }
  return Directory(listing);
}

struct Name {
  std::string name;
  unsigned char type;
};

std::optional<std::vector<Name>> names(DIR* listing) {
  std::vector<Name> result;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) {
        return std::nullopt;
      }
      return result;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      result.push_back({std::string(name), entry->d_type});
    }
  }
}

// The kind of an entry as the listing says it, asked of the file system only where the listing
// does not know.
std::optional<unsigned char> kind(int parent, const Name& entry) {
  if (entry.type != DT_UNKNOWN) {
    return entry.type;
  }
  struct stat status {};
  if (fstatat(parent, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  return S_ISREG(status.st_mode) ? DT_REG : S_ISDIR(status.st_mode) ? DT_DIR : DT_UNKNOWN;
}

// Lists the folder at `relative` (open as `listing`) and everything below it. Anything but a
// regular file or a folder (a link, a pipe, a device) refuses the bundle.
bool list(DIR* listing, const std::string& relative, int depth, std::vector<Entry>& entries) {
  if (depth > maximumDepth) {
    return false;
  }
  const auto children = names(listing);
  if (!children) {
    return false;
  }
  for (const Name& child : *children) {
    const std::string path = relative + "/" + child.name;
    if (path == folder) {
      continue;
    }
    const auto type = kind(dirfd(listing), child);
    if (!nameAllowed(child.name) || entries.size() >= maximumEntries || !type) {
      return false;
    }
    if (*type == DT_REG) {
      entries.push_back({path, {}, {}});
    } else if (*type == DT_DIR) {
      struct stat status {};
      const Directory folder = openDirectory(dirfd(listing), child.name.c_str(), status);
      if (!folder) {
        return false;
      }
      entries.push_back({path, status, {}});
      if (!list(folder.get(), path, depth + 1, entries)) {
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

// Opens a file below the bundle folder; no component of the way may be a link.
FileDescriptor openBeneath(int app, const std::string& relative) {
  open_how how{};
  how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return FileDescriptor(
      static_cast<int>(syscall(SYS_openat2, app, relative.c_str(), &how, sizeof how)));
}

class Hasher {
public:
  Hasher(const EVP_MD* sha256, HashingCheckpoints& checkpoints)
      : sha256_(sha256), checkpoints_(checkpoints), buffer_(chunkBytes) {}

  // Hashes the open regular file into `entry`, taking its status from the descriptor; the file
  // must not change while it is read (the status afterwards must be the same, size included).
  bool hash(int fd, Entry& entry) {
    struct stat& status = entry.status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || !context_ ||
        EVP_DigestInit_ex(context_.get(), sha256_, nullptr) != 1) {
      return false;
    }
    // Exactly the size the status gave: a file that shrank ends early, one that grew or changed
    // shows a different status afterwards.
    off_t total = 0;
    while (total < status.st_size) {
      const auto wanted = static_cast<std::size_t>(
          std::min<off_t>(status.st_size - total, static_cast<off_t>(buffer_.size())));
      const ssize_t count = ::read(fd, buffer_.data(), wanted);
      if (count < 0 && errno == EINTR) {
        continue;
      }
      if (count <= 0 ||
          EVP_DigestUpdate(context_.get(), buffer_.data(), static_cast<std::size_t>(count)) != 1) {
        return false;
      }
      total += count;
      checkpoints_.reach(ReleaseCheckpoint::sealRead, entry.path);
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    struct stat after {};
    if (fstat(fd, &after) != 0 || !ReleaseFiles::sameFile(status, after) ||
        EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1) {
      return false;
    }
    entry.digest = ReleaseFiles::hex(std::span(digest.data(), length));
    return true;
  }

private:
  const EVP_MD* sha256_;
  HashingCheckpoints& checkpoints_;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_{EVP_MD_CTX_new(),
                                                                   &EVP_MD_CTX_free};
  std::vector<char> buffer_;
};

// The running image, which must be the very file at the program's path in the bundle.
FileDescriptor openRunningImage(int app, const Entry& entry, const RunningProgram& running) {
  const FileDescriptor atPath = openBeneath(app, entry.path);
  FileDescriptor image(open(running.image.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat path {};
  struct stat running_ {};
  if (!atPath || !image || fstat(atPath.get(), &path) != 0 || fstat(image.get(), &running_) != 0 ||
      !ReleaseFiles::sameFile(path, running_)) {
    return FileDescriptor();
  }
  return image;
}

// Hashes every file entry; the work is shared by a few threads, since a runtime of tens of
// megabytes hashed on one core would dominate the start. Beyond four threads the wall time hardly
// drops while the processor time rises (the threads contend in the kernel's file lookups).
bool hashFiles(const std::string& path, int app, std::vector<Entry>& entries,
               const std::optional<RunningProgram>& running, const ReleaseSystem& system) {
  std::vector<Entry*> files;
  for (Entry& entry : entries) {
    if (!S_ISDIR(entry.status.st_mode)) {
      files.push_back(&entry);
    }
  }
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr),
                                                         &EVP_MD_free);
  if (!sha256) {
    return false;
  }
  HashingCheckpoints checkpoints(system, path);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    Hasher hasher(sha256.get(), checkpoints);
    for (std::size_t index = next++; index < files.size() && !failed; index = next++) {
      Entry& entry = *files[index];
      const FileDescriptor fd = running && entry.path == running->relativePath
                                    ? openRunningImage(app, entry, *running)
                                    : openBeneath(app, entry.path);
      if (!fd || !hasher.hash(fd.get(), entry)) {
        failed = true;
        return;
      }
    }
  };
  const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  std::vector<std::jthread> helpers;
  try {
    for (std::size_t i = 1; i < std::min(threads, files.size()); ++i) {
      helpers.push_back(system.thread(work));
    }
  } catch (const std::system_error&) {
    // A start that cannot have its threads is refused like any other failed check; the threads
    // already running stop at their next file and are joined on the way out.
    failed = true;
    return false;
  }
  work();
  helpers.clear();
  return !failed;
}

std::string line(const Entry& entry) {
  char prefix[96];
  const unsigned mode = entry.status.st_mode & 07777;
  if (S_ISDIR(entry.status.st_mode)) {
    std::snprintf(prefix, sizeof prefix, "d %04o ", mode);
    return prefix + entry.path + "\n";
  }
  std::snprintf(prefix, sizeof prefix, "f %04o %" PRIdMAX " ", mode,
                static_cast<std::intmax_t>(entry.status.st_size));
  return prefix + entry.digest + " " + entry.path + "\n";
}

// The seal folder must hold exactly the manifest and the signature, nothing beside them.
bool sealFolderExact(const std::string& app) {
  const std::string path = app + "/" + std::string(folder);
  const auto seen = ReleaseFiles::directory(path);
  struct stat opened {};
  const Directory listing = seen ? openDirectory(AT_FDCWD, path.c_str(), opened) : Directory();
  if (!listing || !ReleaseFiles::sameRoot(*seen, opened)) {
    return false;
  }
  const auto found = names(listing.get());
  if (!found) {
    return false;
  }
  std::vector<std::string> present;
  for (const Name& entry : *found) {
    present.push_back(entry.name);
  }
  std::ranges::sort(present);
  return present == std::vector<std::string>{std::string(manifestName), std::string(signatureName)};
}

// Read twice under the data files' rules; both reads must agree.
std::optional<std::string> readTwice(const std::string& path, std::size_t maximum,
                                     const ReleaseSystem& system) {
  auto first = ReleaseFiles::read(path, maximum, system);
  auto second = ReleaseFiles::read(path, maximum, system);
  if (!first || !second || *first != *second) {
    return std::nullopt;
  }
  return first;
}

// Everything under "Contents" of the bundle folder `app`, listed and hashed through one
// descriptor of that folder, sorted by path.
std::optional<Scan> scan(const std::string& app, const std::optional<RunningProgram>& running,
                         const ReleaseSystem& system) {
  const FileDescriptor root(open(app.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  Scan found{};
  if (!root || fstat(root.get(), &found.folder) != 0) {
    return std::nullopt;
  }
  system.reach(ReleaseCheckpoint::sealOpened, app);
  std::vector<Entry>& entries = found.entries;
  entries.reserve(4096);
  struct stat status {};
  const Directory contents = openDirectory(root.get(), "Contents", status);
  if (!contents) {
    return std::nullopt;
  }
  entries.push_back({"Contents", status, {}});
  if (!list(contents.get(), "Contents", 1, entries)) {
    return std::nullopt;
  }
  if (running && std::ranges::none_of(entries, [&](const Entry& entry) {
        return entry.path == running->relativePath && !S_ISDIR(entry.status.st_mode);
      })) {
    return std::nullopt;
  }
  if (!hashFiles(app, root.get(), entries, running, system)) {
    return std::nullopt;
  }
  system.reach(ReleaseCheckpoint::sealHashed, app);
  std::ranges::sort(entries, {}, &Entry::path);
  return found;
}

std::string text(const std::vector<Entry>& entries) {
  std::string text(header);
  for (const Entry& entry : entries) {
    text += line(entry);
  }
  return text;
}

} // namespace

std::optional<std::string> manifest(const std::string& app,
                                    const std::optional<RunningProgram>& running) {
  const auto found = scan(app, running, ReleaseSystem{});
  if (!found) {
    return std::nullopt;
  }
  return text(found->entries);
}

bool Sealed::holds(std::string_view relative, std::string_view bytes) const {
  const auto entry = digests.find(relative);
  return entry != digests.end() && entry->second == ReleaseFiles::sha256(bytes);
}

std::optional<Sealed> verify(const std::string& app, const RunningProgram& running,
                             const ReleaseCodeIdentity& identity, const ReleaseSystem& system) {
  if (!identity.hasKey() || !sealFolderExact(app)) {
    return std::nullopt;
  }
  const std::string seal = app + "/" + std::string(folder) + "/";
  const auto signed_ = readTwice(seal + std::string(manifestName), maximumManifestBytes, system);
  const auto signature = readTwice(seal + std::string(signatureName), signatureBytes, system);
  if (!signed_ || !signature || !identity.verifies(*signed_, *signature)) {
    return std::nullopt;
  }
  auto current = scan(app, running, system);
  if (!current || text(current->entries) != *signed_) {
    return std::nullopt;
  }
  Sealed sealed{current->folder, {}};
  for (Entry& entry : current->entries) {
    if (!S_ISDIR(entry.status.st_mode)) {
      sealed.digests.emplace(std::move(entry.path), std::move(entry.digest));
    }
  }
  return sealed;
}

} // namespace ReleaseCodeSeal
} // namespace tb
