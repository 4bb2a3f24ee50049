// Spell effect margins (see wide_spell.h). Owns one record: the effect's
// graphics as they reached VRAM, the scene it was uploaded for, the completed
// stage and the armed upload. Reads the ROM, WRAM and the picture unit; writes
// only the margins of the frame it is handed.
#include "game/wide/wide_spell.h"

#include <cstring>

#include "game/binding/rom_contract.h"
#include "game/binding/rom_contract_values.h"
#include "game/wide/wide_common.h"
#include "base/fnv.h"
#include "guest/io_regs.h"
#include "snes/ppu.h"

using namespace zwide;

// Follows a full-screen effect through five VRAM uploads before the margins may take its colour.
// ZorvekWideSpell3_Dma recognises an upload as it starts and arms it; ZorvekWideSpell3_Write then
// expects its bytes at consecutive addresses, and the last byte raises the stage to that upload's
// kind. A disturbance clears the record when the graphics are in doubt, and otherwise returns it
// to stage 2, from which only the maps must be sent again. ZorvekWideSpell3_DrawMargins needs
// stage 5 and checks the picture unit afresh before it writes. All of them share one record, so a
// DMA start must be reported before the bytes it sends.
const char* const kWideSpellSourceSpanIds[kWideSpellSourceSpans] = {
    "spell.source0",  "spell.source1",  "spell.source2",  "spell.source3",  "spell.source4",
    "spell.source5",  "spell.source6",  "spell.source7",  "spell.source8",  "spell.source9",
    "spell.source10", "spell.source11", "spell.source12", "spell.source13", "spell.source14",
    "spell.source15", "spell.source16", "spell.source17", "spell.source18", "spell.source19"};

