// The console core: the Snes record, its master clock and beam, the CPU I/O
// registers, the B-bus and the memory map seen by DMA, and the console walk.
// The chips own their own state; this file only routes to them and keeps time.
#include "snes/snes.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "snes/apu_lock.h"
#include "base/state_stream.h"
#include "snes/apu.h"
#include "snes/apu_trace.h"
#include "snes/cart.h"
#include "snes/coprocessors/sdd1.h"
#include "snes/cpu.h"
#include "snes/dma.h"
#include "snes/dma_trace.h"
#include "snes/joypad.h"
#include "snes/ppu.h"

// The console initialised last. snes_init sets it together with g_snes_cpu, g_dma and g_ppu, and
// snes_free clears the four only when it frees this same record, so freeing an older console
// leaves the newer one reachable.
Snes* g_snes = nullptr;
u32 snes_frame_counter = 0;
// Last byte written to $420C through snes_writeReg.
u8 g_ostrelvane_last_hdmaen = 0;
PpuDmaTraceHooks g_ppudma_trace_hooks = {};

// Layout number that snes_saveload follows for both saving and loading. Setting version 0 through
// snes_saveload_set_version goes back to kSnesSaveloadVersion.
static u32 s_saveload_version = kSnesSaveloadVersion;
// Inverted sense: 0 means raster IRQs at the beam are on, so they are on from program start.
u8 g_snes_raster_irq_beam_off = 0;
// When set, snes_general_dma hands the cost of a transfer to this hook and does not move the beam
// or the clock itself.
static SnesMasterClockChargeHook s_master_clock_charge_hook = nullptr;
static SnesWramWriteLogHook s_wram_write_log_hook = nullptr;
// While nonzero, snes_sync_master_clock_far returns at once, so neither the clock nor the beam
// follows a sync. Direct calls to snes_advance_beam still move the beam.
u32 g_snes_beam_hold = 0;
// Bumped by beam moves, resets, state walks and the writes that change IRQ or HDMA conditions. A
// limit from snes_sync_short_limit rests on those values, so it holds only while this number is
// unchanged.
u32 g_snes_beam_serial = 0;
static u64 s_catchup_calls = 0;
static u64 s_catchup_cycles_total = 0;

static SnesApuSyncHook s_apu_sync_hook = nullptr;
static SnesApuPortReadObserver s_apu_port_read_observer = nullptr;
static SnesApuPortWriteHook s_apu_port_write_hook = nullptr;
static SnesWramByteObserver s_wram_byte_observer = nullptr;
// While the pointed-to value is nonzero, reading $4212 does not nudge the beam. A null pointer
// counts as zero.
static const i32* s_interp_time_flag = nullptr;
// Sees each B-bus access before the chips do. Returning true claims the access, and the normal
// routing is then skipped.
static SnesBBusTap s_bbus_tap = nullptr;

// ---- diagnostics switch ----

static bool snes_reg_trace_on() {
  // -1 means the environment has not been read yet. It is read once, so later changes to the
  // variable have no effect. Unset, empty or starting with '0' is off; "1" or "yes" is on.
  static int cached = -1;
  if (cached < 0) {
    const char* v = std::getenv("OSTRELVANE_REG_TRACE");
    cached = (v && v[0] && v[0] != '0') ? 1 : 0;
  }
  return cached == 1;
}

// ---- life cycle ----

Snes* snes_init(u8* wram) {
  // Zeroed memory leaves hdmaBeamOff at 0, which means HDMA is on. Start values that are not zero,
  // such as hTime 0x1FF, come from snes_reset, which is not called here.
  Snes* snes = (Snes*)std::calloc(1, sizeof(Snes));
  if (!snes) return nullptr;
  // Borrowed, not owned: snes_free does not release it. A buffer passed here must hold
  // kSnesWramSize bytes and outlive the console; null is accepted, and reads then give 0.
  snes->wram = wram;
  snes->cpu = cpu_init();
  snes->apu = apu_init();
  snes->dma = dma_init(snes);
  snes->ppu = ppu_init();
  snes->cart = cart_init(snes);
  snes->input1 = snes->input2 = 0;
  g_snes = snes;
  g_snes_cpu = snes->cpu;
  g_dma = snes->dma;
  g_ppu = snes->ppu;
  return snes;
}

void snes_free(Snes* snes) {
  if (!snes) return;
  cpu_free(snes->cpu);
  apu_free(snes->apu);
  dma_free(snes->dma);
  ppu_free(snes->ppu);
  cart_free(snes->cart);
  if (g_snes == snes) {
    g_snes = nullptr;
    g_snes_cpu = nullptr;
    g_dma = nullptr;
    g_ppu = nullptr;
  }
  std::free(snes);
}

void snes_reset(Snes* snes, bool clearWram) {
  if (snes->cart) cart_reset(snes->cart);
  if (snes->cpu) cpu_reset(snes->cpu);
  if (snes->apu) apu_reset(snes->apu);
  if (snes->dma) dma_reset(snes->dma);
  if (snes->ppu) ppu_reset(snes->ppu);
  ppu_rasterReset();
  if (clearWram && snes->wram) std::memset(snes->wram, 0, kSnesWramSize);
  snes->wramAddress = 0;
  g_snes_beam_serial++;
  // The beam returns to the top left, but masterClock is not set here, so the clock does not start
  // over with the beam.
  snes->dot = snes->line = 0;
  snes->apuCyclesOwed = 0;
  snes->hIrqEnabled = snes->vIrqEnabled = snes->nmiEnabled = 0;
  // No beam position matches 0x1FF (511): H positions above 340 and lines past the frame are
  // rejected by the IRQ searches. Enabling an IRQ before its position is written therefore finds
  // no target.
  snes->hTime = snes->vTime = 0x1FF;
  snes->nmiFlag = snes->irqFlag = 0;
  snes->inVblank = 0;
  snes->vblankStatus = 0;
  snes->autoJoyRead = 0;
  snes->autoJoyBusy = 0;
  snes->strobe = 0;
  snes->serialCount1 = snes->serialCount2 = 0;
  snes->latched1 = snes->latched2 = 0;
  joypad_reset_state();
  snes->wrioLatch = 0;
  // The four arithmetic values agree with each other: 0xFF * 0xFF = 0xFE01, and 0xFFFF / 0xFF =
  // 0x0101.
  snes->multiplicand = 0xFF;
  snes->mulDivResult = 0xFE01;
  snes->dividend = 0xFFFF;
  snes->quotient = 0x0101;
}

// ---- hooks and switches ----

