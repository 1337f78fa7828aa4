#pragma once

// The production Dispatch: the main queue on a GLib main context, a worker thread per serial
// queue, CLOCK_MONOTONIC.

#include "platform/Dispatch.h"
#include "platform/linux/GlibMainQueue.h"
#include "platform/linux/MonotonicClock.h"

#include <glib.h>

namespace tb {

class GlibDispatch final : public Dispatch {
public:
  // `context` null means the default main context.
  explicit GlibDispatch(GMainContext* context);

  MainQueue& mainQueue() override { return main_; }
  std::shared_ptr<SerialQueue> makeSerialQueue(std::string label) override;
  const Clock& clock() const override { return clock_; }

private:
  MonotonicClock clock_;
  GlibMainQueue main_;
};

} // namespace tb
