// Stand-ins for the wide view's actors, spell margins and cloud producer:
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

bool ZorvekWideSpell3_DrawMargins(u32*, int, int, int, u64) { return false; }
void ZorvekEasterEgg_ObserveRaster(Ppu*, int, const u8*, u64, bool) {}

void ZorvekWideAI_Init(const u8*, u32, CpuState*) { zorvek_call_trace("ZorvekWideAI_Init"); }
void ZorvekWideAI_BeginFrame(u64, int, bool) { zorvek_call_trace("ZorvekWideAI_BeginFrame"); }
void ZorvekWideAI_ObserveOpcode(CpuState*, u32, u64) { zorvek_call_trace("ZorvekWideAI_ObserveOpcode"); }
u8 ZorvekWideAI_FilterRead(u32, u8 value, const WramReadContext*, CpuState*, u64) { return value; }
u64 ZorvekWideAI_AIReads() { return 0; }
u64 ZorvekWideAI_AnimationReads() { return 0; }

bool ZorvekWideEntities_CloudProducer(u8*, u32, u64, const u8*, const u8*) { return false; }
