// The move window in each phase, on the real move session whose helper is played by a stand-in
// owner over the real move wire. The folder is chosen through the real folder chooser.
#include "move/LibraryMoveView.h"
#include "platform/Dispatch.h"
#include "platform/MainThread.h"
#include "shots/Shots.h"
#include "support/FakeLibraryMoveOwner.h"
#include "support/LibraryMoveLines.h"
#include "support/LibraryMoveTexts.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace tb {
namespace {

namespace Lines = LibraryMoveLines;
using namespace std::chrono_literals;

// Passed unchanged in every preview, copying and event line, so the session sees one plan for the
// whole move.
const std::string plan = "98765432109876543210987654321098";
// The source shown in the previews; `longSource` replaces it with a deeper path.
const std::string source = "/media/harrowmint/Work/Harrowmint Library";

// Returns the last visible dialog among the toplevels, or null. Any visible dialog counts,
// whatever its parent, so only one should be open at a time.
GtkWidget* openDialog() {
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next)
    if (GTK_IS_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
      found = GTK_WIDGET(item->data);
  g_list_free(toplevels);
  return found;
}

// Listed in the order `drive` goes through them: each step passes through all earlier ones, while
// `failed` branches off after copying instead of verifying.
enum class MoveStep { choosing, preview, copying, verifying, complete, failed };

struct MoveShotSetup {
  MoveStep step = MoveStep::choosing;
  Lines::Preview preview{};
  // The word sent in the attention line for `failed`; "busy" for the move-busy shot.
  std::string failure = "unproven";
  // Folders below the chosen one, for long paths.
  std::string below{};
};

// One move window with its session and the folder it was given; released with the picture.
class MoveShot {
public:
  // With `below` empty the chosen folder is the temporary folder plus "/Archive". It is created
  // before driving, since the chooser must be able to enter it.
  static Shown open(Toolkit& toolkit, const MoveShotSetup& setup) {
    auto shot = std::shared_ptr<MoveShot>(new MoveShot(toolkit));
    shot->chosen_ = shot->folder_ + "/Archive" + setup.below;
    std::filesystem::create_directories(shot->chosen_);
    shot->drive(setup);
    return Shown{shot, &shot->view_->window()};
  }

  // Removes the temporary folder and everything created below it, including the long paths.
  ~MoveShot() { std::filesystem::remove_all(folder_); }

private:
  // Members are initialized in declaration order, which matters here: the session is made from
  // `owner_`, and the view from `session_`. `folder_` is set in the body.
  explicit MoveShot(Toolkit& toolkit)
      : owner_(std::make_shared<FakeLibraryMoveOwner>(systemDispatch().mainQueue())),
        session_(NativeLibraryMove::create(
            owner_, std::make_shared<MainQueueSetupDeadlines>(systemDispatch()))),
        view_(LibraryMoveView::make(toolkit, libraryMoveTexts(), session_, [](bool) {})) {
    // `mkdtemp` rewrites the trailing XXXXXX in place, so the pattern must be a writable array,
    // not a string literal.
    char pattern[] = "/tmp/Harrowmint-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
      stopProgram("window-shots: no folder for the move window");
    folder_ = pattern;
  }

  // Each line is followed by 50 ms of the main loop, so the session handles it before the next one
  // arrives.
  void write(const std::string& line) {
    owner_->write(line);
    runFor(50ms);
  }
  // The id of the session's first request; `drive` waits until a request exists before calling
  // this, since `at(0)` would throw on an empty list.
  std::string id() const { return owner_->requests().at(0).id; }

