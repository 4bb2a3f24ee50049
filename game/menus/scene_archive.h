// The visited-room scenery archive (zorvek-scenery.maps) and the room images
// of the exploration map. Emulation thread only.
#pragma once
#include "base/types.h"

struct SceneMapSource;

// One room's picture source as archived.
struct ArchivedRoom {
  u8 maps[32768];     // BG1 metatile map, then BG2, 128 x 128 each
  u8 defs[2][2048];   // BG1 and BG2 metatile definitions
  u16 chars[16384];   // VRAM words $0000-$3FFF: background tiles 0-1023
  u16 plane[2048];    // parallax BG2 tilemap from VRAM word $7800, 32 x 64
  u16 palette[128];   // CGRAM colours 0-127
  u32 present, room, serial, parallax;
  i32 h2, v2;         // BG2 scrolls, the vertical one plus 1
  i32 wx, wy;         // world position (parallax rooms)
  i32 width, height;  // room size in pixels
  u64 generation;
};

// Needs the ROM whose SHA-256 the ROM contract names; false leaves the archive
// not ready (nothing committed, loads and saves refused).
bool ZorvekSceneRenderer_ArchiveOnRomInit(const u8* rom, u32 size);
bool ZorvekSceneRenderer_ArchiveCommit(u32 room, u64 generation);
// -1 failure or blocked, 0 no file, 1 file loaded.
int ZorvekSceneRenderer_ArchiveLoad(const char* path);
// -1 failure or blocked, 0 nothing to save, 1 saved.
int ZorvekSceneRenderer_ArchiveSave(const char* path);
u32 ZorvekSceneRenderer_ArchivedRoomCount();
bool ZorvekSceneRenderer_ArchivePersistenceBlocked();
bool ZorvekSceneRenderer_ArchiveDirty();
// 0xAARRGGBB images owned here until the next call; halved beyond 1024 pixels.
bool ZorvekSceneRenderer_MapImage(u32 room, u64 generation, const u32** pixels, int* width, int* height,
                                  int* room_width, int* room_height);
bool ZorvekSceneRenderer_VisitedMapImage(u32 room, const u32** pixels, int* width, int* height, int* room_width,
                                         int* room_height);
// The commit's second half, past the frame checks: archives `source` unless
// it equals the room's entry; false when it fails the room's checks.
bool zorvek_archive_remember(const SceneMapSource& source);
