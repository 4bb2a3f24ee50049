// The player-intent routines on and off against the stock code of the waves
// image: routine 17 down each branch of its nibble choice and the negative
// table value, routine 19 with a negative direction and with a carry out of
// bit 7; slots the routines refuse; the dispatcher's compiled entry fanning out
// to the three modules; retention at the frame boundary; the hooks' order at
// the dispatcher and the actor command selector beside them.
#include <gtest/gtest.h>

#include <string>

#include "game/natives/actor_commands.h"
#include "game/natives/death_menu.h"
#include "game/natives/map_builder.h"
#include "game/natives/player_intent.h"
#include "tests/waves/wave68_support.h"

namespace {

using zvtest::Crafted;
using zvtest::WaveMachine;

struct Slot {
  const char* name;
  u8 number;  // 17 or 19
  u16 x = 0x0040;
  u8 b01 = 0, b3f = 0, b0a = 0, b0b = 0, b1a = 0;
  u8 a_high = 0;  // the accumulator's high byte at the call
  u8 want_0b = 0;
  u64 instructions = 0;  // 0: not armed
};

class PlayerIntent : public zvtest::Wave68Test {
 protected:
  void TearDown() override {
    zorvek_actor_commands_reset_for_tests();
    Wave68Test::TearDown();
  }
  // The state at the dispatcher's JSL $00:80E6 ($00:80E0) for the routine,
  // with the caller's DB and its return into the WAI after $00:8E72 stacked.
  void prepare(const Slot& k) {
    ZorvekPlayerIntent68_ResetForTests();
    Crafted c{0x0080E0};
    c.a = (u16)(k.a_high << 8 | k.number);
    c.x = k.x;
    c.y = 0x0456;
    c.db = 2;
    c.s = 0x01E0;
    c.master = 6000000;
    craft(c);
    g_ram[0x01E1] = 0x00;
    g_ram[0x01E2] = 0x75;
    g_ram[0x01E3] = 0x8E;
    g_ram[0x01E4] = 0x00;
    const bool direction = k.number == 17;
    g_ram[0x10] = direction ? 0xA0 : 0xEA;
    g_ram[0x11] = 0x80;
    g_ram[0x12] = 0x02;
    g_ram[0x13] = k.number;
    u8* slot = g_ram + 0x0500 + (k.x & 0x0FFF);
    slot[0x01] = k.b01;
    slot[0x3F] = k.b3f;
    slot[0x0A] = k.b0a;
    slot[0x0B] = k.b0b;
    slot[0x1A] = k.b1a;
    slot[0x06] = 0x11, slot[0x07] = 0x22, slot[0x08] = 0x33, slot[0x09] = 0x44;
  }
  WaveMachine call(bool native, const Slot& k) {
    start(native, false);
    prepare(k);
    run(0x0080E0, 100000000);
    return machine();
  }
};

TEST_F(PlayerIntent, RoutinesMatchTheStockCode) {
  const Slot slots[] = {
      {"17: the low nibble", 17, 0x0040, 0x00, 0x51, 0, 0, 0, 0, 0x02, 15},
      {"17: bits 0-1 of $0501 set", 17, 0x0040, 0x02, 0x51, 0, 0, 0, 0, 0xFF, 8},
      {"17: the nibble 0", 17, 0x0800, 0x00, 0xF0, 0, 0, 0, 0, 0xFF, 11},
      {"17: a negative table value", 17, 0x0040, 0x00, 0x03, 0, 0, 0, 0, 0xFF, 14},
      {"17: bit 5, $050A odd: bits 2-3", 17, 0x0040, 0x20, 0x0C, 0x01, 0, 0, 0, 0x08, 18},
      {"17: bit 5, $050A even: bits 0-1", 17, 0x0000, 0x21, 0xF2, 0x02, 0, 0, 0, 0x06, 18},
      {"17: bit 5, the nibble 0", 17, 0x0040, 0x20, 0xF3, 0x03, 0, 0, 0, 0xFF, 14},
      {"19: a negative direction clears", 19, 0x0040, 0, 0, 0, 0xFF, 0x02, 0, 0xFF, 6},
      {"19: speed 2, direction 1", 19, 0x0040, 0, 0, 0, 0x01, 0x02, 0, 0x01, 22},
      {"19: a carry out of bit 7; TAY keeps the high byte", 19, 0x0040, 0, 0, 0, 0x18, 0x0A, 0x01, 0x18, 22},
      {"a slot past $0800", 17, 0x0840, 0x00, 0x51},
      {"a slot not a multiple of $40", 19, 0x0041, 0, 0, 0, 0x01, 0x02},
  };
  for (const Slot& k : slots) {
    SCOPED_TRACE(k.name);
    const WaveMachine off = call(false, k);
    const WaveMachine on = call(true, k);
    const ZorvekPlayerIntent68Stats st = *ZorvekPlayerIntent68_Stats();
    zvtest::expect_same_machine(on, off, k.name);
    EXPECT_EQ(st.entries, k.instructions ? 1u : 0u);
    EXPECT_EQ(st.instructions, k.instructions);
    if (k.instructions) {
      EXPECT_EQ(st.refused, 0u);
      EXPECT_EQ(on.wram[0x050B + k.x], k.want_0b);
    } else {
      EXPECT_GT(st.refused, 0u) << "every row refuses the slot";
    }
    u32 pc = 0;
    EXPECT_FALSE(ZorvekPlayerIntent68_Expecting(&pc)) << "disarmed at the RTL";
    EXPECT_FALSE(ZorvekPlayerIntent68_PendingArmed());
  }
}

TEST_F(PlayerIntent, EachOfTheOwnersSevenStackBytesAndTheKeptXAreCompared) {
  // The long-call frame and the caller's return, changed one byte at a time at
  // the direction routine's second row, or the slot in X: it refuses and the
  // engine runs it.
  const Slot k = {"17: the low nibble", 17, 0x0040, 0x00, 0x51, 0, 0, 0, 0, 0x02, 15};
  const WaveMachine off = call(false, k);
  std::vector<zvtest::SpoilCase> cases;
  for (u32 b = 0; b < 7; b++) cases.push_back({"stack byte", b, nullptr});
  cases.push_back({"X", 0, [](CpuState* c) { c->X ^= 0x0040; }});
  for (const zvtest::SpoilCase& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.offset));
    start(true, false);
    prepare(k);
    zvtest::arm_spoil_case(ZorvekPlayerIntent68_Process, 0x0280A3, c, [] {
      u32 pc = 0;
      return ZorvekPlayerIntent68_Expecting(&pc);
    });
    run(0x0080E0, 100000000);
    EXPECT_EQ(zvtest::g_spoil_probe.result, 0);
    EXPECT_FALSE(zvtest::g_spoil_probe.armed_after);
    zvtest::expect_same_machine(machine(), off, "spoiled at the second row");
  }
}

