/*
 * Checks ReleaseApplicationReadiness, which judges the server's standard output against two exact
 * lines built from a launch identifier and a port: a JSON readiness line and a TB-REFUSED-1
 * refusal line. Output arrives through consume in chunks of any size, and consume refuses at the
 * first byte that neither line can continue. finish or finishRefusal judges the output at its end,
 * and provesEarlyRefusal pairs a refusal with the exit status. Once finished or failed, a checker
 * refuses whatever comes after.
 */
#include "shell/server/ReleaseApplicationReadiness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tb {
namespace {

// Exactly 32 lower-case hex digits, the only identifier form make accepts.
constexpr const char* launchID = "0123456789abcdef0123456789abcdef";
// For port 5059 the line is 97 bytes: a 50-byte prefix up to the identifier's opening quote, 32
// digits, 9 bytes of closing quote and port key, 4 port digits, the closing brace and a line feed.
const std::string readinessLine =
    std::string(R"({"format":"tallowbrook-listening-v1","launch_id":")") + launchID +
    R"(","port":5059})" + "\n";
// A 13-byte prefix, 32 identifier digits and a line feed make 46 bytes.
const std::string refusalLine = std::string("TB-REFUSED-1:") + launchID + "\n";

// Each use builds a fresh checker, because a checker keeps state as it consumes.
ReleaseApplicationReadiness checker() {
  auto made = ReleaseApplicationReadiness::make(launchID, 5059);
  EXPECT_TRUE(made);
  return *made;
}

TEST(ReleaseApplicationReadiness, BuildsBothLinesFromTheIdentifierAndPort) {
  EXPECT_EQ(checker().expected(), readinessLine);
  EXPECT_EQ(checker().expected().size(), 97u);
  EXPECT_EQ(checker().refusal(), refusalLine);
  EXPECT_EQ(checker().refusal().size(), 46u);

  auto fiveDigits = ReleaseApplicationReadiness::make(launchID, 65535);
  ASSERT_TRUE(fiveDigits);
  // 65535 has one digit more than 5059, so its line is 98 bytes; 1024 keeps four digits.
  EXPECT_EQ(fiveDigits->expected().size(), 98u);
  EXPECT_TRUE(fiveDigits->expected().ends_with(R"(","port":65535})"
                                               "\n"));
  auto lowest = ReleaseApplicationReadiness::make(launchID, 1024);
  ASSERT_TRUE(lowest);
  EXPECT_TRUE(lowest->expected().ends_with(R"(","port":1024})"
                                           "\n"));
}

// The identifier must be exactly 32 lower-case hex digits, with no hyphenated form, and the port
// must lie from 1024 to 65535; any other input makes make return nothing.
TEST(ReleaseApplicationReadiness, RefusesIdentifiersAndPortsOutsideTheFormat) {
  struct Case {
    const char* name;
    std::string id;
    std::int64_t port;
  } const cases[] = {
      {"31 digits", std::string(launchID).substr(1), 5059},
      {"33 digits", std::string(launchID) + "0", 5059},
      {"upper-case digit", "0123456789ABCDEF0123456789abcdef", 5059},
      {"not a digit", "0123456789abcdeg0123456789abcdef", 5059},
      {"canonical UUID form", "01234567-89ab-4def-8123-456789ab", 5059},
      {"empty", "", 5059},
      {"port 1023", launchID, 1023},
      {"port 65536", launchID, 65536},
      {"port 0", launchID, 0},
      {"negative port", launchID, -5059},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ReleaseApplicationReadiness::make(c.id, c.port));
  }
}

// The readiness line and the refusal line are each accepted however the output is cut.
TEST(ReleaseApplicationReadiness, EitherLineIsAcceptedAtEverySplitPoint) {
  for (const std::string& line : {readinessLine, refusalLine}) {
    const bool refusal = line == refusalLine;
    // Split points run from 1 to size-1, so both chunks are non-empty and every boundary inside
    // the line is tried.
    for (std::size_t split = 1; split < line.size(); ++split) {
      SCOPED_TRACE((refusal ? "refusal split at " : "readiness split at ") + std::to_string(split));
      auto framer = checker();
      ASSERT_TRUE(framer.consume(line.substr(0, split)));
      ASSERT_TRUE(framer.consume(line.substr(split)));
      // finishRefusal is called first; on the readiness line it returns false without spoiling the
      // finish that follows.
      EXPECT_EQ(framer.finishRefusal(), refusal);
      if (!refusal) {
        EXPECT_TRUE(framer.finish());
      }
      EXPECT_TRUE(framer.finished());
      EXPECT_FALSE(framer.failed());
    }
    SCOPED_TRACE(refusal ? "refusal byte by byte" : "readiness byte by byte");
    auto framer = checker();
    for (char byte : line)
      ASSERT_TRUE(framer.consume(std::string(1, byte)));
    EXPECT_EQ(framer.finishRefusal(), refusal);
    if (!refusal) {
      EXPECT_TRUE(framer.finish());
    }
  }
}

