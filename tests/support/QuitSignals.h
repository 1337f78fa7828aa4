#pragma once

// The signals by which a session or a terminal asks a program to quit; the program takes each as
// a request to terminate through its gate.

#include <array>
#include <csignal>

namespace tb {

struct QuitSignal {
  const char* name;
  int number;
};

inline constexpr std::array<QuitSignal, 3> quitSignals{
    {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}}};

} // namespace tb
