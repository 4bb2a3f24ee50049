// What translated routine bodies include: the prologue, the checkpoint before each
// instruction, the per-instruction time commit, the bus adapters, the P helpers,
// width write-back, calls, tails and the twelve return cases,
// interrupt returns, native-entry call sites and the mode-wrapper tail.
//
// Bodies perform each guest instruction exactly as the interpreter's step does: the
// same bus adapters (so timing, open bus, the read epochs and the APU catch-ups around
// port accesses come out the same), the same cycle counts and the same end-of-step
// bookkeeping. A recompiled run therefore leaves the machine in the state an
// interpreted run leaves, frame for frame. The instructions themselves are the
// interpreter's (cpu65816/ops816.h).
//
// Everything here is `static inline`: every generated source file gets its own
// file-local copies, as the generated code expects.
#pragma once
#include "cpu65816/alu816.h"
#include "engine/bridge.h"
#include "engine/bridge_bus.h"
#include "cpu65816/interp816.h"
#include "engine/recomp_entry.h"
#include "engine/tier_dispatch.h"
#include "guest/tier_result.h"
#include "guest/program_module.h"
#include "cpu65816/recomp_isa.h"
#include "guest/call_stack.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "guest/dispatch.h"
#include "runtime/frame.h"
#include "snes/cart.h"
#include "snes/snes.h"

// ---- out of line (generated/recomp_runtime.cpp) ----

// The bus epochs as an instruction began (the run loop's progress test compares them).
extern u64 g_recomp_write_epoch_at_start;
extern u64 g_recomp_dynamic_epoch_at_start;
// Ends one translated instruction as the run loop ends an interpreted step.
void recomp_insn_end(CpuState* c, u32 cycles);
// The checkpoint before the instruction at PB:pc: true when the guest goes back to the
// engine here, as a quiescent run would stop before it: the master-clock deadline, a
// pending IRQ, or the run's idle detection seeing a state repeat. Marks the coming
// yield as a run exit. may_idle false: the guest's state cannot repeat here (the
// generator knows), so idle detection only notes that this step left no record.
bool recomp_checkpoint_yield(CpuState* c, u16 pc, bool may_idle = true);
// The checkpoint and the instruction end of an instruction that may lie in a
// straight-line run (`opens`: a run may be set up at it; `goes_on`: the run goes on
// after it): the checkpoint's answer, then what the end is given with it.
enum RcRunCheck : u32 { kRcRunNone = 0, kRcRunOn = 1, kRcRunYield = 2 };
u32 recomp_run_checkpoint(CpuState* c, u16 pc, bool may_idle, bool opens);
// `bus`: the instruction may access the bus beyond its own bytes.
void recomp_run_insn_end(CpuState* c, u32 cycles, u32 check, bool goes_on, u16 next, bool bus);
// Off: every instruction of a straight-line run takes the full checkpoint and
// instruction end, as outside runs (the same results; for comparisons).
void recomp_set_straight_runs(bool on);
// Off: the console is synced at the end of every instruction, never left behind (the
// same results; for comparisons).
void recomp_set_console_stretch(bool on);
// The checkpoint at PB:pc has already run (a hooked body tested it before offering the
// routine to its native): when the next checkpoint is that one, it passes without
// testing again.
void recomp_checkpoint_mark_passed(CpuState* c, u16 pc);
// At the head of a loop that polls the audio-unit port at `port` (24-bit, the live data
// bank for an absolute operand): true when the engine is to run the loop instead, as
// the run that owns this body replays such loops' passes without executing them. The
// body then hands the guest back at the head.
bool rc_port_wait_handoff(CpuState* c, u32 port);
// At the head (PB:pc) of a loop in the shape of one of the engine's own wait fast paths
// (the title's vertical-blank and direct-page flag waits): true where the engine has
// one for this address, which the run applies where the guest interprets the loop.
bool rc_engine_wait_handoff(CpuState* c, u16 pc);
// A jump or branch to itself (JMP, JML, BRA or BRL at its own address; `op` the
// instruction's instance): its passes until a checkpoint stops the guest, whose status
// it returns. The guest's state is the same on every pass, so once the first pass's
// idle detection has counted the state's earlier repeats the pass where the run's
// detection ends the run is known: the passes before it skip the state capture and
// that pass yields as the detection would.
typedef u32 (*RcOpFn)(CpuState* c, u16 pc, u32 v);
u32 rc_idle_self_jump(CpuState* c, u16 pc, u32 v, RcOpFn op);
// The same with the instruction built in, rc_sj_OO_W for each opcode that can jump to
// itself (opcode in hex, width index (m << 1) | x, as rc_op_OO_W): the passes that
// capture no state are made in line, without the tests whose answers cannot change
// while the guest loops.
#define RC_SJ_DECL(H)                             \
  u32 rc_sj_##H##_0(CpuState* c, u16 pc, u32 v); \
  u32 rc_sj_##H##_1(CpuState* c, u16 pc, u32 v); \
  u32 rc_sj_##H##_2(CpuState* c, u16 pc, u32 v); \
  u32 rc_sj_##H##_3(CpuState* c, u16 pc, u32 v);
