// The audio trace as installed into the audio unit's hooks: the sample clocks
// count what the DSP produced and what the output consumed.
#include <gtest/gtest.h>

#include "host/audio_trace.h"
#include "snes/apu_trace.h"

TEST(AudioTrace, InstalledHooksFeedTheSampleClocks) {
  audio_trace_install_hooks();
  u64 p0 = 0, c0 = 0;
  audio_trace_sample_clocks(&p0, &c0);
  for (int i = 0; i < 5; i++) g_audio_trace_hooks.onSample(1, -1, false, (u32)i);
  g_audio_trace_hooks.onConsume(0, 3, 2);
  u64 p1 = 0, c1 = 0;
  audio_trace_sample_clocks(&p1, nullptr);
  audio_trace_sample_clocks(nullptr, &c1);
  EXPECT_EQ(p1 - p0, 5u);
  EXPECT_EQ(c1 - c0, 3u);
  EXPECT_TRUE(audio_trace_on_pace(true, 10));
  EXPECT_FALSE(audio_trace_on_pace(false, 10));
  g_audio_trace_hooks = AudioTraceHooks{};
}
