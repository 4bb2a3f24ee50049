#include "game/natives/takeover_natives_standin.h"

#define ZORVEK_DECLINE(name) \
  bool name(CpuState*, u16, u8, u32, u32*) { return false; }
ZORVEK_DECLINE(ZorvekNativeActorCommands_Run)
ZORVEK_DECLINE(ZorvekInlineTable_Run)
#undef ZORVEK_DECLINE
