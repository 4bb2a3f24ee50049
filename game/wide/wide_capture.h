// Scenery capture: the checks of the parallax rooms' scroll and tilemap pages,
// the menu overlay test on background 3 and the margin blanking helpers.
#pragma once
#include "runtime/types.h"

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

void ZorvekWideEntities_BlankField(u32* pixels, int pitch, int width, int height);
void ZorvekWideEntities_BlankMargins(u16* line, int start, int left, int right);
void ZorvekWideEntities_MaskRoomRow(u32* row, int width, int world_x, int world_y, int room_w, int room_h);

// Contract ids of the nine parallax rows: the ROM span (filled from the image)
// and the VRAM page digest (taken from the running game; the filler skips it).
const char* zorvek_wide_parallax_span_id(int row);
const char* zorvek_wide_parallax_page_id(int row);
