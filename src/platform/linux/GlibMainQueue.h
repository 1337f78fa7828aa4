#pragma once

// The main queue as one custom GSource on a GLib main context. The source holds a locked FIFO of
// posted tasks and the pending postAfter deadlines; its prepare and check find due deadlines and
// tell the context how long it may sleep, and its dispatch runs the ready tasks.
//
// Order: post() appends to the FIFO. A deadline joins the back of the FIFO at the moment the
// source finds it due (prepare, check or the start of a dispatch); deadlines found due together
// join in deadline order, equal deadlines in scheduling order. One dispatch runs the tasks that
// were in the FIFO when it started; anything posted meanwhile waits for the next turn of the
// loop, so other sources get their turn in between. The source does not recurse: a task that
// spins a nested loop on the same context holds the queue back until it returns.

#include "platform/Dispatch.h"

#include <glib.h>
#include <memory>

namespace tb {

class GlibMainQueue final : public MainQueue {
public:
  // Attaches the source to `context` (the default context when null). The clock is read for
  // every deadline and must outlive the queue.
  GlibMainQueue(GMainContext* context, const Clock& clock);
  // Detaches the source and drops the tasks still pending.
  ~GlibMainQueue() override;
  GlibMainQueue(const GlibMainQueue&) = delete;
  GlibMainQueue& operator=(const GlibMainQueue&) = delete;

  void post(Task task) override;
  std::shared_ptr<WorkItem> postAfter(Duration delay, Task task) override;

  struct Core;

private:
  std::shared_ptr<Core> core_;
  GSource* source_;
};

} // namespace tb
