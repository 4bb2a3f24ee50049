// The decompressor, the Save service and the boot-ROM transfer, each run
// natively (the image's contract injected) against the same run interpreted
// (the shipped, empty table: every hook refuses): a dictionary block that
// decodes to 4 KiB and one Save of the player data on the waves image, the
// largest pack's upload on the music image.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/natives_entry.h"
#include "engine/bridge.h"
#include "engine/hooks.h"
#include "game/binding/rom_contract.h"
#include "game/natives/dictionary_decoder.h"
#include "game/natives/services.h"
#include "game/natives/sound_upload.h"
#include "guest/apu_sync.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "runtime/frame.h"
#include "runtime/game.h"
#include "guest/game_info.h"
#include "guest/io_regs.h"
#include "snes/snes.h"
#include "tests/support/zorvek_image.h"

namespace {

struct Image {
  std::vector<u8> rom;
  RomContractOwned contract;
  bool ready = false;
  explicit Image(const char* fixture) {
    std::string error;
    ready = zvtest::zorvek_image(&rom, &contract, &error, fixture, nullptr);  // both hold every expected byte
  }
};

// A console from the image on the absolute APU timeline, the table in force.
bool boot(benchmark::State& state, Image& image, bool native) {
  if (!image.ready || !SnesInit(image.rom.data(), (u32)image.rom.size())) {
    state.SkipWithError("fixture image is missing");
    return false;
  }
  rom_contract_inject(native ? &image.contract.table : nullptr);
  interp_bridge_set_pre_opcode_hook(0, nullptr);
  RtlEnableExtendedFrameTiming();
  rtl_apu_frame_begin();
  snes_frame_counter = 1;
  WriteReg(0x2143, 0);
  return true;
}

// Native mode, m set, x clear, I set, at pc; the stack holds `frame` (pushed
// from the first byte down).
void craft(u32 pc, u8 db, u8 entry_kind, std::initializer_list<u8> frame) {
  zvbench::craft_entry(pc, 0x01F0, db, entry_kind);
  for (u8 b : frame) g_ram[g_cpu.S--] = b;
}

// Runs from pc to the guest's WAI, each pass a frame's worth of master cycles
// with the module's before-frame first.
void run_to_wai(u32 pc, void (*before_frame)()) {
  for (int pass = 0; pass < 10000; pass++) {
    before_frame();
    interp_bridge_set_master_deadline(g_cpu.master_clock + 357368);
    interp_bridge_run_until_quiescent(&g_cpu, pc);
    interp_bridge_set_master_deadline(0);
    if (interp_bridge_lle_took_wai()) return;
    pc = interp_bridge_lle_resume_pc();
  }
}

Image& waves() {
  static Image image("zorvek_waves.sfc");
  return image;
}

void BM_Decode4KiB(benchmark::State& state) {
  if (!boot(state, waves(), state.range(0) != 0)) return;
  ZorvekNativeDecode63_ResetForTests();
  for (auto _ : state) {
    craft(0x009143, 0, 3, {0x01, 0x7F, 0xFF});
    g_ram[0xE0] = 0x00;
    g_ram[0xE1] = 0x81;
    g_ram[0xE2] = 0x06;
    run_to_wai(0x009143, ZorvekNativeDecode63_BeforeFrame);
  }
  state.counters["native"] = (double)ZorvekNativeDecode63_Stats()->instructions / (double)state.iterations();
  rom_contract_inject(nullptr);
}
BENCHMARK(BM_Decode4KiB)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_Save(benchmark::State& state) {
  if (!boot(state, waves(), state.range(0) != 0)) return;
  ZorvekServices65_ResetForTests();
  for (u32 i = 0x0480; i < 0x1000; i++) g_ram[i] = (u8)(i * 13);
  for (auto _ : state) {
    craft(0x009370, 0, 3, {0x01, 0x7F, 0xFF});
    run_to_wai(0x009370, ZorvekServices65_BeforeFrame);
  }
  state.counters["native"] = (double)ZorvekServices65_Stats()->persistence / (double)state.iterations();
  rom_contract_inject(nullptr);
}
BENCHMARK(BM_Save)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// The largest pack ($0C:8000) from the bank upload's call at $0C:FEE0, whose
// tail returns with an RTL to a WAI at $7E:2000.
void BM_UploadLargestPack(benchmark::State& state) {
  static Image music("zorvek_music.sfc");
  if (!boot(state, music, state.range(0) != 0)) return;
  ZorvekNativeSpc63_ResetForTests();
  const u8 halt[] = {0xCB, 0x80, 0xFD};
  std::memcpy(g_ram + 0x2000, halt, sizeof halt);
  for (auto _ : state) {
    craft(0x0CFF69, 1, 2, {0x7E, 0x1F, 0xFF, 0xFE, 0xE2});
    g_ram[0x1C] = 0x00;
    g_ram[0x1D] = 0x80;
    g_ram[0x1E] = 0x0C;
    run_to_wai(0x0CFF69, ZorvekNativeSpc63_BeforeFrame);
  }
  state.counters["native"] = (double)ZorvekNativeSpc63_Stats()->payload64 / (double)state.iterations();
  rom_contract_inject(nullptr);
}
BENCHMARK(BM_UploadLargestPack)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
