// Port-poll replay. A loop qualifies when its first instruction reads an APU port
// ($2140-$217F in a system bank) with an 8-bit accumulator, the instructions after it
// are 8-bit immediates, and it ends in a conditional branch back to the first. One
// pass is observed as the interpreter or the bound native-block program executes it
// (its timings from the run's timing ring, its registers from idle detection's
// records); when the next pass starts from
// the same registers, later passes are applied step by step from that record. Before
// each replayed pass the APU is caught up exactly as the port read would catch it up
// and the port is looked at: a value other than the observed one hands that pass back
// to the interpreter. Idle detection's table is rebuilt for the replayed steps when
// the replay stops, so it holds what the executed steps would have left.
#include "engine/port_poll.h"

#include <algorithm>
#include <cstdlib>

#include "engine/bounce.h"
#include "engine/bridge.h"
#include "engine/bridge_bus.h"
#include "engine/hooks.h"
#include "cpu65816/interp816.h"
#include "engine/native_blocks.h"
#include "engine/run_loop.h"
#include "engine/wait_loops.h"
#include "snes/apu_lock.h"
#include "guest/apu_sync.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "guest/dram_refresh.h"
#include "snes/apu.h"
#include "snes/apu_trace.h"
#include "snes/cart.h"
#include "snes/snes.h"

