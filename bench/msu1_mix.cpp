// What the audio thread pays for MSU-1: mixing one device buffer at 48 kHz
// (track reads from a cached file, under the audio lock as the renderer
// holds it), and what a track load costs the emulation thread.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "snes/apu_lock.h"
#include "snes/msu1.h"

namespace {

double rate48k() { return 48000.0; }

struct Pack {
  std::filesystem::path dir;
  Pack() {
    dir = std::filesystem::temp_directory_path() / ("msu1_bench_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    // Ten seconds of a tone with a loop point at one second.
    std::vector<char> b = {'M', 'S', 'U', '1', (char)0x44, (char)0xAC, 0, 0};
    for (int i = 0; i < 441000; ++i) {
      short s = (short)((i % 100) * 300 - 15000);
      for (int c = 0; c < 2; ++c) {
        b.push_back((char)(s & 0xFF));
        b.push_back((char)((s >> 8) & 0xFF));
      }
    }
    std::ofstream((dir / "bench-1.pcm").string(), std::ios::binary).write(b.data(), (std::streamsize)b.size());
    setenv("OSTRELVANE_MSU1", (dir / "bench").string().c_str(), 1);
    msu1_init();
    msu1_set_output_rate_source(rate48k);
  }
  ~Pack() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Pack& pack() {
  static Pack p;
  return p;
}

void play_track() {
  msu1_write(0x2004, 1);
  msu1_write(0x2005, 0);
  msu1_write(0x2007, 3);
}

void BM_Msu1MixBuffer(benchmark::State& state) {
  pack();
  play_track();
  int frames = (int)state.range(0);
  std::vector<i16> out((size_t)frames * 2);
  for (auto _ : state) {
    RtlApuLock();
    msu1_mix(out.data(), frames);
    RtlApuUnlock();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_Msu1MixBuffer)->Arg(256)->Arg(1024)->Arg(4096);

void BM_Msu1TrackLoad(benchmark::State& state) {
  pack();
  for (auto _ : state) play_track();
}
BENCHMARK(BM_Msu1TrackLoad);

}  // namespace
