// Picture unit core: the record's life cycle, the CPU-visible ports ($2100-$213F),
// the "PPU0" savestate block, the latch and rollback side records, the drawing
// set-up and the widescreen setters. Drawing lives in the ppu_* files beside it.
#include "snes/ppu.h"

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "snes/mod_hooks.h"
#include "base/state_stream.h"
#include "snes/snes.h"
#include "snes/snes_hd.h"
#include "snes/ws_shadow.h"

// Keeps the picture unit's record and turns port accesses into changes of it. ppu_write updates
// the register image, the memories and the byte latches, and ppu_read returns data through the
// same latches, so the order of port accesses matters. State is saved in three separate pieces:
// ppu_saveload carries the register image and memories, the port functions the latches, and the
// residue functions the sprite address and sprite history. The widescreen setters check their
// arguments and store them in the record for the drawing code. Setting the extra space clears the
// layer policies, so it has to come before the setters that fill them.
Ppu* g_ppu = nullptr;
// Starts with all bits set; the first PpuBeginDrawing may replace it from the environment.
u8 g_snes_ppu_dbg_layer_mask = 255;

static u8 s_guest_scope = 0;
static PpuVramWriteHook s_vram_write_log_hook = nullptr;
static bool s_layer_mask_read = false;

// The register image and the latch block are byte formats: pin the layout.
static_assert(offsetof(Ppu, inidisp) == 0);
// ppu_register_image_valid reads the scroll, mode 7 and colour words by these numeric offsets, and
// ppu_saveload copies the first 64 bytes as one piece. A field that moves breaks both.
static_assert(offsetof(Ppu, bg_hofs) == 14);
static_assert(offsetof(Ppu, bg_vofs) == 22);
static_assert(offsetof(Ppu, m7a) == 30);
static_assert(offsetof(Ppu, m7_hofs) == 42);
static_assert(offsetof(Ppu, fixed_color) == 46);
static_assert(offsetof(Ppu, wh) == 52);
static_assert(offsetof(Ppu, tm) == 58);
static_assert(offsetof(Ppu, cgadsub) == 62);
static_assert(offsetof(Ppu, cgwsel) == 63);
static_assert(offsetof(Ppu, vram_addr) == 64);
static_assert(offsetof(Ppu, reserved_l43) == 64 + 43);
// The port latches are copied as one run of bytes starting at vram_addr, so both structures must
// space their fields alike.
static_assert(offsetof(Ppu, m7_start_x) - offsetof(Ppu, vram_addr) == offsetof(PpuPortLatches, m7_start_x));
static_assert(offsetof(Ppu, hcount_latch) - offsetof(Ppu, vram_addr) == offsetof(PpuPortLatches, hcount_latch));
static_assert(offsetof(Ppu, oam) == offsetof(Ppu, cgram) + 512);
static_assert(offsetof(Ppu, oam_high) == offsetof(Ppu, oam) + 512);
static_assert(offsetof(Ppu, vram) == offsetof(Ppu, oam_high) + 32);

// 64 register bytes, 512 of CGRAM, 512 + 32 of OAM and 65536 of VRAM. The magic and the size field
// itself are not counted.
constexpr u32 kPpuBlockPayload = 66656;

Ppu* ppu_init() {
  Ppu* ppu = static_cast<Ppu*>(calloc(1, sizeof(Ppu)));
  if (!ppu) {
    fprintf(stderr, "[ppu] out of memory for the picture unit\n");
    return nullptr;
  }
  // calloc leaves everything else zero. ppu_reset sets the same three defaults, so a new non-zero
  // default belongs in both places.
  ppu->oam_history_on = 1;
  ppu->history_line = 0xFFFF;
  ppu->vram_step = 1;
  return ppu;
}

// Side data tied to this unit is dropped first, while the pointer still refers to a live record.
void ppu_free(Ppu* ppu) {
  // An HD capture bound to this unit is owned by its binder; it forgets the unit here.
  SnesHdCaptureOnPpuFree(ppu);
  PpuForgetKeptLayerLines(ppu);
  PpuForgetKeptScreenLines(ppu);
  PpuForgetKeptSpriteLines(ppu);
  free(ppu);
}

// Returns the unit to its start state but keeps what the host attached: drawing target, render
// flags, HD surface, HD capture and overlay surfaces. The rest is cleared, including margins,
// layer policies, the line enhancer and the overlay capture rectangles.
void ppu_reset(Ppu* ppu) {
  if (!ppu) return;
  u32 target_pitch = ppu->target_pitch;
  u32* target_pixels = ppu->target_pixels;
  u32 render_flags = ppu->render_flags;
  PpuMode7HdSurface hd = ppu->mode7_hd;
  SnesHdCapture* hd_capture = ppu->hd_capture;
  u32 overlay_pitch[kPpuOverlayCount];
  u32* overlay_pixels[kPpuOverlayCount];
  memcpy(overlay_pitch, ppu->overlay_pitch, sizeof(overlay_pitch));
  memcpy(overlay_pixels, ppu->overlay_pixels, sizeof(overlay_pixels));
  if (hd_capture) SnesHdCaptureReset(hd_capture);
  PpuForgetKeptLayerLines(ppu);
  PpuForgetKeptScreenLines(ppu);
  PpuForgetKeptSpriteLines(ppu);
  memset(ppu, 0, sizeof(Ppu));
  ppu->target_pitch = target_pitch;
  ppu->target_pixels = target_pixels;
  ppu->render_flags = render_flags;
  ppu->mode7_hd = hd;
  ppu->hd_capture = hd_capture;
  memcpy(ppu->overlay_pitch, overlay_pitch, sizeof(overlay_pitch));
  memcpy(ppu->overlay_pixels, overlay_pixels, sizeof(overlay_pixels));
  ppu->vram_step = 1;
  ppu->oam_history_on = 1;
  ppu->history_line = 0xFFFF;
}

