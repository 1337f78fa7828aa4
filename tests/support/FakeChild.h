#pragma once

// A scripted child process for helper-owner tests. The test keeps the FakeChild and hands the
// owner its process(); the test then decides what each poll, read and write returns and how the
// "child" answers the end of its input and signals. Calls that change something are recorded as
// strings ("start", "endInput", "TERM", "KILL", "write hello", "closeTransport"), so an ordering
// assertion is one line.

#include "helpers/SetupChildProcess.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tb {

class FakeChild : public std::enable_shared_from_this<FakeChild> {
public:
  using Log = std::vector<std::string>;

  static constexpr pid_t runningPid = 4242;

  // The SetupChildProcess the owner drives; it forwards to this object.
  std::unique_ptr<SetupChildProcess> process();

  // --- Scripting.

  // Standard output and the error pipe: queued chunks are read one per read; once they are used
  // up, a read gives no data, or end of stream after close.
  void writeOutput(std::string chunk);
  void closeOutput();
  void failNextOutputRead();
  void writeError(std::string chunk);
  void closeErrors();
  void failNextErrorRead();

  // The child ends; the next poll reaps it with this status. `closeStreams` also ends both
  // streams, as a process's own exit does unless something else still holds them.
  void exit(std::int32_t status, bool closeStreams = true);
  // The next poll fails as for a child this process can no longer prove it alone reaps.
  void loseOwnership();

  // What each write call takes, in order (bytes taken, 0 for "try again"); once used up, writes
  // take everything up to 4096 bytes.
  void takeOnWrites(std::vector<std::size_t> counts);
  void failNextWrite();

  bool startFails = false;
  bool endInputFails = false;
  bool closeFails = false;
  // How the child answers: the end of its input (an exit status, or nothing), SIGTERM and SIGKILL.
  std::optional<std::int32_t> exitOnEndOfInput = 0;
  bool ignoresTerm = false;
  bool ignoresKill = false;
  // A process the helper started keeps its output open: its own end does not end the streams.
  bool outputHeldOpen = false;

  // --- Observation.

  const Log& log() const { return log_; }
  // Every byte the owner wrote to the child's input.
  const std::string& input() const { return input_; }
  std::size_t polls() const { return polls_; }
  // Calls made after the transport was closed, other than polls and signals.
  std::size_t callsAfterClose() const { return callsAfterClose_; }
  bool started() const { return pid_ > 0 || status_.has_value() || ownershipLost_; }

private:
  friend class FakeChildProcess;

  struct Stream {
    std::deque<std::optional<std::string>> chunks; // none: a failed read
    bool closed = false;
  };

  SetupDirectResult<void> start();
  SetupDirectResult<void> pollExit();
  SetupDirectResult<std::optional<std::string>> read(bool error);
  SetupDirectResult<std::size_t> write(std::string_view bytes);
  SetupDirectResult<void> endInput();
  SetupDirectResult<void> stop(int signal);
  bool closeTransport();
  void noteIfClosed();

  Log log_;
  Stream output_;
  Stream errors_;
  std::deque<std::optional<std::size_t>> writes_; // none: a failed write
  std::string input_;
  pid_t pid_ = 0;
  std::optional<std::int32_t> status_;
  std::optional<std::int32_t> pendingExit_;
  bool losing_ = false;
  bool ownershipLost_ = false;
  bool transportClosed_ = false;
  std::size_t polls_ = 0;
  std::size_t callsAfterClose_ = 0;
};

} // namespace tb
