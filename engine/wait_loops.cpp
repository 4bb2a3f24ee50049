// Wait-loop fast paths and idle detection, plugged into the run loop. Per-run tables
// come from a pool indexed by the bridge depth: a nested run always has a greater
// depth than the runs it interrupts, so a slot is reused only once its run is over.
#include "engine/wait_loops.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/bounce.h"
#include "engine/bridge.h"
#include "engine/bridge_bus.h"
#include "engine/hooks.h"
#include "cpu65816/interp816.h"
#include "cpu65816/recomp_isa.h"
#include "engine/native_blocks.h"
#include "engine/port_poll.h"
#include "engine/recomp_entry.h"
#include "engine/run_loop.h"
#include "guest/cpu_state.h"
#include "guest/dram_refresh.h"
#include "snes/cart.h"
#include "snes/dma.h"
#include "snes/snes.h"

constexpr u32 kWaitVblankPcs[kWaitVblankPcCount] = {
    0xC0849E, 0xC084A1, 0xC084A3, 0xC084A6, 0xC20B51, 0xC20B57, 0xC20B82, 0xC20B87, 0xC2DB39, 0xC2DB3E, 0xC618D1,
    0xC618D6, 0xC8F40F, 0xC8F414, 0xC8F425, 0xC8F42A, 0xCA6D13, 0xCA6D18, 0xCC0538, 0xCC053D, 0xCC054E, 0xCC0553,
};

