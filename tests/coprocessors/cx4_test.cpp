// CX4: the data ROM's closed forms and its cross-check file, the constant
// registers, the shifter, the 20 MHz clock with its carried remainder, the idle
// shortcut, DMA locking, cache paging with halt and IRQ, branch costs, a
// hand-encoded program run from the cartridge ROM, and the savestate.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/state_stream.h"
#include "snes/coprocessors/cx4.h"
#include "tests/support/support.h"

namespace {

// A CX4 with 64 KiB of ROM (program words at $00:8000 are ROM offset 0) and 8 KiB of RAM.
struct Chip {
  std::vector<u8> rom = std::vector<u8>(0x10000);
  std::vector<u8> ram = std::vector<u8>(0x2000);
  Cx4* x;
  u64 now = 0;
  Chip() {
    x = cx4_create(rom.data(), (i32)rom.size(), ram.data(), (i32)ram.size());
    testing::internal::CaptureStderr();
    cx4_load_firmware(x, nullptr);
    testing::internal::GetCapturedStderr();
  }
  ~Chip() { cx4_destroy(x); }
  void program(const std::vector<u16>& words) {
    for (size_t k = 0; k < words.size(); k++) {
      rom[2 * k] = (u8)words[k];
      rom[2 * k + 1] = (u8)(words[k] >> 8);
    }
  }
  // Loads the program page at $00:8000 and starts at word pc.
  void start(u8 pc = 0) {
    cx4_write(x, 0x7F49, 0x00);
    cx4_write(x, 0x7F4A, 0x80);
    cx4_write(x, 0x7F4B, 0x00);
    cx4_write(x, 0x7F4D, 0);
    cx4_write(x, 0x7F4E, 0);
    cx4_write(x, 0x7F4F, pc);
  }
  void run(u64 master) { cx4_sync(x, now += master); }
};

TEST(Cx4DataRom, ClosedFormEntries) {
  Chip c;
  struct Entry {
    int index;
    u32 value;
  };
  for (Entry e : {Entry{0, 0xFFFFFF}, Entry{1, 0x800000}, Entry{3, 0x2AAAAA}, Entry{257, 0x100000}, Entry{512, 0},
                  Entry{832, 0x010000}, Entry{896, 0xFFFFFF}})
    EXPECT_EQ(c.x->data_rom[e.index], e.value) << "entry " << e.index;
  EXPECT_TRUE(cx4_firmware_loaded(c.x));
  // The square roots are exact: entry 256 + i squared never passes i << 40.
  for (u64 i = 0; i < 256; i++) {
    u64 r = c.x->data_rom[256 + i];
    EXPECT_LE(r * r, i << 40);
    EXPECT_GT((r + 1) * (r + 1), i << 40);
  }
}

TEST(Cx4DataRom, CrossCheckFileIsAcceptedOnlyAtItsSize) {
  Chip c;
  const std::string dir = zvtest::build_dir() + "/cx4_data_rom";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/cx4.rom";
  auto write = [&](size_t size, int changed) {
    std::vector<u8> bytes(size);
    for (size_t k = 0; k < size / 3; k++) {
      u32 v = c.x->data_rom[k] ^ ((int)k == changed ? 1u : 0u);
      bytes[3 * k] = (u8)v, bytes[3 * k + 1] = (u8)(v >> 8), bytes[3 * k + 2] = (u8)(v >> 16);
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, size, f);
    std::fclose(f);
  };
  setenv("OSTRELVANE_CX4_ROM", path.c_str(), 1);
  auto load = [&]() {
    testing::internal::CaptureStderr();
    cx4_load_firmware(c.x, nullptr);
    return testing::internal::GetCapturedStderr();
  };
  write(3071, -1);
  std::string err = load();
  EXPECT_NE(err.find("is 3071 bytes, expected 3072"), std::string::npos) << err;
  EXPECT_NE(err.find("synthesized from closed forms"), std::string::npos) << err;
  write(3072, -1);
  err = load();
  EXPECT_NE(err.find("VERIFIED bit-exact"), std::string::npos) << err;
  write(3072, 700);
  u32 synth = c.x->data_rom[700];
  err = load();
  EXPECT_NE(err.find("SYNTHESIS MISMATCH"), std::string::npos) << err;
  EXPECT_NE(err.find("1 of 1024 synthesized entries differ"), std::string::npos) << err;
  EXPECT_EQ(c.x->data_rom[700], synth ^ 1) << "the file is trusted";
  unsetenv("OSTRELVANE_CX4_ROM");
}

TEST(Cx4Registers, ConstantsAndRegisterFile) {
  Chip c;
  EXPECT_EQ(cx4_read_register(c.x, 0x55), 0xFFFF00u);
  EXPECT_EQ(cx4_read_register(c.x, 0x50), 0u);
  EXPECT_EQ(cx4_read_register(c.x, 0x5F), 0x00FEFFu);
  cx4_write_register(c.x, 0x55, 1);  // constants ignore writes
  EXPECT_EQ(cx4_read_register(c.x, 0x55), 0xFFFF00u);
  cx4_write_register(c.x, 0x63, 0x1234567);  // 24 bits kept
  EXPECT_EQ(cx4_read_register(c.x, 0x73), 0x234567u) << "$60-$7F alias the 16 general registers";
  EXPECT_EQ(cx4_read(c.x, 0x7F89), 0x67) << "register 3 low byte through the CPU window";
  EXPECT_EQ(cx4_read(c.x, 0x7FCA), 0x45) << "middle byte through the mirror at $7FC0";
  c.x->mul = 0x123456789ABCull;
  EXPECT_EQ(cx4_read_register(c.x, 0x01), 0x123456u);
  EXPECT_EQ(cx4_read_register(c.x, 0x02), 0x789ABCu);
  cx4_write_register(c.x, 0x02, 0x000001);
  EXPECT_EQ(c.x->mul, 0x123456000001ull);
}

TEST(Cx4Alu, ShiftsAndArithmetic) {
  struct Case {
    u32 a;
    u16 op;
    u32 result;
  };
  const Case cases[] = {
      {0x800000, 0xCC18, 0xFFFFFF},  // ASR by 24: all sign bits
      {0x800000, 0xCC1E, 0x800000},  // ASR by 30 counts as 0
      {0x800000, 0xCC17, 0xFFFFFF},  // ASR by 23
      {0x123456, 0xD418, 0x123456},  // ROR by 24 leaves A
      {0x000001, 0xD401, 0x800000},  // ROR by 1 within 24 bits
      {0x400001, 0xDC01, 0x800002},  // SHL
      {0x800000, 0xC417, 0x000001},  // LSR
      {0xFFFFFF, 0x8401, 0x000000},  // ADD imm wraps to 0 with carry
      {0x000010, 0x8D05, 0xFFFFE5},  // imm − (A << 1)
  };
  for (const Case& k : cases) {
    Chip c;
    c.program({k.op, 0xFC00});
    c.x->a = k.a;
    c.x->pb = 0;
    c.x->cache_base = 0x8000;
    c.x->halt = 0;
    cx4_execute(c.x);
    EXPECT_EQ(c.x->a, k.result) << std::hex << "op " << k.op << " on " << k.a;
  }
  // ADD's flags: $FFFFFF + 1 carries and is zero.
  Chip c;
  c.program({0x8401});
  c.x->a = 0xFFFFFF;
  c.x->cache_base = 0x8000;
  cx4_execute(c.x);
  EXPECT_TRUE(c.x->c);
  EXPECT_TRUE(c.x->z);
  EXPECT_FALSE(c.x->n);
}

TEST(Cx4Clock, TwentyMegahertzWithCarriedRemainder) {
  Chip c;
  // Owed cycles at or below 0 return before running anything, so a chip that ran
  // 20,000,000 cycles ahead shows exactly what one second of master clock owes.
  c.x->owed = -20000000;
  cx4_sync(c.x, 21477272);
  EXPECT_EQ(c.x->owed, 0);
  EXPECT_EQ(c.x->remainder, 0u);
  cx4_sync(c.x, 21477273);
  EXPECT_EQ(c.x->owed, 0) << "1 master cycle owes no CX4 cycle";
  EXPECT_EQ(c.x->remainder, 20000000u) << "and keeps its share";
  cx4_sync(c.x, 21477274);
  EXPECT_EQ(c.x->remainder, 18522728u) << "40,000,000 - 21,477,272: one cycle owed";
  // A nested sync returns at once.
  c.x->sync_busy = 1;
  cx4_sync(c.x, 50000000);
  EXPECT_EQ(c.x->clock, 21477274u);
  c.x->sync_busy = 0;
}

TEST(Cx4Clock, IdleChipDropsOwedCyclesAndBehindTargetResetsTheClock) {
  Chip c;
  cx4_sync(c.x, 1000000);
  EXPECT_EQ(c.x->owed, 0);
  EXPECT_EQ(c.x->clock, 1000000u);
  cx4_sync(c.x, 10);
  EXPECT_EQ(c.x->clock, 10u);
}

TEST(Cx4Program, RunsFromTheCacheAndHaltsWithAnInterrupt) {
  Chip c;
  // A := 5; A := A + 3; R0 := A; A := A << 2; R1 := A; RAM[$010] := low byte of ram reg via dpr; halt.
  c.program({0x6405, 0x8403, 0xE060, 0xDC02, 0xE061,  //
             0xE00C,                                  // ram register := A (32)
             0x6C00 | 0x00, 0xEC10,                   // ram byte 0 from RAM[dpr + 0]; RAM[dpr + $10] := ram byte 0
             0xFC00});
  c.x->ram[0] = 0x99;
  c.run(1000);
  c.start();
  EXPECT_FALSE(c.x->halt);
  c.run(100000);
  EXPECT_TRUE(c.x->halt);
  EXPECT_EQ(c.x->gpr[0], 8u);
  EXPECT_EQ(c.x->gpr[1], 32u);
  EXPECT_EQ(c.x->ram[0x10], 0x99);
  EXPECT_TRUE(cx4_irq_pending(c.x));
  EXPECT_EQ(cx4_run_ring_count(c.x), 1u);
  EXPECT_EQ(cx4_instructions_executed(c.x), 9u);
  cx4_write(c.x, 0x7F5E, 0);
  EXPECT_FALSE(cx4_irq_pending(c.x));
}

TEST(Cx4Program, RunningOffPageOneHaltsAndIrqDisableSilencesIt) {
  for (u8 disable : {0, 1}) {
    Chip c;  // all no-operations: the program runs off the end of its page
    cx4_write(c.x, 0x7F51, disable);
    c.run(1000);
    c.start();
    c.run(100000);
    EXPECT_TRUE(c.x->halt);
    EXPECT_EQ(cx4_irq_pending(c.x), !disable);
    EXPECT_EQ(cx4_instructions_executed(c.x), 256u);
  }
}

TEST(Cx4Program, TakenJumpCostsTwoMoreCycles) {
  auto cost = [](u16 jump) {
    Chip c;
    c.program({0x0000, jump, 0xFC00});
    c.x->cache_base = 0x8000;
    c.x->halt = 0;
    cx4_execute(c.x);  // fills the cache
    c.x->owed = 0;
    cx4_execute(c.x);
    return -c.x->owed;
  };
  EXPECT_EQ(cost(0x0C02), 1) << "jump if z, not taken";
  EXPECT_EQ(cost(0x0802), 3) << "jump always";
}

TEST(Cx4Dma, CopiesRomToRamAndLocksOnRomToRom) {
  Chip c;
  for (int k = 0; k < 16; k++) c.rom[0x100 + k] = (u8)(0xA0 + k);
  auto dma = [&](u32 source, u32 target, u16 length) {
    for (int k = 0; k < 3; k++) cx4_write(c.x, (u16)(0x7F40 + k), (u8)(source >> (8 * k)));
    cx4_write(c.x, 0x7F43, (u8)length);
    cx4_write(c.x, 0x7F44, (u8)(length >> 8));
    for (int k = 0; k < 3; k++) cx4_write(c.x, (u16)(0x7F45 + k), (u8)(target >> (8 * k)));
  };
  c.run(1000);
  dma(0x008100, 0x006020, 16);  // ROM to the CX4 RAM
  EXPECT_TRUE(cx4_owns_bus(c.x));
  c.run(10000);
  EXPECT_FALSE(cx4_owns_bus(c.x));
  EXPECT_EQ(c.x->ram[0x20], 0xA0);
  EXPECT_EQ(c.x->ram[0x2F], 0xAF);
  dma(0x008100, 0x008200, 4);  // ROM to ROM locks
  c.run(10000);
  EXPECT_TRUE(cx4_locked(c.x));
  EXPECT_TRUE(c.x->dma_enable);
  EXPECT_EQ(cx4_read(c.x, 0x7F5E) & 0xC0, 0xC0) << "busy";
  cx4_write(c.x, 0x7F53, 0);
  EXPECT_FALSE(cx4_locked(c.x));
}

TEST(Cx4Saveload, RoundTripsTheRunState) {
  Chip a, b;
  a.program({0x6405, 0x8403, 0xE060, 0xFC00});
  b.rom = a.rom;
  a.run(1000);
  a.start();
  a.x->owed = 3;
  a.x->remainder = 12345;
  std::vector<u8> buf(8192);
  StateStream save = state_stream_memory(buf.data(), buf.size(), true);
  cx4_saveload(a.x, &save);
  cx4_saveload_clock(a.x, &save);
  ASSERT_FALSE(save.failed);
  EXPECT_EQ(save.position, 1024u + 3072 + 112 + 84 + 32 + 1 + 8 + 4 + 8);
  StateStream load = state_stream_memory(buf.data(), buf.size(), false);
  cx4_saveload(b.x, &load);
  cx4_saveload_clock(b.x, &load);
  ASSERT_FALSE(load.failed);
  EXPECT_EQ(b.x->remainder, 12345u);
  EXPECT_EQ(b.x->clock, a.x->clock);
  b.now = a.now;
  a.run(100000);
  b.run(100000);
  EXPECT_EQ(a.x->gpr[0], 8u);
  EXPECT_EQ(b.x->gpr[0], 8u);
}

}  // namespace
