// Stand-in for the game's gameplay additions still to come: everything off.
#include "game/features/features_standin.h"

#include "game/binding/call_trace_standin.h"

bool g_zorvek_features_standin_cameo_interacts = false;

namespace {
bool s_cameo_open = false;
}  // namespace

void zorvek_features_standin_reset() {
  s_cameo_open = false;
  g_zorvek_features_standin_cameo_interacts = false;
}

void ZorvekEasterEgg_Init(const u8*, u32) { zorvek_call_trace("ZorvekEasterEgg_Init"); }
void ZorvekEasterEgg_Observe(const u8* wram, u32, u64, bool) { zorvek_call_trace_arg("ZorvekEasterEgg_Observe", wram != nullptr); }
void ZorvekEasterEgg_BeginFrame(u64) { zorvek_call_trace("ZorvekEasterEgg_BeginFrame"); }
void ZorvekEasterEgg_EndFrame(u64) { zorvek_call_trace("ZorvekEasterEgg_EndFrame"); }
void ZorvekEasterEgg_DrawView(u32*, int, int, int, u32, u64, int, int) { zorvek_call_trace("ZorvekEasterEgg_DrawView"); }
bool ZorvekEasterEgg_TryInteract(u32 buttons) {
  zorvek_call_trace_arg("ZorvekEasterEgg_TryInteract", buttons);
  if (g_zorvek_features_standin_cameo_interacts) s_cameo_open = true;
  return s_cameo_open;
}
bool ZorvekEasterEgg_IsOpen() { return s_cameo_open; }
bool ZorvekEasterEgg_PollOpen(u32) { return s_cameo_open; }
void ZorvekEasterEgg_Close() {
  zorvek_call_trace("ZorvekEasterEgg_Close");
  s_cameo_open = false;
}
void ZorvekEasterEgg_Tick(u32 buttons, u32) { zorvek_call_trace_arg("ZorvekEasterEgg_Tick", buttons); }
bool ZorvekEasterEgg_TakeDiscovery(ZorvekEasterDiscovery*) { return false; }
bool ZorvekEasterEgg_Image(u32**, int*, int*) { return false; }
bool ZorvekEasterEgg_CollisionBody(const u8*, u64, i32*, i32*) { return false; }

void ZorvekSwordVisual_SetRangeCue(bool) { zorvek_call_trace("ZorvekSwordVisual_SetRangeCue"); }
u32 ZorvekSwordVisual_Prepare(Ppu*, const u8*, u32, const u8*, bool) {
  zorvek_call_trace("ZorvekSwordVisual_Prepare");
  return 0;
}

