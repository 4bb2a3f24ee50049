// The memory and file forms of the savestate stream.
#include "runtime/state_stream.h"

#include <cstring>

// Moves savestate bytes between the caller's data and a memory buffer or file, a nonzero direction
// meaning save; the first failure sticks in failed and makes later transfers do nothing, so a walk
// can be checked once at its end.
void memory_sli_func(StateStream* s, void* data, u64 count) {
  if (s->failed) return;
  u64 end = s->position + count;
  if (end < s->position) {
    s->failed = 1;
    return;
  }
  if (s->buffer) {
    if (end > s->capacity) {
      s->failed = 1;
      return;
    }
    if (count) {
      if (s->direction)
        std::memcpy(s->buffer + s->position, data, count);
      else
        std::memcpy(data, s->buffer + s->position, count);
    }
  } else if (!s->direction) {
    // Without a buffer a save still measures by advancing position, but a load has no source.
    s->failed = 1;
    return;
  }
  // Runs before position advances, so the result is the block's start.
  if (s->watch_result && data == s->watch_data && count == s->watch_length) *s->watch_result = s->position;
  s->position = end;
}

bool memory_sli_peek(StateStream* s, u64 offset, void* dst, u64 count) {
  if (s->direction || s->failed || !s->buffer || s->position > s->capacity) return false;
  u64 left = s->capacity - s->position;
  // Subtracting avoids wraparound: with 10 bytes left and offset 8, a count of 3 exceeds the
  // remaining 2.
  if (offset > left || count > left - offset) return false;
  std::memcpy(dst, s->buffer + s->position + offset, count);
  return true;
}

void file_sli_func(StateStream* s, void* data, u64 count) {
  if (s->failed) return;
  size_t done = s->direction ? std::fwrite(data, 1, count, s->file) : std::fread(data, 1, count, s->file);
  if (done != count) s->failed = 1;
}

StateStream state_stream_memory(u8* buf, u64 capacity, bool saving, u64 position) {
  StateStream s{};
  s.transfer = memory_sli_func;
  s.peek = memory_sli_peek;
  s.buffer = buf;
  s.capacity = capacity;
  s.position = position;
  s.direction = saving ? 1 : 0;
  return s;
}

void RtlStateStreamFail(StateStream* s) {
  // A stream with any other transfer function is left unmarked.
  if (s && (s->transfer == memory_sli_func || s->transfer == file_sli_func)) s->failed = 1;
}