// Saves or loads depending on the stream's direction, so the order of these calls is the saved
// format. The fields add up to 64 bytes.
static void saveload_regs(Ppu* p, StateStream* s) {
  state_field(s, &p->inidisp);
  state_field(s, &p->obsel);
  state_field(s, &p->oamaddl);
  state_field(s, &p->oamaddh);
  state_field(s, &p->bgmode);
  state_field(s, &p->mosaic);
  for (int i = 0; i < 4; i++) state_field(s, &p->bgsc[i]);
  state_field(s, &p->bg12nba);
  state_field(s, &p->bg34nba);
  state_field(s, &p->m7sel);
  state_field(s, &p->setini);
  for (int i = 0; i < 4; i++) state_field(s, &p->bg_hofs[i]);
  for (int i = 0; i < 4; i++) state_field(s, &p->bg_vofs[i]);
  state_field(s, &p->m7a);
  state_field(s, &p->m7b);
  state_field(s, &p->m7c);
  state_field(s, &p->m7d);
  state_field(s, &p->m7x);
  state_field(s, &p->m7y);
  state_field(s, &p->m7_hofs);
  state_field(s, &p->m7_vofs);
  state_field(s, &p->fixed_color);
  state_field(s, &p->w12sel);
  state_field(s, &p->w34sel);
  state_field(s, &p->wobjsel);
  // Holds the place of byte 51. It is saved as zero, and on load the value read is thrown away.
  u8 reserved = 0;
  state_field(s, &reserved);
  for (int i = 0; i < 4; i++) state_field(s, &p->wh[i]);
  state_field(s, &p->wbglog);
  state_field(s, &p->wobjlog);
  state_field(s, &p->tm);
  state_field(s, &p->ts);
  state_field(s, &p->tmw);
  state_field(s, &p->tsw);
  state_field(s, &p->cgadsub);
  state_field(s, &p->cgwsel);
}

// Accepts just the values ppu_write can produce: ten bits for the scrolls, thirteen for the mode 7
// centre and scroll, fifteen for the fixed colour. The matrix words use all sixteen bits and need
// no check.
bool ppu_register_image_valid(const u8* image) {
  if (!image) return false;
  auto word = [image](int at) { return u16(image[at] | (image[at + 1] << 8)); };
  for (int i = 0; i < 8; i++)
    if (word(14 + 2 * i) > 0x3FF) return false;  // BGnHOFS, BGnVOFS
  for (int at = 38; at < 46; at += 2)
    if (word(at) > 0x1FFF) return false;  // M7X, M7Y, M7HOFS, M7VOFS
  return word(46) <= 0x7FFF;
}

// The block's fields in order: header, register image, the memories.
static void saveload_block(Ppu* p, StateStream* s, u8 magic[4], u32* size) {
  // On saving, the caller's magic and size go out; on loading they are overwritten with the
  // stream's values, which ppu_saveload then compares.
  state_bytes(s, magic, 4);
  state_field(s, size);
  saveload_regs(p, s);
  state_array(s, p->cgram, 256);
  state_array(s, p->oam, 256);
  state_bytes(s, p->oam_high, 32);
  state_array(s, p->vram, 32768);
}

// The block is read into a staging copy and applied only when it is whole and
// its header matches, so a short or foreign block leaves the unit as it was.
void ppu_saveload(Ppu* ppu, StateStream* s) {
  if (!ppu || !s) return;
  u8 magic[4] = {'P', 'P', 'U', '0'};
  u32 size = kPpuBlockPayload;
  if (state_saving(s)) {
    saveload_block(ppu, s, magic, &size);
    return;
  }
  // The block is read into a scratch record and applied only when it is whole.
  // Only the register image and the memories are read into it, so only the
  // register image needs seeding; the scratch is static because this runs for
  // every rollback load.
  static Ppu s_load_scratch;
  Ppu* tmp = &s_load_scratch;
  memcpy(tmp, ppu, 64);
  saveload_block(tmp, s, magic, &size);
  // Nothing has touched the real unit up to here, so a stream that ran short can simply be left.
  if (s->failed) return;
  if (memcmp(magic, "PPU0", 4) != 0 || size != kPpuBlockPayload) {
    fprintf(stderr, "[ppu] picture block has a bad header; not loaded\n");
    RtlStateStreamFail(s);
    return;
  }
  if (!ppu_register_image_valid(reinterpret_cast<const u8*>(tmp))) {
    fprintf(stderr, "[ppu] picture block has out-of-range registers; not loaded\n");
    RtlStateStreamFail(s);
    return;
  }
  // Compared before the copy, so the change counters move when the contents really differ and a
  // load of identical memory does not look like a change.
  bool vram_changed = memcmp(tmp->vram, ppu->vram, sizeof(ppu->vram)) != 0;
  bool oam_changed = memcmp(tmp->oam, ppu->oam, sizeof(ppu->oam)) != 0 ||
                     memcmp(tmp->oam_high, ppu->oam_high, sizeof(ppu->oam_high)) != 0;
  // Covers the register image alone. The port latches behind it keep their values until
  // ppu_restore_ports sets them.
  memcpy(ppu, tmp, 64);
  // The scratch copy was seeded from the unit and the stream's byte was discarded, so the reserved
  // byte is set to zero here.
  ppu->reserved51 = 0;
  memcpy(ppu->cgram, tmp->cgram, sizeof(ppu->cgram));
  memcpy(ppu->oam, tmp->oam, sizeof(ppu->oam));
  memcpy(ppu->oam_high, tmp->oam_high, sizeof(ppu->oam_high));
  memcpy(ppu->vram, tmp->vram, sizeof(ppu->vram));
  if (vram_changed) ppu->vram_changes++;
  if (oam_changed) ppu->oam_changes++;
}

// Rotates the low 8, 9 or 10 address bits left by three and keeps the bits above. In mode 1,
// address 0x0021 has 1 in bits 5 to 7 and 1 in bits 0 to 4, which gives 0x0009.
u16 ppu_getVramRemap(u16 a, u8 mode) {
  switch (mode & 3) {
    case 1: return (a & 0xFF00) | ((a >> 5) & 7) | ((a & 0x1F) << 3);
    case 2: return (a & 0xFE00) | ((a >> 6) & 7) | ((a & 0x3F) << 3);
    case 3: return (a & 0xFC00) | ((a >> 7) & 7) | ((a & 0x7F) << 3);
    default: return a;
  }
}

// VRAM has 32768 words, so the top address bit is dropped and 0x8000 reaches word 0. vram_addr
// itself stays unmapped, so stepping works on the address the program set.
static inline u16 vram_index(const Ppu* ppu) {
  if (!(ppu->vram_remap & 3)) return ppu->vram_addr & 0x7FFF;
  return ppu_getVramRemap(ppu->vram_addr, ppu->vram_remap) & 0x7FFF;
}

// Called after the second byte of a pair. When the word address wraps to 0, access moves to the
// other OAM table.
static void oam_advance(Ppu* ppu) {
  ppu->oam_addr++;
  if (ppu->oam_addr == 0) ppu->oam_in_high ^= 1;
}