RC_SJ_DECL(4C)
RC_SJ_DECL(5C)
RC_SJ_DECL(80)
RC_SJ_DECL(82)
#undef RC_SJ_DECL
// Hand-back to the engine at a PC this body does not perform (returns the result).
TierResult recomp_tail_to_tier(CpuState* c, u32 target, u32 site, u16 entry_s, u8 entry_kind);
// The same for a computed jump's target, which the point list gets as an entry.
TierResult recomp_tail_computed_to_tier(CpuState* c, u32 target, u32 site, u16 entry_s, u8 entry_kind);
// The frame of this body was entered by the engine at an interrupt run's start.
bool recomp_frame_is_interrupt_entry();
// Returns of a frame entered by a jump whose target has no body: the engine goes on
// interpreting at the target.
TierResult recomp_return_to_engine(CpuState* c, u32 target);
// A mode wrapper received a non-zero result: the report line, flushed, then abort.
[[noreturn]] void recomp_wrapper_leak(TierResult r, const char* name);

// ---- the console's clock ----

// Translated instructions bring the console's clock (the beam) up to the guest's only
// where something can observe it: an access to the I/O area, an APU catch-up, a hand-back
// to the engine, a body's entry. An instruction whose end stays within the stretch where
// the console's sync would only move the beam's dot leaves the console behind instead
// (generated/recomp_runtime.cpp); catching up later makes the same syncs in the same
// order, so the console comes out as if it had been synced after every instruction.
extern bool g_recomp_console_behind;
// The stretch worked out at the last sync still stands: nothing but these instructions'
// own time has reached the console since.
extern bool g_recomp_console_quiet;
void recomp_console_catch_up_now();
// Before anything that can see or change the console: the console catches up, and the
// stretch ends (an I/O write can enable an IRQ or HDMA; the engine can do anything).
__attribute__((always_inline)) static inline void rc_console_catch_up() {
  g_recomp_console_quiet = false;
  if (g_recomp_console_behind) [[unlikely]] recomp_console_catch_up_now();
}
// An access that can see the console's state: the I/O area ($2000-$7FFF of a system bank).
static inline bool rc_console_address(u32 a) { return !(a & 0x400000) && (a & 0xFFFF) - 0x2000u < 0x6000u; }

// ---- bus ----

