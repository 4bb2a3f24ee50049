// The out-of-line half of what translated bodies call: the end of each instruction
// (the run loop's step bookkeeping), the checkpoint's hand-back test, the hand-backs
// to the engine and the mode wrappers' fatal line. Main thread only.
#include "generated/recomp_runtime.h"

// The instances below take the checkpoint and the instruction end inline (their
// common paths are a few tests each, against a call and its register saves per
// guest instruction); the out-of-line names serve the generated bodies' own calls.
static inline bool rc_checkpoint_inline(CpuState* c, u16 pc, bool may_idle);
static inline void rc_insn_end_inline(CpuState* c, u32 cycles);
#define recomp_checkpoint_yield rc_checkpoint_inline
#define recomp_insn_end rc_insn_end_inline
#include "generated/recomp_ops.h"
#undef recomp_checkpoint_yield
#undef recomp_insn_end

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/recomp_entry.h"
#include "engine/run_loop.h"
#include "engine/native_blocks.h"
#include "engine/wait_loops.h"
#include "runtime/rollback.h"

u64 g_recomp_write_epoch_at_start = 0;
u64 g_recomp_dynamic_epoch_at_start = 0;
RecompTransfer g_recomp_transfer;

__attribute__((always_inline)) static inline bool sa1_owns_apu_time() {
  Cart* cart = g_snes ? g_snes->cart : nullptr;
  if (!cart || cart->type != kCartSa1 || !cart->sa1) return false;
  const BridgeRuntimeServices* rt = bridge_runtime_services();
  return !rt->extended_frame_timing() && rt->frame_timeline_active();
}

// The services never change while a body runs; their record stays where it is.
static const BridgeRuntimeServices* const s_rt = bridge_runtime_services();

// The periodic APU catch-up rule (bridge_periodic_apu_flush_due) asked only where it
// can answer yes: in neither of its forms is the flush due while both the time since
// the last catch-up and the time owed are short of the threshold.
__attribute__((always_inline)) static inline bool periodic_flush_due(CpuState* c) {
  const u64 threshold = s_rt->periodic_flush_threshold();
  if (c->master_clock - *s_rt->last_sync_master < threshold && g_bridge_bus.apu_pending_master < threshold)
    return false;
  return bridge_periodic_apu_flush_due(c);
}

// The console left behind: the clock it is to be synced to.
bool g_recomp_console_behind = false;
static u64 s_console_target;
// The stretch where a sync only moves the beam's dot: up to s_console_quiet_until, as
// worked out when the console stood at s_console_synced_at. It ends where anything can
// change the console (rc_console_catch_up) or move its clock but these instructions.
bool g_recomp_console_quiet = false;
static u64 s_console_quiet_until;
static u64 s_console_synced_at;
static const Snes* s_console_snes;

void recomp_console_catch_up_now() {
  g_recomp_console_behind = false;
  snes_sync_master_clock(g_snes, s_console_target);
}

// The console at the end of an instruction.
__attribute__((always_inline)) static inline void console_sync(CpuState* c) {
  Snes* snes = g_snes;
  const u64 m = c->master_clock;
  if (g_recomp_console_quiet && snes && snes == s_console_snes && m <= s_console_quiet_until &&
      snes->masterClock == s_console_synced_at && m >= s_console_synced_at) {
    g_recomp_console_behind = true;
    s_console_target = m;
    return;
  }
  rc_console_catch_up();
  run_sync_console(c);
  // Boards with coprocessors sync them with the console, and a work-RAM read filter
  // may look at anything: the console is never left behind there.
  if (snes && !cart_has_coprocessor(snes->cart) && !cpu_wram_read_filter_active()) {
    s_console_snes = snes;
    s_console_quiet_until = snes_sync_quiet_limit(snes);
    s_console_synced_at = snes->masterClock;
    g_recomp_console_quiet = true;
  }
}