namespace {

int s_enabled = -1;
u64 s_replayed_passes = 0;

// First instruction: one 8-bit data read of its operand address, nothing else.
int port_read_length(u8 op) {
  switch (op) {
    case 0xAD: case 0xCD: case 0x2D: case 0x0D: case 0x4D: case 0x2C: return 3;  // LDA CMP AND ORA EOR BIT a
    case 0xAF: case 0xCF: case 0x2F: case 0x0F: case 0x4F: return 4;             // the same, long
    default: return 0;
  }
}
// Instructions after it: 8-bit immediates, which touch nothing but registers.
bool immediate_opcode(u8 op) {
  return op == 0x09 || op == 0x29 || op == 0x49 || op == 0x89 || op == 0xC9;  // ORA AND EOR BIT CMP #
}

u32 in_bank(u32 pc24, u32 offset) { return (pc24 & 0xFF0000) | ((pc24 + offset) & 0xFFFF); }

[[gnu::always_inline]] inline const u8* rom_byte(u32 address24) {
  Cart* cart = g_snes ? g_snes->cart : nullptr;
  return cart ? cart_plain_rom_ptr(cart, (u8)(address24 >> 16), (u16)address24) : nullptr;
}

// OSTRELVANE_INTERP_NOAPU (present) drops the interpreter's pending APU time; read once.
int s_apu_time_dropped = -1;

// Everything a replayed step would skip that somebody could be watching.
bool replay_possible(const InterpRun* run) {
  if (s_apu_time_dropped < 0) s_apu_time_dropped = std::getenv("OSTRELVANE_INTERP_NOAPU") ? 1 : 0;
  // Before the first frame the APU is paced by estimates that a second catch-up at
  // the same clock would move on; the frame timeline makes it a function of the clock.
  // A replayed port read leaves out the read's own APU catch-up, which finds nothing
  // to do right after the flush has run the same catch-up. With the pending time
  // dropped no flush runs, and the read's catch-up is the only one the APU gets.
  // An interpreted loop waits for the run's first steps; one whose branch a native
  // block performed is taken at once (the replay fills the first-step record).
  return g_snes && g_snes->apu && rtl_apu_frame_timeline_active() && !cart_has_coprocessor(g_snes->cart) &&
         !s_apu_time_dropped && bridge_runtime_services()->sync_apu_to_cpu_locked == rtl_sync_apu_to_cpu_locked &&
         run_replay_quiet(run) && interp816_replay_allowed() && run->resume_pc_count == 0 &&
         (run->interpreted_steps >= kRunFirstSteps || run->prev_native);
}

bool step_is_plain(u32 pc24) {
  return !interp_bridge_pre_opcode_bitmap_test(pc24) && !interp_bridge_is_idle_poll_pc(pc24) &&
         !wait_loops_special_pc(pc24);
}

// Decodes the loop whose branch at `branch_pc` goes back to `head` (whose first byte in
// the image is at `p`); fills the table's shape (PCs, opcodes, lengths, port). False
// when it is not a port loop.
bool decode(PortPollTable* t, const InterpRun* run, u32 head, const u8* p, u32 branch_pc) {
  const Interp816& r = run->interp;
  int len = port_read_length(p[0]);
  if (len == 0) return false;
  const u8* q = rom_byte(in_bank(head, (u32)len - 1));
  if (!q || q != p + len - 1) return false;  // operand bytes contiguous in the image
  u32 port = len == 3 ? ((u32)r.DBR << 16 | p[1] | (u32)p[2] << 8) : (p[1] | (u32)p[2] << 8 | (u32)p[3] << 16);
  if (!bridge_apu_port((u8)(port >> 16), (u16)port)) return false;
  u32 n = 0;
  u32 pc = head;
  t->step[n++] = PortPollStep{pc, p[0], (u8)len, 0, 0, 0, 0, 0, 0};
  pc = in_bank(pc, (u32)len);
  while (pc != branch_pc) {
    const u8* b = rom_byte(pc);
    const u8* b1 = rom_byte(in_bank(pc, 1));
    if (!b || b1 != b + 1 || !immediate_opcode(b[0]) || n + 1 >= kPortPollMaxSteps) return false;
    t->step[n++] = PortPollStep{pc, b[0], 2, 0, 0, 0, 0, 0, 0};
    pc = in_bank(pc, 2);
    if (((pc - head) & 0xFFFF) > ((branch_pc - head) & 0xFFFF)) return false;
  }
  const u8* b = rom_byte(branch_pc);
  const u8* b1 = rom_byte(in_bank(branch_pc, 1));
  if (!b || b1 != b + 1 || !port_poll_branch_opcode(b[0]) || in_bank(branch_pc, 2 + (u32)(i32)(i8)b[1]) != head) return false;
  t->step[n++] = PortPollStep{branch_pc, b[0], 2, 0, 0, 0, 0, 0, 0};
  for (u32 i = 0; i < n; i++)
    if (!step_is_plain(t->step[i].pc) || interp_bounce_opcode_may_bounce(t->step[i].opcode)) return false;
  t->steps = n;
  t->port = port;
  return true;
}

// The bus work of each step as the interpreter does it: the instruction's bytes are
// fetched from the program bank, the first instruction then reads the port.
void fill_bus_shape(PortPollTable* t) {
  for (u32 i = 0; i < t->steps; i++) {
    PortPollStep& s = t->step[i];
    u64 master = 0;
    for (u32 k = 0; k < s.length; k++) master += cpu_region_speed(in_bank(s.pc, k));
    u32 accesses = s.length;
    if (i == 0) {
      master += cpu_region_speed(t->port);
      accesses++;
    }
    s.bus_master = master;
    s.bus_accesses = accesses;
    s.bus_address = i == 0 ? t->port : in_bank(s.pc, (u32)s.length - 1);
  }
}

void begin_observing(PortPollTable* t, const InterpRun* run, u32 head) {
  t->state = 0;
  // The accumulator's width, then the loop's first opcode: most backward branches
  // close loops that begin with no port read, and these are the cheapest tests.
  if (run->interp.m != 1) return;
  const u8* first = rom_byte(head);
  if (!first || port_read_length(first[0]) == 0) return;
  if (!replay_possible(run) || !decode(t, run, head, first, run->prev_pc)) return;
  u8 v;
  if (!rtl_apu_port_peek((u8)(t->port & 3), &v)) return;
  t->head = head;
  t->head_step = run->step_count;
  t->write_epoch = g_interp_bridge_write_epoch;
  t->volatile_read_epoch = g_bridge_bus.volatile_read_epoch;
  t->continuous_read_epoch = g_bridge_bus.continuous_read_epoch;
  t->idle_live_epoch = g_bridge_bus.idle_live_epoch;
  t->native_opcodes = g_native_only_bridge_stats.generated_native_opcodes;
  t->state = 1;
}

// The observed pass is complete when the run stands at the head again, one pass of
// steps later, with the same registers, one port read more and nothing else changed.
// Fills the per-step record and the registers before each step.
bool observed_pass_usable(PortPollTable* t, const InterpRun* run, const WaitRunTables* w, WaitSnapshot* regs,
                          u8* value) {
  if (run->step_count != t->head_step + t->steps || run->prev_pc != t->step[t->steps - 1].pc) return false;
  // Native blocks may have performed the pass's steps (one block at most per step):
  // they leave what the interpreter's steps leave.
  if (g_interp_bridge_write_epoch != t->write_epoch ||
      g_native_only_bridge_stats.generated_native_opcodes - t->native_opcodes > t->steps ||
      g_bridge_bus.volatile_read_epoch != t->volatile_read_epoch + 1 ||
      g_bridge_bus.continuous_read_epoch != t->continuous_read_epoch + 1 ||
      g_bridge_bus.idle_live_epoch != t->idle_live_epoch + 1)
    return false;
  if (!replay_possible(run)) return false;
  for (u32 i = 0; i < t->steps; i++) {
    const WaitSnapshot& s = w->snapshots[(t->head_step + i) % kWaitSnapshotSlots];
    if (s.step != t->head_step + i || s.pc != t->step[i].pc || s.repeat != 0 || s.idle_repeat != 0) return false;
    regs[i] = s;
  }
  if (!wait_same_registers(wait_capture_snapshot(run), regs[0])) return false;
  fill_bus_shape(t);
  for (u32 i = 0; i < t->steps; i++) {
    PortPollStep& s = t->step[i];
    const RunStepTiming tm = run_timing_get(run, t->head_step + i);
    u64 internal = tm.cycles > s.bus_accesses ? tm.cycles - s.bus_accesses : 0;
    if (tm.cycles == 0 || tm.master != s.bus_master + 6 * internal) return false;
    if (i > 0) {
      const u8* b = rom_byte(s.bus_address);
      if (!b || *b != tm.open_bus) return false;
    }
    s.cycles = tm.cycles;
    s.master = tm.master;
    s.open_bus = tm.open_bus;
  }
  *value = t->step[0].open_bus;
  return true;
}

// Idle detection's records for the replayed steps `first_step` .. + count - 1 (the
// last 64 at most), as idle detection would have made them: the observed registers,
// and the read epochs moving on by one at every port read.
void rebuild_idle_records(WaitRunTables* w, const PortPollTable* t, const WaitSnapshot* regs, u32 first_step,
                          u32 count, u64 volatile0, u64 continuous0, u64 idle_live0) {
  u32 from = count > kWaitSnapshotSlots ? count - kWaitSnapshotSlots : 0;
  for (u32 q = from; q < count; q++) {
    u32 i = q % t->steps;
    u64 reads = q / t->steps + (i > 0 ? 1 : 0);
    WaitSnapshot s = regs[i];
    s.step = first_step + q;
    s.write_epoch = t->write_epoch;
    s.volatile_read_epoch = volatile0 + reads;
    s.continuous_read_epoch = continuous0 + reads;
    s.idle_live_epoch = idle_live0 + reads;
    s.native_opcodes = t->native_opcodes;
    s.repeat = 0;
    s.idle_repeat = 0;
    wait_record_snapshot(w, s);
  }
}

// Passes a look-ahead covers at most.
constexpr u32 kLookAheadPasses = 4096;

// The catch-ups that the port reads of the next passes would make, run in one go:
// each pass's catch-up to its own clock, in order, as bridge_apu_flush would run it,
// up to the first after which the port reads differently. Only heads the replay is
// certain to reach are covered: those of the quiet passes from the current one (no
// refresh charge, console sync, deadline or step cap in them, so nothing stops the
// replay or moves the clock on the way) and the head of the pass after them. The
// APU is left where the last of those catch-ups leaves it; the heads are left with
// the catch-up's bookkeeping only.
struct LookAhead {
  u32 ready = 0;        // heads from the current one whose catch-up ran and whose port reads as observed
  u32 quiet = 0;        // passes from the current one with nothing in them but the loop
  bool settle = false;  // the head after the ready ones goes through the flush (it reads
                        // differently, or its catch-up needs more than one slice)
};

// Look-aheads run only where the frame timeline owns the APU's time, as
// bridge_apu_flush decides it, with the console's own catch-up.
bool look_ahead_possible(const CpuState* cpu, const BridgeRuntimeServices* rt) {
  return cpu == &g_cpu && g_snes->apu && rt->frame_timeline_active == rtl_apu_frame_timeline_active &&
         rt->extended_frame_timing == rtl_apu_extended_frame_timing &&
         rt->port_queue_mapped == rtl_apu_port_queue_mapped && rtl_apu_frame_timeline_active() &&
         rtl_apu_extended_frame_timing() && rtl_apu_port_queue_mapped();
}

// The catch-ups of the `heads` passes of `pass_master` from the one starting at
// `master`, stopping after the first that leaves the port other than `value` or
// whose first slice did not finish (its flush goes on with it). The cycles run are
// added to `ran` (the replay reports them as a guest sync, as the port reads'
// flushes would have). The caller holds the APU lock.
void look_ahead(LookAhead* a, u64 master, u64 pass_master, u32 heads, u8 port, u8 value, u64* ran) {
  rtl_apu_settle_owed();
  Apu* apu = g_snes->apu;
  apu_trace_set_producer(1);
  const u64 start = apu->portClock;
  u32 j = 0;
  if (g_extended_frame_timing && master >= g_apu_frame_clock[0]) {
    // The heads' stamps as rtl_apu_target_for_master maps them, run in one call.
    const ApuStampRun stamps{g_apu_frame_clock[1], master - g_apu_frame_clock[0], pass_master, kApuFrameCycles,
                             kApuFrameMasterCycles};
    j = apu_runToGuestStampsWatching(apu, stamps, heads, port, value, kApuCatchupSlice);
  } else {
    for (; j < heads; j++) {
      bool ok = apu_runToGuestCycle(apu, rtl_apu_target_for_master(master + j * pass_master), kApuCatchupSlice);
      if (!ok || apu->portsOut[port & 3] != value) break;
    }
  }
  *ran += apu->portClock >= start ? apu->portClock - start : 0;
  apu_trace_set_producer(0);
  a->ready = j;
  a->settle = j < heads;
}

i32 replay(InterpRun* run, WaitRunTables* w, PortPollTable* t, const WaitSnapshot* regs, u8 value) {
  CpuState* cpu = run->cpu;
  Cart* cart = g_snes->cart;
  const BridgeRuntimeServices* rt = bridge_runtime_services();
  const u32 cap = interp_run_step_cap();
  const u64 deadline = g_interp_bridge.master_deadline;
  const u32 first_step = run->step_count;
  const u32 interpreted0 = run->interpreted_steps;
  const u64 volatile0 = g_bridge_bus.volatile_read_epoch;
  const u64 continuous0 = g_bridge_bus.continuous_read_epoch;
  const u64 idle_live0 = g_bridge_bus.idle_live_epoch;
  const u8 port = (u8)(t->port & 3);
  const PortPollStep& branch = t->step[t->steps - 1];
  bool absolute = false;
  u64 threshold = 0;
  bridge_periodic_apu_flush_rule(&absolute, &threshold);
  const u64* last_sync = rt->last_sync_master;
  // The DRAM refresh charge and the console sync only move counters along until a
  // line is charged or the beam meets an event: in between they are left for one
  // call at the end of the stretch, which leaves what a call per step would.
  const bool refresh_known = rt->refresh_charge == snes_refresh_charge;
  u64 refresh_limit = refresh_known ? snes_refresh_quiet_limit() : 0;
  u64 sync_limit = snes_sync_quiet_limit(g_snes);
  bool sync_owed = false;  // a step's console sync was left for the end
  u64 times[kPortPollMaxSteps] = {};
  u64 pass_master = 0, pass_cycles = 0, bulk_passes = 0;  // passes applied in one go
  // Passes applied in one go leave their steps' timing records to the end of the
  // replay, which writes those among the newest kRunTimingRing steps (the ring
  // keeps no others). The passes run one by one write theirs as they go.
  struct Stretch {
    u32 from, to;  // steps [from, to), from at a pass's first step
  };
  Stretch stretches[kRunTimingRing];
  u32 stretch_count = 0;
  const u32 no_stretch = ~0u;
  u32 stretch_from = no_stretch;
  auto end_stretch = [&]() {
    if (stretch_from == no_stretch) return;
    stretches[stretch_count++ % kRunTimingRing] = Stretch{stretch_from, run->step_count};
    stretch_from = no_stretch;
  };
  auto write_stretches = [&]() {
    const u32 end = run->step_count;
    const u32 window = end - first_step > kRunTimingRing ? end - kRunTimingRing : first_step;
    const u32 kept = stretch_count < kRunTimingRing ? stretch_count : kRunTimingRing;
    for (u32 q = stretch_count - kept; q < stretch_count; q++) {
      const Stretch& st = stretches[q % kRunTimingRing];
      for (u32 s = st.from > window ? st.from : window; s < st.to; s++) {
        const PortPollStep& sk = t->step[(s - st.from) % t->steps];
        run_timing_put(run, s, RunStepTiming{sk.master, sk.cycles, sk.open_bus});
      }
    }
  };
  for (u32 k = 0; k < t->steps; k++) {
    pass_master += t->step[k].master;
    pass_cycles += t->step[k].cycles;
  }
  LookAhead ahead;
  // Nothing a replay does unmaps the APU clock or ends the frame timeline: whether
  // look-aheads may run changes only where a flush may have mapped the clock.
  auto look_ahead_allowed = [&]() { return absolute && pass_master < threshold && look_ahead_possible(cpu, rt); };
  bool ahead_allowed = look_ahead_allowed();
  u64 ahead_cycles = 0;  // APU cycles the look-aheads ran
  u64 edges = 0;
  u32 done = 0;
  u32 i = 0;
  // The APU lock is taken once for the whole replay (the catch-ups and flushes take
  // it again inside; nothing the console's catch-up runs waits for the audio thread).
  RtlApuLock();
  for (;; i = i + 1 == t->steps ? 0 : i + 1) {
    const PortPollStep& st = t->step[i];
    const WaitSnapshot& before = regs[i];
    // What the loop checks at the top of every step. (Its DRAM refresh charge there
    // finds nothing to charge: the one after the previous step brought it up to the
    // clock.)
    if (run->step_count >= cap) break;
    if (run->step_count != 0 && !before.i && run_irq_pending()) break;
    if (deadline && cpu->master_clock >= deadline) break;
    if (i == 0) {
      if (ahead.ready == 0 && !ahead.settle && ahead_allowed) {
        // The passes from this one that start and end before the next refresh
        // charge, console sync and deadline, and before the step cap; the head of the
        // one after them is reached too.
        u64 quiet = refresh_limit < sync_limit ? refresh_limit : sync_limit;
        if (deadline && deadline - 1 < quiet) quiet = deadline - 1;
        u64 by_clock = cpu->master_clock <= quiet ? (quiet - cpu->master_clock) / pass_master : 0;
        u64 by_cap = (cap - run->step_count - 1) / t->steps;
        ahead.quiet = (u32)std::min<u64>(std::min(by_clock, by_cap), kLookAheadPasses);
        look_ahead(&ahead, cpu->master_clock, pass_master, ahead.quiet + 1, port, value, &ahead_cycles);
      }
      if (ahead.ready > 0 && ahead.quiet > 0) {
        // Quiet passes whose heads' catch-ups ran with the port reading as observed:
        // only the catch-ups' bookkeeping is left to do. Nothing in them can stop
        // them (the step cap, the deadline and an interrupt are as they were at the
        // look-ahead's head), charge refresh, sync the console or flush the APU (a
        // pass is shorter than the flush threshold), so they are applied in one go,
        // each pass's head leaving what its flush and port read leave.
        const u64 n = std::min(ahead.ready, ahead.quiet);
        ahead.ready -= (u32)n;
        ahead.quiet -= (u32)n;
        if (stretch_from == no_stretch) stretch_from = run->step_count;
        *rt->last_sync_master = cpu->master_clock + (n - 1) * pass_master;
        s_replayed_passes += n;
        edges += n;
        bulk_passes += n;
        g_native_only_bridge_stats.bridge_uncovered_attempts += n * t->steps;
        run->interpreted_steps += (u32)(n * t->steps);
        g_interp_bridge_steps += n * t->steps;
        bridge_bus_replay_port_read(cpu, t->port, value, n);
        cpu->cpu_cycles += n * pass_cycles;
        cpu->master_clock += n * pass_master;
        const PortPollStep& last = t->step[t->steps - 1];
        cart->cpuBusAddress = last.bus_address;
        cpu->open_bus = last.open_bus;
        g_bridge_bus.bus_cycles = last.bus_accesses;
        g_bridge_bus.bus_master = last.bus_master;
        cpu->instruction_start = cpu->master_clock;
        sync_owed = true;
        g_bridge_bus.apu_pending_master = pass_master;
        run->expected_pc = in_bank(last.pc, last.length);
        run->step_count += (u32)(n * t->steps);
        done += (u32)(n * t->steps);
        i = t->steps - 1;  // the next step is the next pass's first
        continue;
      }
      end_stretch();
      if (ahead.ready > 0) {
        // The head of the pass after the quiet ones (a refresh charge, a console
        // sync, the deadline or the step cap may fall in it): its catch-up ran
        // ahead; its steps go one by one.
        ahead.ready--;
        *rt->last_sync_master = cpu->master_clock;
        g_bridge_bus.apu_pending_master = 0;
      } else {
        ahead.settle = false;
        // The port read catches the APU up first; doing it here lets the value be
        // looked at before the pass is committed to.
        bridge_apu_flush(cpu);
        // A first catch-up maps the APU clock; once mapped the rule stays as it is.
        if (!absolute) {
          bridge_periodic_apu_flush_rule(&absolute, &threshold);
          ahead_allowed = look_ahead_allowed();
        }
        u8 now;
        if (!rtl_apu_port_peek(port, &now) || now != value) break;
      }
      s_replayed_passes++;
    }
    g_native_only_bridge_stats.bridge_uncovered_attempts++;
    if (i == 0) edges++;  // the taken branch lands on the head, never where it would fall through
    run->interpreted_steps++;
    cpu->instruction_start = cpu->master_clock;
    if (i == 0) {
      bridge_bus_replay_port_read(cpu, t->port, value);
    } else {
      cart->cpuBusAddress = st.bus_address;
      cpu->open_bus = st.open_bus;
    }
    g_bridge_bus.bus_cycles = st.bus_accesses;
    g_bridge_bus.bus_master = st.bus_master;
    times[i]++;
    // What the loop does after every interpreted step. (Its progress check finds
    // nothing: no write, and the port reads what the cache holds.)
    g_interp_bridge_steps++;
    cpu->cpu_cycles += st.cycles;
    cpu->master_clock += st.master;
    if (!refresh_known || cpu->master_clock > refresh_limit) {
      rt->refresh_charge();
      if (refresh_known) refresh_limit = snes_refresh_quiet_limit();
    }
    cpu->instruction_start = cpu->master_clock;
    sync_owed = cpu->master_clock <= sync_limit;
    if (!sync_owed) {
      run_sync_console(cpu);
      sync_limit = snes_sync_quiet_limit(g_snes);
    }
    g_bridge_bus.apu_pending_master += st.master;
    bool due = absolute ? cpu->master_clock >= *last_sync && cpu->master_clock - *last_sync >= threshold
                        : g_bridge_bus.apu_pending_master >= threshold;
    if (due) {
      bridge_apu_flush(cpu);
      if (!absolute) {
        bridge_periodic_apu_flush_rule(&absolute, &threshold);
        ahead_allowed = look_ahead_allowed();
      }
    }
    run_timing_put(run, run->step_count, RunStepTiming{st.master, st.cycles, cpu->open_bus});
    run->expected_pc = in_bank(st.pc, st.length);
    run->step_count++;
    done++;
  }
  if (ahead_cycles) apu_trace_on_guest_sync(0, ahead_cycles);
  RtlApuUnlock();
  end_stretch();
  write_stretches();
  // The run's record of its first interpreted steps gets the replayed ones it still
  // has room for, as executed steps would have left it (a loop the native blocks
  // performed can be replayed before the record is full). The replayed steps are the
  // loop's, in order from its head.
  for (u32 q = 0; q < done && interpreted0 + q < kRunFirstSteps; q++) {
    run->first_pc[interpreted0 + q] = t->step[q % t->steps].pc;
    run->first_op[interpreted0 + q] = t->step[q % t->steps].opcode;
  }
  for (u32 k = 0; k < t->steps; k++) times[k] += bulk_passes;
  if (done > 0) {
    if (refresh_known) rt->refresh_charge();
    cpu->instruction_start = cpu->master_clock;
    // Not again when the last step synced: a beam stopped at an IRQ position it met
    // stays there until the next step's sync.
    if (sync_owed) run_sync_console(cpu);
    // Only the newest records of the step ring can still be read.
    u32 skip = done > kStepRingCapacity ? done - kStepRingCapacity : 0;
    interp_step_note_skip(skip);
    StepRecord loop[kPortPollMaxSteps];
    for (u32 k = 0; k < t->steps; k++) loop[k] = StepRecord{t->step[k].pc, 0, regs[k].s, t->step[k].opcode};
    interp_step_note_loop(loop, t->steps, skip % t->steps, done - skip);
    u32 last = (i + t->steps - 1) % t->steps;
    const PortPollStep& l = t->step[last];
    for (u32 k = 0; k < t->steps; k++)
      if (k != last) interp816_note_replayed(&run->interp, t->step[k].pc, t->step[k].cycles, times[k]);
    interp816_note_replayed(&run->interp, l.pc, l.cycles, times[last]);
    interp_edge_note_repeat(branch.pc, t->head, run_edge_kind(branch.opcode), branch.opcode, regs[0].s, edges);
    run->prev_pc = l.pc;
    run->prev_opcode = l.opcode;
    run->prev_native = false;
    run->failure.prev_pc = l.pc;
    run->failure.prev_opcode = l.opcode;
  }
  wait_load_registers(run->interp, regs[i]);
  rebuild_idle_records(w, t, regs, first_step, done, volatile0, continuous0, idle_live0);
  t->state = 0;
  return kRunFastPathRestartStep;
}

}  // namespace

