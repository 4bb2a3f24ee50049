// A run through the native-block program generated for a ROM against the interpreted
// run: for every fixture ROM and every public test ROM the machine fingerprint after
// every frame is the same both ways, and the blocks performed instructions: over 600
// frames for the public test ROMs (whose tests run for many frames) and the title's
// fixture, over 30 for the other fixtures (each repeats its work every frame).
// The native run is strict (native-only mode: an instruction without a block ends it
// with status 86) for every ROM but those whose code needs the interpreter somewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/support.h"
#include "tests/support/text_file.h"

namespace {

namespace fs = std::filesystem;

int frames_for(const std::string& rom) {
  const bool fixture = rom.find("/fixtures/") != std::string::npos;
  return !fixture || fs::path(rom).stem() == "zorvek_waves" ? 600 : 30;
}

// ROMs with instructions the native-block programs leave to the interpreter, and why.
struct NeedsInterpreter {
  const char* stem;
  const char* why;
};
const NeedsInterpreter kNeedsInterpreter[] = {
    {"CPUMSC", "STP, and the code after it"},
    {"pp_loops", "RTI in emulation mode"},
    {"pp_loops_hi", "RTI in emulation mode"},
    {"frame_emu", "RTI in emulation mode"},
    {"nb_emu_branch", "a branch across a page in emulation mode"},
    {"recomp_ram", "code in work RAM"},
    {"nb_ram_built", "code in work RAM"},
    {"emu_cop", "code in work RAM"},
    {"zorvek_music", "STP"},
    {"nb_stop", "STP"},
    {"sa1_compute", "the SA-1 processor is interpreted"},
    {"nb_gap", "a routine reached through a pointer the code adds up"},
    {"nb_jump_gap", "a routine reached through a pointer the code adds up"},
    {"nb_call_gap", "a subroutine called through a pointer the code adds up"},
    {"nb_call_busy", "a subroutine called through a pointer the code adds up"},
};

const char* needs_interpreter(const std::string& stem) {
  for (const NeedsInterpreter& n : kNeedsInterpreter)
    if (stem == n.stem) return n.why;
  return nullptr;
}

struct RunResult {
  int status;
  std::vector<std::string> frames;  // frame number and machine fingerprint
  std::string out, err;
};

RunResult snesrun(const std::string& rom, const std::string& dir, const std::string& mode, const std::string& flags,
                  const std::string& env = "") {
  const int frames = frames_for(rom);
  const std::string base = dir + "/" + mode;
  std::string cmd = env + zvtest::build_dir() + "/tools/snesrun '" + rom + "' --frames " + std::to_string(frames) +
                    " --share --digest '" + base + ".digest' " + flags + " >'" + base + ".out' 2>'" + base + ".err'";
  int raw = std::system(cmd.c_str());
  RunResult r{raw == -1 ? -1 : (raw >> 8) & 0xFF, {}, zvtest::read_text(base + ".out"), zvtest::read_text(base + ".err")};
  std::istringstream in(zvtest::read_text(base + ".digest"));
  std::string frame, machine, engine;
  while (in >> frame >> machine >> engine) r.frames.push_back(frame + " " + machine);
  return r;
}

class NativeBlocksDifferential : public testing::TestWithParam<std::string> {};

TEST_P(NativeBlocksDifferential, SameMachineEveryFrame) {
  const std::string rom = GetParam();
  const std::string stem = fs::path(rom).stem().string();
  const std::string dir = zvtest::build_dir() + "/nativeblocks_differential/" + stem;
  fs::create_directories(dir);
  const char* why = needs_interpreter(stem);
  if (why) std::printf("[native] %s runs with the interpreter's help: %s\n", stem.c_str(), why);
  // (The points a run with the interpreter's help records go to the test's folder.)
  RunResult nb = snesrun(rom, dir, "native", "--native-blocks",
                         why ? "OSTRELVANE_COVERAGE_DIR='" + dir + "/coverage' " : "OSTRELVANE_NATIVE_ONLY=1 "),
            interp = snesrun(rom, dir, "interpreted", "--interpret");
  ASSERT_EQ(nb.status, 0) << nb.err;
  if (!why) {
    EXPECT_NE(nb.err.find("[native-only] armed"), std::string::npos) << nb.err;
  }
  ASSERT_EQ(interp.status, 0) << interp.err;
  ASSERT_EQ(nb.frames.size(), (size_t)frames_for(rom));
  ASSERT_EQ(interp.frames.size(), (size_t)frames_for(rom));
  for (size_t i = 0; i < nb.frames.size(); i++)
    ASSERT_EQ(nb.frames[i], interp.frames[i]) << "first frame that differs (" << dir << ")";
  unsigned long long translated = 0, interpreted = 0, native = 0;
  double share = 0;
  ASSERT_EQ(std::sscanf(nb.out.c_str(), "translated=%llu interpreted=%llu share=%lf native=%llu", &translated,
                        &interpreted, &share, &native),
            4)
      << nb.out;
  EXPECT_GT(native, 0u) << "no block ran";
  EXPECT_EQ(translated, 0u);
  if (!why) {
    EXPECT_EQ(interpreted, 0u);
  }
  std::printf("[native] %s %llu native, %llu interpreted\n", stem.c_str(), native, interpreted);
}

// A reset moves the state generation, which retires the binding: the run binds the
// program again for the new generation (and only then), and the blocks go on
// performing every instruction.
TEST(NativeBlocksRebind, AResetMidRunBindsTheProgramAgain) {
  const std::string rom = zvtest::fixture_dir() + "/hello.sfc";
  if (!fs::exists(rom)) GTEST_SKIP() << "the hello fixture is not built";
  const std::string dir = zvtest::build_dir() + "/nativeblocks_differential/hello_reset";
  fs::create_directories(dir);
  const std::string reset = " --reset-at " + std::to_string(frames_for(rom) / 2);
  RunResult nb = snesrun(rom, dir, "native", "--native-blocks" + reset, "OSTRELVANE_NATIVE_ONLY=1 "),
            interp = snesrun(rom, dir, "interpreted", "--interpret" + reset);
  ASSERT_EQ(nb.status, 0) << nb.err;
  ASSERT_EQ(interp.status, 0) << interp.err;
  ASSERT_EQ(nb.frames.size(), (size_t)frames_for(rom)) << nb.err;
  EXPECT_EQ(nb.frames, interp.frames);
}

// ROMs that spend their frames polling an audio-unit port, run through their programs
// without the strict policy: the loops the blocks perform are replayed as the
// interpreter replays its own (the replayed steps count as interpreted ones, and no
// instruction of these ROMs lacks a block), and every frame is the interpreted one.
TEST(NativeBlocksPortWait, LoopsTheBlocksPerformAreReplayedWithTheSameFrames) {
  for (const char* stem : {"SPC700SBC", "SPC700ADC"}) {
    const std::string rom = zvtest::testdata_dir() + "/roms/" + stem + ".sfc";
    if (!fs::exists(rom)) GTEST_SKIP() << "the public test ROMs are not in " << zvtest::testdata_dir();
    const std::string dir = zvtest::build_dir() + "/nativeblocks_differential/port_wait_" + stem;
    fs::create_directories(dir);
    RunResult nb = snesrun(rom, dir, "native", "--native-blocks"), interp = snesrun(rom, dir, "interpreted", "--interpret");
    ASSERT_EQ(nb.status, 0) << stem << ": " << nb.err;
    ASSERT_EQ(interp.status, 0) << stem << ": " << interp.err;
    ASSERT_EQ(nb.frames.size(), (size_t)frames_for(rom)) << stem;
    EXPECT_EQ(nb.frames, interp.frames) << stem << " (" << dir << ")";
    unsigned long long translated = 0, replayed = 0, native = 0;
    double share = 0;
    ASSERT_EQ(std::sscanf(nb.out.c_str(), "translated=%llu interpreted=%llu share=%lf native=%llu", &translated,
                          &replayed, &share, &native),
              4)
        << nb.out;
    EXPECT_GT(native, 0u) << stem;
    EXPECT_GT(replayed, 0u) << stem << ": no port wait was replayed";
  }
}

// A run of native blocks takes every step of a wait as a native step, and the wait-jump
// stand-in (for a wait's jump to itself, or back to a WAI) takes them as the native steps
// would: with it switched off every frame, the engine's counters included, is the same,
// and so are the coverage hits of every key and the coverage summary.
TEST(NativeBlocksWaits, TheWaitJumpStandInLeavesNativeRunsAsTheirSteps) {
  // (The coverage document and its lines carry the process id: blanked.)
  const auto without_pid = [](std::string text) {
    for (const char* key : {"\"pid\":", "pid="}) {
      for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        size_t end = at + std::strlen(key);
        while (end < text.size() && std::isdigit((unsigned char)text[end])) end++;
        text.replace(at + std::strlen(key), end - at - std::strlen(key), "N");
      }
    }
    return text;
  };
  for (const char* rel : {"roms/CPUADC", "pictures/lenna128PerTileRow"}) {
    const std::string rom = zvtest::testdata_dir() + "/" + rel + ".sfc";
    if (!fs::exists(rom)) GTEST_SKIP() << "the public test ROMs are not in " << zvtest::testdata_dir();
    const std::string stem = fs::path(rom).stem().string();
    const std::string dir = zvtest::build_dir() + "/nativeblocks_differential/wait_jump_" + stem;
    fs::create_directories(dir);
    fs::remove(dir + "/stand_in_on.coverage.json");
    fs::remove(dir + "/stand_in_off.coverage.json");
    const std::string coverage = "OSTRELVANE_NATIVE_BLOCK_COVERAGE='" + dir + "/stand_in_";
    RunResult on = snesrun(rom, dir, "stand_in_on", "--native-blocks", coverage + "on.coverage.json' "),
              off = snesrun(rom, dir, "stand_in_off", "--native-blocks",
                            coverage + "off.coverage.json' OSTRELVANE_NO_WAIT_JUMP=1 ");
    ASSERT_EQ(on.status, 0) << stem << ": " << on.err;
    ASSERT_EQ(off.status, 0) << stem << ": " << off.err;
    const std::string with = zvtest::read_text(dir + "/stand_in_on.digest"),
                      without = zvtest::read_text(dir + "/stand_in_off.digest");
    ASSERT_FALSE(with.empty()) << stem;
    EXPECT_EQ(with, without) << stem << " (" << dir << ")";
    EXPECT_EQ(on.out, off.out) << stem;
    const std::string hits_with = zvtest::read_text(dir + "/stand_in_on.coverage.json"),
                      hits_without = zvtest::read_text(dir + "/stand_in_off.coverage.json");
    ASSERT_NE(hits_with.find("\"hits\":"), std::string::npos) << stem << ": no key was hit\n" << hits_with;
    EXPECT_EQ(without_pid(hits_with), without_pid(hits_without)) << stem << " (" << dir << ")";
    EXPECT_EQ(without_pid(on.err), without_pid(off.err)) << stem;
  }
}

std::string rom_name(const testing::TestParamInfo<std::string>& info) {
  std::string n = fs::path(info.param).parent_path().filename().string() + "_" + fs::path(info.param).stem().string();
  for (char& ch : n)
    if (!std::isalnum((unsigned char)ch)) ch = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Roms, NativeBlocksDifferential, testing::ValuesIn(zvtest::linked_test_roms()), rom_name);

}  // namespace