__attribute__((always_inline)) static inline void rc_insn_end_inline(CpuState* c, u32 cycles) {
  g_interp_wlog_pc24 = 0;
  g_bridge_bus.timing_active = 0;
  if (cycles < 1) cycles = 1;
  g_recomp_insns++;
  g_recomp_run_step++;
  u32 accesses = g_bridge_bus.bus_cycles;
  u64 d = g_bridge_bus.bus_master + 6ull * (cycles > accesses ? cycles - accesses : 0);
  c->cpu_cycles += cycles;
  c->master_clock += d;
  s_rt->refresh_charge();
  c->instruction_start = c->master_clock;
  console_sync(c);
  if (!sa1_owns_apu_time()) {
    g_bridge_bus.apu_pending_master += d;
    if (periodic_flush_due(c)) {
      rc_console_catch_up();
      bridge_apu_flush(c);
    }
  }
  // A quiescent run flushes the APU time it owes after every step that made progress.
  const InterpBridgeState& b = g_interp_bridge;
  if ((g_interp_bridge_write_epoch != g_recomp_write_epoch_at_start ||
       g_bridge_bus.dynamic_progress_epoch != g_recomp_dynamic_epoch_at_start) &&
      b.bounce_owner_depth > 0 && b.bounce_owner_depth == b.depth && b.owner_is_scheduler &&
      !s_rt->absolute_periodic_enabled()) {
    rc_console_catch_up();
    bridge_apu_flush(c);
  }
}

void recomp_insn_end(CpuState* c, u32 cycles) { rc_insn_end_inline(c, cycles); }

__attribute__((always_inline)) static inline bool owner_is_quiescent() {
  const InterpBridgeState& b = g_interp_bridge;
  return b.bounce_owner_depth > 0 && b.bounce_owner_depth == b.depth && b.owner_is_scheduler;
}

// The quiescent run's idle detection for translated steps: a state (registers, the
// write and read epochs) seen twice before among the recent steps ends the run there,
// exactly as the run's own detection would.
//
// A recorded state can only ever match one with the same write epoch, and epochs only
// grow: records made before the latest write are dead. So within a stretch of steps
// without a write, while the run's tables hold no live record, the states are kept
// here (by step, as the tables keep them) and matched here; they go into the tables
// when the body hands back to the engine. Otherwise the tables are used directly.
namespace {
struct PendingState {
  WaitSnapshot s;
  u8 bucket;         // 0xFF until computed
  u32 prev_same_key;  // step + 1 of the previous kept state of the same register key, 0 none
  u64 span;           // the stretch that kept it
};
// The latest kept state per register key (a hash of everything wait_same_registers
// compares, so every state that can match one is on its chain): the stretch's number
// and step + 1.
struct KeyHead {
  u64 span;
  u32 step1;
};
constexpr u32 kKeyHeadBits = 10;
KeyHead s_key_heads[1u << kKeyHeadBits];
u64 s_span_id;
PendingState s_pending[kWaitSnapshotSlots];  // by step, as the tables keep them
WaitRunTables* s_span_table;
u64 s_span_epoch = ~0ull;
u32 s_span_first;  // the first step of the stretch
u32 s_span_end;    // one past the last step kept
bool s_span_direct;
}  // namespace

// A step that left no record (its state cannot repeat): the slot the run keeps for it
// holds nothing that can match, as it would hold that step's record.
__attribute__((always_inline)) static inline void forget_slot(WaitRunTables* t, u32 step) {
  u32 slot = step % kWaitSnapshotSlots;
  u8 owner = t->slot_owner[slot];
  if (owner == 0xFF) return;
  t->bucket_masks[owner] &= ~(1ull << slot);
  t->slot_owner[slot] = 0xFF;
}

