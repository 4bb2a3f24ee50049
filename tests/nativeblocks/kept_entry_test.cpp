// The run loop's native step keeps the entries it has performed under the binding in
// force and takes such an entry again past its look-up, admission and mapping. Every
// entry of the CPU fixture's program, stepped from the same registers and memory,
// must do the same from its kept form as from its full form; and what the full step
// would answer differently (a renewed binding, a new state generation, the image
// bound anew at another place, a changed instruction byte, a record the mode check
// refuses, another mode) must send the step back to its full form.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "engine/bridge.h"
#include "engine/bridge_bus.h"
#include "cpu65816/interp816.h"
#include "engine/native_blocks.h"
#include "engine/run_loop.h"
#include "generated/nb69_catalogue.h"
#include "runtime/beam_driver.h"
#include "guest/cpu_state.h"
#include "guest/io_regs.h"
#include "guest/dispatch.h"
#include "runtime/frame.h"
#include "runtime/game.h"
#include "guest/game_info.h"
#include "snes/cart.h"
#include "snes/snes.h"
#include "tests/nativeblocks/run_step_fixture.h"
#include "tests/support/support.h"

namespace {

const GameInfo kTitle = snes_beam_frame_driver_title("nativeblocks_kept");

// The work-RAM read contexts a filter was given, each as its 16 bytes.
std::vector<std::array<u8, sizeof(WramReadContext)>> s_contexts;
u8 RecordContext(u32, u8 value, const WramReadContext* ctx) {
  std::array<u8, sizeof(WramReadContext)> bytes{};
  if (ctx) std::memcpy(bytes.data(), ctx, sizeof bytes);
  s_contexts.push_back(bytes);
  return value;
}

// What one step did: its outcome, the time it took, the registers it left, the work
// RAM after it and the read contexts its work-RAM reads were given.
struct Outcome {
  const NativeBlockInstruction* entry;
  u32 next_pc24;
  u64 master, cycles, native;
  u32 bus_address, bus_cycles;
  u64 bus_master;
  u8 open_bus, p;
  u8 registers[12];  // A, X, Y, S, D, DB and PB
  u8 flags[9];       // m, x, e, n, v, z, c, i and d
  std::vector<u8> wram;
  std::vector<std::array<u8, sizeof(WramReadContext)>> contexts;
  bool operator==(const Outcome&) const = default;
};

class KeptEntry : public RunStepFixture {
 protected:
  void SetUp() override { Open(&kTitle, "recomp_cpu.sfc"); }

  Outcome Step(u32 pc) {
    const u64 master = g_cpu.master_clock, cycles = g_cpu.cpu_cycles,
              native = g_native_only_bridge_stats.generated_native_opcodes;
    s_contexts.clear();
    cpu_set_wram_read_filter_hook(RecordContext);
    const NativeRunStep st = native_run_step(program_, &r_, &g_cpu, pc);
    cpu_set_wram_read_filter_hook(nullptr);
    Outcome o{st.entry,
              st.next_pc24,
              g_cpu.master_clock - master,
              g_cpu.cpu_cycles - cycles,
              g_native_only_bridge_stats.generated_native_opcodes - native,
              snes_->cart->cpuBusAddress,
              g_bridge_bus.bus_cycles,
              g_bridge_bus.bus_master,
              g_cpu.open_bus,
              g_cpu.P,
              {},
              {},
              std::vector<u8>(g_ram, g_ram + 0x2000),
              s_contexts};
    std::memcpy(o.registers, &r_.A, sizeof o.registers);
    std::memcpy(o.flags, &r_.m, sizeof o.flags);
    return o;
  }

