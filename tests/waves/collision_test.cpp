// The collision probe on and off against the waves image: the op table decoded
// from the image, equal machines for actors in each dispatch state, deadlines
// and frame ends between rows, the call states that arm nothing, and the
// return boundary reached from deeper code.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/bridge_bus.h"
#include "game/natives/collision_probe.h"
#include "tests/waves/wave68_support.h"

namespace {

using zvtest::Crafted;
using zvtest::WaveMachine;

// One active slot: its dispatch byte $0518, its second-level byte $0519 and
// its coordinates.
struct Slot {
  u8 kind, state;
  u16 x, y;
};

// A test hook that sends the guest from $01:80C4 to the WAI at $01:8000 (the
// crafted calls at $01:80C1 end there).
void stop_after_call(CpuState*, u32 pc) {
  if (pc == 0x0180C4) interp_bridge_pre_opcode_redirect(0x018000);
}

class Collision : public zvtest::WavesTest {
 protected:
  void SetUp() override {
    WavesTest::SetUp();
    before_frames = {ZorvekCollision68_BeforeFrame};
  }
  void TearDown() override {
    ZorvekCollision68_ResetForTests();
    WavesTest::TearDown();
  }
  void start(bool native) {
    boot(native);
    ZorvekCollision68_ResetForTests();
  }
  // The slots' bytes: the given ones active, the others idle; $0501 (slot 0's
  // byte 1) picks the first dispatcher's route.
  static void place(const std::vector<Slot>& slots, u8 route) {
    for (u32 i = 0x0500; i < 0x0D40; i++) g_ram[i] = (u8)(i * 13 + 5);
    for (u32 n = 0; n < 33; n++) g_ram[0x0500 + n * 0x40] = 0x00;
    for (u32 n = 0; n < slots.size(); n++) {
      const u32 at = 0x0500 + n * 0x40;
      g_ram[at] = 0xC0;
      g_ram[at + 0x18] = slots[n].kind;
      g_ram[at + 0x19] = slots[n].state;
      g_ram[at + 2] = (u8)slots[n].x;  // never $77: the slot routine at $A4D3 keeps X
      g_ram[at + 3] = (u8)(slots[n].x >> 8);
      g_ram[at + 4] = (u8)slots[n].y;
      g_ram[at + 5] = (u8)(slots[n].y >> 8);
    }
    g_ram[0x0501] = (u8)((g_ram[0x0501] & 0xF8) | route);
  }
  // The module on and the actor loop's call for slot `x` taken at $01:80C1,
  // then the JSR's return $80C3 pushed (S = $01EE). Returns the generation.
  u64 take_call(u16 x, u8 entry_kind = 0) {
    start(true);
    ZorvekCollision68_BeforeFrame();
    const u64 gen = RtlStateGeneration();
    Crafted c{0x0180C1};
    c.db = 1;
    c.x = x;
    c.s = 0x01F0;
    c.entry_kind = entry_kind;
    craft(c);
    u32 next = 0;
    EXPECT_EQ(ZorvekCollision68_Process(g_rom, 0x100000, &g_cpu, &g_cpu, gen, gen, 0x0180C1, &next), 0);
    EXPECT_TRUE(ZorvekCollision68_PendingArmed());
    g_ram[0x01F0] = 0x80;
    g_ram[0x01EF] = 0xC3;
    g_cpu.S = 0x01EE;
    return gen;
  }
  // The actor loop from $01:80AF over the slots to its JMP to the WAI.
  // With `spoil` >= 0, that stack byte (or with `spoil_poke` a register) is
  // changed at the first row (the witness probe of wave67_support.h).
  WaveMachine run_loop(bool native, const std::vector<Slot>& slots, u8 route, u32 yield_pc = 0, u32 yield_skip = 0,
                       u32 deadline_pc = 0, int spoil = -1, void (*spoil_poke)(CpuState*) = nullptr,
                       const zvtest::ImageChange* change = nullptr) {
    start(native);
    place(slots, route);
    if (change) {
      // (The byte in the last loop probe, which route 0 does not reach.)
      zvtest::arm_image_change(&contract.table, 0x019FE0, 0x019BEF, *change);
      EXPECT_TRUE(interp_bridge_add_pre_opcode_hook(0x019BEF, zvtest::image_change_hook));
    }
    if (yield_pc) zvtest::arm_yield_probe(yield_pc, yield_skip);
    if (deadline_pc) zvtest::arm_deadline_probe(ZorvekCollision68_Process, deadline_pc);
    if (spoil >= 0)
      zvtest::arm_spoil_case(ZorvekCollision68_Process, 0x019BEF, {"", (u32)spoil, spoil_poke},
                             ZorvekCollision68_OwnerArmed);
    Crafted c{0x0180AF};
    c.db = 1;
    c.s = 0x01F0;
    c.master = 3000000;
    craft(c);
    run(c.pc, 100000000);
    return machine();
  }
};

TEST_F(Collision, TableDecodesFromTheImage) {
  std::vector<Collision68Row> rows(kCollision68Rows);
  ASSERT_TRUE(ZorvekCollision68_DecodeRows(rom.data(), (u32)rom.size(), rows.data()));
  for (u32 i = 1; i < kCollision68Rows; i++) ASSERT_GT(rows[i].row.pc, rows[i - 1].row.pc);
  EXPECT_EQ(rows.front().row.pc, 0x019BEFu);
  EXPECT_EQ(rows.back().row.pc + rows.back().row.length, 0x01A019u) << "the last row ends at the final RTS";
  // The two dispatch tables and the offset rows inside the probed code hold no row.
  for (const Collision68Row& r : rows)
    for (const auto& [from, to] : {std::pair<u32, u32>{0x019C13, 0x019C23}, {0x019C38, 0x019C40}, {0x019DBA, 0x019E0A}})
      EXPECT_FALSE(r.row.pc + r.row.length > from && r.row.pc < to) << std::hex << r.row.pc;

  // Images whose probe has another shape: the decode refuses them.
  struct Case {
    const char* name;
    u32 pc;
    u8 byte;
  } cases[] = {
      {"a return where a row stood", 0x019C40, 0x60},
      {"a row the switch does not know (NOP)", 0x019C45, 0xEA},
      {"a row where a boundary stood", 0x019C10, 0xAD},
      {"one width switch less (REP #$00)", 0x019C41, 0x00},
      {"a known row of another width", 0x019C40, 0xE2},
      // The second dispatcher named one byte on: the first table seems to end
      // inside its first instruction.
      {"the kind table's word for the second dispatcher", 0x019BE6, 0x24},
      // A dispatch word naming the offset rows' third byte: they seem to end there.
      {"a dispatch word into the offset rows", 0x019C3C, 0xBC},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<u8> image = rom;
    image[rom_contract_lorom_offset(k.pc)] = k.byte;
    EXPECT_FALSE(ZorvekCollision68_DecodeRows(image.data(), (u32)image.size(), rows.data()));
  }

  // Such an image, checked by its own table, leaves the module off with one line.
  std::vector<u8> image = rom;
  image[rom_contract_lorom_offset(0x019C45)] = 0xEA;
  RomContractOwned other;
  std::string error;
  ASSERT_TRUE(rom_contract_fill(image.data(), (u32)image.size(), &other, &error)) << error;
  rom = image;
  boot(false);
  rom_contract_inject(&other.table);
  ZorvekCollision68_ResetForTests();
  ASSERT_EQ(ZorvekCollision68_Source(g_rom, 0x100000), 1);
  testing::internal::CaptureStderr();
  ZorvekCollision68_BeforeFrame();
  ZorvekCollision68_BeforeFrame();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("[native-collision68]"), std::string::npos) << err;
  EXPECT_EQ(interp_bridge_pre_opcode_hooks_at(0x019BCE, nullptr, 0), 0u);
  u32 count = 1;
  ZorvekCollision68_Ops(&count);
  EXPECT_EQ(count, 0u);
}

