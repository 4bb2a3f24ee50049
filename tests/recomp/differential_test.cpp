// The recompiled run against the interpreted run: for every fixture ROM and every
// public test ROM (each has its module linked into snesrun), the machine fingerprint
// after every frame must be the same both ways, and the module must have run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/support.h"
#include "tests/support/text_file.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFrames = 60;

// Frame number and machine fingerprint of each line (the engine's counters differ by design).
std::vector<std::string> machine_column(const std::string& digest) {
  std::vector<std::string> out;
  std::istringstream in(digest);
  std::string frame, machine, engine;
  while (in >> frame >> machine >> engine) out.push_back(frame + " " + machine);
  return out;
}

struct RunOutput {
  int status;
  std::string digest, out;
};

RunOutput snesrun(const std::string& rom, const std::string& dir, const std::string& mode,
                  const std::string& program = "snesrun", const std::string& extra = "") {
  const std::string name = mode + (extra.empty() ? "" : "-probe");
  const std::string digest = dir + "/" + name + ".digest", out = dir + "/" + name + ".out";
  std::string cmd = zvtest::build_dir() + "/tools/" + program + " '" + rom + "' --frames " + std::to_string(kFrames) +
                    " --share --digest '" + digest + "'" + (mode == "interpreted" ? " --interpret" : "") + extra + " >'" + out +
                    "' 2>'" + dir + "/" + name + ".err'";
  int raw = std::system(cmd.c_str());
  return RunOutput{raw == -1 ? -1 : (raw >> 8) & 0xFF, zvtest::read_text(digest), zvtest::read_text(out)};
}

class RecompDifferential : public testing::TestWithParam<std::string> {};

// The recompiled and the interpreted run of `rom` (with snesrun's `extra` switches),
// both ending well and their machine fingerprints the same after every frame.
void run_both(const std::string& rom, const std::string& extra, RunOutput* rec, RunOutput* interp) {
  const std::string dir = zvtest::build_dir() + "/recomp_differential/" + fs::path(rom).stem().string();
  fs::create_directories(dir);
  *rec = snesrun(rom, dir, "recompiled", "snesrun", extra);
  *interp = snesrun(rom, dir, "interpreted", "snesrun", extra);
  ASSERT_EQ(rec->status, 0);
  ASSERT_EQ(interp->status, 0);
  std::vector<std::string> a = machine_column(rec->digest), b = machine_column(interp->digest);
  ASSERT_EQ(a.size(), (size_t)kFrames);
  ASSERT_EQ(b.size(), (size_t)kFrames);
  for (size_t i = 0; i < a.size(); i++) ASSERT_EQ(a[i], b[i]) << "first frame that differs (" << dir << ")";
}

TEST_P(RecompDifferential, SameMachineEveryFrame) {
  const std::string rom = GetParam();
  RunOutput rec, interp;
  ASSERT_NO_FATAL_FAILURE(run_both(rom, "", &rec, &interp));

  unsigned long long translated = 0, interpreted = 0;
  double share = 0;
  ASSERT_EQ(std::sscanf(rec.out.c_str(), "translated=%llu interpreted=%llu share=%lf", &translated, &interpreted, &share), 3)
      << rec.out;
  EXPECT_GT(translated, 0u) << "the ROM's module did not run";
  // The share of guest instructions that ran translated, for the record.
  RecordProperty("translated_share", std::to_string(share));
  std::printf("[share] %s %.4f (%llu translated, %llu interpreted)\n", fs::path(rom).stem().c_str(), share, translated,
              interpreted);
  // The CPU test ROMs' code is all reachable: nearly all of it runs translated.
  if (fs::path(rom).parent_path() != fs::path(zvtest::fixture_dir()) && fs::path(rom).stem().string().rfind("CPU", 0) == 0) {
    EXPECT_GE(share, 0.9) << "too little of the program ran translated";
  }
  unsigned long long t2 = 0, i2 = 0;
  double s2 = 0;
  ASSERT_EQ(std::sscanf(interp.out.c_str(), "translated=%llu interpreted=%llu share=%lf", &t2, &i2, &s2), 3);
  EXPECT_EQ(t2, 0u) << "--interpret ran translated code";
  EXPECT_EQ(translated + interpreted, i2) << "both runs perform the same guest instructions";
}