TEST(ReleaseApplicationReadiness, OutputIsJudgedByteForByteAsItArrivesAndAtItsEnd) {
  enum class End { ready, refusal, nothing };
  const std::string prefix = R"({"format":"tallowbrook-listening-v1","launch_id":")";
  std::string otherCase = readinessLine;
  otherCase[prefix.size() + 10] = 'A'; // the identifier's first letter, in upper case
  std::string otherID = readinessLine;
  // Changes the identifier's last digit, at offset 81, so the mismatch shows only at the end of
  // the identifier.
  otherID[prefix.size() + 31] = '0';
  struct Case {
    const char* name;
    std::string output;
    // Offset of the first byte refused when the output arrives one byte at a time; none when
    // every byte is taken.
    std::optional<std::size_t> refusedAt;
    End end;
  } const cases[] = {
      {"readiness line", readinessLine, std::nullopt, End::ready},
      {"refusal line", refusalLine, std::nullopt, End::refusal},
      {"nothing", "", std::nullopt, End::nothing},
      {"readiness line without its line feed", readinessLine.substr(0, 96), std::nullopt,
       End::nothing},
      {"refusal line without its line feed", refusalLine.substr(0, 45), std::nullopt, End::nothing},
      {"half a readiness line", readinessLine.substr(0, 40), std::nullopt, End::nothing},
      {"readiness line and one more byte", readinessLine + "\n", 97, End::nothing},
      {"readiness line twice", readinessLine + readinessLine, 97, End::nothing},
      {"refusal line and one more byte", refusalLine + "x", 46, End::nothing},
      {"readiness line ending in CR LF", readinessLine.substr(0, 96) + "\r\n", 96, End::nothing},
      {"space after a colon",
       std::string(R"({"format": "tallowbrook-listening-v1","launch_id":")") + launchID +
           R"(","port":5059})" + "\n",
       10, End::nothing},
      {"members reordered",
       std::string(R"({"launch_id":")") + launchID +
           R"(","format":"tallowbrook-listening-v1","port":5059})" + "\n",
       2, End::nothing},
      {"port in quotes", prefix + launchID + R"(","port":"5059"})" + "\n", 91, End::nothing},
      {"another port", prefix + launchID + R"(","port":5058})" + "\n", 94, End::nothing},
      {"identifier in upper case", otherCase, prefix.size() + 10, End::nothing},
      {"another identifier", otherID, prefix.size() + 31, End::nothing},
      {"refusal of another identifier", "TB-REFUSED-1:f" + std::string(launchID).substr(1) + "\n",
       13, End::nothing},
      {"another format", R"({"format":"tallowbrook-listening-v2")", 34, End::nothing},
      {"a greeting", "Serving on 127.0.0.1:5059\n", 0, End::nothing},
      {"a leading line feed", "\n" + readinessLine, 0, End::nothing},
  };
  // Each refused offset is the first byte that differs: 10 is the space after "format":, 2 the
  // first letter of the first key, 91 the quote before the port, 94 the port's last digit, 96 a CR
  // where the line feed belongs, 97 and 46 the first byte past a whole line, 13 the first
  // identifier digit of a refusal, and 34 the format's version digit.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte at a time: refused exactly at the first byte that no line can continue.
    auto bytewise = checker();
    std::optional<std::size_t> refusedAt;
    // Feeding stops at the first refused byte, so refusedAt holds that byte's offset.
    for (std::size_t index = 0; index < c.output.size() && !refusedAt; ++index) {
      if (!bytewise.consume(c.output.substr(index, 1)))
        refusedAt = index;
    }
    EXPECT_EQ(refusedAt, c.refusedAt);
    EXPECT_EQ(bytewise.failed(), c.refusedAt.has_value());
    // received never grows past the readiness line's length, however many bytes were offered.
    EXPECT_LE(bytewise.received().size(), bytewise.expected().size());

    // In one chunk: refused as a whole, or judged at the end of output.
    auto whole = checker();
    // Empty output is never passed to consume; it goes straight to the end-of-output judgement.
    const bool taken = c.output.empty() || whole.consume(c.output).has_value();
    EXPECT_EQ(taken, !c.refusedAt.has_value());
    const bool refusal = whole.finishRefusal();
    EXPECT_EQ(refusal, c.end == End::refusal);
    if (!refusal) {
      EXPECT_EQ(whole.finish().has_value(), c.end == End::ready);
    }
    // With a normal exit 78, only the refusal line followed by its end of output proves a refusal.
    EXPECT_EQ(whole.provesEarlyRefusal(true, 78), c.end == End::refusal);
    // After the end of output, anything that is neither line leaves the checker failed.
    EXPECT_EQ(whole.failed(), c.end == End::nothing);
  }
}

