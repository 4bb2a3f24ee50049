// The native actor command selector against the guest selector and handlers of
// the synthetic image: each call is made with the image's contract injected (the
// native applies, from the selector's translated body or from the interpreter's
// hook) and with the shipped, empty table (the guest selector runs in the
// interpreter). Registers, flag bytes, the open bus and WRAM must be equal after
// the selector's long return. The native charges no time for the selector and
// its handler, so the clocks are not compared.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/bridge.h"
#include "engine/hooks.h"
#include "engine/tier_dispatch.h"
#include "generated/recomp_runtime.h"
#include "game/binding/rom_contract.h"
#include "game/natives/actor_commands.h"
#include "guest/call_stack.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "runtime/game.h"
#include "guest/game_info.h"
#include "snes/cart.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "tests/natives/natives_support.h"
#include "tests/support/support.h"
#include "tests/support/zorvek_image_test.h"

#if ZV_HOOKED_MUSIC_MODULE
// The fixture's module built with the title's hook table: the selector's body
// offers the call to the native at its top.
namespace rc_hooked_zorvek_music {
TierResult F_0080B9_M1X0(CpuState* c);
}  // namespace rc_hooked_zorvek_music
#endif

namespace {

constexpr u16 kActor = 0x0080;  // X
constexpr u16 kStackTop = 0x1F00;

struct Machine : zvtest::MachineImage {
  bool handled = false;
  u32 out = 0;
};

void expect_same(const Machine& a, const Machine& b, const std::string& what) {
  zvtest::expect_same_registers(a.cpu, b.cpu, what);
  zvtest::expect_same_bytes(a.wram, b.wram, what + ": WRAM");
}

// The actor record and the scene the command works on.
struct Actor {
  u8 flags = 0x00;   // +1
  u8 last = 0x00;    // +0x0A last direction
  u8 index = 0x00;   // +0x0B direction index
  u8 block = 0x00;   // +0x1A velocity table block
  u8 path = 0x00;    // +0x3F path bits
};

struct Call {
  u8 command;
  Actor actor;
  u8 p = 0x20;  // P at the call (m set)
  u16 y = 0x0777;
  void (*before)() = nullptr;
};

class ActorCommands : public zvtest::ZorvekImageTest {
 protected:
  void SetUp() override {
    ZorvekImageTest::SetUp();
    if (HasFatalFailure()) return;
    unsetenv("ZORVEK_ACTOR_COMMANDS");
  }
  void TearDown() override {
    rom_contract_inject(nullptr);
    zorvek_actor_commands_reset_for_tests();  // leaves the hook inert
    unsetenv("ZORVEK_ACTOR_COMMANDS");
  }

  void boot(bool native) {
    rom_contract_inject(native ? &contract.table : nullptr);
    ASSERT_NE(SnesInit(rom.data(), (u32)rom.size()), nullptr);
    zorvek_actor_commands_reset_for_tests();
    RecompStackReset();
    g_snes->ppu->inidisp = 0x0F;
    interp_bridge_set_pre_opcode_hook(0, nullptr);  // no hook of an earlier test
    ZorvekNativeActorCommands_BeforeFrame();
    g_cpu.e = 0;
    g_cpu.D = 0;
    g_cpu.DB = 1;
    g_cpu.X = kActor;
    g_cpu.master_clock = g_cpu.instruction_start = 50000;
    g_ram[0x0500] = 0xC4;  // the hero
    g_ram[0x0520] = 3;
    g_ram[0x0521] = 0;
    g_ram[0x0406] = 0;
    g_ram[0x100E] = 0;
    g_ram[0x023D] = 15;
    g_ram[0x0275] = 0x81;
    g_ram[0x048E] = 74;
    g_ram[0x048F] = 0;
    for (u32 i = 0x10; i < 0x14; i++) g_ram[i] = 0x5A;
  }

