#pragma once

// What the bootstrap needs of a library move: the session, which owns the move helper, and the
// window the user moves the library in. The program runs NativeLibraryMove and LibraryMoveView
// (libraryMove() below); the bootstrap's tests use fakes.

#include "helpers/SetupSingleLaunch.h"
#include "move/LibraryMoveCopy.h"

#include <functional>
#include <memory>

namespace tb {

class Dispatch;
class Toolkit;

class BootstrapMoveSession {
public:
  virtual ~BootstrapMoveSession() = default;
  // Called whenever the session's owned work may have ended.
  virtual void setOnSettled(std::function<void()> onSettled) = 0;
  // The helper never started, or it and its processes are proven gone.
  virtual bool ownedWorkFinished() const = 0;
  // The session has ended without proof that its helper and the helper's processes are gone.
  virtual bool ownedWorkUnproven() const = 0;
};

class BootstrapMoveWindow {
public:
  virtual ~BootstrapMoveWindow() = default;
  // Un-minimises the window, shows it, and makes it key and front.
  virtual void bringForward() = 0;
  // Ends the window for good, closing the session; the window's end is reported once.
  virtual void closeMove() = 0;
};

struct BootstrapMove {
  std::shared_ptr<BootstrapMoveSession> session;
  std::shared_ptr<BootstrapMoveWindow> window;
};

// Makes a move session for the launch values and its window with the move texts; nothing is shown
// and no helper starts. `onEnd` is called once when the window ends, with whether the application
// may start again.
using BootstrapMoveFactory = std::function<BootstrapMove(
    SetupSingleLaunch launch, const LibraryMoveCopy& copy, std::function<void(bool)> onEnd)>;

// The program's library move: NativeLibraryMove with deadlines on the dispatch's main queue, in a
// LibraryMoveView. Both references must outlive every move made.
BootstrapMoveFactory libraryMove(Dispatch& dispatch, Toolkit& toolkit);

} // namespace tb
