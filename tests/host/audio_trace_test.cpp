// The audio trace as installed into the audio unit's hooks: the sample clocks
// count what the DSP produced and what the output consumed.
#include <gtest/gtest.h>

#include <algorithm>

#include "host/diag/audio_trace.h"
#include "host/diag/ppudma_trace.h"
#include "base/le_bytes.h"
#include "tests/host/host_scratch.h"
#include "snes/apu_trace.h"

// The trace is not reset here, so counts may remain from earlier use; the test compares clock
// differences instead of absolute values.
TEST(AudioTrace, InstalledHooksFeedTheSampleClocks) {
  audio_trace_install_hooks();
  u64 p0 = 0, c0 = 0;
  audio_trace_sample_clocks(&p0, &c0);
  for (int i = 0; i < 5; i++) g_audio_trace_hooks.onSample(1, -1, false, (u32)i);
  g_audio_trace_hooks.onConsume(0, 3, 2);
  u64 p1 = 0, c1 = 0;
  // Each clock is read alone with null for the other, so both output pointers must stay optional.
  audio_trace_sample_clocks(&p1, nullptr);
  audio_trace_sample_clocks(nullptr, &c1);
  EXPECT_EQ(p1 - p0, 5u);
  EXPECT_EQ(c1 - c0, 3u);
  EXPECT_TRUE(audio_trace_on_pace(true, 10));
  EXPECT_FALSE(audio_trace_on_pace(false, 10));
  // The hook record is global: emptying it keeps later tests from reporting into the trace through
  // it.
  g_audio_trace_hooks = AudioTraceHooks{};
}

namespace {

// Resets on entry and on scope exit, so a failed ASSERT that returns early still leaves no counts
// for the next test.
struct FreshTrace {
  FreshTrace() { audio_trace_reset_for_tests(); }
  ~FreshTrace() { audio_trace_reset_for_tests(); }
};

}  // namespace

// The runtime and the engine report through the audio unit's hook record; once
// the host has installed the trace, each of their calls lands in it.
TEST(AudioTrace, InstalledHooksReceiveTheRuntimesAndTheEnginesCalls) {
  audio_trace_install_hooks();
  struct Case {
    const char* call;
    void (*run)();
    // A pointer to member lets each row name the one counter its call must move, and `by` is the
    // exact amount.
    u64 AudioTraceStats::*counter;
    u64 by;
  };
  // The arguments differ so that a mix-up shows: an underflow with 3 and 5 adds one event, not a
  // frame count, while a discard with 12 and 4 adds 12. The first argument of a guest sync picks
  // the synced or the unsynced counter.
  const Case cases[] = {
      {"cpu port write", [] { apu_trace_on_cpu_port_write(1, 0x5A); }, &AudioTraceStats::cpu_port_writes, 1},
      {"guest sync at a frame boundary", [] { apu_trace_on_guest_sync(1, 300); }, &AudioTraceStats::synced_cycles, 300},
      {"guest sync within a frame", [] { apu_trace_on_guest_sync(0, 40); }, &AudioTraceStats::unsynced_cycles, 40},
      {"output underflow", [] { apu_trace_on_output_underflow(3, 5); }, &AudioTraceStats::underflows, 1},
      {"output priming", [] { apu_trace_on_output_priming(8); }, &AudioTraceStats::priming, 1},
      {"fast-forward discard", [] { apu_trace_on_fast_forward_discard(12, 4); },
       &AudioTraceStats::fast_forward_discarded, 12},
      {"pace", [] { apu_trace_on_pace(false, 2048); }, &AudioTraceStats::paced_cycles, 2048},
  };
  for (const Case& c : cases) {
    FreshTrace fresh;
    AudioTraceStats before;
    audio_trace_get_stats(&before);
    c.run();
    AudioTraceStats after;
    audio_trace_get_stats(&after);
    EXPECT_EQ(after.*c.counter - before.*c.counter, c.by) << c.call;
  }
  apu_trace_set_producer(1);
  EXPECT_EQ(audio_trace_producer(), 1);
  apu_trace_set_producer(0);
  EXPECT_EQ(audio_trace_producer(), 0);
  for (int i = 0; i < 4; i++) g_audio_trace_hooks.onSample(1, -1, false, (u32)i);
  u64 traced = 0, seen = 0;
  audio_trace_sample_clocks(&traced, nullptr);
  apu_trace_sample_clocks(&seen, nullptr);
  EXPECT_EQ(seen, traced);
  // `seen` still holds the earlier reading, so the call below must write zero itself when no hook
  // is installed.
  g_audio_trace_hooks = AudioTraceHooks{};
  apu_trace_sample_clocks(&seen, nullptr);
  EXPECT_EQ(seen, 0u) << "without the trace the runtime reads no samples";
}

