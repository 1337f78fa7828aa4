#pragma once

// One helper script run as a direct child of the shell. Its standard input and output are one
// end of a stream socket pair, its standard error the write end of a pipe; the shell keeps the
// other ends, non-blocking, and polls them. Nothing of the shell is inherited: not the
// environment, not a descriptor beyond 0 to 2, not a blocked or ignored signal of the five a
// helper must be able to receive. The object never blocks, starts no thread, installs no signal
// handler, and refuses to start or signal once it cannot prove that this process alone reaps the
// child. It is used from one queue at a time.

#include "helpers/DirectSpawn.h"
#include "helpers/ProcessIdentity.h"
#include "helpers/SetupChildProcess.h"

#include <cstdint>
#include <optional>
#include <sys/types.h>

namespace tb {

class SetupDirectChild final : public SetupChildProcess {
public:
  explicit SetupDirectChild(ProcessIdentityProvider identity = ProcessIdentity::current);
  ~SetupDirectChild() override;
  SetupDirectChild(const SetupDirectChild&) = delete;
  SetupDirectChild& operator=(const SetupDirectChild&) = delete;

  SetupDirectResult<void> start(const std::string& program,
                                const std::vector<std::string>& arguments,
                                const std::map<std::string, std::string>& environment) override;
  SetupDirectResult<void> pollExit() override;
  SetupDirectResult<std::optional<std::string>> read(bool error) override;
  SetupDirectResult<std::size_t> write(std::string_view bytes) override;
  SetupDirectResult<void> endInput() override;
  SetupDirectResult<void> stop(int signal) override;
  bool closeTransport() override;

  pid_t pid() const override { return pid_; }
  std::optional<std::int32_t> status() const override { return status_; }
  bool ownershipLost() const override { return ownershipLost_; }
  // Some close of a descriptor or destroy of a spawn object failed during this object's life.
  bool closeFailed() const { return closeFailed_; }

  // The most bytes one read or one write moves.
  static constexpr std::size_t chunkBytes = 4096;

private:
  bool checkReaper();
  void closeFD(UniqueDescriptor& descriptor);

  const pid_t parent_;
  const ProcessIdentityProvider identity_;
  bool attempted_ = false;
  pid_t pid_ = 0;
  std::optional<std::int32_t> status_;
  bool ownershipLost_ = false;
  bool closeFailed_ = false;
  UniqueDescriptor io_;
  UniqueDescriptor errors_;
};

} // namespace tb
