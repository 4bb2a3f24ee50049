// ZorvekNativeRevival: the continuation of the wait that the inventory's
// consume-and-return routine ($01:CDB7) calls at $01:CDDC, and the hook handler
// that lets the routine above its owner ($01:D8D4) continue translated once the
// owner returns. Reached only through the recovery module.
#pragma once
#include "game/natives/continuation_rom.h"

struct ZorvekRevivalStats {
  u64 wait_takes;
  u64 ancestor_returns;
  u64 refusals;
};

unsigned ZorvekNativeRevivalDescriptors(AotContinuation* dst, int capacity);
int ZorvekNativeRevivalSource(const AotContinuation* d);
int ZorvekNativeRevivalHook(u32 event, CpuState* cpu, u32 pc, u32 target, const AotContinuation* d, u16 stack,
                            AotResumeProposal* out);
const ZorvekRevivalStats* ZorvekNativeRevivalGetStats();
void zorvek_native_revival_reset_for_tests();
