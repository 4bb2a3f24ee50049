// The run loop. Each step decides in a fixed order who performs the instruction at
// the guest PC (fast paths, pre-opcode hooks, the bound native-block program, the
// interpreter), keeps the console, coprocessors and APU time in step with the master
// clock, and then looks at the control transfer the instruction made. Per-run state
// lives on the run's stack so runs nest; switches are read once.
#include "engine/run_loop.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/bounce.h"
#include "engine/bridge.h"
#include "engine/bridge_bus.h"
#include "engine/hooks.h"
#include "engine/native_blocks.h"
#include "engine/recomp_entry.h"
#include "engine/run_loop_words.h"
#include "engine/uncovered_points.h"
#include "engine/tier_dispatch.h"
#include "guest/call_stack.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "guest/dispatch.h"
#include "base/fatal_exit.h"
#include "guest/game_info.h"
#include "snes/cart.h"
#include "snes/coprocessors/cx4.h"
#include "snes/coprocessors/sa1.h"
#include "snes/coprocessors/sdd1.h"
#include "snes/coprocessors/superfx.h"
#include "snes/snes.h"

InterpBridgeObserver g_interp_bridge_pc_hook = nullptr;
InterpBridgeObserver g_interp_bridge_bounce_hook = nullptr;
InterpBlockEnterHook g_interp_block_enter_hook = nullptr;
void (*g_interp_guest_scope_checkpoint)() = nullptr;
InterpRunFastPath g_interp_run_fast_path = nullptr;

void interp_run_loop_install() {
  interp_bridge_set_run_core(interp_run_core);
  tier_dispatch_install();
}

namespace {
struct RunCoreInstaller {
  RunCoreInstaller() { interp_run_loop_install(); }
};
RunCoreInstaller s_run_core_installer;
}  // namespace

// --- switches (read once; -1 = unread)
static i64 s_step_cap = -1;
static int s_interp_trace = -1;
static int s_trap_badpb = -1;
static int s_first_run_done;
static int s_ibr_loaded;
static unsigned long s_ibr_lo = 1, s_ibr_hi = 0;
static long s_ibr_frame = -1;
static long s_pctrace = -1;        // OSTRELVANE_INTERP_PCTRACE: every N-th step
static long s_pctrace_steps = -1;  // OSTRELVANE_PCTRACE_STEPS: pre/post lines below this count
static int s_xce_trace = -1;
static int s_dtrace = -1;
static int s_c2watch = -1;
static int s_wlog_state = -1;
static u32 s_c2watch_lines;
static unsigned long s_cyc_lo = 1, s_cyc_hi = 0;
static u32 s_low_exec_reports;
static u32 s_cop_reports;
static u32 s_cap_reports;
static u32 s_last_diag_pc = 0xFFFFFFFF;

static bool env_set(int* cache, const char* name) {
  if (*cache < 0) *cache = std::getenv(name) ? 1 : 0;
  return *cache != 0;
}

u32 interp_run_step_cap_parse(const char* text) {
  if (!text) return 2000000;
  long v = std::atol(text);
  return v < 1001 ? 1000u : (u32)(v > 0x7FFFFFFF ? 0x7FFFFFFF : v);
}

u32 interp_run_step_cap() {
  if (s_step_cap < 0) s_step_cap = interp_run_step_cap_parse(std::getenv("OSTRELVANE_INTERP_STEP_CAP"));
  return (u32)s_step_cap;
}

// (A run's end settles the APU time it owes; the unit's catch-up itself waits for the
// next one or for the frame's end: nothing between looks at the unit without it.)
u32 run_exit(InterpRun* run, u32 result) {
  sync_interp_to_cpu(&run->interp, run->cpu);
  bridge_apu_flush_deferred(run->cpu);
  return result;
}

// Exit with a "set" resume record at pc.
static u32 exit_with_resume(InterpRun* run, u8 site, u32 pc, u32 result) {
  sync_interp_to_cpu(&run->interp, run->cpu);
  lle_resume_set(pc, site, run->cpu->S);
  bridge_apu_flush_deferred(run->cpu);
  return result;
}

// --- instruction shape

static constexpr u8 shape_length(u8 op, bool m16, bool x16) {
  u8 lo = op & 0x0F, row = op >> 4;
  u8 n;
  switch (lo) {
    case 0x0:
      n = op == 0x20 ? 3 : (op == 0x40 || op == 0x60) ? 1 : 2;
      break;
    case 0x2:
      n = op == 0x22 ? 4 : (op == 0x62 || op == 0x82) ? 3 : 2;
      break;
    case 0x4:
      n = (op == 0x44 || op == 0x54 || op == 0xF4) ? 3 : 2;
      break;
    case 0x8:
    case 0xA:
    case 0xB:
      n = 1;
      break;
    case 0x9:
      n = (row & 1) ? 3 : 2;
      break;
    case 0xC:
      n = op == 0x5C ? 4 : 3;
      break;
    case 0xD:
    case 0xE:
      n = 3;
      break;
    case 0xF:
      n = 4;
      break;
    default:  // 1, 3, 5, 6, 7
      n = 2;
      break;
  }
  switch (op) {
    case 0x09: case 0x29: case 0x49: case 0x69: case 0x89: case 0xA9: case 0xC9: case 0xE9:
      if (m16) n++;
      break;
    case 0xA0: case 0xA2: case 0xC0: case 0xE0:
      if (x16) n++;
      break;
    default:
      break;
  }
  return n;
}

// The same as a table, looked up once per interpreted step: the length by the m and x
// flag bytes as the interpreter keeps them (1: 8 bits) and the opcode.
struct InstructionShapes {
  u8 length[2][2][256];
  constexpr InstructionShapes() : length{} {
    for (u32 op = 0; op < 256; op++)
      for (u32 m = 0; m < 2; m++)
        for (u32 x = 0; x < 2; x++) length[m][x][op] = shape_length((u8)op, !m, !x);
  }
};
static constexpr InstructionShapes kShapes{};

u8 run_instruction_length(u8 op, bool m16, bool x16) { return kShapes.length[!m16][!x16][op]; }
// The length of the instruction `op` in the widths the interpreter stands in.
static inline u8 step_length(const Interp816& r, u8 op) { return kShapes.length[r.m & 1][r.x & 1][op]; }

u8 run_edge_kind(u8 op) {
  switch (op) {
    case 0x00: case 0x02:
      return kEdgeVector;
    case 0x10: case 0x30: case 0x50: case 0x70: case 0x80: case 0x82: case 0x90: case 0xB0: case 0xD0: case 0xF0:
      return kEdgeBranch;
    case 0x20: case 0x22: case 0xFC:
      return kEdgeCall;
    case 0x40: case 0x60: case 0x6B:
      return kEdgeReturn;
    case 0x4C: case 0x5C: case 0x6C: case 0x7C: case 0xDC:
      return kEdgeJump;
    default:
      return kEdgeExternal;
  }
}

static u8 native_edge_kind(u64 kind) {
  switch (kind) {
    case kNativeControlBranch: return kEdgeBranch;
    case kNativeControlJsr: case kNativeControlJsl: return kEdgeCall;
    case kNativeControlRts: case kNativeControlRtl: return kEdgeReturn;
    default: return kEdgeJump;
  }
}

u8 run_native_edge_kind(u8 opcode, u64 control_kind) {
  return opcode == 0x00 || opcode == 0x02 ? (u8)kEdgeVector : native_edge_kind(control_kind);
}

// --- once per process

