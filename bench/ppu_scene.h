// Shared set-up of the picture unit benchmarks: a unit drawing into a frame buffer
// of its own, `margin` columns wider on each side, with memory filled from a seeded
// generator so every run draws the same scene.
#pragma once
#include <vector>

#include "base/types.h"
#include "snes/ppu.h"

namespace ppu_bench {

struct SceneRandom {
  u32 seed;
  u32 operator()() {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  }
};

// The unit with drawing begun and a random palette; the scene's layers are the
// caller's.
struct SceneBase {
  Ppu* ppu;
  std::vector<u32> frame;
  SceneRandom rnd;
  SceneBase(int margin, u32 seed) : ppu(ppu_init()), frame(size_t(256 + 2 * margin) * 224), rnd{seed} {
    PpuSetExtraSpace(ppu, u16(margin));
    PpuBeginDrawing(ppu, frame.data(), u32((256 + 2 * margin) * 4), kPpuRenderOptimised);
    for (int i = 0; i < 256; i++) ppu->cgram[i] = u16(rnd() & 0x7FFF);
  }
  ~SceneBase() { ppu_free(ppu); }
  SceneBase(const SceneBase&) = delete;
  SceneBase& operator=(const SceneBase&) = delete;
  // Every line of one frame.
  void draw() {
    for (int l = 0; l <= 224; l++) ppu_runLine(ppu, l);
  }
};

}  // namespace ppu_bench
