// Bounces and continuations: after the run loop performed a control transfer, decide
// whether the guest goes on in the engine or enters a translated body (calls, AOT tail
// sites, continuation returns), run the body with the bounce owner state saved and
// restored, and turn its outcome (normal, non-local return, yield-unwind) into the
// run's next PC or its result.
#pragma once
#include "guest/program_module.h"
#include "base/types.h"

struct CpuState;
struct InterpRun;
struct AotContinuation;
struct AotTailRecord;

// The control transfer the last step made.
struct BounceStep {
  u32 site;           // PC of the instruction
  u8 opcode;          // its first byte
  u64 control_kind;   // native steps: the entry's control kind
  u8 length;          // instruction length
  u16 s_before;       // S before the instruction
  bool native;
};

constexpr i32 kBounceContinue = -1;

// Called after every interpreted step and every native step with a control kind.
// Returns kBounceContinue (the loop goes on at the interpreter's PC) or the run's result.
i32 interp_bounce_control_transfer(InterpRun* run, const BounceStep* step);
// Counts the times interp_bounce_control_transfer did more than look: armed or took a
// continuation, asked a translated program's tail hook, or entered a body. Where it
// stays unchanged across a call, nothing but those looks ran (the run loop's short
// path need not ask again what it rests on).
extern u64 g_interp_bounce_actions;
// The interpreted opcodes interp_bounce_control_transfer reacts to (calls, the jumps
// with AOT tail sites, indirect jumps, RTL); for every other interpreted opcode it
// continues without touching anything, so the run loop need not call it. Keep the
// two in step.
constexpr bool interp_bounce_opcode_may_bounce(u8 op) {
  switch (op) {
    case 0x20: case 0x22: case 0xFC:  // JSR, JSL, JSR (a,X)
    case 0x4C: case 0xDC:             // JMP a, JML [a]
    case 0x6C: case 0x7C:             // JMP (a), JMP (a,X)
    case 0x6B:                        // RTL
      return true;
    default:
      return false;
  }
}

// For a native step a branch is the one control kind it continues past without
// touching anything for certain (not a call, a return long, a jump with AOT tail sites
// or an indirect jump), and the most frequent one: the run loop skips the call for it.
inline bool interp_bounce_native_may_bounce(u64 control_kind) { return control_kind != kNativeControlBranch; }

bool lle_bounce_target_excluded(u32 pc24);
bool continuation_take(CpuState* cpu, u32 return_site_pc, u32 target_pc, u16 s, AotContinuation* out_descriptor,
                       u16* out_entry_s);
bool continuation_indirect_long_call_tail(CpuState* cpu, u32 site_pc, u32 target_pc, AotTailRecord* out_record);
