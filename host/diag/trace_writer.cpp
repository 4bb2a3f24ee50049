// The trace and replay writers and their byte ring. No lock anywhere: the
// producer owns the write position, the disk thread the read position, each
// publishes its own with release order and reads the other's with acquire.
// Errors are first-wins through compare-and-swap.
#include "host/diag/trace_writer.h"

#include <SDL.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/diag/crash_handler.h"
#include "platform/paths.h"
#include "base/fnv.h"
#include "base/le_bytes.h"

// ---- the byte ring ----

bool trace_ring_init(TraceRing* ring, u64 capacity) {
  ring->data = (u8*)malloc(capacity);
  // After a failed allocation the capacity is 0, so trace_ring_put refuses any record before a
  // position is divided by it.
  ring->capacity = ring->data ? capacity : 0;
  ring->read_pos.store(0);
  ring->write_pos.store(0);
  // Positions are running byte totals that do not wrap at the capacity; only the copy functions
  // reduce them to a place in the buffer. Write minus read is therefore the number of bytes in
  // use.
  ring->producer_pos = 0;
  return ring->data != nullptr;
}

// May run only after the disk thread has ended, since that thread copies out of `data`.
void trace_ring_free(TraceRing* ring) {
  free(ring->data);
  ring->data = nullptr;
  ring->capacity = 0;
}

// Splits the copy at the end of the buffer. With capacity 10, position 18 and 5 bytes, the place
// is 8: 2 bytes go there and 3 go to the start.
static void ring_copy_in(TraceRing* ring, u64 pos, const void* src, u64 n) {
  u64 at = pos % ring->capacity;
  u64 first = n < ring->capacity - at ? n : ring->capacity - at;
  memcpy(ring->data + at, src, first);
  if (n > first) memcpy(ring->data, (const u8*)src + first, n - first);
}

// Puts all parts in as one record or nothing at all. It does not wait for room, so the producer is
// not held up by the disk.
bool trace_ring_put(TraceRing* ring, const void* const* parts, const u64* lengths, int count) {
  u64 total = 0;
  for (int i = 0; i < count; i++) total += lengths[i];
  // Acquire pairs with the release in trace_ring_release: the disk thread has finished copying the
  // bytes that are about to be overwritten.
  u64 used = ring->producer_pos - ring->read_pos.load(std::memory_order_acquire);
  // A put leaves at least one byte free: with capacity 100 and 60 in use, 39 bytes fit and 40 are
  // refused.
  if (total >= ring->capacity || used + total >= ring->capacity) return false;
  u64 pos = ring->producer_pos;
  for (int i = 0; i < count; i++) {
    // An empty part is skipped, so its pointer may be null.
    if (lengths[i]) ring_copy_in(ring, pos, parts[i], lengths[i]);
    pos += lengths[i];
  }
  ring->producer_pos = pos;
  // Published once, after all parts are copied. The disk thread sees either the whole record or
  // none of it, and its loops rely on this when they have read only a record's head.
  ring->write_pos.store(pos, std::memory_order_release);
  return true;
}

// `pos` is the disk thread's own position; the acquire load makes the bytes up to the returned
// count readable.
u64 trace_ring_available(const TraceRing* ring, u64 pos) {
  return ring->write_pos.load(std::memory_order_acquire) - pos;
}

// Copies without consuming. The caller must first have seen `n` bytes through
// trace_ring_available.
void trace_ring_copy(const TraceRing* ring, u64 pos, void* out, u64 n) {
  u64 at = pos % ring->capacity;
  u64 first = n < ring->capacity - at ? n : ring->capacity - at;
  memcpy(out, ring->data + at, first);
  if (n > first) memcpy((u8*)out + first, ring->data, n - first);
}

// From here on the producer may overwrite everything before `pos`, so it must have been copied out
// already.
void trace_ring_release(TraceRing* ring, u64 pos) { ring->read_pos.store(pos, std::memory_order_release); }

namespace {

// What both writers share: the thread, the stop flag, the sticky error.
struct WriterCore {
  SDL_Thread* thread = nullptr;
  // Set by finish; it turns new records away and lets the thread end once the ring is empty.
  std::atomic<bool> stop{false};
  // 0 while all is well, then the code of the first failure: 1 queue full, 2 invalid input, 3 file
  // failure. Both threads may set it.
  std::atomic<int> error{0};
  TraceRing ring = {};
  const char* const* texts = nullptr;  // error texts by code 1..3

