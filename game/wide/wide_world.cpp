// World characters and retained scene lookups: metatile words from the room's
// maps and the comparisons with VRAM. Pure apart from retained_scene_matches.
#include "game/wide/wide_world.h"

#include <cstring>

#include "game/menus/scene_recognition.h"
#include "game/wide/wide_common.h"
#include "game/wide/wide_retained_actors.h"
#include "game/wide/wide_scene.h"
#include "game/wide/wide.h"
#include "game/wide/wide_view.h"
#include "guest/cpu_bus.h"
#include "guest/game_info.h"
#include "guest/io_regs.h"
#include "snes/cart.h"
#include "snes/ppu.h"
#include "snes/snes.h"

using namespace zwide;

namespace {

// Word offset of the map byte's quadrant in a metatile's definition.
u32 quadrant(int x, int y) { return 4 * ((y / 8) & 1) + 2 * ((x / 8) & 1); }
// The map is 128 metatiles of 16 pixels each way, 2048 pixels. Negative values need their own
// test, because integer division would turn -1 / 16 into cell 0.
bool off_map(int x, int y) { return x < 0 || y < 0 || x > 2047 || y > 2047; }

}  // namespace

// A world pixel picks a map byte, and that byte and the pixel's quadrant pick one of four words.
// Pixel (24, 40) reads map[1 + 128 * 2] = map[257]; both tile coordinates are odd, so the quadrant
// offset is 4 + 2 and the word starts at defs[8 * m + 6]. Missing tables give word 0.
u16 zorvek_wide_metatile_tile(const u8* map, const u8* defs, u8 default_metatile, int layer, int x, int y) {
  if (!map || !defs) return 0;
  const u8 m = off_map(x, y) ? default_metatile : map[x / 16 + 128 * (y / 16)];
  const u32 o = 8u * m + quadrant(x, y);
  u16 word = (u16)(defs[o] | defs[o + 1] << 8);
  // native_world_map and retained_scene_matches compare these words with VRAM exactly, so a BG2
  // tilemap word with bit 13 set can never match.
  if (layer == 1) word &= (u16)~0x2000;
  return word;
}

u16 zorvek_wide_live_tile(const u8* w, const u8* rom, u32 rom_size, int layer, int x, int y) {
  if (!w) return 0;
  // The room's pointers may lead to ROM or RAM, so map and definitions are read through guest_byte
  // and guest_word, with each address wrapped to 24 bits. The default metatile is a plain byte of
  // work RAM.
  const u32 map = rd24(w, layer ? kBg2Map : kBg1Map), defs = rd24(w, layer ? kBg2Defs : kBg1Defs);
  const u8 m = off_map(x, y) ? w[kDefaultMetatile]
                             : guest_byte(w, rom, rom_size, (map + (u32)(x / 16) + 128u * (u32)(y / 16)) & 0xFFFFFF);
  u16 word = guest_word(w, rom, rom_size, (defs + 8u * m + quadrant(x, y)) & 0xFFFFFF);
  if (layer == 1) word &= (u16)~0x2000;
  return word;
}

// Characters that are not flagged are ignored, so an empty set of flags counts as a match; a null
// table does not.
bool ZorvekWideEntities_WorldCharacters(const u8* vram_chars, const u8* copy, const u8* used) {
  if (!vram_chars || !copy || !used) return false;
  for (u32 c = 0; c < 1024; c++)
    if (used[c] && std::memcmp(vram_chars + 32 * c, copy + 32 * c, 32) != 0) return false;
  return true;
}

bool ZorvekWideEntities_WorldTilemap(const u16* vram, u32 base, int col, int row, const u16* grid) {
  // The highest base, 30720 (0x7800), plus the 2048 words of a 64 x 32 tilemap ends exactly at the
  // last VRAM word, 32767.
  if (!vram || !grid || col < 0 || row < 0 || base > 30720) return false;
  for (int i = 0; i < 24; i++)
    for (int j = 0; j < 30; j++) {
      // The tilemap is two 32 x 32 screens, the right one stored 1024 words after the left, and
      // both directions wrap. With col 20 and j 15 the column is 35, which is column 3 of the
      // right screen; with row 30 and i 3 the row is 1.
      const int c = (col + j) % 64;
      const u32 a = base + 32u * (u32)((row + i) % 32) + (u32)(c % 32) + (c >= 32 ? 1024u : 0u);
      if (vram[a] != grid[30 * i + j]) return false;
    }
  return true;
}

