// The boot-ROM transfer to the audio processor, $0C:FF69-$FFCB: armed at its
// entry when one of the three callers sends one of the eleven known packs, then
// run natively: the three echo waits always, the rest of the routine with the
// extension on. The APU ports go through the engine's source accessors, so the
// audio processor is brought up to the CPU before every port read; the stack and
// the pack come straight from the bus. PHP, PLP and RTS are the engine's.
#include "game/natives/sound_upload.h"

#include <cstdio>
#include <cstdlib>

#include "engine/bridge_bus.h"
#include "game/binding/call_trace.h"
#include "game/binding/rom_contract.h"
#include "game/natives/contract_digests.h"
#include "game/natives/native_kit.h"
#include "game/natives/native_ops.h"
#include "guest/game_info.h"

namespace {

namespace kit = native_kit;

constexpr u32 kEntry = 0x0CFF69, kExit = 0x0CFFCA, kFirst = 0x0CFF69, kLast = 0x0CFFCB;
constexpr u16 kStackLow = 0x0100, kStackHigh = 0x1FF8;
constexpr u16 kFromBank = 0xFEE2, kFromSamples = 0xFF33, kFromStart = 0xFF5B;  // return words of the callers
constexpr u32 kReturns[] = {0x0CFEE3, 0x0CFF34, 0x0CFF5C};
constexpr u32 kPackBank0 = 0x0C8000, kPackBank1 = 0x0D8D46, kPackStart = 0x0D8000;

struct OpRow {
  u32 pc, length, cycles, m, base;
};
constexpr OpRow spc64_ops[] = {
  {0x0CFF6A, 2, 3, 1, 0},  // REP #$30
  {0x0CFF6C, 3, 3, 0, 0},  // LDY #$0000
  {0x0CFF6F, 3, 3, 0, 0},  // LDA #$BBAA
  {0x0CFF72, 3, 5, 0, 0},  // CMP $2140
  {0x0CFF75, 2, 0, 0, 0},  // BNE $FF72
  {0x0CFF77, 2, 3, 0, 0},  // SEP #$20
  {0x0CFF79, 2, 2, 1, 0},  // LDA #$CC
  {0x0CFF7B, 2, 3, 1, 0},  // BRA $FFA3
  {0x0CFF7D, 2, 6, 1, 0},  // LDA [$1C],Y
  {0x0CFF7F, 1, 2, 1, 0},  // INY
  {0x0CFF80, 1, 3, 1, 0},  // XBA
  {0x0CFF81, 2, 2, 1, 0},  // LDA #$00
  {0x0CFF83, 2, 3, 1, 0},  // BRA $FF90
  {0x0CFF85, 1, 3, 1, 0},  // XBA
  {0x0CFF86, 2, 6, 1, 0},  // LDA [$1C],Y
  {0x0CFF88, 1, 2, 1, 0},  // INY
  {0x0CFF89, 1, 3, 1, 0},  // XBA
  {0x0CFF8A, 3, 4, 1, 1},  // CMP $2140
  {0x0CFF8D, 2, 0, 1, 1},  // BNE $FF8A
  {0x0CFF8F, 1, 2, 1, 0},  // INC A
  {0x0CFF90, 2, 3, 1, 0},  // REP #$20
  {0x0CFF92, 3, 5, 0, 0},  // STA $2140
  {0x0CFF95, 2, 3, 0, 0},  // SEP #$20
  {0x0CFF97, 1, 2, 1, 0},  // DEX
  {0x0CFF98, 2, 0, 1, 0},  // BNE $FF85
  {0x0CFF9A, 3, 4, 1, 1},  // CMP $2140
  {0x0CFF9D, 2, 0, 1, 1},  // BNE $FF9A
  {0x0CFF9F, 2, 2, 1, 0},  // ADC #$03
  {0x0CFFA1, 2, 0, 1, 0},  // BEQ $FF9F
  {0x0CFFA3, 1, 3, 1, 0},  // PHA
  {0x0CFFA4, 2, 3, 1, 0},  // REP #$20
  {0x0CFFA6, 2, 7, 0, 0},  // LDA [$1C],Y
  {0x0CFFA8, 1, 2, 0, 0},  // INY
  {0x0CFFA9, 1, 2, 0, 0},  // INY
  {0x0CFFAA, 1, 2, 0, 0},  // TAX
  {0x0CFFAB, 2, 7, 0, 0},  // LDA [$1C],Y
  {0x0CFFAD, 1, 2, 0, 0},  // INY
  {0x0CFFAE, 1, 2, 0, 0},  // INY
  {0x0CFFAF, 3, 5, 0, 0},  // STA $2142
  {0x0CFFB2, 2, 3, 0, 0},  // SEP #$20
  {0x0CFFB4, 3, 3, 1, 0},  // CPX #$0001
  {0x0CFFB7, 2, 2, 1, 0},  // LDA #$00
  {0x0CFFB9, 1, 2, 1, 0},  // ROL A
  {0x0CFFBA, 3, 4, 1, 0},  // STA $2141
  {0x0CFFBD, 2, 2, 1, 0},  // ADC #$7F
  {0x0CFFBF, 1, 4, 1, 0},  // PLA
  {0x0CFFC0, 3, 4, 1, 0},  // STA $2140
  {0x0CFFC3, 3, 4, 1, 1},  // CMP $2140
  {0x0CFFC6, 2, 0, 1, 1},  // BNE $FFC3
  {0x0CFFC8, 2, 0, 1, 0},  // BVS $FF7D
};
constexpr u32 kBaseHooks[] = {kEntry, 0x0CFF8A, 0x0CFF8D, 0x0CFF9A, 0x0CFF9D, 0x0CFFC3, 0x0CFFC6, kExit};
constexpr u32 kPackReads[] = {0x0CFF7D, 0x0CFF86, 0x0CFFA6, 0x0CFFAB};

struct Witness {
  CpuState* cpu;
  u8* wram;
  u64 generation;
  u16 s;
  u32 pointer;
  u8 db;
  u8 p;
  u16 ret;
  i32 armed;
};

kit::Switches spc_enabled;
int spc64_enabled = -1;
u64 spc_frame = 0;
Witness spc_witness = {};
ZorvekSpc63Stats spc_stats = {};
const char* const kSpans[] = {kContractSpc63Routine, kContractSpc63Callers, kContractSpc63StartPack};
ContractDigests digests = {kSpans, 3};
constexpr u32 kCode[][2] = {{kFirst, kLast}};
kit::CodeMapping spc_mapping;

// The packs: their descriptors are the music packs' digest fields (address,
// length and the seeded digest).
struct Packs {
  const char* ids[11];
  u32 pcs[11];
  u32 count;
};
Packs make_packs() {
  Packs p{};
  u32 n = 0;
  const RomContractMusicPack* rows = rom_contract_music_packs(&n);
  for (u32 i = 0; i < n && i < 11; i++) {
    p.ids[i] = rows[i].id;
    p.pcs[i] = rows[i].pc;
  }
  p.count = n < 11 ? n : 11;
  return p;
}
const Packs spc_packs = make_packs();
ContractDigests pack_digests = {spc_packs.ids, spc_packs.count};

struct Hooks {
  u32 pcs[sizeof kBaseHooks / sizeof kBaseHooks[0] + sizeof spc64_ops / sizeof spc64_ops[0]];
  u32 count;
};
Hooks make_hooks() {
  Hooks h{};
  for (u32 pc : kBaseHooks) h.pcs[h.count++] = pc;
  for (const OpRow& r : spc64_ops)
    if (!r.base) h.pcs[h.count++] = r.pc;
  return h;
}
const Hooks kHooks = make_hooks();

void disarm() { spc_witness = Witness{}; }

int refuse() {
  disarm();
  spc_stats.refused++;
  return 0;
}

void report() {
  const ZorvekSpc63Stats& s = spc_stats;
  std::fprintf(stderr,
               "[native-spc63] armed=%llu reads=%llu branches=%llu deadlines=%llu refused=%llu payload64=%llu "
               "words64=%llu writes64=%llu\n",
               (unsigned long long)s.armed, (unsigned long long)s.reads, (unsigned long long)s.branches,
               (unsigned long long)s.deadlines, (unsigned long long)s.refused, (unsigned long long)s.payload64,
               (unsigned long long)s.words64, (unsigned long long)s.writes64);
}

bool cpu_ready(const CpuState* c) {
  return c->wram && c->PB == 0x0C && c->D == 0 && c->DB <= 2 && !c->e && !c->x && !c->d && c->i &&
         (c->P & 0x1C) == 0x04 && c->m == ((c->P >> 5) & 1);
}

bool pack_holds(const u8* rom, u32 size, u32 pointer) {
  for (u32 i = 0; i < spc_packs.count; i++)
    if (spc_packs.pcs[i] == pointer) return contract_digest_holds(&pack_digests, i, rom, size);
  return false;
}

u16 wram_word(const u8* w, u16 a) { return (u16)(w[a & 0x1FFF] | w[(u16)(a + 1) & 0x1FFF] << 8); }
u32 pack_pointer(const u8* w) { return (u32)w[0x1E] << 16 | w[0x1D] << 8 | w[0x1C]; }

// The ports through the source accessors, everything else on the bus. The
// engine's own instruction meets the audio processor at the clock its
// instruction started with (the clock moves on at the commit), so a port access
// is made at that clock too, and the charged clock is put back after it.
bool is_port(u32 a) { return (a & 0x40FFFC) == 0x2140; }
struct AtInstructionStart {
  CpuState* c;
  u64 clock;
  explicit AtInstructionStart(CpuState* cpu) : c(cpu), clock(cpu->master_clock) {
    c->master_clock = c->instruction_start;
  }
  ~AtInstructionStart() { c->master_clock = clock; }
};
u8 bus_read8(CpuState* c, u32 a) {
  if (!is_port(a)) return kit::kDirectBus.read8(c, a);
  kit::charge(c, a);
  AtInstructionStart at(c);
  u8 v = 0;
  if (!interp_bridge_source_read8(c, a, &v)) std::abort();
  return v;
}
void bus_write8(CpuState* c, u32 a, u8 v) {
  if (!is_port(a)) return kit::kDirectBus.write8(c, a, v);
  kit::charge(c, a);
  AtInstructionStart at(c);
  if (!interp_bridge_source_write8(c, a, v)) std::abort();
}
u16 bus_read16(CpuState* c, u32 lo, u32 hi) {
  if (!is_port(lo)) return kit::kDirectBus.read16(c, lo, hi);
  kit::charge(c, lo);
  kit::charge(c, hi);
  AtInstructionStart at(c);
  u16 v = 0;
  if (!interp_bridge_source_read16(c, lo, hi, &v)) std::abort();
  return v;
}
void bus_write16(CpuState* c, u32 lo, u32 hi, u16 v) {
  if (!is_port(lo)) return kit::kDirectBus.write16(c, lo, hi, v);
  kit::charge(c, lo);
  kit::charge(c, hi);
  AtInstructionStart at(c);
  if (!interp_bridge_source_write16(c, lo, hi, v)) std::abort();
}
const kit::DataBus kSpcBus = {bus_read8, bus_write8, bus_read16, bus_write16};

const OpRow* op_row(u32 pc) {
  for (const OpRow& r : spc64_ops)
    if (r.pc == pc) return &r;
  return nullptr;
}
bool pack_read(u32 pc) {
  for (u32 r : kPackReads)
    if (r == pc) return true;
  return false;
}

void count(const OpRow& r) {
  switch (r.pc) {
    case 0x0CFF8A:
    case 0x0CFF9A:
    case 0x0CFFC3: spc_stats.reads++; return;
    case 0x0CFF8D:
    case 0x0CFF9D:
    case 0x0CFFC6: spc_stats.branches++; return;
    case 0x0CFF72: spc_stats.words64++; break;
    case 0x0CFF92:
    case 0x0CFFAF:
    case 0x0CFFBA:
    case 0x0CFFC0: spc_stats.writes64++; break;
    default: break;
  }
  spc_stats.payload64++;
}

int run(const u8* rom, CpuState* c, u32 pc, u32* next_pc) {
  u32 performed = 0;
  for (;;) {
    const OpRow* r = op_row(pc);
    if (!r || (!r->base && spc64_enabled != 1) || r->m != c->m) break;
    if (interp_bridge_source_opcode_deadline_reached(c)) {
      spc_stats.deadlines++;
      *next_pc = pc;
      return 1;
    }
    if (pack_read(pc) && !kit::long_read_in_rom(c, 0x1C, !c->m)) break;
    kit::Performed done;
    if (!kit::perform(c, rom, pc, r->length, r->cycles, kSpcBus, &done)) break;
    kit::commit_source(c, c->instruction_start, pc == 0x0CFFA3);
    performed++;
    count(*r);
    pc = done.next;
    if (pc == kExit) break;
  }
  if (!performed) return 0;
  *next_pc = pc;
  return 1;
}

void hook(CpuState* cpu, u32 pc24) {
  if (cpu != &g_cpu || spc_enabled.enabled != 1 || !interp_bridge_source_opcode_available(cpu)) return;
  // Disarmed, only the entry can arm: the step machine would refuse anywhere
  // else, so the mapping walk over the routine is not paid for it.
  if (!spc_witness.armed && pc24 != kEntry && pc24 != kExit) {
    spc_stats.refused++;
    return;
  }
  if (!kit::code_mapping_holds(&spc_mapping, kCode, 1, false)) {
    disarm();
    return;
  }
  u32 next = 0;
  if (ZorvekNativeSpc63_Process(g_rom, kit::loaded_rom_size(), &g_cpu, &g_cpu, RtlStateGeneration(), spc_frame, pc24,
                                &next))
    interp_bridge_pre_opcode_redirect(next);
}

// The caller's rule for the data bank and the pack pointer.
bool caller_allows(u16 ret, u8 db, u32 pointer) {
  switch (ret) {
    case kFromBank: return db != 0 && (pointer == kPackBank1 || pointer == kPackBank0);
    case kFromSamples:
      return db != 0 && pointer != kPackBank0 && pointer != kPackStart && pointer != kPackBank1;
    case kFromStart: return db == 0 && pointer == kPackStart;
    default: return false;
  }
}

}  // namespace

