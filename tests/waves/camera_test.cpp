// The camera routine on and off against the waves image in its stock and
// camera-centred forms: equal machines, how much ran natively, and the source
// profile that picks the op table (and the native-block program).
#include <gtest/gtest.h>

#include <vector>

#include "game/binding/rom_contract.h"
#include "game/natives/camera_routine.h"
#include "tests/waves/wave67_support.h"

namespace {

using zvtest::Crafted;
using zvtest::WaveMachine;

class Camera : public zvtest::WavesTest {
 protected:
  std::vector<u8> stock, centred;
  void SetUp() override {
    WavesTest::SetUp();
    stock = centred = rom;
    ASSERT_TRUE(rom_contract_apply_camera_centring(centred.data(), (u32)centred.size()));
    before_frames = {ZorvekCamera68_BeforeFrame};
  }
  void TearDown() override {
    ZorvekCamera68_ResetForTests();
    WavesTest::TearDown();
  }
  void start(bool native) {
    boot(native);
    ZorvekCamera68_ResetForTests();
  }
  // A run from the call site with the slot bytes and $0519 set; the set-up's
  // gates open.
  WaveMachine run_case(bool native, const Crafted& c, u8 state, u32 deadline_pc = 0, bool active = true) {
    start(native);
    for (u32 i = 0x0500; i < 0x0540; i++) g_ram[i] = (u8)(i * 7);
    g_ram[0x0500] = active ? 0xC0 : 0x00;
    g_ram[0x0519] = state;
    g_ram[0x1EF0] = 1;
    if (deadline_pc) zvtest::arm_deadline_probe(ZorvekCamera68_Process, deadline_pc);
    craft(c);
    run(c.pc, 100000000);
    return machine();
  }
};

Crafted at(u32 pc, u16 x) {
  Crafted c{pc};
  c.db = 1;
  c.s = 0x01F0;
  c.x = x;
  c.y = 0x0456;
  c.master = 2000000;
  return c;
}

TEST_F(Camera, SourceProfileNeedsBothSpansOfOneForm) {
  rom_contract_inject(&contract.table);
  std::vector<u8> mixed = stock;  // the stock loop with the centred routine
  std::copy(centred.begin() + 0x83D8, centred.begin() + 0x84A7, mixed.begin() + 0x83D8);
  std::vector<u8> other = centred;  // the centred loop with the stock routine
  std::copy(stock.begin() + 0x83D8, stock.begin() + 0x84A7, other.begin() + 0x83D8);
  struct Case {
    const char* name;
    const std::vector<u8>* image;
    int profile;
  } cases[] = {{"stock", &stock, 1}, {"centred", &centred, 2}, {"stock loop, centred routine", &mixed, 0},
               {"centred loop, stock routine", &other, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(ZorvekCamera68_Source(k.image->data(), (u32)k.image->size()), k.profile);
  }
  EXPECT_TRUE(ZorvekCamera68_SourceChecked());
  EXPECT_EQ(ZorvekCamera68_Source(stock.data(), 0x80000), 0) << "not a 1 MiB image";
  EXPECT_EQ(ZorvekCamera68_Source(nullptr, 0x100000), 0);
  rom_contract_inject(nullptr);
  EXPECT_FALSE(ZorvekCamera68_SourceChecked()) << "the shipped table has no camera values";
  EXPECT_EQ(ZorvekCamera68_Source(stock.data(), (u32)stock.size()), 0);
  EXPECT_EQ(ZorvekCamera68_Source(centred.data(), (u32)centred.size()), 0);

  // A profile of 0 registers nothing: the mixed image runs as the interpreter.
  rom = mixed;
  start(true);
  ZorvekCamera68_BeforeFrame();
  EXPECT_EQ(interp_bridge_pre_opcode_hooks_at(0x0183D8, nullptr, 0), 0u);
}

TEST_F(Camera, RoutineMatchesTheInterpreter) {
  struct Case {
    const char* name;
    bool centred;
    u32 pc;
    u16 x;
    u8 state;
    u64 stock, center;
    u32 deadline_pc;
  } cases[] = {
      {"stock, $0519 negative: BMI to the RTS", false, 0x01809D, 0x1234, 0x80, 4, 0, 0},
      {"stock, step 0 (through the gate)", false, 0x01809D, 0x1234, 0x00, 12, 0, 0},
      {"stock, step 3", false, 0x01809D, 0x1234, 0x03, 12, 0, 0},
      {"stock, a deadline at the first step", false, 0x01809D, 0x1234, 0x02, 12, 0, 0x0183D8},
      {"stock, a deadline after the push", false, 0x01809D, 0x1234, 0x01, 12, 0, 0x0183E3},
      {"centred, slot 0: four calls", true, 0x0180CA, 0x0000, 0x05, 0, 9, 0},
      {"centred, another slot: BNE to the PLY", true, 0x0180CA, 0x0040, 0x05, 0, 4, 0},
      {"centred, a deadline after the calls", true, 0x0180CA, 0x0000, 0x05, 0, 9, 0x0183EB},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    rom = k.centred ? centred : stock;
    const WaveMachine off = run_case(false, at(k.pc, k.x), k.state);
    const WaveMachine on = run_case(true, at(k.pc, k.x), k.state, k.deadline_pc);
    const ZorvekCamera68Stats st = *ZorvekCamera68_Stats();
    zvtest::expect_same_machine(on, off, k.name);
    if (k.deadline_pc) zvtest::expect_deadline_probe_served();
    EXPECT_EQ(st.entries, 1u);
    EXPECT_EQ(st.stock, k.stock);
    EXPECT_EQ(st.center, k.center);
    EXPECT_EQ(st.refused, 0u);
    u32 pc = 0;
    EXPECT_FALSE(ZorvekCamera68_Expecting(&pc)) << "the owner ends at the jump or return out";
  }
  rom = stock;
}

TEST_F(Camera, BothBytesOfTheReturnWordAreCompared) {
  // The owner's return word at entry S + 1, changed one byte at a time at the
  // second step: the step refuses and the engine finishes the routine.
  for (u32 k = 0; k < 2; k++) {
    SCOPED_TRACE(k);
    rom = stock;
    start(true);
    for (u32 i = 0x0500; i < 0x0540; i++) g_ram[i] = (u8)(i * 7);
    g_ram[0x0500] = 0xC0;
    g_ram[0x0519] = 0x00;
    g_ram[0x1EF0] = 1;
    zvtest::arm_stack_spoil(ZorvekCamera68_Process, 0x0183DA, k, [] {
      u32 pc = 0;
      return ZorvekCamera68_Expecting(&pc);
    });
    craft(at(0x01809D, 0x1234));
    run(0x01809D, 100000000);
    EXPECT_EQ(zvtest::g_spoil_probe.result, 0);
    EXPECT_FALSE(zvtest::g_spoil_probe.armed_after);
    EXPECT_EQ(ZorvekCamera68_Stats()->stock, 1u) << "the first step only";
  }
}

TEST_F(Camera, OnlyTheProfilesCallSiteArms) {
  struct Case {
    const char* name;
    bool centred;
    u32 pc;
    u16 s;
  } cases[] = {
      {"stock image, the actor loop's last call", false, 0x0180CA, 0x01F0},
      {"centred image, the set-up's call site (NOPs)", true, 0x01809D, 0x01F0},
      {"stock image, S below the stack area", false, 0x01809D, 0x0110},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    rom = k.centred ? centred : stock;
    Crafted c = at(k.pc, 0x0000);
    c.s = k.s;
    // No active slot: the centred image's actor loop never reaches its call.
    const WaveMachine off = run_case(false, c, 0x80, 0, false);
    const WaveMachine on = run_case(true, c, 0x80, 0, false);
    zvtest::expect_same_machine(on, off, k.name);
    EXPECT_EQ(ZorvekCamera68_Stats()->entries, 0u);
    EXPECT_EQ(ZorvekCamera68_Stats()->stock + ZorvekCamera68_Stats()->center, 0u);
  }
  rom = stock;
}

}  // namespace