// Per-instruction bodies reach the guest through the interpreter's adapters, timed
// while an instruction runs.
struct RcTimedBus {
  static u8 rd(CpuState* c, u32 a) {
    if (rc_console_address(a)) rc_console_catch_up();
    return bridge_bus_read(c, a & 0xFFFFFF);
  }
  static void wr(CpuState* c, u32 a, u8 v) {
    if (rc_console_address(a)) rc_console_catch_up();
    bridge_bus_write(c, a & 0xFFFFFF, v);
  }
  static u16 rd16(CpuState* c, u32 lo, u32 hi) {
    lo &= 0xFFFFFF;
    hi &= 0xFFFFFF;
    if (rc_console_address(lo) || rc_console_address(hi)) rc_console_catch_up();
    u16 v;
    if (bridge_bus_read_word(c, lo, hi, &v)) return v;
    u8 l = bridge_bus_read(c, lo);
    u8 h = bridge_bus_read(c, hi);
    return (u16)(l | (h << 8));
  }
  static void wr16(CpuState* c, u32 lo, u32 hi, u16 v, bool reversed) {
    lo &= 0xFFFFFF;
    hi &= 0xFFFFFF;
    if (rc_console_address(lo) || rc_console_address(hi)) rc_console_catch_up();
    if (bridge_bus_write_word(c, lo, hi, v, reversed)) return;
    if (reversed) {
      bridge_bus_write(c, hi, (u8)(v >> 8));
      bridge_bus_write(c, lo, (u8)v);
    } else {
      bridge_bus_write(c, lo, (u8)v);
      bridge_bus_write(c, hi, (u8)(v >> 8));
    }
  }
};

// Fused bodies call the bus directly, with no region charge: their runs are charged
// as a whole before they execute.
struct RcDirectBus {
  static u8 rd(CpuState* c, u32 a) { return cpu_read8(c, (u8)(a >> 16), (u16)a); }
  static void wr(CpuState* c, u32 a, u8 v) {
    if (rc_console_address(a)) rc_console_catch_up();
    cpu_write8(c, (u8)(a >> 16), (u16)a, v);
  }
  // The bus's word access wraps in the bank; a word whose bytes lie elsewhere (a
  // linear address crossing into the next bank, a page-wrapped pointer) is two bytes.
  static bool in_bank_pair(u32 lo, u32 hi) { return hi == ((lo & 0xFF0000) | ((lo + 1) & 0xFFFF)); }
  static u16 rd16(CpuState* c, u32 lo, u32 hi) {
    lo &= 0xFFFFFF;
    hi &= 0xFFFFFF;
    if (in_bank_pair(lo, hi)) return cpu_read16(c, (u8)(lo >> 16), (u16)lo);
    u8 l = rd(c, lo);
    return (u16)(l | (rd(c, hi) << 8));
  }
  static void wr16(CpuState* c, u32 lo, u32 hi, u16 v, bool reversed) {
    lo &= 0xFFFFFF;
    hi &= 0xFFFFFF;
    if (rc_console_address(lo) || rc_console_address(hi)) rc_console_catch_up();
    if (reversed) {
      wr(c, hi, (u8)(v >> 8));
      wr(c, lo, (u8)v);
    } else if (in_bank_pair(lo, hi)) {
      cpu_write16(c, (u8)(lo >> 16), (u16)lo, v);
    } else {
      wr(c, lo, (u8)v);
      wr(c, hi, (u8)(v >> 8));
    }
  }
};

static inline u8 rc_rd(CpuState* c, u32 a) { return RcTimedBus::rd(c, a); }
static inline void rc_wr(CpuState* c, u32 a, u8 v) { RcTimedBus::wr(c, a, v); }
static inline u16 rc_rd16(CpuState* c, u32 lo, u32 hi) { return RcTimedBus::rd16(c, lo, hi); }
static inline void rc_wr16(CpuState* c, u32 lo, u32 hi, u16 v, bool reversed) { RcTimedBus::wr16(c, lo, hi, v, reversed); }

// The timed helpers by their conventional names: byte and word accesses at a bank and
// a 16-bit address, timed by the adapters.
static inline u8 cpu_read8_timed(CpuState* c, u8 bank, u16 addr) { return rc_rd(c, (u32)bank << 16 | addr); }
static inline void cpu_write8_timed(CpuState* c, u8 bank, u16 addr, u8 v) { rc_wr(c, (u32)bank << 16 | addr, v); }
static inline u16 cpu_read16_timed(CpuState* c, u8 bank, u16 addr) {
  u32 b = (u32)bank << 16;
  return rc_rd16(c, b | addr, b | (u16)(addr + 1));
}
static inline void cpu_write16_timed(CpuState* c, u8 bank, u16 addr, u16 v) {
  u32 b = (u32)bank << 16;
  rc_wr16(c, b | addr, b | (u16)(addr + 1), v, false);
}

