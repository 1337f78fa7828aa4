// The progress window and the notices.
#include "firstrun/FirstRunNotice.h"
#include "firstrun/FirstRunProgress.h"
#include "helpers/ApplicationFailureReference.h"
#include "shots/Shots.h"

namespace tb {
namespace {

// Each shot builds its window controller from the built-in setup copy with callbacks that do
// nothing, and hands the controller to `Shown` with its window so the window lasts as long as the
// picture.
std::vector<Shot> firstRunShots() {
  return {
      {"progress",
       [](Toolkit& toolkit) {
         auto progress = FirstRunProgress::make(toolkit, builtInSetupCopy(), [] {});
         return Shown{progress, &progress->window()};
       }},
      {"notice-unavailable",
       [](Toolkit& toolkit) {
         // All three notices take the same three texts by key and differ only in the failure
         // reference: none here, a server exit in the next, and a display failure in the last.
         SetupCopy copy = builtInSetupCopy();
         auto notice = FirstRunNotice::make(toolkit, copy["title"], copy["application_unavailable"],
                                            copy["close"], std::nullopt, [] {});
         return Shown{notice, &notice->window()};
       }},
      {"notice-failed-start",
       [](Toolkit& toolkit) {
         SetupCopy copy = builtInSetupCopy();
         auto notice = FirstRunNotice::make(
             toolkit, copy["title"], copy["application_unavailable"], copy["close"],
             ApplicationFailureReference(ApplicationLaunchFailure::serverExited(), 5231, 1, 812),
             [] {});
         return Shown{notice, &notice->window()};
       }},
      {"notice-failed-display",
       [](Toolkit& toolkit) {
         SetupCopy copy = builtInSetupCopy();
         // Unlike the other notices, this reference is given very large and negative arguments,
         // passed as they stand.
         auto notice = FirstRunNotice::make(
             toolkit, copy["title"], copy["application_unavailable"], copy["close"],
             ApplicationFailureReference(
                 ApplicationLaunchFailure::display(ApplicationDisplayFailure::marker(
                     true, false, ApplicationScriptFailure::reference, 1000000)),
                 86'400'000, -128, 86'400'000),
             [] {});
         return Shown{notice, &notice->window()};
       }},
  };
}

// Registered as the "first-run" group, without the third argument that "first-start" passes.
const ShotRegistration registration{{"first-run", firstRunShots}};

} // namespace
} // namespace tb
