// The dictionary decompressor on and off against the stock routine of the waves
// image: each compressed block decoded once with the image's contract (the
// module runs the routine's stretches) and once under the shipped table (the
// interpreter runs all of it), with the machines compared.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "game/menus/menus.h"
#include "engine/hooks.h"
#include "game/natives/dictionary_decoder.h"
#include "guest/game_info.h"
#include "tests/waves/waves_support.h"
#include "tests/waves/witness_support.h"

namespace {

using zvtest::Crafted;
using zvtest::WaveMachine;

constexpr u32 kEntry = 0x009143;
constexpr u32 kOutput = 0x17F7C;  // $7F:7F7C in the work RAM
constexpr char kChained[] = "ABCABDxABCABCABAABCABDxyzabababc";

struct Block {
  const char* name;
  u32 pointer;
  const char* output;  // what the block decodes to
};
const Block kLiteral = {"literal block", 0x068000, "HELLO"};
const Block kChain = {"chained blocks", 0x068010, kChained};
// 4 KiB from a dictionary nested eight deep.
const Block kDeep = {"deep dictionary", 0x068100, "abababababababab"};
// The header's count read ends at $06:FFFF: the count's high byte and the four
// literal bytes come from the low work RAM ($0000-$0004) behind the bank.
const Block kEdge = {"header read at $06:FFFF", 0x06FFFD, "wram"};
// The chained blocks copied to $7E:3000: every source read is the engine's.
const Block kInWram = {"blocks in work RAM", 0x7E3000, kChained};

class Decode63 : public zvtest::WavesTest {
 protected:
  void SetUp() override {
    zvtest::WavesTest::SetUp();
    before_frames = {ZorvekNativeDecode63_BeforeFrame};
  }
  void TearDown() override {
    ZorvekNativeDecode63_ResetForTests();
    ZorvekNativeDecode63_SetStepProbeForTests(nullptr);
    unsetenv("ZORVEK_TIMING64");
    unsetenv("ZORVEK_NATIVE_DECODE63");
    zvtest::WavesTest::TearDown();
  }

  // The routine's entry as a long call from $01:7FFD (returning to the WAI at
  // $01:8000), the block's pointer in $E0-$E2 and Y = 0.
  void enter(bool native, const Block& b, u8 p = 0x24, u16 s = 0x01F0) {
    boot(native);
    ZorvekNativeDecode63_ResetForTests();
    Crafted c{kEntry};
    c.p = p;
    c.s = s;
    c.x = 0x1234;
    c.y = 0;
    c.a = 0x5A00;
    c.entry_kind = 3;
    c.master = 2000000;
    craft(c);
    g_ram[g_cpu.S--] = 0x01;
    g_ram[g_cpu.S--] = 0x7F;
    g_ram[g_cpu.S--] = 0xFF;
    g_ram[0xE0] = (u8)b.pointer;
    g_ram[0xE1] = (u8)(b.pointer >> 8);
    g_ram[0xE2] = (u8)(b.pointer >> 16);
    const u8 behind[] = {0x00, 'w', 'r', 'a', 'm'};
    std::memcpy(g_ram, behind, sizeof behind);
    const u32 chain = rom_contract_lorom_offset(kChain.pointer);
    std::memcpy(g_ram + 0x3000, rom.data() + chain, 64);
  }
  WaveMachine decode(bool native, const Block& b, u64 slice, u8 p = 0x24, u16 s = 0x01F0) {
    enter(native, b, p, s);
    run(kEntry, slice);
    EXPECT_EQ(g_cpu.PB, 0x01) << "returned through the RTL";
    return machine();
  }
};

std::string output(const WaveMachine& m, size_t n) { return std::string((const char*)&m.wram[kOutput], n); }

TEST_F(Decode63, BlocksMatchTheStockRoutine) {
  struct Case {
    const Block* block;
    bool extension;
    u64 slice;
  };
  const Case cases[] = {
      {&kLiteral, true, 100000000}, {&kChain, true, 100000000},  {&kChain, true, 3000},
      {&kChain, true, 517},         {&kEdge, true, 100000000},   {&kInWram, true, 100000000},
      {&kInWram, true, 900},        {&kChain, false, 100000000}, {&kChain, false, 700},
      {&kLiteral, false, 100000000}, {&kDeep, true, 100000000}, {&kDeep, true, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.block->name) + (c.extension ? "" : ", extension off") + ", slice " +
                 std::to_string(c.slice));
    if (c.extension) unsetenv("ZORVEK_TIMING64");
    else setenv("ZORVEK_TIMING64", "0", 1);
    const WaveMachine off = decode(false, *c.block, c.slice);
    EXPECT_EQ(ZorvekNativeDecode63_Stats()->instructions, 0u) << "the shipped table refuses";
    const WaveMachine on = decode(true, *c.block, c.slice);
    const ZorvekDecode63Stats st = *ZorvekNativeDecode63_Stats();
    zvtest::expect_same_machine(on, off, c.block->name);
    EXPECT_EQ(output(on, std::strlen(c.block->output)), c.block->output);
    EXPECT_EQ(st.armed, 1u);
    EXPECT_EQ(st.refused, 0u);
    EXPECT_GT(st.instructions, 0u);
    EXPECT_EQ(st.clear, 258u * (c.block == &kChain || c.block == &kInWram ? 3 : 1)) << "one clear per block";
    if (!c.extension) {
      EXPECT_EQ(st.input64, 0u) << "only the base rows ran natively";
      EXPECT_EQ(st.raw64, 0u);
    } else if (c.block->pointer < 0x200000) {
      EXPECT_GT(st.input64, 0u);
    }
    if (c.block == &kLiteral && c.extension) { EXPECT_EQ(st.raw64, 5u); }
    if (c.block == &kEdge || c.block == &kInWram) { EXPECT_EQ(st.raw64, 0u) << "RAM reads go to the engine"; }
    if (c.slice < 10000) { EXPECT_GT(st.deadlines, 5u); }
    if (c.block == &kChain) { EXPECT_GT(st.output, 20u); }
    if (c.block == &kDeep) {
      EXPECT_EQ(st.output, 4096u);
      EXPECT_EQ(on.wram[kOutput + 4095], 'b');
    }
  }
}