namespace {

constexpr u32 kGraphicsStart = 0x6000, kGraphicsBytes = 4704, kGraphicsEnd = kGraphicsStart + kGraphicsBytes;
constexpr u32 kEffectMapPc = 0x11F37D, kPalettePc = 0x00FD53, kRoomTablePc = 0x05B2DF;
// With a character base of 0 and 16 words per tile, these two tiles lie at VRAM words 0x1FF0 and
// 0x3920, which vram_ok requires to be zero.
constexpr u16 kBlankTile = 0x01FF, kEffectChar = 0x392;

struct Upload {
  u8 bank;
  u16 address;
  u16 vram_word;
  u32 bytes;
};
// Kinds 1-5 in the order the game sends them.
constexpr Upload kUploads[5] = {{0x7F, 0x7F80, 0x3000, 4096},
                                {0x7F, 0x8F80, 0x3800, 608},
                                {0x11, 0xF37D, 0x7000, 2048},
                                {0x7E, 0x6000, 0x7C00, 2048},
                                {0x7E, 0x6000, 0x7800, 4096}};

struct Spell {
  u8 graphics[kGraphicsBytes];
  u8 key[32];
  u64 generation;
  // Kind of the last upload that completed in order, so 2 means the graphics are verified and 5
  // means everything has arrived.
  u32 stage;
  // VRAM byte address the next byte of the armed upload must hit.
  u32 expected;
  u32 remaining;
  u32 kind;
  u32 count;
} s_spell;
// Whether the record is entirely clear (so a stray write costs nothing).
bool s_clear = true;

void abandon() {
  if (s_clear) return;
  std::memset(&s_spell, 0, sizeof s_spell);
  s_clear = true;
}

// Keeps the graphics, key and generation, so it is only right once both graphics uploads have
// completed and their bytes are undisturbed.
void fall_back() {
  s_spell.stage = 2;
  s_spell.expected = s_spell.remaining = s_spell.kind = s_spell.count = 0;
}

void arm(u32 kind) {
  const Upload& u = kUploads[kind - 1];
  s_spell.kind = kind;
  // VRAM is addressed in words but the write hook reports bytes: word 0x3800 becomes byte 0x7000.
  s_spell.expected = 2u * u.vram_word;
  s_spell.remaining = u.bytes;
  s_spell.count = 0;
  s_clear = false;
}

u32 upload_kind(u8 bank, u16 address, u16 vram_word, u32 bytes) {
  for (u32 k = 0; k < 5; k++) {
    const Upload& u = kUploads[k];
    if (u.bank == bank && u.address == address && u.vram_word == vram_word && u.bytes == bytes) return k + 1;
  }
  return 0;
}

bool source_ok(const u8* rom, u32 rom_size) {
  if (!rom || rom_size != kRomSize) return false;
  for (const char* id : kWideSpellSourceSpanIds)
    if (!rom_contract_holds(id, rom, rom_size)) return false;
  return true;
}

// The WRAM room block against the room's row of the ROM table, and the maps.
bool scene_key(const u8* rom, u32 rom_size, const u8* w, u8 out[32]) {
  const u32 room = rd16(w, kRoomNumber);
  if (!rom || rom_size != kRomSize || room > 74) return false;
  if (rd24(w, kBg1Map) != 0x7F0000 || rd24(w, kBg2Map) != 0x7F4000) return false;
  const u8* row = rom + rom_contract_lorom_offset(kRoomTablePc) + 56 * room;
  // The six pieces give 23 bytes; with 6 map pointer bytes, 2 room bytes and the closing zero the
  // key fills all 32, so it can be compared with memcmp.
  static const struct {
    u32 wram;
    u8 row, length;
  } kBlock[] = {{0x0050, 0, 1}, {0x0053, 3, 7}, {0x005D, 13, 3}, {0x0069, 25, 3}, {0x0075, 37, 3}, {0x007E, 46, 6}};
  u32 n = 0;
  for (const auto& b : kBlock) {
    if (std::memcmp(w + b.wram, row + b.row, b.length) != 0) return false;
    std::memcpy(out + n, w + b.wram, b.length);
    n += b.length;
  }
  std::memcpy(out + n, w + kBg1Map, 6);
  n += 6;
  out[n++] = w[kRoomNumber];
  out[n++] = w[kRoomNumber + 1];
  out[n] = 0;
  return true;
}

bool graphics_ok() { return rom_contract_observe(kWideSpellGraphics, fnv1a64(s_spell.graphics, kGraphicsBytes)); }

// Demands the exact display set-up of the effect: no forced blank, no windows, mosaic or colour
// math, all layers on and the first three backgrounds unscrolled. displayed_backdrop depends on
// this, since it reads the BG1 map without applying any scroll.
bool registers_ok(const Ppu* p) {
  if ((p->inidisp & 0x80) || p->bgmode != 9 || p->obsel != 2 || p->bgsc[0] != 0x71 ||
      (p->bgsc[1] != 0x79 && p->bgsc[1] != 0x7A) || p->bgsc[2] != 0x3C || p->bg12nba != 0 || p->bg34nba != 6)
    return false;
  if (p->setini || p->mosaic || p->w12sel || p->w34sel || p->wobjsel || p->wbglog || p->wobjlog || p->tmw || p->tsw)
    return false;
  if (p->tm != 0x1F || p->ts != 0x1F || p->cgadsub || (p->cgwsel & 0xCF)) return false;
  for (int i = 0; i < 3; i++)
    if (p->bg_hofs[i] || p->bg_vofs[i]) return false;
  return true;
}

bool vram_ok(const u16* vram, const u8* rom) {
  for (u32 i = 0; i < kGraphicsBytes / 2; i++)
    if (vram[0x3000 + i] != (u16)(s_spell.graphics[2 * i] | s_spell.graphics[2 * i + 1] << 8)) return false;
  const u8* map = rom + rom_contract_lorom_offset(kEffectMapPc);
  for (u32 i = 0; i < 1024; i++)
    if (vram[0x7000 + i] != (u16)(map[2 * i] | map[2 * i + 1] << 8)) return false;
  for (u32 i = 0x7800; i < 0x8000; i++)
    if (vram[i] != kBlankTile) return false;
  // Both characters must be fully transparent, otherwise their pixels would not show the backdrop.
  for (u32 i = 0; i < 16; i++)
    if (vram[0x1FF0 + i] || vram[0x3920 + i]) return false;
  return true;
}

bool cgram_ok(const u16* cgram, const u8* rom) {
  // Entries 0 to 121 must all be the same white or black; entries 122 to 127 must match the ROM
  // palette.
  if (cgram[0] != 0x7FFF && cgram[0] != 0) return false;
  for (u32 i = 1; i < 122; i++)
    if (cgram[i] != cgram[0]) return false;
  const u8* words = rom + rom_contract_lorom_offset(kPalettePc);
  for (u32 i = 0; i < 6; i++)
    if (cgram[122 + i] != (u16)(words[2 * i] | words[2 * i + 1] << 8)) return false;
  return true;
}

u32 backdrop_colour(u16 c, u8 inidisp) {
  const u32 level = inidisp & 15;
  u32 out = 0;
  for (int shift = 0; shift < 15; shift += 5) {
    // Widens 5 bits to 8 so that 31 becomes 255, then dims: white at brightness 7 gives 255 * 7 /
    // 15 = 119 per channel, or 0x777777.
    const u32 x = (c >> shift) & 31, eight = (x << 3) | (x >> 2);
    // Red is the low field of the 15-bit colour and the high byte of the pixel.
    out |= (eight * level / 15) << (16 - 8 * (shift / 5));
  }
  return out;
}

// The presented picture shows the effect: every uncovered pixel of an effect
// character is the backdrop colour, and each half of the screen has more than
// 127 of them.
bool displayed_backdrop(const u32* dst, int pitch, int left, const Ppu* p, const u16* vram, u32 colour) {
  static u8 covered[224][256];
  std::memset(covered, 0, sizeof covered);
  // Marks the whole box of each sprite, transparent pixels included, because a covered pixel
  // cannot be used to judge the backdrop.
  for (int i = 0; i < 128; i++) {
    const u16 w0 = p->oam[2 * i];
    const u8 high = (u8)(p->oam_high[i >> 2] >> (2 * (i & 3)));
    int x = (w0 & 0xFF) | (high & 1) << 8, y = w0 >> 8;
    // The 9-bit x wraps, so 504 means -8 and the sprite enters from the left edge; y wraps in the
    // same way.
    if (x >= 384) x -= 512;
    if (y >= 240) y -= 256;
    const int size = high & 2 ? 16 : 8;
    for (int r = y < 0 ? 0 : y; r < y + size && r < 224; r++)
      for (int c = x < 0 ? 0 : x; c < x + size && c < 256; c++) covered[r][c] = 1;
  }
  int halves[2] = {0, 0};
  for (int k = 0; k < 224; k++) {
    const u32* row = (const u32*)((const u8*)dst + (size_t)k * pitch) + left;
    // Picture row k shows background line k + 1, so row 7 already reads the second map row.
    const u16* map = vram + 0x7000 + ((k + 1) / 8) * 32;
    for (int x = 0; x < 256; x++) {
      if ((map[x >> 3] & 0x3FF) != kEffectChar || covered[k][x]) continue;
      if ((row[x] & 0xFFFFFF) != colour) return false;
      halves[x >> 7]++;
    }
  }
  return halves[0] > 127 && halves[1] > 127;
}

}  // namespace

