// The recovery window in each phase, on a stand-in session.
#include "firstrun/LibraryRecoveryView.h"
#include "platform/Dispatch.h"
#include "shots/Shots.h"
#include "support/SampleRecoveryCopy.h"

#include <optional>
#include <string>

namespace tb {
namespace {

using Inspection = std::expected<RecoveryInspection, RecoveryFailure>;
using Confirmation = std::expected<void, RecoveryFailure>;

// Stands in for the recovery helper: answers an inspect and a confirm as the picture needs,
// inside the call (the window applies every answer later from the main queue); an answer left
// empty never comes.
class ShotRecoverySession final : public RecoverySession {
public:
  std::optional<Inspection> inspection;
  std::optional<Confirmation> confirmation;

  void inspect(const std::optional<Url>&, InspectCompletion completion) override {
    if (inspection)
      completion(*inspection);
  }
  void confirm(const std::shared_ptr<RecoveryOffer>&, ConfirmCompletion completion) override {
    if (confirmation)
      completion(*confirmation);
  }
  void close() override {}
};

const std::string library = "/media/harrowmint/Archive/Harrowmint Library";

Inspection offer(RecoveryAction action, std::optional<std::string> destination = std::nullopt) {
  return RecoveryInspection::offered(std::make_shared<RecoveryOffer>(action, destination));
}

struct Road {
  // The folder the user chose, if any, as the chooser would report it.
  bool chooses = true;
  bool inspects = true;
  std::optional<Inspection> inspection{};
  bool confirms = false;
  std::optional<Confirmation> confirmation{};
};

// The recovery window driven through its own actions along `road`; the session's answers arrive
// while the picture waits.
Shown recoveryWindow(Toolkit& toolkit, Road road) {
  auto session = std::make_shared<ShotRecoverySession>();
  session->inspection = road.inspection;
  session->confirmation = road.confirmation;
  auto view = LibraryRecoveryView::make(toolkit, systemDispatch().mainQueue(), sampleRecoveryCopy(),
                                        session, [] {});
  if (road.chooses) {
    view->beginSelection();
    view->selected(Url::fileWithPath(library).string());
  }
  if (road.inspects)
    view->inspectSetup();
  if (road.confirms) {
    // The offer is applied from the queue; confirm right after it.
    std::weak_ptr<LibraryRecoveryView> weak = view;
    systemDispatch().mainQueue().post([weak] {
      if (auto shown = weak.lock())
        shown->confirmRecovery();
    });
  }
  return Shown{view, &view->window()};
}

std::vector<Shot> recoveryShots() {
  return {
      {"recovery-start",
       [](Toolkit& toolkit) {
         return recoveryWindow(toolkit, {.chooses = false, .inspects = false});
       }},
      {"recovery-checking", [](Toolkit& toolkit) { return recoveryWindow(toolkit, {}); }},
      {"recovery-needs-location",
       [](Toolkit& toolkit) {
         return recoveryWindow(
             toolkit, {.chooses = false, .inspection = RecoveryInspection::needsLocation()});
       }},
      {"recovery-offer-accept",
       [](Toolkit& toolkit) {
         return recoveryWindow(toolkit,
                               {.inspection = offer(RecoveryAction::acceptCreated, library)});
       }},
      {"recovery-offer-restart",
       [](Toolkit& toolkit) {
         return recoveryWindow(
             toolkit, {.chooses = false, .inspection = offer(RecoveryAction::restartSetup)});
       }},
      {"recovery-confirming",
       [](Toolkit& toolkit) {
         return recoveryWindow(
             toolkit,
             {.inspection = offer(RecoveryAction::acceptCreated, library), .confirms = true});
       }},
      {"recovery-resolved",
       [](Toolkit& toolkit) {
         return recoveryWindow(toolkit,
                               {.inspection = offer(RecoveryAction::acceptCreated, library),
                                .confirms = true,
                                .confirmation = Confirmation()});
       }},
      {"recovery-attention",
       [](Toolkit& toolkit) {
         return recoveryWindow(toolkit,
                               {.inspection = std::unexpected(RecoveryFailure::attention)});
       }},
      {"recovery-unproven",
       [](Toolkit& toolkit) {
         // An offer that does not fit the chosen folder.
         return recoveryWindow(toolkit,
                               {.inspection = offer(RecoveryAction::acceptCreated, library + "/")});
       }},
      {"recovery-busy",
       [](Toolkit& toolkit) {
         return recoveryWindow(toolkit, {.inspection = std::unexpected(RecoveryFailure::busy)});
       }},
  };
}

const ShotRegistration registration{{"recovery", recoveryShots}};

} // namespace
} // namespace tb
