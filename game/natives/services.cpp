// The game's twelve service routines, each a family with one entry and one
// witness: the seven persistence services over battery RAM (Save, Sign, Check,
// Read, Select, Sum, Format), the four VRAM tile-fill entries with their shared
// loop, and the scene-buffer clear. A family is armed at its entry (the hook or
// the translated body's entry) and then runs its straight-line code and loops
// natively through the engine's source accessors; every call and return is the
// engine's, and the callee's own family takes over when the engine reaches it.
#include "game/natives/services.h"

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

constexpr u32 kFamilies = 12;
constexpr u32 kFillFirst = 7, kFillLast = 10, kScene = 11;
constexpr u32 kFillLoopFirst = 0x0083B0, kFillLoopLast = 0x0083C2;
constexpr u16 kStackLow = 0x0120, kStackHigh = 0x01FC;

struct Root {
  u32 entry, kind, depth;  // kind: 3 long call, 2 near call (also the return bytes)
  u32 first, last;         // the family's code
};
constexpr Root roots[kFamilies] = {
    {0x009370, 3, 2, 0x009370, 0x0093A1},  // Save
    {0x0093A2, 2, 0, 0x0093A2, 0x0093BA},  // Sign
    {0x0093BB, 3, 0, 0x0093BB, 0x0093DA},  // Check
    {0x0093DB, 2, 4, 0x0093DB, 0x00942A},  // Read
    {0x00942B, 2, 0, 0x00942B, 0x00945D},  // Select
    {0x009470, 2, 0, 0x009470, 0x00947F},  // Sum
    {0x009480, 3, 2, 0x009480, 0x0094A0},  // Format
    {0x00834B, 3, 2, kFillLoopFirst, kFillLoopLast},  // Fill 0
    {0x008365, 3, 2, kFillLoopFirst, kFillLoopLast},  // Fill 1
    {0x00837F, 3, 2, kFillLoopFirst, kFillLoopLast},  // Fill 2
    {0x008399, 3, 2, kFillLoopFirst, kFillLoopLast},  // Fill 3
    {0x02C5C6, 3, 0, 0x02C5C6, 0x02C5D4},  // Scene
};

