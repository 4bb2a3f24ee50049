// The save-state browser: a modal 512 x 448 panel over the frozen game in which
// the player picks one of 13 slots (twelve numbered slots and the quick slot),
// sees each slot's thumbnail and save time, and saves or loads it with the pad
// or the keyboard. It also keeps the slot thumbnails: a 128 x 112 miniature of
// the latest frame, written beside the slot file as "<slot path>.thumb" in the
// "STHB" format whenever a slot is saved. Main thread only.
#pragma once
#include "snes/joypad.h"
#include "present/features/overlay_kit.h"
#include "base/types.h"

constexpr int kBrowserSlots = 13;  // 0..11 numbered, 12 the quick slot
constexpr int kBrowserQuickSlot = 12;
constexpr int kBrowserPanelWidth = 512;
constexpr int kBrowserPanelHeight = 448;
constexpr int kBrowserComposePixels = 262144;
constexpr int kBrowserRepeatDelayMs = 350;
constexpr int kBrowserRepeatMs = 90;

// Pad word bits the browser reads: the console's button bits.
constexpr int kPadMenuChord = kPadSelect | kPadR;

// ---- the thumbnail file "STHB" ----
// "STHB", u32 width 128, u32 height 112, then 14,336 pixels 0xAARRGGBB, all
// little-endian: 57,356 bytes.
constexpr u64 kThumbFileBytes = 12 + 4ull * kThumbPixels;
// Writes through a temporary file renamed over the target; false on failure.
bool snes_thumbnail_write(const char* path, const u32* thumb);
// False for a missing, short or malformed file (thumb may be partly written then).
bool snes_thumbnail_read(const char* path, u32* thumb);
// "<slot path>.thumb"; false (empty buffer) when it does not fit.
bool snes_thumbnail_path(int slot, char* buffer, u64 size);

// ---- the browser ----
// Every simulated frame with the guest pad word; opens on the Select+R chord.
bool snes_savestate_menu_poll_open(int pad);
bool snes_savestate_menu_is_open();
int snes_savestate_menu_selected();
void snes_savestate_menu_poll_nav(int pad, int now_ms);
void snes_savestate_menu_handle_key(int sdl_keycode, bool repeat);
void snes_savestate_menu_close();
// The guest pad word without the buttons still held from the browser.
int snes_savestate_menu_filter_guest_input(int pad);
// Draws the presented picture into buffer (capacity in pixels) and reports its size.
typedef bool (*StateThumbnailComposer)(u32* buffer, int capacity_pixels, int* width, int* height);
void snes_savestate_menu_set_compose(StateThumbnailComposer composer);
// After every simulated frame: its thumbnail (kThumbPixels), the picture a slot saved
// now keeps.
void snes_savestate_menu_note_thumbnail(const u32* thumb);
void snes_savestate_menu_note_slot_saved(int slot);
bool snes_savestate_menu_overlay_image(u32** pixels, int* width, int* height);
void snes_savestate_menu_viewport(int width, int height, int* x, int* y, int* view_width, int* view_height);

// ---- entry points for a netplay session layer (none in this program) ----
bool snes_savestate_menu_netplay_show();
void snes_savestate_menu_netplay_hide();
void snes_savestate_menu_netplay_cursor(int slot);
void snes_savestate_menu_netplay_status(const char* format, int slot);
bool snes_savestate_menu_netplay_write_slot(int slot);

// ---- read-outs ----
const char* snes_savestate_menu_status();
// Puts the browser back to how the process starts (tests).
void snes_savestate_menu_reset();
