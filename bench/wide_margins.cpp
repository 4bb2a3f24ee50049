// The margin actors' frame assembly over crafted captures, every ROM span
// re-hashed on every use. The crowd: 32 queued actors and 16 projectiles in
// the overworld's exact room, matched against the 96 sprites the game drew
// for them (some straddling the picture's edges), the actor atlas resident so
// that pose witnesses are taken, at zoom 100 and 150. The capacity scene: five
// queued actors of 50 cells and a far actor of 13, which stops the far pass
// for capacity (513 objects). Repetitions give the median and the 99th
// percentile per frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "game/binding/rom_contract.h"
#include "game/wide/wide_entities.h"
#include "game/wide/wide_entity_reports.h"
#include "game/wide/wide_view.h"
#include "hostbase/config.h"
#include "guest/cpu_bus.h"
#include "guest/game_info.h"
#include "snes/cart.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "tests/support/wide_actors.h"

namespace {

constexpr u32 kKind = 41;
// Facing 1 shows a frame of 50 cells whose small cells lie below the picture,
// facing 3 one of 13 cells.
const zvtest::WideLayout kLayouts[2] = {{zvtest::type1_first(kKind) + 4, 7, 7, 120},
                                        {zvtest::type1_first(kKind) + 12, 4, 3, 0}};

struct Machine {
  zvtest::WideActorsImage image;
  Snes* snes = nullptr;
  bool ok = false;
  Machine() {
    std::string error;
    if (!zvtest::wide_actors_margin_image(&image, kLayouts, 2, &error)) {
      std::fprintf(stderr, "wide actors image: %s\n", error.c_str());
      return;
    }
    rom_contract_inject(&image.contract.table);
    snes = snes_init(g_ram);
    if (!snes || !snes_loadRom(snes, image.stock.data(), (u32)image.stock.size())) return;
    g_snes = snes;
    g_ppu = snes->ppu;
    ppu_write(g_ppu, 0x01, 0x02);
    ppu_write(g_ppu, 0x00, 0x0F);
    for (u32 a = 0x4000; a < 0x6000; a++) g_ppu->vram[a] = (u16)(a * 0x9E37 + 0x1234);
    for (u32 i = 0; i < 256; i++) g_ppu->cgram[i] = (u16)(i * 97 + 5) & 0x7FFF;
    g_config.widescreen_enabled = true;
    ok = true;
  }

  void hide_sprites() {
    for (u32 i = 0; i < 128; i++) g_ppu->oam[2 * i] = 240 << 8, g_ppu->oam[2 * i + 1] = 0;
    std::memset(g_ppu->oam_high, 0, sizeof g_ppu->oam_high);
  }
  void sprite(u32 i, i32 x, i32 y, u16 tile, bool large) {
    Ppu* p = g_ppu;
    p->oam[2 * i] = (u16)((x & 0xFF) | (y & 0xFF) << 8);
    p->oam[2 * i + 1] = tile;
    const u32 sh = 2 * (i % 4);
    p->oam_high[i / 4] = (u8)((p->oam_high[i / 4] & ~(3u << sh)) | ((((u32)x >> 8) & 1) | (large ? 2u : 0u)) << sh);
  }
  // The scene in WRAM, its sprites in OAM, then the sprite-table DMA.
  void capture(const zvtest::ActorScene& s) {
    std::memcpy(g_ram, s.wram.data(), sizeof g_ram);
    zvtest::capture_shown(g_ppu);
  }
  // The actor atlas resident for room 0 and the view's graphics source.
  static void own_atlas(u32 source) {
    WideAtlas* atlas = zorvek_wide_atlas();
    std::memset(atlas->owned, 1, sizeof atlas->owned);
    atlas->complete = 1, atlas->generation = RtlStateGeneration(), atlas->room = 0, atlas->source = source;
  }