// ---- P and the flag bytes ----

static inline void cpu_mirrors_to_p(CpuState* c) { c->P = cpu_state_pack_p(c); }
static inline void cpu_p_to_mirrors(CpuState* c) { cpu_state_unpack_p(c, c->P); }
static inline u8 rc_mode(const CpuState* c) { return (u8)(((c->m & 1) << 1) | (c->x & 1)); }

// ---- the instruction frame ----

// Master cycles per CPU cycle at $8000-$FFFF of the program bank (as cpu_region_speed
// has them there): 6 on FastROM (MEMSEL set and PB >= $80), else 8.
static inline u32 rc_rom_rate(const CpuState* c) { return g_memsel && c->PB >= 0x80 ? 6 : 8; }

// Start of an instruction of n bytes at PB:pc whose last byte is `last`: the run
// loop's set-up, then the instruction bytes on the bus (time, bus address, open bus).
// Inlined into every instruction instance: its length and last byte are constants there.
// `epochs`: false for an instruction that makes no bus access of its own, whose end
// then does not compare them.
// The master cycles of the n instruction bytes at PB:pc, byte by byte (out of line: code
// outside $8000-$FFFF is rare, and the instances stay small).
u64 rc_fetch_master_bytes(const CpuState* c, u16 pc, u32 n);
// The master cycles of the n instruction bytes at PB:pc.
__attribute__((always_inline)) static inline u64 rc_fetch_master(const CpuState* c, u16 pc, u32 n) {
  // Bytes within $8000-$FFFF of one bank share one speed (the common case: code in ROM).
  if (pc >= 0x8000 && pc + n - 1 <= 0xFFFF) [[likely]] return (u64)n * rc_rom_rate(c);
  return rc_fetch_master_bytes(c, pc, n);
}
// The address of an instruction's last byte, as the bus last saw it.
static inline u32 rc_last_byte_address(const CpuState* c, u16 pc, u32 n) {
  return (u32)c->PB << 16 | (u16)(pc + n - 1);
}
// rc_begin with the instruction's address (pc24), its bytes' time (fetch()) and its last
// byte's address (last_address()) given.
template <class Fetch, class LastAddress>
__attribute__((always_inline)) static inline void rc_begin_at(CpuState* c, u32 pc24, u32 n, Fetch fetch,
                                                              LastAddress last_address, u8 last, bool epochs) {
  // Translated instructions account their time as interpreted ones do (the console's
  // shortcuts for untimed compiled code stay off).
  g_interp_apu_driving = 1;
  g_interp816_cur_pc = pc24;
  g_interp_wlog_pc24 = pc24;
  c->instruction_start = c->master_clock;
  const u64 m = fetch();
  g_bridge_bus.bus_cycles = n;
  g_bridge_bus.bus_master = m;
  g_bridge_bus.timing_active = 1;
  if (epochs) {
    g_recomp_write_epoch_at_start = g_interp_bridge_write_epoch;
    g_recomp_dynamic_epoch_at_start = g_bridge_bus.dynamic_progress_epoch;
  }
  if (g_snes && g_snes->cart) g_snes->cart->cpuBusAddress = last_address();
  c->open_bus = last;
}
__attribute__((always_inline)) static inline void rc_begin(CpuState* c, u16 pc, u32 n, u8 last, bool epochs = true) {
  rc_begin_at(
      c, (u32)c->PB << 16 | pc, n, [=] { return rc_fetch_master(c, pc, n); },
      [=] { return rc_last_byte_address(c, pc, n); }, last, epochs);
}

// ---- the instructions ----

// Each instruction's addressing, accesses and effects are the interpreter's own
// (cpu65816/ops816.h); generated/recomp_ops.h supplies the translated body's view.

// ---- one instruction ----

// What control-transfer instructions leave for the body's code after them.
struct RecompTransfer {
  u32 target;  // 24-bit: a computed jump's or call's target, a return's target
  u16 old_s;   // S before a return's pulls
  u16 pc;      // the address an RTI pulled
};
extern RecompTransfer g_recomp_transfer;

