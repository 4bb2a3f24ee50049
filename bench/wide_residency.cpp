// The wide entity layer's per-byte and per-frame costs: the actor atlas's
// 10,752-byte upload through the DMA unit in its three pieces with the VRAM
// write hook and the DMA start observer in and out, and the retained actor
// scene's validity test (atlas, palette and WRAM compares, and for a scene
// tied to the game's sprites the re-anchoring of every object).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "game/wide/wide_cells.h"
#include "game/wide/wide_entities.h"
#include "game/wide/wide_retained_actors.h"
#include "hostbase/config.h"
#include "guest/cpu_bus.h"
#include "snes/cart.h"
#include "snes/dma.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "tests/support/rom_builder.h"

namespace {

// Sets up a console with a built LoROM image, its work RAM in g_ram, and publishes it as g_snes
// and g_ppu. One benchmark drives it through register writes, so that the uploads pass through the
// real DMA path; the other fills the PPU memory directly, hands over matching objects and times
// the check of the retained scene. The destructor takes out the hooks and globals, so one run's
// hooks don't carry into the next.
struct Console {
  std::vector<u8> rom;
  Snes* snes;
  Console() {
    zvtest::RomBuilder b(zvtest::RomMap::LoRom, 1u << 20, 0);
    b.header(zvtest::RomHeaderSpec{});
    rom = b.build();
    snes = snes_init(g_ram);
    snes_reset(snes, true);
    snes_loadRom(snes, rom.data(), (u32)rom.size());
    g_snes = snes;
    g_ppu = snes->ppu;
    // Puts the sprite tiles at VRAM word 0x4000, the second table at 0x5000, with 8 and 16 pixel
    // sprites. The upload addresses and the cell_pixels call below rely on this.
    snes_write(snes, 0x2101, 0x02);
  }
  ~Console() {
    dma_set_start_observer(nullptr);
    ppu_set_vram_write_log_hook(nullptr);
    g_ppu = nullptr;
    g_snes = nullptr;
    snes_free(snes);
  }
  void reg(u16 a, u8 v) { snes_write(snes, a, v); }
  void upload(u32 source, u32 word, u32 size) {
    // Steps the VRAM address by one word after the high byte is written, as the two-register
    // transfer needs.
    reg(0x2115, 0x80);
    reg(0x2116, (u8)word), reg(0x2117, (u8)(word >> 8));
    // Channel 1's registers in order from 0x4310: mode, target 0x2118, 24-bit source, 16-bit size.
    // A transfer uses up the address and size, so they are written again for each piece.
    const u8 regs[] = {0x01, 0x18, (u8)source, (u8)(source >> 8), (u8)(source >> 16), (u8)size, (u8)(size >> 8)};
    for (u32 i = 0; i < sizeof regs; i++) reg((u16)(0x4310 + i), regs[i]);
    reg(0x420B, 0x02);
  }
};

void BM_AtlasUpload(benchmark::State& state) {
  const bool hooks = state.range(0) != 0;
  g_config.widescreen_enabled = true;
  Console c;
  if (hooks) ZorvekWideEntities_Init();
  ZorvekWideEntities_Reset();
  g_ram[0x048E] = 8;
  // Offset 0x17F80 in work RAM is 0x7F7F80 on the bus, the source address used below.
  for (u32 i = 0; i < kWideAtlasBytes; i++) g_ram[0x17F80 + i] = (u8)(i * 13);
  for (auto _ : state) {
    for (u32 done = 0; done < kWideAtlasBytes; done += 4096) {
      // The pieces are 4096, 4096 and 2560 bytes, going to words 0x4400, 0x4800 and 0x4C00.
      const u32 n = kWideAtlasBytes - done < 4096 ? kWideAtlasBytes - done : 4096;
      c.upload(0x7F7F80 + done, 0x4400 + done / 2, n);
    }
    benchmark::DoNotOptimize(zorvek_wide_atlas()->complete);
  }
  if (hooks && !zorvek_wide_atlas()->complete) state.SkipWithError("the upload was not followed");
  state.SetBytesProcessed((int64_t)state.iterations() * kWideAtlasBytes);
  state.SetLabel(hooks ? "hooks in" : "no hooks");
  g_config.widescreen_enabled = false;
}
BENCHMARK(BM_AtlasUpload)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// 32 objects over the left and right margins, tied to their sprites or not.
void BM_RetainedSceneValid(benchmark::State& state) {
  const bool tied = state.range(0) != 0;
  Console c;
  Ppu* p = g_ppu;
  for (u32 w = 0x4000; w < 0x6000; w++) p->vram[w] = (u16)(w * 0x9E37 + 0x1234);
  for (u32 i = 0; i < 256; i++) p->cgram[i] = (u16)(i * 97 + 5) & 0x7FFF;
  // The objects keep pointers into pixels, 256 entries for 16 x 16; static storage keeps both
  // arrays alive after the function returns.
  static u16 pixels[32][256];
  static PpuExtraObject objects[32];
  for (u32 k = 0; k < 128; k++) p->oam[2 * k] = (u16)(240 << 8);
  for (u32 k = 0; k < 32; k++) {
    // Odd objects cover columns 250 to 265 and even ones -10 to 5, so each crosses an edge of the
    // picture.
    const i32 x = (k & 1) ? 250 : -10, y = (i32)(6 * k);
    const u32 tile = 0x40 + 2 * k, attr = 0x30 | ((k & 7) << 1);
    p->oam[2 * k] = (u16)((x & 0xFF) | y << 8);
    p->oam[2 * k + 1] = (u16)(tile | attr << 8);
    // Two bits per sprite: bit 8 of X, then the large size. For k = 0, X = -10 is stored as 0xF6
    // with the ninth bit set, giving 3; for k = 1, X = 250 gives 2, shifted left by 2.
    p->oam_high[k / 4] |= (u8)((((x >> 8) & 1) | 2) << (2 * (k % 4)));
    const WideCell cell = {x, y, (u16)(attr << 8 | tile), 16, 0};
    zwide::cell_pixels(p->vram, p->cgram, 0x4000, 0x5000, &cell, pixels[k], true, false);
    // The sprite index k and the tied flag link an object to the OAM entry written above with the
    // same position.
    objects[k] = {x, y, 16, 16, 16, 3, (u8)((attr >> 3) & 1), (i8)k, tied ? 1u : 0u, pixels[k]};
  }
  PpuSetExtraObjects(p, objects, 32);
  zorvek_wide_emission()->has_common_npc = false;
  ZorvekWideEntities_RetainScene();
  // Checked before timing, so that a scene retained in the wrong form isn't measured.
  if (ZorvekWideEntities_RetainedNativeAnchors() != tied || zorvek_wide_retained_actors()->count != 32)
    state.SkipWithError("the scene is not what was built");
  bool valid = false;
  for (auto _ : state) benchmark::DoNotOptimize(valid = ZorvekWideEntities_RetainedSceneValid());
  if (!valid) state.SkipWithError("the scene did not stay valid");
  state.SetLabel(tied ? "32 objects tied to their sprites" : "32 stored objects");
}
BENCHMARK(BM_RetainedSceneValid)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
