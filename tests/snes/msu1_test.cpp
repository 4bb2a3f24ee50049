// MSU-1 over packs written into a temporary folder: enabling, registers,
// track naming and pack detection, volume, loops, output length, data port.
#include "snes/msu1.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <chrono>
#include <thread>
#include <chrono>
#include <thread>
#include <vector>

#include "snes/apu_lock.h"

namespace fs = std::filesystem;

namespace {

// Drives MSU-1 as a game would, through register writes, and checks status bits, mixed samples and
// data bytes against small packs written to disk. A typical test writes files, calls enable,
// selects a track with load, starts it through $2007 and compares what mix returns. The player's
// state is global, so the fixture resets the variable, resolver and rate around each test. At the
// default rate of 44,100 one output frame is one track frame, which lets expected samples be
// listed literally; s_rate is changed to test resampling.
double s_rate = 44100.0;
double test_rate() { return s_rate; }

class Msu1 : public ::testing::Test {
 protected:
  fs::path dir;

  void SetUp() override {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("msu1_test_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir);
    s_rate = 44100.0;
    msu1_set_track_resolver(nullptr, nullptr);
  }
  void TearDown() override {
    // The variable goes before msu1_init, so that this init finds no pack and leaves MSU-1
    // disabled for the next test.
    unsetenv("OSTRELVANE_MSU1");
    msu1_init();
    msu1_set_output_rate_source(nullptr);
    msu1_set_track_resolver(nullptr, nullptr);
    // The error-code overload keeps a failed deletion from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::string path(const std::string& name) const { return (dir / name).string(); }

  // Writes stereo frames (left, right interleaved); loop < 0 writes no header.
  void write_pcm(const std::string& name, const std::vector<i16>& lr, i64 loop = -1) {
    std::vector<u8> b;
    if (loop >= 0) {
      b = {'M', 'S', 'U', '1'};
      // The loop point follows the magic as four bytes, low byte first: 2 becomes 02 00 00 00. It
      // is an i64 so that 0xFFFFFFFF can be passed and still differ from the -1 for no header.
      for (int i = 0; i < 4; ++i) b.push_back((u8)((u64)loop >> (8 * i)));
    }
    for (i16 s : lr) {
      b.push_back((u8)((u16)s & 0xFF));
      b.push_back((u8)((u16)s >> 8));
    }
    write_bytes(name, b);
  }
  void write_bytes(const std::string& name, const std::vector<u8>& b) {
    // Names may hold a folder, as in pack/a-1.pcm, so the parent is created first. The stream is a
    // temporary, closed at the end of its statement, so the data is on disk before the player
    // opens it.
    fs::create_directories(fs::path(path(name)).parent_path());
    std::ofstream(path(name), std::ios::binary).write((const char*)b.data(), (std::streamsize)b.size());
  }

  void enable(const std::string& value) {
    // The variable must be set before msu1_init, which is what takes it up; a later change needs
    // another init.
    setenv("OSTRELVANE_MSU1", value.c_str(), 1);
    msu1_init();
    msu1_set_output_rate_source(test_rate);
  }

  static void load(u32 track) {
    // Low byte, then high byte: track 300 is written as 0x2C and 0x01.
    msu1_write(0x2004, (u8)track);
    msu1_write(0x2005, (u8)(track >> 8));
  }
  static u8 status() { return msu1_read(0x2000); }
  static bool playing() { return status() & 0x10; }

  // msu1_mix adds to what the buffer holds, so fill stands for sound already there, and the
  // default of 0 shows the track alone.
  static std::vector<i16> mix(int frames, i16 fill = 0) {
    std::vector<i16> out((size_t)frames * 2, fill);
    msu1_mix(out.data(), frames);
    return out;
  }
  static std::vector<i16> left(const std::vector<i16>& lr) {
    std::vector<i16> l;
    for (size_t i = 0; i < lr.size(); i += 2) l.push_back(lr[i]);
    return l;
  }
};

// Frames whose left sample is `l` and right sample is its negation.
std::vector<i16> frames_of(const std::vector<i16>& l) {
  std::vector<i16> lr;
  for (i16 s : l) {
    lr.push_back(s);
    // The opposite sign on the right side exposes swapped channels or a read that is off by one
    // sample.
    lr.push_back((i16)-s);
  }
  return lr;
}

TEST_F(Msu1, EnableModesAndRomPathBase) {
  unsetenv("OSTRELVANE_MSU1");
  msu1_init();
  EXPECT_FALSE(msu1_enabled());
  EXPECT_EQ(msu1_read(0x2002), 0) << "inert without the variable";
  enable("");
  EXPECT_FALSE(msu1_enabled());

  struct Case { const char* value; const char* rom; const char* base; };
  const Case cases[] = {
      {"AUTO", "/roms/game.v1/zorvek.sfc", "/roms/game.v1/zorvek"},
      {"on", "/roms/game.v1/zorvek", "/roms/game.v1/zorvek"},
      {"True", "C:\\roms.x\\zorvek", "C:\\roms.x\\zorvek"},
      {"1", "zorvek.v2.smc", "zorvek.v2"},
      {"Autox", "/ignored/rom.sfc", "Autox"},
      {"packs/zorvek", "/ignored/rom.sfc", "packs/zorvek"},
  };
  for (const Case& c : cases) {
    enable(c.value);
    // A base equal to the value means the value itself is the prefix, as with Autox, which merely
    // starts like a keyword. Otherwise the base comes from the ROM path, less its last extension:
    // zorvek.v2.smc gives zorvek.v2, while the dot in the folder game.v1 is left alone.
    bool from_rom = std::strcmp(c.base, c.value) != 0;
    EXPECT_EQ(msu1_enabled(), !from_rom) << c.value;
    if (from_rom) {
      EXPECT_EQ(msu1_read(0x2002), 0) << c.value << ": inert until the ROM path is known";
    }
    msu1_set_rom_path(c.rom);
    // The first ROM path stays in force; this second one must not replace the base.
    msu1_set_rom_path("/second/call.sfc");
    EXPECT_TRUE(msu1_enabled()) << c.value;
    EXPECT_STREQ(g_msu1.basePath, c.base) << c.value;
    EXPECT_EQ(msu1_read(0x2002), 'S') << c.value;
  }
}

// The base taken from the ROM's path holds at most kMsu1PathMax - 1 characters:
// a longer one leaves MSU-1 inert rather than cut short.
TEST_F(Msu1, RomPathBaseAtItsLengthLimit) {
  for (size_t stem : {(size_t)kMsu1PathMax - 1, (size_t)kMsu1PathMax}) {
    SCOPED_TRACE(stem);
    enable("auto");
    // The slash and stem - 1 letters make exactly stem characters. The extension is removed before
    // the length counts, so the longer path as a whole may exceed the limit.
    std::string rom = "/" + std::string(stem - 1, 'r') + ".sfc";
    msu1_set_rom_path(rom.c_str());
    bool fits = stem < kMsu1PathMax;
    EXPECT_EQ(msu1_enabled(), fits);
    if (fits) {
      EXPECT_EQ(std::strlen(g_msu1.basePath), stem);
      EXPECT_EQ(std::string(g_msu1.basePath), rom.substr(0, stem));
    }
  }
}

TEST_F(Msu1, RegistersReadStatusAndIdentification) {
  write_pcm("game-1.pcm", frames_of({100, 200}));
  enable(path("game"));
  std::string id;
  for (u32 a = 0x2002; a <= 0x2007; ++a) id += (char)msu1_read(a);
  EXPECT_EQ(id, "S-MSU1");
  EXPECT_EQ(msu1_read(0x200A), 'S') << "registers repeat every 8 addresses";

  // A track or control of -1 skips that write. The steps share one player, so each depends on
  // those before it. In the status, 0x01 is set throughout, 0x08 is missing, 0x10 playing and 0x20
  // repeat: 0x29 is a missing track with repeat kept.
  struct Step { const char* what; int track; int control; u8 want; };
  const Step steps[] = {
      {"after init", -1, -1, 0x01},
      {"missing track", 5, -1, 0x09},
      {"play refused while missing", -1, 0x01, 0x09},
      {"repeat is kept while missing", -1, 0x02, 0x29},
      {"load clears missing, keeps repeat", 1, -1, 0x21},
      {"play with repeat", -1, 0x03, 0x31},
      {"play without repeat", -1, 0x01, 0x11},
      {"stop", -1, 0x00, 0x01},
      {"play again", -1, 0x01, 0x11},
      {"loading stops playback", 1, -1, 0x01},
  };
  for (const Step& s : steps) {
    if (s.track >= 0) load((u32)s.track);
    if (s.control >= 0) msu1_write(0x2007, (u8)s.control);
    EXPECT_EQ(status(), s.want) << s.what;
  }
}

TEST_F(Msu1, TrackNumbersNameTheFiles) {
  write_pcm("game-3.pcm", frames_of({3}));
  // A decoy: track 3 must open game-3.pcm, without zero padding, or 99 would be heard. Track 300
  // likewise fails if the high byte is dropped.
  write_pcm("game-03.pcm", frames_of({99}));
  write_pcm("game-300.pcm", frames_of({300}));
  write_pcm("game-65535.pcm", frames_of({-5}));
  enable(path("game"));
  for (u32 track : {3u, 300u, 65535u}) {
    load(track);
    msu1_write(0x2007, 1);
    ASSERT_EQ(status(), 0x11) << track;
    i16 want = track == 3 ? 3 : track == 300 ? 300 : -5;
    EXPECT_EQ(mix(1), (std::vector<i16>{want, (i16)-want})) << track;
  }
}

TEST_F(Msu1, PackFolderPicksTheStemWithMostTracks) {
  struct Case { const char* why; std::vector<std::string> files; const char* stem; };
  // A name splits at its last dash, so my-game-22.pcm is track 22 of my-game, which then has two
  // tracks against one for game. In the tie y is written first, yet x wins by name.
  const Case cases[] = {
      {"most tracks", {"a-1.pcm", "a-2.pcm", "b-1.pcm"}, "a"},
      {"only well-formed names count",
       {"b-1.pcm", "b-2.PCM", "a-x.pcm", "a-.pcm", "-3.pcm", "a-1.wav", "a-1.pcm.bak", "a1.pcm"}, "b"},
      {"a tie goes to the first name", {"y-1.pcm", "x-1.pcm"}, "x"},
      {"stems may hold dashes", {"my-game-1.pcm", "my-game-22.pcm", "game-1.pcm"}, "my-game"},
      {"no tracks: the folder stays a prefix", {"readme.txt"}, nullptr},
  };
  for (const Case& c : cases) {
    fs::path pack = dir / "pack";
    // Files left from the previous case would count toward this one's stems.
    fs::remove_all(pack);
    for (const std::string& f : c.files) write_pcm("pack/" + f, frames_of({7}));
    for (const char* suffix : {"", "/", "//"}) {
      enable(pack.string() + suffix);
      // With a stem found, trailing slashes collapse into the one before the stem. With none
      // found, the value is kept exactly as given, slashes included.
      std::string want = c.stem ? pack.string() + "/" + c.stem : pack.string() + suffix;
      EXPECT_EQ(g_msu1.basePath, want) << c.why << " with '" << suffix << "'";
    }
  }
  // The detected base names the tracks.
  fs::remove_all(dir / "pack");
  write_pcm("pack/a-1.pcm", frames_of({11}));
  write_pcm("pack/a-2.pcm", frames_of({22}));
  enable((dir / "pack").string());
  load(2);
  msu1_write(0x2007, 1);
  EXPECT_EQ(mix(1)[0], 22);
}

TEST_F(Msu1, VolumeScalesTowardZeroAndSumsSaturate) {
  struct Case { u8 volume; i16 sample; i16 fill; i16 want_l, want_r; };
  // The product is divided by 255 and truncated: 1000 * 128 / 255 is 501.96, giving 501, and -501
  // on the right rather than -502. Sums clamp to 16 bits: 32767 + 30000 stays at 32767, while
  // -32767 + 30000 is plainly -2767.
  const Case cases[] = {
      {255, 1000, 0, 1000, -1000},
      {128, 1000, 0, 501, -501},
      {1, 1000, 0, 3, -3},
      {128, 1, 0, 0, 0},
      {255, 32767, 30000, 32767, -2767},
      {255, -32768, -30000, -32768, 2767},
  };
  for (const Case& c : cases) {
    // -32768 has no positive counterpart in 16 bits, so its right sample is 32767, and adding the
    // fill of -30000 gives 2767.
    write_pcm("v-1.pcm", {c.sample, (i16)(c.sample == -32768 ? 32767 : -c.sample)});
    enable(path("v"));
    // Tests that leave $2006 alone expect unscaled samples, so the volume has to be 255 after
    // init.
    msu1_write(0x2006, c.volume);
    load(1);
    msu1_write(0x2007, 1);
    EXPECT_EQ(mix(1, c.fill), (std::vector<i16>{c.want_l, c.want_r})) << (int)c.volume << " " << c.sample;
  }
  // Volume 0 mixes nothing but the track still advances.
  write_pcm("v-1.pcm", frames_of({10, 20, 30}));
  enable(path("v"));
  load(1);
  msu1_write(0x2007, 1);
  msu1_write(0x2006, 0);
  EXPECT_EQ(mix(1, 5), (std::vector<i16>{5, 5}));
  msu1_write(0x2006, 255);
  EXPECT_EQ(left(mix(2)), (std::vector<i16>{20, 30}));
}

TEST_F(Msu1, LoopsAndEnds) {
  const std::vector<i16> four = {10, 20, 30, 40};
  struct Case {
    const char* why;
    std::vector<i16> track;
    i64 loop;          // -1: no header
    u8 control;        // $2007
    std::vector<i16> want;
    bool still_playing;
  };
  // Loop points count frames, not bytes or samples: with 2, playback runs 10 20 30 40 and goes on
  // at 30. A loop point at or past the end leaves nothing to repeat, so the track must stop
  // instead of searching for a frame forever. Control 3 is play with repeat, 1 is play alone.
  const Case cases[] = {
      {"header loop point", four, 2, 3, {10, 20, 30, 40, 30, 40, 30, 40, 30, 40, 30, 40}, true},
      {"no header loops to byte 0", {10, 20, 30}, -1, 3, {10, 20, 30, 10, 20, 30, 10, 20, 30, 10, 20, 30}, true},
      {"loop point 0 with a header", four, 0, 3, {10, 20, 30, 40, 10, 20, 30, 40, 10, 20, 30, 40}, true},
      {"no repeat ends", four, 2, 1, {10, 20, 30, 40, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"loop point at the end plays once", four, 4, 3, {10, 20, 30, 40, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"loop point past the end plays once", four, 0xFFFFFFFF, 3, {10, 20, 30, 40, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"header only: silence, stops at once", {}, 0, 1, std::vector<i16>(12, 0), false},
      {"header only with repeat", {}, 0, 3, std::vector<i16>(12, 0), false},
  };
  for (const Case& c : cases) {
    // Both splits add up to 12 frames; the second puts call boundaries inside the track and inside
    // the loop, so position has to carry over between calls.
    for (std::vector<int> chunks : {std::vector<int>{12}, std::vector<int>{1, 3, 5, 3}}) {
      write_pcm("l-1.pcm", frames_of(c.track), c.loop);
      enable(path("l"));
      load(1);
      msu1_write(0x2007, c.control);
      // Even a track without frames counts as playing until a mix call finds its end.
      ASSERT_TRUE(playing()) << c.why;
      std::vector<i16> got;
      for (int n : chunks) {
        std::vector<i16> part = left(mix(n));
        got.insert(got.end(), part.begin(), part.end());
      }
      EXPECT_EQ(got, c.want) << c.why << " in " << chunks.size() << " calls";
      EXPECT_EQ(playing(), c.still_playing) << c.why;
    }
  }
}

TEST_F(Msu1, OneSecondLastsOneSecondAt48k) {
  // 44,100 frames of a ramp; at 48 kHz each output frame steps 0.91875 frames.
  std::vector<i16> ramp;
  // The ramp holds no 0, so the first 0 in the output marks the end of the track.
  for (int i = 0; i < 44100; ++i) ramp.push_back((i16)(1 + i % 3000));
  write_pcm("r-1.pcm", frames_of(ramp));
  s_rate = 48000.0;

  std::vector<std::vector<i16>> runs;
  for (int chunk : {512, 4800, 1}) {
    enable(path("r"));
    load(1);
    msu1_write(0x2007, 1);
    std::vector<i16> out;
    int calls = 0;
    // The call limit keeps a track that fails to stop from hanging the test; one frame per call
    // needs about 48,000 calls.
    while (playing() && calls++ < 200000) {
      std::vector<i16> part = left(mix(chunk));
      out.insert(out.end(), part.begin(), part.end());
      // 4800 output frames times 0.91875 is 4410 track frames. The sizes 4800 and 1 land on this
      // count; 512 does not divide it and skips the check.
      if (out.size() == 4800) {
        Msu1Playback rec;
        msu1_capture_playback(&rec);
        EXPECT_NEAR((double)rec.framesConsumed + rec.phase, 4410.0, 1e-6) << chunk;
      }
    }
    size_t sounding = 0;
    while (sounding < out.size() && out[sounding] != 0) ++sounding;
    EXPECT_NEAR((double)sounding, 48000.0, 1.0) << "chunk " << chunk;
    for (size_t i = sounding; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << "chunk " << chunk << " frame " << i;
    EXPECT_LE(out.size(), 48000u + (size_t)chunk) << "playback stops in the call that reaches the end";
    // The first outputs lie at 0, 0.91875, 1.8375 and 2.75625, and the ramp is 1 more than the
    // position, so dropping the fractions gives 1, 1, 2, 3.
    EXPECT_EQ(std::vector<i16>(out.begin(), out.begin() + 4), (std::vector<i16>{1, 1, 2, 3})) << chunk;
    // The silence after the end depends on the chunk size, since 512 rounds the output up to
    // 48,128 frames, so it is cut before the runs are compared.
    out.resize(sounding);
    runs.push_back(out);
  }
  // Splitting the output into calls of any size changes nothing (bar rounding).
  ASSERT_EQ(runs[0].size(), runs[1].size());
  ASSERT_EQ(runs[0].size(), runs[2].size());
  for (size_t i = 0; i < runs[0].size(); ++i) {
    ASSERT_NEAR(runs[0][i], runs[1][i], 1) << i;
    ASSERT_NEAR(runs[0][i], runs[2][i], 1) << i;
  }
}

// A seek takes all four offset bytes: in a data file past 64 KiB every byte of the
// offset picks a different place (each byte here holds its offset's third byte + 1,
// and its low byte in the next one).
TEST_F(Msu1, DataSeekUsesEveryOffsetByte) {
  std::vector<u8> bytes(0x30000);
  // Even offsets hold the third byte + 1, odd ones half the offset, cut to 8 bits. A seek to
  // 0x020104 must read 3, then 0x82; losing the third byte would give 1 first.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = (u8)((i & 1) ? (i >> 1) & 0xFF : (i >> 16) + 1);
  write_bytes("big.msu", bytes);
  enable(path("big"));
  const u32 offsets[] = {0x000002, 0x000100, 0x010000, 0x020104, 0x02FFFE};
  for (u32 off : offsets) {
    SCOPED_TRACE(off);
    for (u32 i = 0; i < 4; ++i) msu1_write(0x2000 + i, (u8)(off >> (8 * i)));
    EXPECT_EQ(msu1_read(0x2001), bytes[off]);
    EXPECT_EQ(msu1_read(0x2001), bytes[off + 1]);
  }
}

TEST_F(Msu1, DataPortReadsAndSeeks) {
  std::vector<u8> bytes;
  // No byte of the file is 0, so a 0 read back means there was no data at that position.
  for (int i = 0; i < 100; ++i) bytes.push_back((u8)(i + 1));
  write_bytes("d.msu", bytes);
  enable(path("d"));
  auto next = [] { return msu1_read(0x2001); };
  auto seek = [](u32 off) {
    for (u32 i = 0; i < 4; ++i) msu1_write(0x2000 + i, (u8)(off >> (8 * i)));
  };
  EXPECT_EQ(next(), 1);
  EXPECT_EQ(next(), 2);
  seek(98);
  EXPECT_EQ(next(), 99);
  EXPECT_EQ(next(), 100);
  EXPECT_EQ(next(), 0) << "end of the file reads 0";
  // The other latched bytes are 0 after seek(98), so had this write alone moved the position, the
  // next read would give 1.
  msu1_write(0x2000, 0);  // a partial offset does not move the position
  EXPECT_EQ(next(), 0);
  // An offset whose only set bit is in the top byte: ignoring that byte would land on offset 0 and
  // read 1.
  seek(0x01000000);
  EXPECT_EQ(next(), 0);
  seek(0);
  EXPECT_EQ(next(), 1);

  enable(path("absent"));
  seek(0);
  EXPECT_EQ(next(), 0);
  EXPECT_EQ(next(), 0);
}

// Holds both what test_resolver should answer and what it was last asked. lock_depth starts at -1,
// which differs from the expected 0, so a resolver that was not called fails the check.
struct ResolverLog {
  std::string answer;   // path to hand back
  bool result = true;
  bool unterminated = false;
  std::string base;
  u32 track = 0;
  int calls = 0;
  int lock_depth = -1;
};

bool test_resolver(void* ctx, const char* base, u32 track, char* buf, u64 size) {
  ResolverLog* log = (ResolverLog*)ctx;
  ++log->calls;
  log->base = base;
  log->track = track;
  log->lock_depth = RtlApuLockDepth();
  if (log->unterminated) {
    // The whole buffer is filled without a terminator while the call still reports success; the
    // player must notice this itself, as reading it as a string would run past the end.
    std::memset(buf, 'a', size);
    return true;
  }
  std::snprintf(buf, size, "%s", log->answer.c_str());
  return log->result;
}

TEST_F(Msu1, ResolverChoosesTheFileAndItsFailuresMarkMissing) {
  write_pcm("elsewhere/x-7.pcm", frames_of({77}));
  // Track 7 exists under both names with different samples, so 77 or 7 tells whether the resolver
  // or the base chose the file.
  write_pcm("game-7.pcm", frames_of({7}));
  enable(path("game"));
  ResolverLog log;
  log.answer = path("elsewhere/x-7.pcm");
  msu1_set_track_resolver(test_resolver, &log);
  load(7);
  msu1_write(0x2007, 1);
  EXPECT_EQ(status(), 0x11);
  EXPECT_EQ(mix(1)[0], 77);
  EXPECT_EQ(log.base, path("game"));
  EXPECT_EQ(log.track, 7u);
  EXPECT_EQ(log.lock_depth, 0) << "the track is resolved and opened outside the audio lock";

  struct Case { const char* why; std::string answer; bool result, unterminated; };
  const Case bad[] = {
      {"false", path("elsewhere/x-7.pcm"), false, false},
      {"empty path", "", true, false},
      {"no terminator", "", true, true},
      {"no such file", path("elsewhere/x-8.pcm"), true, false},
      {"a folder", path("elsewhere"), true, false},
  };
  for (const Case& c : bad) {
    log.answer = c.answer;
    log.result = c.result;
    log.unterminated = c.unterminated;
    // The first failing load meets a track that is playing, so it must also stop that one. The
    // play request after it is refused: 0x09 is missing, without 0x10.
    load(7);
    msu1_write(0x2007, 1);
    EXPECT_EQ(status(), 0x09) << c.why;
  }
  msu1_set_track_resolver(nullptr, nullptr);
  load(7);
  msu1_write(0x2007, 1);
  EXPECT_EQ(mix(1)[0], 7) << "without a resolver the base names the file";
}

TEST_F(Msu1, SeekAndRestorePlayback) {
  write_pcm("s-1.pcm", frames_of({10, 20, 30, 40}), 2);
  write_pcm("s-2.pcm", frames_of({10, 20, 30, 40}), 4);
  enable(path("s"));
  EXPECT_FALSE(msu1_seek_playback(1)) << "no track selected";

  struct Case { const char* why; u32 track; u8 control; u64 position; std::vector<i16> want; bool playing; };
  // Track 1 has 4 frames and loops from 2, so position 9 wraps to 2 + (9 - 2) % 2 = 3, the frame
  // holding 40, followed by 30. Track 2 loops from its own end and has nowhere to wrap to.
  const Case cases[] = {
      {"inside the track", 1, 3, 1, {20, 30, 40, 30}, true},
      {"the end itself wraps to the loop point", 1, 3, 4, {30, 40, 30, 40}, true},
      {"past the end wraps into the loop", 1, 3, 9, {40, 30, 40, 30}, true},
      {"past the end without repeat stops", 1, 1, 9, {0, 0, 0, 0}, false},
      {"loop point at the end cannot wrap", 2, 3, 9, {0, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    load(c.track);
    msu1_write(0x2007, c.control);
    // The call succeeds even where it ends playback; a selected track is enough.
    EXPECT_TRUE(msu1_seek_playback(c.position)) << c.why;
    EXPECT_EQ(playing(), c.playing) << c.why;
    EXPECT_EQ(left(mix(4)), c.want) << c.why;
  }

  // Round trip through the byte form.
  load(1);
  msu1_write(0x2006, 77);
  msu1_write(0x2007, 3);
  mix(3);
  Msu1Playback rec;
  msu1_capture_playback(&rec);
  u8 bytes[kMsu1PlaybackBytes];
  msu1_playback_encode(&rec, bytes);
  // After the magic come version 1, flags 7 (selected, playing and repeat), volume 77 as 0x4D, the
  // track latch, and the track number low byte first. The position follows at byte 16.
  EXPECT_EQ(std::memcmp(bytes, "MSUP\x01\x07\x4D\x01\x01\x00", 10), 0);
  EXPECT_EQ(msu_get64(bytes + 16), 3u);
  Msu1Playback back;
  msu1_playback_decode(bytes, &back);
  // Loading again stops playback, so the status and position checked below must come from the
  // record.
  load(1);
  ASSERT_TRUE(msu1_restore_playback(&back));
  EXPECT_EQ(status(), 0x31);
  EXPECT_EQ(g_msu1.volume, 77);
  // Three frames were consumed, so playback resumes at 40 and then loops to 30; at volume 77 these
  // become 12 and 9.
  EXPECT_EQ(left(mix(2)), (std::vector<i16>{40 * 77 / 255, 30 * 77 / 255}));

  // Every field keeps its place: a record of distinct bytes comes back whole.
  Msu1Playback wide{};
  std::memcpy(wide.magic, "MSUP", 4);
  wide.version = 1;
  wide.flags = 0x0D;
  wide.volume = 0xC3;
  wide.trackLatch = 0x5A;
  wide.track = 0xA55A;
  wide.framesConsumed = 0x0102030405060708ull;
  wide.phase = 0.1;  // whose low bytes are not zero
  msu1_playback_encode(&wide, bytes);
  EXPECT_EQ(msu_get64(bytes + 16), wide.framesConsumed);
  for (int i = 10; i < 16; ++i) EXPECT_EQ(bytes[i], 0) << "reserved byte " << i;
  Msu1Playback wide_back;
  // Filling the target beforehand shows up a field that decoding leaves untouched, including the
  // reserved bytes, which must come back as 0.
  std::memset(&wide_back, 0xEE, sizeof wide_back);
  msu1_playback_decode(bytes, &wide_back);
  EXPECT_EQ(std::memcmp(wide_back.magic, "MSUP", 4), 0);
  EXPECT_EQ(wide_back.flags, wide.flags);
  EXPECT_EQ(wide_back.volume, wide.volume);
  EXPECT_EQ(wide_back.trackLatch, wide.trackLatch);
  EXPECT_EQ(wide_back.track, wide.track);
  EXPECT_EQ(wide_back.framesConsumed, wide.framesConsumed);
  EXPECT_EQ(wide_back.phase, wide.phase);
  for (u8 r : wide_back.reserved) EXPECT_EQ(r, 0);

  // Records that must be refused.
  struct Bad { const char* why; void (*spoil)(Msu1Playback*); };
  // Each entry spoils a record that was just restored successfully. Flag bits 1, 2 and 8 are
  // selected, playing and missing, so 11 claims to play a missing track, and 16 lies outside the
  // bits in use. The phase must be at least 0 and below 1; NaN compares false with both bounds, so
  // checking for values outside them would let it pass.
  const Bad bad[] = {
      {"magic", [](Msu1Playback* r) { r->magic[0] = 'X'; }},
      {"version", [](Msu1Playback* r) { r->version = 2; }},
      {"flags", [](Msu1Playback* r) { r->flags = 16; }},
      {"reserved", [](Msu1Playback* r) { r->reserved[5] = 1; }},
      {"playing unselected", [](Msu1Playback* r) { r->flags = 2; }},
      {"playing missing", [](Msu1Playback* r) { r->flags = 11; }},
      {"missing unselected", [](Msu1Playback* r) { r->flags = 8; }},
      {"phase 1", [](Msu1Playback* r) { r->phase = 1.0; }},
      {"negative phase", [](Msu1Playback* r) { r->phase = -0.25; }},
      {"NaN phase", [](Msu1Playback* r) { r->phase = std::nan(""); }},
  };
  for (const Bad& b : bad) {
    Msu1Playback r = back;
    b.spoil(&r);
    EXPECT_FALSE(msu1_playback_state_valid(&r)) << b.why;
    EXPECT_FALSE(msu1_restore_playback(&r)) << b.why;
  }
}

TEST_F(Msu1, AudioThreadMixesWhileTracksChange) {
  // Each track holds one value; at the track rate every mixed sample is
  // exactly one of them (or silence), whatever the other thread is doing.
  for (int t = 1; t <= 3; ++t) write_pcm("c-" + std::to_string(t) + ".pcm", frames_of(std::vector<i16>(500, (i16)(t * 100))), 0);
  enable(path("c"));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, sounding{0};
  // Sharing begins before the thread starts and ends after it is joined, so that the thread runs
  // entirely within it.
  rtl_apu_lock_begin_sharing();  // the mixing thread takes the audio lock
  std::thread audio([&] {
    std::vector<i16> buf(2 * 256);
    while (!stop.load()) {
      std::fill(buf.begin(), buf.end(), 0);
      // The mixing side holds the lock around msu1_mix, while the register writes below are made
      // without taking it here.
      RtlApuLock();
      msu1_mix(buf.data(), 256);
      RtlApuUnlock();
      for (size_t i = 0; i < buf.size(); i += 2) {
        i16 l = buf[i];
        if (l != 0) sounding.fetch_add(1);
        // A sample of another value, or a right side that is not the negation of the left, means
        // one mixed frame combined data from two states.
        if ((l != 0 && l != 100 && l != 200 && l != 300) || buf[i + 1] != -l) bad.fetch_add(1);
      }
    }
  });
  for (int i = 0; i < 3000; ++i) {
    load((u32)(i % 4));  // track 0 is missing
    msu1_write(0x2007, (u8)(i % 5 == 0 ? 1 : 3));
    // The cycles of 4, 5 and 7 drift against each other, so tracks, repeat and volume meet in
    // changing combinations. Volumes 0 and 255 give silence or the exact sample, which keeps the
    // check in the thread strict.
    msu1_write(0x2006, i % 7 == 0 ? 0 : 255);
    if (i % 500 == 499) {
      // Every 500 rounds the player is also reset under the running mixer, and the rate source is
      // installed again.
      msu1_init();
      msu1_set_output_rate_source(test_rate);
    }
    (void)status();
  }
  // On a loaded machine the audio thread may not have run while a track was
  // sounding: leave one playing until it has been heard (bounded).
  load(1);
  msu1_write(0x2007, 3);
  msu1_write(0x2006, 255);
  for (int waited = 0; sounding.load() == 0 && waited < 5000; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The thread leaves its loop on this flag, so it has to be set before join, which would
  // otherwise wait forever.
  stop = true;
  audio.join();
  rtl_apu_lock_end_sharing();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(sounding.load(), 0);
}

}  // namespace