TEST_F(Collision, ProbeMatchesTheInterpreter) {
  // Kinds: 0 returns at once, 1 and 2 the two dispatchers, 3 a single-point
  // probe. Routes 0-7 through $0501 (0 taken as 4) and states 0-3 through
  // $0519,X reach every probe and result routine.
  const std::vector<Slot> all_routes = {{1, 0, 0x0120, 0x0080}, {2, 0, 0x0310, 0x0200}, {2, 1, 0x0040, 0x0410},
                                        {2, 2, 0x0555, 0x0123}, {2, 3, 0x0FF0, 0x0FF8}, {2, 4, 0x0008, 0x0008},
                                        {2, 5, 0x0700, 0x0300}, {2, 6, 0x0133, 0x0144}, {2, 7, 0x0250, 0x0260},
                                        {3, 0, 0x0100, 0x0100}, {0, 0, 0x0000, 0x0000}};
  struct Case {
    const char* name;
    std::vector<Slot> slots;
    u8 route;
    u32 yield_pc, yield_skip, deadline_pc;
  } cases[] = {
      {"every state, route 0", all_routes, 0, 0, 0, 0},
      {"every state, route 1", all_routes, 1, 0, 0, 0},
      {"route 2", {{1, 0, 0x0200, 0x0300}}, 2, 0, 0, 0},
      {"route 3 to the second dispatcher", {{1, 6, 0x0200, 0x0300}}, 3, 0, 0, 0},
      {"route 5 to the second loop probe", {{1, 0, 0x0200, 0x0300}}, 5, 0, 0, 0},
      {"route 6", {{1, 0, 0x0200, 0x0300}}, 6, 0, 0, 0},
      {"route 7", {{1, 0, 0x0200, 0x0300}}, 7, 0, 0, 0},
      {"a deadline at a 16-bit sum", {{1, 0, 0x0120, 0x0080}}, 1, 0, 0, 0x019C49},
      {"a deadline in a loop probe", {{1, 0, 0x0120, 0x0080}}, 5, 0, 0, 0x019E9E},
      {"a frame ends between rows", all_routes, 0, 0x019C26, 1, 0},
      {"a frame ends in a loop probe's third point", {{1, 0, 0x0120, 0x0080}}, 6, 0x019F25, 2, 0},
      {"a frame ends in the map lookup", {{1, 0, 0x0120, 0x0080}}, 7, 0x01838C, 3, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const WaveMachine off = run_loop(false, k.slots, k.route);
    const WaveMachine on = run_loop(true, k.slots, k.route, k.yield_pc, k.yield_skip, k.deadline_pc);
    const ZorvekCollision68Stats st = *ZorvekCollision68_Stats();
    zvtest::expect_same_machine(on, off, k.name);
    if (k.deadline_pc) zvtest::expect_deadline_probe_served();
    if (k.yield_pc) {
      EXPECT_TRUE(zvtest::g_yield.done);
    }
    EXPECT_EQ(st.entries, k.slots.size());
    EXPECT_GT(st.parent + st.probes, 0u);
    EXPECT_EQ(st.refused, 0u);
    EXPECT_FALSE(ZorvekCollision68_OwnerArmed()) << "the probe's return ends the owner";
  }
}

TEST_F(Collision, TheCodeAfterEachTableInsideTheProbeRunsNatively) {
  // The image lays the probe out as the game does: the kind table's words at
  // $01:9C13, the result dispatch's at $01:9C38 and the offset rows at
  // $01:9DBA, each followed by code the dispatches jump to. A deadline met at
  // the first row after each: the module answers there (0, nothing performed)
  // and performs it once the deadline is lifted.
  struct Case {
    const char* name;
    std::vector<Slot> slots;
    u8 route;
    u32 pc;
  } cases[] = {
      {"after the kind table: the second dispatcher", {{2, 0, 0x0310, 0x0200}}, 0, 0x019C23},
      {"after the result dispatch's words: a point probe", {{1, 0, 0x0120, 0x0080}}, 1, 0x019C40},
      {"after the offset rows: a loop probe", {{1, 0, 0x0120, 0x0080}}, 0, 0x019E0A},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const WaveMachine off = run_loop(false, k.slots, k.route);
    const WaveMachine on = run_loop(true, k.slots, k.route, 0, 0, k.pc);
    zvtest::expect_same_machine(on, off, k.name);
    zvtest::expect_deadline_probe_served();
    EXPECT_EQ(ZorvekCollision68_Stats()->refused, 0u);
  }
}

TEST_F(Collision, BothBytesOfTheReturnWordAndTheKeptXAreCompared) {
  // The JSR's return word at entry S + 1 changed one byte at a time, or the
  // slot in X, at the first row: the probe refuses and the engine runs it, with
  // the same machine.
  const std::vector<Slot> slot = {{1, 0, 0x0120, 0x0080}};
  const WaveMachine off = run_loop(false, slot, 0);
  const zvtest::SpoilCase cases[] = {{"return word low", 0, nullptr},
                                     {"return word high", 1, nullptr},
                                     {"X", 0, [](CpuState* c) { c->X ^= 0x0040; }}};
  for (const zvtest::SpoilCase& k : cases) {
    SCOPED_TRACE(k.what);
    const WaveMachine on = run_loop(true, slot, 0, 0, 0, 0, (int)k.offset, k.poke);
    EXPECT_EQ(zvtest::g_spoil_probe.result, 0);
    EXPECT_FALSE(zvtest::g_spoil_probe.armed_after);
    EXPECT_EQ(ZorvekCollision68_Stats()->parent + ZorvekCollision68_Stats()->probes, 0u);
    zvtest::expect_same_machine(on, off, "spoiled at the first row");
  }
}

// What the hook's kept admission of the image rests on, changed at the first row:
// the hook refuses there as every check asked afresh would, and the engine runs the
// probe. (The hook hands the title's size whatever the loaded image's: a smaller one
// changes nothing the probe's checks read.)
TEST_F(Collision, AChangeUnderTheKeptAdmissionRefusesTheProbe) {
  const std::vector<Slot> slot = {{1, 0, 0x0120, 0x0080}};
  const WaveMachine off = run_loop(false, slot, 0);
  for (const zvtest::ImageChange* k : {&zvtest::kImageChanges[0], &zvtest::kImageChanges[2]}) {
    SCOPED_TRACE(k->what);
    const WaveMachine on = run_loop(true, slot, 0, 0, 0, 0, -1, nullptr, k);
    ASSERT_TRUE(zvtest::g_image_change.changed);
    k->restore();
    EXPECT_EQ(ZorvekCollision68_Stats()->parent + ZorvekCollision68_Stats()->probes, 0u);
    EXPECT_GT(ZorvekCollision68_Stats()->refused, 0u);
    zvtest::expect_same_machine(on, off, k->what);
  }
}

TEST_F(Collision, CallsThatArmNothingRunInTheEngine) {
  struct Case {
    const char* name;
    u8 p;
    u16 x, s;
  } cases[] = {
      {"16-bit accumulator at the call", 0x04, 0x0040, 0x01F0},
      {"X past the last slot", 0x24, 0x0840, 0x01F0},
      {"X inside a slot", 0x24, 0x0041, 0x01F0},
      {"S below the stack area", 0x24, 0x0040, 0x0110},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    WaveMachine m[2];
    for (int native = 0; native < 2; native++) {
      start(native != 0);
      place({{2, 4, 0x0120, 0x0080}, {2, 4, 0x0120, 0x0080}}, 0);
      ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(0x0180C4, stop_after_call));
      Crafted c{0x0180C1};
      c.p = k.p;
      c.x = k.x;
      c.db = 1;
      c.s = k.s;
      c.master = 3000000;
      craft(c);
      run(c.pc, 100000000);
      m[native] = machine();
    }
    zvtest::expect_same_machine(m[1], m[0], k.name);
    EXPECT_EQ(ZorvekCollision68_Stats()->entries, 0u);
    EXPECT_EQ(ZorvekCollision68_Stats()->parent + ZorvekCollision68_Stats()->probes, 0u);
  }
}

