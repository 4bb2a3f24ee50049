// The map builder on and off against the stock code of the waves image: maps
// from one cell to the largest the buffers take, reached through the
// dispatcher's compiled jump; an interpreted far call; the dispatch entry's
// checks; a frame boundary in the fill loop; the fill loop's end required.
#include <gtest/gtest.h>

#include <string>

#include "game/natives/map_builder.h"
#include "tests/waves/wave68_support.h"

namespace {

using zvtest::WaveMachine;

// Instructions performed natively for rows x columns cells.
u64 instructions(u64 rows, u64 columns) { return 14 + rows * (11 + 35 * columns); }

class MapBuilder : public zvtest::Wave68Test {
 protected:
  // The map's size words and its four tables in bank $03.
  void prepare(u16 columns_word, u16 rows_word) {
    g_ram[0x52] = 0x3C;
    g_ram[0x53] = (u8)columns_word;
    g_ram[0x54] = (u8)(columns_word >> 8);
    g_ram[0x55] = (u8)rows_word;
    g_ram[0x56] = (u8)(rows_word >> 8);
    const u8 pointers[][2] = {{0x6F, 0x80}, {0x63, 0x90}, {0x66, 0xA0}, {0x72, 0xA4}};
    for (const auto& p : pointers) {
      g_ram[p[0]] = 0x00;
      g_ram[p[0] + 1] = p[1];
      g_ram[p[0] + 2] = 0x03;
    }
  }
  WaveMachine build(bool native, u16 columns_word, u16 rows_word, bool compiled_jump = true) {
    start(native, compiled_jump);
    craft_far_call(0x0D);
    prepare(columns_word, rows_word);
    run(0x008E72, 100000000);
    return machine();
  }
};

TEST_F(MapBuilder, MapsMatchTheStockRoutine) {
  struct Size {
    const char* name;
    u16 columns_word, rows_word;
    u64 rows, columns;
  } sizes[] = {
      {"one cell", 0x0004, 0x0004, 1, 1},
      {"3 x 2 cells", 0x000C, 0x0008, 2, 3},
      {"sizes cut to whole cells", 0x0013, 0x000A, 2, 4},
      {"one long row", 0x0100, 0x0004, 1, 64},
      {"the largest: 64 x 64", 0x0100, 0x0100, 64, 64},
  };
  for (const Size& z : sizes) {
    SCOPED_TRACE(z.name);
    const WaveMachine off = build(false, z.columns_word, z.rows_word);
    EXPECT_EQ(ZorvekMap68_Stats()->entries, 0u) << "the shipped table arms nothing";
    const WaveMachine on = build(true, z.columns_word, z.rows_word);
    const ZorvekMap68Stats st = *ZorvekMap68_Stats();
    zvtest::expect_same_machine(on, off, z.name);
    EXPECT_EQ(st.entries, 1u);
    EXPECT_EQ(st.instructions, instructions(z.rows, z.columns));
    EXPECT_EQ(st.refused, 0u);
    EXPECT_EQ(st.deadlines, 0u);
    u32 pc = 0;
    bool at_entry = false;
    EXPECT_FALSE(ZorvekMap68_Expecting(&pc, &at_entry)) << "disarmed at the RTL";
    EXPECT_EQ(zvtest::g_dispatch_probe.calls, 1u);
    EXPECT_FALSE(zvtest::g_dispatch_probe.handled);
    EXPECT_EQ(zvtest::g_dispatch_probe.result, 0u);
    // The first cell's words replaced the fill byte in both buffers.
    EXPECT_FALSE(on.wram[0x10000] == 0x3C && on.wram[0x10001] == 0x3C && on.wram[0x14000] == 0x3C &&
                 on.wram[0x14001] == 0x3C);
  }
}

// What the hook's kept admission of the image rests on, changed at the builder's
// second step (the byte in the dispatcher's table entry, read before the builder
// runs): the hook refuses there as every check asked afresh would, and the engine
// builds the map. (The hook hands the title's size whatever the loaded image's: a
// smaller one changes nothing the builder's checks read.)
TEST_F(MapBuilder, AChangeUnderTheKeptAdmissionRefusesTheBuild) {
  const WaveMachine off = build(false, 0x000C, 0x0008);
  for (const zvtest::ImageChange* k : {&zvtest::kImageChanges[0], &zvtest::kImageChanges[2]}) {
    SCOPED_TRACE(k->what);
    start(true, true);
    zvtest::arm_image_change(&contract.table, 0x02801A, 0x02C5D7, *k);
    ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(0x02C5D7, zvtest::image_change_hook));
    craft_far_call(0x0D);
    prepare(0x000C, 0x0008);
    run(0x008E72, 100000000);
    const WaveMachine on = machine();
    ASSERT_TRUE(zvtest::g_image_change.changed);
    k->restore();
    EXPECT_EQ(ZorvekMap68_Stats()->entries, 1u);
    EXPECT_EQ(ZorvekMap68_Stats()->instructions, 1u) << "the first step only";
    EXPECT_GT(ZorvekMap68_Stats()->refused, 0u);
    zvtest::expect_same_machine(on, off, k->what);
  }
}

