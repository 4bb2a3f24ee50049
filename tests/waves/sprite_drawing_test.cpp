// The sprite routines on and off against the stock code of the waves image:
// sets drawn through the parent (one pass or two, both cell sizes) and
// rectangles, from call sites in three banks; the call-site scan; frame
// boundaries inside a call; the translated bodies' entries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "game/natives/sprite_drawing.h"
#include "tests/waves/wave67_support.h"

namespace {

using zvtest::Crafted;
using zvtest::WaveMachine;

constexpr u32 kParentSite0 = 0x008E60, kRectSite0 = 0x008E67, kParentSite1 = 0x018050, kRectSite2 = 0x02E100;

// Instructions performed natively for one draw: the rows routine for a pass of
// c columns and r rows, the parent with one or two passes, the rectangle.
u64 rows_pass(u64 c, u64 r) { return 9 + r * 13 + r * c * 17; }
u64 parent(bool two_passes) { return two_passes ? 50 : 36; }
u64 rect(u64 c, u64 r) { return 23 + r * 13 + r * c * 17; }

struct Draw {
  const char* name;
  u32 pc;
  u16 a;
  u64 parent = 0, rows = 0, alternate = 0, entries = 0;
};

class SpriteDrawing : public zvtest::Wave67Test {
 protected:
  void prepare(const Draw& d) {
    g_ram[0x20] = 0x00;  // the sets' table at $02:E000
    g_ram[0x21] = 0xE0;
    g_ram[0x22] = 0x02;
    g_ram[0x027F] = 0x10;  // start column
    g_ram[0x0280] = 0x00;
    g_ram[0x0281] = 0x20;  // start row
    g_ram[0x0282] = 0x00;
    g_ram[0x026B] = 0xFE;
    g_ram[0x026C] = 0x01;
    for (u32 i = 0x1E20; i < 0x1E30; i++) g_ram[i] = (u8)(i * 3);
    Crafted c{d.pc};
    c.a = d.a;
    c.db = (u8)(d.pc >> 16);
    c.x = 0x0456;
    c.y = 0x0789;
    c.s = 0x01E0;
    c.master = 6000000;
    craft(c);
  }
  // The state at $00:8B71 after the JSL at $00:8E60 (return $00:8E64), as the
  // translated body sees it.
  void at_parent_entry(bool native) {
    start(native);
    for (auto f : before_frames) f();
    prepare(Draw{"one pass", kParentSite0, 0x0000});
    g_cpu.PB = 0;
    g_cpu.DB = 0;
    g_ram[g_cpu.S--] = 0x00;
    g_ram[g_cpu.S--] = 0x8E;
    g_ram[g_cpu.S--] = 0x63;
    g_cpu.entry_kind = 3;
  }
  WaveMachine draw(bool native, const Draw& d) {
    start(native);
    prepare(d);
    run(d.pc, 100000000);
    return machine();
  }
};

TEST_F(SpriteDrawing, DrawsMatchTheStockRoutines) {
  const Draw draws[] = {
      {"A = $FF returns at once", kParentSite0, 0x00FF, 2, 0, 0, 1},
      {"one pass, 2 x 3 small cells", kParentSite0, 0x0000, parent(false), rows_pass(2, 3), 0, 2},
      {"two passes, the size bit toggled", kParentSite0, 0x0001, parent(true), rows_pass(1, 2) + rows_pass(2, 1), 0,
       3},
      {"one pass, 4 x 1 large cells, from bank 1", kParentSite1, 0x0003, parent(false), rows_pass(4, 1), 0, 2},
      {"rectangle", kRectSite0, 0x0002, 0, 0, rect(3, 2), 1},
      {"rectangle from bank 2", kRectSite2, 0x0002, 0, 0, rect(3, 2), 1},
  };
  for (const Draw& d : draws) {
    SCOPED_TRACE(d.name);
    const WaveMachine off = draw(false, d);
    EXPECT_EQ(ZorvekSprites67_Stats()->entries, 0u);
    const WaveMachine on = draw(true, d);
    const ZorvekSprites67Stats st = *ZorvekSprites67_Stats();
    zvtest::expect_same_machine(on, off, d.name);
    EXPECT_EQ(st.entries, d.entries);
    EXPECT_EQ(st.parent, d.parent);
    EXPECT_EQ(st.rows, d.rows) << "every piece's return to $00:8BF5 finds S at entry S - 4";
    EXPECT_EQ(st.alternate, d.alternate);
    EXPECT_EQ(st.refused, 0u);
    for (u32 r = 0; r < 3; r++) EXPECT_FALSE(ZorvekSprites67_Armed(r)) << "retired or disarmed at the exit";
  }
}

TEST_F(SpriteDrawing, CallSitesAreScannedOnceInRomOrder) {
  start(true);
  ZorvekSprites67_BeforeFrame();
  u32 count = 0;
  const u32* sites = ZorvekSprites67_CallSites(&count);
  ASSERT_NE(sites, nullptr);
  const std::vector<u32> want = {0x008BB0, 0x008BCA, kParentSite0, kRectSite0, kParentSite1, kRectSite2};
  EXPECT_EQ(std::vector<u32>(sites, sites + count), want);
}

// A frame boundary while a draw is inside a call: the guest yields in the
// called routine (a probe there moves the deadline to now), the next pass runs
// the before-frames, then resumes.
struct YieldProbe {
  u32 pc = 0;
  bool done = false;
};
YieldProbe g_yield;
void yield_probe(CpuState* cpu, u32 pc) {
  if (pc != g_yield.pc || g_yield.done) return;
  g_yield.done = true;
  interp_bridge_set_master_deadline(cpu->master_clock);
}

TEST_F(SpriteDrawing, FrameBoundaryKeepsTheWitnessOnlyInsideThePieceRoutine) {
  struct Case {
    const char* name;
    Draw draw;
    u32 yield_at;
    bool kept;
  } cases[] = {
      {"inside $00:8211", {"rectangle", kRectSite0, 0x0002, 0, 0, rect(3, 2), 1}, 0x008211, true},
      {"inside a routine elsewhere", {"one pass", kParentSite0, 0x0000, parent(false), rows_pass(2, 3), 0, 2},
       0x008E58, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto run_with_yield = [&](bool native) {
      start(native);
      g_yield = YieldProbe{k.yield_at, false};
      EXPECT_TRUE(interp_bridge_add_pre_opcode_hook(k.yield_at, yield_probe));
      prepare(k.draw);
      const u32 passes = run(k.draw.pc, 100000000);
      EXPECT_GE(passes, 2u) << "the draw yielded";
      return machine();
    };
    const WaveMachine off = run_with_yield(false);
    const WaveMachine on = run_with_yield(true);
    const ZorvekSprites67Stats st = *ZorvekSprites67_Stats();
    zvtest::expect_same_machine(on, off, k.name);
    if (k.kept) {
      EXPECT_EQ(st.alternate, k.draw.alternate);
      EXPECT_EQ(st.refused, 0u);
    } else {
      EXPECT_EQ(st.parent, 5u) << "CMP, BNE and the three pushes before the call";
      EXPECT_GT(st.refused, 0u) << "the engine finishes the draw";
    }
  }
}

TEST_F(SpriteDrawing, EntryOfTheTranslatedBodyArmsAndDeclines) {
  at_parent_entry(false);
  run(0x008B71, 100000000);
  const WaveMachine off = machine();

  at_parent_entry(true);
  u32 result = 0xA5A5A5A5;
  struct Call {
    const char* name;
    u16 s_delta;
    u8 kind;
    u32 ret;
    bool arms;
  } calls[] = {{"another S", 2, 3, 0x008E64, false},
               {"a near call", 0, 2, 0x008E64, false},
               {"another return address", 0, 3, 0x008E65, false},
               {"the call", 0, 3, 0x008E64, true}};
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ZorvekSprites67_ParentEntry(&g_cpu, (u16)(g_cpu.S + c.s_delta), c.kind, c.ret, &result));
    EXPECT_EQ(result, 0xA5A5A5A5u) << "the result word is untouched";
    EXPECT_EQ(ZorvekSprites67_Armed(0), c.arms);
  }
  EXPECT_FALSE(ZorvekSprites67_RowsEntry(&g_cpu, g_cpu.S, 3, 0x008E64, &result));
  EXPECT_FALSE(ZorvekSprites67_AlternateEntry(&g_cpu, g_cpu.S, 3, 0x008E64, &result));
  EXPECT_FALSE(ZorvekSprites67_Armed(2)) << "the stacked call is no JSL $008C96";
  // The body yielded at the entry: the engine goes on there within the frame
  // (no before-frame in between), and the armed witness lands.
  before_frames.clear();
  run(0x008B71, 100000000);
  const ZorvekSprites67Stats st = *ZorvekSprites67_Stats();
  zvtest::expect_same_machine(machine(), off, "from the entry");
  EXPECT_EQ(st.entries, 2u) << "the entry, then the rows routine";
  EXPECT_EQ(st.parent, parent(false));
  EXPECT_EQ(st.refused, 0u);
}