void snes_set_hdma_beam_enabled(Snes* snes, bool enabled) {
  // Stored inverted, so a zeroed record has HDMA at the beam switched on.
  if (snes) snes->hdmaBeamOff = enabled ? 0 : 1;
  g_snes_beam_serial++;
}
void snes_set_raster_irq_beam_enabled(bool enabled) {
  g_snes_raster_irq_beam_off = enabled ? 0 : 1;
  g_snes_beam_serial++;
}
void snes_set_master_clock_charge_hook(SnesMasterClockChargeHook hook) { s_master_clock_charge_hook = hook; }
void snes_set_wram_write_log_hook(SnesWramWriteLogHook hook) { s_wram_write_log_hook = hook; }
void snes_beam_hold(int hold) {
  g_snes_beam_hold = (u32)hold;
  g_snes_beam_serial++;
}
void snes_set_apu_sync_hook(SnesApuSyncHook hook) { s_apu_sync_hook = hook; }
void snes_set_apu_port_read_observer(SnesApuPortReadObserver hook) { s_apu_port_read_observer = hook; }
void snes_set_apu_port_write_hook(SnesApuPortWriteHook hook) { s_apu_port_write_hook = hook; }
void snes_set_wram_byte_observer(SnesWramByteObserver hook) { s_wram_byte_observer = hook; }
void snes_set_interp_time_flag(const i32* flag) { s_interp_time_flag = flag; }
void snes_set_bbus_tap(SnesBBusTap tap) { s_bbus_tap = tap; }
bool snes_bbus_tapped() { return s_bbus_tap != nullptr; }

// ---- clock and beam ----

// The beam stops just past the raster IRQ position `target` of its line, which it has
// reached from its dot: the IRQ is raised and the clocks moved are returned.
static inline u32 take_raster_irq(Snes* snes, u32 target) {
  // The caller must have checked that dot is not past target, or the subtraction below would wrap.
  snes->irqFlag = 1;
  snes->irqCount++;
  snes->irqReachedThisFrame = 1;
  // The extra clock puts the beam past the position. From dot 100 with target 400, 301 clocks are
  // moved and dot becomes 401, so the next walk finds the position behind it and does not raise
  // the same IRQ again.
  const u32 part = target - snes->dot + 1;
  snes->autoJoyBusy = snes->autoJoyBusy > part ? (u16)(snes->autoJoyBusy - part) : 0;
  snes->dot = (u16)(target + 1);
  snes->vblankStatus = snes->line >= kSnesVblankLine;
  return part;
}

// Moves the beam in steps that end at the nearest of the line's end, the HDMA dot and the
// requested clocks. The result is smaller than `clocks` only when a raster IRQ stopped the beam,
// so callers must use it. masterClock is left to the caller. With `events` false, HDMA, the table
// reload and raster IRQs are skipped, but vertical blank and the auto-joypad read still happen.
u32 snes_advance_beam(Snes* snes, u32 clocks, bool events) {
  g_snes_beam_serial++;
  u32 moved = 0;
  u32 remaining = clocks;
  while (remaining) {
    u32 step = kSnesDotsPerLine - snes->dot;
    if (step > remaining) step = remaining;
    // Decided before the step, because dot has changed by the time the transfer is due. The strict
    // comparison keeps a walk that starts exactly on the HDMA dot from running the same line's
    // HDMA twice.
    bool hdmaLine = events && !snes->hdmaBeamOff && snes->line < kSnesVblankLine && snes->dot < kSnesHdmaDot;
    if (hdmaLine && snes->dot + step > kSnesHdmaDot) step = kSnesHdmaDot - snes->dot;

    // The read starts as the beam leaves dot 0, not as it arrives, so a $4200 write made while the
    // beam rests there still counts. Each step moves at least one clock, so it runs once per pass.
    if (snes->line == kSnesVblankLine && snes->dot == 0 && snes->autoJoyRead) {
      snes->autoJoyBusy = kSnesAutoJoyCycles;
      joypad_auto_read(snes);
    }

    if (events) {
      // A value of kSnesDotsPerLine or more means this line has no raster IRQ position.
      const u32 target = snes_raster_irq_dot(snes, snes->line);
      if (target < kSnesDotsPerLine) {
        if (snes->dot > target) {
          u32 key = (u32)snes->line << 16 | target;
          if (!snes->irqReachedThisFrame && key != snes->irqLateKey) {
            snes->irqLateKey = key;
            snes->irqLateCount++;
            snes->irqLateLine = snes->line;
            snes->irqLateBy = (u16)(snes->dot - target);
          }
        } else if (target < snes->dot + step) {
          // Stop just past the IRQ position so the engine can take it; the rest
          // of the request is not moved.
          return moved + take_raster_irq(snes, target);
        }
      }
    }

    snes->autoJoyBusy = snes->autoJoyBusy > step ? (u16)(snes->autoJoyBusy - step) : 0;
    snes->dot = (u16)(snes->dot + step);
    moved += step;
    remaining -= step;

    // The transfer runs after dot and the joypad countdown are updated, so it sees the beam
    // standing on the HDMA dot.
    if (hdmaLine && snes->dot == kSnesHdmaDot) {
      if (snes->dma) dma_doHdma(snes->dma);
    } else if (snes->dot >= kSnesDotsPerLine) {
      snes->dot = 0;
      // inVblank follows this crossing, not the line number, and drives bit 7 of $4210.
      if (snes->line == kSnesVblankLine - 1) {
        snes->line = kSnesVblankLine;
        snes->inVblank = 1;
        ppu_rasterFieldBoundary();
      } else if (snes->line >= kSnesLinesPerFrame - 1) {
        snes->inVblank = 0;
        if (events) {
          // The table reload runs while line still holds the last line of the frame and dot is
          // already 0.
          if (!snes->hdmaBeamOff && snes->dma) dma_initHdma(snes->dma);
          // Must come before irqReachedThisFrame is cleared below: it counts frames that end with
          // an IRQ enabled but none taken.
          if ((snes->hIrqEnabled || snes->vIrqEnabled) && !snes->irqReachedThisFrame) {
            snes->irqMissedFrames++;
            snes->irqMissedVTime = snes->vTime;
          }
        }
        snes->irqReachedThisFrame = 0;
        snes->line = 0;
      } else {
        snes->line++;
      }
    }
  }
  // Refreshed only once the walk ends, so HDMA run from inside the loop still sees the value from
  // before this call.
  snes->vblankStatus = snes->line >= kSnesVblankLine;
  return moved;
}

u32 snes_advance_master_cycles(Snes* snes, u32 clocks) {
  u32 moved = snes_advance_beam(snes, clocks, true);
  snes->masterClock += moved;
  return moved;
}