static void flush_pending() {
  if (!s_span_table) return;
  if (!s_span_direct) {
    u32 first = s_span_end - s_span_first > kWaitSnapshotSlots ? s_span_end - kWaitSnapshotSlots : s_span_first;
    for (u32 k = first; k < s_span_end; k++) {
      const PendingState& p = s_pending[k % kWaitSnapshotSlots];
      if (p.span == s_span_id && p.s.step == k) wait_record_snapshot(s_span_table, p.s);
      else forget_slot(s_span_table, k);
    }
  }
  s_span_table = nullptr;
  s_span_epoch = ~0ull;
}

// Written field by field where it is kept: a whole-record copy of a record just
// written byte by byte would stall on every instruction.
static void capture_into(CpuState* c, u16 pc, WaitSnapshot* out) {
  WaitSnapshot& cur = *out;
  // Every member is set (no zero fill of the whole record: a block fill costs more than
  // the rest of the capture).
  std::memset(cur.zero, 0, sizeof cur.zero);
  cur.zero2 = 0;
  cur.repeat = 0;
  cur.idle_repeat = 0;
  cur.pc = (u32)c->PB << 16 | pc;
  cur.a = c->A;
  cur.x = c->X;
  cur.y = c->Y;
  cur.s = c->S;
  cur.d = c->D;
  cur.db = c->DB;
  cur.pb = c->PB;
  cur.c = c->c;
  cur.z = c->z;
  cur.v = c->v;
  cur.n = c->n;
  cur.i = c->i;
  cur.dflag = c->d;
  cur.xflag = c->x;
  cur.mflag = c->m;
  cur.e = c->e;
  cur.write_epoch = g_interp_bridge_write_epoch;
  cur.continuous_read_epoch = g_bridge_bus.continuous_read_epoch;
  cur.idle_live_epoch = g_bridge_bus.idle_live_epoch;
  cur.volatile_read_epoch = g_bridge_bus.volatile_read_epoch;
  cur.native_opcodes = g_native_only_bridge_stats.generated_native_opcodes;
  cur.step = g_recomp_run_step;
}

static WaitSnapshot capture(CpuState* c, u16 pc) {
  WaitSnapshot cur;
  capture_into(c, pc, &cur);
  return cur;
}

// One candidate against the current state, as the run's detection weighs it.
static void weigh(const WaitSnapshot& s, const WaitSnapshot& cur, const WaitSnapshot** idle, u32* repeat) {
  if (s.native_opcodes == cur.native_opcodes && s.idle_live_epoch == cur.idle_live_epoch &&
      s.volatile_read_epoch == cur.volatile_read_epoch &&
      (!*idle || s.idle_repeat > (*idle)->idle_repeat || (s.idle_repeat == (*idle)->idle_repeat && s.step > (*idle)->step)))
    *idle = &s;
  if (s.continuous_read_epoch == cur.continuous_read_epoch && s.repeat + 1 > *repeat) *repeat = s.repeat + 1;
}

static u32 register_key(const WaitSnapshot& s) {
  u64 h = (u64)(s.pc & 0xFFFFFF) * 0x9E3779B97F4A7C15ull;
  h ^= ((u64)s.a | (u64)s.x << 16 | (u64)s.y << 32 | (u64)s.s << 48);
  h *= 0xC2B2AE3D27D4EB4Full;
  h ^= ((u64)s.d | (u64)s.db << 16 | (u64)s.pb << 24 | (u64)s.c << 32 | (u64)s.z << 33 | (u64)s.v << 34 |
        (u64)s.n << 35 | (u64)s.i << 36 | (u64)s.dflag << 37 | (u64)s.xflag << 38 | (u64)s.mflag << 39 |
        (u64)s.e << 40);
  h *= 0x9E3779B97F4A7C15ull;
  return (u32)(h >> (64 - kKeyHeadBits));
}

static bool in_window(const WaitSnapshot& s, const WaitSnapshot& cur) {
  i64 distance = (i64)cur.step - (i64)s.step;
  return s.step != 0 && distance >= 1 && distance <= (i64)kWaitSnapshotWindow;
}