static void first_run_arming() {
  if (s_first_run_done) return;
  s_first_run_done = 1;
  if (std::getenv("OSTRELVANE_NATIVE_BLOCK_COVERAGE")) {
    const NativeCoverageServices* cov = native_coverage_services();
    if (!cov->arm || !cov->arm()) {
      if (!cov->arm) {
        g_native_coverage_errors++;
        std::fprintf(stderr, "[native-block-coverage] error schema=1 reason=unavailable pid=%lu\n", 0ul);
      }
      std::fflush(stderr);
      RtlFatalExit(90);
    }
    std::atexit(native_coverage_normal_exit);
  }
  if (interp816_native_only_enabled()) {
    std::fprintf(stderr, "[native-only] armed schema=1 processor=main65816 strict=1\n");
    std::fflush(stderr);
    std::atexit(native_only_bridge_summary);
  }
}

// --- native-only failure report

// Where the instruction byte at bank:addr lives: 0 wram, 1 rom, 2 unavailable.
static int locate_byte(const CpuState* cpu, u8 bank, u16 addr, u8* out, u32* offset) {
  bool wram = bank == 0x7E || bank == 0x7F || (!(bank & 0x40) && addr < 0x2000);
  if (wram) {
    u32 off = bank == 0x7F ? 0x10000u + addr : addr;
    if (out) *out = cpu->wram[off];
    if (offset) *offset = off;
    return 0;
  }
  Cart* cart = g_snes ? g_snes->cart : nullptr;
  const u8* p = cart ? cart_getRomPtr(cart, bank, addr) : nullptr;
  if (p && cart->rom && p >= cart->rom && p < cart->rom + cart->romSize) {
    if (out) *out = *p;
    if (offset) *offset = (u32)(p - cart->rom);
    return 1;
  }
  if (offset) *offset = 0;
  return 2;
}

void native_only_bridge_failure(Interp816* r, const char* reason, void* context) {
  const RunFailureContext* f = (const RunFailureContext*)context;
  CpuState* cpu = f && f->cpu ? f->cpu : &g_cpu;
  static const char* const kSource[3] = {"wram", "rom", "unavailable"};
  u32 offset = 0;
  int src = locate_byte(cpu, r->PBR, r->PC, nullptr, &offset);
  std::fprintf(stderr,
               "[native-only] first-uncovered reason=%s processor=main65816 scope=%s pc=%06X m=%u x=%u e=%u "
               "sp=%04X db=%02X dp=%04X a=%04X xreg=%04X y=%04X entry=%06X owner_sp=%04X prior_pc=%06X "
               "prior_op=%02X last_native_pc=%06X last_native_target=%06X frame=%d bridge_depth=%d "
               "recomp_depth=%d source=%s source_offset=%X bytes=",
               reason ? reason : "uncovered", f && f->interrupt ? "interrupt" : "main",
               ((u32)r->PBR << 16) | r->PC, r->m, r->x, r->e, r->S, r->DBR, r->D, r->A, r->X, r->Y,
               f ? f->entry_pc : 0, f ? f->exit_s : 0, f ? f->prev_pc : 0, f ? f->prev_opcode : 0,
               f ? f->last_native_pc : 0, f ? f->last_native_target : 0, (int)snes_frame_counter,
               g_interp_bridge.depth, g_recomp_stack_top, kSource[src], offset);
  for (u32 i = 0; i < 4; i++) {
    u8 b = 0;
    if (locate_byte(cpu, r->PBR, (u16)(r->PC + i), &b, nullptr) < 2) std::fprintf(stderr, "%02X", b);
    else std::fprintf(stderr, "--");
  }
  std::fprintf(stderr, " stack_bytes=");
  for (u32 i = 1; i <= 8; i++) {
    u32 a = (u32)r->S + i;
    if (a < 0x2000) std::fprintf(stderr, "%02X", cpu->wram[a]);
    else std::fprintf(stderr, "--");
  }
  std::fprintf(stderr, "\n");
  native_only_bridge_summary();
  std::fflush(stderr);
  const NativeCoverageServices* cov = native_coverage_services();
  if (cov->active && cov->active() && cov->finish) cov->finish(1, reason);
  RtlFatalExit(86);
}

// --- diagnostics at a bail

static void itrace_dump(const InterpRun* run, u32 total) {
  std::fprintf(stderr, "[interp_trace] BAIL entry=$%06X total_steps=%ld\n", run->entry_pc, (long)total);
  std::fprintf(stderr, "[interp_trace] entry path:\n");
  u32 n = run->interpreted_steps < kRunFirstSteps ? run->interpreted_steps : kRunFirstSteps;
  for (u32 i = 0; i < n; i++) std::fprintf(stderr, "    [%d] $%06X op=$%02X\n", (int)i, run->first_pc[i], run->first_op[i]);
  u32 last = total < 48 ? total : 48;
  std::fprintf(stderr, "[interp_trace] last %ld steps (the spin):\n", (long)last);
  for (u32 i = total - last; i < total; i++)
    std::fprintf(stderr, "    $%06X op=$%02X\n", run->trace_pc[i % kRunTraceRing], run->trace_op[i % kRunTraceRing]);
}

static u8 peek(CpuState* cpu, u32 pc24) { return cpu_read8(cpu, (u8)(pc24 >> 16), (u16)pc24); }

static void load_trace_switches() {
  if (s_pctrace >= 0) return;
  const char* v = std::getenv("OSTRELVANE_INTERP_PCTRACE");
  long n = v ? std::atol(v) : 0;
  s_pctrace = n >= 1 ? n : 0;
  const char* m = std::getenv("OSTRELVANE_PCTRACE_STEPS");
  long k = m ? std::atol(m) : 0;
  s_pctrace_steps = k > 0 ? k : 4;
  const char* w = std::getenv("OSTRELVANE_CYC_WATCH");
  if (!w || std::sscanf(w, "%lx-%lx", &s_cyc_lo, &s_cyc_hi) != 2) {
    s_cyc_lo = 1;
    s_cyc_hi = 0;
  }
}

// The switches every run's set-up reads, read from the environment at the first run
// (each is latched there for good, as env_set and load_trace_switches latch them) and
// kept together: a run's set-up reads them here rather than asking each one again.
// (The bad-bank trap is asked where it was: only where the rest lets a run go lean.)
struct RunSwitches {
  bool wlog_state;
  bool trace;
  bool xce_trace;
  bool dtrace;
  bool c2watch;
  // None of the per-step traces and watches a lean step leaves out is on.
  bool lean_quiet;
};
static RunSwitches s_run_switches;
static bool s_run_switches_read;

[[gnu::noinline]] static void read_run_switches() {
  RunSwitches& sw = s_run_switches;
  sw.wlog_state = env_set(&s_wlog_state, "OSTRELVANE_WLOG_STATE");
  sw.trace = env_set(&s_interp_trace, "OSTRELVANE_INTERP_TRACE");
  load_trace_switches();
  sw.xce_trace = env_set(&s_xce_trace, "OSTRELVANE_XCE_TRACE");
  sw.dtrace = env_set(&s_dtrace, "OSTRELVANE_INTERP_DTRACE");
  sw.c2watch = env_set(&s_c2watch, "OSTRELVANE_C2WATCH");
  sw.lean_quiet = !sw.trace && s_pctrace == 0 && !sw.xce_trace && !sw.dtrace && !sw.c2watch && !sw.wlog_state &&
                  s_cyc_lo > s_cyc_hi;
  s_run_switches_read = true;
}
static inline const RunSwitches& run_switches() {
  if (!s_run_switches_read) [[unlikely]]
    read_run_switches();
  return s_run_switches;
}

// The last `count` traced steps (ring entries before this one).
static void print_prior(const InterpRun* run, u32 count) {
  u32 total = run->interpreted_steps;
  u32 n = total < count ? total : count;
  for (u32 i = total - n; i < total; i++)
    std::fprintf(stderr, " $%06X/%02X", run->trace_pc[i % kRunTraceRing], run->trace_op[i % kRunTraceRing]);
  std::fprintf(stderr, "\n");
}

