// The player's program: the game's probes, the "--config" path for the game's
// own settings, then the desktop host with the game's descriptor.
#include "game/binding/game_host.h"
#include "hostbase/config.h"
#include "host/startup/desktop_main.h"

int main(int argc, char** argv) {
  zorvek_install_probes();
  zorvek_scan_config_argument(argc, argv);
  ConfigAcceptSection("Zorvek");  // the game's own settings
  return ostrelvane_desktop_main(&kGameHost, argc, argv);
}
