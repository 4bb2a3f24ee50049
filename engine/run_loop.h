// The run loop: runs the main CPU's guest code from a 24-bit PC one instruction per
// step, handing each instruction to a pre-opcode hook, the bound native-block program
// or the interpreter (refused under the native-only policy, status 86), bouncing calls
// into translated bodies, and ending at a return past the entry stack level, an RTI of
// an interrupt run, the deadline, a pending interrupt, a WAI or the step cap. Entered
// only through the bridge's run entries; each run keeps its tables on its own stack.
#pragma once
#include "engine/bridge.h"
#include "engine/bridge_bus.h"
#include "engine/hooks.h"
#include "engine/run_loop_words.h"
#include "cpu65816/interp816.h"
#include "guest/cpu_state.h"
#include "base/types.h"

// What the native-only failure report needs of the run.
struct RunFailureContext {
  CpuState* cpu;
  u32 entry_pc;
  u32 prev_pc;
  u32 last_native_pc;
  u32 last_native_target;
  u16 exit_s;
  u8 prev_opcode;
  u8 interrupt;
};

struct RunStepTiming {
  u64 master;
  u8 cycles;
  u8 open_bus;
};

constexpr u32 kRunFirstSteps = 8;
constexpr u32 kRunTraceRing = 256;
constexpr u32 kRunTimingRing = 64;

// One run's state (on the run's own stack). interp_run_core sets every field up to
// the trace ring one by one (no memset): a new field there needs its line there.
struct InterpRun {
  CpuState* cpu;
  Interp816 interp;
  RunFailureContext failure;

  u32 entry_pc;
  u16 exit_s;
  u32* out_first_pc;
  u32* out_return_pc;
  i32 yield_pc;
  u16 yield_flag_addr;
  u8 yield_flag_value;
  i32 resume_task;
  const u32* resume_pcs;
  i32 resume_pc_count;
  i32 interrupt;

  u32 first_pc[kRunFirstSteps];
  u8 first_op[kRunFirstSteps];
  u32 interpreted_steps;
  u32 trace_pc[kRunTraceRing];
  u8 trace_op[kRunTraceRing];
  RunStepTiming timing[kRunTimingRing];
  u64 timing_written;  // bit n: timing[n] was written in this run (the ring is not cleared)

  u32 step_count;
  // Step + 1 of the step a translated body handed the guest back at (0: none): the
  // previous instruction there was the body's, not the step recorded below.
  u32 body_handback_step1;
  u64 progress_write_epoch;
  u64 progress_dynamic_epoch;
  u32 prev_pc;
  u8 prev_opcode;
  u32 expected_pc;
  bool prev_native;
  bool restart_steps;  // a bounce of a resume task restarts the count after this step
  bool watch;  // "[ibr]" lines
  void* fast_path_user;  // the fast paths' per-run tables (set at stage -1)
  // The context of the run's hook calls: what stands for the whole run, made at its
  // first hook call (cpu null until then); each call sets its PC and whether it may
  // yield.
  PreOpcodeCallbackContext hook_context;
};

inline bool run_quiescent(const InterpRun* run) { return run->yield_pc == -2; }
inline bool run_scheduler(const InterpRun* run) { return run->yield_pc != 0 && run->yield_pc != -2; }
inline bool run_plain(const InterpRun* run) { return run->yield_pc == 0; }
inline u32 run_pc24(const InterpRun* run) { return ((u32)run->interp.PBR << 16) | run->interp.PC; }

// The timing ring of the newest kRunTimingRing steps. A run leaves the ring itself
// uncleared: a slot not written in this run reads as zero.
static_assert(kRunTimingRing == 64, "one bit of timing_written per slot");
inline void run_timing_put(InterpRun* run, u32 step, const RunStepTiming& t) {
  const u32 slot = step % kRunTimingRing;
  run->timing[slot] = t;
  run->timing_written |= u64(1) << slot;
}
inline RunStepTiming run_timing_get(const InterpRun* run, u32 step) {
  const u32 slot = step % kRunTimingRing;
  return (run->timing_written >> slot) & 1 ? run->timing[slot] : RunStepTiming{0, 0, 0};
}

// The loop itself. Installed as the bridge's run core at start-up when this file is
// linked; interp_run_loop_install() installs it (and the dispatch fallbacks) explicitly.
void interp_run_loop_install();
u32 interp_run_core(CpuState* cpu, u32 pc24, u16 exit_s, u32* out_first_pc, u32* out_return_pc, i32 yield_pc,
                    u16 yield_flag_addr, u8 yield_flag_value, i32 resume_task, const u32* resume_pcs,
                    i32 resume_pc_count, i32 interrupt);

[[noreturn]] void native_only_bridge_failure(Interp816* interp, const char* reason, void* context);
// The two register copies (the second also packs P), a word at a time as the native
// step makes them (engine/run_loop_words.h): every register and flag byte, as field by
// field copies would leave them. Inline: every run makes one at its start and one at
// its end, and a translated run's jump-in and hand-back one each.
inline void sync_cpu_to_interp(const CpuState* cpu, Interp816* r) { sync_cpu_to_interp_words(cpu, r); }
inline void sync_interp_to_cpu(const Interp816* r, CpuState* cpu) {
  sync_interp_to_cpu_words(r, cpu);
  cpu->P = cpu_state_pack_p(cpu);
}