// With a work-RAM read filter installed (one answering every read with the byte read),
// the same machine both ways, and the filter sees the console as in the interpreted
// run: at the start of the instruction reading as often (translated instructions that
// leave the console behind bring it up to time before a filter sees a read; a few
// reads are made where the console has moved on within an instruction, as many in
// both runs). It sees the same reads where no
// code runs from work RAM: the engine's own looks at guest memory (a body's return
// address, a RAM routine's bytes) are not shown to it. (Code fetched from work RAM is
// read by the interpreter and not by a translated body.)
TEST_P(RecompDifferential, AReadFilterSeesTheConsoleAsInterpreted) {
  RunOutput rec, interp;
  ASSERT_NO_FATAL_FAILURE(run_both(GetParam(), " --read-probe", &rec, &interp));
  struct Probe {
    unsigned long long reads = 0, code = 0, astray = 0;
  };
  auto probe = [](const std::string& out, Probe* p) {
    size_t at = out.find("filtered_reads=");
    return at != std::string::npos &&
           std::sscanf(out.c_str() + at, "filtered_reads=%llu code_reads=%llu astray=%llu", &p->reads, &p->code,
                       &p->astray) == 3;
  };
  Probe r, i;
  ASSERT_TRUE(probe(rec.out, &r)) << rec.out;
  ASSERT_TRUE(probe(interp.out, &i)) << interp.out;
  EXPECT_EQ(r.astray, i.astray) << "reads at which the console was not where the interpreter shows it";
  if (i.code == 0) {
    EXPECT_EQ(r.reads, i.reads) << "the filter was shown reads the guest did not make, or not shown some";
  }
}

std::string rom_name(const testing::TestParamInfo<std::string>& info) {
  std::string n = fs::path(info.param).parent_path().filename().string() + "_" + fs::path(info.param).stem().string();
  for (char& ch : n)
    if (!std::isalnum((unsigned char)ch)) ch = '_';
  return n;
}

// Every linked ROM but the fused fixture, whose bodies charge time per straight-line
// run and so leave the frames of an interpreted run by design (its module is linked
// into the runtime tests only).
std::vector<std::string> frame_exact_roms() {
  std::vector<std::string> out;
  for (const std::string& rom : zvtest::linked_test_roms())
    if (fs::path(rom).stem() != "recomp_fused") out.push_back(rom);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Roms, RecompDifferential, testing::ValuesIn(frame_exact_roms()), rom_name);

// A manifest captured from an interpreted run (discoveries beside one cost record per
// interpreted instruction) adds routine entries only where the engine found calls:
// snesrun_captured, whose module of the fixture was built with such a manifest, runs the
// same frames as the module built without it and at least as much of it translated.
TEST(RecompCapturedManifest, KeepsTheShareAndTheFrames) {
  const std::string rom = zvtest::fixture_dir() + "/recomp_cpu.sfc";
  const std::string dir = zvtest::build_dir() + "/recomp_differential/captured";
  fs::create_directories(dir);
  RunOutput plain = snesrun(rom, dir, "plain"), captured = snesrun(rom, dir, "captured", "snesrun_captured");
  ASSERT_EQ(plain.status, 0);
  ASSERT_EQ(captured.status, 0);
  std::vector<std::string> a = machine_column(plain.digest), b = machine_column(captured.digest);
  ASSERT_EQ(a.size(), (size_t)kFrames);
  EXPECT_EQ(a, b) << "the captured module's frames differ (" << dir << ")";
  unsigned long long t1 = 0, i1 = 0, t2 = 0, i2 = 0;
  double s1 = 0, s2 = 0;
  ASSERT_EQ(std::sscanf(plain.out.c_str(), "translated=%llu interpreted=%llu share=%lf", &t1, &i1, &s1), 3) << plain.out;
  ASSERT_EQ(std::sscanf(captured.out.c_str(), "translated=%llu interpreted=%llu share=%lf", &t2, &i2, &s2), 3)
      << captured.out;
  EXPECT_GT(t1, 0u) << "the module without the manifest did not run";
  EXPECT_GE(t2, t1) << "the captured manifest cost translated instructions";
}

}  // namespace

