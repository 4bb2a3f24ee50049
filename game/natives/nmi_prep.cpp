// The NMI handler's DMA preparation: the request byte $023A shifted bit by bit,
// each requested block setting up its channel and clearing its request with
// TRB, the mask $0264 handed to MDMAEN by the engine and cleared by the STZ.
// The rows are read from the handler once its digest holds: every instruction
// from $00:87D0 to $00:88C1 in address order, and the STZ at $00:88C6. The
// record is armed at the handler's entry with the registers the save is about
// to push, and every step checks that they and the interrupt's frame are still
// on the stack, and inside a block the byte its PHA left.
#include <cstdio>
#include <cstdlib>

#include "engine/bridge.h"
#include "engine/bridge_bus.h"
#include "game/binding/call_trace.h"
#include "game/binding/rom_contract.h"
#include "game/natives/contract_digests.h"
#include "game/natives/native_kit.h"
#include "game/natives/native_ops.h"
#include "game/natives/nmi_prep.h"
#include "game/natives/op_view.h"
#include "game/natives/far_call_shared.h"
#include "guest/cpu_state.h"
#include "guest/game_info.h"

namespace {

namespace kit = native_kit;
using Row = ZorvekNmiPrep68Row;

constexpr u32 kEntry = 0x0087B4, kHandlerLast = 0x008929, kFirst = 0x0087D0, kLast = 0x0088C1,
              kSkipFirst = 0x0087FD, kDma = 0x0088C3, kClear = 0x0088C6;
constexpr u32 kRowCount = 101, kLdaImmediateRows = 24, kStaAbsoluteRows = 31;

struct Record {
  CpuState* cpu;
  u8* wram;
  u64 generation;
  u32 entry_s, db, prologue_length, expected_pc, pushed_byte;
  i32 pushed, armed;
  u8 frame[4];
  u8 image[7];  // P, Y, X and A as the save pushes them, lowest address first
};

kit::Switches nmi_prep_enabled68;
u64 nmi_prep_generation68 = 0;
Record nmi_prep68 = {};
ZorvekNmiPrep68Stats nmi_prep_stats68 = {};
Row nmi_prep_ops68[kRowCount] = {};
u32 nmi_prep_op_count68 = 0;
// 1 + the index of each PC's row from kFirst (0 for none), made with the rows.
constexpr u32 kRowSpan = kClear - kFirst + 1;
static_assert(kRowCount < 256 && kClear + 2 <= kHandlerLast);
u8 nmi_prep_row_of68[kRowSpan] = {};
// The image and table a derivation last failed for (named once).
const u8* nmi_prep_refused_rom = nullptr;
const RomContractTable* nmi_prep_refused_table = nullptr;
const char* const kSpans[] = {kContractInterrupt66Handler};
ContractDigests digests = {kSpans, 1};

void nmi_prep_exit68() {
  const ZorvekNmiPrep68Stats& s = nmi_prep_stats68;
  std::fprintf(stderr, "[native-nmi-prep68] entries=%llu instructions=%llu dma_boundaries=%llu refused=%llu\n",
               (unsigned long long)s.entries, (unsigned long long)s.instructions,
               (unsigned long long)s.dma_boundaries, (unsigned long long)s.refused);
}

// Length and cycles of the opcodes the preparation uses (8-bit A, 16-bit X).
bool shape(u8 op, u8* length, u8* cycles) {
  switch (op) {
    case 0x48: *length = 1, *cycles = 3; return true;  // PHA
    case 0x68: *length = 1, *cycles = 4; return true;  // PLA
    case 0x0A: *length = 1, *cycles = 2; return true;  // ASL A
    case 0xA2: *length = 3, *cycles = 3; return true;  // LDX #
    case 0xAE: *length = 3, *cycles = 5; return true;  // LDX abs
    case 0x8E: *length = 3, *cycles = 5; return true;  // STX abs
    case 0xA9: *length = 2, *cycles = 2; return true;  // LDA #
    case 0xAD: *length = 3, *cycles = 4; return true;  // LDA abs
    case 0xA5: *length = 2, *cycles = 3; return true;  // LDA dp
    case 0x8D: *length = 3, *cycles = 4; return true;  // STA abs
    case 0x0D: *length = 3, *cycles = 4; return true;  // ORA abs
    case 0x09: *length = 2, *cycles = 2; return true;  // ORA #
    case 0x1C: *length = 3, *cycles = 6; return true;  // TRB abs
    case 0xEE: *length = 3, *cycles = 6; return true;  // INC abs
    case 0x9C: *length = 3, *cycles = 4; return true;  // STZ abs
    case 0x10: case 0xF0: *length = 2, *cycles = 0; return true;  // BPL, BEQ
    default: return false;
  }
}

// Reads the rows from a verified handler; false (no rows) when its shape is
// not the preparation's: an unknown opcode, or other counts of rows, LDA # and
// STA abs, or a PHA without its PLA.
bool derive(const u8* rom) {
  nmi_prep_op_count68 = 0;
  u32 n = 0, lda = 0, sta = 0;
  u8 depth = 0;
  for (u32 pc = kFirst; pc <= kClear;) {
    if (pc > kLast && pc != kClear) {
      pc = kClear;
      continue;
    }
    const u8 op = rom[kit::lorom_offset(pc)];
    Row r{pc, 0, 0, depth, op};
    if (n == kRowCount || !shape(op, &r.length, &r.cycles)) return false;
    if (op == 0x48) {
      if (depth) return false;
      depth = 1;
    } else if (op == 0x68) {
      if (!depth) return false;
      depth = 0;
    }
    lda += op == 0xA9;
    sta += op == 0x8D;
    nmi_prep_ops68[n++] = r;
    if (pc == kClear) break;
    pc += r.length;
  }
  if (n != kRowCount || lda != kLdaImmediateRows || sta != kStaAbsoluteRows || depth ||
      nmi_prep_ops68[n - 1].opcode != 0x9C)
    return false;
  for (u8& at : nmi_prep_row_of68) at = 0;
  for (u32 i = 0; i < n; i++) nmi_prep_row_of68[nmi_prep_ops68[i].pc - kFirst] = (u8)(i + 1);
  nmi_prep_op_count68 = n;
  return true;
}

// derive() reads the rows in address order, one per PC, from kFirst to kClear:
// each PC there names its row. (Asked twice by every hook call: expanded in place.)
[[gnu::always_inline]] inline const Row* find(u32 pc) {
  const u32 k = pc - kFirst;
  if (!nmi_prep_op_count68 || k >= kRowSpan || !nmi_prep_row_of68[k]) return nullptr;
  return &nmi_prep_ops68[nmi_prep_row_of68[k] - 1];
}

// The handler's code whole: every hooked row and the DMA call lie within it.
constexpr u32 kCode[][2] = {{kEntry, kHandlerLast}};
kit::CodeMapping code_mapping;

bool mapped(u32 pc) {
  if (kit::code_mapping_holds(&code_mapping, kCode, 1, false)) return pc == kEntry || pc == kDma || find(pc);
  if (pc == kEntry) return kit::rom_code_mapped(kEntry, kHandlerLast);
  if (pc == kDma) return kit::rom_code_mapped(kDma, kDma + 2);
  const Row* r = find(pc);
  return r && kit::rom_code_mapped(pc, pc + r->length - 1);
}

int refuse() {
  nmi_prep68 = Record{};
  nmi_prep_stats68.refused++;
  return 0;
}

// (The hook asked the interrupt-source API at its top; the commit asks again.)
u8 rd(CpuState* c, u32 a) {
  kit::charge(c, a);
  if (a > 0xFFFFFF) std::abort();
  return bridge_interrupt_source_read8_asked(c, a);
}
void wr(CpuState* c, u32 a, u8 v) {
  kit::charge(c, a);
  if (a > 0xFFFFFF) std::abort();
  bridge_interrupt_source_write8_asked(c, a, v);
}

// The interrupt's source accessors, each byte charged.
struct InterruptBytes {
  static u8 read8(CpuState* c, u32 a) { return rd(c, a); }
  static void write8(CpuState* c, u32 a, u8 v) { wr(c, a, v); }
};
using InterruptAccess = kit::ByteWords<InterruptBytes>;

// The opcodes the preparation holds (shape() gives their lengths and cycles).
#define NMI_PREP_OPCODES(X) \
  X(0x48) X(0x68) X(0x0A) X(0xA2) X(0xAE) X(0x8E) X(0xA9) X(0xAD) X(0xA5) X(0x8D) X(0x0D) X(0x09) X(0x1C) X(0xEE) X(0x9C)

// Performs the row's instruction; returns the PC after it.
u32 perform(CpuState* c, const u8* rom, const Row& r) {
  Record& rec = nmi_prep68;
  if (r.cycles == 0)
    return kit::branch(c, rom, r.pc, r.opcode == 0x10 ? kit::branch_taken<0x10>(c, rom, r.pc)
                                                      : kit::branch_taken<0xF0>(c, rom, r.pc));
  kit::begin(c, rom, r.pc, r.length, r.cycles);
  if (r.opcode == 0x48) rec.pushed_byte = (u8)c->A, rec.pushed = 1;
  if (r.opcode == 0x68) rec.pushed = 0;
  kit::OpView<InterruptAccess> v{c, rom, r.pc, kit::same_bank(r.pc, r.length), {}};
  switch (r.opcode) {
#define NMI_PREP_EXEC(o) \
  case o: kit::exec_named<o>(v); break;
    NMI_PREP_OPCODES(NMI_PREP_EXEC)
#undef NMI_PREP_EXEC
    default: std::abort();  // derive() admits no other opcode
  }
  return v.next;
}

// The key under which the loaded image last held as the handler's own with its code
// mapped whole (rom null: none). Dropped where the mapping is walked again.
kit::ImageKey admitted = {};

// The step machine (expanded in the hook, where its CPU and outputs are known).
// `known`: the image is admitted under the key in force (the contract's answer, and
// the mapping's, which the hook has then taken from the PC alone).
[[gnu::always_inline]] inline int process(const u8* rom, u32 size, CpuState* c, CpuState* expected, u64 generation,
                                          u64 frame_gen, u32 pc, u32 entry_pc, u32 entry_s, u32* next_pc,
                                          bool known = false);

void nmi_prep_hook68(CpuState* cpu, u32 pc24) {
  if (cpu != &g_cpu || nmi_prep_enabled68.enabled != 1) return;
  const bool known = kit::image_key_stands(admitted);
  if (known ? pc24 != kEntry && pc24 != kDma && !find(pc24) : !mapped(pc24)) {
    nmi_prep68 = Record{};
    return;
  }
  u32 entry_pc = 0;
  u16 entry_s = 0;
  if (!interp_bridge_interrupt_source_owner(cpu, &entry_pc, &entry_s)) return;
  u32 next = 0;
  if (process(g_rom, 0x100000, &g_cpu, &g_cpu, RtlStateGeneration(), nmi_prep_generation68, pc24, entry_pc, entry_s,
              &next, known))
    interp_bridge_pre_opcode_redirect(next);
}

}  // namespace

