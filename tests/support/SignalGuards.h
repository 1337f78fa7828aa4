#pragma once

// Restore what a test changes about this process's signals: one signal's disposition, or the
// calling thread's signal mask, as they were when the guard was made.

#include <csignal>

namespace tb {

class SignalDispositionGuard {
public:
  explicit SignalDispositionGuard(int signal) : signal_(signal) {
    sigaction(signal_, nullptr, &saved_);
  }
  ~SignalDispositionGuard() { sigaction(signal_, &saved_, nullptr); }
  SignalDispositionGuard(const SignalDispositionGuard&) = delete;
  SignalDispositionGuard& operator=(const SignalDispositionGuard&) = delete;

private:
  int signal_;
  struct sigaction saved_ {};
};

class SignalMaskGuard {
public:
  SignalMaskGuard() { sigprocmask(SIG_BLOCK, nullptr, &saved_); }
  ~SignalMaskGuard() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  SignalMaskGuard(const SignalMaskGuard&) = delete;
  SignalMaskGuard& operator=(const SignalMaskGuard&) = delete;

private:
  sigset_t saved_{};
};

} // namespace tb
