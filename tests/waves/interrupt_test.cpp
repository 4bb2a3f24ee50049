// The NMI handler's acknowledge, joypad copy and counters and the display
// initialisation's vertical-blank wait, on and off against the engine, alone
// and with the register save and restore native too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/natives/interrupt.h"
#include "game/natives/irq_stack.h"
#include "runtime/beam_driver.h"
#include "tests/waves/waves_support.h"

namespace {

using zvtest::Crafted;
using zvtest::WaveMachine;

constexpr u32 kResume = 0x008059;

struct Frame {
  u16 a, x;
  u8 p;
  u8 requests, mosaic_flags, mosaic, countdown;  // $023A, $023B, $0240, $023C
};

enum Modules : unsigned { kNone = 0, kAck = 1, kStack = 2, kBoth = 3 };

class Interrupt : public zvtest::WavesTest {
 protected:
  void TearDown() override {
    reset_modules();
    WavesTest::TearDown();
  }
  static void reset_modules() {
    ZorvekInterrupt66_ResetForTests();
    ZorvekIrqStack68_ResetForTests();
  }
  void before_frame(unsigned modules) {
    if (modules & kAck) ZorvekInterrupt66_BeforeFrame();
    if (modules & kStack) ZorvekIrqStack68_BeforeFrame();
  }
  std::vector<WaveMachine> nmis(unsigned modules, const std::vector<Frame>& frames) {
    boot(true);
    reset_modules();
    std::vector<WaveMachine> out;
    u64 master = 5000000;
    for (const Frame& f : frames) {
      Crafted c{kResume};
      c.a = f.a;
      c.x = f.x;
      c.y = 0x4321;
      c.p = f.p;
      c.s = 0x01F0;
      c.master = master;
      craft(c);
      g_ram[0x023A] = f.requests;
      g_ram[0x023B] = f.mosaic_flags;
      g_ram[0x0240] = f.mosaic;
      g_ram[0x023C] = f.countdown;
      before_frame(modules);
      rtl_run_interrupt(kBeamNmi, kResume, g_cpu.master_clock + 1000000);
      out.push_back(machine());
      master = g_cpu.master_clock + 1000;
    }
    return out;
  }
};

const std::vector<Frame> kFrames = {
    {0x1234, 0x5678, 0x24, 0x00, 0x00, 0x00, 0x05}, {0x00FF, 0x8000, 0x25, 0x80, 0x01, 0x3F, 0x00},
    {0xBEEF, 0x0000, 0x04, 0x10, 0x03, 0x11, 0x80}, {0x8000, 0x1111, 0xA6, 0x00, 0x02, 0x22, 0x01},
    {0x0080, 0x7FFF, 0x07, 0xF0, 0x01, 0x00, 0xFF},
};

TEST_F(Interrupt, NmisMatchTheEngineWithEachModuleAndBoth) {
  const auto off = nmis(kNone, kFrames);
  for (unsigned modules : {kAck, kStack, kBoth}) {
    SCOPED_TRACE("modules " + std::to_string(modules));
    const auto on = nmis(modules, kFrames);
    for (size_t i = 0; i < off.size(); i++) zvtest::expect_same_machine(off[i], on[i], "NMI " + std::to_string(i));
    const ZorvekInterrupt66Stats& s = *ZorvekInterrupt66_Stats();
    if (modules & kAck) {
      EXPECT_EQ(s.entries, kFrames.size());
      EXPECT_EQ(s.poll, 3 * kFrames.size()) << "the joypad read is over: one pass of the wait";
      EXPECT_EQ(s.input, 16 * kFrames.size());
      // 5 of the acknowledge, 7 of the counters and 4 more for each mosaic write.
      EXPECT_EQ(s.tail, 12 * kFrames.size() + 4 * 3);
      EXPECT_EQ(s.nmi, s.poll + s.input + s.tail);
      EXPECT_EQ(s.refused, 0u);
      EXPECT_EQ(ZorvekInterrupt66_NmiState(), 2u) << "armed until the next entry";
    } else {
      EXPECT_EQ(s.nmi, 0u);
    }
    EXPECT_EQ(ZorvekIrqStack68_Stats()->refused, 0u);
  }
  EXPECT_EQ(off.back().wram[0x023B] & 1, 0) << "the mosaic request is cleared";
}

TEST_F(Interrupt, EightBitIndexRegistersLeaveTheHandlerToTheEngine) {
  const std::vector<Frame> frames = {{0x1234, 0x0056, 0x34, 0, 1, 5, 9}, {0x4321, 0x00FE, 0x35, 0, 0, 0, 0}};
  const auto off = nmis(kNone, frames);
  const auto on = nmis(kBoth, frames);
  for (size_t i = 0; i < off.size(); i++) zvtest::expect_same_machine(off[i], on[i], "NMI " + std::to_string(i));
  EXPECT_EQ(ZorvekInterrupt66_Stats()->entries, 0u);
  EXPECT_EQ(ZorvekInterrupt66_Stats()->nmi, 0u);
  EXPECT_GT(ZorvekInterrupt66_Stats()->refused, 0u);
}

TEST_F(Interrupt, TheDisplayWaitMatchesTheEngineInAnySlice) {
  for (u64 slice : {u64(100000000), u64(20000), u64(700)}) {
    SCOPED_TRACE("slice " + std::to_string(slice));
    WaveMachine m[2];
    u32 passes[2] = {};
    for (int native = 0; native < 2; native++) {
      boot(true);
      reset_modules();
      before_frames.clear();
      if (native) before_frames = {ZorvekInterrupt66_BeforeFrame};
      Crafted c{0x008160};
      c.s = 0x01F0;
      c.master = 3000000;
      craft(c);
      passes[native] = run(0x008160, slice);
      m[native] = machine();
    }
    zvtest::expect_same_machine(m[0], m[1], "the display initialisation");
    EXPECT_EQ(passes[0], passes[1]) << "the passes end where the engine's do";
    const ZorvekInterrupt66Stats& s = *ZorvekInterrupt66_Stats();
    EXPECT_GE(s.reset, 2u * 256 + 1) << "the delay ran natively";
    EXPECT_EQ(s.refused, 0u);
  }
}

TEST_F(Interrupt, TheResetEntryArmsTheWaitOnlyForItsLongCall) {
  const struct {
    const char* name;
    u8 kind;
    u16 entry_s;
    u32 expected_return;
    bool arms;
  } cases[] = {
      {"the long call", 3, 0x01ED, 0x008164, true},
      {"a near call", 2, 0x01ED, 0x008164, false},
      {"S elsewhere", 3, 0x01EB, 0x008164, false},
      {"another return", 3, 0x01ED, 0x008168, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    boot(true);
    reset_modules();
    ZorvekInterrupt66_BeforeFrame();
    Crafted c{0x008120};
    c.s = 0x01ED;
    c.entry_kind = k.kind;
    craft(c);
    g_ram[0x01EE] = 0x63;  // the JSL at $00:8160 returns to $00:8164
    g_ram[0x01EF] = 0x81;
    g_ram[0x01F0] = 0x00;
    u32 result = 0;
    EXPECT_FALSE(ZorvekInterrupt66_ResetEntry(&g_cpu, k.entry_s, k.kind, k.expected_return, &result));
    EXPECT_EQ(ZorvekInterrupt66_ResetArmed(), k.arms);
  }
}

}  // namespace
