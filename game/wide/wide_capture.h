// Scenery capture: the checks of the parallax rooms' scroll and tilemap pages,
// the menu overlay test on background 3 and the margin blanking helpers.
#pragma once
#include "base/types.h"

// Parallax rule of one room: BG2's camera a quarter of BG1's, BG1 inside the room's range.
bool ZorvekWideEntities_ParallaxRoomScroll(u32 room, int bg1_x, int bg1_y, int bg2_x, int bg2_y);
bool ZorvekWideEntities_ParallaxScroll(int bg1_x, int bg1_y, int bg2_x, int bg2_y);
// origin: BG1 X, BG1 Y, BG2 X, BG2 Y camera words; raster: BG1 H, BG1 V, BG2 H, BG2 V (10 bits).
bool ZorvekWideEntities_ParallaxRaster(const int* origin, const int* raster);
// The room's two parallax pages: the ROM spans and the VRAM pages $7800/$7C00
// against the contract (a 1 MiB image only).
bool ZorvekWideEntities_ParallaxMapForRoom(const u16* vram, const u8* rom, u32 rom_size, u32 room);
bool ZorvekWideEntities_ParallaxMap(const u16* vram, const u8* rom, u32 rom_size);
// Whether the BG3 tilemap's first 32 x 24 entries show any character with ink
// (true without VRAM).
bool ZorvekWideEntities_MenuOverlay(const u16* vram, u32 tilemap_word, u32 char_base_word);

struct Ppu;
// Background 3 is scrolled or holds a menu overlay (on screen or not) ...
bool zorvek_wide_bg3_overlay(const Ppu* p);
// ... and is on the main or sub screen: something may sit over the world.
bool zorvek_wide_bg3_shows_overlay(const Ppu* p);

void ZorvekWideEntities_BlankField(u32* pixels, int pitch, int width, int height);
void ZorvekWideEntities_BlankMargins(u16* line, int start, int left, int right);
void ZorvekWideEntities_MaskRoomRow(u32* row, int width, int world_x, int world_y, int room_w, int room_h);

// Contract ids of the nine parallax rows: the ROM span (filled from the image)
// and the VRAM page digest (taken from the running game; the filler skips it).
const char* zorvek_wide_parallax_span_id(int row);
const char* zorvek_wide_parallax_page_id(int row);

// ---- capture modules: each follows one upload the margins rely on ----

constexpr u32 kWideBackgroundBytes = 14272;  // characters 0-445

struct WideBackground {
  u8 chars[kWideBackgroundBytes];
  u64 generation;
  i32 room;
  i32 tile_set;
  u32 captured;
  u32 next;
  u32 remaining;
  u32 complete;
};

struct WideTorches {
  u8 frames[8][512];
  u8 upload[512];
  u64 generation;
  i32 room;
  i32 tile_set;
  u32 next;
  u32 remaining;
  u32 slot;
  u32 mask;
};

struct WideParallaxPacket {
  u16 tilemap[2048];  // VRAM words $7800-$7FFF
  i32 origin[4];
  u64 generation;
  u32 room;
  u32 valid;
};

struct WideParallaxQueue {
  u16 address[34];
  u16 tile[34];
  u64 generation;
  u32 accepted;
  u32 armed;
};

struct WideRetainedScene;

void ZorvekWideBackground_Reset(WideBackground* b);
bool ZorvekWideBackground_Begin(WideBackground* b, u64 generation, i32 room, i32 tile_set, u32 bank, u32 address,
                                u32 dest_word, u32 length);
void ZorvekWideBackground_Write(WideBackground* b, u32 byte_address, u8 value);
// Complete for this generation, room and tile-set pointer.
bool zorvek_wide_background_ready(const WideBackground* b, u64 generation, i32 room, i32 tile_set);

// The animated-character contract of a room: -1 without one.
int zorvek_wide_animation_contract(u32 room, u32 tile_set);
// The n-th distinct frame source of a contract (24-bit), 0 past the end.
u32 animation_source(int contract, int n);
u32 ZorvekWideTorches_Bytes(u32 room, u32 tile_set);
void ZorvekWideTorches_Reset(WideTorches* t);
bool ZorvekWideTorches_Begin(WideTorches* t, u64 generation, i32 room, i32 tile_set, u32 bank, u32 address,
                             u32 dest_word, u32 length);
void ZorvekWideTorches_Write(WideTorches* t, u32 byte_address, u8 value, const u8* rom, u32 rom_size);
// The first captured frame equal to VRAM from character 944; -1 otherwise.
int ZorvekWideTorches_Match(const WideTorches* t, const u16* vram, u64 generation, i32 room, i32 tile_set);

bool ZorvekWideParallaxPacket_CaptureRoom(WideParallaxPacket* p, const u16* vram, const u8* rom, u32 rom_size,
                                          u64 generation, const i32* origin, u32 room);
bool ZorvekWideParallaxPacket_Capture(WideParallaxPacket* p, const u16* vram, const u8* rom, u32 rom_size,
                                      u64 generation, const i32* origin);
bool ZorvekWideParallaxPacket_Match(const WideParallaxPacket* p, const u16* vram, const u8* rom, u32 rom_size,
                                    u64 generation, const i32* origin, const int* raster);

bool ZorvekWideParallaxQueue_Pending(const WideParallaxQueue* q);
// entries: the 136 queued bytes at WRAM $7E:2600.
bool ZorvekWideParallaxQueue_Begin(WideParallaxQueue* q, const WideRetainedScene* retained, const u8* entries,
                                   u32 length, const i32* origin, u64 generation);
bool ZorvekWideParallaxQueue_Write(WideParallaxQueue* q, u32 byte_address, u8 value, u64 generation);

// ---- observers (installed by the entity layer) ----
void ZorvekWide_OnBackgroundDma(u32 bank, u32 address, u32 dest_word, u32 length);
void ZorvekWide_OnVramWrite(u32 byte_address);
void ZorvekWide_OnParallaxQueueDma(u32 length);

// The live modules (the controller resets them and reads them).
WideBackground* zorvek_wide_background();
WideTorches* zorvek_wide_torches();
WideParallaxQueue* zorvek_wide_parallax_queue();
void zorvek_wide_capture_reset();

inline u8 zorvek_vram_byte(const u16* vram, u32 byte_address) {
  const u16 w = vram[(byte_address >> 1) & 0x7FFF];
  return (byte_address & 1) ? (u8)(w >> 8) : (u8)w;
}
