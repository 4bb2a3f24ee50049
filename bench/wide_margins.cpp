// The margin actors' frame assembly over a crafted capture: 32 queued actors
// matched against the 64 sprites the game drew for them, some straddling the
// picture's edges, every ROM span re-hashed on every use, at zoom 100 and 150.
// Repetitions give the median and the 99th percentile per frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "game/binding/rom_contract.h"
#include "game/wide/wide_entities.h"
#include "game/wide/wide_view.h"
#include "host/settings/config.h"
#include "runtime/cpu_bus.h"
#include "runtime/game_info.h"
#include "snes/cart.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "tests/support/wide_actors.h"

namespace {

constexpr u32 kKind = 41;

struct Machine {
  zvtest::WideActorsImage image;
  Snes* snes = nullptr;
  bool ok = false;
  Machine() {
    std::string error;
    if (!zvtest::wide_actors_image(&image, &error)) {
      std::fprintf(stderr, "wide actors image: %s\n", error.c_str());
      return;
    }
    for (u32 bank : {0x00u, 0x03u}) {
      image.stock[(bank << 15 | 0x1000) + 2] = 0x60;
      image.stock[(bank << 15 | 0x1000) + 8] = 0x70;
    }
    if (!rom_contract_fill(image.stock.data(), (u32)image.stock.size(), &image.contract, &error, &kRomScopeNoModules))
      return;
    rom_contract_inject(&image.contract.table);
    snes = snes_init(g_ram);
    if (!snes || !snes_loadRom(snes, image.stock.data(), (u32)image.stock.size())) return;
    g_snes = snes;
    g_ppu = snes->ppu;
    PpuSetExtraSpace(g_ppu, 64);
    ppu_write(g_ppu, 0x01, 0x02);
    ppu_write(g_ppu, 0x00, 0x0F);
    for (u32 a = 0x4000; a < 0x6000; a++) g_ppu->vram[a] = (u16)(a * 0x9E37 + 0x1234);
    for (u32 i = 0; i < 256; i++) g_ppu->cgram[i] = (u16)(i * 97 + 5) & 0x7FFF;
    g_config.widescreen_enabled = true;
    ok = true;
  }
  // 32 queued actors, the camera at (100, 50), and the capture of their sprites.
  void scene() {
    zvtest::ActorScene s(0, 100, 50);
    for (u32 k = 1; k <= 32; k++) {
      const i32 wx = 100 + (i32)((k * 37) % 280) - 8, wy = 60 + 4 * (i32)k;
      s.actor(64 * k, 1, kKind, wx, wy, 8 + kKind);
      s.queue(k - 1, 64 * k, wy - 50, 1);
    }
    std::memcpy(g_ram, s.wram.data(), sizeof g_ram);
    Ppu* p = g_ppu;
    for (u32 i = 0; i < 128; i++) p->oam[2 * i] = 240 << 8, p->oam[2 * i + 1] = 0;
    std::memset(p->oam_high, 0, sizeof p->oam_high);
    auto put = [p](u32 i, i32 x, i32 y, u16 tile, bool large) {
      p->oam[2 * i] = (u16)((x & 0xFF) | (y & 0xFF) << 8);
      p->oam[2 * i + 1] = tile;
      const u32 sh = 2 * (i % 4);
      p->oam_high[i / 4] = (u8)((p->oam_high[i / 4] & ~(3u << sh)) | ((((u32)x >> 8) & 1) | (large ? 2u : 0u)) << sh);
    };
    for (u32 k = 1; k <= 32; k++) {
      const u8* r = g_ram + 0x0500 + 64 * k;
      const i32 ox = (i16)(r[12] | r[13] << 8) + zvtest::type1_dx(kKind);
      const i32 oy = (i16)(r[14] | r[15] << 8) + zvtest::type1_dy(kKind);
      put(2 * (k - 1), ox, oy, 0x0060, true);
      put(2 * (k - 1) + 1, ox - 8, oy + 4, 0x0070, false);
    }
    WideFrameCapture* cap = zorvek_wide_frame_capture();
    std::memcpy(cap->wram, g_ram, kWideViewBytes);
    for (u32 i = 0; i < 256; i++) cap->sprite_table[2 * i] = (u8)p->oam[i], cap->sprite_table[2 * i + 1] = (u8)(p->oam[i] >> 8);
    std::memcpy(cap->sprite_table + 512, p->oam_high, 32);
    cap->generation = RtlStateGeneration();
    cap->captured = 1;
    cap->producer_bound = 0;
  }
};

Machine& machine() {
  static Machine m;
  return m;
}

void BM_BeginFrame(benchmark::State& state) {
  Machine& m = machine();
  if (!m.ok) {
    state.SkipWithError("no machine");
    return;
  }
  ZorvekWide_SetZoom((int)state.range(0));
  m.scene();
  WideFrameCapture* cap = zorvek_wide_frame_capture();
  for (auto _ : state) {
    cap->serial++;
    ZorvekWideEntities_BeginFrame(true);
  }
  if (zorvek_wide_emission()->object_count == 0) state.SkipWithError("no margin objects");
  ZorvekWide_SetZoom(100);
}

double p99(const std::vector<double>& v) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  return s.empty() ? 0 : s[std::min(s.size() - 1, (size_t)(0.99 * (double)s.size()))];
}

BENCHMARK(BM_BeginFrame)
    ->Arg(100)
    ->Arg(150)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(1)
    ->Repetitions(1000)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("p99", p99);

}  // namespace
