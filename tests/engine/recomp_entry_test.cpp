/*
 * Checks that the jump-in lookup, which may answer from memory, agrees with a fresh lookup after
 * state it depends on changes. Each case boots a console, asks for the body at one address twice,
 * applies one change and asks again. The expected answer comes from the plain dispatch lookup
 * combined with the bounce exclusions, so a stale remembered body shows up as a mismatch.
 */
#include "engine/recomp_entry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "engine/bounce.h"
#include "engine/bridge.h"
#include "engine/hooks.h"
#include "engine_fixture.h"
#include "base/fnv.h"
#include "snes/cart.h"

namespace {

using zvtest::EngineFixture;

// The four A bodies differ only in identity, so switching mode at $00:9000 yields a different
// pointer to compare.
TierResult BodyA0(CpuState*) { return 0; }
TierResult BodyA1(CpuState*) { return 0; }
TierResult BodyA2(CpuState*) { return 0; }
TierResult BodyA3(CpuState*) { return 0; }
TierResult BodyB(CpuState*) { return 0; }
TierResult BodyRam(CpuState*) { return 0; }

const DispatchEntry kTableA[] = {
    {0x009000, {BodyA0, BodyA1, BodyA2, BodyA3}, 0},
    {0x7E2000, {BodyRam, BodyRam, BodyRam, BodyRam}, 0},
};
const DispatchEntry kTableB[] = {
    {0x009000, {BodyB, BodyB, BodyB, BodyB}, 0},
};
const u8 kRamCode[] = {0xA9, 0x01, 0x60};  // LDA #1; RTS at $7E:2000
RamRoutineGuard g_guard[1];

// The body the lookup gives without any remembered answer.
TranslatedBody Plain(u32 pc) {
  TranslatedBody body = cpu_dispatch_jump_in_body(&g_cpu, pc);
  // An excluded target counts as having no body, so null is a valid answer here.
  return body && lle_bounce_target_excluded(pc) ? nullptr : body;
}

class JumpInBodies : public EngineFixture {
 protected:
  void SetUp() override {
    Boot();
    u32 h = kFnv32Basis;
    // FNV-1a over the same bytes that are copied to $7E:2000, so the guard matches until a case
    // alters one of them.
    for (u8 b : kRamCode) h = (h ^ b) * kFnv32Prime;
    g_guard[0] = RamRoutineGuard{0x7E2000, sizeof kRamCode, h};
    for (u32 i = 0; i < sizeof kRamCode; i++) g_ram[0x2000 + i] = kRamCode[i];
    cpu_select_program(kTableA, 2, g_guard, 1);
    g_cpu.m = 1;
    g_cpu.x = 0;
  }
  void TearDown() override {
    interp_file_targets_load(nullptr);
    EngineFixture::TearDown();
  }
};

// Each change must reach an answer given before it: the remembered body has to follow.
TEST_F(JumpInBodies, EveryChangeThatDecidesTheBodyIsSeen) {
  const std::string targets = ::testing::TempDir() + "zv_jump_in_targets";
  // Neither table has a row for $80:9000, so that case starts from a body found through the bank
  // mirror.
  struct Case {
    const char* change;
    u32 pc;
    std::function<void(Snes*)> apply;
  } const cases[] = {
      {"another program", 0x009000, [](Snes*) { cpu_select_program(kTableB, 1, nullptr, 0); }},
      {"the interpreted program", 0x009000, [](Snes*) { cpu_select_interpreted_program(); }},
      {"a bounce exclusion", 0x009000,
       [](Snes*) {
         const u32 pcs[] = {0x009000};
         interp_bridge_set_lle_bounce_exclusions(pcs, 1);
       }},
      {"an interpreter target list", 0x009000,
       [&](Snes*) {
         // The file is closed before loading, because buffered text may not have reached it yet.
         FILE* f = std::fopen(targets.c_str(), "w");
         std::fputs("009000\n", f);
         std::fclose(f);
         interp_file_targets_load(targets.c_str());
       }},
      {"the mode", 0x009000, [](Snes*) { g_cpu.m = 0; }},
      {"the cartridge image (the bank $80 mirror)", 0x809000,
       [](Snes* snes) { cart_load(snes->cart, kCartLoRom, nullptr, 0, 0); }},
      {"the routine's bytes in work RAM", 0x7E2000, [](Snes*) { g_ram[0x2001] = 0x02; }},
  };
  // Every case gets its own SetUp and TearDown, so one change does not carry into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    SetUp();
    const TranslatedBody before = recomp_entry_jump_in_body(&g_cpu, c.pc);
    EXPECT_EQ(before, Plain(c.pc));
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(recomp_entry_jump_in_body(&g_cpu, c.pc), before) << "asked again";
    c.apply(snes_);
    const TranslatedBody after = Plain(c.pc);
    // Without this check, a change with no effect would let a stale answer pass.
    EXPECT_NE(after, before) << "the change does not change the answer";
    EXPECT_EQ(recomp_entry_jump_in_body(&g_cpu, c.pc), after);
    TearDown();
  }
  std::remove(targets.c_str());
}

}  // namespace
