#pragma once

// A desktop session manager on a session bus, speaking to its clients as gnome-session does: it
// owns org.gnome.SessionManager, registers every client at one path, takes inhibitors, records
// each call made to it as a line, and sends a client's signals when the test asks. It serves on a
// thread of its own, so the process under test may be this one.
//
// The lines: "RegisterClient <application id>", "UnregisterClient", "Inhibit <flags> <reason>",
// "Uninhibit", "EndSessionResponse ok" and "EndSessionResponse refused <reason>".

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tb {

class FakeSessionManager {
public:
  // The path of every client it registers.
  static constexpr const char* clientPath = "/org/gnome/SessionManager/Client1";

  explicit FakeSessionManager(const std::string& busAddress);
  ~FakeSessionManager();
  FakeSessionManager(const FakeSessionManager&) = delete;
  FakeSessionManager& operator=(const FakeSessionManager&) = delete;

  // Empty once it owns the name; otherwise why it does not.
  std::string failure() const;

  // One of the client interface's signals: "Stop", "CancelEndSession", or "QueryEndSession" and
  // "EndSession" (with no flags), to whoever listens on `path`. False when it could not be sent.
  bool send(const std::string& signal, const std::string& path = clientPath);

  // Whether a call recorded as a line that begins with `start` has come within `limit`.
  bool waitFor(const std::string& start, std::chrono::milliseconds limit);
  std::vector<std::string> calls() const;
  void clear();

private:
  struct Service;
  std::unique_ptr<Service> service_;
};

} // namespace tb
