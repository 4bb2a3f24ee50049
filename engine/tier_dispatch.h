// Tier dispatch: where translated code hands control back to the engine (no body for
// the current widths, a computed jump, a rewritten return, an untranslated callee). Each
// variant runs the guest in the interpreter through the bridge's run entry and turns the
// outcome into a TierResult. Also the arming of continuation tokens for interpreted
// calls, and the tier-2 discovery table with its RAM-routine snapshots.
#pragma once
#include "guest/tier_result.h"
#include "base/types.h"

struct CpuState;

// --- dispatch variants (PCs masked to 24 bits)
TierResult interp_tier_dispatch(CpuState* cpu, u32 target);
TierResult interp_tier_dispatch_tail(CpuState* cpu, u32 target, u32 site, u16 exit_s, u8 return_bytes);
// A computed jump's target the bound module has no body for, about to be handed to
// the engine (inside a bounce by a yield, which records nothing of its own): recorded
// as an entry in the point list, reported once.
void interp_tier_note_computed_target(const CpuState* cpu, u32 target);
TierResult interp_tier_dispatch_tail_ex(CpuState* cpu, u32 target, u32 site, u16 exit_s, u8 return_bytes, u8 kind);
TierResult interp_tier_dispatch_balanced(CpuState* cpu, u32 start_pc, u32 site, u16 exit_s, u8 return_bytes,
                                         u8 kind);
TierResult interp_tier_dispatch_popped_return(CpuState* cpu, u32 target, u32 site, u16 s_restore);
TierResult interp_tier_dispatch_rewritten_return(CpuState* cpu, u32 target, u32 site);
TierResult interp_tier_run_call_frame(CpuState* cpu, u32 callee, u32 site, u8 return_bytes, u32* out_return_pc);
TierResult interp_tier_run_call(CpuState* cpu, u32 callee, u32 site);
TierResult interp_tier_dispatch_interrupt(CpuState* cpu, u32 target);
TierResult interp_tier_dispatch_bank_miss(CpuState* cpu, u32 site, u16 exit_s, u8 return_bytes);

// Installs the tier-dispatch fallbacks into guest address dispatch.
void tier_dispatch_install();

// Bounce policy for calls: the scheduler's when set, else OSTRELVANE_LLE_BOUNCE
// (off only when its value starts with "0").
bool interp_lle_bounce_policy_on();

// Arms the token of the first matching continuation descriptor; returns its serial or 0.
u64 continuation_arm(CpuState* cpu, u32 callee, u32 site, u8 return_bytes, u8 armed_flag);

u32 interp_tier_hit_count();
u32 interp_tier2_stats(u32* count, u64* completed_sum, u64* bail_sum);

// --- tier-2 discovery
enum : u8 {
  kTier2KindIndirectDispatch = 0,
  kTier2KindIndirectGoto = 1,
  kTier2KindBankMiss = 2,
  kTier2KindCallGap = 3,
  kTier2KindGotoGap = 4,
};
enum : u32 {
  kTier2OutcomeBail = 0,
  kTier2OutcomeCompleted = 1,
  kTier2OutcomeObserved = 2,
  kTier2OutcomeYielded = 3,
};
constexpr u32 kTier2TupleLimit = 65536;
constexpr u32 kTier2LookupSlots = 1u << 17;
constexpr u32 kTier2NoTuple = 0xFFFFFFFFu;
constexpr u32 kRamRoutineLimit = 64;
constexpr u32 kRamRoutineBytes = 512;

struct Tier2Tuple {
  u32 site;
  u32 target;
  u8 mode;
  u8 kind;
  u64 completed;
  u64 observed;
  u64 yielded;
  u64 pending;
  u64 sequence;
  u32 journal_bits;
  const char* fallback_reason;
  u64 bails;
  i32 first_frame;
  i32 last_frame;
};

struct RamRoutineSnapshot {
  u32 entry_pc;
  u32 first_caller;
  u8 mode;
  u8 nondeterministic;
  u16 likely_length;  // 0 = unknown: the whole snapshot
  u32 hash;           // FNV-1a-32 of the bytes
  u64 hits;
  i32 first_frame;
  u8 bytes[kRamRoutineBytes];
};

extern Tier2Tuple* g_tier2_cov;
extern u32 g_tier2_cov_count;
extern u32 g_tier2_cov_capacity;
extern u64 g_tier2_cov_overflow;
extern RamRoutineSnapshot g_ram_routines[kRamRoutineLimit];
extern u32 g_ram_routine_count;
extern u64 g_ram_routine_overflow;

// What the capture settings and journal provide; unset members read as capture off,
// no reason, sequence 0 and no journal.
struct Tier2CaptureServices {
  bool (*enabled)();
  const char* (*entry_reason)(u32 target, u8 mode);
  u64 (*next_sequence)();
  void (*journal_row)(u32 tuple_index);
  void (*capture_instruction)(u32 pc24, u32 mode, u8 e, u32 cycles);
  void (*flush)();
  void (*write_manifest)();
};
void tier2_set_capture_services(const Tier2CaptureServices* services);
const Tier2CaptureServices* tier2_capture_services();
bool tier2_capture_active();

u32 tier2_discover(u32 site, u32 target, u8 mode, u8 kind, int observe);
void tier2_record(u32 site, u32 target, u8 mode, u8 kind, u32 outcome);
// Frees the table, the lookup index and the snapshots, and zeroes every counter.
void tier2_discovery_reset();