TEST_F(SpriteDrawing, AWitnessRetiresOnlyAtItsReturnPointWithItsStack) {
  // The parent armed from its entry; a step machine call at the caller's side
  // retires it only at the return PC with S back above the return bytes.
  struct Case {
    const char* name;
    u32 pc;
    u16 s_up;
    bool retires;
  } cases[] = {{"the return", 0x008E64, 3, true},
               {"another PC", 0x008E65, 3, false},
               {"S not back", 0x008E64, 2, false},
               {"S past it", 0x008E64, 4, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    at_parent_entry(true);
    u32 result = 0;
    ZorvekSprites67_ParentEntry(&g_cpu, g_cpu.S, 3, 0x008E64, &result);
    ASSERT_TRUE(ZorvekSprites67_Armed(0));
    g_cpu.S = (u16)(g_cpu.S + c.s_up);
    u32 next = 0;
    const u64 gen = RtlStateGeneration();
    EXPECT_EQ(ZorvekSprites67_Process(g_rom, 0x100000, &g_cpu, &g_cpu, gen, gen, c.pc, &next), 0);
    EXPECT_EQ(ZorvekSprites67_Armed(0), !c.retires);
  }
}

// An image with more call sites than the list holds (the sprite code itself
// unchanged): the module says so once and stays off; the draw runs in the engine.
TEST_F(SpriteDrawing, TooManyCallSitesLeaveTheModuleOff) {
  const std::vector<u8> stock = rom;
  for (u32 i = 0; i < 64; i++) {
    const u32 o = rom_contract_lorom_offset(0x108000 + i * 8);
    rom[o] = 0x22, rom[o + 1] = 0x71, rom[o + 2] = 0x8B, rom[o + 3] = 0x00;
  }
  const Draw d{"one pass", kParentSite0, 0x0000};
  const WaveMachine off = draw(false, d);
  testing::internal::CaptureStderr();
  const WaveMachine on = draw(true, d);
  const std::string err = testing::internal::GetCapturedStderr();
  rom = stock;
  zvtest::expect_same_machine(on, off, "too many sites");
  EXPECT_EQ(ZorvekSprites67_Stats()->entries, 0u);
  EXPECT_EQ(ZorvekSprites67_Stats()->parent, 0u);
  u32 count = 0;
  ZorvekSprites67_CallSites(&count);
  EXPECT_EQ(count, 0u);
  const std::string line = "[native-sprites67] more than 64 call sites";
  ASSERT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find(line), err.rfind(line)) << "said once";
}

