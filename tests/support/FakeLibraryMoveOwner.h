#pragma once

// A move helper owner for session tests, over the real move wire: requests are encoded by
// LibraryMoveWire as the real owner encodes them (a request that does not encode is refused
// inside the call), and what the test has the helper write goes through one LibraryMoveWire for
// the whole run, so a line the wire refuses, or any output after a terminal reply, reaches the
// session as a channel failure, as from the real owner. Everything is delivered through the main
// queue and arrives only when the test steps the loop.

#include "move/LibraryMoveWire.h"
#include "move/NativeLibraryMove.h"
#include "support/FakeHelperOwner.h"

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tb {

class FakeLibraryMoveOwner final : public FakeHelperRun<LibraryMoveHelperOwner> {
public:
  using FakeHelperRun::FakeHelperRun;

  // Refuses every send inside the call, as an owner that is stopping does.
  bool refuseSends = false;

  // Logged as "send <action>", or "send refused".
  void send(LibraryMoveRequest request, std::function<void()> failed) override {
    auto line = LibraryMoveWire::encode(request);
    if (!line || refuseSends) {
      note("send refused");
      failed();
      return;
    }
    note("send " + request.action);
    line->pop_back();
    lines_.push_back(std::move(*line));
    requests_.push_back(std::move(request));
    writeFailures_.push_back(std::move(failed));
  }

  // The helper writes `output` (at most one read's worth); its replies reach the session in
  // order, or a channel failure when the wire refuses the output or the first reply. Once the
  // run has failed, nothing more is read.
  void write(std::string_view output) {
    if (spent_)
      return;
    auto replies = wire_.consume(output);
    if (!replies) {
      spent_ = true;
      channelFailed();
      return;
    }
    for (LibraryMoveReply& reply : *replies) {
      if (received_++ == 0 && !LibraryMoveWire::initialBinding(reply)) {
        spent_ = true;
        channelFailed();
        return;
      }
      this->reply(std::move(reply));
    }
  }

  // Reports, through the main queue, that the write of the n-th request sent failed.
  void failWrite(std::size_t index) {
    if (index >= writeFailures_.size())
      throw std::logic_error("no such request was sent");
    mainQueue().post([failed = writeFailures_[index]] { failed(); });
  }

  // The lines written, without their line feeds, and the requests they came from.
  const std::vector<std::string>& lines() const { return lines_; }
  const std::vector<LibraryMoveRequest>& requests() const { return requests_; }

private:
  LibraryMoveWire wire_;
  std::size_t received_ = 0;
  bool spent_ = false;
  std::vector<std::string> lines_;
  std::vector<LibraryMoveRequest> requests_;
  std::vector<std::function<void()>> writeFailures_;
};

} // namespace tb
