// A console over the runtime's work RAM for the APU pacing and audio renderer
// tests: timeline and renderer reset, console APU hooks pointed at the runtime,
// and helpers that put known frames into the S-DSP's output ring.
#pragma once
#include <gtest/gtest.h>

#include <cstring>

#include "snes/apu_lock.h"
#include "guest/apu_sync.h"
#include "runtime/audio_render.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "snes/apu.h"
#include "snes/dsp.h"
#include "snes/snes.h"
#include "snes/spc.h"

namespace audiotest {

class AudioConsole : public ::testing::Test {
 protected:
  Snes* snes = nullptr;
  Apu* apu = nullptr;
  Dsp* dsp = nullptr;

  void SetUp() override {
    std::memset(g_ram, 0, sizeof g_ram);
    snes = snes_init(g_ram);
    ASSERT_NE(snes, nullptr);
    snes_reset(snes, true);
    apu = snes->apu;
    dsp = apu->dsp;
    cpu_state_init(&g_cpu, g_ram);
    g_cpu.master_clock = 0;
    snes_frame_counter = 0;
    g_extended_frame_timing = 0;
    rtl_apu_reset_timeline();
    rtl_apu_install_console_hooks();
    rtl_apu_set_guest_scope_probe(nullptr);
    rtl_apu_set_engine_driving_flag(nullptr);
    RtlSetAudioOutputRate(kAudioDspRate);
    RtlAudioSetProducerWait(nullptr);
    RtlAudioModalEnd();
    RtlAudioSetFastForward(false);
    rtl_audio_reset_output_state();
  }
  void TearDown() override {
    rtl_apu_set_producer_active(false);
    RtlAudioSetProducerWait(nullptr);
    RtlSetSpeculativeFrame(false);
    snes_set_apu_sync_hook(nullptr);
    snes_set_apu_port_read_observer(nullptr);
    snes_set_apu_port_write_hook(nullptr);
    snes_frame_counter = 0;
    g_extended_frame_timing = 0;
    rtl_apu_reset_timeline();
    snes_free(snes);
  }

  // Appends `n` frames to the output ring, frame k of them being f(k).
  template <typename F>
  void append(u32 n, F f) {
    for (u32 k = 0; k < n; k++) {
      i16* fr = dsp->ring.frames[dsp->ringWrite % kDspRingFrames];
      auto [l, r] = f(k);
      fr[0] = l;
      fr[1] = r;
      dsp->ringWrite++;
    }
  }
  void append_constant(u32 n, i16 l, i16 r) {
    append(n, [&](u32) { return std::pair<i16, i16>{l, r}; });
  }
  void empty_ring() { dsp->ringRead = dsp->ringWrite; }

  // Timeline active at the current master clock, extended timing as asked.
  void begin_frame(bool extended) {
    g_extended_frame_timing = extended ? 1 : 0;
    rtl_apu_frame_begin();
  }
};

}  // namespace audiotest