// ---- world characters and the retained scene ----

namespace {

// A source can vouch for characters 0 to 445 and for the torch characters from 944 on. A used
// character in the gap, or past the room's torches, makes the source path fail.
constexpr u32 kTorchChar = 944, kBackgroundChars = 446;

u8 s_world_chars[1024 * 32];
u8 s_world_char_used[1024];
u32 s_world_char_key = 0;
// Set once the copy has been compared with VRAM. s_world_char_key then says which room the copy
// belongs to, and refresh_torches needs both.
bool s_world_chars_ready = false;
WideRetainedScene s_retained;
u32 s_invalidation_kind = 0, s_invalidation_address = 0;
// A work RAM image that stays zero except for the room registers which retained_scene_matches puts
// back, so the room tests can run on the snapshot instead of the live room.
u8 s_scratch[zwide::kWramSize];
// One buffer shared by all vram_chars calls: a returned pointer shows the VRAM of the latest call,
// so use or copy it before calling again.
u8 s_vram_bytes[32768];

// VRAM words 0-16383 as bytes, low byte first.
const u8* vram_chars(const u16* vram) {
  for (u32 i = 0; i < 16384; i++) s_vram_bytes[2 * i] = (u8)vram[i], s_vram_bytes[2 * i + 1] = (u8)(vram[i] >> 8);
  return s_vram_bytes;
}

// Character c of VRAM against a byte copy of characters 0-1023.
bool char_equal(const u16* vram, u32 c, const u8* copy) {
  for (u32 i = 0; i < 16; i++) {
    const u16 v = vram[16 * c + i];
    if (copy[32 * c + 2 * i] != (u8)v || copy[32 * c + 2 * i + 1] != (u8)(v >> 8)) return false;
  }
  return true;
}

u32 torch_chars() {
  const u8* w = g_ram;
  return ZorvekWideTorches_Bytes(rd16(w, kRoomNumber), rd24(w, kTileSet)) / 32;
}

// The result is the index of the captured torch frame that VRAM shows now, or negative for none.
// Callers must test it before indexing frames.
int live_torch_match(const u16* vram) {
  const u8* w = g_ram;
  return ZorvekWideTorches_Match(zorvek_wide_torches(), vram, RtlStateGeneration(), (i32)rd16(w, kRoomNumber),
                                 (i32)rd24(w, kTileSet));
}

void flag_default(int layer) {
  u32 size;
  const u8* rom = rom_image(&size);
  const u8* w = g_ram;
  const u32 defs = rd24(w, layer ? kBg2Defs : kBg1Defs);
  // The low ten bits of a tile word are the character number; palette, priority and flip bits are
  // dropped.
  s_world_char_used[guest_word(w, rom, size, (defs + 8u * w[kDefaultMetatile]) & 0xFFFFFF) & 0x3FF] = 1;
}

// The 30 x 24 tile grid of a layer from tile (col, row) as the live maps give it.
void live_grid(int layer, int col, int row, u16* grid) {
  u32 size;
  const u8* rom = rom_image(&size);
  for (int i = 0; i < 24; i++)
    for (int j = 0; j < 30; j++)
      grid[30 * i + j] = zorvek_wide_live_tile(g_ram, rom, size, layer, 8 * (col + j), 8 * (row + i));
}

// Both layers must take characters from VRAM word 0, with BG1's tilemap at word $7000 and BG2's at
// $7800. The low two bits of bgsc are the size: a parallax room needs BG1 at 64 x 32 (0x71) and
// BG2 at 32 x 64 (0x7A), other rooms need both layers 64 tiles wide.
bool world_layout(const Ppu* p, bool parallax) {
  if (p->bg12nba != 0 || (p->bgsc[0] & 0xFC) != 0x70 || !(p->bgsc[0] & 1) || (p->bgsc[1] & 0xFC) != 0x78) return false;
  if (parallax) return (p->bgsc[0] & 2) == 0 && (p->bgsc[1] & 3) == 2;
  return (p->bgsc[1] & 1) != 0;
}

}  // namespace

