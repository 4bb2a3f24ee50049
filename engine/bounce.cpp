// Bounces of calls, AOT tail sites and continuation returns into translated bodies,
// with the owner state saved around each body, and the rules that turn a body's
// outcome into the run's next PC or result. No failure here is fatal: anything
// unusable leaves the guest in the engine.
#include "engine/bounce.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/bridge.h"
#include "engine/bridge_bus.h"
#include "engine/hooks.h"
#include "engine/recomp_entry.h"
#include "engine/run_loop.h"
#include "engine/tier_dispatch.h"
#include "guest/call_stack.h"
#include "guest/cpu_state.h"
#include "guest/dispatch.h"
#include "guest/game_info.h"
#include "snes/snes.h"

// Once the run loop has carried out a call, jump or long return, this code decides whether the
// guest enters a translated body. interp_bounce_control_transfer classifies the step, copies the
// interpreter's registers to CpuState and checks exclusions, hooks and stack frames. bounce or
// continuation_return then dispatches the body between a bounce enter and leave, and loads
// CpuState back into the interpreter before the next PC is chosen. Calls arm continuation tokens
// that a later RTL spends through continuation_take. A body that unwinds reports through the
// unwind fields of g_interp_bridge, which decide whether the run goes on or ends.
u64 g_interp_bounce_actions = 0;
// Set by the first query, so the environment variable is read once and later changes to it have no
// effect.
static int s_target_loaded;
static u32 s_target_env;
static bool s_target_env_set;
static int s_yield_stack_diag = -1;
static u32 s_contained_reports;

// Asks three sources in turn: the one address from the environment, the list set through the
// bridge, and the targets loaded from a file. The last lookup depends on the current register
// widths in g_cpu, so callers sync the interpreter's registers first.
bool lle_bounce_target_excluded(u32 pc24) {
  pc24 &= 0xFFFFFF;
  if (!s_target_loaded) {
    s_target_loaded = 1;
    const char* v = std::getenv("OSTRELVANE_LLE_INTERP_TARGET");
    if (v && *v) {
      s_target_env = (u32)std::strtoul(v, nullptr, 16) & 0xFFFFFF;
      s_target_env_set = true;
    }
    ensure_interp_file_targets_loaded();
  }
  // Bit 23 is dropped on both sides of the comparison, so a bank and its mirror 0x80 higher count
  // as one target: $808000 and $008000 both fold to $008000.
  u32 folded = pc24 & 0x7FFFFF;
  if (s_target_env_set && (s_target_env & 0x7FFFFF) == folded) return true;
  const u32* ex = interp_bridge_lle_bounce_exclusions();
  const u32 exclusions = interp_bridge_lle_bounce_exclusion_count();
  for (u32 i = 0; i < exclusions; i++)
    if ((ex[i] & 0x7FFFFF) == folded) return true;
  if (interp_file_target_count() == 0) return false;
  if (interp_file_targets_contain(pc24)) return true;
  // Targets bound to a register width have their own key, four per address. With m = 1 and x = 0,
  // $008000 becomes the base + 0x20000 + 2.
  return interp_file_targets_contain(kInterpTargetModeKeyBase + pc24 * 4 + (g_cpu.m & 1) * 2 + (g_cpu.x & 1));
}

// The mask keeps the access inside the first 8 KiB of WRAM, so an address past $1FFF wraps to the
// start.
static u8 wram_stack(const CpuState* cpu, u32 address) { return cpu->wram[address & 0x1FFF]; }
static u8 mode_of(const CpuState* cpu) { return (u8)((cpu->e & 1) * 4 + (cpu->m & 1) * 2 + (cpu->x & 1)); }

// A JSR frame of return_pc stands at S + 1.
static bool jsr_frame_at(const CpuState* cpu, u16 s, u32 return_pc) {
  // A JSR pushes the address of its own last byte, one less than the return PC, with the low byte
  // at the lower address. For a return to $8003 the bytes at S + 1 and S + 2 must be $02 and $80.
  u32 r = (return_pc - 1) & 0xFFFF;
  return wram_stack(cpu, (u32)s + 1) == (u8)r && wram_stack(cpu, (u32)s + 2) == (u8)(r >> 8);
}