// A step whose state cannot repeat: no capture. While a stretch keeps its states
// here, a step without one is simply absent (the flush leaves its slot empty); where
// the tables hold live records the step's slot is emptied as its record would have
// replaced what it held.
__attribute__((always_inline)) static inline void idle_step_without_record() {
  if (!g_interp_run_fast_path) return;
  WaitRunTables* t = wait_loops_tables_at_depth(g_interp_bridge.depth);
  if (!t || (t == s_span_table && !s_span_direct)) return;
  forget_slot(t, g_recomp_run_step);
}

[[gnu::noinline]] static bool idle_state_repeats(CpuState* c, u16 pc) {
  if (!g_interp_run_fast_path) return false;
  WaitRunTables* t = wait_loops_tables_at_depth(g_interp_bridge.depth);
  if (!t) return false;
  WaitSnapshot cur = capture(c, pc);
  if (t != s_span_table || cur.write_epoch != s_span_epoch) {
    bool fresh = t != s_span_table;
    if (fresh) flush_pending();
    s_span_direct = false;
    // Live records in the tables exist only from before this body ran (or a flush):
    // after a write of the body's own, everything there is older.
    // (Once the tables have been cleared, only the slots recorded since can be live.)
    if (fresh) {
      u64 live = t->cleared_once ? t->used_slots : ~0ull;
      for (; live && !s_span_direct; live &= live - 1) {
        u32 slot = (u32)__builtin_ctzll(live);
        if (t->slot_owner[slot] != 0xFF && t->snapshots[slot].write_epoch == cur.write_epoch) s_span_direct = true;
      }
    }
    s_span_table = t;
    s_span_epoch = cur.write_epoch;
    s_span_first = s_span_end = cur.step;
    s_span_id++;
  }
  const WaitSnapshot* idle = nullptr;
  u32 repeat = 0;
  if (s_span_direct) {
    u32 bucket = wait_state_bucket(cur);
    u64 mask = t->bucket_masks[bucket];
    while (mask) {
      u32 slot = (u32)__builtin_ctzll(mask);
      mask &= mask - 1;
      const WaitSnapshot& s = t->snapshots[slot];
      if (!in_window(s, cur) || !wait_same_registers(s, cur) || s.write_epoch != cur.write_epoch) continue;
      weigh(s, cur, &idle, &repeat);
    }
    if (repeat >= 2) return true;
    cur.repeat = repeat;
    cur.idle_repeat = idle ? idle->idle_repeat + 1 : 0;
    wait_record_snapshot(t, cur);
    return false;
  }
  u32 bucket = 0xFF;
  u32 first = cur.step - s_span_first > kWaitSnapshotSlots ? cur.step - kWaitSnapshotSlots : s_span_first;
  KeyHead& head = s_key_heads[register_key(cur)];
  u32 link = head.span == s_span_id ? head.step1 : 0;
  // Only kept states with these registers can match: walk them, newest first.
  for (u32 k1 = link; k1 > first && k1 - 1 < s_span_end;) {
    PendingState& p = s_pending[(k1 - 1) % kWaitSnapshotSlots];
    u32 next = p.prev_same_key;
    if (p.s.step == k1 - 1 && p.s.pc == cur.pc && in_window(p.s, cur) && wait_same_registers(p.s, cur)) {
      // The tables only look among the states of the same bucket.
      if (bucket == 0xFF) bucket = (u8)wait_state_bucket(cur);
      if (p.bucket == 0xFF) p.bucket = (u8)wait_state_bucket(p.s);
      if (p.bucket == bucket) weigh(p.s, cur, &idle, &repeat);
    }
    if (next >= k1) break;
    k1 = next;
  }
  if (repeat >= 2) return true;
  cur.repeat = repeat;
  cur.idle_repeat = idle ? idle->idle_repeat + 1 : 0;
  PendingState& slot = s_pending[cur.step % kWaitSnapshotSlots];
  capture_into(c, pc, &slot.s);
  slot.s.repeat = cur.repeat;
  slot.s.idle_repeat = cur.idle_repeat;
  slot.bucket = (u8)bucket;
  slot.prev_same_key = link;
  slot.span = s_span_id;
  head = KeyHead{s_span_id, cur.step + 1};
  s_span_end = cur.step + 1;
  return false;
}

