// The soundtrack's resolver behind MSU-1: its own prefix wins over the MSU-1
// base, the variable is the fallback, and names that do not fit are refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "game/features/soundtrack_resolver.h"
#include "snes/msu1.h"

namespace fs = std::filesystem;

namespace {

// Writes tracks of a single frame under two different prefixes, each with its own sample value, so
// that the first sample mixed tells which file was opened. play selects a track through the
// registers, starts it and returns that left sample. The test changes the prefix, the variable and
// the resolver between calls, all of them state that outlives a call.
void write_frame(const fs::path& p, i16 value) {
  fs::create_directories(p.parent_path());
  u8 b[4] = {(u8)((u16)value & 0xFF), (u8)((u16)value >> 8), 0, 0};
  std::ofstream(p.string(), std::ios::binary).write((const char*)b, 4);
}

i16 play(u32 track) {
  msu1_write(0x2004, (u8)track);
  msu1_write(0x2005, (u8)(track >> 8));
  msu1_write(0x2007, 1);
  i16 out[2] = {0, 0};
  msu1_mix(out, 1);
  return out[0];
}

TEST(Msu1Soundtrack, ResolverPrefixAndFallback) {
  fs::path dir = fs::temp_directory_path() / ("msu1_resolver_" + std::to_string(std::random_device{}()));
  write_frame(dir / "game-4.pcm", 40);
  write_frame(dir / "music" / "song-4.pcm", 44);
  setenv("OSTRELVANE_MSU1", (dir / "game").string().c_str(), 1);
  msu1_init();
  msu1_set_track_resolver(resolve_track, nullptr);

  soundtrack_set_pack_prefix((dir / "music" / "song").string().c_str());
  EXPECT_EQ(play(4), 44) << "the soundtrack's own pack";
  soundtrack_set_pack_prefix(nullptr);
  EXPECT_EQ(play(4), 40) << "falls back to the variable";

  char buf[kMsu1ResolvedPathMax];
  unsetenv("OSTRELVANE_MSU1");
  EXPECT_FALSE(resolve_track(nullptr, "ignored", 4, buf, sizeof buf)) << "no prefix at all";
  // The suffix "-65535.pcm" takes 10 characters and the terminator one more, so a prefix of
  // kMsu1ResolvedPathMax - 11 fills the buffer exactly; one character more no longer fits.
  soundtrack_set_pack_prefix(std::string(kMsu1ResolvedPathMax - 11, 'p').c_str());
  EXPECT_TRUE(resolve_track(nullptr, "", 65535, buf, sizeof buf));
  soundtrack_set_pack_prefix(std::string(kMsu1ResolvedPathMax - 10, 'p').c_str());
  EXPECT_FALSE(resolve_track(nullptr, "", 65535, buf, sizeof buf)) << "a cut-off name is refused";
  EXPECT_EQ(buf[0], 0);

  // Prefix and resolver are shared by the whole process and would otherwise reach later tests.
  soundtrack_set_pack_prefix(nullptr);
  msu1_set_track_resolver(nullptr, nullptr);
  msu1_init();
  fs::remove_all(dir);
}

}  // namespace