namespace {

// Fused bodies charge time per straight-line run, so their frames are not the
// interpreted ones; what a program computes must be the same. snesrun_fused links every
// CPU test ROM's module in the fused style: after the ROM's tests have run, its picture
// and work RAM must equal the interpreted run's, the module having run nearly all of it.
class RecompFusedRom : public testing::TestWithParam<std::string> {};

TEST_P(RecompFusedRom, SameResultsAsInterpreted) {
  const std::string rom = GetParam();
  const std::string dir = zvtest::build_dir() + "/recomp_fused_roms/" + fs::path(rom).stem().string();
  fs::create_directories(dir);
  auto run = [&](const std::string& program, const std::string& mode, const std::string& extra) {
    std::string cmd = zvtest::build_dir() + "/tools/" + program + " '" + rom + "' --frames " + std::to_string(kFrames) +
                      " --share --png '" + dir + "/" + mode + ".png' --wram '" + dir + "/" + mode + ".wram' " + extra +
                      " >'" + dir + "/" + mode + ".out' 2>'" + dir + "/" + mode + ".err'";
    int raw = std::system(cmd.c_str());
    return raw == -1 ? -1 : (raw >> 8) & 0xFF;
  };
  ASSERT_EQ(run("snesrun_fused", "fused", ""), 0);
  ASSERT_EQ(run("snesrun", "interpreted", "--interpret"), 0);
  std::vector<uint8_t> png = zvtest::read_file(dir + "/fused.png"), wram = zvtest::read_file(dir + "/fused.wram");
  ASSERT_FALSE(png.empty());
  ASSERT_EQ(wram.size(), 0x20000u);
  EXPECT_TRUE(png == zvtest::read_file(dir + "/interpreted.png")) << "the pictures differ (" << dir << ")";
  std::vector<uint8_t> want = zvtest::read_file(dir + "/interpreted.wram");
  ASSERT_EQ(want.size(), wram.size());
  auto first = std::mismatch(wram.begin(), wram.end(), want.begin());
  EXPECT_TRUE(first.first == wram.end()) << "work RAM differs first at $" << std::hex << (first.first - wram.begin());
  unsigned long long translated = 0, interpreted = 0;
  double share = 0;
  const std::string out = zvtest::read_text(dir + "/fused.out");
  ASSERT_EQ(std::sscanf(out.c_str(), "translated=%llu interpreted=%llu share=%lf", &translated, &interpreted, &share), 3)
      << out;
  // (Idle loops go to the engine's replay, as the exact bodies' do: the share is the
  // exact module's, above 0.98 on every CPU test ROM.)
  EXPECT_GT(share, 0.98) << "the fused module ran too little of the program";
}

std::vector<std::string> cpu_test_roms() {
  std::vector<std::string> out;
  for (const std::string& rom : zvtest::linked_test_roms())
    if (fs::path(rom).parent_path() != fs::path(zvtest::fixture_dir()) && fs::path(rom).stem().string().rfind("CPU", 0) == 0)
      out.push_back(rom);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Roms, RecompFusedRom, testing::ValuesIn(cpu_test_roms()), rom_name);
// (A build without the public test ROMs beside the checkout links none.)
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RecompFusedRom);

// Fused modules leave wait loops to the engine's replay as exact modules do, so over
// frames that only wait a fused module performs no more instructions translated than the
// exact module of the same program (a fused wait that spun at its own checkpoints
// performed ten to twenty times as many). A CPU test ROM waits in a jump to itself once
// its tests are done; the port-wait fixture waits on the audio unit's ports in loops of
// every shape.
TEST(RecompFusedIdle, WaitingFramesRunWhatTheExactModulesRun) {
  struct Case {
    std::string rom;
    const char* waits;
  };
  const Case cases[] = {
      {zvtest::testdata_dir() + "/roms/CPUMSC.sfc", "in a jump to itself"},
      {zvtest::fixture_dir() + "/pp_loops.sfc", "on the audio ports"},
  };
  const std::string dir = zvtest::build_dir() + "/recomp_fused_roms/idle";
  fs::create_directories(dir);
  for (const Case& c : cases) {
    if (!fs::exists(c.rom)) {
      std::printf("[skipped] %s is absent\n", c.rom.c_str());
      continue;
    }
    const std::string stem = fs::path(c.rom).stem().string();
    // Guest instructions performed translated over the first `frames` frames.
    auto translated = [&](const std::string& program, int frames) -> unsigned long long {
      const std::string out = dir + "/" + stem + "_" + program + "_" + std::to_string(frames) + ".out";
      std::string cmd = zvtest::build_dir() + "/tools/" + program + " '" + c.rom + "' --frames " +
                        std::to_string(frames) + " --share >'" + out + "' 2>/dev/null";
      if (std::system(cmd.c_str()) != 0) return 0;
      unsigned long long t = 0, i = 0;
      double share = 0;
      if (std::sscanf(zvtest::read_text(out).c_str(), "translated=%llu interpreted=%llu share=%lf", &t, &i, &share) != 3)
        return 0;
      return t;
    };
    const unsigned long long f60 = translated("snesrun_fused", 60), f120 = translated("snesrun_fused", 120);
    const unsigned long long e60 = translated("snesrun", 60), e120 = translated("snesrun", 120);
    ASSERT_GT(f120, f60) << stem;
    ASSERT_GT(e120, e60) << stem;
    EXPECT_LE(f120 - f60, 2 * (e120 - e60)) << stem << ": the fused module's waits " << c.waits << " spin in its own code";
  }
}

