// Pre-opcode hooks, idle polls, AOT tail hooks, continuation descriptors and the
// interpreter target list. All registries start empty, are filled by game code before
// frames run, and are read by the run loop on the main thread.
#include "engine/hooks.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/cpu_state.h"
#include "guest/dispatch.h"
#include "base/fatal_exit.h"

// Keeps the fixed-size tables that tell the run loop where guest execution needs special
// treatment. Hooks live in one array threaded into hash chains by 1-based indexes, with a bitmap
// of low PC bits in front and version counters that invalidate lookups cached in the header.
// Continuations are replaced as a whole set after every descriptor has passed, which also disarms
// their tokens. The target list is a sorted array of plain and mode-specific keys, loaded from a
// file on first query and searched by bisection. Nothing here takes a lock.
static PreOpcodeHook s_pre_opcode_hooks[kPreOpcodeHookCapacity];
// Heads and tails hold index + 1, so zeroed memory means empty buckets. The tail lets a new hook
// be appended without walking the chain.
static u16 s_pre_opcode_hook_head[kPreOpcodeHookBuckets];
static u16 s_pre_opcode_hook_tail[kPreOpcodeHookBuckets];
// One bit for each low 16-bit PC. Bits are set by additions and cleared only together with the
// whole registry.
u8 g_pre_opcode_hook_low[65536 / 8];
static u32 s_pre_opcode_hook_count;
static bool s_pre_opcode_full_reported;


static u32 s_idle_poll_pcs[kIdlePollCapacity];
u32 g_interp_idle_poll_count;
u32 g_interp_idle_poll_now;

// Each tail hook has a single slot, a site and its function, so setting it again replaces the
// earlier pair.
static u32 s_aot_tail_source;
static AotTailHookFn s_aot_tail_hook;
static u32 s_aot_indirect_long_tail_source;
static AotTailHookFn s_aot_indirect_long_tail_hook;
static u32 s_aot_indirect_long_call_tail_source;
static AotTailHookFn s_aot_indirect_long_call_tail_hook;

static AotContinuation s_continuations[kAotContinuationCapacity];
static u32 s_continuation_count;
static AotContinuationGuardFn s_continuation_guard;
static AotContinuationHookFn s_continuation_hook;
// Tokens are matched to descriptors by index, so they have to be cleared whenever the descriptor
// table changes.
static ContinuationToken s_continuation_tokens[kAotContinuationCapacity];

// Owned heap array in ascending order, or null while the list is empty.
static u32* s_interp_file_targets;
static u32 s_interp_file_count;
static bool s_interp_file_loaded;

// --- pre-opcode hooks

static u32 fold_pc(u32 pc) { return pc & 0x7FFFFF; }

// Folding comes first so that both bank mirrors land in the same bucket. The final mask works as a
// modulo only while the bucket count is a power of two.
u32 interp_bridge_pre_opcode_bucket(u32 pc) {
  u32 p = fold_pc(pc);
  u32 h = ((p >> 16) ^ p) * 0x9E3779B1u;
  return (h ^ (h >> 16)) & (kPreOpcodeHookBuckets - 1);
}

// The caller must have checked the capacity and passed a folded PC with its own bucket. Appending
// at the tail makes hooks of one PC run in the order they were registered.
static void append_hook(u32 bucket, u32 folded, PreOpcodeHookFn callback) {
  u16 index = (u16)(s_pre_opcode_hook_count + 1);
  s_pre_opcode_hooks[s_pre_opcode_hook_count] = PreOpcodeHook{folded, callback, 0};
  if (s_pre_opcode_hook_tail[bucket]) s_pre_opcode_hooks[s_pre_opcode_hook_tail[bucket] - 1].next = index;
  else s_pre_opcode_hook_head[bucket] = index;
  s_pre_opcode_hook_tail[bucket] = index;
  u16 low = (u16)folded;
  // For a low PC of $8003 this sets bit 3 of byte $1000.
  g_pre_opcode_hook_low[low >> 3] |= (u8)(1u << (low & 7));
  s_pre_opcode_hook_count++;
  // A cached first hook, or a cached absence of one, may no longer hold after an addition.
  g_pre_opcode_hook_version++;
}