  // The long call from the command routine, which the actor update called.
  u16 frame(const Call& c) {
    u8* a = g_ram + 0x0500 + kActor;
    a[0x00] = 0xC8;
    a[0x18] = 2;
    a[0x01] = c.actor.flags;
    a[0x0A] = c.actor.last;
    a[0x0B] = c.actor.index;
    a[0x1A] = c.actor.block;
    a[0x3F] = c.actor.path;
    for (u32 k = 6; k < 10; k++) a[k] = 0xEE;
    CpuState& cpu = g_cpu;
    cpu.S = kStackTop;
    g_ram[cpu.S--] = 0x80;  // the actor update's near call returns to $01:80BE
    g_ram[cpu.S--] = 0xBD;
    const u16 ret = c.command == 17 ? 0x81AF : 0x81B9;
    g_ram[cpu.S--] = 0x01;
    g_ram[cpu.S--] = ret >> 8;
    g_ram[cpu.S--] = (u8)ret;
    cpu.A = c.command;
    cpu.Y = c.y;
    cpu.PB = 0;
    cpu.entry_kind = 3;
    cpu_state_unpack_p(&cpu, c.p);
    if (c.before) c.before();
    return cpu.S;
  }

  Machine snapshot(bool handled, u32 out) {
    Machine m;
    zvtest::capture_machine(&m);
    m.handled = handled;
    m.out = out;
    return m;
  }

