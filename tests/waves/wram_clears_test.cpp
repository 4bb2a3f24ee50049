// The two work-RAM clears on and off against the stock guest code of the waves
// image: the same crafted state run once with the image's contract (the module
// runs the loop) and once under the shipped table (the interpreter runs it).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "game/natives/wram_clears.h"
#include "guest/game_info.h"
#include "runtime/savestate.h"
#include "tests/waves/waves_support.h"
#include "tests/waves/witness_support.h"

namespace {

using zvtest::Crafted;
using zvtest::WaveMachine;

// Instructions from LDX #$0000 to the end of the $7F loop: LDX and LDA, four per
// byte of $0000-$1FFF, three per byte of $7E:2000-$FFFF and of bank $7F.
constexpr u64 kBootNativeInstructions = 2 + 4 * 0x2000 + 3 * 0xE000 + 3 * 0x10000;
constexpr u64 kFrame = 357368;

// Bytes every WRAM byte starts with, so that what a clear keeps shows.
void fill_wram() {
  for (u32 i = 0; i < kWramSize; i++) g_ram[i] = (u8)(i * 7 + 3) | 1;
}

class WramClears : public zvtest::WavesTest {
 protected:
  void SetUp() override {
    zvtest::WavesTest::SetUp();
    before_frames = {ZorvekNativeBoot62_BeforeFrame, ZorvekNativeReset63_BeforeFrame};
  }
  void TearDown() override {
    ZorvekNativeBoot62_ResetForTests();
    ZorvekNativeReset63_ResetForTests();
    zvtest::WavesTest::TearDown();
  }
  void start(bool native) {
    boot(native);
    ZorvekNativeBoot62_ResetForTests();
    ZorvekNativeReset63_ResetForTests();
    fill_wram();
  }
  WaveMachine run_case(bool native, const Crafted& c, u64 slice) {
    start(native);
    craft(c);
    run(c.pc, slice);
    EXPECT_EQ(g_cpu.PB << 16 | 0, (u32)(c.pc & 0xFF0000));
    return machine();
  }
};

// The reset handler from its first instruction, in emulation mode as after reset.
Crafted power_on(u64 master) {
  Crafted c{0x008000};
  c.emulation = true;
  c.p = 0x34;
  c.s = 0x01FD;
  c.master = master;
  return c;
}

TEST_F(WramClears, BootClearMatchesTheStockLoop) {
  struct Case {
    const char* name;
    u64 master;
    u64 slice;
    bool taken;
  };
  const Case cases[] = {
      {"power-on, one pass", 1000, 100000000, true},
      {"power-on, a deadline every frame", 1000, kFrame, true},
      {"late reset", 0x10000 + 1000, 100000000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WaveMachine off = run_case(false, power_on(c.master), c.slice);
    const ZorvekBoot62Stats refused = *ZorvekNativeBoot62_Stats();
    const WaveMachine on = run_case(true, power_on(c.master), c.slice);
    const ZorvekBoot62Stats st = *ZorvekNativeBoot62_Stats();
    zvtest::expect_same_machine(on, off, c.name);
    EXPECT_EQ(refused.instructions, 0u);
    EXPECT_EQ(refused.refused, 0u) << "the shipped table vouches for no code: nothing is hooked";
    EXPECT_EQ(st.complete, c.taken ? 1u : 0u);
    EXPECT_EQ(st.armed, c.taken ? 1u : 0u);
    EXPECT_EQ(st.instructions, c.taken ? kBootNativeInstructions : 0u);
    EXPECT_EQ(st.observed, 0u);
    if (c.slice == kFrame) { EXPECT_GT(st.deadlines, 10u) << "the clear spans many frames"; }
    EXPECT_EQ(on.wram[0x0000], 0);
    EXPECT_EQ(on.wram[0x1FFF], 0);
    EXPECT_EQ(on.wram[0x1FFFF], 0);
    EXPECT_EQ(on.cpu.X, 0);
  }
}

TEST_F(WramClears, BootClearDeadlineResumesNativelyAndMatchesBothRuns) {
  // A first pass that ends inside the $7E loop (past the low loop, ~1.4M master
  // cycles) after a different instruction for each length, then uninterrupted
  // passes.
  auto run_split = [&](bool native, u64 first) {
    start(native);
    craft(power_on(1000));
    for (auto f : before_frames) f();
    interp_bridge_set_master_deadline(g_cpu.master_clock + first);
    interp_bridge_run_until_quiescent(&g_cpu, 0x008000);
    interp_bridge_set_master_deadline(0);
    const u32 pc = interp_bridge_lle_resume_pc();
    EXPECT_TRUE(pc >= 0x00804B && pc <= 0x008050) << std::hex << pc;
    EXPECT_NE(g_ram[0x2000], (u8)(0x2000 * 7 + 3) | 1) << "the $7E loop has begun";
    EXPECT_NE(g_ram[0xFFFF], 0) << "and not ended";
    const WaveMachine mid = machine();
    run(pc, 100000000);
    return std::make_pair(mid, machine());
  };
  const WaveMachine whole = run_case(true, power_on(1000), 100000000);
  for (u64 first : {4000000u, 4000045u, 4000060u}) {  // after a store, an INX, a branch
    SCOPED_TRACE(first);
    const auto off = run_split(false, first);
    const auto on = run_split(true, first);
    const ZorvekBoot62Stats st = *ZorvekNativeBoot62_Stats();
    zvtest::expect_same_machine(on.first, off.first, "at the deadline");
    zvtest::expect_same_machine(on.second, off.second, "at the end");
    zvtest::expect_same_machine(on.second, whole, "against the uninterrupted run");
    EXPECT_EQ(st.deadlines, 1u);
    EXPECT_EQ(st.complete, 1u);
    EXPECT_EQ(st.instructions, kBootNativeInstructions) << "the resumed pass ran natively";
  }
}

TEST_F(WramClears, BootClearWithoutSourceOpcodesOnlyObserves) {
  const WaveMachine off = run_case(false, power_on(1000), 0);
  const WaveMachine on = run_case(true, power_on(1000), 0);
  const ZorvekBoot62Stats st = *ZorvekNativeBoot62_Stats();
  zvtest::expect_same_machine(on, off, "no deadline");
  EXPECT_EQ(st.observed, kBootNativeInstructions) << "one per hooked instruction from LDX #$0000";
  EXPECT_EQ(st.instructions, 0u);
  EXPECT_EQ(st.armed, 1u);
  EXPECT_EQ(st.refused, 0u);
}

// The JML at $00:80AF of a routine entered by a near call, or $00:9304 directly.
Crafted soft_reset(u32 pc, u8 entry_kind) {
  Crafted c{pc};
  c.entry_kind = entry_kind;
  c.a = 0x1234;
  c.x = 0x0777;
  c.master = 5000000;
  return c;
}

TEST_F(WramClears, SoftResetClearMatchesTheStockLoopAndKeepsItsBytes) {
  struct Case {
    const char* name;
    Crafted state;
    u64 slice;
    bool taken;
  };
  const Case cases[] = {
      {"through the JML", soft_reset(0x0080AF, 2), 100000000, true},
      {"through the JML, a deadline every frame", soft_reset(0x0080AF, 2), kFrame, true},
      {"entered at $9304", soft_reset(0x009304, 2), 100000000, false},
      {"JML outside a near call", soft_reset(0x0080AF, 0), 100000000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WaveMachine off = run_case(false, c.state, c.slice);
    const WaveMachine on = run_case(true, c.state, c.slice);
    const ZorvekReset63Stats st = *ZorvekNativeReset63_Stats();
    zvtest::expect_same_machine(on, off, c.name);
    EXPECT_EQ(st.complete, c.taken ? 1u : 0u);
    EXPECT_EQ(st.armed, c.taken ? 1u : 0u);
    if (!c.taken) {
      EXPECT_EQ(st.instructions, 0u);
      EXPECT_GT(st.refused, 0u);
    }
    if (c.slice == kFrame) { EXPECT_GT(st.deadlines, 5u); }
    // Kept: $0000-$003F, $0100-$02BF and $7E:2000-$3FFF; cleared: the rest.
    for (u32 i : {0x0000u, 0x003Fu, 0x0100u, 0x02BFu, 0x2000u, 0x3FFFu})
      EXPECT_EQ(on.wram[i], (u8)((i * 7 + 3) | 1)) << std::hex << i;
    for (u32 i : {0x0040u, 0x00FFu, 0x02C0u, 0x1FFFu, 0x4000u, 0xFFFFu, 0x10000u, 0x1FFFFu})
      EXPECT_EQ(on.wram[i], 0) << std::hex << i;
  }
}

TEST_F(WramClears, ARegisterChangedInsideTheLoopsLeavesTheRestToTheEngine) {
  // After a deadline inside each clear's loops, S or DB changed for one
  // instruction: the hook at the resume PC refuses and the engine finishes the
  // clear (the interpreter's side changes the same register after the same pass).
  const ZorvekBoot62Stats* boot = ZorvekNativeBoot62_Stats();
  const ZorvekReset63Stats* reset = ZorvekNativeReset63_Stats();
  struct Case {
    const char* name;
    bool soft;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"boot: S", false, [] { g_cpu.S ^= 0x0002; }},
      {"boot: DB", false, [] { g_cpu.DB ^= 0x01; }},
      {"soft reset: S", true, [] { g_cpu.S ^= 0x0002; }},
      {"soft reset: DB", true, [] { g_cpu.DB ^= 0x01; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zvtest::PassSpoil p = c.soft ? zvtest::pass_spoil(0x009304, 0x00932E, reset, c.change)
                                 : zvtest::pass_spoil(0x00803D, 0x008058, boot, c.change);
    if (c.soft) p.work = [=] { return reset->instructions; };
    else p.work = [=] { return boot->instructions; };
    const Crafted state = c.soft ? soft_reset(0x0080AF, 2) : power_on(1000);
    u64 complete = 1;
    const auto [on, off] = zvtest::spoiled_pair(&p, &after_pass, [&](bool native) {
      const WaveMachine m = run_case(native, state, kFrame);
      if (native) complete = c.soft ? reset->complete : boot->complete;
      return m;
    });
    EXPECT_EQ(complete, 0u);
    zvtest::expect_same_machine(on, off, c.name);
  }
}

TEST_F(WramClears, BootObservesTheAccumulatorBeforeTheClear) {
  // While the boot clear only observes ($00:8035-$803D), A changed at one of
  // the checked instructions until the next: the witness refuses and nothing
  // runs natively.
  for (u32 pc : {0x008038u, 0x00803Au}) {
    SCOPED_TRACE(pc);
    auto run_spoiled = [&](bool native) {
      start(native);
      EXPECT_TRUE(zvtest::arm_window_spoil(pc, pc == 0x008038 ? 0x00803A : 0x00803D,
                                           [](CpuState* c) { c->A ^= 0x0100; }));
      craft(power_on(1000));
      run(0x008000, 100000000);
      EXPECT_EQ(zvtest::g_window_spoil.state, 2);
      return machine();
    };
    const WaveMachine off = run_spoiled(false);
    const WaveMachine on = run_spoiled(true);
    const ZorvekBoot62Stats st = *ZorvekNativeBoot62_Stats();
    zvtest::expect_same_machine(on, off, "the engine ran the clear");
    EXPECT_EQ(st.armed, 0u);
    EXPECT_EQ(st.instructions, 0u);
    EXPECT_GT(st.refused, 0u);
  }
}

TEST_F(WramClears, SavestateLoadMidStretchRefusesThenDisarms) {
  // A deadline inside the $7E loop leaves the soft-reset witness armed; a
  // savestate loaded from memory there (a new generation) makes the resumed hook
  // refuse in the same frame, and the engine finishes the clear as it would
  // have without the native.
  auto first_pass = [&](bool native) {
    start(native);
    craft(soft_reset(0x0080AF, 2));
    for (auto f : before_frames) f();
    interp_bridge_set_master_deadline(g_cpu.master_clock + 2000000);
    interp_bridge_run_until_quiescent(&g_cpu, 0x0080AF);
    interp_bridge_set_master_deadline(0);
    return interp_bridge_lle_resume_pc();
  };
  auto finish = [&](u32 pc) {
    interp_bridge_set_master_deadline(g_cpu.master_clock + 100000000);
    interp_bridge_run_until_quiescent(&g_cpu, pc);  // no before-frame: the same frame
    interp_bridge_set_master_deadline(0);
    return machine();
  };
  const u32 off_pc = first_pass(false);
  const WaveMachine off = finish(off_pc);

  const u32 pc = first_pass(true);
  EXPECT_EQ(pc, off_pc);
  ASSERT_EQ(ZorvekNativeReset63_Stats()->deadlines, 1u);
  const u64 instructions = ZorvekNativeReset63_Stats()->instructions;
  std::vector<u8> state(RtlSaveSnapshotToMemory(nullptr, 0));
  ASSERT_FALSE(state.empty());
  ASSERT_EQ(RtlSaveSnapshotToMemory(state.data(), state.size()), state.size());
  const u64 generation = RtlStateGeneration();
  ASSERT_TRUE(RtlLoadSnapshotFromMemory(state.data(), state.size()));
  ASSERT_NE(RtlStateGeneration(), generation);
  const WaveMachine on = finish(pc);
  const ZorvekReset63Stats st = *ZorvekNativeReset63_Stats();
  EXPECT_EQ(st.instructions, instructions) << "nothing more ran natively";
  EXPECT_GT(st.refused, 0u);
  EXPECT_EQ(st.complete, 0u);
  zvtest::expect_same_machine(on, off, "the engine finished the clear");
}

}  // namespace
