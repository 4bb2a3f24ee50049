// Stand-in for the game's gameplay additions still to come: everything off.
#include "game/features/features_standin.h"

#include "game/binding/call_trace_standin.h"

// Answers the return and campaign calls without changing any game state: the read filter hands its
// byte back, and a request reports code 1 through GetStatus and returns false.
void ZorvekReturnRuntime_OnRom(const u8*, u32) { zorvek_call_trace("ZorvekReturnRuntime_OnRom"); }
void ZorvekReturnRuntime_BeforeFrame(u32, bool) { zorvek_call_trace("ZorvekReturnRuntime_BeforeFrame"); }
void ZorvekReturnRuntime_AfterFrame() { zorvek_call_trace("ZorvekReturnRuntime_AfterFrame"); }
u8 ZorvekReturnRuntime_FilterRead(u32, u8 value, const WramReadContext*, CpuState*) { return value; }
void ZorvekReturnRuntime_GetStatus(ZorvekReturnStatus* status) {
  if (status) *status = {1, "Return is not available."};
}
bool ZorvekReturnRuntime_Request(ZorvekReturnStatus* status) {
  zorvek_call_trace("ZorvekReturnRuntime_Request");
  // GetStatus checks the pointer, so a null status is accepted here too.
  ZorvekReturnRuntime_GetStatus(status);
  return false;
}

void ZorvekCampaignDebug_BeforeFrame() { zorvek_call_trace("ZorvekCampaignDebug_BeforeFrame"); }
