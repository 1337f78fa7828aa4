#pragma once

// The three per-user data directories every helper and the application server work in: derived
// from the account (never from the environment), created where missing with mode 0700, and
// verified at every start. They are opened from the top down without following a link and checked
// again once all of them exist; a directory with the wrong owner, mode or access-control list
// makes the start fail and is never repaired.
//
//   <home>/.local/share/Tallowbrook/RuntimeHome   home: HOME of helpers and server
//   <home>/.local/share/Tallowbrook/Control       control: their control root, the server's cwd
//   /run/user/<uid>/Tallowbrook                   temporary: their TMPDIR

#include "platform/Url.h"
#include "shell/bundle/ReleaseSystem.h"

#include <expected>
#include <string>
#include <string_view>

namespace tb {

class ReleasePayload;

enum class ReleaseRootsError { unavailable };

class ReleaseRoots {
public:
  // Prepares the directories for the verified bundle. Must not run on the main thread.
  static std::expected<ReleaseRoots, ReleaseRootsError>
  prepare(const ReleasePayload& payload, const ReleaseSystem& system = ReleaseSystem::current());
  // The same for a bundle at the canonical path `app`.
  static std::expected<ReleaseRoots, ReleaseRootsError> prepare(std::string_view app,
                                                                const ReleaseSystem& system);

  const Url& home() const { return home_; }
  const Url& temporary() const { return temporary_; }
  const Url& control() const { return control_; }

private:
  ReleaseRoots(Url home, Url temporary, Url control)
      : home_(std::move(home)), temporary_(std::move(temporary)), control_(std::move(control)) {}

  Url home_;
  Url temporary_;
  Url control_;
};

} // namespace tb
