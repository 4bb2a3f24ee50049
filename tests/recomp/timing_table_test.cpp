// The time a translated instruction costs, through the engine's own instances and
// end-of-instruction commit: the CPU cycles and the master clock of one instruction
// per row, on slow ROM and FastROM, with every data byte in work RAM (8 master
// cycles, 2 above an internal cycle).
#include <gtest/gtest.h>

#include "generated/recomp_runtime.h"

namespace {

using OpFn = u32 (*)(CpuState*, u16, u32);

struct Row {
  const char* name;
  OpFn fn;
  u32 operand;
  u32 cycles;             // 65816 cycles as the body charges them
  u32 slow, fast;         // master clock of the cycles and the instruction bytes
  u32 data_bytes;         // bytes on the bus besides the instruction's own
  u16 d = 0;              // direct page
  u8 n_flag = 0;          // for BMI
};

TEST(RecompTiming, InstructionCostsSlowAndFastRom) {
  const Row rows[] = {
      {"STA dp, 8-bit", rc_op_85_2, 0x10, 3, 22, 18, 1},
      {"STA dp, 16-bit", rc_op_85_0, 0x10, 4, 28, 24, 2},
      {"STA dp, D=$1F00 adds nothing", rc_op_85_2, 0x10, 3, 22, 18, 1, 0x1F00},
      {"STA dp, D=$0001 adds a cycle", rc_op_85_2, 0x10, 4, 28, 24, 1, 0x0001},
      {"LDA #imm, 8-bit", rc_op_A9_3, 0x12, 2, 16, 12, 0},
      {"AND #imm, 16-bit", rc_op_29_0, 0x1234, 3, 24, 18, 0},
      {"LDA abs, 8-bit", rc_op_AD_2, 0x0100, 4, 30, 24, 1},
      {"LDA abs,Y, 16-bit, 16-bit index", rc_op_B9_0, 0x0100, 6, 42, 36, 2},
      {"ASL A", rc_op_0A_3, 0, 2, 14, 12, 0},
      {"TAY", rc_op_A8_3, 0, 2, 14, 12, 0},
      {"REP #imm", rc_op_C2_3, 0x00, 3, 22, 18, 0},
      {"BRA", rc_op_80_2, 0x10, 3, 22, 18, 0},
      {"BMI not taken", rc_op_30_2, 0x10, 2, 16, 12, 0},
      {"BMI taken", rc_op_30_2, 0x10, 3, 22, 18, 0, 0, 1},
      {"PHA", rc_op_48_2, 0, 3, 20, 18, 1},
      {"PHB", rc_op_8B_2, 0, 3, 20, 18, 1},
      {"PLB", rc_op_AB_2, 0, 4, 26, 24, 1},
      {"PHY, 16-bit", rc_op_5A_2, 0, 4, 26, 24, 2},
      {"PLY, 16-bit", rc_op_7A_2, 0, 5, 32, 30, 2},
      {"JSR abs", rc_op_20_2, 0x9000, 6, 42, 36, 2},
      {"JSL long", rc_op_22_2, 0x019000, 8, 56, 48, 3},
      {"JML [abs]", rc_op_DC_2, 0x0010, 6, 42, 36, 3},
      {"RTS", rc_op_60_2, 0, 6, 38, 36, 2},
      {"RTL", rc_op_6B_2, 0, 6, 38, 36, 3},
  };
  struct Setting {
    const char* name;
    u8 memsel, pb;
    bool fast;
  };
  // FastROM needs both the register and a bank at or above $80.
  const Setting settings[] = {{"slow ROM", 0, 0x00, false}, {"FastROM", 1, 0x80, true}, {"bank $7F", 1, 0x7F, false}};
  const u8 saved_memsel = g_memsel;
  for (const Setting& s : settings) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(s.name) + ": " + r.name);
      g_memsel = s.memsel;
      CpuState c{};
      c.wram = g_ram;
      c.PB = s.pb;
      c.DB = 0x7E;
      c.S = 0x1F00;
      c.D = r.d;
      c.Y = 0x0010;
      c.m = 1;
      c.x = 0;
      c.n = r.n_flag;
      c.master_clock = 1000;
      c.instruction_start = 1000;
      const u32 st = r.fn(&c, 0x8100, r.operand);
      ASSERT_EQ(st & kRcYield, 0u);
      EXPECT_EQ(c.cpu_cycles, r.cycles);
      EXPECT_EQ(c.master_clock - 1000, (s.fast ? r.fast : r.slow) + 2 * r.data_bytes);
      EXPECT_EQ(c.instruction_start, c.master_clock) << "committed";
    }
  }
  g_memsel = saved_memsel;
}

}  // namespace