  void fail(int code) {
    int expected = 0;
    // Succeeds only while the code is 0. If the queue overflows (1) and a write fails afterwards
    // (3), the code stays 1.
    error.compare_exchange_strong(expected, code);
  }
  const char* error_text() const {
    int e = error.load();
    return e >= 1 && e <= 3 ? texts[e - 1] : nullptr;
  }
  bool usable() const { return !stop.load() && error.load() == 0; }
  // Allocates the ring and starts the disk thread; false (nothing left over) on failure.
  bool start(u64 ring_bytes, SDL_ThreadFunction fn, const char* name, void* arg) {
    // The ring comes before the thread, which reads it as soon as it runs.
    if (!trace_ring_init(&ring, ring_bytes)) return false;
    thread = SDL_CreateThread(fn, name, arg);
    if (thread) return true;
    trace_ring_free(&ring);
    return false;
  }
  // Asks the thread to drain and stop, waits for it, frees the ring; the error text.
  const char* finish() {
    // The order matters: stop makes the thread drain and leave, the wait ends its use of the ring,
    // and only then can the memory go.
    stop.store(true);
    SDL_WaitThread(thread, nullptr);
    trace_ring_free(&ring);
    // The text is a constant string, so it stays valid after the caller deletes the writer.
    return error_text();
  }
};

const char* const kTraceErrors[3] = {"disk writer fell behind; bounded queue full",
                                     "diagnostic row exceeds its bounded buffer", "cannot write diagnostic file"};
const char* const kReplayErrors[3] = {"replay disk writer fell behind; bounded queue full",
                                      "invalid or oversized replay write", "replay file write failed"};

constexpr u32 kTraceFlushMs = 1000;
constexpr u32 kReplayFlushMs = 100;
constexpr u32 kIdleSleepMs = 2;
constexpr size_t kFileBuffer = 64 * 1024;

}  // namespace

// ---- the trace writer ----

struct SnesTraceWriter {
  WriterCore core;
  std::string base;
  std::string header;
  u64 segment_bytes = 0;
  u32 segments_kept = 0;
  // This and the members below are used by the disk thread while it runs, so they need no lock.
  FILE* file = nullptr;
  std::vector<char> file_buffer;
  u32 segment = 0;
  u64 segment_written = 0;
};

static std::string segment_name(const SnesTraceWriter* w, u32 n) {
  char suffix[32];
  // Three digits are a minimum width: base "out/t" gives "out/t-007.csv" for 7 and
  // "out/t-1000.csv" for 1000.
  snprintf(suffix, sizeof suffix, "-%03u.csv", n);
  return w->base + suffix;
}

static bool trace_open_segment(SnesTraceWriter* w, u32 n) {
  if (w->file) {
    if (fclose(w->file) != 0) w->core.fail(3);
    w->file = nullptr;
  }
  // Keeps a sliding window: with 3 segments kept, opening 4 removes 1 and opening 5 removes 2. It
  // is removed before the new file is created, and one that is already gone is no failure.
  if (n > w->segments_kept) {
    std::string old = segment_name(w, n - w->segments_kept);
    if (remove(old.c_str()) != 0 && errno != ENOENT) {
      w->core.fail(3);
      return false;
    }
  }
  std::string name = segment_name(w, n);
  w->file = fopen(name.c_str(), "wb");
  if (!w->file) {
    w->core.fail(3);
    return false;
  }
  // Has to come before the first write to the stream. The buffer belongs to the writer and is
  // reused once the previous segment is closed.
  setvbuf(w->file, w->file_buffer.data(), _IOFBF, w->file_buffer.size());
  w->segment = n;
  // The header counts towards the segment's size.
  w->segment_written = w->header.size();
  if (fwrite(w->header.data(), 1, w->header.size(), w->file) != w->header.size()) {
    w->core.fail(3);
    return false;
  }
  return true;
}

