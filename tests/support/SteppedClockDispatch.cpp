/*
 * Hands the queues to the production dispatch and supplies a clock that moves only on request and
 * counts its reads.
 */
#include "support/SteppedClockDispatch.h"

#include <glib.h>
#include <utility>

namespace tb {

MainQueue& SteppedClockDispatch::mainQueue() {
  return systemDispatch().mainQueue();
}

std::shared_ptr<SerialQueue> SteppedClockDispatch::makeSerialQueue(std::string label) {
  return systemDispatch().makeSerialQueue(std::move(label));
}

std::uint64_t SteppedClockDispatch::SteppedClock::uptimeNanoseconds() const {
  ++reads;
  // Waking the default context lets runSystemLoopUntil re-check its condition as soon as a tick
  // has read the time.
  g_main_context_wakeup(nullptr);
  return now;
}

SteppedClockDispatch& steppedDispatch() {
  static auto* dispatch = new SteppedClockDispatch;
  return *dispatch;
}

} // namespace tb
