#pragma once

// The owner of one helper run. It starts the helper as a direct child from the launch values,
// polls the child's non-blocking channels from a private serial queue every 20 ms, turns standard
// output into replies through the protocol's wire under the wire's reply and output bounds,
// requires the error pipe to stay empty, writes one request line at a time, stops the child by
// ending its input and escalating to SIGTERM and SIGKILL, and ends with one cleanup proof saying
// how far the end of the child and of everything it ran is proven.
//
// begin, send, stop and checkQuiescent are called on the main thread. Their callbacks run on the
// main thread: a refusal inside the call, everything else later through the main queue. All other
// state lives on the private queue; the two sides share no field and take no lock.
//
// The owner is used once: at most one child and one final proof. Releasing it neither stops nor
// signals the child: the queued work and the polling timer hold the owner until the run is closed.

#include "helpers/SetupChildProcess.h"
#include "helpers/SetupDirectChild.h"
#include "helpers/SetupHelperOwner.h"
#include "helpers/SetupProcessWire.h"
#include "helpers/SetupSingleLaunch.h"
#include "helpers/SingleHelperEvent.h"
#include "helpers/SingleHelperOwner.h"
#include "helpers/SingleProcessWire.h"
#include "platform/Dispatch.h"
#include "platform/MainThread.h"

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tb {

// The interfaces an owner provides for the sessions of its protocol: the helper owner over its
// request and reply types, and more where specialised. The owner's operations of the same names
// implement them.
template <typename Wire>
struct SingleProcessOwnerInterfaces
    : SingleHelperOwner<typename Wire::Request, typename Wire::Reply> {};

template <>
struct SingleProcessOwnerInterfaces<SetupProcessWire> : SetupHelperOwner,
                                                        SetupQuiescenceChecking {};

template <SingleProcessWire Wire>
class SingleProcessOwner final : public SingleProcessOwnerInterfaces<Wire>,
                                 public std::enable_shared_from_this<SingleProcessOwner<Wire>> {
  struct Passkey {
    explicit Passkey() = default;
  };

public:
  using Request = typename Wire::Request;
  using Reply = typename Wire::Reply;
  using Event = SingleHelperEvent<Reply>;
  using Receive = std::function<void(Event)>;
  using Completion = std::function<void(SetupCleanupProof)>;

  static constexpr const char* queueLabel = "com.tallowbrook.single-setup";
  static constexpr Duration pollInterval = std::chrono::milliseconds(20);
  static constexpr Duration pollLeeway = std::chrono::milliseconds(5);
  // Counted from the first stop of the run.
  static constexpr std::uint64_t termAfterNanoseconds = 1'000'000'000;
  static constexpr std::uint64_t killAfterNanoseconds = 2'000'000'000;
  static constexpr std::uint64_t giveUpAfterNanoseconds = 4'000'000'000;
  // Output exactly at this bound is allowed; the byte beyond fails the run.
  static constexpr std::size_t maxOutputBytes =
      static_cast<std::size_t>(Wire::maxReplies) * static_cast<std::size_t>(Wire::maxFrameBytes);

  // `child` defaults to a real direct child; tests hand in a fake.
  static std::shared_ptr<SingleProcessOwner> create(Dispatch& dispatch, SetupSingleLaunch launch,
                                                    std::unique_ptr<SetupChildProcess> child = {}) {
    if (!child)
      child = std::make_unique<SetupDirectChild>();
    return std::make_shared<SingleProcessOwner>(Passkey{}, dispatch, std::move(launch),
                                                std::move(child));
  }

  SingleProcessOwner(Passkey, Dispatch& dispatch, SetupSingleLaunch launch,
                     std::unique_ptr<SetupChildProcess> child)
      : dispatch_(dispatch), launch_(std::move(launch)), child_(std::move(child)),
        queue_(dispatch.makeSerialQueue(queueLabel)) {}

  SingleProcessOwner(const SingleProcessOwner&) = delete;
  SingleProcessOwner& operator=(const SingleProcessOwner&) = delete;

  // Starts the helper once and delivers its events to `receive`, in order. A second begin, or one
  // after a stop, gets channelFailed inside the call and changes nothing.
  void begin(Receive receive) override {
    requireMainThread("SingleProcessOwner::begin");
    if (began_ || stopSubmitted_) {
      receive(Event::channelFailed());
      return;
    }
    began_ = true;
    queue_->post([self = this->shared_from_this(), receive = std::move(receive)]() mutable {
      self->beginOnQueue(std::move(receive));
    });
  }

  // Queues one request line. `failed` runs exactly once if the line is not completely written:
  // inside the call when the send is refused (not begun, stopping, a send still outstanding, the
  // request does not encode), otherwise later when the stop cuts it off or the write fails.
  void send(Request request, std::function<void()> failed) override {
    requireMainThread("SingleProcessOwner::send");
    if (!began_ || stopSubmitted_ || sendSubmitted_) {
      failed();
      return;
    }
    auto line = Wire::encode(request);
    // An empty line could never complete and would hold every later send back.
    if (!line || line->empty()) {
      failed();
      return;
    }
    sendSubmitted_ = true;
    queue_->post([self = this->shared_from_this(), line = std::move(*line),
                  failed = std::move(failed)]() mutable {
      self->sendOnQueue(std::move(line), std::move(failed));
    });
  }

  // Begins the stop once; `completion` receives the final proof after every event of the run. A
  // second stop gets the unknown proof inside the call.
  void stop(SetupStopMode mode, Completion completion) override {
    requireMainThread("SingleProcessOwner::stop");
    if (stopSubmitted_) {
      completion(SetupCleanupProof::unknown());
      return;
    }
    stopSubmitted_ = true;
    bool wasBegun = began_;
    queue_->post([self = this->shared_from_this(), mode, wasBegun,
                  completion = std::move(completion)]() mutable {
      self->stopOnQueue(mode, wasBegun, std::move(completion));
    });
  }

  // Answers, through the main queue, whether the run is provably over (its final proof is
  // `absent`) and was bound to exactly this session. Starts nothing.
  void checkQuiescent(std::string session, std::function<void(bool)> completion) {
    requireMainThread("SingleProcessOwner::checkQuiescent");
    queue_->post([self = this->shared_from_this(), session = std::move(session),
                  completion = std::move(completion)]() mutable {
      bool quiescent = self->finalProof_ && self->finalProof_->absent() && self->boundSession_ &&
                       *self->boundSession_ == session;
      self->dispatch_.mainQueue().post(
          [quiescent, completion = std::move(completion)] { completion(quiescent); });
    });
  }

private:
  using Batch = std::vector<Event>;

  // --- On the queue from here on.

  void beginOnQueue(Receive receive) {
    receive_ = std::move(receive);
    if (!launch_.valid() ||
        !child_->start(launch_.program(), launch_.arguments(Wire::role), launch_.environment())) {
      failWithoutChild();
      return;
    }
    timer_ = queue_->scheduleRepeating(Duration::zero(), pollInterval, pollLeeway,
                                       [self = this->shared_from_this()] { self->tick(); });
  }

  void failWithoutChild() {
    failed_ = true;
    child_->closeTransport();
    reportedFailure_ = true;
    emit(Batch{Event::channelFailed()});
    finish(SetupCleanupProof::unknown());
  }

  void sendOnQueue(std::string line, std::function<void()> failed) {
    if (!stoppedAt_ && !finalProof_ && outgoing_.empty()) {
      outgoing_ = std::move(line);
      writeFailure_ = std::move(failed);
      return;
    }
    dispatch_.mainQueue().post([self = this->shared_from_this(), failed = std::move(failed)] {
      self->sendSubmitted_ = false;
      failed();
    });
  }

  void stopOnQueue(SetupStopMode mode, bool wasBegun, Completion completion) {
    completion_ = std::move(completion);
    if (finalProof_) {
      finish(*finalProof_);
      return;
    }
    startStop(mode);
    if (!wasBegun)
      finish(SetupCleanupProof::unknown());
  }

  void tick() {
    if (!child_->pollExit())
      fail();
    // Output that ended before any stop is judged only now that the exit has been looked for
    // again: a helper that ends by itself closes its output a moment before waitpid can see it.
    if (std::exchange(outputEndedUnstopped_, false) && !child_->status())
      fail();
    if (child_->status() && !stoppedAt_)
      startStop(SetupStopMode::finish);

    if (!delivering_ && !finalProof_) {
      Batch batch;
      bool outputFailed = false;
      if (!outputEOF_ && !readOutput(batch)) {
        outputRefused_ = true;
        fail();
        outputFailed = true;
      }
      if (!outputFailed && !errorEOF_)
        readErrors();
      if (failed_ && !reportedFailure_) {
        reportedFailure_ = true;
        batch.push_back(Event::channelFailed());
      }
      if (child_->status() && outputEOF_ && errorEOF_ && !reportedExit_) {
        reportedExit_ = true;
        batch.push_back(Event::exited());
      }
      emit(std::move(batch));
    }

    if (!stoppedAt_ && !outgoing_.empty()) {
      auto written = child_->write(outgoing_);
      if (!written) {
        fail();
      } else {
        outgoing_.erase(0, *written);
        if (outgoing_.empty())
          clearWrite(false);
      }
    }

    if (stoppedAt_) {
      std::uint64_t elapsed = dispatch_.clock().uptimeNanoseconds() - *stoppedAt_;
      if (elapsed >= termAfterNanoseconds)
        signalTerm();
      if (elapsed >= killAfterNanoseconds && !killSent_ && child_->pid() > 0) {
        killSent_ = true;
        forced_ = true;
        if (!child_->stop(SIGKILL))
          failed_ = true;
      }
      // The timer keeps polling after the give-up, so the child is still reaped when it ends.
      if (elapsed >= giveUpAfterNanoseconds && !finalProof_ && !delivering_) {
        child_->closeTransport();
        finish(SetupCleanupProof::unknown());
      }
    }

    if (child_->status() && ((outputEOF_ && errorEOF_ && !delivering_) || finalProof_)) {
      bool closed = child_->closeTransport();
      stopTimer();
      finish(SetupCleanupProof(true, boundSession_.has_value() && !child_->ownershipLost(),
                               outputEOF_ && errorEOF_ && closed, child_->status(),
                               forced_ || failed_));
    } else if (child_->ownershipLost()) {
      child_->closeTransport();
      stopTimer();
      finish(SetupCleanupProof::unknown());
    }
  }

  // One read of standard output into `batch`; false on a failure of the run. Replies decoded
  // before a failure in the same chunk stay in the batch. Once the output has been refused, what
  // follows is only read to its end, never decoded: nothing written after a refused first reply,
  // by the helper or by anything that shares its output, can bind the run.
  bool readOutput(Batch& batch) {
    auto read = child_->read(false);
    if (!read)
      return false;
    if (!*read)
      return true;
    const std::string& chunk = **read;
    if (chunk.empty()) {
      outputEOF_ = true;
      if (outputRefused_)
        return true;
      if (!framer_.finish())
        return false;
      if (!stoppedAt_)
        outputEndedUnstopped_ = true;
      return true;
    }
    if (outputRefused_)
      return true;
    outputBytes_ += chunk.size();
    if (outputBytes_ > maxOutputBytes)
      return false;
    auto replies = framer_.consume(chunk);
    if (!replies)
      return false;
    for (auto& reply : *replies) {
      if (replies_ == 0) {
        // A run that failed before its first reply can no longer be bound by it.
        if (failed_)
          return false;
        auto binding = Wire::initialBinding(reply);
        if (!binding)
          return false;
        boundSession_ = std::move(*binding);
      }
      if (++replies_ > static_cast<std::size_t>(Wire::maxReplies))
        return false;
      batch.push_back(Event::reply(std::move(reply)));
    }
    return true;
  }

  // The error pipe must stay empty: one byte fails the run.
  void readErrors() {
    auto read = child_->read(true);
    if (!read) {
      fail();
    } else if (*read) {
      if ((*read)->empty())
        errorEOF_ = true;
      else
        fail();
    }
  }

  void fail() {
    failed_ = true;
    startStop(SetupStopMode::abort);
  }

  void startStop(SetupStopMode mode) {
    if (!stoppedAt_) {
      stoppedAt_ = dispatch_.clock().uptimeNanoseconds();
      if (!outgoing_.empty())
        failed_ = true;
      clearWrite(true);
      if (!child_->endInput())
        failed_ = true;
    }
    // An abort after a finish stop signals at once but keeps the escalation's first clock.
    if (mode == SetupStopMode::abort) {
      forced_ = true;
      signalTerm();
    }
  }

  void signalTerm() {
    // Once the child is reaped its pid is 0, so no signal can reach a reused process id.
    if (termSent_ || child_->pid() <= 0)
      return;
    termSent_ = true;
    forced_ = true;
    if (!child_->stop(SIGTERM))
      failed_ = true;
  }

  void clearWrite(bool failure) {
    auto callback = std::exchange(writeFailure_, std::nullopt);
    outgoing_.clear();
    if (!callback)
      return;
    dispatch_.mainQueue().post(
        [self = this->shared_from_this(), failure, callback = std::move(*callback)] {
          self->sendSubmitted_ = false;
          if (failure)
            callback();
        });
  }

  // At most one batch is in flight: the channels are not read again until the main queue has
  // handed the whole batch to the session, so a slow session slows the reading down.
  void emit(Batch batch) {
    if (batch.empty() || delivering_ || finalProof_)
      return;
    delivering_ = true;
    dispatch_.mainQueue().post(
        [self = this->shared_from_this(), receive = receive_, batch = std::move(batch)] {
          for (const Event& event : batch) {
            if (receive)
              receive(event);
          }
          self->queue_->post([self] { self->delivering_ = false; });
        });
  }

  // Records the first proof only; a stored completion always receives that first proof. Every
  // batch is already on the main queue by now, so the events arrive before the completion.
  void finish(const SetupCleanupProof& proof) {
    if (!finalProof_) {
      finalProof_ = proof;
      // The handler's captures belong to the main thread; release them there.
      if (receive_)
        dispatch_.mainQueue().post([released = std::exchange(receive_, {})] {});
    }
    if (!completion_)
      return;
    dispatch_.mainQueue().post(
        [completion = std::exchange(completion_, {}), proof = *finalProof_] { completion(proof); });
  }

  // Cancelling on the queue itself is exact: no further tick runs, and the timer lets go of the
  // handler and so of the owner.
  void stopTimer() {
    if (auto timer = std::exchange(timer_, nullptr))
      timer->cancel();
  }

  Dispatch& dispatch_;
  const SetupSingleLaunch launch_;
  const std::unique_ptr<SetupChildProcess> child_;
  const std::shared_ptr<SerialQueue> queue_;

  // Main thread only.
  bool began_ = false;
  bool stopSubmitted_ = false;
  bool sendSubmitted_ = false;

  // Queue only.
  std::shared_ptr<WorkItem> timer_;
  Receive receive_;
  Completion completion_;
  std::optional<SetupCleanupProof> finalProof_;
  std::string outgoing_;
  std::optional<std::function<void()>> writeFailure_;
  Wire framer_;
  std::size_t replies_ = 0;
  std::size_t outputBytes_ = 0;
  bool outputEOF_ = false;
  // Standard output failed: the rest of it is drained, not decoded.
  bool outputRefused_ = false;
  bool errorEOF_ = false;
  // Standard output ended while no stop had begun; judged on the next tick.
  bool outputEndedUnstopped_ = false;
  std::optional<std::string> boundSession_;
  bool failed_ = false;
  bool forced_ = false;
  bool reportedFailure_ = false;
  bool reportedExit_ = false;
  bool delivering_ = false;
  std::optional<std::uint64_t> stoppedAt_;
  bool termSent_ = false;
  bool killSent_ = false;
};

} // namespace tb
