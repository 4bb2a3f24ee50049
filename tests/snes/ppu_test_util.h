// Shared helpers of the picture-unit tests: a unit with its own frame buffer,
// scene builders over VRAM/CGRAM/OAM and golden-picture comparison.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "snes/ppu.h"
#include "tests/support/png.h"
#include "tests/support/support.h"

namespace ppu_test {

struct Harness {
  Ppu* ppu;
  int margin;
  int width;
  std::vector<u32> frame;
  explicit Harness(int m = 0, u32 flags = kPpuRenderOptimised) : ppu(ppu_init()), margin(m), width(256 + 2 * m) {
    frame.assign(size_t(width) * 224, 0xDEADBEEF);
    PpuSetExtraSpace(ppu, u16(m));
    PpuBeginDrawing(ppu, frame.data(), u32(width * 4), flags);
  }
  ~Harness() { ppu_free(ppu); }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;
  void reg(u8 r, u8 v) { ppu_write(ppu, r, v); }
  void reg16(u8 r, u16 v) {  // write-twice registers: low byte then high byte
    ppu_write(ppu, r, u8(v));
    ppu_write(ppu, r, u8(v >> 8));
  }
  void line(int l) { ppu_runLine(ppu, l); }
  void render() {
    for (int l = 0; l <= 224; l++) ppu_runLine(ppu, l);
  }
  u32 px(int x, int y) const { return frame[size_t(y) * width + margin + x]; }
};

// Small deterministic generator for fixtures.
struct Lcg {
  u32 s;
  explicit Lcg(u32 seed) : s(seed) {}
  u32 next() {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
  }
};

inline u16 rgb15(int r, int g, int b) { return u16((r & 31) | ((g & 31) << 5) | ((b & 31) << 10)); }

// A palette that tells neighbouring colours apart and gives each of the 256
// entries its own colour: red and green follow the entry within its 32, blue
// adds the group of 32, so a sprite palette never equals a background one and
// palette p never equals p + 2.
inline void fill_cgram(Ppu* ppu) {
  for (int i = 0; i < 256; i++) ppu->cgram[i] = rgb15(i * 7 + 3, i * 13 + 5, 31 - (((i >> 5) * 4 + i) & 31));
  ppu->cgram[0] = rgb15(2, 4, 8);
}

// Characters 1..count of the given depth at word base: concentric and diagonal patterns.
inline void fill_chars(Ppu* ppu, u16 base, int bits, int first, int count) {
  int words = bits * 4;
  int maxc = (1 << bits) - 1;
  for (int n = first; n < first + count; n++)
    for (int y = 0; y < 8; y++)
      for (int x = 0; x < 8; x++) {
        int ring = std::max(std::abs(2 * x - 7), std::abs(2 * y - 7)) / 2;
        int c = ((n % 3) == 0) ? (x + y + n) % (maxc + 1) : (ring + n) % (maxc + 1);
        if (n % 4 == 1 && ring == 3) c = 0;  // transparent rim on some tiles
        int bit = 7 - x;
        for (int p = 0; p < bits; p++) {
          u16& w = ppu->vram[(base + n * words + (p / 2) * 8 + y) & 0x7FFF];
          if ((c >> p) & 1) w |= u16(1 << (bit + 8 * (p & 1)));
          else w &= u16(~(1 << (bit + 8 * (p & 1))));
        }
      }
}

// A 32x32 (or wider/taller) tilemap whose entries cycle through chars, palettes, flips and priority.
inline void fill_map(Ppu* ppu, u16 base, int tiles_w, int tiles_h, int nchars, int seed, int palettes = 8) {
  for (int ty = 0; ty < tiles_h; ty++)
    for (int tx = 0; tx < tiles_w; tx++) {
      int n = 1 + (tx * 3 + ty * 5 + seed) % nchars;
      int pal = ((tx / 4) + (ty / 3) + seed) % palettes;
      u16 e = u16(n | (pal << 10));
      if ((tx + ty + seed) % 7 == 0) e |= 0x4000;
      if ((tx * ty + seed) % 5 == 0) e |= 0x8000;
      if (((tx / 2) + ty + seed) % 3 == 0) e |= 0x2000;
      if (((tx + seed) % 11) == 5) e = 0;  // holes show what lies behind
      int screen = (tx / 32) + (ty / 32) * (tiles_w / 32);
      ppu->vram[(base + screen * 1024 + (ty % 32) * 32 + (tx % 32)) & 0x7FFF] = e;
    }
}

// OAM entry i: x (9 bits), y, tile, attribute byte, large size flag.
inline void set_sprite(Ppu* ppu, int i, int x, int y, int tile, u8 attr, bool large) {
  ppu->oam[i * 2] = u16((x & 0xFF) | ((y & 0xFF) << 8));
  ppu->oam[i * 2 + 1] = u16(tile | (attr << 8));
  u8& h = ppu->oam_high[i >> 2];
  int sh = (i & 3) * 2;
  h = u8((h & ~(3 << sh)) | (((x >> 8) & 1) << sh) | ((large ? 1 : 0) << (sh + 1)));
}

// Moves every sprite off the visible lines.
inline void hide_sprites(Ppu* ppu) {
  for (int i = 0; i < 128; i++) set_sprite(ppu, i, 0, 240, 0, 0, false);
}

inline std::string golden_path(const std::string& name) {
  return zvtest::source_dir() + "/tests/snes/golden/" + name + ".png";
}

// Compares a rendered frame with the PNG beside the tests; ZV_UPDATE_GOLDEN=1 rewrites it.
inline void expect_golden(const std::string& name, const std::vector<u32>& frame, int width, int height) {
  std::string path = golden_path(name);
  const char* update = getenv("ZV_UPDATE_GOLDEN");
  if (update && update[0] == '1') {
    ASSERT_TRUE(zvtest::write_png(path, frame.data(), width, height, width));
  }
  std::vector<u32> want;
  int w = 0, h = 0;
  ASSERT_TRUE(zvtest::read_png(path, &want, &w, &h)) << "missing golden " << path;
  ASSERT_EQ(w, width);
  ASSERT_EQ(h, height);
  int bad = 0, first = -1;
  for (size_t i = 0; i < want.size(); i++)
    if ((frame[i] & 0xFFFFFF) != want[i]) {
      if (first < 0) first = int(i);
      bad++;
    }
  if (bad) zvtest::write_png(zvtest::build_dir() + "/" + name + ".actual.png", frame.data(), width, height, width);
  EXPECT_EQ(bad, 0) << name << ": first difference at x=" << (first % width) << " y=" << (first / width);
}

}  // namespace ppu_test