namespace {

AudioTraceStats stats() {
  AudioTraceStats s;
  audio_trace_get_stats(&s);
  return s;
}

u32 events_of_kind(u8 kind) {
  // The array has room for every event the trace can return in one copy, and being static it stays
  // off the stack.
  static AudioTraceEvent ev[kAudioTraceEvents];
  u32 n = audio_trace_copy_events(0, kAudioTraceEvents, ev, nullptr);
  u32 k = 0;
  for (u32 i = 0; i < n; i++) k += ev[i].kind == kind;
  return k;
}

}  // namespace

TEST(AudioTrace, DroppedSamplesFormRunsAndLoudOnesCount) {
  FreshTrace fresh;
  // Ten drops in a row extend a single event: its value grows to 10 while its sample stays at 0,
  // where the run began.
  for (int i = 0; i < 10; i++) audio_trace_on_sample(0, 0, true, 4);
  AudioTraceEvent ev[4];
  ASSERT_EQ(audio_trace_copy_events(0, 4, ev, nullptr), 1u);
  EXPECT_EQ(ev[0].kind, kAudioEvDropRun);
  EXPECT_EQ(ev[0].value, 10u);
  EXPECT_EQ(ev[0].sample, 0u);
  audio_trace_on_sample(0, 0, false, 4);  // splits the run
  audio_trace_on_sample(0, 0, true, 4);
  // The kept sample ended the first run, so there are two runs with 10 + 1 = 11 drops. Produced
  // counts kept and dropped samples alike: 10 + 1 + 1 = 12.
  AudioTraceStats s = stats();
  EXPECT_EQ(s.drop_runs, 2u);
  EXPECT_EQ(s.dropped, 11u);
  EXPECT_EQ(s.produced, 12u);
  EXPECT_EQ(s.occupancy_high, 4u);

  // A drop is audible when either channel's magnitude exceeds 256, so 256 itself is not. The
  // -32768 row matters because its magnitude does not fit in 16 bits.
  const struct {
    i16 left, right;
    bool audible;
  } loud[] = {{256, 0, false}, {-256, 0, false}, {0, 256, false}, {257, 0, true}, {0, -257, true}, {-32768, 0, true}};
  for (const auto& c : loud) {
    u64 before = stats().dropped_audible;
    audio_trace_on_sample(c.left, c.right, true, 0);
    EXPECT_EQ(stats().dropped_audible - before, c.audible ? 1u : 0u) << c.left << "," << c.right;
  }
}

