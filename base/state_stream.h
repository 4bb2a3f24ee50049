// StateStream: the byte stream that every component's saveload function walks, in
// the save or the load direction. Fields are moved one at a time through
// `transfer`; integers are little-endian in every image.
#pragma once
#include <bit>
#include <cstdio>

#include "base/types.h"

struct StateStream {
  void (*transfer)(StateStream* s, void* data, u64 count);
  bool (*peek)(StateStream* s, u64 offset, void* dst, u64 count);
  // memory form
  u8* buffer;
  u64 capacity;
  u64 position;
  u8 direction;  // 1 = save, 0 = load
  u8 failed;
  const void* watch_data;
  u64 watch_length;
  u64* watch_result;
  // file form
  FILE* file;
};

void memory_sli_func(StateStream* s, void* data, u64 count);
bool memory_sli_peek(StateStream* s, u64 offset, void* dst, u64 count);
void file_sli_func(StateStream* s, void* data, u64 count);
// The structure probe's transfer: moves no bytes, only checks that `count` more
// bytes lie within the capacity (the stream fails otherwise). A memory-form stream.
void snapshot_check_func(StateStream* s, void* data, u64 count);

// Builds a memory-form stream over buf (null while measuring a save).
StateStream state_stream_memory(u8* buf, u64 capacity, bool saving, u64 position = 0);
// Builds a file-form stream over an open file (no look-ahead).
StateStream state_stream_file(FILE* file, bool saving);

// Marks a memory-form or file-form stream failed; anything else is left alone.
void RtlStateStreamFail(StateStream* s);

// Bytes a loading stream still holds: for a memory (or probe) stream capacity
// minus position, for a file stream the bytes from the file offset to its end.
// All ones for a saving or failed stream, another form, null, or when the
// position lies past the end.
constexpr u64 kStateBytesUnknown = ~0ull;
u64 RtlStateBytesRemaining(StateStream* s);

inline bool state_saving(const StateStream* s) { return s->direction != 0; }
inline bool state_loading(const StateStream* s) { return s->direction == 0; }

// Field helpers: each moves one little-endian value (the host is little-endian).
// A plain memory stream with room left is served inline (the walks move tens of
// thousands of small fields); everything else goes through `transfer`.
template <typename T>
inline void state_field(StateStream* s, T* v) {
  if (s->transfer == memory_sli_func && s->buffer && !s->failed && !s->watch_result &&
      s->position <= s->capacity && s->capacity - s->position >= sizeof(T)) {
    if (s->direction)
      __builtin_memcpy(s->buffer + s->position, v, sizeof(T));
    else
      __builtin_memcpy(v, s->buffer + s->position, sizeof(T));
    s->position += sizeof(T);
    return;
  }
  s->transfer(s, v, sizeof(T));
}
inline void state_bytes(StateStream* s, void* data, u64 count) { s->transfer(s, data, count); }
// An array of little-endian fields in one transfer: the same bytes as a
// state_field per element, at the cost of one call.
template <typename T>
inline void state_array(StateStream* s, T* v, u64 count) {
  static_assert(std::endian::native == std::endian::little, "images are little-endian");
  s->transfer(s, v, sizeof(T) * count);
}