void mark_map_characters(int layer, int width, int height) {
  u32 size;
  const u8* rom = rom_image(&size);
  const u8* w = g_ram;
  const u32 map = rd24(w, layer ? kBg2Map : kBg1Map), defs = rd24(w, layer ? kBg2Defs : kBg1Defs);
  // One byte per metatile number gathers which quadrants the room shows, bit k for word k.
  // Definitions are then read once per metatile and quadrant, at most 1024 times, however often
  // the map repeats a metatile.
  u8 bits[256] = {};
  for (int ty = 0; ty < height; ty += 2)
    for (int tx = 0; tx < width; tx += 2) {
      // An odd width cuts the last metatile in half, leaving its left quadrants (bits 0 and 2,
      // mask 5); an odd height leaves the top ones (bits 0 and 1, mask 3). With width 5, tx = 4
      // gets q = 5; a corner cut both ways keeps only bit 0.
      u8 q = 15;
      if (tx + 1 == width) q &= 5;
      if (ty + 1 == height) q &= 3;
      bits[guest_byte(w, rom, size, (map + (u32)(tx / 2) + 128u * (u32)(ty / 2)) & 0xFFFFFF)] |= q;
    }
  for (u32 m = 0; m < 256; m++)
    for (u32 k = 0; k < 4; k++)
      if (bits[m] & (1u << k))
        s_world_char_used[guest_word(w, rom, size, (defs + 8 * m + 2 * k) & 0xFFFFFF) & 0x3FF] = 1;
}

// Flags the characters the room uses, builds the copy from `source` or from VRAM, and publishes it
// only after the flagged characters compare equal with VRAM.
bool capture_world_characters(const u8* source) {
  const Ppu* p = g_ppu;
  const u8* w = g_ram;
  if (!p) return false;
  std::memset(s_world_char_used, 0, sizeof s_world_char_used);
  // Room sizes are in 8-pixel tiles, so the limit of 256 tiles is the 2048 pixels the map covers.
  const int tw = (int)rd16(w, kRoomWidth), th = (int)rd16(w, kRoomHeight);
  flag_default(0);
  mark_map_characters(0, tw < 256 ? tw : 256, th < 256 ? th : 256);
  if (!zorvek_wide_live_parallax()) {
    flag_default(1);
    mark_map_characters(1, tw < 256 ? tw : 256, th < 256 ? th : 256);
  } else {
    // In a parallax room BG2 is not checked against the metatile map, so its characters are taken
    // from the 2048 tilemap words themselves.
    for (u32 i = 0; i < 2048; i++) s_world_char_used[p->vram[0x7800 + i] & 0x3FF] = 1;
  }
  const u32 n = torch_chars();
  if (source) {
    bool torch_used = false;
    for (u32 c = kBackgroundChars; c < 1024; c++) {
      if (!s_world_char_used[c]) continue;
      // With n = 16, for example, characters 944 to 959 pass and 960 fails.
      if (c < kTorchChar || c >= kTorchChar + n) return false;
      torch_used = true;
    }
    std::memset(s_world_chars, 0, sizeof s_world_chars);
    std::memcpy(s_world_chars, source, kWideBackgroundBytes);
    if (n > 0 && torch_used) {
      const int m = live_torch_match(p->vram);
      if (m < 0) return false;
      std::memcpy(s_world_chars + 32 * kTorchChar, zorvek_wide_torches()->frames[m], 32 * n);
    }
  } else {
    std::memcpy(s_world_chars, vram_chars(p->vram), sizeof s_world_chars);
  }
  // Without a source the copy has just come from this same VRAM, so only the source path can fail
  // here.
  if (!ZorvekWideEntities_WorldCharacters(vram_chars(p->vram), s_world_chars, s_world_char_used)) return false;
  s_world_char_key = zorvek_wide_room_key();
  s_world_chars_ready = true;
  return true;
}

// Tells whether the captured copy can be rebuilt from the background record and the torch frames
// alone. Torch characters are not compared with the copy, since they animate; it is enough that
// VRAM shows a known frame.
bool upload_characters_owned() {
  const Ppu* p = g_ppu;
  if (!p) return false;
  const WideBackground* b = zorvek_wide_background();
  const u32 n = torch_chars();
  bool torches = false;
  for (u32 c = 0; c < 1024; c++) {
    if (!s_world_char_used[c]) continue;
    if (c < kBackgroundChars) {
      if (std::memcmp(s_world_chars + 32 * c, b->chars + 32 * c, 32) != 0) return false;
    } else if (c < kTorchChar || c >= kTorchChar + n) {
      return false;
    } else {
      torches = true;
    }
  }
  return !torches || live_torch_match(p->vram) >= 0;
}