TEST_F(Decode63, EntryOutsideItsStateRunsInTheEngine) {
  struct Case {
    const char* name;
    u8 p;
    u16 s;
  };
  // A 16-bit accumulator at the entry (the prologue's SEP then runs the rest
  // with 8 bits), and stacks whose entry S lies past $01FC or below $0120.
  const Case cases[] = {{"m = 0", 0x04, 0x01F0}, {"S above $01FC", 0x24, 0x0200}, {"S below $0120", 0x24, 0x0120}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WaveMachine off = decode(false, kChain, 100000000, c.p, c.s);
    const WaveMachine on = decode(true, kChain, 100000000, c.p, c.s);
    const ZorvekDecode63Stats st = *ZorvekNativeDecode63_Stats();
    zvtest::expect_same_machine(on, off, c.name);
    EXPECT_EQ(output(on, sizeof kChained - 1), kChained);
    EXPECT_EQ(st.armed, 0u);
    EXPECT_EQ(st.instructions, 0u);
    EXPECT_GT(st.refused, 0u);
  }
}

TEST_F(Decode63, WitnessChangedInsideAStretchLeavesTheRestToTheEngine) {
  // After a deadline inside the loops, one witness byte changed: the hook at
  // the resume PC refuses and the engine performs the rest of the routine (the
  // change undone after one instruction, as on the interpreter's side).
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const u16 entry_s = 0x01F0 - 3;
  const Case cases[] = {
      {"return address low", [=] { g_ram[entry_s + 1] ^= 0x01; }},
      {"return address high", [=] { g_ram[entry_s + 2] ^= 0x01; }},
      {"return bank", [=] { g_ram[entry_s + 3] ^= 0x01; }},
      {"DB", [] { g_cpu.DB ^= 0x01; }},
  };
  const ZorvekDecode63Stats* st = ZorvekNativeDecode63_Stats();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zvtest::PassSpoil p = zvtest::pass_spoil(0x009150, 0x0092FF, st, c.change);
    p.work = [=] { return st->instructions; };
    const auto [on, off] =
        zvtest::spoiled_pair(&p, &after_pass, [&](bool native) { return decode(native, kChain, 517); });
    zvtest::expect_same_machine(on, off, c.name);
    EXPECT_EQ(output(on, sizeof kChained - 1), kChained);
  }
}

// The routine's RTL.
constexpr u32 kRtl = 0x009303;

// A witness byte changed before a step inside a native stretch, put back at
// the routine's RTL; `after` counts the probe's calls past the change.
struct StepSpoil {
  u32 at = 0, calls = 0, after = 0, pc = 0;
  u16 address = 0;
  u64 instructions = 0;
};
StepSpoil g_step;
void step_spoil_probe(CpuState*, u32 pc) {
  StepSpoil& p = g_step;
  if (p.calls++ == p.at) {
    g_ram[p.address] ^= 0x01;
    p.pc = pc;
    p.instructions = ZorvekNativeDecode63_Stats()->instructions;
  } else if (p.calls > p.at + 1) {
    p.after++;
  }
}
void step_spoil_restore(CpuState*, u32 pc) {
  if (pc == kRtl && g_step.pc) g_ram[g_step.address] ^= 0x01, g_step.pc = 0;
}

