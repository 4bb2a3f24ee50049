// The beam frame driver: one call runs one console frame from line 225 to line 225.
#include "runtime/beam_driver.h"

#include "engine/bridge.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_stack.h"
#include "guest/cpu_state.h"
#include "runtime/frame.h"
#include "snes/cart.h"
#include "snes/coprocessors/cx4.h"
#include "snes/coprocessors/sa1.h"
#include "snes/coprocessors/superfx.h"
#include "snes/dma.h"
#include "snes/ppu.h"
#include "snes/snes.h"

static u32 s_resume_pc = 0;
static u8 s_wai_halted = 0;
// HDMA channels that were on when the frame's run began, for its drawing; -1 when
// no run began since a reset or a restore (the drawing then takes the unit as is).
static int s_hdma_start_mask = -1;
// Field boundaries passed when that run began.
static u32 s_run_field_boundaries = 0;

void snes_beam_frame_driver_reset() {
  s_resume_pc = 0;
  s_wai_halted = 0;
  s_hdma_start_mask = -1;
}

GameInfo snes_beam_frame_driver_title(const char* title_id) {
  GameInfo g{};
  g.title_id = title_id;
  g.run_frame = snes_beam_frame_driver_run_frame;
  g.draw_frame = snes_beam_frame_driver_draw_ppu_frame;
  g.driver_reset = snes_beam_frame_driver_reset;
  g.on_reset = snes_beam_frame_driver_reset;
  return g;
}

u32 snes_beam_frame_driver_resume_pc() { return s_resume_pc; }
bool snes_beam_frame_driver_wai_halted() { return s_wai_halted != 0; }

void snes_beam_frame_driver_capture(u8 record[kBeamDriverRecordSize]) {
  record[0] = (u8)s_resume_pc;
  record[1] = (u8)(s_resume_pc >> 8);
  record[2] = (u8)(s_resume_pc >> 16);
  record[3] = (u8)(s_resume_pc >> 24);
  record[4] = s_wai_halted;
  record[5] = record[6] = record[7] = 0;
}

bool rtl_frame_driver_resume_pc_plausible(u32 pc) {
  if (pc == 0) return true;
  if (pc > 0xFFFFFF) return false;
  u8 bank = (u8)(pc >> 16);
  u16 addr = (u16)pc;
  bool low_half = (bank & 0x40) == 0;
  if (bank == 0x7E || bank == 0x7F || (low_half && addr < 0x2000)) return true;
  if (low_half && addr >= 0x2000 && addr < 0x6000) return false;
  if ((bank == 0x00 || bank == 0x80) && addr >= 0xFFE0) return false;
  return true;
}

bool snes_beam_frame_driver_record_valid(const u8* record) {
  if (!record) return false;
  u32 pc = (u32)record[0] | (u32)record[1] << 8 | (u32)record[2] << 16 | (u32)record[3] << 24;
  return rtl_frame_driver_resume_pc_plausible(pc) && record[4] <= 1 && !record[5] && !record[6] && !record[7];
}

bool snes_beam_frame_driver_restore(const u8* record) {
  if (!snes_beam_frame_driver_record_valid(record)) return false;
  s_resume_pc = (u32)record[0] | (u32)record[1] << 8 | (u32)record[2] << 16 | (u32)record[3] << 24;
  s_wai_halted = record[4];
  s_hdma_start_mask = -1;
  return true;
}

// ---- interrupts ----

u16 rtl_interrupt_vector_address(BeamInterrupt kind) {
  if (g_cpu.e) return kind == kBeamNmi ? 0xFFFA : 0xFFFE;
  return kind == kBeamNmi ? 0xFFEA : 0xFFEE;
}

// A vector byte as snes_read gives it: a plain board's ROM byte read in place (every
// battery RAM window lies below $8000, so bank 0's top is ROM there).
static u8 vector_byte(u16 address) {
  if (const Cart* cart = g_snes->cart)
    if (const u8* p = cart_plain_rom_ptr(cart, 0, address)) return *p;
  return snes_read(g_snes, address);
}

