// The compiled call stack. Every translated body pushes a frame on entry and pops it
// on every exit; the engine pushes interpreter frames around its runs. Pushes past the
// capacity are counted instead of recorded, and their pops remove nothing, so the
// frames below keep their skip counts. Emulation thread only.
#include "guest/call_stack.h"

#include <cstdlib>
#include <cstring>

#include "guest/cpu_state.h"
#include "guest/write_log.h"
#include "snes/snes.h"

// Parallel arrays hold one recorded frame per index, and g_recomp_stack_top bounds the live part.
// A push fills each array from the global CPU state, and the tail-call functions can later amend
// the innermost entry. When the guest stack pointer shows a return past its direct caller, the
// resolvers search these entries from the inside out and turn the match into a number of host
// frames to abandon. The rest is bookkeeping: interrupt depth, a table of abandoned dispatch
// sites, and text and JSON reports.
const char* g_recomp_stack[kRecompStackCapacity];
u16 g_cpu_entry_s[kRecompStackCapacity];
// A zero takes the frame out of the search in resolve(), but skip_from() still counts it as a
// frame to abandon.
u8 g_cpu_entry_s_valid[kRecompStackCapacity];
u8 g_cpu_entry_tailcall[kRecompStackCapacity];
u8 g_cpu_entry_return_frame[kRecompStackCapacity];
i32 g_recomp_stack_top = 0;
const char* g_last_recomp_func = "(none)";
u32 g_interrupt_context_depth = 0;

// While this is nonzero, pops reduce it before they touch the arrays, and resolve() refuses to
// answer.
static u32 s_overflow_depth;  // unrecorded pushes still waiting for their pop
static u64 s_overflow_total;
// One slot, not a stack: a second inherit overwrites a context that has not been taken yet.
static TailcallContext s_tailcall;

constexpr int kAbandonSiteCapacity = 256;
struct AbandonSite {
  u32 site;
  u64 hits;
  u32 first_frame;
  u32 last_frame;
  u8 last_return_frame;
};
static AbandonSite s_abandon_sites[kAbandonSiteCapacity];
static u32 s_abandon_site_count;
static u64 s_abandon_total;
// Hits from sites that found the table full; they are also part of s_abandon_total, but belong to
// no site record.
static u64 s_abandon_overflowed;
static bool s_abandon_legacy_reported;

// -1 means the environment has not been read yet; after that it holds 0 or 1.
static int s_stack_cap_abort = -1;

static bool stack_cap_abort_enabled() {
  // The variable's presence alone turns this on, so setting it to "0" still enables the abort.
  if (s_stack_cap_abort < 0) s_stack_cap_abort = std::getenv("OSTRELVANE_STACK_CAP_ABORT") ? 1 : 0;
  return s_stack_cap_abort != 0;
}

static const char* innermost_name() {
  // Both sides read first (a select, not a branch: pops alternate between the two).
  const i32 top = g_recomp_stack_top;
  const char* inner = g_recomp_stack[top > 0 ? top - 1 : 0];
  return top > 0 ? inner : "(none)";
}

// A push past the capacity (or above unrecorded ones) only counts.
[[gnu::cold, gnu::noinline]] static void push_unrecorded(const char* name) {
  if (stack_cap_abort_enabled()) {
    std::fprintf(stderr, "\n[recomp-stack-cap] next=%s depth=%d\n", name ? name : "(null)",
                 g_recomp_stack_top + (int)s_overflow_depth);
    RecompStackDump();
    std::fflush(stderr);
    std::fflush(stdout);
    std::abort();
  }
  s_overflow_depth++;
  s_overflow_total++;
  // The name is kept here although the arrays lack it, so the last-function report stays right
  // until the matching pop.
  g_last_recomp_func = name;
}

// `entry_s_valid` is 0 for an interpreter frame (its S is no translated entry's).
[[gnu::always_inline]] static inline void push_frame(const char* name, u8 entry_s_valid) {
  // Testing the overflow count as well keeps pops in last-in, first-out order: nothing may be
  // recorded above a push that was only counted.
  if (g_recomp_stack_top >= kRecompStackCapacity || s_overflow_depth > 0) [[unlikely]] {
    push_unrecorded(name);
    return;
  }
  int k = g_recomp_stack_top++;
  g_recomp_stack[k] = name;
  u8 kind = g_cpu.entry_kind;
  // The value doubles as the number of return-address bytes on the guest stack; other entry kinds
  // have no known size and store 0.
  g_cpu_entry_return_frame[k] = (kind == 2 || kind == 3) ? kind : 0;
  g_cpu_entry_s[k] = g_cpu.S;
  g_cpu_entry_s_valid[k] = entry_s_valid;
  g_cpu_entry_tailcall[k] = 0;
  g_last_recomp_func = name;
  if (!g_wlog_frames_quiet) wlog_frame_pushed(name, k);  // the scoped write logger may open a scope for this frame
}