namespace {
// (Asked on every step: the kept answer is found in place.)
[[gnu::always_inline]] inline bool source(const u8* rom, u32 size) {
  return rom && size == 0x100000 && contract_digest_holds(&digests, 0, rom, size);
}
}  // namespace

int ZorvekNmiPrep68_Source(const u8* rom, u32 size) { return source(rom, size) ? 1 : 0; }

int ZorvekNmiPrep68_Process(const u8* rom, u32 size, CpuState* c, CpuState* expected, u64 generation,
                            u64 frame_gen, u32 pc, u32 entry_pc, u32 entry_s, u32* next_pc) {
  return process(rom, size, c, expected, generation, frame_gen, pc, entry_pc, entry_s, next_pc);
}

namespace {

int process(const u8* rom, u32 size, CpuState* c, CpuState* expected, u64 generation,
            u64 frame_gen, u32 pc, u32 entry_pc, u32 entry_s, u32* next_pc, bool known) {
  if (!next_pc || !c || c != expected || c != &g_cpu || generation != frame_gen || !c->wram || c->PB != 0 ||
      c->DB > 2 || c->D != 0 || c->e || c->x || c->d || !c->i || (c->P & 0x1C) != 0x04 ||
      ((c->P >> 5) & 1) != c->m || entry_pc != kEntry || !(known || source(rom, size)) ||
      nmi_prep_op_count68 != kRowCount)
    return refuse();
  // (Only the hook's own call keeps the key: a caller's image is not the loaded one.)
  if (!known && rom == g_rom && size == 0x100000) kit::image_key_keep(&admitted, &code_mapping);
  Record& rec = nmi_prep68;
  if (pc == kEntry) {
    rec = Record{};
    if (entry_s >= 0x0128 && entry_s <= 0x01FB && entry_s == c->S) {
      rec = Record{c, c->wram, generation, entry_s, c->DB, c->m ? 6u : 7u, 0, 0, 0, 1, {}, {}};
      kit::stack_copy(c->wram, c->S, rec.frame, 4);
      kit::sync_p(c);
      const u8 image[7] = {c->P, (u8)c->Y, (u8)(c->Y >> 8), (u8)c->X, (u8)(c->X >> 8), (u8)c->A, (u8)(c->A >> 8)};
      for (u32 i = 0; i < 7; i++) rec.image[i] = image[i];
      nmi_prep_stats68.entries++;
    }
    return 0;
  }
  const Row* row = find(pc);
  if (!row && pc != kDma) return 0;
  const u32 depth = row ? row->depth : 0;
  const bool first_ok = rec.expected_pc ? pc == rec.expected_pc : pc == kFirst || pc == kSkipFirst;
  if (!rec.armed || !wave68::same_timeline(rec.cpu, rec.wram, rec.generation, c, generation) ||
      entry_s != rec.entry_s || !c->m || c->DB != rec.db ||
      rec.entry_s != (u32)c->S + rec.prologue_length + depth || !kit::stack_holds(c->wram, (u16)rec.entry_s, rec.frame, 4) ||
      !kit::stack_holds(c->wram, (u16)(rec.entry_s - rec.prologue_length), rec.image, rec.prologue_length) ||
      (depth && (!rec.pushed || kit::stack_byte(c->wram, c->S, 0) != rec.pushed_byte)) || !first_ok)
    return refuse();
  if (pc == kDma) {
    rec.expected_pc = kClear;
    nmi_prep_stats68.dma_boundaries++;
    return 0;
  }
  const u32 next = perform(c, rom, *row);
  if (!interp_bridge_commit_interrupt_source_opcode(c, c->instruction_start, false)) std::abort();
  nmi_prep_stats68.instructions++;
  rec.expected_pc = next;
  if (pc == kClear) rec = Record{};
  *next_pc = next;
  return 1;
}

}  // namespace

