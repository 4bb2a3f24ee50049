// Interp816: the 65816 interpreter, the reference floor of the execution engine.
// One record per processor (the main CPU's lives in the run loop, the SA-1 allocates
// its own). The interpreter reaches memory only through the record's callbacks and
// counts CPU cycles only; the owner turns them into time and access speeds.
//
// Also here: the process-wide interpreter statistics, the native-only guard (fixed
// exit status 86), the PC sampler and opcode histogram diagnostics, and the host's
// monotonic nanosecond clock.
#pragma once
#include <cstddef>
#include <cstring>

#include "base/types.h"

struct StateStream;
struct Interp816;

typedef u8 (*Interp816ReadFn)(void* user, u32 address24);
typedef void (*Interp816WriteFn)(void* user, u32 address24, u8 value);
// Paired word accesses: return true when the pair was served, false to fall back to
// single-byte calls. `reversed` is set for read-modify-write instructions, whose
// fallback writes the high byte first.
typedef bool (*Interp816Read16Fn)(void* user, u32 low_address, u32 high_address, u16* out);
typedef bool (*Interp816Write16Fn)(void* user, u32 low_address, u32 high_address, u16 value,
                                   bool reversed);
typedef void (*Interp816FailureFn)(Interp816* record, const char* reason, void* failure_user);

// Runtime scopes (column of the runtime statistics).
enum : u8 {
  kInterp816ScopeControl = 0,
  kInterp816ScopeMain = 1,
  kInterp816ScopeMainIrq = 2,
  kInterp816ScopeSa1 = 3,
  kInterp816ScopeUnclassified = 4,
};

// Rows of the runtime statistics.
enum : int {
  kInterp816StatInvocations = 0,
  kInterp816StatFetches = 1,
  kInterp816StatDispatches = 2,
  kInterp816StatCompleted = 3,
  kInterp816StatInterrupts = 4,
  kInterp816StatHalted = 5,
  kInterp816StatBlocked = 6,
  kInterp816StatRows = 7,
  kInterp816StatColumns = 5,
  kInterp816StatCount = 35,
};

constexpr int kInterp816RegisterBlockSize = 28;

struct Interp816 {
  void* user;
  Interp816ReadFn read;
  Interp816WriteFn write;
  Interp816Read16Fn read16;    // optional
  Interp816Write16Fn write16;  // optional
  u8 scope;
  Interp816FailureFn on_failure;  // optional
  void* failure_user;

  // Register block (savestates carry it field by field: interp816_saveload). A to PBR
  // and the flag bytes m to d stand as in CpuState, so the run loop copies them a
  // word at a time (engine/run_loop_words.h).
  u16 A, X, Y, S, D;
  u8 DBR, PBR;
  u16 PC;
  // Flag bytes, each 0 or 1: d is decimal, x the index width, m the accumulator width
  // (1 = 8-bit), e emulation mode.
  u8 m, x, e, n, v, z, c, i, d;
  // The four step states, together (interp816_step_states reads them as one word).
  u8 irq_pending;
  u8 nmi_pending;
  u8 waiting;     // after WAI
  u8 stopped;     // after STP
  u8 brk_report;  // report an architectural BRK on stderr

  u8 step_cycles;  // CPU cycles of the last step

  // The title's main-CPU rule: PEA $C2AE clears Y before the push. Only the title's
  // main-CPU record turns it on; every other record (the SA-1's included) keeps it off.
  u8 zorvek_pea_c2ae_clears_y;

  // In-place code (optional; null = none): while `code` is set, a code byte (opcode,
  // operand or immediate) at PBR:PC up to kInterp816CodeWindow - 1 bytes past
  // code_pc24 in its bank is code[PBR:PC - code_pc24], read with no callback: it is
  // left in *code_open_bus and counted in code_reads. The owner sets the window for
  // one step, over bytes (to the end of the bank, if the instruction goes that far)
  // whose reads have no other effect it does not account for itself after the step.
  const u8* code;
  u32 code_pc24;
  u8* code_open_bus;
  u8 code_reads;
};

// The bytes of the longest instruction: an in-place code window covers them.
constexpr u32 kInterp816CodeWindow = 4;

