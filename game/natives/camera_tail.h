// ZorvekNativeCamera: in the centred-camera form of the ROM, the tail jump at
// $01:83F3 of the camera routine into the actor update dispatcher ($01:A7B5)
// continues translated, with the near return to $01:80CD already known.
#pragma once
#include "game/natives/continuation_rom.h"

struct ZorvekCameraStats {
  u64 calls;
  u64 armed;
  u64 proposals;
  u64 takes;
  u64 refusals;
};

void ZorvekNativeCameraBeforeFrame();
void ZorvekNativeCameraObserve(u32 event, CpuState* cpu, u32 pc, u32 target, const AotContinuation* d, u16 stack);
int camera_tail(CpuState* cpu, u32 site, u32 target, AotResumeProposal* out);
const ZorvekCameraStats* ZorvekNativeCameraGetStats();
void zorvek_native_camera_reset_for_tests();