[[gnu::hot]] void RecompStackPush(const char* name) { push_frame(name, 1); }

[[gnu::hot]] void RecompStackPushInterpreter(const char* label) { push_frame(label, 0); }

[[gnu::always_inline]] static inline void pop_frame() {
  if (s_overflow_depth > 0) [[unlikely]] {
    // The matching push was never recorded: the innermost recorded frame stays.
    s_overflow_depth--;
    g_last_recomp_func = innermost_name();
    return;
  }
  if (g_recomp_stack_top > 0) {
    // The logger is told before the top moves, so the index it receives is still that of a live
    // frame.
    if (!g_wlog_frames_quiet) wlog_frame_popped(g_recomp_stack_top - 1);
    g_recomp_stack_top--;
  }
  g_last_recomp_func = innermost_name();
}

[[gnu::hot]] void RecompStackPop() { pop_frame(); }

// Same effect as RecompStackPop; both names share pop_frame().
[[gnu::hot]] void RecompStackPopYield() { pop_frame(); }

u32 recomp_stack_overflow_depth() { return s_overflow_depth; }
u64 recomp_stack_overflow_total() { return s_overflow_total; }

void RecompStackReset() {
  g_recomp_stack_top = 0;
  s_overflow_depth = 0;
  s_tailcall = TailcallContext{};
  g_interrupt_context_depth = 0;
  g_last_recomp_func = "(none)";
}

void RecompStackInheritEntry(u16 entry_s, u8 kind) {
  // Set even when the frame itself is unrecorded, because later pushes read the kind from the CPU
  // state.
  g_cpu.entry_kind = kind;
  if (s_overflow_depth > 0 || g_recomp_stack_top <= 0) return;
  int k = g_recomp_stack_top - 1;
  // Replaces the S stored at push time with the inherited one, so that resolve() matches this
  // frame by the S its tail-caller was entered with.
  g_cpu_entry_s[k] = entry_s;
  g_cpu_entry_s_valid[k] = 1;
  g_cpu_entry_return_frame[k] = (kind == 2 || kind == 3) ? kind : 0;
}

// --- tail calls

void cpu_tailcall_inherit_return_context(u16 entry_s, u8 kind) {
  s_tailcall.valid = 1;
  s_tailcall.entry_s = entry_s;
  s_tailcall.kind = kind;
}

[[gnu::hot]] bool cpu_take_tailcall_return_context(u16* entry_s, u8* kind) {
  bool innermost_recorded = g_recomp_stack_top > 0 && s_overflow_depth == 0;
  // A null entry_s marks the innermost frame's S as unusable for matching, and this happens even
  // when no context is pending.
  if (!entry_s && innermost_recorded) g_cpu_entry_s_valid[g_recomp_stack_top - 1] = 0;
  if (!s_tailcall.valid) return false;
  if (entry_s) *entry_s = s_tailcall.entry_s;
  if (kind) *kind = s_tailcall.kind;
  // A context can be taken once; the next call returns false unless another is set or restored.
  s_tailcall.valid = 0;
  // Marks the frame as a continuation of its caller, which skip_from() then leaves out of its
  // count.
  if (entry_s && innermost_recorded) g_cpu_entry_tailcall[g_recomp_stack_top - 1] = 1;
  return true;
}

void cpu_tailcall_context_save(TailcallContext* out) {
  if (out) *out = s_tailcall;
}

// Copies the valid flag too, so a context saved while pending becomes pending again, and an empty
// one clears whatever is there now.
void cpu_tailcall_context_restore(const TailcallContext* saved) {
  if (saved) s_tailcall = *saved;
}

// --- interrupt contexts and guest scopes

void cpu_interrupt_context_enter() { g_interrupt_context_depth++; }

u32 cpu_interrupt_context_leave() {
  // An unmatched leave stops at zero instead of wrapping to a huge depth that would read as
  // active.
  if (g_interrupt_context_depth > 0) g_interrupt_context_depth--;
  return g_interrupt_context_depth;
}

bool cpu_interrupt_context_active() { return g_interrupt_context_depth > 0; }

// Unlike RecompStackReset, this leaves g_last_recomp_func as it was.
void cpu_guest_scope_unwind() {
  g_recomp_stack_top = 0;
  s_overflow_depth = 0;
  g_interrupt_context_depth = 0;
  s_tailcall.valid = 0;
}