  // The program's first entry in native mode for which `pick` holds (null: none).
  const NativeBlockInstruction* Find(const std::function<bool(const NativeBlockInstruction&)>& pick) const {
    for (u64 i = 0; i < program_->instruction_count; i++)
      if (pick(program_->instructions[i])) return &program_->instructions[i];
    return nullptr;
  }

};

TEST_F(KeptEntry, EveryEntryDoesFromItsKeptFormWhatItsFullFormDid) {
  u64 kept_total = 0, reading = 0;
  std::vector<u8> ram(g_ram, g_ram + 0x2000);
  for (u64 i = 0; i < program_->instruction_count; i++) {
    const NativeBlockInstruction& in = program_->instructions[i];
    SCOPED_TRACE(testing::Message() << "entry at $" << std::hex << in.pc24 << " opcode $" << (int)in.bytes[0]);
    ASSERT_TRUE(Bind());
    Place(in);
    std::memcpy(g_ram, ram.data(), ram.size());
    // Both steps start at the same clock and refresh phase, so a refresh charge falls
    // in both or in neither.
    const u64 master = g_cpu.master_clock, upto = g_refresh_charged_upto, phase = g_refresh_phase;
    const u64 kept = g_native_kept_steps;
    const Outcome full = Step(in.pc24);
    EXPECT_EQ(g_native_kept_steps, kept);
    Place(in);
    std::memcpy(g_ram, ram.data(), ram.size());
    g_cpu.master_clock = master;
    g_refresh_charged_upto = upto;
    g_refresh_phase = phase;
    const Outcome again = Step(in.pc24);
    EXPECT_EQ(again, full);
    // Only a performed step is kept; one the full step declines stays declined.
    EXPECT_EQ(g_native_kept_steps - kept, full.entry ? 1u : 0u);
    if (full.entry) kept_total++;
    if (full.entry && !full.contexts.empty()) reading++;
  }
  EXPECT_GT(kept_total, program_->instruction_count / 2);
  EXPECT_GT(reading, 0u) << "some kept entry reads work RAM";
}

TEST_F(KeptEntry, WhatSendsTheStepBackToItsFullForm) {
  // A register instruction in native mode with 8-bit index registers where there is
  // one (the X test needs it), else any in native mode.
  const NativeBlockInstruction* in = Find([](const NativeBlockInstruction& e) { return !e.e && e.x && e.length == 1; });
  if (!in) in = Find([](const NativeBlockInstruction& e) { return !e.e && e.length == 1; });
  ASSERT_NE(in, nullptr);
  u8* opcode = snes_->cart->rom + in->rom_offset;
  // The same image bytes at another place, for a bind that changes only the image.
  u8* const image = snes_->cart->rom;
  const u64 image_size = snes_->cart->romFileSize;
  const std::vector<u8> moved(image, image + image_size);
  enum { kDeclined, kSame, kOther };
  struct Case {
    const char* what;
    std::function<void()> change, undo;
    int expect;  // kDeclined, kSame (the entry, from the full step) or kOther (not the entry)
    bool skip;
  };
  const Case cases[] = {
      {"the binding renewed", [this] { ASSERT_TRUE(Bind()); }, [] {}, kSame, false},
      {"a new state generation under the same binding", [] { g_rtl_state_generation++; },
       [] { g_rtl_state_generation--; }, kSame, false},
      // A bind of the image at its new place under the same serial and generation: the
      // binding holds another image, though nothing else about it moved.
      {"the image bound anew at another place",
       [&] {
         snes_->cart->rom = g_rom = const_cast<u8*>(moved.data());
         ASSERT_TRUE(interp_bridge_bind_native_program(program_, g_rom, image_size, RtlStateGeneration()));
       },
       [&] { snes_->cart->rom = g_rom = image; }, kSame, false},
      {"the instruction's byte changed in the image", [opcode] { *opcode ^= 0x40; }, [opcode] { *opcode ^= 0x40; },
       kDeclined, false},
      {"a flag byte above 1", [this] { r_.c = 2; }, [] {}, kDeclined, false},
      {"X above $FF with 8-bit index registers", [this] { r_.X = 0x0100; }, [] {}, kDeclined, !in->x},
      {"another accumulator width", [this] { r_.m ^= 1; }, [] {}, kOther, false},
  };
  for (const Case& c : cases) {
    if (c.skip) continue;
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Bind());
    Place(*in);
    ASSERT_EQ(Step(in->pc24).entry, in);
    Place(*in);
    const u64 kept = g_native_kept_steps;
    ASSERT_EQ(Step(in->pc24).entry, in);
    ASSERT_EQ(g_native_kept_steps, kept + 1);
    Place(*in);
    c.change();
    const NativeRunStep st = native_run_step(program_, &r_, &g_cpu, in->pc24);
    EXPECT_EQ(g_native_kept_steps, kept + 1);
    if (c.expect == kDeclined) {
      EXPECT_EQ(st.entry, nullptr);
    } else if (c.expect == kSame) {
      EXPECT_EQ(st.entry, in);
    } else {
      // Another mode finds the entry of that mode, if there is one, never the kept one.
      EXPECT_NE(st.entry, in);
    }
    c.undo();
  }
}