// The walk of snes_sync_master_clock past beam events, out of line so the common
// short move below needs no saved registers (`left` clocks up to `target`). A move
// into the next line is asked for first.
[[gnu::noinline]] static void sync_walk(Snes* snes, u64 target, u64 left) {
  // A move into the next line (the frame driver steps a line at a time; an instruction
  // crosses a line's end): the walk would end this line and move on in the next one.
  // Left out are the lines where the end starts vertical blank or the frame, an
  // auto-joypad start, an HDMA dot passed or reached in either line and a raster IRQ
  // position reached, or passed with its bookkeeping to do, in either part.
  const u32 dot = snes->dot;
  const u32 line = snes->line;
  const bool visible = line < kSnesVblankLine;
  const u32 room = kSnesDotsPerLine - dot;
  // `left - room` is the dot reached on the next line: with 10 clocks to the line's end and 25 to
  // move, the beam lands on dot 15. Each condition rules out something snes_advance_beam would
  // have to do on the way, so a new beam event there needs a matching test here.
  if (dot < kSnesDotsPerLine && left >= room && left - room < kSnesDotsPerLine &&
      (visible ? line + 1 < kSnesVblankLine : line + 1 < kSnesLinesPerFrame) &&
      (snes->hdmaBeamOff || !visible || (dot >= kSnesHdmaDot && left - room < kSnesHdmaDot)) &&
      !(dot == 0 && line == kSnesVblankLine && snes->autoJoyRead) && snes_irq_quiet_at(snes, line, dot, room) &&
      snes_irq_quiet_at(snes, line + 1, 0, left - room)) {
    const u16 busy = snes->autoJoyBusy;
    snes->autoJoyBusy = busy > left ? (u16)(busy - left) : 0;
    snes->dot = (u16)(left - room);
    snes->line = (u16)(line + 1);
    // The line before vertical blank and the last line of the frame are excluded above, so the new
    // line is on the same side of the boundary as the old one.
    snes->vblankStatus = !visible;
    snes->masterClock = target;
    return;
  }
  // A move that reaches this line's raster IRQ position (the frame driver steps to
  // it) with no auto-joypad start at the dot and no HDMA dot before the position: the
  // walk would stop just past it at once.
  const u32 at = snes_raster_irq_dot(snes, line);
  // The move must go past the position, not just reach it. With the position 300 clocks ahead,
  // left = 300 stops on it without an IRQ and left = 301 raises it, the same rule as in
  // snes_advance_beam.
  if (at < kSnesDotsPerLine && at >= dot && at - dot < left &&
      !(dot == 0 && line == kSnesVblankLine && snes->autoJoyRead) &&
      (snes->hdmaBeamOff || !visible || dot >= kSnesHdmaDot || at < kSnesHdmaDot)) {
    // The clock gains only the clocks really moved, so it may end short of the sync target.
    snes->masterClock += take_raster_irq(snes, at);
    return;
  }
  // snes_advance_beam takes 32-bit clocks, so a longer distance is cut into chunks.
  while (left) {
    u32 chunk = left > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)left;
    u32 got = snes_advance_beam(snes, chunk, true);
    snes->masterClock += got;
    left -= got;
    if (got < chunk) break;  // stopped at an IRQ position
  }
}

void snes_sync_master_clock_far(Snes* snes, u64 target) {
  // (A sync to the clock as it stands changes nothing a short move rests on.)
  if (g_snes_beam_hold || target == snes->masterClock) return;
  g_snes_beam_serial++;
  // Equality was dealt with above, so this target is in the past. The clock is set back while the
  // beam stays where it is.
  if (target <= snes->masterClock) {
    snes->masterClock = target;
    return;
  }
  sync_walk(snes, target, target - snes->masterClock);
}

// Gives the latest clock value that can be reached by adding to dot alone, with no line end, HDMA,
// raster IRQ or auto-joypad start on the way. Returning the current clock means no such move is
// possible and the full walk is needed.
u64 snes_sync_short_limit(const Snes* snes) {
  const u64 now = snes->masterClock;
  const u32 dot = snes->dot;
  if (g_snes_beam_hold || dot >= kSnesDotsPerLine) return now;
  if (dot == 0 && snes->line == kSnesVblankLine && snes->autoJoyRead) return now;
  u32 room = kSnesDotsPerLine - 1 - dot;
  // One less than the distance, because landing on the HDMA dot already runs the transfer.
  if (!snes->hdmaBeamOff && snes->line < kSnesVblankLine && dot < kSnesHdmaDot && kSnesHdmaDot - 1 - dot < room)
    room = kSnesHdmaDot - 1 - dot;
  const u32 target = snes_raster_irq_dot(snes, snes->line);
  if (target < kSnesDotsPerLine) {
    if (dot > target) {
      // A position that has been passed is quiet only if its IRQ was taken this frame or its miss
      // is already counted; otherwise the walk still has bookkeeping to do.
      if (!(snes->irqReachedThisFrame || ((u32)snes->line << 16 | target) == snes->irqLateKey)) return now;
    } else if (target - dot < room) {
      // Landing exactly on the IRQ position is allowed, since the IRQ is raised by moving past it:
      // from dot 100 with target 400 the room is 300, not 299.
      room = target - dot;
    }
  }
  return now + room;
}

void snes_sync_master_clock(Snes* snes, u64 target) {
  if (snes) snes_sync_master_clock_inline(snes, target);
}

// A coarser limit than snes_sync_short_limit: an enabled H or V IRQ allows no quiet move at all,
// wherever its position is. Under a hold the limit is the largest value, because syncs then change
// nothing.
u64 snes_sync_quiet_limit(const Snes* snes) {
  if (g_snes_beam_hold) return ~0ull;
  if (snes->line == kSnesVblankLine && snes->dot == 0 && snes->autoJoyRead) return snes->masterClock;
  if (!g_snes_raster_irq_beam_off && (snes->hIrqEnabled || snes->vIrqEnabled)) return snes->masterClock;
  if (snes->dot >= kSnesDotsPerLine) return snes->masterClock;
  u32 room = kSnesDotsPerLine - snes->dot - 1;
  if (!snes->hdmaBeamOff && snes->line < kSnesVblankLine && snes->dot < kSnesHdmaDot) {
    u32 to_hdma = kSnesHdmaDot - snes->dot - 1;
    if (to_hdma < room) room = to_hdma;
  }
  return snes->masterClock + room;
}

u32 snes_master_clocks_until_line(Snes* snes, u32 line) {
  if (!snes || line >= kSnesLinesPerFrame) return 0;
  if (snes->line == line && snes->dot == 0) return 0;
  u32 ahead = line > snes->line ? line - snes->line : line + kSnesLinesPerFrame - snes->line;
  return ahead * kSnesDotsPerLine - snes->dot;
}

