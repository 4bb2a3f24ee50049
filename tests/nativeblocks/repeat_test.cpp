// A loop of one instruction (a JMP, BRA, BRL or JML to itself) in the self-jump
// fixture's generated program, stepped by the run loop's native step again and again:
// from the second pass on the step is taken again from its begin, and every pass must
// do what the first did (the clock, the cycles, the bus's last fetch address and
// tally, the console's clock, the counters, P in the record, the work-RAM read context
// in force while its commit brings the console up). A changed register, a changed byte of the
// instruction in the image and a renewed binding each send the step back to its full
// form.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/bridge.h"
#include "engine/bridge_bus.h"
#include "cpu65816/interp816.h"
#include "engine/native_blocks.h"
#include "engine/run_loop.h"
#include "generated/nb69_catalogue.h"
#include "runtime/beam_driver.h"
#include "guest/cpu_state.h"
#include "guest/dispatch.h"
#include "runtime/frame.h"
#include "runtime/game.h"
#include "guest/game_info.h"
#include "snes/cart.h"
#include "snes/snes.h"
#include "tests/nativeblocks/run_step_fixture.h"
#include "tests/support/support.h"

namespace {

const GameInfo kTitle = snes_beam_frame_driver_title("nativeblocks_repeat");

// The work-RAM read context in force at the last refresh charge (which the step's
// commit makes), as its 16 bytes; the charge itself is the default one.
std::array<u8, sizeof(WramReadContext)> s_commit_context;
void RecordingRefreshCharge() {
  s_commit_context = {};
  if (const WramReadContext* c = cpu_current_wram_context()) std::memcpy(s_commit_context.data(), c, sizeof *c);
  snes_refresh_charge();
}

// What one step changed.
struct Pass {
  const NativeBlockInstruction* entry;
  u32 next_pc24;
  u64 master, cycles, console, native, repeated;
  u32 bus_address, bus_cycles;
  u64 bus_master;
  u8 open_bus, p;
  bool start_at_clock;
  std::array<u8, sizeof(WramReadContext)> commit_context;
  bool operator==(const Pass&) const = default;
};

class RepeatedStep : public RunStepFixture {
 protected:
  void SetUp() override { Open(&kTitle, "recomp_self_jump.sfc"); }

  // The program's transfer to its own address with opcode `op` (null: none).
  const NativeBlockInstruction* SelfTransfer(u8 op) const {
    for (u64 i = 0; i < program_->instruction_count; i++) {
      const NativeBlockInstruction& in = program_->instructions[i];
      if (in.bytes[0] != op) continue;
      const u16 pc = (u16)in.pc24;
      u32 target = 0;
      if (op == 0x4C) target = in.bytes[1] | in.bytes[2] << 8;
      if (op == 0x5C) target = in.bytes[1] | in.bytes[2] << 8 | in.bytes[3] << 16;
      if (op == 0x80) target = (u16)(pc + 2 + (i8)in.bytes[1]);
      if (op == 0x82) target = (u16)(pc + 3 + (i16)(in.bytes[1] | in.bytes[2] << 8));
      if (op != 0x5C) target |= in.pc24 & 0xFF0000;
      if (target == in.pc24) return &in;
    }
    return nullptr;
  }

