// Stand-in host features: nothing is drawn, nothing opens, run-ahead declines.
#include "present/host_features_standin.h"

void snes_osd_push(const char*, int) {}
void snes_osd_note_frame() {}
void snes_osd_set_fps_visible(bool) {}
void snes_osd_set_turbo(bool) {}
void snes_osd_note_volume(int) {}
bool snes_osd_image(u32**, int*, int*) { return false; }
bool snes_osd_volume_image(u32**, int*, int*) { return false; }
void snes_osd_present_done() {}

void snes_runahead_set_frames(int) {}
void snes_runahead_configure() {}
void snes_runahead_shutdown() {}
void snes_runahead_set_capture(void (*)(u32*, int), u32*) {}
bool snes_runahead_run_frame(u32) { return false; }

void snes_rewind_set_defaults(bool, int, int) {}
void snes_rewind_configure() {}
void snes_rewind_shutdown() {}
bool snes_rewind_open() { return false; }
bool snes_rewind_is_open() { return false; }
void snes_rewind_note_frame() {}
void snes_rewind_note_framebuffer(const u32*, int, int) {}

u32 snes_savestate_menu_filter_guest_input(u32 bits) { return bits; }
bool snes_savestate_menu_poll_open(u32) { return false; }
bool snes_savestate_menu_is_open() { return false; }
void snes_savestate_menu_set_compose(int (*)(u32*, size_t, int*, int*)) {}
void snes_savestate_menu_note_frame(const u32*, int, int) {}
