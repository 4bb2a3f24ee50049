// The console for the margin actor tests: a crafted image loaded, the picture
// unit of a harness with margins as the console's picture unit, widescreen on
// at zoom 100, sprites at name base $4000 (OBSEL 2) over random characters.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "game/wide/wide_cells.h"
#include "game/wide/wide_view.h"
#include "hostbase/config.h"
#include "guest/cpu_bus.h"
#include "snes/cart.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "tests/snes/ppu_test_util.h"

namespace zvtest {

// Sprite-table entry i (544-byte table) showing `c`.
inline void put_sprite_entry(u8* table, u32 i, const WideCell& c) {
  u8* e = table + 4 * i;
  e[0] = (u8)c.x, e[1] = (u8)c.y, e[2] = (u8)c.tile, e[3] = (u8)(c.tile >> 8);
  u8& h = table[512 + i / 4];
  const u32 sh = 2 * (i % 4);
  h = (u8)((h & ~(3u << sh)) | (((u32)c.x >> 8) & 1) << sh | (c.size == 16 ? 2u : 0u) << sh);
}

struct MarginScreen {
  ppu_test::Harness h;
  Snes* snes = nullptr;
  bool was_enabled = false;
  explicit MarginScreen(int margin) : h(margin) {}
  // False when the image does not load.
  bool boot(const std::vector<u8>& image, u32 seed) {
    std::memset(g_ram, 0, sizeof g_ram);
    snes = snes_init(g_ram);
    if (!snes || !snes_loadRom(snes, image.data(), (u32)image.size())) return false;
    g_snes = snes;
    g_ppu = h.ppu;
    was_enabled = g_config.widescreen_enabled;
    g_config.widescreen_enabled = true;
    ZorvekWide_SetZoom(100);
    ppu_test::fill_cgram(h.ppu);
    ppu_test::Lcg lcg(seed);
    for (u32 a = 0x4000; a < 0x6000; a++) h.ppu->vram[a] = (u16)lcg.next();
    h.reg(0x01, 0x02);
    h.reg(0x2C, 0x10);
    h.reg(0x00, 0x0F);
    ppu_test::hide_sprites(h.ppu);
    return true;
  }
  void shutdown() {
    PpuSetExtraObjects(h.ppu, nullptr, 0);
    ZorvekWide_SetZoom(100);
    g_config.widescreen_enabled = was_enabled;
    g_ppu = nullptr;
    g_snes = nullptr;
    if (snes) snes_free(snes);
    snes = nullptr;
  }
};

}  // namespace zvtest
