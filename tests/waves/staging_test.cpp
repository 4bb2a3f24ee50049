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

class Staging : public zvtest::WavesTest {
 protected:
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
  WaveMachine run_case(bool native, const Crafted& c, bool long_return, u32 deadline_pc, int spoil = -1) {
    boot(native);
    ZorvekStaging68_ResetForTests();
    if (spoil >= 0) zvtest::arm_stack_spoil(ZorvekStaging68_Process, 0x01C4CE, (u32)spoil, ZorvekStaging68_OwnerArmed);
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
  Crafted c{0x0180E7};
  c.db = 1;
  c.s = 0x01E0;
  c.x = 0x0123;
  c.a = 0x7700;
  c.master = 2000000;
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