// Several different callbacks may share a PC. Registering the same pair again succeeds without a
// second entry, so it would still run once; false means a null callback or a full table.
bool interp_bridge_add_pre_opcode_hook(u32 pc, PreOpcodeHookFn callback) {
  if (!callback) return false;
  u32 folded = fold_pc(pc);
  u32 bucket = interp_bridge_pre_opcode_bucket(folded);
  for (u16 i = s_pre_opcode_hook_head[bucket]; i; i = s_pre_opcode_hooks[i - 1].next) {
    const PreOpcodeHook& h = s_pre_opcode_hooks[i - 1];
    if (h.pc == folded && h.callback == callback) return true;
  }
  if (s_pre_opcode_hook_count >= kPreOpcodeHookCapacity) return false;
  append_hook(bucket, folded, callback);
  return true;
}

// Sets the callback of a PC by replacing the first one found there, or appends it if there is
// none. A null callback clears every hook in the registry, whatever PC is given.
int interp_bridge_set_pre_opcode_hook(u32 pc, PreOpcodeHookFn callback) {
  u32 folded = fold_pc(pc);
  u32 bucket = interp_bridge_pre_opcode_bucket(folded);
  if (!callback) {
    // The old array entries stay in place; with the count and the chain heads at zero they can no
    // longer be reached.
    s_pre_opcode_hook_count = 0;
    std::memset(s_pre_opcode_hook_head, 0, sizeof s_pre_opcode_hook_head);
    std::memset(s_pre_opcode_hook_tail, 0, sizeof s_pre_opcode_hook_tail);
    std::memset(g_pre_opcode_hook_low, 0, sizeof g_pre_opcode_hook_low);
    g_pre_opcode_hook_version++;
    g_pre_opcode_hook_removals++;
    return (int)bucket;
  }
  for (u16 i = s_pre_opcode_hook_head[bucket]; i; i = s_pre_opcode_hooks[i - 1].next) {
    if (s_pre_opcode_hooks[i - 1].pc == folded) {
      s_pre_opcode_hooks[i - 1].callback = callback;
      g_pre_opcode_hook_version++;
      // Replacement takes a callback out of use, so it counts as a removal, unlike an addition.
      g_pre_opcode_hook_removals++;
      return (int)bucket;
    }
  }
  if (s_pre_opcode_hook_count >= kPreOpcodeHookCapacity) {
    // The message is printed once per process, however many hooks are turned away.
    if (!s_pre_opcode_full_reported) {
      s_pre_opcode_full_reported = true;
      std::fprintf(stderr, "[interp_bridge] pre-opcode hook table full (%d); pc=$%06X ignored\n",
                   (int)kPreOpcodeHookCapacity, pc & 0xFFFFFF);
    }
    return (int)bucket;
  }
  append_hook(bucket, folded, callback);
  return (int)bucket;
}

u32 interp_bridge_pre_opcode_hook_count() { return s_pre_opcode_hook_count; }

u32 interp_bridge_pre_opcode_hooks_at(u32 pc24, PreOpcodeHookFn* out, u32 max) {
  // The bitmap has no false negatives, so a clear bit spares the bucket walk.
  if (!interp_bridge_pre_opcode_bitmap_test(pc24)) return 0;
  u32 folded = fold_pc(pc24);
  u32 found = 0;
  for (u16 i = s_pre_opcode_hook_head[interp_bridge_pre_opcode_bucket(folded)]; i;
       i = s_pre_opcode_hooks[i - 1].next) {
    const PreOpcodeHook& h = s_pre_opcode_hooks[i - 1];
    // A bucket also holds other PCs whose hash is the same.
    if (h.pc != folded) continue;
    // Counting goes on past max, and with a null out it only counts, so the caller must limit its
    // own loop to the size of its array.
    if (out && found < max) out[found] = h.callback;
    found++;
  }
  return found;
}