struct OpRow {
  u32 pc, length, cycles, m;
};
constexpr OpRow ops[] = {
  {0x009370, 1, 4, 1},  // PHX
  {0x009371, 3, 3, 1},  // LDX #$0000
  {0x009374, 3, 5, 1},  // STX $1005
  {0x009377, 3, 5, 1},  // LDA $0480,X
  {0x00937A, 4, 5, 1},  // STA $700100,X
  {0x00937E, 4, 5, 1},  // STA $701100,X
  {0x009385, 1, 2, 1},  // INX
  {0x009386, 3, 3, 1},  // CPX #$0B80
  {0x009389, 2, 0, 1},  // BNE $9377
  {0x00938E, 2, 3, 1},  // REP #$20
  {0x009390, 3, 5, 0},  // LDA $1005
  {0x009393, 4, 6, 0},  // STA $700F10
  {0x009397, 4, 6, 0},  // STA $701F10
  {0x00939B, 3, 3, 0},  // AND #$00FF
  {0x00939E, 2, 3, 0},  // SEP #$20
  {0x0093A0, 1, 5, 1},  // PLX
  {0x0093A2, 3, 3, 1},  // LDX #$0000
  {0x0093A5, 4, 5, 1},  // LDA $00936A,X
  {0x0093A9, 4, 5, 1},  // STA $700F00,X
  {0x0093AD, 4, 5, 1},  // STA $701F00,X
  {0x0093B4, 1, 2, 1},  // INX
  {0x0093B5, 3, 3, 1},  // CPX #$0006
  {0x0093B8, 2, 0, 1},  // BNE $93A5
  {0x0093BB, 2, 2, 1},  // LDA #$00
  {0x0093C0, 2, 2, 1},  // CMP #$00
  {0x0093C2, 2, 0, 1},  // BEQ $93D4
  {0x0093C4, 2, 2, 1},  // LDA #$01
  {0x0093C9, 2, 2, 1},  // CMP #$00
  {0x0093CB, 2, 0, 1},  // BEQ $93D4
  {0x0093D1, 2, 2, 1},  // LDA #$FF
  {0x0093D8, 2, 2, 1},  // LDA #$00
  {0x0093DB, 1, 4, 1},  // PHX
  {0x0093DC, 1, 4, 1},  // PHY
  {0x0093E0, 3, 3, 1},  // LDY #$0000
  {0x0093E3, 3, 5, 1},  // STY $1005
  {0x0093E6, 2, 6, 1},  // LDA [$40],Y
  {0x0093E8, 3, 5, 1},  // STA $0480,Y
  {0x0093EE, 1, 2, 1},  // INY
  {0x0093EF, 3, 3, 1},  // CPY #$0B80
  {0x0093F2, 2, 0, 1},  // BNE $93E6
  {0x0093F4, 3, 3, 1},  // LDY #$0000
  {0x0093F7, 1, 2, 1},  // TYX
  {0x0093F8, 2, 6, 1},  // LDA [$43],Y
  {0x0093FA, 4, 5, 1},  // CMP $00936A,X
  {0x0093FE, 2, 0, 1},  // BEQ $9405
  {0x009400, 2, 2, 1},  // LDA #$FF
  {0x009402, 1, 5, 1},  // PLY
  {0x009403, 1, 5, 1},  // PLX
  {0x009408, 1, 2, 1},  // INX
  {0x009409, 1, 2, 1},  // INY
  {0x00940A, 3, 3, 1},  // CPY #$0006
  {0x00940D, 2, 0, 1},  // BNE $93F8
  {0x00940F, 2, 3, 1},  // REP #$20
  {0x009411, 3, 3, 0},  // LDY #$0000
  {0x009414, 2, 7, 0},  // LDA [$46],Y
  {0x009416, 3, 5, 0},  // CMP $1005
  {0x009419, 2, 0, 0},  // BNE $9420
  {0x00941B, 3, 3, 0},  // LDA #$0000
  {0x00941E, 2, 3, 0},  // BRA $9423
  {0x009420, 3, 3, 0},  // LDA #$FFFF
  {0x009423, 3, 3, 0},  // AND #$00FF
  {0x009426, 2, 3, 0},  // SEP #$20
  {0x009428, 1, 5, 1},  // PLY
  {0x009429, 1, 5, 1},  // PLX
  {0x00942B, 2, 3, 1},  // STA $40
  {0x00942D, 1, 2, 1},  // ASL A
  {0x00942E, 1, 2, 1},  // CLC
  {0x00942F, 2, 3, 1},  // ADC $40
  {0x009431, 1, 2, 1},  // TAX
  {0x009432, 2, 3, 1},  // REP #$20
  {0x009434, 4, 6, 0},  // LDA $00945E,X
  {0x009438, 2, 4, 0},  // STA $40
  {0x00943A, 4, 6, 0},  // LDA $009464,X
  {0x00943E, 2, 4, 0},  // STA $43
  {0x009440, 4, 6, 0},  // LDA $00946A,X
  {0x009444, 2, 4, 0},  // STA $46
  {0x009446, 3, 3, 0},  // AND #$00FF
  {0x009449, 2, 3, 0},  // SEP #$20
  {0x00944B, 4, 5, 1},  // LDA $009460,X
  {0x00944F, 2, 3, 1},  // STA $42
  {0x009451, 4, 5, 1},  // LDA $009466,X
  {0x009455, 2, 3, 1},  // STA $45
  {0x009457, 4, 5, 1},  // LDA $00946C,X
  {0x00945B, 2, 3, 1},  // STA $48
  {0x009470, 1, 2, 1},  // CLC
  {0x009471, 3, 4, 1},  // ADC $1005
  {0x009474, 3, 4, 1},  // STA $1005
  {0x009477, 3, 4, 1},  // LDA $1006
  {0x00947A, 2, 2, 1},  // ADC #$00
  {0x00947C, 3, 4, 1},  // STA $1006
  {0x009480, 1, 4, 1},  // PHX
  {0x009481, 3, 3, 1},  // LDX #$0000
  {0x009484, 2, 2, 1},  // LDA #$00
  {0x009486, 4, 5, 1},  // STA $700000,X
  {0x00948A, 1, 2, 1},  // INX
  {0x00948B, 3, 3, 1},  // CPX #$2000
  {0x00948E, 2, 0, 1},  // BNE $9484
  {0x009493, 3, 3, 1},  // LDX #$0000
  {0x009496, 3, 5, 1},  // STZ $0480,X
  {0x009499, 1, 2, 1},  // INX
  {0x00949A, 3, 3, 1},  // CPX #$0B80
  {0x00949D, 2, 0, 1},  // BNE $9496
  {0x00949F, 1, 5, 1},  // PLX
  {0x0083B0, 2, 3, 1},  // REP #$20
  {0x0083B2, 1, 3, 0},  // XBA
  {0x0083B3, 1, 2, 0},  // TAX
  {0x0083B4, 3, 3, 0},  // LDA #$01FF
  {0x0083B7, 3, 5, 0},  // STA $2118
  {0x0083BA, 1, 2, 0},  // DEX
  {0x0083BB, 2, 0, 0},  // BNE $83B7
  {0x0083BD, 3, 3, 0},  // AND #$00FF
  {0x0083C0, 2, 3, 0},  // SEP #$20
  {0x02C5C6, 2, 3, 1},  // LDA $52
  {0x02C5C8, 3, 3, 1},  // LDX #$0000
  {0x02C5CB, 4, 5, 1},  // STA $7F0000,X
  {0x02C5CF, 1, 2, 1},  // INX
  {0x02C5D0, 3, 3, 1},  // CPX #$8000
  {0x02C5D3, 2, 0, 1},  // BNE $C5CB
};
constexpr u32 kOps = sizeof ops / sizeof ops[0];

