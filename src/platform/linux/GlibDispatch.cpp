#include "platform/linux/GlibDispatch.h"

#include "platform/MainThread.h"
#include "platform/linux/ThreadSerialQueue.h"

namespace tb {

GlibDispatch::GlibDispatch(GMainContext* context) : main_(context, clock_) {}

std::shared_ptr<SerialQueue> GlibDispatch::makeSerialQueue(std::string label) {
  return makeThreadSerialQueue(std::move(label));
}

Dispatch& systemDispatch() {
  // Never destroyed: serial workers and other threads may still post while the process exits.
  static GlibDispatch* const dispatch = [] {
    adoptMainThread();
    return new GlibDispatch(nullptr);
  }();
  return *dispatch;
}

} // namespace tb
