// The interim run core: steps the main CPU's guest code in the interpreter on the
// bridge bus, runs pre-opcode hooks, bounces calls into translated bodies and ends the
// run at a return past its entry level, an RTI of an interrupt run, a WAI or the
// deadline of a run that may yield, or the step cap. The full run loop (native
// blocks, wait-loop fast paths, continuations, tail sites) replaces it by installing
// itself with interp_bridge_set_run_core.
#include <cstdio>
#include <cstdlib>

#include "engine/bridge.h"
#include "engine/bridge_bus.h"
#include "engine/hooks.h"
#include "engine/interp816.h"
#include "runtime/cpu_bus.h"
#include "runtime/cpu_state.h"
#include "runtime/dispatch.h"
#include "snes/cart.h"
#include "snes/snes.h"

// Runs 65816 guest code on a private register record: the registers are copied in from CpuState,
// stepped by the interpreter and copied back before a hook, a call or a leave. Clocks go straight
// into CpuState after each instruction instead. A pass of the loop checks the limits, then hooks
// and resume PCs, executes one opcode, charges its time, and then looks at that opcode to decide
// whether the run ends, enters a native body or goes on. Shared bridge state carries deadlines,
// armed unwinds and resume points between nested runs.
u64 g_interp_bridge_steps = 0;
u64 g_interp_bridge_bounces = 0;

// Both settings hold -1 until first asked for; the environment is read once and later changes to
// it have no effect.
static long s_step_cap = -1;
static int s_lle_bounce = -1;
static int s_nlr_reports;

// With the variable unset the cap is 2000000. A set value below 1001, including text that atol
// reads as 0, becomes 1000, so a run always gets some steps.
static u32 step_cap() {
  if (s_step_cap < 0) {
    const char* v = std::getenv("OSTRELVANE_INTERP_STEP_CAP");
    long n = v ? std::atol(v) : 2000000;
    s_step_cap = v && n < 1001 ? 1000 : n;
  }
  return (u32)s_step_cap;
}

// A scheduler policy of 0 or more overrides the environment, and only the value 1 permits bounces.
// Under a negative policy bounces are on unless the variable begins with the character 0.
static bool bounce_policy_on() {
  i32 policy = interp_bridge_scheduler_aot_policy();
  if (policy >= 0) return policy == 1;
  if (s_lle_bounce < 0) {
    const char* v = std::getenv("OSTRELVANE_LLE_BOUNCE");
    s_lle_bounce = (v && v[0] == '0') ? 0 : 1;
  }
  return s_lle_bounce == 1;
}

// The exclusion list is compared without bank bit 7, so an entry for $018000 also covers $818000.
// The denied list is then asked with the unfolded target.
static bool target_excluded(const CpuState*, u32 target) {
  const u32* pcs = interp_bridge_lle_bounce_exclusions();
  for (u32 i = 0; i < interp_bridge_lle_bounce_exclusion_count(); i++)
    if ((pcs[i] & 0x7FFFFF) == (target & 0x7FFFFF)) return true;
  return rtl_aot_node_denied(target);
}

// PC has no counterpart here: callers set it with set_pc, and a reload changes the bank but leaves
// the 16-bit PC as it was.
static void load_registers(Interp816* r, const CpuState* c) {
  r->A = c->A;
  r->X = c->X;
  r->Y = c->Y;
  r->S = c->S;
  r->D = c->D;
  r->DBR = c->DB;
  r->PBR = c->PB;
  r->c = c->c;
  r->z = c->z;
  r->v = c->v;
  r->n = c->n;
  r->i = c->i;
  r->d = c->d;
  r->x = c->x;
  r->m = c->m;
  r->e = c->e;
}

static void store_registers(const Interp816* r, CpuState* c) {
  c->A = r->A;
  c->X = r->X;
  c->Y = r->Y;
  c->S = r->S;
  c->D = r->D;
  c->DB = r->DBR;
  c->PB = r->PBR;
  c->c = r->c;
  c->z = r->z;
  c->v = r->v;
  c->n = r->n;
  c->i = r->i;
  c->d = r->d;
  c->x = r->x;
  c->m = r->m;
  c->e = r->e;
  // P is packed last because it is built from the separate flags written just above.
  c->P = cpu_state_pack_p(c);
}

static u32 pc_of(const Interp816* r) { return (u32)r->PBR << 16 | r->PC; }
static void set_pc(Interp816* r, u32 pc24) {
  r->PBR = (u8)(pc24 >> 16);
  r->PC = (u16)pc24;
}