struct Witness {
  CpuState* cpu;
  u8* wram;
  u64 generation;
  u32 s, db;
  u8 ret[3];
  i32 armed;
};

kit::Switches enabled;
int scene_enabled = -1, vram_enabled = -1;
u64 frame_gen = 0;
Witness owners[kFamilies] = {};
ZorvekServices65Stats services_stats = {};
const char* const kSpans[] = {kContractServices65Persistence, kContractServices65Fill, kContractServices65Scene};
ContractDigests digests = {kSpans, 3};

struct Hooks {
  u32 pcs[kFamilies + kOps];
  u32 count;
};
Hooks make_hooks() {
  Hooks h{};
  for (const Root& r : roots) h.pcs[h.count++] = r.entry;
  for (const OpRow& r : ops) h.pcs[h.count++] = r.pc;
  return h;
}
const Hooks kHooks = make_hooks();

void disarm(u32 f) { owners[f] = Witness{}; }
void disarm_all() {
  for (u32 f = 0; f < kFamilies; f++) disarm(f);
}

void report() {
  const ZorvekServices65Stats& s = services_stats;
  std::fprintf(stderr,
               "[native-services65] armed=%llu persistence=%llu scene=%llu vram=%llu deadlines=%llu refused=%llu\n",
               (unsigned long long)s.armed, (unsigned long long)s.persistence, (unsigned long long)s.scene,
               (unsigned long long)s.vram, (unsigned long long)s.deadlines, (unsigned long long)s.refused);
}

constexpr u32 kCode[][2] = {{0x00936A, 0x0094A0}, {0x00834B, 0x0083C3}, {0x02C5C6, 0x02C5D4}};
kit::CodeMapping services_mapping;
bool mapped(bool refresh = false) { return kit::code_mapping_holds(&services_mapping, kCode, 3, refresh); }

// The state every family runs in (the arming adds m, PB and S).
bool cpu_ready(const CpuState* c) {
  return c->wram && c->DB <= 2 && c->D == 0 && !c->e && !c->x && !c->d && c->i && (c->P & 0x1C) == 0x04;
}

// `contract_checked`: the caller has just checked the ROM contract in this call.
bool arm(u32 f, CpuState* c, u64 generation, bool contract_checked) {
  if (f >= kFillFirst && f <= kFillLast)
    for (u32 g = kFillFirst; g <= kFillLast; g++) disarm(g);
  disarm(f);
  const Root& r = roots[f];
  if (c != &g_cpu || generation != frame_gen || !cpu_ready(c) || !c->m || !(c->P & 0x20) ||
      c->PB != (u8)(r.entry >> 16) || c->S < kStackLow || c->S > kStackHigh ||
      (!contract_checked && !ZorvekServices65_Source(g_rom, kit::loaded_rom_size())))
    return false;
  Witness& w = owners[f];
  w = Witness{c, c->wram, generation, c->S, c->DB, {}, 1};
  kit::stack_copy(c->wram, c->S, w.ret, r.kind);
  services_stats.armed++;
  return true;
}

bool matches(u32 f, const CpuState* c, u64 generation, u32 pc) {
  const Witness& w = owners[f];
  return w.cpu == c && w.wram == c->wram && w.generation == generation && w.db == c->DB &&
         c->PB == (u8)(pc >> 16) && w.s >= c->S && w.s - c->S <= roots[f].depth &&
         kit::stack_holds(c->wram, (u16)w.s, w.ret, roots[f].kind);
}