// Set above an instruction's operand bytes: its checkpoint skips the state capture.
constexpr u32 kRcNoIdle = 1u << 24;
// Set too within a straight-line run (see generated/recomp_runtime_inline.h): the run
// goes on after this instruction (for a conditional branch: when it is not taken),
// and for a conditional branch, when it is taken; and where a run is set up.
constexpr u32 kRcRunGoesOn = 1u << 25;
constexpr u32 kRcRunTakenOn = 1u << 26;
// A run is worked out here when the checkpoint runs in full (it goes on far enough).
constexpr u32 kRcRunOpens = 1u << 27;

// Status bits of an instruction.
constexpr u32 kRcYield = 1;  // the checkpoint stopped before the instruction: nothing done
constexpr u32 kRcTaken = 2;  // a branch was taken, a block move goes on
// A part of a large body hands the next state to the body's loop over its parts.
constexpr TierResult kRcNextPart = 0xFFFFFFFFu;

// One guest instruction with its operand bytes in `v` (low byte first, kRcNoIdle
// above them where it applies): the checkpoint, the instruction bytes on the bus, the semantics, the time commit.
// Defined in generated/recomp_ops.h, instantiated in generated/recomp_op_instances_*.cpp.
template <int OP, bool M16, bool X16, bool FUSED = false>
u32 rc_op(CpuState* c, u16 pc, u32 v);
// Generated code calls the instances by plain names, rc_op_OO_W with the opcode in hex
// and W the width index (m << 1) | x, which are cheap to compile.
#include "generated/recomp_op_names.h"

// The engine's deadline test with its common answer inline: no deadline, or not reached.
static inline bool rc_deadline_reached(CpuState* c) {
  const InterpBridgeState& b = g_interp_bridge;
  if (b.master_deadline == 0 || c->master_clock < b.master_deadline) return false;
  rc_console_catch_up();
  return interp_bridge_lle_master_deadline_reached(c);
}

// ---- fused bodies: one checkpoint and one charge per straight-line run ----

// Master cycles per CPU cycle in a fused run (code in ROM).
static inline u32 rc_fused_rate(const CpuState* c) { return rc_rom_rate(c); }
// The checkpoint at a run's first instruction: true when the deadline has passed (the
// body then yields there, the run neither charged nor performed).
static inline bool rc_fused_checkpoint(CpuState* c) {
  WatchdogCheck();
  return rc_deadline_reached(c);
}
// The whole run's time before its first instruction: `cycles` is the sum of its
// instructions' cycles (a conditional branch counted as not taken), `insns` their number.
static inline void rc_fused_charge(CpuState* c, u32 cycles, u32 insns) {
  c->cpu_cycles += cycles;
  c->master_clock += (u64)rc_fused_rate(c) * cycles;
  g_recomp_insns += insns;
}
// One cycle where it stands: a taken branch, a direct-page access with the low byte of
// D set (rc_fused_dp).
static inline void rc_fused_extra(CpuState* c) {
  c->cpu_cycles++;
  c->master_clock += rc_fused_rate(c);
}
static inline void rc_fused_dp(CpuState* c) {
  if (c->D & 0xFF) rc_fused_extra(c);
}

// ---- prologue ----

// The prologue and the yield, out of line: bodies compiled without optimisation (a test
// build's modules) call these, optimised, rather than their own unoptimised copies.
bool recomp_prologue(CpuState* c, const char* name, u16 entry_offset, u16* entry_s, u8* entry_kind,
                     u32* expected_return);
TierResult recomp_yield(CpuState* c, u32 pc24);

