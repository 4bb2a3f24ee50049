// Interpreter throughput: instructions per second for a loop of typical game code
// (direct-page and absolute loads and stores, indexed and long-indirect reads,
// 8- and 16-bit arithmetic, read-modify-writes, a call and return, a push and pull,
// width switches and branches), stepped through the record's byte callbacks on a
// flat memory, as the run loop steps it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "cpu65816/interp816.h"

namespace {

struct Flat {
  std::vector<u8> ram = std::vector<u8>(1u << 24);
};

u8 flat_read(void* user, u32 a) { return static_cast<Flat*>(user)->ram[a]; }
void flat_write(void* user, u32 a, u8 v) { static_cast<Flat*>(user)->ram[a] = v; }
bool flat_read16(void* user, u32 lo, u32 hi, u16* out) {
  const u8* r = static_cast<Flat*>(user)->ram.data();
  *out = (u16)(r[lo] | (r[hi] << 8));
  return true;
}
bool flat_write16(void* user, u32 lo, u32 hi, u16 v, bool) {
  u8* r = static_cast<Flat*>(user)->ram.data();
  r[lo] = (u8)v;
  r[hi] = (u8)(v >> 8);
  return true;
}

// Code at $00:8000; the loop runs forever.
const u8 kProgram[] = {
    0xA5, 0x10,        // 8000 loop: LDA $10
    0x18,              // 8002 CLC
    0x69, 0x03,        // 8003 ADC #$03
    0x9D, 0x00, 0x02,  // 8005 STA $0200,X
    0xB9, 0x00, 0x03,  // 8008 LDA $0300,Y
    0x49, 0x5A,        // 800B EOR #$5A
    0x85, 0x20,        // 800D STA $20
    0xE8,              // 800F INX
    0xC8,              // 8010 INY
    0x20, 0x30, 0x80,  // 8011 JSR sub
    0xC2, 0x20,        // 8014 REP #$20
    0xA5, 0x30,        // 8016 LDA $30
    0x69, 0x34, 0x12,  // 8018 ADC #$1234
    0x85, 0x30,        // 801B STA $30
    0xE2, 0x20,        // 801D SEP #$20
    0x48,              // 801F PHA
    0x68,              // 8020 PLA
    0xE6, 0x40,        // 8021 INC $40
    0xB7, 0x50,        // 8023 LDA [$50],Y
    0xC6, 0x60,        // 8025 DEC $60
    0xD0, 0xD7,        // 8027 BNE loop
    0x80, 0xD5,        // 8029 BRA loop
    0xEA, 0xEA, 0xEA, 0xEA, 0xEA,
    0xAD, 0x00, 0x04,  // 8030 sub: LDA $0400
    0xC9, 0x80,        // 8033 CMP #$80
    0x90, 0x01,        // 8035 BCC +
    0xEA,              // 8037 NOP
    0x60,              // 8038 +: RTS
};

Interp816* make_cpu(Flat* mem, bool paired) {
  std::memcpy(&mem->ram[0x8000], kProgram, sizeof kProgram);
  mem->ram[0xFFFC] = 0x00;
  mem->ram[0xFFFD] = 0x80;
  mem->ram[0x50] = 0x00;  // [$50] -> $7E:1000
  mem->ram[0x51] = 0x10;
  mem->ram[0x52] = 0x7E;
  Interp816* cpu = interp816_init(mem, flat_read, flat_write);
  if (paired) {
    cpu->read16 = flat_read16;
    cpu->write16 = flat_write16;
  }
  interp816_reset(cpu);
  cpu->e = 0;  // native mode, 8-bit A and index registers
  cpu->S = 0x1FFF;
  return cpu;
}

void run(benchmark::State& state, bool paired) {
  Flat mem;
  Interp816* cpu = make_cpu(&mem, paired);
  const int kSteps = 4096;
  u64 cycles = 0;
  for (auto _ : state) {
    for (int k = 0; k < kSteps; k++) cycles += (u64)interp816_runOpcode(cpu);
  }
  benchmark::DoNotOptimize(cycles);
  state.SetItemsProcessed((int64_t)state.iterations() * kSteps);
  state.counters["instr/s"] =
      benchmark::Counter((double)state.iterations() * kSteps, benchmark::Counter::kIsRate);
  state.counters["cycles/instr"] = (double)cycles / ((double)state.iterations() * kSteps);
  interp816_free(cpu);
}

void BM_Interp816ByteCallbacks(benchmark::State& state) { run(state, false); }
void BM_Interp816PairedCallbacks(benchmark::State& state) { run(state, true); }

}  // namespace

BENCHMARK(BM_Interp816ByteCallbacks);
BENCHMARK(BM_Interp816PairedCallbacks);