static void c2watch_line(CpuState* cpu, const Interp816& r, u32 pc, u8 op) {
  Cart* cart = g_snes ? g_snes->cart : nullptr;
  u8 regs[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  if (cart && cart->sdd1)
    for (int i = 0; i < 4; i++) regs[i] = sdd1_read(cart->sdd1, (u16)(0x4804 + i));
  std::fprintf(stderr,
               "[c2w] f=%d pc=$%06X m=%u x=%u e=%u db=$%02X sp=$%04X a=$%04X b=%02X %02X %02X %02X r4804=%02X "
               "r4805=%02X r4806=%02X r4807=%02X\n",
               (int)snes_frame_counter, pc, r.m, r.x, r.e, r.DBR, r.S, r.A, op, peek(cpu, pc + 1), peek(cpu, pc + 2),
               peek(cpu, pc + 3), regs[0], regs[1], regs[2], regs[3]);
}

u32 run_bail_step_cap(InterpRun* run, bool report) {
  CpuState* cpu = run->cpu;
  const Interp816& r = run->interp;
  u32 pc = run_pc24(run);
  u8 op = peek(cpu, pc);
  if (report && s_cap_reports < 32) {
    s_cap_reports++;
    u8 flag = run->yield_pc ? cpu->wram[run->yield_flag_addr & 0x1FFF] : 0;
    std::fprintf(stderr, "[interp_cap] entry=$%06X last=$%06X op=$%02X m=%u x=%u db=$%02X sp=$%04X a=$%04X flag=$%02X\n",
                 run->entry_pc, pc, op, r.m, r.x, r.DBR, r.S, r.A, flag);
    std::fprintf(stderr, "[interp_cap] head:");
    u32 n = run->interpreted_steps < kRunFirstSteps ? run->interpreted_steps : kRunFirstSteps;
    for (u32 i = 0; i < n; i++) std::fprintf(stderr, " $%06X/%02X", run->first_pc[i], run->first_op[i]);
    std::fprintf(stderr, "\n[interp_cap] edges:");
    u64 total = interp_bridge_edge_total();
    for (u64 i = total > 8 ? total - 8 : 0; i < total; i++) {
      EdgeRecord e;
      if (interp_bridge_edge_get(i, &e))
        std::fprintf(stderr, " $%06X>$%06X(%s x%u)", e.from_pc, e.to_pc, interp_bridge_edge_kind_name(e.kind), e.count);
    }
    std::fprintf(stderr, "\n");
  }
  if (env_set(&s_interp_trace, "OSTRELVANE_INTERP_TRACE")) {
    itrace_dump(run, run->interpreted_steps);
    interp_bridge_dump_recent_edges(64, stderr);
    interp_bridge_dump_resume_ring(32, stderr);
  }
  sync_interp_to_cpu(&run->interp, cpu);
  if (!run->interrupt) lle_resume_set(pc, kResumeSiteStepCap, cpu->S);
  bridge_apu_flush(cpu);
  if (pc != s_last_diag_pc) {
    s_last_diag_pc = pc;
    std::fprintf(stderr, "[diag] PC=$%06X op=$%02X m=%u x=%u db=$%02X a=$%04X x16=$%04X y16=$%04X sp=$%04X\n", pc, op,
                 r.m, r.x, r.DBR, r.A, r.X, r.Y, r.S);
    if (op == 0xCD) {
      u16 operand = (u16)(peek(cpu, (pc & 0xFF0000) | ((pc + 1) & 0xFFFF)) |
                          peek(cpu, (pc & 0xFF0000) | ((pc + 2) & 0xFFFF)) << 8);
      // Only work RAM is shown: a read of an I/O register (a data port, a status latch)
      // would change the console the guest goes on with.
      const i32 woff = cpu_wram_offset(r.DBR, operand);
      if (woff >= 0)
        std::fprintf(stderr, "  -> CMP $%04X mem=$%02X\n", operand, cpu->wram[woff]);
      else
        std::fprintf(stderr, "  -> CMP $%04X (outside work RAM: not read)\n", operand);
    }
  }
  return 0;
}

[[noreturn]] static void trap_badpb(InterpRun* run, u32 pc, u8 op) {
  std::fprintf(stderr, "[trap-badpb] interp entered PB=$%02X at pc=$%06X op=$%02X frame=%d sp=$%04X — corrupted control transfer\n",
               run->interp.PBR, pc, op, (int)snes_frame_counter, run->interp.S);
  itrace_dump(run, env_set(&s_interp_trace, "OSTRELVANE_INTERP_TRACE") ? run->interpreted_steps : 0);
  interp_bridge_dump_recent(512, stderr);
  std::fflush(stderr);
  RtlFatalExit(43);
}

// --- step pieces

bool run_irq_pending() {
  if (!g_snes) return false;
  if (g_snes->irqFlag) return true;
  Cart* cart = g_snes->cart;
  if (!cart) return false;
  if (cart->superfx && cart->superfx->irq) return true;
  if (cart->cx4 && cx4_irq_pending(cart->cx4)) return true;
  if (cart->sa1 && sa1_cpu_irq_pending(cart->sa1)) return true;
  return false;
}


void run_sync_console(CpuState* cpu) {
  if (!g_snes) return;
  snes_sync_master_clock(g_snes, cpu->master_clock);
  if (cart_has_coprocessor(g_snes->cart)) cart_sync_coprocessors(g_snes->cart, cpu->master_clock);
}
static void sync_console(CpuState* cpu) { run_sync_console(cpu); }
// The console sync of a lean step, through the run's short-move window: the console
// and whether its cartridge has a coprocessor are the stretch's (both change only on a
// load, which no step makes).
[[gnu::always_inline]] static inline void sync_console_windowed(CpuState* cpu, Snes* snes, bool coprocessor,
                                                                SnesSyncWindow* w) {
  if (!snes) return;
  snes_sync_windowed(snes, w, cpu->master_clock);
  if (coprocessor) cart_sync_coprocessors(snes->cart, cpu->master_clock);
}
// The DRAM refresh charge at the top of a lean step, mostly right after the previous
// step's: the frame's own charge is left out where it would change nothing.
[[gnu::always_inline]] static inline void lean_refresh_charge_again(const BridgeRuntimeServices* rt) {
  if (rt->refresh_charge == snes_refresh_charge && snes_refresh_charged_now()) return;
  bridge_charge_refresh(rt);
}

// Runs begun (nested ones included): the lean steps' test that a hook ran no guest
// code of its own.
static u64 s_run_starts;

// Calls the hooks registered at the PC, for a caller that found the PC in the hook
// bitmap; true when one redirected.
static bool call_pre_opcode_hooks(InterpRun* run, u32 pc) {
  CpuState* cpu = run->cpu;
  u32 cursor;
  PreOpcodeHookFn hook = interp_bridge_pre_opcode_hook_first(pc, &cursor);
  PreOpcodeCallbackContext& ctx = run->hook_context;
  if (!ctx.cpu) [[unlikely]] {
    const i32 quiescent = run_quiescent(run) ? 1 : 0;
    ctx = PreOpcodeCallbackContext{cpu, run->interrupt, run->entry_pc, run->exit_s, 0, 0, quiescent,
                                   &run->progress_write_epoch};
  }
  for (; hook; hook = interp_bridge_pre_opcode_hook_next(pc, &cursor)) {
    sync_interp_to_cpu_words(&run->interp, cpu);
    cpu->P = cpu_state_pack_p(cpu);
    ctx.interrupt_pc = pc;
    ctx.can_yield = (g_interp_bridge.sched_depth > 0 || ctx.auto_quiescent) ? 1 : 0;
    // (The call's context is the run's; the one in force before is put back after.)
    PreOpcodeCallbackContext* const saved = interp_bridge_swap_pre_opcode_context(&ctx);
    interp_bridge_clear_pre_opcode_redirect();
    hook(cpu, pc);
    interp_bridge_swap_pre_opcode_context(saved);
    sync_cpu_to_interp_words(cpu, &run->interp);
    u32 target;
    if (interp_bridge_take_pre_opcode_redirect(&target)) {
      target &= 0xFFFFFF;
      run->interp.PBR = (u8)(target >> 16);
      run->interp.PC = (u16)target;
      run->failure.last_native_pc = pc;
      run->failure.last_native_target = target;
      return true;
    }
    if ((u16)cursor == 0) return false;  // the chain is done (the walk would say so)
  }
  return false;
}
static bool run_pre_opcode_hooks(InterpRun* run, u32 pc) {
  return interp_bridge_pre_opcode_bitmap_test(pc) && call_pre_opcode_hooks(run, pc);
}

static bool is_resume_pc(const InterpRun* run, u32 pc) {
  for (i32 i = 0; i < run->resume_pc_count; i++)
    if ((run->resume_pcs[i] & 0x7FFFFF) == (pc & 0x7FFFFF)) return true;
  return false;
}

// Progress in a quiescent run restarts the step count.
bool run_replay_quiet(const InterpRun* run) {
  return s_interp_trace == 0 && s_pctrace == 0 && s_xce_trace == 0 && s_dtrace == 0 && s_c2watch == 0 &&
         s_wlog_state == 0 && s_cyc_lo > s_cyc_hi && !run->watch && !tier2_capture_active() &&
         !cpu_wram_read_filter_active() && !interp816_native_only_enabled() && !g_interp_guest_scope_checkpoint &&
         !g_interp_block_enter_hook && !g_interp_bridge_pc_hook && !run->restart_steps && run->cpu == &g_cpu;
}

void run_check_progress(InterpRun* run) {
  if (!run_quiescent(run)) return;
  if (g_interp_bridge_write_epoch == run->progress_write_epoch &&
      g_bridge_bus.dynamic_progress_epoch == run->progress_dynamic_epoch)
    return;
  run->progress_write_epoch = g_interp_bridge_write_epoch;
  run->progress_dynamic_epoch = g_bridge_bus.dynamic_progress_epoch;
  run->step_count = 0;
  if (!bridge_runtime_services()->absolute_periodic_enabled()) bridge_apu_flush(run->cpu);
}

enum NativeStepOutcome { kNativeDeclined, kNativeDone };

// One native step, where the binding has just been found standing (native_runtime_bound);
// fills the executed entry on success. The step itself, with the register copies and
// the result's checks, is native_run_step. (A binding that stands has a program, whose
// step registration found set and whose record is the one bound or cannot be written.)
[[gnu::always_inline]] static inline NativeStepOutcome native_step(InterpRun* run, u32 pc,
                                                               const NativeBlockInstruction** out_entry) {
  CpuState* cpu = run->cpu;
  const NativeBlockProgram* program = native_bound_program();
  const u64 master_before = cpu->master_clock;
  const u64 cycles_before = cpu->cpu_cycles;
  const NativeRunStep st = native_run_step(program, &run->interp, cpu, pc);
  if (!st.entry) [[unlikely]]
    return kNativeDeclined;
  run_native_step_done(run, run_quiescent(run), pc, st.next_pc24, master_before, cycles_before);
  *out_entry = st.entry;
  return kNativeDone;
}

// Tier-2 capture of interpreted instructions, with a journal flush at most once a
// second and a manifest checkpoint every 5 seconds, looked at every 16,384 captures.
static u64 s_captured;
static i64 s_last_flush_time = -1;
static i64 s_last_checkpoint = -1;

// The widths are those the instruction ran in (before it): an XCE or a REP is recorded
// in the mode it was met in, as a native-block point of it is keyed.
static void capture_instruction(u32 pc, u8 m, u8 x, u8 e, u32 cycles) {
  const Tier2CaptureServices* t2 = tier2_capture_services();
  if (t2->capture_instruction) t2->capture_instruction(pc, (u32)m * 2 + x, e, cycles);
  if (++s_captured % 16384 != 0) return;
  i64 now = (i64)(ostrelvane_host_now_ns() / 1000000000ull);
  if (now != s_last_flush_time) {
    if (t2->flush) t2->flush();
    s_last_flush_time = now;
  }
  if (s_last_checkpoint < 0) {
    s_last_checkpoint = now;
  } else if (now - s_last_checkpoint >= 5) {
    if (t2->write_manifest) t2->write_manifest();
    s_last_checkpoint = now;
  }
}

// --- the loop

// The run has reached the deadline at pc: registers stored, resume record written and,
// in a run that is not quiescent, the unwind armed.
static u32 deadline_exit(InterpRun* run, u32 pc) {
  u32 result = exit_with_resume(run, kResumeSiteDeadline, pc, 1);
  if (!run_quiescent(run)) {
    InterpBridgeState& b = g_interp_bridge;
    lle_resume_note(b.unwind_active ? b.unwind_pc24 : 0, pc, kResumeSiteDeadline, kResumeKindUnwindArm, run->cpu->S);
    b.unwind_active = 1;
    b.unwind_pc24 = pc;
    b.unwind_owner_depth = b.depth;
    b.unwind_is_deadline = 1;
  }
  return result;
}

// Lean steps. Where nothing but the interpreter can see a run's steps, the loop below
// would take each instruction through a long row of looks that all decline: no trace,
// watch or per-step hook, no resume PCs, no capture or read filter, and a fast path
// whose stage 10 cannot act. lean_steps takes the same
// steps without those looks: the same bus accesses, clock, console and APU time,
// records and exits, in the same order. A quiescent run's steps keep what only it
// has: the interrupt look, its deadline, the wait-loop stage and the progress check.
// A translated body's jump-in is tried where the full loop tries it, and a bound
// native-block program's steps are taken here too, with the full loop's checks
// after a native step. What the looks depend on is settled by the per-run part
// (lean_run below) and by lean_now, asked again whenever something other than the
// interpreter has run (a pre-opcode hook, a bounce that did more than look, a
// wait-loop replay).
static bool lean_now(InterpRun* run) {
  return !g_interp_guest_scope_checkpoint && !g_interp_block_enter_hook && !g_interp_bridge_pc_hook &&
         !tier2_capture_active() && !bridge_sa1_owns_apu_time() &&
         (!g_interp_run_fast_path || g_interp_run_fast_path(run, kRunFastPathAskPollIdle) == 1);
}

// The interpreter's step at pc; with a work-RAM read filter in place the filter sees
// the instruction's reads with its PC and registers.
[[gnu::always_inline]] static inline int run_opcode_filtered(Interp816& r, u32 pc, bool filtered) {
  if (!filtered) [[likely]]
    return interp816_runOpcode(&r);
  WramReadContext ctx{pc, r.S, r.Y, r.PBR, r.m, r.x, r.e, 1};
  const WramReadContext* prev = cpu_swap_wram_read_context(&ctx);
  const int c = interp816_runOpcode(&r);
  cpu_swap_wram_read_context(prev);
  return c;
}

// The bounce code's answer for a step's control transfer; *acted says whether it did
// more than look (what the short path rests on may have changed only then).
[[gnu::always_inline]] static inline i32 bounce_step(InterpRun* run, const BounceStep& st, bool* acted) {
  const u64 actions = g_interp_bounce_actions;
  const i32 v = interp_bounce_control_transfer(run, &st);
  *acted = g_interp_bounce_actions != actions;
  return v;
}

// The bus effects of the code bytes a lean step read in place (before any other access
// of the instruction, as every instruction reads its code first): each byte's timing as
// bridge_bus_read charges it, and, where nothing else was read or written after them,
// the bus address of the last one (the open-bus byte each left as it was read). The
// window is closed again. `speed` is the bytes' access time as the step began; `cart`
// the board the bytes lie on.
[[gnu::always_inline]] static inline void lean_account_code_reads(Interp816& r, Cart* cart, u32 pc, u32 speed) {
  const u32 n = r.code_reads;
  r.code = nullptr;
  r.code_reads = 0;
  if (!n) return;
  if (g_bridge_bus.bus_cycles == 0) cart->cpuBusAddress = (pc & 0xFF0000) | ((pc + n - 1) & 0xFFFF);
  g_bridge_bus.bus_cycles += n;
  g_bridge_bus.bus_master += n * speed;
}

constexpr i32 kLeanFull = -3;     // the next step needs the full loop (not begun)
constexpr i32 kLeanRecheck = -4;  // something else ran: ask lean_now again
constexpr i32 kLeanAfterHooks = -5;  // this step goes on in the full loop after its hooks
constexpr i32 kLeanAfterEntry = -6;  // a body ran and left the PC: the step goes on in the full loop

// The jump-in of a lean step at pc: the run's result, kLeanRecheck or kLeanAfterEntry
// after a body ran, kBounceContinue where none did.
[[gnu::noinline]] static i32 lean_jump_in(InterpRun* run, u32 pc) {
  const u64 bodies = recomp_entry_count();
  const i32 v = recomp_entry_try(run, pc);
  if (v != kBounceContinue || recomp_entry_count() == bodies) return v;
  return run_pc24(run) != pc ? kLeanRecheck : kLeanAfterEntry;
}

// The interpreted opcodes an interpreted lean step's end looks at: RTI (it may end an
// interrupt run), the returns (they may end a plain run) and those the bounce code
// reacts to.
constexpr bool lean_return_opcode(u8 op) { return op == 0x60 || op == 0x6B; }
struct LeanStepEnds {
  bool any[256];
  constexpr LeanStepEnds() : any{} {
    for (u32 op = 0; op < 256; op++)
      any[op] = op == 0x40 || lean_return_opcode((u8)op) || interp_bounce_opcode_may_bounce((u8)op);
  }
};
static constexpr LeanStepEnds kLeanStepEnds{};

// kJumpIns: a translated body may be jumped into (what decides it changes only when a
// body runs or a program module is selected, and the lean steps end at either).
template <bool kQuiescent, bool kJumpIns>
[[gnu::always_inline]] static inline i32 lean_steps(InterpRun* run, u32 cap) {
  CpuState* cpu = run->cpu;
  Interp816& r = run->interp;
  const BridgeRuntimeServices* rt = bridge_runtime_services();
  [[maybe_unused]] SnesSyncWindow window;
  // What the stretch's steps rest on: the plain banks, the console, whether its
  // cartridge has a coprocessor and whether a work-RAM read filter is in place
  // (looked at again after a hook: it may have loaded an image).
  const BridgePlainRomBanks* banks;
  Snes* snes;
  bool coprocessor;
  bool filtered;
  const auto look_at_stretch = [&] {
    banks = bridge_plain_banks_current();
    snes = g_snes;
    coprocessor = snes && cart_has_coprocessor(snes->cart);
    filtered = cpu_wram_read_filter_active();
  };
  look_at_stretch();
  for (;;) {
    if (run->step_count >= cap) return kLeanFull;
    u32 pc = run_pc24(run);
    lean_refresh_charge_again(rt);
    const InterpBridgeState& b = g_interp_bridge;
    if constexpr (kQuiescent) {
      if (run->step_count != 0 && !r.i && run_irq_pending())
        return (i32)exit_with_resume(run, kResumeSiteIrqPending, pc, 1);
      if (b.master_deadline && cpu->master_clock >= b.master_deadline) return (i32)deadline_exit(run, pc);
      if (g_interp_run_fast_path) {
        i32 v = g_interp_run_fast_path(run, 7);
        if (v >= 0) return v;
        if (v == kRunFastPathRestartStep) return kLeanRecheck;  // a new step from the top
        pc = run_pc24(run);  // a loop left elsewhere
      }
    } else if (b.sched_depth > 0 && b.master_deadline && cpu->master_clock >= b.master_deadline) {
      return (i32)deadline_exit(run, pc);
    }

    // The pre-opcode hooks, called here as the full loop calls them. A hook that
    // started no run left what the lean steps rest on as it was (it cannot set a
    // trace, a filter or a per-step hook but through code that runs the guest):
    // the lean steps go on at once, with the redirect's step or with the step at
    // the PC. After a hook that started a run the step goes on in the full loop.
    if (interp_bridge_pre_opcode_bitmap_test(pc)) [[unlikely]] {
      const u64 runs = s_run_starts;
      const bool redirected = call_pre_opcode_hooks(run, pc);
      look_at_stretch();
      if (redirected) {
        if (run->out_first_pc && run->step_count == 0) *run->out_first_pc = run_pc24(run);
        run_finish_step(run, pc, 0, false);
        if (s_run_starts != runs) return kLeanRecheck;
        continue;
      }
      if (s_run_starts != runs) return kLeanAfterHooks;
      pc = run_pc24(run);
    }

    // A translated body of this PC takes over as in the full loop (where recomp_entry_try
    // would decline at once, it is not called: a lean run has no resume PCs and is the
    // main CPU's). A body that ran leaves the step to the full loop's next look: a new
    // step where it moved the PC, the native or interpreted step at the PC where not.
    if (kJumpIns && !r.stopped && (kQuiescent || run->interrupt || pc == g_recomp_entry_skip_pc)) {
      const i32 v = lean_jump_in(run, pc);
      if (v != kBounceContinue) return v;
    }

    // The bound native-block program, asked before each step as the full loop asks it
    // (not while the processor stands stopped: its steps are the interpreter's).
    const NativeBlockInstruction* entry;
    const u16 s_native = r.S;
    const bool bound = !r.stopped && native_bound_program() && native_runtime_bound();
    if (bound && native_step(run, pc, &entry) == kNativeDone) {
      const u8 op = entry->bytes[0];
      const u64 kind = entry->control_kind;
      run->expected_pc = run_pc24(run);
      if constexpr (kQuiescent) run_native_step_progress(run);
      const bool control = kind != kNativeControlFallThrough;
      if (control)
        interp_edge_note(pc, run_pc24(run), run_native_edge_kind(op, kind), op, s_native);
      if (op == 0xCB) {
        // WAI leaves the processor waiting, as the interpreter's step would.
        if (!run_plain(run)) {
          g_interp_bridge.wai_yield = 1;
          return (i32)exit_with_resume(run, kResumeSiteWai, run_pc24(run), 1);
        }
      }
      if (run->interrupt && kind == kNativeControlRti) return (i32)run_exit(run, 1);
      if (run->out_first_pc && run->step_count == 0) *run->out_first_pc = run_pc24(run);
      if (!control) {
        run_finish_step(run, pc, op, true);
        continue;
      }
      bool acted = false;  // the bounce code did more than look
      if (interp_bounce_native_may_bounce(kind)) {
        i32 v = bounce_step(run, BounceStep{pc, op, kind, entry->length, s_native, true}, &acted);
        if (v != kBounceContinue) return v;
      }
      if ((kind == kNativeControlRts || kind == kNativeControlRtl) && run_plain(run) && !run->interrupt &&
          r.S > run->exit_s) {
        if (run->out_return_pc) *run->out_return_pc = run_pc24(run);
        return (i32)run_exit(run, 1);
      }
      run_finish_step(run, pc, op, true);
      // A transfer the bounce code only looked at (a branch is not even shown to it)
      // leaves what the short path rests on as it was.
      if (acted) return kLeanRecheck;
      continue;
    }

    g_native_only_bridge_stats.bridge_uncovered_attempts++;
    // (Where no program was bound before the step, none is now: nothing ran since.)
    if (bound && native_bound_program() && native_runtime_bound()) [[unlikely]]
      uncovered_points_note(native_bound_program(), pc, r.m, r.x, r.e);
    // The interpreter's own fetch reads the byte again, with every effect of a read: a
    // ROM byte it is sure to fetch is only looked at here, and the instruction's code
    // bytes there are read in place (their bus effects are accounted after the step).
    const u8* code = interp816_fetches_next(&r) ? bridge_bus_code_in(banks, pc) : nullptr;
    const u8 opcode = code ? *code : bridge_bus_read(cpu, pc);
    run_note_step_start(run, pc, opcode, r.S);
    const u8 length = step_length(r, opcode);
    const u16 s_before = r.S;

    g_bridge_bus.bus_cycles = 0;
    g_bridge_bus.bus_master = 0;
    g_bridge_bus.timing_active = 1;
    g_interp_wlog_pc24 = pc;
    cpu->instruction_start = cpu->master_clock;
    if (interp_bridge_idle_poll_pc_fast(pc)) interp_bridge_set_idle_poll_now(1);
    // (The speed as the bytes are read: the instruction may write MEMSEL after them.)
    const u32 code_speed = bridge_rom_speed(pc);
    r.code = code;
    r.code_pc24 = pc;
    int c = run_opcode_filtered(r, pc, filtered);
    if (code) lean_account_code_reads(r, snes->cart, pc, code_speed);
    interp_bridge_set_idle_poll_now(0);
    g_interp_wlog_pc24 = 0;
    g_bridge_bus.timing_active = 0;
    if (c < 1) c = 1;

    u32 accesses = g_bridge_bus.bus_cycles;
    u64 d = g_bridge_bus.bus_master + 6ull * ((u32)c > accesses ? (u32)c - accesses : 0);
    g_interp_bridge_steps++;
    cpu->cpu_cycles += (u64)c;
    cpu->master_clock += d;
    bridge_charge_refresh(rt);
    cpu->instruction_start = cpu->master_clock;
    if constexpr (kQuiescent)
      run_sync_console(cpu);
    else
      sync_console_windowed(cpu, snes, coprocessor, &window);
    g_bridge_bus.apu_pending_master += d;
    if (bridge_periodic_apu_flush_due(cpu)) bridge_apu_flush_deferred(cpu);
    // The timing ring is read only by the wait-loop fast paths of quiescent runs (as
    // the native step, a plain run's lean step leaves it alone).
    if constexpr (kQuiescent) run_timing_put(run, run->step_count, RunStepTiming{d, (u8)c, cpu->open_bus});
    run->expected_pc = (pc & 0xFF0000) | ((pc + length) & 0xFFFF);
    if constexpr (kQuiescent) run_check_progress(run);

    // Most steps end here: no WAI, no first PC to report and an opcode the checks
    // below all pass over.
    if (!r.waiting && !run->out_first_pc && !kLeanStepEnds.any[opcode]) [[likely]] {
      run_finish_step(run, pc, opcode, false);
      continue;
    }
    if (r.waiting) {
      r.waiting = 0;
      if (!run_plain(run)) {
        g_interp_bridge.wai_yield = 1;
        return (i32)exit_with_resume(run, kResumeSiteWai, run_pc24(run), 1);
      }
    }
    if (run->interrupt && opcode == 0x40) return (i32)run_exit(run, 1);
    if (run->out_first_pc && run->step_count == 0) *run->out_first_pc = run_pc24(run);
    bool bounced = false;  // the bounce code did more than look
    if (interp_bounce_opcode_may_bounce(opcode)) {
      i32 v = bounce_step(run, BounceStep{pc, opcode, 0, length, s_before, false}, &bounced);
      if (v != kBounceContinue) return v;
    }
    if (lean_return_opcode(opcode) && run_plain(run) && !run->interrupt && r.S > run->exit_s) {
      if (run->out_return_pc) *run->out_return_pc = run_pc24(run);
      return (i32)run_exit(run, 1);
    }
    run_finish_step(run, pc, opcode, false);
    if (bounced) return kLeanRecheck;
  }
}

// A quiescent run's lean steps, out of the run loop's line (a plain run's are in it).
[[gnu::noinline]] static i32 lean_quiescent_steps(InterpRun* run, u32 cap) {
  return lean_steps<true, false>(run, cap);
}
// The lean steps where a translated program may be jumped into, out of line (the
// interpreted ones go without the look).
[[gnu::noinline]] static i32 lean_steps_with_jump_ins(InterpRun* run, u32 cap) {
  return run_quiescent(run) ? lean_steps<true, true>(run, cap) : lean_steps<false, true>(run, cap);
}

u32 interp_run_core(CpuState* cpu, u32 pc24, u16 exit_s, u32* out_first_pc, u32* out_return_pc, i32 yield_pc,
                    u16 yield_flag_addr, u8 yield_flag_value, i32 resume_task, const u32* resume_pcs,
                    i32 resume_pc_count, i32 interrupt) {
  first_run_arming();
  s_run_starts++;
  const RunSwitches& sw = run_switches();
  const bool wlog_state = sw.wlog_state;

  // The trace ring is read only where the trace switch wrote it and the timing ring
  // only through its written mask: a run (one per interrupt, many per frame) clears
  // everything else, field by field below (a memset of the head is a string store,
  // slow to start for its size).
  InterpRun run_storage;
  InterpRun* run = &run_storage;
  char* const run_bytes = reinterpret_cast<char*>(run);
  char* const ring_end = reinterpret_cast<char*>(run->timing + kRunTimingRing);
  std::memset(ring_end, 0, size_t(run_bytes + sizeof run_storage - ring_end));
  run->interp = Interp816{};
  std::memset(run->first_pc, 0, sizeof run->first_pc);
  std::memset(run->first_op, 0, sizeof run->first_op);
  run->interpreted_steps = 0;
  pc24 &= 0xFFFFFF;
  run->cpu = cpu;
  run->entry_pc = pc24;
  run->exit_s = exit_s;
  run->out_first_pc = out_first_pc;
  run->out_return_pc = out_return_pc;
  run->yield_pc = yield_pc;
  run->yield_flag_addr = yield_flag_addr;
  run->yield_flag_value = yield_flag_value;
  run->resume_task = resume_task;
  run->resume_pcs = resume_pcs;
  run->resume_pc_count = resume_pcs ? resume_pc_count : 0;
  run->interrupt = interrupt;
  run->failure = RunFailureContext{cpu, pc24, 0, 0, 0, exit_s, 0, (u8)(interrupt ? 1 : 0)};

  Interp816& r = run->interp;
  r.user = cpu;
  r.read = bridge_bus_read;
  r.write = bridge_bus_write;
  r.read16 = bridge_bus_read_word;
  r.write16 = bridge_bus_write_word;
  r.brk_report = 1;
  r.zorvek_pea_c2ae_clears_y = 1;  // the title's main-CPU rule; only this record has it
  r.scope = interrupt ? kInterp816ScopeMainIrq : kInterp816ScopeMain;
  r.on_failure = native_only_bridge_failure;
  r.failure_user = &run->failure;
  r.code_open_bus = &cpu->open_bus;
  sync_cpu_to_interp(cpu, &r);
  r.PBR = (u8)(pc24 >> 16);
  r.PC = (u16)pc24;

  if (!s_ibr_loaded) [[unlikely]] {
    s_ibr_loaded = 1;
    const char* w = std::getenv("OSTRELVANE_IBRWATCH");
    if (!w || std::sscanf(w, "%lx-%lx", &s_ibr_lo, &s_ibr_hi) != 2) {
      s_ibr_lo = 1;
      s_ibr_hi = 0;
    }
    const char* f = std::getenv("OSTRELVANE_IBRWATCH_FRAME");
    s_ibr_frame = f ? std::strtol(f, nullptr, 0) : -1;
  }
  if (pc24 >= s_ibr_lo && pc24 <= s_ibr_hi && (s_ibr_frame < 0 || (long)snes_frame_counter == s_ibr_frame))
      [[unlikely]] {
    run->watch = true;
    std::fprintf(stderr, "[ibr] ENTER frame=%d pc=$%06X s_exit=$%04X cpu->S=$%04X\n", (int)snes_frame_counter, pc24,
                 exit_s, cpu->S);
  }
  interp_edge_note(0, pc24, kEdgeEntry, 0, cpu->S);
  if (g_interp_run_fast_path) g_interp_run_fast_path(run, -1);
  const u32 cap = s_step_cap >= 0 ? (u32)s_step_cap : interp_run_step_cap();
  run->progress_write_epoch = g_interp_bridge_write_epoch;
  run->progress_dynamic_epoch = g_bridge_bus.dynamic_progress_epoch;
  const bool trace = sw.trace;
  const bool xce_trace = sw.xce_trace;
  const bool dtrace = sw.dtrace;
  const bool c2watch = sw.c2watch;
  const bool native_only = interp816_native_only_enabled();
  const bool quiescent = run_quiescent(run);
  // (Asked once a run: at its start, or after the first step of a run that may jump in.)
  const auto lean_allowed = [&]() __attribute__((always_inline)) {
    return !run->resume_pc_count && cpu == &g_cpu && sw.lean_quiet && !run->watch && !native_only &&
           !env_set(&s_trap_badpb, "OSTRELVANE_TRAP_BADPB");
  };
  // A quiescent run with a translated program active mostly starts at a body's PC
  // (the frame's runs resume its loop head) and jumps in at its first step: the run
  // takes its steps in the full loop, where the jump-in costs least, until it has
  // finished one, and goes the lean way from there where it may.
  bool lean_pending = quiescent && !recomp_entry_idle();
  bool lean_run = !lean_pending && lean_allowed();
  bool lean = lean_run && lean_now(run);

  for (;;) {
    u32 pc;
    bool redirected;
    if (lean) {
      i32 v = !recomp_entry_idle() ? lean_steps_with_jump_ins(run, cap)
              : quiescent          ? lean_quiescent_steps(run, cap)
                                   : lean_steps<false, false>(run, cap);
      if (v >= 0) return (u32)v;
      if (v == kLeanRecheck) {
        lean = lean_now(run);
        continue;
      }
      // This step takes the loop below (lean_now is asked again after it): from the top
      // after kLeanFull, past its hooks after kLeanAfterHooks (stages 1-8 were taken there),
      // past the jump-in after kLeanAfterEntry.
      if (v == kLeanAfterHooks || v == kLeanAfterEntry) {
        pc = run_pc24(run);
        redirected = false;
        if (v == kLeanAfterEntry) goto after_entry;
        goto after_hooks;
      }
    }
    // 1-2: cap, checkpoint, refresh.
    if (run->step_count >= cap) return run_bail_step_cap(run, true);
    if (g_interp_guest_scope_checkpoint) g_interp_guest_scope_checkpoint();
    bridge_runtime_services()->refresh_charge();

    // 4: the game's debug hook may change registers.
    if (g_interp_block_enter_hook) [[unlikely]] {
      sync_interp_to_cpu(&r, cpu);
      g_interp_block_enter_hook(run_pc24(run), cpu->A, cpu->X, cpu->Y);
      sync_cpu_to_interp(cpu, &r);
    }

    pc = run_pc24(run);
    if (s_pctrace > 0 && (g_interp_bridge_steps % (u64)s_pctrace) == 0) [[unlikely]]
      std::fprintf(stderr, "[pctrace] step=%ld pc=%06X op=%02X\n", (long)run->step_count, pc, peek(cpu, pc));
    // 5-6: interrupt and deadline.
    if (run_quiescent(run) && run->step_count != 0 && !r.i && run_irq_pending())
      return exit_with_resume(run, kResumeSiteIrqPending, pc, 1);
    if (g_interp_bridge.master_deadline && cpu->master_clock >= g_interp_bridge.master_deadline &&
        (run_quiescent(run) || g_interp_bridge.sched_depth > 0))
      return deadline_exit(run, pc);

    // 7: wait-loop fast paths of quiescent runs.
    if (g_interp_run_fast_path && run_quiescent(run)) {
      i32 v = g_interp_run_fast_path(run, 7);
      if (v >= 0) return (u32)v;
      if (v == kRunFastPathRestartStep) continue;
      pc = run_pc24(run);
    }

    // 8: pre-opcode hooks.
    redirected = run_pre_opcode_hooks(run, pc);
  after_hooks:
    if (!redirected) {
      pc = run_pc24(run);
      // 10: poll gate and scheduler yield flag.
      if (g_interp_run_fast_path) {
        i32 v = g_interp_run_fast_path(run, 10);
        if (v >= 0) return (u32)v;
        pc = run_pc24(run);
      }
      // 11 and 11b, not while the processor stands stopped after STP (until the run
      // ends its steps are the interpreter's halted ones).
      if (!r.stopped) {
        // 11: resume PCs hand over to the translated body.
        if (run->resume_pc_count && is_resume_pc(run, pc)) {
          sync_interp_to_cpu(&r, cpu);
          bridge_apu_flush(cpu);
          if (cpu_dispatch_has_entry(cpu, pc)) cpu_dispatch_pc_paired(cpu, pc, 0);
          return 1;
        }
        // 11b: a translated body of this PC takes over.
        i32 v = recomp_entry_try(run, pc);
        if (v != kBounceContinue) return (u32)v;
        if (run_pc24(run) != pc) continue;
      }
    }
  after_entry:

    bool native = false;
    const NativeBlockInstruction* entry = nullptr;
    u8 opcode = 0, length = 0;
    u16 s_before = r.S;
    bool control = false;  // this step made a control transfer that needs looking at
    bool bounced = false;  // the bounce code did more than look at it
    u64 control_kind = 0;

    if (!redirected) {
      // 12: the bound native-block program (not while the processor stands stopped after
      // STP: until the run ends its steps are the interpreter's halted ones).
      if (cpu == &g_cpu && !r.stopped && native_bound_program() && native_runtime_bound() &&
          native_step(run, pc, &entry) == kNativeDone) {
        native = true;
        opcode = entry->bytes[0];
        length = entry->length;
        control_kind = entry->control_kind;
        run->expected_pc = run_pc24(run);
        run_check_progress(run);
        if (control_kind != kNativeControlFallThrough) {
          u8 edge = run_native_edge_kind(opcode, control_kind);
          interp_edge_note(pc, run_pc24(run), edge, opcode, s_before);
          control = true;
        }
        // WAI leaves the processor waiting, as the interpreter's step would.
        if (opcode == 0xCB) r.waiting = 1;
      } else {
        // 13: uncovered.
        g_native_only_bridge_stats.bridge_uncovered_attempts++;
        if (native_only) interp816_native_only_refuse(&r, "uncovered-opcode-before-fetch");
        // Not strict: the point is interpreted, and recorded for the next build.
        if (cpu == &g_cpu && !r.stopped && native_bound_program() && native_runtime_bound()) [[unlikely]]
          uncovered_points_note(native_bound_program(), pc, r.m, r.x, r.e);

        // 14: interpreted step.
        if (trace && !(pc & 0x8000) && run->interpreted_steps > 0 &&
            (run->trace_pc[(run->interpreted_steps - 1) % kRunTraceRing] & 0x8000) && s_low_exec_reports < 8)
            [[unlikely]] {
          s_low_exec_reports++;
          u32 from = run->trace_pc[(run->interpreted_steps - 1) % kRunTraceRing];
          std::fprintf(stderr, "[interp_low_exec] from=$%06X/%02X to=$%06X m=%u x=%u db=$%02X sp=$%04X a=$%04X prior:",
                       from, run->trace_op[(run->interpreted_steps - 1) % kRunTraceRing], pc, r.m, r.x, r.DBR, r.S,
                       r.A);
          print_prior(run, 64);
        }
        opcode = bridge_bus_read(cpu, pc);
        if (trace && opcode == 0x02 && s_cop_reports < 8) [[unlikely]] {
          s_cop_reports++;
          std::fprintf(stderr, "[interp_cop] pc=$%06X m=%u x=%u db=$%02X sp=$%04X a=$%04X prior:", pc, r.m, r.x, r.DBR,
                       r.S, r.A);
          print_prior(run, 16);
        }
        if (xce_trace && opcode == 0xFB) [[unlikely]]
          std::fprintf(stderr, "[xce] f=%d pc=$%06X e=%d->%d sp=$%04X\n", (int)snes_frame_counter, pc, r.e, r.c, r.S);
        if (run->interpreted_steps < kRunFirstSteps) {
          run->first_pc[run->interpreted_steps] = pc;
          run->first_op[run->interpreted_steps] = opcode;
        }
        if (trace) [[unlikely]] {
          run->trace_pc[run->interpreted_steps % kRunTraceRing] = pc;
          run->trace_op[run->interpreted_steps % kRunTraceRing] = opcode;
        }
        interp_step_note(pc, r.S, opcode);
        if (run->interpreted_steps > 0 && pc != run->expected_pc)
          interp_edge_note(run->prev_pc, pc, run_edge_kind(run->prev_opcode), run->prev_opcode, r.S);
        run->interpreted_steps++;
        length = step_length(r, opcode);
        if (c2watch && pc >= 0xC2FC40 && pc <= 0xC2FF00 && s_c2watch_lines < 3000) [[unlikely]] {
          s_c2watch_lines++;
          c2watch_line(cpu, r, pc, opcode);
        }
        if (env_set(&s_trap_badpb, "OSTRELVANE_TRAP_BADPB") && (r.PBR & 0x40) && (i8)r.PBR < 0x7E) [[unlikely]]
          trap_badpb(run, pc, opcode);

        const u8 m_before = r.m, x_before = r.x, e_before = r.e;
        g_bridge_bus.bus_cycles = 0;
        g_bridge_bus.bus_master = 0;
        g_bridge_bus.timing_active = 1;
        g_interp_wlog_pc24 = pc;
        if (wlog_state) sync_interp_to_cpu(&r, cpu);
        cpu->instruction_start = cpu->master_clock;
        bool pctrace_line = s_pctrace > 0 && run->step_count < (u32)s_pctrace_steps;
        if (pctrace_line) [[unlikely]]
          std::fprintf(stderr,
                       "[pctrace] step=%ld pre-runOpcode pc=%06X op=%02X k=%02X db=%02X d=%04X sp=%04X m=%d x=%d "
                       "a=%04X\n",
                       (long)run->step_count, pc, opcode, r.PBR, r.DBR, r.D, r.S, r.m, r.x, r.A);
        u16 d_before = r.D, s_pre = r.S;
        if (g_interp_bridge_pc_hook) g_interp_bridge_pc_hook(pc, r.m, r.x);
        if (interp_bridge_is_idle_poll_pc(pc)) interp_bridge_set_idle_poll_now(1);

        int c = run_opcode_filtered(r, pc, cpu_wram_read_filter_active());
        interp_bridge_set_idle_poll_now(0);
        g_interp_wlog_pc24 = 0;
        if (pctrace_line) [[unlikely]]
          std::fprintf(stderr, "[pctrace] step=%ld post-runOpcode cyc=%d pc=%02X:%04X a=%04X\n", (long)run->step_count, c,
                       r.PBR, r.PC, r.A);
        g_bridge_bus.timing_active = 0;
        if (dtrace && r.D != d_before) [[unlikely]]
          std::fprintf(stderr, "[interp_d] f=%d pc=$%06X op=$%02X D=$%04X->$%04X S=$%04X->$%04X\n",
                       (int)snes_frame_counter, pc, opcode, d_before, r.D, s_pre, r.S);
        if (c < 1) c = 1;

        if (tier2_capture_active()) capture_instruction(pc, m_before, x_before, e_before, (u32)c);

        u32 accesses = g_bridge_bus.bus_cycles;
        u64 d = g_bridge_bus.bus_master + 6ull * ((u32)c > accesses ? (u32)c - accesses : 0);
        g_interp_bridge_steps++;
        cpu->cpu_cycles += (u64)c;
        cpu->master_clock += d;
        bridge_runtime_services()->refresh_charge();
        cpu->instruction_start = cpu->master_clock;
        sync_console(cpu);
        if (!bridge_sa1_owns_apu_time()) {
          g_bridge_bus.apu_pending_master += d;
          if (bridge_periodic_apu_flush_due(cpu)) bridge_apu_flush_deferred(cpu);
        }
        run_timing_put(run, run->step_count, RunStepTiming{d, (u8)c, cpu->open_bus});
        if (pc >= s_cyc_lo && pc <= s_cyc_hi) [[unlikely]] {
          u64 bus_master = g_bridge_bus.bus_master;
          u32 internal = (u32)c > accesses ? (u32)c - accesses : 0;
          std::fprintf(stderr,
                       "[cyc] f=%d pc=$%06X op=$%02X cyc=%d bus_xfers=%u bus_master=%llu internal=%u master_delta=%llu\n",
                       (int)snes_frame_counter, pc, opcode, c, accesses, (unsigned long long)bus_master, internal,
                       (unsigned long long)d);
        }
        run->expected_pc = (pc & 0xFF0000) | ((pc + length) & 0xFFFF);
        run_check_progress(run);
        control = true;
      }

      if (!native || control || r.waiting) {
        // 16: WAI.
        if (r.waiting) {
          r.waiting = 0;
          if (!run_plain(run)) {
            g_interp_bridge.wai_yield = 1;
            return exit_with_resume(run, kResumeSiteWai, run_pc24(run), 1);
          }
        }
        // 17: RTI ends an interrupt run.
        if (run->interrupt && ((!native && opcode == 0x40) || (native && control_kind == kNativeControlRti)))
          return run_exit(run, 1);
      }
    }

    // 18: first PC.
    if (run->out_first_pc && run->step_count == 0) *run->out_first_pc = run_pc24(run);

    if (!redirected && control) {
      // 19: bounces (steps that cannot bounce skip the call).
      const bool asks =
          native ? interp_bounce_native_may_bounce(control_kind) : interp_bounce_opcode_may_bounce(opcode);
      if (asks) {
        i32 v = bounce_step(run, BounceStep{pc, opcode, control_kind, length, s_before, native}, &bounced);
        if (v != kBounceContinue) return (u32)v;
      }
      // 20: a return past the entry level ends a plain run.
      bool ret = native ? (control_kind == kNativeControlRts || control_kind == kNativeControlRtl)
                        : (opcode == 0x60 || opcode == 0x6B);
      if (ret && run_plain(run) && !run->interrupt) {
        if (run->watch) [[unlikely]]
          std::fprintf(stderr, "[ibr] ret  op=$%02X pc=$%06X sp=$%04X (s_enter=$%04X exit=%d)\n", opcode, pc, r.S,
                       run->exit_s, r.S > run->exit_s ? 1 : 0);
        if (r.S > run->exit_s) {
          if (run->out_return_pc) *run->out_return_pc = run_pc24(run);
          return run_exit(run, 1);
        }
      }
    }

    // 21: next step.
    run_finish_step(run, pc, opcode, native);
    // Asked again after a step that left the lean ones, or one that called out
    // (what keeps a run off them lasts; a bounce is where it can end).
    if (lean_run && (lean || bounced)) {
      lean = lean_now(run);
    } else if (lean_pending) [[unlikely]] {
      lean_pending = false;
      lean_run = lean_allowed();
      lean = lean_run && lean_now(run);
    }
  }
}
