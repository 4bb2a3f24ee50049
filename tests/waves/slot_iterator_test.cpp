// The slot walker's loop control on and off against the stock walker of the
// waves image, over tables of slot contents.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "game/natives/slot_iterator.h"
#include "tests/waves/wave67_support.h"

namespace {

using zvtest::Crafted;
using zvtest::WaveMachine;

constexpr u32 kSlots = 33;
// An inactive slot: LDA, AND, CMP, BNE, then the nine stepping instructions.
constexpr u64 kInactiveInstructions = 13;

struct Walk {
  const char* name;
  u8 slot_byte[kSlots];  // first byte of each slot
  u8 skip_second_call = 0;  // $1029
  int x_changing_slot = -1;  // a slot whose routine moves X on
};

Walk walk(const char* name, u8 (*first)(u32 slot), u8 skip = 0, int x_slot = -1) {
  Walk w{name, {}, skip, x_slot};
  for (u32 i = 0; i < kSlots; i++) w.slot_byte[i] = first(i);
  return w;
}

using SlotIteratorBase = zvtest::TimelineModuleTest<ZorvekNativeIterator52_BeforeFrame, ZorvekNativeIterator52_ResetForTests>;
class SlotIterator : public SlotIteratorBase {
 protected:
  std::function<void()> after_start;  // run after the console starts
  WaveMachine run_walk(bool native, const Walk& w, u64 slice, bool owner) {
    start(native);
    for (u32 i = 0; i < kSlots; i++) {
      g_ram[0x0500 + 0x40 * i] = w.slot_byte[i];
      g_ram[0x0501 + 0x40 * i] = (u8)(i * 3);
      g_ram[0x0502 + 0x40 * i] = (int)i == w.x_changing_slot ? 0x77 : 0;
      g_ram[0x0503 + 0x40 * i] = (u8)i;
    }
    g_ram[0x1029] = w.skip_second_call;
    if (after_start) after_start();
    Crafted c{0x01C68D};
    c.db = 1;
    c.x = 0x1234;
    c.y = 0x5678;
    c.s = 0x01F0;
    c.master = g_apu_last_sync_master + 1000;
    craft(c, true);
    run(c.pc, slice, owner);
    EXPECT_EQ(g_cpu.PB, 1);
    return machine();
  }
};

TEST_F(SlotIterator, WalkMatchesTheStockWalker) {
  const Walk walks[] = {
      walk("no slot active", [](u32) -> u8 { return 0x00; }),
      walk("some slots active", [](u32 i) -> u8 { return i % 5 == 0 ? 0xC0 : i % 5 == 1 ? 0x80 : 0x40; }),
      walk("all slots active", [](u32 i) -> u8 { return (u8)(0xC0 | i); }, 1),
      walk("a slot routine changes X", [](u32 i) -> u8 { return i < 6 ? 0xC1 : 0; }, 0, 3),
  };
  for (const Walk& w : walks) {
    SCOPED_TRACE(w.name);
    u32 active = 0;
    for (u8 b : w.slot_byte) active += (b & 0xC0) == 0xC0;
    const WaveMachine off = run_walk(false, w, 100000000, false);
    const WaveMachine on = run_walk(true, w, 100000000, false);
    const ZorvekIterator52Stats st = *ZorvekNativeIterator52_Stats();
    zvtest::expect_same_machine(on, off, w.name);
    EXPECT_EQ(on.cpu.X, 0x1234);
    EXPECT_EQ(on.cpu.Y, 0x5678);
    EXPECT_EQ(st.armed, 1u);
    if (w.x_changing_slot >= 0) {
      EXPECT_GT(st.refused, 0u) << "from the hand-back after the slot that moved X on";
      EXPECT_EQ(st.complete, 0u);
      EXPECT_EQ(st.active, (u64)w.x_changing_slot + 1);
      continue;
    }
    EXPECT_EQ(st.refused, 0u);
    EXPECT_EQ(st.complete, 1u);
    EXPECT_EQ(st.active, active);
    EXPECT_EQ(st.inactive, kSlots - active);
    EXPECT_EQ(st.runs, active + 1) << "one run to each active slot, one after each";
    if (active == 0) { EXPECT_EQ(st.instructions, kSlots * kInactiveInstructions); }
  }
}

TEST_F(SlotIterator, DeadlineEndsTheNativeWalkAndTheEngineFinishesIt) {
  const Walk w = walk("some slots active", [](u32 i) -> u8 { return i % 4 == 0 ? 0xC0 : 0; });
  const WaveMachine whole = run_walk(true, w, 100000000, true);
  u64 deadlines = 0;
  for (u64 slice : {1500u, 2500u, 3500u, 4500u}) {
    SCOPED_TRACE(slice);
    const WaveMachine off = run_walk(false, w, slice, true);
    const WaveMachine on = run_walk(true, w, slice, true);
    const ZorvekIterator52Stats st = *ZorvekNativeIterator52_Stats();
    zvtest::expect_same_machine(on, off, "same deadlines");
    zvtest::expect_same_machine(on, whole, "against the uninterrupted walk");
    EXPECT_LE(st.deadlines, 1u) << "the first deadline disarms";
    if (st.deadlines) { EXPECT_EQ(st.complete, 0u) << "the engine finished the walk"; }
    deadlines += st.deadlines;
  }
  EXPECT_GE(deadlines, 2u) << "the slices end inside native runs";
}

TEST_F(SlotIterator, RefusesUnderTheShippedTableAndWithoutTheApuTimeline) {
  const Walk w = walk("some slots active", [](u32 i) -> u8 { return i % 3 == 0 ? 0xC0 : 0; });
  run_walk(false, w, 100000000, false);
  EXPECT_EQ(ZorvekNativeIterator52_Stats()->instructions, 0u);
  // The shipped table vouches for no code: the walker is not even hooked.
  EXPECT_EQ(ZorvekNativeIterator52_Stats()->refused, 0u);
  EXPECT_EQ(interp_bridge_pre_opcode_hook_count(), 0u);
  // With the periodic APU timing off the hooks never act.
  boot(true);
  ZorvekNativeIterator52_ResetForTests();
  Crafted c{0x01C68D};
  c.db = 1;
  craft(c, true);
  run(c.pc, 100000000);
  EXPECT_EQ(ZorvekNativeIterator52_Stats()->instructions + ZorvekNativeIterator52_Stats()->refused, 0u);
}

TEST_F(SlotIterator, EachWitnessByteAndTheKeptXAreCompared) {
  // At the hand-back after the first active slot ($01:C6AF): the nine stack
  // bytes (the walker's return word, then the seven above the caller's S) one
  // at a time, and X. The step machine refuses there and the engine finishes
  // the walk.
  const Walk w = walk("some slots active", [](u32 i) -> u8 { return i % 4 == 1 ? 0xC0 : 0; });
  std::vector<zvtest::SpoilCase> cases;
  for (u32 k = 0; k < 9; k++) cases.push_back({"stack byte", k, nullptr});
  cases.push_back({"X", 0, [](CpuState* c) { c->X ^= 0x0040; }});
  const WaveMachine off = run_walk(false, w, 100000000, false);
  for (const zvtest::SpoilCase& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.offset));
    after_start = [&] { zvtest::arm_spoil_case(ZorvekNativeIterator52_Process, 0x01C6AF, c, nullptr); };
    const WaveMachine on = run_walk(true, w, 100000000, false);
    after_start = nullptr;
    const ZorvekIterator52Stats st = *ZorvekNativeIterator52_Stats();
    EXPECT_EQ(zvtest::g_spoil_probe.result, 0);
    EXPECT_GT(st.refused, 0u);
    EXPECT_EQ(st.active, 1u) << "no native run after the refusal";
    EXPECT_EQ(st.complete, 0u);
    zvtest::expect_same_machine(on, off, "the engine finished the walk");
  }
}

}  // namespace
