// Tier dispatch variants, continuation arming and the tier-2 discovery table. Every
// variant runs the interpreter through the bridge's run entry, records the outcome
// for discovery and turns the run result into a TierResult. Main thread only.
#include "engine/tier_dispatch.h"

#include <cstdlib>
#include <cstring>

#include "engine/bridge.h"
#include "engine/hooks.h"
#include "engine/uncovered_points.h"
#include "guest/call_stack.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "guest/dispatch.h"
#include "base/fnv.h"
#include "guest/game_info.h"
#include "guest/write_log.h"
#include "snes/snes.h"

// Runs guest code in the interpreter when dispatch has no compiled body to enter, and keeps a
// table of where that happened. A typical variant samples the CPU mode, announces the site and
// target with tier2_discover, runs through tier_run, settles the same tuple with tier2_record and
// maps the run's result to a TierResult. The variants differ mainly in how they treat the guest
// stack pointer after a bail or an unbalanced return. The bridge state is shared with nested runs,
// so flags such as the WAI yield are saved and merged around each run. Calls may also arm a
// continuation token, which is kept only if the run unwinds.
Tier2Tuple* g_tier2_cov = nullptr;
u32 g_tier2_cov_count = 0;
u32 g_tier2_cov_capacity = 0;
u64 g_tier2_cov_overflow = 0;
RamRoutineSnapshot g_ram_routines[kRamRoutineLimit];
u32 g_ram_routine_count = 0;
u64 g_ram_routine_overflow = 0;

// Open-addressed hash over the tuple table. A slot holds the tuple index plus one, with 0 for
// empty; indices rather than pointers keep it valid when the tuple array moves.
static u32* g_tier2_lookup = nullptr;
static u32 s_tier_hits = 0;
// Serial 0 marks a token as unused, so this counter must never hand it out.
static u64 s_continuation_serial = 0;
static Tier2CaptureServices s_capture;
static int s_lle_bounce_env = -1;

// Dispatch falls back into these when a target has no usable body.
namespace {
TierResult hook_popped_return(CpuState* cpu, u32 target, u32 from_pc, u16 s_after_return) {
  return interp_tier_dispatch_popped_return(cpu, target, from_pc, s_after_return);
}
TierResult hook_run_call(CpuState* cpu, u32 target, u32 return_pc) {
  return interp_tier_run_call(cpu, target, return_pc);
}
TierResult hook_run_call_frame(CpuState* cpu, u32 target, u16 s, u8 kind, u32 frame) {
  (void)s;
  // The callee's frame starts at cpu->S, which the call variant samples itself, so s is not
  // needed. The kind doubles as the number of return bytes to pop.
  return interp_tier_run_call_frame(cpu, target, frame, kind, nullptr);
}
}  // namespace

void tier_dispatch_install() {
  DispatchEngineHooks hooks{hook_popped_return, hook_run_call, hook_run_call_frame};
  cpu_dispatch_set_engine_hooks(&hooks);
}

// --- capture services

void tier2_set_capture_services(const Tier2CaptureServices* services) {
  // Passing null clears every service, which also turns capture off for tier2_capture_active.
  s_capture = services ? *services : Tier2CaptureServices{};
}
const Tier2CaptureServices* tier2_capture_services() { return &s_capture; }
bool tier2_capture_active() { return s_capture.enabled && s_capture.enabled(); }

static u64 next_sequence() { return s_capture.next_sequence ? s_capture.next_sequence() : 0; }
static void journal_row(u32 index) {
  if (s_capture.journal_row) s_capture.journal_row(index);
}

// --- discovery

static u32 lookup_slot(u32 site, u32 target, u8 mode, u8 kind) {
  // The kind is mixed in after the mask, so the slot stays in range only while the slot count is a
  // power of two above the largest kind. For mode 2, site 0x10, target 0 and kind 1, the result is
  // 0x200 ^ 0x10 ^ 1 = 0x211 in a table with more slots than that.
  return ((((u32)mode * 256u) ^ site ^ (u32)(target * 96689u)) & (kTier2LookupSlots - 1)) ^ kind;
}