TEST_F(SpriteDrawing, EachWitnessByteAndTheKeptDbAreCompared) {
  // One byte changed at a step of each routine: the return address the
  // routine's call left (three bytes of a JSL, two of the rows routine's JSR,
  // above the bytes the routine has pushed there) and DB. The step machine
  // refuses there, the routine's witness is gone and the engine finishes it.
  const Draw one_pass{"one pass", kParentSite0, 0x0000};
  const Draw rectangle{"rectangle", kRectSite0, 0x0002};
  struct Case {
    const Draw* draw;
    u32 pc, routine;
    zvtest::SpoilCase spoil;
  };
  const Case cases[] = {
      {&one_pass, 0x008B78, 0, {"parent: return low", 4, nullptr}},
      {&one_pass, 0x008B78, 0, {"parent: return high", 5, nullptr}},
      {&one_pass, 0x008B78, 0, {"parent: return bank", 6, nullptr}},
      {&one_pass, 0x008B78, 0, {"parent: DB", 0, [](CpuState* c) { c->DB ^= 0x01; }}},
      {&one_pass, 0x008BD2, 1, {"rows: return low", 0, nullptr}},
      {&one_pass, 0x008BD2, 1, {"rows: return high", 1, nullptr}},
      {&rectangle, 0x008C98, 2, {"rectangle: return low", 4, nullptr}},
      {&rectangle, 0x008C98, 2, {"rectangle: return high", 5, nullptr}},
      {&rectangle, 0x008C98, 2, {"rectangle: return bank", 6, nullptr}},
  };
  static u32 routine = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spoil.what);
    const WaveMachine off = draw(false, *c.draw);
    routine = c.routine;
    start(true);
    zvtest::arm_spoil_case(ZorvekSprites67_Process, c.pc, c.spoil, [] { return ZorvekSprites67_Armed(routine); });
    prepare(*c.draw);
    run(c.draw->pc, 100000000);
    const ZorvekSprites67Stats st = *ZorvekSprites67_Stats();
    EXPECT_EQ(zvtest::g_spoil_probe.result, 0);
    EXPECT_FALSE(zvtest::g_spoil_probe.armed_after);
    EXPECT_GT(st.refused, 0u);
    zvtest::expect_same_machine(machine(), off, "the engine finished the draw");
  }
}