// The compiled jump's entry: each far call arms at most the module its direct
// page $10-$13 names, and none changes the machine or handles the call.
TEST_F(PlayerIntent, DispatchEntryFansOutToOneModuleAtMost) {
  struct Frame {
    const char* name;
    u8 dp[4];
    bool death, map, intent;
  } frames[] = {
      {"routine 13", {0xC6, 0xC5, 0x02, 0x0D}, false, true, false},
      {"routine 14", {0x4E, 0xD5, 0x02, 0x0E}, true, false, false},
      {"routine 17", {0xA0, 0x80, 0x02, 0x11}, false, false, true},
      {"routine 19", {0xEA, 0x80, 0x02, 0x13}, false, false, true},
      {"routine 17's address named 18", {0xA0, 0x80, 0x02, 0x12}, false, false, false},
      {"routine 1", {0xF6, 0xB2, 0x02, 0x01}, false, false, false},
  };
  for (const Frame& f : frames) {
    SCOPED_TRACE(f.name);
    start(true, false);
    for (auto bf : before_frames) bf();
    craft_dispatch_frame(f.dp);
    const WaveMachine before = machine();
    u32 result = 0xA5A5A5A5;
    EXPECT_FALSE(ZorvekDispatch68_Entry(&g_cpu, g_cpu.S, 3, 0x0080E4, &result));
    EXPECT_EQ(result, 0xA5A5A5A5u);
    zvtest::expect_same_machine(machine(), before, f.name);
    u32 pc = 0;
    bool at_entry = false;
    EXPECT_EQ(ZorvekDeathMenu68_PendingArmed(0), f.death);
    EXPECT_EQ(ZorvekMap68_Expecting(&pc, &at_entry), f.map);
    EXPECT_EQ(ZorvekPlayerIntent68_PendingArmed(), f.intent);
    ZorvekPlayerIntent68_ResetForTests();
  }
}

// Across a frame boundary the owner survives only where the guest resumes at
// its next step with the same S and X. The probe puts the deadline one cycle
// ahead at $02:80A9, so the frame ends right after that row, before $02:80AB.

