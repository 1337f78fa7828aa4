#pragma once

// The main-thread rule: flow state lives on the main thread, and stateful operations check it.
// A broken rule stops the program in every build (not assert, which release builds drop).

namespace tb {

// Stops the program at once after writing `message` as one line on standard error.
[[noreturn]] void stopProgram(const char* message);

// Marks the calling thread as the main thread of the process.
void adoptMainThread();

// True on the main thread outside any serial-queue task.
bool onMainThread();

// Stops the program unless called on (or off) the main thread; `where` names the caller.
void requireMainThread(const char* where);
void requireOffMainThread(const char* where);

// Marks the calling thread as running a serial-queue task for the scope's lifetime. Queues that
// run their tasks on the main thread (the test loop) use it so the rule above still holds.
class SerialTaskScope {
public:
  SerialTaskScope();
  ~SerialTaskScope();
  SerialTaskScope(const SerialTaskScope&) = delete;
  SerialTaskScope& operator=(const SerialTaskScope&) = delete;

private:
  bool previous_;
};

} // namespace tb
