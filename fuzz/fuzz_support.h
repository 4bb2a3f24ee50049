// Shared pieces of the fuzz targets: every target runs inside a scratch folder
// of its own so that parsers reading files by name see only the fuzzer's data.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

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

}  // namespace fuzz