static bool grow_table() {
  if (g_tier2_cov_capacity >= kTier2TupleLimit) return false;
  u32 capacity = g_tier2_cov_capacity ? g_tier2_cov_capacity * 2 : 256;
  // Capacity goes 256, 512, 1,024 and so on. The result is checked before it replaces the pointer,
  // so a failed growth leaves the old table usable. A successful one may move it, so no Tuple
  // reference may be held across an insertion.
  void* p = std::realloc(g_tier2_cov, (size_t)capacity * sizeof(Tier2Tuple));
  if (!p) return false;
  g_tier2_cov = (Tier2Tuple*)p;
  g_tier2_cov_capacity = capacity;
  return true;
}

static u32 find_or_add(u32 site, u32 target, u8 mode, u8 kind) {
  if (!g_tier2_lookup) {
    g_tier2_lookup = (u32*)std::calloc(kTier2LookupSlots, sizeof(u32));
    if (!g_tier2_lookup) {
      g_tier2_cov_overflow++;
      return kTier2NoTuple;
    }
  }
  u32 slot = lookup_slot(site, target, mode, kind);
  // Linear probing ends only at a match or an empty slot, so kTier2TupleLimit must stay below
  // kTier2LookupSlots.
  for (;;) {
    u32 v = g_tier2_lookup[slot];
    if (v == 0) break;
    const Tier2Tuple& t = g_tier2_cov[v - 1];
    if (t.site == site && t.target == target && t.mode == mode && t.kind == kind) return v - 1;
    slot = (slot + 1) & (kTier2LookupSlots - 1);
  }
  if (g_tier2_cov_count >= kTier2TupleLimit || (g_tier2_cov_count == g_tier2_cov_capacity && !grow_table())) {
    // Counts refused lookups, not distinct tuples: a dispatch that both discovers and records a
    // tuple that does not fit adds two.
    g_tier2_cov_overflow++;
    return kTier2NoTuple;
  }
  u32 index = g_tier2_cov_count++;
  Tier2Tuple& t = g_tier2_cov[index];
  // Growth leaves the new entries uninitialised, so the tuple is cleared before its key is set.
  t = Tier2Tuple{};
  t.site = site;
  t.target = target;
  t.mode = mode;
  t.kind = kind;
  // Asked once, when the tuple is created; later arrivals keep this first answer.
  t.fallback_reason = s_capture.entry_reason ? s_capture.entry_reason(target, mode) : nullptr;
  t.first_frame = t.last_frame = (i32)snes_frame_counter;
  // The slot found above is still right after a growth, because only the tuple array is
  // reallocated.
  g_tier2_lookup[slot] = index + 1;
  return index;
}

u32 tier2_discover(u32 site, u32 target, u8 mode, u8 kind, int observe) {
  if (!tier2_capture_active()) return kTier2NoTuple;
  u32 index = find_or_add(site & 0xFFFFFF, target & 0xFFFFFF, mode, kind);
  if (index == kTier2NoTuple) return index;
  // A negative observe announces a run about to start: it raises pending and writes the first
  // journal row before the interpreter is entered, so a run that never comes back still leaves a
  // trace. tier2_record passes 0 just to find the tuple.
  if (observe < 0) {
    Tier2Tuple& t = g_tier2_cov[index];
    t.pending++;
    t.sequence = next_sequence();
    if (!(t.journal_bits & 1)) {
      t.journal_bits |= 1;
      journal_row(index);
    }
  }
  return index;
}

// Snapshots read work RAM directly: observing must not move the open-bus byte or run
// the WRAM read filter.
static void read_routine(u32 pc24, u8* out) {
  // Bank $7F is the upper 64 KB of work RAM, so 0x7F8000 reads from g_ram[0x18000]. The offset
  // wraps within the bank: 0x7EFFFF is followed by 0x7E0000.
  u32 base = ((pc24 >> 16) & 0xFF) == 0x7F ? 0x10000u : 0u;
  for (u32 i = 0; i < kRamRoutineBytes; i++) out[i] = g_ram[base + ((pc24 + i) & 0xFFFF)];
}

