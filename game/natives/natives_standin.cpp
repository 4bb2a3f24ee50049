// Stand-in for the game's native routine modules: nothing is armed or hooked.
#include "game/natives/natives_standin.h"

#include "game/binding/call_trace_standin.h"

#define DECLINE(name) \
  ZORVEK_NATIVE_ENTRY(name) { \
    (void)cpu, (void)entry_s, (void)entry_kind, (void)expected_return, (void)result; \
    return false; \
  }
DECLINE(ZorvekTiles68_RowsEntry)
DECLINE(ZorvekTiles68_QueueEntry)
#undef DECLINE

#define BEFORE_FRAME(name) \
  void name() { zorvek_call_trace(#name); }
BEFORE_FRAME(ZorvekTiles68_BeforeFrame)
#undef BEFORE_FRAME
