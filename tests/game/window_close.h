// Asks a window to close the way a window manager's close button does (the
// WM_DELETE_WINDOW message), so the program meets the player's own way out.
#pragma once
#include <string>

namespace zvtest {
// `window`: the decimal id xdotool prints. True when the message was sent.
bool close_window(const std::string& display, const std::string& window);
}  // namespace zvtest