// A result of 0 covers an IRQ already pending, none enabled and a position that cannot occur;
// callers cannot tell these apart. snes_next_irq_master does report whether a position exists.
u32 snes_master_clocks_until_irq(Snes* snes) {
  if (!snes || snes->irqFlag) return 0;
  i64 target;
  if (snes->hIrqEnabled) {
    if (snes->hTime > 340) return 0;
    // H positions are counted in units of four clocks, so hTime 50 is dot 200. A target equal to
    // the current dot counts as passed here and waits for the next line.
    target = (i64)snes->hTime * 4;
    if (!snes->vIrqEnabled)
      return (u32)(target > snes->dot ? target - snes->dot : target - snes->dot + kSnesDotsPerLine);
  } else if (snes->vIrqEnabled) {
    // With only the V IRQ enabled, the position is the start of line vTime.
    target = 0;
  } else {
    return 0;
  }
  if (snes->vTime > kSnesLinesPerFrame - 1) return 0;
  i64 lines;
  if (snes->vTime > snes->line)
    lines = snes->vTime - snes->line;
  else if (snes->vTime < snes->line)
    lines = (i64)snes->vTime - snes->line + kSnesLinesPerFrame;
  else
    lines = target > snes->dot ? 0 : kSnesLinesPerFrame;
  i64 r = lines * kSnesDotsPerLine + target - snes->dot;
  if (r < 0) return 0;
  return r > 0xFFFFFFFFll ? 0xFFFFFFFFu : (u32)r;
}

// Works from the caller's `now` instead of masterClock and writes *out only when it returns true.
// Unlike snes_master_clocks_until_irq, a target equal to the current dot is due at once, and a
// pending irqFlag is not considered.
bool snes_next_irq_master(Snes* snes, u64 now, u64* out) {
  if (!snes || !out) return false;
  if (!snes->hIrqEnabled && !snes->vIrqEnabled) return false;
  if (snes->hIrqEnabled && snes->hTime > 340) return false;
  u64 target = snes->hIrqEnabled ? (u64)snes->hTime * 4 : 0;
  if (!snes->vIrqEnabled) {
    *out = target >= snes->dot ? now + target - snes->dot : now + kSnesDotsPerLine - snes->dot + target;
    return true;
  }
  if (snes->vTime >= kSnesLinesPerFrame) return false;
  if (snes->line == snes->vTime && target >= snes->dot) {
    *out = now + target - snes->dot;
    return true;
  }
  u64 between = 0;
  u32 l = snes->line;
  for (;;) {
    l = (l + 1) % kSnesLinesPerFrame;
    if (l == snes->vTime) break;
    between++;
  }
  *out = now + (kSnesDotsPerLine - snes->dot) + (u64)kSnesDotsPerLine * between + target;
  return true;
}

// ---- WRAM stores ----

static void snes_store_wram(Snes* snes, u32 offset, u8 value, const char* tag) {
  // Wrapping with a mask relies on kSnesWramSize being a power of two.
  offset &= kSnesWramSize - 1;
  if (!snes->wram) return;
  // Saved before the store so the observer receives both bytes. Both callbacks run after the store
  // and are called even when the value did not change.
  u8 old = snes->wram[offset];
  snes->wram[offset] = value;
  if (s_wram_write_log_hook) s_wram_write_log_hook(offset, value, tag);
  if (s_wram_byte_observer) s_wram_byte_observer(offset, old, value);
}

static u8 snes_load_wram(Snes* snes, u32 offset) {
  return snes->wram ? snes->wram[offset & (kSnesWramSize - 1)] : 0;
}

// ---- CPU I/O registers ----

static bool s_in_general_dma = false;

// Works in three phases: find how many bytes each channel can move before HDMA cuts it off, charge
// the time for all of them, then run the transfer with the shortened counts. The beam, and any
// HDMA it triggers, therefore moves on before the first general DMA byte is copied.
static void snes_general_dma(Snes* snes, u8 mask) {
  Dma* dma = snes->dma;
  if (!dma) return;
  // A B-to-A transfer aimed at $420B would start DMA from inside its own byte loop and
  // recurse once per byte until the stack runs out; such a write is dropped.
  if (s_in_general_dma) {
    static bool warned = false;
    if (!warned) {
      warned = true;
      std::fprintf(stderr, "[snes] MDMAEN written by a DMA transfer; ignored\n");
    }
    return;
  }
  if (mask && snes_reg_trace_on()) {
    static int traced = 0;
    if (traced < 30) {
      traced++;
      for (int c = 0; c < 8; c++) {
        if (!(mask & (1 << c))) continue;
        const DmaChannel* ch = &dma->channels[c];
        std::fprintf(stderr, "[DMA_TRIG] ch%d bAdr=$%02X src=%02X:%04X size=$%04X\n", c, ch->bAddress, ch->aBank,
                     ch->aAddress, ch->count);
      }
    }
  }
  // (The channels below are walked by the mask's set bits, lowest first.)
  if (g_ppudma_trace_hooks.recordDma)
    for (u32 m = mask; m; m &= m - 1) {
      const int c = __builtin_ctz(m);
      const DmaChannel* ch = &dma->channels[c];
      // Records the count as programmed, before any HDMA cut, so 0 stands for 65536 bytes here.
      g_ppudma_trace_hooks.recordDma(c, ch->fromB != 0, ch->aBank, ch->aAddress, ch->bAddress, ch->count);
    }
  // HDMA stops the general transfer of every channel it is running on at its next
  // point (a visible line's HDMA dot, or the table reload at line 0): such a
  // channel moves only the bytes that fit before it, even none when it waits
  // behind another channel, and its count keeps the rest.
  u32 moved[8];
  u32 left_over[8];
  u32 cut = 0;  // the channels HDMA stops short (left_over set)
  // 12 clocks for the whole request, then 8 per channel and 8 per byte below. One channel with 100
  // bytes costs 12 + 8 + 800 = 820.
  u64 cost = 12;
  for (u32 m = mask; m; m &= m - 1) {
    const int c = __builtin_ctz(m);
    DmaChannel* ch = &dma->channels[c];
    u32 count = ch->count ? ch->count : 0x10000;
    if (ch->hdmaActive) {
      u64 line = snes->line, dot = snes->dot;
      u64 until = (kSnesLinesPerFrame - line) * kSnesDotsPerLine - dot;  // the reload at line 0
      if (line < kSnesVblankLine && !ch->terminated) {
        if (dot < kSnesHdmaDot)
          until = kSnesHdmaDot - dot;
        else if (line + 1 < kSnesVblankLine)
          until = kSnesDotsPerLine - dot + kSnesHdmaDot;
      }
      // Measured from the current beam position: the cost of the channels before this one plus its
      // own 8 clocks. Lower-numbered channels thus use up the time left to higher ones.
      u64 start = cost + 8;
      // With start 20 and until 100, (100 - 20) / 8 = 10 bytes fit. The first test also keeps the
      // unsigned subtraction from wrapping.
      u32 fits = start >= until ? 0 : (u32)std::min<u64>((until - start) / 8, count);
      if (fits < count) {
        left_over[c] = count - fits;
        cut |= 1u << c;
        count = fits;
      }
    }
    moved[c] = count;
    cost += 8 + 8ull * count;
  }
  // Time is charged before any byte moves; the transfer then runs to completion.
  if (s_master_clock_charge_hook) {
    s_master_clock_charge_hook(snes, cost);
  } else {
    u64 left = cost;
    while (left) {
      u32 chunk = left > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)left;
      snes->masterClock += snes_advance_beam(snes, chunk, true);
      left -= chunk;
    }
  }
  u8 run = mask;
  for (u32 m = cut; m; m &= m - 1) {
    const int c = __builtin_ctz(m);
    // A channel with no bytes to move must leave the mask, because writing 0 as its count would
    // mean 65536 bytes. The others run with a temporary count.
    if (moved[c] == 0) run &= (u8)~(1 << c);
    else dma->channels[c].count = (u16)moved[c];
  }
  // Raised around both calls, so a transferred byte that lands on $420B takes the early return
  // above.
  s_in_general_dma = true;
  dma_startDma(dma, run, false);
  dma_runGeneral(dma);
  s_in_general_dma = false;
  for (u32 m = cut; m; m &= m - 1) {
    const int c = __builtin_ctz(m);
    // Put back after the run, replacing the temporary count. If a 65536-byte channel moved
    // nothing, the cast stores 0, which again means 65536.
    dma->channels[c].count = (u16)left_over[c];
  }
}

