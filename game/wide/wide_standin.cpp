// Stand-ins for the parts of the wide view that are not built yet.
#include "game/wide/wide_standin.h"

#include "game/binding/call_trace_standin.h"

void ZorvekEasterEgg_ObserveRaster(Ppu*, int, const u8*, u64, bool) {}

