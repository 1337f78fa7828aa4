#pragma once

// What the helper process owner needs of the one child process it runs: a start from fixed
// launch values, a non-blocking poll for the child's end, non-blocking reads and writes of its
// channels, the end of its input, SIGTERM or SIGKILL, and the close of the channels.
// SetupDirectChild is the real one; owner tests substitute a fake.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tb {

enum class SetupDirectError {
  // The call is not allowed in this state or with these arguments.
  invalid,
  // A system call failed, a spawn resource was unusable, or sole ownership of the child is not
  // proven.
  system,
};

template <typename T> using SetupDirectResult = std::expected<T, SetupDirectError>;

// Bytes read from or written to a helper travel in std::string as raw bytes, not as text.
class SetupChildProcess {
public:
  virtual ~SetupChildProcess() = default;

  // Starts the child once; a second call, even after a failed one, is refused.
  virtual SetupDirectResult<void> start(const std::string& program,
                                        const std::vector<std::string>& arguments,
                                        const std::map<std::string, std::string>& environment) = 0;
  // Reaps the child if it has ended, without waiting.
  virtual SetupDirectResult<void> pollExit() = 0;
  // One read of at most 4096 bytes from standard output (error false) or standard error (error
  // true): absent when nothing is available now, empty at end of stream.
  virtual SetupDirectResult<std::optional<std::string>> read(bool error) = 0;
  // One send of at most 4096 bytes of `bytes` to standard input; 0 means try again later.
  virtual SetupDirectResult<std::size_t> write(std::string_view bytes) = 0;
  // Ends the child's standard input; its standard output stays readable.
  virtual SetupDirectResult<void> endInput() = 0;
  // Sends SIGTERM or SIGKILL; nothing once the child is reaped or lost.
  virtual SetupDirectResult<void> stop(int signal) = 0;
  // Closes both channels; true only if no close of this object ever failed.
  virtual bool closeTransport() = 0;

  // The child's process id while an unreaped child is owned, else 0.
  virtual pid_t pid() const = 0;
  // Once reaped: the exit code, or the negated number of the signal that ended the child.
  virtual std::optional<std::int32_t> status() const = 0;
  // True once sole reaping of the child can no longer be proven.
  virtual bool ownershipLost() const = 0;
};

} // namespace tb
