#pragma once

// Hide on GTK: the application's windows leave the screen, and a reopen, or a window's own request
// to come forward, puts them back.
//
// On X11 the windows are minimised: the desktop's taskbar and a reopen restore them. Wayland's
// shell has no request to un-minimise a window, and a compositor raises one only through an
// activation protocol that not every compositor offers; a minimised window could then never come
// back. There Hide unmaps the windows' surfaces instead and marks them, and the program maps them
// again itself. The widgets stay as they are, so a dialog keeps what the user entered in it and a
// modal run goes on; dialogs go with their windows and come back above them, and so does a dialog
// that begins while its window is away.

#include <gtk/gtk.h>

namespace tb {

// Takes every shown window of `application` off the screen.
void hideGtkWindows(GtkApplication* application);

// Puts back every window that Hide unmapped and that is not a dialog of a window still away,
// least recently active first, without focusing any: the reopen then presents its window.
void returnHiddenGtkWindows();

// Puts `window` back if Hide unmapped it, then the dialogs of it that Hide unmapped or held back:
// once it has drawn its first frame, if it was away.
void returnHiddenGtkWindow(GtkWindow* window);

// Presents `dialog`, made transient for its window; while Hide keeps that window away, the dialog
// is held back, unshown, until the window comes back.
void presentGtkDialog(GtkWindow* dialog);

// Whether Hide unmapped `window` and nothing has put it back.
bool isHiddenGtkWindow(GtkWindow* window);

// Hides a toplevel for its owner: no later reopen brings it back.
void orderOutGtkWindow(GtkWidget* window);

} // namespace tb