static void update_ram_routine(u32 site, u32 target, u8 mode) {
  RamRoutineSnapshot* snap = nullptr;
  for (u32 i = 0; i < g_ram_routine_count; i++)
    if (g_ram_routines[i].entry_pc == target && g_ram_routines[i].mode == mode) snap = &g_ram_routines[i];
  if (!snap) {
    if (g_ram_routine_count >= kRamRoutineLimit) {
      g_ram_routine_overflow++;
      return;
    }
    snap = &g_ram_routines[g_ram_routine_count++];
    std::memset(snap, 0, sizeof *snap);
    snap->entry_pc = target;
    // The caller is not part of the key, so only the first site to reach this entry in this mode
    // is kept.
    snap->first_caller = site;
    snap->mode = mode;
    snap->first_frame = (i32)snes_frame_counter;
    read_routine(target, snap->bytes);
    snap->hash = fnv1a32(snap->bytes, kRamRoutineBytes);
  } else if (!snap->nondeterministic && (snap->hits < 64 || snap->hits % 256 == 0)) {
    u8 bytes[kRamRoutineBytes];
    // Checked on each arrival while the earlier hits number under 64, then only at multiples of
    // 256, to limit the cost of hashing. The stored bytes remain those of the first sighting, and
    // once the flag is set no more checks are made.
    read_routine(target, bytes);
    if (fnv1a32(bytes, kRamRoutineBytes) != snap->hash || snap->likely_length != 0) snap->nondeterministic = 1;
  }
  snap->hits++;
}

void tier2_record(u32 site, u32 target, u8 mode, u8 kind, u32 outcome) {
  site &= 0xFFFFFF;
  target &= 0xFFFFFF;
  // Looks the tuple up again rather than reusing an earlier index, since nested runs may have
  // grown the table or a reset may have emptied it.
  u32 index = tier2_discover(site, target, mode, kind, 0);
  if (index == kTier2NoTuple) return;
  Tier2Tuple& t = g_tier2_cov[index];
  // A mere observation does not end an announced run. The zero test matters because some runs are
  // recorded without being announced, and pending must not go below zero.
  if (outcome != kTier2OutcomeObserved && t.pending > 0) t.pending--;
  switch (outcome) {
    case kTier2OutcomeCompleted: t.completed++; break;
    case kTier2OutcomeObserved: t.observed++; break;
    case kTier2OutcomeYielded: t.yielded++; break;
    default: t.bails++; break;
  }
  t.sequence = next_sequence();
  t.last_frame = (i32)snes_frame_counter;
  u8 bank = (u8)(target >> 16);
  if (bank == 0x7E || bank == 0x7F) update_ram_routine(site, target, mode);
  // Bit 0 belongs to the announcement, so outcome 2 uses 1 << 3 = 8. Each tuple therefore writes
  // at most five rows, and the counters are updated first so that the row carries them.
  u32 bit = 1u << (1 + (outcome & 3));
  if (!(t.journal_bits & bit)) {
    t.journal_bits |= bit;
    journal_row(index);
  }
}

// Tuple indices obtained earlier are invalid after this. The hit count is cleared too, so the
// totals and the table start again together; the capture services and continuation serials are
// kept.
void tier2_discovery_reset() {
  std::free(g_tier2_cov);
  std::free(g_tier2_lookup);
  g_tier2_cov = nullptr;
  g_tier2_lookup = nullptr;
  g_tier2_cov_count = g_tier2_cov_capacity = 0;
  g_tier2_cov_overflow = 0;
  std::memset(g_ram_routines, 0, sizeof g_ram_routines);
  g_ram_routine_count = 0;
  g_ram_routine_overflow = 0;
  s_tier_hits = 0;
}

u32 interp_tier_hit_count() { return s_tier_hits; }

