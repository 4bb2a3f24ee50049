// The audio trace: fixed rings addressed by running counters (old entries are
// overwritten), one statistics record and the per-port freshness flags that
// keep repeated port reads out of the event rings. Recording allocates nothing
// and touches a file only for the once-a-second statistics line.
#include "host/diag/audio_trace.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "snes/apu_lock.h"
#include "runtime/audio_wav.h"
#include "runtime/game.h"
#include "snes/apu_trace.h"
#include "snes/snes.h"

namespace {

// Records what the emulated audio unit reports: samples go into a PCM ring, port, register and
// consume events into event rings, and totals into one statistics record. A ring's running counter
// gives both the next slot, by modulo, and the number ever written, from which readers work out
// what is still held. Produced samples also drive the timed snapshots and the statistics line. The
// recording entries take no lock and rely on their callers to serialise them; the copy, statistics
// and WAV entries take the audio lock themselves.
struct PcmFrame {
  i16 left, right;
};

constexpr u64 kSnapIntervalMs = 1000;
// A dropped frame counts as audible when either channel exceeds this magnitude; 256 itself does
// not.
constexpr int kAudibleDrop = 256;
// Lower bound of audio_trace_consume_quantum, which holds until a larger read has been seen.
constexpr u32 kMinConsumeQuantum = 534;
constexpr u8 kKeyOnRegister = 0x4C;

PcmFrame s_pcm[kAudioTracePcm];
AudioTraceEvent s_events[kAudioTraceEvents];
AudioTracePortEvent s_port_ring[kAudioTracePortEvents];
AudioTraceSnap s_snaps[kAudioTraceSnaps];
u64 s_port_count = 0;
AudioTraceStats s_stats = {};

std::atomic<int> s_producer{0};
// Running event number, not a ring slot, of the drop run that is still growing; -1 when none is
// open.
i64 s_open_drop_event = -1;
u64 s_last_snap_ms = 0;
bool s_have_snap = false;
u32 s_max_consume_chunk = 0;
std::atomic<AudioTraceBeamProbe> s_beam_probe{nullptr};
// Set when a nonzero value is applied and cleared by the next SPC read. If it is still set at
// another apply, the earlier value was never read.
bool s_cpu_wr_pending[4] = {};
// Set by a write from the other side, so that the next read is logged even when the value is the
// same as before.
bool s_spc_rd_fresh[4] = {};
// -1 equals no byte, so the first read of a port is logged whatever its value.
int s_spc_rd_last[4] = {-1, -1, -1, -1};
bool s_cpu_rd_fresh[4] = {};
int s_cpu_rd_last[4] = {-1, -1, -1, -1};
int s_spc_wr_last[4] = {-1, -1, -1, -1};
int s_stats_mode = -1;  // -1 undecided, 0 off, 1 on
FILE* s_stats_out = nullptr;
bool s_stats_header_written = false;

// The sample stamp is the produced count before the current sample is added, so it is also the
// running index of the next PCM frame to be counted.
AudioTraceEvent& push_event(u8 kind, u8 a0, u8 a1, u32 value) {
  AudioTraceEvent& e = s_events[s_stats.event_count % kAudioTraceEvents];
  e.sample = s_stats.produced;
  e.value = value;
  e.kind = kind;
  e.arg0 = a0;
  e.arg1 = a1;
  e.producer = (u8)s_producer.load(std::memory_order_relaxed);
  s_stats.event_count++;
  return e;
}

// The two sample clocks are also read without the audio lock (the frame entry).
void bump(u64& counter, u64 n) {
  // A separate read and store is enough while writers are serialised; the atomic store is there
  // for audio_trace_sample_clocks, which reads without the lock.
  std::atomic_ref<u64>(counter).store(counter + n, std::memory_order_relaxed);
}

void close_drop_run() { s_open_drop_event = -1; }

// Records the event twice: in the port ring with frame and beam position, and in the general ring,
// where it keeps its order among register writes and reads by the consumer. Without a probe, line
// and dot stay 0.
void port_event(u8 kind, u8 port, u8 value) {
  AudioTracePortEvent& p = s_port_ring[s_port_count % kAudioTracePortEvents];
  p.sample = s_stats.produced;
  p.frame = snes_frame_counter;
  u16 line = 0, dot = 0;
  if (AudioTraceBeamProbe probe = s_beam_probe.load(std::memory_order_relaxed)) probe(&line, &dot);
  p.line = (i16)line;
  p.hclock = dot;
  p.kind = kind;
  p.port = port;
  p.value = value;
  p.zero = 0;
  s_port_count++;
  push_event(kind, port, value, snes_frame_counter);
}

// Unset, empty or "0" means off, "1" means stderr, and other text is a path opened for append. The
// mode is set to 0 first, so a failed open leaves the output off and is not retried at each
// snapshot.
void decide_stats_output() {
  const char* v = getenv("OSTRELVANE_AUDIO_STATS");
  s_stats_mode = 0;
  if (!v || !v[0] || strcmp(v, "0") == 0) return;
  if (strcmp(v, "1") == 0) {
    s_stats_out = stderr;
  } else {
    s_stats_out = fopen(v, "a");
    if (!s_stats_out) return;
  }
  s_stats_mode = 1;
}

void write_stats_line(u64 now_ms, u32 occupancy) {
  if (!s_stats_header_written) {
    fputs("# ms produced consumed dropped dropped_audible drop_runs underflows consume_calls occupancy hiwater "
          "prod_cpu prod_audio missing_frames priming\n",
          s_stats_out);
    s_stats_header_written = true;
  }
  const AudioTraceStats& s = s_stats;
  fprintf(s_stats_out, "%llu %llu %llu %llu %llu %llu %llu %llu %u %u %llu %llu %llu %llu\n",
          (unsigned long long)now_ms, (unsigned long long)s.produced, (unsigned long long)s.consumed,
          (unsigned long long)s.dropped, (unsigned long long)s.dropped_audible, (unsigned long long)s.drop_runs,
          (unsigned long long)s.underflows, (unsigned long long)s.consume_calls, occupancy, s.occupancy_high,
          (unsigned long long)s.produced_cpu, (unsigned long long)s.produced_audio,
          (unsigned long long)s.missing_frames, (unsigned long long)s.priming);
  // Flushed line by line so that the lines so far survive an abrupt end of the process.
  fflush(s_stats_out);
}

// A snapshot is due once a second of wall time; the clock is read only every
// kSnapClockSamples samples produced (about half a millisecond of sound).
constexpr u64 kSnapClockSamples = 16;

void take_snapshot(u32 occupancy) {
  // The first snapshot passes both tests at once, which also makes the environment variable be
  // read early.
  if (s_have_snap && s_stats.produced % kSnapClockSamples != 0) return;
  u64 now = platform_monotonic_ms();
  if (s_have_snap && now - s_last_snap_ms < kSnapIntervalMs) return;
  s_have_snap = true;
  // The next second counts from this actual time, not from a fixed grid: a snapshot taken at 5003
  // ms makes the next one due at 6003 ms.
  s_last_snap_ms = now;
  AudioTraceSnap& snap = s_snaps[s_stats.snap_count % kAudioTraceSnaps];
  snap = {now, s_stats.produced, s_stats.dropped, s_stats.consumed, occupancy};
  s_stats.snap_count++;
  if (s_stats_mode < 0) decide_stats_output();
  if (s_stats_mode == 1) write_stats_line(now, occupancy);
}

// Keeping the count and the sum of squares lets a reader derive the root mean square later without
// stored samples.
void accumulate(AudioTraceDivergence& d, double square, double magnitude) {
  d.count++;
  d.sum_squares += square;
  if (magnitude > d.max_magnitude) d.max_magnitude = magnitude;
}

// The window of a ring of `size` entries that still holds `total` records.
u32 copy_window(u64 from, u32 max, u64 total, u32 size, u64* first_available, u64* start) {
  // With size 4 and total 10, records 6 to 9 are still held: a request from 3 starts at 6, and one
  // from 8 returns at most 2.
  u64 oldest = total > size ? total - size : 0;
  if (first_available) *first_available = oldest;
  *start = from > oldest ? from : oldest;
  // Also keeps the subtraction below from wrapping when the caller asks beyond the newest record.
  if (*start >= total) return 0;
  u64 n = total - *start;
  return (u32)(n < max ? n : max);
}

// Copies in order from older to newer. A null out copies nothing and leaves first_available
// unwritten.
template <typename T>
u32 copy_ring(const T* ring, u32 size, u64 total, u64 from, u32 max, T* out, u64* first_available) {
  u64 start;
  u32 n = out ? copy_window(from, max, total, size, first_available, &start) : 0;
  for (u32 i = 0; i < n; i++) out[i] = ring[(start + i) % size];
  return n;
}

}  // namespace

