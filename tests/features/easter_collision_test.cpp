// The cameo's collision body: the axis decision as a table around the anchor
// (1232, 1008), and the hook and filter with each of their conditions.
#include <gtest/gtest.h>

#include <vector>

#include "game/features/easter_collision.h"
#include "guest/program_module.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "guest/dispatch.h"
#include "guest/game_info.h"
#include "runtime/savestate.h"
#include "tests/support/actor_scene.h"
#include "tests/support/zorvek_image_test.h"

namespace {

// Checks how a walking hero is kept out of the cameo: a pure decision for each axis, then an
// opcode hook and a WRAM read filter that apply it. The hook runs at the movement call and arms a
// blocked step; the filter then answers 0 for the velocity bytes it is asked about. The fixture
// keeps its own WRAM and registers, and the body callback says whether the cameo stands. Init has
// to run with the contract injected before the hook can arm anything.
constexpr i32 kBx = 1232, kBy = 1008;

// The rows fit a reach of under 18 px across and under 10 px down, measured after the step: 1214 +
// 2 is 16 px from 1232 and blocks, 1212 + 2 is 18 px away and does not. Y is judged from the
// column X ends in, so at the top corner X moves to 1216 and Y, going from -11 to -9, enters.
TEST(EasterCollision, OnlyTheAxisThatWouldEnterTheBodyIsBlocked) {
  const struct {
    const char* name;
    i32 x, y, vx, vy;
    bool block_x, block_y;
  } cases[] = {
      {"from the left, 2 px into reach", 1214, kBy, 2, 0, true, false},
      {"from the left, still outside", 1212, kBy, 2, 0, false, false},
      {"from the right, 2 px into reach", 1250, kBy, -2, 0, true, false},
      {"from the right, still outside", 1252, kBy, -2, 0, false, false},
      {"walking away on the left", 1214, kBy, -2, 0, false, false},
      {"inside, walking towards", 1220, kBy, 1, 0, true, false},
      {"inside, walking away", 1220, kBy, -1, 0, false, false},
      {"on the anchor column", kBx, kBy, 3, 0, false, false},
      {"no horizontal step", 1214, kBy, 0, 0, false, false},
      {"a row 10 px below", 1214, kBy + 10, 2, 0, false, false},
      {"from above", kBx, kBy - 11, 0, 3, false, true},
      {"from above, still outside", kBx, kBy - 13, 0, 3, false, false},
      {"from below", kBx, kBy + 10, 0, -1, false, true},
      {"diagonal into the top corner: only y enters", 1214, kBy - 11, 2, 2, false, true},
      {"diagonal into the side: only x enters", 1214, kBy, 2, 1, true, false},
      {"diagonal, x clear of the body", 1212, kBy - 11, 2, 3, false, false},
      {"sliding down the body's side", 1214, kBy - 5, 0, 2, false, false},
      {"sliding along the top, pushing down", 1225, kBy - 10, 1, 2, false, true},
  };
  for (const auto& c : cases) {
    const ZorvekCameoAxes a = ZorvekEasterCollision_Decide(c.x, c.y, c.vx, c.vy, kBx, kBy);
    EXPECT_EQ(a.x, c.block_x) << c.name;
    EXPECT_EQ(a.y, c.block_y) << c.name;
  }
}

}  // namespace

namespace {

bool s_stands = true;
// Writes the anchor even when it returns false, so a caller must go by the return value.
bool body(const u8*, u64, i32* x, i32* y) {
  *x = kBx;
  *y = kBy;
  return s_stands;
}

// Fills the variants of a dispatch entry, whose mere presence marks the step as translated.
TierResult no_body(CpuState*) { return 0; }

// The hook and the filter called as the engine calls them: the hero about to
// step right into the body at $01:80C4, then the movement routine's reads.
class EasterCollisionHook : public zvtest::ZorvekImageTest {
 protected:
  std::vector<u8> w = std::vector<u8>(kWramSize, 0);
  CpuState cpu{};

