#pragma once

// A desktop session manager on a session bus, speaking to its clients as gnome-session does: it
// owns org.gnome.SessionManager, registers each client at a path of its own, takes inhibitors,
// records each call made to it as a line, and sends a client's signals when the test asks. It
// serves on a thread of its own, so the process under test may be this one. Other programs on
// the bus may register too; the test reads the calls of the one it drives, by its application id.
//
// The lines: "RegisterClient <application id>", "UnregisterClient", "Inhibit <flags> <reason>"
// (as the call comes, answered or held), "Uninhibit <cookie>", "EndSessionResponse ok" and
// "EndSessionResponse refused <reason>".

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tb {

class FakeSessionManager {
public:
  explicit FakeSessionManager(const std::string& busAddress);
  ~FakeSessionManager();
  FakeSessionManager(const FakeSessionManager&) = delete;
  FakeSessionManager& operator=(const FakeSessionManager&) = delete;

  // Empty once it owns the name; otherwise why it does not.
  std::string failure() const;

  // The path of the client that registered as `application`; empty while none has.
  std::string clientPath(const std::string& application) const;

  // One of the client interface's signals: "Stop", "CancelEndSession", or "QueryEndSession" and
  // "EndSession" (with no flags), to whoever listens on `path`. False when it could not be sent.
  bool send(const std::string& signal, const std::string& path);

  // The calls made by the program that registered as `application` (and all it called before on
  // the same connection), in order.
  std::vector<std::string> calls(const std::string& application) const;
  // Whether such a call, recorded as a line that begins with `start`, has come within `limit`.
  bool waitFor(const std::string& application, const std::string& start,
               std::chrono::milliseconds limit);
  // Forgets every call, client and inhibition.
  void clear();

  // One Inhibit call: its arguments, the cookie the manager gives it as it comes, and whether
  // that cookie has been sent and taken back.
  struct Inhibition {
    std::string application;
    unsigned window = 0;
    std::string reason;
    unsigned flags = 0;
    unsigned cookie = 0;
    bool answered = false;
    bool released = false;
  };
  // The Inhibit calls of the program that registered as `application`, in order.
  std::vector<Inhibition> inhibitions(const std::string& application) const;
  // From now on, Inhibit calls are held unanswered (true), or answered as they come (false).
  void holdInhibit(bool hold);
  // Answers every held Inhibit call with its cookie; returns once the answers are sent.
  void answerHeldInhibit();

private:
  struct Service;
  std::unique_ptr<Service> service_;
};

} // namespace tb
