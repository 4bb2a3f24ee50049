// The dictionary decompressor, $00:9143-$9303: armed at its entry by a long
// call (from the hook or the compiled decoder's observer), then run natively
// stretch by stretch: the chain walk and output always, the header and code
// reading, the table building, the literal copy and the exit with the extension
// on. The prologue and the final RTL belong to the engine, and so does every
// read of a source block that does not lie in ROM.
#include "game/natives/dictionary_decoder.h"

#include <cstdio>
#include <cstdlib>

#include "engine/bridge_bus.h"
#include "game/binding/call_trace.h"
#include "game/binding/rom_contract.h"
#include "game/natives/contract_digests.h"
#include "game/natives/native_kit.h"
#include "game/natives/native_ops.h"
#include "guest/game_info.h"

ZorvekDecodeSourceObserver g_zorvek_decode_source_observer = nullptr;

namespace {

namespace kit = native_kit;

constexpr u32 kEntry = 0x009143, kExit = 0x009303, kFirst = 0x009143, kLast = 0x009303;
constexpr u16 kStackLow = 0x0120, kStackHigh = 0x01FC;
constexpr u32 kOwnBytes = 8;  // the routine keeps at most this much of its own on the stack

struct OpRow {
  u32 pc, length, cycles;
};
struct OpRowM {
  u32 pc, length, cycles, m;
};
// The chain walk and output (8-bit accumulator).
constexpr OpRow decode_ops[] = {
  {0x009162, 4, 5},  // STA $7F2110,X
  {0x009166, 1, 2},  // DEX
  {0x009167, 2, 0},  // BPL $9162
  {0x00925D, 2, 3},  // LDA $EB
  {0x00925F, 2, 3},  // STA $ED
  {0x009261, 1, 2},  // TAX
  {0x009262, 4, 5},  // LDA $7F2110,X
  {0x009266, 2, 0},  // BNE $926B
  {0x009268, 3, 4},  // BRL $92BC
  {0x00926B, 1, 2},  // TAX
  {0x00926C, 2, 4},  // CPX $E9
  {0x00926E, 2, 0},  // BMI $928F
  {0x009270, 2, 3},  // LDA $E9
  {0x009272, 2, 3},  // STA $EB
  {0x009274, 2, 4},  // LDX $ED
  {0x009276, 4, 5},  // LDA $7F2110,X
  {0x00927A, 2, 3},  // STA $E9
  {0x00927C, 2, 4},  // LDX $E9
  {0x00927E, 4, 5},  // LDA $7F2220,X
  {0x009282, 2, 3},  // STA $E9
  {0x009284, 2, 0},  // BEQ $92B8
  {0x009286, 1, 2},  // TAX
  {0x009287, 2, 4},  // CPX $EB
  {0x009289, 2, 0},  // BMI $9297
  {0x00928B, 2, 0},  // BEQ $9297
  {0x00928D, 2, 3},  // BRA $927C
  {0x00928F, 2, 4},  // LDX $ED
  {0x009291, 4, 5},  // LDA $7F2110,X
  {0x009295, 2, 3},  // STA $E9
  {0x009297, 2, 4},  // LDX $E9
  {0x009299, 4, 5},  // LDA $7F2440,X
  {0x00929D, 2, 3},  // STA $ED
  {0x00929F, 1, 2},  // TXA
  {0x0092A0, 1, 5},  // PLX
  {0x0092A1, 1, 2},  // INX
  {0x0092A2, 4, 5},  // STA $7F2800,X
  {0x0092A6, 1, 2},  // INX
  {0x0092A7, 2, 3},  // LDA $ED
  {0x0092A9, 4, 5},  // STA $7F2800,X
  {0x0092AD, 1, 4},  // PHX
  {0x0092AE, 2, 4},  // LDX $E9
  {0x0092B0, 4, 5},  // LDA $7F2330,X
  {0x0092B4, 2, 3},  // STA $EB
  {0x0092B6, 2, 3},  // BRA $925D
  {0x0092B8, 2, 3},  // LDA $ED
  {0x0092BA, 2, 3},  // STA $EB
  {0x0092BC, 2, 3},  // LDA $EB
  {0x0092BE, 2, 4},  // LDX $F9
  {0x0092C0, 4, 5},  // STA $7F7F7C,X
  {0x0092C4, 1, 2},  // INX
  {0x0092C5, 2, 4},  // STX $F9
  {0x0092C7, 1, 5},  // PLX
  {0x0092C8, 4, 5},  // LDA $7F2800,X
  {0x0092CC, 2, 3},  // STA $ED
  {0x0092CE, 1, 2},  // DEX
  {0x0092CF, 4, 5},  // LDA $7F2800,X
  {0x0092D3, 2, 3},  // STA $E9
  {0x0092D5, 2, 0},  // BEQ $92E0
  {0x0092D7, 1, 2},  // DEX
  {0x0092D8, 2, 3},  // LDA $ED
  {0x0092DA, 2, 3},  // STA $EB
  {0x0092DC, 1, 4},  // PHX
  {0x0092DD, 3, 4},  // BRL $925D
  {0x0092E0, 1, 2},  // DEX
  {0x0092E1, 1, 4},  // PHX
  {0x0092E2, 3, 4},  // BRL $920D
};
// The header and code reading, table building, literal copy and exit.
constexpr OpRowM decode64_ops[] = {
  {0x00915D, 3, 3, 1},  // LDX #$0101
  {0x009160, 2, 2, 1},  // LDA #$00
  {0x009169, 2, 6, 1},  // LDA [$E0],Y
  {0x00916B, 2, 3, 1},  // STA $E3
  {0x00916D, 1, 2, 1},  // INY
  {0x00916E, 2, 6, 1},  // LDA [$E0],Y
  {0x009170, 2, 3, 1},  // STA $E5
  {0x009172, 1, 2, 1},  // INY
  {0x009173, 2, 3, 1},  // REP #$20
  {0x009175, 2, 7, 0},  // LDA [$E0],Y
  {0x009177, 2, 4, 0},  // STA $E7
  {0x009179, 1, 2, 0},  // INY
  {0x00917A, 1, 2, 0},  // INY
  {0x00917B, 2, 3, 0},  // SEP #$20
  {0x00917D, 1, 3, 1},  // PHA
  {0x00917E, 2, 2, 1},  // LDA #$00
  {0x009180, 1, 3, 1},  // XBA
  {0x009181, 1, 4, 1},  // PLA
  {0x009182, 2, 4, 1},  // LDX $E7
  {0x009184, 1, 2, 1},  // INX
  {0x009185, 2, 4, 1},  // STX $F7
  {0x009187, 2, 4, 1},  // LDX $E3
  {0x009189, 2, 4, 1},  // STX $F5
  {0x00918B, 2, 0, 1},  // BNE $9190
  {0x00918D, 3, 4, 1},  // BRL $92E5
  {0x009190, 3, 3, 1},  // LDX #$0001
  {0x009193, 2, 6, 1},  // LDA [$E0],Y
  {0x009195, 4, 5, 1},  // STA $7F2000,X
  {0x009199, 1, 2, 1},  // INX
  {0x00919A, 1, 2, 1},  // INY
  {0x00919B, 2, 5, 1},  // DEC $F5
  {0x00919D, 2, 0, 1},  // BNE $9193
  {0x00919F, 2, 3, 1},  // LDA $E3
  {0x0091A1, 2, 3, 1},  // STA $F5
  {0x0091A3, 3, 3, 1},  // LDX #$0001
  {0x0091A6, 2, 6, 1},  // LDA [$E0],Y
  {0x0091A8, 4, 5, 1},  // STA $7F2330,X
  {0x0091AC, 1, 2, 1},  // INX
  {0x0091AD, 1, 2, 1},  // INY
  {0x0091AE, 2, 5, 1},  // DEC $F5
  {0x0091B0, 2, 0, 1},  // BNE $91A6
  {0x0091B2, 2, 3, 1},  // LDA $E3
  {0x0091B4, 2, 3, 1},  // STA $F5
  {0x0091B6, 3, 3, 1},  // LDX #$0001
  {0x0091B9, 2, 6, 1},  // LDA [$E0],Y
  {0x0091BB, 4, 5, 1},  // STA $7F2440,X
  {0x0091BF, 1, 2, 1},  // INX
  {0x0091C0, 1, 2, 1},  // INY
  {0x0091C1, 2, 5, 1},  // DEC $F5
  {0x0091C3, 2, 0, 1},  // BNE $91B9
  {0x0091C5, 2, 4, 1},  // LDX $E3
  {0x0091C7, 1, 2, 1},  // DEX
  {0x0091C8, 2, 4, 1},  // STX $F5
  {0x0091CA, 3, 3, 1},  // LDX #$0001
  {0x0091CD, 2, 4, 1},  // STX $E9
  {0x0091CF, 2, 3, 1},  // STZ $EB
  {0x0091D1, 2, 3, 1},  // STZ $EC
  {0x0091D3, 2, 3, 1},  // STZ $ED
  {0x0091D5, 2, 3, 1},  // STZ $EE
  {0x0091D7, 2, 4, 1},  // LDX $E9
  {0x0091D9, 4, 5, 1},  // LDA $7F2000,X
  {0x0091DD, 2, 3, 1},  // STA $EB
  {0x0091DF, 1, 2, 1},  // TAX
  {0x0091E0, 4, 5, 1},  // LDA $7F2110,X
  {0x0091E4, 2, 3, 1},  // STA $F7
  {0x0091E6, 2, 4, 1},  // LDX $E9
  {0x0091E8, 4, 5, 1},  // STA $7F2220,X
  {0x0091EC, 1, 2, 1},  // TXA
  {0x0091ED, 2, 4, 1},  // LDX $EB
  {0x0091EF, 4, 5, 1},  // STA $7F2110,X
  {0x0091F3, 2, 4, 1},  // LDX $E9
  {0x0091F5, 1, 2, 1},  // INX
  {0x0091F6, 2, 4, 1},  // STX $E9
  {0x0091F8, 2, 4, 1},  // LDX $F5
  {0x0091FA, 1, 2, 1},  // DEX
  {0x0091FB, 2, 4, 1},  // STX $F5
  {0x0091FD, 2, 0, 1},  // BPL $91D7
  {0x0091FF, 2, 4, 1},  // LDX $E7
  {0x009201, 1, 2, 1},  // INX
  {0x009202, 2, 4, 1},  // STX $F7
  {0x009204, 3, 3, 1},  // LDX #$0001
  {0x009207, 2, 4, 1},  // STX $F5
  {0x009209, 2, 3, 1},  // STZ $E9
  {0x00920B, 2, 3, 1},  // STZ $EA
  {0x00920D, 2, 4, 1},  // LDX $F7
  {0x00920F, 1, 2, 1},  // DEX
  {0x009210, 2, 4, 1},  // STX $F7
  {0x009212, 2, 0, 1},  // BNE $921E
  {0x009214, 2, 3, 1},  // LDA $E5
  {0x009216, 2, 0, 1},  // BNE $921B
  {0x009218, 3, 4, 1},  // BRL $9300
  {0x00921B, 3, 4, 1},  // BRL $915D
  {0x00921E, 2, 6, 1},  // LDA [$E0],Y
  {0x009220, 1, 2, 1},  // INY
  {0x009221, 2, 3, 1},  // STA $EB
  {0x009223, 2, 3, 1},  // STA $E9
  {0x009225, 2, 4, 1},  // LDX $E9
  {0x009227, 4, 5, 1},  // LDA $7F2110,X
  {0x00922B, 2, 3, 1},  // STA $F3
  {0x00922D, 2, 0, 1},  // BNE $923B
  {0x00922F, 1, 2, 1},  // TXA
  {0x009230, 2, 4, 1},  // LDX $F9
  {0x009232, 4, 5, 1},  // STA $7F7F7C,X
  {0x009236, 1, 2, 1},  // INX
  {0x009237, 2, 4, 1},  // STX $F9
  {0x009239, 2, 3, 1},  // BRA $920D
  {0x00923B, 2, 4, 1},  // LDX $E9
  {0x00923D, 4, 5, 1},  // LDA $7F2110,X
  {0x009241, 2, 3, 1},  // STA $E9
  {0x009243, 1, 5, 1},  // PLX
  {0x009244, 1, 2, 1},  // INX
  {0x009245, 2, 2, 1},  // LDA #$00
  {0x009247, 4, 5, 1},  // STA $7F2800,X
  {0x00924B, 1, 2, 1},  // INX
  {0x00924C, 4, 5, 1},  // STA $7F2800,X
  {0x009250, 1, 2, 1},  // INX
  {0x009251, 4, 5, 1},  // STA $7F2800,X
  {0x009255, 1, 2, 1},  // INX
  {0x009256, 4, 5, 1},  // STA $7F2800,X
  {0x00925A, 1, 4, 1},  // PHX
  {0x00925B, 2, 3, 1},  // BRA $9297
  {0x0092E5, 2, 4, 1},  // LDX $E7
  {0x0092E7, 1, 2, 1},  // DEX
  {0x0092E8, 2, 4, 1},  // STX $F7
  {0x0092EA, 2, 6, 1},  // LDA [$E0],Y
  {0x0092EC, 1, 2, 1},  // INY
  {0x0092ED, 2, 4, 1},  // LDX $F9
  {0x0092EF, 4, 5, 1},  // STA $7F7F7C,X
  {0x0092F3, 1, 2, 1},  // INX
  {0x0092F4, 2, 4, 1},  // STX $F9
  {0x0092F6, 2, 4, 1},  // LDX $F7
  {0x0092F8, 1, 2, 1},  // DEX
  {0x0092F9, 2, 4, 1},  // STX $F7
  {0x0092FB, 2, 0, 1},  // BPL $92EA
  {0x0092FD, 3, 4, 1},  // BRL $9214
  {0x009300, 1, 5, 1},  // PLX
  {0x009301, 1, 5, 1},  // PLY
  {0x009302, 1, 5, 1},  // PLX
};
// The eight LDA [$E0],Y: the source must lie in ROM, else the engine reads it.
constexpr u32 kSourceReads[] = {0x009169, 0x00916E, 0x009175, 0x009193, 0x0091A6, 0x0091B9, 0x00921E, 0x0092EA};

struct Witness {
  CpuState* cpu;
  u8* wram;
  u64 generation;
  u16 s;
  u8 db;
  u8 ret[3];
  i32 armed;
};

kit::Switches decode_enabled;
int decode64_enabled = -1;
u64 decode_frame = 0;
Witness decode_witness = {};
ZorvekDecode63Stats decode_stats = {};
const char* const kSpans[] = {kContractDecode63Routine};
ContractDigests digests = {kSpans, 1};
constexpr u32 kCode[][2] = {{kFirst, kLast}};
kit::CodeMapping decode_mapping;

struct Hooks {
  u32 pcs[2 + sizeof decode_ops / sizeof decode_ops[0] + sizeof decode64_ops / sizeof decode64_ops[0]];
  u32 count;
};
Hooks make_hooks() {
  Hooks h{};
  h.pcs[h.count++] = kEntry;
  h.pcs[h.count++] = kExit;
  for (const OpRow& r : decode_ops) h.pcs[h.count++] = r.pc;
  for (const OpRowM& r : decode64_ops) h.pcs[h.count++] = r.pc;
  return h;
}
const Hooks kHooks = make_hooks();

void disarm() { decode_witness = Witness{}; }

int refuse() {
  disarm();
  decode_stats.refused++;
  return 0;
}

void report() {
  const ZorvekDecode63Stats& s = decode_stats;
  std::fprintf(stderr,
               "[native-decode63] armed=%llu clear=%llu chain=%llu output=%llu instructions=%llu deadlines=%llu "
               "refused=%llu input64=%llu raw64=%llu\n",
               (unsigned long long)s.armed, (unsigned long long)s.clear, (unsigned long long)s.chain,
               (unsigned long long)s.output, (unsigned long long)s.instructions, (unsigned long long)s.deadlines,
               (unsigned long long)s.refused, (unsigned long long)s.input64, (unsigned long long)s.raw64);
}

bool cpu_ready(const CpuState* c) {
  return c->wram && c->PB == 0 && c->D == 0 && c->DB <= 2 && !c->e && !c->x && !c->d && c->i &&
         (c->P & 0x1C) == 0x04 && c->m == ((c->P >> 5) & 1);
}

// Row numbers by PC (-1: none), the extension's by m as well.
struct RowIndex {
  i16 base[kLast - kFirst + 1];
  i16 extension[2][kLast - kFirst + 1];
};
RowIndex make_index() {
  RowIndex x;
  for (u32 i = 0; i <= kLast - kFirst; i++) x.base[i] = x.extension[0][i] = x.extension[1][i] = -1;
  for (u32 i = 0; i < sizeof decode_ops / sizeof decode_ops[0]; i++) x.base[decode_ops[i].pc - kFirst] = (i16)i;
  for (u32 i = 0; i < sizeof decode64_ops / sizeof decode64_ops[0]; i++)
    x.extension[decode64_ops[i].m][decode64_ops[i].pc - kFirst] = (i16)i;
  return x;
}
const RowIndex kRows = make_index();

const OpRow* base_row(u32 pc) {
  const i16 i = pc >= kFirst && pc <= kLast ? kRows.base[pc - kFirst] : -1;
  return i < 0 ? nullptr : &decode_ops[i];
}
const OpRowM* extension_row(u32 pc, u8 m) {
  const i16 i = pc >= kFirst && pc <= kLast ? kRows.extension[m & 1][pc - kFirst] : -1;
  return i < 0 ? nullptr : &decode64_ops[i];
}
bool source_read(u32 pc) {
  for (u32 r : kSourceReads)
    if (r == pc) return true;
  return false;
}

// The recorded entry S lies between S and S + 8.
bool stack_window(const CpuState* c) { return decode_witness.s >= c->S && decode_witness.s <= c->S + kOwnBytes; }
bool return_intact(const CpuState* c) { return kit::stack_holds(c->wram, decode_witness.s, decode_witness.ret, 3); }

// Called before each step of a native stretch (tests only; null otherwise).
void (*decode_step_probe)(CpuState*, u32) = nullptr;

int run(const u8* rom, CpuState* c, u32 pc, u32* next_pc) {
  u32 performed = 0;
  for (;;) {
    if (decode_step_probe) decode_step_probe(c, pc);
    if (!return_intact(c)) break;
    u32 length, cycles;
    bool extension = false;
    if (const OpRow* r = c->m ? base_row(pc) : nullptr) {
      length = r->length;
      cycles = r->cycles;
    } else if (const OpRowM* e = decode64_enabled == 1 ? extension_row(pc, c->m) : nullptr) {
      length = e->length;
      cycles = e->cycles;
      extension = true;
    } else {
      break;
    }
    if (source_read(pc) && !kit::long_read_in_rom(c, 0xE0, !c->m)) break;
    if (interp_bridge_source_opcode_deadline_reached(c)) {
      decode_stats.deadlines++;
      *next_pc = pc;
      return 1;
    }
    kit::Performed done;
    if (!kit::perform(c, rom, pc, length, cycles, kit::kDirectBus, &done)) break;
    kit::commit_source(c, c->instruction_start, done.wrote);
    performed++;
    decode_stats.instructions++;
    if (pc == 0x009162) decode_stats.clear++;
    if (pc == 0x0092C0) decode_stats.output++;
    if (pc >= 0x00925D && pc <= 0x0092BB) decode_stats.chain++;
    if (pc == 0x0092EA) decode_stats.raw64++;
    if (extension) decode_stats.input64++;
    pc = done.next;
    if (!stack_window(c)) {
      refuse();
      break;
    }
  }
  if (!performed) return 0;
  *next_pc = pc;
  return 1;
}

void hook(CpuState* cpu, u32 pc24) {
  if (cpu != &g_cpu || decode_enabled.enabled != 1) return;
  // Disarmed, only the entry can arm: the step machine would refuse anywhere
  // else, so the mapping walk over the routine is not paid for it.
  if (!decode_witness.armed && pc24 != kEntry && pc24 != kExit) {
    decode_stats.refused++;
    return;
  }
  if (!interp_bridge_source_opcode_available(cpu) || !kit::code_mapping_holds(&decode_mapping, kCode, 1, false)) {
    disarm();
    return;
  }
  u32 next = 0;
  if (ZorvekNativeDecode63_Process(g_rom, kit::loaded_rom_size(), &g_cpu, &g_cpu, RtlStateGeneration(), decode_frame,
                                   pc24, &next))
    interp_bridge_pre_opcode_redirect(next);
}

}  // namespace

