// What the audio thread pays for one device buffer (resampling the S-DSP ring to
// 48 kHz, fades and the mixers behind it), what the shadow mixer adds to each
// S-DSP step, and what the main thread pays to catch the APU up through a frame.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "snes/apu_lock.h"
#include "guest/apu_sync.h"
#include "runtime/audio_render.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "snes/apu.h"
#include "snes/dsp.h"
#include "snes/dsp_shadow.h"
#include "snes/snes.h"

namespace {

struct Console {
  Snes* snes;
  Console() {
    snes = snes_init(g_ram);
    snes_reset(snes, true);
    cpu_state_init(&g_cpu, g_ram);
  }
  ~Console() { snes_free(snes); }
};

// The extended frame timing on from frame 1 with a fresh APU timeline, for the
// frame-paced benchmarks; off again with the frame counter at 0 when it goes.
struct FrameTimeline {
  FrameTimeline() {
    g_extended_frame_timing = 1;
    snes_frame_counter = 1;
    rtl_apu_reset_timeline();
  }
  ~FrameTimeline() {
    g_extended_frame_timing = 0;
    snes_frame_counter = 0;
  }
};

void fill_ring(Dsp* d, u32 frames) {
  for (u32 k = 0; k < frames && d->ringWrite - d->ringRead < kDspRingFrames; k++) {
    i16* f = d->ring.frames[d->ringWrite % kDspRingFrames];
    f[0] = (i16)((k * 97) & 0x3FFF);
    f[1] = (i16)-f[0];
    d->ringWrite++;
  }
}

void BM_RenderDeviceBuffer48k(benchmark::State& state) {
  Console c;
  Dsp* d = c.snes->apu->dsp;
  RtlSetAudioOutputRate(48000);
  rtl_audio_reset_output_state();
  const int frames = (int)state.range(0);
  std::vector<i16> out((size_t)frames * 2);
  fill_ring(d, 4096);
  for (auto _ : state) {
    // Keep the ring near the fill target, as a steady producer would.
    if (dsp_available(d) < 3000) fill_ring(d, frames);
    RtlRenderAudio(out.data(), frames, 2);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_RenderDeviceBuffer48k)->Arg(512)->Arg(2048);

// One S-DSP step with and without the shadow mixer armed (eight silent voices:
// the remix and the verifier cost the same whatever the voices play).
void BM_DspStepShadow(benchmark::State& state) {
  bool armed = state.range(0) != 0;
  if (armed) setenv("OSTRELVANE_AUDIO_SHADOW", "1", 1);
  dsp_shadow_install_hooks();
  std::vector<u8> ram(0x10000);
  Dsp* d = dsp_init(ram.data());
  dsp_reset(d);
  for (auto _ : state) {
    dsp_cycle(d);
    if (dsp_available(d) > 4096) dsp_trimSamples(d, 0);
  }
  dsp_free(d);
  g_dsp_shadow_hooks = DspShadowHooks{};
  unsetenv("OSTRELVANE_AUDIO_SHADOW");
  state.SetLabel(armed ? "shadow armed" : "hardware only");
}
BENCHMARK(BM_DspStepShadow)->Arg(0)->Arg(1);

// The frame boundary of one nominal frame (17,088 APU cycles) on the timeline.
void BM_FrameBoundaryCatchUp(benchmark::State& state) {
  Console c;
  Dsp* d = c.snes->apu->dsp;
  FrameTimeline timeline;
  for (auto _ : state) {
    rtl_apu_frame_begin();
    g_cpu.master_clock += 357368;
    snes_frame_counter++;
    rtl_apu_frame_boundary();
    dsp_trimSamples(d, 0);
  }
  state.SetItemsProcessed(state.iterations() * 17088);
}
BENCHMARK(BM_FrameBoundaryCatchUp);

// The periodic flush after every committed instruction: mostly a few
// comparisons, a catch-up once per 1,024 master cycles (instructions of 8).
void BM_PaceCheckPerInstruction(benchmark::State& state) {
  Console c;
  Dsp* d = c.snes->apu->dsp;
  FrameTimeline timeline;
  rtl_apu_frame_begin();
  RtlApuLock();
  rtl_sync_apu_to_cpu_locked();  // maps the queue
  RtlApuUnlock();
  u64 n = 0;
  for (auto _ : state) {
    g_cpu.master_clock += 8;
    rtl_apu_pace_check();
    if ((++n & 0xFFFF) == 0) {
      dsp_trimSamples(d, 0);
      rtl_apu_frame_begin();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PaceCheckPerInstruction);

}  // namespace
