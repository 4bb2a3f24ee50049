// Stand-ins for the wide view's actors and scene renderer views:
// nothing captured, nothing drawn.
#include "game/wide/wide_standin.h"

#include <initializer_list>

#include "game/binding/call_trace_standin.h"

void ZorvekWideEntities_Reset() {}
void ZorvekWideEntities_BeginFrame(bool) {}
void ZorvekWideEntities_BeginRetained(bool) {}
void ZorvekWideEntities_RebindLoaded() {}
void ZorvekWideEntities_RetainScene() {}
bool ZorvekWideEntities_RetainedSceneValid() { return true; }
void ZorvekWideEntities_RetainedDiagnostic(u32* a, u32* b, u32* c, u32* d) {
  for (u32* p : {a, b, c, d})
    if (p) *p = 0;
}
u32 ZorvekWideEntities_RetainedNativeAnchors() { return 0; }
void ZorvekWideEntities_ObserveDraw(CpuState*, u32) {}

void ZorvekSceneRenderer_Reset() {}
void ZorvekSceneRenderer_ObserveRaster(Ppu*, int, const u8*, const u8*, u32, u64, int) {}
void ZorvekSceneRenderer_EndFrame(u32, u64, int) {}
bool ZorvekSceneRenderer_TryPresent(u32*, int, const u32*, int, int, int, u64) { return false; }
bool ZorvekSceneRenderer_DrawView(u32*, int, int, int, const u32*, int, int, int, u64) { return false; }
void ZorvekSceneRenderer_DrawHud(u32*, int, int, int, u64) {}
