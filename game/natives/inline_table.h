// The native inline-table runner: the game's dispatcher at $00:80E9 (a long call
// from bank $01 with a table index in A and a table of 16-bit targets after the
// call) performed instruction by instruction with the guest's timing, for the six
// known table sites only; it then enters the chosen target's translated body and,
// when that returns, continues where the owner of the table would have returned.
#pragma once
#include "base/types.h"

struct CpuState;

inline constexpr u32 kInlineTablePc = 0x0080E9;
inline constexpr u32 kInlineTableJumpPc = 0x008106;
inline constexpr u32 kInlineTableFamilies = 6;

// One table site in bank $01 (the address of its long call), in the order the
// endgame counters number them.
struct InlineTableFamily {
  u16 site;
  u16 count;  // table entries
  u16 callers[4];  // continuations of the owner's near callers, 0 = none
  u64 mask;        // allowed indexes (bit index & 63), 0 = every index below the count
};
const InlineTableFamily* zorvek_inline_table_families();

// The native entry of the dispatcher's translated body: true when the routine was
// taken over, with a TierResult in *result (0, a skip count or the yield code).
bool ZorvekInlineTable_Run(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result);

// The family of a qualifying call (0 to 5) or -1, without performing anything:
// every condition of the entry except the bridge's paired bounce.
int zorvek_inline_table_qualify(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* target);