// Steps 1-5 of every body's start; false when the deadline has passed (the body then
// yields at its entry without touching the guest).
static inline bool rc_prologue_inline(CpuState* c, const char* name, u16 entry_offset, u16* entry_s, u8* entry_kind,
                                      u32* expected_return) {
  rc_console_catch_up();
  g_last_recomp_func = name;
  RecompStackPush(name);
  cpu_dbg_funcname(name);
  if (rc_deadline_reached(c)) return false;
  *entry_s = (u16)(c->S + entry_offset);
  *entry_kind = c->entry_kind;
  if (cpu_take_tailcall_return_context(entry_s, entry_kind)) c->entry_kind = *entry_kind;
  if (*entry_kind == 2 || *entry_kind == 3) {
    u8 lo = cpu_read8_unfiltered(c, 0, (u16)(*entry_s + 1));
    u8 hi = cpu_read8_unfiltered(c, 0, (u16)(*entry_s + 2));
    u8 bank = *entry_kind == 3 ? cpu_read8_unfiltered(c, 0, (u16)(*entry_s + 3)) : c->PB;
    *expected_return = (u32)bank << 16 | (u16)(((hi << 8) | lo) + 1);
  } else {
    *expected_return = 0xFFFFFFFFu;
  }
  if (g_recomp_stack_top > 0) g_cpu_entry_s[g_recomp_stack_top - 1] = *entry_s;
  return true;
}

// P in step with the flag bytes whenever control leaves the body. (This and the
// console's catch-up are always expanded: the test modules are built with light
// optimisation, which would leave them as calls.)
__attribute__((always_inline)) static inline void rc_sync_p(CpuState* c) { c->P = cpu_state_pack_p(c); }

#ifdef __OPTIMIZE__
#define rc_prologue rc_prologue_inline
#else
#define rc_prologue recomp_prologue
#endif

static inline TierResult rc_yield_inline(CpuState* c, u32 pc24) {
  rc_console_catch_up();
  rc_sync_p(c);
  RecompStackPopYield();
  return interp_bridge_lle_yield_unwind(c, pc24 & 0xFFFFFF);
}
#ifdef __OPTIMIZE__
#define rc_yield rc_yield_inline
#else
#define rc_yield recomp_yield
#endif

// A callee's result: non-zero abandons this frame too.
static inline bool rc_call_failed(TierResult r, TierResult* out) {
  if (r == 0) return false;
  RecompStackPop();
  *out = r - 1;
  return true;
}

// The twelve-step return (RTS k = 2, RTL k = 3), after the pulls. old_s is S before
// them; the target is already formed.
static inline TierResult rc_return_inline(CpuState* c, u8 k, u16 old_s, u32 target, u32 site, u16 entry_s, u8 entry_kind,
                                   u32 expected_return) {
  rc_console_catch_up();
  rc_sync_p(c);
  RecompStackPop();
  bool kind_k = entry_kind == k;
  bool at_entry = old_s == entry_s;
  u16 s_after = (u16)(entry_s + k);
  if (kind_k && at_entry && target != expected_return && !cpu_dispatch_has_entry(c, target))
    return interp_tier_dispatch_rewritten_return(c, target, site);  // a
  if (kind_k && at_entry && target == expected_return) return 0;       // b
  if (at_entry) {                                                       // c
    if (entry_kind == 0 && !cpu_dispatch_has_entry(c, target)) return recomp_return_to_engine(c, target);
    return cpu_dispatch_pc_from(c, target, s_after, site);
  }
  i32 skip = cpu_resolve_ancestor_skip(old_s);  // d
  if (skip >= 0) return (TierResult)skip;
  if (kind_k && target == expected_return && (i16)(u16)(old_s - entry_s) >= 0) return 0;  // e
  if (interp_bridge_return_targets_owner(old_s, c->S)) {                                  // f
    // The frame is already popped; the yield needs no second pop.
    return interp_bridge_lle_yield_unwind(c, target);
  }
  bool paired = interp_bridge_has_direct_paired_bounce();
  if ((i16)(u16)(old_s - entry_s) >= 0 && paired) return interp_tier_dispatch_rewritten_return(c, target, site);  // g
  if ((i16)(u16)(entry_s - old_s) > 0 && paired) return interp_tier_dispatch_rewritten_return(c, target, site);   // h
  if ((i16)(u16)(entry_s - old_s) < 0) return cpu_dispatch_pc_from(c, target, s_after, site);                      // i
  if ((i16)(u16)(c->S - entry_s) > 0) return interp_tier_dispatch_rewritten_return(c, target, site);              // j
  if (cpu_dispatch_has_entry(c, target)) return cpu_dispatch_pc_from(c, target, s_after, site);                    // k
  return interp_tier_dispatch_popped_return(c, target, site, s_after);                                            // l
}

