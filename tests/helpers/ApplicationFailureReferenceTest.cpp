/*
 * Tests the failure values of an application start and the reference text built from them, each
 * test walking a table of cases under SCOPED_TRACE. Script failures come only from exact
 * upper-case words. Display failures print support codes in which out-of-range numbers become 0
 * and marker lines are clamped. Launch failures put a wrapped display code behind "DISPLAY-". A
 * reference joins the launch code with elapsed (M) and launch (L) milliseconds, both capped at one
 * day, and an exit status (X) that is kept only within -128..255; recording fills a value only
 * while none is set.
 */
#include "helpers/ApplicationFailureReference.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace tb {
namespace {

using Display = ApplicationDisplayFailure;
using Launch = ApplicationLaunchFailure;
using Script = ApplicationScriptFailure;

// Besides the eight words, the table lists near misses that must all give nullopt: other letter
// case, a trailing space, a longer word ("RANGES"), the "TypeError" spelling and the empty text.
TEST(ApplicationScriptFailure, BuiltFromExactTextsOnly) {
  struct Case {
    const char* text;
    std::optional<Script> failure;
  } const cases[] = {
      {"ERROR", Script::error},   {"EVAL", Script::eval},
      {"RANGE", Script::range},   {"REFERENCE", Script::reference},
      {"SYNTAX", Script::syntax}, {"TYPE", Script::type},
      {"URI", Script::uri},       {"UNKNOWN", Script::unknown},
      {"", std::nullopt},         {"Type", std::nullopt},
      {"type", std::nullopt},     {"TypeError", std::nullopt},
      {"TYPE ", std::nullopt},    {"RANGES", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(makeApplicationScriptFailure(c.text), c.failure);
    if (c.failure) {
      // Every word that parses gives back the same text through rawValue, so parsing and rawValue
      // agree in both directions.
      EXPECT_EQ(rawValue(*c.failure), c.text);
    }
  }
}

// The table fixes the ranges: navigation -1209..30, response 100..599, javascript 0..30, with
// anything outside printing the prefix and 0, e.g. navigation(-1210) gives "NAV0". A marker prints
// its two flags as C and R with 0 or 1, then the script kind and the line as N, clamped to
// 0..1000000; without a kind the line is left out whatever its value.
TEST(ApplicationDisplayFailure, SupportCodes) {
  // The int64 extremes check that the clamping holds at the far ends of the type, not only just
  // outside each range.
  constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
  constexpr auto highest = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    Display failure;
    const char* code;
  } const cases[] = {
      {"navigation", Display::navigation(-1004), "NAV-1004"},
      {"navigation lowest", Display::navigation(-1209), "NAV-1209"},
      {"navigation below range", Display::navigation(-1210), "NAV0"},
      {"navigation highest", Display::navigation(30), "NAV30"},
      {"navigation above range", Display::navigation(31), "NAV0"},
      {"navigation far below range", Display::navigation(lowest), "NAV0"},
      {"response", Display::response(404), "HTTP404"},
      {"response lowest", Display::response(100), "HTTP100"},
      {"response highest", Display::response(599), "HTTP599"},
      {"response below range", Display::response(99), "HTTP0"},
      {"response above range", Display::response(600), "HTTP0"},
      {"javascript", Display::javascript(4), "JS4"},
      {"javascript zero", Display::javascript(0), "JS0"},
      {"javascript highest", Display::javascript(30), "JS30"},
      {"javascript negative", Display::javascript(-1), "JS0"},
      {"javascript above range", Display::javascript(31), "JS0"},
      {"marker with kind", Display::marker(true, false, Script::syntax, 12),
       "MARKER-C1-R0-SYNTAX-N12"},
      {"marker without kind", Display::marker(false, true, std::nullopt, 57), "MARKER-C0-R1"},
      {"marker type error", Display::marker(true, false, Script::type, 42),
       "MARKER-C1-R0-TYPE-N42"},
      {"marker nothing set", Display::marker(false, false, std::nullopt, 0), "MARKER-C0-R0"},
      {"marker negative line", Display::marker(true, true, Script::unknown, -5),
       "MARKER-C1-R1-UNKNOWN-N0"},
      {"marker line at the limit", Display::marker(false, false, Script::uri, 1'000'000),
       "MARKER-C0-R0-URI-N1000000"},
      {"marker line beyond the limit", Display::marker(false, false, Script::error, 2'000'000),
       "MARKER-C0-R0-ERROR-N1000000"},
      {"marker largest line", Display::marker(false, false, Script::range, highest),
       "MARKER-C0-R0-RANGE-N1000000"},
      {"marker without kind ignores any line", Display::marker(true, true, std::nullopt, 2'000'000),
       "MARKER-C1-R1"},
      {"no navigation", Display::noNavigation(), "NONAV"},
      {"deadline", Display::deadline(), "DEADLINE"},
      {"policy", Display::policy(), "POLICY"},
      {"mime", Display::mime(), "MIME"},
      {"web process", Display::webProcess(), "PROC"},
      {"show", Display::show(), "SHOW"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.failure.supportCode(), c.code);
  }
}

// The factories keep what they are given: a marker returns its flags, its script kind and its line
// unchanged, and a response returns its code.
TEST(ApplicationDisplayFailure, KeepsItsPayload) {
  const Display marker = Display::marker(true, false, Script::type, 42);
  EXPECT_EQ(marker.kind(), Display::Kind::marker);
  EXPECT_TRUE(marker.documentComplete());
  EXPECT_FALSE(marker.pageReady());
  EXPECT_EQ(marker.scriptFailure(), Script::type);
  EXPECT_EQ(marker.line(), 42);

  const Display response = Display::response(404);
  EXPECT_EQ(response.kind(), Display::Kind::response);
  EXPECT_EQ(response.code(), 404);
}

// Launch codes are fixed words; a display launch failure prints the display code behind
// "DISPLAY-", e.g. navigation(-1004) gives "DISPLAY-NAV-1004", and only that kind carries a
// display failure.
TEST(ApplicationLaunchFailure, SupportCodes) {
  struct Case {
    const char* name;
    Launch failure;
    const char* code;
  } const cases[] = {
      {"launch failed", Launch::launchFailed(), "LAUNCH"},
      {"invalid receipt", Launch::invalidReceipt(), "RECEIPT"},
      {"launch deadline", Launch::deadline(), "DEADLINE"},
      {"cancelled", Launch::cancelled(), "CANCELLED"},
      {"server exited", Launch::serverExited(), "EXIT"},
      {"display deadline", Launch::display(Display::deadline()), "DISPLAY-DEADLINE"},
      {"display navigation", Launch::display(Display::navigation(-1004)), "DISPLAY-NAV-1004"},
      {"display web process", Launch::display(Display::webProcess()), "DISPLAY-PROC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.failure.supportCode(), c.code);
  }
  // A launch failure of any other kind gives an empty displayFailure().
  EXPECT_FALSE(Launch::deadline().displayFailure().has_value());
  // The wrapped display failure comes back with its own kind, so callers can tell the display
  // reason apart from the launch kind.
  const Launch display = Launch::display(Display::mime());
  EXPECT_EQ(display.kind(), Launch::Kind::display);
  ASSERT_TRUE(display.displayFailure().has_value());
  EXPECT_EQ(display.displayFailure()->kind(), Display::Kind::mime);
}

// The constructor takes the failure, elapsed milliseconds, exit status and launch milliseconds,
// but the text puts L before X: (serverExited, 5231, 1, 812) gives "TB-START-EXIT-M5231-L812-X1".
// Absent values leave their part out, times above 86400000 print as 86400000, and statuses 256 or
// -129 are dropped while -128, 0 and 255 stay.
TEST(ApplicationFailureReference, Texts) {
  // Even the largest uint64 elapsed time prints as the one-day cap of 86400000.
  constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    ApplicationFailureReference reference;
    const char* text;
  } const cases[] = {
      {"server exited with everything",
       ApplicationFailureReference(Launch::serverExited(), 5231, 1, 812),
       "TB-START-EXIT-M5231-L812-X1"},
      {"launch deadline", ApplicationFailureReference(Launch::deadline(), 15003, std::nullopt, 640),
       "TB-START-DEADLINE-M15003-L640"},
      {"launch failed", ApplicationFailureReference(Launch::launchFailed(), 3),
       "TB-START-LAUNCH-M3"},
      {"killed by a signal", ApplicationFailureReference(Launch::serverExited(), 900, -9, 120),
       "TB-START-EXIT-M900-L120-X-9"},
      {"display navigation",
       ApplicationFailureReference(Launch::display(Display::navigation(-1004)), 1200),
       "TB-START-DISPLAY-NAV-1004-M1200"},
      {"display marker with kind",
       ApplicationFailureReference(
           Launch::display(Display::marker(true, false, Script::syntax, 12)), 20004),
       "TB-START-DISPLAY-MARKER-C1-R0-SYNTAX-N12-M20004"},
      {"display marker without kind",
       ApplicationFailureReference(Launch::display(Display::marker(false, true, std::nullopt, 57)),
                                   20004),
       "TB-START-DISPLAY-MARKER-C0-R1-M20004"},
      {"no time at all", ApplicationFailureReference(Launch::cancelled(), 0),
       "TB-START-CANCELLED-M0"},
      {"elapsed one day", ApplicationFailureReference(Launch::cancelled(), 86'400'000),
       "TB-START-CANCELLED-M86400000"},
      {"elapsed beyond one day", ApplicationFailureReference(Launch::cancelled(), 86'400'001),
       "TB-START-CANCELLED-M86400000"},
      {"largest elapsed", ApplicationFailureReference(Launch::cancelled(), largest),
       "TB-START-CANCELLED-M86400000"},
      {"launch beyond one day",
       ApplicationFailureReference(Launch::cancelled(), 5, std::nullopt, 90'000'000),
       "TB-START-CANCELLED-M5-L86400000"},
      {"launch zero", ApplicationFailureReference(Launch::cancelled(), 5, std::nullopt, 0),
       "TB-START-CANCELLED-M5-L0"},
      {"exit status 256 dropped", ApplicationFailureReference(Launch::serverExited(), 7, 256),
       "TB-START-EXIT-M7"},
      {"exit status -129 dropped", ApplicationFailureReference(Launch::serverExited(), 7, -129),
       "TB-START-EXIT-M7"},
      {"exit status -128 kept", ApplicationFailureReference(Launch::serverExited(), 7, -128),
       "TB-START-EXIT-M7-X-128"},
      {"exit status 255 kept", ApplicationFailureReference(Launch::serverExited(), 7, 255),
       "TB-START-EXIT-M7-X255"},
      {"exit status 0 kept", ApplicationFailureReference(Launch::serverExited(), 7, 0),
       "TB-START-EXIT-M7-X0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reference.text(), c.text);
  }
}

// Since bare is const and reused by several cases, each recording call returns a new reference and
// leaves bare without status or launch time. A recorded value only fills an empty slot, so later
// ones are ignored; an out-of-range status (300) leaves the slot empty, and a later valid one
// still lands.
TEST(ApplicationFailureReference, RecordingKeepsTheFirstValue) {
  const ApplicationFailureReference bare(Launch::serverExited(), 900);
  struct Case {
    const char* name;
    ApplicationFailureReference reference;
    const char* text;
  } const cases[] = {
      {"exit status filled in", bare.recordingExitStatus(-9), "TB-START-EXIT-M900-X-9"},
      {"first exit status stays", bare.recordingExitStatus(1).recordingExitStatus(2),
       "TB-START-EXIT-M900-X1"},
      {"status given at creation stays",
       ApplicationFailureReference(Launch::serverExited(), 900, 3).recordingExitStatus(4),
       "TB-START-EXIT-M900-X3"},
      {"out-of-range status leaves none", bare.recordingExitStatus(300), "TB-START-EXIT-M900"},
      {"a later status after an out-of-range one",
       bare.recordingExitStatus(300).recordingExitStatus(5), "TB-START-EXIT-M900-X5"},
      {"launch time filled in", bare.recordingLaunchMilliseconds(120), "TB-START-EXIT-M900-L120"},
      {"launch time clamped", bare.recordingLaunchMilliseconds(90'000'000),
       "TB-START-EXIT-M900-L86400000"},
      {"first launch time stays",
       bare.recordingLaunchMilliseconds(120).recordingLaunchMilliseconds(130),
       "TB-START-EXIT-M900-L120"},
      {"both, in either order",
       bare.recordingExitStatus(-9).recordingLaunchMilliseconds(120).recordingExitStatus(0),
       "TB-START-EXIT-M900-L120-X-9"},
      {"failure kept",
       ApplicationFailureReference(Launch::display(Display::show()), 10)
           .recordingLaunchMilliseconds(2)
           .recordingExitStatus(0),
       "TB-START-DISPLAY-SHOW-M10-L2-X0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reference.text(), c.text);
  }
}

} // namespace
} // namespace tb