u32 interp_tier2_stats(u32* count, u64* completed_sum, u64* bail_sum) {
  u64 completed = 0, bails = 0;
  for (u32 i = 0; i < g_tier2_cov_count; i++) {
    completed += g_tier2_cov[i].completed;
    bails += g_tier2_cov[i].bails;
  }
  if (count) *count = g_tier2_cov_count;
  if (completed_sum) *completed_sum = completed;
  if (bail_sum) *bail_sum = bails;
  return g_tier2_cov_count;
}

// --- the run and its outcome

static u8 mode_byte(const CpuState* cpu) { return (u8)((cpu->x & 1) + 2 * (cpu->m & 1) + 4 * (cpu->e & 1)); }

struct TierRun {
  // 0 is a bail and 1 a completed run. From 2 up it carries a TierResult shifted by two, so 5 is
  // returned to the caller as 3.
  u32 result;
  bool yielded;  // unwind flag or WAI yield after the run
  bool unwind;
};

// One interpreted run. The WAI flag is looked at for this run alone; a flag left by an
// earlier run stays set for the frame driver.
static TierRun tier_run(CpuState* cpu, u32 pc, u16 exit_s, u32* out_first_pc, u32* out_return_pc, i32 interrupt) {
  // Clearing the flag first shows whether this run raised it. If it was 1 before and the run
  // leaves it 0, wai is false, yet the field ends as 1 again.
  u32 saved_wai = g_interp_bridge.wai_yield;
  g_interp_bridge.wai_yield = 0;
  u32 r = interp_bridge_run_ex2(cpu, pc & 0xFFFFFF, exit_s, out_first_pc, out_return_pc, 0, 0, 0, 0, nullptr, 0,
                                interrupt);
  bool wai = g_interp_bridge.wai_yield != 0;
  g_interp_bridge.wai_yield = saved_wai | g_interp_bridge.wai_yield;
  bool unwind = g_interp_bridge.unwind_active != 0;
  return TierRun{r, unwind || wai, unwind};
}

static u32 outcome_of(const TierRun& run) {
  // The yield is tested first, so a run that yields with result 0 is not counted as a bail. The
  // variants themselves return early on unwind only; after a WAI yield without unwind they go on
  // to the result.
  if (run.yielded) return kTier2OutcomeYielded;
  return run.result ? kTier2OutcomeCompleted : kTier2OutcomeBail;
}

// A target the bound module has no body for, about to run interpreted: the point list
// gets it as an entry, so the next build's module has one.
static void note_call(const CpuState* cpu, u32 target) {
  // Runs on any other CpuState are left out of the list. The popped-return, rewritten-return and
  // bank-miss variants do not call this.
  if (cpu == &g_cpu) uncovered_points_note_call(snes_program_module_active(), target, cpu->m, cpu->x, cpu->e);
}

void interp_tier_note_computed_target(const CpuState* cpu, u32 target) { note_call(cpu, target); }

static TierResult skip_or(i32 k, TierResult fallback) { return k > 0 ? (TierResult)k : fallback; }

TierResult interp_tier_dispatch(CpuState* cpu, u32 target) {
  target &= 0xFFFFFF;
  s_tier_hits++;
  // Sampled before the run, which can change the flags: discover and record must use the same mode
  // or they would hit two different tuples.
  u8 mode = mode_byte(cpu);
  tier2_discover(target, target, mode, kTier2KindIndirectDispatch, -1);
  note_call(cpu, target);
  TierRun run = tier_run(cpu, target, cpu->S, nullptr, nullptr, 0);
  tier2_record(target, target, mode, kTier2KindIndirectDispatch, outcome_of(run));
  if (run.unwind) return kTierYieldUnwind;
  if (run.result >= 2) return run.result - 2;
  return 0;
}

// OSTRELVANE_WLOG_INTERP_TARGET: the start PC whose balanced run is write-logged.
static i64 s_wlog_target = -1;

