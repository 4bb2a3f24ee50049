// snesrun's command-line contract, which other tools rely on: exit status and the
// one-line diagnostic for a ROM that cannot be loaded, the --bench line, and what
// --frames, --wram, --png, --bmp, --press, --reset-at and --driver produce, checked
// on an assembled program that counts NMIs and stores the pad it reads; --wav on a
// program that plays a tone; --save-at and --load, their frame numbering and their
// refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/png.h"
#include "tests/support/rom_builder.h"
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
  // A well-formed image of a board the cartridge loader refuses: its reason is the line.
  zvtest::RomBuilder b(zvtest::RomMap::LoRom, 0x8000, 0xEA);
  zvtest::RomHeaderSpec h;
  h.cart_type = 0x05;  // an unsupported DSP board
  b.header(h);
  const std::string refused = scratch() + "/refused.sfc";
  std::vector<uint8_t> image = b.build();
  std::ofstream(refused, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), (std::streamsize)image.size());
  RunResult r = snesrun("'" + refused + "' --frames 1");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty()) << r.out;
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "more than one line: " << r.err;
}

// The game's contract is taken at load as the player's program takes it: each
// image gets the player's one line, the supported images (every expected code
// byte, whatever else they carry) with the game's features on, any other image,
// or a supported one with one expected byte changed, with them off; all run.
TEST(Snesrun, TakesTheGameContractAtLoadWithThePlayersLine) {
  const std::string changed = scratch() + "/changed.sfc";
  std::vector<uint8_t> image = zvtest::read_file(zvtest::fixture_dir() + "/zorvek_waves.sfc");
  ASSERT_EQ(image.size(), 1048576u);
  image[0x0033] ^= 0xFF;  // $00:8033, the first byte of the power-on clear
  std::ofstream(changed, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), (std::streamsize)image.size());
  const std::string on = "[Launcher] ROM: the supported image (every expected code byte holds); the game's own features are on\n";
  const struct {
    std::string rom;
    std::string line;
  } cases[] = {
      {fixture("zorvek_waves"), on},
      {fixture("zorvek_contract"), on},
      {fixture("zorvek_return"), on},
      {fixture("zorvek_menus"), on},
      {fixture("nb_camera"), on},
      {fixture("zorvek_music"), on},
      {fixture("homebrew_1mib"), "[Launcher] ROM: not the supported image: $00:8033 holds "},
      {"'" + changed + "'", "[Launcher] ROM: not the supported image: $00:8033 holds 56"},
  };
  for (const auto& c : cases) {
    RunResult r = snesrun(c.rom + " --frames 2");
    EXPECT_EQ(r.status, 0) << c.rom << r.err;
    const size_t at = r.err.find(c.line);
    ASSERT_NE(at, std::string::npos) << c.rom << "\n" << r.err;
    EXPECT_EQ(r.err.find("[Launcher] ROM:", at + 1), std::string::npos) << c.rom << ": more than one line\n" << r.err;
    if (c.line != on) {
      EXPECT_NE(r.err.find("features are off", at), std::string::npos) << r.err;
    }
  }
}

