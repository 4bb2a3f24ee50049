// Snes: the console record that ties the chips together and keeps the console's
// time. Owns the CPU register block, the audio unit, the picture unit, the DMA unit
// and the cartridge; refers to the runtime's 128 KiB work RAM without owning it.
// Keeps the master clock and the beam derived from it, the CPU I/O registers
// ($4016-$4017, $4200-$421F), the B-bus dispatch with the WRAM port, the 24-bit
// memory map that DMA and the slow paths use, and the savestate walk of the
// whole console. Game and host code read the fields directly: the field order is
// part of the interface.
#pragma once
#include "base/types.h"

struct Cpu;
struct Apu;
struct Ppu;
struct Dma;
struct Cart;
struct StateStream;

struct Snes {
  Cpu* cpu;
  Apu* apu;
  Ppu* ppu;
  Dma* dma;
  Cart* cart;
  u16 input1;  // live button words of pads 1 and 2
  u16 input2;
  u8 strobe;  // $4016 bit 0 as last written
  u8 serialCount1;  // serial reads since the last latch, standing at 16
  u8 serialCount2;
  u16 latched1;
  u16 latched2;
  u32 wramAddress;  // WMDATA address, 17 bits
  u8* wram;         // not owned
  u8 inVblank;
  u64 masterClock;
  u16 dot;   // master cycles into the line, 0-1363
  u16 line;  // 0-261
  double apuCyclesOwed;
  u8 hIrqEnabled;
  u8 vIrqEnabled;
  u8 nmiEnabled;
  u16 hTime;
  u16 vTime;
  u8 nmiFlag;  // RDNMI latch
  u8 irqFlag;  // TIMEUP latch, the IRQ line
  u32 irqCount;
  u32 irqMissedFrames;
  u16 irqMissedVTime;
  u8 irqReachedThisFrame;
  u32 irqLateCount;
  u32 irqLateKey;
  u16 irqLateLine;
  u16 irqLateBy;
  u32 vTimeBehindCount;
  u16 vTimeBehindValue;
  u16 vTimeBehindLine;
  u8 vblankStatus;
  u8 hdmaBeamOff;
  u8 autoJoyRead;
  u16 autoJoyBusy;
  u8 wrioLatch;
  u8 multiplicand;
  u16 mulDivResult;
  u16 dividend;
  u16 quotient;
  // Set by the host while a frame must not be drawn: turbo frames, and every
  // speculative run-ahead frame but the last. Not part of the savestate.
  u8 skip_render;
};

// The one console (set by snes_init) and the frame counter the runtime keeps.
extern Snes* g_snes;
// The last value written to $420C (HDMAEN).
extern u8 g_ostrelvane_last_hdmaen;
extern u32 snes_frame_counter;

constexpr u32 kSnesDotsPerLine = 1364;
constexpr u32 kSnesLinesPerFrame = 262;
constexpr u32 kSnesVblankLine = 225;
constexpr u32 kSnesHdmaDot = 1024;
constexpr u32 kSnesMasterPerFrame = kSnesDotsPerLine * kSnesLinesPerFrame;
constexpr u32 kSnesWramSize = 0x20000;
constexpr u32 kSnesAutoJoyCycles = 4224;
constexpr u32 kSnesSaveloadVersion = 10;

// ---- snes.cpp: life cycle ----
Snes* snes_init(u8* wram);
void snes_free(Snes* snes);
void snes_reset(Snes* snes, bool clearWram);

// ---- hooks and switches ----
typedef void (*SnesMasterClockChargeHook)(Snes* snes, u64 masterCycles);
typedef void (*SnesWramWriteLogHook)(u32 wramOffset, u8 value, const char* sourceTag);
void snes_set_hdma_beam_enabled(Snes* snes, bool enabled);
void snes_set_raster_irq_beam_enabled(bool enabled);
void snes_set_master_clock_charge_hook(SnesMasterClockChargeHook hook);
void snes_set_wram_write_log_hook(SnesWramWriteLogHook hook);
void snes_beam_hold(int hold);

