// The game's native-block backend in child processes: policy values to exit status
// and the line printed, the run without a program for the image, and a program that
// matches the image but finds no runtime image to bind to.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cpu65816/interp816.h"
#include "engine/native_blocks.h"
#include "game/binding/native_backend.h"
#include "generated/nb69_catalogue.h"
#include "base/digest.h"

namespace {

std::vector<u8> image_with(u8 fill) { return std::vector<u8>(0x8000, fill); }

void clear_env() {
  for (const char* n : {"ZORVEK_NATIVE_BACKEND69", "OSTRELVANE_NATIVE_ONLY", "ZORVEK_NATIVE_BOOT62",
                        "ZORVEK_NATIVE_TRACE69", "ZORVEK_NATIVE_ENDPOINT69", "ZORVEK_NATIVE_ENDPOINT69_PC"})
    unsetenv(n);
}

struct PolicyRow {
  const char* name;
  const char* backend;      // null: unset
  const char* native_only;  // null: unset
  int status;
  const char* stderr_regex;
};

TEST(NativeBackendDeathTest, PolicyValuesToStatusAndLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const PolicyRow rows[] = {
      {"defaults", nullptr, nullptr, 0, "execution-policy default=1 backend=1 strict=0 boot=off"},
      {"strict asked for", nullptr, "1", 0, "execution-policy default=1 backend=1 strict=1 boot=off"},
      {"backend off", "0", "0", 0, "execution-policy default=1 backend=0 strict=0 boot=off"},
      {"backend yes", "yes", nullptr, 87, "contract-refused reason=invalid-policy-value"},
      {"native-only 2", "1", "2", 87, "contract-refused reason=invalid-native-only-policy-value"},
  };
  for (const PolicyRow& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EXIT(
        {
          clear_env();
          if (r.backend) setenv("ZORVEK_NATIVE_BACKEND69", r.backend, 1);
          if (r.native_only) setenv("OSTRELVANE_NATIVE_ONLY", r.native_only, 1);
          ZorvekNativeBackend69_ConfigureExecution();
          std::exit(0);
        },
        testing::ExitedWithCode(r.status), r.stderr_regex);
  }
}

TEST(NativeBackendDeathTest, NoProgramForTheImageRunsWithoutNativeBlocks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        clear_env();
        std::vector<u8> rom = image_with(0x11);
        ZorvekNativeBackend69_OnRom(rom.data(), (u32)rom.size());
        ZorvekNativeBackend69_BeforeFrame();
        std::exit(ZorvekNativeBackend69_Active() ? 1 : 0);
      },
      testing::ExitedWithCode(0),
      "no native-block program was generated from this ROM image.*\n.*execution-policy default=1 backend=0 strict=0");
}

TEST(NativeBackendDeathTest, NativeOnlyChangedAfterTheInterpreterReadItIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        clear_env();
        setenv("OSTRELVANE_NATIVE_ONLY", "0", 1);
        (void)interp816_native_only_enabled();
        setenv("OSTRELVANE_NATIVE_ONLY", "1", 1);
        ZorvekNativeBackend69_ConfigureExecution();
        std::exit(0);
      },
      testing::ExitedWithCode(87), "contract-refused reason=native-only-policy-already-latched");
}

u8 g_block_calls;
void NopBlock(const NativeBlockBus*, CpuState*, const NativeBlockInstruction*) { g_block_calls++; }
void NoStep(NativeStepResult* r, const NativeBlockProgram*, const NativeBlockBus*, CpuState*,
            const NativeStepLocation*, u64) {
  *r = NativeStepResult{};
}

// Registers a one-entry program made (by hand) for an image of NOPs, its entry holding
// `entry_opcode` at $00:8000, and loads that image (one call per process).
void load_nop_image_with_program(const char* id, u8 entry_opcode) {
  static std::vector<u8> rom = image_with(0xEA);
  u8 d[32];
  sha256_compute(rom.data(), rom.size(), d);
  static char hex[65];
  digest_hex(d, 32, hex);
  static NativeBlockInstruction in{};
  in.pc24 = 0x008000;
  in.m = in.x = 1;
  in.base_cycles = 2;
  in.length = 1;
  in.bytes[0] = entry_opcode;
  in.block = NopBlock;
  static NativeBlockProgram prog{id, hex, 0, &in, 1, NoStep, NoStep, nullptr, 0};
  nb69_catalogue_add(&prog);
  ZorvekNativeBackend69_OnRom(rom.data(), (u32)rom.size());
}

// The catalogue keeps its capacity of programs; one more is dropped with a line naming
// it, and a program added twice is kept once without a word.
constexpr u32 kFillers = kNb69CatalogueCapacity + 2;
void overfill_catalogue() {
  static NativeBlockProgram progs[kFillers];
  static char ids[kFillers][16];
  for (u32 i = 0; i < kFillers; i++) {
    std::snprintf(ids[i], sizeof ids[i], "filler_%u", i);
    progs[i].id = ids[i];
    nb69_catalogue_add(&progs[i]);
    nb69_catalogue_add(&progs[i]);
  }
  std::exit(nb69_catalogue_count() == kNb69CatalogueCapacity ? 0 : 1);
}

TEST(NativeBackendDeathTest, FullCatalogueSaysWhichProgramItDrops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(overfill_catalogue(), testing::ExitedWithCode(0),
              "\\[native-blocks69\\] program catalogue full; 'filler_" + std::to_string(kFillers - 1) + "' dropped");
}

// A matching program, then the first before-frame with no console loaded.
void load_matching_program_without_console() {
  clear_env();
  load_nop_image_with_program("test_stock", 0xEA);
  ZorvekNativeBackend69_BeforeFrame();
  std::exit(0);
}

TEST(NativeBackendDeathTest, MatchingProgramWithoutRuntimeImageIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(load_matching_program_without_console(), testing::ExitedWithCode(87),
              "catalog-attested programs=1 .*\n.*contract-refused reason=runtime-image-unavailable");
}

// The policy settled before the ROM load (strict mode asked for, and the interpreter
// has read it) and then a ROM without a program: the run goes on with both switched
// off, and a later ROM that has a program decides afresh, strict again.
TEST(NativeBackendDeathTest, PolicySettledBeforeTheRomLoadAndNoProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        clear_env();
        setenv("OSTRELVANE_NATIVE_ONLY", "1", 1);
        ZorvekNativeBackend69_ConfigureExecution();
        if (!interp816_native_only_enabled()) std::exit(2);
        std::vector<u8> rom = image_with(0x22);
        ZorvekNativeBackend69_OnRom(rom.data(), (u32)rom.size());
        if (interp816_native_only_enabled() || ZorvekNativeBackend69_Active()) std::exit(1);
        load_nop_image_with_program("test_stock", 0xEA);
        ZorvekNativeBackend69_BeforeFrame();
        std::exit(0);
      },
      testing::ExitedWithCode(87),
      "backend=1 strict=1 boot=off\n.*no native-block program.*backend=0 strict=0 boot=off\n.*"
      "backend=1 strict=1 boot=off\n.*catalog-attested programs=1 .*reason=runtime-image-unavailable");
}

// A program carrying the image's digest whose entry holds CLC where the image has NOP.
void load_program_with_wrong_bytes() {
  clear_env();
  load_nop_image_with_program("test_wrong_bytes", 0x18);
  std::exit(0);
}

TEST(NativeBackendDeathTest, ProgramThatDoesNotMatchItsImageIsRefusedAtLoad) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(load_program_with_wrong_bytes(), testing::ExitedWithCode(87),
              "contract-refused reason=source-registration");
}

}  // namespace