// A tail into a body of another entry: the return context travels with it.
static inline TierResult rc_tail_body_inline(CpuState* c, TranslatedBody body, u16 entry_s, u8 entry_kind) {
  rc_sync_p(c);
  c->entry_kind = entry_kind;
  cpu_tailcall_inherit_return_context(entry_s, entry_kind);
  TierResult r = body(c);
  RecompStackPop();
  return r;
}
// A tail into main-program code that has a body of its own (where the guest tends to
// resume after a yield): a direct tail while the compiled stack is shallow. A loop that
// passes several such points would nest one frame per pass, so deeper down the guest
// goes back to the engine at the target, which enters that body from a fresh stack.
constexpr i32 kRcChainDepth = 32;
static inline TierResult rc_tail_chain_inline(CpuState* c, TranslatedBody body, u32 target, u16 entry_s, u8 entry_kind) {
  if (g_recomp_stack_top < kRcChainDepth) return rc_tail_body_inline(c, body, entry_s, entry_kind);
  return rc_yield_inline(c, target);
}
// A tail that no body of this module serves (end of known code, an unhandled
// instruction, a mode this body was not generated for): the engine takes over at target.
static inline TierResult rc_tail_tier_inline(CpuState* c, u32 target, u32 site, u16 entry_s, u8 entry_kind) {
  rc_console_catch_up();
  rc_sync_p(c);
  c->entry_kind = entry_kind;
  TierResult r = recomp_tail_to_tier(c, target, site, entry_s, entry_kind);
  RecompStackPop();
  return r;
}
// A computed jump: a body of the target when there is one, else the engine.
static inline TierResult rc_tail_computed_inline(CpuState* c, u32 target, u32 site, u16 entry_s, u8 entry_kind) {
  rc_console_catch_up();
  rc_sync_p(c);
  c->entry_kind = entry_kind;
  c->PB = (u8)(target >> 16);
  if (cpu_dispatch_has_entry(c, target)) {
    cpu_tailcall_inherit_return_context(entry_s, entry_kind);
    TierResult r = cpu_dispatch_pc_paired(c, target, entry_kind);
    RecompStackPop();
    return r;
  }
  RecompStackPop();
  return recomp_tail_computed_to_tier(c, target, site, entry_s, entry_kind);
}

// A call whose target has no body for the live mode, or a computed call.
static inline TierResult rc_call_engine(CpuState* c, u32 target, u32 site, u8 return_bytes) {
  rc_console_catch_up();
  rc_sync_p(c);
  if (cpu_dispatch_has_entry(c, target)) return cpu_dispatch_pc_paired(c, target, return_bytes);
  return interp_tier_run_call_frame(c, target, site, return_bytes, nullptr);
}
static inline TierResult rc_call_body(CpuState* c, TranslatedBody body, u8 kind) {
  rc_sync_p(c);
  c->entry_kind = kind;
  return body(c);
}

// RTI after its pulls: the end of an interrupt run's entry frame, else the engine
// goes on at the pulled address.
static inline TierResult rc_rti_exit_inline(CpuState* c, u16 pc) {
  rc_console_catch_up();
  rc_sync_p(c);
  if (recomp_frame_is_interrupt_entry()) {
    RecompStackPop();
    return 0;
  }
  RecompStackPopYield();
  return interp_bridge_lle_yield_unwind(c, (u32)c->PB << 16 | pc);
}

// The returns and tails out of line too, for the same reason as the prologue: a test
// build's bodies call these optimised copies rather than unoptimised ones of their own.
TierResult recomp_return(CpuState* c, u8 k, u16 old_s, u32 target, u32 site, u16 entry_s, u8 entry_kind,
                         u32 expected_return);