static u32 wlog_interp_target() {
  if (s_wlog_target < 0) {
    const char* v = std::getenv("OSTRELVANE_WLOG_INTERP_TARGET");
    // The wider signed type leaves -1 free for "not read yet". The text is parsed as hexadecimal
    // and cut to 24 bits.
    s_wlog_target = v ? (i64)(std::strtoul(v, nullptr, 16) & 0xFFFFFF) : 0xBB8CB5;
  }
  return (u32)s_wlog_target;
}

TierResult interp_tier_dispatch_balanced(CpuState* cpu, u32 start_pc, u32 site, u16 exit_s, u8 return_bytes,
                                         u8 kind) {
  start_pc &= 0xFFFFFF;
  site &= 0xFFFFFF;
  s_tier_hits++;
  u8 mode = mode_byte(cpu);
  // Kind 0 is announced as site to start_pc before the run. Other kinds are recorded only
  // afterwards, as start_pc to the first PC the run reports, because that target is not known yet.
  if (kind == 0) {
    tier2_discover(site, start_pc, mode, 0, -1);
    note_call(cpu, start_pc);
  }
  // Preset so the record still has a usable target if the run reports no first PC.
  u32 first_pc = start_pc;
  // Decided once before the run, so that the scope is left exactly when it was entered.
  bool scoped = start_pc == wlog_interp_target() && wlog_scope_available();
  if (scoped) wlog_scope_enter("interp:scoped_target");
  TierRun run = tier_run(cpu, start_pc, exit_s, kind ? &first_pc : nullptr, nullptr, 0);
  if (scoped) wlog_scope_exit();
  if (kind == 0) tier2_record(site, start_pc, mode, 0, outcome_of(run));
  else tier2_record(start_pc, first_pc, mode, kind, outcome_of(run));
  if (run.unwind) return kTierYieldUnwind;
  if (run.result >= 2) return run.result - 2;
  if (run.result == 0) {
    i32 k = cpu_unresolved_abandon_balanced(cpu, kind == 0 ? site : start_pc, exit_s, return_bytes);
    return k > 0 ? (TierResult)k : 0;
  }
  // A balanced return has popped just its own frame: exit_s 0x1FF0 with 3 return bytes gives
  // 0x1FF3. The cast keeps the comparison right when the sum passes 0xFFFF. Any other S goes to
  // the skip resolver, and no positive answer from it means 0.
  if (cpu->S == (u16)(exit_s + return_bytes)) return 0;
  return skip_or(cpu_resolve_post_return_skip(cpu->S), 0);
}

TierResult interp_tier_dispatch_interrupt(CpuState* cpu, u32 target) {
  target &= 0xFFFFFF;
  s_tier_hits++;
  u8 mode = mode_byte(cpu);
  // The context has to cover the whole run, because interp_tier_dispatch_tail_ex consults it to
  // route nested tails here. All returns come after the matching leave.
  cpu_interrupt_context_enter();
  tier2_discover(target, target, mode, 0, -1);
  note_call(cpu, target);
  TierRun run = tier_run(cpu, target, cpu->S, nullptr, nullptr, 1);
  tier2_record(target, target, mode, 0, outcome_of(run));
  cpu_interrupt_context_leave();
  // Here a result of 2 or more wins over an unwind, the reverse of the order in the other
  // variants.
  if (run.result >= 2) return run.result - 2;
  return run.unwind ? kTierYieldUnwind : 0;
}

TierResult interp_tier_dispatch_tail_ex(CpuState* cpu, u32 target, u32 site, u16 exit_s, u8 return_bytes, u8 kind) {
  target &= 0xFFFFFF;
  // The order matters. Inside a bounce the owner gets the target back before anything is run or
  // counted; next, a tail with no return bytes in interrupt context takes the interrupt variant,
  // which uses the current S and ignores exit_s and kind. The rest runs balanced.
  if (g_interp_bridge.bounce_owner_depth > 0) return interp_bridge_lle_yield_unwind(cpu, target);
  if (return_bytes == 0 && cpu_interrupt_context_active()) return interp_tier_dispatch_interrupt(cpu, target);
  return interp_tier_dispatch_balanced(cpu, target, site, exit_s, return_bytes, kind);
}