namespace {

bool s_switches_read = false;
bool s_d9_on = true;
bool s_vff_on = true;
bool s_pollgate_on = true;
bool s_jump_on = true;
int s_jump_forced = -1;  // wait_loops_set_jump_stand_in: -1 none
u64 s_jump_runs = 0;
bool s_vff_log = false;
bool s_yield_diag = false;
int s_d9_bytes = 0;  // 0 unknown, 1 valid, 2 invalid
u32 s_yield_diag_lines = 0;

WaitRunTables s_pool[kWaitPoolDepth + 1];

// Absent, empty or starting with "0" leaves the mechanism on.
bool mechanism_on(const char* name) {
  const char* v = std::getenv(name);
  return !v || !*v || v[0] == '0';
}

void read_switches() {
  if (s_switches_read) return;
  s_switches_read = true;
  s_d9_on = mechanism_on("OSTRELVANE_NO_D9FF");
  s_vff_on = mechanism_on("OSTRELVANE_NO_VBLANK_FF");
  s_pollgate_on = mechanism_on("OSTRELVANE_NO_POLLGATE");
  s_jump_on = s_jump_forced >= 0 ? s_jump_forced != 0 : mechanism_on("OSTRELVANE_NO_WAIT_JUMP");
  const char* log = std::getenv("OSTRELVANE_VFF_LOG");
  s_vff_log = log && *log && log[0] != '0';
  s_yield_diag = std::getenv("OSTRELVANE_YIELD_DIAG") != nullptr;
}

void bypass() { g_native_only_bridge_stats.generic_accelerations_bypassed++; }

void sync_console(CpuState* cpu) {
  if (!g_snes) return;
  snes_sync_master_clock(g_snes, cpu->master_clock);
  cart_sync_coprocessors(g_snes->cart, cpu->master_clock);
}

// A look at guest memory that does not count as a volatile read.
u8 look(CpuState* cpu, u32 address24) {
  u64 saved = g_bridge_bus.volatile_read_epoch;
  u8 v = bridge_bus_read(cpu, address24 & 0xFFFFFF);
  g_bridge_bus.volatile_read_epoch = saved;
  return v;
}

void set_pc(Interp816& r, u32 pc24) {
  r.PBR = (u8)(pc24 >> 16);
  r.PC = (u16)pc24;
}

u32 exit_set(InterpRun* run, u8 site, u32 pc24) {
  set_pc(run->interp, pc24);
  sync_interp_to_cpu(&run->interp, run->cpu);
  lle_resume_set(pc24, site, run->cpu->S);
  bridge_apu_flush_deferred(run->cpu);
  return 1;
}

[[gnu::always_inline]] inline WaitSnapshot capture_state(const InterpRun* run) {
  const Interp816& r = run->interp;
  WaitSnapshot s{};
  s.pc = run_pc24(run);
  s.a = r.A;
  s.x = r.X;
  s.y = r.Y;
  s.s = r.S;
  s.d = r.D;
  s.db = r.DBR;
  s.pb = r.PBR;
  s.c = r.c;
  s.z = r.z;
  s.v = r.v;
  s.n = r.n;
  s.i = r.i;
  s.dflag = r.d;
  s.xflag = r.x;
  s.mflag = r.m;
  s.e = r.e;
  s.write_epoch = g_interp_bridge_write_epoch;
  s.continuous_read_epoch = g_bridge_bus.continuous_read_epoch;
  s.idle_live_epoch = g_bridge_bus.idle_live_epoch;
  s.volatile_read_epoch = g_bridge_bus.volatile_read_epoch;
  s.native_opcodes = g_native_only_bridge_stats.generated_native_opcodes;
  s.step = run->step_count;
  return s;
}

bool same_registers(const WaitSnapshot& a, const WaitSnapshot& b) {
  return a.pc == b.pc && a.a == b.a && a.x == b.x && a.y == b.y && a.s == b.s && a.d == b.d && a.db == b.db &&
         a.pb == b.pb && a.c == b.c && a.z == b.z && a.v == b.v && a.n == b.n && a.i == b.i && a.dflag == b.dflag &&
         a.xflag == b.xflag && a.mflag == b.mflag && a.e == b.e;
}

void load_registers(Interp816& r, const WaitSnapshot& s) {
  set_pc(r, s.pc);
  r.A = s.a;
  r.X = s.x;
  r.Y = s.y;
  r.S = s.s;
  r.D = s.d;
  r.DBR = s.db;
  r.c = s.c;
  r.z = s.z;
  r.v = s.v;
  r.n = s.n;
  r.i = s.i;
  r.d = s.dflag;
  r.x = s.xflag;
  r.m = s.mflag;
  r.e = s.e;
}

// --- direct-page wait loop ($C0:84B2 LDA $D9; BEQ $84B2)

bool d9_bytes_valid(CpuState* cpu) {
  if (s_d9_bytes == 0) {
    static const u8 kBytes[4] = {0xA5, 0xD9, 0xF0, 0xFC};
    bool ok = true;
    for (u32 i = 0; i < 4; i++) ok = ok && look(cpu, 0xC084B2 + i) == kBytes[i];
    s_d9_bytes = ok ? 1 : 2;
  }
  return s_d9_bytes == 1;
}

void d9_advance(CpuState* cpu, u32 cpu_cycles, u64 master) {
  cpu->cpu_cycles += cpu_cycles;
  cpu->master_clock += master;
  // The loop's time is guest time like any other step's.
  if (!bridge_sa1_owns_apu_time()) g_bridge_bus.apu_pending_master += master;
}

bool d9_deadline(const CpuState* cpu) {
  u64 deadline = g_interp_bridge.master_deadline;
  return deadline && cpu->master_clock >= deadline;
}

// The BEQ at $84B4: true when taken (back to the LDA); not taken it falls through to
// the instruction after its operand, $84B6.
bool d9_branch(InterpRun* run) {
  CpuState* cpu = run->cpu;
  Interp816& r = run->interp;
  bool taken = r.z != 0;
  d9_advance(cpu, taken ? 3 : 2, taken ? 18 : 12);
  set_pc(r, taken ? 0xC084B2 : 0xC084B6);
  sync_console(cpu);
  cpu->instruction_start = cpu->master_clock;
  return taken;
}

// -1 when the loop was left at $84B6 (or not entered), else the run's result.
i32 direct_page_loop(InterpRun* run) {
  CpuState* cpu = run->cpu;
  Interp816& r = run->interp;
  u32 pc = run_pc24(run);
  // (The loop's two PCs first: every other step of a quiescent run stops there.)
  if (pc != 0xC084B2 && pc != 0xC084B4) return -1;
  if (!s_d9_on || !g_snes || r.i || g_bridge_bus.timing_active) return -1;
  if (r.m != 1 || r.e != 0 || r.D != 0) return -1;
  if (!g_snes->vIrqEnabled || g_snes->vTime != 216) return -1;
  if (interp816_native_only_enabled()) {
    bypass();
    return -1;
  }
  if (!d9_bytes_valid(cpu)) return -1;
  g_native_only_bridge_stats.dp_wait_loop_skips++;
  for (;;) {
    pc = run_pc24(run);
    if (g_snes->irqFlag) return (i32)exit_set(run, kResumeSiteD9Irq, pc);
    if (d9_deadline(cpu)) return (i32)exit_set(run, kResumeSiteD9Deadline, pc);
    if (pc == 0xC084B4) {
      if (!d9_branch(run)) return -1;
      continue;
    }
    // The LDA $D9.
    d9_advance(cpu, 3, 18);
    u8 v = cpu->wram[0xD9];
    r.A = (u16)((r.A & 0xFF00) | v);
    r.z = v == 0;
    r.n = v >> 7;
    sync_console(cpu);
    if (g_snes->irqFlag) return (i32)exit_set(run, kResumeSiteD9Irq, 0xC084B4);
    if (d9_deadline(cpu)) return (i32)exit_set(run, kResumeSiteD9Deadline, 0xC084B4);
    set_pc(r, 0xC084B4);
    if (!d9_branch(run)) return -1;
  }
}

// --- vertical-blank fast-forward

// The banks and the low six address bits the vertical-blank waits use: most PCs are
// turned away by these two bit tests, before the list is looked through.
constexpr u64 vblank_pc_bits(bool banks) {
  u64 bits = 0;
  for (u32 p : kWaitVblankPcs) bits |= 1ull << (banks ? (p >> 16) - 0xC0 : p & 63);
  return bits;
}
constexpr u64 kVblankBanks = vblank_pc_bits(true);
constexpr u64 kVblankLowBits = vblank_pc_bits(false);
static_assert([] {
  for (u32 p : kWaitVblankPcs)
    if (p >> 16 < 0xC0 || p >> 16 > 0xFF) return false;
  return true;
}(), "the vertical-blank waits lie in banks $C0-$FF");

[[gnu::noinline]] bool vblank_pc_listed(u32 pc) {
  for (u32 p : kWaitVblankPcs)
    if (p == pc) return true;
  return false;
}

inline bool is_vblank_pc(u32 pc) {
  const u32 bank = (pc >> 16) - 0xC0;  // wraps above 63 for banks below $C0
  return bank <= 63 && ((kVblankBanks >> bank) & 1) && ((kVblankLowBits >> (pc & 63)) & 1) && vblank_pc_listed(pc);
}

void flush_in_slices(CpuState* cpu, u64 skip) {
  u64 rest = g_bridge_bus.apu_pending_master + skip;
  for (u32 k = 0; k < kWaitApuSliceLimit && rest > 0; k++) {
    u64 slice = rest < kWaitApuSliceMaster ? rest : kWaitApuSliceMaster;
    g_bridge_bus.apu_pending_master = slice;
    rest -= slice;
    bridge_apu_flush(cpu);
  }
  g_bridge_bus.apu_pending_master += rest;
}

void vblank_fast_forward(InterpRun* run) {
  CpuState* cpu = run->cpu;
  const Interp816& r = run->interp;
  u32 pc = run_pc24(run);
  if (!g_snes || r.i || !is_vblank_pc(pc)) return;
  if (interp816_native_only_enabled()) {
    bypass();
    return;
  }
  u64 master = cpu->master_clock;
  if (s_vff_log)
    std::fprintf(stderr, "[VFF] entry f=%u pc=%06X m=%llu intra=%llu v=%u h=%u beamML=%llu apu_pend=%llu\n",
                 snes_frame_counter, pc, (unsigned long long)master, (unsigned long long)(master % kWaitFrameMaster),
                 g_snes->line, g_snes->dot, (unsigned long long)g_snes->masterClock,
                 (unsigned long long)g_bridge_bus.apu_pending_master);
  if (!s_vff_on || snes_frame_counter < 11 || g_snes->hIrqEnabled) return;
  u8 load = look(cpu, pc);
  if ((load != 0xAD && load != 0xAF) || look(cpu, pc + 1) != 0x12 || look(cpu, pc + 2) != 0x42) return;
  u8 branch = look(cpu, pc + (load == 0xAD ? 3 : 4));
  u64 target = wait_vblank_ff_target(load, branch, master, g_snes->line, g_snes->vIrqEnabled != 0, g_snes->vTime);
  // Both frame drivers always run with a deadline: the skip stops at it, so the run
  // ends there as it would have after spinning.
  u64 deadline = g_interp_bridge.master_deadline;
  if (deadline && target > deadline) target = deadline;
  if (target <= master) return;
  u64 skip = target - master;
  g_native_only_bridge_stats.vblank_fast_forwards++;
  if (s_vff_log)
    std::fprintf(stderr, "[VFF] fire f=%u pc=%06X m=%llu v=%u h=%u d=%llu target=%llu skip=%llu\n", snes_frame_counter,
                 pc, (unsigned long long)master, g_snes->line, g_snes->dot, (unsigned long long)skip,
                 (unsigned long long)target, (unsigned long long)skip);
  flush_in_slices(cpu, skip);
  cpu->master_clock = target;
  snes_sync_master_clock(g_snes, target);
}

// --- idle detection and replay

// A run's tables as new: no snapshot recorded, no poll seen, no loop observed.
void clear_tables(WaitRunTables* t) {
  if (!t->cleared_once) {
    std::memset(t->bucket_masks, 0, sizeof t->bucket_masks);
    std::memset(t->slot_owner, 0xFF, sizeof t->slot_owner);
    t->cleared_once = true;
  } else {
    for (u64 m = t->used_buckets; m; m &= m - 1) t->bucket_masks[__builtin_ctzll(m)] = 0;
    for (u64 m = t->used_slots; m; m &= m - 1) t->slot_owner[__builtin_ctzll(m)] = 0xFF;
  }
  t->used_buckets = 0;
  t->used_slots = 0;
  t->newest_write_epoch = 0;
  // Step 0 marks an empty entry. Every entry is written through poll_next first, so
  // while it stands at 0 none was written since the last clear.
  if (t->poll_next != 0) {
    for (WaitPollEntry& e : t->poll) e.step = 0;
    t->poll_next = 0;
  }
  port_poll_reset(&t->port_poll);
}

void record_snapshot(WaitRunTables* t, const WaitSnapshot& s, u32 bucket) {
  u32 slot = s.step % kWaitSnapshotSlots;
  t->used_buckets |= 1ull << bucket;
  t->used_slots |= 1ull << slot;
  u8 owner = t->slot_owner[slot];
  if (owner != 0xFF) t->bucket_masks[owner] &= ~(1ull << slot);
  t->bucket_masks[bucket] |= 1ull << slot;
  t->slot_owner[slot] = (u8)bucket;
  t->snapshots[slot] = s;
  if (s.write_epoch > t->newest_write_epoch) t->newest_write_epoch = s.write_epoch;
}

u32 idle_replay(InterpRun* run, WaitRunTables* t, const WaitSnapshot& cand, u32 n) {
  CpuState* cpu = run->cpu;
  g_native_only_bridge_stats.idle_replays++;
  bool accounted = !bridge_sa1_owns_apu_time();
  u64 deadline = g_interp_bridge.master_deadline;
  u32 cap = interp_run_step_cap();
  bool by_deadline = false;
  u32 k = 0;
  for (; run->step_count + k < cap; k++) {
    if (cpu->master_clock >= deadline) {
      by_deadline = true;
      break;
    }
    u32 slot = (cand.step + (k % n)) % kWaitSnapshotSlots;
    const RunStepTiming st = run_timing_get(run, slot);
    g_native_only_bridge_stats.idle_replay_steps++;
    g_interp_bridge_steps++;
    cpu->cpu_cycles += st.cycles;
    cpu->master_clock += st.master;
    bridge_runtime_services()->refresh_charge();
    cpu->open_bus = st.open_bus;
    if (accounted) {
      g_bridge_bus.apu_pending_master += st.master;
      if (bridge_periodic_apu_flush_due(cpu)) {
        sync_console(cpu);
        bridge_apu_flush_deferred(cpu);
      }
    }
  }
  const WaitSnapshot& next = t->snapshots[(cand.step + (k % n)) % kWaitSnapshotSlots];
  load_registers(run->interp, next);
  cpu->instruction_start = cpu->master_clock;
  sync_console(cpu);
  if (by_deadline) return exit_set(run, kResumeSiteDeadline, next.pc);
  run->step_count += k;
  return run_bail_step_cap(run, false);
}

constexpr u8 kJmpAbsolute = 0x4C;
constexpr u8 kWai = 0xCB;

// No record of the run can match a state: every record stands in slot 0 and is of a
// step 0, whose state never counts (a run records its steps slot by slot, and
// record_snapshot notes each slot it writes in used_slots).
bool no_record_matches(const WaitRunTables* t) {
  return (t->used_slots & ~1ull) == 0 && (t->slot_owner[0] == 0xFF || t->snapshots[0].step == 0);
}

// The step at the run's PC is a WAI that the interpreter performs and that ends the
// run (a quiescent run ends at every WAI): nothing can read the step's record. The
// opcode is the plain ROM byte the fetch will read; nothing stands between this stage
// and the fetch (no pre-opcode hook at the PC, no bound native-block program, no
// translated body that may take the PC over and read the tables, no interrupt or
// halt the interpreter would take instead).
bool step_ends_run_at_wai(const InterpRun* run) {
  const u32 pc = run_pc24(run);
  const u8* code = bridge_bus_code_in(bridge_plain_banks_current(), pc);
  return code && *code == kWai && interp816_fetches_next(&run->interp) && !interp_bridge_pre_opcode_bitmap_test(pc) &&
         !native_bound_program() && recomp_entry_idle() && run_quiescent(run);
}

// -1 to go on, else the run's result. Among the matching states of the window the one
// with the highest repeat count decides (the nearest on a tie), so a state seen three
// times takes effect on its third pass whatever slots the passes landed in.
i32 idle_detection(InterpRun* run, WaitRunTables* t) {
  WaitSnapshot cur = capture_state(run);
  u32 bucket = wait_state_bucket(cur);
  const WaitSnapshot* idle = nullptr;  // best candidate for the idle replay
  u32 repeat = 0;
  u64 mask = t->bucket_masks[bucket];
  while (mask) {
    u32 slot = (u32)__builtin_ctzll(mask);
    mask &= mask - 1;
    const WaitSnapshot& c = t->snapshots[slot];
    i64 distance = (i64)cur.step - (i64)c.step;
    if (c.step == 0 || distance < 1 || distance > (i64)kWaitSnapshotWindow) continue;
    if (!same_registers(c, cur) || c.write_epoch != cur.write_epoch) continue;
    if (c.native_opcodes == cur.native_opcodes && c.idle_live_epoch == cur.idle_live_epoch &&
        c.volatile_read_epoch == cur.volatile_read_epoch &&
        (!idle || c.idle_repeat > idle->idle_repeat || (c.idle_repeat == idle->idle_repeat && c.step > idle->step)))
      idle = &c;
    if (c.continuous_read_epoch == cur.continuous_read_epoch && c.repeat + 1 > repeat) repeat = c.repeat + 1;
  }

  u32 idle_repeat = idle ? idle->idle_repeat + 1 : 0;
  if (idle && idle_repeat >= 2 && g_interp_bridge.master_deadline) {
    u32 n = cur.step - idle->step;
    if (bridge_idle_replay_allowed(cur.i, n)) {
      bool polls = false, interruptible = false;
      for (u32 k = 0; k < n; k++) {
        const WaitSnapshot& s = t->snapshots[(idle->step + k) % kWaitSnapshotSlots];
        polls = polls || interp_bridge_is_idle_poll_pc(s.pc & 0x7FFFFF);
        interruptible = interruptible || s.i == 0;
      }
      if (polls && (!interruptible || (!g_snes->hIrqEnabled && !g_snes->vIrqEnabled))) {
        if (interp816_native_only_enabled()) bypass();
        else return (i32)idle_replay(run, t, *idle, n);
      }
    }
  }
  if (repeat >= 2) {
    g_interp_bridge.quiescent_yield = 1;
    return (i32)exit_set(run, kResumeSiteQuiescent, cur.pc);
  }
  cur.repeat = repeat;
  cur.idle_repeat = idle_repeat;
  record_snapshot(t, cur, bucket);
  return -1;
}

// --- a wait on a jump

// Two waits a program ends in while its interrupts do the work: a JMP to its own
// address, spun on until idle detection has seen the same state twice over, and a JMP
// back to a WAI, which ends the run at the WAI (as a quiescent run ends at every WAI).
// A run that starts at such a JMP takes the same steps every time, so they are stood in
// for here, each as the loop would take it (the same clocks, DRAM refresh, console
// sync, APU time, bus effects, interpreter counters, step and edge notes, bounce look,
// resume record and idle records), without decoding or executing it: the passes of
// the jump to itself up to the detection's look that ends the run, whose records are
// the first pass's state with one repeat more each time, and the JMP and the WAI of
// the other. Whatever could end a step otherwise or change what the next one finds
// (the step cap, an interrupt, the deadline, a write or read another part counts, a
// bounce that did more than look) hands the rest back to the loop at the top of that
// step.
//
// Where a native-block program is bound, every such step is a native step: the
// program's own step performs each instruction (native_run_step, as the loop's native
// step calls it: its clocks, console and APU time, bus effects, counters and coverage
// hits), and what the loop does around it is done here as the loop does it (the
// timing record, the progress check, the edge note, the bounce look, the step's
// record and count, the idle records and the exits). A step the program declines is
// left to the loop past stage 7, where it declines again and is interpreted.

constexpr u32 kSelfJumpPasses = 3;  // the steps after which the look can end the run
static_assert(kRcCycles[kJmpAbsolute] == 3, "JMP a takes three cycles, its three code bytes");
static_assert(kRcCycles[kWai] == 3, "WAI takes three cycles, one of them its code byte");

// A PC the loop's lean steps would interpret at once, with nothing watching its step:
// no hook, no idle-poll flag and none of the stage's own wait loops there.
[[gnu::always_inline]] inline bool plain_wait_pc(u32 pc) {
  return !interp_bridge_pre_opcode_bitmap_test(pc) && !interp_bridge_idle_poll_pc_fast(pc) &&
         !wait_loops_special_pc(pc);
}

// The run stands at a JMP to itself or to a WAI in plain ROM, with nothing watching its
// steps and nothing but idle detection in stage 7; *code is the JMP's bytes in place.
// *native: a bound native-block program takes the steps (its binding stands and the
// processor is not stopped), else the interpreter does.
bool wait_jump_possible(const InterpRun* run, const u8** code_out, u32* target_out, bool* native_out) {
  const Interp816& r = run->interp;
  const u32 pc = run_pc24(run);
  if (!s_jump_on || (pc & 0xFFFF) > 0xFFFD) return false;  // (the operand within the bank)
  const BridgePlainRomBanks* banks = bridge_plain_banks_current();
  const u8* code = bridge_bus_code_in(banks, pc);
  if (!code || code[0] != kJmpAbsolute) return false;
  const u32 target = (pc & 0xFF0000) | code[1] | (u32)code[2] << 8;
  if (target != pc) {
    const u8* at = bridge_bus_code_in(banks, target);
    if (!at || *at != kWai || !plain_wait_pc(target)) return false;
  }
  if (g_interp_run_fast_path != wait_loops_fast_path || run->resume_pc_count ||
      run->interrupt || !run_replay_quiet(run) || !recomp_entry_idle() || !plain_wait_pc(pc) || !g_snes ||
      cart_has_coprocessor(g_snes->cart))
    return false;
  // (A bound program's steps are native wherever the loop would ask it: a binding that
  // does not stand, or a stopped processor, leaves them to the interpreter, whose
  // uncovered steps this does not stand in for.)
  const bool native = native_bound_program() != nullptr;
  if (native ? r.stopped || !native_runtime_bound()
             : !interp816_replay_allowed() || !interp816_fetches_next(&r))
    return false;
  *code_out = code;
  *target_out = target;
  *native_out = native;
  return true;
}

// The part of an interpreted step before the instruction, as the lean step takes it.
[[gnu::always_inline]] inline void wait_step_begin(InterpRun* run, u32 pc, u8 opcode) {
  const Interp816& r = run->interp;
  g_native_only_bridge_stats.bridge_uncovered_attempts++;
  run_note_step_start(run, pc, opcode, r.S);
  run->cpu->instruction_start = run->cpu->master_clock;
}

// The instruction at pc (its `length` code bytes read in place, the last one `last`
// left on the bus, `cycles` CPU cycles, no other access) and the part of the step
// after it up to the progress check, as the lean step takes them.
[[gnu::always_inline]] inline void wait_step_instruction(InterpRun* run, u32 pc, u8 length, u8 last, u8 cycles) {
  CpuState* cpu = run->cpu;
  const u32 speed = bridge_rom_speed(pc);
  interp816_note_replayed(&run->interp, pc, cycles, 1);
  cpu->open_bus = last;
  g_snes->cart->cpuBusAddress = (pc & 0xFF0000) | ((pc + length - 1) & 0xFFFF);
  g_bridge_bus.bus_cycles = length;
  g_bridge_bus.bus_master = length * speed;
  g_bridge_bus.timing_active = 0;
  interp_bridge_set_idle_poll_now(0);
  g_interp_wlog_pc24 = 0;
  const u64 d = length * speed + 6ull * (cycles > length ? cycles - length : 0);
  g_interp_bridge_steps++;
  cpu->cpu_cycles += cycles;
  cpu->master_clock += d;
  bridge_charge_refresh(bridge_runtime_services());
  cpu->instruction_start = cpu->master_clock;
  run_sync_console(cpu);
  g_bridge_bus.apu_pending_master += d;
  if (bridge_periodic_apu_flush_due(cpu)) bridge_apu_flush_deferred(cpu);
  run_timing_put(run, run->step_count, RunStepTiming{d, cycles, cpu->open_bus});
  run->expected_pc = (pc & 0xFF0000) | ((pc + length) & 0xFFFF);
  run_check_progress(run);
}

// The bounce code looks at a quiescent run's JMP only where the translated program's
// tail hook names its site; anywhere else it goes on without touching anything.
[[gnu::always_inline]] inline bool jump_may_bounce(u32 pc) {
  u32 site = 0;
  return interp_bridge_aot_tail_hook(&site) && site == (pc & 0xFFFFFF);
}

// One JMP step after stage 7. Returns the run's result, kBounceContinue, or
// kRunFastPathRestartStep when the step is done and the loop has to look again (the
// bounce code acted or moved the PC, progress restarted the count).
[[gnu::always_inline]] inline i32 wait_jump_step(InterpRun* run, const u8* code, u32 target) {
  Interp816& r = run->interp;
  const u32 pc = run_pc24(run);
  wait_step_begin(run, pc, kJmpAbsolute);
  const u16 s_before = r.S;
  r.PC = (u16)target;
  const u32 step = run->step_count;
  wait_step_instruction(run, pc, 3, code[2], 3);
  const bool restarted = run->step_count != step;
  if (run->out_first_pc && run->step_count == 0) *run->out_first_pc = target;
  const u64 actions = g_interp_bounce_actions;
  if (jump_may_bounce(pc)) {
    const BounceStep st{pc, kJmpAbsolute, 0, 3, s_before, false};
    const i32 v = interp_bounce_control_transfer(run, &st);
    if (v != kBounceContinue) return v;
  }
  run->prev_pc = pc;
  run->prev_opcode = kJmpAbsolute;
  run->prev_native = false;
  run->failure.prev_pc = pc;
  run->failure.prev_opcode = kJmpAbsolute;
  run->step_count++;
  return restarted || g_interp_bounce_actions != actions || run_pc24(run) != target ? kRunFastPathRestartStep
                                                                                    : kBounceContinue;
}

// The top of the next step as the loop takes it, up to stage 7: true when it does no
// more than charge the refresh (which it then finds done).
[[gnu::always_inline]] inline bool wait_step_top_quiet(InterpRun* run) {
  const BridgeRuntimeServices* rt = bridge_runtime_services();
  if (run->step_count >= interp_run_step_cap()) return false;
  if (!(rt->refresh_charge == snes_refresh_charge && snes_refresh_charged_now())) bridge_charge_refresh(rt);
  if (!run->interp.i && run_irq_pending()) return false;
  const u64 deadline = g_interp_bridge.master_deadline;
  return !(deadline && run->cpu->master_clock >= deadline);
}

// --- the same steps as native steps

constexpr i32 kNativeStepDeclined = -100;  // the program declined the step: nothing changed

// The step at pc from the bound program's native step on, as the loop takes a native
// step: the step itself, its timing record, the PC and the failure record, the
// progress check, the edge note of a transfer, the WAI's end of the run, the first PC,
// the bounce look and the step's record and count. Returns kNativeStepDeclined, the
// run's result, kBounceContinue with the run at the top of the step at `next`, or
// kRunFastPathRestartStep when the step is done and the loop has to look again
// (progress restarted the count, the bounce code acted, the PC is not `next`). The run
// is quiescent and no interrupt run (so no RTI or return ends it).
[[gnu::always_inline]] inline i32 wait_native_step(InterpRun* run, const NativeBlockProgram* program, u32 pc,
                                                   u32 next) {
  Interp816& r = run->interp;
  CpuState* cpu = run->cpu;
  const u16 s_before = r.S;
  const u64 master = cpu->master_clock, cycles = cpu->cpu_cycles;
  const NativeRunStep st = native_run_step(program, &r, cpu, pc);
  if (!st.entry) return kNativeStepDeclined;
  run_native_step_done(run, true, pc, st.next_pc24, master, cycles);  // (stage 7: a quiescent run)
  const u8 op = st.entry->bytes[0];
  const u64 kind = st.entry->control_kind;
  run->expected_pc = st.next_pc24;
  const u32 step = run->step_count;
  run_native_step_progress(run);
  const bool restarted = run->step_count != step;
  const bool control = kind != kNativeControlFallThrough;
  if (control) interp_edge_note(pc, st.next_pc24, run_native_edge_kind(op, kind), op, s_before);
  if (op == kWai) {
    // The WAI leaves the processor waiting, which ends the run with its resume record.
    g_interp_bridge.wai_yield = 1;
    return (i32)exit_set(run, kResumeSiteWai, run_pc24(run));
  }
  if (run->out_first_pc && run->step_count == 0) *run->out_first_pc = run_pc24(run);
  const u64 actions = g_interp_bounce_actions;
  // (A JMP's look goes on without touching anything where no tail hook names its site.)
  if (control && interp_bounce_native_may_bounce(kind) &&
      !(op == kJmpAbsolute && kind == kNativeControlJump && !jump_may_bounce(pc))) {
    const BounceStep b{pc, op, kind, st.entry->length, s_before, true};
    const i32 v = interp_bounce_control_transfer(run, &b);
    if (v != kBounceContinue) return v;
  }
  const bool counted = !run->restart_steps;  // (a restart sets the count back instead)
  run_finish_step(run, pc, op, true);
  return restarted || !counted || g_interp_bounce_actions != actions || run_pc24(run) != next
             ? kRunFastPathRestartStep
             : kBounceContinue;
}

// The registers and flag bytes of the interpreter's record, as the word copies take
// them (engine/run_loop_words.h): where they are those of a recorded state, a later
// state differs from it only in the PC, the epochs, counter 0 and the step.
struct WaitRegisterBytes {
  u64 words_lo;
  u32 words_hi;
  u64 flags_lo;
  u8 flags_hi;
};
[[gnu::always_inline]] inline WaitRegisterBytes register_bytes(const Interp816& r) {
  WaitRegisterBytes b;
  std::memcpy(&b.words_lo, &r.A, 8);
  std::memcpy(&b.words_hi, reinterpret_cast<const u8*>(&r.A) + 8, 4);
  std::memcpy(&b.flags_lo, &r.m, 8);
  std::memcpy(&b.flags_hi, reinterpret_cast<const u8*>(&r.m) + 8, 1);
  return b;
}
[[gnu::always_inline]] inline bool same_register_bytes(const WaitRegisterBytes& a, const WaitRegisterBytes& b) {
  return ((a.words_lo ^ b.words_lo) | (a.words_hi ^ b.words_hi) | (a.flags_lo ^ b.flags_lo) |
          (u8)(a.flags_hi ^ b.flags_hi)) == 0;
}
// The state capture_state takes now, for a run whose registers are those of `first`
// (register bytes `regs`); false, with nothing taken, where they are not.
[[gnu::always_inline]] inline bool capture_later_state(const InterpRun* run, const WaitSnapshot& first,
                                                       const WaitRegisterBytes& regs, WaitSnapshot* out) {
  if (!same_register_bytes(register_bytes(run->interp), regs)) return false;
  *out = first;
  out->pc = run_pc24(run);
  out->write_epoch = g_interp_bridge_write_epoch;
  out->continuous_read_epoch = g_bridge_bus.continuous_read_epoch;
  out->idle_live_epoch = g_bridge_bus.idle_live_epoch;
  out->volatile_read_epoch = g_bridge_bus.volatile_read_epoch;
  out->native_opcodes = g_native_only_bridge_stats.generated_native_opcodes;
  out->step = run->step_count;
  return true;
}

// The record of a stand-in run's first step: idle detection at a run's first step finds
// nothing and records the state. A JMP's run (or one the bounce code may look at) takes
// it at once; a WAI's only where the run goes on past the WAI's step (nothing before the
// WAI reads the table, and the WAI ends the run).
struct FirstStepRecord {
  WaitRunTables* t;
  const WaitSnapshot& first;
  u32 bucket;
  bool kept = false;
  FirstStepRecord(WaitRunTables* tables, const WaitSnapshot& s, bool wai)
      : t(tables), first(s), bucket(wait_state_bucket(s)) {
    if (!wai || jump_may_bounce(first.pc)) keep();
  }
  void keep() {
    if (!kept) record_snapshot(t, first, bucket);
    kept = true;
  }
};

// The stand-in's native form (wait_jump_steps, a bound program): the same steps and
// records as the loop's native steps make. Idle detection's records differ from the
// interpreted form's only in counter 0, which each native step moves: so no pass is
// ever the same idle state as one before it (idle_repeat stays 0), while the passes
// still repeat the state the look that ends the run counts.
[[gnu::noinline]] bool wait_jump_native_steps(InterpRun* run, WaitRunTables* t, u32 target, i32* result) {
  const NativeBlockProgram* program = native_bound_program();
  const WaitSnapshot first = capture_state(run);
  const WaitRegisterBytes regs = register_bytes(run->interp);
  const bool wai = target != first.pc;
  FirstStepRecord first_record(t, first, wai);
  i32 v = wait_native_step(run, program, first.pc, target);
  if (v == kNativeStepDeclined) {
    first_record.keep();
    *result = -1;  // the loop goes on with the step past stage 7
    return true;
  }
  s_jump_runs++;
  // (The loop asks for the binding before each native step. It stands as it stood before
  // the first: between them only native steps of a JMP or a WAI ran and the bounce code
  // only looked, and neither clears, registers or binds programs, loads states or
  // replaces the image.)
  if (v == kBounceContinue && wait_step_top_quiet(run)) {
    if (wai) {
      // Stage 7 at the WAI: the loop's own fast paths pass it over (none of theirs, and a
      // JMP before it leaves port polls out); idle detection finds only the first step's
      // record, which never counts, and records the step. A WAI the program performs
      // ends the run (its entry's step ends it before anything else: no record is read).
      WaitSnapshot s;
      if (!capture_later_state(run, first, regs, &s)) s = capture_state(run);
      v = wait_native_step(run, program, target, (target & 0xFF0000) | ((target + 1) & 0xFFFF));
      if (v >= 0) {
        *result = v;
        return true;
      }
      first_record.keep();
      record_snapshot(t, s, wait_state_bucket(s));
      if (v == kNativeStepDeclined) {
        *result = -1;  // (the records as the look left them: the declined step changed nothing)
        return true;
      }
    } else {
      for (u32 k = 1;; k++) {
        // Stage 7 at the jump: idle detection finds the passes before this one, each the
        // first pass's state with counter 0 one higher per native step, while nothing
        // else moved; the look after kSelfJumpPasses passes ends the run.
        WaitSnapshot s;
        if (!capture_later_state(run, first, regs, &s) || s.pc != first.pc || s.step != k ||
            s.write_epoch != first.write_epoch ||
            s.continuous_read_epoch != first.continuous_read_epoch || s.idle_live_epoch != first.idle_live_epoch ||
            s.volatile_read_epoch != first.volatile_read_epoch || s.native_opcodes != first.native_opcodes + k)
          break;
        if (k == kSelfJumpPasses) {
          g_interp_bridge.quiescent_yield = 1;
          *result = (i32)exit_set(run, kResumeSiteQuiescent, s.pc);
          return true;
        }
        s.repeat = k - 1;
        record_snapshot(t, s, first_record.bucket);
        v = wait_native_step(run, program, first.pc, target);
        if (v == kNativeStepDeclined) {
          *result = -1;
          return true;
        }
        if (v != kBounceContinue || !wait_step_top_quiet(run)) break;
      }
    }
  }
  if (v >= 0) {
    *result = v;  // (the bounce code ended the run: the record was made before it)
    return true;
  }
  first_record.keep();
  *result = kRunFastPathRestartStep;
  return true;
}

// Stage 7 at a run's first step, with the table empty: false when the step is not such
// a jump (idle detection goes on), else *result is the run's result, -1 (the loop goes
// on with the step past stage 7) or kRunFastPathRestartStep with the run at the top of
// a later step.
[[gnu::noinline]] bool wait_jump_steps(InterpRun* run, WaitRunTables* t, i32* result) {
  const u8* code;
  u32 target;
  bool native;
  if (!wait_jump_possible(run, &code, &target, &native)) return false;
  if (native) return wait_jump_native_steps(run, t, target, result);
  s_jump_runs++;
  const WaitSnapshot first = capture_state(run);
  const bool wai = target != first.pc;
  FirstStepRecord first_record(t, first, wai);
  i32 v = wait_jump_step(run, code, target);
  if (v == kBounceContinue && target == run_pc24(run) && wait_step_top_quiet(run)) {
    if (wai) {
      // Stage 7 at the WAI: the loop's own fast paths pass it over (none of theirs, and
      // a JMP before it leaves port polls out); idle detection finds nothing and ends
      // nothing, and its record of the step is left out (the WAI ends the run: nobody
      // reads it).
      if (no_record_matches(t) && step_ends_run_at_wai(run)) {
        // The WAI leaves the processor waiting, which ends the run with its resume record.
        wait_step_begin(run, target, kWai);
        run->interp.PC = (u16)(target + 1);
        wait_step_instruction(run, target, 1, kWai, 3);
        g_interp_bridge.wai_yield = 1;
        *result = (i32)exit_set(run, kResumeSiteWai, run_pc24(run));
        return true;
      }
    } else {
      for (u32 k = 1;; k++) {
        // Stage 7 at the jump: the loop's own fast paths pass the PC over (it is none of
        // theirs, and a JMP before it leaves port polls out); idle detection finds the
        // passes before this one, which is the first pass's state while no epoch moved.
        if (g_interp_bridge_write_epoch != first.write_epoch ||
            g_bridge_bus.continuous_read_epoch != first.continuous_read_epoch ||
            g_bridge_bus.idle_live_epoch != first.idle_live_epoch ||
            g_bridge_bus.volatile_read_epoch != first.volatile_read_epoch ||
            g_native_only_bridge_stats.generated_native_opcodes != first.native_opcodes)
          break;
        WaitSnapshot s = first;
        s.step = run->step_count;
        s.repeat = s.step - 1;
        s.idle_repeat = s.step - 1;
        record_snapshot(t, s, first_record.bucket);
        v = wait_jump_step(run, code, target);
        if (v != kBounceContinue || k + 1 == kSelfJumpPasses || !wait_step_top_quiet(run)) break;
      }
    }
  }
  if (v >= 0) {
    *result = v;  // (the bounce code ended the run: the record was made before it)
    return true;
  }
  first_record.keep();
  *result = kRunFastPathRestartStep;
  return true;
}

// --- poll gate and scheduler yield flag

bool poll_entry_matches(const WaitPollEntry& e, const InterpRun* run) {
  const Interp816& r = run->interp;
  return e.a == r.A && e.x == r.X && e.y == r.Y && e.s == r.S && e.d == r.D && e.db == r.DBR && e.c == r.c &&
         e.z == r.z && e.v == r.v && e.n == r.n && e.i == r.i && e.dflag == r.d && e.mflag == r.m && e.xflag == r.x &&
         e.e == r.e && e.write_epoch == g_interp_bridge_write_epoch &&
         e.volatile_read_epoch == g_bridge_bus.volatile_read_epoch;
}

void poll_record(WaitPollEntry& e, const InterpRun* run) {
  const Interp816& r = run->interp;
  e = WaitPollEntry{};
  e.pc = run_pc24(run);
  e.a = r.A;
  e.x = r.X;
  e.y = r.Y;
  e.s = r.S;
  e.d = r.D;
  e.db = r.DBR;
  e.c = r.c;
  e.z = r.z;
  e.v = r.v;
  e.n = r.n;
  e.i = r.i;
  e.dflag = r.d;
  e.mflag = r.m;
  e.xflag = r.x;
  e.e = r.e;
  e.write_epoch = g_interp_bridge_write_epoch;
  e.volatile_read_epoch = g_bridge_bus.volatile_read_epoch;
  e.step = run->step_count;
}

i32 cooperative_exit(InterpRun* run, u32 pc24, u8 site) {
  set_pc(run->interp, pc24);
  bridge_cooperative_yield(run->cpu, &run->interp, pc24, run->yield_pc, site);
  return 1;
}

i32 poll_gate(InterpRun* run, WaitRunTables* t) {
  CpuState* cpu = run->cpu;
  const Interp816& r = run->interp;
  u32 pc = run_pc24(run);
  u8 op = look(cpu, pc);
  u32 prev = run->prev_pc;
  if (t && (prev >> 16) == (pc >> 16) && prev > pc && prev - pc <= 64) {
    int found = -1;
    if (t->poll[3].step && t->poll[3].pc == pc) found = 3;
    else
      for (int i = 2; i >= 0 && found < 0; i--)
        if (t->poll[i].step && t->poll[i].pc == pc) found = i;
    if (found < 0) {
      poll_record(t->poll[t->poll_next++ % kWaitPollGateEntries], run);
    } else {
      WaitPollEntry& e = t->poll[found];
      if (run->step_count - e.step <= kWaitSnapshotWindow && poll_entry_matches(e, run))
        return cooperative_exit(run, pc, kResumeSiteStablePoll);
      poll_record(e, run);
    }
  }
  if (op == 0xF0 && r.z) {
    static const u8 kJoypadWait[8] = {0xAD, 0x18, 0x42, 0xD0, 0x05, 0xAD, 0x19, 0x42};
    bool match = true;
    for (u32 i = 0; i < 8 && match; i++)
      match = look(cpu, (pc & 0xFF0000) | ((pc - 8 + i) & 0xFFFF)) == kJoypadWait[i];
    i8 offset = (i8)look(cpu, (pc & 0xFF0000) | ((pc + 1) & 0xFFFF));
    if (match && offset < 0) {
      if (interp816_native_only_enabled()) {
        bypass();
      } else {
        g_native_only_bridge_stats.generic_cooperative_branch_activations++;
        return cooperative_exit(run, (pc & 0xFF0000) | ((pc + 2 + offset) & 0xFFFF), kResumeSiteJoypadWait);
      }
    }
  }
  return -1;
}

i32 yield_flag(InterpRun* run) {
  CpuState* cpu = run->cpu;
  Interp816& r = run->interp;
  InterpBridgeState& b = g_interp_bridge;
  u32 pc = run_pc24(run);
  if (run_plain(run) && b.sched_depth > 0 && b.sched_yield_pc != 0 && b.depth >= 2) {
    if ((pc & 0x7FFFFF) == ((u32)b.sched_yield_pc & 0x7FFFFF) &&
        look(cpu, b.sched_yield_flag_addr) == b.sched_yield_flag_value) {
      lle_resume_note(b.unwind_active ? b.unwind_pc24 : 0, pc, kResumeSiteNestedHandoff, kResumeKindUnwindArm, r.S);
      b.unwind_active = 1;
      b.unwind_pc24 = pc;
      b.unwind_owner_depth = b.depth - 1;
      b.unwind_is_deadline = 0;
      if (run->watch)
        std::fprintf(stderr, "[ibr] nested yield hand-off -> $%06X sp=$%04X flag=$%02X owner_depth=%d\n", pc, r.S,
                     b.sched_yield_flag_value, b.unwind_owner_depth);
      return (i32)run_exit(run, 1);
    }
    return -1;
  }
  if (!run_scheduler(run) || (pc & 0x7FFFFF) != ((u32)run->yield_pc & 0x7FFFFF)) return -1;
  u16 addr = run->yield_flag_addr;
  u8 flag = look(cpu, addr);
  bool pattern = look(cpu, pc) == 0xAD && look(cpu, (pc & 0xFF0000) | ((pc + 1) & 0xFFFF)) == (u8)addr &&
                 look(cpu, (pc & 0xFF0000) | ((pc + 2) & 0xFFFF)) == (u8)(addr >> 8) &&
                 look(cpu, (pc & 0xFF0000) | ((pc + 3) & 0xFFFF)) == 0xD0 &&
                 look(cpu, (pc & 0xFF0000) | ((pc + 4) & 0xFFFF)) == 0xFB;
  if (flag == run->yield_flag_value) return (i32)exit_set(run, kResumeSiteYieldFlag, pc);
  if (pattern) {
    if (interp816_native_only_enabled()) {
      bypass();
    } else {
      g_native_only_bridge_stats.generic_canonical_state_repairs++;
      r.m = 1;
      r.DBR = r.PBR;
    }
  }
  if (s_yield_diag && run->step_count >= 17 && s_yield_diag_lines < 64) {
    s_yield_diag_lines++;
    std::fprintf(stderr, "[yield_diag] pc=$%06X flag=$%02X want=$%02X m=%u x=%u db=$%02X sp=$%04X a=$%04X z=%u\n", pc,
                 flag, run->yield_flag_value, r.m, r.x, r.DBR, r.S, r.A, r.z);
  }
  if (pattern && run->step_count >= 17) return (i32)run_exit(run, 1);
  return -1;
}

}  // namespace

