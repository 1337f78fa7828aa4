#pragma once

// The application object on GtkApplication. Only the program's entry point, this backend and the
// tests that drive a real application include this header.
//
// The first "activate" is the end of launching and every later one (a second launch forwarded
// over the session bus) the reopen. The application is held, so having no window does not end
// it; it ends only when the delegate's gate answers now. SIGTERM, SIGINT and SIGHUP (see
// takeTerminationSignals, which leaves one ignored at the start ignored) and the desktop
// session's end go through the same gate: the application registers with the session manager
// (org.gnome.SessionManager) itself, answers its query with the gate's answer and takes its end
// or stop as one request to terminate. Its inhibitor goes through that client too, without
// waiting for the manager's answer.
//
// Every toplevel window of the process joins the application when it is realised, so the
// application's keys (Quit, Hide) act in each of them; the menu bar shows in the
// GtkApplicationWindows, or where the desktop shows it.
//
// Edit items chosen from the menu act on the focused widget of the active window. Their keys are
// left to the focused widget's own bindings (those of a text field or a web view), which GTK
// would otherwise run only after the application's accelerators.

#include "platform/Application.h"

#include <gtk/gtk.h>
#include <memory>
#include <string>

namespace tb {

struct GtkApplicationOptions {
  // The name under which a second launch finds the running program on the session bus and
  // activates it. Empty, or without a session bus, every launch runs on its own.
  std::string applicationId{};
};

// Call on the main thread, where systemDispatch() has marked it. GTK is initialised by the
// application's startup at the latest.
std::unique_ptr<Application> makeGtkApplication(const GtkApplicationOptions& options);

// The GtkApplication behind an application made here, or null for any other.
GtkApplication* gtkApplicationOf(Application& application);

// A widget kind that performs the Edit actions itself, such as the web view, registers a
// performer once; it answers whether `focus` was its widget and took the action. Text fields and
// selectable labels are handled without one.
using GtkEditPerformer = bool (*)(GtkWidget* focus, StandardAction action);
void addGtkEditPerformer(GtkEditPerformer performer);

// Takes SIGTERM, SIGINT and SIGHUP from their default action for the rest of the process: call
// it first in main, so that no quit request kills the program, however early it comes. Each one
// is a request to terminate, made on the main loop to the latest application made here; one that
// comes before any application exists is made as its run begins, where the gate, with nothing
// launched yet, lets it end at once. One that the process was started with ignored (nohup's
// SIGHUP) stays ignored, and is blocked in every thread made after the call, so that the
// children the toolkit and the web engine start, which GLib starts with it at its default, do
// not take it either.
void takeTerminationSignals();

} // namespace tb