u8 ppu_read(Ppu* ppu, u8 reg) {
  switch (reg) {
    case 0x34:
    case 0x35:
    case 0x36: {
      // Signed 16-bit by signed 8-bit product, read one byte at a time. With m7a 0x0100 and m7b
      // 0xFE00 it is 256 * -2 = -512, and the three ports return 0x00, 0xFE and 0xFF.
      i32 product = i32(ppu->m7a) * i32(i8(u16(ppu->m7b) >> 8));
      return u8(product >> (8 * (reg - 0x34)));
    }
    case 0x37:
      if (g_snes) {
        ppu->hcount_latch = g_snes->dot / 4;
        ppu->vcount_latch = g_snes->line;
      } else {
        ppu->hcount_latch = 0;
        ppu->vcount_latch = 0;
      }
      // The counter reads start again at the low byte after each latch, whatever half was read
      // last.
      ppu->hcount_second = 0;
      ppu->vcount_second = 0;
      ppu->counters_latched = 1;
      return 0;
    case 0x38: {
      u8 v;
      if (ppu->oam_in_high) {
        // The high table has 32 bytes, so higher addresses mirror it. Address 5 with the second
        // byte due gives index (10 & 0x1E) | 1 = 11.
        v = ppu->oam_high[((ppu->oam_addr * 2) & 0x1E) | ppu->oam_second];
      } else {
        u16 w = ppu->oam[ppu->oam_addr];
        v = ppu->oam_second ? u8(w >> 8) : u8(w);
      }
      if (ppu->oam_second) oam_advance(ppu);
      ppu->oam_second ^= 1;
      return v;
    }
    case 0x39:
    case 0x3A: {
      bool high = reg == 0x3A;
      u8 v = high ? u8(ppu->vram_read_buffer >> 8) : u8(ppu->vram_read_buffer);
      // The old buffer is returned before the refill, and the refill happens before the step.
      // After setting address A, which already loads word A, the first two word reads both give A
      // and the third gives A+1.
      if (ppu->vram_inc_high == (high ? 1 : 0)) {
        ppu->vram_read_buffer = ppu->vram[vram_index(ppu)];
        ppu->vram_addr += ppu->vram_step;
      }
      return v;
    }
    case 0x3B: {
      u16 w = ppu->cgram[ppu->cgram_addr];
      u8 v;
      if (ppu->cgram_second) {
        // Colours have fifteen bits, so the top bit of the high byte reads as 0. The byte toggle
        // is shared with the write port.
        v = u8(w >> 8) & 0x7F;
        ppu->cgram_addr++;
      } else {
        v = u8(w);
      }
      ppu->cgram_second ^= 1;
      return v;
    }
    case 0x3C: {
      // The counter takes two reads, low byte first and then bit 8: 300 comes back as 0x2C and
      // then 1.
      u8 v = ppu->hcount_second ? u8((ppu->hcount_latch >> 8) & 1) : u8(ppu->hcount_latch);
      ppu->hcount_second ^= 1;
      return v;
    }
    case 0x3D: {
      u8 v = ppu->vcount_second ? u8((ppu->vcount_latch >> 8) & 1) : u8(ppu->vcount_latch);
      ppu->vcount_second ^= 1;
      return v;
    }
    case 0x3E:
      return u8((ppu->time_over << 7) | (ppu->range_over << 6) | 1);
    case 0x3F: {
      // The value is put together first because the read itself clears the latched flag and both
      // byte toggles.
      u8 v = u8((ppu->interlace_field << 7) | (ppu->counters_latched << 6) | 3);
      ppu->counters_latched = 0;
      ppu->hcount_second = 0;
      ppu->vcount_second = 0;
      return v;
    }
    default:
      return 0;
  }
}

static void vram_port_write(Ppu* ppu, bool high, u8 v) {
  // The index is taken before the address steps, so the hooks below are told the word that was
  // actually written.
  u16 idx = vram_index(ppu);
  u16 w = ppu->vram[idx];
  w = high ? u16((w & 0x00FF) | (v << 8)) : u16((w & 0xFF00) | v);
  // Stored before the calls below, so a receiver that looks at VRAM finds the new word.
  ppu->vram[idx] = w;
  ppu->vram_changes++;
  // This hook gets a byte address: the high half of word 0x0100 is reported as 0x0201. The mod
  // hook on the next line gets the word index instead.
  if (s_vram_write_log_hook) s_vram_write_log_hook(u16(idx * 2 + (high ? 1 : 0)), v);
  if (g_rtl_mod_hooks.vram_write) g_rtl_mod_hooks.vram_write(idx);
  WsShadowOnVramWrite(idx, w);
  // The address steps after the half chosen through register 0x15, so with the high half chosen a
  // low and high write land in the same word.
  if (ppu->vram_inc_high == (high ? 1 : 0)) ppu->vram_addr += ppu->vram_step;
}

void ppu_write_vram_data(Ppu* ppu, bool high, u8 v) { vram_port_write(ppu, high, v); }

// The first byte waits in cgram_low and the colour changes with the second one, so drawing does
// not see a half-written colour.
void ppu_write_cgram_data(Ppu* ppu, u8 v) {
  if (!ppu->cgram_second) {
    ppu->cgram_low = v;
  } else {
    // The note takes the old colour as well as the new one, so it has to come before the store.
    ppu_raster_note_cgram(ppu, ppu->cgram_addr, ppu->cgram[ppu->cgram_addr], u16((v << 8) | ppu->cgram_low));
    ppu->cgram[ppu->cgram_addr] = u16((v << 8) | ppu->cgram_low);
    ppu->cgram_addr++;
  }
  ppu->cgram_second ^= 1;
}

// Meant to match feeding the bytes one by one. Six bytes with a word half written split into one
// byte to finish it, two whole words and one byte that begins the next.
void ppu_write_cgram_bytes(Ppu* ppu, const u8* bytes, u32 n) {
  u32 i = 0;
  if (ppu->cgram_second && n) ppu_write_cgram_data(ppu, bytes[i++]);  // the word under way
  // Whole words, written and recorded in one pass.
  const u32 words = (n - i) / 2;
  ppu_raster_write_cgram_words(ppu, bytes + i, words);
  i += 2 * words;
  // An odd byte at the end stays in cgram_low, and the toggle tells the next write to complete it.
  if (i < n) ppu_write_cgram_data(ppu, bytes[i]);
}

