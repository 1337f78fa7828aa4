/*
 * Builds the script text the window injects and evaluates, and turns the page's answers back into
 * failures or reports. The recorder runs at document start and publishes the first error on a
 * global. readinessProbe reads that global together with the document state and the page's ready
 * flag as a four-element array. judgeReadiness maps that array, or a failed evaluation, to nothing
 * or to an ApplicationDisplayFailure. startupBucket and startupReport turn an elapsed time into a
 * call the page may answer.
 */
#include "shell/window/ApplicationPageContract.h"

#include <algorithm>
#include <cmath>

namespace tb::ApplicationPageContract {
namespace {

// The same cap the recorder applies in script, so a line is bounded whichever side clamps it.
constexpr std::int64_t maximumLine = 1'000'000;

// What the page can change after it loaded does not change what the recorder does: it keeps its
// own references to the functions it needs, taken before the page's scripts run, and reads the
// error's name through a switch rather than a lookup that inherited properties could answer.
constexpr std::string_view recorderSource = R"js((() => {
  'use strict';
  const defineProperty = Object.defineProperty;
  const freeze = Object.freeze;
  const isInteger = Number.isInteger;
  const ErrorEventType = window.ErrorEvent;
  const listen = EventTarget.prototype.addEventListener.bind(window);
  let record = null;
  const kindOf = (value) => {
    let name;
    try {
      if (value === null || value === undefined) return 'UNKNOWN';
      name = value.name;
    } catch (error) {
      return 'UNKNOWN';
    }
    if (typeof name !== 'string') return 'UNKNOWN';
    switch (name) {
      case 'Error': return 'ERROR';
      case 'EvalError': return 'EVAL';
      case 'RangeError': return 'RANGE';
      case 'ReferenceError': return 'REFERENCE';
      case 'SyntaxError': return 'SYNTAX';
      case 'TypeError': return 'TYPE';
      case 'URIError': return 'URI';
      default: return 'UNKNOWN';
    }
  };
  const remember = (value, line) => {
    if (record !== null) return;
    const kind = kindOf(value);
    let at = typeof line === 'number' && isInteger(line) ? line : 0;
    if (at < 0) at = 0;
    if (at > 1000000) at = 1000000;
    if (record === null) record = freeze({ kind: kind, line: at });
  };
  defineProperty(window, '__tallowbrookBootstrapFailure', {
    get: () => record,
    enumerable: false,
    configurable: false,
  });
  listen('error', (event) => {
    if (event instanceof ErrorEventType) remember(event.error, event.lineno);
  });
  listen('unhandledrejection', (event) => remember(event.reason, 0));
})();
)js";

bool isBoolean(const ScriptValue& value) {
  return value.kind == ScriptValue::Kind::boolean;
}

} // namespace

std::string_view readinessFlag(ApplicationPage page) {
  switch (page) {
  case ApplicationPage::dashboard:
    return "__tallowbrookApplicationReady";
  }
  // Reached only for a value outside the enumeration; the flag is then empty.
  return {};
}

const std::string& firstErrorRecorder() {
  // Built once, on the first call, as a function-local static; every call returns the same
  // reference.
  static const std::string source(recorderSource);
  return source;
}

std::string readinessProbe(ApplicationPage page) {
  return "[document.readyState === 'complete', window." + std::string(readinessFlag(page)) +
         " === true,\n window.__tallowbrookBootstrapFailure?.kind ?? '', "
         "window.__tallowbrookBootstrapFailure?.line ?? 0]";
}

std::optional<ApplicationDisplayFailure> judgeReadiness(const ScriptResult& answer) {
  // A failed evaluation keeps its error code only for the webView domain; errors from any other
  // domain report 0.
  if (!answer) {
    const WebError& error = answer.error();
    return ApplicationDisplayFailure::javascript(
        error.domain == WebErrorDomain::webView ? error.code : 0);
  }
  const ScriptValue& value = *answer;
  // The first two elements must be booleans; any other shape is a script failure with code 0, and
  // elements past the fourth are ignored.
  if (value.kind != ScriptValue::Kind::array || value.elements.size() < 2 ||
      !isBoolean(value.elements[0]) || !isBoolean(value.elements[1]))
    return ApplicationDisplayFailure::javascript(0);
  const bool complete = value.elements[0].boolean;
  const bool ready = value.elements[1].boolean;
  if (complete && ready)
    return std::nullopt;

  // The kind is left empty unless the third element is a string.
  std::optional<ApplicationScriptFailure> kind;
  if (value.elements.size() >= 3 && value.elements[2].kind == ScriptValue::Kind::string)
    kind = makeApplicationScriptFailure(value.elements[2].string);
  std::int64_t line = 0;
  if (value.elements.size() >= 4 && value.elements[3].kind == ScriptValue::Kind::number) {
    const double number = value.elements[3].number;
    // NaN and infinities leave the line at 0; other values are clamped and then truncated, so -3
    // gives 0, 2.5e6 gives 1000000 and 41.7 gives 41.
    if (std::isfinite(number))
      line = static_cast<std::int64_t>(std::clamp(number, 0.0, double(maximumLine)));
  }
  return ApplicationDisplayFailure::marker(complete, ready, kind, line);
}

std::string_view startupBucket(std::uint64_t nanoseconds) {
  // Lower bounds are inclusive: 4,999,999,999 ns is just under 5 s and gives "2_to_5s", while
  // exactly 5,000,000,000 ns gives "5_to_10s".
  const double seconds = static_cast<double>(nanoseconds) / 1e9;
  if (seconds < 2)
    return "under_2s";
  if (seconds < 5)
    return "2_to_5s";
  if (seconds < 10)
    return "5_to_10s";
  if (seconds < 30)
    return "10_to_30s";
  return "30s_or_more";
}

std::string startupReport(std::string_view bucket) {
  // The bucket is placed inside single quotes unescaped; for example "2_to_5s" yields
  // window.__tallowbrookReportStartup?.('2_to_5s').
  return "window.__tallowbrookReportStartup?.('" + std::string(bucket) + "')";
}

} // namespace tb::ApplicationPageContract
