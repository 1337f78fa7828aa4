#pragma once

// What the application window and the page it shows agree on: the first-error recorder injected
// into every main-frame document, the readiness probe and how its answer is judged, and the
// startup-time report the page may receive.

#include "helpers/ApplicationFailureReference.h"
#include "platform/WebView.h"
#include "shell/window/ApplicationNavigationRules.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tb::ApplicationPageContract {

// The global flag by which a page declares itself ready; the page's identity in the contract.
std::string_view readinessFlag(ApplicationPage page);

// Defines the read-only global "__tallowbrookBootstrapFailure": null until the document's first
// script error or unhandled rejection, then a frozen record of its kind and line.
const std::string& firstErrorRecorder();

// [document complete, page ready, first error's kind or "", first error's line or 0]
std::string readinessProbe(ApplicationPage page);

// The probe's answer: nothing when the page is complete and ready, else the display failure.
std::optional<ApplicationDisplayFailure> judgeReadiness(const ScriptResult& answer);

// The bucket of a start that took `nanoseconds`: "under_2s", "2_to_5s", "5_to_10s", "10_to_30s"
// or "30s_or_more".
std::string_view startupBucket(std::uint64_t nanoseconds);

// Calls the page's "__tallowbrookReportStartup" with the bucket, only where the page defines it.
std::string startupReport(std::string_view bucket);

} // namespace tb::ApplicationPageContract
