#pragma once

// The application server of one start. It spawns the bundle's interpreter exactly as the command
// says, admits the server only on the readiness line of this launch followed by the end of its
// output while it still runs, within 15 s of begin; recognises the refusal line followed by a
// normal exit with status 78; stops the server with one SIGINT and nothing else; reports how the
// server ended; and records the support reference of the first failure of the start.
//
// begin and stop are called on the main thread, and both callbacks run there: the start's result
// exactly once per begin (inside the call when begin is refused, inside stop or the deadline when
// they end a pending start, otherwise from a main-queue turn), the end at most once and only after
// the result. The launch, the reading of the server's output and the exit handling run on the
// private queue "com.tallowbrook.application-server"; the two sides share only the launch
// admission, under its lock.
//
// One object serves one start. The queued launch, the termination handler, the read source and
// every submitted main-queue turn hold it; only the deadline holds it weakly. Releasing it neither
// stops the server nor stops watching it, and a server that ignores its interrupt keeps it alive.

#include "helpers/ApplicationFailureReference.h"
#include "helpers/DirectSpawn.h"
#include "platform/Dispatch.h"
#include "platform/Url.h"
#include "shell/server/ApplicationProcessEnd.h"
#include "shell/server/ReleaseApplicationCommand.h"
#include "shell/server/ReleaseApplicationReadiness.h"
#include "shell/server/ReleaseServerTask.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tb {

class ReleaseApplicationProcess final
    : public std::enable_shared_from_this<ReleaseApplicationProcess> {
  struct Passkey {
    explicit Passkey() = default;
  };

public:
  using Result = std::expected<Url, ApplicationLaunchFailure>;
  using Completion = std::function<void(Result)>;
  using Ended = std::function<void(ApplicationProcessEnd)>;

  static constexpr const char* queueLabel = "com.tallowbrook.application-server";
  // From begin to the end of the server's output after the readiness line.
  static constexpr Duration launchDeadline = std::chrono::seconds(15);
  // One read per readable event takes at most this much.
  static constexpr std::size_t readBytes = 161;

  // Refused when the command's launch identifier or port cannot form the readiness line. Starts
  // nothing and opens no descriptor. `task` defaults to a real direct child; tests hand in a fake.
  static std::expected<std::shared_ptr<ReleaseApplicationProcess>, ApplicationReadinessError>
  create(Dispatch& dispatch, ReleaseApplicationCommand command,
         std::unique_ptr<ReleaseServerTask> task = {});

  ReleaseApplicationProcess(Passkey, Dispatch& dispatch, ReleaseApplicationCommand command,
                            std::unique_ptr<ReleaseServerTask> task,
                            ReleaseApplicationReadiness framer);
  ReleaseApplicationProcess(const ReleaseApplicationProcess&) = delete;
  ReleaseApplicationProcess& operator=(const ReleaseApplicationProcess&) = delete;

  // Starts the server once. A second begin, or one after stop, gets `cancelled` inside the call;
  // its `ended` is dropped.
  void begin(Completion completion, Ended ended);
  // Asks the server to stop, once: withdraws a launch that has not spawned yet, ends a pending
  // start with `cancelled`, and sends SIGINT to a running server.
  void stop();
  // The first failure of this start, with the exit status and launch time once known.
  const std::optional<ApplicationFailureReference>& failureReference() const {
    return failureReference_;
  }

private:
  // --- Main thread.
  void launchDeadlinePassed();
  void resolve(Result result, std::optional<std::int32_t> exitStatus);
  void reportEnd(ApplicationProcessEnd end);
  void recordLaunchMilliseconds(std::uint64_t milliseconds);
  std::uint64_t elapsedMilliseconds() const;

  // --- Private queue.
  void launch();
  void failLaunch();
  void read();
  void failReceipt();
  void closeReader();
  void didExit(std::optional<ReleaseServerTermination> termination);
  void submitEnd(ApplicationProcessEnd end);

  // --- Either side, under the lock.
  bool takeLaunchAdmission();
  void cancelLaunchAdmission();

  Dispatch& dispatch_;
  const ReleaseApplicationCommand command_;
  const std::unique_ptr<ReleaseServerTask> process_;
  const std::shared_ptr<SerialQueue> queue_;

  // Private queue only.
  std::shared_ptr<WorkItem> reader_;
  UniqueDescriptor output_;
  ReleaseApplicationReadiness framer_;

  std::mutex launchLock_;
  bool launchPending_ = true;

  // Main thread only.
  bool began_ = false;
  bool stopRequested_ = false;
  Completion completion_;
  Ended onEnd_;
  std::shared_ptr<WorkItem> deadline_;
  std::optional<std::uint64_t> launchMilliseconds_;
  std::optional<ApplicationFailureReference> failureReference_;

  // Written on the main thread before the launch is submitted, only read afterwards.
  std::uint64_t beganUptime_ = 0;
};

} // namespace tb