WaitSnapshot wait_capture_snapshot(const InterpRun* run) { return capture_state(run); }
bool wait_same_registers(const WaitSnapshot& a, const WaitSnapshot& b) { return same_registers(a, b); }
void wait_load_registers(Interp816& r, const WaitSnapshot& s) { load_registers(r, s); }
void wait_record_snapshot(WaitRunTables* t, const WaitSnapshot& s) { record_snapshot(t, s, wait_state_bucket(s)); }
void wait_record_snapshot(WaitRunTables* t, const WaitSnapshot& s, u32 bucket) { record_snapshot(t, s, bucket); }
bool wait_loops_special_pc(u32 pc24) { return pc24 == 0xC084B2 || pc24 == 0xC084B4 || is_vblank_pc(pc24); }

u64 wait_vblank_ff_target(u8 load_opcode, u8 branch_opcode, u64 master, u32 line, bool virq_enabled, u16 vtime) {
  u64 cost;
  if (load_opcode == 0xAD) cost = 42;
  else if (load_opcode == 0xAF) cost = 48;
  else return master;
  u64 intra = master % kWaitFrameMaster;
  if (branch_opcode == 0x10 && line >= 1 && line <= 224) {
    if (virq_enabled && line < vtime && vtime < 225) {
      u64 t = (u64)vtime * kWaitLineMaster;
      if (intra >= t) return master;
      u64 d = t - intra - 1;
      if (d < cost) return master;
      return master + d - d % cost;
    }
    if (intra >= kWaitVblankStartMaster) return master;
    u64 d = kWaitVblankStartMaster - intra;
    if (d < cost) return master;
    u64 e = d + cost - 1;
    return master + e - e % cost;
  }
  if (branch_opcode == 0x30 && line >= 225 && line <= 261) {
    if (virq_enabled && line <= vtime && vtime <= 261) return master;
    u64 d = kWaitFrameMaster - intra;
    if (d < cost) return master;
    return master + d - d % cost;
  }
  return master;
}

