// The native inline-table runner against the guest dispatcher of the synthetic
// image. Each case is run twice from the same console: with the image's contract
// injected, the native takes the call (inside a bounce, as from the dispatcher's
// translated body), enters the target's body and hands the owner's continuation
// back to the interpreter; with the shipped, empty table it declines and the
// interpreter runs the guest dispatcher. Registers, flag bytes, WRAM, the audio
// unit's RAM, the master clock and the cycle count must be equal at the end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/bridge.h"
#include "generated/recomp_runtime.h"
#include "engine/tier_dispatch.h"
#include "guest/tier_result.h"
#include "game/binding/rom_contract.h"
#include "game/natives/endgame.h"
#include "game/natives/inline_table.h"
#include "host/diag/crash_handler.h"
#include "hostbase/host_report.h"
#include "guest/call_stack.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "guest/dispatch.h"
#include "runtime/frame.h"
#include "runtime/game.h"
#include "snes/apu.h"
#include "snes/snes.h"
#include "tests/host/host_scratch.h"
#include "tests/natives/natives_support.h"
#include "tests/support/support.h"
#include "tests/support/zorvek_image_test.h"

#if ZV_HOOKED_MUSIC_MODULE
// The fixture's module built with the title's hook table: the dispatcher's body
// offers the routine to the native at its top.
namespace rc_hooked_zorvek_music {
TierResult Zorvek_InlineTable_SourcePrefix80E9_M1X0(CpuState* c);
}  // namespace rc_hooked_zorvek_music
#endif

namespace {

constexpr u16 kHarnessReturn = 0x8FFF;  // where the continuation's own return goes

// A translated body that hands its routine to the interpreter tier (run outside
// the bounce, so that it completes there): what a target's body leaves behind.
TierResult interpreted(CpuState* cpu, u32 pc) {
  const i32 owner = g_interp_bridge.bounce_owner_depth;
  g_interp_bridge.bounce_owner_depth = 0;
  const TierResult r = interp_tier_dispatch_tail(cpu, pc, pc, cpu->S, 2);
  g_interp_bridge.bounce_owner_depth = owner;
  return r;
}
template <u32 PC>
TierResult body(CpuState* cpu) {
  return interpreted(cpu, PC);
}

// Bodies for the forty ordinary targets, the one that pulls a byte too many and
// one that takes inline argument bytes; $01:E110 has none.
template <size_t... I>
constexpr std::array<DispatchEntry, sizeof...(I) + 2> make_table(std::index_sequence<I...>) {
  return {{{0x01E000 + 6 * I, {nullptr, nullptr, body<0x01E000 + 6 * I>, nullptr}, 0}...,
           {0x01E100, {nullptr, nullptr, body<0x01E100>, nullptr}, 0},
           {0x01E120, {nullptr, nullptr, body<0x01E120>, nullptr}, 2}}};
}
constexpr auto kTable = make_table(std::make_index_sequence<40>());

// The script the runner's fetch loop reads after a command (the script site's
// continuation at $01:CCD8) ends at once: the pointer at $A1 names WRAM $7F:0000,
// whose byte at Y is the end mark.
void script_ends(u16 y) {
  g_ram[0x00A1] = 0x00;
  g_ram[0x00A2] = 0x00;
  g_ram[0x00A3] = 0x7F;
  g_ram[0x10000 + y] = 0xFF;
}

struct Machine : zvtest::MachineImage {
  u32 out = 0;
  bool handled = false;
};

void expect_same(const Machine& a, const Machine& b, const std::string& what) {
  zvtest::expect_same_registers(a.cpu, b.cpu, what);
  zvtest::expect_same_clocks(a.cpu, b.cpu, what);
  zvtest::expect_same_bytes(a.wram, b.wram, what + ": WRAM");
  zvtest::expect_same_bytes(a.aram, b.aram, what + ": audio RAM");
}

// One long call of the dispatcher from a table site, as the owner makes it after
// its near caller (whose continuation is `continuation`) called it.
struct Call {
  u16 site;
  u16 continuation;
  u16 a;
  u16 y = 0x1234;
  u16 s = 0x1F80;  // S before the caller's near call
  void (*before)() = nullptr;
};

class InlineTable : public zvtest::ZorvekImageTest {
 protected:
  void TearDown() override {
    rom_contract_inject(nullptr);
    cpu_select_program(nullptr, 0, nullptr, 0);
    leave_bounce();
    interp_bridge_set_master_deadline(0);
  }

