// The retained actor scene: the margin objects of the last good frame kept with
// copies of everything their pixels came from, told valid or not on later
// frames, and installed again as stored or, when every object is tied to one of
// the game's own sprites, moved with those sprites and drawn again from VRAM.
#pragma once
#include "base/types.h"
#include "snes/ppu.h"

struct WideCell;

constexpr u32 kWideRetainedObjects = 512;

struct WideRetainedActors {
  PpuExtraObject objects[kWideRetainedObjects];  // pixels point into `pixels`, pitch = width
  u16 pixels[kWideRetainedObjects][256];
  u16 atlas[0x1500];   // VRAM words $4400..$58FF
  u16 palette[256];
  u8 magic_shown;
  u8 death_shown;
  u16 death[0x100];    // VRAM words $4300..$43FF, when death shown
  u16 magic[0x400];    // VRAM words $5C00..$5FFF, when magic shown
  u8 wram[0x980];      // WRAM $0540..$0EBF
  u8 oam[512];
  u8 oam_high[32];
  u64 generation;
  u32 count;
  u32 valid;
  u32 native_anchored;
  u8 obsel;
  u8 rotation;
};

void ZorvekWideEntities_RetainScene();
bool ZorvekWideEntities_RetainedSceneValid();
void ZorvekWideEntities_BeginRetained(bool show);
bool ZorvekWideEntities_RetainedNativeAnchors();
// Whether the OAM still carries the tied sprites of the stored scene.
bool retained_native_current();
// The current position and tile of a stored object tied to an OAM entry.
bool retained_current_cell(const PpuExtraObject* object, WideCell* cell);

const WideRetainedActors* zorvek_wide_retained_actors();
void zorvek_wide_retained_actors_invalidate();
bool zorvek_wide_retained_actors_hold_magic();
bool zorvek_wide_retained_actors_hold_death();
// One OAM entry (4 bytes) and its two high-table bits as the picture unit holds them.
void zorvek_wide_oam_entry(const Ppu* ppu, u32 index, u8 entry[4], u8* high);
