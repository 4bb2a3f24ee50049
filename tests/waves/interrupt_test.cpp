// The NMI handler's acknowledge, joypad copy and counters and the display
// initialisation's vertical-blank wait, on and off against the engine, alone
// and with the register save and restore native too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/hooks.h"
#include "game/natives/interrupt.h"
#include "game/natives/irq_stack.h"
#include "game/natives/nmi_prep.h"
#include "runtime/beam_driver.h"
#include "snes/ppu.h"
#include "tests/waves/wave67_support.h"
#include "tests/waves/waves_support.h"
#include "tests/waves/witness_support.h"

namespace {

using zvtest::Crafted;
using zvtest::WaveMachine;

constexpr u32 kResume = 0x008059;

struct Frame {
  u16 a, x;
  u8 p;
  u8 requests, mosaic_flags, mosaic, countdown;  // $023A, $023B, $0240, $023C
  u16 count = 0;                                 // $0238: bit 6's upload
  u16 vram = 0, vram_bytes = 0;                  // $028A and $028C: bit 5's, from $7E:3000 + the frame
};

enum Modules : unsigned { kNone = 0, kAck = 1, kStack = 2, kBoth = 3, kPrep = 4, kAll = 7 };

// What the handler's uploads leave in the picture unit.
struct Uploads {
  std::vector<u16> vram, oam, cgram;
};

class Interrupt : public zvtest::WavesTest {
 protected:
  void TearDown() override {
    reset_modules();
    WavesTest::TearDown();
  }
  static void reset_modules() {
    ZorvekInterrupt66_ResetForTests();
    ZorvekIrqStack68_ResetForTests();
    ZorvekNmiPrep68_ResetForTests();
  }
  // In the program's order: the hooks at $00:87B4 run in this order too.
  void before_frame(unsigned modules) {
    if (modules & kAck) ZorvekInterrupt66_BeforeFrame();
    if (modules & kPrep) ZorvekNmiPrep68_BeforeFrame();
    if (modules & kStack) ZorvekIrqStack68_BeforeFrame();
  }
  std::vector<WaveMachine> nmis(unsigned modules, const std::vector<Frame>& frames,
                                std::vector<Uploads>* uploads = nullptr) {
    boot(true);
    return nmis_on_this_console(modules, frames, uploads);
  }
  // The same on the console booted already (hooks added since stay).
  std::vector<WaveMachine> nmis_on_this_console(unsigned modules, const std::vector<Frame>& frames,
                                                std::vector<Uploads>* uploads) {
    reset_modules();
    for (u32 i = 0; i < 0x1800; i++) g_ram[0x2000 + i] = (u8)(i * 7 + (i >> 8));
    std::vector<WaveMachine> out;
    u64 master = 5000000;
    u32 n = 0;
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
      g_ram[0x0238] = (u8)f.count;
      g_ram[0x0239] = (u8)(f.count >> 8);
      g_ram[0x028A] = (u8)f.vram;
      g_ram[0x028B] = (u8)(f.vram >> 8);
      g_ram[0x028C] = (u8)f.vram_bytes;
      g_ram[0x028D] = (u8)(f.vram_bytes >> 8);
      g_ram[0x08] = (u8)(n * 0x40);
      g_ram[0x09] = 0x30;
      g_ram[0x0A] = 0x7E;
      n++;
      before_frame(modules);
      rtl_run_interrupt(kBeamNmi, kResume, g_cpu.master_clock + 1000000);
      out.push_back(machine());
      if (uploads)
        uploads->push_back(Uploads{std::vector<u16>(g_ppu->vram, g_ppu->vram + 32768),
                                   std::vector<u16>(g_ppu->oam, g_ppu->oam + 256),
                                   std::vector<u16>(g_ppu->cgram, g_ppu->cgram + 256)});
      master = g_cpu.master_clock + 1000;
    }
    return out;
  }
};