void ZorvekNmiPrep68_BeforeFrame() {
  zorvek_call_trace("ZorvekNmiPrep68_BeforeFrame");
  wave68::switches_read(&nmi_prep_enabled68, nmi_prep_exit68);
  nmi_prep_generation68 = RtlStateGeneration();
  if (nmi_prep68.armed && nmi_prep68.generation != nmi_prep_generation68) nmi_prep68 = Record{};
  admitted = kit::ImageKey{};
  if (nmi_prep_enabled68.enabled != 1) return;
  kit::code_mapping_holds(&code_mapping, kCode, 1, true);
  // Hooks only where the contract vouches for the handler (rows read from another
  // image stand for this one only so).
  if (!ZorvekNmiPrep68_Source(g_rom, 0x100000)) return;
  if (nmi_prep_op_count68 != kRowCount) {
    // A handler whose preparation has another shape is read, and named, once
    // per image and table; the module stays off for it.
    if (nmi_prep_refused_rom == g_rom && nmi_prep_refused_table == rom_contract()) return;
    if (!derive(g_rom)) {
      nmi_prep_refused_rom = g_rom;
      nmi_prep_refused_table = rom_contract();
      std::fprintf(stderr,
                   "[native-nmi-prep68] the NMI handler's DMA preparation at $00:87D0-$00:88C6 does not have the "
                   "rows the module performs; the module stays off\n");
      return;
    }
  }
  u32 pcs[kRowCount + 2];
  u32 n = 0;
  pcs[n++] = kEntry;
  pcs[n++] = kDma;
  for (u32 i = 0; i < nmi_prep_op_count68; i++) pcs[n++] = nmi_prep_ops68[i].pc;
  wave68::register_hooks("nmi-prep68", pcs, n, nmi_prep_hook68);
}

const ZorvekNmiPrep68Stats* ZorvekNmiPrep68_Stats() { return &nmi_prep_stats68; }
const ZorvekNmiPrep68Row* ZorvekNmiPrep68_Ops(u32* count) {
  *count = nmi_prep_op_count68;
  return nmi_prep_op_count68 ? nmi_prep_ops68 : nullptr;
}
bool ZorvekNmiPrep68_Armed() { return nmi_prep68.armed != 0; }

void ZorvekNmiPrep68_ResetForTests() {
  nmi_prep_enabled68.enabled = -1;
  nmi_prep_enabled68.report = false;
  nmi_prep_generation68 = 0;
  nmi_prep68 = Record{};
  admitted = kit::ImageKey{};
  nmi_prep_stats68 = ZorvekNmiPrep68Stats{};
  nmi_prep_op_count68 = 0;
  nmi_prep_refused_rom = nullptr;
  nmi_prep_refused_table = nullptr;
}