int ZorvekNativeDecode63_Source(const u8* rom, u32 size) {
  return rom && size == 0x100000 && contract_digest_holds(&digests, 0, rom, size) ? 1 : 0;
}

int ZorvekNativeDecode63_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                                 u64 frame_gen, u32 pc, u32* next_pc) {
  if (!next_pc || !cpu || cpu != expected || cpu != &g_cpu || generation != frame_gen || !cpu_ready(cpu) ||
      !ZorvekNativeDecode63_Source(rom, size))
    return refuse();
  if (pc == kExit) {
    disarm();
    return 0;
  }
  if (pc == kEntry) {
    disarm();
    if (cpu->m && cpu->S >= kStackLow && cpu->S <= kStackHigh) {
      decode_witness = Witness{cpu, cpu->wram, generation, cpu->S, cpu->DB, {}, 1};
      kit::stack_copy(cpu->wram, cpu->S, decode_witness.ret, 3);
      decode_stats.armed++;
    }
    return 0;
  }
  const Witness& w = decode_witness;
  if (!w.armed || w.cpu != cpu || w.wram != cpu->wram || w.generation != generation || w.db != cpu->DB ||
      !stack_window(cpu) || !return_intact(cpu))
    return refuse();
  return run(rom, cpu, pc, next_pc);
}

