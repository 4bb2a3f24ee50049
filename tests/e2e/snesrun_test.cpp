// snesrun's command-line contract, which other tools rely on: exit status and the
// one-line diagnostic for a ROM that cannot be loaded, the --bench line, and what
// --frames, --wram, --png, --bmp, --press, --reset-at and --driver produce, checked
// on an assembled program that counts NMIs and stores the pad it reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/png.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;

struct RunResult {
  int status;
  std::string out, err;
};

// One folder per test: ctest runs them in parallel.
std::string scratch() {
  std::string dir = zvtest::build_dir() + "/e2e/snesrun/" + testing::UnitTest::GetInstance()->current_test_info()->name();
  fs::create_directories(dir);
  return dir;
}

RunResult snesrun(const std::string& args) {
  const std::string dir = scratch();
  const std::string out = dir + "/stdout.txt", err = dir + "/stderr.txt";
  int raw = std::system((zvtest::build_dir() + "/tools/snesrun " + args + " >'" + out + "' 2>'" + err + "'").c_str());
  RunResult r;
  r.status = raw == -1 ? -1 : (raw >> 8) & 0xFF;  // the shell's exit status
  std::vector<uint8_t> o = zvtest::read_file(out), e = zvtest::read_file(err);
  r.out.assign(o.begin(), o.end());
  r.err.assign(e.begin(), e.end());
  return r;
}

std::string fixture(const std::string& name) { return "'" + zvtest::fixture_dir() + "/" + name + ".sfc'"; }

// Runs the NMI fixture and returns its work RAM.
std::vector<uint8_t> wram_after(const std::string& args) {
  const std::string path = scratch() + "/wram.bin";
  fs::remove(path);
  RunResult r = snesrun(fixture("frame_nmi") + " " + args + " --wram '" + path + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  return zvtest::read_file(path);
}

unsigned word(const std::vector<uint8_t>& wram, size_t at) { return wram.size() > at + 1 ? wram[at] | wram[at + 1] << 8 : ~0u; }

TEST(Snesrun, UnloadableRomExitsOneWithOneLine) {
  const std::string tiny = scratch() + "/tiny.sfc";
  std::ofstream(tiny, std::ios::binary) << "not a rom";
  for (const std::string& rom : {scratch() + "/missing.sfc", tiny}) {
    RunResult r = snesrun("'" + rom + "' --frames 1");
    EXPECT_EQ(r.status, 1) << rom;
    EXPECT_TRUE(r.out.empty()) << r.out;
    ASSERT_FALSE(r.err.empty()) << rom;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "more than one line: " << r.err;
    EXPECT_NE(r.err.find(rom), std::string::npos) << "the line does not name the file: " << r.err;
  }
}

TEST(Snesrun, BadUsageExitsTwo) {
  for (const char* args : {"", "--frames 3", "ROM --frames", "ROM --frames x", "ROM --press Q@1-2", "ROM --press A@5-2",
                           "ROM --driver fast", "ROM --reset-at 0", "ROM --nonsense"}) {
    RunResult r = snesrun(args);
    EXPECT_EQ(r.status, 2) << args;
  }
}

TEST(Snesrun, BenchPrintsFramesSecondsAndRate) {
  RunResult r = snesrun(fixture("frame_nmi") + " --frames 30 --bench");
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, std::regex("frames=30 seconds=([0-9.]+) fps=([0-9.]+)\n"))) << r.out;
  EXPECT_GT(std::stod(m[2].str()), 0.0);
  EXPECT_TRUE(snesrun(fixture("frame_nmi") + " --frames 2").out.empty()) << "stdout is quiet without --bench";
}

TEST(Snesrun, FramesAndWram) {
  std::vector<uint8_t> wram = wram_after("--frames 5");
  ASSERT_EQ(wram.size(), 131072u);
  EXPECT_EQ(word(wram, 0x10), 4u) << "5 frames, 4 NMIs";
  EXPECT_EQ(word(wram_after(""), 0x10), 59u) << "60 frames by default";
}

TEST(Snesrun, PressHoldsButtonsOnItsFramesOnly) {
  // The fixture stores JOY1 as read in each frame's NMI.
  EXPECT_EQ(word(wram_after("--frames 4 --press A,Start@3-4"), 0x14), 0x1080u);
  EXPECT_EQ(word(wram_after("--frames 5 --press A,Start@3-4"), 0x14), 0u) << "released after frame 4";
  EXPECT_EQ(word(wram_after("--frames 2 --press A@3-4"), 0x14), 0u) << "not pressed before frame 3";
  EXPECT_EQ(word(wram_after("--frames 6 --press b@6-6 --press Y,r@1-9"), 0x14), 0xC010u) << "presses combine";
}

TEST(Snesrun, ResetRestartsTheProgramBeforeItsFrame) {
  // Reset before frame 4: frame 4 starts at the reset vector, frames 5 and 6 take NMIs.
  EXPECT_EQ(word(wram_after("--frames 6 --reset-at 4"), 0x10), 2u);
}

TEST(Snesrun, RunsHiRomImages) {
  const std::string path = scratch() + "/wram.bin";
  RunResult r = snesrun(fixture("hello_hi") + " --frames 3 --wram '" + path + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(word(zvtest::read_file(path), 0), 0xBEEFu) << "the word from the bank's lower half";
}

TEST(Snesrun, GenericDriverRunsTheSameProgram) {
  EXPECT_EQ(word(wram_after("--frames 5 --driver generic"), 0x10), 4u);
  EXPECT_EQ(word(wram_after("--frames 6 --reset-at 4 --driver generic"), 0x10), 2u) << "the reset restarts the driver";
}

TEST(Snesrun, PngAndBmpHoldTheSamePicture) {
  const std::string png = scratch() + "/hello.png", bmp = scratch() + "/hello.bmp";
  fs::remove(png);
  fs::remove(bmp);
  const std::string rom = zvtest::testdata_dir() + "/roms/HelloWorld.sfc";
  if (!fs::exists(rom)) GTEST_SKIP() << "no " << rom;
  RunResult r = snesrun("'" + rom + "' --frames 30 --png '" + png + "' --bmp '" + bmp + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<uint32_t> pixels;
  int w = 0, h = 0;
  ASSERT_TRUE(zvtest::read_png(png, &pixels, &w, &h));
  ASSERT_EQ(w, 256);
  ASSERT_EQ(h, 224);
  std::vector<uint8_t> b = zvtest::read_file(bmp);
  ASSERT_EQ(b.size(), 54u + 256 * 224 * 3);
  ASSERT_EQ(b[0], 'B');
  ASSERT_EQ(b[1], 'M');
  int differing = 0, lit = 0;
  for (int y = 0; y < 224; y++)
    for (int x = 0; x < 256; x++) {
      const uint8_t* p = &b[54 + (size_t(223 - y) * 256 + x) * 3];  // bottom-up rows, BGR
      uint32_t from_bmp = uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
      uint32_t from_png = pixels[size_t(y) * 256 + x] & 0xFFFFFF;
      differing += from_bmp != from_png;
      lit += from_png != (pixels[0] & 0xFFFFFF);
    }
  EXPECT_EQ(differing, 0);
  EXPECT_GT(lit, 100) << "the picture shows nothing but its background";
}

TEST(Snesrun, UnwritableOutputFails) {
  RunResult r = snesrun(fixture("frame_nmi") + " --frames 1 --wram '" + scratch() + "/no/such/dir/wram.bin'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
}

}  // namespace