// Services of the layers above, installed by them (chips never call up). Null
// leaves the console on its own: APU ports go straight to the audio unit, the
// WRAM observer and the read observers are skipped.
typedef void (*SnesApuSyncHook)();                         // bring the APU up to the CPU (lock held)
typedef u8 (*SnesApuPortReadObserver)(u32 address, u8 value);  // may replace a port byte
typedef void (*SnesApuPortWriteHook)(u16 address, u8 value);   // the runtime's port write path
typedef void (*SnesWramByteObserver)(u32 offset, u8 oldValue, u8 newValue);
void snes_set_apu_sync_hook(SnesApuSyncHook hook);
void snes_set_apu_port_read_observer(SnesApuPortReadObserver hook);
// What a CPU read of APU port `port` returns now, looked at without any effect; false
// when a B-bus tap is installed or a port read observer other than `expected_observer`
// (whose caller knows it leaves the value alone) is.
bool snes_apu_port_peek(const Snes* snes, u8 port, SnesApuPortReadObserver expected_observer, u8* out);
void snes_set_apu_port_write_hook(SnesApuPortWriteHook hook);
void snes_set_wram_byte_observer(SnesWramByteObserver hook);
// Points at the engine's flag that says the interpreter accounts time itself
// (HVBJOY polls then leave the beam alone); null = never.
void snes_set_interp_time_flag(const i32* flag);

// Test tap on the B-bus: sees every B-bus access before the chips do. For a
// read it may supply the byte; returning true consumes the access.
typedef bool (*SnesBBusTap)(Snes* snes, u8 bAddress, bool write, u8* value);
void snes_set_bbus_tap(SnesBBusTap tap);
bool snes_bbus_tapped();

