// Raster recorder and PPU write log. The guest runs a whole frame before it is
// drawn, so register writes are recorded with the line they happened on (two
// fields: one being filled, one completed) and replayed line by line while the
// picture is drawn. CGRAM words changed through CGDATA are recorded with their old
// and new values: the drawing takes the palette back to the field's start and
// brings every word forward on its line, ending where the guest left it. The
// write log keeps the last 131,072 register writes for the state dump.
#include <cstdio>
#include <cstring>

#include "snes/ppu.h"
#include "snes/snes.h"

u8 g_ppu_wlog_src = 0;

namespace {

struct RasterEntry {
  u16 line;  // field line: console line + 37 below 225, else console line - 225
  u16 reg;
  u8 value;
};

struct RasterField {
  u8 regs[64];
  u8 latches[3];  // bgofs_latch, bghofs_latch, m7_latch
  u8 hdmaen;
  i32 count;
  u32 dropped;
  // What taking the palette back to the field's start sets, kept as the recorder
  // adds word changes: each colour the field changed (a bit per colour) and its word
  // before the first change. Entries that did not come from the recorder (a loaded
  // block, a raw record) set `cgram_walk`, and the undo then walks the entries.
  u8 cgram_touched[32];
  bool cgram_walk;
  u16 cgram_start[256];
  RasterEntry entries[kPpuRasterMaxEntries];
};

constexpr size_t kPrjHeader = 16;
constexpr size_t kPrjFieldFixed = 76;  // 64 + 3 + 1 + 4 + 4
constexpr size_t kPrjMaxSize = 168 + 5 * 2 * kPpuRasterMaxEntries;

}  // namespace

static RasterField s_field[2];
static int s_raster_cur = 0;
static bool s_raster_armed = false;
static bool s_raster_have_completed = false;
static bool s_raster_rendering = false;
static int s_raster_render = 0;
static int s_raster_next = 0;
static u8 s_raster_hdmaen = 0;
static bool s_raster_hdmaen_pending = false;
static bool s_raster_cgram = false;  // the drawing rewound CGRAM and brings it forward
static u32 s_raster_boundaries = 0;  // field boundaries passed, for a driver to count those of a run
static u8 s_raster_port[4];

static PpuWriteLogEntry s_wlog[kPpuWriteLogSize];
static u32 s_wlog_head = 0;
static u16 s_wlog_line = 0;
static u32 s_wlog_line_frame = 0;

static inline u16 field_line_of(u16 console_line) {
  return console_line < 225 ? u16(console_line + 37) : u16(console_line - 225);
}

// A CGRAM word change takes four entries with these pseudo registers (the colour
// index in the low byte): the new word's low and high bytes, then the old word's.
constexpr u16 kRasterCgramNewLow = 0x8000;
constexpr u16 kRasterCgramNewHigh = 0x8100;
constexpr u16 kRasterCgramOldLow = 0x8200;
constexpr u16 kRasterCgramOldHigh = 0x8300;
static inline bool cgram_entry(u16 reg) { return (reg & 0xFC00) == 0x8000; }

// Registers whose writes are replayed: everything but the data ports and their
// address registers, which act on memories that are never rewound (CGRAM comes
// back through its own word entries).
static bool recorded_reg(u16 address) {
  if (address == 0x420C || cgram_entry(address)) return true;
  if (address < 0x2100 || address > 0x2133) return false;
  switch (address & 0xFF) {
    case 0x04: case 0x15: case 0x16: case 0x17: case 0x18: case 0x19: case 0x21: case 0x22:
      return false;
    default:
      return true;
  }
}

static void field_start(RasterField* f, const Ppu* ppu) {
  memcpy(f->regs, ppu, 64);
  f->latches[0] = ppu->bgofs_latch;
  f->latches[1] = ppu->bghofs_latch;
  f->latches[2] = ppu->m7_latch;
  f->hdmaen = g_ostrelvane_last_hdmaen;
  f->count = 0;
  f->dropped = 0;
  memset(f->cgram_touched, 0, sizeof f->cgram_touched);
  f->cgram_walk = false;
}

// The recorder changed colour `index` from `before`: the field's start holds the
// word before its first change.
static inline void field_touch(RasterField* f, u8 index, u16 before) {
  const u8 bit = u8(1u << (index & 7));
  if (f->cgram_touched[index >> 3] & bit) return;
  f->cgram_touched[index >> 3] |= bit;
  f->cgram_start[index] = before;
}

