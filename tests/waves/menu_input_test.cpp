// The menu selection routine on and off against the stock code of the waves
// image, entered through the far-call dispatcher (or directly), with the pads
// fed frame by frame from a list.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "game/natives/menu_input.h"
#include "tests/waves/wave67_support.h"

namespace {

using zvtest::Crafted;
using zvtest::WaveMachine;

// Both are callers in bank 0. The first reaches the routine through the dispatcher, which is what
// arms the module; the second calls $02:B2F6 itself, so the module stays idle.
constexpr u32 kThroughDispatcher = 0x008E70, kDirect = 0x008E7A;

struct Menu {
  const char* name;
  // The defaults let the menu open: $10 sets one of bits 4-5 of $053F, and bit 0 of $0501 is
  // clear.
  u8 flags_053f = 0x10, flags_0501 = 0x00;
  std::vector<std::pair<u8, u8>> pads;  // $022E, $022F per frame
  u32 pc = kThroughDispatcher;
  int choice = -1;         // $1E12 afterwards (-1: untouched)
  bool cancelled = false;  // the two bank-1 routines and $00:8E2C ran
};

class MenuInput : public zvtest::Wave67Test {
 protected:
  // The menu's flags and pad list in WRAM, and the caller's state.
  void prepare(const Menu& m) {
    g_ram[0x053F] = m.flags_053f;
    g_ram[0x0501] = m.flags_0501;
    // Neither a choice from 0 to 3 nor the $FF a cancel leaves, so a choice of 0 cannot be a
    // leftover of the setup.
    g_ram[0x105A] = 0x5A;
    // A known fill, so untouched result bytes still read $EE and one raised once reads $EF.
    for (u32 i = 0x1E10; i < 0x1E20; i++) g_ram[i] = 0xEE;
    g_ram[0x1EFE] = g_ram[0x1EFF] = 0;
    // Frame i's pair lies at $1F00 + 2i, so the third frame is at $1F04 and $1F05.
    for (size_t i = 0; i < m.pads.size(); i++) {
      g_ram[0x1F00 + 2 * i] = m.pads[i].first;
      g_ram[0x1F01 + 2 * i] = m.pads[i].second;
    }
    Crafted c{m.pc};
    // The direct call has no dispatcher before it, so DB must already be 2. Through the
    // dispatcher, 1 is a saved DB the witness accepts (at most 2).
    c.db = m.pc == kDirect ? 2 : 1;
    // The stack checks further down count from this S, and the read-filter test expects the Y set
    // below.
    c.s = 0x01F0;
    c.x = 0x0340;
    c.y = 0x0077;
    c.master = 4000000;
    craft(c);
  }
  WaveMachine run_menu(bool native, const Menu& m) {
    start(native);
    prepare(m);
    run(m.pc, 100000000);
    return machine();
  }
};

// Confirm belongs in the first byte of a pad pair, where BMI tests its bit 7 at $022E; down and up
// belong in the second, $022F.
const u8 kConfirm = 0x80, kDown = 0x04, kUp = 0x08;

TEST_F(MenuInput, MenusMatchTheStockRoutine) {
  // The choice runs from 0 to 3 and wraps both ways. In the longest list four downs go 1, 2, 3, 0;
  // the fifth frame holds up and down together and the expected 1 means that down wins.
  const Menu menus[] = {
      {"bits 4-5 of $053F clear", 0x00, 0x00, {}},
      {"bit 0 of $0501 set", 0x20, 0x01, {}},
      {"confirm at once", 0x10, 0x00, {{kConfirm, 0}}, kThroughDispatcher, 0},
      {"down, idle, confirm", 0x30, 0x00, {{0, kDown}, {0, 0}, {kConfirm, 0}}, kThroughDispatcher, 1},
      {"up from 0 wraps to 3", 0x10, 0x00, {{0, kUp}, {kConfirm, 0}}, kThroughDispatcher, 3},
      {"four downs wrap to 0, then up", 0x10, 0x00,
       {{0, kDown}, {0, kDown}, {0, kDown}, {0, kDown}, {0, kUp | kDown}, {kConfirm, 0}}, kThroughDispatcher, 1},
      {"cancel by $022E", 0x10, 0x00, {{0, kDown}, {0x10, 0}}, kThroughDispatcher, -1, true},
      {"cancel by $022F", 0x10, 0x00, {{0, 0x20}}, kThroughDispatcher, -1, true},
  };
  for (const Menu& m : menus) {
    SCOPED_TRACE(m.name);
    // The stock run goes first so that the counters read afterwards belong to the native run.
    const WaveMachine off = run_menu(false, m);
    const WaveMachine on = run_menu(true, m);
    const ZorvekMenuInput67Stats st = *ZorvekMenuInput67_Stats();
    zvtest::expect_same_machine(on, off, m.name);
    EXPECT_EQ(st.entries, 1u);
    EXPECT_EQ(st.refused, 0u);
    EXPECT_GT(st.setup, 0u);
    // The two menus without pads are turned away by the entry tests, so they count setup steps but
    // no input steps.
    EXPECT_EQ(st.input > 0, !m.pads.empty());
    EXPECT_EQ(on.wram[0x1E12], m.choice < 0 ? 0xEE : m.choice);
    // $EF is the $EE fill plus one. A cancel needs all three bytes raised; otherwise it is enough
    // here that one is not, and the machine comparison covers the rest.
    EXPECT_EQ(on.wram[0x1E10] == 0xEF && on.wram[0x1E11] == 0xEF && on.wram[0x1E13] == 0xEF, m.cancelled);
    if (m.cancelled) { EXPECT_EQ(on.wram[0x105A], 0xFF); }
  }
}

TEST_F(MenuInput, ConfirmAtOnceCountsEachInstruction) {
  const Menu m{"confirm at once", 0x10, 0x00, {{kConfirm, 0}}, kThroughDispatcher, 0};
  run_menu(true, m);
  const ZorvekMenuInput67Stats st = *ZorvekMenuInput67_Stats();
  EXPECT_EQ(st.setup, 10u) << "six entry tests, LDA, STA and STZ, then LDA $105A";
  EXPECT_EQ(st.input, 2u) << "LDA $022E and BMI";
  // The first frame already confirms, so no cursor move is performed.
  EXPECT_EQ(st.selection, 0u);
}

TEST_F(MenuInput, EnteredDirectlyRunsInTheEngine) {
  Menu m{"entered by JSL $02B2F6", 0x10, 0x00, {{0, kDown}, {kConfirm, 0}}, kDirect, 1};
  const WaveMachine off = run_menu(false, m);
  const WaveMachine on = run_menu(true, m);
  const ZorvekMenuInput67Stats st = *ZorvekMenuInput67_Stats();
  zvtest::expect_same_machine(on, off, m.name);
  EXPECT_EQ(st.entries, 0u);
  // The counters are unsigned, so a zero sum stands for three zeros; the choice below is then the
  // engine's own work.
  EXPECT_EQ(st.setup + st.input + st.selection, 0u);
  EXPECT_EQ(on.wram[0x1E12], 1);
}

TEST_F(MenuInput, EveryByteTheWitnessComparesIsCompared) {
  // At the entry: the return address $00:80E3 through its bank, and the DB the
  // dispatcher saved (at most 2); at a later step: each of the seven bytes the
  // witness stored.
  const Menu m{"confirm at once", 0x10, 0x00, {{kConfirm, 0}}, kThroughDispatcher, 0};
  u32 count = 0;
  const Step67Row* rows = ZorvekMenuInput67_Ops(&count);
  ASSERT_GT(count, 2u);
  struct Case {
    const char* what;
    u32 pc, offset;
    int value;
  };
  // Offsets count up from S + 1. The saved DB needs the fixed value 3, the first one past the
  // limit, because another value up to 2 would still be accepted.
  std::vector<Case> cases = {{"return address low", 0x02B2F6, 0, -1},
                             {"return address high", 0x02B2F6, 1, -1},
                             {"return bank", 0x02B2F6, 2, 0x01},
                             {"saved DB 3", 0x02B2F6, 3, 0x03}};
  // The second row is a step after the entry, when the witness has stored its bytes: two 3-byte
  // long-call returns and the saved DB between them, 7 in all.
  for (u32 k = 0; k < 7; k++) cases.push_back({"stored byte", rows[1].pc, k, -1});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.offset));
    start(true);
    prepare(m);
    zvtest::arm_stack_spoil(
        ZorvekMenuInput67_Process, c.pc, c.offset,
        [] {
          u32 pc = 0;
          u16 s = 0;
          return ZorvekMenuInput67_Expecting(&pc, &s);
        },
        c.value);
    run(m.pc, 100000000);
    // The spoiled step must be declined and the witness dropped, so that no later step runs on a
    // changed frame.
    EXPECT_EQ(zvtest::g_spoil_probe.result, 0);
    EXPECT_FALSE(zvtest::g_spoil_probe.armed_after);
  }
}

