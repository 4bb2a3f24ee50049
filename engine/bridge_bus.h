// The bridge bus: the four adapters through which interpreted instructions and native
// blocks reach the guest (with per-access timing while an instruction is timed, the
// progress epochs, the 64-slot dynamic-read cache and APU synchronisation around port
// accesses), the engine's pending APU time and its flush, and the native-source
// opcode API with which hooked native routines perform a guest instruction themselves.
#pragma once
#include "engine/bridge.h"
#include "engine/hooks.h"
#include "cpu65816/interp816.h"
#include "guest/apu_sync.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "guest/dram_refresh.h"
#include "guest/io_regs.h"
#include "snes/cart.h"
#include "snes/snes.h"
#include "base/types.h"

constexpr u32 kBridgeDynamicCacheSlots = 64;

struct BridgeDynamicValue {
  u32 address;  // 24 bits
  u8 value;
  u8 valid;
};

struct BridgeBusState {
  u32 timing_active;  // 1 while an interpreted instruction is timed (the run loop sets it)
  u32 bus_cycles;     // accesses counted during the timed instruction
  u64 bus_master;     // master cycles of those accesses
  u64 continuous_read_epoch;
  u64 idle_live_epoch;
  u64 dynamic_progress_epoch;
  u64 volatile_read_epoch;
  u64 apu_pending_master;  // APU time owed since the last flush
  BridgeDynamicValue dynamic_values[kBridgeDynamicCacheSlots];
  u64 source_opcodes;     // committed native-source opcodes
  u64 interrupt_opcodes;  // committed interrupt-source opcodes
};

extern BridgeBusState g_bridge_bus;
extern u64 g_interp_bridge_write_epoch;

// What the bridge needs of the APU pacing and the frame entry. The APU pacing of the
// runtime is the default; the frame entry installs its DRAM refresh charge.
struct BridgeRuntimeServices {
  bool (*absolute_periodic_enabled)();
  u64 (*periodic_flush_threshold)();
  bool (*frame_timeline_active)();
  bool (*extended_frame_timing)();
  bool (*port_queue_mapped)();       // the APU port queue has mapped its guest clock
  void (*sync_apu_to_cpu_locked)();  // caller holds the APU lock
  void (*refresh_charge)();          // DRAM refresh for the time elapsed on g_cpu
  u64* last_sync_master;             // master clock of the last APU catch-up
};
// Null restores the defaults; unset members of `services` also fall back to them.
void bridge_set_runtime_services(const BridgeRuntimeServices* services);
// The services in force (inline: a native step and an interpreted one ask for them at
// every step).
extern BridgeRuntimeServices g_bridge_runtime_services;
inline const BridgeRuntimeServices* bridge_runtime_services() { return &g_bridge_runtime_services; }
// The installed DRAM refresh charge for g_cpu's elapsed time: the frame's own charge
// expanded in place, any other through its slot.
[[gnu::always_inline]] inline void bridge_charge_refresh(const BridgeRuntimeServices* rt) {
  if (rt->refresh_charge == snes_refresh_charge) snes_refresh_charge_inline();
  else rt->refresh_charge();
}