// A copier header is not part of the ROM: the headered file of a ROM selects the same
// module and runs the same, frame for frame.
TEST(RecompModuleSelection, CopierHeaderedImageRunsTheSameModule) {
  const std::string rom = zvtest::fixture_dir() + "/frame_nmi.sfc";
  std::vector<uint8_t> image = zvtest::read_file(rom);
  ASSERT_FALSE(image.empty());
  const std::string dir = zvtest::build_dir() + "/recomp_differential/headered";
  fs::create_directories(dir);
  const std::string smc = dir + "/frame_nmi.smc";
  {
    std::FILE* f = std::fopen(smc.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> header(512, 0);
    ASSERT_EQ(std::fwrite(header.data(), 1, header.size(), f), header.size());
    ASSERT_EQ(std::fwrite(image.data(), 1, image.size(), f), image.size());
    ASSERT_EQ(std::fclose(f), 0);
  }
  RunOutput plain = snesrun(rom, dir, "plain"), headered = snesrun(smc, dir, "headered");
  ASSERT_EQ(plain.status, 0);
  ASSERT_EQ(headered.status, 0);
  EXPECT_EQ(machine_column(plain.digest), machine_column(headered.digest));
  unsigned long long translated = 0, interpreted = 0;
  double share = 0;
  ASSERT_EQ(std::sscanf(headered.out.c_str(), "translated=%llu interpreted=%llu share=%lf", &translated, &interpreted,
                        &share),
            3);
  EXPECT_GT(translated, 0u) << "the module generated from the headerless image runs the headered file";
}

// COP in emulation mode at the page-1 edge (the emu_cop fixture): every form hands
// the COP to the interpreter, and the handler its emulation vector leads to runs
// interpreted, translated or as native blocks. Each form must leave the registers
// and the three pushed bytes the console leaves (Y = $78: the native vector's
// handler would clear it); agreeing with each other is not enough, since all of
// them take their vector from the interpreter.
TEST(EmulationCop, EveryFormLeavesTheConsolesRegistersAndPushes) {
  const std::string rom = zvtest::fixture_dir() + "/emu_cop.sfc";
  const std::string dir = zvtest::build_dir() + "/recomp_differential/emu_cop_results";
  fs::create_directories(dir);
  // A low, B, X, Y, P, S low, ($0100), ($01FF), ($01FE), E, done.
  const std::vector<uint8_t> want = {0x34, 0x12, 0x56, 0x78, 0x37, 0xFD, 0x80, 0x02, 0x3B, 0x01, 0x5A};
  struct Form {
    const char* name;
    const char* flags;
  } const forms[] = {{"interpreted", "--interpret"}, {"recompiled", ""}, {"native", "--native-blocks"}};
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    const std::string wram = dir + "/" + f.name + ".wram";
    const std::string cmd = zvtest::build_dir() + "/tools/snesrun '" + rom + "' --frames 3 --wram '" + wram + "' " +
                            f.flags + " >'" + dir + "/" + f.name + ".out' 2>'" + dir + "/" + f.name + ".err'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<uint8_t> w = zvtest::read_file(wram);
    ASSERT_EQ(w.size(), 0x20000u);
    EXPECT_EQ(std::vector<uint8_t>(w.begin() + 0x10, w.begin() + 0x1B), want);
  }
}

}  // namespace