// The entries kept under one binding stand side by side: two entries of one page (so
// in different slots), each performed in full once, are each taken again from their
// kept form when stepped in turn, whichever came last.
TEST_F(KeptEntry, EntriesKeptUnderOneBindingStandSideBySide) {
  const NativeBlockInstruction* first = Find([](const NativeBlockInstruction& e) { return !e.e && e.length == 1; });
  ASSERT_NE(first, nullptr);
  const NativeBlockInstruction* second = Find([first](const NativeBlockInstruction& e) {
    return !e.e && e.length == 1 && e.pc24 != first->pc24 && e.pc24 >> 8 == first->pc24 >> 8;
  });
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(Bind());
  const u64 kept = g_native_kept_steps;
  for (const NativeBlockInstruction* in : {first, second}) {
    Place(*in);
    ASSERT_EQ(Step(in->pc24).entry, in);
  }
  ASSERT_EQ(g_native_kept_steps, kept);
  for (int round = 0; round < 2; round++)
    for (const NativeBlockInstruction* in : {first, second}) {
      Place(*in);
      const u64 before = g_native_kept_steps;
      EXPECT_EQ(Step(in->pc24).entry, in);
      EXPECT_EQ(g_native_kept_steps, before + 1) << "round " << round << ", entry at $" << std::hex << in->pc24;
    }
}

// Only a binding whose steps cannot change under it keeps them: a kept step is the
// generated one of a record the process cannot write, and begins and commits without
// looking for a coprocessor. A record the process can write, or a board with a
// coprocessor, takes every step in full; the binding as opened keeps the second.
TEST_F(KeptEntry, WhatKeepsNoSteps) {
  const NativeBlockInstruction* in = Find([](const NativeBlockInstruction& e) { return !e.e && e.length == 1; });
  ASSERT_NE(in, nullptr);
  auto copy = std::make_unique<NativeBlockProgram>(*program_);  // in memory the process can write
  const NativeBlockProgram* const own = program_;
  const u8 coprocessor = snes_->cart->coprocessor;
  struct Case {
    const char* what;
    std::function<void()> change, undo;
    bool keeps;
  };
  const Case cases[] = {
      {"the binding as opened", [] {}, [] {}, true},
      {"a program record the process can write", [&] { program_ = copy.get(); }, [&] { program_ = own; }, false},
      {"a board with a coprocessor", [&] { snes_->cart->coprocessor = 1; },
       [&] { snes_->cart->coprocessor = coprocessor; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    ASSERT_TRUE(Bind());
    const u64 kept = g_native_kept_steps;
    for (int i = 0; i < 2; i++) {
      Place(*in);
      EXPECT_EQ(Step(in->pc24).entry, in);
    }
    EXPECT_EQ(g_native_kept_steps, kept + (c.keeps ? 1 : 0));
    c.undo();
  }
  ASSERT_TRUE(Bind());
}

// The program of a fast-ROM fixture, for the memory speed's part in the fetch time.
const GameInfo kFastTitle = snes_beam_frame_driver_title("nativeblocks_kept_fast");
class KeptEntryFastRom : public KeptEntry {
 protected:
  void SetUp() override { Open(&kFastTitle, "pp_loops_hi.sfc"); }
};

// A kept entry keeps its fetch time with the memory speed it was worked out under: taken
// again under the other speed, the step charges what the full step charges under that
// speed.
TEST_F(KeptEntryFastRom, TheFetchTimeFollowsTheMemorySpeed) {
  // An instruction whose bytes the memory speed makes faster.
  const NativeBlockInstruction* in = Find([](const NativeBlockInstruction& e) {
    const u32 bank = e.pc24 >> 16;
    return !e.e && e.length == 1 && ((bank >= 0x80 && (e.pc24 & 0x8000)) || bank >= 0xC0);
  });
  ASSERT_NE(in, nullptr);
  const std::vector<u8> ram(g_ram, g_ram + 0x2000);
  const u8 memsel = g_memsel;
  const u64 master = g_cpu.master_clock, upto = g_refresh_charged_upto, phase = g_refresh_phase;
  const auto from_the_start = [&](u8 speed) {
    Place(*in);
    std::memcpy(g_ram, ram.data(), ram.size());
    g_cpu.master_clock = master;
    g_refresh_charged_upto = upto;
    g_refresh_phase = phase;
    g_memsel = speed;
  };
  for (const u8 kept_under : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "kept under memory speed " << (int)kept_under);
    const u8 other = kept_under ^ 1;
    // The full step under the other speed (a renewed binding keeps nothing).
    ASSERT_TRUE(Bind());
    from_the_start(other);
    const u64 kept = g_native_kept_steps;
    const Outcome full = Step(in->pc24);
    ASSERT_EQ(full.entry, in);
    ASSERT_EQ(g_native_kept_steps, kept);
    // Kept by a full step under the first speed, then taken again under the other.
    ASSERT_TRUE(Bind());
    from_the_start(kept_under);
    const Outcome first = Step(in->pc24);
    ASSERT_EQ(first.entry, in);
    EXPECT_NE(first.master, full.master);  // the two speeds take different times
    from_the_start(other);
    const Outcome again = Step(in->pc24);
    EXPECT_EQ(g_native_kept_steps, kept + 1);
    EXPECT_EQ(again, full);
  }
  g_memsel = memsel;
}

}  // namespace