// Requests: none, OAM, CGRAM, bit 6 with a zero count (the request stays),
// all four, bit 6 with a count, VRAM alone.
const std::vector<Frame> kFrames = {
    {0x1234, 0x5678, 0x24, 0x00, 0x00, 0x00, 0x05},
    {0x00FF, 0x8000, 0x25, 0x80, 0x01, 0x3F, 0x00},
    {0xBEEF, 0x0000, 0x04, 0x10, 0x03, 0x11, 0x80},
    {0x8000, 0x1111, 0xA6, 0x40, 0x02, 0x22, 0x01},
    {0x0080, 0x7FFF, 0x07, 0xF0, 0x01, 0x00, 0xFF, 0x0030, 0x1200, 0x0100},
    {0x0001, 0x0002, 0x24, 0x40, 0x00, 0x00, 0x10, 0x0020},
    {0x0003, 0x0004, 0x24, 0x20, 0x00, 0x00, 0x10, 0x0000, 0x0400, 0x0040},
};
constexpr u64 kDmaFrames = 5;

TEST_F(Interrupt, NmisMatchTheEngineWithEachModuleAndAll) {
  std::vector<Uploads> off_uploads;
  const auto off = nmis(kNone, kFrames, &off_uploads);
  for (unsigned modules : {kAck, kStack, kBoth, kPrep, kAll}) {
    SCOPED_TRACE("modules " + std::to_string(modules));
    std::vector<Uploads> on_uploads;
    const auto on = nmis(modules, kFrames, &on_uploads);
    for (size_t i = 0; i < off.size(); i++) {
      const std::string what = "NMI " + std::to_string(i);
      zvtest::expect_same_machine(off[i], on[i], what);
      EXPECT_EQ(off_uploads[i].vram, on_uploads[i].vram) << what;
      EXPECT_EQ(off_uploads[i].oam, on_uploads[i].oam) << what;
      EXPECT_EQ(off_uploads[i].cgram, on_uploads[i].cgram) << what;
    }
    const ZorvekNmiPrep68Stats& prep = *ZorvekNmiPrep68_Stats();
    if (modules & kPrep) {
      EXPECT_EQ(prep.entries, kFrames.size());
      EXPECT_EQ(prep.dma_boundaries, kDmaFrames);
      EXPECT_EQ(prep.refused, 0u);
      EXPECT_GT(prep.instructions, 10 * kFrames.size());
      EXPECT_FALSE(ZorvekNmiPrep68_Armed()) << "the STZ disarms";
    } else {
      EXPECT_EQ(prep.instructions, 0u);
    }
    const ZorvekInterrupt66Stats& s = *ZorvekInterrupt66_Stats();
    if (modules & kAck) {
      EXPECT_EQ(s.entries, kFrames.size());
      EXPECT_EQ(s.poll, 3 * kFrames.size()) << "the joypad read is over: one pass of the wait";
      EXPECT_EQ(s.input, 16 * kFrames.size());
      // 5 of the acknowledge, 7 of the counters and 4 more for each mosaic write.
      EXPECT_EQ(s.tail, 12 * kFrames.size() + 4 * 3) << "and 4 for each of the three mosaic writes";
      EXPECT_EQ(s.nmi, s.poll + s.input + s.tail);
      EXPECT_EQ(s.refused, 0u);
      EXPECT_EQ(ZorvekInterrupt66_NmiState(), 2u) << "armed until the next entry";
    } else {
      EXPECT_EQ(s.nmi, 0u);
    }
    EXPECT_EQ(ZorvekIrqStack68_Stats()->refused, 0u);
  }
  EXPECT_EQ(off[3].wram[0x023A], 0x40) << "bit 6 with a zero count stays requested";
  EXPECT_EQ(off[5].wram[0x023A], 0x00);
  EXPECT_EQ(off[5].wram[0x0238] | off[5].wram[0x0239], 0) << "the count is cleared";
  EXPECT_NE(off_uploads[4].vram, off_uploads[3].vram) << "the VRAM upload ran";
}

TEST_F(Interrupt, EightBitIndexRegistersLeaveTheHandlerToTheEngine) {
  const std::vector<Frame> frames = {{0x1234, 0x0056, 0x34, 0, 1, 5, 9}, {0x4321, 0x00FE, 0x35, 0, 0, 0, 0}};
  const auto off = nmis(kNone, frames);
  const auto on = nmis(kAll, frames);
  for (size_t i = 0; i < off.size(); i++) zvtest::expect_same_machine(off[i], on[i], "NMI " + std::to_string(i));
  EXPECT_EQ(ZorvekInterrupt66_Stats()->entries, 0u);
  EXPECT_EQ(ZorvekInterrupt66_Stats()->nmi, 0u);
  EXPECT_GT(ZorvekInterrupt66_Stats()->refused, 0u);
  EXPECT_EQ(ZorvekNmiPrep68_Stats()->entries, 0u);
  EXPECT_EQ(ZorvekNmiPrep68_Stats()->instructions, 0u);
  EXPECT_GT(ZorvekNmiPrep68_Stats()->refused, 0u);
}

