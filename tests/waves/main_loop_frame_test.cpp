// The waves image's main loop run frame by frame through the game's frame
// entry with every native module on against all of them off: the same
// registers, clocks, work RAM and picture-unit memories after every frame,
// with the main loop's routines and the NMI handler performed natively. And
// every module's hooks together within the engine's table for an image with
// the most sprite call sites the sprite module takes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/bridge.h"
#include "engine/hooks.h"
#include "game/binding/game_frame.h"
#include "game/natives/camera_routine.h"
#include "game/natives/collision_probe.h"
#include "game/natives/interrupt.h"
#include "game/natives/irq_stack.h"
#include "game/natives/nmi_prep.h"
#include "game/natives/sprite_drawing.h"
#include "game/natives/staging_routine.h"
#include "game/natives/task_scheduler.h"
#include "game/natives/tile_rows.h"
#include "runtime/beam_driver.h"
#include "runtime/frame.h"
#include "snes/ppu.h"
#include "tests/waves/waves_support.h"

namespace {

using zvtest::WaveMachine;

constexpr u32 kFrames = 64;  // the boot's clears take about 28 of them

// The address is mapped once and the bytes then follow in file order, so a run has to stay inside
// one 32 KB bank and inside the image; nothing here checks either.
void put(std::vector<u8>* image, u32 pc, std::initializer_list<u8> bytes) {
  u32 at = rom_contract_lorom_offset(pc);
  for (u8 b : bytes) (*image)[at++] = b;
}

// Held as copies, since the next frame overwrites the picture unit's memories.
struct Frame {
  WaveMachine machine;
  std::vector<u16> vram, oam, cgram;
};

class MainLoopFrames : public zvtest::WavesTest {
 protected:
  RomContractOwned looping;
  void SetUp() override {
    WavesTest::SetUp();
    std::string error;
    ASSERT_TRUE(zvtest::zorvek_waves_frame_image(&rom, &looping, &error)) << error;
  }
  void TearDown() override {
    // frames(false) leaves the variable set in the process environment, where a later test would
    // inherit it.
    unsetenv("ZORVEK_TIMING68");
    zvtest::zorvek_reset_frame_modules();
    WavesTest::TearDown();
  }
  // Boots from scratch and snapshots the machine after each frame. Both runs go through the same
  // RtlRunFrame; what differs is the contract table, withheld for the off run, and the register
  // save's switch.
  std::vector<Frame> frames(bool native) {
    RtlRegisterGame(&kGameInfo);
    rom_contract_inject(native ? &looping.table : nullptr);
    EXPECT_NE(SnesInit(rom.data(), (u32)rom.size()), nullptr);
    // A null hook empties the table, so the second run in a test does not start with the first
    // one's hooks.
    interp_bridge_set_pre_opcode_hook(0, nullptr);
    snes_beam_frame_driver_reset();
    // The register save checks its bytes itself: off means its switch too.
    if (native) unsetenv("ZORVEK_TIMING68");
    else setenv("ZORVEK_TIMING68", "0", 1);
    zvtest::zorvek_reset_frame_modules();
    std::vector<Frame> out;
    for (u32 i = 0; i < kFrames; i++) {
      RtlRunFrame(0);
      Frame f;
      f.machine = machine();
      // 32768 words are the whole 64 KB of VRAM, and 256 words of CGRAM are all its colours.
      f.vram.assign(g_ppu->vram, g_ppu->vram + 32768);
      f.oam.assign(g_ppu->oam, g_ppu->oam + 256);
      f.cgram.assign(g_ppu->cgram, g_ppu->cgram + 256);
      out.push_back(std::move(f));
    }
    return out;
  }
};

TEST_F(MainLoopFrames, EveryModuleOnMatchesAllOff) {
  const std::vector<Frame> off = frames(false);
  // The native run goes second: g_ram and the counters read below are what the last run left.
  const std::vector<Frame> on = frames(true);
  ASSERT_EQ(on.size(), off.size());
  for (u32 i = 0; i < on.size(); i++) {
    const std::string what = "frame " + std::to_string(i);
    zvtest::expect_same_machine(on[i].machine, off[i].machine, what);
    // Compared as a bool, so a mismatch names the frame and the memory without printing the
    // vectors.
    EXPECT_TRUE(on[i].vram == off[i].vram) << what << ": VRAM";
    EXPECT_TRUE(on[i].oam == off[i].oam) << what << ": OAM";
    EXPECT_TRUE(on[i].cgram == off[i].cgram) << what << ": CGRAM";
  }
  // Two runs that never got past the boot would match as well, so the loop's progress is checked
  // on its own.
  EXPECT_GT(g_ram[0x1EF4], 2) << "the main loop ran in several frames";

  // The main loop's routines and the NMI handler ran natively, nothing refused.
  const ZorvekCollision68Stats& col = *ZorvekCollision68_Stats();
  const ZorvekTiles68Stats& til = *ZorvekTiles68_Stats();
  const ZorvekStaging68Stats& sta = *ZorvekStaging68_Stats();
  const ZorvekCamera68Stats& cam = *ZorvekCamera68_Stats();
  const ZorvekScheduler67Stats& sch = *ZorvekScheduler67_Stats();
  const ZorvekInterrupt66Stats& irq66 = *ZorvekInterrupt66_Stats();
  const ZorvekIrqStack68Stats& stack = *ZorvekIrqStack68_Stats();
  const ZorvekNmiPrep68Stats& prep = *ZorvekNmiPrep68_Stats();
  std::printf("collision entries=%llu probes=%llu; tiles entries=%llu rows=%llu queue=%llu hud=%llu; staging %llu; "
              "camera %llu; scheduler %llu; nmi handler %llu, stack %llu, prep %llu\n",
              (unsigned long long)col.entries, (unsigned long long)col.probes, (unsigned long long)til.entries,
              (unsigned long long)til.rows, (unsigned long long)til.queue, (unsigned long long)til.hud,
              (unsigned long long)sta.entries, (unsigned long long)cam.entries, (unsigned long long)sch.scheduler,
              (unsigned long long)irq66.nmi, (unsigned long long)stack.entries, (unsigned long long)prep.instructions);
  // A module that hooked nothing would match the engine trivially; only its counters show that
  // native code did the work.
  EXPECT_GT(col.probes, 0u);
  EXPECT_GT(til.rows, 0u);
  EXPECT_GT(til.queue, 0u);
  EXPECT_GT(til.hud, 0u);
  EXPECT_GT(sta.body, 0u);
  EXPECT_GT(cam.entries, 0u);
  EXPECT_GT(sch.scheduler, 0u);
  EXPECT_GT(irq66.nmi, 0u);
  EXPECT_GT(stack.entries, 0u);
  EXPECT_GT(prep.instructions, 0u);
  EXPECT_EQ(col.refused + til.refused + sta.refused + cam.refused + sch.refused, 0u);
  EXPECT_EQ(irq66.refused + stack.refused + prep.refused, 0u) << irq66.refused << " " << stack.refused << " " << prep.refused << " prep entries " << prep.entries;
}

TEST_F(MainLoopFrames, HooksOfEveryModuleFitTheTable) {
  // Sprite calls up to the most the sprite module takes (64).
  auto is_site = [&](u32 o) {
    // Operands are stored low byte first: 22 71 8B 00 is JSL $00:8B71 and 22 96 8C 00 is JSL
    // $00:8C96.
    return rom[o] == 0x22 && rom[o + 3] == 0x00 &&
           ((rom[o + 1] == 0x71 && rom[o + 2] == 0x8B) || (rom[o + 1] == 0x96 && rom[o + 2] == 0x8C));
  };
  u32 sites = 0;
  // Covers 0x20 banks of 32 KB, so the image must hold at least 1 MB. The offset stops at 0x7FFC
  // because the call's fourth byte is then 0x7FFF, the bank's last; bytes spanning two banks never
  // count as a call.
  for (u32 bank = 0; bank < 0x20; bank++)
    for (u32 o = 0; o <= 0x7FFC; o++) sites += is_site(bank << 15 | o);
  for (u32 pc : {0x008BB0u, 0x008BCAu}) {  // the rows routine's two JSR $8BD0
    const u32 o = rom_contract_lorom_offset(pc);
    sites += rom[o] == 0x20 && rom[o + 1] == 0xD0 && rom[o + 2] == 0x8B;
  }
  u32 added = 0;
  // Fills up to 64 with calls eight bytes apart: with 10 sites found, 54 are written, the last at
  // $15:81A8. The sites are not counted again, so the stretch written over must hold none already
  // counted.
  for (u32 pc = 0x158000; sites + added < 64; pc += 8, added++) put(&rom, pc, {0x22, 0x71, 0x8B, 0x00});
  std::string error;
  RomContractOwned table;
  // Filled after the calls are written, because the table has to describe the changed image.
  ASSERT_TRUE(rom_contract_fill(rom.data(), (u32)rom.size(), &table, &error)) << error;
  RtlRegisterGame(&kGameInfo);
  rom_contract_inject(&table.table);
  ASSERT_NE(SnesInit(rom.data(), (u32)rom.size()), nullptr);
  interp_bridge_set_pre_opcode_hook(0, nullptr);
  zvtest::zorvek_reset_frame_modules();
  // Installs the hooks without running a frame; as the table was emptied above, the total is what
  // this one call leaves.
  GameRunBeforeFrames();
  const u32 total = interp_bridge_pre_opcode_hook_count();
  std::printf("pre-opcode hooks with every module on and 64 sprite call sites: %u of %u\n", total,
              kPreOpcodeHookCapacity);
  EXPECT_LE(total, kPreOpcodeHookCapacity);
  // A total within the limit would not show a hook that failed to go in, so single addresses are
  // looked up too. $15:8000 is the first call written above, so the image itself must have fewer
  // than 64 sites.
  for (u32 pc : {0x158000u, 0x019BCEu, 0x0189F5u, 0x0183D8u, 0x01C4AFu, 0x0180AFu, 0x0087B4u})
    EXPECT_GT(interp_bridge_pre_opcode_hooks_at(pc, nullptr, 0), 0u) << std::hex << pc;
}

}  // namespace