void audio_trace_set_producer(int tag) { s_producer.store(tag, std::memory_order_relaxed); }
int audio_trace_producer() { return s_producer.load(std::memory_order_relaxed); }

void audio_trace_on_guest_sync(int frame_boundary, u64 apu_cycles) {
  (frame_boundary ? s_stats.synced_cycles : s_stats.unsynced_cycles) += apu_cycles;
}

void audio_trace_on_cpu_port_write(u8 port, u8 value) {
  port &= 3;
  s_stats.cpu_port_writes++;
  port_event(kAudioEvCpuPortWrite, port, value);
}

// Applying 5 and then 7 with no SPC read between counts one overwrite. A zero never becomes
// pending, so replacing it is not counted.
void audio_trace_on_cpu_port_apply(u8 port, u8 value) {
  port &= 3;
  if (s_cpu_wr_pending[port]) s_stats.overwritten[port]++;
  s_cpu_wr_pending[port] = value != 0;
  s_spc_rd_fresh[port] = true;
  port_event(kAudioEvCpuPortApply, port, value);
}

// Each read is counted, but only a changed or fresh one makes an event. A loop polling an
// unchanged 3 logs it once, and once more after the next apply, even if that applies 3 again.
void audio_trace_on_spc_port_read(u8 port, u8 value) {
  port &= 3;
  s_stats.spc_port_reads++;
  s_cpu_wr_pending[port] = false;
  if (s_spc_rd_fresh[port] || s_spc_rd_last[port] != value) {
    s_stats.spc_port_read_changes++;
    port_event(kAudioEvSpcPortRead, port, value);
  }
  s_spc_rd_fresh[port] = false;
  s_spc_rd_last[port] = value;
}