TEST_F(Collision, ReturnFromDeeperCodeKeepsTheOwner) {
  const u64 gen = take_call(0x0080);
  u32 next = 0;
  EXPECT_EQ(ZorvekCollision68_Process(g_rom, 0x100000, &g_cpu, &g_cpu, gen, gen, 0x019BCE, &next), 0);
  ASSERT_TRUE(ZorvekCollision68_OwnerArmed());
  EXPECT_EQ(ZorvekCollision68_Stats()->entries, 1u);

  g_cpu.S = 0x01EC;  // a return two bytes deeper than the probe's own
  EXPECT_EQ(ZorvekCollision68_Process(g_rom, 0x100000, &g_cpu, &g_cpu, gen, gen, 0x019CC3, &next), 0);
  EXPECT_TRUE(ZorvekCollision68_OwnerArmed());
  g_cpu.S = 0x01EE;
  EXPECT_EQ(ZorvekCollision68_Process(g_rom, 0x100000, &g_cpu, &g_cpu, gen, gen, 0x019CC3, &next), 0);
  EXPECT_FALSE(ZorvekCollision68_OwnerArmed());

  // A changed return word refuses the next step and drops the owner.
  g_cpu.S = 0x01F0;
  ASSERT_EQ(ZorvekCollision68_Process(g_rom, 0x100000, &g_cpu, &g_cpu, gen, gen, 0x0180C1, &next), 0);
  g_cpu.S = 0x01EE;
  ASSERT_EQ(ZorvekCollision68_Process(g_rom, 0x100000, &g_cpu, &g_cpu, gen, gen, 0x019BCE, &next), 0);
  ASSERT_TRUE(ZorvekCollision68_OwnerArmed());
  g_ram[0x01EF] = 0xC6;
  EXPECT_EQ(ZorvekCollision68_Process(g_rom, 0x100000, &g_cpu, &g_cpu, gen, gen, 0x019CC3, &next), 0);
  EXPECT_FALSE(ZorvekCollision68_OwnerArmed());
  EXPECT_EQ(ZorvekCollision68_Stats()->refused, 1u);
}

TEST_F(Collision, CompiledEntryTakesTheCallSitesRecord) {
  struct Case {
    const char* name;
    u8 kind;
    u32 expected_return;
    bool armed;
  } cases[] = {
      {"the actor loop's call", 2, 0x0180C4, true},
      {"another return address", 2, 0x0180C7, false},
      {"a long call", 3, 0x0180C4, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    take_call(0x0040, k.kind);
    u32 result = 0;
    EXPECT_FALSE(ZorvekCollision68_Entry(&g_cpu, g_cpu.S, k.kind, k.expected_return, &result));
    EXPECT_EQ(ZorvekCollision68_OwnerArmed(), k.armed);
    EXPECT_EQ(ZorvekCollision68_Stats()->entries, k.armed ? 1u : 0u);
  }
}

}  // namespace