// Inside the sound call from $02:B33B: the witness waits for exactly the call's
// return point with the routine's S; hooks of the routine never run there.
struct CallProbe {
  u32 calls = 0, armed = 0, menu_pcs_inside = 0;
  std::vector<std::pair<u32, u16>> expected;
  std::vector<u16> s_inside;
  bool inside = false;
};
// Global because a hook is a plain function that gets only the CPU and the PC.
CallProbe g_call;

// The hook runs before the instruction at its PC. The window therefore closes ahead of the sound
// routine's last instruction, and the return point in bank 2 is not counted as inside.
void sound_probe(CpuState* cpu, u32 pc) {
  if (pc == 0x0CF8FE) {
    u32 want = 0;
    u16 entry_s = 0;
    g_call.calls++;
    if (ZorvekMenuInput67_Expecting(&want, &entry_s)) g_call.armed++;
    g_call.expected.push_back({want, entry_s});
    g_call.s_inside.push_back(cpu->S);
    g_call.inside = true;
  } else if (pc == 0x0CF901) {
    g_call.inside = false;
  } else if (g_call.inside && (pc >> 16) == 2) {
    g_call.menu_pcs_inside++;
  }
}

TEST_F(MenuInput, CallsGoToTheEngineAndReturnToTheExpectedPoint) {
  const Menu m{"down, confirm", 0x10, 0x00, {{0, kDown}, {kConfirm, 0}}, kThroughDispatcher, 1};
  const WaveMachine off = run_menu(false, m);
  g_call = CallProbe{};
  start(true);
  // Probes at the sound routine, its last instruction and every op PC of the routine.
  u32 count = 0;
  const Step67Row* ops = ZorvekMenuInput67_Ops(&count);
  ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(0x0CF8FE, sound_probe));
  ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(0x0CF901, sound_probe));
  // Every op PC gets the probe, so a routine step reached during the call would be counted.
  for (u32 i = 0; i < count; i++) ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(ops[i].pc, sound_probe));
  prepare(m);
  run(m.pc, 100000000);
  zvtest::expect_same_machine(machine(), off, m.name);
  ASSERT_EQ(g_call.calls, 2u) << "from $02:B304 and $02:B33B";
  EXPECT_EQ(g_call.armed, 2u);
  // JSL is four bytes long: $02:B304 + 4 = $02:B308, and $02:B33B + 4 = $02:B33F.
  EXPECT_EQ(g_call.expected[0].first, 0x02B308u);
  EXPECT_EQ(g_call.expected[1].first, 0x02B33Fu);
  // JSL pushes three bytes, so the routine's S is three above the one seen inside: $01E6 + 3 =
  // $01E9.
  for (u32 i = 0; i < 2; i++) EXPECT_EQ(g_call.expected[i].second, g_call.s_inside[i] + 3) << "entry S";
  EXPECT_EQ(g_call.menu_pcs_inside, 0u);
  EXPECT_EQ(ZorvekMenuInput67_Stats()->refused, 0u);
}