TEST(Snesrun, BadUsageExitsTwo) {
  for (const char* args : {"", "--frames 3", "ROM --frames", "ROM --frames x", "ROM --press Q@1-2", "ROM --press A@5-2",
                           "ROM --driver fast", "ROM --reset-at 0", "ROM --nonsense", "ROM --save-at 5",
                           "ROM --save-at 0:s.state", "ROM --save-at x:s.state", "ROM --save-at 5:", "ROM --load",
                           "ROM --wav"}) {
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

// SNES_MULTITAP is read in the first frame and only then: one line for a run of
// many frames, whether the value was understood or not.
TEST(Snesrun, MultitapChoiceComesFromTheEnvironmentOnce) {
  struct Case {
    const char* value;
    std::string line;
  } const cases[] = {
      {"port2", "ostrelvane: multitap port1=0 port2=1 ("},
      {"both", "ostrelvane: multitap port1=1 port2=1 ("},
      {"3", "SNES_MULTITAP=3 not understood (expected port1, port2, both, or off) \xE2\x80\x94 ignoring\n"},
  };
  for (const Case& c : cases) {
    setenv("SNES_MULTITAP", c.value, 1);
    RunResult r = snesrun(fixture("frame_nmi") + " --frames 5");
    unsetenv("SNES_MULTITAP");
    ASSERT_EQ(r.status, 0) << r.err;
    size_t at = r.err.find(c.line);
    ASSERT_NE(at, std::string::npos) << c.value << ": " << r.err;
    EXPECT_EQ(r.err.find(c.line, at + 1), std::string::npos) << c.value << ": reported more than once\n" << r.err;
    EXPECT_EQ(r.err.find("multitap", at + c.line.size()), std::string::npos) << r.err;
  }
  RunResult quiet = snesrun(fixture("frame_nmi") + " --frames 2");
  EXPECT_EQ(quiet.err.find("multitap"), std::string::npos) << "unset, nothing is reported: " << quiet.err;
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

// ---- --wav ----

unsigned le16(const std::vector<uint8_t>& b, size_t at) { return b[at] | b[at + 1] << 8; }
unsigned le32(const std::vector<uint8_t>& b, size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

TEST(Snesrun, WavHoldsTheProgramsToneAtItsPitch) {
  const std::string wav = scratch() + "/tone.wav";
  fs::remove(wav);
  RunResult r = snesrun(fixture("apu_tone") + " --frames 240 --wav '" + wav + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<uint8_t> b = zvtest::read_file(wav);
  ASSERT_GE(b.size(), 44u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(le16(b, 20), 1u) << "PCM";
  EXPECT_EQ(le16(b, 22), 2u) << "stereo";
  EXPECT_EQ(le32(b, 24), 48000u);
  EXPECT_EQ(le16(b, 34), 16u);
  ASSERT_EQ(le32(b, 40), b.size() - 44) << "the data size covers the samples written";
  const size_t frames = (b.size() - 44) / 4;
  // 240 frames of 60.1 Hz at 48 kHz, give or take the renderer's priming.
  ASSERT_GT(frames, 180000u);
  ASSERT_LT(frames, 200000u);

  // The square wave loops 32 samples at the S-DSP's own rate. Its period from the
  // first and last sign changes of the left channel over the last two seconds,
  // each placed between its two samples.
  auto left = [&](size_t i) { return (double)(int16_t)le16(b, 44 + i * 4); };
  double first = -1, last = -1, level = 0;
  long changes = 0;
  for (size_t i = frames - 96000; i + 1 < frames; i++) {
    double a = left(i), c = left(i + 1);
    level += std::fabs(a);
    if ((a < 0 && c >= 0) || (a > 0 && c <= 0)) {
      double at = i + (a / (a - c));
      if (first < 0) first = at;
      last = at;
      changes++;
    }
  }
  EXPECT_GT(level / 96000, 1000.0) << "the tone is audible";
  ASSERT_GT(changes, 100);
  const double hz = (changes - 1) / 2.0 / ((last - first) / 48000.0);
  const double expected = 32040.0 / 32;
  RecordProperty("tone_hz", std::to_string(hz));
  EXPECT_NEAR(hz, expected, expected * 0.01);
}

// The S-DSP's own output: every sample at 32 kHz, the 32-sample square wave exact,
// and the register log placing each write before the sample it came ahead of.
TEST(Snesrun, DspWavAndLogHoldTheChipsOwnSamplesAndWrites) {
  const std::string wav = scratch() + "/tone.dsp.wav", log = scratch() + "/tone.dsp.log";
  fs::remove(wav);
  fs::remove(log);
  RunResult r = snesrun(fixture("apu_tone") + " --frames 120 --dsp-wav '" + wav + "' --dsp-log '" + log + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<uint8_t> b = zvtest::read_file(wav);
  ASSERT_GE(b.size(), 44u);
  EXPECT_EQ(le16(b, 22), 2u) << "stereo";
  EXPECT_EQ(le32(b, 24), 32000u);
  ASSERT_EQ(le32(b, 40), b.size() - 44);
  const size_t samples = (b.size() - 44) / 4;
  // 120 frames of the console at 32,040 samples a second.
  EXPECT_NEAR((double)samples, 120 * 32040.0 / 60.0988, 600.0);
  auto left = [&](size_t i) { return (int16_t)le16(b, 44 + i * 4); };
  size_t last = samples - 1;
  ASSERT_NE(left(last), 0) << "the tone plays at the end";
  for (size_t i = last - 352; i + 32 <= last; i++) ASSERT_EQ(left(i), left(i + 32)) << "sample " << i;

  std::ifstream in(log);
  unsigned long long at = 0, previous = 0;
  unsigned reg = 0, value = 0;
  std::string line;
  bool keyed_on = false;
  long lines = 0;
  while (std::getline(in, line)) {
    ASSERT_EQ(std::sscanf(line.c_str(), "%llu %2x %2x", &at, &reg, &value), 3) << line;
    EXPECT_GE(at, previous) << line;
    EXPECT_LE(at, samples) << line;
    previous = at;
    keyed_on = keyed_on || (reg == 0x4C && value != 0);
    lines++;
  }
  EXPECT_GT(lines, 4);
  EXPECT_TRUE(keyed_on) << "the program's key-on is in the log";
}

// The audio CPU's trace: each instruction that starts inside the window, with its
// register accesses, numbered as the register log numbers them, so the write the log shows
// is found with the instruction that made it.
TEST(Snesrun, SpcTraceShowsTheInstructionsBehindTheLoggedWrites) {
  const std::string log = scratch() + "/trace.dsp.log", trace = scratch() + "/trace.spc.txt";
  RunResult r = snesrun(fixture("apu_tone") + " --frames 60 --dsp-log '" + log + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream in(log);
  unsigned long long keyAt = 0, at = 0;
  unsigned reg = 0, value = 0, keyValue = 0;
  std::string line;
  while (std::getline(in, line) && !keyValue)
    if (std::sscanf(line.c_str(), "%llu %2x %2x", &at, &reg, &value) == 3 && reg == 0x4C && value) {
      keyAt = at;
      keyValue = value;
    }
  ASSERT_NE(keyValue, 0u) << "the program keys a voice on";

  const unsigned long long from = keyAt - 2;
  r = snesrun(fixture("apu_tone") + " --frames 60 --spc-trace " + std::to_string(from) + ":4:'" + trace + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream t(trace);
  unsigned long long sample = 0;
  unsigned cycle = 0, pc = 0, address = 0, byte = 0, selected = 0;
  long instructions = 0;
  bool keyFound = false;
  char kind = 0;
  while (std::getline(t, line)) {
    if (line.rfind("  ", 0) == 0) {
      ASSERT_EQ(std::sscanf(line.c_str(), "  %c %4x %2x", &kind, &address, &byte), 3) << line;
      EXPECT_GE(address, 0xF0u) << line;
      EXPECT_LE(address, 0xFFu) << line;
      if (kind == 'W' && address == 0xF2) selected = byte;
      if (kind == 'W' && address == 0xF3 && selected == 0x4C && byte == keyValue) {
        // The log numbers the write itself, the trace the instruction's start: the
        // S-DSP may step between the two.
        EXPECT_TRUE(sample == keyAt || sample + 1 == keyAt) << sample << " vs " << keyAt;
        keyFound = true;
      }
      continue;
    }
    ASSERT_EQ(std::sscanf(line.c_str(), "%llu %u %4x", &sample, &cycle, &pc), 3) << line;
    EXPECT_GE(sample, from) << line;
    EXPECT_LT(sample, from + 4) << line;
    EXPECT_LT(cycle, 32u) << line;
    EXPECT_LE(pc, 0xFFFFu) << line;
    instructions++;
  }
  EXPECT_GT(instructions, 8) << "four samples hold more than a few instructions";
  EXPECT_TRUE(keyFound) << "the key-on write is in the trace";

  for (const char* bad : {"12:0:x", "12:x", "a:3:x", "12:3:"}) {
    RunResult u = snesrun(fixture("apu_tone") + " --frames 1 --spc-trace " + bad);
    EXPECT_EQ(u.status, 2) << bad;
  }
}

// Every line of stderr but the console's start-up lines.
std::vector<std::string> complaints(const std::string& err) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < err.size()) {
    size_t nl = err.find('\n', at);
    std::string line = err.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? err.size() : nl + 1;
    if (line.rfind("[snes_load]", 0) == 0 || line.rfind("[program-module]", 0) == 0 ||
        line.rfind("[Launcher] ROM: ", 0) == 0)
      continue;
    lines.push_back(line);
  }
  return lines;
}

TEST(Snesrun, UnwritableWavFailsBeforeRunning) {
  const std::string path = scratch() + "/no/such/dir/out.wav";
  RunResult r = snesrun(fixture("frame_nmi") + " --frames 1000000 --wav '" + path + "'");
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> lines = complaints(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_NE(lines[0].find(path), std::string::npos) << lines[0];
}

// ---- --save-at and --load ----

TEST(Snesrun, LoadedStateRunsOnWithTheSameFrameNumbers) {
  const std::string dir = scratch();
  const std::string state3 = dir + "/at3.state", state6 = dir + "/at6.state";
  fs::remove(state3);
  fs::remove(state6);
  // One straight run of 9 frames with the pad held on frames 8 and 9, saving twice.
  std::vector<uint8_t> straight =
      wram_after("--frames 9 --press A@8-9 --save-at 3:'" + state3 + "' --save-at 6:'" + state6 + "'");
  ASSERT_TRUE(fs::exists(state3) && fs::exists(state6));
  EXPECT_EQ(word(straight, 0x10), 8u);
  EXPECT_EQ(word(straight, 0x14), 0x0080u) << "A as the program stores it";

  // --frames counts the frames run on from the state; --press names the same frames.
  std::vector<uint8_t> from3 = wram_after("--load '" + state3 + "' --frames 6 --press A@8-9");
  EXPECT_EQ(word(from3, 0x10), 8u) << "frames 4 to 9 run after the state of frame 3";
  EXPECT_TRUE(from3 == straight) << "WRAM differs from the straight run";
  EXPECT_TRUE(wram_after("--load '" + state6 + "' --frames 3 --press A@8-9") == straight);

  // A state saved by a loaded run resumes the same way.
  const std::string again = dir + "/again6.state";
  wram_after("--load '" + state3 + "' --frames 3 --save-at 6:'" + again + "'");
  EXPECT_TRUE(wram_after("--load '" + again + "' --frames 3 --press A@8-9") == straight);

  // A reset after the saved frame happens in the resumed run too; one before it is past.
  std::vector<uint8_t> reset_straight = wram_after("--frames 9 --reset-at 5 --reset-at 2");
  EXPECT_EQ(word(reset_straight, 0x10), 4u) << "frame 5 restarts, frames 6 to 9 take NMIs";
  EXPECT_TRUE(wram_after("--load '" + state3 + "' --frames 6 --reset-at 5 --reset-at 2") == reset_straight);

  // --frames 0 after a load writes the loaded WRAM.
  EXPECT_EQ(word(wram_after("--load '" + state6 + "' --frames 0"), 0x10), 5u);
}

TEST(Snesrun, LoadedStateKeepsThePictureUnitsFrameFlags) {
  // The program records STAT77 (sprite overflow) and STAT78 (interlace field) in
  // every NMI; the state saved at frame 5 must go on with the same flags.
  const std::string dir = scratch();
  const std::string state = dir + "/flags.state", a = dir + "/a.wram", b = dir + "/b.wram";
  for (const std::string& f : {state, a, b}) fs::remove(f);
  ASSERT_EQ(snesrun(fixture("frame_sprite_flags") + " --frames 14 --save-at 5:'" + state + "' --wram '" + a + "'").status, 0);
  ASSERT_EQ(snesrun(fixture("frame_sprite_flags") + " --load '" + state + "' --frames 9 --wram '" + b + "'").status, 0);
  std::vector<uint8_t> straight = zvtest::read_file(a), resumed = zvtest::read_file(b);
  ASSERT_EQ(straight.size(), 131072u);
  EXPECT_NE(straight[0x45] & 0x80, straight[0x44] & 0x80) << "the field bit alternates";
  EXPECT_TRUE(straight == resumed) << "the resumed run read other flags";
}

TEST(Snesrun, GenericDriverStateResumes) {
  const std::string state = scratch() + "/g.state";
  fs::remove(state);
  std::vector<uint8_t> straight = wram_after("--driver generic --frames 8 --save-at 4:'" + state + "'");
  EXPECT_TRUE(wram_after("--driver generic --load '" + state + "' --frames 4") == straight);
}

TEST(Snesrun, SaveAtOutsideTheRunFails) {
  const std::string dir = scratch();
  fs::remove(dir + "/late.state");
  RunResult r = snesrun(fixture("frame_nmi") + " --frames 5 --save-at 6:'" + dir + "/late.state'");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(dir + "/late.state"));
  EXPECT_EQ(complaints(r.err).size(), 1u) << r.err;
  RunResult w = snesrun(fixture("frame_nmi") + " --frames 5 --save-at 3:'" + dir + "/no/such/dir/x.state'");
  EXPECT_EQ(w.status, 1) << "an unwritable state";
}

TEST(Snesrun, BadStateFilesExitOneWithOneLine) {
  const std::string dir = scratch();
  const std::string good = dir + "/good.state";
  fs::remove(good);
  ASSERT_EQ(snesrun(fixture("frame_nmi") + " --frames 4 --save-at 4:'" + good + "'").status, 0);
  std::vector<uint8_t> image = zvtest::read_file(good);
  ASSERT_GT(image.size(), 70000u);
  auto write = [&](const std::string& name, std::vector<uint8_t> bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
    return dir + "/" + name;
  };
  std::vector<uint8_t> flipped = image, cut(image.begin(), image.begin() + (long)image.size() / 2);
  flipped[image.size() / 3] ^= 0x40;
  struct Case {
    const char* what;
    std::string rom, state, args;
  } cases[] = {
      {"missing", fixture("frame_nmi"), dir + "/missing.state", ""},
      {"empty", fixture("frame_nmi"), write("empty.state", {}), ""},
      {"cut short", fixture("frame_nmi"), write("cut.state", cut), ""},
      {"one byte flipped", fixture("frame_nmi"), write("flipped.state", flipped), ""},
      {"another ROM's", fixture("hello_hi"), good, ""},
      {"the other driver's", fixture("frame_nmi"), good, "--driver generic"},
  };
  for (const Case& c : cases) {
    RunResult r = snesrun(c.rom + " --load '" + c.state + "' --frames 2 " + c.args);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_TRUE(r.out.empty()) << c.what << ": " << r.out;
    EXPECT_EQ(complaints(r.err).size(), 1u) << c.what << ": " << r.err;
  }
}

// ---- the determinism check from outside, on the shared test ROMs ----

struct RomRun {
  const char* name;
  long save_at, run_to;
  const char* extra;  // options given to both runs
};
void PrintTo(const RomRun& r, std::ostream* os) { *os << r.name; }

class SnesrunDeterminism : public ::testing::TestWithParam<RomRun> {};

TEST_P(SnesrunDeterminism, LoadingTheSavedFrameGivesTheSamePictureAndWram) {
  const RomRun& p = GetParam();
  const std::string rom = zvtest::testdata_dir() + "/roms/" + p.name + ".sfc";
  if (!fs::exists(rom)) GTEST_SKIP() << "test ROM " << rom << " not found";
  const std::string dir = scratch() + "_" + p.name;
  fs::create_directories(dir);
  const std::string state = dir + "/saved.state";
  for (const char* f : {"saved.state", "a.png", "a.wram", "b.png", "b.wram"}) fs::remove(dir + "/" + f);
  const std::string q = "'" + rom + "' " + p.extra;
  RunResult a = snesrun(q + " --frames " + std::to_string(p.run_to) + " --save-at " + std::to_string(p.save_at) +
                        ":'" + state + "' --png '" + dir + "/a.png' --wram '" + dir + "/a.wram'");
  ASSERT_EQ(a.status, 0) << a.err;
  RunResult b = snesrun(q + " --load '" + state + "' --frames " + std::to_string(p.run_to - p.save_at) + " --png '" +
                        dir + "/b.png' --wram '" + dir + "/b.wram'");
  ASSERT_EQ(b.status, 0) << b.err;
  std::vector<uint8_t> png_a = zvtest::read_file(dir + "/a.png"), png_b = zvtest::read_file(dir + "/b.png");
  std::vector<uint8_t> wram_a = zvtest::read_file(dir + "/a.wram"), wram_b = zvtest::read_file(dir + "/b.wram");
  ASSERT_FALSE(png_a.empty());
  ASSERT_EQ(wram_a.size(), 131072u);
  EXPECT_TRUE(png_a == png_b) << "pictures differ: " << dir;
  EXPECT_TRUE(wram_a == wram_b) << "WRAM differs: " << dir;
}

INSTANTIATE_TEST_SUITE_P(TestRoms, SnesrunDeterminism,
                         ::testing::Values(RomRun{"CPUADC", 250, 600, ""}, RomRun{"CPUBRA", 300, 600, ""},
                                           RomRun{"CPUMSC", 200, 600, "--reset-at 300"},
                                           RomRun{"HelloWorld", 90, 300, ""},
                                           RomRun{"SPC700ADC", 1200, 2400, "--driver beam"}),
                         [](const testing::TestParamInfo<RomRun>& info) { return std::string(info.param.name); });

// ---- the port-poll replay leaves every frame as executing the loops would ----

struct ReplayRun {
  const char* label;
  const char* name;
  bool shared;  // a shared test ROM (else an assembled fixture)
  long frames;
  const char* extra;
  const char* env = nullptr;  // NAME=VALUE set for both runs
};
void PrintTo(const ReplayRun& r, std::ostream* os) { *os << r.label; }

class SnesrunPortPollReplay : public ::testing::TestWithParam<ReplayRun> {};

// The machine fingerprint after every frame is the same with the replay switched off.
// Both runs are interpreted: a recompiled module of the ROM would run the loops itself.
TEST_P(SnesrunPortPollReplay, EveryFrameMatchesTheExecutedLoops) {
  const ReplayRun& p = GetParam();
  std::string rom = p.shared ? zvtest::testdata_dir() + "/roms/" + p.name + ".sfc"
                             : zvtest::fixture_dir() + "/" + p.name + ".sfc";
  if (!fs::exists(rom)) GTEST_SKIP() << "test ROM " << rom << " not found";
  const std::string dir = scratch() + "_" + p.label;
  fs::create_directories(dir);
  const std::string on = dir + "/replayed.txt", off = dir + "/executed.txt";
  fs::remove(on);
  fs::remove(off);
  const std::string q =
      "'" + rom + "' --interpret --frames " + std::to_string(p.frames) + " " + p.extra + " --digest ";
  std::string env_name;
  if (p.env) {
    std::string e = p.env;
    env_name = e.substr(0, e.find('='));
    setenv(env_name.c_str(), e.substr(e.find('=') + 1).c_str(), 1);
  }
  RunResult a = snesrun(q + "'" + on + "'");
  setenv("OSTRELVANE_NO_PORT_POLL", "1", 1);
  RunResult b = snesrun(q + "'" + off + "'");
  unsetenv("OSTRELVANE_NO_PORT_POLL");
  if (p.env) unsetenv(env_name.c_str());
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  std::vector<uint8_t> da = zvtest::read_file(on), db = zvtest::read_file(off);
  ASSERT_EQ(std::count(da.begin(), da.end(), '\n'), p.frames);
  if (da != db) {
    // The first frame that differs.
    std::string sa(da.begin(), da.end()), sb(db.begin(), db.end());
    size_t at = 0;
    while (at < sa.size() && at < sb.size() && sa[at] == sb[at]) at++;
    FAIL() << "fingerprints part at: " << sa.substr(sa.rfind('\n', at) + 1, 24) << " (" << dir << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(Roms, SnesrunPortPollReplay,
                         ::testing::Values(ReplayRun{"apu_tone", "apu_tone", false, 30, ""},
                                           ReplayRun{"apu_tone_generic", "apu_tone", false, 30, "--driver generic"},
                                           ReplayRun{"SPC700ADC", "SPC700ADC", true, 900, ""},
                                           ReplayRun{"SPC700INC_generic", "SPC700INC", true, 600, "--driver generic"},
                                           ReplayRun{"CPUMSC_reset", "CPUMSC", true, 400, "--reset-at 300"},
                                           // Loops of every shape through IRQs, NMIs, HDMA, emulation
                                           // mode and far banks; then with the APU time dropped.
                                           ReplayRun{"pp_loops", "pp_loops", false, 240, ""},
                                           ReplayRun{"pp_loops_generic", "pp_loops", false, 240, "--driver generic"},
                                           ReplayRun{"pp_loops_hi", "pp_loops_hi", false, 240, ""},
                                           ReplayRun{"pp_loops_hi_generic", "pp_loops_hi", false, 240, "--driver generic"},
                                           ReplayRun{"pp_loops_noapu", "pp_loops", false, 60, "", "OSTRELVANE_INTERP_NOAPU=1"},
                                           // Runs that end at the step cap inside a wait, and an APU
                                           // flush after every step.
                                           ReplayRun{"pp_loops_cap", "pp_loops", false, 60, "--driver generic",
                                                     "OSTRELVANE_INTERP_STEP_CAP=1001"},
                                           ReplayRun{"pp_loops_flush", "pp_loops", false, 60, "",
                                                     "OSTRELVANE_LLE_APU_FLUSH_THRESH=0"},
                                           // Waits that end with the beam lines behind the clock.
                                           ReplayRun{"pp_lag", "pp_lag", false, 60, ""},
                                           ReplayRun{"pp_lag_generic", "pp_lag", false, 60, "--driver generic"}),
                         [](const testing::TestParamInfo<ReplayRun>& info) { return std::string(info.param.label); });

}  // namespace