int ZorvekNativeSpc63_Source(const u8* rom, u32 size) {
  if (!rom || size != 0x100000) return 0;
  for (u32 i = 0; i < 3; i++)
    if (!contract_digest_holds(&digests, i, rom, size)) return 0;
  return 1;
}

int ZorvekNativeSpc63_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                              u64 frame_gen, u32 pc, u32* next_pc) {
  if (!next_pc || !cpu || cpu != expected || cpu != &g_cpu || generation != frame_gen || !cpu_ready(cpu) ||
      !ZorvekNativeSpc63_Source(rom, size))
    return refuse();
  if (pc == kExit) {
    disarm();
    return 0;
  }
  const u8* w = cpu->wram;
  if (pc == kEntry) {
    disarm();
    if (!cpu->m || cpu->S < kStackLow || cpu->S > kStackHigh) return 0;
    const u16 ret = wram_word(w, (u16)(cpu->S + 1));
    const u32 pointer = pack_pointer(w);
    if (!caller_allows(ret, cpu->DB, pointer) || !pack_holds(rom, size, pointer)) return 0;
    spc_witness = Witness{cpu, cpu->wram, generation, cpu->S, pointer, cpu->DB, cpu_state_pack_p(cpu), ret, 1};
    spc_stats.armed++;
    return 0;
  }
  const Witness& s = spc_witness;
  const bool pushed = pc >= 0x0CFFA4 && pc <= 0x0CFFBF;
  if (!s.armed || s.cpu != cpu || s.wram != cpu->wram || s.generation != generation || s.db != cpu->DB ||
      w[s.s & 0x1FFF] != s.p || cpu->S != (u16)(s.s - (pushed ? 2 : 1)) || wram_word(w, (u16)(s.s + 1)) != s.ret ||
      pack_pointer(w) != s.pointer)
    return refuse();
  return run(rom, cpu, pc, next_pc);
}