// --- non-local returns

// OSTRELVANE_TRAP_ANCESTOR: comma-separated name fragments; OSTRELVANE_TRAP_ANCESTOR_FRAMES:
// an optional "lo-hi" frame range. Read once.
static char s_trap_fragments[16][64];
// -1 makes the first trap_check() call load the settings; 0 afterwards means tracing is off.
static int s_trap_fragment_count = -1;
static int s_trap_lo, s_trap_hi;
static bool s_trap_has_range;

static void trap_load() {
  s_trap_fragment_count = 0;
  const char* list = std::getenv("OSTRELVANE_TRAP_ANCESTOR");
  if (list) {
    const char* p = list;
    while (*p && s_trap_fragment_count < 16) {
      const char* end = std::strchr(p, ',');
      size_t n = end ? (size_t)(end - p) : std::strlen(p);
      if (n > 0) {
        // Longer fragments are cut to 63 characters to leave room for the terminator, and so match
        // on that prefix.
        if (n > 63) n = 63;
        std::memcpy(s_trap_fragments[s_trap_fragment_count], p, n);
        s_trap_fragments[s_trap_fragment_count][n] = 0;
        s_trap_fragment_count++;
      }
      if (!end) break;
      p = end + 1;
    }
  }
  const char* frames = std::getenv("OSTRELVANE_TRAP_ANCESTOR_FRAMES");
  // Both numbers must parse, as in "100-200"; otherwise the range is ignored and every frame
  // qualifies. The bounds are inclusive.
  s_trap_has_range = frames && std::sscanf(frames, "%d-%d", &s_trap_lo, &s_trap_hi) == 2;
}

static void trap_check(u16 s, i32 result) {
  if (s_trap_fragment_count < 0) trap_load();
  if (s_trap_fragment_count == 0 || g_recomp_stack_top == 0) return;
  int frame = (int)snes_frame_counter;
  if (s_trap_has_range && (frame < s_trap_lo || frame > s_trap_hi)) return;
  bool hit = false;
  for (int k = 0; k < g_recomp_stack_top && !hit; k++) {
    const char* name = g_recomp_stack[k];
    if (!name) continue;
    for (int f = 0; f < s_trap_fragment_count && !hit; f++)
      hit = std::strstr(name, s_trap_fragments[f]) != nullptr;
  }
  if (!hit) return;
  std::fprintf(stderr, "[trap-anc] f%d ret_s=$%04X top=%d -> skip=%d\n", frame, s, g_recomp_stack_top,
               result);
  recomp_dump_frame_array(stderr, s);
}

// Frames k+2 .. top-1 that are not tail-call frames, plus the frame that returned.
static i32 skip_from(int k) {
  i32 result = 1;
  for (int j = k + 2; j < g_recomp_stack_top; j++)
    if (!g_cpu_entry_tailcall[j]) result++;
  return result;
}

static i32 resolve(u16 s, bool post_return) {
  // With unrecorded frames above the record the innermost frames are unknown.
  if (s_overflow_depth > 0) return -1;
  int depth = g_recomp_stack_top;
  if (depth < 2 || depth > kRecompStackCapacity) return -1;
  // The search starts below the innermost frame, which is the one returning, and the nearest match
  // wins when several frames share an S.
  for (int k = depth - 2; k >= 0; k--) {
    if (!g_cpu_entry_s_valid[k]) continue;
    // After its return a frame's S has also dropped the return address: entry S $1FF0 with a
    // 2-byte frame matches $1FF2. The cast wraps the sum at 16 bits, as the guest register does.
    u16 want = post_return ? (u16)(g_cpu_entry_s[k] + g_cpu_entry_return_frame[k]) : g_cpu_entry_s[k];
    if (want == s) return skip_from(k);
  }
  return -1;
}

i32 cpu_resolve_ancestor_skip(u16 s) {
  i32 result = resolve(s, false);
  trap_check(s, result);
  return result;
}

i32 cpu_resolve_post_return_skip(u16 s) { return resolve(s, true); }