static void field_append(u16 address, u16 console_line, u8 value) {
  RasterField* f = &s_field[s_raster_cur];
  if (f->count >= kPpuRasterMaxEntries) {
    f->dropped++;
    return;
  }
  if (cgram_entry(address)) f->cgram_walk = true;
  f->entries[f->count++] = RasterEntry{field_line_of(console_line), address, value};
}

static void wlog_append(u16 address, u8 value) {
  PpuWriteLogEntry& e = s_wlog[s_wlog_head & (kPpuWriteLogSize - 1)];
  e.frame = snes_frame_counter;
  e.line = e.frame == s_wlog_line_frame ? s_wlog_line : 0;
  e.reg = address;
  e.value = value;
  e.source = g_ppu_wlog_src;
  s_wlog_head++;
}

void ppu_raster_note_write(Ppu* ppu, u8 reg, u8 value) {
  // The data ports (OAM, VRAM, CGRAM) are neither logged nor recorded here: the
  // commonest writes by far, from DMA, leave at once.
  if (reg == 0x04 || reg == 0x18 || reg == 0x19 || reg == 0x22) return;
  if (ppu_guestScope()) return;
  if (reg > 0x33) return;
  wlog_append(u16(0x2100 + reg), value);
  u16 address = u16(0x2100 + reg);
  if (!g_snes || g_snes->ppu != ppu) return;
  if (!s_raster_armed || s_raster_rendering || g_ppu_wlog_src == 3) return;
  if (!recorded_reg(address)) return;
  field_append(address, g_snes->line, value);
}

void ppu_raster_note_cgram(Ppu* ppu, u8 index, u16 before, u16 after) {
  if (ppu_guestScope() || !g_snes || g_snes->ppu != ppu) return;
  if (!s_raster_armed || s_raster_rendering || g_ppu_wlog_src == 3) return;
  RasterField* f = &s_field[s_raster_cur];
  const i32 count = f->count;
  if (count + 4 > kPpuRasterMaxEntries) {
    f->dropped++;
    return;
  }
  // The four entries through one pointer and one count update (a CGDATA write per
  // colour, thousands a frame under palette HDMA).
  const u16 line = field_line_of(g_snes->line);
  RasterEntry* e = f->entries + count;
  e[0] = RasterEntry{line, u16(kRasterCgramNewLow | index), u8(after)};
  e[1] = RasterEntry{line, u16(kRasterCgramNewHigh | index), u8(after >> 8)};
  e[2] = RasterEntry{line, u16(kRasterCgramOldLow | index), u8(before)};
  e[3] = RasterEntry{line, u16(kRasterCgramOldHigh | index), u8(before >> 8)};
  f->count = count + 4;
  field_touch(f, index, before);
}

void ppu_raster_write_cgram_words(Ppu* ppu, const u8* bytes, u32 words) {
  if (words == 0) return;
  u16* cgram = ppu->cgram;
  u8 at = ppu->cgram_addr;
  u32 k = 0;
  if (!ppu_guestScope() && g_snes && g_snes->ppu == ppu && s_raster_armed && !s_raster_rendering &&
      g_ppu_wlog_src != 3) {
    // The field only fills: the words that fit are the first ones, each later one
    // is dropped, as word by word. Each change takes the four entries that
    // ppu_raster_note_cgram writes.
    RasterField* f = &s_field[s_raster_cur];
    const i32 n = f->count;
    const u32 room = n + 4 <= kPpuRasterMaxEntries ? u32(kPpuRasterMaxEntries - n) / 4 : 0;
    const u32 fit = words < room ? words : room;
    const u16 line = field_line_of(g_snes->line);
    RasterEntry* e = f->entries + n;
    for (; k < fit; k++, e += 4, at++) {
      const u16 before = cgram[at];
      const u8 low = bytes[2 * k], high = bytes[2 * k + 1];
      cgram[at] = u16(low | high << 8);
      e[0] = RasterEntry{line, u16(kRasterCgramNewLow | at), low};
      e[1] = RasterEntry{line, u16(kRasterCgramNewHigh | at), high};
      e[2] = RasterEntry{line, u16(kRasterCgramOldLow | at), u8(before)};
      e[3] = RasterEntry{line, u16(kRasterCgramOldHigh | at), u8(before >> 8)};
      field_touch(f, at, before);
    }
    f->count = n + i32(4 * fit);
    f->dropped += words - fit;
  }
  for (; k < words; k++, at++) cgram[at] = u16(bytes[2 * k] | bytes[2 * k + 1] << 8);
  ppu->cgram_low = bytes[2 * words - 2];
  ppu->cgram_addr = at;
}