// Torch animation rewrites characters in VRAM. Moving the copy to the frame now shown keeps
// zorvek_wide_world_chars_intact from reporting that as a change. With no matching frame the copy
// stays as it is.
void refresh_torches() {
  const Ppu* p = g_ppu;
  if (!p || !s_world_chars_ready || s_world_char_key != zorvek_wide_room_key()) return;
  const int m = live_torch_match(p->vram);
  if (m >= 0) std::memcpy(s_world_chars + 32 * kTorchChar, zorvek_wide_torches()->frames[m], 32 * torch_chars());
}

bool initial_world_source_ready() {
  const Ppu* p = g_ppu;
  const u8* w = g_ram;
  if (!p || !audited_room_resources()) return false;
  if (!zorvek_wide_background_ready(zorvek_wide_background(), RtlStateGeneration(), (i32)rd16(w, kRoomNumber),
                                    (i32)rd24(w, kTileSet)))
    return false;
  // The low four mosaic bits enable it per layer. Mosaic on BG1 or BG2 is accepted only when all
  // four are on: 0x0F passes, 0x03 does not.
  if ((p->mosaic & 3) != 0 && (p->mosaic & 15) != 15) return false;
  return world_map_geometry() && native_world_map();
}

bool native_world_map() {
  const Ppu* p = g_ppu;
  const u8* w = g_ram;
  if (!p) return false;
  const bool parallax = zorvek_wide_live_parallax();
  if (!world_layout(p, parallax)) return false;
  if (parallax) {
    u32 size;
    const u8* rom = rom_image(&size);
    if (!ZorvekWideEntities_ParallaxRoomScroll(rd16(w, kRoomNumber), (int)rd16(w, kCamX1), (int)rd16(w, kCamY1),
                                               (int)rd16(w, kCamX2), (int)rd16(w, kCamY2)) ||
        !ZorvekWideEntities_ParallaxMapForRoom(p->vram, rom, size, rd16(w, kRoomNumber)))
      return false;
  }
  u16 grid[30 * 24];
  // A parallax room checks only BG1 this way; its BG2 has already been checked by the parallax map
  // test above.
  for (int layer = 0; layer < (parallax ? 1 : 2); layer++) {
    // The scroll register holds ten bits, so it repeats every 1024 pixels; the camera position is
    // what tells the repeats apart.
    const int x = unwrap(p->bg_hofs[layer] & 0x3FF, rd16s(w, layer ? kCamX2 : kCamX1));
    const int y = unwrap(p->bg_vofs[layer] & 0x3FF, rd16s(w, layer ? kCamY2 : kCamY1));
    if (x < 0 || y < 0) return false;
    // The grid starts at the first whole tile past the scroll position, so the partly shown edge
    // tiles are left out. For x = 100 the column is 13, pixel 104.
    live_grid(layer, x / 8 + 1, y / 8 + 1, grid);
    if (!ZorvekWideEntities_WorldTilemap(p->vram, layer ? 0x7800 : 0x7000, x / 8 + 1, y / 8 + 1, grid)) return false;
  }
  return true;
}

u16 ZorvekWideRetainedMap_Tile(const WideRetainedScene* r, int layer, int x, int y) {
  if (!r || (layer != 0 && layer != 1)) return 0;
  return zorvek_wide_metatile_tile(layer ? r->bg2_map : r->bg1_map, layer ? r->bg2_defs : r->bg1_defs,
                                   r->default_metatile, layer, x, y);
}

u16 view_tile(int layer, int x, int y) {
  if (zorvek_wide_using_retained()) return ZorvekWideRetainedMap_Tile(&s_retained, layer, x, y);
  u32 size;
  const u8* rom = rom_image(&size);
  return zorvek_wide_live_tile(g_ram, rom, size, layer, x, y);
}

bool zorvek_wide_world_chars_ready() { return s_world_chars_ready; }
u32 zorvek_wide_world_char_key() { return s_world_char_key; }
void zorvek_wide_world_chars_drop() { s_world_chars_ready = false; }
const u8* zorvek_wide_world_char_used() { return s_world_char_used; }
bool zorvek_wide_world_chars_intact() {
  if (!g_ppu) return false;
  for (u32 c = 0; c < 1024; c++)
    if (s_world_char_used[c] && !char_equal(g_ppu->vram, c, s_world_chars)) return false;
  return true;
}
// Takes a byte address and compares the whole word around it: 0x1235 reads word 0x91A against copy
// bytes 0x1234 and 0x1235. The used flags are not consulted here, and addresses from 0x8000 on lie
// outside the copy.
bool zorvek_wide_world_char_changed(u32 a) {
  if (!g_ppu || a >= 0x8000) return false;
  const u16 v = g_ppu->vram[a >> 1];
  const u32 b = a & ~1u;
  return s_world_chars[b] != (u8)v || s_world_chars[b + 1] != (u8)(v >> 8);
}