// --- adapters (Interp816 callback signatures; user = the CpuState)
// The APU ports as the bus sees them: $2140-$217F in a system bank ($00-$3F, $80-$BF).
// A read or write there brings the APU up to the CPU first.
inline bool bridge_apu_port(u8 bank, u16 addr) { return !(bank & 0x40) && addr >= 0x2140 && addr <= 0x217F; }
u8 bridge_bus_read(void* cpu, u32 address24);
// Where each bank's $8000-$FFFF half lies in a plain LoROM or HiROM image, null where
// cart_plain_rom_ptr declines (WRAM banks, other boards, images under 32 KiB): for an
// image of at least 32 KiB the byte of $8000+n is half[bank][n]. A pure function of the
// image pointer, size and board, made again (by bridge_bus_read) whenever one of the
// three differs.
struct BridgePlainRomBanks {
  const u8* rom = nullptr;
  u32 size = 0;
  u8 type = 0xFF;
  const u8* half[256] = {};
};
extern BridgePlainRomBanks g_bridge_plain_banks;
// cpu_region_speed of a byte at $8000-$FFFF: fast ROM only in the upper banks.
inline u32 bridge_rom_speed(u32 address24) { return ((address24 & 0x800000) && g_memsel) ? 6 : 8; }
// The plain banks while they are the loaded image's, else null. The image, its size
// and its board change only on a load, which no instruction step makes: a caller
// taking many steps looks once and again after anything else has run.
inline const BridgePlainRomBanks* bridge_plain_banks_current() {
  const Cart* cart = g_snes ? g_snes->cart : nullptr;
  if (!cart) return nullptr;
  const BridgePlainRomBanks& banks = g_bridge_plain_banks;
  if (cart->rom != banks.rom || cart->romSize != banks.size || cart->type != banks.type) return nullptr;
  return &banks;
}
// Where the bytes of an instruction at pc24 lie in place: a plain board's ROM (the
// pointer is at pc24's byte, with the rest of the bank's $8000-$FFFF half after it);
// null anywhere else or without `banks`. Each byte there is the one bridge_bus_read
// would give, and such a read has no effect but its timing, the bus address and the
// open-bus byte. (Inline: the lean steps look at every opcode with it.)
inline const u8* bridge_bus_code_in(const BridgePlainRomBanks* banks, u32 pc24) {
  if (!banks || !(pc24 & 0x8000)) return nullptr;
  const u8* half = banks->half[(pc24 >> 16) & 0xFF];
  return half ? half + (pc24 & 0x7FFF) : nullptr;
}
// `count` reads of an APU port whose catch-ups have been made and whose value is
// known: every other effect of that many bridge_bus_read calls on such a port
// (timing, read epochs, the bus and pacing notes, the open bus, the dynamic cache)
// without reading it again.
void bridge_bus_replay_port_read(CpuState* cpu, u32 address24, u8 value, u64 count = 1);
void bridge_bus_write(void* cpu, u32 address24, u8 value);
// The word accesses: an I/O word (cpu_io_word) is read or written as one word; any
// other pair, and a reversed write, is declined (false, nothing done) for the
// caller's two byte accesses.
bool bridge_bus_read_word(void* cpu, u32 low, u32 high, u16* out);
bool bridge_bus_write_word(void* cpu, u32 low, u32 high, u16 value, bool reversed);

// Address classes of the adapters.
bool bridge_address_is_dynamic(u32 address24);
u32 bridge_dynamic_cache_slot(u32 address24);

// --- APU time
// What the per-instruction flush-due check reads without a call; kept by
// bridge_set_runtime_services.
struct BridgeFlushRule {
  bool runtime_threshold;  // the runtime's own flush distance is in force
  u64* last_sync_master;
};
extern BridgeFlushRule g_bridge_flush_rule;
// The whole check, with the installed distance and the rule that applies where the two differ.
bool bridge_periodic_apu_flush_due_general(CpuState* cpu);
// Asked after every instruction (and so always expanded): which rule applies matters
// only where they differ. What each rule says at `threshold`: the clock that far past
// the last catch-up (absolute), or that much APU time owed (pending).
struct BridgeFlushDue {
  bool absolute, pending;
};
inline BridgeFlushDue bridge_flush_due_by_rule(const CpuState* cpu, u64 threshold, u64 last) {
  return {cpu->master_clock >= last && cpu->master_clock - last >= threshold,
          g_bridge_bus.apu_pending_master >= threshold};
}
[[gnu::always_inline]] inline bool bridge_periodic_apu_flush_due(CpuState* cpu) {
  if (!g_bridge_flush_rule.runtime_threshold) return bridge_periodic_apu_flush_due_general(cpu);
  BridgeFlushDue due =
      bridge_flush_due_by_rule(cpu, rtl_apu_periodic_flush_threshold_inline(), *g_bridge_flush_rule.last_sync_master);
  if (due.absolute == due.pending) return due.absolute;
  return bridge_periodic_apu_flush_due_general(cpu);
}
// The rule behind it, for a caller that asks many times while neither can change: the
// flush is due when the clock is `threshold` past the last catch-up (absolute) or
// when that much APU time is owed.
void bridge_periodic_apu_flush_rule(bool* absolute, u64* threshold);
void bridge_apu_flush(CpuState* cpu);
// The same flush where nothing looks at the unit before the next catch-up: the time
// owed is settled as bridge_apu_flush settles it, the unit's run itself left to that
// catch-up or to the frame's end (the same run, in fewer pieces). Where the timeline
// does not account the time, bridge_apu_flush.
void bridge_apu_flush_deferred(CpuState* cpu);

