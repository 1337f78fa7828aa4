/*
 * Builds the readiness and refusal lines of one launch and checks the server's output against
 * both, chunk by chunk. failed_ is final. finished_ is set by whichever of finishRefusal or finish
 * succeeds first, and refusalEOF_ is set only by finishRefusal, which is what provesEarlyRefusal
 * needs.
 */
#include "shell/server/ReleaseApplicationReadiness.h"

#include "platform/Decimal.h"
#include "platform/HexDigit.h"

#include <algorithm>

namespace tb {
namespace {

constexpr std::int64_t lowestPort = 1024;
constexpr std::int64_t highestPort = 65535;
constexpr std::size_t launchIDLength = 32;

} // namespace

std::expected<ReleaseApplicationReadiness, ApplicationReadinessError>
ReleaseApplicationReadiness::make(std::string_view launchID, std::int64_t port) {
  // Uppercase hex digits, or 31 or 33 characters, are refused.
  if (launchID.size() != launchIDLength ||
      !std::all_of(launchID.begin(), launchID.end(), isLowercaseHexDigit) || port < lowestPort ||
      port > highestPort)
    return std::unexpected(ApplicationReadinessError::invalid);
  const std::string id(launchID);
  // With port 8080 the readiness line ends in ,"port":8080} and a newline.
  return ReleaseApplicationReadiness(R"({"format":"tallowbrook-listening-v1","launch_id":")" + id +
                                         R"(","port":)" + decimalText(port) + "}\n",
                                     "TB-REFUSED-1:" + id + "\n");
}

std::expected<void, ApplicationReadinessError>
ReleaseApplicationReadiness::consume(std::string_view chunk) {
  // The readiness line is the length bound, and a refused chunk is not appended.
  if (failed_ || finished_ || received_.size() + chunk.size() > expected_.size()) {
    failed_ = true;
    return std::unexpected(ApplicationReadinessError::invalid);
  }
  received_.append(chunk);
  // The output so far must be a prefix of at least one line. A prefix of both is allowed until the
  // two lines differ.
  if (expected_.starts_with(received_) || refusal_.starts_with(received_))
    return {};
  failed_ = true;
  return std::unexpected(ApplicationReadinessError::invalid);
}

bool ReleaseApplicationReadiness::finishRefusal() {
  if (failed_ || finished_ || received_ != refusal_)
    return false;
  finished_ = true;
  refusalEOF_ = true;
  return true;
}

std::expected<void, ApplicationReadinessError> ReleaseApplicationReadiness::finish() {
  // Refusal output reaching this also fails, which is why finishRefusal is asked first.
  if (!failed_ && !finished_ && received_ == expected_) {
    finished_ = true;
    return {};
  }
  failed_ = true;
  return std::unexpected(ApplicationReadinessError::invalid);
}

bool ReleaseApplicationReadiness::provesEarlyRefusal(bool normalExit, std::int32_t status) const {
  return normalExit && status == refusalExit && refusalEOF_ && !failed_;
}

} // namespace tb
