/*
 * Runs one start of the application server on two sides. The main-thread methods own the
 * completion, the end callback and the failure reference. The private-queue methods spawn the
 * task, feed its output to the readiness checker and turn its exit into an end, posting every
 * outcome to the main queue as a turn that holds the object. The two sides meet only at
 * launchPending_: stop or the deadline clears it under launchLock_, and launch takes it at most
 * once.
 */
#include "shell/server/ReleaseApplicationProcess.h"

#include "platform/Decimal.h"
#include "platform/MainThread.h"
#include "shell/server/ReleaseServerChild.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <utility>

namespace tb {
namespace {

// Uptime is in nanoseconds and truncates to whole milliseconds, so from 1'000'000 to 3'500'000
// gives 2. A clock reading earlier than the start gives 0 instead of wrapping.
std::uint64_t millisecondsBetween(std::uint64_t from, std::uint64_t to) {
  return to < from ? 0 : (to - from) / 1'000'000;
}

} // namespace

std::expected<std::shared_ptr<ReleaseApplicationProcess>, ApplicationReadinessError>
ReleaseApplicationProcess::create(Dispatch& dispatch, ReleaseApplicationCommand command,
                                  std::unique_ptr<ReleaseServerTask> task) {
  // The checker is built first, so a bad identifier or port refuses create before any object,
  // queue or descriptor exists.
  auto framer = ReleaseApplicationReadiness::make(command.launchID(), command.port());
  if (!framer)
    return std::unexpected(framer.error());
  // A null task means a real child.
  if (!task)
    task = std::make_unique<ReleaseServerChild>();
  return std::make_shared<ReleaseApplicationProcess>(Passkey{}, dispatch, std::move(command),
                                                     std::move(task), std::move(*framer));
}

ReleaseApplicationProcess::ReleaseApplicationProcess(Passkey, Dispatch& dispatch,
                                                     ReleaseApplicationCommand command,
                                                     std::unique_ptr<ReleaseServerTask> task,
                                                     ReleaseApplicationReadiness framer)
    : dispatch_(dispatch), command_(std::move(command)), process_(std::move(task)),
      queue_(dispatch.makeSerialQueue(queueLabel)), framer_(std::move(framer)) {}

// --- Main thread.

void ReleaseApplicationProcess::begin(Completion completion, Ended ended) {
  requireMainThread("ReleaseApplicationProcess::begin");
  // The first begin's completion stays pending. Only the refused call's own completion gets
  // cancelled.
  if (began_ || stopRequested_) {
    completion(std::unexpected(ApplicationLaunchFailure::cancelled()));
    return;
  }
  began_ = true;
  completion_ = std::move(completion);
  onEnd_ = std::move(ended);
  beganUptime_ = dispatch_.clock().uptimeNanoseconds();
  // The deadline holds the object weakly, so it alone never keeps a released object alive.
  deadline_ = dispatch_.mainQueue().postAfter(launchDeadline, [weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->launchDeadlinePassed();
  });
  // launch reads beganUptime_, which was set just above, before this post.
  queue_->post([self = shared_from_this()] { self->launch(); });
}

void ReleaseApplicationProcess::stop() {
  requireMainThread("ReleaseApplicationProcess::stop");
  if (stopRequested_)
    return;
  // Keeps the object alive through the resolve below, even if the completion drops the caller's
  // last reference.
  auto self = shared_from_this();
  stopRequested_ = true;
  // A launch that has not yet reached takeLaunchAdmission then reports notStarted and spawns
  // nothing.
  cancelLaunchAdmission();
  // Queued behind the launch: if the launch took the admission, the server exists by then.
  queue_->post([self] {
    if (self->process_->running())
      self->process_->interrupt();
  });
  resolve(std::unexpected(ApplicationLaunchFailure::cancelled()), std::nullopt);
}

void ReleaseApplicationProcess::launchDeadlinePassed() {
  // A deadline turn already queued when the start resolved does nothing.
  if (!completion_)
    return;
  cancelLaunchAdmission();
  resolve(std::unexpected(ApplicationLaunchFailure::deadline()), std::nullopt);
  // resolve has already taken the completion, so stop's own cancelled result finds none. The
  // reference keeps deadline.
  stop();
}

void ReleaseApplicationProcess::resolve(Result result, std::optional<std::int32_t> exitStatus) {
  requireMainThread("ReleaseApplicationProcess::resolve");
  // The completion is taken before it runs, so a resolve from inside it finds none. The deadline
  // is cancelled on every call, even a late one.
  auto completion = std::exchange(completion_, {});
  if (auto deadline = std::exchange(deadline_, {}))
    deadline->cancel();
  if (!completion)
    return;
  // Only the first failure is recorded, and a success never is. launchMilliseconds_ may still be
  // empty here and is patched in later.
  if (!result && !failureReference_)
    failureReference_.emplace(result.error(), elapsedMilliseconds(), exitStatus,
                              launchMilliseconds_);
  completion(std::move(result));
}

void ReleaseApplicationProcess::reportEnd(ApplicationProcessEnd end) {
  std::optional<std::int32_t> status;
  // exited carries its status, and refusedBeforeAdmission counts as status 78. Any other end has
  // no status.
  if (end.kind() == ApplicationProcessEnd::Kind::exited)
    status = end.status();
  else if (end.kind() == ApplicationProcessEnd::Kind::refusedBeforeAdmission)
    status = ReleaseApplicationReadiness::refusalExit;
  if (status && failureReference_)
    failureReference_ = failureReference_->recordingExitStatus(*status);
  // An end nobody asked for fails the start, even one that had already succeeded.
  if (!failureReference_ && !stopRequested_)
    failureReference_.emplace(ApplicationLaunchFailure::serverExited(), elapsedMilliseconds(),
                              status, launchMilliseconds_);
  // This fails a start only if it is still pending. Otherwise resolve does nothing.
  resolve(std::unexpected(ApplicationLaunchFailure::serverExited()), status);
  // Taken before it is called, so the end is reported at most once, and always after the result.
  if (auto ended = std::exchange(onEnd_, {}))
    ended(end);
}

void ReleaseApplicationProcess::recordLaunchMilliseconds(std::uint64_t milliseconds) {
  launchMilliseconds_ = milliseconds;
  // The launch time may arrive after the first failure, and is then added to its reference.
  if (failureReference_)
    failureReference_ = failureReference_->recordingLaunchMilliseconds(milliseconds);
}

std::uint64_t ReleaseApplicationProcess::elapsedMilliseconds() const {
  return millisecondsBetween(beganUptime_, dispatch_.clock().uptimeNanoseconds());
}

// --- Private queue.

void ReleaseApplicationProcess::launch() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    failLaunch();
    return;
  }
  output_ = UniqueDescriptor(ends[0]);
  UniqueDescriptor serverOutput(ends[1]);
  // A readable event that finds nothing must return EAGAIN rather than stall the private queue.
  if (!addNonBlocking(output_.get())) {
    serverOutput.close();
    failLaunch();
    return;
  }
  // Set before the admission, so an exit during the spawn is never missed. Each termination is
  // posted back onto the private queue.
  process_->setTerminationHandler(
      [self = shared_from_this()](std::optional<ReleaseServerTermination> termination) {
        self->queue_->post([self, termination] { self->didExit(termination); });
      });
  if (!takeLaunchAdmission()) {
    // Clearing the handler drops the strong reference it holds, since no exit will ever come.
    process_->setTerminationHandler({});
    serverOutput.close();
    output_.close();
    submitEnd(ApplicationProcessEnd::notStarted());
    return;
  }
  const bool spawned = process_->launch(command_, serverOutput.get(), *queue_);
  // Only the server may hold the write end: a copy kept here would hide its end of output, and
  // every start would fail by the deadline.
  serverOutput.close();
  if (!spawned) {
    failLaunch();
    return;
  }
  // Measured here but stored on the main thread, which alone owns launchMilliseconds_.
  const std::uint64_t launchMilliseconds =
      millisecondsBetween(beganUptime_, dispatch_.clock().uptimeNanoseconds());
  dispatch_.mainQueue().post([self = shared_from_this(), launchMilliseconds] {
    self->recordLaunchMilliseconds(launchMilliseconds);
  });
  reader_ = queue_->watchReadable(output_.get(), [self = shared_from_this()] { self->read(); });
}