static int trace_thread(void* arg) {
  host_crash_thread_init();
  SnesTraceWriter* w = (SnesTraceWriter*)arg;
  // "a/b/t" creates "a/b"; a base without a slash, or with one only at the start, needs no
  // directory.
  size_t slash = w->base.find_last_of("/\\");
  if (slash != std::string::npos && slash > 0) platform_make_dirs(w->base.substr(0, slash).c_str());
  bool ok = trace_open_segment(w, 1);
  u64 pos = 0;
  bool dirty = false;
  u64 last_flush = SDL_GetTicks64();
  std::vector<u8> row(kTraceRowMax);
  while (ok) {
    if (trace_ring_available(&w->core.ring, pos) >= 4) {
      u8 word[4];
      trace_ring_copy(&w->core.ring, pos, word, 4);
      u32 length = le_get32(word);
      // A length out of range would overrun `row`, and the start of the next record could not be
      // found, so the thread gives up.
      if (length == 0 || length > kTraceRowMax) {
        w->core.fail(2);
        break;
      }
      trace_ring_copy(&w->core.ring, pos + 4, row.data(), length);
      pos += 4 + (u64)length;
      // Released before the file write: the row is already in its own buffer, and the room is free
      // again even if the disk is slow.
      trace_ring_release(&w->core.ring, pos);
      // Tested before a row is written, so rows are not split. With a limit of 1000, a segment at
      // 990 still takes a 50-byte row and ends at 1040; the next row opens a new segment.
      if (w->segment_written >= w->segment_bytes && !trace_open_segment(w, w->segment + 1)) break;
      if (fwrite(row.data(), 1, length, w->file) != length) {
        w->core.fail(3);
        break;
      }
      w->segment_written += length;
      dirty = true;
    } else if ((w->core.stop.load() || w->core.error.load() != 0) && trace_ring_available(&w->core.ring, pos) == 0) {
      // Leaves only with an empty ring, so rows accepted before a stop or a producer's error are
      // still written.
      break;
    } else {
      SDL_Delay(kIdleSleepMs);
    }
    u64 now = SDL_GetTicks64();
    // Without new rows there is nothing to flush, so an idle writer leaves the file alone.
    if (dirty && now - last_flush >= kTraceFlushMs) {
      if (fflush(w->file) != 0) {
        w->core.fail(3);
        break;
      }
      dirty = false;
      last_flush = now;
    }
  }
  if (w->file && fclose(w->file) != 0) w->core.fail(3);
  w->file = nullptr;
  return 0;
}

SnesTraceWriter* SnesTraceWriterOpen(const char* path, const char* header, u64 segment_bytes, u32 segments_kept) {
  if (!path || !path[0] || !header || segment_bytes == 0 || segments_kept == 0) return nullptr;
  if (strlen(path) >= 2048) return nullptr;
  SnesTraceWriter* w = new SnesTraceWriter();
  // All the settings must be in place before start, because the thread reads them at once.
  w->core.texts = kTraceErrors;
  w->base = path;
  w->header = header;
  w->segment_bytes = segment_bytes;
  w->segments_kept = segments_kept;
  w->file_buffer.resize(kFileBuffer);
  if (w->core.start(kTraceRingBytes, trace_thread, "snes-trace-writer", w)) return w;
  delete w;
  return nullptr;
}

// Must be called by one thread at a time, since the ring has a single producer.
bool SnesTraceWriterWrite(SnesTraceWriter* w, const void* row, u32 length) {
  if (!w || !w->core.usable()) return false;
  if (length == 0 || length > kTraceRowMax || !row) {
    w->core.fail(2);
    return false;
  }
  // A record is a 4-byte little-endian length and then the row, so 7 bytes of row take 11 in the
  // ring.
  u8 word[4];
  le_put32(word, length);
  const void* parts[2] = {word, row};
  const u64 lengths[2] = {4, length};
  if (!trace_ring_put(&w->core.ring, parts, lengths, 2)) {
    // A full queue is a lasting error: later rows are refused as well, so the file does not
    // continue after a gap.
    w->core.fail(1);
    return false;
  }
  return true;
}

const char* SnesTraceWriterError(SnesTraceWriter* w) { return w ? w->core.error_text() : nullptr; }

const char* SnesTraceWriterClose(SnesTraceWriter* w) {
  if (!w) return nullptr;
  const char* e = w->core.finish();
  delete w;
  return e;
}

// ---- the replay writer ----

