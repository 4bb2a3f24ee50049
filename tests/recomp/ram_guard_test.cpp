// RAM-routine guards of a generated module: the work-RAM fixture copies an eight-byte
// routine from $00:8100 to $7E:2000 and calls it ten times, then changes the copy's
// constant and calls it ten times more. Its module (built with the fixture's manifest,
// which names the copy) holds a body and a guard for $7E:2000.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "generated/recomp_runtime.h"
#include "base/fnv.h"
#include "tests/recomp/bridge_scope.h"
#include "tests/support/support.h"
#include "tests/support/text_file.h"

namespace {

namespace fs = std::filesystem;

constexpr u32 kRoutine = 0x7E2000;
constexpr u32 kRoutineRom = 0x0100;  // file offset of its source at $00:8100
constexpr u32 kLength = 8;

struct SelectedModule {
  std::vector<u8> rom = zvtest::read_file(zvtest::fixture_dir() + "/recomp_ram.sfc");
  const ProgramModule* module = nullptr;
  SelectedModule() { module = recomp_module_catalogue_select_for_rom(rom.data(), rom.size()); }
  ~SelectedModule() { snes_program_module_select(nullptr); }
};

TEST(RecompRamGuard, TheModuleGuardsTheCopiedBytes) {
  SelectedModule s;
  ASSERT_NE(s.module, nullptr) << "the work-RAM fixture's module is linked in";
  ASSERT_EQ(s.module->guard_count, 1u);
  const RamRoutineGuard& g = s.module->guards[0];
  EXPECT_EQ(g.address, kRoutine);
  EXPECT_EQ(g.length, kLength) << "LDA #, CLC, ADC dp, STA dp, RTL";
  EXPECT_EQ(g.fnv1a32, fnv1a32(&s.rom[kRoutineRom], kLength));
}

TEST(RecompRamGuard, AMatchRunsTheBodyAMismatchIsLeftToTheInterpreter) {
  SelectedModule s;
  ASSERT_NE(s.module, nullptr);
  // Refusals are counted (and their reports spaced) for the process.
  if (cpu_dispatch_guard_refusals(kRoutine)) GTEST_SKIP() << "an earlier run in this process counted refusals here";
  BridgeScope scope(~0ull);
  std::memcpy(&g_ram[0x2000], &s.rom[kRoutineRom], kLength);
  auto call = [](CpuState* c) {
    c->S = 0x1FFC;
    const u8 ret[3] = {0x31, 0x80, 0x00};
    std::memcpy(&g_ram[0x1FFD], ret, 3);
    c->PB = 0x7E;
    return cpu_dispatch_pc_paired(c, kRoutine, 3);
  };
  CpuState c{};
  c.m = 1;
  c.P = cpu_state_pack_p(&c);
  c.master_clock = c.instruction_start = 1000;
  c.wram = g_ram;
  g_ram[0x10] = 5;

  const u64 insns = g_recomp_insns;
  // A read filter answers the guest's reads, and the routine's bytes are none of them:
  // the guard compares the bytes as they stand even where a filter would answer others.
  cpu_set_wram_read_filter_hook([](u32 off, u8 v, const WramReadContext*) {
    return off >= 0x2000 && off < 0x2000 + kLength ? (u8)~v : v;
  });
  EXPECT_TRUE(cpu_dispatch_has_entry(&c, kRoutine));
  EXPECT_EQ(call(&c), 0u);
  cpu_set_wram_read_filter_hook(nullptr);
  EXPECT_EQ(g_recomp_insns - insns, 5u) << "the translated routine ran";
  EXPECT_EQ(g_ram[0x10], 6);
  EXPECT_EQ(c.S, 0x1FFF);
  EXPECT_EQ(cpu_dispatch_guard_refusals(kRoutine), 0u);

  // The copy changes: every entry is refused and reported at the 1st, 2nd, 4th and
  // 8th refusal.
  g_ram[0x2001] = 0x02;
  const u32 live = fnv1a32(&g_ram[0x2000], kLength);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 10; i++) {
    EXPECT_FALSE(cpu_dispatch_has_entry(&c, kRoutine));
    EXPECT_EQ(call(&c), 0u);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_recomp_insns - insns, 5u) << "no translated instruction ran";
  EXPECT_EQ(g_ram[0x10], 6);
  EXPECT_EQ(cpu_dispatch_guard_refusals(kRoutine), 20u) << "the question and the entry each count";
  char expected[400];
  std::string lines;
  for (int n : {1, 2, 4, 8, 16}) {
    std::snprintf(expected, sizeof expected,
                  "[ram-guard] $7E2000 live WRAM bytes no longer match the recompiled snapshot (expected FNV %08X, "
                  "got %08X); running interpreter floor [x%d]\n",
                  fnv1a32(&s.rom[kRoutineRom], kLength), live, n);
    lines += expected;
  }
  EXPECT_EQ(err, lines);
}

TEST(RecompRamGuard, TheRecompiledProgramRunsTheCopyUntilItChanges) {
  const std::string dir = zvtest::build_dir() + "/recomp_ram_guard";
  fs::create_directories(dir);
  const std::string cmd = zvtest::build_dir() + "/tools/snesrun '" + zvtest::fixture_dir() +
                          "/recomp_ram.sfc' --frames 2 --wram '" + dir + "/wram.bin' >'" + dir + "/out.txt' 2>'" + dir +
                          "/err.txt'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::vector<u8> wram = zvtest::read_file(dir + "/wram.bin");
  ASSERT_EQ(wram.size(), (size_t)kWramSize);
  EXPECT_EQ(wram[0x10], 30) << "ten calls adding 1, ten adding 2";
  // The ten calls of the changed copy: one refusal each, reported at the 1st, 2nd,
  // 4th and 8th; none before the change.
  const std::string err = zvtest::read_text(dir + "/err.txt");
  std::vector<std::string> counts;
  for (size_t at = 0; (at = err.find("[ram-guard] $7E2000", at)) != std::string::npos; at++) {
    size_t x = err.find("[x", at);
    counts.push_back(err.substr(x, err.find(']', x) - x + 1));
  }
  EXPECT_EQ(counts, (std::vector<std::string>{"[x1]", "[x2]", "[x4]", "[x8]"})) << err;
}

}  // namespace
