// Stand-in for the game's native routine modules: nothing is armed or hooked.
#include "game/natives/natives_standin.h"

#include "game/binding/call_trace_standin.h"

#define DECLINE(name) \
  ZORVEK_NATIVE_ENTRY(name) { \
    (void)cpu, (void)entry_s, (void)entry_kind, (void)expected_return, (void)result; \
    return false; \
  }
DECLINE(ZorvekInterrupt66_ResetEntry)
DECLINE(ZorvekServices65_Fill0)
DECLINE(ZorvekServices65_Fill1)
DECLINE(ZorvekServices65_Fill2)
DECLINE(ZorvekServices65_Fill3)
DECLINE(ZorvekServices65_Save)
DECLINE(ZorvekServices65_Sign)
DECLINE(ZorvekServices65_Check)
DECLINE(ZorvekServices65_Read)
DECLINE(ZorvekServices65_Select)
DECLINE(ZorvekServices65_Sum)
DECLINE(ZorvekServices65_Format)
DECLINE(ZorvekTiles68_RowsEntry)
DECLINE(ZorvekTiles68_QueueEntry)
DECLINE(ZorvekCollision68_Entry)
#undef DECLINE

#define BEFORE_FRAME(name) \
  void name() { zorvek_call_trace(#name); }
BEFORE_FRAME(ZorvekNativeDecode63_BeforeFrame)
BEFORE_FRAME(ZorvekNativeSpc63_BeforeFrame)
BEFORE_FRAME(ZorvekServices65_BeforeFrame)
BEFORE_FRAME(ZorvekInterrupt66_BeforeFrame)
BEFORE_FRAME(ZorvekNmiPrep68_BeforeFrame)
BEFORE_FRAME(ZorvekCollision68_BeforeFrame)
BEFORE_FRAME(ZorvekTiles68_BeforeFrame)
BEFORE_FRAME(ZorvekIrqStack68_BeforeFrame)
#undef BEFORE_FRAME

void ZorvekNativeSpc63_ObserveEntry(CpuState*, u16, u8, u32) {}