// Changes one byte of the stack in the middle of the OAM block: S + 1 + n is
// the byte its PHA left (n 0), the saved P, Y, X and A (1-6) and the interrupt's
// frame (7-10).
u32 g_clobbered = 0;
void clobber_stack_byte(CpuState* cpu, u32 pc) {
  if (pc == 0x0087E7) g_ram[cpu->S + 1 + g_clobbered] ^= 0x01;
}

TEST_F(Interrupt, ABlockOverAChangedStackByteRunsInTheEngine) {
  const std::vector<Frame> frames = {{0x1234, 0x5678, 0x24, 0x80, 0, 0, 3}, {0x4321, 0x0100, 0x24, 0x90, 0, 0, 4}};
  for (u32 n = 0; n <= 10; n++) {
    SCOPED_TRACE(n);
    g_clobbered = n;
    std::vector<Uploads> off_uploads, on_uploads;
    std::vector<WaveMachine> runs[2];
    for (int native = 0; native < 2; native++) {
      boot(true);
      ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(0x0087E7, clobber_stack_byte));
      runs[native] = nmis_on_this_console(native ? kPrep : kNone, frames, native ? &on_uploads : &off_uploads);
    }
    for (size_t i = 0; i < frames.size(); i++) {
      zvtest::expect_same_machine(runs[0][i], runs[1][i], "NMI " + std::to_string(i));
      EXPECT_EQ(off_uploads[i].oam, on_uploads[i].oam);
    }
    EXPECT_EQ(ZorvekNmiPrep68_Stats()->dma_boundaries, 0u) << "refused in the first block";
    EXPECT_GE(ZorvekNmiPrep68_Stats()->refused, frames.size());
  }
}

TEST_F(Interrupt, EachByteOfTheNmiWitnessIsCompared) {
  // After the acknowledge ($00:87C6), one byte changed: the six bytes the
  // handler pushed (PHA, PHX, PHY, PHP with an 8-bit accumulator), the
  // interrupt's frame (P, return address low, high and bank), and DB. The
  // witness refuses there and the engine runs the rest of the handler (the
  // interpreter's side changes the same byte).
  struct Case {
    const char* what;
    void (*change)(CpuState*);
  };
  static u32 byte = 0;
  auto flip_byte = [](CpuState* c) { g_ram[(u16)(c->S + 1 + byte)] ^= 0x01; };
  std::vector<Case> cases;
  for (u32 n = 0; n < 10; n++) cases.push_back({n < 6 ? "pushed byte" : "frame byte", flip_byte});
  cases.push_back({"DB", [](CpuState* c) { c->DB ^= 0x01; }});
  const std::vector<Frame> frame = {{0x1234, 0x5678, 0x24, 0x80, 0, 0, 3}};
  for (u32 k = 0; k < cases.size(); k++) {
    byte = k;
    SCOPED_TRACE(std::string(cases[k].what) + " " + std::to_string(k));
    std::vector<WaveMachine> runs[2];
    for (int native = 0; native < 2; native++) {
      boot(true);
      ASSERT_TRUE(zvtest::arm_window_spoil(0x0087C6, 0, cases[k].change));
      runs[native] = nmis_on_this_console(native ? kAck : kNone, frame, nullptr);
      EXPECT_EQ(zvtest::g_window_spoil.state, 1);
    }
    zvtest::expect_same_machine(runs[0][0], runs[1][0], "the NMI");
    const ZorvekInterrupt66Stats& st = *ZorvekInterrupt66_Stats();
    EXPECT_EQ(st.nmi, 1u) << "the acknowledge only";
    EXPECT_EQ(st.refused, 1u);
    EXPECT_EQ(ZorvekInterrupt66_NmiState(), 0u);
  }
}

