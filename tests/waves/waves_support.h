// The harness of the looping natives: the waves image loaded, a console started
// from it with the image's contract (the natives run) or the shipped, empty table
// (they refuse and the interpreter runs the stock code), a crafted CPU state, and
// the guest run in the engine's run loop as the beam driver runs it: a quiescent
// run with a master-clock deadline, resumed at the PC where it yielded, the
// modules' before-frames called before every pass, until the guest reaches a
// WAI.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/bridge.h"
#include "engine/hooks.h"
#include "game/binding/rom_contract.h"
#include "guest/apu_sync.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "runtime/frame.h"
#include "runtime/game.h"
#include "guest/io_regs.h"
#include "tests/natives/natives_support.h"
#include "tests/support/zorvek_image.h"

namespace zvtest {

// The machine a run leaves behind (registers, flags, P, open bus, clocks, WRAM).
struct WaveMachine : MachineImage {};

inline void expect_same_machine(const WaveMachine& a, const WaveMachine& b, const std::string& what) {
  expect_same_registers(a.cpu, b.cpu, what);
  expect_same_clocks(a.cpu, b.cpu, what);
  expect_same_bytes(a.wram, b.wram, what + ": WRAM");
}

// A CPU state for one case: native mode, the given P, registers and stack.
struct Crafted {
  u32 pc;
  u16 a = 0, x = 0, y = 0, s = 0x01FF;
  u8 p = 0x24;  // m set, x clear, I set
  u8 db = 0, entry_kind = 0;
  bool emulation = false;
  u64 master = 1000;
};

class WavesTest : public ::testing::Test {
 protected:
  std::vector<u8> rom;
  RomContractOwned contract;
  // The modules' before-frames, called before each pass of the run.
  std::vector<void (*)()> before_frames;
  // Called after each pass that yields, with its number and the resume PC;
  // returns the next pass's slice (0: the run's own).
  std::function<u64(u32 pass, u32 pc)> after_pass;

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(zorvek_image(&rom, &contract, &error, "zorvek_waves.sfc", nullptr)) << error;
  }
  void TearDown() override {
    rom_contract_inject(nullptr);
    interp_bridge_set_master_deadline(0);
  }

  // A console from the image, the table injected and the hook table empty.
  void boot(bool native) {
    rom_contract_inject(native ? &contract.table : nullptr);
    ASSERT_NE(SnesInit(rom.data(), (u32)rom.size()), nullptr);
    interp_bridge_set_pre_opcode_hook(0, nullptr);
    interp_bridge_lle_took_wai();  // forgets a WAI an earlier test's run took and never asked about
  }
  // The absolute APU timeline that the wave-52 and wave-53 modules require.
  void start_apu_timeline() {
    RtlEnableExtendedFrameTiming();
    rtl_apu_frame_begin();
    snes_frame_counter = 1;
    WriteReg(0x2143, 0);  // maps the port queue
    ASSERT_TRUE(rtl_apu_absolute_periodic_enabled());
  }

  // With `call_return` the stack holds a near call's return address into the WAI
  // at $01:8000 (S is then the crafted S minus 2).
  void craft(const Crafted& c, bool call_return = false) {
    g_cpu.A = c.a;
    g_cpu.X = c.x;
    g_cpu.Y = c.y;
    g_cpu.S = c.s;
    if (call_return) {
      g_ram[g_cpu.S--] = 0x7F;
      g_ram[g_cpu.S--] = 0xFF;
    }
    g_cpu.D = 0;
    g_cpu.DB = c.db;
    g_cpu.PB = (u8)(c.pc >> 16);
    g_cpu.e = c.emulation;
    cpu_state_unpack_p(&g_cpu, c.p);
    g_cpu.entry_kind = c.entry_kind;
    g_cpu.master_clock = g_cpu.instruction_start = c.master;
  }

  // Runs from pc to a WAI; each pass gets `slice` master cycles (0: no deadline
  // at all, so the source API is unavailable). With `bounce_owner` the passes
  // run as under a bounce into a translated body, where the deadline of the
  // looping wave-52 and wave-53 modules applies. Returns the number of passes.
  u32 run(u32 pc, u64 slice, bool bounce_owner = false, u32 max_passes = 100000) {
    u32 passes = 0;
    for (u64 next = slice; passes < max_passes; passes++) {
      for (auto f : before_frames) f();
      interp_bridge_set_master_deadline(next ? g_cpu.master_clock + next : 0);
      const i32 owner = g_interp_bridge.bounce_owner_depth;
      if (bounce_owner) g_interp_bridge.bounce_owner_depth = 1;
      interp_bridge_run_until_quiescent(&g_cpu, pc);
      g_interp_bridge.bounce_owner_depth = owner;
      interp_bridge_set_master_deadline(0);
      if (interp_bridge_lle_took_wai()) return passes + 1;
      pc = interp_bridge_lle_resume_pc();
      const u64 asked = after_pass ? after_pass(passes, pc) : 0;
      next = asked ? asked : slice;
    }
    ADD_FAILURE() << "the run did not end";
    return passes;
  }

  WaveMachine machine() {
    WaveMachine m;
    capture_machine(&m);
    return m;
  }
};

// A test of one wave-52 or wave-53 module: its before-frame before every pass,
// and a console with the module back at its first before-frame and the APU
// timeline the module requires.
template <void (*BeforeFrame)(), void (*Reset)()>
class TimelineModuleTest : public WavesTest {
 protected:
  void SetUp() override {
    WavesTest::SetUp();
    before_frames = {BeforeFrame};
  }
  void TearDown() override {
    Reset();
    WavesTest::TearDown();
  }
  void start(bool native) {
    boot(native);
    Reset();
    start_apu_timeline();
  }
};

}  // namespace zvtest