namespace {

constexpr u64 kReplayPartMax = (16u << 20) - 1;
constexpr u64 kCopyPiece = 8192;

// Places of the texts in the begin block, and the room each has.
struct BeginField {
  u32 offset;
  u32 room;
};
// The fields lie back to back, each offset being the previous offset plus its room: 1280 + 512 =
// 1792, and 1792 + 1200 = 2992.
constexpr BeginField kBeginPath = {0, 1280};
constexpr BeginField kBeginHeader = {1280, 512};
constexpr BeginField kBeginSettings = {1792, 1200};
constexpr BeginField kBeginMods = {2992, 1200};
constexpr BeginField kBeginModsText = {4192, 16384};
static_assert(kBeginModsText.offset + kBeginModsText.room == kReplayBeginBlock);
constexpr u32 kRemovePathRoom = 1400;

}  // namespace

struct SnesReplayWriter {
  WriterCore core;
  FILE* replay = nullptr;
  FILE* snap = nullptr;
  std::vector<char> replay_buffer, snap_buffer;
  // Bytes written to the ".sav" file since the last begin, which is where the next snapshot will
  // start.
  u64 snap_offset = 0;
};

// Tries both files even if the first close fails, and clears the pointers so that a further call
// does nothing.
static bool replay_close_files(SnesReplayWriter* w) {
  bool ok = true;
  if (w->replay && fclose(w->replay) != 0) ok = false;
  if (w->snap && fclose(w->snap) != 0) ok = false;
  w->replay = w->snap = nullptr;
  return ok;
}

// A null file counts as a failure, so a line queued before any begin ends the writer with an
// error.
static bool write_all(FILE* f, const void* data, u64 n) { return f && (n == 0 || fwrite(data, 1, n, f) == n); }

// Copies a file; a source that does not exist is no failure.
static bool copy_if_present(const char* from, const std::string& to) {
  FILE* in = fopen(from, "rb");
  if (!in) return errno == ENOENT;
  FILE* out = fopen(to.c_str(), "wb");
  if (!out) {
    fclose(in);
    return false;
  }
  char buf[kCopyPiece];
  size_t n;
  bool ok = true;
  while (ok && (n = fread(buf, 1, sizeof buf, in)) > 0) ok = fwrite(buf, 1, n, out) == n;
  // fread returns 0 at the end of the file and on an error alike; ferror tells them apart.
  if (ferror(in)) ok = false;
  fclose(in);
  return fclose(out) == 0 && ok;
}

// The text ends inside its field, because place_text leaves at least one zero byte of the cleared
// block behind it.
static const char* field(const std::vector<u8>& block, BeginField f) { return (const char*)block.data() + f.offset; }

static bool replay_begin(SnesReplayWriter* w, const std::vector<u8>& block) {
  // A begin without an end before it finishes the previous replay first.
  if (!replay_close_files(w)) return false;
  std::string path = field(block, kBeginPath);
  w->replay = fopen(path.c_str(), "wb");
  w->snap = fopen((path + ".sav").c_str(), "wb");
  // One of the two may be open here; the thread closes it on its way out.
  if (!w->replay || !w->snap) return false;
  setvbuf(w->replay, w->replay_buffer.data(), _IOFBF, w->replay_buffer.size());
  setvbuf(w->snap, w->snap_buffer.data(), _IOFBF, w->snap_buffer.size());
  const char* header = field(block, kBeginHeader);
  if (!write_all(w->replay, header, strlen(header))) return false;
  if (!copy_if_present(field(block, kBeginSettings), path + ".config.ini")) return false;
  if (!copy_if_present(field(block, kBeginMods), path + ".mods.toml")) return false;
  FILE* txt = fopen((path + ".mods.txt").c_str(), "wb");
  if (!txt) return false;
  const char* mods_text = field(block, kBeginModsText);
  bool ok = write_all(txt, mods_text, strlen(mods_text));
  if (fclose(txt) != 0 || !ok) return false;
  w->snap_offset = 0;
  return true;
}