TEST_F(PlayerIntent, OwnerKeptOnlyWhereTheGuestResumesAtItsStep) {
  const Slot k{"17: the low nibble", 17, 0x0040, 0x00, 0x51, 0, 0, 0, 0, 0x02, 15};
  auto call_with_yield = [&](bool native) {
    start(native, false);
    zvtest::arm_yield_probe(0x0280A9, 0, 1);
    prepare(k);
    EXPECT_GE(run(0x0080E0, 100000000), 2u);
    return machine();
  };
  const WaveMachine off = call_with_yield(false);
  const WaveMachine on = call_with_yield(true);
  zvtest::expect_same_machine(on, off, "a frame boundary before $02:80AB");
  EXPECT_EQ(ZorvekPlayerIntent68_Stats()->instructions, k.instructions) << "resumed natively";
  EXPECT_EQ(ZorvekPlayerIntent68_Stats()->refused, 0u);

  // The same boundary with the resume PC, X or S moved: dropped.
  struct Case {
    const char* name;
    u32 resume;
    u16 x, s_delta;
    bool kept;
  } cases[] = {{"at its step", 0x0280AB, 0x0040, 0, true},
               {"at the next row", 0x0280AE, 0x0040, 0, false},
               {"another slot", 0x0280AB, 0x0080, 0, false},
               {"S moved", 0x0280AB, 0x0040, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(true, false);
    zvtest::arm_yield_probe(0x0280A9, 0, 1);
    prepare(k);
    for (auto bf : before_frames) bf();
    interp_bridge_set_master_deadline(g_cpu.master_clock + 100000000);
    interp_bridge_run_until_quiescent(&g_cpu, 0x0080E0);
    interp_bridge_set_master_deadline(0);
    u32 pc = 0;
    ASSERT_TRUE(ZorvekPlayerIntent68_Expecting(&pc));
    ASSERT_EQ(pc, 0x0280ABu);
    interp_bridge_set_lle_resume_pc(c.resume);
    g_cpu.X = c.x;
    g_cpu.S = (u16)(g_cpu.S - c.s_delta);
    ZorvekPlayerIntent68_BeforeFrame();
    EXPECT_EQ(ZorvekPlayerIntent68_Expecting(&pc), c.kept);
  }
}

// The hooks at the dispatcher's JSL and at the selector's entry come in the
// order of the frame's before-frames; with the selector on, a slot it declines
// (X = 0) still reaches the intent module, through the compiled jump too.
TEST_F(PlayerIntent, HooksInBeforeFrameOrderBesideTheActorCommandSelector) {
  auto frame = [&]() {
    ZorvekNativeActorCommands_BeforeFrame();
    for (auto bf : before_frames) bf();
  };
  auto far_call = [&](bool native) {
    start(native);
    zorvek_actor_commands_reset_for_tests();
    frame();
    craft_far_call(17, 0x0000);
    g_cpu.DB = 1;
    g_ram[0x0501] = 0x00;
    g_ram[0x053F] = 0x52;
    run(0x008E72, 100000000);
    return machine();
  };
  const WaveMachine off = far_call(false);
  const WaveMachine on = far_call(true);
  zvtest::expect_same_machine(on, off, "routine 17 for slot 0");
  EXPECT_GT(zorvek_actor_commands_stats().seen, 0u);
  EXPECT_EQ(zorvek_actor_commands_stats().applied, 0u);
  EXPECT_EQ(ZorvekPlayerIntent68_Stats()->entries, 1u);
  EXPECT_EQ(ZorvekPlayerIntent68_Stats()->instructions, 15u);

  PreOpcodeHookFn at_arm[4] = {}, death[1] = {}, intent[1] = {}, selector[2] = {};
  ASSERT_EQ(interp_bridge_pre_opcode_hooks_at(0x0080E0, at_arm, 4), 2u);
  ASSERT_EQ(interp_bridge_pre_opcode_hooks_at(0x02D54E, death, 1), 1u);
  ASSERT_EQ(interp_bridge_pre_opcode_hooks_at(0x0280A0, intent, 1), 1u);
  EXPECT_EQ(at_arm[0], death[0]);
  EXPECT_EQ(at_arm[1], intent[0]);
  EXPECT_EQ(interp_bridge_pre_opcode_hooks_at(0x0080B9, selector, 2), 1u) << "only the selector's";
}

}  // namespace
