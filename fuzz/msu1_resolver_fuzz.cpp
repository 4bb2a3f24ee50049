// The replacement soundtrack's MSU-1 track resolver: the input holds the
// soundtrack's pack prefix, then the MSU-1 variable (each up to a NUL), then
// track numbers. Each track is resolved into buffers of several sizes, where a
// name is either whole and exactly "<prefix>-<track>.pcm" or refused with an
// empty buffer, and played through MSU-1 (the folder holds "t-1.pcm" and a
// pack folder "pack").
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "game/features/soundtrack_resolver.h"
#include "snes/msu1.h"

namespace {

// Names stay inside the scratch folder: a variable naming a folder is
// listed in full, and one such as "/usr/lib" would only slow every run.
std::string take_string(const uint8_t*& p, const uint8_t* end) {
  const uint8_t* nul = (const uint8_t*)memchr(p, 0, (size_t)(end - p));
  std::string s((const char*)p, nul ? (size_t)(nul - p) : (size_t)(end - p));
  p = nul ? nul + 1 : end;
  for (char& c : s)
    if (c == '/') c = '_';
  if (s.starts_with("..")) s[0] = '_';
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::enter_scratch_dir();
  static bool tracks_written = false;
  if (!tracks_written) {
    // A track beside the scratch folder's own files, and a pack folder whose
    // most common stem names the pack.
    const uint8_t frame[8] = {0x10, 0, 0x20, 0, 0x30, 0, 0x40, 0};
    mkdir("pack", 0755);
    for (const char* name : {"t-1.pcm", "pack/song-1.pcm", "pack/song-2.pcm", "pack/alt-1.pcm"})
      fuzz::write_file(name, frame, sizeof frame);
    tracks_written = true;
  }
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  const std::string prefix = take_string(p, end);
  const std::string variable = take_string(p, end);
  soundtrack_set_pack_prefix(prefix.empty() && size % 2 ? nullptr : prefix.c_str());
  if (variable.empty())
    unsetenv("OSTRELVANE_MSU1");
  else
    setenv("OSTRELVANE_MSU1", variable.c_str(), 1);
  const std::string& used = prefix.empty() ? variable : prefix;
  msu1_init();
  msu1_set_track_resolver(resolve_track, nullptr);
  for (int k = 0; k < 4 && end - p >= 2; k++, p += 2) {
    const u32 track = (u32)p[0] | (u32)p[1] << 8;
    const std::string expect = used + "-" + std::to_string(track) + ".pcm";
    for (u64 cap : {(u64)kMsu1ResolvedPathMax, (u64)expect.size(), (u64)expect.size() + 1, (u64)p[0] % 8}) {
      std::string buffer(cap + 1, '\x7f');
      const bool ok = resolve_track(nullptr, "base", track, cap ? buffer.data() : nullptr, cap);
      if (ok && (used.empty() || std::strcmp(buffer.c_str(), expect.c_str()) != 0)) abort();
      if (!ok && cap && buffer[0] != 0) abort();
      if (!ok && !used.empty() && cap > expect.size()) abort();  // it fitted
      if (buffer[cap] != '\x7f') abort();  // nothing past the buffer
    }
    msu1_write(0x2004, (u8)track);
    msu1_write(0x2005, (u8)(track >> 8));
    msu1_write(0x2007, 1);
    i16 out[4];
    msu1_mix(out, 2);
    (void)msu1_read(0x2000);
  }
  msu1_set_track_resolver(nullptr, nullptr);
  soundtrack_set_pack_prefix(nullptr);
  msu1_init();
  return 0;
}
