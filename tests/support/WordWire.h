#pragma once

// A tiny protocol for helper-owner tests: every line "<word>\n" is one reply (the word), and a
// request is one word written as a line. The limits are template arguments. A run binds to its
// first word; "bad" refuses the binding, a "garbage" line makes its whole chunk fail, and a
// request with a space or a line feed in it does not encode.

#include "helpers/SetupSingleLaunch.h"
#include "helpers/SetupWireCodec.h"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tb {

template <std::size_t Replies, std::size_t FrameBytes> class WordWire {
public:
  using Request = std::string;
  using Reply = std::string;

  static constexpr SingleHelperRole role = SingleHelperRole::startup;
  static constexpr std::size_t maxReplies = Replies;
  static constexpr std::size_t maxFrameBytes = FrameBytes;

  static std::expected<std::string, SetupWireError> encode(const std::string& word) {
    if (word.empty() || word.find_first_of(" \n") != std::string::npos)
      return std::unexpected(SetupWireError::invalid);
    return word + "\n";
  }

  static std::expected<std::string, SetupWireError> initialBinding(const std::string& word) {
    if (word == "bad")
      return std::unexpected(SetupWireError::invalid);
    return word;
  }

  // All the replies a chunk completes, or a failure and nothing: a chunk is never half taken.
  std::expected<std::vector<std::string>, SetupWireError> consume(std::string_view chunk) {
    if (closed_ || chunk.empty() || chunk.size() > 4096)
      return close();
    std::vector<std::string> words;
    for (char byte : chunk) {
      if (byte == '\n') {
        if (buffer_ == "garbage")
          return close();
        words.push_back(std::exchange(buffer_, std::string()));
      } else {
        buffer_.push_back(byte);
        if (buffer_.size() >= FrameBytes)
          return close();
      }
    }
    return words;
  }

  std::expected<void, SetupWireError> finish() {
    bool complete = !closed_ && buffer_.empty();
    closed_ = true;
    buffer_.clear();
    if (!complete)
      return std::unexpected(SetupWireError::invalid);
    return {};
  }

private:
  std::unexpected<SetupWireError> close() {
    closed_ = true;
    buffer_.clear();
    return std::unexpected(SetupWireError::invalid);
  }

  std::string buffer_;
  bool closed_ = false;
};

} // namespace tb