TEST(AudioTrace, PortEventsKeepOnlyChangesAndCountOverwrites) {
  FreshTrace fresh;
  // Two non-zero values applied before the SPC700 reads: one overwrite.
  audio_trace_on_cpu_port_apply(0, 5);
  // The 6 replaces a 5 that was never read, which is the one overwrite counted for port 0.
  audio_trace_on_cpu_port_apply(0, 6);
  EXPECT_EQ(stats().overwritten[0], 1u);
  // A zero first leaves nothing pending.
  audio_trace_on_cpu_port_apply(5, 0);  // port 5 is port 1
  audio_trace_on_cpu_port_apply(1, 7);
  EXPECT_EQ(stats().overwritten[1], 0u);
  // A read clears the pending value; repeated reads of one value are one event.
  for (int i = 0; i < 3; i++) audio_trace_on_spc_port_read(0, 6);
  // The reads above consumed the 6, so this 9 replaces nothing pending and the count stays at 1.
  audio_trace_on_cpu_port_apply(0, 9);
  EXPECT_EQ(stats().overwritten[0], 1u);
  audio_trace_on_spc_port_read(0, 6);  // fresh after the apply: recorded although unchanged
  audio_trace_on_spc_port_read(0, 6);
  // Five reads leave two events: the first of the three repeats, and the first read after the 9
  // was applied.
  EXPECT_EQ(events_of_kind(kAudioEvSpcPortRead), 2u);
  EXPECT_EQ(stats().spc_port_reads, 5u);
  EXPECT_EQ(stats().spc_port_read_changes, 2u);
  // SPC700 writes of an unchanged value are one event; each makes the CPU side fresh.
  audio_trace_on_spc_port_write(2, 0x11);
  audio_trace_on_spc_port_write(2, 0x11);
  audio_trace_on_cpu_port_read(2, 0x11);
  audio_trace_on_cpu_port_read(2, 0x11);
  audio_trace_on_spc_port_write(2, 0x11);
  audio_trace_on_cpu_port_read(2, 0x11);
  // Three writes of 0x11 leave one event, but the last write makes the next CPU read fresh again.
  // Of the three CPU reads, the first and the third are therefore recorded.
  EXPECT_EQ(events_of_kind(kAudioEvSpcPortWrite), 1u);
  EXPECT_EQ(events_of_kind(kAudioEvCpuPortRead), 2u);
  audio_trace_on_cpu_port_write(3, 0xAB);
  EXPECT_EQ(stats().cpu_port_writes, 1u);

  // `first` starts at 99 so that the zero expected below can only come from the call.
  u64 first = 99, total = 0;
  AudioTracePortEvent p[64];
  u32 n = audio_trace_copy_port_events(0, 64, p, &first, &total);
  EXPECT_EQ(n, total);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(p[n - 1].kind, kAudioEvCpuPortWrite);
  EXPECT_EQ(p[n - 1].port, 3);
  EXPECT_EQ(p[n - 1].value, 0xAB);
  // The first argument is a position in the whole event sequence: starting at n - 2 yields the
  // last two events, and starting at the end yields none.
  EXPECT_EQ(audio_trace_copy_port_events(n - 2, 64, p, nullptr, nullptr), 2u);
  EXPECT_EQ(audio_trace_copy_port_events(n, 64, p, nullptr, nullptr), 0u);
}

TEST(AudioTrace, PortRingKeepsTheNewest) {
  FreshTrace fresh;
  // Ten writes more than the ring holds push out events 0 to 9. A copy asked to start at 0 then
  // starts at 10, whose value is also 10.
  for (u32 i = 0; i < kAudioTracePortEvents + 10; i++) audio_trace_on_cpu_port_write(0, (u8)i);
  static AudioTracePortEvent p[kAudioTracePortEvents];
  u64 first = 0, total = 0;
  EXPECT_EQ(audio_trace_copy_port_events(0, kAudioTracePortEvents, p, &first, &total), kAudioTracePortEvents);
  EXPECT_EQ(first, 10u);
  EXPECT_EQ(total, kAudioTracePortEvents + 10u);
  EXPECT_EQ(p[0].value, 10);
}