void ppu_write(Ppu* ppu, u8 reg, u8 v) {
  if (reg > 0x33) return;
  // Noted while the record still holds the register's old value.
  ppu_raster_note_write(ppu, reg, v);
  switch (reg) {
    case 0x00: ppu->inidisp = v; break;
    case 0x01: ppu->obsel = v; break;
    case 0x02:
      // Writing either half of the address reloads the whole address from both stored registers
      // and restarts at the low byte, so a half-finished pair is forgotten.
      ppu->oamaddl = v;
      ppu->oam_addr = v;
      ppu->oam_in_high = ppu->oamaddh & 1;
      ppu->oam_second = 0;
      break;
    case 0x03:
      ppu->oamaddh = v;
      ppu->oam_in_high = v & 1;
      ppu->oam_addr = ppu->oamaddl;
      ppu->oam_second = 0;
      break;
    case 0x04:
      // The high table takes each byte at once, while the low table holds the first byte in
      // oam_low and stores a whole word with the second. Both step the address after the second
      // byte.
      if (ppu->oam_in_high) {
        ppu->oam_high[((ppu->oam_addr * 2) & 0x1E) | ppu->oam_second] = v;
        ppu->oam_changes++;
        if (ppu->oam_second) oam_advance(ppu);
      } else if (!ppu->oam_second) {
        ppu->oam_low = v;
      } else {
        ppu->oam[ppu->oam_addr] = u16((v << 8) | ppu->oam_low);
        ppu->oam_changes++;
        oam_advance(ppu);
      }
      ppu->oam_second ^= 1;
      break;
    case 0x05: ppu->bgmode = v; break;
    case 0x06:
      ppu->mosaic = v;
      ppu->mosaic_start_line = 0;
      break;
    case 0x07: case 0x08: case 0x09: case 0x0A: ppu->bgsc[reg - 0x07] = v; break;
    case 0x0B: ppu->bg12nba = v; break;
    case 0x0C: ppu->bg34nba = v; break;
    case 0x0D: case 0x0F: case 0x11: case 0x13: {
      int layer = (reg - 0x0D) / 2;
      // Bits 8 and 9 come from this byte, bits 3 to 7 from the last scroll write of either
      // direction and bits 0 to 2 from the last horizontal one. Writing 0x2C and then 0x01 gives
      // 0x128 | 4 = 300.
      ppu->bg_hofs[layer] = u16((((v << 8) | ppu->bgofs_latch) & 0x3F8) | (ppu->bghofs_latch & 7));
      ppu->bgofs_latch = v;
      ppu->bghofs_latch = v;
      // The first layer's scroll ports also set the mode 7 scroll. That goes through m7_latch,
      // which the matrix and centre ports share.
      if (reg == 0x0D) {
        ppu->m7_hofs = u16(((v & 0x1F) << 8) | ppu->m7_latch);
        ppu->m7_latch = v;
      }
      break;
    }
    case 0x0E: case 0x10: case 0x12: case 0x14: {
      int layer = (reg - 0x0E) / 2;
      // Uses the shared scroll latch alone and leaves bghofs_latch as it is, so a vertical write
      // between two horizontal ones changes bits 3 to 7 of the result but not bits 0 to 2.
      ppu->bg_vofs[layer] = u16(((v & 3) << 8) | ppu->bgofs_latch);
      ppu->bgofs_latch = v;
      if (reg == 0x0E) {
        ppu->m7_vofs = u16(((v & 0x1F) << 8) | ppu->m7_latch);
        ppu->m7_latch = v;
      }
      break;
    }
    case 0x15: {
      // Codes 2 and 3 both step by 128 words.
      static const u8 kSteps[4] = {1, 32, 128, 128};
      ppu->vram_step = kSteps[v & 3];
      ppu->vram_remap = (v >> 2) & 3;
      ppu->vram_inc_high = v >> 7;
      break;
    }
    case 0x16:
    case 0x17:
      if (reg == 0x16) ppu->vram_addr = u16((ppu->vram_addr & 0xFF00) | v);
      else ppu->vram_addr = u16((ppu->vram_addr & 0x00FF) | (v << 8));
      // Either half of the address loads the read buffer at once, without stepping; the data read
      // ports depend on this.
      ppu->vram_read_buffer = ppu->vram[vram_index(ppu)];
      break;
    case 0x18: vram_port_write(ppu, false, v); break;
    case 0x19: vram_port_write(ppu, true, v); break;
    case 0x1A: ppu->m7sel = v; break;
    case 0x1B: case 0x1C: case 0x1D: case 0x1E: {
      // The earlier byte is the low half: 0x80 and then 0x01 give 0x0180. Any other port that uses
      // m7_latch, written in between, would replace that low half.
      i16 value = i16(u16((v << 8) | ppu->m7_latch));
      if (reg == 0x1B) ppu->m7a = value;
      else if (reg == 0x1C) ppu->m7b = value;
      else if (reg == 0x1D) ppu->m7c = value;
      else ppu->m7d = value;
      ppu->m7_latch = v;
      break;
    }
    case 0x1F:
      ppu->m7x = u16(((v & 0x1F) << 8) | ppu->m7_latch);
      ppu->m7_latch = v;
      break;
    case 0x20:
      ppu->m7y = u16(((v & 0x1F) << 8) | ppu->m7_latch);
      ppu->m7_latch = v;
      break;
    case 0x21:
      ppu->cgram_addr = v;
      ppu->cgram_second = 0;
      break;
    case 0x22: ppu_write_cgram_data(ppu, v); break;
    case 0x23: ppu->w12sel = v; break;
    case 0x24: ppu->w34sel = v; break;
    case 0x25: ppu->wobjsel = v; break;
    case 0x26: case 0x27: case 0x28: case 0x29: ppu->wh[reg - 0x26] = v; break;
    case 0x2A: ppu->wbglog = v; break;
    case 0x2B: ppu->wobjlog = v; break;
    case 0x2C: ppu->tm = v; break;
    case 0x2D: ppu->ts = v; break;
    case 0x2E: ppu->tmw = v; break;
    case 0x2F: ppu->tsw = v; break;
    case 0x30: ppu->cgwsel = v; break;
    case 0x31: ppu->cgadsub = v; break;
    case 0x32:
      // Bits 7, 6 and 5 choose which channels take the five-bit level, and several may be set at
      // once. 0xE0 clears all three, and 0x5F sets the middle one to 31 and leaves the others.
      if (v & 0x80) ppu->fixed_color = u16((ppu->fixed_color & ~(0x1F << 10)) | ((v & 0x1F) << 10));
      if (v & 0x40) ppu->fixed_color = u16((ppu->fixed_color & ~(0x1F << 5)) | ((v & 0x1F) << 5));
      if (v & 0x20) ppu->fixed_color = u16((ppu->fixed_color & ~0x1F) | (v & 0x1F));
      break;
    case 0x33: ppu->setini = v; break;
    default: break;
  }
}