  Pass Step(u32 pc) {
    const u64 master = g_cpu.master_clock, cycles = g_cpu.cpu_cycles, console = snes_->masterClock,
              native = g_native_only_bridge_stats.generated_native_opcodes, repeated = g_native_repeated_steps;
    BridgeRuntimeServices services{};
    services.refresh_charge = RecordingRefreshCharge;
    bridge_set_runtime_services(&services);
    s_commit_context = {};
    const NativeRunStep st = native_run_step(program_, &r_, &g_cpu, pc);
    bridge_set_runtime_services(nullptr);
    return Pass{st.entry,
                st.next_pc24,
                g_cpu.master_clock - master,
                g_cpu.cpu_cycles - cycles,
                snes_->masterClock - console,
                g_native_only_bridge_stats.generated_native_opcodes - native,
                g_native_repeated_steps - repeated,
                snes_->cart->cpuBusAddress,
                g_bridge_bus.bus_cycles,
                g_bridge_bus.bus_master,
                g_cpu.open_bus,
                g_cpu.P,
                g_cpu.instruction_start == g_cpu.master_clock,
                s_commit_context};
  }

};

TEST_F(RepeatedStep, EveryPassDoesWhatTheFirstDid) {
  for (u8 op : {0x4C, 0x80, 0x82, 0x5C}) {
    SCOPED_TRACE(testing::Message() << "opcode $" << std::hex << (int)op);
    const NativeBlockInstruction* in = SelfTransfer(op);
    ASSERT_NE(in, nullptr);
    Place(*in);
    const Pass first = Step(in->pc24);
    ASSERT_EQ(first.entry, in);
    EXPECT_EQ(first.next_pc24, in->pc24);
    EXPECT_EQ(first.native, 1u);
    EXPECT_EQ(first.repeated, 0u);
    WramReadContext c;
    std::memcpy(&c, first.commit_context.data(), sizeof c);
    EXPECT_EQ(c.pc, in->pc24);
    EXPECT_EQ(c.engine, 1u);
    for (int i = 0; i < 3; i++) {
      Pass again = Step(in->pc24);
      EXPECT_EQ(again.repeated, 1u) << "pass " << i + 2;
      again.repeated = 0;
      EXPECT_EQ(again, first) << "pass " << i + 2;
    }
  }
}

TEST_F(RepeatedStep, WhatSendsTheStepBackToItsFullForm) {
  const NativeBlockInstruction* in = SelfTransfer(0x4C);
  ASSERT_NE(in, nullptr);
  struct Case {
    const char* what;
    std::function<void()> change, undo;
    bool performed;  // the full step performs the instruction
  };
  u8* operand = snes_->cart->rom + in->rom_offset + 1;
  const Case cases[] = {
      {"a register changed", [this] { r_.A ^= 1; }, [] {}, true},
      {"a flag changed", [this] { r_.c ^= 1; }, [] {}, true},
      {"the instruction's bytes changed in the image", [operand] { *operand ^= 0x01; }, [operand] { *operand ^= 0x01; },
       false},
      {"the binding renewed", [this] { ASSERT_TRUE(Bind()); }, [] {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Place(*in);
    const Pass first = Step(in->pc24);
    ASSERT_EQ(first.entry, in);
    ASSERT_EQ(Step(in->pc24).repeated, 1u);
    c.change();
    const Pass changed = Step(in->pc24);
    EXPECT_EQ(changed.repeated, 0u);
    EXPECT_EQ(changed.entry, c.performed ? in : nullptr);
    c.undo();
    if (c.performed) {
      // Kept again as the changed step left it.
      EXPECT_EQ(Step(in->pc24).repeated, 1u);
    }
  }
}


// A step that declines leaves both records byte for byte as it found them, however
// the CPU record differed from the interpreter's (the step copies the interpreter's
// registers in and packs P before its checks refuse).
TEST_F(RepeatedStep, ADecliningStepLeavesBothRecordsAsItFoundThem) {
  const NativeBlockInstruction* in = SelfTransfer(0x4C);
  ASSERT_NE(in, nullptr);
  const u32 bank = in->pc24 & 0xFF0000;
  struct Case {
    const char* what;
    u32 pc;
    u8 carry;  // the interpreter's carry byte
  };
  const Case cases[] = {
      {"no entry at the address", bank | 0x0000, 0},
      {"a flag byte above 1", in->pc24, 2},
      {"the address outside the program bank", in->pc24 ^ 0x010000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Place(*in);
    r_.c = c.carry;
    // Every register, flag byte and P of the CPU record other than the interpreter's.
    g_cpu.A = 0xBEEF;
    g_cpu.X = 0x0077;
    g_cpu.Y = 0x0066;
    g_cpu.S = 0x1E00;
    g_cpu.D = 0x0100;
    g_cpu.DB = 0x7E;
    g_cpu.P = 0x5A;
    for (u8* flag : {&g_cpu.m, &g_cpu.x, &g_cpu.e, &g_cpu.n, &g_cpu.v, &g_cpu.z, &g_cpu.c, &g_cpu.i, &g_cpu.d})
      *flag = (u8)(*flag ^ 1);
    g_cpu.open_bus = 0x99;
    const CpuState cpu_before = g_cpu;
    const Interp816 r_before = r_;
    EXPECT_EQ(Step(c.pc).entry, nullptr);
    EXPECT_EQ(std::memcmp(&g_cpu, &cpu_before, sizeof g_cpu), 0);
    // (The interpreter's register block: A to PBR, PC and the flag bytes m to d.)
    EXPECT_EQ(std::memcmp(&r_.A, &r_before.A, offsetof(Interp816, d) + 1 - offsetof(Interp816, A)), 0);
  }
}

}  // namespace