constexpr u32 kRcWatchdogStride = 16;
static u32 s_watchdog_stride;

// The PC whose checkpoint a hooked body has already run, or none.
static u32 s_checkpoint_passed = 0xFFFFFFFFu;
void recomp_checkpoint_mark_passed(CpuState* c, u16 pc) { s_checkpoint_passed = (u32)c->PB << 16 | pc; }

// The checkpoint's part for a quiescent run: a pending IRQ, then idle detection.
__attribute__((always_inline)) static inline bool checkpoint_quiescent(CpuState* c, u16 pc, bool may_idle) {
  // A quiescent run takes a pending IRQ before the next instruction (not before its
  // first one).
  if (!c->i && g_recomp_run_step != 0 && run_irq_pending()) {
    g_interp_bridge.next_unwind_is_deadline = 1;
    return true;
  }
  if (!may_idle) {
    idle_step_without_record();
    return false;
  }
  if (idle_state_repeats(c, pc)) {
    g_interp_bridge.quiescent_yield = 1;
    g_interp_bridge.next_unwind_is_deadline = 1;
    return true;
  }
  return false;
}

[[gnu::noinline]] static void checkpoint_scope() {
  rc_console_catch_up();
  // The scope counts every instruction against its budget.
  RtlGuestScopeCheckpoint();
  s_rt->refresh_charge();
}

__attribute__((always_inline)) static inline bool rc_checkpoint_inline(CpuState* c, u16 pc, bool may_idle) {
  if (s_checkpoint_passed != 0xFFFFFFFFu) [[unlikely]] {
    const bool passed = s_checkpoint_passed == ((u32)c->PB << 16 | pc);
    s_checkpoint_passed = 0xFFFFFFFFu;
    if (passed) return false;
  }
  if (RtlGuestScopeActive()) [[unlikely]] {
    checkpoint_scope();
  } else {
    // The run loop charges the DRAM refresh due before every step; while the clock
    // has not moved since the last charge there is nothing to charge.
    if (g_cpu.master_clock != g_refresh_charged_upto || g_refresh_charged_upto == 0) snes_refresh_charge();
    // The watchdog's wall-clock test counts its calls: one checkpoint in
    // kRcWatchdogStride is plenty to catch a guest that never ends its frame.
    if (++s_watchdog_stride >= kRcWatchdogStride) [[unlikely]] {
      s_watchdog_stride = 0;
      rc_console_catch_up();
      WatchdogCheck();
    }
  }
  if (rc_deadline_reached(c)) return true;
  if (!owner_is_quiescent()) return false;
  return checkpoint_quiescent(c, pc, may_idle);
}

bool recomp_checkpoint_yield(CpuState* c, u16 pc, bool may_idle) { return rc_checkpoint_inline(c, pc, may_idle); }

bool rc_port_wait_handoff(CpuState* c, u32 port) {
  (void)c;
  rc_console_catch_up();
  if (!g_interp_run_fast_path || !owner_is_quiescent()) return false;
  return bridge_apu_port((u8)(port >> 16), (u16)port) && !cart_has_coprocessor(g_snes ? g_snes->cart : nullptr);
}

bool rc_engine_wait_handoff(CpuState* c, u16 pc) {
  rc_console_catch_up();
  return g_interp_run_fast_path && owner_is_quiescent() && wait_loops_special_pc((u32)c->PB << 16 | pc);
}