bool bridge_idle_replay_allowed(u8 i_flag, u32 step_count) {
  if (step_count < 1 || step_count > 32 || !g_snes) return false;
  if (!i_flag && (g_snes->hIrqEnabled || g_snes->vIrqEnabled)) return false;
  Cart* cart = g_snes->cart;
  if (cart && (cart->superfx || cart->cx4 || cart->sa1)) return false;
  if (!g_snes->dma) return true;
  for (const DmaChannel& ch : g_snes->dma->channels)
    if (ch.hdmaActive && !ch.terminated && ch.bAddress >= 0x7D && ch.bAddress <= 0x83) return false;
  return true;
}

void bridge_cooperative_yield(CpuState* cpu, Interp816* interp, u32 pc24, i32 yield_pc, u8 site) {
  InterpBridgeState& b = g_interp_bridge;
  pc24 &= 0xFFFFFF;
  if (yield_pc != 0) {
    lle_resume_set(pc24, site, interp->S);
  } else {
    lle_resume_note(b.unwind_active ? b.unwind_pc24 : 0, pc24, site, kResumeKindUnwindArm, interp->S);
    b.unwind_active = 1;
    b.unwind_pc24 = pc24;
    b.unwind_owner_depth = b.depth - 1;
    b.unwind_is_deadline = 0;
  }
  sync_interp_to_cpu(interp, cpu);
  bridge_apu_flush(cpu);
}

