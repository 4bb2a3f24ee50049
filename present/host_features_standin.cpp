// Stand-in savestate browser: nothing opens, the pad bits pass through.
#include "present/host_features_standin.h"

u32 snes_savestate_menu_filter_guest_input(u32 bits) { return bits; }
bool snes_savestate_menu_poll_open(u32) { return false; }
bool snes_savestate_menu_is_open() { return false; }
void snes_savestate_menu_set_compose(int (*)(u32*, size_t, int*, int*)) {}
void snes_savestate_menu_note_frame(const u32*, int, int) {}