// No two rows share a PC and a width, so a row found is the only one there.
constexpr bool rows_unique() {
  for (u32 i = 0; i < kOps; i++)
    for (u32 j = i + 1; j < kOps; j++)
      if (ops[i].pc == ops[j].pc && ops[i].m == ops[j].m) return false;
  return true;
}
static_assert(rows_unique());

// The rows by PC and width, in a table of twice as many places as there are
// rows, probed from the key's hash onwards (filled on first use).
constexpr u32 kRowPlaces = 512;
static_assert(kOps * 2 <= kRowPlaces);
struct RowIndex {
  u16 place[kRowPlaces];  // 1 + the row's index; 0 = free
};
u32 row_place(u32 pc, u8 m) { return ((pc << 1 | m) * 0x9E3779B1u) >> 23; }
RowIndex make_row_index() {
  RowIndex x{};
  for (u32 i = 0; i < kOps; i++) {
    u32 at = row_place(ops[i].pc, (u8)ops[i].m);
    while (x.place[at]) at = (at + 1) % kRowPlaces;
    x.place[at] = (u16)(i + 1);
  }
  return x;
}

const OpRow* op_row(u32 pc, u8 m) {
  static const RowIndex index = make_row_index();
  for (u32 at = row_place(pc, m); index.place[at]; at = (at + 1) % kRowPlaces) {
    const OpRow& r = ops[index.place[at] - 1];
    if (r.pc == pc && r.m == m) return &r;
  }
  return nullptr;
}

int entry_family(u32 pc) {
  for (u32 f = 0; f < kFamilies; f++)
    if (roots[f].entry == pc) return (int)f;
  return -1;
}

bool any_armed() {
  for (const Witness& w : owners)
    if (w.armed) return true;
  return false;
}

bool in_fill_loop(u32 pc) { return pc >= kFillLoopFirst && pc <= kFillLoopLast; }
bool in_scene(u32 pc) { return pc >= roots[kScene].first && pc <= roots[kScene].last; }

int run(const u8* rom, CpuState* c, u32 f, u64 generation, u32 pc, u32* next_pc) {
  u32 performed = 0;
  for (;;) {
    if (!matches(f, c, generation, pc)) {
      disarm(f);
      services_stats.refused++;
      break;
    }
    const OpRow* r = op_row(pc, c->m);
    if (!r) break;  // a call, a return or the family's end: the engine's
    if (interp_bridge_source_opcode_deadline_reached(c)) {
      services_stats.deadlines++;
      *next_pc = pc;
      return 1;
    }
    kit::Performed done;
    if (!kit::perform(c, rom, pc, r->length, r->cycles, kit::kSourceBus, &done)) break;
    performed++;
    if (f == kScene) services_stats.scene++;
    else if (f >= kFillFirst) services_stats.vram++;
    else services_stats.persistence++;
    kit::commit_source(c, c->instruction_start, false);
    pc = done.next;
  }
  if (!performed) return 0;
  *next_pc = pc;
  return 1;
}

void hook(CpuState* cpu, u32 pc24) {
  if (cpu != &g_cpu || enabled.enabled != 1 || !interp_bridge_source_opcode_available(cpu)) return;
  // With every family disarmed only an entry can arm: the step machine would
  // refuse anywhere else, so the mapping walk is not paid for it.
  if (entry_family(pc24) < 0 && !any_armed()) {
    if (!in_fill_loop(pc24) && !(in_scene(pc24) && scene_enabled != 1)) services_stats.refused++;
    return;
  }
  if (!mapped()) {
    disarm_all();
    return;
  }
  if (in_fill_loop(pc24) && vram_enabled != 1) return;
  if (in_scene(pc24) && scene_enabled != 1) return;
  u32 next = 0;
  if (ZorvekServices65_Process(g_rom, kit::loaded_rom_size(), &g_cpu, &g_cpu, RtlStateGeneration(), frame_gen, pc24,
                               &next))
    interp_bridge_pre_opcode_redirect(next);
}

// A translated service body's entry: arms the family when the call is the one
// the routine is written for; the body always goes on.
bool observe_entry(u32 f, CpuState* c, u16 entry_s, u8 entry_kind, u32 expected_return) {
  const Root& r = roots[f];
  if (enabled.enabled != 1 || c != &g_cpu || !c->wram || entry_s != c->S || entry_kind != r.kind ||
      c->entry_kind != r.kind || c->S < kStackLow || c->S > kStackHigh || !mapped())
    return false;
  if (kit::stacked_return(c, r.kind) != expected_return) return false;
  arm(f, c, RtlStateGeneration(), false);
  return false;
}

}  // namespace

