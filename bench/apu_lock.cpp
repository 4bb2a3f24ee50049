// The audio lock's outermost take and release, as every catch-up makes it: while
// no other thread is announced (snesrun, the tools, the desktop program without
// a sound device) and while the audio callback's thread is announced but idle.
#include <benchmark/benchmark.h>

#include "snes/apu_lock.h"

static void BM_ApuLockTakeRelease(benchmark::State& state) {
  const bool shared = state.range(0) != 0;
  if (shared) rtl_apu_lock_begin_sharing();
  for (auto _ : state) {
    RtlApuLock();
    benchmark::ClobberMemory();
    RtlApuUnlock();
  }
  if (shared) rtl_apu_lock_end_sharing();
  state.SetLabel(shared ? "shared" : "not shared");
}
BENCHMARK(BM_ApuLockTakeRelease)->Arg(0)->Arg(1);