void audio_trace_on_spc_port_reads(u8 port, u8 value, u32 count) {
  if (count == 0) return;
  audio_trace_on_spc_port_read(port, value);
  // The later reads find the value unchanged and no longer fresh: counted, no event.
  s_stats.spc_port_reads += count - 1;
}

// Writing the same value again logs no write, yet marks the port fresh, so the CPU's next read is
// still logged.
void audio_trace_on_spc_port_write(u8 port, u8 value) {
  port &= 3;
  s_stats.spc_port_writes++;
  s_cpu_rd_fresh[port] = true;
  if (s_spc_wr_last[port] != value) port_event(kAudioEvSpcPortWrite, port, value);
  s_spc_wr_last[port] = value;
}

// Mirrors the SPC side, but only logged reads are counted here, not repeated ones.
void audio_trace_on_cpu_port_read(u8 port, u8 value) {
  port &= 3;
  if (s_cpu_rd_fresh[port] || s_cpu_rd_last[port] != value) {
    s_stats.cpu_port_read_changes++;
    port_event(kAudioEvCpuPortRead, port, value);
  }
  s_cpu_rd_fresh[port] = false;
  s_cpu_rd_last[port] = value;
}

void audio_trace_on_sample(i16 left, i16 right, bool dropped, u32 occupancy) {
  AudioTraceStats& s = s_stats;
  // Stored before the counter moves, so frame number produced lands in its own slot. Dropped
  // frames are kept too, which leaves the PCM history without gaps.
  s_pcm[s.produced % kAudioTracePcm] = {left, right};
  if (dropped) {
    // A run still in the ring grows; one already overwritten starts anew.
    if (s_open_drop_event < 0 || s.event_count - (u64)s_open_drop_event > kAudioTraceEvents) {
      // Taken before push_event advances the counter, so it names the entry about to be written.
      s_open_drop_event = (i64)s.event_count;
      push_event(kAudioEvDropRun, 0, 0, 1);
      s.drop_runs++;
    } else {
      // At most kAudioTraceEvents events have been pushed since the run opened, counting its own,
      // so this slot still holds it.
      s_events[(u64)s_open_drop_event % kAudioTraceEvents].value++;
    }
    s.dropped++;
    if (std::abs((int)left) > kAudibleDrop || std::abs((int)right) > kAudibleDrop) s.dropped_audible++;
  } else {
    // A delivered sample ends the run, as do register writes and consumer reads. Port events do
    // not.
    close_drop_run();
  }
  bump(s.produced, 1);
  int producer = s_producer.load(std::memory_order_relaxed);
  // Other tags enter neither total, so the two need not add up to produced.
  if (producer == 1) s.produced_cpu++;
  if (producer == 2) s.produced_audio++;
  if (occupancy > s.occupancy_high) s.occupancy_high = occupancy;
  s.occupancy = occupancy;
  // Comes last so that the snapshot includes this sample and its occupancy.
  take_snapshot(occupancy);
}

