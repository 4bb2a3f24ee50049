// The out-of-line half of what translated bodies call: the end of each instruction
// (the run loop's step bookkeeping), the checkpoint's hand-back test and its idle
// detection, the hand-backs to the engine, the module catalogue and the mode
// wrappers' fatal line. The instructions themselves are instantiated in
// generated/recomp_op_instances_*.cpp. Main thread only.
#include "generated/recomp_runtime_inline.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <utility>

u64 g_recomp_write_epoch_at_start = 0;
u64 g_recomp_dynamic_epoch_at_start = 0;
RecompTransfer g_recomp_transfer;

// The services never change while a body runs; their record stays where it is.
const BridgeRuntimeServices* const g_rc_rt = bridge_runtime_services();

bool g_recomp_console_behind = false;
u64 g_rc_console_target;
bool g_recomp_console_quiet = false;
u64 g_rc_console_quiet_until;
u64 g_rc_console_synced_at;
const Snes* g_rc_console_snes;
bool g_rc_console_stretch = true;
void recomp_set_console_stretch(bool on) {
  g_rc_console_stretch = on;
  g_recomp_console_quiet = g_recomp_console_quiet && on;
}

// The console brought up to the instructions left behind, through the commits'
// short-move window (the stretch lies within the window of the sync that worked it
// out, so this is mostly a move of the beam's dot).
static inline void console_catch_up() {
  g_recomp_console_behind = false;
  snes_sync_windowed(g_snes, &g_bridge_commit_window, g_rc_console_target);
}

void recomp_console_catch_up_now() { console_catch_up(); }

void recomp_console_catch_up_within_stretch() {
  console_catch_up();
  g_rc_console_synced_at = g_snes->masterClock;
}

// A work-RAM read filter may look at the console (the beam, its counters) but changes
// nothing the stretch depends on: it sees the console caught up, and the stretch goes
// on.
static void filter_catch_up() { rc_console_catch_up_within_stretch(); }
static const bool s_filter_catch_up_installed = (cpu_set_wram_read_filter_catch_up(filter_catch_up), true);

u64 rc_fetch_master_bytes(const CpuState* c, u16 pc, u32 n) {
  u64 m = 0;
  for (u32 i = 0; i < n; i++) m += cpu_region_speed((u32)c->PB << 16 | (u16)(pc + i));
  return m;
}

bool recomp_console_sync_full(CpuState* c) { return console_sync_full(c); }

bool recomp_quiescent_flush(CpuState* c, bool quiet, bool run_on) { return quiescent_flush(c, quiet, run_on); }

void recomp_insn_end_rest(CpuState* c, u64 d, bool run_on, bool bus) { rc_insn_end_rest(c, d, run_on, bus); }

void recomp_insn_end(CpuState* c, u32 cycles) { rc_insn_end_inline(c, cycles); }
u32 recomp_checkpoint_full(CpuState* c, u16 pc, bool may_idle, bool opens) {
  return rc_checkpoint_full(c, pc, may_idle, opens);
}
u32 recomp_run_checkpoint(CpuState* c, u16 pc, bool may_idle, bool opens) {
  return rc_run_checkpoint(c, pc, may_idle, opens);
}
void recomp_run_insn_end(CpuState* c, u32 cycles, u32 check, bool goes_on, u16 next, bool bus) {
  rc_run_insn_end(c, cycles, check, goes_on, next, bus);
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
// The kept states by step, as the tables keep them (step % kWaitSnapshotSlots picks the
// entry s_pending_at names), and one spare entry: a state is captured into the spare
// and, when kept, takes the place of the entry it replaces, which becomes the spare.
PendingState s_pending[kWaitSnapshotSlots + 1];
constexpr std::array<u8, kWaitSnapshotSlots> identity_slots() {
  std::array<u8, kWaitSnapshotSlots> a{};
  for (u32 i = 0; i < kWaitSnapshotSlots; i++) a[i] = (u8)i;
  return a;
}
std::array<u8, kWaitSnapshotSlots> s_pending_at = identity_slots();
u8 s_pending_spare = kWaitSnapshotSlots;
PendingState& pending_at_step(u32 step) { return s_pending[s_pending_at[step % kWaitSnapshotSlots]]; }
u64 s_span_epoch = ~0ull;
u32 s_span_first;  // the first step of the stretch
u32 s_span_end;    // one past the last step kept
}  // namespace

