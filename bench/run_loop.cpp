// The run loop's main paths: interpreted steps of a quiescent run up to its deadline,
// the same loop performed by a native-block program through the host callbacks, and a
// plain run that bounces one call into a translated body and back.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/bridge.h"
#include "engine/native_blocks.h"
#include "engine/run_loop.h"
#include "guest/call_stack.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "base/digest.h"
#include "guest/dispatch.h"
#include "guest/game_info.h"
#include "snes/cart.h"
#include "snes/snes.h"
#include "tests/support/rom_builder.h"

namespace {

// Times the run loop on two tiny guest routines placed in a built ROM image. Bench sets up the
// console and, through BindProgram, a two-instruction native program whose Step finds the
// instruction, calls the host callbacks and runs its block. s_next_pc carries the successor
// address from the block back to Step. RunSlices drives the same guest loop for the interpreted
// and native variants, while the bounce benchmark uses the dispatch table instead.
u32 s_next_pc;

void BlockIncDp(const NativeBlockBus* bus, CpuState* cpu, const NativeBlockInstruction* e) {
  u32 a = (u16)(cpu->D + e->bytes[1]);
  u8 v = (u8)(bus->read8(bus->user, cpu, a) + 1);
  bus->write8(bus->user, cpu, a, v);
  cpu->z = v == 0;
  cpu->n = v >> 7;
}
void BlockBra(const NativeBlockBus*, CpuState*, const NativeBlockInstruction* e) {
  // The offset is signed and counts from the following instruction, wrapping within the bank: at
  // 0x008002 with operand 0xFC, 0x8002 + 2 - 4 gives 0x8000.
  s_next_pc = (e->pc24 & 0xFF0000) | ((e->pc24 + 2 + (i8)e->bytes[1]) & 0xFFFF);
}

void Step(NativeStepResult* res, const NativeBlockProgram* p, const NativeBlockBus* bus, CpuState* cpu,
          const NativeStepLocation* loc, u64) {
  *res = NativeStepResult{};
  const NativeBlockInstruction* e = nullptr;
  for (u64 i = 0; i < p->instruction_count; i++)
    if (p->instructions[i].pc24 == loc->pc24) e = &p->instructions[i];
  // Any refusal returns the zeroed result before begin is called and before Step advances the
  // clock or runs the block.
  if (!e || !bus->admit(bus->user, p, cpu, e) || !bus->mapping(bus->user, cpu, e)) return;
  u64 start = cpu->master_clock;
  bus->begin(bus->user, cpu, e, start);
  // Six clocks per base cycle plus the speed of each instruction byte: with base_cycles 3 and
  // length 2, that is 18 plus two speeds.
  u64 added = 6ull * e->base_cycles;
  for (u32 i = 0; i < e->length; i++) added += bus->speed(bus->user, e->pc24 + i);
  // The fall-through address must be set before the block runs, since BlockBra overwrites it and
  // BlockIncDp leaves it alone.
  s_next_pc = (e->pc24 & 0xFF0000) | ((e->pc24 + e->length) & 0xFFFF);
  e->block(bus, cpu, e);
  cpu->master_clock += added;
  bus->commit(bus->user, cpu, e, start, added, 0);
  bus->end(bus->user, cpu, e);
  *res = NativeStepResult{s_next_pc, p->profile, cpu->m, cpu->x, cpu->e, 0, 0, 0, 1};
}

// Stands in for a translated routine that returns at once: it only raises S by entry_kind,
// releasing the caller's return address.
TierResult PoppingBody(CpuState* cpu) {
  cpu->S = (u16)(cpu->S + cpu->entry_kind);
  return 0;
}
const DispatchEntry kTable[] = {{0x009000, {PoppingBody, PoppingBody, PoppingBody, PoppingBody}, 0}};

struct Bench {
  Snes* snes;
  zvtest::RomBuilder rom{zvtest::RomMap::LoRom, 0x40000, 0xEA};
  std::vector<NativeBlockInstruction> table;
  // Holds raw pointers into digest and table, so both must stay unchanged while the program is
  // registered.
  NativeBlockProgram program{};
  std::string digest;

