/*
 * Builds a ROM image out of patterned filler with tables written over it, and work RAM scenes that
 * go with such tables. The filler has to come first, or it would overwrite the tables. The
 * contract is filled from the finished stock bytes, so a later patch needs another fill, as the
 * margin image does. In a scene the constructor stores the camera, and the actor and projectile
 * writers subtract it to get screen positions; a camera changed afterwards leaves those positions
 * stale.
 */
#include "tests/support/wide_actors.h"

#include <cstring>

#include "game/wide/wide_entities.h"
#include "guest/cpu_bus.h"
#include "guest/game_info.h"
#include "snes/ppu.h"
#include "tests/support/rom_builder.h"

namespace zvtest {

namespace {

struct SetRow {
  u32 pointer, frames;
};
// The sprite sets' frame tables (pointer, frame count), row by row.
const SetRow kSets[76] = {
    {0x009A84, 252}, {0x00A810, 104}, {0x00AC00, 25}, {0x00AC00, 25}, {0x00AC38, 46}, {0x00AC38, 46}, {0x00AC38, 46},
    {0x00AC38, 46},  {0x00AFD6, 14},  {0x00B02A, 36}, {0x00A810, 104}, {0x00B02A, 36}, {0x00B31F, 24}, {0x00B651, 32},
    {0x00B912, 19},  {0x00B912, 19},  {0x00B912, 19}, {0x00BB5A, 37}, {0x00BFC9, 40}, {0x00BFC9, 40}, {0x00BFC9, 40},
    {0x00C07C, 42},  {0x00C07C, 42},  {0x00C07C, 42}, {0x00C4F2, 13}, {0x00C558, 32}, {0x00CA94, 73}, {0x00CA94, 73},
    {0x00A810, 104}, {0x00CA94, 73},  {0x00CA94, 73}, {0x00CBAB, 16}, {0x00CBAB, 16}, {0x00CD0F, 24}, {0x03CD7A, 28},
    {0x00D00F, 24},  {0x00D00F, 24},  {0x00A810, 104}, {0x00D00F, 24}, {0x00D3D1, 21}, {0x00D5A6, 2},  {0x00D5B6, 14},
    {0x00D88E, 31},  {0x00D5B6, 14},  {0x00D5B6, 14}, {0x00DB32, 36}, {0x00DB32, 36}, {0x00DB32, 36}, {0x00E0A0, 20},
    {0x00E0A0, 20},  {0x00E0A0, 20},  {0x00E0A0, 20}, {0x00E0A0, 20}, {0x00E0A0, 20}, {0x00E39E, 26}, {0x00E39E, 26},
    {0x00E39E, 26},  {0x00E7AC, 12},  {0x00E7AC, 12}, {0x00E7AC, 12}, {0x00E7AC, 12}, {0x00E7AC, 12}, {0x00A810, 104},
    {0x00ECE7, 24},  {0x00F0ED, 31},  {0x03AF90, 9},  {0x03B59E, 7},  {0x03BC65, 10}, {0x03C51D, 12}, {0x03C7F8, 23},
    {0x03CD7A, 28},  {0x03D348, 23},  {0x03E0DA, 37}, {0x03F806, 2},  {0x00D5A6, 2},  {0x00C4F2, 13},
};

// Bytes that make every span's digest depend on its own content.
void scatter(RomBuilder& rom, u32 bank, u32 first, u32 last) {
  // The bank is mixed in so that equal addresses in two banks differ: $01:8000 gets (32768 * 73 +
  // 29) >> 3, cut to the byte $03.
  for (u32 a = first; a <= last; a++) rom.put8(bank << 16 | a, (u8)((a * 73 + bank * 29) >> 3));
}

}  // namespace

bool wide_actors_image(WideActorsImage* out, std::string* error) {
  RomBuilder rom(RomMap::LoRom, 1u << 20, 0);
  scatter(rom, 0x01, 0x8000, 0xFFFF);
  scatter(rom, 0x02, 0x9000, 0x9FFF);
  scatter(rom, 0x05, 0xA000, 0xCFFF);
  scatter(rom, 0x00, 0x8200, 0x8DFF);
  // The stock drawing calls.
  rom.place(0x0180CA, {0x20, 0xB5, 0xA7});
  rom.place(0x01809D, {0x20, 0xD8, 0x83});
  // One frame layout per bank, every frame table entry pointing at it.
  for (u32 bank : {0x00u, 0x03u})
    rom.place(bank << 16 | 0x9000, {0x12, 0x81, 0x20, 0x00, 0xFF, 0xFF, 0x11, 0xFF, 0x30, 0x00, 0xF8, 0x04});
  // Row 1 puts the word $A810 at $00:99A0 and its bank at $00:99A2. Frame entries are 16-bit and
  // carry no bank, which is why the layout at $9000 stands in both banks the sets use. Rows that
  // share a table write the same values again.
  for (u32 r = 0; r < 76; r++) {
    rom.put16(0x00999D + 3 * r, (u16)kSets[r].pointer);
    rom.put8(0x00999D + 3 * r + 2, (u8)(kSets[r].pointer >> 16));
    for (u32 f = 0; f < kSets[r].frames; f++) rom.put16(kSets[r].pointer + 2 * f, 0x9000);
  }
  // Animation scripts: type 1 through the word table at $01:F885, type 2 rows at $01:F41A.
  for (u32 k = 0; k < 128; k++) {
    // Kind 5 has the word $E00A at $01:F88F, and the bytes there are 4 ticks and first frame 13.
    rom.put16(0x01F885 + 2 * k, (u16)(0xE000 + 2 * k));
    rom.put8(0x01E000 + 2 * k, (u8)type1_ticks(k));
    rom.put8(0x01E001 + 2 * k, (u8)type1_first(k));
  }
  for (u32 k = 0; k < 38; k++) {
    // Rows are 17 bytes apart and only their first two bytes are set; the rest keeps the filler.
    rom.put8(0x01F41A + 17 * k, (u8)type2_ticks(k));
    rom.put8(0x01F41B + 17 * k, (u8)type2_first(k));
  }
  // Origins: type 1 at $01:FB7F, type 2 at $01:F7E9, projectiles at $01:FE1F; parts at $01:FD9F.
  for (u32 k = 0; k < 92; k++) {
    // Each entry is dx then dy, 4 bytes in all, with negatives in two's complement: kind 3 has dx
    // -11, stored as $FFF5.
    rom.put16(0x01FB7F + 4 * k, (u16)type1_dx(k));
    rom.put16(0x01FB81 + 4 * k, (u16)type1_dy(k));
  }
  for (u32 k = 0; k < 38; k++) {
    rom.put16(0x01F7E9 + 4 * k, (u16)type2_dx(k));
    rom.put16(0x01F7EB + 4 * k, (u16)type2_dy(k));
  }
  for (u32 t = 0; t < 34; t++) {
    rom.put16(0x01FE1F + 4 * t, (u16)projectile_dx(t));
    rom.put16(0x01FE21 + 4 * t, (u16)projectile_dy(t));
  }
  for (u32 e = 0; e < 32; e++) {
    rom.put16(0x01FD9F + 4 * e, (u16)part_dx(e));
    rom.put16(0x01FDA1 + 4 * e, (u16)part_dy(e));
  }
  for (u32 s = 0; s < 6; s++) rom.put8(0x01AC49 + s, (u8)kind37_frame(s));
  for (u32 s = 0; s <= 43; s++) rom.put16(0x01DE0D + 2 * s, (u16)scene_word(s));
  out->stock = rom.image;
  // Copied before the centring is applied, so `stock` stays unpatched; the contract is filled from
  // `stock` alone.
  out->centred = rom.image;
  rom_contract_apply_camera_centring(out->centred.data(), (u32)out->centred.size());
  return rom_contract_fill(out->stock.data(), (u32)out->stock.size(), &out->contract, error, &kRomScopeNoModules);
}

// Packs the layouts one after another into the 800 bytes from $A8E0 to $AC00. Each takes 5 + 5 *
// columns * rows bytes, so 4 x 3 needs 65 and twelve of those fit. On failure the layouts already
// written stay in the image. Rows 10, 28, 37 and 62 share this table, so their sets show the new
// frames too.
bool wide_actors_put_layouts(std::vector<u8>* image, const WideLayout* layouts, u32 count) {
  // Set 1's table holds 104 frames from $00:A810; its span ends at $00:AC00.
  constexpr u32 kTable = 0xA810, kFirst = kTable + 2 * 104, kEnd = 0xAC00;
  if (!image || image->size() < 0x8000) return false;
  u8* rom = image->data();
  u32 at = kFirst;
  for (u32 i = 0; i < count; i++) {
    const WideLayout& l = layouts[i];
    // Columns and rows share one byte, a nibble each, hence the limit of 15; dy must fit a signed
    // byte.
    if (l.frame >= 104 || !l.columns || l.columns > 15 || !l.rows || l.rows > 15 || l.dy < -128 || l.dy > 127)
      return false;
    if (at + 5 + 5 * l.columns * l.rows > kEnd) return false;
    rom[(kTable & 0x7FFF) + 2 * l.frame] = (u8)at;
    rom[(kTable & 0x7FFF) + 2 * l.frame + 1] = (u8)(at >> 8);
    std::vector<u8> bytes = {0x11, 0x81, 0x60, 0x00, (u8)(l.columns << 4 | l.rows)};
    for (u32 n = 0; n < l.columns * l.rows; n++) {
      const std::vector<u8> piece = {0xFF, 0x70, 0x00, 0x00, (u8)(i8)l.dy};
      bytes.insert(bytes.end(), piece.begin(), piece.end());
    }
    for (u8 b : bytes) rom[at++ & 0x7FFF] = b;
  }
  return true;
}

bool wide_actors_margin_image(WideActorsImage* out, const WideLayout* layouts, u32 count, std::string* error) {
  if (!wide_actors_image(out, error)) return false;
  for (u32 bank : {0x00u, 0x03u}) {
    // File offset of $9000 in the bank, $19000 for bank 3. Bytes 2 and 8 of the layout there are
    // its two tile numbers.
    const u32 off = bank << 15 | 0x1000;
    out->stock[off + 2] = 0x60;
    out->stock[off + 8] = 0x70;
  }
  // Only `stock` gets the new tiles and layouts; `centred` keeps what the first build gave it.
  if (!wide_actors_put_layouts(&out->stock, layouts, count)) {
    *error = "the layouts do not fit";
    return false;
  }
  // The first fill saw the bytes before these patches, so the contract is filled again.
  return rom_contract_fill(out->stock.data(), (u32)out->stock.size(), &out->contract, error, &kRomScopeNoModules);
}

void capture_shown(const Ppu* p) {
  WideFrameCapture* cap = zorvek_wide_frame_capture();
  std::memcpy(cap->wram, g_ram, kWideViewBytes);
  // The 256 OAM words go out low byte first as 512 bytes, and the 32 high-table bytes follow at
  // 512.
  for (u32 i = 0; i < 256; i++) cap->sprite_table[2 * i] = (u8)p->oam[i], cap->sprite_table[2 * i + 1] = (u8)(p->oam[i] >> 8);
  std::memcpy(cap->sprite_table + 512, p->oam_high, 32);
  cap->generation = RtlStateGeneration();
  cap->serial++;
  cap->captured = 1;
  cap->producer_bound = 0;
}

ActorScene::ActorScene(u32 room, i32 cam_x, i32 cam_y) : wram(1u << 17, 0) {
  put16(0x048E, room);
  put16(0x0480, (u32)cam_x);
  put16(0x0482, (u32)cam_y);
  put16(0x0484, (u32)cam_x);
  put16(0x0486, (u32)cam_y);
}

// `entity` is a byte offset from $0500, not an index. Screen fields keep the low 16 bits of the
// difference, so a negative camera works: camera -16 reads back as 65520, and x = 8 still gives
// 24. The returned pointer reaches into `wram`, for further fields to be set.
u8* ActorScene::actor(u32 entity, u32 type, u32 kind, i32 x, i32 y, u32 frame) {
  u8* r = record(entity);
  r[0] = 0xE0;
  put16(0x0500 + entity + 2, (u32)x);
  put16(0x0500 + entity + 4, (u32)y);
  put16(0x0500 + entity + 12, (u32)(x - (i32)get16(0x0480)));
  put16(0x0500 + entity + 14, (u32)(y - (i32)get16(0x0482)));
  r[24] = (u8)type;
  r[27] = (u8)kind;
  r[28] = (u8)frame;
  return r;
}

void ActorScene::overworld() {
  const auto put24 = [this](u32 a, u32 v) { put16(a, v & 0xFFFF), wram[a + 2] = (u8)(v >> 16); };
  put16(0x0053, 192);
  put16(0x0055, 192);
  put24(0x0057, 0x138000);
  put24(0x005D, 0x198000);
  put24(0x0069, 0x068000);
  put24(0x0075, 0x068000);
  put24(0x0088, 0x7F0000);
  put24(0x008B, 0x7F4000);
}

void ActorScene::queue(u32 index, u32 entity, i32 key, u32 type) {
  const u32 e = 0x0EC0 + 6 * index;
  put16(e, entity);
  put16(e + 2, (u32)key);
  wram[e + 4] = (u8)type;
  // The count only grows. Filling index 2 first makes it 3, with entries 0 and 1 left as they
  // were.
  if (get16(0x048C) <= index) put16(0x048C, index + 1);
}

// Records are 24 bytes from $0D40, so `n` must stay below 16: record 16 would start at $0EC0, on
// the draw queue. The queue entry names the record by its byte offset, with the screen y as key
// and 4 as type.
u8* ActorScene::projectile(u32 n, u32 index, u32 type, u32 variant, u32 step, u32 owner, i32 x, i32 y, u32 frame) {
  const u32 a = 0x0D40 + 24 * n;
  u8* p = wram.data() + a;
  p[0] = (u8)type;
  put16(a + 1, (u32)x);
  put16(a + 3, (u32)y);
  const i32 sx = x - (i32)get16(0x0480), sy = y - (i32)get16(0x0482);
  put16(a + 9, (u32)sx);
  put16(a + 11, (u32)sy);
  p[15] = (u8)frame;
  p[16] = (u8)variant;
  p[17] = (u8)owner;
  p[18] = (u8)step;
  queue(index, 24 * n, (i16)sy, 4);
  return p;
}

}  // namespace zvtest
