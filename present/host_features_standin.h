// Stand-in for the savestate browser until it lands: the entry points the host
// calls, doing nothing (nothing opens, the browser passes the pad bits through).
#pragma once
#include <cstddef>

#include "present/osd.h"
#include "present/rewind.h"
#include "present/runahead.h"
#include "runtime/types.h"

u32 snes_savestate_menu_filter_guest_input(u32 bits);
bool snes_savestate_menu_poll_open(u32 bits);
bool snes_savestate_menu_is_open();
void snes_savestate_menu_set_compose(int (*compose)(u32* dst, size_t capacity, int* w, int* h));
void snes_savestate_menu_note_frame(const u32* pixels, int w, int h);