  void boot(bool native) {
    rom_contract_inject(native ? &contract.table : nullptr);
    ASSERT_NE(SnesInit(rom.data(), (u32)rom.size()), nullptr);
    cpu_select_program(kTable.data(), (u32)kTable.size(), nullptr, 0);
    zorvek_native_endgame_reset_for_tests();
    RecompStackReset();
    g_cpu.e = 0;
    cpu_state_unpack_p(&g_cpu, 0xA1);  // m set, x clear, N and C set
    g_cpu.D = 0;
    g_cpu.DB = 1;
    g_cpu.X = 0x0040;
    g_cpu.master_clock = g_cpu.instruction_start = 100000;
    for (u32 i = 0; i < 16; i++) g_ram[0x0700 + i] = 0;
  }
  // The bridge as inside the dispatcher's paired bounce.
  void enter_bounce() {
    g_interp_bridge.bounce_owner_depth = 1;
    g_interp_bridge.sched_depth = 1;
    g_interp_bridge.bounce_recomp_base = -1;
  }
  void leave_bounce() {
    g_interp_bridge.bounce_owner_depth = 0;
    g_interp_bridge.sched_depth = 0;
    g_interp_bridge.bounce_recomp_base = -1;
  }

  // The stack as at the dispatcher's entry; returns S.
  u16 frame(const Call& c) {
    CpuState& cpu = g_cpu;
    cpu.S = c.s;
    g_ram[cpu.S--] = kHarnessReturn >> 8;
    g_ram[cpu.S--] = (u8)kHarnessReturn;
    const u16 caller_ret = (u16)(c.continuation - 1);
    g_ram[cpu.S--] = caller_ret >> 8;
    g_ram[cpu.S--] = (u8)caller_ret;
    const u16 ret = (u16)(c.site + 3);
    g_ram[cpu.S--] = 0x01;
    g_ram[cpu.S--] = ret >> 8;
    g_ram[cpu.S--] = (u8)ret;
    cpu.A = c.a;
    cpu.Y = c.y;
    cpu.PB = 0x00;
    cpu.entry_kind = 3;
    script_ends(c.y);
    if (c.before) c.before();
    return cpu.S;
  }

  Machine snapshot(u32 out, bool handled) {
    Machine m;
    zvtest::capture_machine(&m);
    m.out = out;
    m.handled = handled;
    return m;
  }

  // The native's try: inside a bounce; a handled call ends in the yield to the
  // owner's continuation (or where it stopped), which the interpreter then runs
  // to the caller's return. A declined call runs the guest dispatcher there.
  Machine run(const Call& c, bool native, u64 deadline_after = 0, u32* yield_pc = nullptr) {
    boot(native);
    const u16 s = frame(c);
    const u16 exit_s = (u16)(s + 5);
    enter_bounce();
    if (deadline_after) interp_bridge_set_master_deadline(g_cpu.master_clock + deadline_after);
    u32 out = 0;
    const bool handled = ZorvekInlineTable_Run(&g_cpu, s, 3, 0x010000u | (u16)(c.site + 4), &out);
    interp_bridge_set_master_deadline(0);
    u32 resume = 0x0080E9;
    if (handled) {
      EXPECT_EQ(out, kTierYieldUnwind);
      EXPECT_TRUE(interp_bridge_lle_unwind_pending());
      resume = g_interp_bridge.unwind_pc24;
      interp_bridge_lle_unwind_clear();
    }
    if (yield_pc) *yield_pc = resume;
    leave_bounce();
    const u32 r = interp_tier_dispatch_tail(&g_cpu, resume, resume, exit_s, 2);
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(g_cpu.S, (u16)(exit_s + 2)) << "the caller returned";
    return snapshot(out, handled);
  }

