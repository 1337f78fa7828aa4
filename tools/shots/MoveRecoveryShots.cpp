// The move-recovery window in each phase, on the real session over a stand-in helper owner that
// answers as the picture needs.
#include "move/LibraryMoveRecoveryView.h"
#include "platform/Dispatch.h"
#include "platform/MainThread.h"
#include "platform/linux/GtkToolkit.h"
#include "shots/Shots.h"
#include "support/MoveRecoveryTexts.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace tb {
namespace {

using Phase = LibraryMoveRecoveryView::Phase;

// Stands in for the helper: ready when begun (unless `silent`), then the given answer to the
// request, and a clean end once stopped. Everything arrives through the main queue.
class ShotMoveRecoveryOwner final : public MoveRecoveryHelperOwner {
public:
  // `silent` keeps `begin` from sending the ready reply, so a confirmed request is never answered
  // and the window stays in checking. When `refusal` is set, every request is answered with an
  // attention reply that carries that failure instead of a resolved one.
  ShotMoveRecoveryOwner(bool silent, std::optional<RecoveryFailure> refusal)
      : silent_(silent), refusal_(refusal) {}

  // The receiver is kept for every later reply. The ready reply is posted rather than called here,
  // so the session sees it only after `begin` has returned.
  void begin(std::function<void(SingleHelperEvent<MoveRecoveryReply>)> receive) override {
    receive_ = std::move(receive);
    if (!silent_)
      deliver(MoveRecoveryReply::ready());
  }
  // The reply reuses the request's own id and action, so it matches what the session sent. The
  // second callback is never called.
  void send(MoveRecoveryRequest request, std::function<void()>) override {
    deliver(refusal_ ? MoveRecoveryReply::attention(request.id, request.action, *refusal_)
                     : MoveRecoveryReply::resolved(request.id, request.action));
  }
  // A stop always completes through the main queue with the same fixed cleanup proof, so closing
  // the session after a picture finishes without any helper process.
  void stop(SetupStopMode, std::function<void(SetupCleanupProof)> completion) override {
    systemDispatch().mainQueue().post([completion = std::move(completion)] {
      completion(SetupCleanupProof(true, true, true, 0, false));
    });
  }

private:
  // Copies the stored receiver into the posted task at posting time, so `send` depends on `begin`
  // having run first; every reply reaches the session only when the main queue runs.
  void deliver(MoveRecoveryReply reply) {
    systemDispatch().mainQueue().post([receive = receive_, reply = std::move(reply)] {
      receive(SingleHelperEvent<MoveRecoveryReply>::reply(reply));
    });
  }

  bool silent_;
  std::optional<RecoveryFailure> refusal_;
  std::function<void(SingleHelperEvent<MoveRecoveryReply>)> receive_;
};

// Walks the widget tree depth first and appends each entry in the order the containers visit their
// children. `recoveryWindow` fills the first entry found with one folder and the second with the
// other.
void collectEntries(GtkWidget* widget, std::vector<GtkEntry*>& into) {
  if (GTK_IS_ENTRY(widget))
    into.push_back(GTK_ENTRY(widget));
  if (GTK_IS_CONTAINER(widget))
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer list) {
          collectEntries(child, *static_cast<std::vector<GtkEntry*>*>(list));
        },
        &into);
}

// How far the window is driven: `empty` leaves both fields as they are, `typed` also fills them,
// and `decided` also confirms and then waits for the expected phase.
enum class Step { empty, typed, decided };

// The window driven as a user would: the two folders typed into their fields, then Confirm.
Shown recoveryWindow(Toolkit& toolkit, Step step, Phase phase, bool silent = false,
                     std::optional<RecoveryFailure> refusal = std::nullopt) {
  // Each picture builds its own owner and session, so replies queued for one shot never reach
  // another.
  auto session =
      NativeMoveRecovery::create(std::make_shared<ShotMoveRecoveryOwner>(silent, refusal),
                                 std::make_shared<MainQueueSetupDeadlines>(systemDispatch()));
  auto view = LibraryMoveRecoveryView::make(toolkit, sampleMoveRecoveryCopy(), session, [] {});
  if (step != Step::empty) {
    std::vector<GtkEntry*> entries;
    // Anything other than exactly two fields stops the program rather than typing into the wrong
    // ones.
    collectEntries(GTK_WIDGET(gtkWindowOf(view->window())), entries);
    if (entries.size() != 2)
      stopProgram("window-shots: the move-recovery window has no two path fields");
    // Setting the text emits the field's change, as typing does.
    gtk_entry_set_text(entries[0], "/media/harrowmint/Archive/Harrowmint Library");
    gtk_entry_set_text(entries[1], "/media/harrowmint/Photos 2026/Harrowmint Library");
  }
  if (step == Step::decided) {
    view->confirmMove();
    // Waits up to five seconds. If the phase is not reached, the phase actually shown is only
    // logged, and the picture is still taken.
    if (!runUntil([&] { return view->phase() == phase; }, std::chrono::seconds(5)))
      std::fprintf(stderr, "window-shots: the move-recovery window shows %s\n",
                   std::string(LibraryMoveRecoveryView::rawValue(view->phase())).c_str());
  }
  return Shown{view, &view->window()};
}

std::vector<Shot> moveRecoveryShots() {
  return {
      {"move-recovery-empty",
       [](Toolkit& toolkit) { return recoveryWindow(toolkit, Step::empty, Phase::choosing); }},
      {"move-recovery-paths-typed",
       [](Toolkit& toolkit) { return recoveryWindow(toolkit, Step::typed, Phase::choosing); }},
      {"move-recovery-checking",
       [](Toolkit& toolkit) {
         // With `silent` no ready reply comes, so the window holds in checking after Confirm.
         return recoveryWindow(toolkit, Step::decided, Phase::checking, true);
       }},
      {"move-recovery-resolved",
       [](Toolkit& toolkit) { return recoveryWindow(toolkit, Step::decided, Phase::resolved); }},
      {"move-recovery-busy",
       [](Toolkit& toolkit) {
         // busy, attention and unproven all arrive as attention replies and all expect the
         // attention phase; only the failure they carry differs.
         return recoveryWindow(toolkit, Step::decided, Phase::attention, false,
                               RecoveryFailure::busy);
       }},
      {"move-recovery-attention",
       [](Toolkit& toolkit) {
         return recoveryWindow(toolkit, Step::decided, Phase::attention, false,
                               RecoveryFailure::attention);
       }},
      {"move-recovery-unproven",
       [](Toolkit& toolkit) {
         return recoveryWindow(toolkit, Step::decided, Phase::attention, false,
                               RecoveryFailure::unproven);
       }},
  };
}

// Registered during static initialisation and not marked as starting helpers, so this family is
// also taken when the tool runs as root.
const ShotRegistration registration{{"move-recovery", moveRecoveryShots}};

} // namespace
} // namespace tb
