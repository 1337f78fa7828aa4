/*
 * Checks two pure judgements: how a readiness probe's answer becomes a display failure code, and
 * how a startup duration becomes a reporting bucket. Each test runs a table of cases through one
 * function, with SCOPED_TRACE naming the row, so a failure points at its case. The readiness rows
 * cover well-formed four-element answers, malformed shapes and script errors, and the bucket rows
 * sit on both sides of each boundary.
 */
#include "shell/window/ApplicationPageContract.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tb {
namespace {

using namespace ApplicationPageContract;

// One-letter builders keep the case table short; each one wraps the matching ScriptValue factory.
ScriptValue b(bool value) {
  return ScriptValue::ofBoolean(value);
}
ScriptValue n(double value) {
  return ScriptValue::ofNumber(value);
}
ScriptValue s(const char* value) {
  return ScriptValue::ofString(value);
}
// Returning an array value as ScriptResult gives the success side of the result, while script
// failures come in as std::unexpected(WebError).
ScriptResult answer(std::vector<ScriptValue> elements) {
  return ScriptValue::ofArray(std::move(elements));
}

TEST(ApplicationPageContract, ReadinessJudgement) {
  struct Case {
    const char* name;
    ScriptResult answer;
    // The display failure's support code; empty when the page is ready.
    const char* failure;
  };
  // NaN and infinity show that a non-finite line is reported as N0, just as a negative or textual
  // line is.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  // Traced from the rows, a true second flag means no failure even when an error was recorded.
  // Otherwise C takes the first flag and R the second. Kind and line are appended only for a
  // recognised uppercase kind, and the line is clamped to 0..1000000 and truncated, so 2000000
  // gives N1000000 and 7.9 gives N7. Bad shapes or a plain string give JS0; a webView error gives
  // JS plus its code, and any other domain gives JS0.
  const Case cases[] = {
      {"complete and ready", answer({b(true), b(true), s(""), n(0)}), ""},
      {"ready with a recorded error", answer({b(true), b(true), s("TYPE"), n(3)}), ""},
      {"just the two flags", answer({b(true), b(true)}), ""},
      {"not ready, a type error", answer({b(true), b(false), s("TYPE"), n(42)}),
       "MARKER-C1-R0-TYPE-N42"},
      {"nothing complete", answer({b(false), b(false), s(""), n(0)}), "MARKER-C0-R0"},
      {"complete but not ready", answer({b(false), b(true), s(""), n(0)}), "MARKER-C0-R1"},
      {"line above the limit", answer({b(true), b(false), s("RANGE"), n(2'000'000)}),
       "MARKER-C1-R0-RANGE-N1000000"},
      {"negative line", answer({b(true), b(false), s("URI"), n(-5)}), "MARKER-C1-R0-URI-N0"},
      {"fractional line", answer({b(true), b(false), s("EVAL"), n(7.9)}), "MARKER-C1-R0-EVAL-N7"},
      {"NaN line", answer({b(true), b(false), s("SYNTAX"), n(nan)}), "MARKER-C1-R0-SYNTAX-N0"},
      {"infinite line", answer({b(true), b(false), s("ERROR"), n(infinity)}),
       "MARKER-C1-R0-ERROR-N0"},
      {"textual line", answer({b(true), b(false), s("REFERENCE"), s("7")}),
       "MARKER-C1-R0-REFERENCE-N0"},
      {"unknown kind", answer({b(true), b(false), s("UNKNOWN"), n(0)}), "MARKER-C1-R0-UNKNOWN-N0"},
      {"a word that is no kind", answer({b(true), b(false), s("type"), n(9)}), "MARKER-C1-R0"},
      {"a kind that is no text", answer({b(true), b(false), n(1), n(9)}), "MARKER-C1-R0"},
      {"no kind at all", answer({b(true), b(false)}), "MARKER-C1-R0"},
      {"one element", answer({b(true)}), "JS0"},
      {"a plain text", ScriptValue::ofString("ready"), "JS0"},
      {"text for the first flag", answer({s("complete"), b(true)}), "JS0"},
      {"a number for the second flag", answer({b(true), n(1)}), "JS0"},
      {"the script threw", std::unexpected(WebError{WebErrorDomain::webView, 4}), "JS4"},
      {"a result that cannot come back", std::unexpected(WebError{WebErrorDomain::webView, 5}),
       "JS5"},
      {"an error of another domain", std::unexpected(WebError{WebErrorDomain::urlLoading, -999}),
       "JS0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto failure = judgeReadiness(c.answer);
    // An absent failure compares as the empty string, which is why the ready rows expect "".
    EXPECT_EQ(failure ? failure->supportCode() : "", c.failure);
  }
}

TEST(ApplicationPageContract, StartupBuckets) {
  struct Case {
    std::uint64_t nanoseconds;
    const char* bucket;
  };
  // Lower bounds are inclusive. 1999999999 ns is still under_2s, exactly 2000000000 ns moves to
  // 2_to_5s, and a whole day stays in the top bucket.
  const Case cases[] = {
      {0, "under_2s"},
      {1'999'999'999, "under_2s"},
      {2'000'000'000, "2_to_5s"},
      {3'200'000'000, "2_to_5s"},
      {5'000'000'000, "5_to_10s"},
      {10'000'000'000, "10_to_30s"},
      {29'900'000'000, "10_to_30s"},
      {30'000'000'000, "30s_or_more"},
      {86'400'000'000'000, "30s_or_more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nanoseconds);
    EXPECT_EQ(startupBucket(c.nanoseconds), c.bucket);
  }
}

} // namespace
} // namespace tb
