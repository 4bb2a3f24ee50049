// Shared pieces of the fuzz targets: every target runs inside a scratch folder
// of its own so that parsers reading files by name see only the fuzzer's data.
#pragma once

#include <sanitizer/lsan_interface.h>
#include <setjmp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/fatal_exit.h"

namespace fuzz {

// Makes and enters a fresh folder under $TMPDIR once per process.
inline void enter_scratch_dir() {
  static bool done = false;
  if (done) return;
  done = true;
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zv-fuzz-XXXXXX";
  if (!mkdtemp(tmpl.data()) || chdir(tmpl.c_str()) != 0) abort();
}

// Replaces `name` with exactly `size` bytes of `data`.
inline void write_file(const char* name, const uint8_t* data, size_t size) {
  FILE* f = fopen(name, "wb");
  if (!f) abort();
  if (size && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
}

// The whole of `name` (empty when it cannot be read).
inline std::vector<uint8_t> read_file(const char* name) {
  std::vector<uint8_t> out;
  FILE* f = fopen(name, "rb");
  if (!f) return out;
  uint8_t buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

// Some readers end the program on input they refuse (a message, then exit
// status 1, through exit or RtlFatalExit), which is their designed answer.
// run_refusable(f) runs f and, if it ends the program, returns false there
// instead of letting the process end; any other way out (a crash, a sanitizer
// report) still fails the run. Blocks f allocates are not leak-checked: an
// exit jumped out of leaves the frees of the frames it skipped undone, which
// in the program the exit makes moot.
inline jmp_buf g_exit_jump;
inline bool g_exit_armed = false;
inline void exit_to_harness() {
  if (!g_exit_armed) return;
  g_exit_armed = false;
  longjmp(g_exit_jump, 1);  // 1: the exit handler was used up
}
inline void fatal_exit_to_harness(int) {
  if (!g_exit_armed) return;
  g_exit_armed = false;
  longjmp(g_exit_jump, 2);
}
template <class F>
bool run_refusable(F f) {
  // Registered after the fuzzer's own handler, so it runs first; a handler
  // runs once, so it is registered again after every caught exit.
  static bool registered = false;
  if (!registered) {
    atexit(exit_to_harness);
    registered = true;
  }
  RtlSetFatalExitHook(fatal_exit_to_harness);
  if (int how = setjmp(g_exit_jump)) {
    __lsan_enable();
    if (how == 1) registered = false;
    return false;
  }
  g_exit_armed = true;
  __lsan_disable();
  f();
  __lsan_enable();
  g_exit_armed = false;
  return true;
}

// The edit form of the targets whose files are large or sealed with checksums:
// after the first byte (its bit 2 picks where offsets count from: 0, or
// `relative_at`), a u32 length to cut or extend `base` to (0 keeps it), then
// (u24 offset, u8 value) pairs written over it.
inline std::vector<uint8_t> edited_image(const std::vector<uint8_t>& base, uint64_t relative_at, const uint8_t* data,
                                         size_t size) {
  std::vector<uint8_t> image = base;
  const uint64_t origin = (data[0] & 4) ? relative_at : 0;
  size_t at = 1;
  if (size >= 5) {
    uint32_t len;
    std::memcpy(&len, data + 1, 4);
    if (len && len < image.size() + 4096) image.resize(len, 0);
    at = 5;
  }
  for (; at + 4 <= size; at += 4) {
    const uint64_t off = origin + (uint32_t)(data[at] | data[at + 1] << 8 | data[at + 2] << 16);
    if (off < image.size()) image[off] = data[at + 3];
  }
  return image;
}

// The file of a target whose first input byte picks the form: with bit 0,
// `base` edited as above and, with bit 1, `seal` (which makes its checksums
// match again) applied after the edits; without bit 0, the rest of the input.
template <class Seal>
std::vector<uint8_t> input_file(const std::vector<uint8_t>& base, uint64_t relative_at, const uint8_t* data,
                                size_t size, Seal seal) {
  if (!(data[0] & 1)) return std::vector<uint8_t>(data + 1, data + size);
  std::vector<uint8_t> image = edited_image(base, relative_at, data, size);
  if (data[0] & 2) seal(&image);
  return image;
}

}  // namespace fuzz
