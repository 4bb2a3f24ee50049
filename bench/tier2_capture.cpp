// The cost of tier-2 capture: whole frames of interpreter-heavy test ROMs with the
// capture off and on (journal, instruction costs, the manifest every 5 s under a
// temporary folder). Each configuration runs the same 600 frames after the same 60
// frames of start-up, in its own process (--benchmark_filter), so the guest does the
// same work. Reported as frames per second (items_per_second).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/beam_frames.h"
#include "engine/bridge.h"
#include "engine/tier2_capture.h"
#include "engine/tier2_manifest.h"
#include "guest/apu_sync.h"
#include "runtime/beam_driver.h"
#include "runtime/frame.h"
#include "runtime/game.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "tests/support/support.h"

namespace {

using namespace bench_frames;

void run_rom(benchmark::State& state, const std::string& path, bool capture) {
  std::vector<uint8_t> rom = read_rom(state, path);
  if (rom.empty()) return;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("zv_bench_capture_" + std::to_string(getpid()));
  setenv("OSTRELVANE_COVERAGE_DIR", dir.c_str(), 1);
  Snes* snes = boot(state, rom);
  if (!snes) return;
  tier2_coverage_install();
  tier2_capture_set_identity(rtl_rom_sha256_hex(), rtl_rom_program_id(), "", rtl_rom_mapper_name());
  tier2_capture_configure(false, capture ? 1 : 0, -1);
  std::vector<u32> frame;
  begin_drawing(snes, frame);
  run_frames(60);
  u64 steps = g_interp_bridge_steps;
  for (auto _ : state) {
    RtlRunFrame(0);
    Tier2CoverageTick();
    kTitle.draw_frame();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["cost_keys_dropped"] = (double)tier2_capture_dropped_costs();
  state.counters["steps_per_frame"] = (double)(g_interp_bridge_steps - steps) / (double)state.iterations();
  tier2_capture_configure(false, 0, -1);  // the final manifest
  tier2_capture_close();
  std::filesystem::remove_all(dir);
  benchmark::DoNotOptimize(frame.data());
}

std::string public_rom(const char* name) { return zvtest::testdata_dir() + "/roms/" + name + ".sfc"; }
std::string fixture_rom(const char* name) { return zvtest::fixture_dir() + "/" + name + ".sfc"; }

void BM_CpuAdcCaptureOff(benchmark::State& s) { run_rom(s, public_rom("CPUADC"), false); }
void BM_CpuAdcCaptureOn(benchmark::State& s) { run_rom(s, public_rom("CPUADC"), true); }
void BM_ConsoleIoCaptureOff(benchmark::State& s) { run_rom(s, fixture_rom("console_io"), false); }
void BM_ConsoleIoCaptureOn(benchmark::State& s) { run_rom(s, fixture_rom("console_io"), true); }

// One recorded interpreted instruction, over 4,096 distinct entry keys.
void BM_RecordInstruction(benchmark::State& state) {
  tier2_capture_configure(false, 1, -1);
  u32 i = 0;
  for (auto _ : state) {
    tier2_capture_instruction(0x808000 + (i & 4095) * 3, i & 3, 0, 3);
    i++;
  }
  state.SetItemsProcessed(state.iterations());
  tier2_capture_configure(false, 0, -1);
}
BENCHMARK(BM_RecordInstruction);

BENCHMARK(BM_CpuAdcCaptureOff)->Unit(benchmark::kMicrosecond)->Iterations(600);
BENCHMARK(BM_CpuAdcCaptureOn)->Unit(benchmark::kMicrosecond)->Iterations(600);
BENCHMARK(BM_ConsoleIoCaptureOff)->Unit(benchmark::kMicrosecond)->Iterations(600);
BENCHMARK(BM_ConsoleIoCaptureOn)->Unit(benchmark::kMicrosecond)->Iterations(600);

}  // namespace