// Every exit stores the registers and flushes the pending APU time.
static u32 leave(Interp816* r, CpuState* cpu, u32 result) {
  store_registers(r, cpu);
  bridge_apu_flush(cpu);
  return result;
}

// Calls the hooks of one PC in chain order until one asks for a redirect; the hooks after that one
// are not called for this step.
static void run_hooks(Interp816* r, CpuState* cpu, u32 pc, u32 entry_pc, u16 exit_s, i32 interrupt,
                      bool can_yield, bool quiescent, u64* marker, bool* redirected) {
  PreOpcodeHookFn hooks[16];
  u32 n = interp_bridge_pre_opcode_hooks_at(pc, hooks, 16);
  // The lookup returns how many hooks it found, which can exceed the 16 it was allowed to store.
  if (n > 16) n = 16;
  for (u32 i = 0; i < n && !*redirected; i++) {
    // The hook works on CpuState, so it needs the current registers there; the reload after the
    // call brings its changes back into the interpreter.
    store_registers(r, cpu);
    PreOpcodeCallbackContext* ctx = interp_bridge_pre_opcode_context();
    // The previous context is kept and put back, so a hook that itself starts a nested run finds
    // its own context again afterwards.
    PreOpcodeCallbackContext saved = *ctx;
    *ctx = PreOpcodeCallbackContext{cpu, interrupt, entry_pc, exit_s, pc, can_yield, quiescent, marker};
    // A request left over from earlier must not be taken for one made by this hook.
    interp_bridge_clear_pre_opcode_redirect();
    hooks[i](cpu, pc);
    *ctx = saved;
    load_registers(r, cpu);
    u32 target;
    if (interp_bridge_take_pre_opcode_redirect(&target)) {
      set_pc(r, target);
      *redirected = true;
    }
  }
}