static u16 read_vector(u16 address) {
  if (!g_snes) return 0;
  // A vector at an even address has both bytes side by side in a plain board's ROM
  // (its size is a power of two, and the first byte's offset is even).
  if (const Cart* cart = g_snes->cart; cart && !(address & 1) && cart->romSize >= 2)
    if (const u8* p = cart_plain_rom_ptr(cart, 0, address)) return (u16)(p[0] | p[1] << 8);
  return (u16)(vector_byte(address) | vector_byte((u16)(address + 1)) << 8);
}

static void push8(u8 value) {
  cpu_write8(&g_cpu, 0, g_cpu.S, value);
  g_cpu.S = g_cpu.e ? (u16)(0x0100 | ((g_cpu.S - 1) & 0xFF)) : (u16)(g_cpu.S - 1);
}

// The interrupt sequence takes the processor's time as an instruction would: two
// internal cycles, the pushed bytes and the two vector bytes.
static void charge_entry_access(u32 address) {
  g_cpu.master_clock += cpu_region_speed(address);
  g_cpu.cpu_cycles++;
}

u32 rtl_enter_interrupt(BeamInterrupt kind, u32 resume_pc) {
  g_cpu.master_clock += 2 * 6;
  g_cpu.cpu_cycles += 2;
  u8 p = cpu_state_pack_p(&g_cpu);
  if (g_cpu.e) p &= (u8)~0x10;  // B clear: a hardware interrupt, not BRK
  const bool emulation = g_cpu.e != 0;
  const u8 frame[4] = {(u8)(resume_pc >> 16), (u8)(resume_pc >> 8), (u8)resume_pc, p};
  const u8* bytes = emulation ? frame + 1 : frame;
  const u32 n = emulation ? 3 : 4;
  // A frame in work RAM is stored at once: each byte's access time there is the same
  // (8) and nothing a byte's store does looks at the clock.
  if (cpu_stack_write_plain(&g_cpu, g_cpu.S, emulation, bytes, n)) {
    g_cpu.master_clock += n * cpu_region_speed(g_cpu.S);
    g_cpu.cpu_cycles += n;
    g_cpu.S = emulation ? (u16)(0x0100 | ((g_cpu.S - n) & 0xFF)) : (u16)(g_cpu.S - n);
  } else {
    for (u32 k = 0; k < n; k++) {
      charge_entry_access(g_cpu.S);
      push8(bytes[k]);
    }
  }
  g_cpu.i = 1;
  g_cpu.d = 0;
  g_cpu.PB = 0;
  g_cpu.P = cpu_state_pack_p(&g_cpu);
  u16 vector = rtl_interrupt_vector_address(kind);
  charge_entry_access(vector);
  charge_entry_access((u16)(vector + 1));
  return read_vector(vector);
}

// Byte of the interrupt frame `below` bytes under the entry stack level. The driver's
// own look, read as work RAM stands: a read filter answers the guest's reads only.
static u8 frame_byte(u16 s_entry, u16 below, bool emulation) {
  u16 at = emulation ? (u16)(0x0100 | ((s_entry - below) & 0xFF)) : (u16)(s_entry - below);
  return cpu_read8_unfiltered(&g_cpu, 0, at);
}

// The frame's PC bytes are looked at from the entry level down (the bank byte first in
// native mode), in work RAM in one call where they all lie there.
u32 rtl_interrupt_return_pc(u16 s_before, u32 fallback) {
  if (g_cpu.S != s_before) return fallback;
  const bool emulation = g_cpu.e != 0;
  const u32 n = emulation ? 2 : 3;
  u8 b[3];
  if (!cpu_stack_read_plain(&g_cpu, s_before, emulation, b, n))
    for (u32 k = 0; k < n; k++) b[k] = frame_byte(s_before, (u16)k, emulation);
  return emulation ? (u32)b[0] << 8 | b[1] : (u32)b[0] << 16 | (u32)b[1] << 8 | b[2];
}

