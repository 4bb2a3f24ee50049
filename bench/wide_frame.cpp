// The wide view's frame work: a settled room drawn widened with 272-column
// margins (begin-frame with its shadow tilemaps, the drawn lines, end-frame and
// draw-frame) against the same frame with widescreen off, and the VRAM write
// observer over a room's 14,272-byte background upload.
#include <benchmark/benchmark.h>

#include <vector>

#include "game/wide/wide_capture.h"
#include "game/wide/wide_entities.h"
#include "game/wide/wide_scene.h"
#include "hostbase/config.h"
#include "guest/cpu_bus.h"
#include "guest/game_info.h"
#include "snes/cart.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "tests/support/wide_room.h"

namespace {

// Builds a bare console around one PPU, with a blank ROM, generated VRAM and colours and a crafted
// room state, and lends it to the wide-view code through g_snes and g_ppu. The frame benchmark
// pushes numbered frames through that room; the upload benchmark needs it as surroundings while it
// feeds DMA pieces to the background capture. Both set g_config.widescreen_enabled before building
// the room and clear it at the end.
struct Room {
  std::vector<u8> rom = std::vector<u8>(1u << 20);
  Cart cart = {};
  Snes console = {};
  Ppu* ppu;
  int margin;
  std::vector<u32> frame, out;
  // A margin of 272 gives 256 + 544 = 800 columns, so 179,200 pixels. out takes its size from
  // frame and must stay declared after it, since members initialise in declaration order.
  explicit Room(int m) : ppu(ppu_init()), margin(m), frame((size_t)(256 + 2 * m) * 224), out(frame.size()) {
    cart.rom = rom.data();
    cart.romSize = (u32)rom.size();
    console.cart = &cart;
    g_snes = &console;
    g_ppu = ppu;
    PpuSetExtraSpace(ppu, (u16)m);
    PpuBeginDrawing(ppu, frame.data(), (u32)(256 + 2 * m) * 4, kPpuRenderOptimised);
    u32 seed = 5;
    // The fixed seed gives the same data on every run; the shift by 17 leaves 15 bits, the width
    // of a CGRAM colour.
    for (int i = 0; i < 256; i++) ppu->cgram[i] = (u16)((seed = seed * 1664525u + 1013904223u) >> 17);
    for (int i = 0; i < 0x3800; i++) ppu->vram[i] = (u16)((seed = seed * 1664525u + 1013904223u) >> 9);
    // The high byte is Y: 240 puts the sprite below the 224 visible lines.
    for (int i = 0; i < 128; i++) ppu->oam[i * 2] = (u16)(240 << 8);
    zvtest::wide_room_state(rom, zvtest::kWideRoom1, 120, 200);
    zvtest::wide_room_program(ppu, 120, 200);
  }
  ~Room() {
    // The globals point into this object, so they are cleared before it goes.
    g_ppu = nullptr;
    g_snes = nullptr;
    ppu_free(ppu);
  }
  void frame_once(u32 n) {
    ZorvekWide_BeginFrame(n);
    for (int l = 0; l <= 224; l++) ppu_runLine(ppu, l);
    for (int l = 1; l <= 224; l++) ZorvekWide_ObserveRaster(ppu, l, nullptr);
    ZorvekWide_EndFrame(nullptr, n);
    const int w = 256 + 2 * margin;
    // A refused frame is copied as drawn, inside the timed work.
    if (!ZorvekWide_DrawFrame(out.data(), w * 4, frame.data(), w, 224))
      for (size_t i = 0; i < out.size(); i++) out[i] = frame[i];
  }
};

void BM_WideFrame(benchmark::State& state) {
  const bool wide = state.range(0) != 0;
  g_config.widescreen_enabled = wide;
  Room room(wide ? 272 : 0);
  ZorvekWide_Reset();
  u32 n = 0;
  // Untimed frames let the room settle before the fallback check; n runs on, so frame numbers
  // don't repeat.
  for (int i = 0; i < 3; i++) room.frame_once(n++);
  if (wide && zorvek_wide_fallback_reasons() != 0) state.SkipWithError("the room did not widen");
  for (auto _ : state) room.frame_once(n++);
  state.SetLabel(wide ? "widened, margins 272" : "widescreen off");
  g_config.widescreen_enabled = false;
}
BENCHMARK(BM_WideFrame)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_ObserveVramUpload(benchmark::State& state) {
  g_config.widescreen_enabled = true;
  Room room(272);
  ZorvekWide_Reset();
  g_ram[0x100E] = 1;  // loading: the background capture follows the upload
  for (auto _ : state) {
    for (u32 done = 0; done < kWideBackgroundBytes; done += 4096) {
      const u32 n = kWideBackgroundBytes - done < 4096 ? kWideBackgroundBytes - done : 4096;
      // Each piece is announced before its bytes, with its VRAM address in words (done / 2), while
      // the loop below counts bytes. The pieces are 4096, 4096, 4096 and 1984 bytes.
      ZorvekWide_OnBackgroundDma(0x7F, 0x7F80 + done, done / 2, n);
      for (u32 a = done; a < done + n; a++) zorvek_wide_observe_vram_byte((u16)a, 0);
    }
    benchmark::DoNotOptimize(zorvek_wide_background()->complete);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * kWideBackgroundBytes);
  g_config.widescreen_enabled = false;
}
BENCHMARK(BM_ObserveVramUpload)->Unit(benchmark::kMicrosecond);

}  // namespace