// Whether the SA-1 owns the APU's time (its frame timeline is in force): then the main
// CPU's steps owe the APU nothing. `cart`: the console's cartridge (null: none).
[[gnu::always_inline]] inline bool bridge_sa1_owns_apu_time(const Cart* cart) {
  // The cartridge test first: it is the cheap one and almost always false.
  if (!cart || cart->type != kCartSa1 || !cart->sa1) return false;
  const BridgeRuntimeServices* rt = bridge_runtime_services();
  return !rt->extended_frame_timing() && rt->frame_timeline_active();
}
[[gnu::always_inline]] inline bool bridge_sa1_owns_apu_time() {
  return bridge_sa1_owns_apu_time(g_snes ? g_snes->cart : nullptr);
}

// The console side of every native commit (a native block's, a hooked step's), once
// the instruction's `added` master cycles are on the clock: the DRAM refresh charge,
// the next instruction's start, the console (and a coprocessor) synced through the
// commits' short-move window (within it only the beam's dot moves, as the full sync
// would move it), and the time owed to the APU with its periodic catch-up (left alone
// while the SA-1 owns the APU's time). The catch-up settles the time owed and leaves the
// unit's run to the next look at it, as an interpreted step's does
// (bridge_apu_flush_deferred): the same run in fewer pieces. kNoCoprocessor: the caller
// knows the console's cartridge has none (so no SA-1 owns the APU's time either), and
// neither is asked.
inline SnesSyncWindow g_bridge_commit_window;
template <bool kNoCoprocessor = false>
[[gnu::always_inline]] inline void bridge_commit_console(CpuState* cpu, u64 added) {
  bridge_charge_refresh(bridge_runtime_services());
  cpu->instruction_start = cpu->master_clock;
  Snes* snes = g_snes;
  if (snes) {
    snes_sync_windowed(snes, &g_bridge_commit_window, cpu->master_clock);
    if (!kNoCoprocessor && cart_has_coprocessor(snes->cart)) cart_sync_coprocessors(snes->cart, cpu->master_clock);
  }
  if (kNoCoprocessor || !bridge_sa1_owns_apu_time(snes ? snes->cart : nullptr)) {
    g_bridge_bus.apu_pending_master += added;
    if (bridge_periodic_apu_flush_due(cpu)) bridge_apu_flush_deferred(cpu);
  }
}
u64 interp_bridge_apu_pending_master_get();
void interp_bridge_reset_dynamic_cache();