  void SetUp() override {
    ZorvekImageTest::SetUp();
    // An ASSERT that fails in the base SetUp returns only from that function, so the rest must be
    // skipped here.
    if (HasFatalFailure()) return;
    s_stands = true;
    // The contract is needed only while Init judges the ROM; Enabled still holds after it is
    // withdrawn.
    rom_contract_inject(&contract.table);
    ZorvekEasterCollision_Init(rom.data(), (u32)rom.size(), body);
    rom_contract_inject(nullptr);
    ASSERT_TRUE(ZorvekEasterCollision_Enabled());
    w[0x0500] = 0xC0;
    put16(0x0502, 1214);
    put16(0x0504, kBy);
    put16(0x0506, 2);
    cpu.wram = w.data();
    zvtest::actor_registers(&cpu, 0);
    cpu.PB = 1;
    // From S $01F0 the call at $01:80C4 pushes $80C6 at $01EF and the nested call pushes $A4D5 at
    // $01ED, leaving S at $01EC as read_context has it.
    cpu.S = 0x01F0;
    cpu.Y = 0x0123;
    put16(0x01ED, 0xA4D5);  // the movement routine's return, then the step's
    put16(0x01EF, 0x80C6);
  }
  // The selected program, the rollback flag and the feature are global, so they are reset even
  // when a test stopped early.
  void TearDown() override {
    cpu_select_program(nullptr, 0, nullptr, 0);
    rtl_set_rollback_load(false);
    ZorvekEasterCollision_Init(nullptr, 0, nullptr);
  }
  void put16(u32 at, u16 v) {
    w[at] = (u8)v;
    w[at + 1] = (u8)(v >> 8);
  }
  // The read of the X velocity's low byte at $01:A4F1 inside the routine.
  WramReadContext read_context() const { return WramReadContext{0x01A4F1, 0x01EC, 0x0123, 1, 0, 0, 0, 1}; }
  // Passes in the stored byte, so with a velocity of 2 a result of 2 means untouched and 0 means
  // blocked.
  u8 read(const WramReadContext& c, u32 offset = 0x0506) {
    return ZorvekEasterCollision_FilterRead(offset, w[offset], &c, w.data());
  }
};

TEST_F(EasterCollisionHook, TheVelocityReadsZeroOnlyInsideTheArmedStep) {
  ZorvekEasterCollision_Opcode(&cpu, 0x0180C4);
  const WramReadContext ok = read_context();
  EXPECT_EQ(read(ok), 0);
  EXPECT_EQ(read(ok, 0x0507), 0) << "either byte of the word";
  EXPECT_EQ(read(ok, 0x0508), 0) << "the Y velocity is 0 anyway";
  const struct {
    const char* name;
    void (*change)(WramReadContext*, std::vector<u8>*);
  } cases[] = {
      {"another PC", [](WramReadContext* c, std::vector<u8>*) { c->pc = 0x01A4F4; }},
      {"an 8-bit accumulator", [](WramReadContext* c, std::vector<u8>*) { c->m = 1; }},
      {"another stack level", [](WramReadContext* c, std::vector<u8>*) { c->S -= 2; }},
      {"another Y", [](WramReadContext* c, std::vector<u8>*) { c->Y++; }},
      {"another bank", [](WramReadContext* c, std::vector<u8>*) { c->PB = 2; }},
      {"another caller", [](WramReadContext*, std::vector<u8>* w) { (*w)[0x01ED] ^= 1; }},
      {"the hero moved", [](WramReadContext*, std::vector<u8>* w) { (*w)[0x0502] ^= 1; }},
      {"another frame", [](WramReadContext*, std::vector<u8>* w) { (*w)[0x0408]++; }},
      {"the velocity changed", [](WramReadContext*, std::vector<u8>* w) { (*w)[0x0506] = 3; }},
  };
  for (const auto& c : cases) {
    std::vector<u8> saved = w;
    WramReadContext ctx = ok;
    c.change(&ctx, &w);
    // The expected value is the byte as it now stands: 3 in the row that changes the velocity, 2
    // in the others.
    EXPECT_EQ(read(ctx), w[0x0506]) << c.name;
    w = saved;
  }
  s_stands = false;
  EXPECT_EQ(read(ok), 2) << "the cameo left";
  s_stands = true;
  // Raised and put back so that the last check depends on the disarm alone.
  g_rtl_state_generation++;
  EXPECT_EQ(read(ok), 2) << "a load";
  g_rtl_state_generation--;
  ZorvekEasterCollision_Opcode(&cpu, 0x0180C7);
  EXPECT_EQ(read(ok), 2) << "disarmed after the movement call";
}

TEST_F(EasterCollisionHook, ATranslatedStepOrARollbackLoadArmsNothing) {
  const u64 blocked = ZorvekEasterCollision_BlockedSteps();
  static const DispatchEntry kStep[] = {{0x0180C4, {no_body, no_body, no_body, no_body}, 0}};
  cpu_select_program(kStep, 1, nullptr, 0);
  ZorvekEasterCollision_Opcode(&cpu, 0x0180C4);
  cpu_select_program(nullptr, 0, nullptr, 0);
  rtl_set_rollback_load(true);
  ZorvekEasterCollision_Opcode(&cpu, 0x0180C4);
  rtl_set_rollback_load(false);
  EXPECT_EQ(ZorvekEasterCollision_BlockedSteps(), blocked);
  EXPECT_EQ(read(read_context()), 2);
  // Only the two conditions were lifted, so arming now shows that they were what refused it
  // before.
  ZorvekEasterCollision_Opcode(&cpu, 0x0180C4);
  EXPECT_EQ(ZorvekEasterCollision_BlockedSteps(), blocked + 1) << "the same step armed";
}

TEST_F(EasterCollisionHook, TheShippedContractLeavesTheCameoPassable) {
  // Init again without an injected contract replaces the enabled state that SetUp left.
  ZorvekEasterCollision_Init(rom.data(), (u32)rom.size(), body);
  EXPECT_FALSE(ZorvekEasterCollision_Enabled());
  ZorvekEasterCollision_Opcode(&cpu, 0x0180C4);
  EXPECT_EQ(read(read_context()), 2);
}

}  // namespace
