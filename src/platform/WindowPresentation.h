#pragma once

// Putting a window controller's window on screen. A controller is anything with showWindow()
// and window() (a Window): the first-run windows, the flow windows and the move window.

namespace tb {

// Shows the window through its controller, then makes it key and orders it front.
template <class Controller> void orderFront(Controller& controller) {
  controller.showWindow();
  controller.window().makeKeyAndOrderFront();
}

// Brings the window back, as when the application is reopened: out of the Dock first.
template <class Controller> void bringForward(Controller& controller) {
  controller.window().deminiaturize();
  orderFront(controller);
}

} // namespace tb
