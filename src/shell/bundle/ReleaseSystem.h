#pragma once

// What the bundle and data-directory checks ask of the system: the process's ids, the running
// program's executable and image, the account's home and per-user temporary directory, and the
// threads the seal hashes on. Production takes them from the kernel and the password database
// (never from argv or the environment); tests and tools inject them, so the checks themselves
// stay exactly as they are.

#include "helpers/ProcessIdentity.h"

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>

namespace tb {

// Points inside the checks where another process could change the file system; tests do so
// there to show that each change is caught.
enum class ReleaseCheckpoint {
  // The seal opened the bundle folder; everything it lists and hashes next is reached through
  // that descriptor.
  sealOpened,
  // One read of a file the seal hashes returned bytes; the next read, or the file's status
  // taken again, follows. Reached on the hashing threads, one call at a time.
  sealRead,
  // The seal hashed every file; its manifest is compared with the signed one next.
  sealHashed,
  // A data file's status was taken; it is opened next.
  beforeOpen,
  // One read of a data file returned bytes; the next read follows.
  afterRead,
  // Both data files were read once; the bundle folder's identity is taken again next.
  betweenReads,
  // A data directory's status was taken by its path; the directory is opened next.
  beforeDirectoryOpen,
  // Every data directory is open; each is verified again next.
  beforeFinalCheck,
};

struct ReleaseSystem {
  ProcessIdentityProvider identity;
  // The running program's executable path as the kernel names it.
  std::function<std::optional<std::string>()> executable;
  // What to open to read the image of the running program itself.
  std::string runningImage;
  // The home directory of the account with the given user id.
  std::function<std::optional<std::string>(uid_t)> accountHome;
  // The per-user temporary directory of the given user id.
  std::function<std::optional<std::string>(uid_t)> userTemporary;
  // Called at each checkpoint with the path concerned; empty in production.
  std::function<void(ReleaseCheckpoint, const std::string&)> checkpoint;
  // Starts a thread running `work`, throwing std::system_error when none can be made, as
  // std::jthread does; the seal's hashing threads come from here. Empty: std::jthread.
  std::function<std::jthread(std::function<void()>)> startThread;

  // The running process: /proc/self/exe, the password database, /run/user/<real uid>.
  static ReleaseSystem current();

  void reach(ReleaseCheckpoint point, const std::string& path) const {
    if (checkpoint) {
      checkpoint(point, path);
    }
  }

  std::jthread thread(std::function<void()> work) const {
    return startThread ? startThread(std::move(work)) : std::jthread(std::move(work));
  }
};

} // namespace tb