// Copies the register bit into its own field, so a write to setini has its effect here when this
// is called and not at the moment of writing.
void ppu_checkOverscan(Ppu* ppu) { ppu->overscan = (ppu->setini >> 2) & 1; }

void ppu_handleVblank(Ppu* ppu) {
  // Unless the screen is blanked by bit 7 of inidisp, the OAM address goes back to the last value
  // written to its registers, and a pending first byte is dropped.
  if (!(ppu->inidisp & 0x80)) {
    ppu->oam_addr = ppu->oamaddl;
    ppu->oam_in_high = ppu->oamaddh & 1;
    ppu->oam_second = 0;
  }
  ppu->interlace = ppu->setini & 1;
}

void ppu_capture_ports(Ppu* ppu, PpuPortLatches* out) {
  if (!ppu || !out) return;
  // One copy of a run of fields; the asserts at the top keep the two layouts in step.
  memcpy(out, &ppu->vram_addr, sizeof(PpuPortLatches));
}

// The latches come back from a file: the toggles and flags are stored as 0/1 and
// the VRAM step and remap as values VMAIN can set, so a damaged record cannot
// leave a port stuck on one byte or one table.
void ppu_restore_ports(Ppu* ppu, const PpuPortLatches* in) {
  if (!ppu || !in) return;
  memcpy(&ppu->vram_addr, in, sizeof(PpuPortLatches));
  u8* flags[] = {&ppu->vram_inc_high, &ppu->cgram_second,   &ppu->oam_in_high,   &ppu->oam_second,
                 &ppu->time_over,     &ppu->range_over,     &ppu->interlace_field, &ppu->overscan,
                 &ppu->interlace,     &ppu->hcount_second,  &ppu->vcount_second, &ppu->counters_latched};
  // The toggles are flipped with ^= 1 and compared with 0 and 1, so a stored 2 would never match
  // again.
  for (u8* f : flags) *f = *f ? 1 : 0;
  if (ppu->vram_step != 1 && ppu->vram_step != 32 && ppu->vram_step != 128) ppu->vram_step = 1;
  ppu->vram_remap &= 3;
}

static void put16(u8* p, u16 v) { p[0] = u8(v); p[1] = u8(v >> 8); }
static void put32(u8* p, u32 v) { for (int i = 0; i < 4; i++) p[i] = u8(v >> (8 * i)); }
static u16 get16(const u8* p) { return u16(p[0] | (p[1] << 8)); }
static u32 get32(const u8* p) { return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24); }

// Writes a fixed layout low byte first: four OAM port bytes, the history line at 4, positions at
// 6, attributes at 264, then the two blocks at 776 and 792. The positions end at 262, which leaves
// a two-byte gap. ppu_rb_residue_set must use the same offsets.
void ppu_rb_residue_get(Ppu* ppu, PpuRollbackResidue* out) {
  if (!ppu || !out) return;
  u8* b = out->bytes;
  memset(b, 0, sizeof out->bytes);  // the gaps too: rollback blobs are compared and hashed
  b[0] = ppu->oam_addr;
  b[1] = ppu->oam_in_high;
  b[2] = ppu->oam_second;
  b[3] = ppu->oam_low;
  put16(b + 4, ppu->history_line);
  for (int i = 0; i < 128; i++) put16(b + 6 + 2 * i, u16(ppu->history_x[i]));
  for (int i = 0; i < 128; i++) put32(b + 264 + 4 * i, ppu->history_attr[i]);
  memcpy(b + 776, ppu->history_seen, 16);
  memcpy(b + 792, ppu->history_motion, 128);
}

void ppu_rb_residue_set(Ppu* ppu, const PpuRollbackResidue* in) {
  if (!ppu || !in) return;
  const u8* b = in->bytes;
  ppu->oam_addr = b[0];
  // The toggles are brought back to 0 or 1 because the OAM ports flip them and use oam_second
  // directly as an index bit.
  ppu->oam_in_high = b[1] ? 1 : 0;
  ppu->oam_second = b[2] ? 1 : 0;
  ppu->oam_low = b[3];
  ppu->history_line = get16(b + 4);
  for (int i = 0; i < 128; i++) ppu->history_x[i] = i16(get16(b + 6 + 2 * i));
  for (int i = 0; i < 128; i++) ppu->history_attr[i] = get32(b + 264 + 4 * i);
  memcpy(ppu->history_seen, b + 776, 16);
  memcpy(ppu->history_motion, b + 792, 128);
}

// Puts the history back to the state ppu_reset gives it and turns it on again.
void PpuResetWidescreenOamHistory(Ppu* ppu) {
  if (!ppu) return;
  ppu->oam_history_on = 1;
  ppu->history_line = 0xFFFF;
  memset(ppu->history_x, 0, sizeof(ppu->history_x));
  memset(ppu->history_attr, 0, sizeof(ppu->history_attr));
  memset(ppu->history_seen, 0, sizeof(ppu->history_seen));
  memset(ppu->history_motion, 0, sizeof(ppu->history_motion));
}

void PpuBeginDrawing(Ppu* ppu, u32* pixels, u32 pitch, u32 render_flags) {
  // Read once per process, even if the unit is null. Base 0 lets the value be decimal or 0x hex,
  // and just its low eight bits are kept.
  if (!s_layer_mask_read) {
    s_layer_mask_read = true;
    const char* env = getenv("OSTRELVANE_LAYER_MASK");
    if (env && *env) g_snes_ppu_dbg_layer_mask = u8(strtoul(env, nullptr, 0));
  }
  if (!ppu) return;
  // The pointer is stored, not the pixels, so the buffer has to outlive the drawing that follows.
  ppu->target_pixels = pixels;
  ppu->target_pitch = pitch;
  ppu->render_flags = render_flags;
}

void ppu_set_vram_write_log_hook(PpuVramWriteHook hook) { s_vram_write_log_hook = hook; }
void ppu_setGuestScope(u8 flag) { s_guest_scope = flag; }
u8 ppu_guestScope() { return s_guest_scope; }

// ---- widescreen setters ----

static void clear_layer_policies(Ppu* ppu) {
  // Clears everything declared from layer_clamp_mask to window_expand_windows. The order in the
  // structure decides what is reset: a policy field added inside the span is covered, one placed
  // outside is not.
  u8* begin = &ppu->layer_clamp_mask;
  u8* end = &ppu->window_expand_windows + 1;
  memset(begin, 0, size_t(end - begin));
}

