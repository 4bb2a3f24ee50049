// MSU-1 tracks on damaged files: short files, cut headers, odd sizes, loop
// points anywhere, and playback records with random positions. Mixing and
// seeking must stay inside the file and always end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "snes/msu1.h"
#include "tests/support/rom_builder.h"  // write_rom_file
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;

TEST(Msu1Mutation, DamagedTracksMixAndSeekSafely) {
  fs::path dir = fs::path(zvtest::build_dir()) / "robust_msu1";
  fs::create_directories(dir);
  std::string base = (dir / "t").string();
  std::mt19937 rng(2026);
  for (int iter = 0; iter < 300; iter++) {
    std::vector<uint8_t> f;
    bool header = rng() % 3 != 0;
    if (header) f = {'M', 'S', 'U', '1'};
    u32 extra = (u32)(rng() % 48);
    for (u32 i = 0; i < extra; i++) f.push_back((u8)rng());
    if (header && f.size() >= 8 && (rng() & 1)) {  // a loop point near the track's own length
      u32 frames = (u32)(f.size() - 8) / 4;
      u32 loop = rng() % 3 == 0 ? (u32)rng() : frames + (u32)(rng() % 3) - 1;
      for (int i = 0; i < 4; i++) f[4 + i] = (u8)(loop >> (8 * i));
    }
    ASSERT_TRUE(zvtest::write_rom_file(base + "-1.pcm", f));
    SCOPED_TRACE(iter);
    setenv("OSTRELVANE_MSU1", base.c_str(), 1);
    msu1_init();
    msu1_write(0x2004, 1);
    msu1_write(0x2005, 0);
    msu1_write(0x2006, (u8)rng());
    msu1_write(0x2007, (u8)(rng() & 3));
    std::vector<i16> out(2 * 64);
    for (int k = 0; k < 4; k++) msu1_mix(out.data(), 1 + (int)(rng() % 64));
    (void)msu1_read(0x2000);
    (void)msu1_seek_playback(rng() % 4 == 0 ? ~0ull - (rng() % 4) : (u64)(rng() % 32));
    msu1_mix(out.data(), 64);
    Msu1Playback r;
    msu1_capture_playback(&r);
    r.framesConsumed = (u64)rng() << 32 | rng();
    r.flags = (u8)(rng() & 15);
    (void)msu1_restore_playback(&r);
    msu1_mix(out.data(), 64);
  }
  unsetenv("OSTRELVANE_MSU1");
  msu1_init();
  fs::remove_all(dir);
}

}  // namespace
