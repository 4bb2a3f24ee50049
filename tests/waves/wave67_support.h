// The one-instruction natives' harness: a console from the waves image with the
// three modules back at their first before-frame, their before-frames called
// before every pass of the run.
#pragma once
#include "engine/bridge.h"
#include "engine/bridge_bus.h"
#include "engine/hooks.h"
#include "game/binding/rom_contract.h"
#include "game/natives/menu_input.h"
#include "game/natives/sprite_drawing.h"
#include "game/natives/task_scheduler.h"
#include "guest/game_info.h"
#include "snes/cart.h"
#include "snes/snes.h"
#include "tests/waves/waves_support.h"

namespace zvtest {

class Wave67Test : public WavesTest {
 protected:
  void SetUp() override {
    WavesTest::SetUp();
    before_frames = {ZorvekScheduler67_BeforeFrame, ZorvekMenuInput67_BeforeFrame, ZorvekSprites67_BeforeFrame};
  }
  void TearDown() override {
    reset_modules();
    WavesTest::TearDown();
  }
  static void reset_modules() {
    ZorvekScheduler67_ResetForTests();
    ZorvekMenuInput67_ResetForTests();
    ZorvekSprites67_ResetForTests();
  }
  void start(bool native) {
    boot(native);
    reset_modules();
  }
  // The machine of a run from `c`, the same on both sides.
  template <class Setup>
  WaveMachine run_case(bool native, const Crafted& c, Setup setup, u64 slice = 100000000) {
    start(native);
    setup();
    craft(c);
    run(c.pc, slice);
    return machine();
  }
};

// A deadline met at an op PC: a probe hook at that PC, registered before the
// module's, asks the module's step machine with the deadline reached (it must
// answer 0 and perform nothing) and again with the deadline lifted (it must
// perform the same PC), then redirects as the module's hook would.
using Process67 = int (*)(const u8*, u32, CpuState*, CpuState*, u64, u64, u32, u32*);
struct DeadlineProbe {
  Process67 process = nullptr;
  u32 pc = 0;
  int first = -1, second = -1;
  bool unchanged = false;
};
inline DeadlineProbe g_deadline_probe;

inline void deadline_probe_hook(CpuState* cpu, u32 pc) {
  DeadlineProbe& p = g_deadline_probe;
  if (pc != p.pc || p.first >= 0 || !interp_bridge_source_opcode_available(cpu)) return;
  const CpuState before = *cpu;
  interp_bridge_set_master_deadline(cpu->master_clock);
  u32 next = 0;
  const u64 gen = RtlStateGeneration();
  p.first = p.process(g_rom, 0x100000, cpu, cpu, gen, gen, pc, &next);
  p.unchanged = cpu->master_clock == before.master_clock && cpu->cpu_cycles == before.cpu_cycles &&
                cpu->A == before.A && cpu->X == before.X && cpu->P == before.P && cpu->S == before.S;
  interp_bridge_set_master_deadline(cpu->master_clock + 100000000);
  p.second = p.process(g_rom, 0x100000, cpu, cpu, gen, gen, pc, &next);
  if (p.second == 1) interp_bridge_pre_opcode_redirect(next);
}

// Arms the probe for the next run (call after start(): boot empties the hook table).
inline void arm_deadline_probe(Process67 process, u32 pc) {
  g_deadline_probe = DeadlineProbe{};
  g_deadline_probe.process = process;
  g_deadline_probe.pc = pc;
  ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(pc, deadline_probe_hook));
}

// After a run with the probe: asked once at the deadline (0, nothing
// performed), once after it (performed).
inline void expect_deadline_probe_served() {
  const DeadlineProbe& p = g_deadline_probe;
  EXPECT_EQ(p.first, 0);
  EXPECT_TRUE(p.unchanged);
  EXPECT_EQ(p.second, 1);
}

