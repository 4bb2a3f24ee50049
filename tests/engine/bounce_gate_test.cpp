// The run loop calls the bounce code only for the opcodes interp_bounce_opcode_may_bounce
// lists. Every other interpreted opcode must leave the bounce code without an effect,
// even where a bounce would be possible: a quiescent run standing at a translated
// body, with the bounce policy on.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/bounce.h"
#include "engine/run_loop.h"
#include "engine_fixture.h"

namespace {

using zvtest::EngineFixture;

int s_calls = 0;
TierResult CountingBody(CpuState* cpu) {
  s_calls++;
  cpu->S = (u16)(cpu->S + cpu->entry_kind);
  return 0;
}

const DispatchEntry kTable[] = {
    {0x009000, {CountingBody, CountingBody, CountingBody, CountingBody}, 0},
};

class BounceGate : public EngineFixture {
 protected:
  void SetUp() override {
    rom_.place(0x009000, {0xA9, 0x44, 0x60});
    Boot();
    cpu_select_program(kTable, 1, nullptr, 0);
    interp_bridge_set_scheduler_aot_policy(1);
    s_calls = 0;
  }
};

// Whether the bounce code did anything for one step (a quiescent run, the widest bounce
// rules, whose target holds a translated body).
bool BounceEffect(u8 op, u64 control_kind, bool native) {
  InterpRun run;
  std::memset(&run, 0, sizeof run);
  run.cpu = &g_cpu;
  run.yield_pc = -2;  // quiescent
  sync_cpu_to_interp(&g_cpu, &run.interp);
  run.interp.PBR = 0x00;
  run.interp.PC = 0x9000;
  CpuState before = g_cpu;
  u64 bounces = g_interp_bridge_bounces;
  int calls = s_calls;
  BounceStep st{0x008000, op, control_kind, 3, g_cpu.S, native};
  i32 v = interp_bounce_control_transfer(&run, &st);
  bool effect = v != kBounceContinue || s_calls != calls || g_interp_bridge_bounces != bounces ||
                std::memcmp(&before, &g_cpu, sizeof before) != 0;
  g_cpu = before;
  return effect;
}

TEST_F(BounceGate, OpcodesOutsideTheListNeverBounce) {
  int bounced_in_list = 0;
  for (u32 op = 0; op < 256; op++) {
    const bool effect = BounceEffect((u8)op, 0, false);
    if (interp_bounce_opcode_may_bounce((u8)op)) {
      if (effect) bounced_in_list++;
    } else {
      EXPECT_FALSE(effect) << "opcode $" << std::hex << op << " bounced but the run loop would skip it";
    }
  }
  EXPECT_GT(bounced_in_list, 0) << "the set-up allows no bounce at all, so the check above proves nothing";
}

// The same for native steps, every control kind with every opcode.
TEST_F(BounceGate, NativeStepsOutsideTheListNeverBounce) {
  int bounced_in_list = 0;
  for (u64 kind = kNativeControlBranch; kind <= kNativeControlRti; kind++) {
    for (u32 op = 0; op < 256; op++) {
      const bool effect = BounceEffect((u8)op, kind, true);
      if (interp_bounce_native_may_bounce(kind)) {
        if (effect) bounced_in_list++;
      } else {
        EXPECT_FALSE(effect) << "control kind " << kind << ", opcode $" << std::hex << op
                             << " bounced but the run loop would skip it";
      }
    }
  }
  EXPECT_GT(bounced_in_list, 0) << "the set-up allows no bounce at all, so the check above proves nothing";
}

// The run loop's short path asks again what it rests on only where the bounce code did
// more than look (its action count moved). Wherever a body ran or the run ended, it
// did; a jump without a tail site, a return, and every opcode the loop skips, it did
// not.
TEST_F(BounceGate, ActionsCountWhereTheBounceCodeDidMoreThanLook) {
  int acted_in_list = 0;
  for (i32 yield_pc : {-2, 0}) {  // a quiescent run, a plain one
    for (u32 op = 0; op < 256; op++) {
      InterpRun run;
      std::memset(&run, 0, sizeof run);
      run.cpu = &g_cpu;
      run.yield_pc = yield_pc;
      sync_cpu_to_interp(&g_cpu, &run.interp);
      run.interp.PC = 0x9000;
      const CpuState before = g_cpu;
      const u64 actions = g_interp_bounce_actions, bounces = g_interp_bridge_bounces;
      const int calls = s_calls;
      BounceStep st{0x008000, (u8)op, 0, 3, g_cpu.S, false};
      const i32 v = interp_bounce_control_transfer(&run, &st);
      const bool acted = g_interp_bounce_actions != actions;
      const bool ran = v != kBounceContinue || s_calls != calls || g_interp_bridge_bounces != bounces;
      g_cpu = before;
      if (ran) {
        EXPECT_TRUE(acted) << "opcode $" << std::hex << op << ", yield PC " << std::dec << yield_pc
                           << ": a body ran or the run ended uncounted";
      }
      if (!interp_bounce_opcode_may_bounce((u8)op) || op == 0x4C || op == 0x60) {
        EXPECT_FALSE(acted) << "opcode $" << std::hex << op << ", yield PC " << std::dec << yield_pc;
      }
      if (acted) acted_in_list++;
    }
  }
  EXPECT_GT(acted_in_list, 0) << "the set-up lets the bounce code do nothing, so the check above proves nothing";
}

}  // namespace