TEST_F(Decode63, WitnessChangedBetweenTwoStepsEndsTheStretch) {
  // The return address changed one byte at a time between two steps of one
  // stretch (no deadline): the stretch stops before the next step, the hook
  // there refuses and the engine performs the rest.
  const WaveMachine off = decode(false, kChain, 100000000);
  for (u16 address = 0x01EE; address <= 0x01F0; address++) {
    SCOPED_TRACE(address);
    g_step = StepSpoil{};
    g_step.at = 300, g_step.address = address;
    enter(true, kChain);
    ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(0x009303, step_spoil_restore));
    ZorvekNativeDecode63_SetStepProbeForTests(step_spoil_probe);
    run(kEntry, 100000000);
    ZorvekNativeDecode63_SetStepProbeForTests(nullptr);
    const ZorvekDecode63Stats st = *ZorvekNativeDecode63_Stats();
    ASSERT_NE(g_step.instructions, 0u) << "the stretch ran past the change";
    EXPECT_EQ(g_step.after, 0u) << "no step after the change";
    EXPECT_EQ(st.instructions, g_step.instructions) << "nothing more ran natively";
    EXPECT_GT(st.refused, 0u);
    zvtest::expect_same_machine(machine(), off, "the engine finished the routine");
  }
}

// S moved below the routine's own few stack bytes before a step of a native
// stretch, put back at the routine's RTL.
void s_spoil_probe(CpuState* cpu, u32 pc) {
  StepSpoil& p = g_step;
  if (p.calls++ == p.at) {
    cpu->S = (u16)(cpu->S - 0x20);
    p.pc = pc;
    p.instructions = ZorvekNativeDecode63_Stats()->instructions;
  } else if (p.calls > p.at) {
    p.after++;
  }
}
void s_spoil_restore(CpuState* cpu, u32 pc) {
  if (pc == kRtl && g_step.pc) cpu->S = (u16)(cpu->S + 0x20), g_step.pc = 0;
}

TEST_F(Decode63, StackMovedOutOfItsWindowEndsTheStretchAfterThatStep) {
  // The step taken with S outside the window is the stretch's last: the hook at
  // the next PC refuses too, and the engine performs the rest (its pushes land
  // below, so only the decoded text is compared).
  g_step = StepSpoil{};
  g_step.at = 300;
  enter(true, kChain);
  ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(kRtl, s_spoil_restore));
  ZorvekNativeDecode63_SetStepProbeForTests(s_spoil_probe);
  run(kEntry, 100000000);
  ZorvekNativeDecode63_SetStepProbeForTests(nullptr);
  const ZorvekDecode63Stats st = *ZorvekNativeDecode63_Stats();
  ASSERT_NE(g_step.instructions, 0u) << "the stretch ran past the change";
  EXPECT_EQ(g_step.after, 0u) << "no step after the one taken outside the window";
  EXPECT_EQ(st.instructions, g_step.instructions + 1) << "nothing more ran natively";
  EXPECT_GT(st.refused, 0u);
  EXPECT_EQ(g_step.pc, 0u) << "the routine reached its RTL";
  EXPECT_EQ(output(machine(), sizeof kChained - 1), kChained);
}

TEST_F(Decode63, MenuDecoderReachesTheObserver) {
  struct Case {
    const char* name;
    const char* module;  // ZORVEK_NATIVE_DECODE63
    u8 kind;
    u32 return_pc;
    bool arms;
  };
  const Case cases[] = {
      {"on", nullptr, 3, 0x018000, true},
      {"off (auto)", "auto", 3, 0x018000, false},
      {"near call", nullptr, 2, 0x018000, false},
      {"another return address", nullptr, 3, 0x018003, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.module) setenv("ZORVEK_NATIVE_DECODE63", c.module, 1);
    else unsetenv("ZORVEK_NATIVE_DECODE63");
    enter(true, kChain);
    for (auto f : before_frames) f();
    EXPECT_EQ(g_zorvek_decode_source_observer != nullptr, c.module == nullptr);
    const WaveMachine before = machine();
    u32 result = 0;
    EXPECT_FALSE(ZorvekMenuDecode_TryNative(&g_cpu, g_cpu.S, c.kind, c.return_pc, &result));
    EXPECT_EQ(ZorvekNativeDecode63_Stats()->armed, c.arms ? 1u : 0u);
    const WaveMachine after = machine();
    zvtest::expect_same_machine(after, before, "the observer only observes");
  }
}

}  // namespace