// Checks the hook's answer against the live stack before it is relied on. The limit $1FFD keeps S
// + 2 at or below $1FFF, so the frame can't wrap. A JSR frame holds no bank, hence the separate
// comparison of the return bank with PB.
static bool tail_record_ok(const CpuState* cpu, u32 target, const AotTailRecord& rec) {
  return rec.target == target && rec.return_kind == 2 && rec.s <= 0x1FFD && rec.s == cpu->S &&
         rec.return_pc <= 0xFFFFFF && (u8)(rec.return_pc >> 16) == cpu->PB && jsr_frame_at(cpu, rec.s, rec.return_pc);
}

// On failure the caller's record stays untouched, because the hook fills a local one that is
// copied out after it passes the checks.
static bool call_tail_hook(AotTailHookFn hook, u32 hook_site, CpuState* cpu, u32 site, u32 target,
                           AotTailRecord* out) {
  if (!hook || hook_site != site || cpu->e) return false;
  AotTailRecord rec{};
  if (!hook(cpu, site, target, &rec) || !tail_record_ok(cpu, target, rec)) return false;
  *out = rec;
  return true;
}

// The long form of the tail check: the record must describe a three-byte JSL frame (kind 3) at the
// current S. A null out_record is allowed and turns the call into a plain test.
bool continuation_indirect_long_call_tail(CpuState* cpu, u32 site_pc, u32 target_pc, AotTailRecord* out_record) {
  if (!cpu) return false;
  u32 hook_site = 0;
  AotTailHookFn hook = interp_bridge_aot_indirect_long_call_tail_hook(&hook_site);
  site_pc &= 0xFFFFFF;
  target_pc &= 0xFFFFFF;
  if (!hook || hook_site != site_pc || cpu->e || (u8)(target_pc >> 16) != cpu->PB) return false;
  AotTailRecord rec{};
  if (!hook(cpu, site_pc, target_pc, &rec)) return false;
  // 8188 is $1FFC, the highest S whose three frame bytes, S + 1 to S + 3, still end at $1FFF.
  if (rec.target != target_pc || rec.return_kind != 3 || rec.s < 256 || rec.s > 8188 || rec.s != cpu->S) return false;
  if (rec.return_pc > 0xFFFFFF) return false;
  // The frame holds the return PC minus one in its low two bytes, while the bank is compared from
  // the return PC itself. For $018000 the bytes are $FF, $7F, $01.
  u32 r = (rec.return_pc - 1) & 0xFFFFFF;
  if (wram_stack(cpu, (u32)rec.s + 1) != (u8)r || wram_stack(cpu, (u32)rec.s + 2) != (u8)(r >> 8) ||
      wram_stack(cpu, (u32)rec.s + 3) != (u8)(rec.return_pc >> 16))
    return false;
  if (out_record) *out_record = rec;
  return true;
}

// Looks for an armed token whose descriptor returns to target_pc, lists this return site and was
// armed at stack pointer s. The first such token settles the matter: a later mismatch returns
// false without trying the remaining descriptors. Both outputs are optional and are written only
// on success.
bool continuation_take(CpuState* cpu, u32 return_site_pc, u32 target_pc, u16 s, AotContinuation* out_descriptor,
                       u16* out_entry_s) {
  if (!cpu) return false;
  return_site_pc &= 0xFFFFFF;
  target_pc &= 0xFFFFFF;
  u32 count = interp_bridge_continuation_count();
  for (u32 i = 0; i < count; i++) {
    const AotContinuation* d = interp_bridge_continuation_at(i);
    ContinuationToken* t = interp_bridge_continuation_token(i);
    if (!d || !t || d->return_pc != target_pc) continue;
    bool site_listed = false;
    for (u32 k = 0; k < 4; k++) site_listed |= d->callee_return_sites[k] == return_site_pc;
    if (!site_listed || t->serial == 0 || !t->armed || t->s != s) continue;
    // Single use: disarmed whether or not the take succeeds.
    t->serial = 0;
    // A token armed under another state generation describes a stack that may have been replaced
    // since, so it is refused.
    if (t->generation != RtlStateGeneration()) return false;
    // The body was translated for one set of widths and bank registers and would misread the
    // guest's state under another.
    if (cpu->m != d->m || cpu->x != d->x || cpu->e != d->e || cpu->DB != d->db || cpu->D != d->d) return false;
    // The packed P must also agree with the separate width fields: bit 4 with x and bit 5 with m.
    if (cpu->d || ((cpu->P >> 4) & 1) != d->x || ((cpu->P >> 5) & 1) != d->m) return false;
    if ((u8)(target_pc >> 16) != cpu->PB) return false;
    // The return must have popped exactly the call's frame. Armed at S = $1FE0 with a three-byte
    // frame, S must now be $1FE3.
    if ((u16)(t->s + d->call_frame_size) != cpu->S) return false;
    AotContinuationGuardFn guard = interp_bridge_continuation_guard();
    if (guard && !guard(d)) return false;
    // The return kind doubles as the size of the owner's return frame, 2 or 3 bytes. A three-byte
    // call frame, two extra bytes and a kind of 3 make eight bytes to compare, capped at what the
    // token has stored.
    u32 n = (u32)d->call_frame_size + d->extra_stack_bytes + d->owner_return_kind;
    if (n > sizeof t->stack) n = sizeof t->stack;
    for (u32 k = 0; k < n; k++)
      if (t->stack[k] != wram_stack(cpu, (u32)t->s + 1 + k)) return false;
    if (out_descriptor) *out_descriptor = *d;
    // The owner's own return frame lies above the extra stack bytes, so this is the S at which
    // that frame stands on top.
    u16 entry_s = (u16)(cpu->S + d->extra_stack_bytes);
    if (out_entry_s) *out_entry_s = entry_s;
    if (AotContinuationHookFn hook = interp_bridge_continuation_hook())
      hook(kContinuationEventTaken, cpu, return_site_pc, target_pc, d, entry_s, nullptr);
    return true;
  }
  return false;
}

