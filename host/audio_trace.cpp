// Audio trace, counters only: samples produced and consumed, guest-sync and
// pacing totals, the producer tag and the beam probe.
#include "host/audio_trace.h"

#include <atomic>

#include "platform/clock.h"
#include "snes/apu_trace.h"

// Keeps running totals in atomics, so one thread can add to them while another reads without a
// lock. A sample adds one to the produced clock and a read adds its size to the consumed clock,
// while the port and register entries do nothing. The audio unit's reports arrive here once
// audio_trace_install_hooks has run.
static std::atomic<int> s_producer{0};
static std::atomic<u64> s_produced{0}, s_consumed{0};
static std::atomic<u64> s_synced_cycles{0}, s_unsynced_cycles{0}, s_paced_cycles{0};
static std::atomic<AudioTraceBeamProbe> s_beam_probe{nullptr};

void audio_trace_set_producer(int tag) { s_producer = tag; }
int audio_trace_producer() { return s_producer; }

void audio_trace_on_guest_sync(int frame_boundary, u64 apu_cycles) {
  (frame_boundary ? s_synced_cycles : s_unsynced_cycles) += apu_cycles;
}

void audio_trace_on_cpu_port_write(u8, u8) {}
void audio_trace_on_cpu_port_read(u8, u8) {}
void audio_trace_on_cpu_port_apply(u8, u8) {}
void audio_trace_on_spc_port_read(u8, u8) {}
void audio_trace_on_spc_port_write(u8, u8) {}
// Dropped samples count as produced too, so produced minus consumed can exceed what is queued.
void audio_trace_on_sample(i16, i16, bool, u32) { s_produced++; }
void audio_trace_on_reg_write(u8, u8) {}
void audio_trace_on_consume(u32, u32 count, u32) { s_consumed += count; }
void audio_trace_on_output_priming(u32) {}
void audio_trace_on_output_underflow(u32, u32) {}
void audio_trace_on_fast_forward_discard(u32, u32) {}

// The flag passes through unchanged, so tracing cannot alter the pacing decision.
bool audio_trace_on_pace(bool consumer_alive, u32 cycles_added) {
  s_paced_cycles += cycles_added;
  return consumer_alive;
}

u64 audio_trace_wall_ms() { return platform_monotonic_ms(); }

// The clocks are loaded one after the other, so a sample may be counted in between.
void audio_trace_sample_clocks(u64* produced, u64* consumed) {
  if (produced) *produced = s_produced;
  if (consumed) *consumed = s_consumed;
}

void audio_trace_set_beam_probe(AudioTraceBeamProbe probe) { s_beam_probe = probe; }

void audio_trace_install_hooks() {
  g_audio_trace_hooks.onCpuPortApply = audio_trace_on_cpu_port_apply;
  g_audio_trace_hooks.onSpcPortRead = audio_trace_on_spc_port_read;
  g_audio_trace_hooks.onSpcPortWrite = audio_trace_on_spc_port_write;
  g_audio_trace_hooks.onRegWrite = audio_trace_on_reg_write;
  g_audio_trace_hooks.onSample = audio_trace_on_sample;
  g_audio_trace_hooks.onConsume = audio_trace_on_consume;
}