  // 32 queued actors and 16 projectiles, the camera at (100, 50), in the
  // overworld's exact room; the draw queue ordered by depth as the game keeps it.
  void crowd() {
    zvtest::ActorScene s(0, 100, 50);
    s.overworld();
    struct Entry {
      i32 key;
      u32 entity, type;
    };
    std::vector<Entry> queue;
    for (u32 k = 1; k <= 32; k++) {
      const i32 wx = 100 + (i32)((k * 37) % 280) - 8, wy = 60 + 4 * (i32)k;
      s.actor(64 * k, 1, kKind, wx, wy, zvtest::type1_first(kKind));
      queue.push_back({wy - 50, 64 * k, 1});
    }
    std::vector<u8*> projectiles;
    for (u32 n = 0; n < 16; n++) {
      const i32 sx = (i32)((n * 53) % 300) - 20, sy = 21 + 8 * (i32)n;
      // Queued at 63 for now; the queue is rewritten in depth order below.
      projectiles.push_back(s.projectile(n, 63, 11, 0, 0, 1, 100 + sx, 50 + sy, 18));
      queue.push_back({sy, 24 * n, 4});
    }
    std::sort(queue.begin(), queue.end(), [](const Entry& a, const Entry& b) { return a.key > b.key; });
    std::memset(s.wram.data() + 0x0EC0, 0, 6 * 64);
    s.put16(0x048C, 0);
    for (u32 i = 0; i < queue.size(); i++) s.queue(i, queue[i].entity, queue[i].key, queue[i].type);
    hide_sprites();
    u32 n = 0;
    for (u32 k = 1; k <= 32; k++) {
      const u8* r = s.wram.data() + 0x0500 + 64 * k;
      const i32 ox = (i16)(r[12] | r[13] << 8) + zvtest::type1_dx(kKind);
      const i32 oy = (i16)(r[14] | r[15] << 8) + zvtest::type1_dy(kKind);
      sprite(n++, ox, oy, 0x0060, true);
      sprite(n++, ox - 8, oy + 4, 0x0070, false);
    }
    for (const u8* p : projectiles) {
      const i32 ox = (i16)(p[9] | p[10] << 8) + zvtest::projectile_dx(11);
      const i32 oy = (i16)(p[11] | p[12] << 8) + zvtest::projectile_dy(11) - 13;
      sprite(n++, ox, oy, 0x0060, true);
      sprite(n++, ox - 8, oy + 4, 0x0070, false);
    }
    own_atlas(0x198000);
    capture(s);
  }

  // The camera at (cx, 50): the far actor of slot 1 at world x 400 (queued
  // when `witness`, so that its kind's animation is witnessed) and, unless
  // witnessing, five queued actors of 50 cells with their 16-pixel cells 20
  // columns into the left margin.
  void capacity(i32 cx, bool witness) {
    zvtest::ActorScene s(0, cx, 50);
    hide_sprites();
    u32 n = 0;
    const i32 dx = zvtest::type1_dx(kKind), dy = zvtest::type1_dy(kKind);
    s.actor(64, 1, kKind, 400, 130, kLayouts[1].frame)[10] = 3;
    if (witness) {
      s.queue(0, 64, 80, 1);
      const i32 ox = 400 - cx + dx, oy = 80 + dy;
      sprite(n++, ox, oy, 0x0060, true);
      for (i32 r = 0; r < 3; r++)
        for (i32 c = 0; c < 4; c++) sprite(n++, ox + 8 * c, oy + 8 * r, 0x0070, false);
    } else {
      for (u32 i = 0; i < 5; i++) {
        const i32 sy = 135 + 20 * (i32)i;
        s.actor(128 + 64 * i, 1, kKind, 499, 50 + sy, kLayouts[0].frame)[10] = 1;
        s.queue(i, 128 + 64 * i, sy, 1);
        sprite(n++, 499 - cx + dx, sy + dy, 0x0060, true);
      }
    }
    own_atlas(0);
    capture(s);
  }
};

Machine& machine() {
  static Machine m;
  return m;
}

// Runs the frame assembly once per iteration on a new capture serial.
void run_frames(benchmark::State& state) {
  WideFrameCapture* cap = zorvek_wide_frame_capture();
  for (auto _ : state) {
    cap->serial++;
    ZorvekWideEntities_BeginFrame(true);
  }
}

void BM_BeginFrame(benchmark::State& state) {
  Machine& m = machine();
  if (!m.ok) {
    state.SkipWithError("no machine");
    return;
  }
  PpuSetExtraSpace(g_ppu, 64);
  ZorvekWide_SetZoom((int)state.range(0));
  m.crowd();
  const u64 projectiles = zorvek_wide_report_counters()->projectile_emitted;
  run_frames(state);
  if (zorvek_wide_emission()->object_count == 0) state.SkipWithError("no margin objects");
  else if (zorvek_wide_report_counters()->projectile_emitted == projectiles)
    state.SkipWithError("no projectile in the margins");
  ZorvekWide_SetZoom(100);
}

void BM_BeginFrameOverCapacity(benchmark::State& state) {
  Machine& m = machine();
  if (!m.ok) {
    state.SkipWithError("no machine");
    return;
  }
  PpuSetExtraSpace(g_ppu, 128);
  ZorvekWide_SetZoom(100);
  m.capacity(300, true);
  ZorvekWideEntities_BeginFrame(true);
  m.capacity(510, false);
  const u64 gated = zorvek_wide_report_counters()->far_gated;
  run_frames(state);
  if (zorvek_wide_report_counters()->far_gated == gated) state.SkipWithError("the far pass was not stopped");
  else if (zorvek_wide_emission()->object_count != 5) state.SkipWithError("not the five queued cells");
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

BENCHMARK(BM_BeginFrameOverCapacity)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(1)
    ->Repetitions(1000)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("p99", p99);

}  // namespace