TierResult recomp_tail_to_tier(CpuState* c, u32 target, u32 site, u16 entry_s, u8 entry_kind) {
  rc_console_catch_up();
  target &= 0xFFFFFF;
  if (g_interp_bridge.bounce_owner_depth > 0) recomp_entry_skip_once(target);
  u8 bytes = entry_kind == 2 || entry_kind == 3 ? entry_kind : 0;
  return interp_tier_dispatch_tail(c, target, site, entry_s, bytes);
}

bool recomp_frame_is_interrupt_entry() { return recomp_entry_interrupt_frame(g_recomp_stack_top); }

TierResult recomp_return_to_engine(CpuState* c, u32 target) {
  rc_console_catch_up();
  target &= 0xFFFFFF;
  c->PB = (u8)(target >> 16);
  if (g_interp_bridge.bounce_owner_depth <= 0) return 0;
  recomp_entry_skip_once(target);
  return interp_bridge_lle_yield_unwind(c, target);
}

// Zero-initialised static storage: constructors may add before this file's run.
struct CatalogueEntry {
  const ProgramModule* module;
  const u32* jump_ins;
  u32 jump_in_count;
  bool registered;
};
static CatalogueEntry s_catalogue[1024];
static u32 s_catalogue_count;
static CatalogueEntry s_title;  // the title's tree (not catalogued: it registers itself)

// The entry of the active module, looked up again only when another is selected, and
// the last answer (the engine asks before every interpreted step of a run, and a run
// that idles starts at the same PC every time).
static const ProgramModule* s_allowed_module;
static const CatalogueEntry* s_allowed_entry;
static u32 s_allowed_pc = 0xFFFFFFFFu;
static bool s_allowed_answer;

static bool jump_in_allowed(u32 pc24) {
  const ProgramModule* active = snes_program_module_active();
  if (!active) return false;
  pc24 &= 0xFFFFFF;
  if (active != s_allowed_module) {
    const CatalogueEntry* e = s_title.module == active ? &s_title : nullptr;
    for (u32 i = 0; !e && i < s_catalogue_count; i++)
      if (s_catalogue[i].module == active) e = &s_catalogue[i];
    s_allowed_module = active;
    s_allowed_entry = e;
    s_allowed_pc = 0xFFFFFFFFu;
  }
  if (pc24 == s_allowed_pc) return s_allowed_answer;
  const CatalogueEntry* e = s_allowed_entry;
  // The engine's own wait fast paths run where the guest is interpreted.
  s_allowed_answer = e && e->jump_ins && std::binary_search(e->jump_ins, e->jump_ins + e->jump_in_count, pc24) &&
                     !wait_loops_special_pc(pc24);
  s_allowed_pc = pc24;
  return s_allowed_answer;
}

// What the engine runs after a body it entered returns to it.
static void after_body() {
  rc_console_catch_up();
  flush_pending();
}

namespace {
struct EntryFilterInstaller {
  EntryFilterInstaller() {
    recomp_entry_set_filter(jump_in_allowed);
    recomp_entry_set_filter_idle([] { return snes_program_module_active() == nullptr; });
    recomp_entry_set_after_body(after_body);
  }
};
EntryFilterInstaller s_filter_installer;
}  // namespace

void recomp_module_set_jump_ins(const ProgramModule* module, const u32* jump_ins, u32 jump_in_count) {
  s_title = CatalogueEntry{module, jump_ins, jump_in_count, true};
  s_allowed_module = nullptr;
}

static bool catalogue_holds_rom(const u8* rom, u64 length) {
  for (u32 i = 0; i < s_catalogue_count; i++)
    if (snes_program_module_rom_matches(s_catalogue[i].module, rom, length)) return true;
  return false;
}

void recomp_module_catalogue_add(const ProgramModule* module, const u32* jump_ins, u32 jump_in_count) {
  if (!module) return;
  if (s_catalogue_count == 0) snes_program_module_set_catalogue_probe(catalogue_holds_rom);
  if (s_catalogue_count == 1024) {
    std::fprintf(stderr, "[recomp] module catalogue full; '%s' dropped\n", module->id ? module->id : "");
    return;
  }
  s_catalogue[s_catalogue_count++] = CatalogueEntry{module, jump_ins, jump_in_count, false};
  s_allowed_module = nullptr;
}