// Opens both sides to the same clamped margin and drops earlier layer policies, so the per-layer
// setters have to be called after it.
void PpuSetExtraSpace(Ppu* ppu, u16 margin) {
  if (!ppu) return;
  u16 m = margin > kPpuMaxMargin ? u16(kPpuMaxMargin) : margin;
  ppu->margin_left = ppu->margin_right = ppu->margin_max = m;
  ppu->native_exact_mask = 0;
  clear_layer_policies(ppu);
}

// Reserves the margin without opening either side; PpuSetExtraSideSpace can then open each one up
// to margin_max. It clears the layer policies like PpuSetExtraSpace.
void PpuSetExtraSpaceCentered(Ppu* ppu, u16 margin) {
  if (!ppu) return;
  ppu->margin_max = margin > kPpuMaxMargin ? u16(kPpuMaxMargin) : margin;
  ppu->margin_left = ppu->margin_right = 0;
  ppu->native_exact_mask = 0;
  clear_layer_policies(ppu);
}

void PpuSetExtraSideSpace(Ppu* ppu, int left, int right) {
  if (!ppu) return;
  int m = ppu->margin_max;
  // With margin_max 64, a left of -5 becomes 0 and a right of 90 becomes 64.
  ppu->margin_left = u16(left < 0 ? 0 : left > m ? m : left);
  ppu->margin_right = u16(right < 0 ? 0 : right > m ? m : right);
}

void PpuSetWidescreenLineEnhancer(Ppu* ppu, PpuLineEnhancer fn, void* ctx) {
  if (!ppu) return;
  ppu->line_enhancer = fn;
  // The context is dropped together with the function, so no stale pointer stays behind.
  ppu->line_enhancer_ctx = fn ? ctx : nullptr;
}

// The sixteen bytes are copied, so the caller may reuse its buffer. Null turns the hints off and
// clears the mask.
void PpuWsSetOamLeftHints(Ppu* ppu, const u8* mask16) {
  if (!ppu) return;
  ppu->left_hints_on = mask16 ? 1 : 0;
  if (mask16) memcpy(ppu->left_hint_mask, mask16, 16);
  else memset(ppu->left_hint_mask, 0, 16);
}

void PpuWsSetOamRightHints(Ppu* ppu, const u8* mask16) {
  if (!ppu) return;
  ppu->right_hints_on = mask16 ? 1 : 0;
  if (mask16) memcpy(ppu->right_hint_mask, mask16, 16);
  else memset(ppu->right_hint_mask, 0, 16);
}

void PpuSetWidescreenLayerMask(Ppu* ppu, int mask) {
  if (ppu) ppu->ws_layer_mask = u8(mask & 0x0F);
}

void PpuSetWidescreenShadowNativeExactMask(Ppu* ppu, int mask) {
  if (ppu) ppu->native_exact_mask = u8(mask & 0x0F);
}

void PpuSetWidescreenLayerClamp(Ppu* ppu, u8 mask) {
  if (ppu) ppu->layer_clamp_mask = mask;
}

void PpuSetWidescreenBg3Widen(Ppu* ppu, u8 line) {
  if (ppu) ppu->bg3_widen = line;
}

void PpuSetWidescreenHudSplit(Ppu* ppu, u8 lines, u8 left_column, u8 right_column) {
  if (!ppu) return;
  // Columns that are zero or out of order switch the split off. Bit 7 of hud_split belongs to
  // PpuSetWidescreenHudAlwaysVisible and is kept: 40 lines with that flag on are stored as 0xA8.
  u8 e = (left_column != 0 && left_column < right_column) ? u8(lines & 0x7F) : 0;
  ppu->hud_split = u8((ppu->hud_split & 0x80) | e);
  // The sprite band follows the split here, so a different band has to be set with
  // PpuSetWsHudOamBand after this call.
  ppu->hud_oam_band = e;
  ppu->hud_left_column = left_column;
  ppu->hud_right_column = right_column;
}

void PpuSetWidescreenHudAlwaysVisible(Ppu* ppu, bool on) {
  if (!ppu) return;
  ppu->hud_split = u8((ppu->hud_split & 0x7F) | (on ? 0x80 : 0));
}

int PpuWsExtraOverride() {
  // -2 means not read yet and -1 means no override. An empty variable counts as unset, while text
  // that is not a number parses as 0 and overrides with no margin.
  static int s_override = -2;
  if (s_override == -2) {
    const char* env = getenv("OSTRELVANE_WS_EXTRA");
    if (!env || !*env) {
      s_override = -1;
    } else {
      unsigned long v = strtoul(env, nullptr, 10);
      s_override = v > u32(kPpuMaxMargin) ? kPpuMaxMargin : int(v);
    }
  }
  return s_override;
}

void PpuSetWsHudOamBand(Ppu* ppu, u8 line, u8 left_column, u8 right_column) {
  if (!ppu) return;
  ppu->hud_oam_band = (left_column != 0 && left_column < right_column) ? line : 0;
  ppu->hud_left_column = left_column;
  ppu->hud_right_column = right_column;
}

void PpuSetWsHudOamShift(Ppu* ppu, u8 count) {
  if (!ppu) return;
  ppu->oam_shift_first = 0;
  // There are 128 sprites, so a larger count is cut; the range starts at sprite 0.
  ppu->oam_shift_count = count > 128 ? 128 : count;
}

static void set_shift_range(u8* first_out, u8* count_out, u8 first, u8 count) {
  // An empty range, or one that begins past the last sprite, is stored as 0, 0. Otherwise the end
  // is cut at 128: first 120 with count 20 keeps 8.
  if (first >= 128 || count == 0) {
    *first_out = 0;
    *count_out = 0;
    return;
  }
  *first_out = first;
  *count_out = count > 128 - first ? u8(128 - first) : count;
}

void PpuSetWsHudOamShiftRange(Ppu* ppu, u8 first, u8 count) {
  if (ppu) set_shift_range(&ppu->oam_shift_first, &ppu->oam_shift_count, first, count);
}

void PpuSetWsHudOamShiftRange2(Ppu* ppu, u8 first, u8 count) {
  if (ppu) set_shift_range(&ppu->oam_shift2_first, &ppu->oam_shift2_count, first, count);
}

void PpuSetMode2LayerCapture(Ppu* ppu, unsigned layer) {
  // Stored as layer + 1 so that 0 can mean off; any layer above 1 turns the capture off.
  if (ppu) ppu->mode2_capture = layer <= 1 ? u8(layer + 1) : 0;
}

