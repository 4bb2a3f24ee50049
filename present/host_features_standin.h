// Stand-in for the host features the desktop host drives (on-screen display,
// run-ahead, rewind, savestate browser) until they land: the entry points the
// host calls, doing nothing (run-ahead declines, nothing opens, the browser
// passes the pad bits through).
#pragma once
#include <cstddef>

#include "runtime/types.h"

void snes_osd_push(const char* text, int ms);
void snes_osd_note_frame();
void snes_osd_set_fps_visible(bool on);
void snes_osd_set_turbo(bool on);
void snes_osd_note_volume(int volume);
bool snes_osd_image(u32** pixels, int* w, int* h);
bool snes_osd_volume_image(u32** pixels, int* w, int* h);
void snes_osd_present_done();

void snes_runahead_set_frames(int n);
void snes_runahead_configure();
void snes_runahead_shutdown();
void snes_runahead_set_capture(void (*capture)(u32* user, int capture), u32* user);
bool snes_runahead_run_frame(u32 pad_word);

void snes_rewind_set_defaults(bool enabled, int depth, int interval);
void snes_rewind_configure();
void snes_rewind_shutdown();
bool snes_rewind_open();
bool snes_rewind_is_open();
void snes_rewind_note_frame();
void snes_rewind_note_framebuffer(const u32* pixels, int w, int h);

u32 snes_savestate_menu_filter_guest_input(u32 bits);
bool snes_savestate_menu_poll_open(u32 bits);
bool snes_savestate_menu_is_open();
void snes_savestate_menu_set_compose(int (*compose)(u32* dst, size_t capacity, int* w, int* h));
void snes_savestate_menu_note_frame(const u32* pixels, int w, int h);
