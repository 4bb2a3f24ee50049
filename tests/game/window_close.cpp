/*
 * Parses the decimal window id, opens a short-lived connection to the named display and sends that
 * window one client message; a bad id or a display that does not open returns false before
 * anything is sent.
 */
#include "tests/game/window_close.h"

#include <X11/Xlib.h>

#include <cstdlib>

namespace zvtest {

bool close_window(const std::string& display, const std::string& window) {
  char* end = nullptr;
  const unsigned long id = std::strtoul(window.c_str(), &end, 10);
  // Text such as "12x" leaves `end` at the x and is refused.
  if (window.empty() || *end || id == 0) return false;
  ::Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XEvent e = {};
  e.xclient.type = ClientMessage;
  e.xclient.window = id;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
  e.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(d, id, False, NoEventMask, &e) != 0;
  XSync(d, False);
  XCloseDisplay(d);
  return sent;
}

}  // namespace zvtest