// Whether entry i of `count` entries opens a complete CGRAM word change. (The three
// followers are compared together: one branch for the common case.)
static inline bool cgram_change_in(const RasterEntry* entries, int count, int i) {
  if (i + 3 >= count) return false;
  const RasterEntry* e = entries + i;
  const u16 r = e[0].reg;
  if ((r & 0xFF00) != kRasterCgramNewLow) return false;
  return ((e[1].reg ^ (r | kRasterCgramNewHigh)) | (e[2].reg ^ (r | kRasterCgramOldLow)) |
          (e[3].reg ^ (r | kRasterCgramOldHigh))) == 0;
}
static inline bool cgram_change_at(const RasterField& f, int i) { return cgram_change_in(f.entries, f.count, i); }

// Takes a field's CGRAM changes back: each word changed gets its value before the
// field's first change to it. For entries from the recorder that is kept as they
// are added; others are walked back to front, each word's old value restored (no
// change can open inside another's four entries, so the walk steps over them).
static void cgram_undo(Ppu* ppu, const RasterField& f) {
  u16* cgram = ppu->cgram;
  if (!f.cgram_walk) {
    for (int k = 0; k < 32; k++)
      for (u32 bits = f.cgram_touched[k]; bits; bits &= bits - 1) {
        const int index = k * 8 + __builtin_ctz(bits);
        cgram[index] = f.cgram_start[index];
      }
    return;
  }
  const RasterEntry* entries = f.entries;
  const int count = f.count;
  for (int i = count - 4; i >= 0; i--)
    if (cgram_change_in(entries, count, i)) {
      cgram[entries[i].reg & 0xFF] = u16(entries[i + 2].value | entries[i + 3].value << 8);
      i -= 3;
    }
}

void ppu_wlog_set_line(int line) {
  s_wlog_line = u16(line);
  s_wlog_line_frame = snes_frame_counter;
}

void ppu_rasterBegin(Ppu* ppu) {
  if (ppu_guestScope() || !ppu) return;
  s_raster_rendering = false;
  if (s_raster_armed) return;
  s_raster_armed = true;
  s_raster_cur = 0;
  s_raster_have_completed = false;
  field_start(&s_field[0], ppu);
}

void ppu_rasterFieldBoundary() {
  if (ppu_guestScope() || !g_snes || !g_snes->ppu || !s_raster_armed) return;
  s_raster_rendering = false;
  s_raster_cur ^= 1;
  s_raster_boundaries++;
  s_raster_have_completed = true;
  field_start(&s_field[s_raster_cur], g_snes->ppu);
}

void ppu_rasterReset() {
  if (ppu_guestScope()) return;
  s_raster_armed = false;
  s_raster_have_completed = false;
  s_raster_rendering = false;
  s_raster_render = 0;
  s_raster_next = 0;
  s_raster_hdmaen_pending = false;
}

void ppu_rasterRecord(u16 address, u16 console_line, u8 value) {
  if (ppu_guestScope() || !s_raster_armed || s_raster_rendering || g_ppu_wlog_src == 3) return;
  if (!recorded_reg(address)) return;
  field_append(address, console_line, value);
}

void ppu_rasterRenderBegin(Ppu* ppu) {
  if (!s_raster_armed || !ppu) return;
  s_raster_render = s_raster_have_completed ? (s_raster_cur ^ 1) : s_raster_cur;
  s_raster_port[0] = ppu->oam_addr;
  s_raster_port[1] = ppu->oam_in_high;
  s_raster_port[2] = ppu->oam_second;
  s_raster_port[3] = ppu->oam_low;
  const RasterField* f = &s_field[s_raster_render];
  // The palette goes back to the drawn field's start unless a field lost entries
  // (the palette then stays as the guest left it, as do its words below).
  const RasterField* later = s_raster_have_completed && s_raster_render != s_raster_cur ? &s_field[s_raster_cur] : nullptr;
  s_raster_cgram = f->dropped == 0 && (!later || later->dropped == 0);
  if (s_raster_cgram) {
    if (later) cgram_undo(ppu, *later);
    cgram_undo(ppu, *f);
  }
  memcpy(ppu, f->regs, 64);
  ppu->bgofs_latch = f->latches[0];
  ppu->bghofs_latch = f->latches[1];
  ppu->m7_latch = f->latches[2];
  s_raster_next = 0;
  s_raster_hdmaen_pending = false;
  s_raster_rendering = true;
}