// What the preparation's kept admission of the image rests on, changed before its
// first step (the ASL at $00:87FD, each NMI without requests starts there): it refuses
// there as the checks asked afresh would, and the engine runs the rest. (The changed
// byte lies in the first block, which no request runs.)
TEST_F(Interrupt, AChangeUnderTheKeptAdmissionRefusesThePreparation) {
  const std::vector<Frame> frame = {kFrames[0]};
  const auto off = nmis(kNone, frame);
  for (const zvtest::ImageChange* k : {&zvtest::kImageChanges[0], &zvtest::kImageChanges[2]}) {
    SCOPED_TRACE(k->what);
    boot(true);
    zvtest::arm_image_change(&contract.table, 0x0087E0, 0x0087FD, *k);
    ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(0x0087FD, zvtest::image_change_hook));
    const auto on = nmis_on_this_console(kPrep, frame, nullptr);
    ASSERT_TRUE(zvtest::g_image_change.changed);
    k->restore();
    const ZorvekNmiPrep68Stats& prep = *ZorvekNmiPrep68_Stats();
    EXPECT_EQ(prep.entries, 1u) << "armed at the handler's entry, under the key";
    EXPECT_EQ(prep.instructions, 0u);
    EXPECT_GT(prep.refused, 0u);
    zvtest::expect_same_machine(off[0], on[0], k->what);
  }
}

TEST_F(Interrupt, EachByteOfTheDisplayWaitsWitnessIsCompared) {
  // In the delay loop ($00:814F, its fourth pass), one byte changed until the
  // RTL: the long call's return address and DB. The wait's witness refuses and
  // the engine runs the rest (the interpreter's side changes the same byte).
  static u32 byte = 0;
  struct Case {
    const char* what;
    void (*change)(CpuState*);
  };
  auto flip_byte = [](CpuState* c) { g_ram[(u16)(c->S + 1 + byte)] ^= 0x01; };
  std::vector<Case> cases;
  for (u32 n = 0; n < 3; n++) cases.push_back({"return byte", flip_byte});
  cases.push_back({"DB", [](CpuState* c) { c->DB ^= 0x01; }});
  auto start_wait = [&](bool native) {
    boot(true);
    reset_modules();
    before_frames.clear();
    if (native) before_frames = {ZorvekInterrupt66_BeforeFrame};
  };
  start_wait(true);
  Crafted c{0x008160};
  c.s = 0x01F0;
  c.master = 3000000;
  craft(c);
  run(0x008160, 100000000);
  const u64 whole = ZorvekInterrupt66_Stats()->reset;
  for (u32 k = 0; k < cases.size(); k++) {
    byte = k;
    SCOPED_TRACE(std::string(cases[k].what) + " " + std::to_string(k));
    WaveMachine m[2];
    for (int native = 0; native < 2; native++) {
      start_wait(native);
      ASSERT_TRUE(zvtest::arm_window_spoil(0x00814F, 0x008152, cases[k].change, 3));
      craft(c);
      run(0x008160, 100000000);
      m[native] = machine();
      EXPECT_EQ(zvtest::g_window_spoil.state, 2);
    }
    zvtest::expect_same_machine(m[0], m[1], "the display initialisation");
    const ZorvekInterrupt66Stats& st = *ZorvekInterrupt66_Stats();
    // The delay's remaining 253 passes of two rows each, every row refused.
    EXPECT_EQ(st.refused, 2u * 253);
    EXPECT_EQ(whole - st.reset, st.refused) << "the engine ran the rest of the delay";
    EXPECT_FALSE(ZorvekInterrupt66_ResetArmed());
  }
}

TEST_F(Interrupt, TheHandlersEntryHoldsTheThreeModulesInTheProgramsOrder) {
  boot(true);
  reset_modules();
  PreOpcodeHookFn alone[3] = {};
  for (unsigned m : {kAck, kPrep, kStack}) {
    interp_bridge_set_pre_opcode_hook(0, nullptr);
    before_frame(m);
    ASSERT_EQ(interp_bridge_pre_opcode_hooks_at(0x0087B4, &alone[m == kAck ? 0 : m == kPrep ? 1 : 2], 1), 1u);
  }
  interp_bridge_set_pre_opcode_hook(0, nullptr);
  before_frame(kAll);
  PreOpcodeHookFn all[4] = {};
  ASSERT_EQ(interp_bridge_pre_opcode_hooks_at(0x0087B4, all, 4), 3u);
  EXPECT_TRUE(alone[0] != alone[1] && alone[1] != alone[2] && alone[0] != alone[2]);
  for (int i = 0; i < 3; i++) EXPECT_EQ(all[i], alone[i]) << i;
}