void audio_trace_on_reg_write(u8 reg, u8 value) {
  push_event(kAudioEvRegWrite, reg, value, 0);
  s_stats.reg_writes++;
  // A write of 0 starts no voice and is left out of this count.
  if (reg == kKeyOnRegister && value) s_stats.key_on_writes++;
  close_drop_run();
}

void audio_trace_on_consume(u32, u32 count, u32 remaining) {
  push_event(kAudioEvConsume, 0, 0, remaining);
  bump(s_stats.consumed, count);
  s_stats.consume_calls++;
  s_stats.occupancy = remaining;
  // The largest single read so far becomes the answer of audio_trace_consume_quantum.
  if (count > s_max_consume_chunk) s_max_consume_chunk = count;
  close_drop_run();
}

void audio_trace_on_output_priming(u32 available) {
  s_stats.priming++;
  s_stats.occupancy = available;
}

// Underflow, priming and discard change totals only; they add no event and leave an open drop run
// open.
void audio_trace_on_output_underflow(u32 available, u32 missing) {
  s_stats.underflows++;
  s_stats.missing_frames += missing;
  s_stats.occupancy = available;
}

void audio_trace_on_fast_forward_discard(u32 dropped, u32 still_buffered) {
  s_stats.fast_forward_discarded += dropped;
  s_stats.occupancy = still_buffered;
}

bool audio_trace_on_pace(bool consumer_alive, u32 cycles_added) {
  s_stats.pace_active = consumer_alive ? 1 : 0;
  s_stats.paced_cycles += cycles_added;
  s_stats.pace_calls++;
  return consumer_alive;
}

// Averages the squares of both channels but keeps the larger magnitude: 3 and -4 add 12.5 to the
// sum and offer 4 as the peak.
void audio_trace_on_shadow_div(double left, double right) {
  double m = std::fabs(left) > std::fabs(right) ? std::fabs(left) : std::fabs(right);
  accumulate(s_stats.shadow, (left * left + right * right) / 2, m);
}

void audio_trace_on_faithful_div(double d) { accumulate(s_stats.faithful, d * d, std::fabs(d)); }
void audio_trace_on_echo_div(double d) { accumulate(s_stats.echo, d * d, std::fabs(d)); }

