// The compiled call stack: the runtime's own record of the translated frames that the
// host stack holds (routine name, guest S at entry, how the frame was entered), so
// that non-local guest returns can be resolved into a count of frames to abandon.
// Also the pending tail-call context, the interrupt context depth and the log of
// interpreted dispatches that ended without returning.
#pragma once
#include <cstdio>

#include "base/types.h"

struct CpuState;

constexpr int kRecompStackCapacity = 64;

// Frame k (0 = outermost) of the record.
extern const char* g_recomp_stack[kRecompStackCapacity];
extern u16 g_cpu_entry_s[kRecompStackCapacity];
extern u8 g_cpu_entry_s_valid[kRecompStackCapacity];
extern u8 g_cpu_entry_tailcall[kRecompStackCapacity];
extern u8 g_cpu_entry_return_frame[kRecompStackCapacity];  // 2 (JSR), 3 (JSL) or 0
extern i32 g_recomp_stack_top;                              // recorded depth, 0..64
extern const char* g_last_recomp_func;
extern u32 g_interrupt_context_depth;

// The pending tail-call context, and its saved form.
struct TailcallContext {
  u8 valid;
  u16 entry_s;
  u8 kind;
};

// --- frames
void RecompStackPush(const char* name);
void RecompStackPushInterpreter(const char* label);
void RecompStackPop();
void RecompStackPopYield();
// Pushes past the capacity that are still waiting for their pop (they were not recorded,
// and their pops remove nothing), and the total of such pushes in this process.
u32 recomp_stack_overflow_depth();
u64 recomp_stack_overflow_total();
// Empties the stack, the pending tail-call context and the interrupt depth (frame start).
void RecompStackReset();
// A body that took an inherited tail-call context records it in its own frame.
void RecompStackInheritEntry(u16 entry_s, u8 kind);

// --- tail calls
void cpu_tailcall_inherit_return_context(u16 entry_s, u8 kind);
bool cpu_take_tailcall_return_context(u16* entry_s, u8* kind);
void cpu_tailcall_context_save(TailcallContext* out);
void cpu_tailcall_context_restore(const TailcallContext* saved);

// --- interrupt contexts and guest scopes
void cpu_interrupt_context_enter();
u32 cpu_interrupt_context_leave();
bool cpu_interrupt_context_active();
void cpu_guest_scope_unwind();

// --- non-local returns: compiled frames to abandon, or -1
i32 cpu_resolve_ancestor_skip(u16 s);
i32 cpu_resolve_post_return_skip(u16 s);
i32 cpu_unresolved_abandon_balanced(CpuState* cpu, u32 site, u16 entry_s, u8 return_frame);
u64 cpu_unresolved_abandon_total();
u32 cpu_unresolved_abandon_sites();
u64 cpu_unresolved_abandon_overflowed();

// --- reports
void RecompStackDump();
void recomp_dump_frame_array(FILE* file, u16 match_s);
void RecompStackBalDumpStderr();
void RecompStackBalDumpJson(FILE* file);
void CpuUnresolvedAbandonDumpJson(FILE* file);
int recomp_snap_lookup();
