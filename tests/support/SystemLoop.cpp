#include "support/SystemLoop.h"

#include <glib.h>

namespace tb {

bool runSystemLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  systemDispatch();
  GMainContext* context = g_main_context_default();
  bool expired = false;
  // A source of its own wakes the blocking iteration when the limit passes.
  GSource* timeout = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(
      timeout,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  g_source_attach(timeout, context);
  while (!done() && !expired)
    g_main_context_iteration(context, TRUE);
  g_source_destroy(timeout);
  g_source_unref(timeout);
  return done();
}

} // namespace tb