// Nothing of a table is read before decode has filled it again for a new head.
void port_poll_reset(PortPollTable* table) {
  table->state = 0;
  table->head = 0;
}

void port_poll_set_enabled(bool on) { s_enabled = on ? 1 : 0; }

bool port_poll_enabled() {
  if (s_enabled < 0) {
    const char* v = std::getenv("OSTRELVANE_NO_PORT_POLL");
    s_enabled = (v && *v && v[0] != '0') ? 0 : 1;
  }
  return s_enabled != 0;
}

u64 port_poll_replayed_passes() { return s_replayed_passes; }

i32 port_poll_fast_forward(InterpRun* run, WaitRunTables* tables) {
  // Only the step right after a taken backward branch can be a loop head.
  if (!port_poll_branch_opcode(run->prev_opcode)) return -1;
  u32 pc = run_pc24(run);
  u32 from = run->prev_pc;
  if ((from ^ pc) >> 16 || from <= pc || from - pc > 2 * kPortPollMaxSteps + 2) return -1;
  if (!port_poll_enabled()) return -1;
  PortPollTable* t = &tables->port_poll;
  if (t->state == 1 && t->head == pc) {
    WaitSnapshot regs[kPortPollMaxSteps];
    u8 value = 0;
    if (observed_pass_usable(t, run, tables, regs, &value)) return replay(run, tables, t, regs, value);
    // Where a translated body handed the guest back, the instruction before this step
    // was the body's, not the branch the run recorded last: no pass begins here.
    if (run->body_handback_step1 == run->step_count + 1) {
      t->state = 0;
      return -1;
    }
  }
  begin_observing(t, run, pc);
  return -1;
}