void wait_loops_run_setup(InterpRun* run) {
  read_switches();
  i32 depth = g_interp_bridge.depth;
  WaitRunTables* t = depth >= 0 && depth <= (i32)kWaitPoolDepth ? &s_pool[depth] : nullptr;
  if (t) clear_tables(t);
  run->fast_path_user = t;
}

// Stages 7 and 10, out of line: the question and the set-up that every run asks
// for save none of the registers these need.
[[gnu::noinline]] static i32 step_stages(InterpRun* run, int stage);

i32 wait_loops_fast_path(InterpRun* run, int stage) {
  if (stage == kRunFastPathAskPollIdle) {
    // The poll gate and both yield hand-offs need a scheduler run or a plain run nested in one.
    const InterpBridgeState& b = g_interp_bridge;
    return !run_scheduler(run) && !(run_plain(run) && b.sched_depth > 0 && b.sched_yield_pc != 0 && b.depth >= 2);
  }
  if (stage == -1) {
    wait_loops_run_setup(run);
    return -1;
  }
  return step_stages(run, stage);
}

static i32 step_stages(InterpRun* run, int stage) {
  read_switches();
  WaitRunTables* t = (WaitRunTables*)run->fast_path_user;
  if (stage == 7) {
    if (!run_quiescent(run)) return -1;
    i32 v = direct_page_loop(run);
    if (v >= 0) return v;
    vblank_fast_forward(run);
    if (!t) return -1;
    // (A port poll's loop head follows a conditional branch: the call is asked only there.)
    if (port_poll_branch_opcode(run->prev_opcode)) {
      v = port_poll_fast_forward(run, t);
      if (v != -1) return v;
    }
    if (run->step_count == 0 && t->used_slots == 0 && wait_jump_steps(run, t, &v)) return v;
    return idle_detection(run, t);
  }
  if (stage == 10) {
    InterpBridgeState& b = g_interp_bridge;
    bool nested = run_plain(run) && b.sched_depth > 0 && b.sched_yield_pc != 0 && b.sched_yield_pc != -2 &&
                  b.depth >= 2;
    if (s_pollgate_on && (run_scheduler(run) || nested)) {
      i32 v = poll_gate(run, t);
      if (v >= 0) return v;
    }
    return yield_flag(run);
  }
  return -1;
}

void wait_loops_install() { g_interp_run_fast_path = wait_loops_fast_path; }

WaitRunTables* wait_loops_tables_at_depth(i32 depth) {
  return depth >= 0 && depth <= (i32)kWaitPoolDepth ? &s_pool[depth] : nullptr;
}

void wait_loops_set_jump_stand_in(bool on) {
  s_jump_forced = on ? 1 : 0;
  s_jump_on = on;
}
u64 wait_loops_jump_runs() { return s_jump_runs; }

void wait_loops_forget_for_tests() {
  s_switches_read = false;
  s_jump_forced = -1;
  s_d9_bytes = 0;
  s_yield_diag_lines = 0;
}
