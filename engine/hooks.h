// Registries through which game code extends the run loop: pre-opcode hooks (2048,
// bucketed by PC with banks $80-$FF folded onto $00-$7F) and the redirect a hook may
// request, idle-poll PCs, the three AOT tail hooks, the continuation descriptors with
// their validator, event hook and tokens, and the interpreter target list file.
#pragma once
#include "base/types.h"

struct CpuState;

constexpr u32 kPreOpcodeHookCapacity = 2048;
constexpr u32 kPreOpcodeHookBuckets = 1024;
constexpr u32 kIdlePollCapacity = 8;
constexpr u32 kAotContinuationCapacity = 64;

typedef void (*PreOpcodeHookFn)(CpuState* cpu, u32 pc24);

struct PreOpcodeHook {
  u32 pc;  // bank bit 7 cleared
  PreOpcodeHookFn callback;
  u16 next;  // 1-based index of the next entry in the bucket, 0 at the end
};

// What a hook call runs under; the run loop sets it around each call and the
// native-source opcode API checks it.
struct PreOpcodeCallbackContext {
  CpuState* cpu;  // null outside a hook call
  i32 interrupt;
  u32 interrupt_entry;  // the run's entry PC
  u16 interrupt_s;      // the run's entry stack level
  u32 interrupt_pc;     // the hooked PC
  i32 can_yield;
  i32 auto_quiescent;
  u64* progress_epoch;  // the run loop's copy of the write epoch, or null
};

// Filled by an AOT tail hook or by the continuation hook's follow-up query.
struct AotTailRecord {
  u32 target;
  u32 return_pc;
  u16 s;
  u8 reserved;
  u8 return_kind;  // 2 JSR frame, 3 JSL frame
};

typedef int (*AotTailHookFn)(CpuState* cpu, u32 site, u32 target, AotTailRecord* record);

// A call site whose translated caller resumes after an interpreted or native callee.
struct AotContinuation {
  u32 call_site;  // the JSL, at most $FFFFFB
  u32 callee;
  u32 return_pc;        // call site + 4
  u32 owner_return_pc;  // where the owning routine itself returns
  u32 callee_return_sites[4];
  u16 d;
  u8 m;
  u8 x;
  u8 e;  // must be 0
  u8 db;
  u8 call_frame_size;    // must be 3
  u8 extra_stack_bytes;  // owner bytes between its return address and the call frame
  u8 owner_return_kind;  // 2 RTS, 3 RTL
};

// The armed state of one descriptor (same index).
struct ContinuationToken {
  u64 generation;
  u64 serial;  // 0 = disarmed
  u16 s;
  u8 stack[16];
  u8 armed;
};

enum : u32 {
  kContinuationEventArmed = 0,
  kContinuationEventTaken = 1,
  kContinuationEventFollowUp = 2,
  kContinuationEventReset = 3,
};

typedef int (*AotContinuationGuardFn)(const AotContinuation* descriptor);
typedef int (*AotContinuationHookFn)(u32 event, CpuState* cpu, u32 pc_a, u32 pc_b,
                                     const AotContinuation* descriptor, u16 s, AotTailRecord* record);

