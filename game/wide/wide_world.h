// World characters and the retained scene: the lookups that turn a room's
// metatile maps into tile words, and the comparisons with VRAM that decide
// whether the live maps (or a snapshot) still describe what the console shows.
#pragma once
#include "game/wide/wide_capture.h"
#include "base/types.h"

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

// A verified room kept at the end of a good frame, so that the margins can
// continue from it while the console still shows the room during a reload.
struct WideRetainedScene {
  u8 bg1_map[16384];
  u8 bg2_map[16384];
  u8 bg1_defs[2048];
  u8 bg2_defs[2048];
  u8 default_metatile;
  WideTorches torches;
  WideParallaxPacket packet;
  u8 chars[32768];
  u16 tilemaps[4096];  // VRAM words $7000-$7FFF
  u8 used[1024];
  u64 generation;
  u32 room;
  i32 width, height;
  u32 tile_set;
  i32 origin[4];
  u8 room_block[64];
  u32 valid;
};

// The tile word of a retained scene's world pixel; 0 for a bad layer or no record.
u16 ZorvekWideRetainedMap_Tile(const WideRetainedScene* r, int layer, int x, int y);
// The tile word the shown scene (retained or live) gives world pixel (x, y).
u16 view_tile(int layer, int x, int y);

// World characters: the controller's copy of characters 0-1023 and which of
// them the room's maps use.
bool capture_world_characters(const u8* source);
void mark_map_characters(int layer, int width, int height);
bool upload_characters_owned();
void refresh_torches();
bool initial_world_source_ready();
bool native_world_map();
bool zorvek_wide_world_chars_ready();
u32 zorvek_wide_world_char_key();
void zorvek_wide_world_chars_drop();
// Every used character unchanged in VRAM.
bool zorvek_wide_world_chars_intact();
// A word written at a used world character's byte address differs from the copy.
bool zorvek_wide_world_char_changed(u32 byte_address);
const u8* zorvek_wide_world_char_used();

// The room key of the live room: (room low byte << 24) | (BG2 XOR BG1 definitions).
u32 zorvek_wide_room_key();

WideRetainedScene* zorvek_wide_retained();
void zorvek_wide_retain_scene();
// Drops a valid snapshot and records why (1 reset, 2 background reload, 3 VRAM write).
void zorvek_wide_retained_invalidate(u32 kind, u32 address);
// The timeline reset: no snapshot, invalidation kind 1.
void zorvek_wide_retained_reset();
u32 zorvek_wide_retained_invalidation_kind();
u32 zorvek_wide_retained_invalidation_address();
// Whether the retained scene still matches what the console shows.
bool retained_scene_matches();