TEST_F(MapBuilder, AnInterpretedFarCallLeavesTheModuleInert) {
  const WaveMachine off = build(false, 0x000C, 0x0008, false);
  const WaveMachine on = build(true, 0x000C, 0x0008, false);
  zvtest::expect_same_machine(on, off, "interpreted");
  EXPECT_EQ(ZorvekMap68_Stats()->entries, 0u);
  EXPECT_EQ(ZorvekMap68_Stats()->instructions, 0u);
}

// The entry at $00:80E6 with crafted long-call frames: it arms only for
// routine 13's frame and never handles the call or changes the machine.
TEST_F(MapBuilder, DispatchEntryArmsOnlyForRoutine13AndDeclines) {
  struct Frame {
    const char* name;
    u8 dp[4];
    u8 kind = 3;
    u32 ret = 0x0080E4;
    u16 s_delta = 0;
    u8 saved_db = 0;
    u8 db = 2;
    bool arms = false;
  } frames[] = {
      {"routine 13", {0xC6, 0xC5, 0x02, 0x0D}, 3, 0x0080E4, 0, 0, 2, true},
      {"saved DB 2", {0xC6, 0xC5, 0x02, 0x0D}, 3, 0x0080E4, 0, 2, 2, true},
      {"routine 13 named 12", {0xC6, 0xC5, 0x02, 0x0C}},
      {"routine 14", {0x4E, 0xD5, 0x02, 0x0E}},
      {"routine 17 in bank 1", {0xA0, 0x80, 0x01, 0x11}},
      {"a near call", {0xC6, 0xC5, 0x02, 0x0D}, 2},
      {"another return", {0xC6, 0xC5, 0x02, 0x0D}, 3, 0x0080E5},
      {"entry S above S", {0xC6, 0xC5, 0x02, 0x0D}, 3, 0x0080E4, 2},
      {"saved DB 3", {0xC6, 0xC5, 0x02, 0x0D}, 3, 0x0080E4, 0, 3},
      {"DB 1", {0xC6, 0xC5, 0x02, 0x0D}, 3, 0x0080E4, 0, 0, 1},
  };
  start(true, false);
  for (auto f : before_frames) f();
  for (const Frame& f : frames) {
    SCOPED_TRACE(f.name);
    craft_dispatch_frame(f.dp, 0x0040, f.saved_db);
    g_cpu.DB = f.db;
    const WaveMachine before = machine();
    u32 result = 0xA5A5A5A5;
    EXPECT_FALSE(ZorvekDispatch68_Entry(&g_cpu, (u16)(g_cpu.S + f.s_delta), f.kind, f.ret, &result));
    EXPECT_EQ(result, 0xA5A5A5A5u) << "the result word is untouched";
    zvtest::expect_same_machine(machine(), before, f.name);
    u32 pc = 0;
    bool at_entry = false;
    EXPECT_EQ(ZorvekMap68_Expecting(&pc, &at_entry), f.arms);
    if (f.arms) {
      EXPECT_EQ(pc, 0x02C5D5u);
      EXPECT_TRUE(at_entry);
    }
  }
  EXPECT_EQ(ZorvekMap68_Stats()->entries, 2u);
}

