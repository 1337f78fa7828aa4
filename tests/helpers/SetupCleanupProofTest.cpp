/*
 * Checks both verdicts of SetupCleanupProof against each input. By the case names, the fields are
 * in order: helper reaped, owned processes proven absent, transport closed, exit status, and
 * forced stop. absent() fails when any of the first three is false or the status is unknown;
 * clean() also fails on a non-zero status, including a negative one for a signal, or a forced
 * stop.
 */
#include "helpers/SingleHelperEvent.h"

#include <gtest/gtest.h>

namespace tb {
namespace {

TEST(SetupCleanupProof, VerdictsFollowEveryFlag) {
  struct Case {
    const char* name;
    SetupCleanupProof proof;
    bool absent;
    bool clean;
  };
  const Case cases[] = {
      {"all proven, status 0", {true, true, true, 0, false}, true, true},
      {"forced stop", {true, true, true, 0, true}, true, false},
      {"exit status unknown", {true, true, true, std::nullopt, false}, false, false},
      {"exit status 1", {true, true, true, 1, false}, true, false},
      {"killed by a signal", {true, true, true, -9, false}, true, false},
      {"owned processes not proven absent", {true, false, true, 0, false}, false, false},
      {"helper not reaped", {false, true, true, 0, false}, false, false},
      {"transport not closed", {true, true, false, 0, false}, false, false},
      {"the unknown proof", SetupCleanupProof::unknown(), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.proof.absent(), c.absent);
    EXPECT_EQ(c.proof.clean(), c.clean);
  }
}

} // namespace
} // namespace tb
