#pragma once

// How the application server of one start ended. Whether the program may quit is decided from it:
// only `exited(0)`, `notStarted` and `refusedBeforeAdmission` count as an orderly end.

#include <cstdint>

namespace tb {

class ApplicationProcessEnd {
public:
  enum class Kind {
    // The spawned server ended: its exit status, or the negated signal number (SIGINT: -2).
    exited,
    // The launch was withdrawn before the spawn: no process was created.
    notStarted,
    // The launch failed and no running server was left to watch, or the end of a spawned server
    // could not be observed: its end cannot be proven.
    unproven,
    // The server wrote the refusal line, closed its output and exited normally with status 78.
    refusedBeforeAdmission,
  };

  static ApplicationProcessEnd exited(std::int32_t status) {
    return ApplicationProcessEnd(Kind::exited, status);
  }
  static ApplicationProcessEnd notStarted() { return ApplicationProcessEnd(Kind::notStarted, 0); }
  static ApplicationProcessEnd unproven() { return ApplicationProcessEnd(Kind::unproven, 0); }
  static ApplicationProcessEnd refusedBeforeAdmission() {
    return ApplicationProcessEnd(Kind::refusedBeforeAdmission, 0);
  }

  Kind kind() const { return kind_; }
  // The payload of `exited`; 0 for the other kinds.
  std::int32_t status() const { return status_; }
  // Nothing of the server is left and it ended as a server may: `exited(0)`, `notStarted`,
  // `refusedBeforeAdmission`.
  bool isOrderly() const {
    return (kind_ == Kind::exited && status_ == 0) || kind_ == Kind::notStarted ||
           kind_ == Kind::refusedBeforeAdmission;
  }

  bool operator==(const ApplicationProcessEnd&) const = default;

private:
  ApplicationProcessEnd(Kind kind, std::int32_t status) : kind_(kind), status_(status) {}

  Kind kind_;
  std::int32_t status_;
};

} // namespace tb