  Bench() {
    rom.place(0x008000, {0xE6, 0x10, 0x80, 0xFC});  // INC $10; BRA -4
    rom.place(0x008100, {0x20, 0x00, 0x90, 0x60});  // JSR $9000; RTS
    rom.header(zvtest::RomHeaderSpec{});
    std::vector<uint8_t> bytes = rom.build();
    std::memset(g_ram, 0, kWramSize);
    snes = snes_init(g_ram);
    snes_loadRom(snes, bytes.data(), (u32)bytes.size());
    g_rom = snes->cart->rom;
    cpu_state_init(&g_cpu, g_ram);
    g_cpu.e = 0;
    g_cpu.S = 0x01F0;
    interp_run_loop_install();
    RecompStackReset();
  }
  ~Bench() {
    // Unregisters first, while the program, its table and the cartridge ROM still exist; g_rom is
    // only borrowed from the cartridge freed below.
    interp_bridge_clear_native_program();
    cpu_select_interpreted_program();
    g_rom = nullptr;
    snes_free(snes);
  }
  NativeBlockInstruction Entry(u32 pc, u64 kind, NativeBlockFn fn) {
    NativeBlockInstruction in{};
    in.pc24 = pc;
    in.profile = 1;
    // Both widths are 8-bit, matching BlockIncDp, which reads and writes a single byte.
    in.m = in.x = 1;
    in.rom_offset = rom.offset_of(pc);
    in.base_cycles = 3;
    in.length = 2;
    in.bytes[0] = snes->cart->rom[in.rom_offset];
    in.bytes[1] = snes->cart->rom[in.rom_offset + 1];
    in.block = fn;
    in.control_kind = kind;
    return in;
  }
  bool BindProgram() {
    u8 d[32];
    // The digest covers the cartridge's own ROM, the same bytes and size passed to registration
    // and binding. Binding is tried only if registration succeeds.
    sha256_compute(snes->cart->rom, snes->cart->romSize, d);
    char hex[65];
    digest_hex(d, 32, hex);
    digest = hex;
    table = {Entry(0x008000, kNativeControlFallThrough, BlockIncDp), Entry(0x008002, kNativeControlBranch, BlockBra)};
    program = NativeBlockProgram{"bench", digest.c_str(), 1, table.data(), table.size(), Step, nullptr, nullptr, 0};
    const NativeBlockProgram* list[1] = {&program};
    return interp_bridge_register_native_programs(list, 1, snes->cart->rom, snes->cart->romSize) &&
           interp_bridge_bind_native_program(&program, snes->cart->rom, snes->cart->romSize, RtlStateGeneration());
  }
};

// One emulated scanline's worth of the loop per quiescent run.
void RunSlices(benchmark::State& state) {
  u64 steps = 0;
  for (auto _ : state) {
    u64 before = g_interp_bridge_steps;
    u64 native = g_native_only_bridge_stats.generated_native_opcodes;
    // The guest loop has no exit, so the deadline bounds the run; it is moved on each time because
    // the clock has advanced.
    interp_bridge_set_master_deadline(g_cpu.master_clock + 1364);
    benchmark::DoNotOptimize(interp_bridge_run_until_quiescent(&g_cpu, 0x008000));
    // Counts steps from both engines, so one function serves both benchmarks.
    steps += (g_interp_bridge_steps - before) + (g_native_only_bridge_stats.generated_native_opcodes - native);
  }
  interp_bridge_set_master_deadline(0);
  state.SetItemsProcessed((int64_t)steps);
}

void BM_InterpretedSteps(benchmark::State& state) {
  Bench b;
  RunSlices(state);
}
BENCHMARK(BM_InterpretedSteps);

void BM_NativeBlockSteps(benchmark::State& state) {
  Bench b;
  if (!b.BindProgram()) {
    state.SkipWithError("program refused");
    return;
  }
  RunSlices(state);
}
BENCHMARK(BM_NativeBlockSteps);

void BM_PlainRunWithOneBounce(benchmark::State& state) {
  Bench b;
  cpu_select_program(kTable, 1, nullptr, 0);
  for (auto _ : state) {
    // The final RTS pulls two bytes and moves S, so the stack is rebuilt for each run. The bytes
    // 0xFF and 0x9F form 0x9FFF, to which RTS adds one, giving the return address 0xA000.
    g_cpu.S = 0x01F0;
    g_ram[0x01F1] = 0xFF;
    g_ram[0x01F2] = 0x9F;
    benchmark::DoNotOptimize(interp_bridge_run(&g_cpu, 0x008100));
  }
  state.SetItemsProcessed((int64_t)state.iterations());
}
BENCHMARK(BM_PlainRunWithOneBounce);

}  // namespace
