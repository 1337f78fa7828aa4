#pragma once

// What the direct children of the shell are started with: an exact program, argument list and
// environment (nothing inherited), and the checks that must hold before a child may be started at
// all, which the helper child and the application server share. DirectSpawn is the helpers' one
// posix_spawn, with the file actions the caller adds and the signal attributes it names; the
// server and its watcher are started by a clone and exec of their own (ReleaseServerChild), from
// the same lists.

#include "helpers/ProcessIdentity.h"

#include <map>
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tb {

// Owns one descriptor. Closing is explicit (close()) where a failure must be remembered; the
// destructor only releases what is still open, ignoring the result.
class UniqueDescriptor {
public:
  UniqueDescriptor() = default;
  explicit UniqueDescriptor(int fd) : fd_(fd) {}
  ~UniqueDescriptor();
  UniqueDescriptor(UniqueDescriptor&& other) noexcept : fd_(other.release()) {}
  UniqueDescriptor& operator=(UniqueDescriptor&& other) noexcept;
  UniqueDescriptor(const UniqueDescriptor&) = delete;
  UniqueDescriptor& operator=(const UniqueDescriptor&) = delete;

  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; false when the close failed. Nothing open counts as success.
  bool close();

private:
  int fd_ = -1;
};

// Children are never started as root, nor with real ids that differ from the effective ones.
bool childIdentityAllowed(const ProcessIdentity& identity);

// Descriptors 0 to 2 are open, so no descriptor made for a child can land on one of them.
bool standardDescriptorsOpen();

// Nothing else in this process reaps children: SIGCHLD has its default action and no
// SA_NOCLDWAIT. Otherwise a child's end and exit status cannot be proven ours.
bool soleChildReaper();

// A C string ends at its first zero byte, and an environment entry's first "=" ends its name:
// values that cannot pass through unchanged would start a different command.
bool passesUnchanged(const std::string& program, const std::vector<std::string>& arguments,
                     const std::map<std::string, std::string>& environment);

bool addNonBlocking(int fd);

// The zero-terminated strings of one start and the null-ended pointer lists into them: argv with
// argv[0] = program, and the environment as "name=value" sorted by name in byte order. Made before
// the start, so that nothing is allocated while it runs; the pointers stay valid while it lives.
struct SpawnLists {
  std::vector<std::string> strings;
  std::vector<char*> arguments;
  std::vector<char*> environment;
};

// False when the lists could not be allocated.
bool buildSpawnLists(SpawnLists& lists, const std::string& program,
                     const std::vector<std::string>& arguments,
                     const std::map<std::string, std::string>& environment);

// One spawn's file actions and attributes. initialise() sets every signal of `defaulted` to its
// default action and the signal mask to empty; the caller then adds its file actions and spawns.
class DirectSpawn {
public:
  DirectSpawn() = default;
  ~DirectSpawn();
  DirectSpawn(const DirectSpawn&) = delete;
  DirectSpawn& operator=(const DirectSpawn&) = delete;

  bool initialise(const sigset_t& defaulted);
  // Valid after a successful initialise().
  posix_spawn_file_actions_t* fileActions() { return &actions_; }

  // posix_spawn (never spawnp) of `program` with argv[0] = program; the environment is exactly
  // `environment`, sorted by name in byte order. The child's id, or none when the spawn failed.
  std::optional<pid_t> spawn(const std::string& program, const std::vector<std::string>& arguments,
                             const std::map<std::string, std::string>& environment);

  // Destroys the spawn objects; false when a destroy failed.
  bool release();

private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actionsInitialised_ = false;
  bool attributesInitialised_ = false;
};

} // namespace tb