// The cursor is 0 before the walk, else 0x10000 | the 1-based index of the next entry
// to look at (0 there: the chain is done).
PreOpcodeHookFn interp_bridge_pre_opcode_hook_next(u32 pc24, u32* cursor) {
  if (!cursor) return nullptr;
  u32 folded = fold_pc(pc24);
  // The 0x10000 bit separates a finished walk from a new one: 0x10005 continues at entry 5, while
  // 0x10000 casts to index 0 and ends at once.
  u16 i = *cursor == 0 ? s_pre_opcode_hook_head[interp_bridge_pre_opcode_bucket(folded)] : (u16)*cursor;
  // A hook may forget every hook while the walk is under way: stop at the count.
  for (; i && i <= s_pre_opcode_hook_count; i = s_pre_opcode_hooks[i - 1].next) {
    const PreOpcodeHook& h = s_pre_opcode_hooks[i - 1];
    if (h.pc != folded) continue;
    *cursor = 0x10000u | h.next;
    return h.callback;
  }
  *cursor = 0x10000u;
  return nullptr;
}


// --- idle polls

bool interp_bridge_set_idle_poll(u32 pc) {
  u32 folded = pc & 0x7FFFFF;
  for (u32 i = 0; i < g_interp_idle_poll_count; i++)
    if (s_idle_poll_pcs[i] == folded) return true;
  if (g_interp_idle_poll_count >= kIdlePollCapacity) return false;
  s_idle_poll_pcs[g_interp_idle_poll_count++] = folded;
  return true;
}

void interp_bridge_clear_idle_polls() {
  g_interp_idle_poll_count = 0;
  // The flag of the current instruction goes too, so it cannot outlast the list it came from.
  g_interp_idle_poll_now = 0;
}

bool interp_bridge_is_idle_poll_pc(u32 pc24) {
  u32 folded = pc24 & 0x7FFFFF;
  for (u32 i = 0; i < g_interp_idle_poll_count; i++)
    if (s_idle_poll_pcs[i] == folded) return true;
  return false;
}

// --- AOT tail hooks

static bool set_tail(u32* source, AotTailHookFn* slot, u32 site, AotTailHookFn hook) {
  // A site wider than 24 bits is refused and the earlier site and hook stay in force.
  if (site > 0xFFFFFF) return false;
  *source = site;
  *slot = hook;
  return true;
}

bool interp_bridge_set_aot_tail_hook(u32 site, AotTailHookFn hook) {
  return set_tail(&s_aot_tail_source, &s_aot_tail_hook, site, hook);
}
bool interp_bridge_set_aot_indirect_long_tail_hook(u32 site, AotTailHookFn hook) {
  return set_tail(&s_aot_indirect_long_tail_source, &s_aot_indirect_long_tail_hook, site, hook);
}
bool interp_bridge_set_aot_indirect_long_call_tail_hook(u32 site, AotTailHookFn hook) {
  return set_tail(&s_aot_indirect_long_call_tail_source, &s_aot_indirect_long_call_tail_hook, site, hook);
}

AotTailHookFn interp_bridge_aot_tail_hook(u32* site) {
  if (site) *site = s_aot_tail_source;
  return s_aot_tail_hook;
}
AotTailHookFn interp_bridge_aot_indirect_long_tail_hook(u32* site) {
  if (site) *site = s_aot_indirect_long_tail_source;
  return s_aot_indirect_long_tail_hook;
}
AotTailHookFn interp_bridge_aot_indirect_long_call_tail_hook(u32* site) {
  if (site) *site = s_aot_indirect_long_call_tail_source;
  return s_aot_indirect_long_call_tail_hook;
}

// --- continuations

void interp_bridge_set_aot_continuation_hook(AotContinuationHookFn hook) { s_continuation_hook = hook; }

// Checks the fixed rules first, so the validator is only asked about descriptors that already
// satisfy them.
static bool descriptor_valid(const AotContinuation& d, AotContinuationGuardFn validator) {
  if (d.m > 1 || d.x > 1 || d.e != 0) return false;
  // A JSL pushes 3 bytes, the bank and a 16-bit address.
  if (d.call_frame_size != 3) return false;
  if (d.owner_return_kind != 2 && d.owner_return_kind != 3) return false;
  // The whole span has to fit the token's 16 stack bytes. With a 3-byte call frame and an RTL
  // owner, 16 - 3 - 3 leaves at most 10 extra bytes.
  if ((u32)d.call_frame_size + d.extra_stack_bytes + d.owner_return_kind > 16) return false;
  // The call site limit keeps the return PC within 24 bits: $FFFFFB + 4 is $FFFFFF.
  if (d.call_site > 0xFFFFFB || d.callee > 0xFFFFFF || d.owner_return_pc > 0xFFFFFF) return false;
  if (d.return_pc != d.call_site + 4) return false;
  // RTS does not change the program bank, so such an owner has to return within the bank it
  // resumes in.
  if (d.owner_return_kind == 2 && (d.owner_return_pc >> 16) != (d.return_pc >> 16)) return false;
  return validator(&d) != 0;
}