// The pointer leads into the record itself, so it must not be used after ppu_free. It is null
// while no layer is chosen.
const u8* PpuGetMode2LayerCapture(Ppu* ppu) {
  return ppu && ppu->mode2_capture ? &ppu->mode2_capture_pixels[0][0] : nullptr;
}

const u8* PpuGetMode2Bg1Palette(Ppu* ppu) { return ppu ? &ppu->mode2_capture_palettes[0][0] : nullptr; }

void PpuSetWidescreenWindowExpansion(Ppu* ppu, u8 layers, u8 windows) {
  if (!ppu) return;
  ppu->window_expand_layers = layers & 0x3F;
  ppu->window_expand_windows = windows & 3;
}

void PpuSetWidescreenLayerMirror(Ppu* ppu, u8 mask) {
  if (ppu) ppu->layer_mirror_mask = mask;
}

void PpuSetWidescreenLayerRepeat(Ppu* ppu, u8 mask) {
  if (ppu) ppu->layer_repeat_mask = mask;
}

// Row 0 holds the starts and row 1 the ends. The values are stored as given, without the order
// check that the anchor and mirror bands make.
static void set_band(u8 band[2][4], u8 layer, u8 start, u8 end) {
  if (layer > 3) return;
  band[0][layer] = start;
  band[1][layer] = end;
}

void PpuSetWidescreenLayerClampBand(Ppu* ppu, u8 layer, u8 start, u8 end) {
  if (ppu) set_band(ppu->clamp_band, layer, start, end);
}
void PpuSetWidescreenLayerRepeatBand(Ppu* ppu, u8 layer, u8 start, u8 end) {
  if (ppu) set_band(ppu->repeat_band, layer, start, end);
}
void PpuSetWidescreenLayerStretchBand(Ppu* ppu, u8 layer, u8 start, u8 end) {
  if (ppu) set_band(ppu->stretch_band, layer, start, end);
}

void PpuSetWidescreenLayerAnchorBandSlot(Ppu* ppu, u8 slot, u8 layer, u8 start_line, u8 end_line, u8 start_col,
                                         u8 end_col) {
  if (!ppu || slot > 1 || layer > 3) return;
  // Column 0 cannot start an anchor, so zeros work as a way to remove one. A band that fails the
  // test clears its slot instead of leaving the old one active.
  bool valid = start_col != 0 && start_line < end_line && start_col < end_col;
  ppu->anchor_band[0][slot][layer] = valid ? start_line : 0;
  ppu->anchor_band[1][slot][layer] = valid ? end_line : 0;
  ppu->anchor_band[2][slot][layer] = valid ? start_col : 0;
  ppu->anchor_band[3][slot][layer] = valid ? end_col : 0;
}

void PpuSetWidescreenLayerAnchorBand(Ppu* ppu, u8 layer, u8 start_line, u8 end_line, u8 start_col, u8 end_col) {
  PpuSetWidescreenLayerAnchorBandSlot(ppu, 0, layer, start_line, end_line, start_col, end_col);
}

void PpuSetWidescreenLayerMarginGap(Ppu* ppu, u8 layer, u8 a, u8 b) {
  if (!ppu || layer > 3) return;
  ppu->margin_gap[0][layer] = a;
  ppu->margin_gap[1][layer] = b;
}

void PpuSetWidescreenLayerViewportInset(Ppu* ppu, u8 layer, u8 left, u8 right) {
  if (!ppu || layer > 3) return;
  ppu->viewport_inset[0][layer] = left;
  ppu->viewport_inset[1][layer] = right;
}

void PpuSetWidescreenLayerWorldMirrorBandSlot(Ppu* ppu, u8 slot, u8 layer, u8 start_line, u8 end_line,
                                              u16 world_start, u16 world_end) {
  if (!ppu || slot > 1 || layer > 3) return;
  // Unlike an anchor, a world range may start at 0. Empty or reversed ranges clear the slot.
  bool valid = start_line < end_line && world_start < world_end;
  ppu->world_mirror_line[0][slot][layer] = valid ? start_line : 0;
  ppu->world_mirror_line[1][slot][layer] = valid ? end_line : 0;
  ppu->world_mirror_col[0][slot][layer] = valid ? world_start : 0;
  ppu->world_mirror_col[1][slot][layer] = valid ? world_end : 0;
}

void PpuSetWidescreenLayerWorldMirrorBand(Ppu* ppu, u8 layer, u8 start_line, u8 end_line, u16 world_start,
                                          u16 world_end) {
  PpuSetWidescreenLayerWorldMirrorBandSlot(ppu, 0, layer, start_line, end_line, world_start, world_end);
}

// Accepts one to eight segments whose sources lie within 0 to 256 and are not empty. Destinations
// must run left to right without overlap, though gaps are allowed; the order of the sources is not
// checked.
static bool elastic_valid(const PpuElasticSegment* seg, u8 count) {
  if (!seg || count < 1 || count > 8) return false;
  for (int i = 0; i < count; i++) {
    const PpuElasticSegment& e = seg[i];
    if (!(0 <= e.src_start && e.src_start < e.src_end && e.src_end <= 256)) return false;
    if (!(e.dst_start < e.dst_end)) return false;
    if (i > 0 && e.dst_start < seg[i - 1].dst_end) return false;
  }
  return true;
}

void PpuSetWidescreenLayerElasticBandSlot(Ppu* ppu, u8 slot, u8 layer, u8 start_line, u8 end_line,
                                          const PpuElasticSegment* segments, u8 count) {
  if (!ppu || slot >= 6 || layer > 3) return;
  u8* bytes = ppu->elastic_segments[slot][layer];
  // Room for eight segments of eight bytes. Clearing first leaves no remains of a longer earlier
  // list, and a call that turns out invalid leaves the slot empty.
  memset(bytes, 0, 64);
  bool valid = start_line < end_line && elastic_valid(segments, count);
  ppu->elastic_line[0][slot][layer] = valid ? start_line : 0;
  ppu->elastic_line[1][slot][layer] = valid ? end_line : 0;
  ppu->elastic_count[slot][layer] = valid ? count : 0;
  if (!valid) return;
  for (int i = 0; i < count; i++) {
    const i16 v[4] = {segments[i].src_start, segments[i].src_end, segments[i].dst_start, segments[i].dst_end};
    // Field k of segment i lies at 8 * i + 2 * k, low byte first, so the destination start of
    // segment 2 is at byte 20.
    for (int k = 0; k < 4; k++) put16(bytes + 8 * i + 2 * k, u16(v[k]));
  }
}