// --- bounce

static void flush_apu_when_due(CpuState* cpu) {
  if (bridge_periodic_apu_flush_due(cpu)) bridge_apu_flush(cpu);
}

static void load_cpu(InterpRun* run) { sync_cpu_to_interp(run->cpu, &run->interp); }

static void set_pc(InterpRun* run, u32 pc24) {
  run->interp.PBR = (u8)(pc24 >> 16);
  run->interp.PC = (u16)pc24;
}

static void bounce_prologue(InterpRun* run, u32 site, u32 target, u8 opcode, u16 s_before) {
  CpuState* cpu = run->cpu;
  if (g_interp_bridge_bounce_hook) g_interp_bridge_bounce_hook(target, cpu->m, cpu->x);
  // Cleared so that a deadline noted earlier can't mark an unwind raised by this body as a
  // deadline.
  g_interp_bridge.next_unwind_is_deadline = 0;
  interp_edge_note(site, target, kEdgeAotCall, opcode, s_before);
  g_interp_wlog_pc24 = 0;
}

// The outcome of a call or tail bounce.
static i32 bounce_outcome(InterpRun* run, TierResult air, u32 resume, u32 site, u32 target, u16 s_before) {
  CpuState* cpu = run->cpu;
  InterpBridgeState& b = g_interp_bridge;
  // Zero is the paired return: the body came back to its caller, so the engine goes on behind the
  // call or at the tail record's return PC.
  if (air == 0) {
    set_pc(run, resume);
    if (run->resume_task) run->restart_steps = true;
    return kBounceContinue;
  }
  if (b.unwind_active) {
    // A run that isn't plain stores the PC to resume at and clears the unwind. A plain run leaves
    // it armed, so that an outer run still finds it.
    if (b.unwind_is_deadline) {
      if (!run_plain(run)) {
        lle_resume_set(b.unwind_pc24, kResumeSiteDeadlineUnwind, cpu->S);
        interp_bridge_lle_unwind_clear();
      }
      return (i32)run_exit(run, 1);
    }
    // The depth noted when the unwind was armed names the run that has to take it. At that depth
    // the guest simply goes on in the engine at the unwind PC; at another depth the run ends with
    // the unwind still active.
    if (b.unwind_owner_depth == b.depth) {
      u32 pc = b.unwind_pc24;
      if (s_yield_stack_diag < 0) s_yield_stack_diag = std::getenv("OSTRELVANE_YIELD_STACK_DIAG") ? 1 : 0;
      if (s_yield_stack_diag && snes_frame_counter > 5389)
        std::fprintf(stderr, "[yield_stack] frame=%d bounce=$%06X sp_pre=$%04X sp_unwind=$%04X resume=$%06X\n",
                     (int)snes_frame_counter, target, s_before, cpu->S, pc);
      lle_resume_note(site, pc, kResumeSiteYieldUnwind, kResumeKindUnwindConsume, cpu->S);
      interp_bridge_lle_unwind_clear();
      load_cpu(run);
      set_pc(run, pc);
      interp_edge_note(site, pc, kEdgeExternal, 0, cpu->S);
      if (run->watch)
        std::fprintf(stderr, "[ibr] yield-unwind -> $%06X sp=$%04X yield_pc=$%06X sched=%d depth=%d\n", pc, cpu->S,
                     (u32)run->yield_pc & 0xFFFFFF, b.sched_depth, b.depth);
      return kBounceContinue;
    }
    return (i32)run_exit(run, 1);
  }
  // The signed 16-bit difference tells whether the stack was popped past the level this run ends
  // at. With exit_s = $1FF5, S = $1FF0 gives -5 and the run goes on, while S = $1FF8 gives +3 and
  // the plain run has to end.
  if (air == 1 && (!run_plain(run) || (i16)(u16)(cpu->S - run->exit_s) <= 0)) {
    set_pc(run, resume);
    return kBounceContinue;
  }
  if (!run_plain(run)) {
    if (s_contained_reports < 8) {
      s_contained_reports++;
      std::fprintf(stderr,
                   "[interp_bridge] yield-mode NLR exit (non-unwind) _air=%d target=$%06X frame=%d site=$%06X "
                   "sp_pre=$%04X sp=$%04X s_enter=$%04X - contained bail\n",
                   (int)air, target, (int)snes_frame_counter, site, s_before, cpu->S, run->exit_s);
    }
    return (i32)run_exit(run, 0);
  }
  // Inside another run the code is passed outward raised by two, so a body result of 2 becomes 4.
  // The outermost run reports 1.
  return (i32)run_exit(run, b.depth < 2 ? 1 : air + 2);
}

