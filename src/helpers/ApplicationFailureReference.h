#pragma once

// What the user is shown when the application could not be started or shown: one short support
// reference naming the failure, how long the start took and how the server ended. It carries no
// free text from the server, the page or the system.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tb {

// The kind of the first script error the page recorded.
enum class ApplicationScriptFailure { error, eval, range, reference, syntax, type, uri, unknown };

// The kind whose text is exactly `rawValue` ("ERROR", "EVAL", "RANGE", "REFERENCE", "SYNTAX",
// "TYPE", "URI", "UNKNOWN"); no value for any other text, letter case included.
std::optional<ApplicationScriptFailure> makeApplicationScriptFailure(std::string_view rawValue);
std::string_view rawValue(ApplicationScriptFailure failure);

// Why the window could not show the application once the server was ready.
class ApplicationDisplayFailure {
public:
  enum class Kind {
    navigation,
    response,
    javascript,
    marker,
    noNavigation,
    deadline,
    policy,
    mime,
    webProcess,
    show,
  };

  // A failed navigation, with the error's code (0 outside the URL-loading and web-view domains).
  static ApplicationDisplayFailure navigation(std::int64_t code);
  // An HTTP status outside 200 to 299, as received.
  static ApplicationDisplayFailure response(std::int64_t status);
  // The readiness probe failed (its error's code) or answered malformed (0).
  static ApplicationDisplayFailure javascript(std::int64_t code);
  // The probe answered, but the document was not complete or the page not ready.
  static ApplicationDisplayFailure marker(bool documentComplete, bool pageReady,
                                          std::optional<ApplicationScriptFailure> scriptFailure,
                                          std::int64_t line);
  static ApplicationDisplayFailure noNavigation() {
    return ApplicationDisplayFailure(Kind::noNavigation);
  }
  static ApplicationDisplayFailure deadline() { return ApplicationDisplayFailure(Kind::deadline); }
  static ApplicationDisplayFailure policy() { return ApplicationDisplayFailure(Kind::policy); }
  static ApplicationDisplayFailure mime() { return ApplicationDisplayFailure(Kind::mime); }
  static ApplicationDisplayFailure webProcess() {
    return ApplicationDisplayFailure(Kind::webProcess);
  }
  static ApplicationDisplayFailure show() { return ApplicationDisplayFailure(Kind::show); }

  Kind kind() const { return kind_; }
  // The code of `navigation` and `javascript`, the status of `response`; 0 otherwise.
  std::int64_t code() const { return code_; }
  // The payload of `marker`; false, none and 0 for the other kinds.
  bool documentComplete() const { return documentComplete_; }
  bool pageReady() const { return pageReady_; }
  std::optional<ApplicationScriptFailure> scriptFailure() const { return scriptFailure_; }
  std::int64_t line() const { return line_; }

  std::string supportCode() const;

private:
  explicit ApplicationDisplayFailure(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::int64_t code_ = 0;
  bool documentComplete_ = false;
  bool pageReady_ = false;
  std::optional<ApplicationScriptFailure> scriptFailure_;
  std::int64_t line_ = 0;
};

// Why a start of the application failed.
class ApplicationLaunchFailure {
public:
  enum class Kind { display, launchFailed, invalidReceipt, deadline, cancelled, serverExited };

  static ApplicationLaunchFailure display(ApplicationDisplayFailure failure);
  static ApplicationLaunchFailure launchFailed() {
    return ApplicationLaunchFailure(Kind::launchFailed);
  }
  static ApplicationLaunchFailure invalidReceipt() {
    return ApplicationLaunchFailure(Kind::invalidReceipt);
  }
  static ApplicationLaunchFailure deadline() { return ApplicationLaunchFailure(Kind::deadline); }
  static ApplicationLaunchFailure cancelled() { return ApplicationLaunchFailure(Kind::cancelled); }
  static ApplicationLaunchFailure serverExited() {
    return ApplicationLaunchFailure(Kind::serverExited);
  }

  Kind kind() const { return kind_; }
  // The payload of `display`; no value for the other kinds.
  const std::optional<ApplicationDisplayFailure>& displayFailure() const { return display_; }

  std::string supportCode() const;

private:
  explicit ApplicationLaunchFailure(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::optional<ApplicationDisplayFailure> display_;
};

// The first failure of one start with its timings, and the support reference built from them.
class ApplicationFailureReference {
public:
  // One day: longer times are written as this.
  static constexpr std::uint64_t maximumMilliseconds = 86'400'000;

  // Clamps both times to one day and keeps an exit status only within -128 to 255.
  ApplicationFailureReference(ApplicationLaunchFailure failure, std::uint64_t elapsedMilliseconds,
                              std::optional<std::int32_t> exitStatus = std::nullopt,
                              std::optional<std::uint64_t> launchMilliseconds = std::nullopt);

  // Fill in a value only where none is recorded yet: the first one stays.
  ApplicationFailureReference recordingExitStatus(std::int32_t status) const;
  ApplicationFailureReference recordingLaunchMilliseconds(std::uint64_t milliseconds) const;

  // "TB-START-", the support code, "-M" and the elapsed time, then "-L" and the launch time and
  // "-X" and the exit status where present.
  std::string text() const;

private:
  ApplicationLaunchFailure failure_;
  std::uint64_t elapsedMilliseconds_;
  std::optional<std::int32_t> exitStatus_;
  std::optional<std::uint64_t> launchMilliseconds_;
};

} // namespace tb