u32 zorvek_wide_room_key() {
  const u8* w = g_ram;
  // The XOR of two 24-bit pointers stays below the room byte, so a change of either pointer alone
  // changes the key.
  return (u32)w[kRoomNumber] << 24 | (rd24(w, kBg2Defs) ^ rd24(w, kBg1Defs));
}

WideRetainedScene* zorvek_wide_retained() { return &s_retained; }
void zorvek_wide_retained_invalidate(u32 kind, u32 address) {
  // Only the call that drops a valid snapshot records its reason, so later calls do not hide the
  // first cause.
  if (s_retained.valid) s_invalidation_kind = kind, s_invalidation_address = address;
  s_retained.valid = 0;
}
void zorvek_wide_retained_reset() {
  s_retained.valid = 0;
  s_invalidation_kind = 1, s_invalidation_address = 0;
}
u32 zorvek_wide_retained_invalidation_kind() { return s_invalidation_kind; }
u32 zorvek_wide_retained_invalidation_address() { return s_invalidation_address; }

void zorvek_wide_retain_scene() {
  const Ppu* p = g_ppu;
  const u8* w = g_ram;
  WideRetainedScene& r = s_retained;
  // Cleared first and set again as the last step, so an early return leaves no half-filled
  // snapshot in use. The packet's flag is cleared too, because retained_scene_matches reads it as
  // "this was a parallax room".
  r.valid = 0;
  r.packet.valid = 0;
  if (!p) return;
  u32 size;
  const u8* rom = rom_image(&size);
  const u64 gen = RtlStateGeneration();
  // Ordered BG1 x, y, then BG2 x, y, so that layer n finds its pair at 2 * n.
  const i32 origin[4] = {(i32)rd16(w, kCamX1), (i32)rd16(w, kCamY1), (i32)rd16(w, kCamX2), (i32)rd16(w, kCamY2)};
  const u32 room = rd16(w, kRoomNumber);
  if (zorvek_wide_live_parallax() &&
      !ZorvekWideParallaxPacket_CaptureRoom(&r.packet, p->vram, rom, size, gen, origin, room))
    return;
  // Copied from fixed work RAM offsets, not through the map pointers that zorvek_wide_live_tile
  // follows, so the snapshot agrees with the live lookup only while those pointers name these
  // places.
  std::memcpy(r.bg1_map, w + 0x10000, sizeof r.bg1_map);
  std::memcpy(r.bg2_map, w + 0x14000, sizeof r.bg2_map);
  const u32 d1 = rd24(w, kBg1Defs), d2 = rd24(w, kBg2Defs);
  // 256 metatiles of 8 bytes. They are read singly because the pointers may lead to ROM or RAM.
  for (u32 i = 0; i < 2048; i++) {
    r.bg1_defs[i] = guest_byte(w, rom, size, (d1 + i) & 0xFFFFFF);
    r.bg2_defs[i] = guest_byte(w, rom, size, (d2 + i) & 0xFFFFFF);
  }
  r.default_metatile = w[kDefaultMetatile];
  std::memcpy(r.chars, vram_chars(p->vram), sizeof r.chars);
  std::memcpy(r.tilemaps, p->vram + 0x7000, sizeof r.tilemaps);
  std::memcpy(r.used, s_world_char_used, sizeof r.used);
  r.torches = *zorvek_wide_torches();
  std::memcpy(r.room_block, w + 0x0050, sizeof r.room_block);
  r.room = room;
  r.width = 8 * (i32)rd16(w, kRoomWidth);
  r.height = 8 * (i32)rd16(w, kRoomHeight);
  r.tile_set = rd24(w, kTileSet);
  std::memcpy(r.origin, origin, sizeof r.origin);
  r.generation = gen;
  ZorvekWideEntities_RetainScene();
  r.valid = 1;
}