// Expects the transfer to be done already: CpuState synced, any return frame pushed, and a body
// known to exist for target. With tail set, rec must not be null.
static i32 bounce(InterpRun* run, const BounceStep* st, u32 target, u8 return_kind, bool tail,
                  const AotTailRecord* rec) {
  CpuState* cpu = run->cpu;
  flush_apu_when_due(cpu);
  InterpBounceOwnerSave saved;
  interp_bridge_bounce_enter(&saved);
  g_interp_bridge_bounces++;
  bounce_prologue(run, st->site, target, st->opcode, st->s_before);
  if (tail)
    if (AotContinuationHookFn hook = interp_bridge_continuation_hook())
      hook(kContinuationEventTaken, cpu, st->site, target, nullptr, rec->s, nullptr);
  u8 inline_bytes = cpu_dispatch_inline_arg_bytes(target);
  // The body counts its instructions globally; the difference is added to the run's steps after
  // the body returns, so translated work counts like interpreted steps.
  u64 insns = g_recomp_insns;
  u32 saved_step = g_recomp_run_step;
  g_recomp_run_step = run->step_count + 1;  // the callee's first instruction follows this step
  const u8 saved_kind = cpu->entry_kind;
  TierResult air = cpu_dispatch_pc_paired(cpu, target, return_kind);
  recomp_entry_after_body();
  cpu->entry_kind = saved_kind;  // no compiled call runs any more
  g_recomp_run_step = saved_step;
  interp_bridge_bounce_leave(&saved);
  run->step_count += (u32)(g_recomp_insns - insns);
  // The body changed CpuState, not the interpreter, so the registers must be loaded back before an
  // outcome sets the PC.
  load_cpu(run);
  // The body's instructions made their own progress checks, as interpreted steps do.
  run->progress_write_epoch = g_interp_bridge_write_epoch;
  run->progress_dynamic_epoch = g_bridge_bus.dynamic_progress_epoch;
  if (run->watch)
    std::fprintf(stderr, "[ibr] call op=$%02X pc=$%06X -> $%06X sp_pre=$%04X aot_ret=%d sp_post=$%04X\n", st->opcode,
                 st->site, target, st->s_before, (int)air, cpu->S);
  u32 resume;
  if (tail) {
    // A tail jump pushes no frame of its own. The body returns through the frame already on the
    // stack, so the guest goes on where that frame points.
    resume = rec->return_pc & 0xFFFFFF;
  } else {
    u32 len = st->length + inline_bytes;
    // Inline argument bytes after the call are stepped over, and the sum wraps inside the bank: a
    // three-byte call at $008000 with two argument bytes resumes at $008005, one at $01FFFE
    // without any at $010001.
    if (st->native) resume = (st->site & 0xFF0000) | ((st->site + len) & 0xFFFF);
    else resume = (st->site + len) & 0xFFFFFF;
  }
  return bounce_outcome(run, air, resume, st->site, target, st->s_before);
}

static void unsupported_continuation(u32 target) {
  std::fprintf(stderr, "[interp_cap] unsupported witnessed continuation return at $%06X\n", target);
}