void PpuSetWidescreenLayerElasticBand(Ppu* ppu, u8 layer, u8 start_line, u8 end_line,
                                      const PpuElasticSegment* segments, u8 count) {
  PpuSetWidescreenLayerElasticBandSlot(ppu, 0, layer, start_line, end_line, segments, count);
}

bool PpuSetWidescreenLayerElasticSplitBandSlot(Ppu* ppu, u8 slot, u8 layer, u8 start_line, u8 end_line, u16 a,
                                               u16 b, u16 c, u16 d) {
  if (!ppu) return false;
  PpuElasticSegment seg[5];
  u8 n = 0;
  // The margins are read now and built into the segments, so the band has to be set again after
  // the margins change.
  const int L = ppu->margin_left, R = ppu->margin_right;
  // With both stretch ranges empty, the picture is passed through as one unstretched segment.
  if (a >= b && c >= d) {
    seg[n++] = PpuElasticSegment{0, 256, 0, 256};
  } else if (a < b && b <= c && c < d && d <= 256) {
    // Stretches a..b into the left margin and c..d into the right one, and moves the outer parts
    // to the edges. With margins of 64 and 32, 96, 160, 224, source 0..32 goes to -64..-32, 32..96
    // to -32..96, 96..160 stays, 160..224 goes to 160..288 and 224..256 to 288..320.
    bool first = a > 0;
    if (first) seg[n++] = PpuElasticSegment{0, i16(a), i16(-L), i16(-L + a)};
    seg[n++] = PpuElasticSegment{i16(a), i16(b), i16(first ? -L + a : -L), i16(b)};
    if (b < c) seg[n++] = PpuElasticSegment{i16(b), i16(c), i16(b), i16(c)};
    seg[n++] = PpuElasticSegment{i16(c), i16(d), i16(c), i16(d + R)};
    if (d < 256) seg[n++] = PpuElasticSegment{i16(d), 256, i16(d + R), i16(256 + R)};
  }
  bool ok = slot < 6 && layer < 4 && n > 0 && start_line < end_line && elastic_valid(seg, n);
  // A refused split still reaches the slot, with no segments, so the band that was there is
  // removed.
  if (slot < 6 && layer < 4) PpuSetWidescreenLayerElasticBandSlot(ppu, slot, layer, start_line, end_line,
                                                                  ok ? seg : nullptr, ok ? n : 0);
  return ok;
}

bool PpuBindMode7HdSurface(Ppu* ppu, u32* pixels, size_t bytes, size_t pitch, u32 width, u32 height, u32 scale) {
  if (!ppu) return false;
  // Null pixels unbind the surface, and that counts as success. A refused bind further down leaves
  // the earlier surface in place.
  if (!pixels) {
    ppu->mode7_hd = PpuMode7HdSurface{};
    return true;
  }
  if (width < 256 || width > 800 || (width & 1)) return false;
  if ((reinterpret_cast<uintptr_t>(pixels) & 3) || (pitch & 3)) return false;
  if (height < 1 || height > 240 || scale < 1 || scale > 4) return false;
  // A row must hold the scaled width at four bytes a pixel: 256 at scale 2 needs 2048 bytes.
  if (pitch < size_t(width) * scale * 4) return false;
  size_t rows = size_t(height) * scale;
  // The division comes first so that rows * pitch cannot overflow; rows is at least 1 after the
  // checks above.
  if (pitch > SIZE_MAX / rows || bytes < rows * pitch) return false;
  ppu->mode7_hd = PpuMode7HdSurface{pixels, u64(pitch), width, height, scale};
  return true;
}

void PpuClearOverlayCaptures(Ppu* ppu) {
  if (ppu) memset(ppu->overlay_capture, 0, sizeof(ppu->overlay_capture));
}

// Removes surfaces and capture rectangles together, where PpuClearOverlayCaptures leaves the
// surfaces bound.
void PpuClearOverlayBindings(Ppu* ppu) {
  if (!ppu) return;
  memset(ppu->overlay_pixels, 0, sizeof(ppu->overlay_pixels));
  memset(ppu->overlay_pitch, 0, sizeof(ppu->overlay_pitch));
  memset(ppu->overlay_capture, 0, sizeof(ppu->overlay_capture));
}

bool PpuBindOverlaySurface(Ppu* ppu, u32 index, u32* pixels, size_t pitch) {
  if (!ppu || index >= u32(kPpuOverlayCount)) return false;
  if (pixels) {
    // The limits are 256 and 800 pixels of four bytes. Binding a surface keeps the slot's capture
    // rectangle, while unbinding clears it.
    if (pitch < 1024 || pitch > 3200 || (pitch & 3)) return false;
    ppu->overlay_pixels[index] = pixels;
    ppu->overlay_pitch[index] = u32(pitch);
    return true;
  }
  ppu->overlay_pixels[index] = nullptr;
  ppu->overlay_pitch[index] = 0;
  ppu->overlay_capture[index] = PpuOverlayCapture{};
  return true;
}

bool PpuSetOverlayCapture(Ppu* ppu, u32 index, int x, int y, int w, int h, u8 flags) {
  if (!ppu || index >= u32(kPpuOverlayCount) || w <= 0 || h <= 0) return false;
  int x0 = x > -272 ? x : -272, x1 = x + w < 528 ? x + w : 528;
  int y0 = y > 0 ? y : 0, y1 = y + h < 240 ? y + h : 240;
  if (!(x0 < x1 && y0 < y1)) return false;
  PpuOverlayCapture& c = ppu->overlay_capture[index];
  c.x0 = i16(x0);
  c.x1 = i16(x1);
  c.y0 = i16(y0);
  c.y1 = i16(y1);
  c.flags = flags & 1;
  c.oam_first = 0;
  // Slot 4 is the sprite overlay and starts with all 128 sprites. Each call sets this again, so
  // PpuSetOverlayOamRange has to come afterwards.
  c.oam_count = index == 4 ? 128 : 0;
  return true;
}

bool PpuSetOverlayOamRange(Ppu* ppu, u8 first, u8 count) {
  // A range that runs past sprite 127 is refused, not cut: first 120 with count 20 returns false.
  // The slot must already have a rectangle.
  if (!ppu || first >= 128 || count == 0 || count > 128 - first) return false;
  PpuOverlayCapture& c = ppu->overlay_capture[4];
  if (!(c.x0 < c.x1 && c.y0 < c.y1)) return false;
  c.oam_first = first;
  c.oam_count = count;
  return true;
}
