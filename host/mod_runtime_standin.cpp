// Stand-in mod runtime start-up: nothing to load, nothing refused.
#include "host/mod_runtime_standin.h"

void snes_mod_runtime_set_rom_catalog_c(const RomRevision*, int) {}
bool snes_mod_runtime_initialize_c(const char*, const char*, const char*) { return true; }
bool snes_mod_runtime_commit_c(const char*) { return true; }
void snes_mod_runtime_activate_plugins_c() {}
const char* snes_mod_runtime_last_error_c() { return ""; }
