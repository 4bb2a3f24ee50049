// The native menu decoder on a job of the size of the largest menu job (14,084
// bytes out), from a copy of the work RAM to its commit, and one fill of the
// blank-tile buffer. On the menus image: the largest menu job through the
// decoder's entry against the guest decoder interpreted, and the rebuild's
// hook taking one tile's sections (prepare, queue, step; 1,088 tiles a room).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/natives_entry.h"
#include "engine/bridge.h"
#include "engine/hooks.h"
#include "game/binding/rom_contract.h"
#include "game/menus/menu_natives.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "runtime/game.h"
#include "tests/support/zorvek_image.h"

namespace {

// Pair-coded blocks of 12 pairs (codes 1..12, pair i doubling code i - 1) whose
// codes expand to 14,084 bytes in all, then a stored tail.
std::vector<u8> stream() {
  std::vector<u8> s(8, 0);
  u32 out = 0;
  while (out + 4096 <= 14084) {
    s.insert(s.end(), {12, 1, 1, 0});
    for (u8 i = 1; i <= 12; i++) s.push_back(i);
    for (int side = 0; side < 2; side++)
      for (u8 i = 1; i <= 12; i++) s.push_back(i == 1 ? 0x40 : (u8)(i - 1));
    s.push_back(12);
    out += 4096;
  }
  const u16 rest = (u16)(14084 - out);
  s.insert(s.end(), {0, 0, (u8)rest, (u8)(rest >> 8)});
  for (u32 i = 0; i < rest; i++) s.push_back((u8)i);
  return s;
}

void BM_MenuDecodeLargestJob(benchmark::State& state) {
  std::vector<u8> rom(1u << 20, 0), wram(kWramSize, 0);
  const std::vector<u8> s = stream();
  std::memcpy(&rom[0x80000], s.data(), s.size());
  wram[0xE1] = 0x80;
  wram[0xE2] = 0x10;
  CpuState cpu = {};
  cpu.wram = wram.data();
  cpu_state_unpack_p(&cpu, 0x20);
  cpu.S = 0x01E0;
  u32 consumed = 0, produced = 0;
  for (auto _ : state) {
    const bool ok = ZorvekMenuDecode_Expand(rom.data(), (u32)rom.size(), wram.data(), &cpu, &consumed, &produced);
    benchmark::DoNotOptimize(ok);
    if (!ok || produced != 14084) state.SkipWithError("the job did not decode");
  }
  state.SetBytesProcessed((int64_t)state.iterations() * 14084);
}
BENCHMARK(BM_MenuDecodeLargestJob);

void BM_MenuCloseFillHud(benchmark::State& state) {
  std::vector<u8> wram(kWramSize, 0);
  CpuState cpu = {};
  cpu.wram = wram.data();
  cpu_state_unpack_p(&cpu, 0x20);
  cpu.S = 0x01E0;
  for (auto _ : state) benchmark::DoNotOptimize(ZorvekMenuClose_FillHud(wram.data(), &cpu));
}
BENCHMARK(BM_MenuCloseFillHud);

struct MenusConsole {
  std::vector<u8> rom;
  RomContractOwned contract;
  bool ready = false;
  MenusConsole() {
    std::string error;
    ready = zvtest::zorvek_image(&rom, &contract, &error, "zorvek_menus.sfc", &kRomScopeNoModules) &&
            SnesInit(rom.data(), (u32)rom.size()) != nullptr;
  }
};
MenusConsole& menus(benchmark::State& state) {
  static MenusConsole c;
  if (!c.ready) state.SkipWithError("fixture zorvek_menus.sfc is missing");
  rom_contract_inject(&c.contract.table);
  interp_bridge_set_pre_opcode_hook(0, nullptr);
  return c;
}
void put16(u32 at, u16 v) {
  g_ram[at] = (u8)v;
  g_ram[at + 1] = (u8)(v >> 8);
}
void put24(u32 at, u32 v) {
  put16(at, (u16)v);
  g_ram[at + 2] = (u8)(v >> 16);
}
// The game in a menu.
void menu_mode() {
  g_ram[0x023D] = 0x80;
  g_ram[0x0275] = 0x81;
  g_ram[0x100E] = 0;
}
void menu_chain(u32 at) {
  put24(at, 0x0080E3);
  g_ram[at + 3] = 2;
  put24(at + 4, 0x02B73A);
}

// Menu job 1 ($10:C5AE, 9,237 bytes to 14,084) as the menu calls it.
void enter_menu_job() {
  zvbench::craft_entry(0x009143, 0x01C0, 1, 3);
  menu_mode();
  put24(0x01C1, 0x0094D6);
  put24(0x01C6, 0x02BF76);
  put16(0x01C9, 0xB6C2);
  put24(0xE0, 0x10C5AE);
  g_ram[0xE4] = 0;
  put16(0x028A, 0x0000);
  put16(0x028C, 0x0A00);
}

void BM_MenuDecodeJobNative(benchmark::State& state) {
  menus(state);
  for (auto _ : state) {
    enter_menu_job();
    u32 result = 0;
    if (!ZorvekMenuDecode_TryNative(&g_cpu, g_cpu.S, 3, 0x0094D7, &result)) state.SkipWithError("refused");
  }
  state.SetBytesProcessed((int64_t)state.iterations() * 14084);
  rom_contract_inject(nullptr);
}
BENCHMARK(BM_MenuDecodeJobNative)->Unit(benchmark::kMicrosecond);

void BM_MenuDecodeJobInterpreted(benchmark::State& state) {
  menus(state);
  for (auto _ : state) {
    enter_menu_job();
    interp_bridge_set_master_deadline(g_cpu.master_clock + 1000000000ull);
    interp_bridge_run_until_quiescent(&g_cpu, 0x009143);
    interp_bridge_set_master_deadline(0);
    if (!interp_bridge_lle_took_wai()) state.SkipWithError("the decoder did not return");
  }
  state.SetBytesProcessed((int64_t)state.iterations() * 14084);
  rom_contract_inject(nullptr);
}
BENCHMARK(BM_MenuDecodeJobInterpreted)->Unit(benchmark::kMicrosecond);

// One tile of the redraw through the hook: prepared at $01:8A10, queued (both
// layers) at $00:89EC and stepped at $01:8A32.
void BM_MenuCloseHookTile(benchmark::State& state) {
  menus(state);
  menu_mode();
  put24(0x88, 0x02D000);
  put24(0x8B, 0x02D0C0);
  put24(0x69, 0x02D200);
  put24(0x75, 0x02E000);
  u32 taken = 0;
  for (auto _ : state) {
    zvbench::craft_entry(0x018A10, 0x01C0, 1, 0);
    g_cpu.X = 5;
    g_cpu.Y = 7;
    put16(0xB8, 0x0128);
    put16(0xBA, 0x0058);
    put16(0x01C1, 0x8740);
    menu_chain(0x01C3);
    ZorvekMenuClose_Hook(&g_cpu, 0x018A10);
    taken += g_cpu.S == 0x01BE;
    for (const u32 record : {0x0002D0u, 0x0002E0u}) {
      g_cpu.PB = 0;
      g_cpu.S = 0x01B9;
      put24(0x01BA, record == 0x0002D0 ? 0x018A80 : 0x018A90);
      put16(0x01BD, 0x8A31);
      put24(0x08, record);
      g_ram[record] = g_ram[record + 1] = 1;
      put16(0x0238, 0x0100);
      g_cpu.A = 0;
      ZorvekMenuClose_Hook(&g_cpu, 0x0089EC);
      taken += g_ram[0x0238] == 0x04;
    }
    g_cpu.PB = 1;
    g_cpu.S = 0x01BE;
    ZorvekMenuClose_Hook(&g_cpu, 0x018A32);
    taken += g_cpu.S == 0x01C0;
    interp_bridge_clear_pre_opcode_redirect();
  }
  if (taken != 4 * state.iterations()) state.SkipWithError("a section was refused");
  rom_contract_inject(nullptr);
}
BENCHMARK(BM_MenuCloseHookTile);

}  // namespace
