// The NMI handler's register save and restore on and off against the engine,
// NMI by NMI over the waves image's handler: registers of both widths, code
// interrupted with 8-bit index registers, bodies that leave the stack other
// than the save left it, and a handler left without its restore.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/hooks.h"
#include "game/natives/irq_stack.h"
#include "runtime/beam_driver.h"
#include "tests/waves/waves_support.h"

namespace {

using zvtest::Crafted;
using zvtest::WaveMachine;

constexpr u32 kResume = 0x008059;  // the boot's WAI: where the NMIs interrupt
constexpr u32 kBodyLast = 0x008922;

// What the test's hook at the body's last instruction does to the stack.
enum class Body { kPlain, kExtraByte, kSavedYChanged, kLeftWithoutRestore, kFrameByteChanged };
Body g_body = Body::kPlain;
u32 g_frame_byte = 0;  // which of the interrupt's four frame bytes kFrameByteChanged flips

void body_hook(CpuState* cpu, u32 pc) {
  if (pc != kBodyLast) return;
  switch (g_body) {
    case Body::kPlain: break;
    case Body::kExtraByte: g_ram[cpu->S--] = 0x5A; break;
    case Body::kSavedYChanged: g_ram[cpu->S + 2] ^= 0xFF; break;
    case Body::kFrameByteChanged: g_ram[cpu->S + 7 + g_frame_byte] ^= 0x01; break;  // above the 6 saved bytes
    case Body::kLeftWithoutRestore:  // drops the saved registers and returns
      cpu->S = (u16)(cpu->S + (cpu->m ? 6 : 7));
      interp_bridge_pre_opcode_redirect(0x008929);
      break;
  }
}

// One frame's interrupted state: the registers and the flags of the code the NMI stops.
struct Interrupted {
  u16 a, x, y;
  u8 p;
};

class IrqStack : public zvtest::WavesTest {
 protected:
  void TearDown() override {
    ZorvekIrqStack68_ResetForTests();
    g_body = Body::kPlain;
    WavesTest::TearDown();
  }
  // NMIs over the given states, the module on or off; the machine after each.
  // With `tight` every NMI runs past its deadline from its first instruction.
  std::vector<WaveMachine> nmis(bool native, const std::vector<Interrupted>& frames, bool tight = false) {
    boot(true);
    ZorvekIrqStack68_ResetForTests();
    EXPECT_TRUE(interp_bridge_add_pre_opcode_hook(kBodyLast, body_hook));
    std::vector<WaveMachine> out;
    u64 master = 5000000;
    for (const Interrupted& f : frames) {
      nmi(f, 0x01F0, master, native, tight);
      out.push_back(machine());
      master = g_cpu.master_clock + 1000;
    }
    return out;
  }
  // One NMI over the state f with stack s.
  void nmi(const Interrupted& f, u16 s, u64 master, bool native, bool tight = false) {
    Crafted c{kResume};
    c.a = f.a;
    c.x = f.x;
    c.y = f.y;
    c.p = f.p;
    c.s = s;
    c.master = master;
    craft(c);
    if (native) ZorvekIrqStack68_BeforeFrame();
    rtl_run_interrupt(kBeamNmi, kResume, tight ? g_cpu.master_clock + 1 : g_cpu.master_clock + 1000000);
  }
  void expect_same(const std::vector<WaveMachine>& off, const std::vector<WaveMachine>& on) {
    ASSERT_EQ(off.size(), on.size());
    for (size_t i = 0; i < off.size(); i++) zvtest::expect_same_machine(off[i], on[i], "NMI " + std::to_string(i));
  }
};

TEST_F(IrqStack, NmisMatchTheEngineAtBothAccumulatorWidths) {
  const std::vector<Interrupted> frames = {
      {0x1234, 0x5678, 0x9ABC, 0x24}, {0x00FF, 0x8000, 0x0001, 0x25}, {0xBEEF, 0x0000, 0xFFFF, 0x04},
      {0x8000, 0x1111, 0x2222, 0xA6}, {0x0080, 0x7FFF, 0x8001, 0x07}, {0xFFFF, 0x0102, 0x0304, 0x24},
  };
  for (bool tight : {false, true}) {
    SCOPED_TRACE(tight ? "past the deadline" : "within the frame");
    const auto off = nmis(false, frames, tight);
    EXPECT_EQ(ZorvekIrqStack68_Stats()->entries, 0u);
    const auto on = nmis(true, frames, tight);
    expect_same(off, on);
    const ZorvekIrqStack68Stats& s = *ZorvekIrqStack68_Stats();
    EXPECT_EQ(s.entries, frames.size());
    EXPECT_EQ(s.pushes, 5 * frames.size());
    EXPECT_EQ(s.pops, 5 * frames.size());
    EXPECT_EQ(s.setup, 5 * frames.size());
    EXPECT_EQ(s.refused, 0u);
    EXPECT_FALSE(ZorvekIrqStack68_Expecting(nullptr)) << "the last pull disarms";
    EXPECT_EQ(on.back().wram[0x0418], frames.size()) << "every handler ran its body";
  }
}

TEST_F(IrqStack, DepthFollowsTheAccumulatorPushedAtTheEntry) {
  const struct {
    u32 pc;
    u32 narrow, wide;
  } cases[] = {{0x0087B4, 0, 0}, {0x0087B5, 1, 2}, {0x0087B7, 5, 6}, {0x0087BD, 7, 8},
               {0x0087C1, 6, 7}, {0x008925, 6, 7}, {0x008928, 1, 2}, {0x0087C3, 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(ZorvekIrqStack68_Depth(c.pc, 1), c.narrow) << std::hex << c.pc;
    EXPECT_EQ(ZorvekIrqStack68_Depth(c.pc, 0), c.wide) << std::hex << c.pc;
  }
}

TEST_F(IrqStack, EightBitIndexRegistersLeaveTheHandlerToTheEngine) {
  const std::vector<Interrupted> frames = {{0x1234, 0x0056, 0x0078, 0x34}, {0x4321, 0x00FE, 0x0001, 0x35}};
  const auto off = nmis(false, frames);
  const auto on = nmis(true, frames);
  expect_same(off, on);
  const ZorvekIrqStack68Stats& s = *ZorvekIrqStack68_Stats();
  EXPECT_EQ(s.entries, 0u);
  EXPECT_EQ(s.pushes + s.pops + s.setup, 0u);
  EXPECT_GT(s.refused, 0u);
}

TEST_F(IrqStack, ARestoreOverAStackTheSaveDidNotLeaveRunsInTheEngine) {
  const struct {
    const char* name;
    Body body;
  } cases[] = {{"an extra byte pushed", Body::kExtraByte}, {"the saved Y changed", Body::kSavedYChanged}};
  const std::vector<Interrupted> frames = {{0x1234, 0x5678, 0x9ABC, 0x24}, {0xBEEF, 0x0102, 0x0304, 0x04}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_body = c.body;
    const auto off = nmis(false, frames);
    const auto on = nmis(true, frames);
    expect_same(off, on);
    const ZorvekIrqStack68Stats& s = *ZorvekIrqStack68_Stats();
    EXPECT_EQ(s.entries, frames.size());
    EXPECT_EQ(s.pushes, 5 * frames.size());
    EXPECT_EQ(s.pops, frames.size()) << "only the save's own PLA";
    EXPECT_EQ(s.refused, 4 * frames.size()) << "the first pull and, with the record gone, the three after it";
    EXPECT_FALSE(ZorvekIrqStack68_Expecting(nullptr));
  }
}

TEST_F(IrqStack, EachByteOfTheInterruptsFrameIsCompared) {
  // P, the return address and its bank as the interrupt pushed them, one
  // changed in the body: the restore refuses at its first pull and the engine
  // restores, as it does with the module off.
  const std::vector<Interrupted> frames = {{0x1234, 0x5678, 0x9ABC, 0x24}};
  for (u32 k = 0; k < 4; k++) {
    SCOPED_TRACE(k);
    g_body = Body::kFrameByteChanged;
    g_frame_byte = k;
    const auto off = nmis(false, frames);
    const auto on = nmis(true, frames);
    expect_same(off, on);
    const ZorvekIrqStack68Stats& s = *ZorvekIrqStack68_Stats();
    EXPECT_EQ(s.pops, 1u) << "only the save's own PLA";
    EXPECT_EQ(s.refused, 4u) << "the first pull and, with the record gone, the three after it";
  }
}

TEST_F(IrqStack, AHandlerLeftWithoutItsRestoreIsReplacedAtTheNextEntry) {
  g_body = Body::kLeftWithoutRestore;
  const std::vector<Interrupted> one = {{0x1234, 0x5678, 0x9ABC, 0x24}};
  nmis(true, one);
  u32 expected = 0;
  ASSERT_TRUE(ZorvekIrqStack68_Expecting(&expected)) << "the record outlives a handler that skips the restore";
  EXPECT_EQ(expected, 0x008925u);
  // The next NMI, with the record still armed from the last one.
  g_body = Body::kPlain;
  nmi({0x0042, 0x0100, 0x0200, 0x04}, 0x01E8, g_cpu.master_clock + 1000, true);
  const ZorvekIrqStack68Stats& s = *ZorvekIrqStack68_Stats();
  EXPECT_EQ(s.entries, 2u);
  EXPECT_EQ(s.pops, 6u) << "the first NMI's save pull and all of the second's";
  EXPECT_EQ(s.refused, 0u);
  EXPECT_EQ(g_cpu.S, 0x01E8);
  EXPECT_EQ(g_cpu.A, 0x0042);
  EXPECT_EQ(g_cpu.X, 0x0100);
  EXPECT_EQ(g_cpu.Y, 0x0200);
}

TEST_F(IrqStack, TheImageMustHoldTheSaveTheRestoreAndTheRti) {
  EXPECT_EQ(ZorvekIrqStack68_Source(rom.data(), (u32)rom.size()), 0) << "no contract, no hooks";
  rom_contract_inject(&contract.table);
  EXPECT_EQ(ZorvekIrqStack68_Source(rom.data(), (u32)rom.size()), 1);
  const u32 offsets[] = {0x7B4, 0x7C2, 0x925, 0x928, 0x929};
  for (u32 at : offsets) {
    std::vector<u8> image = rom;
    image[at] ^= 0x01;
    EXPECT_EQ(ZorvekIrqStack68_Source(image.data(), (u32)image.size()), 0) << std::hex << at;
  }
  EXPECT_EQ(ZorvekIrqStack68_Source(rom.data(), 0x80000), 0);
  EXPECT_EQ(ZorvekIrqStack68_Source(nullptr, 0x100000), 0);
}

}  // namespace