// Performs one command; false on any file failure or an unknown kind.
static bool replay_perform(SnesReplayWriter* w, u32 kind, u32 value, const u32* part_len,
                           const std::vector<u8>& payload) {
  switch (kind) {
    case kReplayBegin:
      return payload.size() == kReplayBeginBlock && replay_begin(w, payload);
    case kReplaySnapshot: {
      if (!w->replay || !w->snap) return false;
      // The bytes go to the ".sav" file and the replay gets their place, size and digest.
      // Snapshots of 100 and 50 bytes give lines starting "S 0 100" and "S 100 50".
      if (!write_all(w->snap, payload.data(), payload.size())) return false;
      u32 digest = fnv1a32(payload.data(), payload.size());
      if (fprintf(w->replay, "S %zu %u %08x\n", (size_t)w->snap_offset, (u32)payload.size(), digest) < 0) return false;
      w->snap_offset += payload.size();
      return true;
    }
    case kReplayLine:
      return write_all(w->replay, payload.data(), payload.size());
    case kReplayFrame: {
      if (!w->replay) return false;
      u32 d[4];
      u64 at = 0;
      for (int i = 0; i < 4; i++) {
        // The parts lie one after another in the payload, and replay_queue made their lengths add
        // up to its size, so `at` stays inside it.
        d[i] = fnv1a32(payload.data() + at, part_len[i]);
        at += part_len[i];
      }
      return fprintf(w->replay, "H %u %08x %08x %08x %08x\n", value, d[0], d[1], d[2], d[3]) > 0;
    }
    case kReplayRemove: {
      // The path was queued without its terminator, so the length decides where it ends.
      std::string path((const char*)payload.data(), payload.size());
      return remove(path.c_str()) == 0 || errno == ENOENT;
    }
    case kReplayEnd:
      return replay_close_files(w);
    default:
      return false;
  }
}

static int replay_thread(void* arg) {
  host_crash_thread_init();
  SnesReplayWriter* w = (SnesReplayWriter*)arg;
  u64 pos = 0;
  u64 last_flush = SDL_GetTicks64();
  std::vector<u8> payload;
  for (;;) {
    if (trace_ring_available(&w->core.ring, pos) >= kReplayCommandHeader) {
      u8 head[kReplayCommandHeader];
      trace_ring_copy(&w->core.ring, pos, head, sizeof head);
      u32 kind = le_get32(head), total = le_get32(head + 4), value = le_get32(head + 8);
      u32 part_len[4];
      for (int i = 0; i < 4; i++) part_len[i] = le_get32(head + 12 + 4 * i);
      payload.resize(total);
      if (total) trace_ring_copy(&w->core.ring, pos + kReplayCommandHeader, payload.data(), total);
      pos += kReplayCommandHeader + (u64)total;
      trace_ring_release(&w->core.ring, pos);
      if (!replay_perform(w, kind, value, part_len, payload)) {
        // One failed command ends the thread; what is still queued is dropped, and the error makes
        // later calls return 0.
        w->core.fail(3);
        break;
      }
    } else if ((w->core.stop.load() || w->core.error.load() != 0) && trace_ring_available(&w->core.ring, pos) == 0) {
      break;
    } else {
      SDL_Delay(kIdleSleepMs);
    }
    u64 now = SDL_GetTicks64();
    if (w->replay && w->snap && now - last_flush >= kReplayFlushMs) {
      if (fflush(w->replay) != 0 || fflush(w->snap) != 0) {
        w->core.fail(3);
        break;
      }
      last_flush = now;
    }
  }
  // Closes a replay that was not ended by a command, so destroying the writer is enough to finish
  // the files.
  if (!replay_close_files(w)) w->core.fail(3);
  return 0;
}

SnesReplayWriter* SnesReplayWriterCreate() {
  SnesReplayWriter* w = new SnesReplayWriter();
  w->core.texts = kReplayErrors;
  w->replay_buffer.resize(kFileBuffer);
  w->snap_buffer.resize(kFileBuffer);
  if (w->core.start(kReplayRingBytes, replay_thread, "snes-replay-writer", w)) return w;
  delete w;
  return nullptr;
}

