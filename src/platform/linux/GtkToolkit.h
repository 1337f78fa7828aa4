#pragma once

// The toolkit on GTK 3. Only the program's entry point, this backend and the tests and tools that
// drive real windows include this header.

#include "platform/Dispatch.h"
#include "platform/Ui.h"

#include <gtk/gtk.h>
#include <memory>

namespace tb {

// GTK must already be initialised on the main thread. Released widgets are destroyed from the
// main queue, which runs on GTK's own GLib context, so a widget never goes inside one of its own
// signal handlers. The queue must outlive the toolkit and everything made with it.
std::unique_ptr<Toolkit> makeGtkToolkit(MainQueue& mainQueue);

// The dialog of runModalAlert(), not yet shown: its one button is the default and answers
// GTK_RESPONSE_OK.
GtkWidget* makeGtkAlertDialog(const AlertText& text);

// The native widget behind a view or window made by the GTK toolkit, or null for any other.
GtkWidget* gtkWidgetOf(const View& view);
GtkWindow* gtkWindowOf(const Window& window);

} // namespace tb