u32 recomp_module_catalogue_count() { return s_catalogue_count; }

static const ProgramModule* select_from_catalogue(const char* id, const u8* rom, u64 length) {
  for (u32 i = 0; i < s_catalogue_count; i++) {
    CatalogueEntry& e = s_catalogue[i];
    if (id && (!e.module->id || std::strcmp(e.module->id, id) != 0)) continue;
    if (!snes_program_module_rom_matches(e.module, rom, length)) continue;
    if (!e.registered) {
      e.registered = true;
      if (!snes_program_module_register(e.module)) return nullptr;
    }
    snes_program_module_select(e.module);
    return e.module;
  }
  return nullptr;
}

const ProgramModule* recomp_module_catalogue_select_for_rom(const u8* rom, u64 length) {
  return select_from_catalogue(nullptr, rom, length);
}

const ProgramModule* recomp_module_catalogue_select_id(const char* id, const u8* rom, u64 length) {
  return select_from_catalogue(id, rom, length);
}

void recomp_wrapper_leak(TierResult r, const char* name) {
  std::fprintf(stderr, "[recomp] non-local-return SKIP_%d leaked past void alias %s\n", (int)r, name);
  std::fflush(stderr);
  std::abort();
}

// Every opcode and width, per-instruction and fused.
#define RC_OP_ROW(OP, H)                                                                            \
  u32 rc_op_##H##_0(CpuState* c, u16 pc, u32 v) { return rc_op<0x##H, true, true>(c, pc, v); }   \
  u32 rc_op_##H##_1(CpuState* c, u16 pc, u32 v) { return rc_op<0x##H, true, false>(c, pc, v); }  \
  u32 rc_op_##H##_2(CpuState* c, u16 pc, u32 v) { return rc_op<0x##H, false, true>(c, pc, v); }  \
  u32 rc_op_##H##_3(CpuState* c, u16 pc, u32 v) { return rc_op<0x##H, false, false>(c, pc, v); }  \
  u32 rc_fop_##H##_0(CpuState* c, u16 pc, u32 v) { return rc_op<0x##H, true, true, true>(c, pc, v); } \
  u32 rc_fop_##H##_1(CpuState* c, u16 pc, u32 v) { return rc_op<0x##H, true, false, true>(c, pc, v); } \
  u32 rc_fop_##H##_2(CpuState* c, u16 pc, u32 v) { return rc_op<0x##H, false, true, true>(c, pc, v); } \
  u32 rc_fop_##H##_3(CpuState* c, u16 pc, u32 v) { return rc_op<0x##H, false, false, true>(c, pc, v); }
#define RC_OP_16(R)                                                                                          \
  RC_OP_ROW(0, R##0) RC_OP_ROW(0, R##1) RC_OP_ROW(0, R##2) RC_OP_ROW(0, R##3) RC_OP_ROW(0, R##4)               \
  RC_OP_ROW(0, R##5) RC_OP_ROW(0, R##6) RC_OP_ROW(0, R##7) RC_OP_ROW(0, R##8) RC_OP_ROW(0, R##9)               \
  RC_OP_ROW(0, R##A) RC_OP_ROW(0, R##B) RC_OP_ROW(0, R##C) RC_OP_ROW(0, R##D) RC_OP_ROW(0, R##E) RC_OP_ROW(0, R##F)
RC_OP_16(0) RC_OP_16(1) RC_OP_16(2) RC_OP_16(3) RC_OP_16(4) RC_OP_16(5) RC_OP_16(6) RC_OP_16(7)
RC_OP_16(8) RC_OP_16(9) RC_OP_16(A) RC_OP_16(B) RC_OP_16(C) RC_OP_16(D) RC_OP_16(E) RC_OP_16(F)