// A false result leaves the snapshot itself untouched; dropping it is up to the caller.
bool retained_scene_matches() {
  const WideRetainedScene& r = s_retained;
  const Ppu* p = g_ppu;
  const u8* w = g_ram;
  if (!r.valid || !p) return false;
  // 1: the snapshot's own room registers still describe a known room.
  std::memcpy(s_scratch + 0x0050, r.room_block, sizeof r.room_block);
  s_scratch[kRoomNumber] = (u8)r.room, s_scratch[kRoomNumber + 1] = (u8)(r.room >> 8);
  if (!ZorvekSceneRenderer_ExactRoom(s_scratch) || 8 * (i32)rd16(s_scratch, kRoomWidth) != r.width ||
      8 * (i32)rd16(s_scratch, kRoomHeight) != r.height || rd24(s_scratch, kTileSet) != r.tile_set ||
      ZorvekSceneRenderer_ParallaxRoom(s_scratch) != (r.packet.valid != 0))
    return false;
  // 2, 3: the console is in a world layout the snapshot can continue.
  if (ZorvekWideParallaxQueue_Pending(zorvek_wide_parallax_queue()) || r.generation != RtlStateGeneration() ||
      g_ostrelvane_last_hdmaen != 0 || rd16(w, kRoomNumber) > 74 || !ZorvekSceneRenderer_ExactRoom(w))
    return false;
  // Mask 0x37 asks for mode 1 with 8 x 8 tiles on BG1 and BG2 and ignores bit 3, the BG3 priority:
  // 0x09 passes, 0x11 does not.
  if ((p->bgmode & 0x37) != 1 || (p->mosaic & 3) || !world_layout(p, r.packet.valid != 0)) return false;
  // 4, 5: actors and tilemaps.
  if (!ZorvekWideEntities_RetainedSceneValid()) return false;
  if (std::memcmp(p->vram + 0x7000, r.tilemaps, sizeof r.tilemaps) != 0) return false;
  // 6: the parallax layer.
  if (r.packet.valid) {
    u32 size;
    const u8* rom = rom_image(&size);
    const int raster[4] = {p->bg_hofs[0] & 0x3FF, p->bg_vofs[0] & 0x3FF, p->bg_hofs[1] & 0x3FF, p->bg_vofs[1] & 0x3FF};
    if (r.packet.room != r.room ||
        !ZorvekWideParallaxPacket_Match(&r.packet, p->vram, rom, size, r.generation, r.origin, raster))
      return false;
  }
  // 7: the characters; the torch frames may move on to another captured frame.
  const bool torch_match =
      ZorvekWideTorches_Match(&r.torches, p->vram, r.generation, (i32)r.room, (i32)r.tile_set) >= 0;
  const u32 n = ZorvekWideTorches_Bytes(r.room, r.tile_set) / 32;
  for (u32 c = 0; c < 1024; c++) {
    if (!r.used[c] || char_equal(p->vram, c, r.chars)) continue;
    // A used character that differs is forgiven only in the torch range, and only when VRAM shows
    // one of the snapshot's own frames.
    if (!torch_match || c < kTorchChar || c >= kTorchChar + n) return false;
  }
  // 8: the snapshot's maps at the current scroll are what the tilemaps show.
  u16 grid[30 * 24];
  for (int layer = 0; layer < (r.packet.valid ? 1 : 2); layer++) {
    // The snapshot's origin stands in for the live camera here, so the result does not depend on
    // the camera words now in work RAM.
    const int x = unwrap(p->bg_hofs[layer] & 0x3FF, r.origin[2 * layer]);
    const int y = unwrap(p->bg_vofs[layer] & 0x3FF, r.origin[2 * layer + 1]);
    if (x < 0 || y < 0) return false;
    // Both coordinates are whole tiles counted from the first full one: for x = 100, 96 + 8 = 104,
    // which is column 13 as passed to the tilemap check.
    for (int i = 0; i < 24; i++)
      for (int j = 0; j < 30; j++)
        grid[30 * i + j] = ZorvekWideRetainedMap_Tile(&r, layer, (x & ~7) + 8 + 8 * j, 8 * (y / 8 + 1 + i));
    // The tilemaps are already known to be unchanged, so this catches a scroll position at which
    // they no longer show the snapshot's maps.
    if (!ZorvekWideEntities_WorldTilemap(p->vram, layer ? 0x7800 : 0x7000, x / 8 + 1, y / 8 + 1, grid)) return false;
  }
  return true;
}
