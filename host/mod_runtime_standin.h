// Stand-in for the mod runtime's start-up entry points until it lands: the
// catalogue is kept, initialisation and the plan always succeed, no plugins.
#pragma once
#include "host/game_host.h"

void snes_mod_runtime_set_rom_catalog_c(const RomRevision* rows, int count);
bool snes_mod_runtime_initialize_c(const char* root, const char* game_id, const char* sha256);
bool snes_mod_runtime_commit_c(const char* rom_path);
void snes_mod_runtime_activate_plugins_c();
const char* snes_mod_runtime_last_error_c();
