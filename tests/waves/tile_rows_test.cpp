// The tile rows, queue and status-area routines on and off against the waves
// image: equal machines from each call site, the queue refused when anything
// but the rows routine calls it, deadlines and frame ends inside the routines
// and inside their callees, and the exact split of the performed rows.
#include <gtest/gtest.h>

#include "game/natives/tile_rows.h"
#include "tests/waves/wave68_support.h"

namespace {

using zvtest::Crafted;
using zvtest::WaveMachine;

constexpr u64 kCells = 32 * 34;
// Per call: the set-up, per row its set-up, 34 cells of 25 rows and its tail.
constexpr u64 kRows = 3 + 32 * (8 + 34 * 25 + 10);
// Per queue call: both lists while $50 is 0, the first one otherwise.
constexpr u64 kQueueBoth = 16, kQueueFirst = 13;
// The fill of 1024 words, the set-up around it and the two texts.
constexpr u64 kHud = 2 + 1024 * 6 + 5 + 8 + 6 + 3;

class Tiles : public zvtest::WavesTest {
 protected:
  void SetUp() override {
    WavesTest::SetUp();
    before_frames = {ZorvekTiles68_BeforeFrame};
  }
  void TearDown() override {
    ZorvekTiles68_ResetForTests();
    WavesTest::TearDown();
  }
  struct Run {
    u32 pc;
    bool call_return = false;  // a near call's return into the WAI at $01:8000
    u8 flag50 = 0;
    u32 yield_pc = 0, yield_skip = 0, deadline_pc = 0;
    int spoil_offset = -1;  // a stack byte changed at the rows routine's second row
    const zvtest::ImageChange* change = nullptr;  // made at the rows routine's second row
  };
  WaveMachine run_case(bool native, const Run& k) {
    boot(native);
    ZorvekTiles68_ResetForTests();
    g_ram[0x0480] = 0x35;
    g_ram[0x0481] = 0x01;
    g_ram[0x0482] = 0xC2;
    g_ram[0x0483] = 0x00;
    g_ram[0x02C0] = 0x11;
    g_ram[0x02C1] = 0x22;
    g_ram[0x02C2] = 0x33;
    g_ram[0x02C3] = 0x44;
    g_ram[0x50] = k.flag50;
    g_ram[0xBB] = 0xEE;  // the 16-bit STX $BA writes it
    g_ram[0x0299] = 0x77;
    if (k.yield_pc) zvtest::arm_yield_probe(k.yield_pc, k.yield_skip);
    if (k.deadline_pc) zvtest::arm_deadline_probe(ZorvekTiles68_Process, k.deadline_pc);
    if (k.spoil_offset >= 0)
      zvtest::arm_stack_spoil(ZorvekTiles68_Process, 0x0189F8, (u32)k.spoil_offset,
                              [] { return ZorvekTiles68_OwnerArmed(0); });
    if (k.change) {
      // (The byte in the status area, which the rows alone do not run.)
      zvtest::arm_image_change(&contract.table, 0x018AD9, 0x0189F8, *k.change);
      EXPECT_TRUE(interp_bridge_add_pre_opcode_hook(0x0189F8, zvtest::image_change_hook));
    }
    Crafted c{k.pc};
    c.db = 1;
    c.s = 0x01F0;
    c.x = 0x1234;
    c.y = 0x5678;
    c.master = 4000000;
    craft(c, k.call_return);
    run(c.pc, 100000000);
    return machine();
  }
};

TEST_F(Tiles, RoutinesMatchTheInterpreter) {
  struct Case {
    const char* name;
    Run run;
    u64 entries, rows, queue, hud, deadlines;
  } cases[] = {
      {"rows and status area from $01:873E", {0x01873E}, 2 + kCells, kRows, kCells * kQueueBoth, kHud, 0},
      {"rows alone from $01:87A8, $50 set", {0x0187A8, false, 1}, 1 + kCells, kRows, kCells * kQueueFirst, 0, 0},
      {"a deadline at a row inside the push", {0x0187A8, false, 0, 0, 0, 0x018A13}, 1 + kCells, kRows,
       kCells * kQueueBoth, 0, 1},
      {"a deadline in the queue", {0x0187A8, false, 0, 0, 0, 0x018A6A}, 1 + kCells, kRows, kCells * kQueueBoth, 0, 1},
      {"a deadline in the fill", {0x01873E, false, 0, 0, 0, 0x018AD9}, 2 + kCells, kRows, kCells * kQueueBoth, kHud,
       1},
      // The row met at the deadline runs in the engine, which ends the frame there.
      {"a frame ends at a row", {0x0187A8, false, 0, 0x018A35, 5}, 1 + kCells, kRows - 1, kCells * kQueueBoth, 0, 1},
      {"a frame ends inside $00:8AA4", {0x0187A8, false, 0, 0x008AA7, 40}, 1 + kCells, kRows, kCells * kQueueBoth, 0,
       0},
      {"a frame ends inside the queue's callee", {0x0187A8, false, 0, 0x0089EC, 7}, 1 + kCells, kRows,
       kCells * kQueueBoth, 0, 0},
      {"a frame ends at the status root's call", {0x01873E, false, 0, 0x018ACD, 0}, 2 + kCells, kRows,
       kCells * kQueueBoth, kHud, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const WaveMachine off = run_case(false, k.run);
    const WaveMachine on = run_case(true, k.run);
    const ZorvekTiles68Stats st = *ZorvekTiles68_Stats();
    zvtest::expect_same_machine(on, off, k.name);
    if (k.run.deadline_pc) zvtest::expect_deadline_probe_served();
    if (k.run.yield_pc) {
      EXPECT_TRUE(zvtest::g_yield.done);
    }
    EXPECT_EQ(st.entries, k.entries);
    EXPECT_EQ(st.rows, k.rows);
    EXPECT_EQ(st.queue, k.queue);
    EXPECT_EQ(st.hud, k.hud);
    EXPECT_EQ(st.deadlines, k.deadlines);
    EXPECT_EQ(st.refused, 0u);
    for (u32 r = 0; r < 3; r++) EXPECT_FALSE(ZorvekTiles68_OwnerArmed(r)) << "routine " << r;
  }
}

TEST_F(Tiles, BothBytesOfTheRowsReturnAreCompared) {
  // The rows routine's return word changed one byte at a time at its second
  // row: it refuses and the engine runs the rows, with the same machine.
  Run plain{0x0187A8, false, 1};
  const WaveMachine off = run_case(false, plain);
  for (int k = 0; k < 2; k++) {
    SCOPED_TRACE(k);
    Run spoiled = plain;
    spoiled.spoil_offset = k;
    const WaveMachine on = run_case(true, spoiled);
    EXPECT_EQ(zvtest::g_spoil_probe.result, 0);
    EXPECT_FALSE(zvtest::g_spoil_probe.armed_after);
    EXPECT_EQ(ZorvekTiles68_Stats()->rows, 1u) << "the first row only";
    zvtest::expect_same_machine(on, off, "spoiled at the second row");
  }
}

// What the hook's kept admission of the image rests on, changed at the rows
// routine's second row: the hook refuses there as every check asked afresh would,
// and the engine finishes the rows. (The hook hands the title's size whatever the
// loaded image's: a smaller one changes nothing the routines' checks read.)
TEST_F(Tiles, AChangeUnderTheKeptAdmissionRefusesTheRows) {
  const Run plain{0x0187A8, false, 1};
  const WaveMachine off = run_case(false, plain);
  for (const zvtest::ImageChange* k : {&zvtest::kImageChanges[0], &zvtest::kImageChanges[2]}) {
    SCOPED_TRACE(k->what);
    Run changed = plain;
    changed.change = k;
    const WaveMachine on = run_case(true, changed);
    ASSERT_TRUE(zvtest::g_image_change.changed);
    k->restore();
    EXPECT_EQ(ZorvekTiles68_Stats()->rows, 1u) << "the first row only";
    EXPECT_EQ(ZorvekTiles68_Stats()->queue, 0u);
    EXPECT_GT(ZorvekTiles68_Stats()->refused, 0u);
    zvtest::expect_same_machine(on, off, k->what);
  }
}

TEST_F(Tiles, QueueRunsNativelyOnlyUnderTheRows) {
  // Called from elsewhere (a return into the WAI): nothing arms, every row of
  // the queue runs in the engine.
  const Run k{0x018A5E, true};
  const WaveMachine off = run_case(false, k);
  const WaveMachine on = run_case(true, k);
  zvtest::expect_same_machine(on, off, "queue from elsewhere");
  EXPECT_EQ(ZorvekTiles68_Stats()->entries, 0u);
  EXPECT_EQ(ZorvekTiles68_Stats()->queue, 0u);

  // A pending queue record taken without the rows owner above it: refused.
  boot(true);
  ZorvekTiles68_ResetForTests();
  ZorvekTiles68_BeforeFrame();
  const u64 gen = RtlStateGeneration();
  Crafted c{0x018A2F};
  c.db = 1;
  c.s = 0x01E0;
  craft(c);
  u32 next = 0;
  EXPECT_EQ(ZorvekTiles68_Process(g_rom, 0x100000, &g_cpu, &g_cpu, gen, gen, 0x018A2F, &next), 0);
  EXPECT_TRUE(ZorvekTiles68_PendingArmed(1));
  g_ram[0x01E0] = 0x8A;  // the JSR's return $8A31
  g_ram[0x01DF] = 0x31;
  g_cpu.S = 0x01DE;
  EXPECT_EQ(ZorvekTiles68_Process(g_rom, 0x100000, &g_cpu, &g_cpu, gen, gen, 0x018A5E, &next), 0);
  EXPECT_FALSE(ZorvekTiles68_PendingArmed(1));
  EXPECT_FALSE(ZorvekTiles68_OwnerArmed(1));
  EXPECT_EQ(ZorvekTiles68_Stats()->entries, 0u);
}

TEST_F(Tiles, APendingCallIsDroppedByAHookCallAwayFromItsRoutinesEntry) {
  // The queue's call armed at its site, then a hook call at a row of the rows
  // routine (not the queue's first instruction): the pending call is gone.
  boot(true);
  ZorvekTiles68_ResetForTests();
  ZorvekTiles68_BeforeFrame();
  const u64 gen = RtlStateGeneration();
  Crafted c{0x018A2F};
  c.db = 1;
  c.s = 0x01E0;
  craft(c);
  u32 next = 0;
  EXPECT_EQ(ZorvekTiles68_Process(g_rom, 0x100000, &g_cpu, &g_cpu, gen, gen, 0x018A2F, &next), 0);
  ASSERT_TRUE(ZorvekTiles68_PendingArmed(1));
  EXPECT_EQ(ZorvekTiles68_Process(g_rom, 0x100000, &g_cpu, &g_cpu, gen, gen, 0x0189F8, &next), 0);
  EXPECT_FALSE(ZorvekTiles68_PendingArmed(1));
}

TEST_F(Tiles, CompiledEntriesArmFromKnownCallSites) {
  boot(true);
  ZorvekTiles68_ResetForTests();
  ZorvekTiles68_BeforeFrame();
  Crafted c{0x0189F5};
  c.db = 1;
  c.s = 0x01E0;
  c.entry_kind = 2;
  craft(c);
  u32 result = 0;
  // The rows routine called from $01:87A8 (return word $87AA).
  g_ram[0x01E1] = 0xAA;
  g_ram[0x01E2] = 0x87;
  EXPECT_FALSE(ZorvekTiles68_RowsEntry(&g_cpu, g_cpu.S, 2, 0x0187AB, &result));
  EXPECT_TRUE(ZorvekTiles68_OwnerArmed(0));
  // The queue from the rows routine: two bytes of PHX and the JSR's return $8A31.
  g_cpu.S = 0x01DC;
  g_ram[0x01DD] = 0x31;
  g_ram[0x01DE] = 0x8A;
  EXPECT_FALSE(ZorvekTiles68_QueueEntry(&g_cpu, g_cpu.S, 2, 0x018A32, &result));
  EXPECT_TRUE(ZorvekTiles68_OwnerArmed(1));
  EXPECT_EQ(ZorvekTiles68_Stats()->entries, 2u);
  // A return word no call site of the routine leaves, and the queue without
  // the rows owner above it: nothing armed.
  ZorvekTiles68_ResetForTests();
  ZorvekTiles68_BeforeFrame();
  g_cpu.S = 0x01E0;
  g_ram[0x01E1] = 0xAD;
  EXPECT_FALSE(ZorvekTiles68_RowsEntry(&g_cpu, g_cpu.S, 2, 0x0187AE, &result));
  EXPECT_FALSE(ZorvekTiles68_OwnerArmed(0));
  g_cpu.S = 0x01DC;
  EXPECT_FALSE(ZorvekTiles68_QueueEntry(&g_cpu, g_cpu.S, 2, 0x018A32, &result));
  EXPECT_FALSE(ZorvekTiles68_OwnerArmed(1));
  EXPECT_EQ(ZorvekTiles68_Stats()->entries, 0u);
}

}  // namespace