void ReleaseApplicationProcess::failLaunch() {
  output_.close();
  // The failure is posted before the end, so on the main queue the result arrives first.
  dispatch_.mainQueue().post([self = shared_from_this()] {
    self->resolve(std::unexpected(ApplicationLaunchFailure::launchFailed()), std::nullopt);
  });
  // A server that is running will exit, and didExit reports its end. Otherwise the end is reported
  // here as unproven.
  if (process_->running()) {
    // The exit handling reports its end.
    process_->interrupt();
    return;
  }
  process_->setTerminationHandler({});
  submitEnd(ApplicationProcessEnd::unproven());
}

void ReleaseApplicationProcess::read() {
  // reader_ is empty after closeReader, so events still queued after it are ignored.
  if (!reader_)
    return;
  char buffer[readBytes];
  const ssize_t count = ::read(output_.get(), buffer, sizeof buffer);
  if (count < 0) {
    // EAGAIN, EWOULDBLOCK and EINTR just wait for the next event. Any other error fails the
    // receipt.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      failReceipt();
    return;
  }
  if (count > 0) {
    // The checker fails on the first byte that can no longer start either line, or that would make
    // the output longer than the readiness line.
    if (!framer_.consume(std::string_view(buffer, static_cast<std::size_t>(count))))
      failReceipt();
    return;
  }
  // End of output. After the refusal line only the exit can tell what it means.
  if (framer_.finishRefusal()) {
    closeReader();
    return;
  }
  if (!framer_.finish()) {
    failReceipt();
    return;
  }
  closeReader();
  // The readiness line of a server that has already ended admits nothing.
  if (!process_->running()) {
    failReceipt();
    return;
  }
  auto address = Url::parse("http://127.0.0.1:" + decimalText(command_.port()) + "/");
  dispatch_.mainQueue().post([self = shared_from_this(), address = std::move(*address)] {
    self->resolve(address, std::nullopt);
  });
}

