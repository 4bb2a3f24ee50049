// Native-entry call sites in generated code: the hook fixture's module, built with a
// hook table that makes its routine at $00:8100 call the scripted native below. The
// module's yield-path frame pops are counted (they are renamed for it to
// recomp_test_pop_yield).
//
// The fixture: Hooked ($00:8100) stores $42 at $10 and returns with RTL; the caller
// ($00:8110) calls it with JSL, then stores $99 at $11 and returns; $00:8120 jumps
// into Hooked; HookedFused ($00:8130, timed per straight-line run) stores $43 at $10.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "generated/recomp_runtime.h"
#include "tests/recomp/bridge_scope.h"
#include "tests/support/support.h"
#include "tests/support/text_file.h"

namespace rc_hooked_recomp_hooks {
TierResult Hooked_M1X0(CpuState* c);
TierResult Hooked_M1X1(CpuState* c);
TierResult bank_00_8110_M1X0(CpuState* c);
TierResult bank_00_8120_M1X0(CpuState* c);
TierResult HookedFused_M1X0(CpuState* c);
TierResult bank_00_8140_M1X0(CpuState* c);
}  // namespace rc_hooked_recomp_hooks

namespace {

int g_yield_pops = 0;

// What the native was given, and what it does.
struct Seen {
  int calls = 0;
  u16 entry_s = 0;
  u8 entry_kind = 0;
  u32 expected_return = 0;
  u32 result_word = 0;  // as the native found it
  u8 m = 0, x = 0;
  u16 s = 0;  // the live S
  u64 master_clock = 0;
};
Seen g_seen;
std::function<bool(CpuState*, u32*)> g_act;

}  // namespace

void recomp_test_pop_yield() {
  g_yield_pops++;
  RecompStackPop();
}

bool RecompTestHookNative(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result) {
  g_seen.calls++;
  g_seen.entry_s = entry_s;
  g_seen.entry_kind = entry_kind;
  g_seen.expected_return = expected_return;
  g_seen.result_word = *result;
  g_seen.m = cpu->m;
  g_seen.s = cpu->S;
  g_seen.x = cpu->x;
  g_seen.master_clock = cpu->master_clock;
  return g_act ? g_act(cpu, result) : false;
}

