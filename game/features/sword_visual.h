// The sword swing's host-drawn extras, handed to the picture unit as extra
// objects that sort with the sword's own sprite: the reach cue (corner marks
// around the swing's hit rectangle) and the extension (the blade drawn longer
// when the sword-reach option lengthened the hit area). Both are rebuilt every
// frame from the sword's OAM cells, VRAM tiles and CGRAM colours checked
// against the ROM; anything that does not match draws nothing.
#pragma once
#include "base/types.h"

struct Ppu;

inline constexpr char kContractSwordSpanIds[5][13] = {"sword.span0", "sword.span1", "sword.span2", "sword.span3",
                                                      "sword.span4"};
inline constexpr char kContractSwordRange[] = "sword.range";

inline constexpr u16 kSwordCueColour = 0xA71F;

struct SwordRangeImage {
  i32 x, y;  // screen position of the hit rectangle's top-left corner
  u32 width, height;
  u16 pixels[48 * 48];  // BGR15, bit 15 opaque
};

void ZorvekSwordVisual_SetRangeCue(bool on);
// At the start of every captured frame: removes last frame's objects and
// installs this frame's. True when a list with one of its objects was installed.
bool ZorvekSwordVisual_Prepare(Ppu* ppu, const u8* rom, u32 rom_size, const u8* wram, bool extend);
// The corner marks of the hit rectangle for a facing (0 right, 1 down, 2 left,
// 3 up) around the hero's screen position.
bool ZorvekSwordRange_Build(const u8* rom, u32 rom_size, u32 facing, i32 origin_x, i32 origin_y,
                            SwordRangeImage* image);
