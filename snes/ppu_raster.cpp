// Raster recorder and PPU write log. The guest runs a whole frame before it is
// drawn, so register writes are recorded with the line they happened on (two
// fields: one being filled, one completed) and replayed line by line while the
// picture is drawn. CGRAM words changed through CGDATA are recorded with their old
// and new values (one entry a word, four in the saved block): the drawing takes
// the palette back to the field's start and brings every word forward on its line,
// ending where the guest left it. The
// write log keeps the last 131,072 register writes for the state dump.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "snes/ppu.h"
#include "snes/snes.h"

u8 g_ppu_wlog_src = 0;

namespace {

// A register write, or a CGRAM word change from the recorder (reg kRasterColour
// with the colour index, the new word in value, the old one in old). A change takes
// four of the field's entry slots, as the four entries it is saved as.
struct RasterEntry {
  u16 line;  // field line: console line + 37 below 225, else console line - 225
  u16 reg;
  u16 value;
  u16 old;
};

struct RasterField {
  u8 regs[64];
  u8 latches[3];  // bgofs_latch, bghofs_latch, m7_latch
  u8 hdmaen;
  i32 count;  // entries held
  i32 slots;  // entry slots taken (up to kPpuRasterMaxEntries), the saved entries
  u32 dropped;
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

// A CGRAM word change is saved as four entries with these pseudo registers (the
// colour index in the low byte): the new word's low and high bytes, then the old
// word's. Loaded, they stay four entries, replayed as the one change they make.
constexpr u16 kRasterCgramNewLow = 0x8000;
constexpr u16 kRasterCgramNewHigh = 0x8100;
constexpr u16 kRasterCgramOldLow = 0x8200;
constexpr u16 kRasterCgramOldHigh = 0x8300;
static inline bool cgram_entry(u16 reg) { return (reg & 0xFC00) == 0x8000; }
constexpr u16 kRasterColour = 0x9000;  // a recorded change, never in a saved block
static inline bool colour_entry(u16 reg) { return (reg & 0xFF00) == kRasterColour; }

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
  f->slots = 0;
  f->dropped = 0;
}

static void field_append(u16 address, u16 console_line, u8 value) {
  RasterField* f = &s_field[s_raster_cur];
  if (f->slots >= kPpuRasterMaxEntries) {
    f->dropped++;
    return;
  }
  f->slots++;
  f->entries[f->count++] = RasterEntry{field_line_of(console_line), address, value, 0};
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
  if (f->slots + 4 > kPpuRasterMaxEntries) {
    f->dropped++;
    return;
  }
  f->slots += 4;
  f->entries[f->count++] = RasterEntry{field_line_of(g_snes->line), u16(kRasterColour | index), after, before};
}

void ppu_raster_write_cgram_words(Ppu* ppu, const u8* bytes, u32 words) {
  if (words == 0) return;
  u16* cgram = ppu->cgram;
  u8 at = ppu->cgram_addr;
  u32 k = 0;
  if (!ppu_guestScope() && g_snes && g_snes->ppu == ppu && s_raster_armed && !s_raster_rendering &&
      g_ppu_wlog_src != 3) {
    // The field only fills: the words that fit are the first ones, each later one
    // is dropped, as word by word. Each change is the entry that
    // ppu_raster_note_cgram writes.
    RasterField* f = &s_field[s_raster_cur];
    const u32 room = u32(kPpuRasterMaxEntries - f->slots) / 4;
    const u32 fit = words < room ? words : room;
    const u16 line = field_line_of(g_snes->line);
    RasterEntry* e = f->entries + f->count;
    // Each entry made as one 64-bit store (its fields in order, low first).
    static_assert(sizeof(RasterEntry) == 8 && offsetof(RasterEntry, old) == 6);
    const u64 head = u64(line) | u64(kRasterColour) << 16;
    if (u32(at) + fit <= 256) {
      // No wrap past the last colour: the index steps in the entry's own field.
      u16* const to = cgram + at;
      u64 entry_head = head | u64(at) << 16;
      for (; k < fit; k++, e++, entry_head += u64(1) << 16) {
        u16 word;
        memcpy(&word, bytes + 2 * k, 2);
        const u64 packed = entry_head | u64(word) << 32 | u64(to[k]) << 48;
        memcpy(e, &packed, 8);
        to[k] = word;
      }
      at = u8(at + fit);
    }
    for (; k < fit; k++, e++, at++) {
      const u16 word = u16(bytes[2 * k] | bytes[2 * k + 1] << 8);
      const u64 packed = head | u64(at) << 16 | u64(word) << 32 | u64(cgram[at]) << 48;
      memcpy(e, &packed, 8);
      cgram[at] = word;
    }
    f->count += i32(fit);
    f->slots += i32(4 * fit);
    f->dropped += words - fit;
  }
  for (; k < words; k++, at++) cgram[at] = u16(bytes[2 * k] | bytes[2 * k + 1] << 8);
  ppu->cgram_low = bytes[2 * words - 2];
  ppu->cgram_addr = at;
}

// Whether entry i of `count` entries opens a complete CGRAM word change of a loaded
// block. (The three followers are compared together: one branch for the common case.)
static inline bool cgram_change_in(const RasterEntry* entries, int count, int i) {
  if (i + 3 >= count) return false;
  const RasterEntry* e = entries + i;
  const u16 r = e[0].reg;
  if ((r & 0xFF00) != kRasterCgramNewLow) return false;
  return ((e[1].reg ^ (r | kRasterCgramNewHigh)) | (e[2].reg ^ (r | kRasterCgramOldLow)) |
          (e[3].reg ^ (r | kRasterCgramOldHigh))) == 0;
}

// Takes a field's CGRAM changes back, last to first, each word to its value before
// the change. A loaded change is known by its last entry (no change can open inside
// another's four entries, so the walk steps over them).
static void cgram_undo(Ppu* ppu, const RasterField& f) {
  u16* cgram = ppu->cgram;
  const RasterEntry* entries = f.entries;
  for (int i = f.count - 1; i >= 0; i--) {
    // The colour changes of an upload, one after another, in a loop of their own.
    while (colour_entry(entries[i].reg)) {
      cgram[entries[i].reg & 0xFF] = entries[i].old;
      if (--i < 0) return;
    }
    const u16 r = entries[i].reg;
    if ((r & 0xFF00) == kRasterCgramOldHigh && i >= 3 && cgram_change_in(entries, f.count, i - 3)) {
      cgram[r & 0xFF] = u16(entries[i - 1].value | entries[i].value << 8);
      i -= 3;
    }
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

// Replays entry i of a field and returns the entry after it. A CGRAM word change
// is replayed whole, and brings the palette forward only where the drawing rewound it.
static inline int replay_at(Ppu* ppu, const RasterField& f, int i) {
  const RasterEntry& e = f.entries[i];
  if (colour_entry(e.reg)) {
    if (s_raster_cgram) ppu->cgram[e.reg & 0xFF] = e.value;
    return i + 1;
  }
  if (e.reg == 0x420C) {
    s_raster_hdmaen = u8(e.value);
    s_raster_hdmaen_pending = true;
    return i + 1;
  }
  if (cgram_entry(e.reg)) {
    if (!cgram_change_in(f.entries, f.count, i)) return i + 1;
    if (s_raster_cgram) ppu->cgram[e.reg & 0xFF] = u16(e.value | f.entries[i + 1].value << 8);
    return i + 4;
  }
  u8 saved = g_ppu_wlog_src;
  g_ppu_wlog_src = 3;
  ppu_write(ppu, u8(e.reg & 0xFF), u8(e.value));
  g_ppu_wlog_src = saved;
  return i + 1;
}

void ppu_rasterApplyLine(Ppu* ppu, int line) {
  if (!s_raster_rendering || !ppu) return;
  const RasterField& f = s_field[s_raster_render];
  // The position is kept in a local across the line's entries (palette uploads put
  // hundreds on one line); a register write replayed cannot reach the recorder.
  int next = s_raster_next;
  const int limit = line + 37;
  const RasterEntry* const entries = f.entries;
  const int count = f.count;
  u16* const cgram = ppu->cgram;
  while (next < count && entries[next].line <= limit) {
    // The colour changes of an upload, one after another, in a loop of their own.
    if (s_raster_cgram) {
      while (next < count && entries[next].line <= limit && colour_entry(entries[next].reg)) {
        cgram[entries[next].reg & 0xFF] = entries[next].value;
        next++;
      }
      if (next >= count || entries[next].line > limit) break;
    }
    next = replay_at(ppu, f, next);
  }
  s_raster_next = next;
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
  // (An HDMAEN entry among them is not handed out: its pending mark is cleared here.)
  const RasterField* drawn = &s_field[s_raster_render];
  while (s_raster_next < drawn->count) s_raster_next = replay_at(ppu, *drawn, s_raster_next);
  if (s_raster_have_completed && s_raster_render != s_raster_cur) {
    const RasterField* cur = &s_field[s_raster_cur];
    for (int i = 0; i < cur->count;) i = replay_at(ppu, *cur, i);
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

// Hands `put(line, reg, value)` the field's entries as they are saved, a recorded
// CGRAM change as its four entries, until it returns false.
template <typename Put>
static void saved_entries(const RasterField& f, Put&& put) {
  for (int i = 0; i < f.count; i++) {
    const RasterEntry& e = f.entries[i];
    if (!colour_entry(e.reg)) {
      if (!put(e.line, e.reg, u8(e.value))) return;
      continue;
    }
    for (int k = 0; k < 4; k++) {
      const u16 word = k < 2 ? e.value : e.old;
      if (!put(e.line, u16((kRasterCgramNewLow + 0x100 * k) | (e.reg & 0xFF)), u8(k & 1 ? word >> 8 : word)))
        return;
    }
  }
}

size_t ppu_raster_state_size() {
  return 168 + 5 * size_t(s_field[0].slots + s_field[1].slots);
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
    put32(p + 68, u32(f.slots));
    put32(p + 72, f.dropped);
    p += kPrjFieldFixed;
    saved_entries(f, [&p](u16 line, u16 reg, u8 value) {
      p[0] = u8(line);
      p[1] = u8(line >> 8);
      p[2] = u8(reg);
      p[3] = u8(reg >> 8);
      p[4] = value;
      p += 5;
      return true;
    });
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
    f.slots = f.count;
    f.dropped = get32(p + 72);
    p += kPrjFieldFixed;
    for (int i = 0; i < f.count; i++) {
      f.entries[i] = RasterEntry{get16(p), get16(p + 2), p[4], 0};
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
                     name, f.slots, f.dropped, f.regs[0], f.regs[58], f.regs[60], f.regs[62],
                     unsigned(get16(f.regs + 14)), unsigned(get16(f.regs + 22)));
  if (len < 0 || len + 3 > size) {
    buf[0] = 0;
    return 0;
  }
  bool first = true;
  saved_entries(f, [&](u16 line, u16 reg, u8 value) {
    if (size - len < 64) return false;
    unsigned abs_line = line < 37 ? line + 225u : line - 37u;
    len += snprintf(buf + len, size_t(size - len), "%s{\"l\":%u,\"r\":\"0x%04X\",\"v\":\"0x%02X\"}",
                    first ? "" : ",", abs_line, reg, value);
    first = false;
    return true;
  });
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