TierResult interp_tier_dispatch_tail(CpuState* cpu, u32 target, u32 site, u16 exit_s, u8 return_bytes) {
  return interp_tier_dispatch_tail_ex(cpu, target, site, exit_s, return_bytes, 0);
}

TierResult interp_tier_dispatch_popped_return(CpuState* cpu, u32 target, u32 site, u16 s_restore) {
  target &= 0xFFFFFF;
  site &= 0xFFFFFF;
  s_tier_hits++;
  u8 mode = mode_byte(cpu);
  tier2_discover(site, target, mode, 0, -1);
  TierRun run = tier_run(cpu, target, cpu->S, nullptr, nullptr, 0);
  tier2_record(site, target, mode, 0, outcome_of(run));
  if (run.unwind) return kTierYieldUnwind;
  if (run.result >= 2) return run.result - 2;
  // Only a bail puts S back to the caller's value; after a completed run S stays where the guest
  // left it.
  if (run.result == 0) cpu->S = s_restore;
  return 0;
}

// Inside a bounce a rewritten return may only be served here when it stays inside the
// owning run's frame; otherwise the owner resumes the guest at the target.
static bool rewritten_return_must_yield(const CpuState* cpu) {
  const InterpBridgeState& b = g_interp_bridge;
  i32 base = b.bounce_recomp_base;
  // Without a valid base there is no owner frame to compare with, so the owner has to take over.
  if (base < 0 || base >= kRecompStackCapacity) return true;
  // The stack top may count past the array, so it is clamped before the entries are read.
  i32 top = g_recomp_stack_top < kRecompStackCapacity ? g_recomp_stack_top : kRecompStackCapacity;
  // An entry above the base with a different entry S shows a further frame nested in the owner's
  // run, so the return can be served here.
  for (i32 k = base + 1; k < top; k++)
    if (g_cpu_entry_s[k] != g_cpu_entry_s[base]) return false;
  // The signed 16-bit difference survives a wrap: S 0x0005 against an owner exit of 0xFFF0 gives
  // +21, still above it. An equal S does not count as inside.
  bool inside = base != 0 && b.owner_exit_valid && !b.owner_is_scheduler && (i16)(u16)(cpu->S - b.owner_exit_s) > 0;
  return !inside;
}

TierResult interp_tier_dispatch_rewritten_return(CpuState* cpu, u32 target, u32 site) {
  target &= 0xFFFFFF;
  site &= 0xFFFFFF;
  // Comes before the hit counter and the discovery, so a target handed back to the owner leaves no
  // trace in the statistics.
  if (g_interp_bridge.bounce_owner_depth > 0 && rewritten_return_must_yield(cpu))
    return interp_bridge_lle_yield_unwind(cpu, target);
  s_tier_hits++;
  u8 mode = mode_byte(cpu);
  u16 s0 = cpu->S;
  tier2_discover(site, target, mode, 0, -1);
  TierRun run = tier_run(cpu, target, cpu->S, nullptr, nullptr, 0);
  tier2_record(site, target, mode, 0, outcome_of(run));
  if (run.unwind) return kTierYieldUnwind;
  if (run.result >= 2) return run.result - 2;
  if (run.result == 0) {
    cpu->S = s0;
    return 0;
  }
  // There is no expected S to compare with, so the resolver is always asked; without a positive
  // answer the result is 1, not 0 as in the balanced variant.
  return skip_or(cpu_resolve_post_return_skip(cpu->S), 1);
}

bool interp_lle_bounce_policy_on() {
  // A policy of 0 or more from the bridge decides alone and is asked for on each call. Only a
  // negative one defers to the environment, whose cached answer is on unless the value starts with
  // '0'.
  i32 policy = interp_bridge_scheduler_aot_policy();
  if (policy >= 0) return policy == 1;
  if (s_lle_bounce_env < 0) {
    const char* v = std::getenv("OSTRELVANE_LLE_BOUNCE");
    s_lle_bounce_env = (v && v[0] == '0') ? 0 : 1;
  }
  return s_lle_bounce_env == 1;
}