static i32 continuation_return(InterpRun* run, const BounceStep* st, u32 target) {
  CpuState* cpu = run->cpu;
  AotContinuation d;
  u16 entry_s = 0;
  if (!continuation_take(cpu, st->site, target, st->s_before, &d, &entry_s)) return kBounceContinue;
  // The token is already spent here. The RTL has been carried out, so refusing just lets the
  // engine interpret from target.
  if (!cpu_dispatch_has_entry(cpu, target) || lle_bounce_target_excluded(target)) return kBounceContinue;

  flush_apu_when_due(cpu);
  InterpBounceOwnerSave saved;
  interp_bridge_bounce_enter(&saved);
  TailcallContext tc;
  cpu_tailcall_context_save(&tc);
  // The body returns on behalf of the owner, through the owner's frame at entry_s, so dispatch has
  // to know that frame and its kind. The saved context is put back after the last follow-up.
  cpu_tailcall_inherit_return_context(entry_s, d.owner_return_kind);
  g_interp_bridge_bounces++;
  bounce_prologue(run, st->site, target, st->opcode, st->s_before);
  TierResult air = cpu_dispatch_pc_paired(cpu, target, d.owner_return_kind);
  u32 resume = d.owner_return_pc & 0xFFFFFF;
  u8 frame_kind = d.owner_return_kind;

  AotContinuationHookFn hook = interp_bridge_continuation_hook();
  // After a paired return the hook may name one more body to run, at most twice. S must stand
  // exactly above the frame just used: entry_s = $1FE0 with kind 3 requires $1FE3.
  for (int follow = 0; follow < 2 && hook; follow++) {
    if (g_interp_bridge.unwind_active || air != 0 || cpu->S != (u16)(entry_s + frame_kind)) break;
    AotTailRecord rec{};
    if (!hook(kContinuationEventFollowUp, cpu, 0, resume, &d, entry_s, &rec)) break;
    if (rec.target != resume || rec.return_kind != 2 || rec.return_pc >= 0x1000000) break;
    if ((rec.return_pc >> 16) != (rec.target >> 16) || (u8)(rec.return_pc >> 16) != cpu->PB) break;
    // The follow-up's frame may lie at S or up to 16 bytes above it, must not wrap past $1FFF, and
    // needs native mode.
    if (rec.s > 0x1FFD || rec.s < cpu->S || rec.s > cpu->S + 16 || cpu->e) break;
    if (!jsr_frame_at(cpu, rec.s, rec.return_pc)) break;
    if (!cpu_dispatch_has_entry(cpu, rec.target) || lle_bounce_target_excluded(rec.target)) break;
    // From here a successful end means returning through the follow-up's JSR frame, so resume,
    // entry_s and frame_kind all move on to it.
    resume = rec.return_pc;
    cpu_tailcall_inherit_return_context(rec.s, 2);
    g_interp_bridge_bounces++;
    if (g_interp_bridge_bounce_hook) g_interp_bridge_bounce_hook(rec.target, cpu->m, cpu->x);
    air = cpu_dispatch_pc_paired(cpu, rec.target, 2);
    entry_s = rec.s;
    frame_kind = 2;
  }

  cpu_tailcall_context_restore(&tc);
  interp_bridge_bounce_leave(&saved);
  load_cpu(run);
  InterpBridgeState& b = g_interp_bridge;
  if (b.unwind_active) {
    u32 pc = b.unwind_pc24;
    if (b.unwind_is_deadline) {
      lle_resume_set(pc, kResumeSiteDeadlineUnwind, cpu->S);
      interp_bridge_lle_unwind_clear();
      return (i32)run_exit(run, 1);
    }
    if (b.unwind_owner_depth == b.depth) {
      interp_bridge_lle_unwind_clear();
      set_pc(run, pc);
      return kBounceContinue;
    }
    unsupported_continuation(target);
    return (i32)run_exit(run, 0);
  }
  // A zero result alone isn't enough: S must also show that the last frame was popped exactly.
  // Otherwise the run ends with 0.
  if (air == 0 && cpu->S == (u16)(entry_s + frame_kind)) {
    set_pc(run, resume);
    return kBounceContinue;
  }
  unsupported_continuation(target);
  return (i32)run_exit(run, 0);
}