TEST_F(MapBuilder, SwitchedOffTheEntryDoesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [&]() {
    setenv("ZORVEK_TIMING68", "0", 1);
    start(true, false);
    for (auto f : before_frames) f();
    craft_dispatch_frame({0xC6, 0xC5, 0x02, 0x0D});
    u32 result = 0;
    const bool handled = ZorvekDispatch68_Entry(&g_cpu, g_cpu.S, 3, 0x0080E4, &result);
    u32 pc = 0;
    bool at_entry = false;
    const bool armed = ZorvekMap68_Expecting(&pc, &at_entry);
    const bool hooked = interp_bridge_pre_opcode_hooks_at(0x02C5D5, nullptr, 0) != 0;
    std::_Exit(handled || armed || hooked ? 1 : 0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// A frame boundary while the engine runs the fill loop: the owner survives and
// the steps begin at $02:C5D5 in the next frame.

TEST_F(MapBuilder, DeadlineInTheFillLoopKeepsTheOwner) {
  auto build_with_yield = [&](bool native) {
    start(native);
    zvtest::arm_yield_probe(0x02C5CB, 100);
    craft_far_call(0x0D);
    prepare(0x000C, 0x0008);
    EXPECT_GE(run(0x008E72, 100000000), 2u) << "the fill loop yielded";
    return machine();
  };
  const WaveMachine off = build_with_yield(false);
  const WaveMachine on = build_with_yield(true);
  zvtest::expect_same_machine(on, off, "yield in the fill loop");
  EXPECT_EQ(ZorvekMap68_Stats()->instructions, instructions(2, 3));
  EXPECT_EQ(ZorvekMap68_Stats()->refused, 0u);
}

TEST_F(MapBuilder, DeadlineAtAStepPerformsNothing) {
  start(true);
  zvtest::arm_deadline_probe(ZorvekMap68_Process, 0x02C5EE);
  craft_far_call(0x0D);
  prepare(0x000C, 0x0008);
  run(0x008E72, 100000000);
  zvtest::expect_deadline_probe_served();
  EXPECT_EQ(ZorvekMap68_Stats()->deadlines, 1u);
  EXPECT_EQ(ZorvekMap68_Stats()->instructions, instructions(2, 3));
}

// The first step with the at-entry flag set requires the fill loop's end; a
// changed generation refuses at the next step and drops the owner at the
// next before-frame.
TEST_F(MapBuilder, OwnerRefusedOffItsTimeline) {
  struct Case {
    const char* name;
    u16 x = 0x8000;
    bool new_generation = false, before_frame = false;
    bool performs = true;
  } cases[] = {
      {"X = $8000"},
      {"X = $7FFF", 0x7FFF, false, false, false},
      {"a load, then the step", 0x8000, true, false, false},
      {"a load, then the before-frame", 0x8000, true, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    start(true, false);
    for (auto f : before_frames) f();
    craft_dispatch_frame({0xC6, 0xC5, 0x02, 0x0D});
    prepare(0x000C, 0x0008);
    u32 result = 0;
    ZorvekDispatch68_Entry(&g_cpu, g_cpu.S, 3, 0x0080E4, &result);
    u32 pc = 0;
    bool at_entry = false;
    ASSERT_TRUE(ZorvekMap68_Expecting(&pc, &at_entry));
    if (k.new_generation) g_rtl_state_generation++;
    if (k.before_frame) {
      ZorvekMap68_BeforeFrame();
      EXPECT_FALSE(ZorvekMap68_Expecting(&pc, &at_entry));
    }
    g_cpu.PB = 2;
    g_cpu.X = k.x;
    g_cpu.entry_kind = 0;
    interp_bridge_set_master_deadline(g_cpu.master_clock + 100000000);
    interp_bridge_run_until_quiescent(&g_cpu, 0x02C5D5);
    interp_bridge_set_master_deadline(0);
    const ZorvekMap68Stats st = *ZorvekMap68_Stats();
    EXPECT_EQ(st.instructions > 0, k.performs);
    EXPECT_EQ(st.refused > 0, !k.performs);
    EXPECT_FALSE(ZorvekMap68_Expecting(&pc, &at_entry));
  }
}

TEST_F(MapBuilder, EachOfTheOwnersSevenStackBytesIsCompared) {
  // The long-call frame the dispatcher left, changed one byte at a time at the
  // first step: the step refuses and the engine builds the map.
  for (u32 k = 0; k < 7; k++) {
    SCOPED_TRACE(k);
    start(true, true);
    craft_far_call(0x0D);
    prepare(0x000C, 0x0008);
    zvtest::arm_stack_spoil(ZorvekMap68_Process, 0x02C5D5, k, [] {
      u32 pc = 0;
      bool at_entry = false;
      return ZorvekMap68_Expecting(&pc, &at_entry);
    });
    run(0x008E72, 100000000);
    EXPECT_EQ(zvtest::g_spoil_probe.result, 0);
    EXPECT_FALSE(zvtest::g_spoil_probe.armed_after);
    EXPECT_EQ(ZorvekMap68_Stats()->instructions, 0u);
  }
}

void dummy_hook(CpuState*, u32) {}

// A full hook table: the module says where and stops rather than run with
// part of its hooks missing.
TEST_F(MapBuilder, FullHookTableStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [&]() {
    start(true, false);
    for (u32 i = 0; interp_bridge_add_pre_opcode_hook(0x7E0000 + i, dummy_hook); i++) {}
    ZorvekMap68_BeforeFrame();
    std::_Exit(0);
  };
  EXPECT_DEATH(child(), "\\[native-map68\\] the pre-opcode hook table is full at \\$02:C5D5; stopping");
}

}  // namespace
