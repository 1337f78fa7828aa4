#pragma once

// What each helper protocol gives the generic helper owner: its request and reply types, the
// helper it starts, its limits, the request encoder, the check of a run's first reply and the
// incremental reply decoder. The owner knows nothing else of any protocol.

#include "helpers/SetupSingleLaunch.h"
#include "helpers/SetupWireCodec.h"

#include <concepts>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tb {

// A wire is a value type: one instance per run holds the decoder state, and the owner calls the
// static members on the type.
//   Request, Reply          what a session sends and receives
//   role                    which helper script a run starts
//   maxReplies              the most replies one run may produce
//   maxFrameBytes           the longest reply line; maxReplies * maxFrameBytes bounds all output
//   encode(request)         one complete request line (a failure refuses the send)
//   initialBinding(reply)   checks a run's first reply and returns what the run is bound to
//   consume(chunk)          1 to 4096 bytes of output -> the replies they complete, in order
//   finish()                at the end of output: fails on a state the protocol does not allow
// A failure of initialBinding, consume or finish is a channel failure of the run.
template <typename W>
concept SingleProcessWire =
    std::default_initializable<W> &&
    requires(W wire, const typename W::Request& request, const typename W::Reply& reply,
             std::string_view chunk) {
      { W::role } -> std::convertible_to<SingleHelperRole>;
      { W::maxReplies } -> std::convertible_to<std::size_t>;
      { W::maxFrameBytes } -> std::convertible_to<std::size_t>;
      { W::encode(request) } -> std::same_as<std::expected<std::string, SetupWireError>>;
      { W::initialBinding(reply) } -> std::same_as<std::expected<std::string, SetupWireError>>;
      {
        wire.consume(chunk)
      } -> std::same_as<std::expected<std::vector<typename W::Reply>, SetupWireError>>;
      { wire.finish() } -> std::same_as<std::expected<void, SetupWireError>>;
    };

} // namespace tb