namespace {

namespace fx = rc_hooked_recomp_hooks;

constexpr u16 kTop = 0x1FFC;  // S after the outer long call (return to $00:8009)

// Native mode, m 1, x 0, as the fixture's routines run; a long call's return address
// on the stack.
CpuState native_state() {
  CpuState c{};
  c.S = kTop;
  c.m = 1;
  c.entry_kind = 3;
  c.P = cpu_state_pack_p(&c);
  c.master_clock = c.instruction_start = 1000;
  c.wram = g_ram;
  const u8 ret[3] = {0x08, 0x80, 0x00};
  std::memcpy(&g_ram[kTop + 1], ret, 3);
  g_ram[0x10] = g_ram[0x11] = g_ram[0x12] = 0;
  return c;
}

void reset_script(std::function<bool(CpuState*, u32*)> act) {
  g_seen = Seen{};
  g_yield_pops = 0;
  g_act = std::move(act);
}

// A native that performs the routine its own way: pulls the return address of the
// long call and leaves $77 at $12.
bool complete(CpuState* c, u32* result) {
  c->S = (u16)(c->S + 3);
  g_ram[0x12] = 0x77;
  *result = 0;
  return true;
}

TEST(RecompHookSite, TheCallerSeesTheNativesAnswer) {
  struct Row {
    const char* what;
    std::function<bool(CpuState*, u32*)> act;
    TierResult caller_result;
    u8 at10, at11, at12;
    int yield_pops;
    bool unwind;
  };
  const Row rows[] = {
      {"declined: the translated routine runs", nullptr, 0, 0x42, 0x99, 0, 0, false},
      {"a native that declines after looking at its word", [](CpuState*, u32* r) { *r = 5; return false; }, 0, 0x42,
       0x99, 0, 0, false},
      {"completed by the native", complete, 0, 0, 0x99, 0x77, 0, false},
      {"a skip count: the caller abandons its frame and returns one less",
       [](CpuState*, u32* r) { *r = 3; return true; }, 2, 0, 0, 0, 0, false},
      {"the yield value with no unwind pending pops on the yield path",
       [](CpuState*, u32* r) { *r = kTierYieldUnwind; return true; }, kTierYieldUnwind - 1, 0, 0, 0, 1, false},
      {"a yield started by the native",
       [](CpuState* c, u32* r) { *r = interp_bridge_lle_yield_unwind(c, 0x008105); return true; },
       kTierYieldUnwind - 1, 0, 0, 0, 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    BridgeScope scope(~0ull);
    CpuState c = native_state();
    reset_script(row.act);
    const TierResult r = fx::bank_00_8110_M1X0(&c);
    EXPECT_EQ(r, row.caller_result);
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.entry_s, kTop - 3) << "S as the routine was entered";
    EXPECT_EQ(g_seen.entry_kind, 3);
    EXPECT_EQ(g_seen.expected_return, 0x008114u) << "after the caller's JSL";
    EXPECT_EQ(g_seen.result_word, 0u) << "the word is 0 before the call";
    EXPECT_EQ(g_ram[0x10], row.at10);
    EXPECT_EQ(g_ram[0x11], row.at11);
    EXPECT_EQ(g_ram[0x12], row.at12);
    EXPECT_EQ(g_yield_pops, row.yield_pops);
    EXPECT_EQ(interp_bridge_lle_unwind_pending(), row.unwind);
    if (row.unwind) {
      EXPECT_EQ(g_interp_bridge.unwind_pc24, 0x008105u);
    }
    if (row.caller_result == 0) {
      EXPECT_EQ(c.S, kTop + 3) << "both frames returned";
    }
    EXPECT_EQ(g_recomp_stack_top, 0) << "every frame is gone";
    EXPECT_EQ(c.P, cpu_state_pack_p(&c));
  }
}

TEST(RecompHookSite, DirectEntries) {
  struct Row {
    const char* what;
    TranslatedBody body;
    u8 entry_kind;
    std::function<bool(CpuState*, u32*)> act;
    bool x8;
    TierResult result;
    u16 entry_s;
    u32 expected_return;
    int yield_pops;
    u8 at10;  // $42 where the translated routine ran
    u64 clock;  // the master clock the native sees
    u16 s = kTop;  // the live S the native sees
  };
  const Row rows[] = {
      {"entered by a jump: kind 0, no return address", fx::Hooked_M1X0, 0, complete, false, 0, kTop, 0xFFFFFFFFu, 0, 0, 1000},
      {"a completed routine while an unwind is pending pops on the yield path", fx::Hooked_M1X0, 3,
       [](CpuState* c, u32* r) {
         interp_bridge_lle_yield_unwind(c, 0x008105);
         return complete(c, r);
       },
       false, 0, kTop, 0x008009u, 1, 0, 1000},
      {"a tail into the hooked routine hands on the tail caller's frame", fx::bank_00_8120_M1X0, 3, nullptr, false, 0,
       kTop, 0x008009u, 0, 0x42, 1024 /* after the JMP: 3 cycles of slow ROM */},
      {"the variant with 8-bit index registers calls the same native", fx::Hooked_M1X1, 3, complete, true, 0, kTop,
       0x008009u, 0, 0, 1000},
      {"a fused body declined: its routine runs", fx::HookedFused_M1X0, 3, nullptr, false, 0, kTop, 0x008009u, 0, 0x43,
       1000},
      {"a fused body completed by the native", fx::HookedFused_M1X0, 3, complete, false, 0, kTop, 0x008009u, 0, 0, 1000},
      {"a tail after a push passes the tail caller's entry S, not the live one", fx::bank_00_8140_M1X0, 3,
       [](CpuState* c, u32* r) {
         c->S = kTop + 3;  // the whole tail routine returns to its caller
         *r = 0;
         return true;
       },
       false, 0, kTop, 0x008009u, 0, 0, 1046 /* after PHA (22) and JMP (24) */, kTop - 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    BridgeScope scope(~0ull);
    CpuState c = native_state();
    c.entry_kind = row.entry_kind;
    if (row.x8) c.x = 1;
    c.P = cpu_state_pack_p(&c);
    reset_script(row.act);
    EXPECT_EQ(row.body(&c), row.result);
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.entry_s, row.entry_s);
    EXPECT_EQ(g_seen.entry_kind, row.entry_kind);
    EXPECT_EQ(g_seen.expected_return, row.expected_return);
    EXPECT_EQ(g_seen.m, 1);
    EXPECT_EQ(g_seen.x, row.x8 ? 1 : 0) << "the mode bytes of the variant that runs";
    EXPECT_EQ(g_seen.master_clock, row.clock) << "no cycle of the first instruction is charged before the call";
    EXPECT_EQ(g_seen.s, row.s);
    EXPECT_EQ(g_yield_pops, row.yield_pops);
    EXPECT_EQ(g_ram[0x10], row.at10);
    EXPECT_EQ(c.S, kTop + 3) << "returned to the caller";
    EXPECT_EQ(g_recomp_stack_top, 0);
  }
}

TEST(RecompHookSite, ADeadlinePassedByTheCallYieldsBeforeTheNative) {
  // The caller's JSL crosses the deadline: the hooked body yields at its entry in its
  // prologue and the native is not offered the routine.
  BridgeScope scope(1010);
  CpuState c = native_state();
  reset_script(complete);
  EXPECT_EQ(fx::bank_00_8110_M1X0(&c), kTierYieldUnwind - 1);
  EXPECT_EQ(g_seen.calls, 0);
  EXPECT_EQ(g_interp_bridge.unwind_pc24, 0x008100u);
  EXPECT_EQ(g_ram[0x12], 0);
  EXPECT_EQ(g_recomp_stack_top, 0);
}

}  // namespace