// ---- clock and beam ----
u32 snes_advance_beam(Snes* snes, u32 clocks, bool events);
u32 snes_advance_master_cycles(Snes* snes, u32 clocks);
void snes_sync_master_clock(Snes* snes, u64 target);
// The same move for callers that sync at every instruction: the short move within the
// line, short of every beam event (HDMA dot, auto-joypad start, raster IRQs), where
// the walk would only move the dot and the auto-joypad count, is expanded in place;
// the rest (a held beam, a clock that does not move forward, the walk past events)
// goes to snes_sync_master_clock_far. The Snes must not be null.
extern u32 g_snes_beam_hold;
extern u8 g_snes_raster_irq_beam_off;
void snes_sync_master_clock_far(Snes* snes, u64 target);
// The raster IRQ position (dot) in `line`: kSnesDotsPerLine where the line has none
// (no raster IRQ set, its beam events switched off, or a position past the line).
[[gnu::always_inline]] inline u32 snes_raster_irq_dot(const Snes* snes, u32 line) {
  if (g_snes_raster_irq_beam_off || !(snes->hIrqEnabled || snes->vIrqEnabled)) return kSnesDotsPerLine;
  const u32 target = snes->hIrqEnabled ? (u32)snes->hTime * 4 : 0;
  const bool match = snes->hIrqEnabled ? !snes->vIrqEnabled || line == snes->vTime : line == snes->vTime;
  return match && target < kSnesDotsPerLine ? target : kSnesDotsPerLine;
}
// Whether `left` clocks from `dot` of `line`, all within that line, pass no raster
// IRQ position and change none of the IRQ bookkeeping (the walk's IRQ check there
// would do nothing).
[[gnu::always_inline]] inline bool snes_irq_quiet_at(const Snes* snes, u32 line, u32 dot, u64 left) {
  const u32 target = snes_raster_irq_dot(snes, line);
  if (target >= kSnesDotsPerLine) return true;
  if (dot > target) return snes->irqReachedThisFrame || (line << 16 | target) == snes->irqLateKey;
  return target >= dot + left;
}
// The same from the beam's dot.
[[gnu::always_inline]] inline bool snes_irq_quiet_for(const Snes* snes, u64 left) {
  return snes_irq_quiet_at(snes, snes->line, snes->dot, left);
}
// Counts the changes to what decides a short move (the beam's line and dot outside a short
// move, the clock set outside a sync, the raster IRQ and auto-joypad registers, the beam
// switches, a reset or a loaded state, and every sync that moves the clock other than by a
// short move): while it stands, the limit below stays the limit of every short move from there.
extern u32 g_snes_beam_serial;
// Sets the clock outside a sync (a loaded state or record, a reset, the clock taken over
// from the CPU's): a short-move limit taken before holds no more.
inline void snes_set_master_clock(Snes* snes, u64 clock) {
  snes->masterClock = clock;
  g_snes_beam_serial++;
}
// The last clock a sync from the beam as it stands moves to by the short move alone
// (the clock itself when the next sync may meet an event).
u64 snes_sync_short_limit(const Snes* snes);
// The short move itself, for a target past the clock and within that limit.
[[gnu::always_inline]] inline void snes_sync_short_move(Snes* snes, u64 target) {
  const u64 left = target - snes->masterClock;
  const u16 busy = snes->autoJoyBusy;
  snes->autoJoyBusy = busy > left ? (u16)(busy - left) : 0;
  snes->dot = (u16)(snes->dot + left);
  snes->vblankStatus = snes->line >= kSnesVblankLine;
  snes->masterClock = target;
}
[[gnu::always_inline]] inline void snes_sync_master_clock_inline(Snes* snes, u64 target) {
  if (target > snes->masterClock && !g_snes_beam_hold) {
    const u64 left = target - snes->masterClock;
    const u32 dot = snes->dot;
    const bool visible = snes->line < kSnesVblankLine;
    if (left < kSnesDotsPerLine - dot &&
        (snes->hdmaBeamOff || !visible || dot >= kSnesHdmaDot || dot + left < kSnesHdmaDot) &&
        !(dot == 0 && snes->line == kSnesVblankLine && snes->autoJoyRead) && snes_irq_quiet_for(snes, left)) {
      snes_sync_short_move(snes, target);
      return;
    }
  }
  snes_sync_master_clock_far(snes, target);
}
// A short-move window: the console, the limit and the beam serial of the last full
// sync made through it. Within it only the dot moves, as the full sync would move it;
// anything else syncs in full and takes the window again.
struct SnesSyncWindow {
  const Snes* snes = nullptr;
  u64 limit = 0;
  u32 serial = 0;
};
[[gnu::always_inline]] inline void snes_sync_windowed(Snes* snes, SnesSyncWindow* w, u64 target) {
  if (w->snes == snes && target <= w->limit && w->serial == g_snes_beam_serial && target > snes->masterClock) {
    snes_sync_short_move(snes, target);
  } else {
    snes_sync_master_clock_inline(snes, target);
    *w = SnesSyncWindow{snes, snes_sync_short_limit(snes), g_snes_beam_serial};
  }
}
// The clock up to which snes_sync_master_clock only moves the dot along the line (no
// beam event, HDMA or interrupt position on the way): syncing there in one call or in
// any number of steps leaves the same state. The current clock when the next sync may
// meet an event.
u64 snes_sync_quiet_limit(const Snes* snes);
u32 snes_master_clocks_until_line(Snes* snes, u32 line);
u32 snes_master_clocks_until_irq(Snes* snes);
bool snes_next_irq_master(Snes* snes, u64 now, u64* out);

// ---- registers and buses ----
u8 snes_readReg(Snes* snes, u16 address);
void snes_writeReg(Snes* snes, u16 address, u8 value);
u8 snes_readBBus(Snes* snes, u8 bAddress);
void snes_writeBBus(Snes* snes, u8 bAddress, u8 value);
u8 snes_read(Snes* snes, u32 address);
void snes_write(Snes* snes, u32 address, u8 value);

// ---- audio catch-up ----
double snes_catchupApu(Snes* snes);
void snes_catchup_stats(u64* calls, u64* cycles);

// ---- savestate walk ----
void snes_saveload(Snes* snes, StateStream* stream);
void snes_saveload_set_version(u32 version);
u32 snes_saveload_get_version();

u16 SwapInputBits(u16 word);