// The difference is scaled to full range, so 100 against 36 gives 64 / 32768, about 0.002. Matches
// are counted as well, and only the first mismatch keeps its details. Returning actual leaves the
// caller's value as it was.
i32 audio_trace_on_brr_compare(u16 block, u8 byte0, u8 byte1, i32 expected, i32 actual, i32 extra0, i32 extra1) {
  double d = (double)(expected - actual) / 32768.0;
  accumulate(s_stats.brr, d * d, std::fabs(d));
  if (expected != actual && !s_stats.brr_captured) {
    s_stats.brr_captured = 1;
    s_stats.brr_first = {block, byte0, byte1, expected, actual, extra0, extra1};
  }
  return actual;
}

void audio_trace_set_beam_probe(AudioTraceBeamProbe probe) { s_beam_probe.store(probe); }

void audio_trace_sample_clocks(u64* produced, u64* consumed) {
  if (produced) *produced = std::atomic_ref<u64>(s_stats.produced).load(std::memory_order_relaxed);
  if (consumed) *consumed = std::atomic_ref<u64>(s_stats.consumed).load(std::memory_order_relaxed);
}

u32 audio_trace_copy_port_events(u64 from, u32 max, AudioTracePortEvent* out, u64* first_available, u64* total) {
  RtlApuLock();
  // Read under the same lock as the copy, so the total and the copied records agree.
  if (total) *total = s_port_count;
  u32 n = copy_ring(s_port_ring, kAudioTracePortEvents, s_port_count, from, max, out, first_available);
  RtlApuUnlock();
  return n;
}

u32 audio_trace_copy_events(u64 from, u32 max, AudioTraceEvent* out, u64* first_available) {
  RtlApuLock();
  u32 n = copy_ring(s_events, kAudioTraceEvents, s_stats.event_count, from, max, out, first_available);
  RtlApuUnlock();
  return n;
}

u32 audio_trace_copy_snaps(u64 from, u32 max, AudioTraceSnap* out, u64* first_available) {
  RtlApuLock();
  u32 n = copy_ring(s_snaps, kAudioTraceSnaps, s_stats.snap_count, from, max, out, first_available);
  RtlApuUnlock();
  return n;
}

void audio_trace_get_stats(AudioTraceStats* out) {
  if (!out) return;
  RtlApuLock();
  *out = s_stats;
  RtlApuUnlock();
}

u32 audio_trace_consume_quantum() {
  return s_max_consume_chunk > kMinConsumeQuantum ? s_max_consume_chunk : kMinConsumeQuantum;
}

u64 audio_trace_wall_ms() { return platform_monotonic_ms(); }
u64 audio_trace_wall_ns() { return platform_monotonic_ns(); }

