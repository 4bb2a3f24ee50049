// A synthetic 1 MiB image of the game's actor tables for the wide view's
// tests and benchmarks: the 76 sprite-set pointers at $00:999D with their frame
// tables and two frame layouts, the animation scripts, the origin and part
// offset tables, the scene offsets and the stock drawing calls; the contract
// filled from it, and work RAM scenes of actors, projectiles and props.
#pragma once
#include <string>
#include <vector>

#include "game/binding/rom_contract.h"
#include "base/types.h"

struct Ppu;

namespace zvtest {

// The image's script and table contents, for expectations worked out apart
// from the code under test.
inline u32 type1_ticks(u32 kind) { return 2 + kind % 3; }
inline u32 type1_first(u32 kind) { return 8 + kind; }
inline u32 type2_ticks(u32 kind) { return 3 + kind % 2; }
inline u32 type2_first(u32 kind) { return 4 + 2 * kind; }
inline i32 type1_dx(u32 kind) { return -8 - (i32)(kind % 4); }
inline i32 type1_dy(u32 kind) { return -16 + (i32)(kind % 5); }
inline i32 type2_dx(u32) { return -12; }
inline i32 type2_dy(u32 kind) { return -20 - (i32)(kind % 3); }
inline i32 projectile_dx(u32 type) { return (i32)type - 8; }
inline i32 projectile_dy(u32 type) { return -(i32)type; }
inline i32 part_dx(u32 entry) { return 4 * (i32)entry - 40; }
inline i32 part_dy(u32 entry) { return 2 * (i32)entry - 10; }
inline u32 scene_word(u32 s) { return 0x100 + 3 * s; }  // the word at $01:DE0D + 2s
inline u32 kind37_frame(u32 sub) { return 20 + 2 * sub; }
// Every frame of every set shows the same layout: a 16-pixel cell (tile
// $0020) with an empty position below it, then a second grid of one 8-pixel
// cell (tile $0030) at (-8, +4).
constexpr u32 kFrameCells = 2;

// A wider frame of sprite set 1 (the set of type-1 kinds above 1 in room 0):
// one 16-pixel cell (tile $0060) at the origin, then a grid of columns x rows
// 8-pixel cells (tile $0070), the one in row r and column c at (8c, 8r + dy).
struct WideLayout {
  u32 frame, columns, rows;
  i32 dy;
};
inline u32 wide_layout_cells(const WideLayout& l) { return 1 + l.columns * l.rows; }
// Writes the layouts into set 1's frame data after its table and points their
// frames at them (before the contract is filled from the image). False when
// they do not fit.
bool wide_actors_put_layouts(std::vector<u8>* image, const WideLayout* layouts, u32 count);

struct WideActorsImage {
  std::vector<u8> stock, centred;
  RomContractOwned contract;
};
// False, with *error, when the contract cannot be filled from the image.
bool wide_actors_image(WideActorsImage* out, std::string* error);

// The image of the margin actor tests and benchmarks: the stock frame's tiles
// moved out of the hero's character rows ($0060 and $0070), `layouts`
// written, the contract filled from it. False, with *error, when it cannot be.
bool wide_actors_margin_image(WideActorsImage* out, const WideLayout* layouts, u32 count, std::string* error);
// The sprite-table DMA: work RAM and the picture unit's OAM as they stand,
// under a new capture serial of the current generation.
void capture_shown(const Ppu* ppu);

// A work RAM view (128 KiB) of a room with the camera at (cam_x, cam_y).
struct ActorScene {
  std::vector<u8> wram;
  ActorScene(u32 room, i32 cam_x, i32 cam_y);
  u8* record(u32 entity) { return wram.data() + 0x0500 + entity; }
  // A live actor at world (x, y) with its screen fields set for the camera.
  u8* actor(u32 entity, u32 type, u32 kind, i32 x, i32 y, u32 frame);
  void put16(u32 address, u32 value) {
    wram[address] = (u8)value;
    wram[address + 1] = (u8)(value >> 8);
  }
  u32 get16(u32 address) const { return wram[address] | (u32)wram[address + 1] << 8; }
  // The overworld's own room registers (192 x 192 metatiles, its graphics
  // and definitions, the map buffers): room 0 as the exact-room test knows it.
  void overworld();
  // Draw-queue entry `index` (the count grows to cover it).
  void queue(u32 index, u32 entity, i32 key, u32 type);
  // Projectile record at offset 24 * n at world (x, y), queued at `index`.
  u8* projectile(u32 n, u32 index, u32 type, u32 variant, u32 step, u32 owner, i32 x, i32 y, u32 frame);
};

}  // namespace zvtest
