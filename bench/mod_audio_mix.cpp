// Mixing all eight mod voices into one stereo device buffer at 48 kHz.
#include <benchmark/benchmark.h>

#include <vector>

#include "runtime/mod_audio.h"

namespace {

void BM_ModAudioEightVoices(benchmark::State& state) {
  std::vector<i16> pcm(44100 * 2);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = (i16)((i % 200) * 100 - 10000);
  // Both sounds cover the same 88,200 values: 44,100 stereo frames at 44,100 Hz last one second,
  // 88,200 mono frames at 22,050 Hz last four.
  u32 stereo = snes_mod_audio_register_pcm_s16(pcm.data(), 44100, 44100, 2);
  u32 mono = snes_mod_audio_register_pcm_s16(pcm.data(), 88200, 22050, 1);
  for (int v = 0; v < 8; ++v) {
    // Odd voices take the mono sound and even ones the stereo; looping keeps them sounding however
    // many iterations run.
    u32 h = snes_mod_audio_play_loop(v & 1 ? mono : stereo, 60, 0, 0);
    snes_mod_audio_set_voice_pitch(h, 700 + 100 * v);
  }
  int frames = (int)state.range(0);
  std::vector<i16> out((size_t)frames * 2);
  for (auto _ : state) {
    snes_mod_audio_mix(out.data(), frames, 48000, 2);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * frames);
  // The voices stop before the sounds they play are unregistered.
  snes_mod_audio_stop_all();
  snes_mod_audio_unregister(stereo);
  snes_mod_audio_unregister(mono);
}
BENCHMARK(BM_ModAudioEightVoices)->Arg(1024);

}  // namespace
