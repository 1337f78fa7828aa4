#pragma once

// The one-line handshake on the application server's standard output. Everything the server ever
// writes there must be exactly one of two lines built from this launch's identifier and port:
//
//   the readiness line  {"format":"tallowbrook-listening-v1","launch_id":"<id>","port":<port>}\n
//                       after which the server closes its output and keeps serving;
//   the refusal line    TB-REFUSED-1:<id>\n
//                       after which it exits normally with status 78.
//
// The checker collects the bytes as they arrive, refuses them as soon as they can no longer become
// either line, and decides at the end of output which line, if any, was written whole. The lines
// are compared byte for byte and never parsed: the same object spelt any other way is refused.
// It touches no descriptor, clock or thread; its owner mutates it on one queue.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tb {

enum class ApplicationReadinessError { invalid };

class ReleaseApplicationReadiness {
public:
  // The exit status of a server that refuses to start.
  static constexpr std::int32_t refusalExit = 78;

  // The identifier must be 32 digits of 0-9 or a-f, the port within 1024 to 65535.
  static std::expected<ReleaseApplicationReadiness, ApplicationReadinessError>
  make(std::string_view launchID, std::int64_t port);

  // Offers the next chunk of output. Refused once failed or finished, when the bytes would be
  // longer than the readiness line (the bound for both lines; the chunk is then not kept), and
  // when they are no longer the start of either line. Every refusal is final.
  std::expected<void, ApplicationReadinessError> consume(std::string_view chunk);
  // At the end of output: true, and finished, when the output was exactly the refusal line.
  bool finishRefusal();
  // At the end of output, after finishRefusal() said no: succeeds, and finishes, only when the
  // output was exactly the readiness line; anything else fails the checker.
  std::expected<void, ApplicationReadinessError> finish();
  // Whether a server end proves a refusal: a normal exit with status 78 after exactly the refusal
  // line and the end of output, and nothing refused since.
  bool provesEarlyRefusal(bool normalExit, std::int32_t status) const;

  const std::string& expected() const { return expected_; }
  const std::string& refusal() const { return refusal_; }
  const std::string& received() const { return received_; }
  bool failed() const { return failed_; }
  bool finished() const { return finished_; }
  bool refusalEOF() const { return refusalEOF_; }

private:
  ReleaseApplicationReadiness(std::string expected, std::string refusal)
      : expected_(std::move(expected)), refusal_(std::move(refusal)) {}

  std::string expected_;
  std::string refusal_;
  std::string received_;
  bool failed_ = false;
  bool finished_ = false;
  bool refusalEOF_ = false;
};

} // namespace tb