void interp_bridge_continuations_reset_tokens() {
  // The hook is told before the tokens are wiped, so it can still read what was armed.
  if (s_continuation_hook) s_continuation_hook(kContinuationEventReset, nullptr, 0, 0, nullptr, 0, nullptr);
  std::memset(s_continuation_tokens, 0, sizeof s_continuation_tokens);
}

// Replaces the whole set or nothing: a failed check returns before the old descriptors and tokens
// are touched. A count of 0 empties the set and needs neither pointer.
bool interp_bridge_set_aot_continuations(const AotContinuation* descriptors, u32 count,
                                         AotContinuationGuardFn validator) {
  if (count > kAotContinuationCapacity) return false;
  if (count > 0 && (!descriptors || !validator)) return false;
  for (u32 i = 0; i < count; i++) {
    const AotContinuation& d = descriptors[i];
    if (!descriptor_valid(d, validator)) return false;
    // Call site, callee and owner return PC together identify a descriptor, so two entries that
    // agree in all three are refused.
    for (u32 j = 0; j < i; j++) {
      const AotContinuation& e = descriptors[j];
      if (e.call_site == d.call_site && e.callee == d.callee && e.owner_return_pc == d.owner_return_pc)
        return false;
    }
  }
  // The reset comes before the copy, so the event hook still sees the old descriptors next to
  // their tokens.
  interp_bridge_continuations_reset_tokens();
  if (count) std::memcpy(s_continuations, descriptors, count * sizeof(AotContinuation));
  s_continuation_count = count;
  s_continuation_guard = validator;
  return true;
}

u32 interp_bridge_continuation_count() { return s_continuation_count; }
const AotContinuation* interp_bridge_continuation_at(u32 index) {
  return index < s_continuation_count ? &s_continuations[index] : nullptr;
}
ContinuationToken* interp_bridge_continuation_token(u32 index) {
  // The bound is the capacity, not the count, so a token can be had for an index without a
  // descriptor.
  return index < kAotContinuationCapacity ? &s_continuation_tokens[index] : nullptr;
}
AotContinuationGuardFn interp_bridge_continuation_guard() { return s_continuation_guard; }
AotContinuationHookFn interp_bridge_continuation_hook() { return s_continuation_hook; }

int interp816_opcode_hook() { return 0; }

// --- interpreter target list

int interp_file_target_cmp(const void* a, const void* b) {
  // Compared rather than subtracted, since a u32 difference forced into an int can have the wrong
  // sign. Sorting and searching must share this order.
  u32 x = *(const u32*)a, y = *(const u32*)b;
  return x < y ? -1 : (x > y ? 1 : 0);
}

static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// One line of the list: true with a key, true without one (blank or comment), or false.
static bool parse_target_line(const char* line, u32* key, bool* has_key) {
  *has_key = false;
  const char* p = line;
  while (is_blank(*p)) p++;
  if (*p == 0 || *p == '#') return true;
  // strtoul would accept a sign and turn a negative number into a large unsigned one.
  if (*p == '+' || *p == '-') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(p, &end, 16);
  // Refuses a line with no hex digits and a number beyond 24 bits.
  if (end == p || errno == ERANGE || v > 0xFFFFFF) return false;
  u32 k = (u32)v;
  if (*end == ':') {
    // One character at a time: a short suffix stops at the line's end.
    const char* q = end + 1;
    // Each test returns before the next character is read, so a string that ends early is never
    // read past its terminator.
    if (q[0] != 'm' && q[0] != 'M') return false;
    if (q[1] != '0' && q[1] != '1') return false;
    if (q[2] != 'x' && q[2] != 'X') return false;
    if (q[3] != '0' && q[3] != '1') return false;
    // The base puts mode keys above every plain 24-bit key. For 808000:m1x0 the key is 0x10000000
    // + 0x2020000 + 2 = 0x12020002.
    k = kInterpTargetModeKeyBase + k * 4 + (u32)(q[1] - '0') * 2 + (u32)(q[3] - '0');
    // Skips the colon and the four suffix characters.
    end += 5;
  }
  while (is_blank(*end)) end++;
  // Only blanks or a comment may follow the key, so two keys on one line are an error.
  if (*end != 0 && *end != '#') return false;
  *key = k;
  *has_key = true;
  return true;
}