// Some reads change state: $4210 and $4211 clear their flags, and $4212 can move the beam.
// Addresses not handled here read as 0.
u8 snes_readReg(Snes* snes, u16 address) {
  switch (address) {
    case 0x4016: return joypad_read_port(snes, 0);
    case 0x4017: return joypad_read_port(snes, 1);
    case 0x4210: {
      // During vertical blank bit 7 reads as set every time, even after the flag is cleared.
      // Outside it, a set nmiFlag is reported once.
      u8 v = snes->inVblank ? 0x82 : (u8)(snes->nmiFlag * 0x80 + 2);
      snes->nmiFlag = 0;
      return v;
    }
    case 0x4211: {
      u8 v = snes->irqFlag ? 0x80 : 0;
      snes->irqFlag = 0;
      return v;
    }
    case 0x4212: {
      // A polling loop must see the beam move, but the poll itself costs no clock.
      if (!(s_interp_time_flag && *s_interp_time_flag)) snes_advance_beam(snes, 64, false);
      u8 v = 0;
      // Line is tested as well, so the bit is right even where vblankStatus has not been refreshed
      // since the line changed.
      if (snes->vblankStatus || snes->line >= kSnesVblankLine) v |= 0x80;
      if (snes->dot >= kSnesHdmaDot) v |= 0x40;
      if (snes->autoJoyBusy) v |= 0x01;
      return v;
    }
    case 0x4213: return joypad_read_iobit();
    case 0x4214: return (u8)snes->quotient;
    case 0x4215: return (u8)(snes->quotient >> 8);
    // Product and remainder share this register pair, so it holds the result of whichever of $4203
    // and $4206 was written last.
    case 0x4216: return (u8)snes->mulDivResult;
    case 0x4217: return (u8)(snes->mulDivResult >> 8);
    default:
      if (address >= 0x4218 && address <= 0x421F) return joypad_auto_read_reg_addr(snes, address);
      return 0;
  }
}

void snes_writeReg(Snes* snes, u16 address, u8 value) {
  switch (address) {
    case 0x4016: joypad_write_strobe(snes, value); break;
    case 0x4200: {
      if (snes_reg_trace_on()) {
        static int traced = 0;
        if (traced < 20) {
          traced++;
          std::fprintf(stderr, "[CPU_W] $4200=$%02X (NMI=%d IRQ_h=%d IRQ_v=%d AJR=%d)\n", value, (value >> 7) & 1,
                       (value >> 4) & 1, (value >> 5) & 1, value & 1);
        }
      }
      // The enable bits decide where the beam must stop, so limits computed earlier no longer
      // hold.
      g_snes_beam_serial++;
      snes->autoJoyRead = value & 1;
      if (!snes->autoJoyRead) snes->autoJoyBusy = 0;
      snes->hIrqEnabled = (value >> 4) & 1;
      snes->vIrqEnabled = (value >> 5) & 1;
      snes->nmiEnabled = (value >> 7) & 1;
      // Turning both IRQ sources off also drops an IRQ that is still pending.
      if (!snes->hIrqEnabled && !snes->vIrqEnabled) snes->irqFlag = 0;
      break;
    }
    case 0x4201:
      // A falling bit 7 latches the beam counters, as a $2137 read does.
      if (!(value & 0x80) && snes->wrioLatch && snes->ppu) ppu_read(snes->ppu, 0x37);
      // Updated after the test above, which needs the previous level to recognise a falling edge.
      snes->wrioLatch = (value >> 7) & 1;
      joypad_write_iobit(snes, value);
      break;
    case 0x4202: snes->multiplicand = value; break;
    // The product is ready at once; writing $4202 alone computes nothing. The largest result,
    // 0xFE01, fits in 16 bits.
    case 0x4203: snes->mulDivResult = (u16)(snes->multiplicand * value); break;
    case 0x4204: snes->dividend = (u16)((snes->dividend & 0xFF00) | value); break;
    case 0x4205: snes->dividend = (u16)((snes->dividend & 0x00FF) | (value << 8)); break;
    case 0x4206:
      // 1000 / 7 leaves 142 in the quotient and 6 in mulDivResult. Dividing by 0 gives 0xFFFF and
      // leaves the dividend as the remainder.
      if (value) {
        snes->quotient = (u16)(snes->dividend / value);
        snes->mulDivResult = (u16)(snes->dividend % value);
      } else {
        snes->quotient = 0xFFFF;
        snes->mulDivResult = snes->dividend;
      }
      break;
    case 0x4207:
      g_snes_beam_serial++;
      // The two halves take effect separately, so the position is mixed between the writes: from
      // 0x1FF, writing 0x64 here gives 0x164 until $4208 sets the top bit.
      snes->hTime = (u16)((snes->hTime & 0x100) | value);
      break;
    case 0x4208:
      g_snes_beam_serial++;
      snes->hTime = (u16)((snes->hTime & 0x0FF) | ((value & 1) << 8));
      break;
    case 0x4209:
      g_snes_beam_serial++;
      snes->vTime = (u16)((snes->vTime & 0x100) | value);
      // Statistics only: counts low-byte writes that put the V position behind the beam on a
      // visible line. The comparison uses whatever high bit is stored at that moment.
      if (snes->vIrqEnabled && snes->line < kSnesVblankLine && snes->vTime < snes->line) {
        snes->vTimeBehindCount++;
        snes->vTimeBehindValue = snes->vTime;
        snes->vTimeBehindLine = snes->line;
      }
      break;
    case 0x420A:
      g_snes_beam_serial++;
      snes->vTime = (u16)((snes->vTime & 0x0FF) | ((value & 1) << 8));
      break;
    case 0x420B: snes_general_dma(snes, value); break;
    case 0x420C:
      g_ostrelvane_last_hdmaen = value;
      ppu_wlog_note_reg(0x420C, value);
      ppu_rasterRecord(0x420C, snes->line, value);
      if (snes->dma) dma_startDma(snes->dma, value, true);
      break;
    default: break;
  }
}

