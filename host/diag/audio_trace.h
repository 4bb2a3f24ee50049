// Audio trace: an always-on, allocation-free recorder of what happens between
// the emulated audio processor and the host's audio output: every DSP sample
// (and every dropped one), DSP register writes, the output's consumption,
// underflows and priming, the four CPU/SPC700 ports and the pacing of the
// audio processor. Fixed rings addressed by running counters, one statistics
// record, a once-a-second statistics line (OSTRELVANE_AUDIO_STATS), the port
// events of the state dump and a WAV dump of the recent samples. Recording
// never changes what the caller does.
//
// Recording runs on whichever thread drives the audio processor, with the
// audio mutex held by the caller; the copy and statistics queries take
// RtlApuLock themselves.
#pragma once
#include "base/types.h"

constexpr u32 kAudioTracePcm = 65536;
constexpr u32 kAudioTraceEvents = 16384;
constexpr u32 kAudioTracePortEvents = 65536;
constexpr u32 kAudioTraceSnaps = 512;
constexpr u32 kAudioTraceWavRate = 32040;

// Event kinds of both event rings.
enum AudioTraceKind : u8 {
  kAudioEvRegWrite = 1,
  kAudioEvDropRun = 2,
  kAudioEvConsume = 3,
  kAudioEvCpuPortWrite = 4,
  kAudioEvSpcPortRead = 5,
  kAudioEvSpcPortWrite = 6,
  kAudioEvCpuPortRead = 7,
  kAudioEvCpuPortApply = 8,
};

struct AudioTraceEvent {
  u64 sample;  // samples produced at the time
  u32 value;   // drop-run length, occupancy after a consume, frame of a port event
  u8 kind;
  u8 arg0, arg1;  // register and value, or port and value
  u8 producer;
};

struct AudioTracePortEvent {
  u64 sample;
  u32 frame;
  i16 line;
  u16 hclock;
  u8 kind;
  u8 port;
  u8 value;
  u8 zero;
};

struct AudioTraceSnap {
  u64 wall_ms;
  u64 produced;
  u64 dropped;
  u64 consumed;
  u32 occupancy;
};

struct AudioTraceDivergence {
  u64 count;
  double sum_squares;
  double max_magnitude;
};

struct AudioTraceBrrMismatch {
  u16 block;
  u8 byte0, byte1;
  i32 expected, actual, extra0, extra1;
};

struct AudioTraceStats {
  u64 produced;
  u64 produced_cpu, produced_audio;
  u64 dropped, drop_runs, dropped_audible;
  u64 consumed;
  u64 fast_forward_discarded;
  u64 underflows, priming, missing_frames;
  u64 consume_calls, reg_writes, key_on_writes;
  u32 occupancy_high, occupancy;
  u64 event_count, snap_count;
  u64 paced_cycles, pace_calls;
  i32 pace_active;
  u64 synced_cycles, unsynced_cycles;
  u64 cpu_port_writes, spc_port_reads, spc_port_read_changes, spc_port_writes, cpu_port_read_changes;
  u64 overwritten[4];
  AudioTraceDivergence shadow, faithful, brr;
  i32 brr_captured;
  AudioTraceBrrMismatch brr_first;
  AudioTraceDivergence echo;
};

typedef void (*AudioTraceBeamProbe)(u16* line, u16* dot);

// ---- recording ----
void audio_trace_set_producer(int tag);
int audio_trace_producer();
void audio_trace_on_guest_sync(int frame_boundary, u64 apu_cycles);
void audio_trace_on_cpu_port_write(u8 port, u8 value);
void audio_trace_on_cpu_port_read(u8 port, u8 value);
void audio_trace_on_cpu_port_apply(u8 port, u8 value);
void audio_trace_on_spc_port_read(u8 port, u8 value);
// `count` reads of one value in a row: what as many single reads record.
void audio_trace_on_spc_port_reads(u8 port, u8 value, u32 count);
void audio_trace_on_spc_port_write(u8 port, u8 value);
void audio_trace_on_sample(i16 left, i16 right, bool dropped, u32 occupancy);
void audio_trace_on_reg_write(u8 reg, u8 value);
void audio_trace_on_consume(u32 read_counter, u32 count, u32 remaining);
void audio_trace_on_output_priming(u32 available);
void audio_trace_on_output_underflow(u32 available, u32 missing);
void audio_trace_on_fast_forward_discard(u32 dropped, u32 still_buffered);
// Notes the keep-alive decision of the APU estimate path; returns it as 0 or 1.
bool audio_trace_on_pace(bool consumer_alive, u32 cycles_added);
void audio_trace_on_shadow_div(double left, double right);
void audio_trace_on_faithful_div(double difference);
void audio_trace_on_echo_div(double difference);
// Compares one decoded BRR sample; captures the first mismatch; returns `actual`.
i32 audio_trace_on_brr_compare(u16 block, u8 byte0, u8 byte1, i32 expected, i32 actual, i32 extra0, i32 extra1);
void audio_trace_set_beam_probe(AudioTraceBeamProbe probe);

// ---- queries ----
// DSP frames produced and consumed so far; either pointer may be null.
void audio_trace_sample_clocks(u64* produced, u64* consumed);
// Copies up to `max` records from `from` or the oldest still kept, whichever is
// later; returns how many. The counters are optional outputs.
u32 audio_trace_copy_port_events(u64 from, u32 max, AudioTracePortEvent* out, u64* first_available, u64* total);
u32 audio_trace_copy_events(u64 from, u32 max, AudioTraceEvent* out, u64* first_available);
u32 audio_trace_copy_snaps(u64 from, u32 max, AudioTraceSnap* out, u64* first_available);
void audio_trace_get_stats(AudioTraceStats* out);
// The largest consume count seen, at least 534.
u32 audio_trace_consume_quantum();
u64 audio_trace_wall_ms();
u64 audio_trace_wall_ns();
// Writes the kept samples from `first` (negative: the oldest kept), `count` of
// them (0: all available) as a 16-bit stereo WAV at 32040 Hz. 0 on success with
// the start and count written; -1 with both set to 0.
int audio_trace_dump_wav(const char* path, i64 first, u64 count, u64* first_written, u64* written);

// Points the trace hooks of the audio unit, the runtime and the engine at the
// entries above, and the beam probe at the runtime's beam position. The host
// calls it at start-up, before the console is built.
void audio_trace_install_hooks();
// Forgets every ring, counter and switch (tests).
void audio_trace_reset_for_tests();