static void replay_entry(Ppu* ppu, const RasterEntry& e) {
  if (cgram_entry(e.reg)) return;  // brought forward by replay_cgram
  u8 saved = g_ppu_wlog_src;
  g_ppu_wlog_src = 3;
  ppu_write(ppu, u8(e.reg & 0xFF), e.value);
  g_ppu_wlog_src = saved;
}

// Applies the CGRAM word change opening at entry *i, when there is one, and moves
// *i past it.
static bool replay_cgram(Ppu* ppu, const RasterField& f, int& i) {
  if (!cgram_change_at(f, i)) return false;
  if (s_raster_cgram) ppu->cgram[f.entries[i].reg & 0xFF] = u16(f.entries[i].value | f.entries[i + 1].value << 8);
  i += 4;
  return true;
}

// Replays the field's entries from `next` up to field line `limit`; returns where
// it stopped. With `kRecorded` the entries came from the recorder, whose colour
// entries each open a whole change, so the first of the four is enough to know one.
template <bool kRecorded>
static int apply_entries(Ppu* ppu, const RasterField& f, int next, int limit) {
  const RasterEntry* entries = f.entries;
  const int count = f.count;
  const bool palette = s_raster_cgram;
  u16* cgram = ppu->cgram;
  while (next < count && entries[next].line <= limit) {
    const RasterEntry* e = entries + next;
    if (kRecorded ? (e->reg & 0xFF00) == kRasterCgramNewLow : cgram_change_in(entries, count, next)) {
      if (palette) cgram[e->reg & 0xFF] = u16(e[0].value | e[1].value << 8);
      next += 4;
      continue;
    }
    next++;
    if (e->reg == 0x420C) {
      s_raster_hdmaen = e->value;
      s_raster_hdmaen_pending = true;
    } else {
      replay_entry(ppu, *e);
    }
  }
  return next;
}

void ppu_rasterApplyLine(Ppu* ppu, int line) {
  if (!s_raster_rendering || !ppu) return;
  const RasterField& f = s_field[s_raster_render];
  const int next = s_raster_next;
  if (next >= f.count || f.entries[next].line > line + 37) return;  // most lines: nothing
  // The position is kept in a local across the line's entries (palette uploads put
  // hundreds on one line); a register write replayed cannot reach the recorder.
  s_raster_next = f.cgram_walk ? apply_entries<false>(ppu, f, next, line + 37)
                               : apply_entries<true>(ppu, f, next, line + 37);
}

u32 ppu_rasterFieldBoundaries() { return s_raster_boundaries; }

bool ppu_rasterRenderFieldHdmaen(u8* out) {
  if (!s_raster_rendering) return false;
  if (out) *out = s_field[s_raster_render].hdmaen;
  return true;
}

bool ppu_rasterTakeHdmaen(u8* out) {
  if (!s_raster_hdmaen_pending) return false;
  if (out) *out = s_raster_hdmaen;
  s_raster_hdmaen_pending = false;
  return true;
}

void ppu_rasterRenderEnd(Ppu* ppu) {
  if (!s_raster_armed || !s_raster_rendering || !ppu) return;
  s_raster_rendering = false;
  // Entries past the last drawn line (console line 224) still belong to the
  // drawn field: apply them so neither the unit nor the next field misses them.
  const RasterField* drawn = &s_field[s_raster_render];
  while (s_raster_next < drawn->count) {
    if (replay_cgram(ppu, *drawn, s_raster_next)) continue;
    const RasterEntry& e = drawn->entries[s_raster_next++];
    if (e.reg != 0x420C) replay_entry(ppu, e);
  }
  if (s_raster_have_completed && s_raster_render != s_raster_cur) {
    const RasterField* cur = &s_field[s_raster_cur];
    for (int i = 0; i < cur->count;) {
      if (replay_cgram(ppu, *cur, i)) continue;
      if (cur->entries[i].reg != 0x420C) replay_entry(ppu, cur->entries[i]);
      i++;
    }
  }
  s_raster_hdmaen_pending = false;
  ppu->oam_addr = s_raster_port[0];
  ppu->oam_in_high = s_raster_port[1] ? 1 : 0;
  ppu->oam_second = s_raster_port[2] ? 1 : 0;
  ppu->oam_low = s_raster_port[3];
}