  // The window is shown while the folder is chosen, as the chooser needs its parent on screen.
  void chooseFolder() {
    view_->window().show();
    view_->pick();
    GtkWidget* dialog = nullptr;
    if (!runUntil([&] { return (dialog = openDialog()) != nullptr; }, 5s))
      stopProgram("window-shots: the folder chooser did not open");
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), chosen_.c_str());
    // The chooser takes the folder once it has read it, which a slow machine does late.
    runUntil(
        [&] {
          // The folder may be reported as null until the chooser has read it; the string is freed
          // on every pass.
          gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
          const bool there = current != nullptr && chosen_ == current;
          g_free(current);
          return there;
        },
        5s);
    runFor(200ms);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    // The parent is set only once the chooser's answer has reached the view.
    if (!runUntil([&] { return view_->parent().has_value(); }, 5s))
      stopProgram("window-shots: no folder was chosen");
    // The window is hidden again after choosing; it is shown later for the picture.
    view_->window().orderOut();
  }

  void drive(const MoveShotSetup& setup) {
    chooseFolder();
    if (setup.step == MoveStep::choosing)
      return;
    // The session sends its request only after the ready line; the preview then answers that
    // request by its id.
    view_->prepareMove();
    write(Lines::ready());
    if (!runUntil([&] { return !owner_->requests().empty(); }, 5s))
      stopProgram("window-shots: the move session asked nothing");
    Lines::Preview preview = setup.preview;
    // The destination is put inside the folder that was actually chosen, so the preview and the
    // chooser agree.
    preview.destination = chosen_ + "/Harrowmint Library";
    write(Lines::preview(id(), plan, preview));
    if (setup.step == MoveStep::preview)
      return;
    view_->copyLibrary();
    // The copying shot stops at 37 percent; the later steps go on to 100.
    write(Lines::copying(id(), plan, 0));
    write(Lines::copying(id(), plan, 37));
    if (setup.step == MoveStep::copying)
      return;
    // The attention line replaces the rest of the copy, so a failed window never reaches
    // verifying.
    if (setup.step == MoveStep::failed) {
      write(Lines::attention(setup.failure, id()));
      return;
    }
    write(Lines::copying(id(), plan, 100));
    write(Lines::event("verifying", id(), plan));
    if (setup.step == MoveStep::verifying)
      return;
    write(Lines::event("opening", id(), plan));
    write(Lines::event("completed", id(), plan));
    if (!runUntil([&] { return owner_->stopped(); }, 5s))
      stopProgram("window-shots: the move session did not stop its helper");
    owner_->prove(FakeProofs::exited(0));
    runFor(50ms);
  }

  std::shared_ptr<FakeLibraryMoveOwner> owner_;
  std::shared_ptr<NativeLibraryMove> session_;
  std::shared_ptr<LibraryMoveView> view_;
  std::string folder_;
  std::string chosen_;
};

std::vector<Shot> moveShots() {
  auto shot = [](const char* name, MoveShotSetup setup) {
    return Shot{name, [setup](Toolkit& toolkit) { return MoveShot::open(toolkit, setup); }};
  };
  // The large preview is the base of every other preview: `resume`, `changed` and `longSource` are
  // copies of it with one or two fields changed.
  const Lines::Preview large{.source = source, .bytes = 48'312'000'000, .files = 18'204};
  Lines::Preview resume = large;
  resume.resume = true;
  // Longer than the summary's lines: the middle of the text gives way.
  const std::string longBelow =
      "/Photo_Archive_2026/Family_Collections/Scanned_Albums_and_Letters/Grandparents_House/"
      "Attic_Boxes/Box_07_Correspondence_1950-1989/Sorted_by_Sender/Letters_from_Abroad";
  // Used together with `below = longBelow`, so both the source and the destination carry the long
  // path.
  Lines::Preview longSource = large;
  longSource.source = "/media/harrowmint/Work" + longBelow + "/Harrowmint Library";
  // Built from `resume`, so this preview is a resumed move with copying refused.
  Lines::Preview changed = resume;
  changed.canCopy = false;
  return {
      shot("move-choosing", {}),
      shot("move-preview", {.step = MoveStep::preview, .preview = large}),
      shot("move-preview-resume", {.step = MoveStep::preview, .preview = resume}),
      shot("move-preview-original-changed", {.step = MoveStep::preview, .preview = changed}),
      shot("move-preview-long-paths",
           {.step = MoveStep::preview, .preview = longSource, .below = longBelow}),
      shot("move-copying", {.step = MoveStep::copying, .preview = large}),
      shot("move-verifying", {.step = MoveStep::verifying, .preview = large}),
      shot("move-complete", {.step = MoveStep::complete, .preview = large}),
      shot("move-attention", {.step = MoveStep::failed, .preview = large}),
      shot("move-busy", {.step = MoveStep::failed, .preview = large, .failure = "busy"}),
  };
}

// The whole move group is registered under "move".
const ShotRegistration moveRegistration{{"move", moveShots}};

} // namespace
} // namespace tb