u32 rtl_run_interrupt(BeamInterrupt kind, u32 resume_pc, u64 deadline) {
  u16 s_before = g_cpu.S;
  bool emulation = g_cpu.e != 0;
  u32 handler = rtl_enter_interrupt(kind, resume_pc);
  interp_bridge_set_master_deadline(deadline);
  interp_bridge_run_interrupt(&g_cpu, handler);
  interp_bridge_set_master_deadline(0);
  u32 engine_pc = interp_bridge_lle_resume_pc();
  u32 fallback = engine_pc ? engine_pc : resume_pc;
  // The handler may have switched modes; the frame was pushed in the mode it was entered in.
  if ((g_cpu.e != 0) != emulation) return fallback;
  return rtl_interrupt_return_pc(s_before, fallback);
}

static void run_interrupt(BeamInterrupt kind, u64 deadline) { s_resume_pc = rtl_run_interrupt(kind, s_resume_pc, deadline); }

// ---- the frame ----

[[gnu::always_inline]] static inline bool interrupt_pending(const Snes* snes) {
  if (snes->irqFlag) return true;
  const Cart* cart = snes->cart;
  if (!cart) return false;
  if (cart->superfx && cart->superfx->irq) return true;
  if (cart->cx4 && cx4_irq_pending(cart->cx4)) return true;
  return cart->sa1 && sa1_cpu_irq_pending(cart->sa1);
}

static int hdma_active_mask(const Dma* dma) {
  int mask = 0;
  for (int k = 0; k < 8; k++)
    if (dma->channels[k].hdmaActive) mask |= 1 << k;
  return mask;
}

[[gnu::always_inline]] static inline void sync_console(Snes* snes) {
  snes_sync_master_clock(snes, g_cpu.master_clock);
  if (cart_has_coprocessor(snes->cart)) cart_sync_coprocessors(snes->cart, g_cpu.master_clock);
}

void snes_beam_frame_driver_run_frame() {
  Snes* snes = g_snes;
  if (!snes) return;
  rtl_frame_rejoin_clocks();
  bool started = s_resume_pc != 0;
  u32 until = snes_master_clocks_until_line(snes, kSnesVblankLine);
  u64 deadline = snes->masterClock + (until ? until : kSnesMasterPerFrame);
  if (started) {
    ppu_checkOverscan(snes->ppu);
    ppu_handleVblank(snes->ppu);
  } else {
    s_resume_pc = read_vector(0xFFFC);
  }
  snes_set_hdma_beam_enabled(snes, false);
  snes_set_raster_irq_beam_enabled(true);
  ppu_rasterBegin(snes->ppu);
  s_hdma_start_mask = snes->dma ? hdma_active_mask(snes->dma) : -1;
  s_run_field_boundaries = ppu_rasterFieldBoundaries();

  if (started && snes->nmiEnabled) {
    snes->nmiFlag = 1;
    s_wai_halted = 0;
    run_interrupt(kBeamNmi, deadline);
    snes->nmiFlag = 0;
  }

  u32 pass = 0;
  for (; pass < kBeamDriverMaxPasses && g_cpu.master_clock < deadline; pass++) {
    bool pending = interrupt_pending(snes);
    if (s_wai_halted && pending) s_wai_halted = 0;
    if (!s_wai_halted && (g_cpu.i || !pending)) {
      interp_bridge_set_master_deadline(deadline);
      interp_bridge_run_until_quiescent(&g_cpu, s_resume_pc);
      interp_bridge_set_master_deadline(0);
      u32 pc = interp_bridge_lle_resume_pc();
      if (pc) s_resume_pc = pc;
      if (interp_bridge_lle_took_wai()) s_wai_halted = 1;
      // (Where the run left the console at its clock, with no coprocessor, the sync
      // would change nothing.)
      if (g_cpu.master_clock != snes->masterClock || cart_has_coprocessor(snes->cart)) sync_console(snes);
      pending = interrupt_pending(snes);
    }
    if (g_cpu.master_clock >= deadline) break;
    if (!g_cpu.i && pending) {
      s_wai_halted = 0;
      run_interrupt(kBeamIrq, deadline);
      continue;
    }
    if (g_cpu.master_clock <= snes->masterClock) {
      u32 m = snes_master_clocks_until_irq(snes);
      u64 step = m ? (u64)m + 1 : kSnesDotsPerLine;
      if (step > kSnesDotsPerLine) step = kSnesDotsPerLine;
      if (g_cpu.master_clock + step > deadline) step = deadline - g_cpu.master_clock;
      g_cpu.master_clock += step;
      snes_refresh_exempt();
    }
    sync_console(snes);
  }
  if (pass >= kBeamDriverMaxPasses && g_cpu.master_clock < deadline) {
    g_cpu.master_clock = deadline;
    snes_refresh_exempt();
    sync_console(snes);
  }
  for (u32 n = 0; n < kBeamDriverMaxAdvances && snes->masterClock < deadline; n++) {
    u64 left = deadline - snes->masterClock;
    if (snes_advance_master_cycles(snes, left > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)left) == 0) break;
  }
  if (cart_has_coprocessor(snes->cart)) cart_sync_coprocessors(snes->cart, g_cpu.master_clock);
}

