// Jump-ins of the run loop into translated bodies. A body entered this way has entry
// kind 0 (a jump); it ends by yielding back to the run (deadline, IRQ, a PC it hands
// back), by a return that the engine continues at its target, or, for an interrupt
// vector's body, by RTI, which ends the interrupt run as an interpreted RTI does.
#include "engine/recomp_entry.h"

#include <cstdio>

#include "engine/bounce.h"
#include "engine/bridge.h"
#include "engine/bridge_bus.h"
#include "engine/run_loop.h"
#include "engine/tier_dispatch.h"
#include "engine/wait_loops.h"
#include "guest/call_stack.h"
#include "guest/cpu_state.h"
#include "guest/dispatch.h"
#include "snes/cart.h"
#include "snes/snes.h"

u64 g_recomp_insns = 0;
u32 g_recomp_run_step = 0;
u32 g_recomp_jump_in_pc24 = 0xFFFFFFFFu;
u64 g_recomp_jump_in_insns = 0;
u32 g_recomp_idle_entries[kRecompIdleEntrySlots];

// While some entries are known the engine's fast paths go through here (the runs of
// an interpreted program never pay for the test): at such a body's first step the
// wait-loop stage would only record that step, as jump-in PCs are never the engine's
// own wait loops.
static const ProgramModule* s_idle_entries_module;  // the module they were seen in
// Stage 10 of a quiescent run is answered here too: the poll gate and both yield
// hand-offs there need a scheduler run or a plain run nested in one, so the wait-loop
// stage returns -1 for it without looking at anything.
[[gnu::hot]] static i32 fast_path_with_idle_entries(InterpRun* run, int stage) {
  if (stage == -1) {
    wait_loops_run_setup(run);
    return -1;
  }
  if (stage == 10 && run_quiescent(run)) return -1;
  if (stage == 7 && run->step_count == 0 &&
      recomp_entry_starts_idle(recomp_idle_entry_key(run_pc24(run), run->interp.m, run->interp.x, run->interp.e)) &&
      snes_program_module_active() == s_idle_entries_module)
    return -1;
  return wait_loops_fast_path(run, stage);
}

void recomp_entry_note_idle_entry(u32 key) {
  const ProgramModule* active = snes_program_module_active();
  if (active != s_idle_entries_module) recomp_entry_forget_idle_entries();
  s_idle_entries_module = active;
  g_recomp_idle_entries[recomp_idle_entry_slot(key)] = key + 1;
  if (g_interp_run_fast_path == wait_loops_fast_path) g_interp_run_fast_path = fast_path_with_idle_entries;
}
void recomp_entry_forget_idle_entries() {
  for (u32& e : g_recomp_idle_entries) e = 0;
  if (g_interp_run_fast_path == fast_path_with_idle_entries) g_interp_run_fast_path = wait_loops_fast_path;
}

static i32 s_interrupt_frame_depth = -1;  // recomp stack depth of the interrupt entry frame
static u64 s_count;
static u32 s_lost_reports;

static void (*s_after_body)();

void recomp_entry_set_filter(RecompEntryFilter filter) {
  g_recomp_entry_filter = filter;
  g_recomp_entry_filter_idle = nullptr;
  g_jump_in_admission_epoch++;
}

// The latest jump-in bodies by PC and mode (null: none, or excluded from bounces).
// They hold while the admission epoch, the console and the cartridge image are the
// ones they were found under. Answers that went through a RAM routine's guard are
// never kept: the guard reads the code's bytes.
constexpr u32 kJumpInBodySlots = 16;
struct JumpInBody {
  u32 key;  // recomp_idle_entry_key with e clear; 0xFFFFFFFF: none
  TranslatedBody body;
};
static_assert(kJumpInBodySlots == kRecompIdleEntrySlots, "the slot is recomp_idle_entry_slot");
static JumpInBody s_jump_in_bodies[kJumpInBodySlots];
static u32 s_jump_in_bodies_epoch = 0xFFFFFFFFu;
static const Snes* s_jump_in_bodies_snes;
static u32 s_jump_in_bodies_cart_loads;

[[gnu::always_inline]] static inline TranslatedBody jump_in_body(CpuState* cpu, u32 pc) {
  pc &= 0xFFFFFF;
  if (s_jump_in_bodies_epoch != g_jump_in_admission_epoch || s_jump_in_bodies_snes != g_snes ||
      s_jump_in_bodies_cart_loads != g_cart_loads) [[unlikely]] {
    for (JumpInBody& j : s_jump_in_bodies) j.key = 0xFFFFFFFFu;
    s_jump_in_bodies_epoch = g_jump_in_admission_epoch;
    s_jump_in_bodies_snes = g_snes;
    s_jump_in_bodies_cart_loads = g_cart_loads;
  }
  const u32 key = recomp_idle_entry_key(pc, cpu->m, cpu->x, 0);
  JumpInBody& j = s_jump_in_bodies[recomp_idle_entry_slot(key)];
  if (j.key == key) return j.body;
  bool guarded;
  TranslatedBody body = cpu_dispatch_jump_in_body(cpu, pc, &guarded);
  if (body && lle_bounce_target_excluded(pc)) body = nullptr;
  if (!guarded) j = JumpInBody{key, body};
  return body;
}
TranslatedBody recomp_entry_jump_in_body(CpuState* cpu, u32 pc) { return jump_in_body(cpu, pc); }
void recomp_entry_set_filter_idle(bool (*idle)()) { g_recomp_entry_filter_idle = idle; }
void recomp_entry_set_after_body(void (*fn)()) { s_after_body = fn; }
void recomp_entry_after_body() {
  if (s_after_body) s_after_body();
}
void recomp_entry_skip_once(u32 pc24) { g_recomp_entry_skip_pc = pc24 & 0xFFFFFF; }
bool recomp_entry_interrupt_frame(i32 depth) { return s_interrupt_frame_depth >= 0 && depth >= s_interrupt_frame_depth; }
u64 recomp_entry_count() { return s_count; }