[[noreturn]] static void invalid_target_line(const char* line, bool cut) {
  std::fprintf(stderr, "[aot_deny] invalid target token: %s", line);
  if (cut) std::fprintf(stderr, "...\n");
  RtlFatalExit(1);
}

u32 interp_file_targets_load(const char* path) {
  // Set even when no file is given or it cannot be opened, so a later query does not replace this
  // result with the file named in the environment.
  s_interp_file_loaded = true;
  g_jump_in_admission_epoch++;
  // The old list is dropped before the new file is opened, so a missing file leaves an empty list.
  std::free(s_interp_file_targets);
  s_interp_file_targets = nullptr;
  s_interp_file_count = 0;
  if (!path || !path[0]) return 0;
  FILE* f = std::fopen(path, "r");
  if (!f) return 0;
  u32 capacity = 256;
  u32* keys = (u32*)std::malloc(capacity * sizeof(u32));
  u32 count = 0;
  char line[64];  // 63 characters and the terminator
  while (std::fgets(line, sizeof line, f)) {
    size_t n = std::strlen(line);
    // A full buffer without a newline is either a line of exactly 63 characters or part of a
    // longer one. The next character decides: a newline or the end of the file means the line
    // fits. Comment lines are held to the same length.
    if (n == sizeof line - 1 && line[n - 1] != '\n') {
      // Longer than a line may be: refuse it rather than reading it as two lines.
      int c = std::fgetc(f);
      if (c != EOF && c != '\n') {
        std::fclose(f);
        std::free(keys);
        invalid_target_line(line, true);
      }
    }
    u32 key;
    bool has_key;
    if (!parse_target_line(line, &key, &has_key)) {
      std::fclose(f);
      std::free(keys);
      invalid_target_line(line, false);
    }
    // After a failed allocation the remaining lines are still parsed, so a malformed one is
    // reported all the same.
    if (!has_key || !keys) continue;
    if (count == capacity) {
      u32* grown = (u32*)std::realloc(keys, (size_t)capacity * 2 * sizeof(u32));
      if (!grown) {
        // A failed realloc leaves the old block allocated, so it has to be freed here.
        std::free(keys);
        keys = nullptr;
        continue;
      }
      keys = grown;
      capacity *= 2;
    }
    keys[count++] = key;
  }
  std::fclose(f);
  if (!keys) return 0;  // allocation failed: no list
  // The search depends on this order. Duplicate keys are kept and counted.
  std::qsort(keys, count, sizeof(u32), interp_file_target_cmp);
  s_interp_file_targets = keys;
  s_interp_file_count = count;
  return count;
}

void ensure_interp_file_targets_loaded() {
  // The environment is consulted at most once, and not at all if a file was loaded explicitly
  // before.
  if (s_interp_file_loaded) return;
  s_interp_file_loaded = true;
  interp_file_targets_load(std::getenv("OSTRELVANE_LLE_INTERP_TARGET_FILE"));
}

u32 interp_file_target_count() { return s_interp_file_count; }

bool interp_file_targets_contain(u32 key) {
  // With no keys the array pointer is null, so the search is skipped.
  if (!s_interp_file_count) return false;
  return std::bsearch(&key, s_interp_file_targets, s_interp_file_count, sizeof(u32),
                      interp_file_target_cmp) != nullptr;
}

// A plain key denies a PC in every register mode, a mode key only while m and x in g_cpu match.
// For $018000 with m = 1 and x = 0 the second key is 0x10000000 + 0x60000 + 2 = 0x10060002. Bank
// bit 7 is not folded here.
bool rtl_aot_node_denied(u32 pc24) {
  ensure_interp_file_targets_loaded();
  pc24 &= 0xFFFFFF;
  if (interp_file_targets_contain(pc24)) return true;
  u32 mode_key = kInterpTargetModeKeyBase + pc24 * 4 + (u32)(g_cpu.m & 1) * 2 + (g_cpu.x & 1);
  return interp_file_targets_contain(mode_key);
}