// A witness byte changed at a step: at the (skip + 1)-th visit of pc a probe
// hook, registered before the module's, changes the stack byte at S + 1 +
// offset (to `value`, or its low bit flipped) or, with `poke`, applies it to the
// registers, asks the module's step machine there, puts the byte back (applies
// `poke` again) and records the answer and, with `armed`, whether the module is
// armed after it. A refusal leaves the rest to the engine; an instruction the
// module performed is not performed again.
struct StackSpoilProbe {
  Process67 process = nullptr;
  u32 pc = 0, offset = 0, skip = 0;
  int value = -1;  // -1: flip the low bit
  bool (*armed)() = nullptr;
  void (*poke)(CpuState*) = nullptr;  // an exclusive-or of a register
  int result = -1;
  bool armed_after = false;
};
inline StackSpoilProbe g_spoil_probe;

inline void stack_spoil_hook(CpuState* cpu, u32 pc) {
  StackSpoilProbe& p = g_spoil_probe;
  if (pc != p.pc || p.result >= 0 || !interp_bridge_source_opcode_available(cpu)) return;
  if (p.skip > 0) {
    p.skip--;
    return;
  }
  u8& byte = cpu->wram[(u16)(cpu->S + 1 + p.offset)];
  const u8 keep = byte;
  if (p.poke) p.poke(cpu);
  else byte = p.value < 0 ? (u8)(keep ^ 0x01) : (u8)p.value;
  u32 next = 0;
  const u64 gen = RtlStateGeneration();
  p.result = p.process(g_rom, 0x100000, cpu, cpu, gen, gen, pc, &next);
  p.armed_after = p.armed && p.armed();
  if (p.poke) p.poke(cpu);
  else byte = keep;
  if (p.result == 1) interp_bridge_pre_opcode_redirect(next);  // performed: go on after it
}

// Arms the probe for the next run (call after start(): boot empties the hook table).
inline void arm_stack_spoil(Process67 process, u32 pc, u32 offset, bool (*armed)(), int value = -1) {
  g_spoil_probe = StackSpoilProbe{};
  g_spoil_probe.process = process;
  g_spoil_probe.pc = pc, g_spoil_probe.offset = offset, g_spoil_probe.value = value;
  g_spoil_probe.armed = armed;
  ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(pc, stack_spoil_hook));
}

// The same probe for a witness byte (offset from S + 1, or with `poke` a
// register) at the (skip + 1)-th visit of pc.
struct SpoilCase {
  const char* what;
  u32 offset;
  void (*poke)(CpuState*);
};
inline void arm_spoil_case(Process67 process, u32 pc, const SpoilCase& c, bool (*armed)(), u32 skip = 0) {
  arm_stack_spoil(process, pc, c.offset, armed);
  g_spoil_probe.poke = c.poke;
  g_spoil_probe.skip = skip;
}

// What a module's kept admission of the image rests on, changed at the first visit
// of a PC by a hook registered before the module's (so the module's hook call there
// sees it), and put back after the run: the contract withdrawn, the image made
// smaller, a byte of `byte_pc` (code the run does not reach) changed with the
// image's change count.
struct ImageChange {
  const char* what;
  void (*change)();
  void (*restore)();
};
struct ImageChangeProbe {
  const RomContractTable* table = nullptr;
  u32 byte_offset = 0;
  u32 pc = 0;
  const ImageChange* change = nullptr;
  bool changed = false;
};
inline ImageChangeProbe g_image_change;
inline void flip_image_byte() {
  g_rom[g_image_change.byte_offset] ^= 0xFF;
  cart_rom_changed();
}
inline const ImageChange kImageChanges[] = {
    {"the contract withdrawn", [] { rom_contract_inject(nullptr); }, [] { rom_contract_inject(g_image_change.table); }},
    {"a smaller image", [] { g_snes->cart->romSize = 0x80000; }, [] { g_snes->cart->romSize = 0x100000; }},
    {"a byte of the covered code changed", flip_image_byte, flip_image_byte},
};
inline void image_change_hook(CpuState*, u32 pc) {
  ImageChangeProbe& p = g_image_change;
  if (pc != p.pc || p.changed) return;
  p.changed = true;
  p.change->change();
}
// Sets the probe for one change (the hook is the caller's to register at pc).
inline void arm_image_change(const RomContractTable* table, u32 byte_pc, u32 pc, const ImageChange& change) {
  g_image_change = ImageChangeProbe{table, ((byte_pc >> 16) & 0x7F) << 15 | (byte_pc & 0x7FFF), pc, &change, false};
}

}  // namespace zvtest