  // From the translated body: the native entry, and when it declines the guest
  // selector in the interpreter (where the hook declines as well).
  Machine via_entry(const Call& c, bool native) {
    boot(native);
    const u16 s = frame(c);
    u32 out = 0xDEAD;
    const bool handled =
        ZorvekNativeActorCommands_Run(&g_cpu, s, 3, c.command == 17 ? 0x0181B0 : 0x0181BA, &out);
    if (!handled) {
      EXPECT_EQ(interp_tier_dispatch_tail(&g_cpu, 0x0080B9, 0x0080B9, s, 3), 0u);
    }
    return snapshot(handled, out);
  }
  // From the interpreter: the hook at $00:80B9 takes it or the guest selector runs.
  Machine via_hook(const Call& c, bool native) {
    boot(native);
    const u16 s = frame(c);
    EXPECT_EQ(interp_tier_dispatch_tail(&g_cpu, 0x0080B9, 0x0080B9, s, 3), 0u);
    return snapshot(zorvek_actor_commands_stats().applied > 0, 0);
  }
};

TEST_F(ActorCommands, CommandsMatchTheGuestSelector) {
  struct Case {
    const char* what;
    Call call;
    u8 a, index, last;
    u16 y;
  };
  const Case cases[] = {
      {"17 on a path, last direction odd: index from bits 2-3", {17, {0x20, 0x03, 0, 0, 0x0D}}, 0x16, 0x16, 0x16, 12},
      {"17 on a path, last direction even: index from bits 0-1", {17, {0x20, 0x02, 0, 0, 0x06}}, 0x02, 0x02, 0x02, 2},
      {"17 free: index from the path bits, none in the table", {17, {0x00, 0x09, 0, 0, 0x05}}, 0xFF, 0xFF, 0x09, 5},
      {"17 free, flag bits 0-1 set: index 0", {17, {0x01, 0x09, 0, 0, 0x05}}, 0xFF, 0xFF, 0x09, 0x0777},
      {"17 free, path bits 0", {17, {0x00, 0x09, 0, 0, 0xF0}}, 0xFF, 0xFF, 0x09, 0x0777},
      {"17 free, direction $7F", {17, {0x00, 0x09, 0, 0, 0x0D}, 0x61}, 0x7F, 0x7F, 0x7F, 13},
      {"19 without a direction: velocities cleared", {19, {0x00, 0, 0x80, 5, 0}, 0xE1}, 0x80, 0x80, 0, 0x0777},
      {"19 row 5 of block 3", {19, {0x00, 0, 5, 3, 0}}, 0, 5, 0, 68},
      {"19 with a carry out of the row offset", {19, {0x00, 0, 100, 15, 0}, 0x60}, 0, 100, 0, 128},
      {"19 with a signed overflow", {19, {0x00, 0, 16, 7, 0}}, 0, 16, 0, 0xB0},
  };
  for (const Case& c : cases) {
    const Machine on = via_entry(c.call, true);
    const Machine off = via_entry(c.call, false);
    EXPECT_TRUE(on.handled) << c.what;
    EXPECT_EQ(on.out, 0u) << c.what;
    EXPECT_FALSE(off.handled) << c.what;
    expect_same(on, off, c.what);
    const u8* actor = on.wram.data() + 0x0500 + kActor;
    if (c.call.command == 17) {
      EXPECT_EQ(on.cpu.A, c.a) << c.what;
      EXPECT_EQ(actor[0x19], c.index) << c.what;
      EXPECT_EQ(actor[0x0A], c.last) << c.what;
    }
    EXPECT_EQ(actor[0x0B], c.index) << c.what;
    EXPECT_EQ(on.cpu.Y, c.y) << c.what;
    EXPECT_EQ(on.wram[0x0013], c.call.command) << c.what;
    EXPECT_EQ(on.cpu.S, kStackTop - 2) << c.what << ": returned to the command routine";
    EXPECT_EQ(on.cpu.PB, 0x01) << c.what;
    EXPECT_EQ(zorvek_actor_commands_stats().applied, 0u) << "the off run applied nothing";
  }
}

TEST_F(ActorCommands, TheHookRedirectsTheInterpreterToTheLongReturn) {
  const Call calls[] = {{17, {0x20, 0x03, 0, 0, 0x0D}}, {19, {0x00, 0, 5, 3, 0}}, {19, {0x00, 0, 0x90, 1, 0}}};
  for (const Call& c : calls) {
    const Machine on = via_hook(c, true);
    EXPECT_TRUE(on.handled) << (int)c.command;
    EXPECT_EQ(zorvek_actor_commands_stats().seen, 1u);
    const Machine off = via_hook(c, false);
    EXPECT_FALSE(off.handled);
    EXPECT_EQ(zorvek_actor_commands_stats().seen, 0u) << "no hook for the shipped table";
    expect_same(on, off, "hook, command " + std::to_string(c.command));
  }
}

void display_off() { g_snes->ppu->inidisp = 0x8F; }
void room_75() { g_ram[0x048E] = 75; }
void hero_down() { g_ram[0x0500] = 0xBF; }
void actor_kind_3() { g_ram[0x0518 + kActor] = 3; }
void actor_status_low() { g_ram[0x0500 + kActor] = 0xBF; }
void actor_unaligned() { g_cpu.X = kActor + 8; }
void data_bank_2() { g_cpu.DB = 2; }
void new_generation() { g_rtl_state_generation++; }
void scene_flag() { g_ram[0x100E] = 1; }
void other_caller() { g_ram[g_cpu.S + 4] = 0xC0; }
void command_as_19_from_17s_site() {
  g_cpu.A = 19;  // the return address is the one of the command 17 call
}
// A writer of the loaded image, as every writer does it: the bytes, then the change count.
void flip(u32 pc) {
  g_rom[rom_contract_lorom_offset(pc)] ^= 0x01;
  cart_rom_changed();
}

TEST_F(ActorCommands, DeclinesLeaveEverythingForTheGuestSelector) {
  struct Case {
    const char* what;
    Call call;
  };
  const Actor a{0x20, 0x03, 0, 0, 0x0D};
  const Case cases[] = {
      {"command 18", {18, a}},
      {"display forced blank", {17, a, 0x20, 0x0777, display_off}},
      {"room 75", {17, a, 0x20, 0x0777, room_75}},
      {"hero status below $C0", {17, a, 0x20, 0x0777, hero_down}},
      {"actor of another kind", {19, a, 0x20, 0x0777, actor_kind_3}},
      {"actor status below $C0", {19, a, 0x20, 0x0777, actor_status_low}},
      {"actor index not a multiple of 64", {17, a, 0x20, 0x0777, actor_unaligned}},
      {"data bank 2", {17, a, 0x20, 0x0777, data_bank_2}},
      {"16-bit index registers off", {17, a, 0x30}},
      {"decimal", {17, a, 0x28}},
      {"a savestate loaded since the frame began", {17, a, 0x20, 0x0777, new_generation}},
      {"scene flag $100E", {17, a, 0x20, 0x0777, scene_flag}},
      {"called from another routine", {17, a, 0x20, 0x0777, other_caller}},
      {"command 19 from command 17's call", {17, a, 0x20, 0x0777, command_as_19_from_17s_site}},
      {"selector changed", {17, a, 0x20, 0x0777, [] { flip(0x0080DC); }}},
      {"callers changed", {17, a, 0x20, 0x0777, [] { flip(0x018190); }}},
      {"handler table changed", {17, a, 0x20, 0x0777, [] { flip(0x028041); }}},
      {"direction table changed", {17, a, 0x20, 0x0777, [] { flip(0x0280E9); }}},
      {"velocity table changed", {19, a, 0x20, 0x0777, [] { flip(0x02822B); }}},
      {"actor update changed", {17, a, 0x20, 0x0777, [] { flip(0x0180B0); }}},
  };
  for (const Case& c : cases) {
    boot(true);
    const u16 s = frame(c.call);
    const Machine before = snapshot(false, 0);
    u32 out = 0;
    const u32 expected = g_cpu.A == 17 ? 0x0181B0 : 0x0181BA;
    EXPECT_FALSE(ZorvekNativeActorCommands_Run(&g_cpu, s, 3, expected, &out)) << c.what;
    expect_same(snapshot(false, 0), before, c.what);
    // The interpreter's hook declines the same call: the guest selector runs.
    interp_tier_dispatch_tail(&g_cpu, 0x0080B9, 0x0080B9, s, 3);
    EXPECT_EQ(zorvek_actor_commands_stats().applied, 0u) << c.what;
    EXPECT_EQ(zorvek_actor_commands_stats().seen, 2u) << c.what;
  }
}

TEST_F(ActorCommands, EntryDeclinesOnTheCallsShape) {
  const Call c{17, {0x20, 0x03, 0, 0, 0x0D}};
  boot(true);
  const u16 s = frame(c);
  u32 out = 0;
  EXPECT_FALSE(ZorvekNativeActorCommands_Run(&g_cpu, s, 2, 0x0181B0, &out)) << "near call";
  EXPECT_FALSE(ZorvekNativeActorCommands_Run(&g_cpu, s, 3, 0x0181BA, &out)) << "19's return";
  EXPECT_FALSE(ZorvekNativeActorCommands_Run(&g_cpu, (u16)(s - 1), 3, 0x0181B0, &out)) << "S moved";
  EXPECT_FALSE(ZorvekNativeActorCommands_Run(&g_cpu, s, 3, 0x0181B0, nullptr)) << "no result word";
  CpuState other = g_cpu;
  EXPECT_FALSE(ZorvekNativeActorCommands_Run(&other, s, 3, 0x0181B0, &out)) << "not the main record";
  g_cpu.entry_kind = 0;
  EXPECT_FALSE(ZorvekNativeActorCommands_Run(&g_cpu, s, 3, 0x0181B0, &out)) << "record's entry kind";
  g_cpu.entry_kind = 3;
  EXPECT_TRUE(ZorvekNativeActorCommands_Run(&g_cpu, s, 3, 0x0181B0, &out));
  EXPECT_EQ(zorvek_actor_commands_stats().seen, 6u) << "every call on the main record counts as seen";
}

TEST_F(ActorCommands, ANewGenerationWaitsForTheNextFrame) {
  const Call c{19, {0x00, 0, 5, 3, 0}};
  boot(true);
  u16 s = frame(c);
  g_rtl_state_generation++;  // a savestate load mid-frame
  u32 out = 0;
  EXPECT_FALSE(ZorvekNativeActorCommands_Run(&g_cpu, s, 3, 0x0181BA, &out));
  ZorvekNativeActorCommands_BeforeFrame();
  EXPECT_TRUE(ZorvekNativeActorCommands_Run(&g_cpu, s, 3, 0x0181BA, &out));
}

u32 hooks_at_the_selector() {
  PreOpcodeHookFn found[4];
  return interp_bridge_pre_opcode_hooks_at(kActorCommandsPc, found, 4);
}

TEST_F(ActorCommands, TheHookGoesInOnlyWhenOnAndForTheExpectedImage) {
  boot(true);
  EXPECT_EQ(hooks_at_the_selector(), 1u) << "on by default";
  ZorvekNativeActorCommands_BeforeFrame();
  EXPECT_EQ(hooks_at_the_selector(), 1u) << "registered once";
  boot(false);
  EXPECT_EQ(hooks_at_the_selector(), 0u) << "the shipped table";
  EXPECT_EQ(zorvek_actor_commands_stats().enabled, 1);

  for (const char* value : {"off", "0", "yes"}) {
    setenv("ZORVEK_ACTOR_COMMANDS", value, 1);
    boot(true);
    EXPECT_EQ(hooks_at_the_selector(), 0u) << value;
    EXPECT_EQ(zorvek_actor_commands_stats().enabled, 0) << value;
    const u16 s = frame({17, {0x20, 0x03, 0, 0, 0x0D}});
    u32 out = 0;
    EXPECT_FALSE(ZorvekNativeActorCommands_Run(&g_cpu, s, 3, 0x0181B0, &out)) << value;
    EXPECT_EQ(zorvek_actor_commands_stats().seen, 0u) << value;
  }
  for (const char* value : {"on", "auto"}) {
    setenv("ZORVEK_ACTOR_COMMANDS", value, 1);
    boot(true);
    EXPECT_EQ(zorvek_actor_commands_stats().enabled, 1) << value;
    EXPECT_EQ(hooks_at_the_selector(), 1u) << value;
  }
}

TEST_F(ActorCommands, TheReportAtExitCountsWhatWasSeenAndApplied) {
  EXPECT_EXIT(
      {
        setenv("ZORVEK_ACTOR_COMMANDS_REPORT", "1", 1);
        boot(true);
        u32 out = 0;
        const u16 s = frame({17, {0x20, 0x03, 0, 0, 0x0D}});
        ZorvekNativeActorCommands_Run(&g_cpu, s, 3, 0x0181B0, &out);
        ZorvekNativeActorCommands_Run(&g_cpu, s, 2, 0x0181B0, &out);
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      "\\[actor-commands\\] seen=2 applied=1 enabled=1 scope=ordinary-enemy2-selector11-13\n");
}

#if ZV_HOOKED_MUSIC_MODULE
TEST_F(ActorCommands, TheSelectorsTranslatedBodyCallsTheNative) {
  const Call calls[] = {{17, {0x20, 0x02, 0, 0, 0x06}}, {19, {0x00, 0, 100, 15, 0}, 0x60}, {18, {}}};
  for (const Call& c : calls) {
    Machine runs[2];
    for (int native = 0; native < 2; native++) {
      boot(native == 1);
      frame(c);
      const TierResult r = rc_hooked_zorvek_music::F_0080B9_M1X0(&g_cpu);
      EXPECT_EQ(r, 0u);
      EXPECT_EQ(g_recomp_stack_top, 0) << "the body's frame is gone";
      runs[native] = snapshot(zorvek_actor_commands_stats().applied == 1, r);
    }
    EXPECT_EQ(runs[1].handled, c.command != 18) << (int)c.command;
    EXPECT_FALSE(runs[0].handled);
    expect_same(runs[1], runs[0], "translated, command " + std::to_string(c.command));
    EXPECT_EQ(runs[1].cpu.S, kStackTop - 2);
  }
}
#endif

#if ZV_HOOKED_MUSIC_MODULE
TEST_F(ActorCommands, TheCommandRoutineRunsBothCommandsThroughTheSelectorsBody) {
  // The interpreter runs the command routine from $01:81AA: its two long calls of
  // the selector bounce into the hooked module's body; command 19 then sets the
  // velocity from the direction command 17 chose. Without the contract the
  // translated selector runs; with it the native takes both, and the hook never
  // sees $00:80B9.
  for (const Actor& actor : {Actor{0x20, 0x03, 0, 6, 0x0D}, Actor{0x00, 0x09, 0, 2, 0x05}}) {
    Machine runs[2];
    for (int native = 0; native < 2; native++) {
      boot(native == 1);
      ASSERT_NE(recomp_module_catalogue_select_id("hooked:zorvek_music", g_rom, 0x100000), nullptr);
      frame({17, actor});
      g_cpu.S += 3;  // only the actor update's near call
      g_cpu.PB = 0x01;
      g_cpu.entry_kind = 0;
      const u16 s = g_cpu.S;
      EXPECT_EQ(interp_tier_dispatch_tail(&g_cpu, 0x0181AA, 0x0181AA, s, 2), 0u);
      EXPECT_EQ(g_cpu.S, (u16)(s + 2)) << "the command routine returned";
      runs[native] = snapshot(false, 0);
      EXPECT_EQ(zorvek_actor_commands_stats().applied, native ? 2u : 0u);
      EXPECT_EQ(zorvek_actor_commands_stats().seen, 2u) << "each call offered once, by the body";
    }
    expect_same(runs[1], runs[0], "command routine");
    EXPECT_EQ(runs[1].wram[0x0013], 19);
  }
}
#endif

}  // namespace