// Line k is drawn with the HDMA state after the transfers of lines 0 to k-1, as on
// the beam: each line's recorded CPU writes first, then that line's HDMA, then the
// next line is drawn. (A preview of line 0 followed by a transfer after every drawn
// line would hold each table entry one line too long and write line 0 twice.)
void snes_beam_frame_driver_draw_ppu_frame_observed(BeamLineObserver observer, void* user) {
  Snes* snes = g_snes;
  if (!snes) return;
  Ppu* ppu = snes->ppu;
  Dma* dma = snes->dma;
  snes_set_hdma_beam_enabled(snes, false);
  ppu_rasterRenderBegin(ppu);
  // The tables start at line 0 from the channels on as the frame began and what
  // vertical blank wrote to HDMAEN, not from how the run left the unit: a channel
  // the NMI enables and a later IRQ disables still transfers from line 0.
  // A run that crossed more than one field boundary (one instruction, such as a long
  // DMA, ran through whole frames) draws a field that began inside it: its tables
  // start from the enables the guest had written by then, not from the run's start.
  int start_mask = s_hdma_start_mask;
  u8 field_hdmaen;
  if (start_mask >= 0 && ppu_rasterFieldBoundaries() - s_run_field_boundaries > 1 &&
      ppu_rasterRenderFieldHdmaen(&field_hdmaen))
    start_mask = field_hdmaen;
  if (start_mask >= 0) dma_startDma(dma, (u8)start_mask, true);
  ppu_rasterApplyLine(ppu, -1);
  u8 vblank_hdmaen;
  if (ppu_rasterTakeHdmaen(&vblank_hdmaen)) dma_startDma(dma, vblank_hdmaen, true);
  dma_initHdma(dma);
  // Line 0 opens the picture: it clears the previous frame's sprite overflow flags,
  // toggles the interlace field and refreshes the mosaic table. Without it STAT77
  // would keep an overflow forever and STAT78's field bit would never change.
  ppu_runLine(ppu, 0);
  for (int line = 1; line <= 224; line++) {
    ppu_rasterApplyLine(ppu, line - 1);
    u8 hdmaen;
    if (ppu_rasterTakeHdmaen(&hdmaen)) dma_startDma(dma, hdmaen, true);
    dma_doHdma(dma);
    ppu_runLine(ppu, line);
    if (observer) observer(ppu, line, user);
  }
  ppu_rasterRenderEnd(ppu);
}

void snes_beam_frame_driver_draw_ppu_frame() { snes_beam_frame_driver_draw_ppu_frame_observed(nullptr, nullptr); }
