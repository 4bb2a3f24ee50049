// Background writers for diagnostics: a producer on the emulation thread hands
// rows or records to a disk thread through a bounded single-producer,
// single-consumer byte ring and never waits on the disk. A full ring refuses
// the write and leaves the writer in a sticky error state, so a loss is
// reported instead of hidden.
//
// The trace writer writes CSV rows into rotating segment files
// "<base>-NNN.csv", keeping the newest few. The replay writer records a run: a
// header, per-frame digests ("H" lines), savestate snapshots (into "<path>.sav",
// "S" lines) and free text, with copies of the settings and the mod list.
#pragma once
#include <atomic>

#include "base/types.h"

// ---- the byte ring ----
struct TraceRing {
  u8* data;
  u64 capacity;
  std::atomic<u64> read_pos;   // published by the consumer
  std::atomic<u64> write_pos;  // published by the producer
  u64 producer_pos;            // the producer's own position
};

bool trace_ring_init(TraceRing* ring, u64 capacity);
void trace_ring_free(TraceRing* ring);
// Producer: copies the parts one after the other as one record and publishes
// it; false (nothing copied) unless at least one byte stays free afterwards.
bool trace_ring_put(TraceRing* ring, const void* const* parts, const u64* lengths, int count);
// Consumer: bytes published beyond `pos`, a copy of `n` bytes from `pos`
// (wrapping at the end), and the release of everything before `pos`.
u64 trace_ring_available(const TraceRing* ring, u64 pos);
void trace_ring_copy(const TraceRing* ring, u64 pos, void* out, u64 n);
void trace_ring_release(TraceRing* ring, u64 pos);

// ---- the trace writer ----
constexpr u64 kTraceRingBytes = 4u << 20;
constexpr u32 kTraceRowMax = 8192;

struct SnesTraceWriter;
// All arguments required (non-null, non-zero; the path under 2048 characters);
// starts the thread "snes-trace-writer". Null on failure.
SnesTraceWriter* SnesTraceWriterOpen(const char* path, const char* header, u64 segment_bytes, u32 segments_kept);
// Queues one row of 1 to 8192 bytes; false when stopped, in error, or when the
// row is refused (which sets the error).
bool SnesTraceWriterWrite(SnesTraceWriter* writer, const void* row, u32 length);
// The text of the error, or null.
const char* SnesTraceWriterError(SnesTraceWriter* writer);
// Drains the ring, stops the thread, frees the writer; returns the error text or null.
const char* SnesTraceWriterClose(SnesTraceWriter* writer);

// ---- the replay writer ----
constexpr u64 kReplayRingBytes = 16u << 20;
constexpr u32 kReplayCommandHeader = 28;
constexpr u32 kReplayBeginBlock = 20576;

enum ReplayCommandKind : u32 {
  kReplayBegin = 0,
  kReplaySnapshot = 1,
  kReplayLine = 2,
  kReplayFrame = 3,
  kReplayRemove = 4,
  kReplayEnd = 5,
};

struct SnesReplayWriter;
SnesReplayWriter* SnesReplayWriterCreate();
// Each queues one command and returns non-zero when it was queued.
int SnesReplayWriterBegin(SnesReplayWriter* writer, const char* path, const char* header, const char* settings_path,
                          const char* mods_path, const char* mods_text);
int SnesReplayWriterSnapshot(SnesReplayWriter* writer, const void* data, u64 length);
int SnesReplayWriterLine(SnesReplayWriter* writer, const char* text);
int SnesReplayWriterFrame(SnesReplayWriter* writer, u32 value, const void* part1, u64 length1, const void* part2,
                          u64 length2, const void* part3, u64 length3, const void* part4, u64 length4);
int SnesReplayWriterRemove(SnesReplayWriter* writer, const char* path);
int SnesReplayWriterEnd(SnesReplayWriter* writer);
const char* SnesReplayWriterError(SnesReplayWriter* writer);
const char* SnesReplayWriterDestroy(SnesReplayWriter* writer);
