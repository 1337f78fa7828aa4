/*
 * Keeps the main thread's identity in an atomic, which adoptMainThread sets, and a per-thread
 * flag, which SerialTaskScope raises while a task runs. onMainThread needs both, and the require
 * checks abort after one line on standard error.
 */
#include "platform/MainThread.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tb {
namespace {

// Holds the default id, which matches no thread, until adoptMainThread runs; before then
// onMainThread is false everywhere.
std::atomic<std::thread::id> mainThreadId{};
thread_local bool inSerialTask = false;

} // namespace

void stopProgram(const char* message) {
  std::fprintf(stderr, "tallowbrook: %s\n", message);
  std::fflush(stderr);
  std::abort();
}

void adoptMainThread() { mainThreadId.store(std::this_thread::get_id()); }

bool onMainThread() {
  return !inSerialTask && mainThreadId.load() == std::this_thread::get_id();
}

void requireMainThread(const char* where) {
  if (!onMainThread()) {
    std::fprintf(stderr, "tallowbrook: %s must run on the main thread\n", where);
    std::fflush(stderr);
    std::abort();
  }
}

void requireOffMainThread(const char* where) {
  if (onMainThread()) {
    std::fprintf(stderr, "tallowbrook: %s must not run on the main thread\n", where);
    std::fflush(stderr);
    std::abort();
  }
}

SerialTaskScope::SerialTaskScope() : previous_(inSerialTask) { inSerialTask = true; }
SerialTaskScope::~SerialTaskScope() { inSerialTask = previous_; }

} // namespace tb