u32 interp_bridge_basic_run_core(CpuState* cpu, u32 pc24, u16 exit_s, u32* out_first_pc, u32* out_return_pc,
                                 i32 yield_pc, u16, u8, i32 resume_task, const u32* resume_pcs,
                                 i32 resume_pc_count, i32 interrupt) {
  Interp816 rec{};
  rec.user = cpu;
  rec.read = bridge_bus_read;
  rec.write = bridge_bus_write;
  rec.read16 = bridge_bus_read_word;
  rec.write16 = bridge_bus_write_word;
  rec.brk_report = 1;
  interp816_set_runtime_scope(&rec, interrupt ? kInterp816ScopeMainIrq : kInterp816ScopeMain);
  interp816_set_zorvek_pea_rule(&rec, true);
  load_registers(&rec, cpu);
  set_pc(&rec, pc24);

  // yield_pc selects the kind of run: -2 is quiescent, 0 is a plain run that ends at its return,
  // and any other value is a scheduler run.
  const bool quiescent = yield_pc == -2;
  const bool scheduler = yield_pc != 0 && !quiescent;
  const u32 cap = step_cap();
  interp_edge_note(0, pc24, kEdgeEntry, 0, cpu->S);
  // Hooks get the address of write_marker through their context, so a hook can move it forward and
  // keep a write from counting as progress.
  u64 write_marker = g_interp_bridge_write_epoch;
  u64 progress_marker = g_bridge_bus.dynamic_progress_epoch;
  u32 steps = 0;

  for (;;) {
    u32 pc = pc_of(&rec);
    if (steps >= cap) {
      // An interrupt run leaves the recorded resume point alone when it hits the cap.
      if (!interrupt) lle_resume_set(pc, kResumeSiteStepCap, rec.S);
      return leave(&rec, cpu, 0);
    }
    u64 deadline = g_interp_bridge.master_deadline;
    // A deadline of 0 means none. Otherwise it ends only quiescent runs and runs under a
    // scheduler, and it is tested between instructions, so the clock may already be past it.
    if (deadline && cpu->master_clock >= deadline && (quiescent || g_interp_bridge.sched_depth > 0)) {
      lle_resume_set(pc, kResumeSiteDeadline, rec.S);
      if (!quiescent) {
        InterpBridgeState& b = g_interp_bridge;
        lle_resume_note(b.unwind_active ? b.unwind_pc24 : 0, pc, kResumeSiteDeadline, kResumeKindUnwindArm, rec.S);
        // Arming the unwind with this PC and depth lets the enclosing runs see that a deadline
        // stopped the guest and where it has to continue.
        b.unwind_active = 1;
        b.unwind_pc24 = pc;
        b.unwind_owner_depth = b.depth;
        b.unwind_is_deadline = 1;
      }
      return leave(&rec, cpu, 1);
    }

    // The bitmap knows only the low 16 bits, so it can answer yes for a hook in another bank; the
    // lookup in run_hooks then finds nothing.
    if (interp_bridge_pre_opcode_bitmap_test(pc)) {
      bool redirected = false;
      run_hooks(&rec, cpu, pc, pc24, exit_s, interrupt, g_interp_bridge.sched_depth > 0 || quiescent, quiescent,
                &write_marker, &redirected);
      if (redirected) {
        // A redirect counts as a step, so hooks that redirect to each other still reach the cap.
        // The new PC goes through the limits and its own hooks before it executes.
        steps++;
        continue;
      }
      // A hook may have changed the program bank without asking for a redirect.
      pc = pc_of(&rec);
    }

    // Reaching a resume PC, in either bank mirror, ends the run before that instruction is
    // interpreted; a native body there is entered with kind 0.
    for (i32 i = 0; resume_pcs && i < resume_pc_count; i++) {
      if ((resume_pcs[i] & 0x7FFFFF) != (pc & 0x7FFFFF)) continue;
      store_registers(&rec, cpu);
      bridge_apu_flush(cpu);
      if (cpu_dispatch_has_entry(cpu, pc)) cpu_dispatch_pc_paired(cpu, pc, 0);
      return 1;
    }

    // One interpreted instruction, timed access by access.
    u8 opcode = bridge_bus_read(cpu, pc);
    interp_step_note(pc, rec.S, opcode);
    // The opcode read above comes before this reset, so that extra look is not charged; the
    // interpreter's own accesses are.
    g_bridge_bus.bus_cycles = 0;
    g_bridge_bus.bus_master = 0;
    g_bridge_bus.timing_active = 1;
    g_interp_wlog_pc24 = pc;
    cpu->instruction_start = cpu->master_clock;
    if (interp_bridge_is_idle_poll_pc(pc)) interp_bridge_set_idle_poll_now(1);
    int c;
    if (cpu_wram_read_filter_active()) {
      WramReadContext ctx{pc, rec.S, rec.Y, rec.PBR, rec.m, rec.x, rec.e, 1};
      // The context lives on this stack frame, so the previous one has to be back in force before
      // the block ends.
      const WramReadContext* previous = cpu_swap_wram_read_context(&ctx);
      c = interp816_runOpcode(&rec);
      cpu_swap_wram_read_context(previous);
    } else {
      c = interp816_runOpcode(&rec);
    }
    interp_bridge_set_idle_poll_now(0);
    g_bridge_bus.timing_active = 0;
    if (c < 1) c = 1;
    // Cycles without a bus access cost 6 master clocks each. With c = 4, 3 bus cycles and 22 bus
    // clocks, d is 22 + 6 * 1 = 28. The comparison keeps the unsigned difference from wrapping.
    u64 internal = (u64)c > g_bridge_bus.bus_cycles ? (u64)c - g_bridge_bus.bus_cycles : 0;
    u64 d = g_bridge_bus.bus_master + 6 * internal;
    g_interp_bridge_steps++;
    cpu->cpu_cycles += (u64)c;
    cpu->master_clock += d;
    bridge_runtime_services()->refresh_charge();
    cpu->instruction_start = cpu->master_clock;
    if (g_snes) {
      snes_sync_master_clock(g_snes, cpu->master_clock);
      cart_sync_coprocessors(g_snes->cart, cpu->master_clock);
    }
    g_bridge_bus.apu_pending_master += d;
    if (bridge_periodic_apu_flush_due(cpu)) bridge_apu_flush(cpu);

    // In a quiescent run the cap measures steps since the last progress, so work that keeps
    // changing state is not cut off.
    if (quiescent && (g_interp_bridge_write_epoch != write_marker ||
                      g_bridge_bus.dynamic_progress_epoch != progress_marker)) {
      write_marker = g_interp_bridge_write_epoch;
      progress_marker = g_bridge_bus.dynamic_progress_epoch;
      steps = 0;
      if (!bridge_runtime_services()->absolute_periodic_enabled()) bridge_apu_flush(cpu);
    }
    // The resume point is the PC after the WAI. A plain run only drops the flag and carries on
    // there.
    if (rec.waiting) {
      rec.waiting = 0;
      if (quiescent || scheduler) {
        lle_resume_set(pc_of(&rec), kResumeSiteWai, rec.S);
        g_interp_bridge.wai_yield = 1;
        return leave(&rec, cpu, 1);
      }
    }
    // RTI has already pulled P and PC, so the stored registers are those of the interrupted code.
    if (interrupt && opcode == 0x40) return leave(&rec, cpu, 1);
    if (out_first_pc && steps == 0) *out_first_pc = pc_of(&rec);

    // Calls whose target has a translated body bounce into it.
    if (opcode == 0x20 || opcode == 0x22 || opcode == 0xFC) {
      u32 target = pc_of(&rec);
      u8 kind = opcode == 0x22 ? 3 : 2;
      bool allowed = (yield_pc == 0 || bounce_policy_on()) && !target_excluded(cpu, target);
      store_registers(&rec, cpu);
      if (allowed && cpu_dispatch_has_entry(cpu, target)) {
        if (bridge_periodic_apu_flush_due(cpu)) bridge_apu_flush(cpu);
        InterpBounceOwnerSave saved;
        interp_bridge_bounce_enter(&saved);
        g_interp_bridge_bounces++;
        g_interp_bridge.next_unwind_is_deadline = 0;
        interp_edge_note(pc, target, kEdgeAotCall, opcode, rec.S);
        g_interp_wlog_pc24 = 0;
        TierResult air = cpu_dispatch_pc_paired(cpu, target, kind);
        interp_bridge_bounce_leave(&saved);
        load_registers(&rec, cpu);
        // Execution continues after the call and any inline arguments: a JSL at $018000 with 2
        // argument bytes resumes at $018006.
        u32 resume = (pc + (opcode == 0x22 ? 4u : 3u) + cpu_dispatch_inline_arg_bytes(target)) & 0xFFFFFF;
        InterpBridgeState& b = g_interp_bridge;
        if (air == 0) {
          set_pc(&rec, resume);
          if (resume_task) steps = 0;
        } else if (b.unwind_active) {
          // A deadline unwind ends this run too. A yielding run turns it into a resume point and
          // clears it; a plain run leaves it armed for the run outside.
          if (b.unwind_is_deadline) {
            if (quiescent || scheduler) {
              lle_resume_set(b.unwind_pc24, kResumeSiteDeadlineUnwind, cpu->S);
              interp_bridge_lle_unwind_clear();
            }
            return leave(&rec, cpu, 1);
          }
          if (b.unwind_owner_depth != b.depth) return 1;  // an outer run owns it
          // The unwind belongs to this depth, so it is consumed here and interpretation goes on at
          // its PC.
          u32 to = b.unwind_pc24;
          lle_resume_note(pc, to, kResumeSiteYieldUnwind, kResumeKindUnwindConsume, cpu->S);
          interp_bridge_lle_unwind_clear();
          set_pc(&rec, to);
          interp_edge_note(pc, to, kEdgeExternal, opcode, cpu->S);
        } else if (air == 1 && (quiescent || scheduler || (i16)(u16)(cpu->S - exit_s) <= 0)) {
          set_pc(&rec, resume);
        } else if (quiescent || scheduler) {
          if (s_nlr_reports < 8) {
            s_nlr_reports++;
            std::fprintf(stderr,
                         "[interp_bridge] yield-mode NLR exit (non-unwind) _air=%d target=$%06X frame=%d "
                         "site=$%06X sp_pre=$%04X sp=$%04X s_enter=$%04X - contained bail\n",
                         (int)air, target, (int)snes_frame_counter, pc, rec.S, cpu->S, exit_s);
          }
          return leave(&rec, cpu, 0);
        } else {
          // The outermost run reports a plain end; a nested one hands the result outward raised by
          // 2, so 1 becomes 3 and stays distinct from 0 and 1.
          return g_interp_bridge.depth < 2 ? 1 : air + 2;
        }
      } else {
        interp_edge_note(pc, target, kEdgeCall, opcode, rec.S);
      }
    } else if (!interrupt && yield_pc == 0 && (opcode == 0x60 || opcode == 0x6B) && rec.S > exit_s) {
      if (out_return_pc) *out_return_pc = pc_of(&rec);
      interp_edge_note(pc, pc_of(&rec), kEdgeReturn, opcode, rec.S);
      return leave(&rec, cpu, 1);
    }
    steps++;
  }
}