// Queues one command of up to four parts.
static int replay_queue(SnesReplayWriter* w, u32 kind, u32 value, const void* const* parts, const u64* lengths,
                        int count) {
  if (!w || !w->core.usable()) return 0;
  u64 total = 0;
  for (int i = 0; i < count; i++) {
    // Each length is checked before it is added, so the sum of at most four parts cannot overflow.
    if (lengths[i] > kReplayPartMax || (lengths[i] && !parts[i])) {
      w->core.fail(2);
      return 0;
    }
    total += lengths[i];
  }
  if (total > kReplayPartMax) {
    w->core.fail(2);
    return 0;
  }
  // Kind, total and value take 12 bytes, and the four part lengths follow from byte 12. Clearing
  // the head makes the lengths of unused parts 0.
  u8 head[kReplayCommandHeader] = {};
  le_put32(head, kind);
  le_put32(head + 4, (u32)total);
  le_put32(head + 8, value);
  for (int i = 0; i < count; i++) le_put32(head + 12 + 4 * i, (u32)lengths[i]);
  const void* all_parts[5] = {head};
  u64 all_lengths[5] = {kReplayCommandHeader};
  for (int i = 0; i < count; i++) {
    all_parts[i + 1] = parts[i];
    all_lengths[i + 1] = lengths[i];
  }
  if (!trace_ring_put(&w->core.ring, all_parts, all_lengths, count + 1)) {
    w->core.fail(1);
    return 0;
  }
  return 1;
}

static int replay_fail(SnesReplayWriter* w) {
  if (w) w->core.fail(2);
  return 0;
}

static bool place_text(std::vector<u8>& block, BeginField f, const char* text) {
  if (!text) return false;
  size_t n = strlen(text);
  // One byte is kept for the terminator: a room of 512 takes at most 511 characters.
  if (n >= f.room) return false;
  memcpy(block.data() + f.offset, text, n);
  return true;
}

int SnesReplayWriterBegin(SnesReplayWriter* w, const char* path, const char* header, const char* settings_path,
                          const char* mods_path, const char* mods_text) {
  if (!w || !w->core.usable()) return 0;
  std::vector<u8> block(kReplayBeginBlock, 0);
  // place_text refuses a null path first, so `path[0]` can be read after it; an empty path is
  // refused there.
  if (!place_text(block, kBeginPath, path) || !path[0] || !place_text(block, kBeginHeader, header) ||
      !place_text(block, kBeginSettings, settings_path) || !place_text(block, kBeginMods, mods_path) ||
      !place_text(block, kBeginModsText, mods_text))
    return replay_fail(w);
  const void* parts[1] = {block.data()};
  const u64 lengths[1] = {kReplayBeginBlock};
  return replay_queue(w, kReplayBegin, 0, parts, lengths, 1);
}

int SnesReplayWriterSnapshot(SnesReplayWriter* w, const void* data, u64 length) {
  const void* parts[1] = {data};
  const u64 lengths[1] = {length};
  return replay_queue(w, kReplaySnapshot, 0, parts, lengths, 1);
}

int SnesReplayWriterLine(SnesReplayWriter* w, const char* text) {
  if (!text) return w && w->core.usable() ? replay_fail(w) : 0;
  const void* parts[1] = {text};
  // The text is written as given; the caller supplies the newline.
  const u64 lengths[1] = {strlen(text)};
  return replay_queue(w, kReplayLine, 0, parts, lengths, 1);
}

int SnesReplayWriterFrame(SnesReplayWriter* w, u32 value, const void* part1, u64 length1, const void* part2,
                          u64 length2, const void* part3, u64 length3, const void* part4, u64 length4) {
  const void* parts[4] = {part1, part2, part3, part4};
  const u64 lengths[4] = {length1, length2, length3, length4};
  return replay_queue(w, kReplayFrame, value, parts, lengths, 4);
}

int SnesReplayWriterRemove(SnesReplayWriter* w, const char* path) {
  // The limit leaves space for the side files: a replay path of 1279 characters plus ".config.ini"
  // is 1290 and still fits.
  if (!path || !path[0] || strlen(path) >= kRemovePathRoom) return w && w->core.usable() ? replay_fail(w) : 0;
  const void* parts[1] = {path};
  const u64 lengths[1] = {strlen(path)};
  return replay_queue(w, kReplayRemove, 0, parts, lengths, 1);
}

// The command is a head alone; with a count of 0 the null arrays are not read.
int SnesReplayWriterEnd(SnesReplayWriter* w) { return replay_queue(w, kReplayEnd, 0, nullptr, nullptr, 0); }

const char* SnesReplayWriterError(SnesReplayWriter* w) { return w ? w->core.error_text() : nullptr; }

const char* SnesReplayWriterDestroy(SnesReplayWriter* w) {
  if (!w) return nullptr;
  const char* e = w->core.finish();
  delete w;
  return e;
}
