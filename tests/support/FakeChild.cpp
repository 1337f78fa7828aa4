/*
 * Scripts a child process for setup code: FakeChildProcess is the handle the code under test
 * holds, and it forwards every call to a shared FakeChild that the test keeps too. The test queues
 * output and error chunks, read failures, write sizes and an exit, and the code's calls consume
 * these in order, log what they did and move the fake from running to exited or lost. An exit
 * stays pending until the next pollExit, so it is seen only when polled.
 */
#include "support/FakeChild.h"

#include <algorithm>
#include <csignal>
#include <utility>

namespace tb {

class FakeChildProcess final : public SetupChildProcess {
public:
  explicit FakeChildProcess(std::shared_ptr<FakeChild> child) : child_(std::move(child)) {}

  SetupDirectResult<void> start(const std::string&, const std::vector<std::string>&,
                                const std::map<std::string, std::string>&) override {
    return child_->start();
  }
  SetupDirectResult<void> pollExit() override { return child_->pollExit(); }
  SetupDirectResult<std::optional<std::string>> read(bool error) override {
    return child_->read(error);
  }
  SetupDirectResult<std::size_t> write(std::string_view bytes) override {
    return child_->write(bytes);
  }
  SetupDirectResult<void> endInput() override { return child_->endInput(); }
  SetupDirectResult<void> stop(int signal) override { return child_->stop(signal); }
  bool closeTransport() override { return child_->closeTransport(); }
  pid_t pid() const override { return child_->pid_; }
  std::optional<std::int32_t> status() const override { return child_->status_; }
  bool ownershipLost() const override { return child_->ownershipLost_; }

private:
  std::shared_ptr<FakeChild> child_;
};

std::unique_ptr<SetupChildProcess> FakeChild::process() {
  // The handle shares ownership, so the FakeChild must already be owned by a shared_ptr, and the
  // test and the handle then see the same state.
  return std::make_unique<FakeChildProcess>(shared_from_this());
}

void FakeChild::writeOutput(std::string chunk) {
  output_.chunks.emplace_back(std::move(chunk));
}

void FakeChild::closeOutput() {
  output_.closed = true;
}

void FakeChild::failNextOutputRead() {
  output_.chunks.emplace_back(std::nullopt);
}

void FakeChild::writeError(std::string chunk) {
  errors_.chunks.emplace_back(std::move(chunk));
}

void FakeChild::closeErrors() {
  errors_.closed = true;
}

void FakeChild::failNextErrorRead() {
  errors_.chunks.emplace_back(std::nullopt);
}

void FakeChild::exit(std::int32_t status, bool closeStreams) {
  // Only the first exit counts: a later one, while one is pending or after the status is known,
  // changes nothing but may still close the streams.
  if (!pendingExit_ && !status_)
    pendingExit_ = status;
  if (closeStreams) {
    closeOutput();
    closeErrors();
  }
}

void FakeChild::loseOwnership() {
  losing_ = true;
}

void FakeChild::takeOnWrites(std::vector<std::size_t> counts) {
  for (std::size_t count : counts)
    writes_.emplace_back(count);
}

void FakeChild::failNextWrite() {
  writes_.emplace_back(std::nullopt);
}

void FakeChild::noteIfClosed() {
  if (transportClosed_)
    ++callsAfterClose_;
}

SetupDirectResult<void> FakeChild::start() {
  log_.push_back("start");
  if (startFails || pid_ > 0)
    return std::unexpected(SetupDirectError::system);
  pid_ = runningPid;
  return {};
}

SetupDirectResult<void> FakeChild::pollExit() {
  ++polls_;
  if (pid_ <= 0)
    return {};
  // Ownership loss wins over a pending exit, so the pid drops and the status never arrives.
  if (losing_) {
    pid_ = 0;
    ownershipLost_ = true;
    return std::unexpected(SetupDirectError::system);
  }
  if (pendingExit_) {
    pid_ = 0;
    status_ = std::exchange(pendingExit_, std::nullopt);
  }
  return {};
}

SetupDirectResult<std::optional<std::string>> FakeChild::read(bool error) {
  noteIfClosed();
  if (transportClosed_)
    return std::unexpected(SetupDirectError::invalid);
  Stream& stream = error ? errors_ : output_;
  if (stream.chunks.empty())
    return stream.closed ? std::optional<std::string>(std::string()) : std::nullopt;
  auto chunk = std::move(stream.chunks.front());
  stream.chunks.pop_front();
  if (!chunk)
    return std::unexpected(SetupDirectError::system);
  return chunk;
}

SetupDirectResult<std::size_t> FakeChild::write(std::string_view bytes) {
  noteIfClosed();
  if (transportClosed_ || bytes.empty())
    return std::unexpected(SetupDirectError::invalid);
  // At most 4096 bytes are taken per call and a scripted count lowers that further, while a count
  // of 0 takes nothing and logs nothing yet still succeeds.
  std::size_t taken = std::min<std::size_t>(bytes.size(), 4096);
  if (!writes_.empty()) {
    auto scripted = writes_.front();
    writes_.pop_front();
    if (!scripted) {
      log_.push_back("write failed");
      return std::unexpected(SetupDirectError::system);
    }
    taken = std::min(taken, *scripted);
  }
  if (taken > 0) {
    input_.append(bytes.substr(0, taken));
    log_.push_back("write " + std::string(bytes.substr(0, taken)));
  }
  return taken;
}

SetupDirectResult<void> FakeChild::endInput() {
  noteIfClosed();
  log_.push_back("endInput");
  if (endInputFails)
    return std::unexpected(SetupDirectError::system);
  // Only a running child is ended here, and its streams close unless output is held open.
  if (pid_ > 0 && exitOnEndOfInput)
    exit(*exitOnEndOfInput, !outputHeldOpen);
  return {};
}

SetupDirectResult<void> FakeChild::stop(int signal) {
  if (signal != SIGTERM && signal != SIGKILL)
    return std::unexpected(SetupDirectError::invalid);
  // A signal to a child that has exited or whose ownership was lost succeeds with no effect and no
  // log.
  if (pid_ <= 0 || ownershipLost_)
    return {};
  bool term = signal == SIGTERM;
  log_.push_back(term ? "TERM" : "KILL");
  if (term ? !ignoresTerm : !ignoresKill)
    exit(-signal, !outputHeldOpen);
  return {};
}

bool FakeChild::closeTransport() {
  log_.push_back("closeTransport");
  transportClosed_ = true;
  return !closeFails;
}

} // namespace tb