// Runs after the transfer, so the interpreter's PC is already the target and a pushed frame is on
// the stack. Returning kBounceContinue therefore means interpreting the target.
i32 interp_bounce_control_transfer(InterpRun* run, const BounceStep* st) {
  CpuState* cpu = run->cpu;
  u8 op = st->opcode;
  bool call = st->native ? (st->control_kind == kNativeControlJsr || st->control_kind == kNativeControlJsl)
                         : (op == 0x20 || op == 0x22 || op == 0xFC);
  bool indirect = op == 0x6C || op == 0xDC || op == 0x7C;
  bool quiescent = run_quiescent(run);
  u32 site = st->site & 0xFFFFFF;

  u32 tail_site = 0, long_site = 0, call_tail_site = 0;
  AotTailHookFn tail_hook = nullptr, long_hook = nullptr, call_tail_hook_fn = nullptr;
  bool tail = false;
  // A JMP looks only at the tail hook, a JML [] at the two long ones (the getters only
  // read), and the policy is asked only where a hook's site is this one.
  if (quiescent && op == 0x4C) {
    tail_hook = interp_bridge_aot_tail_hook(&tail_site);
    tail = tail_hook && tail_site == site && interp_lle_bounce_policy_on();
  } else if (quiescent && op == 0xDC) {
    long_hook = interp_bridge_aot_indirect_long_tail_hook(&long_site);
    call_tail_hook_fn = interp_bridge_aot_indirect_long_call_tail_hook(&call_tail_site);
    tail = ((long_hook && long_site == site) || (call_tail_hook_fn && call_tail_site == site)) &&
           interp_lle_bounce_policy_on();
  }

  if (indirect) {
    // The lookups below read the widths and PB from CpuState, which is stale until this copy.
    sync_interp_to_cpu(&run->interp, cpu);
    u32 target = run_pc24(run);
    // A missing body is recorded for indirect jumps in any run, before runs that aren't quiescent
    // leave.
    if (!cpu_dispatch_has_entry(cpu, target)) tier2_record(site, target, mode_of(cpu), kTier2KindGotoGap, 2);
    if (!quiescent) return kBounceContinue;
  }

  if (call || tail) {
    sync_interp_to_cpu(&run->interp, cpu);
    u32 target = run_pc24(run);
    u8 return_kind = (st->native ? st->control_kind == kNativeControlJsl : op == 0x22) ? 3 : 2;
    bool policy = interp_lle_bounce_policy_on();
    if (quiescent && call && policy) {
      g_interp_bounce_actions++;
      // Armed before the callee's fate is known, so the matching RTL can enter a continuation even
      // when the callee itself is interpreted.
      continuation_arm(cpu, target, site, return_kind, 1);
    }
    // A plain run bounces without asking the policy; other runs need it switched on.
    bool allowed = run_plain(run) ? !lle_bounce_target_excluded(target)
                                  : (policy && !lle_bounce_target_excluded(target));
    bool has_body = cpu_dispatch_has_entry(cpu, target);
    AotTailRecord rec{};
    bool tail_ok = false;
    // A tail jump has no call site whose following bytes could hold inline arguments, so targets
    // that take them are left to the engine.
    if (tail && allowed && has_body && cpu_dispatch_inline_arg_bytes(target) == 0) {
      g_interp_bounce_actions++;
      if (op == 0xDC) {
        tail_ok = call_tail_hook(long_hook, long_site, cpu, site, target, &rec) ||
                  continuation_indirect_long_call_tail(cpu, site, target, &rec);
      } else {
        tail_ok = call_tail_hook(tail_hook, tail_site, cpu, site, target, &rec);
      }
    }
    if (allowed && has_body && (call || tail_ok)) {
      g_interp_bounce_actions++;
      if (tail_ok) return bounce(run, st, target, rec.return_kind, true, &rec);
      return bounce(run, st, target, return_kind, false, nullptr);
    }
    if (call && !has_body) tier2_record(site, target, mode_of(cpu), kTier2KindCallGap, 2);
    if (call && run->watch)
      std::fprintf(stderr, "[ibr] call op=$%02X pc=$%06X -> $%06X (interp into target) sp=$%04X\n", op, site, target,
                   cpu->S);
    return kBounceContinue;
  }

  bool rtl = st->native ? st->control_kind == kNativeControlRtl : op == 0x6B;
  if (quiescent && rtl && interp_bridge_continuation_count() > 0 && interp_lle_bounce_policy_on()) {
    u32 target = run_pc24(run);
    // A target of zero is left to the engine without touching a token.
    if (target != 0) {
      g_interp_bounce_actions++;
      sync_interp_to_cpu(&run->interp, cpu);
      return continuation_return(run, st, target);
    }
  }
  return kBounceContinue;
}
