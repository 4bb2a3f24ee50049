// The death menu on and off against the stock code of the waves image: the
// pads' sequences through its wait, cursor and confirmation paths (the save
// check at $00:93BB answering 0 or not), reached through the interpreted
// dispatcher and through its compiled jump; frame boundaries in the frame wait;
// a refusal before the cursor is redrawn; the dispatch entry's arming.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "game/natives/death_menu.h"
#include "snes/cart.h"
#include "snes/snes.h"
#include "tests/waves/wave68_support.h"

namespace {

using zvtest::WaveMachine;

// Pad pairs ($022E, $022F) that the frame wait hands out, one pair a call.
struct Menu {
  const char* name;
  std::vector<u8> pads;
  u8 check;   // what $00:93BB answers
  u8 cursor;  // the confirmed cursor in $A4
  u64 draws;  // the cursor routine's runs
};

class DeathMenu : public zvtest::Wave68Test {
 protected:
  void prepare(const Menu& m) {
    craft_far_call(0x0E);
    g_ram[0x1EFE] = g_ram[0x1EFF] = 0;
    for (size_t i = 0; i < m.pads.size(); i++) g_ram[0x1F00 + i] = m.pads[i];
    // The menu's question to the save check is what is under test, not the
    // check itself: its entry at $00:93BB answers from $1E32 (LDA $1E32, RTL).
    static const u8 kCheckAnswer[] = {0xAD, 0x32, 0x1E, 0x6B};
    std::memcpy(g_snes->cart->rom + 0x13BB, kCheckAnswer, sizeof kCheckAnswer);
    g_ram[0x1E32] = m.check;
    g_ram[0xA4] = 0x77;
  }
  WaveMachine show(bool native, const Menu& m, bool compiled_jump = false) {
    start(native, compiled_jump);
    prepare(m);
    run(0x008E72, 100000000);
    return machine();
  }
};

const Menu kMenus[] = {
    {"a wait, then confirm at cursor 0", {0x00, 0x00, 0x00, 0x10, 0x80, 0x00}, 0, 0, 1},
    {"cursor 0, the check answers non-zero: back to the loop", {0x20, 0x00, 0x80, 0x00, 0x00, 0x04, 0x80, 0x00}, 5,
     1, 2},
    {"toggle to 1 and confirm with bit 4", {0x10, 0x00, 0x00, 0x08, 0x00, 0x10}, 0, 1, 2},
    {"two toggles, then the check answers 0", {0x00, 0x40, 0x00, 0x04, 0x00, 0x0C, 0x80, 0x00}, 0, 0, 3},
};

TEST_F(DeathMenu, MenusMatchTheStockRoutine) {
  for (const bool compiled : {false, true})
    for (const Menu& m : kMenus) {
      const std::string name = std::string(m.name) + (compiled ? ", compiled jump" : "");
      SCOPED_TRACE(name);
      const WaveMachine off = show(false, m, compiled);
      EXPECT_EQ(ZorvekDeathMenu68_Stats()->entries, 0u);
      const WaveMachine on = show(true, m, compiled);
      const ZorvekDeathMenu68Stats st = *ZorvekDeathMenu68_Stats();
      zvtest::expect_same_machine(on, off, name);
      EXPECT_EQ(on.wram[0xA4], m.cursor);
      EXPECT_EQ(st.entries, 1 + m.draws);
      EXPECT_EQ(st.child, 13 * m.draws);
      EXPECT_GT(st.parent, 0u);
      EXPECT_EQ(st.refused, 0u);
      for (u32 p = 0; p < 2; p++) {
        EXPECT_FALSE(ZorvekDeathMenu68_OwnerArmed(p)) << "disarmed at the exits";
        EXPECT_FALSE(ZorvekDeathMenu68_PendingArmed(p));
      }
    }
}

// A frame that ends inside the frame wait ($00:895D, which goes on at
// $00:8E40): the menu's owner waits above S and the steps resume at the
// wait's return point.

TEST_F(DeathMenu, EveryByteEachOwnerKeepsIsCompared) {
  // The menu's owner keeps seven bytes of its caller's frame, the cursor
  // routine's its return word: each changed at a later step of its part
  // refuses it, and the engine shows the menu with the same machine.
  const Menu& m = kMenus[0];
  const WaveMachine off = show(false, m);
  struct Case {
    u32 part, pc, bytes;
  } cases[] = {{0, 0x02D554, 7}, {1, 0x02D59F, 2}};
  for (const Case& c : cases)
    for (u32 k = 0; k < c.bytes; k++) {
      SCOPED_TRACE(std::to_string(c.part) + " byte " + std::to_string(k));
      start(true, false);
      prepare(m);
      zvtest::arm_stack_spoil(ZorvekDeathMenu68_Process, c.pc, k,
                              c.part ? +[] { return ZorvekDeathMenu68_OwnerArmed(1); }
                                     : +[] { return ZorvekDeathMenu68_OwnerArmed(0); });
      run(0x008E72, 100000000);
      EXPECT_EQ(zvtest::g_spoil_probe.result, 0);
      EXPECT_FALSE(zvtest::g_spoil_probe.armed_after);
      zvtest::expect_same_machine(machine(), off, "spoiled");
    }
}

TEST_F(DeathMenu, FrameEndingInTheFrameWaitKeepsTheMenu) {
  const Menu& m = kMenus[0];
  show(true, m);
  const ZorvekDeathMenu68Stats whole = *ZorvekDeathMenu68_Stats();
  struct Case {
    const char* name;
    u32 skip;
  } cases[] = {{"in the first wait (back at $02:D56A)", 0}, {"in the loop's wait (back at $02:D57E)", 2}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto show_with_yield = [&](bool native) {
      start(native);
      zvtest::arm_yield_probe(0x008E40, k.skip);
      prepare(m);
      EXPECT_GE(run(0x008E72, 100000000), 2u) << "the wait yielded";
      return machine();
    };
    const WaveMachine off = show_with_yield(false);
    const WaveMachine on = show_with_yield(true);
    zvtest::expect_same_machine(on, off, k.name);
    EXPECT_EQ(ZorvekDeathMenu68_Stats()->parent, whole.parent);
    EXPECT_EQ(ZorvekDeathMenu68_Stats()->child, whole.child);
    EXPECT_EQ(ZorvekDeathMenu68_Stats()->refused, 0u);
  }
}

// A load (the generation moves) before the toggle's store: the menu is refused
// from there on, the JSR at $02:D597 arms nothing and the cursor routine runs
// in the engine; the next before-frame finds nothing armed.
void load_probe(CpuState*, u32 pc) {
  if (pc == 0x02D58E) g_rtl_state_generation++;
}

TEST_F(DeathMenu, RefusalBeforeTheRedrawLeavesTheCursorToTheEngine) {
  const Menu& m = kMenus[2];
  auto show_with_load = [&](bool native) {
    start(native);
    EXPECT_TRUE(interp_bridge_add_pre_opcode_hook(0x02D58E, load_probe));
    prepare(m);
    const auto frames = before_frames;
    for (auto f : frames) f();
    before_frames.clear();  // the whole menu runs in one frame
    run(0x008E72, 100000000);
    before_frames = frames;
    return machine();
  };
  const WaveMachine off = show_with_load(false);
  const WaveMachine on = show_with_load(true);
  const ZorvekDeathMenu68Stats st = *ZorvekDeathMenu68_Stats();
  zvtest::expect_same_machine(on, off, "a load in the menu");
  EXPECT_EQ(st.child, 13u) << "the first draw only";
  EXPECT_EQ(st.entries, 2u);
  EXPECT_GT(st.refused, 0u);
  ZorvekDeathMenu68_BeforeFrame();
  for (u32 p = 0; p < 2; p++) {
    EXPECT_FALSE(ZorvekDeathMenu68_OwnerArmed(p));
    EXPECT_FALSE(ZorvekDeathMenu68_PendingArmed(p));
  }
}

// The compiled jump's entry alone (the state after the dispatcher's JSL, no
// hook at $00:80E0 seen) arms the menu, which then runs natively.
TEST_F(DeathMenu, DispatchEntryArmsTheMenuBeforeItsJump) {
  const Menu& m = kMenus[0];
  auto at_jump = [&](bool native) {
    start(native, false);
    for (auto f : before_frames) f();
    prepare(m);
    craft_dispatch_frame({0x4E, 0xD5, 0x02, 0x0E}, 0x0123);
  };
  at_jump(false);
  run(0x0080E6, 100000000);
  const WaveMachine off = machine();
  at_jump(true);
  struct Call {
    const char* name;
    u8 kind;
    u32 ret;
    u8 number;
    bool arms;
  } calls[] = {{"a near call", 2, 0x0080E4, 0x0E, false},
               {"routine 14 named 15", 3, 0x0080E4, 0x0F, false},
               {"the call", 3, 0x0080E4, 0x0E, true}};
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    g_ram[0x13] = c.number;
    const WaveMachine before = machine();
    u32 result = 0;
    EXPECT_FALSE(ZorvekDeathMenu68_DispatchEntry(&g_cpu, g_cpu.S, c.kind, c.ret, &result));
    zvtest::expect_same_machine(machine(), before, c.name);
    EXPECT_EQ(ZorvekDeathMenu68_PendingArmed(0), c.arms);
  }
  before_frames.clear();
  run(0x0080E6, 100000000);
  zvtest::expect_same_machine(machine(), off, "from the entry");
  EXPECT_EQ(ZorvekDeathMenu68_Stats()->entries, 2u);
  EXPECT_EQ(ZorvekDeathMenu68_Stats()->child, 13u);
  EXPECT_EQ(ZorvekDeathMenu68_Stats()->refused, 0u);
}

}  // namespace
