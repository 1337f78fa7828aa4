/*
 * Adapts the program's library move to the bootstrap's interfaces. The factory made by libraryMove
 * creates a NativeLibraryMove session and a LibraryMoveView over it, and wraps each in an adapter.
 * The session adapter keeps a shared flag that turns true at the session's first settle, which
 * lets ownedWorkUnproven tell an ended session whose helper is not yet proven gone. The window
 * adapter hands showing and closing to the view.
 */
#include "shell/start/BootstrapMove.h"

#include "move/LibraryMoveView.h"
#include "move/NativeLibraryMove.h"
#include "platform/Dispatch.h"
#include "platform/Ui.h"
#include "platform/WindowPresentation.h"

#include <utility>

namespace tb {
namespace {

class MoveSession final : public BootstrapMoveSession {
public:
  explicit MoveSession(std::shared_ptr<NativeLibraryMove> session) : session_(std::move(session)) {
    // The flag-setting callback is installed at once, so a settle that comes before the bootstrap
    // installs its own still marks the session as ended.
    setOnSettled(nullptr);
  }
  // The session settles only once it has ended, and again for a proof that comes late.
  void setOnSettled(std::function<void()> onSettled) override {
    // The callback holds the flag through its own shared pointer rather than through this adapter.
    session_->setOnSettled([ended = ended_, onSettled = std::move(onSettled)] {
      *ended = true;
      if (onSettled)
        onSettled();
    });
  }
  bool ownedWorkFinished() const override { return session_->ownedWorkFinished(); }
  // False before the first settle even when work is unfinished: a session still running is not
  // unproven.
  bool ownedWorkUnproven() const override { return *ended_ && !session_->ownedWorkFinished(); }
  const std::shared_ptr<NativeLibraryMove>& session() const { return session_; }

private:
  std::shared_ptr<NativeLibraryMove> session_;
  const std::shared_ptr<bool> ended_ = std::make_shared<bool>(false);
};

class MoveWindow final : public BootstrapMoveWindow {
public:
  explicit MoveWindow(std::shared_ptr<LibraryMoveView> view) : view_(std::move(view)) {}
  void bringForward() override { tb::bringForward(*view_); }
  void closeMove() override {
    // The end it reports may release this adapter.
    auto view = view_;
    view->closeMove();
  }

private:
  std::shared_ptr<LibraryMoveView> view_;
};

} // namespace

BootstrapMoveFactory libraryMove(Dispatch& dispatch, Toolkit& toolkit) {
  return [&dispatch, &toolkit](SetupSingleLaunch launch, const LibraryMoveCopy& copy,
                               std::function<void(bool)> onEnd) {
    auto session = std::make_shared<MoveSession>(NativeLibraryMove::create(dispatch, launch));
    auto view = LibraryMoveView::make(toolkit, copy, session->session(), std::move(onEnd));
    return BootstrapMove{session, std::make_shared<MoveWindow>(std::move(view))};
  };
}

} // namespace tb
