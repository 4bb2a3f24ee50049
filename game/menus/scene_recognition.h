// Which rooms the independent scene renderer can redraw: pure predicates over
// the 128 KiB work RAM image (and, for the game-over scene, the ROM image).
// They keep no state and write nothing but the optional offset output; a null
// work RAM answers false.
#pragma once
#include "base/types.h"

// The current room is one of the known "additional" rooms (id, size, kind,
// resource family and, for parallax rooms, the parallax pointers).
bool ZorvekSceneRenderer_AdditionalRoom(const u8* wram);
// The current room is a supported parallax room (kind 1 additional rooms and
// room 7's kind-2 layout).
bool ZorvekSceneRenderer_ParallaxRoom(const u8* wram);
// The game-over scene is showing; needs the 1 MiB image and its contract.
bool ZorvekSceneRenderer_GameOver(const u8* wram, const u8* rom, u32 rom_size);
// The room's resources are recognised; on success *rom_offset (when given)
// receives the ROM file offset of the BG1 metatile definitions.
bool scene_resources(const u8* wram, u32* rom_offset);
// Resources recognised and the room kind agrees with the layer layout.
bool ZorvekSceneRenderer_ExactRoom(const u8* wram);
