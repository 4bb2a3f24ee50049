// World characters and the retained scene: the lookups that turn a room's
// metatile maps into tile words, and the comparisons with VRAM that decide
// whether the live maps (or a snapshot) still describe what the console shows.
#pragma once
#include "runtime/types.h"

// The tile word of world pixel (x, y) from a 128 x 128 metatile map and its
// definitions (8 bytes per metatile, quadrants TL, TR, BL, BR): the default
// metatile outside [0, 2047]; BG2 (layer 1) loses the priority bit.
u16 zorvek_wide_metatile_tile(const u8* map, const u8* defs, u8 default_metatile, int layer, int x, int y);
// The same through guest reads of the live room: the map and definition
// pointers and default metatile of the room registers in `wram`.
u16 zorvek_wide_live_tile(const u8* wram, const u8* rom, u32 rom_size, int layer, int x, int y);

// Every used character's 32 bytes equal in VRAM and the copy.
bool ZorvekWideEntities_WorldCharacters(const u8* vram_chars, const u8* copy, const u8* used);
// The 30 x 24 grid against the 64 x 32 tilemap at `base` from (col, row).
bool ZorvekWideEntities_WorldTilemap(const u16* vram, u32 base, int col, int row, const u16* grid);

// Whether the retained scene still matches what the console shows (no scene is
// retained yet: false).
bool retained_scene_matches();
