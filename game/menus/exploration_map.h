// The exploration map: the room catalogue read from the ROM's tables, the
// explored 16 x 16 cells of every room with their ground kinds, the chests seen
// opened and the hero's place, kept in saves/zorvek-exploration.map; and the
// 960 x 540 overlay that shows one explored room. Emulation thread only.
#pragma once
#include "base/types.h"

constexpr u32 kMapRooms = 75;
constexpr u32 kMapCellsPerRoom = 16384;
constexpr u32 kMapCellBytes = kMapRooms * kMapCellsPerRoom;  // 1,228,800
constexpr u32 kMapFileSize = 16 + kMapCellBytes;
constexpr int kMapPanelWidth = 960, kMapPanelHeight = 540;

struct MapExit {
  i16 x, y;  // pixel centre
  u8 destination;
  u8 reserved;
};

struct MapRoom {
  u16 width, height;  // pixels
  u32 exit_count;
  MapExit exits[64];
  char name[32];  // capital letters and spaces, NUL-terminated
};

struct MapChest {
  i16 x, y;  // pixel centre
  u8 room, flag, opened, reserved;
};

// ---- state and file (exploration_map.cpp) ----
void ZorvekMap_Init(const u8* rom, u32 size);
void ZorvekMap_Observe(const u8* wram, u64 generation);
void ZorvekMap_Save();

// ---- overlay (exploration_overlay.cpp) ----
bool ZorvekMap_IsOpen();
bool ZorvekMap_PollOpen(u32 buttons);
void ZorvekMap_Tick(u32 buttons, u32 ticks);
void ZorvekMap_AfterFrame(u32 frame);
bool ZorvekMap_Image(u32** pixels, int* width, int* height);
// 1 toggle, 2 close with save, 3/4 previous/next room, 5 centre, 6-9 pan, 10/11
// zoom, 12 fit, 13 next page of exits.
void ZorvekMap_Command(int code);

// ---- read access for the overlay and tests ----
bool zorvek_map_available();
const MapRoom* zorvek_map_room(u32 room);
u32 zorvek_map_chest_count();
const MapChest* zorvek_map_chest(u32 index);
const u8* zorvek_map_cells();  // 75 x 16,384 bytes
u32 zorvek_map_current();      // 75 = the hero's room is unknown
void zorvek_map_hero(u32* x, u32* y);
u64 zorvek_map_generation();
bool zorvek_map_dirty();
bool zorvek_map_save_invalid();
// What the overlay says once about an unreadable exploration file (where it was
// kept), then empty.
const char* zorvek_map_take_file_notice();
const char* zorvek_map_save_path();
const char* zorvek_map_scenery_path();
// Forgets the overlay (closed, nothing pending, no self-test) without saving.
void zorvek_map_overlay_reset();
// The work RAM of the last observation (null before the first).
const u8* zorvek_map_wram();
// Tests: the hero's room as an observation would set it (the tables count as read); the overlay opened
// on it; the view; everything of the overlay forgotten, the self-test too.
void zorvek_map_set_current_for_tests(u32 room, u32 x, u32 y);
void zorvek_map_open_for_tests(u32 room);
double zorvek_map_view_scale();
void zorvek_map_view(u32* selected, int* zoom, double* cx, double* cy, u32* page);
void zorvek_map_reset_for_tests();