void ZorvekWideSpell3_Reset() {
  std::memset(&s_spell, 0, sizeof s_spell);
  s_clear = true;
}

void ZorvekWideSpell3_Dma(const u8* rom, u32 rom_size, const u8* wram, u64 generation, u32 channel, u8 source_bank,
                          u16 source_address, u16 vram_word, u32 count, bool single_stream) {
  const u32 bytes = count ? count : 65536;
  const u32 a = 2u * vram_word, e = a + bytes;
  // An end above 0x16000 has wrapped past the 64 KB of VRAM and reached the graphics at 0x6000
  // again.
  const bool touches = bytes == 65536 || (a < kGraphicsEnd && e > kGraphicsStart) || e > 0x16000;
  if (!touches && (e <= 0xE000 || (a >= 0xE800 && e <= 0xF000))) return;
  const u32 kind = upload_kind(source_bank, source_address, vram_word, bytes);
  Spell& s = s_spell;
  // Map traffic before the effect's own map means nothing while no upload is armed.
  if (!touches && s.stage <= 2 && !s.kind && kind != 3) return;
  u8 key[32];
  if (channel == 1 && single_stream && wram && source_ok(rom, rom_size) && scene_key(rom, rom_size, wram, key)) {
    // The first upload always starts a new record, whatever stage the old one had reached; the key
    // is stored after abandon, which would wipe it.
    if (kind == 1 && wram[0x0537] == 3) {
      abandon();
      s.generation = generation;
      std::memcpy(s.key, key, sizeof key);
      arm(1);
      return;
    }
    if (!s.kind && generation == s.generation && std::memcmp(key, s.key, sizeof key) == 0) {
      if ((kind == 2 && s.stage == 1) || (kind == 4 && s.stage == 3) || (kind == 5 && s.stage == 4)) {
        arm(kind);
        return;
      }
      // The effect map may be sent again from any stage from 2 on, which drops the stage to 2 so
      // that both blank map uploads must follow once more.
      if (kind == 3 && s.stage >= 2 && wram[0x0537] == 3 && wram[0x0417] == 1) {
        s.stage = 2;
        arm(3);
        return;
      }
      if (touches || s.stage < 2)
        abandon();
      else
        fall_back();
      return;
    }
  }
  if (touches || s.stage < 2 || s.kind == 1 || s.kind == 2)
    abandon();
  else
    fall_back();
}

