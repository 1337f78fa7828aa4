#pragma once

// Helper owners for session tests. A fake owner starts nothing: it records what the session asks
// of it as strings ("begin", "stop finish", "send choose 1 ..."), and the test decides which
// events, write failures and proofs reach the session, and in which order. Everything the test
// delivers goes through the main queue, as the real owner's deliveries do, so it arrives only when
// the test steps the loop. Refusals the real owner gives inside the call (a second begin or stop)
// happen inside the call here too.

#include "firstrun/NativeStartupRouting.h"
#include "helpers/SetupHelperOwner.h"
#include "helpers/SetupProcessWire.h"
#include "helpers/SingleHelperEvent.h"
#include "helpers/SingleProcessOwner.h"
#include "platform/Dispatch.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tb {

// The proofs tests deliver.
namespace FakeProofs {
// The helper ended with this status and it and its processes are gone; `forced` when the stop
// needed a signal or the run failed.
inline SetupCleanupProof exited(std::int32_t status = 0, bool forced = false) {
  return SetupCleanupProof(true, true, true, status, forced);
}
// The helper ended, but what it ran cannot be shown gone (a run never bound).
inline SetupCleanupProof unowned(std::int32_t status = 0) {
  return SetupCleanupProof(true, false, true, status, true);
}
inline SetupCleanupProof unknown() {
  return SetupCleanupProof::unknown();
}
} // namespace FakeProofs

// The part every fake owner shares: it implements the owner interface's begin and stop, and a
// fake for a protocol that sends adds its own send.
template <typename Interface> class FakeHelperRun : public Interface {
public:
  using Reply = typename Interface::Reply;
  using Log = std::vector<std::string>;
  using Event = SingleHelperEvent<Reply>;

  explicit FakeHelperRun(MainQueue& mainQueue) : mainQueue_(mainQueue) {}

  const Log& log() const { return log_; }
  bool began() const { return static_cast<bool>(receive_); }
  bool stopped() const { return stopped_; }

  // A begin refused inside the call, as for an owner that was already begun.
  bool refuseBegin = false;

  void reply(Reply value) { deliver(Event::reply(std::move(value))); }
  void channelFailed() { deliver(Event::channelFailed()); }
  void exited() { deliver(Event::exited()); }

  // Answers the stop with this proof through the main queue; the stop must have been asked.
  void prove(SetupCleanupProof proof) {
    if (!stopCompletion_)
      throw std::logic_error("prove without a stop");
    mainQueue_.post(
        [completion = std::exchange(stopCompletion_, nullptr), proof] { completion(proof); });
  }

  void begin(std::function<void(Event)> receive) override {
    log_.push_back("begin");
    if (refuseBegin || receive_) {
      receive(Event::channelFailed());
      return;
    }
    receive_ = std::move(receive);
  }

  void stop(SetupStopMode mode, std::function<void(SetupCleanupProof)> completion) override {
    log_.push_back(mode == SetupStopMode::finish ? "stop finish" : "stop abort");
    if (stopped_) {
      completion(SetupCleanupProof::unknown());
      return;
    }
    stopped_ = true;
    stopCompletion_ = std::move(completion);
  }

protected:
  void note(std::string entry) { log_.push_back(std::move(entry)); }
  MainQueue& mainQueue() { return mainQueue_; }

private:
  void deliver(Event event) {
    if (!receive_)
      throw std::logic_error("event before begin");
    mainQueue_.post([receive = receive_, event = std::move(event)] { receive(event); });
  }

  MainQueue& mainQueue_;
  Log log_;
  std::function<void(Event)> receive_;
  std::function<void(SetupCleanupProof)> stopCompletion_;
  bool stopped_ = false;
};

class FakeStartupOwner final : public FakeHelperRun<StartupHelperOwner> {
public:
  using FakeHelperRun::FakeHelperRun;

  // No StartupRequest can be made, so nothing can call this.
  void send(StartupRequest, std::function<void()>) override {
    throw std::logic_error("the routing helper is sent nothing");
  }
};

// Like the real setup owner, it is also asked a recovery session's questions about its run: each
// is logged as "check <session>" and left unanswered.
class FakeSetupOwner final : public FakeHelperRun<SingleProcessOwnerInterfaces<SetupProcessWire>> {
public:
  using FakeHelperRun::FakeHelperRun;

  // A send refused inside the call, as by an owner that is stopping or still writing.
  bool refuseSends = false;

  // Logged as "send <operation> <request>" followed by the parent and name of a choose or the
  // preview number of a confirm.
  void send(SetupRequest request, std::function<void()> failed) override {
    std::string entry = "send " + request.operation + " " + std::to_string(request.request);
    if (request.parent)
      entry += " " + *request.parent;
    if (request.name)
      entry += " " + *request.name;
    if (request.preview)
      entry += " " + std::to_string(*request.preview);
    note(entry);
    if (refuseSends) {
      failed();
      return;
    }
    sent_.push_back(std::move(request));
    writeFailures_.push_back(std::move(failed));
  }

  // Reports, through the main queue, that the write of the request with this number failed.
  void failWrite(std::int64_t request) {
    for (std::size_t i = 0; i < sent_.size(); ++i) {
      if (sent_[i].request == request) {
        mainQueue().post([failed = writeFailures_[i]] { failed(); });
        return;
      }
    }
    throw std::logic_error("no such request was sent");
  }

  const std::vector<SetupRequest>& sent() const { return sent_; }

  void checkQuiescent(std::string session, std::function<void(bool)> completion) override {
    note("check " + session);
    checks_.push_back(std::move(completion));
  }

private:
  std::vector<SetupRequest> sent_;
  std::vector<std::function<void()>> writeFailures_;
  std::vector<std::function<void(bool)>> checks_;
};

} // namespace tb