  // On versus off; returns the native run.
  Machine compare(const Call& c, const std::string& what) {
    const Machine on = run(c, true);
    const Machine off = run(c, false);
    EXPECT_FALSE(off.handled) << what << ": the empty table declines";
    expect_same(on, off, what);
    return on;
  }
};

TEST_F(InlineTable, EveryFamilyMatchesTheGuestDispatcher) {
  struct Case {
    const char* what;
    Call call;
    u32 family;
  };
  const Case cases[] = {
      {"$92CD index 0", {0x92CD, 0x9294, 0x0000}, 0},
      {"$95CA from $820B, index 15", {0x95CA, 0x820B, 0x000F}, 1},
      {"$95CA from $B0F3", {0x95CA, 0xB0F3, 0x0007, 0xFFFF}, 1},
      {"$95CA from $B343, S at $0100", {0x95CA, 0xB343, 0x0003, 0x0000, 0x0107}, 1},
      {"$B848 index 12", {0xB848, 0xB819, 0x000C}, 2},
      {"$B939 index 9, S at $1FFA", {0xB939, 0xB5C2, 0x0009, 0x8000, 0x2001}, 3},
      {"$D409 index 24", {0xD409, 0x81AA, 0x0018}, 4},
      {"$CCDB index 39", {0xCCDB, 0xCCD8, 0x0027}, 5},
      {"$CCDB index 0", {0xCCDB, 0xCCD8, 0x0000}, 5},
  };
  for (const Case& c : cases) {
    const Machine on = compare(c.call, c.what);
    EXPECT_TRUE(on.handled) << c.what;
    EXPECT_EQ(ZorvekNativeEndgameGetStats()->native_inline[c.family], 0u) << "reset by the off run";
    EXPECT_EQ(on.wram[0x0711], c.call.a) << c.what << ": the target ran";
    if (c.family == 5) {  // the runner's fetch loop: the next byte ends the script
      EXPECT_EQ(on.cpu.A & 0xFF, 0xFF) << c.what << ": the continuation read the script's end";
    } else if (c.family != 4) {  // that continuation goes on to the command selector
      EXPECT_EQ(on.wram[0x0710], 0xA0 + c.family) << c.what << ": the continuation ran";
    }
    EXPECT_EQ(on.cpu.Y, c.call.y) << c.what << ": Y restored";
  }
}

TEST_F(InlineTable, TheConsumptionIsCountedPerFamily) {
  run({0xB939, 0xB5C2, 0x0002}, true);
  run({0xB939, 0xB5C2, 0x0002}, true);  // boot resets the counters
  EXPECT_EQ(ZorvekNativeEndgameGetStats()->native_inline[3], 1u);
  for (u32 f : {0u, 1u, 2u, 4u, 5u}) EXPECT_EQ(ZorvekNativeEndgameGetStats()->native_inline[f], 0u) << f;
}

void flip(u32 pc) { g_rom[rom_contract_lorom_offset(pc)] ^= 0x01; }

TEST_F(InlineTable, DeclinesLeaveEverythingAsItWas) {
  struct Case {
    const char* what;
    Call call;
    u8 kind = 3;
    u32 expected_return = 0;  // 0: site + 4 in bank $01
    void (*tweak)() = nullptr;
  };
  const Case cases[] = {
      {"index 16 at a 16-entry site", {0x92CD, 0x9294, 0x0010}},
      {"index 25 at the 25-entry site", {0xD409, 0x81AA, 0x0019}},
      {"accumulator high byte set", {0x92CD, 0x9294, 0x0100}},
      {"continuation not listed for the site", {0x92CD, 0x820B, 0x0001}},
      {"continuation of another site", {0xB848, 0xB5C2, 0x0001}},
      {"target without a translated body", {0xB848, 0xB819, 0x000E}},
      {"target that takes inline arguments", {0xB848, 0xB819, 0x000D}},
      {"entered by a near call", {0x92CD, 0x9294, 0x0001}, 2},
      {"expected return elsewhere", {0x92CD, 0x9294, 0x0001}, 3, 0x0192D0},
      {"stack below $0100", {0x92CD, 0x9294, 0x0001, 0x1234, 0x0106}},
      {"stack above $1FFA", {0x92CD, 0x9294, 0x0001, 0x1234, 0x2002}},
      {"a byte of the routine changed", {0x92CD, 0x9294, 0x0001}, 3, 0, [] { flip(0x0080FA); }},
      {"a byte of the table changed", {0x92CD, 0x9294, 0x0001}, 3, 0, [] { flip(0x0192EF); }},
      {"a byte of the calling instruction changed", {0x92CD, 0x9294, 0x0001}, 3, 0, [] { flip(0x019292); }},
      {"data bank 0", {0x92CD, 0x9294, 0x0001}, 3, 0, [] { g_cpu.DB = 0; }},
      {"16-bit accumulator", {0x92CD, 0x9294, 0x0001}, 3, 0, [] { cpu_state_unpack_p(&g_cpu, 0x01); }},
      {"decimal", {0x92CD, 0x9294, 0x0001}, 3, 0, [] { cpu_state_unpack_p(&g_cpu, 0x28); }},
      {"direct page moved", {0x92CD, 0x9294, 0x0001}, 3, 0, [] { g_cpu.D = 0x0100; }},
      {"return bank not $01", {0x92CD, 0x9294, 0x0001}, 3, 0, [] { g_ram[g_cpu.S + 3] = 0x02; }},
      {"entry kind of the record differs", {0x92CD, 0x9294, 0x0001}, 3, 0, [] { g_cpu.entry_kind = 0; }},
  };
  for (const Case& c : cases) {
    boot(true);
    const u16 s = frame(c.call);
    if (c.tweak) c.tweak();
    const Machine before = snapshot(0, false);
    enter_bounce();
    u32 out = 0;
    const u32 ret = c.expected_return ? c.expected_return : 0x010000u | (u16)(c.call.site + 4);
    EXPECT_FALSE(ZorvekInlineTable_Run(&g_cpu, s, c.kind, ret, &out)) << c.what;
    leave_bounce();
    expect_same(snapshot(0, false), before, c.what);
    EXPECT_EQ(out, 0u) << c.what;
    const u64* consumed = ZorvekNativeEndgameGetStats()->native_inline;
    EXPECT_EQ(consumed[0] + consumed[2] + consumed[4], 0u) << c.what;
  }
}

TEST_F(InlineTable, DeclinesOutsideThePairedBounceAndWithoutARecord) {
  boot(true);
  const u16 s = frame({0x92CD, 0x9294, 0x0001});
  u32 out = 7;
  EXPECT_FALSE(ZorvekInlineTable_Run(&g_cpu, s, 3, 0x0192D1, &out)) << "no bounce";
  enter_bounce();
  EXPECT_FALSE(ZorvekInlineTable_Run(&g_cpu, s, 3, 0x0192D1, nullptr));
  EXPECT_FALSE(ZorvekInlineTable_Run(nullptr, s, 3, 0x0192D1, &out));
  EXPECT_EQ(out, 7u);
  EXPECT_TRUE(ZorvekInlineTable_Run(&g_cpu, s, 3, 0x0192D1, &out)) << "the same call in the bounce";
}

TEST_F(InlineTable, TheScriptSiteChecksItsExpectedTargets) {
  // The table holds its expected target; a contract that expects another one for
  // index 3 declines that index only.
  RomContractOwned changed = contract;
  changed.rows.clear();
  for (size_t i = 0; i < changed.ids.size(); i++) {
    if (changed.ids[i] == kContractInlineScriptTargets) changed.hex[i][4 * 3] ^= 1;  // '1' <-> '0' etc.
    changed.rows.push_back({changed.ids[i].c_str(), changed.hex[i].c_str()});
  }
  changed.table.values = changed.rows.data();
  boot(true);
  rom_contract_inject(&changed.table);
  for (u16 index : {2, 3}) {
    const u16 s = frame({0xCCDB, 0xCCD8, index});
    EXPECT_EQ(zorvek_inline_table_qualify(&g_cpu, s, 3, 0x01CCDF, nullptr), index == 3 ? -1 : 5) << index;
  }
}

TEST_F(InlineTable, AYieldBeforeTheFirstTableReadResumesInTheInterpreter) {
  // The charges of the thirteen instructions before $80FC come to 300 master
  // cycles: a deadline at 290 passes there.
  const Call c{0x95CA, 0x820B, 0x0005, 0xBEEF};
  u32 yield_pc = 0;
  boot(true);
  const u16 s = frame(c);
  enter_bounce();
  interp_bridge_set_master_deadline(g_cpu.master_clock + 290);
  u32 out = 0;
  ASSERT_TRUE(ZorvekInlineTable_Run(&g_cpu, s, 3, 0x0195CE, &out));
  EXPECT_EQ(out, kTierYieldUnwind);
  EXPECT_EQ(g_interp_bridge.unwind_pc24, 0x0080FCu);
  EXPECT_EQ(g_cpu.S, (u16)(s + 1)) << "the long-call frame pulled, Y pushed";
  EXPECT_EQ(g_cpu.A, 0x000A) << "index doubled";
  EXPECT_EQ(g_cpu.Y, 0x000B);
  EXPECT_EQ(g_ram[0x0000], 0x05);
  EXPECT_EQ(g_ram[0x0001] | g_ram[0x0002] << 8, 0x95CD);
  EXPECT_EQ(g_ram[0x0003], 0x01);
  EXPECT_EQ(g_ram[0x0006], 0x01);
  interp_bridge_set_master_deadline(0);

  const Machine yielded = run(c, true, 290, &yield_pc);
  EXPECT_EQ(yield_pc, 0x0080FCu);
  const Machine off = run(c, false);
  expect_same(yielded, off, "resumed at $80FC");
  EXPECT_EQ(yielded.wram[0x0711], 5);
}

TEST_F(InlineTable, APassedDeadlineYieldsBeforeTheFirstInstruction) {
  const Call c{0x92CD, 0x9294, 0x0004};
  u32 yield_pc = 0;
  const Machine yielded = run(c, true, 1, &yield_pc);
  // The deadline lies one cycle after the start: the first check passes, the
  // second (before $80EB) yields.
  EXPECT_EQ(yield_pc, 0x0080EBu);
  expect_same(yielded, run(c, false), "resumed at $80EB");
}

TEST_F(InlineTable, ATargetThatBreaksTheContractAborts) {
  // Entry 15 of $92CD pulls one byte too many before its return: the process
  // ends through the host's abort handler, which leaves its crash report.
  zvtest::ScratchDir dir;
  EXPECT_EXIT(
      {
        if (chdir(dir.path.c_str()) != 0) std::_Exit(97);
        host_install_abort_handler();
        host_report_init("zorvek", "inline-contract");
        boot(true);
        const u16 s = frame({0x92CD, 0x9294, 0x000F});
        enter_bounce();
        u32 out = 0;
        ZorvekInlineTable_Run(&g_cpu, s, 3, 0x0192D1, &out);
        std::_Exit(0);
      },
      testing::ExitedWithCode(kAbortExitStatus),
      "\\[native_contract\\] inline target=\\$01E100 returned NORMAL S=\\$1F7F PB=\\$01; expected consumed "
      "owner=\\$019294 S=\\$1F7E PB=\\$01");
  zvtest::Json report;
  ASSERT_TRUE(zvtest::parse_json_file(dir / "last_run_report.json", &report));
  const zvtest::Json* reason = report.get("reason");
  ASSERT_NE(reason, nullptr);
  EXPECT_EQ(reason->str, "signal");
  EXPECT_EQ(dir.files("crash_report_").size(), 1u);
}

#if ZV_HOOKED_MUSIC_MODULE
TEST_F(InlineTable, TheDispatchersTranslatedBodyCallsTheNative) {
  // The body entered in the bounce: with the contract the native takes the call,
  // without it the translated dispatcher runs; whatever either leaves to the
  // interpreter then runs to the caller's return. Both must end alike.
  const Call calls[] = {{0x92CD, 0x9294, 0x0003}, {0x95CA, 0xB0F3, 0x000F, 0x4321}, {0xCCDB, 0xCCD8, 0x0021}};
  for (const Call& c : calls) {
    Machine runs[2];
    for (int native = 0; native < 2; native++) {
      boot(native == 1);
      const u16 s = frame(c);
      enter_bounce();
      const TierResult r = rc_hooked_zorvek_music::Zorvek_InlineTable_SourcePrefix80E9_M1X0(&g_cpu);
      EXPECT_EQ(g_recomp_stack_top, 0) << "the body's frame is gone";
      u32 resume = 0;
      if (interp_bridge_lle_unwind_pending()) {
        resume = g_interp_bridge.unwind_pc24;
        interp_bridge_lle_unwind_clear();
      } else {
        // The translated dispatcher jumped into the target's body, whose return
        // popped the owner's frame as well: the guest goes on at the continuation.
        EXPECT_EQ(native, 0);
        EXPECT_EQ(g_cpu.S, (u16)(s + 5));
        resume = 0x010000u | c.continuation;
      }
      leave_bounce();
      if (resume) interp_tier_dispatch_tail(&g_cpu, resume, resume, (u16)(s + 5), 2);
      EXPECT_EQ(g_cpu.S, (u16)(s + 7)) << "the caller returned";
      runs[native] = snapshot(r, native == 1);
      u64 consumed = 0;
      for (u32 f = 0; f < kInlineTableFamilies; f++) consumed += ZorvekNativeEndgameGetStats()->native_inline[f];
      EXPECT_EQ(consumed, native ? 1u : 0u);
    }
    expect_same(runs[1], runs[0], "site " + std::to_string(c.site));
    EXPECT_EQ(runs[1].wram[0x0711], c.a);
  }
}
#endif

#if ZV_HOOKED_MUSIC_MODULE
TEST_F(InlineTable, TheInterpreterBouncesIntoTheDispatchersBodyAndTheNativeTakesIt) {
  // The fixture's hooked module selected: the interpreter runs a caller from its
  // near call of the owner, bounces at the owner's long call into the dispatcher's
  // body, whose native enters the target's translated body and hands the
  // continuation back. The shipped table runs the translated dispatcher instead.
  struct Case {
    u32 caller;  // the caller's near call of the owner
    u8 index;
    u32 family;
  };
  const Case cases[] = {{0x01B0F0, 9, 1}, {0x01B816, 12, 2}, {0x01CCD5, 39, 5}};
  for (const Case& c : cases) {
    Machine runs[2];
    for (int native = 0; native < 2; native++) {
      boot(native == 1);
      ASSERT_NE(recomp_module_catalogue_select_id("hooked:zorvek_music", g_rom, 0x100000), nullptr);
      g_cpu.S = 0x1F80;
      g_ram[g_cpu.S--] = kHarnessReturn >> 8;
      g_ram[g_cpu.S--] = (u8)kHarnessReturn;
      g_cpu.A = c.index;  // the script command (the other owners load $0700)
      g_cpu.PB = 0x01;
      g_cpu.entry_kind = 0;
      g_ram[0x0700] = c.index;
      script_ends(g_cpu.Y);
      const u16 s = g_cpu.S;
      EXPECT_EQ(interp_tier_dispatch_tail(&g_cpu, c.caller, c.caller, s, 2), 0u);
      EXPECT_EQ(g_cpu.S, (u16)(s + 2)) << "the caller returned";
      runs[native] = snapshot(0, native == 1);
      EXPECT_EQ(ZorvekNativeEndgameGetStats()->native_inline[c.family], native ? 1u : 0u) << c.caller;
      EXPECT_EQ(g_ram[0x0711], c.index);
      if (c.family == 5) {
        EXPECT_EQ(g_cpu.A & 0xFF, 0xFF) << "the runner's fetch loop read the script's end";
      } else {
        EXPECT_EQ(g_ram[0x0710], 0xA0 + c.family);
      }
    }
    expect_same(runs[1], runs[0], "caller " + std::to_string(c.caller));
  }
}
#endif

}  // namespace
