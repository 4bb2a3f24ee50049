// The guest bus paths every translated instruction takes: WRAM bytes and words
// (with and without a read filter installed, and with the binding's world read
// filter chain), LoROM ROM words, battery RAM, the plain-ROM fast path and the
// instruction commit.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "game/binding/game_host.h"
#include "game/binding/rom_contract.h"
#include "game/wide/wide_ai.h"
#include "game/wide/wide_view.h"
#include "hostbase/config.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "guest/game_info.h"
#include "snes/cart.h"
#include "snes/snes.h"
#include "tests/support/rom_builder.h"
#include "tests/support/zorvek_image.h"

namespace {

struct Bench {
  Snes* snes;
  CpuState cpu{};
  Bench() {
    snes = snes_init(g_ram);
    snes_reset(snes, true);
    zvtest::RomBuilder b(zvtest::RomMap::LoRom, 0x100000);
    for (u32 i = 0; i < b.image.size(); i++) b.image[i] = (u8)i;
    zvtest::RomHeaderSpec spec;
    spec.cart_type = 0x02;
    spec.ram_size_code = 3;
    b.header(spec);
    snes_loadRom(snes, b.image.data(), (u32)b.image.size());
    g_rom = snes->cart->rom;
    g_sram = snes->cart->ram;
    g_sram_size = (u32)snes->cart->ramSize;
    cpu_state_init(&g_cpu, g_ram);
    cpu_state_init(&cpu, g_ram);
  }
  ~Bench() {
    g_rom = g_sram = nullptr;
    g_sram_size = 0;
    snes_free(snes);
  }
};

void BM_WramRead8(benchmark::State& state) {
  Bench b;
  u16 a = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cpu_read8(&b.cpu, 0x7E, a));
    a = (u16)(a + 7);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WramRead8);

u8 pass_filter(u32, u8 v, const WramReadContext*) { return v; }

// Reads spread over the low 8 KiB of WRAM through `filter`.
void filtered_reads(benchmark::State& state, CpuState* cpu, CpuWramReadFilter filter) {
  cpu_set_wram_read_filter_hook(filter);
  u16 a = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cpu_read8(cpu, 0x00, a & 0x1FFF));
    a = (u16)(a + 7);
  }
  cpu_set_wram_read_filter_hook(nullptr);
  state.SetItemsProcessed(state.iterations());
}

void BM_WramRead8Filtered(benchmark::State& state) {
  Bench b;
  filtered_reads(state, &b.cpu, pass_filter);
}
BENCHMARK(BM_WramRead8Filtered);

u8 world_filter(u32 offset, u8 v, const WramReadContext* ctx) { return ZorvekHost_WorldRead(offset, v, ctx, g_ram); }

// The world read filter chain on every WRAM byte: with the margin actor filter
// idle (0) and enabled over the wide actor image in a 16:9 frame (1), the read
// named by an interpreted instruction that is none of the four sites.
void BM_WramRead8WorldChain(benchmark::State& state) {
  Bench b;
  std::vector<u8> rom;
  RomContractOwned contract;
  std::string error;
  if (state.range(0)) {
    if (!zvtest::zorvek_image(&rom, &contract, &error, "zorvek_wide_ai.sfc")) {
      state.SkipWithError(error.c_str());
      return;
    }
    rom_contract_inject(&contract.table);
    g_config.widescreen_enabled = true;
    ZorvekWideAI_Init(rom.data(), (u32)rom.size(), &g_cpu);
    ZorvekWideAI_BeginFrame(RtlStateGeneration(), 71, true);
    if (!ZorvekWideAI_Enabled()) {
      state.SkipWithError("the filter did not enable");
      return;
    }
  }
  const WramReadContext ctx{0x01A000, 0x01F0, 0, 1, 1, 0, 0, 1};
  const WramReadContext* previous = cpu_swap_wram_read_context(&ctx);
  filtered_reads(state, &b.cpu, world_filter);
  cpu_swap_wram_read_context(previous);
  ZorvekWideAI_Init(nullptr, 0, nullptr);
  g_config.widescreen_enabled = false;
  rom_contract_inject(nullptr);
}
BENCHMARK(BM_WramRead8WorldChain)->Arg(0)->Arg(1);

void BM_WramWrite16(benchmark::State& state) {
  Bench b;
  u16 a = 0;
  for (auto _ : state) {
    cpu_write16(&b.cpu, 0x7E, a, a);
    a = (u16)(a + 6);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WramWrite16);

void BM_RomRead16(benchmark::State& state) {
  Bench b;
  u32 a = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cpu_read16(&b.cpu, (u8)(0x80 | ((a >> 15) & 0x1F)), (u16)(0x8000 | a)));
    a += 9;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RomRead16);

void BM_PlainRomFastPath(benchmark::State& state) {
  Bench b;
  u32 a = 0;
  u8 v;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cpu_read8_plain_rom(&b.cpu, (u8)((a >> 15) & 0x1F), (u16)(0x8000 | a), &v));
    a += 9;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainRomFastPath);

void BM_SramReadWrite(benchmark::State& state) {
  Bench b;
  u16 a = 0;
  for (auto _ : state) {
    cpu_write8(&b.cpu, 0x70, a & 0x1FFF, (u8)a);
    benchmark::DoNotOptimize(cpu_read8(&b.cpu, 0x70, a & 0x1FFF));
    a = (u16)(a + 3);
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_SramReadWrite);

void BM_InstructionCommit(benchmark::State& state) {
  Bench b;
  for (auto _ : state) {
    g_cpu.master_clock += 12;
    cpu_instruction_timing_commit(&g_cpu);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InstructionCommit);

}  // namespace