WaitRunTables* g_rc_span_table;
bool g_rc_span_direct;
i32 g_rc_tables_depth = INT32_MIN;
WaitRunTables* g_rc_tables;

static void flush_pending() {
  if (!g_rc_span_table) return;
  if (!g_rc_span_direct) {
    u32 first = s_span_end - s_span_first > kWaitSnapshotSlots ? s_span_end - kWaitSnapshotSlots : s_span_first;
    for (u32 k = first; k < s_span_end; k++) {
      const PendingState& p = pending_at_step(k);
      if (p.span == s_span_id && p.s.step == k) wait_record_snapshot(g_rc_span_table, p.s);
      else forget_slot(g_rc_span_table, k);
    }
  }
  g_rc_span_table = nullptr;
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

// What a capture that found no repeat counted, kept while rc_idle_self_jump asks for
// it: its step + 1 (0 none), the repeats it found and the epochs its state held.
namespace {
struct IdleCounted {
  u32 step1;
  u32 repeat;
  u64 write_epoch, continuous_read_epoch, idle_live_epoch;
};
IdleCounted s_counted;
bool s_count_wanted;
void note_counted(const WaitSnapshot& cur, u32 repeat) {
  if (s_count_wanted) [[unlikely]]
    s_counted = IdleCounted{cur.step + 1, repeat, cur.write_epoch, cur.continuous_read_epoch, cur.idle_live_epoch};
}
}  // namespace

bool rc_idle_state_repeats(CpuState* c, u16 pc) {
  if (!g_interp_run_fast_path) return false;
  WaitRunTables* t = rc_tables_at_depth(g_interp_bridge.depth);
  if (!t) return false;
  const u64 epoch = g_interp_bridge_write_epoch;
  const u32 step = g_recomp_run_step;
  if (t != g_rc_span_table || epoch != s_span_epoch) {
    bool fresh = t != g_rc_span_table;
    if (fresh) flush_pending();
    g_rc_span_direct = false;
    // Live records in the tables exist only from before this body ran (or a flush):
    // after a write of the body's own, everything there is older.
    // (Once the tables have been cleared, only the slots recorded since can be live,
    // and none of them where every one is of an earlier epoch.)
    if (fresh && !(t->cleared_once && t->newest_write_epoch < epoch)) {
      u64 live = t->cleared_once ? t->used_slots : ~0ull;
      for (; live && !g_rc_span_direct; live &= live - 1) {
        u32 slot = (u32)__builtin_ctzll(live);
        if (t->slot_owner[slot] != 0xFF && t->snapshots[slot].write_epoch == epoch) g_rc_span_direct = true;
      }
    }
    g_rc_span_table = t;
    s_span_epoch = epoch;
    s_span_first = s_span_end = step;
    s_span_id++;
  }
  const WaitSnapshot* idle = nullptr;
  u32 repeat = 0;
  if (g_rc_span_direct) {
    WaitSnapshot cur;
    capture_into(c, pc, &cur);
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
    note_counted(cur, repeat);
    wait_record_snapshot(t, cur, bucket);
    return false;
  }
  PendingState& spare = s_pending[s_pending_spare];
  WaitSnapshot& cur = spare.s;
  capture_into(c, pc, &cur);
  u32 bucket = 0xFF;
  u32 first = cur.step - s_span_first > kWaitSnapshotSlots ? cur.step - kWaitSnapshotSlots : s_span_first;
  KeyHead& head = s_key_heads[register_key(cur)];
  u32 link = head.span == s_span_id ? head.step1 : 0;
  // Only kept states with these registers can match: walk them, newest first.
  for (u32 k1 = link; k1 > first && k1 - 1 < s_span_end;) {
    PendingState& p = pending_at_step(k1 - 1);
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
  note_counted(cur, repeat);
  spare.bucket = (u8)bucket;
  spare.prev_same_key = link;
  spare.span = s_span_id;
  u8& at = s_pending_at[cur.step % kWaitSnapshotSlots];
  std::swap(at, s_pending_spare);
  head = KeyHead{s_span_id, cur.step + 1};
  s_span_end = cur.step + 1;
  return false;
}

// Every pass of a jump to itself starts in the same state: the same registers and, as
// long as no bus access moves them, the same epochs. The detection compares a state
// with the recent ones of the same registers and write epoch, and counts one with its
// continuous-read epoch too as a repeat (and the idle-live epoch, part of the bucket,
// moves only with it): so a pass finds the previous pass's state with one repeat
// more (a run's first step excepted, whose state never counts), and the pass where the
// count reaches two ends the run. Every way out of the loop is a checkpoint yield that
// ends the run, so the states the skipped passes would have recorded are never looked
// at. Where an epoch moves, the loop goes on pass by pass: the earlier passes' states
// then count no more.
namespace {
// `pass(w)` performs one pass with the operand word w (v, with the idle bit where the
// capture is skipped); `later` the passes that skip it, once `later.ready()` has found
// the state they rely on (else they run as `pass`).
template <class Pass, class Later>
__attribute__((always_inline)) inline u32 self_jump_passes(CpuState* c, u16 pc, u32 v, Pass pass, Later later) {
  const u32 first = g_recomp_run_step;
  IdleCounted seen;
  u32 repeat;  // the repeats the next pass's capture would find
  u32 st;
  bool settled;
  if (first == 0 && g_interp_run_fast_path && owner_is_quiescent() && rc_tables_at_depth(g_interp_bridge.depth)) {
    // The state of a run's first step never counts: that pass's capture finds nothing
    // and neither does the next one's.
    const u32 pc24 = (u32)c->PB << 16 | pc;
    if (pc24 == g_recomp_jump_in_pc24 && g_recomp_insns == g_recomp_jump_in_insns) {
      // The body entered here starts with this loop: the engine's record of the step
      // is of no use to it (this pass empties that slot) and may be left out.
      const u32 key = recomp_idle_entry_key(pc24, c->m, c->x, c->e);
      if (!recomp_entry_starts_idle(key)) recomp_entry_note_idle_entry(key);
    }
    // (Nothing a pass does changes what `later` relies on.)
    settled = later.ready();
    st = settled ? later() : pass(v | kRcNoIdle);
    if (st & kRcYield) return st;
    seen = IdleCounted{1, 0, g_interp_bridge_write_epoch, g_bridge_bus.continuous_read_epoch,
                       g_bridge_bus.idle_live_epoch};
    repeat = 0;
  } else {
    s_counted.step1 = 0;
    const u8 bank = c->PB;
    s_count_wanted = true;
    st = pass(v);
    s_count_wanted = false;
    if (st & kRcYield) return st;
    // A JML to this address from a mirror of its bank moves the bank on the first pass:
    // the state that repeats is the next pass's.
    if (s_counted.step1 != first + 1 || c->PB != bank) {
      for (;;) {
        st = pass(v);
        if (st & kRcYield) return st;
      }
    }
    seen = s_counted;
    repeat = seen.repeat + 1;
    settled = later.ready();
  }
  // The run, its owner and its tables stay what they are while the guest loops here:
  // only the epochs are looked at again.
  for (;; repeat++) {
    if (g_interp_bridge_write_epoch != seen.write_epoch ||
        g_bridge_bus.continuous_read_epoch != seen.continuous_read_epoch ||
        g_bridge_bus.idle_live_epoch != seen.idle_live_epoch) {
      break;
    } else if (settled && repeat < 2 && later.passes_at_once(2 - repeat)) {
      rc_idle_yield();
      return kRcYield;
    } else if (repeat >= 2) {
      // The pass the detection ends: the checkpoint's other tests first.
      if (settled ? later.checkpoint() : rc_checkpoint_inline(c, pc, false)) return kRcYield;
      rc_idle_yield();
      return kRcYield;
    }
    st = settled ? later() : pass(v | kRcNoIdle);
    if (st & kRcYield) return st;
  }
  for (;;) {
    st = pass(v);
    if (st & kRcYield) return st;
  }
}

// Passes of a jump to itself that capture no state (all but a mid-run first pass): the
// checkpoint and the instruction end as the instance makes them, less the tests whose
// answers cannot change while the guest loops here.
template <int OP, bool M16, bool X16>
struct SettledPass {
  static_assert(!rc_touches_bus<(u32)OP, !M16, !X16>(), "a jump to itself makes no bus access of its own");
  static constexpr u32 n = rc_insn_length(OP, M16, X16);
  CpuState* c;
  u16 pc;
  u32 v;
  u64 threshold = 0;
  // The idle tables whose slot a step without a record empties (idle_slot_tables).
  WaitRunTables* forget = nullptr;
  // What each pass in this bank works out alike: where the instruction is, the time
  // of its bytes and the address of its last one.
  u32 bank = 0x100;
  u32 pc24 = 0, last_address = 0;
  u64 fetch = 0;

  // What the instance tests that nothing in a pass changes: no straight-line run open
  // at the jump (a pass's own checkpoint closes one), no hooked body's checkpoint
  // passed, no guest scope, the runtime's own refresh charge, no SA-1 owning APU time;
  // and the periodic catch-up's threshold, a setting.
  bool ready() {
    const Cart* cart = g_snes ? g_snes->cart : nullptr;
    if (g_rc_run_next == ((u32)c->PB << 16 | pc) || g_rc_checkpoint_passed != 0xFFFFFFFFu || RtlGuestScopeActive() ||
        g_rc_rt->refresh_charge != &snes_refresh_charge || (cart && cart->type == kCartSa1 && cart->sa1))
      return false;
    threshold = g_rc_rt->periodic_flush_threshold();
    forget = idle_slot_tables();
    return true;
  }
  // The full checkpoint with no state capture.
  __attribute__((always_inline)) bool checkpoint() {
    rc_refresh_if_moved();
    rc_watchdog_count();
    if (rc_deadline_reached(c)) return true;
    if (!owner_is_quiescent()) return false;
    if (quiescent_irq_taken(c)) return true;
    if (forget) forget_slot(forget, g_recomp_run_step);
    return false;
  }
  __attribute__((always_inline)) u32 operator()() {
    if (checkpoint()) return kRcYield;
    // (A JML entered from a mirror of its bank moves it on the first pass.)
    if (c->PB != bank) [[unlikely]] {
      bank = c->PB;
      pc24 = bank << 16 | pc;
      fetch = rc_fetch_master(c, pc, n);
      last_address = rc_last_byte_address(c, pc, n);
    }
    const u32 st = begin_and_exec();
    rc_insn_end_run<true>(c, cycles, false, false, threshold);
    return st;
  }
  // The instruction's start and semantics, which leave the same state at every pass of
  // a bank: its time in `cycles` and master cycles in `d`, 0 after a pass that moved
  // the bank (the next one then differs).
  u32 cycles = 0;
  u64 d = 0;
  __attribute__((always_inline)) u32 begin_and_exec() {
    rc_begin_at(
        c, pc24, n, [this] { return fetch; }, [this] { return last_address; },
        n == 1 ? (u8)OP : (u8)(v >> (8 * (n - 2))), false);
    RcOps<M16, X16, RcTimedBus> p{c, pc, v, 0, 0};
    ops816::exec<(u32)OP>(p);
    cycles = std::max<u32>(kRcCycles[OP] + p.xc, 1);
    d = c->PB == bank ? rc_insn_master(cycles) : 0;
    return p.st;
  }

  // The last k passes and the checkpoint that ends the loop at once, where the clock
  // they reach meets nothing the passes' checkpoints and ends look for: no deadline, no
  // watchdog test but the last checkpoint's, no IRQ to take, no DRAM refresh charged but
  // the phase's, the console within its stretch, the periodic APU catch-up short of its
  // threshold. The machine is then left as the passes leave it (each pass writes what
  // the last one wrote, and the refresh the passes' ends add to the phase is charged as
  // its sum) and the last checkpoint counts towards the watchdog as it would.
  __attribute__((always_inline)) bool passes_at_once(u32 k) {
    if (!d || c != &g_cpu || !owner_is_quiescent()) return false;
    const u64 m = c->master_clock, end = m + k * d;
    const u64 deadline = g_interp_bridge.master_deadline;
    const Snes* snes = g_snes;
    const u64 last = *g_rc_rt->last_sync_master;
    if ((deadline != 0 && end >= deadline) || g_rc_watchdog_stride + k >= kRcWatchdogStride ||
        !g_recomp_console_quiet || !snes || snes != g_rc_console_snes ||
        snes->masterClock != g_rc_console_synced_at || m < g_rc_console_synced_at || end > g_rc_console_quiet_until ||
        last > m || end - last >= threshold || g_bridge_bus.apu_pending_master + k * d >= threshold)
      return false;
    if ((!c->i && run_irq_pending()) || end > snes_refresh_quiet_limit()) return false;
    const u32 step = g_recomp_run_step;
    g_rc_watchdog_stride += k;
    if (forget)
      for (u32 j = 0; j < k; j++) forget_slot(forget, step + j);
    begin_and_exec();
    g_interp_wlog_pc24 = 0;
    g_bridge_bus.timing_active = 0;
    g_recomp_insns += k;
    g_recomp_run_step = step + k;
    c->cpu_cycles += k * cycles;
    c->master_clock = end;
    c->instruction_start = end;
    g_recomp_console_behind = true;
    g_rc_console_target = end;
    g_bridge_bus.apu_pending_master += k * d;
    snes_refresh_charge_inline();
    // The last checkpoint's count, then its note in the idle tables.
    rc_watchdog_count();
    if (forget) forget_slot(forget, step + k);
    return true;
  }
};

struct PlainLater {
  bool ready() { return false; }
  bool checkpoint() { return false; }
  bool passes_at_once(u32) { return false; }
  u32 operator()() { return 0; }
};
}  // namespace

u32 rc_idle_self_jump(CpuState* c, u16 pc, u32 v, RcOpFn op) {
  return self_jump_passes(c, pc, v, [=](u32 w) { return op(c, pc, w); }, PlainLater{});
}

template <int OP, bool M16, bool X16>
static u32 self_jump(CpuState* c, u16 pc, u32 v) {
  return self_jump_passes(c, pc, v, [=](u32 w) { return rc_op<OP, M16, X16>(c, pc, w); },
                          SettledPass<OP, M16, X16>{c, pc, v & 0xFFFFFF});
}
#define RC_SJ_OP(H)                                                                            \
  u32 rc_sj_##H##_0(CpuState* c, u16 pc, u32 v) { return self_jump<0x##H, true, true>(c, pc, v); }   \
  u32 rc_sj_##H##_1(CpuState* c, u16 pc, u32 v) { return self_jump<0x##H, true, false>(c, pc, v); }  \
  u32 rc_sj_##H##_2(CpuState* c, u16 pc, u32 v) { return self_jump<0x##H, false, true>(c, pc, v); }  \
  u32 rc_sj_##H##_3(CpuState* c, u16 pc, u32 v) { return self_jump<0x##H, false, false>(c, pc, v); }
RC_SJ_OP(4C)
RC_SJ_OP(5C)
RC_SJ_OP(80)
RC_SJ_OP(82)
#undef RC_SJ_OP

u32 g_rc_watchdog_stride;
void recomp_watchdog_check() {
  g_rc_watchdog_stride = 0;
  rc_console_catch_up_within_stretch();
  WatchdogCheck();
}
u32 g_rc_checkpoint_passed = 0xFFFFFFFFu;
u32 g_rc_run_next = 0xFFFFFFFFu;

static bool s_runs_enabled = true;
void recomp_set_straight_runs(bool on) {
  s_runs_enabled = on;
  g_rc_run_next = 0xFFFFFFFFu;
}

// The clock up to which the run's checkpoints and instruction ends can meet none of
// what their full forms look for: no deadline, no DRAM refresh, no periodic APU
// catch-up; nor does a quiescent run have an IRQ to take. Up to there only guest
// instructions move the clock, and the guest cannot change any of these without
// touching the I/O area, which ends the run. The rules whose form is not the
// runtime's own (a guest scope, an installed refresh charge) keep every instruction's
// full bookkeeping. False: none to gain.
u64 g_rc_run_limit;
bool g_rc_run_forgets;
// The run's limit apart from the periodic APU rule, and that rule's threshold.
static u64 s_run_fixed_limit, s_run_threshold;
void recomp_run_flushed(CpuState* c) {
  // The catch-up left nothing owed and its time at the clock.
  const u64 m = c->master_clock;
  if (g_bridge_bus.apu_pending_master != 0 || *g_rc_rt->last_sync_master != m) return;
  g_rc_run_limit = std::min(s_run_fixed_limit, m + std::min<u64>(s_run_threshold, ~0ull - m));
}
// What idle_step_without_record would do at each of the run's steps.
static void run_note_forgets() {
  g_rc_run_forgets = owner_is_quiescent() && idle_slot_tables();
}

bool recomp_run_open(CpuState* c) {
  const u64 m = c->master_clock;
  // The console's sync only leaves it behind up to the end of its stretch (asked first:
  // where the beam meets an event at every step there is no stretch to run in).
  const Snes* snes = g_snes;
  if (!g_recomp_console_quiet || g_rc_console_quiet_until <= m || !snes || snes != g_rc_console_snes ||
      snes->masterClock != g_rc_console_synced_at || m < g_rc_console_synced_at)
    return false;
  if (!s_runs_enabled || c != &g_cpu || RtlGuestScopeActive() || g_rc_rt->refresh_charge != &snes_refresh_charge ||
      bridge_sa1_owns_apu_time())
    return false;
  if (owner_is_quiescent() && !c->i && run_irq_pending()) return false;
  u64 limit = g_rc_console_quiet_until + 1;
  // The refresh charges nothing up to its quiet limit.
  limit = std::min(limit, snes_refresh_quiet_limit() + 1);
  if (g_interp_bridge.master_deadline != 0) limit = std::min(limit, g_interp_bridge.master_deadline);
  // The periodic catch-up is not due while the time since the last one and the time
  // owed (which grows no faster than the clock) are both short of the threshold.
  const u64 threshold = rc_flush_threshold(), last = *g_rc_rt->last_sync_master;
  const u64 pending = g_bridge_bus.apu_pending_master;
  if (last > m || pending >= threshold) return false;
  s_run_fixed_limit = limit;
  s_run_threshold = threshold;
  limit = std::min(limit, last + std::min<u64>(threshold, ~0ull - last));
  limit = std::min(limit, m + (threshold - pending));
  g_rc_run_limit = limit;
  run_note_forgets();
  return limit > m;
}

bool recomp_run_idle_checkpoint(CpuState* c, u16 pc) {
  rc_refresh_if_moved();
  rc_watchdog_count();
  if (!owner_is_quiescent()) return false;
  if (rc_idle_state_repeats(c, pc)) {
    rc_idle_yield();
    return true;
  }
  // The detection may have moved the stretch whose states it keeps itself.
  run_note_forgets();
  return false;
}
void recomp_checkpoint_mark_passed(CpuState* c, u16 pc) { g_rc_checkpoint_passed = (u32)c->PB << 16 | pc; }

void rc_checkpoint_scope() {
  rc_console_catch_up();
  // The scope counts every instruction against its budget.
  RtlGuestScopeCheckpoint();
  g_rc_rt->refresh_charge();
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

TierResult recomp_tail_computed_to_tier(CpuState* c, u32 target, u32 site, u16 entry_s, u8 entry_kind) {
  interp_tier_note_computed_target(c, target & 0xFFFFFF);
  return recomp_tail_to_tier(c, target, site, entry_s, entry_kind);
}

bool recomp_prologue(CpuState* c, const char* name, u16 entry_offset, u16* entry_s, u8* entry_kind,
                     u32* expected_return) {
  return rc_prologue_inline(c, name, entry_offset, entry_s, entry_kind, expected_return);
}
TierResult recomp_yield(CpuState* c, u32 pc24) { return rc_yield_inline(c, pc24); }
TierResult recomp_return(CpuState* c, u8 k, u16 old_s, u32 target, u32 site, u16 entry_s, u8 entry_kind,
                         u32 expected_return) {
  return rc_return_inline(c, k, old_s, target, site, entry_s, entry_kind, expected_return);
}
TierResult recomp_tail_body(CpuState* c, TranslatedBody body, u16 entry_s, u8 entry_kind) {
  return rc_tail_body_inline(c, body, entry_s, entry_kind);
}
TierResult recomp_tail_chain(CpuState* c, TranslatedBody body, u32 target, u16 entry_s, u8 entry_kind) {
  return rc_tail_chain_inline(c, body, target, entry_s, entry_kind);
}
TierResult recomp_tail_tier(CpuState* c, u32 target, u32 site, u16 entry_s, u8 entry_kind) {
  return rc_tail_tier_inline(c, target, site, entry_s, entry_kind);
}
TierResult recomp_tail_computed(CpuState* c, u32 target, u32 site, u16 entry_s, u8 entry_kind) {
  return rc_tail_computed_inline(c, target, site, entry_s, entry_kind);
}
TierResult recomp_rti_exit(CpuState* c, u16 pc) { return rc_rti_exit_inline(c, pc); }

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
// the latest answers by PC (the engine asks before every interpreted step of a run: a
// run that idles starts at the same PC every time, and a wait loop the engine runs
// asks at each of its few PCs on every pass).
constexpr u32 kAllowedAnswers = 64;
struct AllowedAnswer {
  u32 pc;  // 0xFFFFFFFF: none
  bool yes;
};
static const ProgramModule* s_allowed_module;
static const CatalogueEntry* s_allowed_entry;
static AllowedAnswer s_allowed[kAllowedAnswers];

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
    for (AllowedAnswer& a : s_allowed) a.pc = 0xFFFFFFFFu;
    recomp_entry_forget_idle_entries();
  }
  // (By the low bits: the PCs of a short loop, a few bytes apart, take slots of their own.)
  AllowedAnswer& a = s_allowed[(pc24 ^ (pc24 >> 16)) % kAllowedAnswers];
  if (a.pc == pc24) return a.yes;
  const CatalogueEntry* e = s_allowed_entry;
  // The engine's own wait fast paths run where the guest is interpreted.
  a.yes = e && e->jump_ins && std::binary_search(e->jump_ins, e->jump_ins + e->jump_in_count, pc24) &&
          !wait_loops_special_pc(pc24);
  a.pc = pc24;
  return a.yes;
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
  g_jump_in_admission_epoch++;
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