// ---- B-bus ----

static u8 snes_apu_port_read(Snes* snes, u8 bAddress, u32 observedAddress) {
  // The lock covers the sync hook, the port read, the observer and the trace. The hook goes first
  // so that the port is read after it has run. The observer may replace the value, and the trace
  // records what the CPU receives.
  RtlApuLock();
  if (s_apu_sync_hook) s_apu_sync_hook();
  u8 value = snes->apu ? snes->apu->portsOut[bAddress & 3] : 0;
  if (s_apu_port_read_observer) value = s_apu_port_read_observer(observedAddress, value);
  apu_trace_on_cpu_port_read(bAddress & 3, value);
  RtlApuUnlock();
  return value;
}

// Reads a port without the lock, the sync hook, the observer call or the trace. It returns false,
// leaving *out alone, when a tap or an observer other than the expected one could change the value
// of a real read.
bool snes_apu_port_peek(const Snes* snes, u8 port, SnesApuPortReadObserver expected_observer, u8* out) {
  if (!snes || !snes->apu || s_bbus_tap) return false;
  if (s_apu_port_read_observer && s_apu_port_read_observer != expected_observer) return false;
  *out = snes->apu->portsOut[port & 3];
  return true;
}

// observedAddress serves only the APU port observer: snes_read passes the full 24-bit address,
// while snes_readBBus passes $2100 plus the port.
static u8 snes_bbus_read(Snes* snes, u8 b, u32 observedAddress) {
  if (s_bbus_tap) {
    u8 v = 0;
    if (s_bbus_tap(snes, b, false, &v)) return v;
  }
  if (b < 0x40) return snes->ppu ? ppu_read(snes->ppu, b) : 0;
  // The four APU ports repeat through 0x40-0x7F; 0x45, for instance, is port 1.
  if (b < 0x80) return snes_apu_port_read(snes, b, observedAddress);
  if (b == 0x80) {
    // Each access through 0x80 moves the address on by one, and 0x1FFFF wraps to 0. The byte comes
    // from the address before the step.
    u32 offset = snes->wramAddress & (kSnesWramSize - 1);
    snes->wramAddress = (offset + 1) & (kSnesWramSize - 1);
    return snes_load_wram(snes, offset);
  }
  return 0;
}

u8 snes_readBBus(Snes* snes, u8 bAddress) { return snes_bbus_read(snes, bAddress, 0x2100u + bAddress); }

void snes_writeBBus(Snes* snes, u8 b, u8 value) {
  // The tap gets a pointer to the byte, so a change it makes is kept even when it returns false
  // and the write goes on to the chips.
  if (s_bbus_tap && s_bbus_tap(snes, b, true, &value)) return;
  if (b < 0x40) {
    if (snes->ppu) ppu_write(snes->ppu, b, value);
  } else if (b < 0x80) {
    // The hook replaces the direct port write completely, and the lock is not taken around it.
    if (s_apu_port_write_hook) {
      s_apu_port_write_hook((u16)(0x2100 + b), value);
    } else if (snes->apu) {
      RtlApuLock();
      apu_writePortNow(snes->apu, b & 3, value);
      RtlApuUnlock();
    }
  } else if (b == 0x80) {
    // The port address is 17 bits; whatever was stored, only those are used.
    u32 offset = snes->wramAddress & (kSnesWramSize - 1);
    snes_store_wram(snes, offset, value, "wmdata");
    snes->wramAddress = (offset + 1) & (kSnesWramSize - 1);
  } else if (b == 0x81) {
    // Ports 0x81 to 0x83 each replace one part of the 17-bit address: writing 0x34, 0x12 and 0x01
    // gives 0x11234.
    snes->wramAddress = (snes->wramAddress & 0x1FF00) | value;
  } else if (b == 0x82) {
    snes->wramAddress = (snes->wramAddress & 0x100FF) | ((u32)value << 8);
  } else if (b == 0x83) {
    snes->wramAddress = (snes->wramAddress & 0x0FFFF) | ((u32)(value & 1) << 16);
  }
}

// ---- memory map ----

u8 snes_read(Snes* snes, u32 address) {
  u8 bank = (u8)(address >> 16);
  u16 adr = (u16)address;
  // Bit 0 of the bank becomes bit 16 of the offset: $7E:0010 is byte 0x00010 and $7F:0010 is byte
  // 0x10010.
  if (bank == 0x7E || bank == 0x7F) return snes_load_wram(snes, address & 0x1FFFF);
  // Banks with bit 6 clear ($00-$3F and $80-$BF) show the first 8 KB of WRAM and the registers
  // below $8000. Addresses that no test claims fall through to the cartridge.
  if (!(bank & 0x40)) {
    if (adr < 0x2000) return snes_load_wram(snes, adr);
    if (adr >= 0x2100 && adr < 0x2200) return snes_bbus_read(snes, (u8)adr, address & 0xFFFFFF);
    if (adr == 0x4016 || adr == 0x4017 || (adr >= 0x4200 && adr < 0x4220)) return snes_readReg(snes, adr);
    if (adr >= 0x4300 && adr < 0x4380) return snes->dma ? dma_read(snes->dma, adr) : 0;
  }
  return snes->cart ? cart_read(snes->cart, bank, adr) : 0;
}

void snes_write(Snes* snes, u32 address, u8 value) {
  u8 bank = (u8)(address >> 16);
  u16 adr = (u16)address;
  if (bank == 0x7E || bank == 0x7F) {
    snes_store_wram(snes, address & 0x1FFFF, value, "snes_write");
  } else if (!(bank & 0x40)) {
    if (adr < 0x2000) {
      snes_store_wram(snes, adr, value, "snes_write_mirror");
    } else if (adr >= 0x2100 && adr < 0x2200) {
      snes_writeBBus(snes, (u8)adr, value);
    } else if (adr == 0x4016 || (adr >= 0x4200 && adr < 0x4220)) {
      snes_writeReg(snes, adr, value);
    } else if (adr >= 0x4300 && adr < 0x4380) {
      if (snes->dma) dma_write(snes->dma, adr, value);
      // The S-DD1 is given the same DMA channel register writes as the DMA unit, so a change to
      // this range must keep feeding both.
      if (snes->cart && snes->cart->type == kCartSdd1 && snes->cart->sdd1)
        sdd1_dma_channel_write(snes->cart->sdd1, adr, value);
    }
  }
  // The cartridge sees every write last and ignores what it does not map.
  if (snes->cart) cart_write(snes->cart, bank, adr, value);
}

// ---- audio catch-up ----

