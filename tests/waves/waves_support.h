// The harness of the looping natives: the waves image loaded, a console started
// from it with the image's contract (the natives run) or the shipped, empty table
// (they refuse and the interpreter runs the stock code), a crafted CPU state, and
// the guest run in the engine's run loop as the beam driver runs it: a quiescent
// run with a master-clock deadline, resumed at the PC where it yielded, the
// modules' before-frames called before every pass, until the guest reaches its
// WAI or returns past the entry stack level.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/bridge.h"
#include "engine/hooks.h"
#include "game/binding/rom_contract.h"
#include "runtime/cpu_bus.h"
#include "runtime/cpu_state.h"
#include "runtime/game.h"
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

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(zorvek_image(&rom, &contract, &error, "zorvek_waves.sfc")) << error;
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
  }

  void craft(const Crafted& c) {
    g_cpu.A = c.a;
    g_cpu.X = c.x;
    g_cpu.Y = c.y;
    g_cpu.S = c.s;
    g_cpu.D = 0;
    g_cpu.DB = c.db;
    g_cpu.PB = (u8)(c.pc >> 16);
    g_cpu.e = c.emulation;
    cpu_state_unpack_p(&g_cpu, c.p);
    g_cpu.entry_kind = c.entry_kind;
    g_cpu.master_clock = g_cpu.instruction_start = c.master;
  }

  // Runs from pc; each pass gets `slice` master cycles (0: no deadline at all,
  // so the source API is unavailable). The run ends at a WAI or once S is above
  // `exit_s` (the guest returned past its entry). Returns the number of passes.
  u32 run(u32 pc, u64 slice, u16 exit_s = 0xFFFF, u32 max_passes = 100000) {
    u32 passes = 0;
    for (; passes < max_passes; passes++) {
      for (auto f : before_frames) f();
      interp_bridge_set_master_deadline(slice ? g_cpu.master_clock + slice : 0);
      interp_bridge_run_until_quiescent(&g_cpu, pc);
      interp_bridge_set_master_deadline(0);
      if (interp_bridge_lle_took_wai() || g_cpu.S > exit_s) return passes + 1;
      pc = interp_bridge_lle_resume_pc();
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

}  // namespace zvtest