void ZorvekNativeDecode63_ObserveEntry(CpuState* cpu, u16 entry_s, u8 call_kind, u32 return_pc) {
  if (decode_enabled.enabled != 1 || cpu != &g_cpu || !cpu->wram || call_kind != 3 || cpu->entry_kind != 3 ||
      entry_s != cpu->S || entry_s > kStackHigh)
    return;
  if (kit::stacked_return(cpu, 3) != return_pc) return;
  u32 next = 0;
  ZorvekNativeDecode63_Process(g_rom, kit::loaded_rom_size(), &g_cpu, &g_cpu, RtlStateGeneration(), decode_frame,
                               kEntry, &next);
}

void ZorvekNativeDecode63_BeforeFrame() {
  zorvek_call_trace("ZorvekNativeDecode63_BeforeFrame");
  kit::switches_read(&decode_enabled, "ZORVEK_NATIVE_DECODE63", kit::SwitchRule::kOn, "ZORVEK_NATIVE_WAIT_REPORT",
                     report);
  if (decode64_enabled < 0)
    decode64_enabled = kit::switch_on(std::getenv("ZORVEK_TIMING64"), kit::SwitchRule::kNotZero);
  decode_frame = RtlStateGeneration();
  kit::code_mapping_holds(&decode_mapping, kCode, 1, true);
  if (decode_witness.armed && decode_witness.generation != decode_frame) disarm();
  g_zorvek_decode_source_observer = decode_enabled.enabled == 1 ? ZorvekNativeDecode63_ObserveEntry : nullptr;
  if (decode_enabled.enabled != 1) return;
  // An image whose routine is not the stock one keeps the hooks unregistered.
  if (ZorvekNativeDecode63_Source(g_rom, kit::loaded_rom_size()) != 1) return;
  kit::register_hooks(kHooks.pcs, kHooks.count, hook, false);
}

const ZorvekDecode63Stats* ZorvekNativeDecode63_Stats() { return &decode_stats; }

void ZorvekNativeDecode63_SetStepProbeForTests(void (*probe)(CpuState* cpu, u32 pc)) { decode_step_probe = probe; }

void ZorvekNativeDecode63_ResetForTests() {
  decode_enabled.enabled = -1;
  decode_enabled.report = false;
  decode64_enabled = -1;
  decode_frame = 0;
  disarm();
  decode_stats = ZorvekDecode63Stats{};
  g_zorvek_decode_source_observer = nullptr;
}