void ZorvekNativeSpc63_ObserveEntry(CpuState* cpu, u16 entry_s, u8 call_kind, u32 return_pc) {
  if (spc_enabled.enabled != 1 || cpu != &g_cpu || !cpu->wram || call_kind != 2 || cpu->entry_kind != 2 ||
      entry_s > kStackHigh || entry_s != cpu->S)
    return;
  bool known = false;
  for (u32 r : kReturns) known = known || r == return_pc;
  if (!known || kit::stacked_return(cpu, 2) != return_pc) return;
  u32 next = 0;
  ZorvekNativeSpc63_Process(g_rom, kit::loaded_rom_size(), &g_cpu, &g_cpu, RtlStateGeneration(), spc_frame, kEntry,
                            &next);
}

void ZorvekNativeSpc63_BeforeFrame() {
  zorvek_call_trace("ZorvekNativeSpc63_BeforeFrame");
  kit::switches_read(&spc_enabled, "ZORVEK_NATIVE_SPC63", kit::SwitchRule::kOn, "ZORVEK_NATIVE_WAIT_REPORT", report);
  if (spc64_enabled < 0) spc64_enabled = kit::switch_on(std::getenv("ZORVEK_TIMING64"), kit::SwitchRule::kNotZero);
  spc_frame = RtlStateGeneration();
  kit::code_mapping_holds(&spc_mapping, kCode, 1, true);
  if (spc_witness.armed &&
      (spc_witness.generation != spc_frame || !pack_holds(g_rom, kit::loaded_rom_size(), spc_witness.pointer)))
    disarm();
  if (spc_enabled.enabled != 1) return;
  // An image whose routine is not the stock one keeps the hooks unregistered.
  if (ZorvekNativeSpc63_Source(g_rom, kit::loaded_rom_size()) != 1) return;
  kit::register_hooks(kHooks.pcs, kHooks.count, hook, false);
}

const ZorvekSpc63Stats* ZorvekNativeSpc63_Stats() { return &spc_stats; }
bool ZorvekNativeSpc63_Armed() { return spc_witness.armed != 0; }

void ZorvekNativeSpc63_ResetForTests() {
  spc_enabled.enabled = -1;
  spc_enabled.report = false;
  spc64_enabled = -1;
  spc_frame = 0;
  disarm();
  spc_stats = ZorvekSpc63Stats{};
}