void ZorvekWideSpell3_Write(u32 a, u8 v) {
  if (s_clear) return;
  Spell& s = s_spell;
  // Tested before the range checks below, since the armed graphics uploads write into the very
  // range that otherwise abandons the record.
  if (s.kind && a == s.expected) {
    if (s.kind <= 2) {
      s.graphics[a - kGraphicsStart] = v;
    } else if (s.kind >= 4 && v != (a & 1 ? 0x01 : 0xFF)) {
      if (s.stage < 2)
        abandon();
      else
        fall_back();
      return;
    }
    s.expected++;
    s.count++;
    if (--s.remaining) return;
    const u32 done = s.kind;
    s.stage = done;
    s.kind = s.expected = s.count = 0;
    // The fingerprint covers both graphics uploads, so it can only be tested after the second.
    if (done == 2 && !graphics_ok()) abandon();
    return;
  }
  if (a >= kGraphicsStart && a < kGraphicsEnd) {
    abandon();
    return;
  }
  const bool map = (a >= 0xE000 && a < 0xE800) || (a >= 0xF000 && a < 0x10000);
  if (map && !s.kind && s.stage < 3) return;
  // Writes elsewhere in VRAM matter only while an upload is armed, because its bytes must arrive
  // without interruption.
  if (!map && !s.kind) return;
  if (s.stage < 2 || s.kind == 1 || s.kind == 2)
    abandon();
  else
    fall_back();
}

bool ZorvekWideSpell3_DrawMargins(u32* dst, int dst_pitch, int width, int height, const Ppu* ppu, const u8* rom,
                                  u32 rom_size, const u8* wram, u64 generation) {
  const Spell& s = s_spell;
  if (!dst || !ppu || !wram || height != 224 || width < 257 || width > 800 || dst_pitch < 4 * width) return false;
  if (s.stage != 5 || s.kind || s.generation != generation || g_ostrelvane_last_hdmaen || rom_size != kRomSize)
    return false;
  // The ROM spans are confirmed before the scene, map and palette checks compare against ROM data.
  if (!registers_ok(ppu) || !source_ok(rom, rom_size)) return false;
  u8 key[32];
  if (!scene_key(rom, rom_size, wram, key) || std::memcmp(key, s.key, sizeof key) != 0) return false;
  if (!vram_ok(ppu->vram, rom) || !cgram_ok(ppu->cgram, rom)) return false;
  const u32 colour = backdrop_colour(ppu->cgram[0], ppu->inidisp);
  const int left = (width - 256) / 2;
  // Last test before the first write, so a false result leaves dst untouched.
  if (!displayed_backdrop(dst, dst_pitch, left, ppu, ppu->vram, colour)) return false;
  for (int k = 0; k < height; k++) {
    u32* row = (u32*)((u8*)dst + (size_t)k * dst_pitch);
    for (int x = 0; x < left; x++) row[x] = colour;
    for (int x = left + 256; x < width; x++) row[x] = colour;
  }
  return true;
}

u32 ZorvekWideSpell3_Stage() { return s_spell.stage; }
u32 ZorvekWideSpell3_Armed() { return s_spell.kind; }