i32 cpu_unresolved_abandon_balanced(CpuState* cpu, u32 site, u16 entry_s, u8 return_frame) {
  if (return_frame == 1) {
    if (!s_abandon_legacy_reported) {
      s_abandon_legacy_reported = true;
      std::fprintf(stderr,
                   "[abandon_balanced] LEGACY hrv==1 seen at $%06X (S=$%04X entry_s=$%04X) — a "
                   "host_return_valid setter still writes boolean 1; frame size unknown, restoring "
                   "entry baseline only\n",
                   site, cpu ? cpu->S : 0, entry_s);
    }
    // A plain 1 gives no byte count, so it is treated as 0 and S goes back to entry_s alone.
    return_frame = 0;
  }
  s_abandon_total++;
  u32 frame = snes_frame_counter;
  AbandonSite* rec = nullptr;
  for (u32 i = 0; i < s_abandon_site_count; i++)
    if (s_abandon_sites[i].site == site) rec = &s_abandon_sites[i];
  if (!rec) {
    if (s_abandon_site_count < kAbandonSiteCapacity) {
      rec = &s_abandon_sites[s_abandon_site_count++];
      *rec = AbandonSite{site, 0, frame, frame, 0};
      std::fprintf(stderr,
                   "[unresolved-abandon] first hit site=$%06X frame=%d entry_s=$%04X hrv=%u "
                   "(handler side effects SKIPPED — authorize this dispatch)\n",
                   site, (int)frame, entry_s, return_frame);
    } else {
      s_abandon_overflowed++;
    }
  }
  if (rec) {
    rec->hits++;
    rec->last_frame = frame;
    rec->last_return_frame = return_frame;
  }
  // Leaves S as if the routine had returned: entry_s $1FF0 with a 3-byte frame gives $1FF3. This
  // runs even when the site table is full.
  if (cpu) cpu->S = (u16)(entry_s + return_frame);
  return 0;
}

u64 cpu_unresolved_abandon_total() { return s_abandon_total; }
u32 cpu_unresolved_abandon_sites() { return s_abandon_site_count; }
u64 cpu_unresolved_abandon_overflowed() { return s_abandon_overflowed; }

// --- reports

void RecompStackDump() {
  std::fprintf(stderr, "Recomp call stack (%d deep):\n", g_recomp_stack_top);
  for (int i = 0; i < g_recomp_stack_top; i++) {
    // Listed from the innermost outwards, so [0] here is the highest array index, unlike the
    // numbering in recomp_dump_frame_array().
    const char* name = g_recomp_stack[g_recomp_stack_top - 1 - i];
    std::fprintf(stderr, "  [%d] %s\n", i, name ? name : "?");
  }
}

// Passing 0 as match_s turns marking off. The comparison uses the raw entry S, without the valid
// flag or return-frame size, so several frames may be marked.
void recomp_dump_frame_array(FILE* file, u16 match_s) {
  if (!file || g_recomp_stack_top <= 0) return;
  for (int k = g_recomp_stack_top - 1; k >= 0; k--) {
    const char* name = g_recomp_stack[k];
    std::fprintf(file, "    [%2d] entry_s=$%04X hrv=%u %s%s%s%s\n", k, g_cpu_entry_s[k],
                 g_cpu_entry_return_frame[k], name ? name : "?", g_cpu_entry_tailcall[k] ? " (tail)" : "",
                 k == g_recomp_stack_top - 1 ? "   <- innermost" : "",
                 (match_s != 0 && match_s == g_cpu_entry_s[k]) ? "   <== MATCH" : "");
  }
  std::fflush(file);
}

void RecompStackBalDumpStderr() {
  std::fprintf(stderr, "=== stack-balance auditor: disabled ===\n");
  std::fflush(stderr);
}

void RecompStackBalDumpJson(FILE* file) {
  if (!file) return;
  // The trailing commas, here and in the abandon dump, mean the caller must be inside an open JSON
  // object and write another member afterwards.
  std::fprintf(file, "  \"stack_balance\": [],\n");
  std::fprintf(file, "  \"stack_balance_disabled\": true,\n");
}

void CpuUnresolvedAbandonDumpJson(FILE* file) {
  if (!file) return;
  std::fprintf(file,
               "  \"unresolved_abandons\": {\n    \"total_hits\": %llu,\n    \"distinct_sites\": %d,\n"
               "    \"overflowed_hits\": %llu,\n    \"sites\": [",
               (unsigned long long)s_abandon_total, (int)s_abandon_site_count,
               (unsigned long long)s_abandon_overflowed);
  for (u32 i = 0; i < s_abandon_site_count; i++) {
    const AbandonSite& r = s_abandon_sites[i];
    std::fprintf(file,
                 "%s\n      {\"site\": \"0x%06X\", \"hits\": %llu, \"first_frame\": %d, \"last_frame\": "
                 "%d, \"last_hrv\": %u}",
                 i ? "," : "", r.site, (unsigned long long)r.hits, (int)r.first_frame, (int)r.last_frame,
                 r.last_return_frame);
  }
  std::fprintf(file, "\n    ]\n  },\n");
}

int recomp_snap_lookup() { return 0; }
