// The setup window in each phase, on a stand-in session.
#include "firstrun/LibrarySetupView.h"
#include "platform/Dispatch.h"
#include "shots/Shots.h"

#include <optional>
#include <string>

namespace tb {
namespace {

// Stands in for the setup helper: answers a review and a creation as the picture needs, inside
// the call (the window applies every answer later from the main queue); an answer left empty
// never comes.
class ShotSetupSession final : public SetupSession {
public:
  std::optional<std::expected<std::shared_ptr<SetupPreview>, SetupFailure>> review;
  std::optional<std::expected<void, SetupFailure>> creation;

  void choose(const Url&, const std::string&, ChooseCompletion completion) override {
    if (review)
      completion(*review);
  }
  void confirm(const std::shared_ptr<SetupPreview>&, ConfirmCompletion completion) override {
    if (creation)
      completion(*creation);
  }
  void cancel() override {}
};

enum class SetupStep { fresh, chosen, reviewed, created };

// The setup window, driven as a user would through its own actions (the folder as the chooser
// would report it) up to `step`; the session's answers arrive while the picture waits.
Shown setupWindow(Toolkit& toolkit, SetupStep step, std::shared_ptr<ShotSetupSession> session,
                  const std::string& parent = "/media/harrowmint/Archive") {
  auto view = LibrarySetupView::make(toolkit, systemDispatch().mainQueue(), builtInSetupCopy(),
                                     session, [] {});
  if (step != SetupStep::fresh) {
    view->beginSelection();
    view->selected(Url::fileWithPath(parent).string());
  }
  if (step == SetupStep::reviewed || step == SetupStep::created)
    view->reviewLocation();
  if (step == SetupStep::created) {
    // The preview is applied from the queue; create right after it.
    std::weak_ptr<LibrarySetupView> weak = view;
    systemDispatch().mainQueue().post([weak] {
      if (auto shown = weak.lock())
        shown->createLibrary();
    });
  }
  return Shown{view, &view->window()};
}

std::shared_ptr<ShotSetupSession>
setupSession(std::optional<std::expected<std::shared_ptr<SetupPreview>, SetupFailure>> review,
             std::optional<std::expected<void, SetupFailure>> creation = std::nullopt) {
  auto session = std::make_shared<ShotSetupSession>();
  session->review = std::move(review);
  session->creation = creation;
  return session;
}

std::shared_ptr<SetupPreview> preview(const std::string& destination) {
  return std::make_shared<SetupPreview>(destination);
}

std::vector<Shot> setupShots() {
  const std::string library = "/media/harrowmint/Archive/Harrowmint Library";
  // Longer than three lines: the middle of the path gives way, both ends stay.
  const std::string longParent =
      "/media/harrowmint/Photo_Archive_2026/Family_Collections/Scanned_Albums_and_Letters/"
      "Grandparents_House/Attic_Boxes/Box_07_Correspondence_1950-1989/Sorted_by_Sender/"
      "Letters_from_Abroad/Second_Pass_After_Cataloguing/Ready_for_Import";
  return {
      {"setup-new",
       [](Toolkit& toolkit) {
         return setupWindow(toolkit, SetupStep::fresh, setupSession(std::nullopt));
       }},
      {"setup-choosing",
       [](Toolkit& toolkit) {
         return setupWindow(toolkit, SetupStep::chosen, setupSession(std::nullopt));
       }},
      {"setup-checking",
       [](Toolkit& toolkit) {
         return setupWindow(toolkit, SetupStep::reviewed, setupSession(std::nullopt));
       }},
      {"setup-location-error",
       [](Toolkit& toolkit) {
         return setupWindow(toolkit, SetupStep::reviewed,
                            setupSession(std::unexpected(SetupFailure::location)));
       }},
      {"setup-preview",
       [library](Toolkit& toolkit) {
         return setupWindow(toolkit, SetupStep::reviewed, setupSession(preview(library)));
       }},
      {"setup-preview-long-path",
       [longParent](Toolkit& toolkit) {
         return setupWindow(toolkit, SetupStep::reviewed,
                            setupSession(preview(longParent + "/Harrowmint Library")), longParent);
       }},
      {"setup-creating",
       [library](Toolkit& toolkit) {
         return setupWindow(toolkit, SetupStep::created, setupSession(preview(library)));
       }},
      {"setup-complete",
       [library](Toolkit& toolkit) {
         return setupWindow(toolkit, SetupStep::created,
                            setupSession(preview(library), std::expected<void, SetupFailure>()));
       }},
      {"setup-attention",
       [library](Toolkit& toolkit) {
         return setupWindow(
             toolkit, SetupStep::created,
             setupSession(preview(library), std::unexpected(SetupFailure::creationUnproven)));
       }},
      {"setup-session-limit",
       [](Toolkit& toolkit) {
         return setupWindow(toolkit, SetupStep::reviewed,
                            setupSession(std::unexpected(SetupFailure::sessionLimit)));
       }},
  };
}

const ShotRegistration setupRegistration{{"setup", setupShots}};

} // namespace
} // namespace tb