TierResult recomp_tail_body(CpuState* c, TranslatedBody body, u16 entry_s, u8 entry_kind);
TierResult recomp_tail_chain(CpuState* c, TranslatedBody body, u32 target, u16 entry_s, u8 entry_kind);
// (rc_tail_tier's copy; recomp_tail_to_tier is the hand-back it makes.)
TierResult recomp_tail_tier(CpuState* c, u32 target, u32 site, u16 entry_s, u8 entry_kind);
TierResult recomp_tail_computed(CpuState* c, u32 target, u32 site, u16 entry_s, u8 entry_kind);
TierResult recomp_rti_exit(CpuState* c, u16 pc);
#ifdef __OPTIMIZE__
#define rc_return rc_return_inline
#define rc_tail_body rc_tail_body_inline
#define rc_tail_chain rc_tail_chain_inline
#define rc_tail_tier rc_tail_tier_inline
#define rc_tail_computed rc_tail_computed_inline
#define rc_rti_exit rc_rti_exit_inline
#else
#define rc_return recomp_return
#define rc_tail_body recomp_tail_body
#define rc_tail_chain recomp_tail_chain
#define rc_tail_tier recomp_tail_tier
#define rc_tail_computed recomp_tail_computed
#define rc_rti_exit recomp_rti_exit
#endif

// Native entry at the top of a hooked body.
typedef bool (*NativeEntry)(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result);
static inline bool rc_native_entry(CpuState* c, NativeEntry fn, u16 entry_s, u8 entry_kind, u32 expected_return,
                                   TierResult* out) {
  u32 result = 0;
  bool handled = (fn(c, entry_s, entry_kind, expected_return, &result) & 0xFF) != 0;
  if (!handled) return false;
  if (interp_bridge_lle_unwind_pending() || result >= kTierYieldUnwind) RecompStackPopYield();
  else RecompStackPop();
  *out = result;
  return true;
}
// The call site at the top of a hooked body, after its prologue: the first
// instruction's checkpoint (a yield there resumes at the routine's entry), then the
// native. True when the body returns *out; false when the native declined and the body
// goes on with its first instruction, whose checkpoint has then already run (a fused
// body's first run tests its deadline again, which changes nothing).
template <bool FUSED = false>
static inline bool rc_hook(CpuState* c, NativeEntry fn, u16 pc, u16 entry_s, u8 entry_kind, u32 expected_return,
                           TierResult* out) {
  rc_console_catch_up();
  if (FUSED ? rc_fused_checkpoint(c) : recomp_checkpoint_yield(c, pc)) {
    *out = rc_yield(c, (u32)c->PB << 16 | pc);
    return true;
  }
  if (rc_native_entry(c, fn, entry_s, entry_kind, expected_return, out)) return true;
  if (!FUSED) recomp_checkpoint_mark_passed(c, pc);
  return false;
}

// Generated modules other than the title's tree join a catalogue before main() (any
// number of them: a test build links one per test ROM); the one generated from the
// loaded ROM is registered and selected when a program asks for it.
// jump_ins: the sorted PCs where the engine may enter the module's bodies at a plain
// instruction (vectors, loop heads of the main program, code after its computed jumps).
void recomp_module_catalogue_add(const ProgramModule* module, const u32* jump_ins, u32 jump_in_count);
// The same list for the title's tree, which registers itself.
void recomp_module_set_jump_ins(const ProgramModule* module, const u32* jump_ins, u32 jump_in_count);
u32 recomp_module_catalogue_count();
// Registers (once) and selects the catalogued module generated from this ROM image
// (headerless); null, with nothing changed, when there is none.
const ProgramModule* recomp_module_catalogue_select_for_rom(const u8* rom, u64 length);
// The same for the catalogued module of this id (several may serve one image).
const ProgramModule* recomp_module_catalogue_select_id(const char* id, const u8* rom, u64 length);
struct RecompModuleRegistrar {
  RecompModuleRegistrar(const ProgramModule* module, const u32* jump_ins, u32 count) {
    recomp_module_catalogue_add(module, jump_ins, count);
  }
};
