// Stand-ins for the wide view's actor frame assembly: nothing drawn.
#include "game/wide/wide_standin.h"

#include <initializer_list>

#include "game/binding/call_trace_standin.h"

// The frame assembly's start: what an earlier frame (or the retained scene)
// installed goes; no actors are drawn.
void ZorvekWideEntities_BeginFrame(bool) {
  zorvek_wide_emission()->has_common_npc = false;
  zorvek_wide_drop_objects("frame-begin", 0);
}
void ZorvekWideEntities_RetainedDiagnostic(u32* a, u32* b, u32* c, u32* d) {
  for (u32* p : {a, b, c, d})
    if (p) *p = 0;
}