// --- interp816.cpp: record, step, register access
Interp816* interp816_init(void* user, Interp816ReadFn read, Interp816WriteFn write);
void interp816_free(Interp816* record);
void interp816_reset(Interp816* record);
void interp816_set_brk_hook_enabled(Interp816* record, bool on);
void interp816_set_runtime_scope(Interp816* record, u8 scope);
void interp816_set_zorvek_pea_rule(Interp816* record, bool on);
// One step (an instruction, an interrupt entry or a halted cycle); returns its CPU cycles.
// The owner requests interrupts by setting nmi_pending or irq_pending before a step.
// IRQ and NMI vector through $FFEE and $FFEA in both modes; COP through $FFE4, and
// $FFF4 in emulation mode. An interrupt entry pushes PBR, PC and P in native mode
// and PC and P in emulation mode, and RTI pulls the same frame.
int interp816_runOpcode(Interp816* record);
// Whether the next interp816_runOpcode fetches an opcode at PBR:PC (rather than stand
// stopped or waiting, or take an interrupt).
// Nonzero when any of irq_pending, nmi_pending, waiting and stopped is set (in a plain
// step none is).
inline u32 interp816_step_states(const Interp816* c) {
  static_assert(offsetof(Interp816, nmi_pending) == offsetof(Interp816, irq_pending) + 1 &&
                    offsetof(Interp816, waiting) == offsetof(Interp816, irq_pending) + 2 &&
                    offsetof(Interp816, stopped) == offsetof(Interp816, irq_pending) + 3,
                "the step states are four adjacent bytes");
  u32 states;
  std::memcpy(&states, &c->irq_pending, sizeof states);
  return states;
}
inline bool interp816_fetches_next(const Interp816* c) {
  return !interp816_step_states(c) ||
         (!c->stopped && !c->nmi_pending && !(c->waiting && !c->irq_pending) && !(!c->i && c->irq_pending));
}
// Instructions the run loop stood in for without executing them (their effects already
// applied) move the same counters executed ones do: `times` executions of the
// instruction at `pc24`, the last one leaving the record's step cycles and the current
// PC. Replays are not allowed while the opcode histogram or the PC sampler watches
// real executions.
bool interp816_replay_allowed();
void interp816_note_replayed(Interp816* record, u32 pc24, u8 cycles, u64 times);
// P assembled from the flag bytes, and a P write (REP/SEP/PLP/RTI/XCE rules).
u8 interp816_get_p(const Interp816* record);
void interp816_set_p(Interp816* record, u8 p);
// Moves the 28-byte register block through the stream; on load, out-of-range flag
// bytes fail the stream. Returns false when the stream has failed.
bool interp816_saveload(Interp816* record, StateStream* stream);

// --- interp816_stats.cpp: statistics, native-only guard, diagnostics, host clock
// Native-only mode: -1 not read yet, else 0 or 1.
extern int g_interp816_native_only;
// Reads OSTRELVANE_NATIVE_ONLY once (a bad value is fatal) and answers the query.
bool interp816_native_only_latch();
inline bool interp816_native_only_enabled() {
  int v = g_interp816_native_only;
  return v < 0 ? interp816_native_only_latch() : v == 1;
}
// Forgets the latched native-only mode: the next query reads OSTRELVANE_NATIVE_ONLY
// again (for a caller that changed the variable itself, between two ROM loads).
void interp816_native_only_relatch();
[[noreturn]] void interp816_native_only_refuse(Interp816* record, const char* reason);
bool interp816_native_only_parse(const char* text, int* out);
void interp816_runtime_stats_get(u64* dst);  // kInterp816StatCount values, row by row
u64 interp816_insns_total();
u64 interp816_cycles_total();
u64 interp816_page_cycles(u32 index);
u64 interp816_page_insns(u32 index);
u32 interp816_page_count();
void interp816_perf_dump();
void interp816_opcode_hist_dump();
u64 ostrelvane_host_now_ns();

// 24-bit address of the guest instruction being executed (also set by the native-block
// host); read to attribute memory writes to an instruction.
extern u32 g_interp816_cur_pc;
