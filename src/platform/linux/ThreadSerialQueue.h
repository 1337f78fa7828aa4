#pragma once

// Serial queues with a worker thread each. The worker waits in ppoll() on an eventfd (woken by
// post, schedule and cancel), the descriptors of the read sources and the earliest timer deadline;
// each round it queues due timer ticks and readable sources behind the posted tasks and runs the
// tasks it found, one at a time, in order.
//
// Lifetime: the worker holds the queue's state, not its handle. Once the last handle is gone and
// no task, timer or read source is left, the worker ends by itself; nothing ever joins it, so the
// last handle may be dropped anywhere, including inside one of the queue's own tasks.
//
// A timer or read source runs until cancelled; dropping its WorkItem does not stop it.

#include "platform/Dispatch.h"

#include <cstddef>
#include <memory>
#include <string>

namespace tb {

std::shared_ptr<SerialQueue> makeThreadSerialQueue(std::string label);

// Worker threads that have not ended yet; lets tests see queues wind down.
std::size_t runningSerialWorkers();

} // namespace tb
