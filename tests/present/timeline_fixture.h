// A test ROM booted under the beam frame driver with a title that keeps the
// driver's state in its savestates, drawn every frame into a buffer of its own,
// and the per-frame record of what a timeline leaves behind.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "guest/apu_sync.h"
#include "runtime/beam_driver.h"
#include "guest/cpu_bus.h"
#include "runtime/driver_state.h"
#include "runtime/frame.h"
#include "runtime/game.h"
#include "runtime/generic_driver.h"
#include "runtime/rollback.h"
#include "runtime/savestate.h"
#include "snes/apu.h"
#include "snes/dsp.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "tests/support/machine_digest.h"
#include "tests/support/support.h"

namespace timeline {

inline const char* identity() { return "timeline-test"; }

// The frame driver the next boot runs the ROM under.
inline FrameDriverKind g_driver = kFrameDriverBeam;

inline GameInfo make_title() {
  GameInfo g = g_driver == kFrameDriverGeneric ? *snes_generic_frame_driver_game_info("timeline")
                                               : snes_beam_frame_driver_title("timeline");
  g.save_file_prefix = "save";
  g.snapshot_identity = identity;
  rtl_frame_driver_state_hooks(&g, g_driver);
  return g;
}
inline GameInfo g_title = make_title();

constexpr int kSettleFrames = 30;

// What one frame leaves behind, compared between timelines.
struct FrameRecord {
  std::vector<u8> wram;
  u32 frame_counter;
  u32 producer;
  u64 digest;
  std::vector<u32> picture;
};

inline bool operator==(const FrameRecord& a, const FrameRecord& b) {
  return a.wram == b.wram && a.frame_counter == b.frame_counter && a.producer == b.producer &&
         a.digest == b.digest && a.picture == b.picture;
}

class Console {
 public:
  std::vector<u32> frame = std::vector<u32>(256 * 224);
  std::vector<u8> scratch;
  std::vector<u8> base;
  u32 base_counter = 0;

  // Empty when booted; otherwise why not ("missing" when the ROM is absent).
  std::string boot(const std::string& rom_name, FrameDriverKind driver = kFrameDriverBeam) {
    g_driver = driver;
    std::vector<u8> rom = zvtest::read_file(zvtest::testdata_dir() + "/roms/" + rom_name + ".sfc");
    if (rom.empty()) return "missing";
    g_title = make_title();
    RtlRegisterGame(&g_title);
    RtlEnableExtendedFrameTiming();
    Snes* snes = SnesInit(rom.data(), (u32)rom.size());
    if (!snes) return "refused";
    if (driver == kFrameDriverGeneric) snes_generic_frame_driver_reset();
    else snes_beam_frame_driver_reset();
    snes_frame_counter = 0;
    PpuBeginDrawing(snes->ppu, frame.data(), 256 * 4, kPpuRenderOptimised);
    return "";
  }
  // Runs the start-up frames and keeps the state after them as the point every
  // compared timeline starts from: a loaded image carries the engine's epochs
  // and the audio timeline, which a second power-on in the same process would not
  // start from again.
  bool settle(int frames) {
    for (int f = 0; f < frames; f++) run(0);
    base.resize(RtlSaveSnapshotToMemory(nullptr, 0));
    base_counter = snes_frame_counter;
    return !base.empty() && RtlSaveSnapshotToMemory(base.data(), base.size()) == base.size();
  }
  // The output ring's memory outside the samples an image holds is cleared too:
  // the fingerprint covers the whole ring.
  bool restart() {
    snes_frame_counter = base_counter;
    Dsp* dsp = g_snes->apu->dsp;
    std::memset(&dsp->ring, 0, sizeof dsp->ring);
    return RtlLoadSnapshotFromMemory(base.data(), base.size());
  }
  void draw() { g_title.draw_frame(); }
  // The host's audio device, which keeps the output ring near the renderer's fill
  // target; without it the ring overflows and drops samples, and an ordinary
  // load (which trims the ring to that target) would then start writing again
  // where the original run could not.
  void listen() { dsp_trimSamples(g_snes->apu->dsp, kSnapshotRingFillFrames); }
  void run(u32 pad) {
    RtlRunFrame(pad);
    draw();
    listen();
  }
  FrameRecord record() {
    return FrameRecord{std::vector<u8>(g_ram, g_ram + kSnesWramSize), snes_frame_counter, RtlAudioProducerCursor(),
                       zvtest::machine_digest(frame, &scratch, zvtest::kDigestState), frame};
  }
  ~Console() {
    RtlRegisterGame(nullptr);
    g_driver = kFrameDriverBeam;
    g_title = make_title();
  }
};

// Pad 1's input on frame f of the scripted runs: Start held for a while, then
// A tapped every so often, with stretches where nothing changes.
inline u32 scripted_pad(int f) {
  if (f >= 20 && f < 30) return 0x008;
  if (f >= 60 && (f / 7) % 3 == 0) return 0x100;
  return 0;
}

}  // namespace timeline

#define TIMELINE_BOOT(console, rom, ...)                                                    \
  do {                                                                                      \
    const std::string why = (console).boot(rom __VA_OPT__(, ) __VA_ARGS__);                 \
    if (why == "missing") GTEST_SKIP() << "test ROM " << (rom) << " not found under " << zvtest::testdata_dir(); \
    ASSERT_EQ(why, "") << (rom);                                                            \
    ASSERT_TRUE((console).settle(timeline::kSettleFrames));                                 \
  } while (0)
