/*
 * Turns a failed start into one support string. Each failure kind maps to a fixed token, and
 * numeric payloads are zeroed or clamped into fixed ranges. The reference then appends the elapsed
 * time, the launch time and the exit status. A display failure nests inside a launch failure, so
 * its code follows "DISPLAY-". References are immutable: the recording methods return a copy with
 * a missing value filled in.
 */
#include "helpers/ApplicationFailureReference.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tb {
namespace {

// One table serves both directions of the name mapping; each of the eight kinds appears once, so
// both searches below find their entry.
constexpr std::array<std::pair<ApplicationScriptFailure, std::string_view>, 8> scriptFailureNames{{
    {ApplicationScriptFailure::error, "ERROR"},
    {ApplicationScriptFailure::eval, "EVAL"},
    {ApplicationScriptFailure::range, "RANGE"},
    {ApplicationScriptFailure::reference, "REFERENCE"},
    {ApplicationScriptFailure::syntax, "SYNTAX"},
    {ApplicationScriptFailure::type, "TYPE"},
    {ApplicationScriptFailure::uri, "URI"},
    {ApplicationScriptFailure::unknown, "UNKNOWN"},
}};

// A number outside the range a support code may carry is written as 0.
std::string codeWithin(std::int64_t value, std::int64_t lowest, std::int64_t highest) {
  // For example, codeWithin(-1300, -1209, 30) yields "0", so that navigation failure reads NAV0,
  // while a response status of 404 reads HTTP404.
  return std::to_string(value >= lowest && value <= highest ? value : 0);
}

std::optional<std::int32_t> keptExitStatus(std::optional<std::int32_t> status) {
  // A status outside -128 to 255 is dropped rather than clamped, so the reference then omits its
  // -X part.
  if (status && *status >= -128 && *status <= 255) {
    return status;
  }
  return std::nullopt;
}

std::uint64_t clampedMilliseconds(std::uint64_t milliseconds) {
  return std::min(milliseconds, ApplicationFailureReference::maximumMilliseconds);
}

} // namespace

std::optional<ApplicationScriptFailure> makeApplicationScriptFailure(std::string_view rawValue) {
  for (const auto& [failure, name] : scriptFailureNames) {
    if (name == rawValue) {
      return failure;
    }
  }
  return std::nullopt;
}

std::string_view rawValue(ApplicationScriptFailure failure) {
  for (const auto& [candidate, name] : scriptFailureNames) {
    if (candidate == failure) {
      return name;
    }
  }
  return {};
}

// Each factory sets only its own payload; the other fields keep their defaults of false, none and
// 0.
ApplicationDisplayFailure ApplicationDisplayFailure::navigation(std::int64_t code) {
  ApplicationDisplayFailure failure(Kind::navigation);
  failure.code_ = code;
  return failure;
}

ApplicationDisplayFailure ApplicationDisplayFailure::response(std::int64_t status) {
  ApplicationDisplayFailure failure(Kind::response);
  failure.code_ = status;
  return failure;
}

ApplicationDisplayFailure ApplicationDisplayFailure::javascript(std::int64_t code) {
  ApplicationDisplayFailure failure(Kind::javascript);
  failure.code_ = code;
  return failure;
}

ApplicationDisplayFailure
ApplicationDisplayFailure::marker(bool documentComplete, bool pageReady,
                                  std::optional<ApplicationScriptFailure> scriptFailure,
                                  std::int64_t line) {
  ApplicationDisplayFailure failure(Kind::marker);
  failure.documentComplete_ = documentComplete;
  failure.pageReady_ = pageReady;
  failure.scriptFailure_ = scriptFailure;
  failure.line_ = line;
  return failure;
}

std::string ApplicationDisplayFailure::supportCode() const {
  switch (kind_) {
  case Kind::navigation:
    return "NAV" + codeWithin(code_, -1209, 30);
  case Kind::response:
    return "HTTP" + codeWithin(code_, 100, 599);
  case Kind::javascript:
    return "JS" + codeWithin(code_, 0, 30);
  case Kind::marker: {
    std::string code = "MARKER-C";
    code += documentComplete_ ? '1' : '0';
    code += "-R";
    code += pageReady_ ? '1' : '0';
    if (scriptFailure_) {
      code += '-';
      code += rawValue(*scriptFailure_);
      code += "-N";
      // Yields for example MARKER-C1-R0-TYPE-N12. The line is clamped to 0 to 1,000,000, and
      // without a script failure the code ends after the R digit.
      code += std::to_string(std::clamp<std::int64_t>(line_, 0, 1'000'000));
    }
    return code;
  }
  case Kind::noNavigation:
    return "NONAV";
  case Kind::deadline:
    return "DEADLINE";
  case Kind::policy:
    return "POLICY";
  case Kind::mime:
    return "MIME";
  case Kind::webProcess:
    return "PROC";
  case Kind::show:
    return "SHOW";
  }
  return {};
}

ApplicationLaunchFailure ApplicationLaunchFailure::display(ApplicationDisplayFailure failure) {
  ApplicationLaunchFailure launch(Kind::display);
  launch.display_ = std::move(failure);
  return launch;
}

std::string ApplicationLaunchFailure::supportCode() const {
  switch (kind_) {
  case Kind::display:
    // display_ is filled by display(), the only factory that makes this kind, so it holds a value
    // here.
    return "DISPLAY-" + display_->supportCode();
  case Kind::launchFailed:
    return "LAUNCH";
  case Kind::invalidReceipt:
    return "RECEIPT";
  case Kind::deadline:
    return "DEADLINE";
  case Kind::cancelled:
    return "CANCELLED";
  case Kind::serverExited:
    return "EXIT";
  }
  return {};
}

ApplicationFailureReference::ApplicationFailureReference(
    ApplicationLaunchFailure failure, std::uint64_t elapsedMilliseconds,
    std::optional<std::int32_t> exitStatus, std::optional<std::uint64_t> launchMilliseconds)
    : failure_(std::move(failure)), elapsedMilliseconds_(clampedMilliseconds(elapsedMilliseconds)),
      exitStatus_(keptExitStatus(exitStatus)) {
  if (launchMilliseconds) {
    launchMilliseconds_ = clampedMilliseconds(*launchMilliseconds);
  }
}

ApplicationFailureReference
ApplicationFailureReference::recordingExitStatus(std::int32_t status) const {
  // Because the constructor drops out-of-range statuses, a first status outside -128 to 255 leaves
  // none recorded, and a later call may still fill it.
  if (exitStatus_) {
    return *this;
  }
  return ApplicationFailureReference(failure_, elapsedMilliseconds_, status, launchMilliseconds_);
}

ApplicationFailureReference
ApplicationFailureReference::recordingLaunchMilliseconds(std::uint64_t milliseconds) const {
  if (launchMilliseconds_) {
    return *this;
  }
  return ApplicationFailureReference(failure_, elapsedMilliseconds_, exitStatus_, milliseconds);
}

std::string ApplicationFailureReference::text() const {
  // Example: launchFailed after 90,000,000 ms, with launch time 1500 and exit status 1, gives
  // TB-START-LAUNCH-M86400000-L1500-X1. The elapsed time is clamped to one day, and -L always
  // comes before -X.
  std::string text = "TB-START-" + failure_.supportCode();
  text += "-M" + std::to_string(elapsedMilliseconds_);
  if (launchMilliseconds_) {
    text += "-L" + std::to_string(*launchMilliseconds_);
  }
  if (exitStatus_) {
    text += "-X" + std::to_string(*exitStatus_);
  }
  return text;
}

} // namespace tb
