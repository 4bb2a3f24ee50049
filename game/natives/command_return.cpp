// The body the binding runs for the long return at $00:80E5 (its one instruction
// is RTL) when no translated module gives one.
#include "game/natives/command_return.h"

#include "engine/tier_dispatch.h"
#include "guest/call_stack.h"
#include "guest/cpu_state.h"

TierResult Zorvek_BankRoutine_CommandReturn80E5_M1X0(CpuState* cpu) {
  constexpr u32 kPc = 0x0080E5;
  RecompStackPush("Zorvek_BankRoutine_CommandReturn80E5_M1X0");
  u16 entry_s = cpu->S;
  u8 kind = cpu->entry_kind;
  if (cpu_take_tailcall_return_context(&entry_s, &kind)) cpu->entry_kind = kind;
  const TierResult r = interp_tier_dispatch_tail(cpu, kPc, kPc, entry_s, kind);
  RecompStackPop();
  return r;
}
