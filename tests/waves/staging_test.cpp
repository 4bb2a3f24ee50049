// The staging routine's copy loops on and off against the waves image: equal
// machines from both JSL sites, none from another caller, and the counters.
#include <gtest/gtest.h>

#include "game/natives/staging_routine.h"
#include "tests/waves/wave67_support.h"

namespace {

using zvtest::Crafted;
using zvtest::WaveMachine;

// Rows performed: 25 body words of 15 rows; the sword set-up and 4 words of 14;
// the first effect set-up and 4 words, the second set-up and 2 words, the tail.
constexpr u64 kBody = 25 * 15, kSword = 8 + 4 * 14, kEffects = 8 + 4 * 14 + 7 + 2 * 14 + 5;

// The first JSL site's call, with its data bank, stack, X and A.
Crafted first_site_call() {
  Crafted c{0x0180E7};
  c.db = 1;
  c.s = 0x01E0;
  c.x = 0x0123;
  c.a = 0x7700;
  c.master = 2000000;
  return c;
}

class Staging : public zvtest::WavesTest {
 protected:
  static void put_back_hook(CpuState*, u32 pc) {
    zvtest::ImageChangeProbe& p = zvtest::g_image_change;
    if (pc != 0x01C4D2 || !p.changed || !p.change) return;
    p.change->restore();
    p.change = nullptr;
  }
  void SetUp() override {
    WavesTest::SetUp();
    before_frames = {ZorvekStaging68_BeforeFrame};
  }
  void TearDown() override {
    ZorvekStaging68_ResetForTests();
    WavesTest::TearDown();
  }
  // With `spoil` >= 0, that stack byte is changed at the first row (the
  // witness probe of wave67_support.h).
  // With `change`, what the kept admission rests on is changed at the second row and
  // put back at the third (the byte changed lies in the routine's subroutine, which
  // runs after both).
  WaveMachine run_case(bool native, const Crafted& c, bool long_return, u32 deadline_pc, int spoil = -1,
                       const zvtest::ImageChange* change = nullptr) {
    boot(native);
    ZorvekStaging68_ResetForTests();
    if (spoil >= 0) zvtest::arm_stack_spoil(ZorvekStaging68_Process, 0x01C4CE, (u32)spoil, ZorvekStaging68_OwnerArmed);
    if (change) {
      zvtest::arm_image_change(&contract.table, 0x01C590, 0x01C4D1, *change);
      EXPECT_TRUE(interp_bridge_add_pre_opcode_hook(0x01C4D1, zvtest::image_change_hook));
      EXPECT_TRUE(interp_bridge_add_pre_opcode_hook(0x01C4D2, put_back_hook));
    }
    g_ram[0x051C] = 2;
    g_ram[0x051D] = 1;
    g_ram[0x051E] = 4;
    g_ram[0x051F] = 3;
    g_ram[0x1E40] = 0x5A;
    g_ram[0x49] = 0x66;  // the counter's high byte is cleared by the set-up
    g_ram[0x4A] = 0x99;
    if (deadline_pc) zvtest::arm_deadline_probe(ZorvekStaging68_Process, deadline_pc);
    craft(c);
    if (long_return) {  // a JSL from elsewhere: its RTL lands on the WAI at $01:8000
      g_ram[c.s + 1] = 0xFF;
      g_ram[c.s + 2] = 0x7F;
      g_ram[c.s + 3] = 0x01;
      g_cpu.S = c.s;
    }
    run(c.pc, 100000000);
    return machine();
  }
};

TEST_F(Staging, EachByteOfTheLongReturnIsCompared) {
  // The JSL's return address and bank at entry S + 1, changed one byte at a
  // time at the first row: it refuses and the engine copies.
  const Crafted c = first_site_call();
  const WaveMachine off = run_case(false, c, false, 0);
  for (int k = 0; k < 3; k++) {
    SCOPED_TRACE(k);
    const WaveMachine on = run_case(true, c, false, 0, k);
    EXPECT_EQ(zvtest::g_spoil_probe.result, 0);
    EXPECT_FALSE(zvtest::g_spoil_probe.armed_after);
    EXPECT_EQ(ZorvekStaging68_Stats()->body, 0u);
    zvtest::expect_same_machine(on, off, "spoiled at the first row");
  }
}

// What the hook's kept admission of the image rests on, changed at the second row:
// the hook refuses there as every check asked afresh would (and, with the owner
// gone, at every row after the change is put back), and the engine copies.
TEST_F(Staging, AChangeUnderTheKeptAdmissionRefusesTheLoops) {
  const Crafted c = first_site_call();
  const WaveMachine off = run_case(false, c, false, 0);
  for (const zvtest::ImageChange* k : {&zvtest::kImageChanges[0], &zvtest::kImageChanges[2]}) {
    SCOPED_TRACE(k->what);
    const WaveMachine on = run_case(true, c, false, 0, -1, k);
    EXPECT_TRUE(zvtest::g_image_change.changed);
    EXPECT_EQ(zvtest::g_image_change.change, nullptr) << "put back";
    EXPECT_EQ(ZorvekStaging68_Stats()->entries, 1u);
    EXPECT_EQ(ZorvekStaging68_Stats()->body, 1u) << "the first row only";
    EXPECT_GT(ZorvekStaging68_Stats()->refused, 0u);
    EXPECT_FALSE(ZorvekStaging68_OwnerArmed());
    zvtest::expect_same_machine(on, off, k->what);
  }
}

// A row is the step's only at its own width: the body's first row (16-bit) asked
// with an 8-bit accumulator under an armed owner refuses and disarms it.
TEST_F(Staging, ARowAtTheOtherWidthIsRefused) {
  boot(true);
  ZorvekStaging68_ResetForTests();
  ZorvekStaging68_BeforeFrame();
  Crafted c{0x01C4AF};  // the root, entered from the main loop's JSL with m set
  c.db = 1;
  c.s = 0x01E0;
  c.entry_kind = 3;
  craft(c);
  g_ram[0x01E1] = 0xEA, g_ram[0x01E2] = 0x80, g_ram[0x01E3] = 0x01;  // the JSL's return $01:80EA
  u32 result = 0;
  ZorvekStaging68_Entry(&g_cpu, g_cpu.S, 3, 0x0180EB, &result);
  ASSERT_TRUE(ZorvekStaging68_OwnerArmed());
  const u64 gen = RtlStateGeneration();
  u32 next = 0;
  EXPECT_EQ(ZorvekStaging68_Process(g_rom, 0x100000, &g_cpu, &g_cpu, gen, gen, 0x01C4CE, &next), 0);
  EXPECT_FALSE(ZorvekStaging68_OwnerArmed());
  EXPECT_EQ(ZorvekStaging68_Stats()->refused, 1u);
  EXPECT_EQ(ZorvekStaging68_Stats()->body, 0u);
}

TEST_F(Staging, LoopsMatchTheInterpreter) {
  struct Case {
    const char* name;
    u32 pc;
    bool long_return, native;
    u32 deadline_pc;
  } cases[] = {
      {"from the main loop's JSL", 0x0180E7, false, true, 0},
      {"from the other JSL", 0x01C6C7, false, true, 0},
      {"a deadline at the first row", 0x0180E7, false, true, 0x01C4CE},
      {"a deadline inside the sword loop", 0x01C6C7, false, true, 0x01C505},
      {"a JSL from elsewhere", 0x01C4AF, true, false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Crafted c{k.pc};
    c.db = 1;
    c.s = 0x01E0;
    c.x = 0x0123;
    c.a = 0x7700;
    c.master = 2000000;
    const WaveMachine off = run_case(false, c, k.long_return, 0);
    const WaveMachine on = run_case(true, c, k.long_return, k.deadline_pc);
    const ZorvekStaging68Stats st = *ZorvekStaging68_Stats();
    zvtest::expect_same_machine(on, off, k.name);
    if (k.deadline_pc) zvtest::expect_deadline_probe_served();
    EXPECT_EQ(st.entries, k.native ? 1u : 0u);
    EXPECT_EQ(st.body, k.native ? kBody : 0u);
    EXPECT_EQ(st.sword, k.native ? kSword : 0u);
    EXPECT_EQ(st.effects, k.native ? kEffects : 0u);
    EXPECT_EQ(st.refused > 0, !k.native) << "the rows refuse without an owner";
    EXPECT_FALSE(ZorvekStaging68_OwnerArmed()) << "disarmed at the RTL";
  }
}

}  // namespace
