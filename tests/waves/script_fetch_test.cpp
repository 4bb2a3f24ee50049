// The script runner's header and fetch on and off against the stock runner of
// the waves image, over the three families and the scripts the image holds.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "game/natives/script_fetch.h"
#include "tests/waves/wave67_support.h"

namespace {

using zvtest::Crafted;
using zvtest::WaveMachine;

constexpr u32 kCallSites[3] = {0x01809A, 0x0180A0, 0x018784};

struct Script {
  const char* name;
  u8 family;
  u16 index;
  bool slot_ok = true;  // family 0: the actor slot at Y satisfies the header
  bool header = true;   // the header runs natively
  u64 commands = 0;     // commands fetched natively
  bool ends = true;     // the end byte is fetched natively
};

using ScriptFetchBase = zvtest::TimelineModuleTest<ZorvekNativeScripts53_BeforeFrame, ZorvekNativeScripts53_ResetForTests>;
class ScriptFetch : public ScriptFetchBase {
 protected:
  std::function<void()> after_start;  // run after the console starts
  WaveMachine run_script(bool native, const Script& sc, u64 slice, bool owner) {
    start(native);
    const u16 y = 0x0080;
    g_ram[0x9C] = sc.family;
    g_ram[0x9D] = (u8)sc.index;
    g_ram[0x048E] = (u8)sc.index;
    g_ram[0x048F] = (u8)(sc.index >> 8);
    g_ram[0x0500 + y] = 0xC8;
    g_ram[0x0518 + y] = sc.slot_ok ? 1 : 0;
    g_ram[0x051B + y] = (u8)sc.index;
    if (after_start) after_start();
    Crafted c{kCallSites[sc.family]};
    c.db = 1;
    c.y = y;
    c.a = 0x0011;
    c.s = 0x01F0;
    c.master = g_apu_last_sync_master + 1000;
    craft(c, true);
    run(c.pc, slice, owner);
    EXPECT_EQ(g_cpu.PB, 1);
    return machine();
  }
};

TEST_F(ScriptFetch, ScriptsMatchTheStockRunner) {
  const Script scripts[] = {
      {"family 0, two commands", 0, 0, true, true, 2},
      {"family 0, forty commands", 0, 4, true, true, 40},
      {"family 0, the last script, at the end of the area", 0, 91, true, true, 2},
      {"family 0, the slot fails its conditions", 0, 0, false, false, 0, false},
      {"family 0, a pointer below the area", 0, 7, true, false, 0, false},
      {"family 1, no command", 1, 1, true, true, 0},
      {"family 1, a command byte of $28", 1, 2, true, true, 1, false},
      {"family 1, a pointer above the area", 1, 11, true, false, 0, false},
      {"family 1, an index at the count", 1, 12, true, false, 0, false},
      {"family 2, three commands", 2, 3, true, true, 3},
      {"family 2, the last script", 2, 74, true, true, 2},
      {"family 2, an index at the count", 2, 75, true, false, 0, false},
  };
  for (const Script& sc : scripts) {
    SCOPED_TRACE(sc.name);
    const WaveMachine off = run_script(false, sc, 100000000, false);
    const WaveMachine on = run_script(true, sc, 100000000, false);
    const ZorvekScripts53Stats st = *ZorvekNativeScripts53_Stats();
    zvtest::expect_same_machine(on, off, sc.name);
    EXPECT_EQ(st.calls[sc.family], 1u);
    EXPECT_EQ(st.headers[sc.family], sc.header ? 1u : 0u);
    EXPECT_EQ(st.commands, sc.commands);
    EXPECT_EQ(st.ends, sc.ends ? 1u : 0u);
    if (sc.header) { EXPECT_EQ(st.fetches[sc.family], sc.commands + (sc.ends ? 1 : 0)); }
    // A refusal hands the rest of the script to the engine (each later hook refuses).
    if (sc.ends) EXPECT_EQ(st.refused, 0u);
    else EXPECT_GT(st.refused, 0u);
  }
}

TEST_F(ScriptFetch, DeadlineEndsTheNativeScriptAndTheEngineFinishesIt) {
  const Script sc{"family 0, forty commands", 0, 4, true, true, 40};
  const WaveMachine whole = run_script(true, sc, 100000000, true);
  u64 deadlines = 0;
  for (u64 slice : {1500u, 2600u, 3700u, 4800u}) {
    SCOPED_TRACE(slice);
    const WaveMachine off = run_script(false, sc, slice, true);
    const WaveMachine on = run_script(true, sc, slice, true);
    const ZorvekScripts53Stats st = *ZorvekNativeScripts53_Stats();
    zvtest::expect_same_machine(on, off, "same deadlines");
    zvtest::expect_same_machine(on, whole, "against the uninterrupted script");
    EXPECT_LE(st.deadlines, 1u) << "the first deadline disarms";
    if (st.deadlines) { EXPECT_EQ(st.ends, 0u) << "the engine finished the script"; }
    deadlines += st.deadlines;
  }
  EXPECT_GE(deadlines, 2u) << "the slices end inside native runs";
}

TEST_F(ScriptFetch, EachWitnessByteAndTheRunnersStackAreCompared) {
  // Back from the first command ($01:CCD8): the ten bytes above the runner's S
  // (the call site's return word, then the eight above it) one at a time, and
  // S itself. The step machine refuses there and the engine runs the rest.
  const Script sc{"family 0, forty commands", 0, 4, true, true, 40};
  std::vector<zvtest::SpoilCase> cases;
  for (u32 k = 0; k < 10; k++) cases.push_back({"stack byte", k, nullptr});
  cases.push_back({"S", 0, [](CpuState* c) { c->S ^= 0x0002; }});
  const WaveMachine off = run_script(false, sc, 100000000, false);
  for (const zvtest::SpoilCase& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.offset));
    after_start = [&] { zvtest::arm_spoil_case(ZorvekNativeScripts53_Process, 0x01CCD8, c, nullptr); };
    const WaveMachine on = run_script(true, sc, 100000000, false);
    after_start = nullptr;
    const ZorvekScripts53Stats st = *ZorvekNativeScripts53_Stats();
    EXPECT_EQ(zvtest::g_spoil_probe.result, 0);
    EXPECT_GT(st.refused, 0u);
    EXPECT_EQ(st.commands, 1u) << "no native fetch after the refusal";
    EXPECT_EQ(st.ends, 0u);
    zvtest::expect_same_machine(on, off, "the engine ran the rest of the script");
  }
}

}  // namespace