TEST_F(Interrupt, ThePreparationsRowsAreReadFromTheHandler) {
  boot(true);
  reset_modules();
  ZorvekNmiPrep68_BeforeFrame();
  u32 count = 0;
  const ZorvekNmiPrep68Row* rows = ZorvekNmiPrep68_Ops(&count);
  ASSERT_EQ(count, 101u);
  u32 lda = 0, sta = 0, pushed = 0;
  for (u32 i = 0; i < count; i++) {
    lda += rows[i].opcode == 0xA9;
    sta += rows[i].opcode == 0x8D;
    pushed += rows[i].depth;
    if (i + 1 < count - 1) {
      EXPECT_EQ(rows[i].pc + rows[i].length, rows[i + 1].pc) << "in address order";
    }
  }
  EXPECT_EQ(lda, 24u);
  EXPECT_EQ(sta, 31u);
  EXPECT_EQ(pushed, 17u + 27 + 22 + 22) << "the rows between each block's PHA and its PLA";
  EXPECT_EQ(rows[count - 2].pc, 0x0088C1u);
  EXPECT_EQ(rows[count - 1].pc, 0x0088C6u);
  const struct {
    u32 pc;
    u8 opcode, depth;
  } listed[] = {{0x87D0, 0x48, 0}, {0x87D1, 0xA2, 1}, {0x87FC, 0x68, 1}, {0x87FD, 0x0A, 0}, {0x8807, 0xF0, 1},
                {0x8843, 0xEE, 1}, {0x8861, 0xA5, 1}, {0x8870, 0xAE, 1}, {0x8873, 0x8E, 1}, {0x88BA, 0x1C, 1},
                {0x88BE, 0xAD, 0}, {0x88C6, 0x9C, 0}};
  for (const auto& l : listed) {
    const ZorvekNmiPrep68Row* r = nullptr;
    for (u32 i = 0; i < count; i++)
      if (rows[i].pc == l.pc) r = &rows[i];
    ASSERT_NE(r, nullptr) << std::hex << l.pc;
    EXPECT_EQ(r->opcode, l.opcode) << std::hex << l.pc;
    EXPECT_EQ(r->depth, l.depth) << std::hex << l.pc;
  }
}

// The preparation's rows, once read, are kept; an image or table that no longer
// vouches for the handler gets none of its hooks all the same.
TEST_F(Interrupt, ThePreparationHooksOnlyAHandlerTheContractVouchesFor) {
  boot(true);
  reset_modules();
  ZorvekNmiPrep68_BeforeFrame();
  u32 count = 0;
  ASSERT_NE(ZorvekNmiPrep68_Ops(&count), nullptr);
  EXPECT_GT(interp_bridge_pre_opcode_hook_count(), 0u);
  interp_bridge_set_pre_opcode_hook(0, nullptr);
  rom_contract_inject(nullptr);
  ZorvekNmiPrep68_BeforeFrame();
  EXPECT_EQ(interp_bridge_pre_opcode_hook_count(), 0u);
  rom_contract_inject(&contract.table);
}

TEST_F(Interrupt, APreparationOfAnotherShapeIsNamedOnceAndHookedNever) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The LDA #$00 at $00:87D7 made a NOP, under a table taken from that image:
  // the digest holds, the rows do not.
  std::vector<u8> changed = rom;
  changed[rom_contract_lorom_offset(0x0087D7)] = 0xEA;
  std::string error;
  ASSERT_TRUE(rom_contract_fill(changed.data(), (u32)changed.size(), &contract, &error, &kRomScopeNoModules)) << error;
  rom = changed;
  auto child = [&] {
    boot(true);
    reset_modules();
    for (int frame = 0; frame < 3; frame++) ZorvekNmiPrep68_BeforeFrame();
    u32 count = 0;
    ZorvekNmiPrep68_Ops(&count);
    std::fflush(stderr);
    std::_Exit(count == 0 && interp_bridge_pre_opcode_hooks_at(0x0087D0, nullptr, 0) == 0 ? 0 : 3);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), ::testing::Truly([](const std::string& err) {
                const std::string line = "[native-nmi-prep68] the NMI handler's DMA preparation";
                const size_t first = err.find(line);
                return first != std::string::npos && err.find(line, first + 1) == std::string::npos;
              }));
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