TEST(ReleaseApplicationReadiness, AChunkBeyondTheReadinessLineIsNotKept) {
  auto framer = checker();
  ASSERT_TRUE(framer.consume(readinessLine.substr(0, 90)));
  EXPECT_FALSE(framer.consume(readinessLine.substr(90) + "x"));
  // The overlong chunk is refused whole: none of its bytes join received, which keeps its 90
  // bytes.
  EXPECT_EQ(framer.received(), readinessLine.substr(0, 90));
  EXPECT_TRUE(framer.failed());
  // Nothing can succeed any more, not even the missing bytes alone.
  EXPECT_FALSE(framer.consume(readinessLine.substr(90)));
  EXPECT_FALSE(framer.finishRefusal());
  EXPECT_FALSE(framer.finish());
}

TEST(ReleaseApplicationReadiness, FinishedAndFailedAreFinal) {
  auto ready = checker();
  ASSERT_TRUE(ready.consume(readinessLine));
  ASSERT_TRUE(ready.finish());
  // After a successful finish, any further byte fails the checker, and finish cannot succeed
  // again.
  EXPECT_FALSE(ready.consume("x"));
  EXPECT_TRUE(ready.failed());
  EXPECT_FALSE(ready.finish());

  auto refused = checker();
  ASSERT_TRUE(refused.consume(refusalLine));
  ASSERT_TRUE(refused.finishRefusal());
  EXPECT_TRUE(refused.provesEarlyRefusal(true, 78));
  // finishRefusal succeeds only once.
  EXPECT_FALSE(refused.finishRefusal());
  // Bytes after the refusal's end of output take the proof away.
  EXPECT_FALSE(refused.consume("x"));
  // refusalEOF stays set after the later byte; only the proof is withdrawn.
  EXPECT_TRUE(refused.refusalEOF());
  EXPECT_FALSE(refused.provesEarlyRefusal(true, 78));

  auto failed = checker();
  // finish with nothing received fails the checker, after which even a whole refusal line is
  // refused.
  EXPECT_FALSE(failed.finish());
  EXPECT_FALSE(failed.consume(refusalLine));
  EXPECT_FALSE(failed.finishRefusal());
}

TEST(ReleaseApplicationReadiness, OnlyANormalExitWith78AfterTheRefusalLineProvesARefusal) {
  auto refused = checker();
  ASSERT_TRUE(refused.consume(refusalLine));
  // A copy taken before finishRefusal keeps the refusal line without its end of output, for the
  // last case below.
  auto refusedWithoutEnd = refused;
  ASSERT_TRUE(refused.finishRefusal());
  struct Case {
    const char* name;
    const ReleaseApplicationReadiness& framer;
    bool normalExit;
    std::int32_t status;
    bool proves;
  } const cases[] = {
      {"refusal line, end, exit 78", refused, true, 78, true},
      {"refusal line, end, exit 77", refused, true, 77, false},
      {"refusal line, end, exit 0", refused, true, 0, false},
      {"refusal line, end, signal", refused, false, 78, false},
      {"refusal line, end, SIGINT", refused, false, -2, false},
      {"refusal line without its end of output", refusedWithoutEnd, true, 78, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.framer.provesEarlyRefusal(c.normalExit, c.status), c.proves);
  }
  // A checker that saw no output has no refusal to end or to prove.
  auto silent = checker();
  EXPECT_FALSE(silent.finishRefusal());
  EXPECT_FALSE(silent.provesEarlyRefusal(true, 78));
}

} // namespace
} // namespace tb
