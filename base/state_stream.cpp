// The memory and file forms of the savestate stream, and the byte-less probe form.
#include "base/state_stream.h"

#include <cstring>

// Moves savestate fields between a component and a buffer or file, one call per field, in the
// direction fixed when the stream was built. The builders pick the transfer function, and the
// helpers at the end tell the forms apart by comparing that pointer. A refused or short transfer
// sets `failed`, which sticks: later transfers return at once.
void memory_sli_func(StateStream* s, void* data, u64 count) {
  if (s->failed) return;
  u64 end = s->position + count;
  // The sum is unsigned, so a huge count wraps to a small end that would pass the capacity test
  // below.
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
    // A load needs a source; a save without a buffer only advances the position, which measures
    // the image.
    s->failed = 1;
    return;
  }
  // Must run before the position moves, since it reports where the watched field starts.
  if (s->watch_result && data == s->watch_data && count == s->watch_length) *s->watch_result = s->position;
  s->position = end;
}

bool memory_sli_peek(StateStream* s, u64 offset, void* dst, u64 count) {
  if (s->direction || s->failed || !s->buffer || s->position > s->capacity) return false;
  u64 left = s->capacity - s->position;
  // Subtracting avoids overflow: with 10 bytes left, offset 4 allows a count up to 6.
  if (offset > left || count > left - offset) return false;
  std::memcpy(dst, s->buffer + s->position + offset, count);
  return true;
}

void file_sli_func(StateStream* s, void* data, u64 count) {
  if (s->failed) return;
  size_t done = s->direction ? std::fwrite(data, 1, count, s->file) : std::fread(data, 1, count, s->file);
  if (done != count) s->failed = 1;
}

void snapshot_check_func(StateStream* s, void* data, u64 count) {
  (void)data;
  if (s->failed) return;
  // The first test keeps the subtraction from wrapping.
  if (s->position > s->capacity || s->capacity - s->position < count) {
    s->failed = 1;
    return;
  }
  s->position += count;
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

StateStream state_stream_file(FILE* file, bool saving) {
  StateStream s{};
  s.transfer = file_sli_func;
  s.file = file;
  s.direction = saving ? 1 : 0;
  if (!file) s.failed = 1;
  return s;
}

static bool is_memory_form(const StateStream* s) {
  return s->transfer == memory_sli_func || s->transfer == snapshot_check_func;
}

void RtlStateStreamFail(StateStream* s) {
  if (s && (is_memory_form(s) || s->transfer == file_sli_func)) s->failed = 1;
}

u64 RtlStateBytesRemaining(StateStream* s) {
  if (!s || s->failed || s->direction) return kStateBytesUnknown;
  if (is_memory_form(s)) return s->position > s->capacity ? kStateBytesUnknown : s->capacity - s->position;
  if (s->transfer != file_sli_func || !s->file) return kStateBytesUnknown;
  long here = std::ftell(s->file);
  if (here < 0 || std::fseek(s->file, 0, SEEK_END) != 0) return kStateBytesUnknown;
  long end = std::ftell(s->file);
  // Seeks back so that the next read continues where it left off.
  if (std::fseek(s->file, here, SEEK_SET) != 0 || end < here) return kStateBytesUnknown;
  return (u64)(end - here);
}