// ---- "PRJ1" block ----

static void put32(u8* p, u32 v) {
  for (int i = 0; i < 4; i++) p[i] = u8(v >> (8 * i));
}
static u32 get32(const u8* p) {
  return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24);
}
static u16 get16(const u8* p) { return u16(p[0] | (p[1] << 8)); }

size_t ppu_raster_state_size() {
  return 168 + 5 * size_t(s_field[0].count + s_field[1].count);
}

void ppu_raster_state_save(u8* out) {
  if (!out) return;
  size_t total = ppu_raster_state_size();
  memcpy(out, "PRJ1", 4);
  put32(out + 4, 1);
  put32(out + 8, u32(total));
  out[12] = u8(s_raster_cur);
  out[13] = s_raster_armed ? 1 : 0;
  out[14] = s_raster_have_completed ? 1 : 0;
  out[15] = 0;
  u8* p = out + kPrjHeader;
  for (int k = 0; k < 2; k++) {
    const RasterField& f = s_field[k];
    memcpy(p, f.regs, 64);
    memcpy(p + 64, f.latches, 3);
    p[67] = f.hdmaen;
    put32(p + 68, u32(f.count));
    put32(p + 72, f.dropped);
    p += kPrjFieldFixed;
    for (int i = 0; i < f.count; i++) {
      p[0] = u8(f.entries[i].line);
      p[1] = u8(f.entries[i].line >> 8);
      p[2] = u8(f.entries[i].reg);
      p[3] = u8(f.entries[i].reg >> 8);
      p[4] = f.entries[i].value;
      p += 5;
    }
  }
}

// Checks one field at *pos; advances *pos past it.
static bool field_valid(const u8* block, size_t n, size_t* pos) {
  if (n - *pos < kPrjFieldFixed) return false;
  // The base registers are loaded into the unit at replay and end up in its savestates.
  if (!ppu_register_image_valid(block + *pos)) return false;
  u32 count = get32(block + *pos + 68);
  *pos += kPrjFieldFixed;
  if (count > u32(kPpuRasterMaxEntries)) return false;
  if (size_t(count) * 5 > n - *pos) return false;
  for (u32 i = 0; i < count; i++) {
    const u8* e = block + *pos + 5 * i;
    if (get16(e) > 261) return false;
    if (!recorded_reg(get16(e + 2))) return false;
  }
  *pos += size_t(count) * 5;
  return true;
}

bool ppu_raster_state_valid(const u8* block, size_t n) {
  if (!block || n < kPrjHeader || n > kPrjMaxSize) return false;
  if (memcmp(block, "PRJ1", 4) != 0) return false;
  if (get32(block + 4) != 1) return false;
  if (get32(block + 8) != n) return false;
  if (block[12] > 1 || block[13] > 1 || block[14] > 1 || block[15] != 0) return false;
  if (n < kPrjHeader + kPrjFieldFixed) return false;
  size_t pos = kPrjHeader;
  if (!field_valid(block, n, &pos)) return false;
  if (!field_valid(block, n, &pos)) return false;
  return pos == n;
}

bool ppu_raster_state_load(const u8* block, size_t n) {
  if (!ppu_raster_state_valid(block, n)) {
    fprintf(stderr, "[ppu] raster block refused\n");
    return false;
  }
  s_raster_cur = block[12];
  s_raster_armed = block[13] != 0;
  s_raster_have_completed = block[14] != 0;
  const u8* p = block + kPrjHeader;
  for (int k = 0; k < 2; k++) {
    RasterField& f = s_field[k];
    memcpy(f.regs, p, 64);
    memcpy(f.latches, p + 64, 3);
    f.hdmaen = p[67];
    f.count = i32(get32(p + 68));
    f.dropped = get32(p + 72);
    f.cgram_walk = true;
    p += kPrjFieldFixed;
    for (int i = 0; i < f.count; i++) {
      f.entries[i].line = get16(p);
      f.entries[i].reg = get16(p + 2);
      f.entries[i].value = p[4];
      p += 5;
    }
  }
  s_raster_rendering = false;
  s_raster_render = 0;
  s_raster_next = 0;
  s_raster_hdmaen_pending = false;
  return true;
}