void ReleaseApplicationProcess::failReceipt() {
  closeReader();
  dispatch_.mainQueue().post([self = shared_from_this()] {
    // It resolves before stop, so the reference records invalidReceipt and not cancelled. stop
    // then sends the interrupt.
    self->resolve(std::unexpected(ApplicationLaunchFailure::invalidReceipt()), std::nullopt);
    self->stop();
  });
}

void ReleaseApplicationProcess::closeReader() {
  // Safe to repeat: a second call finds no reader, and the descriptor is already closed.
  if (auto reader = std::exchange(reader_, {}))
    reader->cancel();
  output_.close();
}

void ReleaseApplicationProcess::didExit(std::optional<ReleaseServerTermination> termination) {
  process_->setTerminationHandler({});
  // With no termination, how the server ended cannot be known.
  if (!termination) {
    closeReader();
    submitEnd(ApplicationProcessEnd::unproven());
    return;
  }
  // A refusal line and its end of output written just before the exit may still be unread.
  if (termination->normalExit && termination->status == ReleaseApplicationReadiness::refusalExit) {
    // At most two reads: one for the refusal line, one for its end of output. They stop as soon as
    // a read closes the reader.
    for (int attempt = 0; attempt < 2 && reader_; ++attempt)
      read();
  }
  closeReader();
  // Only a status-78 exit after the whole refusal line and its end of output counts as
  // refusedBeforeAdmission.
  submitEnd(framer_.provesEarlyRefusal(termination->normalExit, termination->status)
                ? ApplicationProcessEnd::refusedBeforeAdmission()
                : ApplicationProcessEnd::exited(termination->status));
}

void ReleaseApplicationProcess::submitEnd(ApplicationProcessEnd end) {
  dispatch_.mainQueue().post([self = shared_from_this(), end] { self->reportEnd(end); });
}

// --- The launch admission.

bool ReleaseApplicationProcess::takeLaunchAdmission() {
  std::lock_guard lock(launchLock_);
  // True at most once: the first caller takes it, and after a cancel it stays false.
  return std::exchange(launchPending_, false);
}

void ReleaseApplicationProcess::cancelLaunchAdmission() {
  std::lock_guard lock(launchLock_);
  launchPending_ = false;
}

} // namespace tb
