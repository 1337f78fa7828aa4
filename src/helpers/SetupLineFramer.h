#pragma once

// Cuts a helper's output into reply lines and decodes each with the protocol's decoder. A chunk
// yields all the replies it completes or fails as a whole; the first failure, or finish(), closes
// the framer for good. Every helper protocol with canonical JSON lines frames its output this way.

#include "helpers/SetupWireCodec.h"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tb {

template <typename Reply, std::expected<Reply, SetupWireError> (*Decode)(std::string_view)>
class SetupLineFramer {
public:
  std::expected<std::vector<Reply>, SetupWireError> consume(std::string_view chunk) {
    if (closed_ || chunk.empty() || chunk.size() > SetupWireLimits::maxReadBytes)
      return fail();
    // All replies of a chunk or none: a failure later in the chunk drops the earlier ones.
    std::vector<Reply> replies;
    while (!chunk.empty()) {
      const std::size_t end = chunk.find('\n');
      const std::size_t content = end == std::string_view::npos ? chunk.size() : end;
      // Only a line feed may be a line's last allowed byte.
      if (buffer_.size() + content >= SetupWireLimits::maxFrameBytes)
        return fail();
      if (end == std::string_view::npos) {
        buffer_.append(chunk);
        break;
      }
      buffer_.append(chunk.substr(0, end + 1));
      chunk.remove_prefix(end + 1);
      auto reply = Decode(buffer_);
      buffer_.clear();
      if (!reply)
        return fail();
      replies.push_back(std::move(*reply));
    }
    return replies;
  }

  // At the end of output: succeeds only when open with no partial line.
  std::expected<void, SetupWireError> finish() {
    const bool complete = !closed_ && buffer_.empty();
    closed_ = true;
    buffer_.clear();
    if (!complete)
      return std::unexpected(SetupWireError::invalid);
    return {};
  }

private:
  std::unexpected<SetupWireError> fail() {
    closed_ = true;
    buffer_.clear();
    return std::unexpected(SetupWireError::invalid);
  }

  // The incomplete line so far: never a line feed, never SetupWireLimits::maxFrameBytes bytes
  // between calls.
  std::string buffer_;
  bool closed_ = false;
};

} // namespace tb