// ---- diagnostics ----

// One field as a JSON member; writes nothing (returns 0) when even its header and
// closing brackets do not fit, so the document stays well formed.
static int dump_field(char* buf, int size, const char* name, const RasterField& f) {
  if (size <= 0) return 0;
  int len = snprintf(buf, size_t(size),
                     "\"%s\":{\"count\":%d,\"dropped\":%u,\"base\":{\"inidisp\":\"0x%02X\",\"tm\":\"0x%02X\","
                     "\"tmw\":\"0x%02X\",\"cgadsub\":\"0x%02X\",\"bg1h\":%u,\"bg1v\":%u},\"entries\":[",
                     name, f.count, f.dropped, f.regs[0], f.regs[58], f.regs[60], f.regs[62],
                     unsigned(get16(f.regs + 14)), unsigned(get16(f.regs + 22)));
  if (len < 0 || len + 3 > size) {
    buf[0] = 0;
    return 0;
  }
  for (int i = 0; i < f.count && size - len >= 64; i++) {
    const RasterEntry& e = f.entries[i];
    unsigned abs_line = e.line < 37 ? e.line + 225u : e.line - 37u;
    len += snprintf(buf + len, size_t(size - len), "%s{\"l\":%u,\"r\":\"0x%04X\",\"v\":\"0x%02X\"}",
                    i ? "," : "", abs_line, e.reg, e.value);
  }
  len += snprintf(buf + len, size_t(size - len), "]}");
  return len;
}

int ppu_rasterDebugDump(char* buf, int size) {
  if (!buf || size <= 0) return 0;
  int len = snprintf(buf, size_t(size), "{\"armed\":%d,\"have_completed\":%d", s_raster_armed ? 1 : 0,
                     s_raster_have_completed ? 1 : 0);
  if (len < 0 || len + 2 > size) {
    buf[0] = 0;
    return 0;
  }
  if (size - len >= 264) {
    int half = (size - len) / 2 - 8;
    int n = dump_field(buf + len + 1, half - 1, "completed", s_field[s_raster_cur ^ 1]);
    if (n > 0) {
      buf[len] = ',';
      len += 1 + n;
    }
    n = dump_field(buf + len + 1, size - len - 3, "recording", s_field[s_raster_cur]);
    if (n > 0) {
      buf[len] = ',';
      len += 1 + n;
    }
  }
  len += snprintf(buf + len, size_t(size - len), "}");
  return len;
}

void ppu_wlog_note_reg(u16 address, u8 value) {
  if (ppu_guestScope()) return;
  wlog_append(address, value);
}

void ppu_wlog_position(u32* frame, u16* line) {
  if (frame) *frame = snes_frame_counter;
  if (line) *line = s_wlog_line_frame == snes_frame_counter ? s_wlog_line : 0;
}

int ppu_wlog_collect(u32 frame, PpuWriteLogEntry* out, int max, int* wrapped) {
  u32 oldest = s_wlog_head >= kPpuWriteLogSize ? s_wlog_head - kPpuWriteLogSize : 0;
  if (wrapped) {
    *wrapped = 0;
    if (s_wlog_head >= kPpuWriteLogSize) {
      const PpuWriteLogEntry& e = s_wlog[oldest & (kPpuWriteLogSize - 1)];
      if (e.frame > frame - 1 || (e.frame == frame - 1 && e.line > 224)) *wrapped = 1;
    }
  }
  if (s_wlog_head == 0 || max < 1 || !out) return 0;
  int n = 0;
  for (u32 i = oldest; i != s_wlog_head && n < max; i++) {
    const PpuWriteLogEntry& e = s_wlog[i & (kPpuWriteLogSize - 1)];
    if (e.frame == frame - 1 && e.line >= 225) {
      out[n] = e;
      out[n].frame = frame;
      out[n].line = 0xFFFF;
      n++;
    } else if (e.frame == frame && e.line <= 224) {
      out[n++] = e;
    }
  }
  return n;
}