TEST(AudioTrace, WavDumpWritesTheKeptSamples) {
  FreshTrace fresh;
  zvtest::ScratchDir dir;
  // Right is the negative of left, so swapped channels would show in the file.
  for (int i = 0; i < 100; i++) audio_trace_on_sample((i16)i, (i16)-i, false, 0);
  u64 first = 9, written = 9;
  std::string path = dir / "a.wav";
  // A count of zero means everything from the start position to the newest sample.
  ASSERT_EQ(audio_trace_dump_wav(path.c_str(), 0, 0, &first, &written), 0);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(written, 100u);
  std::string wav = zvtest::read_text(path);
  // The header takes 44 bytes, and 100 frames of two 16-bit channels take 100 * 4 = 400.
  ASSERT_EQ(wav.size(), 44u + 400u);
  const u8* h = (const u8*)wav.data();
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own first 8 bytes: 444 - 8 = 436.
  EXPECT_EQ(le_get32(h + 4), 36u + 400u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le_get32(h + 16), 16u);
  EXPECT_EQ(le_get16(h + 20), 1);
  EXPECT_EQ(le_get16(h + 22), 2);
  EXPECT_EQ(le_get32(h + 24), 32040u);
  // Bytes per second: 32040 frames of 4 bytes each.
  EXPECT_EQ(le_get32(h + 28), 128160u);
  EXPECT_EQ(le_get16(h + 32), 4);
  EXPECT_EQ(le_get16(h + 34), 16);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(le_get32(h + 40), 400u);
  EXPECT_EQ((i16)le_get16(h + 44 + 4 * 99), 99);
  EXPECT_EQ((i16)le_get16(h + 44 + 4 * 99 + 2), -99);

  struct Case {
    i64 first;
    u64 count;
    u64 start, n;
  };
  // With 100 samples kept, a negative start means the oldest one, 95 with a count of 20 is cut to
  // the 5 that remain, and a start of 500 is pulled back to 100 and writes an empty file
  // successfully.
  const Case cases[] = {{-1, 10, 0, 10}, {90, 0, 90, 10}, {95, 20, 95, 5}, {500, 0, 100, 0}};
  for (const Case& c : cases) {
    ASSERT_EQ(audio_trace_dump_wav(path.c_str(), c.first, c.count, &first, &written), 0);
    EXPECT_EQ(first, c.start);
    EXPECT_EQ(written, c.n);
  }
  // Older samples than the ring holds are no longer there.
  for (u32 i = 0; i < kAudioTracePcm; i++) audio_trace_on_sample(1, 1, false, 0);
  // The ring now holds only the newest kAudioTracePcm samples, so the 100 ramp samples are gone
  // and a start of 0 moves to 100.
  ASSERT_EQ(audio_trace_dump_wav(path.c_str(), 0, 0, &first, &written), 0);
  EXPECT_EQ(first, 100u);
  EXPECT_EQ(written, (u64)kAudioTracePcm);

  testing::internal::CaptureStderr();
  // Both failures must also clear `first` and `written`, which still hold the previous dump's
  // numbers.
  EXPECT_EQ(audio_trace_dump_wav(nullptr, 0, 0, &first, &written), -1);
  EXPECT_EQ(audio_trace_dump_wav((dir / "no/such/a.wav").c_str(), 0, 0, &first, &written), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("audio_trace_dump_wav: cannot open"), std::string::npos);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(written, 0u);
}

TEST(AudioTrace, StatisticsLineGoesToTheNamedFile) {
  FreshTrace fresh;
  zvtest::ScratchDir dir;
  std::string path = dir / "stats.txt";
  setenv("OSTRELVANE_AUDIO_STATS", path.c_str(), 1);
  // Consumption comes first so that the snapshot taken at the first sample already includes the
  // 600 frames.
  audio_trace_on_consume(0, 600, 3);
  audio_trace_on_sample(1000, 0, true, 7);  // the first sample takes the first snapshot
  audio_trace_on_sample(0, 0, false, 8);    // less than a second later: none
  unsetenv("OSTRELVANE_AUDIO_STATS");
  audio_trace_reset_for_tests();  // closes the file
  std::string text = zvtest::read_text(path);
  const std::string header =
      "# ms produced consumed dropped dropped_audible drop_runs underflows consume_calls occupancy hiwater prod_cpu "
      "prod_audio missing_frames priming\n";
  ASSERT_EQ(text.rfind(header, 0), 0u) << text;
  unsigned long long ms;
  char rest[128];
  // The elapsed time varies between runs, so it is scanned separately and only the rest is
  // compared exactly.
  ASSERT_EQ(sscanf(text.c_str() + header.size(), "%llu %127[^\n]", &ms, rest), 2);
  // In header order: 1 produced, 600 consumed, 1 dropped and audible since 1000 exceeds 256, 1
  // run, no underflow, 1 consume call, then occupancy and its high mark at 7. The second sample's
  // 8 is absent.
  EXPECT_STREQ(rest, "1 600 1 1 1 0 1 7 7 0 0 0 0");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  // This is read after the reset, so it is the value a fresh trace reports.
  EXPECT_EQ(audio_trace_consume_quantum(), 534u);
}

TEST(PpuDmaTrace, CollectsNothing) {
  PpuDmaEvent ev[4];
  // Starts non-zero to prove that the call writes the zero; the last call shows that the pointer
  // may be null.
  int evicted = 7;
  EXPECT_EQ(ppudma_dma_collect(3, ev, 4, &evicted), 0);
  EXPECT_EQ(evicted, 0);
  EXPECT_EQ(ppudma_dma_collect(3, ev, 4, nullptr), 0);
}