// What the hook's kept admission of the image rests on, changed at the parent's
// fifth row (the byte in the rectangle routine, which a parent draw does not run):
// the hook refuses there as every check asked afresh would, and the engine finishes
// the draw.
TEST_F(SpriteDrawing, AChangeUnderTheKeptAdmissionRefusesTheDraw) {
  const Draw one_pass{"one pass", kParentSite0, 0x0000};
  const WaveMachine off = draw(false, one_pass);
  for (const zvtest::ImageChange& k : zvtest::kImageChanges) {
    SCOPED_TRACE(k.what);
    zvtest::arm_image_change(&contract.table, 0x008D00, 0x008B78, k);
    start(true);
    ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(0x008B78, zvtest::image_change_hook));
    prepare(one_pass);
    run(one_pass.pc, 100000000);
    const WaveMachine on = machine();
    ASSERT_TRUE(zvtest::g_image_change.changed);
    k.restore();
    const ZorvekSprites67Stats st = *ZorvekSprites67_Stats();
    EXPECT_EQ(st.parent, 4u) << "the parent's rows before the change ran natively";
    EXPECT_EQ(st.rows, 0u);
    EXPECT_GT(st.refused, 0u);
    zvtest::expect_same_machine(on, off, k.what);
  }
}

void dummy_hook(CpuState*, u32) {}

// A full hook table: the sprite module never runs with hooks missing; the menu
// and scheduler modules go on without theirs.
TEST_F(SpriteDrawing, FullHookTableStopsOnlyTheSpriteModule) {
  auto child = [&](bool sprites) {
    start(true);
    for (u32 i = 0; interp_bridge_add_pre_opcode_hook(0x7E0000 + i, dummy_hook); i++) {}
    ZorvekScheduler67_BeforeFrame();
    ZorvekMenuInput67_BeforeFrame();
    if (sprites) ZorvekSprites67_BeforeFrame();
    std::fflush(stderr);
    std::_Exit(7);
  };
  EXPECT_EXIT(child(false), ::testing::ExitedWithCode(7), "");
  EXPECT_DEATH(child(true), "\\[native-sprites67\\] the pre-opcode hook table is full at \\$00:8BB0");
}

}  // namespace