double snes_catchupApu(Snes* snes) {
  if (!snes) return 0;
  // Debt above 10000 cycles is dropped, not carried over, which bounds the work of a single call.
  if (snes->apuCyclesOwed > 10000) snes->apuCyclesOwed = 10000;
  // Only whole cycles are run and the fraction stays owed: a debt of 3.75 runs 3 and leaves 0.75.
  u64 n = snes->apuCyclesOwed > 0 ? (u64)snes->apuCyclesOwed : 0;
  // The producer mark is set only around the run and put back to 0 afterwards, even when there was
  // nothing to run.
  apu_trace_set_producer(1);
  if (snes->apu && n) apu_runCycles(snes->apu, n);
  apu_trace_set_producer(0);
  snes->apuCyclesOwed -= (double)n;
  // Written as a negated test so that a NaN debt also becomes 0.
  if (!(snes->apuCyclesOwed > 0)) snes->apuCyclesOwed = 0;
  s_catchup_calls++;
  s_catchup_cycles_total += n;
  return snes->apuCyclesOwed;
}

void snes_catchup_stats(u64* calls, u64* cycles) {
  if (calls) *calls = s_catchup_calls;
  if (cycles) *cycles = s_catchup_cycles_total;
}

// ---- savestate walk ----

void snes_saveload_set_version(u32 version) { s_saveload_version = version ? version : kSnesSaveloadVersion; }
u32 snes_saveload_get_version() { return s_saveload_version; }