// Ends the run: registers stored, pending APU time flushed, then the result.
u32 run_exit(InterpRun* run, u32 result);
// The same end where the CPU record already holds the run's registers (a translated
// body handed back and the run's own record is stale): only P is packed again.
// (What run_exit leaves when the run's record was just loaded from the CPU record: the
// same registers, P packed from the flag bytes.)
inline u32 run_exit_from_cpu(InterpRun* run, u32 result) {
  run->cpu->P = cpu_state_pack_p(run->cpu);
  bridge_apu_flush(run->cpu);
  return result;
}
// Bails at the step cap (result 0). `report` prints the "[interp_cap]" lines; the idle
// replay running into the cap passes false.
u32 run_bail_step_cap(InterpRun* run, bool report);

// Standard 65816 instruction length with the run's immediate widths.
u8 run_instruction_length(u8 opcode, bool m16, bool x16);
// Edge kind of a control transfer made by an opcode.
u8 run_edge_kind(u8 opcode);
// Edge kind of a native step's control transfer: the entry's opcode and control kind.
u8 run_native_edge_kind(u8 opcode, u64 control_kind);
// A step's records before its instruction: the run's first steps, the step note, and
// the edge from the step before where the PC is not the one that step led to.
[[gnu::always_inline]] inline void run_note_step_start(InterpRun* run, u32 pc, u8 opcode, u16 s) {
  if (run->interpreted_steps < kRunFirstSteps) {
    run->first_pc[run->interpreted_steps] = pc;
    run->first_op[run->interpreted_steps] = opcode;
  }
  interp_step_note(pc, s, opcode);
  if (run->interpreted_steps > 0 && pc != run->expected_pc)
    interp_edge_note(run->prev_pc, pc, run_edge_kind(run->prev_opcode), run->prev_opcode, s);
  run->interpreted_steps++;
}

// Process-wide (the step and bounce counters are the bridge's: g_interp_bridge_steps,
// g_interp_bridge_bounces).
typedef void (*InterpBridgeObserver)(u32 pc24, u32 m, u32 x);
extern InterpBridgeObserver g_interp_bridge_pc_hook;
extern InterpBridgeObserver g_interp_bridge_bounce_hook;
// The game's per-step debug hook (may change registers); null = none.
typedef void (*InterpBlockEnterHook)(u32 pc24, u16 a, u16 x, u16 y);
extern InterpBlockEnterHook g_interp_block_enter_hook;
// The guest-scope checkpoint of the rollback code; null = none.
extern void (*g_interp_guest_scope_checkpoint)();

// The wait-loop fast paths and idle detection plug in here. `stage` 7 runs before the
// pre-opcode hooks in quiescent runs, stage 10 after them; -1 at run set-up. Returning
// a value >= 0 ends the run with that result (the callee has stored registers and
// written its resume record); -1 continues.
typedef i32 (*InterpRunFastPath)(InterpRun* run, int stage);
extern InterpRunFastPath g_interp_run_fast_path;

// A fast path that returns this from stage 7 has moved the run to the start of a later
// step itself (every step it stood in for fully accounted): the loop starts that step
// from the top.
constexpr i32 kRunFastPathRestartStep = -2;
// Asked with this stage, a fast path returns 1 when its stage 10 cannot act on the run
// as the bridge stands now (the loop then leaves the call out until something other
// than the interpreter has run); any other answer keeps the call.
constexpr int kRunFastPathAskPollIdle = 11;
// The pieces of a step a fast path needs to stand in for interpreted steps exactly.
bool run_irq_pending();
void run_sync_console(CpuState* cpu);
// A step that wrote memory or saw a dynamic value change starts the step count again.
void run_check_progress(InterpRun* run);
// A quiescent run's progress look after a native step: the common answer (no new
// write or dynamic progress since the marker) in place, the rest run_check_progress's.
[[gnu::always_inline]] inline void run_native_step_progress(InterpRun* run) {
  if (g_interp_bridge_write_epoch != run->progress_write_epoch ||
      g_bridge_bus.dynamic_progress_epoch != run->progress_dynamic_epoch) [[unlikely]]
    run_check_progress(run);
}
// What a step the bound program performed leaves in the run: its timing record, as an
// interpreted step leaves it (a replay of a loop the blocks performed stands in for their
// steps from these records; only the wait-loop fast paths of quiescent runs read them),
// the next PC and the failure record's last native step. `quiescent`: run_quiescent(run),
// where the caller knows it.
[[gnu::always_inline]] inline void run_native_step_done(InterpRun* run, bool quiescent, u32 pc, u32 next_pc24,
                                                        u64 master_before, u64 cycles_before) {
  const CpuState* cpu = run->cpu;
  if (quiescent)
    run_timing_put(run, run->step_count,
                   RunStepTiming{cpu->master_clock - master_before, (u8)(cpu->cpu_cycles - cycles_before),
                                 cpu->open_bus});
  run->interp.PBR = (u8)(next_pc24 >> 16);
  run->interp.PC = (u16)next_pc24;
  run->failure.last_native_pc = pc;
  run->failure.last_native_target = next_pc24;
}
// Step 21: the step's record and the step count (a restart asked for sets the count
// back to 0 instead).
inline void run_finish_step(InterpRun* run, u32 pc, u8 opcode, bool native) {
  run->prev_pc = pc;
  run->prev_opcode = opcode;
  run->prev_native = native;
  run->failure.prev_pc = pc;
  run->failure.prev_opcode = opcode;
  if (run->restart_steps) {
    run->restart_steps = false;
    run->step_count = 0;
  } else {
    run->step_count++;
  }
}
// True when nothing but the interpreter itself would see a step: no per-step trace,
// watch, capture, hook, read filter or native-only mode is on for this run. (A bound
// native-block program performs a step as the interpreter would and leaves the same
// timing record.)
bool run_replay_quiet(const InterpRun* run);
// The step cap in force (read once from OSTRELVANE_INTERP_STEP_CAP).
u32 interp_run_step_cap();
u32 interp_run_step_cap_parse(const char* text);
