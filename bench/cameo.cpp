// Per captured frame, the host-drawn figures' costs on the synthetic image: the
// cameo's line checks over 224 lines with its line-1 work (site test, font
// capture and the OAM scan for the hero's sprites), and the sword's Prepare
// during a swing (four tile comparisons and OAM scans, cue and extension).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "game/features/dialogue_font.h"
#include "game/features/easter_egg.h"
#include "game/features/sword_visual.h"
#include "snes/ppu.h"
#include "tests/support/contract_values.h"
#include "tests/support/zorvek_image.h"

namespace {

// The synthetic image; false (the benchmark skipped) when it is missing.
bool image(benchmark::State& state, std::vector<u8>* rom) {
  // The contract filled here dies on return; only the ROM bytes survive, so each caller injects
  // its own contract after patching them.
  RomContractOwned owned;
  std::string error;
  if (zvtest::zorvek_image(rom, &owned, &error)) return true;
  state.SkipWithError(error.c_str());
  return false;
}

// Stores v low byte first, as the guest does; a + 1 must lie inside w, since nothing checks it.
void put16(std::vector<u8>& w, u32 a, u16 v) {
  w[a] = (u8)v;
  w[a + 1] = (u8)(v >> 8);
}

// Register 0x01 gets 2, which puts the object tiles at VRAM word 0x4000, where both benchmarks
// write theirs.
void overworld_registers(Ppu* p) {
  const u8 regs[][2] = {{0x00, 0x0F}, {0x01, 0x02}, {0x05, 0x09}, {0x07, 0x71},
                        {0x08, 0x79}, {0x09, 0x3C}, {0x0B, 0x00}, {0x0C, 0x06}, {0x2C, 0x1F}};
  for (const auto& r : regs) ppu_write(p, r[0], r[1]);
}

void BM_CameoFrameLineChecks(benchmark::State& state) {
  std::vector<u8> rom;
  if (!image(state, &rom)) return;
  rom[0x2B2DF + 0x28] = 0x00;  // attributes at $7E:2000
  rom[0x2B2DF + 0x29] = 0x20;
  rom[0x2B2DF + 0x2A] = 0x7E;
  Ppu* p = ppu_init();
  overworld_registers(p);
  zvtest::ContractValues contract;
  contract.inject(rom, {kContractDialogueFontTable, kContractCameoRoom, kContractCameoCode, kContractCameoData});
  ZorvekEasterEgg_Init(rom.data(), (u32)rom.size());
  std::vector<u8> w(1u << 17, 0);
  // Copied after the patch above, so the pointer bytes also land in work RAM, at 0x78 to 0x7A.
  for (int i = 0; i < 56; i++) w[0x50 + i] = rom[0x2B2DF + i];
  w[0x0500] = 0xC0;
  put16(w, 0x0520, 12);
  put16(w, 0x0502, 1232);
  put16(w, 0x0504, 1020);  // in front: the OAM scan runs
  w[0x8A] = 0x7F;
  w[0x8C] = 0x40;
  w[0x8D] = 0x7F;
  put16(w, 0x0480, 1104);
  put16(w, 0x0482, 896);
  // Scroll registers take two writes, low byte first: 0x50 then 0x04 gives 0x0450 = 1104. They
  // match the words at 0x0480 and 0x0482, so the hero is at 1232 - 1104 = 128, 1020 - 896 = 124 on
  // screen.
  for (u8 r : {0x0D, 0x0F}) ppu_write(p, r, 0x50), ppu_write(p, r, 0x04);  // 1104
  for (u8 r : {0x0E, 0x10}) ppu_write(p, r, 0x80), ppu_write(p, r, 0x03);  // 896
  // All 128 sprites are on screen, x 118 to 133 and y 90 to 105.
  for (int i = 0; i < 128; i++) {
    p->oam[2 * i] = (u16)((118 + (i & 15)) | (90 + (i >> 3)) << 8);
    p->oam[2 * i + 1] = (u16)(i % 36);
  }
  for (u32 k = 0; k < 0x1000; k++) p->vram[0x4000 + k] = (u16)(k * 2654435761u >> 7);
  const u64 generation = 3;
  ZorvekEasterEgg_Observe(w.data(), (u32)w.size(), generation, true);
  ZorvekEasterEgg_BeginFrame(generation);
  for (int line = 1; line <= 224; line++) ZorvekEasterEgg_ObserveRaster(p, line, w.data(), generation, false);
  ZorvekEasterEgg_EndFrame(generation);
  ZorvekEasterEggView view{};
  zorvek_easter_egg_view(&view);
  // One untimed frame proves the set-up. After an error the timed loop does not run, but the
  // clean-up below still does.
  if (!view.kept_valid) state.SkipWithError("the frame does not qualify");
  for (auto _ : state) {
    ZorvekEasterEgg_BeginFrame(generation);
    for (int line = 1; line <= 224; line++) ZorvekEasterEgg_ObserveRaster(p, line, w.data(), generation, false);
    ZorvekEasterEgg_EndFrame(generation);
  }
  rom_contract_inject(nullptr);
  ppu_free(p);
}
BENCHMARK(BM_CameoFrameLineChecks)->Unit(benchmark::kMicrosecond);

void BM_SwordPrepareDuringASwing(benchmark::State& state) {
  std::vector<u8> rom;
  if (!image(state, &rom)) return;
  static const i16 kStock[16] = {0, 28, -8, 12, -24, 8, 0, 17, -28, 0, -12, 8, -8, 24, -17, 0};
  // Negative entries are stored in two's complement: -8 becomes F8 FF.
  for (int i = 0; i < 16; i++) rom[0xB6F0 + 2 * i] = (u8)kStock[i], rom[0xB6F1 + 2 * i] = (u8)(kStock[i] >> 8);
  const u32 step = 1, frame = 37;
  // Two little-endian words for frame 37, x +8 and y -6 (FA FF); bx and by below add the same
  // offsets.
  rom[0xE2D4 + 4 * frame] = 8;
  rom[0xE2D4 + 4 * frame + 1] = 0;
  rom[0xE2D4 + 4 * frame + 2] = (u8)-6;
  rom[0xE2D4 + 4 * frame + 3] = 0xFF;
  Ppu* p = ppu_init();
  overworld_registers(p);
  // Y 240 is below the 224-line picture, so only the four entries set below are visible.
  for (int i = 0; i < 128; i++) p->oam[2 * i] = 240 << 8;
  const i32 sx = 120, sy = 100, bx = sx + 8, by = sy - 6;
  for (u32 i = 0; i < 4; i++) {
    // Tile number in bits 0-8, palette 2 and priority 2: 0x2464 for the first tile.
    const u16 d = (u16)((100 + i) | 2 << 9 | 2 << 12);
    rom[0xF28E + 8 * step + 2 * i] = (u8)d;
    rom[0xF28E + 8 * step + 2 * i + 1] = (u8)(d >> 8);
    // Bytes 14 and 15 are planes 0 and 1 of the bottom row, so only that row is opaque.
    for (u32 k = 0; k < 32; k++) rom[0x88000 + 32 * (100 + i) + k] = (u8)(k == 14 || k == 15 ? 0xFF : 0);
    // The same tile bytes packed into VRAM words as tiles 25 to 28, so the comparisons with the
    // ROM match.
    for (u32 k = 0; k < 16; k++)
      p->vram[0x4000 + 16 * (25 + i) + k] =
          (u16)(rom[0x88000 + 32 * (100 + i) + 2 * k] | rom[0x88000 + 32 * (100 + i) + 2 * k + 1] << 8);
    // A 2x2 block of 8-pixel sprites with its corner at (128, 94); the attributes keep d's upper
    // bits but name the VRAM tile.
    p->oam[2 * (10 + i)] = (u16)(((bx + 8 * (i & 1)) & 0xFF) | ((by + 8 * (i >> 1)) & 0xFF) << 8);
    p->oam[2 * (10 + i) + 1] = (u16)((d & 0xFE00) | (25 + i));
  }
  zvtest::ContractValues contract;
  std::vector<const char*> ids(std::begin(kContractSwordSpanIds), std::end(kContractSwordSpanIds));
  ids.push_back(kContractSwordRange);
  contract.inject(rom, ids);
  std::vector<u8> w(1u << 17, 0);
  w[0x0500] = 0xC0;
  w[0x0501] = 0x10;
  // These two bytes must select the ROM records filled above, hence the shared constants.
  w[0x051C] = (u8)frame;
  w[0x051D] = (u8)step;
  put16(w, 0x0480, 400);
  put16(w, 0x0482, 300);
  put16(w, 0x0502, 400 + sx);
  put16(w, 0x0504, 300 + sy);
  put16(w, 0x050C, sx);
  put16(w, 0x050E, sy);
  ZorvekSwordVisual_SetRangeCue(true);
  if (!ZorvekSwordVisual_Prepare(p, rom.data(), (u32)rom.size(), w.data(), true))
    state.SkipWithError("the swing does not qualify");
  for (auto _ : state)
    benchmark::DoNotOptimize(ZorvekSwordVisual_Prepare(p, rom.data(), (u32)rom.size(), w.data(), true));
  // Detaches the extra objects and resets the cue and contract, which would otherwise outlast this
  // benchmark.
  PpuSetExtraObjects(p, nullptr, 0);
  ZorvekSwordVisual_SetRangeCue(false);
  rom_contract_inject(nullptr);
  ppu_free(p);
}
BENCHMARK(BM_SwordPrepareDuringASwing)->Unit(benchmark::kMicrosecond);

}  // namespace