namespace {

// The title's hook table over the image with an RTL at each of its addresses.
TEST(RecompHookSite, TheTitleTableGivesEveryHookedRoutineItsBody) {
  std::vector<u8> rom = zvtest::read_file(zvtest::fixture_dir() + "/title_hooks.sfc");
  ASSERT_NE(recomp_module_catalogue_select_for_rom(rom.data(), rom.size()), nullptr);
  std::istringstream table(zvtest::read_text(zvtest::source_dir() + "/game/natives/native_hooks.txt"));
  std::string line;
  int hooks = 0;
  while (std::getline(table, line)) {
    std::istringstream words(line);
    std::string hook, at, native, role, key, value;
    if (!(words >> hook >> at >> native >> role) || hook != "hook") continue;
    hooks++;
    SCOPED_TRACE(line);
    const u32 pc = (u32)std::stoul(at.substr(0, 2), nullptr, 16) << 16 | (u32)std::stoul(at.substr(3), nullptr, 16);
    std::vector<u8> modes;
    while (words >> key >> value)
      if (key == "mode") modes.push_back((u8)((value[1] - '0') << 1 | (value[3] - '0')));
    if (modes.empty()) modes.push_back(2);
    for (u8 mx : modes) {
      BridgeScope scope(~0ull);
      CpuState c = native_state();
      c.m = mx >> 1;
      c.x = mx & 1;
      c.P = cpu_state_pack_p(&c);
      c.PB = (u8)(pc >> 16);
      EXPECT_TRUE(cpu_dispatch_has_entry(&c, pc)) << "mode " << (int)mx;
      // The music natives run a refused routine in the interpreter tier, which needs a
      // console; the others decline here and the translated RTL returns.
      if ((pc >> 16) == 0x0C) continue;
      EXPECT_EQ(cpu_dispatch_pc_paired(&c, pc, 3), 0u);
      EXPECT_EQ(c.S, kTop + 3) << "returned";
    }
  }
  EXPECT_EQ(hooks, 37);
  snes_program_module_select(nullptr);
}

}  // namespace
