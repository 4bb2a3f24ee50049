/*
 * One macro defines every entry here, each returning false with the CPU state and *result
 * untouched.
 */
#include "game/natives/takeover_natives_standin.h"

// Parameter types must match the header's declarations; a mismatch would define an overload and
// leave the declared function unresolved at link.
#define ZORVEK_DECLINE(name) \
  bool name(CpuState*, u16, u8, u32, u32*) { return false; }
ZORVEK_DECLINE(ZorvekNativeActorCommands_Run)
ZORVEK_DECLINE(ZorvekInlineTable_Run)
ZORVEK_DECLINE(ZorvekActorCompute_Cell)
ZORVEK_DECLINE(ZorvekActorCompute_Sample)
ZORVEK_DECLINE(ZorvekActorCompute_Offscreen)
ZORVEK_DECLINE(ZorvekActorCompute_Integrate)
ZORVEK_DECLINE(ZorvekActorCompute_Clamp)
ZORVEK_DECLINE(ZorvekActorCompute_Project)
#undef ZORVEK_DECLINE