// These four helpers fix the byte order as low byte first, whatever the host uses.
static u16 rd16(const u8* p) { return (u16)(p[0] | p[1] << 8); }
static u32 rd32(const u8* p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
static void wr16(u8* p, u16 v) {
  p[0] = (u8)v;
  p[1] = (u8)(v >> 8);
}
static void wr32(u8* p, u32 v) {
  for (int i = 0; i < 4; i++) p[i] = (u8)(v >> (8 * i));
}

// Looks for the older picture-unit block ("PPU0", u32 66656) 216 bytes ahead.
static bool snes_peek_legacy_ppu(StateStream* s) {
  // Without a peek function the older layout cannot be recognised, and the stream is read as the
  // newer one.
  if (!s->peek) return false;
  u8 tag[8];
  if (!s->peek(s, kDmaLegacyBlockSize, tag, sizeof tag)) return false;
  return std::memcmp(tag, "PPU0", 4) == 0 && rd32(tag + 4) == kDmaLegacyPpuBlockSize;
}

static bool snes_legacy_dma_load(Snes* snes, StateStream* s) {
  u8 buf[kDmaLegacyBlockSize] = {};
  state_bytes(s, buf, sizeof buf);
  if (s->failed) return false;
  // Channels are decoded into copies, and the live array is replaced only after all eight succeed,
  // so a bad channel leaves the DMA unit as it was.
  DmaChannel chans[8];
  for (int c = 0; c < 8; c++) {
    chans[c] = snes->dma->channels[c];
    if (!dma_channel_decode(&chans[c], buf + c * kDmaChannelSize)) return false;
  }
  std::memcpy(snes->dma->channels, chans, sizeof chans);
  snes->dma->dmaCountdown = rd32(buf + 208);
  snes->dma->dmaBusy = buf[212] ? 1 : 0;
  // The older block has no value for this, so it is cleared to keep a pending request from the
  // running session out of the loaded state.
  snes->dma->hdmaInitPending = 0;
  return true;
}

// The beam, interrupt and arithmetic fields are checked before any is applied.
static bool snes_timing_valid(u16 dot, u16 line, u16 hTime, u16 vTime, double owed) {
  return dot < kSnesDotsPerLine && line < kSnesLinesPerFrame && hTime <= 0x1FF && vTime <= 0x1FF &&
         std::isfinite(owed) && owed >= 0;
}

// Flags are used in arithmetic, so other values would mislead: an nmiFlag of 2 makes 2 * 0x80
// overflow the byte, and $4210 would read bit 7 as clear.
static bool snes_flags_valid(std::initializer_list<u8> flags) {
  for (u8 f : flags)
    if (f > 1) return false;
  return true;
}

// The first 26 bytes (beam, APU debt, IRQ/NMI enables and positions, flags) are laid
// out alike in every layout of the timing block.
static void snes_timing_apply_head(Snes* snes, const u8* b, double owed) {
  snes->dot = rd16(b);
  snes->line = rd16(b + 2);
  snes->apuCyclesOwed = owed;
  snes->hIrqEnabled = b[16];
  snes->vIrqEnabled = b[17];
  snes->nmiEnabled = b[18];
  snes->hTime = rd16(b + 20);
  snes->vTime = rd16(b + 22);
  snes->nmiFlag = b[24];
  snes->irqFlag = b[25];
}

static void snes_timing_saveload(Snes* snes, StateStream* s) {
  // Zero-filled so that the unused gaps between fields are written as 0, not as leftover stack
  // bytes.
  u8 b[96] = {};
  if (state_saving(s)) {
    wr16(b + 0, snes->dot);
    wr16(b + 2, snes->line);
    // The double is copied as its raw 8 bytes, in the host's own layout, unlike the integers
    // around it.
    std::memcpy(b + 8, &snes->apuCyclesOwed, 8);
    b[16] = snes->hIrqEnabled;
    b[17] = snes->vIrqEnabled;
    b[18] = snes->nmiEnabled;
    wr16(b + 20, snes->hTime);
    wr16(b + 22, snes->vTime);
    b[24] = snes->nmiFlag;
    b[25] = snes->irqFlag;
    wr32(b + 28, snes->irqCount);
    wr32(b + 32, snes->irqMissedFrames);
    wr16(b + 36, snes->irqMissedVTime);
    b[38] = snes->irqReachedThisFrame;
    wr32(b + 40, snes->irqLateCount);
    wr32(b + 44, snes->irqLateKey);
    wr16(b + 48, snes->irqLateLine);
    wr16(b + 50, snes->irqLateBy);
    wr32(b + 52, snes->vTimeBehindCount);
    wr16(b + 56, snes->vTimeBehindValue);
    wr16(b + 58, snes->vTimeBehindLine);
    b[80] = snes->vblankStatus;
    b[81] = snes->hdmaBeamOff;
    b[82] = snes->autoJoyRead;
    wr16(b + 84, snes->autoJoyBusy);
    b[86] = snes->wrioLatch;
    b[87] = snes->multiplicand;
    wr16(b + 88, snes->mulDivResult);
    wr16(b + 90, snes->dividend);
    wr16(b + 92, snes->quotient);
    state_bytes(s, b, sizeof b);
    return;
  }
  state_bytes(s, b, sizeof b);
  if (s->failed) return;
  double owed;
  std::memcpy(&owed, b + 8, 8);
  // The joypad countdown may not exceed kSnesAutoJoyCycles, the value a fresh read starts from.
  // Counters and late or missed positions are statistics, so they are taken as they are.
  if (!snes_timing_valid(rd16(b), rd16(b + 2), rd16(b + 20), rd16(b + 22), owed) ||
      !snes_flags_valid({b[16], b[17], b[18], b[24], b[25], b[38], b[80], b[81], b[82], b[86]}) ||
      rd16(b + 84) > kSnesAutoJoyCycles) {
    RtlStateStreamFail(s);
    return;
  }
  snes_timing_apply_head(snes, b, owed);
  snes->irqCount = rd32(b + 28);
  snes->irqMissedFrames = rd32(b + 32);
  snes->irqMissedVTime = rd16(b + 36);
  snes->irqReachedThisFrame = b[38];
  snes->irqLateCount = rd32(b + 40);
  snes->irqLateKey = rd32(b + 44);
  snes->irqLateLine = rd16(b + 48);
  snes->irqLateBy = rd16(b + 50);
  snes->vTimeBehindCount = rd32(b + 52);
  snes->vTimeBehindValue = rd16(b + 56);
  snes->vTimeBehindLine = rd16(b + 58);
  snes->vblankStatus = b[80];
  snes->hdmaBeamOff = b[81];
  snes->autoJoyRead = b[82];
  snes->autoJoyBusy = rd16(b + 84);
  snes->wrioLatch = b[86];
  snes->multiplicand = b[87];
  snes->mulDivResult = rd16(b + 88);
  snes->dividend = rd16(b + 90);
  snes->quotient = rd16(b + 92);
}

// The 40-byte timing block of layouts that came with the 216-byte DMA block (load only).
static void snes_timing_legacy_load(Snes* snes, StateStream* s) {
  u8 b[40] = {};
  state_bytes(s, b, sizeof b);
  if (s->failed) return;
  double owed;
  std::memcpy(&owed, b + 8, 8);
  if (!snes_timing_valid(rd16(b), rd16(b + 2), rd16(b + 20), rd16(b + 22), owed) ||
      !snes_flags_valid({b[16], b[17], b[18], b[24], b[25]}) || rd16(b + 28) > kSnesAutoJoyCycles) {
    RtlStateStreamFail(s);
    return;
  }
  snes_timing_apply_head(snes, b, owed);
  // Everything from the IRQ statistics up to the multiplicand did not exist yet.
  snes->irqCount = snes->irqMissedFrames = 0;
  snes->irqMissedVTime = 0;
  snes->irqReachedThisFrame = 0;
  snes->irqLateCount = snes->irqLateKey = 0;
  snes->irqLateLine = snes->irqLateBy = 0;
  snes->vTimeBehindCount = 0;
  snes->vTimeBehindValue = snes->vTimeBehindLine = 0;
  snes->hdmaBeamOff = 0;
  snes->wrioLatch = 0;
  snes->multiplicand = 0;
  // Any nonzero byte counts as set for these two, which is why they are not in the flag check
  // above.
  snes->vblankStatus = b[26] ? 1 : 0;
  snes->autoJoyRead = b[27] ? 1 : 0;
  snes->autoJoyBusy = rd16(b + 28);
  snes->mulDivResult = rd16(b + 32);
  snes->dividend = rd16(b + 34);
  snes->quotient = rd16(b + 36);
}

// Saving and loading share this walk, so the order of the calls is the stream format: a moved or
// added field shifts everything after it and needs a version test. Fields passed through locals
// are applied only when loading has not failed and their values are in range.
void snes_saveload(Snes* snes, StateStream* s) {
  g_snes_beam_serial++;
  u32 version = s_saveload_version;
  bool loading = state_loading(s);

  cpu_saveload(snes->cpu, s);
  apu_saveload(snes->apu, s);

  bool legacyDma = false;
  // Versions up to 7 can carry either DMA layout, so the contents decide. The peek must come
  // before dma_saveload reads anything, because it looks a fixed distance ahead of the current
  // position.
  if (version <= 7 && loading && snes_peek_legacy_ppu(s)) {
    legacyDma = true;
    if (!snes_legacy_dma_load(snes, s)) RtlStateStreamFail(s);
  } else {
    dma_saveload(snes->dma, s);
  }

  ppu_saveload(snes->ppu, s);
  cart_saveload(snes->cart, s);

  // Versions below 6 have no timing block, so loading one leaves the beam and interrupt fields as
  // they are.
  if (version >= 6) {
    if (legacyDma)
      snes_timing_legacy_load(snes, s);
    else
      snes_timing_saveload(snes, s);
  }

  if (snes->wram) {
    state_bytes(s, snes->wram, kSnesWramSize);
  } else {
    // Without WRAM the same number of bytes still passes through the stream, which keeps the
    // fields after it in place.
    static u8 scratch[kSnesWramSize];
    state_bytes(s, scratch, kSnesWramSize);
  }

  u32 wramAddress = snes->wramAddress;
  state_field(s, &wramAddress);
  if (loading && !s->failed) {
    // The port address is 17 bits; a larger value fails the load and the old address is kept.
    if (wramAddress > 0x1FFFF)
      RtlStateStreamFail(s);
    else
      snes->wramAddress = wramAddress;
  }

  if (version >= 7) {
    u8 strobe = snes->strobe, c1 = snes->serialCount1, c2 = snes->serialCount2;
    u16 l1 = snes->latched1, l2 = snes->latched2;
    state_field(s, &strobe);
    state_field(s, &c1);
    state_field(s, &c2);
    state_field(s, &l1);
    state_field(s, &l2);
    if (loading && !s->failed) {
      // The serial counters may not exceed 16, the number of bits in each latched word.
      if (strobe > 1 || c1 > 16 || c2 > 16) {
        RtlStateStreamFail(s);
      } else {
        snes->strobe = strobe;
        snes->serialCount1 = c1;
        snes->serialCount2 = c2;
        snes->latched1 = l1;
        snes->latched2 = l2;
      }
    }
    if (version >= 8) joypad_saveload(s);
    if (version >= 10) {
      u8 inVblank = snes->inVblank;
      state_field(s, &inVblank);
      if (loading && !s->failed) {
        if (inVblank > 1)
          RtlStateStreamFail(s);
        else
          snes->inVblank = inVblank;
      }
    } else if (loading) {
      // Streams of versions 7 to 9 do not hold this flag; it becomes 1 when the beam next crosses
      // into vertical blank.
      snes->inVblank = 0;
    }
  } else if (loading) {
    // Versions below 7 hold no joypad serial state, so it starts idle instead of keeping values
    // from the running session.
    snes->strobe = 0;
    snes->serialCount1 = snes->serialCount2 = 0;
    snes->latched1 = snes->latched2 = 0;
    snes->inVblank = 0;
  }

  if (snes->cpu) snes->cpu->e = 0;
}

u16 SwapInputBits(u16 word) { return joypad_auto_read_word(word); }
