#pragma once

// The signals by which a session or a terminal asks a program to quit; the program takes each as
// a request to terminate through its gate.

#include <array>
#include <csignal>
#include <spawn.h>

namespace tb {

struct QuitSignal {
  const char* name;
  int number;
};

inline constexpr std::array<QuitSignal, 3> quitSignals{
    {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}}};

// Makes a program spawned with `attributes` start with every quit signal at its default, whatever
// the test itself was started with: a program keeps one it was started with ignored, and a
// non-interactive shell starts its background jobs with SIGINT ignored. Whether it could.
inline bool defaultQuitSignals(posix_spawnattr_t& attributes) {
  short flags = 0;
  sigset_t defaulted;
  if (posix_spawnattr_getflags(&attributes, &flags) != 0 || sigemptyset(&defaulted) != 0)
    return false;
  for (const QuitSignal& each : quitSignals)
    if (sigaddset(&defaulted, each.number) != 0)
      return false;
  return posix_spawnattr_setsigdefault(&attributes, &defaulted) == 0 &&
         posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF)) ==
             0;
}

} // namespace tb