TEST_F(MenuInput, DeadlineAtAnOpPcPerformsNothingAndKeepsTheExpectedPc) {
  const Menu m{"down, confirm", 0x10, 0x00, {{0, kDown}, {kConfirm, 0}}, kThroughDispatcher, 1};
  const WaveMachine off = run_menu(false, m);
  for (u32 pc : {0x02B2F9u, 0x02B336u, 0x02B341u}) {
    SCOPED_TRACE(pc);
    run_menu(true, m);
    // Copied, because the next start and run change the counters behind the pointer. Equal totals
    // below show that the step met at the deadline is counted once, neither lost nor repeated.
    const ZorvekMenuInput67Stats full = *ZorvekMenuInput67_Stats();
    start(true);
    zvtest::arm_deadline_probe(ZorvekMenuInput67_Process, pc);
    prepare(m);
    run(m.pc, 100000000);
    const ZorvekMenuInput67Stats st = *ZorvekMenuInput67_Stats();
    zvtest::expect_deadline_probe_served();
    EXPECT_EQ(st.deadlines, 1u);
    EXPECT_EQ(st.setup + st.input + st.selection, full.setup + full.input + full.selection);
    zvtest::expect_same_machine(machine(), off, "after the deadline");
  }
}

// What WRAM read filters see of the reads of the selection $105A.
std::vector<WramReadContext> g_selection_reads;
// Returns the value unchanged, so watching does not alter the run. The context is copied because
// it describes only the current read.
u8 selection_filter(u32 offset, u8 value, const WramReadContext* ctx) {
  if (offset == 0x105A) g_selection_reads.push_back(*ctx);
  return value;
}

