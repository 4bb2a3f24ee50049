// The far-call natives' harness: the waves image with the three modules the
// dispatcher reaches back at their first before-frame, and a probe that plays
// the dispatcher's compiled JML [$0010] by calling its entry at $00:80E6 with
// the long-call frame the JSL at $00:80E0 left.
#pragma once
#include "engine/bridge.h"
#include "engine/hooks.h"
#include "game/natives/death_menu.h"
#include "game/natives/map_builder.h"
#include "game/natives/player_intent.h"
#include "guest/cpu_state.h"
#include "tests/waves/wave67_support.h"

namespace zvtest {

// What the probe saw of its calls of the entry.
struct DispatchProbe {
  u32 calls = 0;
  bool handled = false;
  u32 result = 0;
};
inline DispatchProbe g_dispatch_probe;

inline void dispatch_probe_hook(CpuState* cpu, u32 pc) {
  if (pc != 0x0080E6) return;
  const u8 kind = cpu->entry_kind;
  cpu->entry_kind = 3;
  u32 result = 0;
  g_dispatch_probe.calls++;
  g_dispatch_probe.handled |= ZorvekDispatch68_Entry(cpu, cpu->S, 3, 0x0080E4, &result);
  g_dispatch_probe.result |= result;
  cpu->entry_kind = kind;
}

// Ends a frame at the (skip + 1)-th visit of pc: the run's deadline moves to
// `ahead` master cycles from now (0: the engine yields there).
struct YieldProbe {
  u32 pc = 0;
  u32 skip = 0;
  u64 ahead = 0;
  bool done = false;
};
inline YieldProbe g_yield;

inline void yield_probe_hook(CpuState* cpu, u32 pc) {
  if (pc != g_yield.pc || g_yield.done || g_yield.skip-- > 0) return;
  g_yield.done = true;
  interp_bridge_set_master_deadline(cpu->master_clock + g_yield.ahead);
}

// Arms the probe for the next run (after start(): boot empties the hook table).
inline void arm_yield_probe(u32 pc, u32 skip = 0, u64 ahead = 0) {
  g_yield = YieldProbe{pc, skip, ahead, false};
  EXPECT_TRUE(interp_bridge_add_pre_opcode_hook(pc, yield_probe_hook));
}

class Wave68Test : public WavesTest {
 protected:
  void SetUp() override {
    WavesTest::SetUp();
    before_frames = {ZorvekDeathMenu68_BeforeFrame, ZorvekMap68_BeforeFrame, ZorvekPlayerIntent68_BeforeFrame};
  }
  void TearDown() override {
    reset_modules();
    WavesTest::TearDown();
  }
  static void reset_modules() {
    ZorvekDeathMenu68_ResetForTests();
    ZorvekMap68_ResetForTests();
    ZorvekPlayerIntent68_ResetForTests();
  }
  // A console with the modules reset; with `compiled_jump` the dispatcher's
  // JML [$0010] calls its entry as its compiled body does.
  void start(bool native, bool compiled_jump = true) {
    boot(native);
    reset_modules();
    g_dispatch_probe = DispatchProbe{};
    if (compiled_jump) {
      ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(0x0080E6, dispatch_probe_hook));
    }
  }
  // The state at the JSL $00:80B9 at $00:8E72: bank-2 routine `number` with
  // the given X (the caller's DB 0), returning into a WAI.
  void craft_far_call(u8 number, u16 x = 0x0123) {
    Crafted c{0x008E72};
    c.a = number;
    c.x = x;
    c.y = 0x0456;
    c.s = 0x01E0;
    c.master = 6000000;
    craft(c);
  }
  // The state at $00:80E6 after the dispatcher's JSL: direct page $10-$13 as
  // given, the JSL's return $00:80E3 and the caller's DB (`saved_db`) stacked.
  void craft_dispatch_frame(const u8 (&dp)[4], u16 x = 0x0040, u8 saved_db = 0) {
    Crafted c{0x0080E6};
    c.db = 2;
    c.x = x;
    c.s = 0x01E0;
    c.entry_kind = 3;
    craft(c);
    g_ram[0x01E1] = 0xE3;
    g_ram[0x01E2] = 0x80;
    g_ram[0x01E3] = 0x00;
    g_ram[0x01E4] = saved_db;
    g_ram[0x01E5] = 0x75;
    g_ram[0x01E6] = 0x8E;
    g_ram[0x01E7] = 0x00;
    for (u32 i = 0; i < 4; i++) g_ram[0x10 + i] = dp[i];
  }
};

}  // namespace zvtest