[[gnu::hot]] i32 recomp_entry_try(InterpRun* run, u32 pc) {
  CpuState* cpu = run->cpu;
  if (pc == g_recomp_entry_skip_pc) {
    g_recomp_entry_skip_pc = 0xFFFFFFFFu;
    return kBounceContinue;
  }
  if (!g_recomp_entry_filter || cpu != &g_cpu || !(run_quiescent(run) || run->interrupt) || run->resume_pc_count)
    return kBounceContinue;
  if (!g_recomp_entry_filter(pc)) return kBounceContinue;
  // The live mode picks the body; the rest of the registers follow only for a jump-in.
  cpu->m = run->interp.m;
  cpu->x = run->interp.x;
  const TranslatedBody body = jump_in_body(cpu, pc);
  if (!body) return kBounceContinue;
  // The admission of call bounces holds here too: a quiescent run enters bodies only
  // with the bounce policy on.
  if (run_quiescent(run) && !interp_lle_bounce_policy_on()) return kBounceContinue;
  s_count++;
  sync_interp_to_cpu(&run->interp, cpu);
  InterpBounceOwnerSave saved;
  interp_bridge_bounce_enter(&saved);
  g_interp_bridge_bounces++;
  g_interp_bridge.next_unwind_is_deadline = 0;
  interp_edge_note(pc, pc, kEdgeAotCall, 0, cpu->S);
  i32 saved_frame = s_interrupt_frame_depth;
  s_interrupt_frame_depth = run->interrupt ? g_recomp_stack_top + 1 : -1;
  cpu->PB = (u8)(pc >> 16);
  u32 saved_step = g_recomp_run_step;
  g_recomp_run_step = run->step_count;  // the body's first instruction is this step
  u64 insns = g_recomp_insns;
  const u8 saved_kind = cpu->entry_kind;
  const u32 saved_entry_pc = g_recomp_jump_in_pc24;
  const u64 saved_entry_insns = g_recomp_jump_in_insns;
  g_recomp_jump_in_pc24 = pc;
  g_recomp_jump_in_insns = insns;
  TierResult air = cpu_dispatch_body_paired(cpu, body, 0);
  g_recomp_jump_in_pc24 = saved_entry_pc;
  g_recomp_jump_in_insns = saved_entry_insns;
  recomp_entry_after_body();
  cpu->entry_kind = saved_kind;
  g_recomp_run_step = saved_step;
  run->step_count += (u32)(g_recomp_insns - insns);
  s_interrupt_frame_depth = saved_frame;
  interp_bridge_bounce_leave(&saved);

  // Only a yield consumed here goes on interpreting; every other hand-back ends the
  // run with the registers the body left in the CPU record (run_exit_from_cpu).
  InterpBridgeState& b = g_interp_bridge;
  if (b.unwind_active) {
    u32 resume = b.unwind_pc24;
    if (b.unwind_is_deadline) {
      if (!run_plain(run)) interp_bridge_lle_unwind_consume_deadline(resume, cpu->S);
      return (i32)run_exit_from_cpu(run, 1);
    }
    if (b.unwind_owner_depth == b.depth) {
      sync_cpu_to_interp(cpu, &run->interp);
      run->progress_write_epoch = g_interp_bridge_write_epoch;
      run->progress_dynamic_epoch = g_bridge_bus.dynamic_progress_epoch;
      lle_resume_note(pc, resume, kResumeSiteYieldUnwind, kResumeKindUnwindConsume, cpu->S);
      interp_bridge_lle_unwind_clear();
      run->interp.PBR = (u8)(resume >> 16);
      run->interp.PC = (u16)resume;
      run->body_handback_step1 = run->step_count + 1;
      return kBounceContinue;
    }
    return (i32)run_exit_from_cpu(run, 1);
  }
  // An interrupt vector's body returned through its RTI: the run ends there.
  if (air == 0 && run->interrupt) return (i32)run_exit_from_cpu(run, 1);
  // Anything else left no PC to go on at (a non-local return past the run's entry).
  if (s_lost_reports < 8) {
    s_lost_reports++;
    std::fprintf(stderr, "[recomp] body entered at $%06X ended without a continuation (result %u); run ends\n", pc,
                 (unsigned)air);
  }
  return (i32)run_exit_from_cpu(run, 0);
}