int ZorvekServices65_Source(const u8* rom, u32 size) {
  if (!rom || size != 0x100000) return 0;
  for (u32 i = 0; i < 3; i++)
    if (!contract_digest_holds(&digests, i, rom, size)) return 0;
  return 1;
}

int ZorvekServices65_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                             u64 frame_generation, u32 pc, u32* next_pc) {
  if (!next_pc || !cpu || cpu != expected || cpu != &g_cpu || generation != frame_generation || !cpu_ready(cpu) ||
      !ZorvekServices65_Source(rom, size)) {
    disarm_all();
    services_stats.refused++;
    return 0;
  }
  int f = entry_family(pc);
  if (f >= (int)kFillFirst && f <= (int)kFillLast) {
    arm((u32)f, cpu, generation, true);
    return 0;
  }
  if (f >= 0) {
    arm((u32)f, cpu, generation, true);
  } else if (in_fill_loop(pc)) {
    u32 armed = 0;
    for (u32 g = kFillFirst; g <= kFillLast; g++)
      if (owners[g].armed) {
        armed++;
        f = (int)g;
      }
    if (armed != 1) return 0;
  } else {
    for (u32 g = 0; g < kFamilies && f < 0; g++)
      if (pc >= roots[g].first && pc <= roots[g].last && !(g >= kFillFirst && g <= kFillLast)) f = (int)g;
    if (f < 0) return 0;
  }
  if (!owners[f].armed) {
    services_stats.refused++;
    return 0;
  }
  return run(rom, cpu, (u32)f, generation, pc, next_pc);
}

void ZorvekServices65_BeforeFrame() {
  zorvek_call_trace("ZorvekServices65_BeforeFrame");
  kit::switches_read(&enabled, "ZORVEK_TIMING65", kit::SwitchRule::kNotZero, "ZORVEK_NATIVE_WAIT_REPORT", report);
  if (scene_enabled < 0)
    scene_enabled = kit::switch_on(std::getenv("ZORVEK_TIMING65_SCENE"), kit::SwitchRule::kNotZero);
  if (vram_enabled < 0) vram_enabled = kit::switch_on(std::getenv("ZORVEK_TIMING65_VRAM"), kit::SwitchRule::kNotZero);
  frame_gen = RtlStateGeneration();
  mapped(true);
  for (u32 f = 0; f < kFamilies; f++)
    if (owners[f].armed && owners[f].generation != frame_gen) disarm(f);
  if (enabled.enabled != 1) return;
  // An image whose routine is not the stock one keeps the hooks unregistered.
  if (ZorvekServices65_Source(g_rom, kit::loaded_rom_size()) != 1) return;
  kit::register_hooks(kHooks.pcs, kHooks.count, hook, false);
}

#define SERVICE_ENTRY(name, family) \
  ZORVEK_SERVICE_ENTRY(name) { \
    (void)result; \
    return observe_entry(family, cpu, entry_s, entry_kind, expected_return); \
  }
SERVICE_ENTRY(ZorvekServices65_Save, 0)
SERVICE_ENTRY(ZorvekServices65_Sign, 1)
SERVICE_ENTRY(ZorvekServices65_Check, 2)
SERVICE_ENTRY(ZorvekServices65_Read, 3)
SERVICE_ENTRY(ZorvekServices65_Select, 4)
SERVICE_ENTRY(ZorvekServices65_Sum, 5)
SERVICE_ENTRY(ZorvekServices65_Format, 6)
SERVICE_ENTRY(ZorvekServices65_Fill0, 7)
SERVICE_ENTRY(ZorvekServices65_Fill1, 8)
SERVICE_ENTRY(ZorvekServices65_Fill2, 9)
SERVICE_ENTRY(ZorvekServices65_Fill3, 10)
#undef SERVICE_ENTRY

const ZorvekServices65Stats* ZorvekServices65_Stats() { return &services_stats; }
bool ZorvekServices65_Armed(u32 family) { return family < kFamilies && owners[family].armed; }

void ZorvekServices65_ResetForTests() {
  enabled.enabled = -1;
  enabled.report = false;
  scene_enabled = vram_enabled = -1;
  frame_gen = 0;
  disarm_all();
  services_stats = ZorvekServices65Stats{};
}
