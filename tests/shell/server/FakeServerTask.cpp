#include "FakeServerTask.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <utility>

namespace tb {

class FakeServerTask final : public ReleaseServerTask {
public:
  explicit FakeServerTask(std::shared_ptr<FakeServer> server) : server_(std::move(server)) {}

  void setTerminationHandler(TerminationHandler handler) override {
    server_->handler_ = std::move(handler);
  }
  bool launch(const ReleaseApplicationCommand& command, int output, SerialQueue&) override {
    return server_->launch(command, output);
  }
  bool running() override { return server_->running_; }
  void interrupt() override { server_->interrupt(); }

private:
  std::shared_ptr<FakeServer> server_;
};

std::unique_ptr<ReleaseServerTask> FakeServer::task() {
  return std::make_unique<FakeServerTask>(shared_from_this());
}

bool FakeServer::launch(const ReleaseApplicationCommand& command, int output) {
  log_.push_back("launch");
  command_.emplace(command);
  // With both launchFails and leavesServerRunning set, launch reports failure yet the server keeps
  // running with its output open.
  if (launchFails && !leavesServerRunning)
    return false;
  // The server's own copy of the write end; the object closes its copy after the launch.
  output_ = UniqueDescriptor(fcntl(output, F_DUPFD_CLOEXEC, 3));
  running_ = true;
  return !launchFails;
}

void FakeServer::interrupt() {
  log_.push_back("INT");
  if (running_ && endOnInterrupt)
    exit(*endOnInterrupt);
}

bool FakeServer::write(const std::string& bytes) {
  return output_.open() &&
         ::write(output_.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

std::size_t FakeServer::unread() const {
  // Both ends of a pipe share its buffer, so the server's end can tell what is waiting.
  int count = 0;
  // A closed descriptor or a failed ioctl both read as nothing waiting.
  if (!output_.open() || ioctl(output_.get(), FIONREAD, &count) != 0)
    return 0;
  return static_cast<std::size_t>(count);
}

void FakeServer::closeOutput() {
  output_.close();
}

void FakeServer::exit(ReleaseServerTermination termination, bool closeStreams, bool deliver) {
  running_ = false;
  if (closeStreams)
    closeOutput();
  pendingExit_.emplace(termination);
  // Passing deliver as false leaves the exit pending until deliverExit is called.
  if (deliver)
    deliverExit();
}

void FakeServer::deliverExit() {
  if (!pendingExit_)
    return;
  auto termination = *std::exchange(pendingExit_, std::nullopt);
  // Clearing the handler means it fires at most once; a later exit with no handler is simply
  // discarded.
  if (auto handler = std::exchange(handler_, {}))
    handler(termination);
}

void FakeServer::endUnobserved() {
  running_ = false;
  closeOutput();
  // An empty termination reports that the exit status was never observed.
  pendingExit_.emplace(std::nullopt);
  deliverExit();
}

} // namespace tb