TierResult interp_tier_run_call_frame(CpuState* cpu, u32 callee, u32 site, u8 return_bytes, u32* out_return_pc) {
  callee &= 0xFFFFFF;
  site &= 0xFFFFFF;
  s_tier_hits++;
  u8 mode = mode_byte(cpu);
  u16 s0 = cpu->S;
  tier2_discover(site, callee, mode, 0, -1);
  note_call(cpu, callee);
  // Arming copies guest stack bytes, so it has to happen before the callee runs and changes them.
  // The token starts with its armed flag at 0.
  u64 serial = interp_lle_bounce_policy_on() ? continuation_arm(cpu, callee, site, return_bytes, 0) : 0;
  TierRun run = tier_run(cpu, callee, s0, nullptr, out_return_pc, 0);
  tier2_record(site, callee, mode, 0, outcome_of(run));
  if (serial) {
    for (u32 i = 0; i < interp_bridge_continuation_count(); i++) {
      ContinuationToken* t = interp_bridge_continuation_token(i);
      // Matched by serial, since a nested call may have reused the same token with a newer one. An
      // unwind keeps the token and marks it armed; any other ending discards it.
      if (!t || t->serial != serial) continue;
      if (run.unwind) t->armed = 1;
      else t->serial = 0;
    }
  }
  if (run.unwind) return kTierYieldUnwind;
  if (run.result >= 2) return run.result - 2;
  // Where S lands after a normal return: 0x1FF0 with 2 return bytes gives 0x1FF2. A bail is made
  // to look like that return, so the caller continues with a balanced stack.
  u16 popped = (u16)(s0 + return_bytes);
  if (run.result == 0) {
    cpu->S = popped;
    return 0;
  }
  if (cpu->S == popped) return 0;
  return skip_or(cpu_resolve_post_return_skip(cpu->S), 1);
}

TierResult interp_tier_run_call(CpuState* cpu, u32 callee, u32 site) {
  // Two bytes are what a JSR pushes; a long call pushes three and has to go through the frame
  // variant.
  return interp_tier_run_call_frame(cpu, callee, site, 2, nullptr);
}

TierResult interp_tier_dispatch_bank_miss(CpuState* cpu, u32 site, u16 exit_s, u8 return_bytes) {
  site &= 0xFFFFFF;
  s_tier_hits++;
  u8 mode = mode_byte(cpu);
  // The missed address is at once site, target and start PC, so both halves of the key are the
  // same.
  tier2_discover(site, site, mode, kTier2KindBankMiss, -1);
  TierRun run = tier_run(cpu, site, exit_s, nullptr, nullptr, 0);
  tier2_record(site, site, mode, kTier2KindBankMiss, outcome_of(run));
  if (run.unwind) return kTierYieldUnwind;
  if (run.result >= 2) return run.result - 2;
  if (run.result == 0) {
    i32 k = cpu_unresolved_abandon_balanced(cpu, site, exit_s, return_bytes);
    return k > 0 ? (TierResult)k : 0;
  }
  return 0;
}

// --- continuation arming

static u8 stack_byte(const CpuState* cpu, u32 address) { return cpu->wram[address & 0x1FFF]; }