TEST_F(MenuInput, NativeAccessesNameTheirInstructionToReadFilters) {
  const Menu m{"down, confirm", 0x10, 0x00, {{0, kDown}, {kConfirm, 0}}, kThroughDispatcher, 1};
  start(true);
  prepare(m);
  g_selection_reads.clear();
  const WramReadContext* outside = cpu_current_wram_context();
  cpu_set_wram_read_filter_hook(selection_filter);
  run(m.pc, 100000000);
  cpu_set_wram_read_filter_hook(nullptr);
  EXPECT_EQ(cpu_current_wram_context(), outside) << "the previous context is back";
  // INC $105A, TRB $105A and LDA $105A run natively; the cursor routine's two
  // reads at $02:B690 run in the engine.
  std::vector<u32> native;
  for (const WramReadContext& ctx : g_selection_reads) {
    // The engine's cursor reads are left out, since the register checks below hold for the
    // routine's own instructions.
    if (ctx.pc == 0x02B690) continue;
    native.push_back(ctx.pc);
    SCOPED_TRACE(ctx.pc);
    // $01F0 - 7 = $01E9.
    EXPECT_EQ(ctx.S, 0x01F0 - 3 - 1 - 3) << "the caller's JSL, the saved DB and the dispatcher's JSL";
    EXPECT_EQ(ctx.Y, 0x0077);
    EXPECT_EQ(ctx.PB, 0x02);
    // An 8-bit accumulator with 16-bit index registers, in native mode.
    EXPECT_EQ(ctx.m, 1);
    EXPECT_EQ(ctx.x, 0);
    EXPECT_EQ(ctx.e, 0);
    EXPECT_EQ(ctx.engine, 1);
  }
  // One down and one confirm give each instruction a single read, so this also fixes their order.
  EXPECT_EQ(native, (std::vector<u32>{0x02B336, 0x02B341, 0x02B362}));
}

}  // namespace