// --- native-source opcode API (only inside a pre-opcode hook of a run that may yield)
// (Asked by every hook step, its accesses and its commit: expanded in place.)
[[gnu::always_inline]] inline bool interp_bridge_source_opcode_available(CpuState* cpu) {
  const PreOpcodeCallbackContext* ctx = interp_bridge_pre_opcode_context();
  return cpu == &g_cpu && ctx->cpu == &g_cpu && ctx->can_yield && g_interp_bridge.master_deadline != 0 && g_snes &&
         g_snes->apu;
}
// (The clock first: short of the deadline, which is most steps, the answer is no
// whatever the source API's.)
[[gnu::always_inline]] inline bool interp_bridge_source_opcode_deadline_reached(CpuState* cpu) {
  return cpu->master_clock >= g_interp_bridge.master_deadline && interp_bridge_source_opcode_available(cpu);
}
// Source accesses are not charged per access: the commit charges the whole
// instruction. (Every data byte of a hooked step comes through here: in place.)
inline u8 bridge_bus_read_untimed(CpuState* cpu, u32 address24) {
  const u32 saved = g_bridge_bus.timing_active;
  g_bridge_bus.timing_active = 0;
  const u8 v = bridge_bus_read(cpu, address24);
  g_bridge_bus.timing_active = saved;
  return v;
}
inline void bridge_bus_write_untimed(CpuState* cpu, u32 address24, u8 value) {
  const u32 saved = g_bridge_bus.timing_active;
  g_bridge_bus.timing_active = 0;
  bridge_bus_write(cpu, address24, value);
  g_bridge_bus.timing_active = saved;
}
// The accesses themselves, for a step that has asked whether the source API stands
// (interp_bridge_source_opcode_available) and whose answer still holds: what it reads
// (the hook call's context, the deadline, the console) changes only in the run loop
// and the console's setup, which no data access calls. Its commit asks again.
inline u16 bridge_source_read16_asked(CpuState* cpu, u32 low, u32 high) {
  const u32 saved = g_bridge_bus.timing_active;
  g_bridge_bus.timing_active = 0;
  u16 v = 0;
  if (!bridge_bus_read_word(cpu, low, high, &v)) {
    const u8 lo = bridge_bus_read(cpu, low);
    const u8 hi = bridge_bus_read(cpu, high);
    v = (u16)(lo | hi << 8);
  }
  g_bridge_bus.timing_active = saved;
  return v;
}
inline void bridge_source_write16_asked(CpuState* cpu, u32 low, u32 high, u16 value) {
  const u32 saved = g_bridge_bus.timing_active;
  g_bridge_bus.timing_active = 0;
  if (!bridge_bus_write_word(cpu, low, high, value, false)) {
    bridge_bus_write(cpu, low, (u8)value);
    bridge_bus_write(cpu, high, (u8)(value >> 8));
  }
  g_bridge_bus.timing_active = saved;
}
inline bool interp_bridge_source_read8(CpuState* cpu, u32 address24, u8* out) {
  if (!out || address24 > 0xFFFFFF || !interp_bridge_source_opcode_available(cpu)) return false;
  *out = bridge_bus_read_untimed(cpu, address24);
  return true;
}
inline bool interp_bridge_source_read16(CpuState* cpu, u32 low, u32 high, u16* out) {
  if (!out || low > 0xFFFFFF || high > 0xFFFFFF || !interp_bridge_source_opcode_available(cpu)) return false;
  *out = bridge_source_read16_asked(cpu, low, high);
  return true;
}
inline bool interp_bridge_source_write8(CpuState* cpu, u32 address24, u8 value) {
  if (address24 > 0xFFFFFF || !interp_bridge_source_opcode_available(cpu)) return false;
  bridge_bus_write_untimed(cpu, address24, value);
  return true;
}
inline bool interp_bridge_source_write16(CpuState* cpu, u32 low, u32 high, u16 value) {
  if (low > 0xFFFFFF || high > 0xFFFFFF || !interp_bridge_source_opcode_available(cpu)) return false;
  bridge_source_write16_asked(cpu, low, high, value);
  return true;
}
bool interp_bridge_commit_source_opcode(CpuState* cpu, u64 start_master, bool wrote);
// The part of a commit shared by the source and interrupt-source variants: the console
// side (its periodic APU catch-up deferred as an interpreted step's is: a hooked step
// stands in for one), then the progress epochs, which move only where the instruction
// wrote or a source write moved the write epoch during it (most steps do neither: that
// is asked in place, the rest made by bridge_commit_progressed). Always g_cpu's.
void bridge_commit_progressed(CpuState* cpu, bool wrote);
[[gnu::always_inline]] inline void bridge_commit_common(CpuState* cpu, u64 start_master, bool wrote) {
  bridge_commit_console(cpu, cpu->master_clock - start_master);
  const PreOpcodeCallbackContext* ctx = interp_bridge_pre_opcode_context();
  if (wrote || (ctx->progress_epoch && *ctx->progress_epoch != g_interp_bridge_write_epoch)) [[unlikely]]
    bridge_commit_progressed(cpu, wrote);
}
// The commit of a step whose hook asked at its top and whose bytes went through the
// accessors above that do not ask: its answer still holds (nothing the step called
// changes what it reads), so only the clock is looked at. (It ends every hooked step
// of the one-instruction modules: expanded in place.)
[[gnu::always_inline]] inline bool interp_bridge_commit_source_opcode_asked(CpuState* cpu, u64 start_master,
                                                                            bool wrote) {
  if (cpu->master_clock < start_master) return false;
  bridge_commit_common(cpu, start_master, wrote);
  g_bridge_bus.source_opcodes++;
  return true;
}