// Copies the wanted frames under the lock and writes the file after releasing it, so slow disk
// access does not hold up the audio threads. A negative first means the oldest frame still held; a
// count of 0 means as many as the ring can give.
int audio_trace_dump_wav(const char* path, i64 first, u64 count, u64* first_written, u64* written) {
  if (first_written) *first_written = 0;
  if (written) *written = 0;
  if (!path || !path[0]) return -1;
  // Sized before the lock is taken, so allocation happens outside it. A count of 0 or of at least
  // the ring size gets room for the whole ring.
  u64 buffer = (count >= 1 && count <= kAudioTracePcm - 1) ? count : kAudioTracePcm;
  i16* samples = (i16*)malloc(buffer * 2 * sizeof(i16));
  if (!samples) {
    fprintf(stderr, "audio_trace_dump_wav: out of memory for %llu samples\n", (unsigned long long)buffer);
    return -1;
  }
  RtlApuLock();
  u64 produced = s_stats.produced;
  u64 oldest = produced > kAudioTracePcm ? produced - kAudioTracePcm : 0;
  u64 start = first < 0 ? oldest : (u64)first;
  // Start is moved into the range still held. With 1000 frames produced and none overwritten,
  // first 900 and count 500 give start 900 and 100 frames.
  if (start < oldest) start = oldest;
  if (start > produced) start = produced;
  u64 n = buffer;
  if (count != 0 && count < n) n = count;
  if (n > produced - start) n = produced - start;
  for (u64 i = 0; i < n; i++) {
    const PcmFrame& frame = s_pcm[(start + i) % kAudioTracePcm];
    samples[2 * i] = frame.left;
    samples[2 * i + 1] = frame.right;
  }
  RtlApuUnlock();

  bool opened = false;
  const bool ok = rtl_audio_wav_write(path, kAudioTraceWavRate, samples, n, &opened);
  free(samples);
  if (!opened) {
    fprintf(stderr, "audio_trace_dump_wav: cannot open %s\n", path);
    return -1;
  }
  if (!ok) {
    fprintf(stderr, "audio_trace_dump_wav: write failed for %s\n", path);
    // Reached only once the file was opened, so a partial result is removed, while a path that
    // could not be opened is left alone.
    remove(path);
    return -1;
  }
  // Set only on success; after a failure both outputs keep the 0 stored at entry.
  if (first_written) *first_written = start;
  if (written) *written = n;
  return 0;
}

void audio_trace_install_hooks() {
  audio_trace_set_beam_probe(snes_beam_probe_for_audio_trace);
  g_audio_trace_hooks.onCpuPortApply = audio_trace_on_cpu_port_apply;
  g_audio_trace_hooks.onSpcPortRead = audio_trace_on_spc_port_read;
  g_audio_trace_hooks.onSpcPortReads = audio_trace_on_spc_port_reads;
  g_audio_trace_hooks.onSpcPortWrite = audio_trace_on_spc_port_write;
  g_audio_trace_hooks.onRegWrite = audio_trace_on_reg_write;
  g_audio_trace_hooks.onSample = audio_trace_on_sample;
  g_audio_trace_hooks.onConsume = audio_trace_on_consume;
  g_audio_trace_hooks.onCpuPortRead = audio_trace_on_cpu_port_read;
  g_audio_trace_hooks.onCpuPortWrite = audio_trace_on_cpu_port_write;
  g_audio_trace_hooks.setProducer = audio_trace_set_producer;
  g_audio_trace_hooks.onGuestSync = audio_trace_on_guest_sync;
  g_audio_trace_hooks.onOutputUnderflow = audio_trace_on_output_underflow;
  g_audio_trace_hooks.onOutputPriming = audio_trace_on_output_priming;
  g_audio_trace_hooks.onFastForwardDiscard = audio_trace_on_fast_forward_discard;
  // The lambda drops the returned flag, so this hook only records.
  g_audio_trace_hooks.onPace = [](bool consumer_alive, u32 cycles_added) { audio_trace_on_pace(consumer_alive, cycles_added); };
  g_audio_trace_hooks.sampleClocks = audio_trace_sample_clocks;
}

void audio_trace_reset_for_tests() {
  RtlApuLock();
  s_stats = {};
  // Zeroed counters are enough to empty the rings, since readers never look past them. The
  // producer tag and beam probe are kept.
  s_port_count = 0;
  s_open_drop_event = -1;
  s_have_snap = false;
  s_max_consume_chunk = 0;
  for (int p = 0; p < 4; p++) {
    s_cpu_wr_pending[p] = s_spc_rd_fresh[p] = s_cpu_rd_fresh[p] = false;
    s_spc_rd_last[p] = s_cpu_rd_last[p] = s_spc_wr_last[p] = -1;
  }
  // The stream is closed only if decide_stats_output opened it; stderr belongs to the process.
  // Mode -1 makes the next snapshot read the environment again.
  if (s_stats_out && s_stats_out != stderr) fclose(s_stats_out);
  s_stats_out = nullptr;
  s_stats_mode = -1;
  s_stats_header_written = false;
  RtlApuUnlock();
}
