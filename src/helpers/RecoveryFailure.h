#pragma once

// The one failure vocabulary of the library recovery, library move and move-recovery flows.

#include <string_view>

namespace tb {

enum class RecoveryFailure {
  // The library, or the one session of its kind, is occupied by other work.
  busy,
  // The library or the request needs the user's attention; also a flow that broke down before any
  // change can have begun.
  attention,
  // Whether a change happened, or whether the helper's work is over, cannot be proven.
  unproven,
};

// The case's name, as the helper protocols write it and as the windows' text keys spell it.
constexpr std::string_view recoveryFailureName(RecoveryFailure failure) {
  switch (failure) {
  case RecoveryFailure::busy:
    return "busy";
  case RecoveryFailure::attention:
    return "attention";
  case RecoveryFailure::unproven:
    return "unproven";
  }
  return "attention";
}

} // namespace tb