static bool descriptor_arms(const CpuState* cpu, const AotContinuation& d, u32 callee) {
  if (cpu->m != d.m || cpu->x != d.x || cpu->e != d.e || cpu->DB != d.db || cpu->D != d.d) return false;
  // Checks the packed P against the separate flags: m = 1 and x = 0 require 0x20 under the mask.
  // Bit 0x08 is in the mask but not in the sum, so decimal mode always refuses.
  if (cpu->d != 0 || (cpu->P & 0x38) != 32 * d.m + 16 * d.x) return false;
  if (cpu->PB != (u8)(callee >> 16)) return false;
  u32 frame = (u32)d.call_frame_size + d.extra_stack_bytes;
  // Keeps the bytes read below from wrapping at the 0x1FFF mask. With a 3-byte frame and a 3-byte
  // owner return, S 0x1FF9 just passes, while 0x1FFA reaches 0x2000 and is refused.
  if ((u32)cpu->S + frame + d.owner_return_kind > 0x1FFF) return false;
  AotContinuationGuardFn guard = interp_bridge_continuation_guard();
  if (guard && !guard(&d)) return false;
  u32 s = cpu->S;
  // The 65816 pushes the return address minus one, low byte at the lowest address: for 0x008123
  // the stack holds 0x22 and then 0x81.
  u32 ret = (d.return_pc - 1) & 0xFFFFFF;
  if (stack_byte(cpu, s + 1) != (u8)ret || stack_byte(cpu, s + 2) != (u8)(ret >> 8) ||
      stack_byte(cpu, s + 3) != (u8)(d.return_pc >> 16))
    return false;
  // The owner's return address lies above the callee's frame and any extra bytes. With a 3-byte
  // frame and 2 extra bytes it starts at s + 6; its bank is compared only for a 3-byte owner
  // return.
  u32 owner = (d.owner_return_pc - 1) & 0xFFFFFF;
  if (stack_byte(cpu, s + frame + 1) != (u8)owner || stack_byte(cpu, s + frame + 2) != (u8)(owner >> 8))
    return false;
  if (d.owner_return_kind == 3 && stack_byte(cpu, s + frame + 3) != (u8)(d.owner_return_pc >> 16)) return false;
  return true;
}

u64 continuation_arm(CpuState* cpu, u32 callee, u32 site, u8 return_bytes, u8 armed_flag) {
  callee &= 0xFFFFFF;
  site &= 0xFFFFFF;
  // The hook runs before the null check on cpu and even when no descriptors exist, hence the
  // guarded read of S.
  if (AotContinuationHookFn hook = interp_bridge_continuation_hook())
    hook(kContinuationEventArmed, cpu, site, callee, nullptr, cpu ? cpu->S : 0, nullptr);
  u32 count = interp_bridge_continuation_count();
  if (!cpu || count == 0) return 0;
  for (u32 i = 0; i < count; i++) {
    const AotContinuation* d = interp_bridge_continuation_at(i);
    ContinuationToken* t = interp_bridge_continuation_token(i);
    // Tokens from an earlier pass through this call pair are dropped first, whatever their frame
    // size, so they are gone even if nothing arms below.
    if (d && t && d->call_site == site && d->callee == callee) t->serial = 0;
  }
  for (u32 i = 0; i < count; i++) {
    const AotContinuation* d = interp_bridge_continuation_at(i);
    ContinuationToken* t = interp_bridge_continuation_token(i);
    if (!d || !t || d->call_site != site || d->callee != callee || d->call_frame_size != return_bytes) continue;
    if (!descriptor_arms(cpu, *d, callee)) continue;
    // The snapshot covers the callee frame, the extra bytes and the owner's return address, for
    // example 3 + 0 + 2 = 5 bytes from S + 1 up, clipped to the token's buffer. Unused bytes stay
    // zero.
    u32 n = (u32)d->call_frame_size + d->extra_stack_bytes + d->owner_return_kind;
    if (n > sizeof t->stack) n = sizeof t->stack;
    t->generation = RtlStateGeneration();
    t->s = cpu->S;
    t->armed = armed_flag;
    std::memset(t->stack, 0, sizeof t->stack);
    for (u32 k = 0; k < n; k++) t->stack[k] = stack_byte(cpu, (u32)cpu->S + 1 + k);
    if (++s_continuation_serial == 0) s_continuation_serial = 1;
    t->serial = s_continuation_serial;
    // The first descriptor that passes wins, so their order decides between several for the same
    // call.
    return t->serial;
  }
  return 0;
}