// --- pre-opcode hooks
bool interp_bridge_add_pre_opcode_hook(u32 pc, PreOpcodeHookFn callback);
int interp_bridge_set_pre_opcode_hook(u32 pc, PreOpcodeHookFn callback);
u32 interp_bridge_pre_opcode_hook_count();
u32 interp_bridge_pre_opcode_bucket(u32 pc);
// The cheap test before the bucket walk: some hook has this PC's low 16 bits (inline:
// the run loop asks it before every step).
extern u8 g_pre_opcode_hook_low[65536 / 8];
inline bool interp_bridge_pre_opcode_bitmap_test(u32 pc24) {
  const u16 low = (u16)pc24;
  return (g_pre_opcode_hook_low[low >> 3] >> (low & 7)) & 1;
}
// Callbacks registered for this PC (bank bit 7 ignored) in chain order; returns how
// many were found (at most `max` are stored).
u32 interp_bridge_pre_opcode_hooks_at(u32 pc24, PreOpcodeHookFn* out, u32 max);
// Walks the callbacks registered for this PC (bank bit 7 ignored) in chain order, one
// per call: start with *cursor = 0; null at the end.
PreOpcodeHookFn interp_bridge_pre_opcode_hook_next(u32 pc24, u32* cursor);
// The first callback at this PC and the cursor after it, as the walk above gives them
// from a zero cursor. The run loop asks before every hooked step, so the answer is
// kept by PC while the registry stands: every registration, replacement and clearing
// makes a new version, which no kept answer belongs to.
struct PreOpcodeFirstHook {
  u32 pc, version;
  PreOpcodeHookFn hook;
  u32 cursor;
};
// A title hooks some 1,600 PCs, whose routines often lie a multiple of 1 KiB apart
// in one bank: the slots are four times as many, each named by the PC's low 12 bits
// (a mix of the bits above them would cost every hook call for a few slots more).
inline constexpr u32 kPreOpcodeFirstSlots = 4096;
inline PreOpcodeFirstHook g_pre_opcode_first_hooks[kPreOpcodeFirstSlots] = {};
inline u32 g_pre_opcode_hook_version = 1;
// Made anew by every clearing and every replacement (never by an addition): a hook
// registered while it stands is registered still, whatever was added since.
inline u32 g_pre_opcode_hook_removals = 1;
inline constexpr u32 interp_bridge_pre_opcode_first_slot(u32 folded) { return folded & (kPreOpcodeFirstSlots - 1); }
inline PreOpcodeHookFn interp_bridge_pre_opcode_hook_first(u32 pc24, u32* cursor) {
  const u32 folded = pc24 & 0x7FFFFF;
  PreOpcodeFirstHook& f = g_pre_opcode_first_hooks[interp_bridge_pre_opcode_first_slot(folded)];
  if (f.pc != folded || f.version != g_pre_opcode_hook_version) [[unlikely]] {
    u32 after = 0;
    f = PreOpcodeFirstHook{folded, g_pre_opcode_hook_version, interp_bridge_pre_opcode_hook_next(folded, &after), 0};
    f.cursor = after;
  }
  *cursor = f.cursor;
  return f.hook;
}
// The redirect a hook asks for (the PC it resumes at), taken by the run loop after
// the call: set, taken and cleared once per hook call, so they are expanded in place.
inline u32 g_pre_opcode_redirect_pc24 = 0;
inline u8 g_pre_opcode_redirect_valid = 0;
inline void interp_bridge_pre_opcode_redirect(u32 pc24) {
  g_pre_opcode_redirect_pc24 = pc24 & 0xFFFFFF;
  g_pre_opcode_redirect_valid = 1;
}
// The run loop: takes (and clears) a redirect requested by the hook just called.
inline bool interp_bridge_take_pre_opcode_redirect(u32* pc24) {
  if (!g_pre_opcode_redirect_valid) return false;
  g_pre_opcode_redirect_valid = 0;
  if (pc24) *pc24 = g_pre_opcode_redirect_pc24;
  return true;
}
inline void interp_bridge_clear_pre_opcode_redirect() { g_pre_opcode_redirect_valid = 0; }
// The context of the hook call under way (its cpu null outside one); asked on every
// source access and commit, so it is read in place. The run loop installs its own
// for each call and puts the one before back after it (outside every call, the
// object below).
inline PreOpcodeCallbackContext g_pre_opcode_callback_context = {};
inline PreOpcodeCallbackContext* g_pre_opcode_callback_current = &g_pre_opcode_callback_context;
inline PreOpcodeCallbackContext* interp_bridge_pre_opcode_context() { return g_pre_opcode_callback_current; }
// After a long jump out of a hook call (its context went with its frame): the
// object outside every call is in force again, cleared.
inline void interp_bridge_reset_pre_opcode_context() {
  g_pre_opcode_callback_current = &g_pre_opcode_callback_context;
  g_pre_opcode_callback_context = PreOpcodeCallbackContext{};
}
// Installs `ctx` as the context in force; returns the one it replaces.
inline PreOpcodeCallbackContext* interp_bridge_swap_pre_opcode_context(PreOpcodeCallbackContext* ctx) {
  PreOpcodeCallbackContext* previous = g_pre_opcode_callback_current;
  g_pre_opcode_callback_current = ctx;
  return previous;
}

// --- idle polls
bool interp_bridge_set_idle_poll(u32 pc);
void interp_bridge_clear_idle_polls();
bool interp_bridge_is_idle_poll_pc(u32 pc24);
// How many idle-poll addresses are set; with none, no address is one (a native step
// asks this inline before the list).
extern u32 g_interp_idle_poll_count;
inline bool interp_bridge_idle_poll_pc_fast(u32 pc24) {
  return g_interp_idle_poll_count != 0 && interp_bridge_is_idle_poll_pc(pc24);
}
// The flag of the instruction in progress (a native block's begin and end set and
// restore it around every step, so these are inline).
extern u32 g_interp_idle_poll_now;
inline u32 interp_bridge_idle_poll_now() { return g_interp_idle_poll_now; }
inline void interp_bridge_set_idle_poll_now(u32 value) { g_interp_idle_poll_now = value; }

// --- AOT tail hooks (a null hook disables the site)
bool interp_bridge_set_aot_tail_hook(u32 site, AotTailHookFn hook);
bool interp_bridge_set_aot_indirect_long_tail_hook(u32 site, AotTailHookFn hook);
bool interp_bridge_set_aot_indirect_long_call_tail_hook(u32 site, AotTailHookFn hook);
AotTailHookFn interp_bridge_aot_tail_hook(u32* site);
AotTailHookFn interp_bridge_aot_indirect_long_tail_hook(u32* site);
AotTailHookFn interp_bridge_aot_indirect_long_call_tail_hook(u32* site);

// --- continuations
void interp_bridge_set_aot_continuation_hook(AotContinuationHookFn hook);
bool interp_bridge_set_aot_continuations(const AotContinuation* descriptors, u32 count,
                                         AotContinuationGuardFn validator);
u32 interp_bridge_continuation_count();
const AotContinuation* interp_bridge_continuation_at(u32 index);
ContinuationToken* interp_bridge_continuation_token(u32 index);
AotContinuationGuardFn interp_bridge_continuation_guard();
AotContinuationHookFn interp_bridge_continuation_hook();
// Tells the event hook (event 3) and disarms every token.
void interp_bridge_continuations_reset_tokens();

int interp816_opcode_hook();

// --- interpreter target list (OSTRELVANE_LLE_INTERP_TARGET_FILE)
constexpr u32 kInterpTargetModeKeyBase = 0x10000000u;
void ensure_interp_file_targets_loaded();
// Replaces the list with the keys of a file; a malformed line ends the process with
// status 1. Returns the number of keys (0 for a missing or unreadable file).
u32 interp_file_targets_load(const char* path);
int interp_file_target_cmp(const void* a, const void* b);
u32 interp_file_target_count();
bool interp_file_targets_contain(u32 key);
bool rtl_aot_node_denied(u32 pc24);