// --- interrupt-source variant (hooks that run as an interrupt handler's first instructions)
// Whether the interrupt-source API stands: g_cpu's hook call in an interrupt run on
// a console with an APU. The owner is the run's entry PC and stack level. (Asked by
// every hook call of an interrupt handler's modules: expanded in place.)
[[gnu::always_inline]] inline bool interp_bridge_interrupt_source_available(CpuState* cpu) {
  const PreOpcodeCallbackContext* ctx = interp_bridge_pre_opcode_context();
  return cpu == &g_cpu && ctx->cpu == &g_cpu && ctx->interrupt && g_snes && g_snes->apu;
}
[[gnu::always_inline]] inline bool interp_bridge_interrupt_source_owner(CpuState* cpu, u32* out_entry_pc, u16* out_s) {
  if (!interp_bridge_interrupt_source_available(cpu)) return false;
  const PreOpcodeCallbackContext* ctx = interp_bridge_pre_opcode_context();
  if (out_entry_pc) *out_entry_pc = ctx->interrupt_entry;
  if (out_s) *out_s = ctx->interrupt_s;
  return true;
}
bool interp_bridge_interrupt_source_read8(CpuState* cpu, u32 address24, u8* out);
bool interp_bridge_interrupt_source_write8(CpuState* cpu, u32 address24, u8 value);
// The byte accesses themselves, for a step whose hook asked at its top whether the
// interrupt-source API stands (interp_bridge_interrupt_source_owner) and whose answer
// still holds, as for the source accesses above: its commit asks again. A read is
// made under the hooked instruction's work-RAM read context. (Every byte of the
// interrupt modules' steps comes through here: in place.)
inline u8 bridge_interrupt_source_read8_asked(CpuState* cpu, u32 address24) {
  const PreOpcodeCallbackContext* ctx = interp_bridge_pre_opcode_context();
  WramReadContext wctx{ctx->interrupt_pc, cpu->S, cpu->Y, cpu->PB, cpu->m, cpu->x, cpu->e, 1};
  const WramReadContext* previous = cpu_swap_wram_read_context(&wctx);
  const u8 v = bridge_bus_read_untimed(cpu, address24);
  cpu_swap_wram_read_context(previous);
  return v;
}
inline void bridge_interrupt_source_write8_asked(CpuState* cpu, u32 address24, u8 value) {
  bridge_bus_write_untimed(cpu, address24, value);
}
// (It ends every hooked step of the interrupt modules: expanded in place.)
[[gnu::always_inline]] inline bool interp_bridge_commit_interrupt_source_opcode(CpuState* cpu, u64 start_master,
                                                                                bool wrote) {
  if (!interp_bridge_interrupt_source_available(cpu) || cpu->master_clock < start_master) return false;
  bridge_commit_common(cpu, start_master, wrote);
  g_bridge_bus.interrupt_opcodes++;
  return true;
}
