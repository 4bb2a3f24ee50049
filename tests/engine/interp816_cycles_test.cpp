// The interpreter's cycle extras and flag effects for every opcode. Each opcode is classified here
// from the 65816 opcode matrix (operation group and addressing mode), independently
// of how the interpreter dispatches it; the cycles it reports in a configuration
// minus the extras that configuration earns must be the same in every
// configuration: the opcode's base cost. So a missing or stray extra on any of the
// 256 opcodes shows up, including the many that no public vector file covers.
// Likewise each opcode may change only the flags its operation defines.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "cpu65816/interp816.h"

namespace {

enum Group : u8 {
  kOther,
  kAccWidth,    // ORA AND EOR ADC SBC CMP BIT LDA STA STZ on memory or an immediate
  kIndexWidth,  // LDX LDY STX STY CPX CPY
  kRmw,         // ASL LSR ROL ROR INC DEC TSB TRB on memory
  kBranch,      // conditional branches
  kPushPullA,   // PHA PLA
  kPushPullXY,  // PHX PHY PLX PLY
  kFrame,       // BRK COP RTI: the program bank byte of the native frame
};

enum Mode : u8 {
  kNoMem,
  kImm,
  kDirect,      // dp, dp,X, dp,Y, (dp), (dp,X), [dp], [dp],Y, PEI: add D
  kIndexedRead, // abs,X, abs,Y: page-cross / 16-bit index cycle on reads
  kDirectIndY,  // (dp),Y: both of the above
  kOtherMem,    // abs, long, long,X, sr, (sr),Y
};

struct OpClass {
  Group group = kOther;
  Mode mode = kNoMem;
  bool store = false;
  u8 branch_flag = 0;  // for branches: 'n' 'v' 'c' 'z'
  bool branch_if_set = false;
};

std::vector<OpClass> classify() {
  std::vector<OpClass> t(256);
  auto set = [&](u8 op, Group g, Mode m, bool store = false) {
    t[op].group = g;
    t[op].mode = m;
    t[op].store = store;
  };
  // The eight accumulator groups share one column layout per row pair.
  const struct {
    u8 low;
    Mode mode;
  } acc_modes[] = {{0x01, kDirect},   {0x03, kOtherMem},    {0x05, kDirect},   {0x07, kDirect},
                   {0x09, kImm},      {0x0D, kOtherMem},    {0x0F, kOtherMem}, {0x11, kDirectIndY},
                   {0x12, kDirect},   {0x13, kOtherMem},    {0x15, kDirect},   {0x17, kDirect},
                   {0x19, kIndexedRead}, {0x1D, kIndexedRead}, {0x1F, kOtherMem}};
  for (u8 row : {0x00, 0x20, 0x40, 0x60, 0x80, 0xA0, 0xC0, 0xE0}) {
    for (const auto& am : acc_modes) {
      bool sta = row == 0x80;
      if (sta && am.mode == kImm) continue;  // $89 is BIT #
      // Stores take no read cycle for the index.
      Mode m = am.mode;
      if (sta && m == kIndexedRead) m = kOtherMem;
      if (sta && m == kDirectIndY) m = kDirect;
      set((u8)(row + am.low), kAccWidth, m, sta);
    }
  }
  set(0x89, kAccWidth, kImm);
  set(0x24, kAccWidth, kDirect);
  set(0x34, kAccWidth, kDirect);
  set(0x2C, kAccWidth, kOtherMem);
  set(0x3C, kAccWidth, kIndexedRead);
  for (u8 op : {0x64, 0x74}) set(op, kAccWidth, kDirect, true);
  for (u8 op : {0x9C, 0x9E}) set(op, kAccWidth, kOtherMem, true);
  // Read-modify-writes; their indexed forms never take the read cycle.
  for (u8 op : {0x06, 0x16, 0x26, 0x36, 0x46, 0x56, 0x66, 0x76, 0xC6, 0xD6, 0xE6, 0xF6, 0x04, 0x14})
    set(op, kRmw, kDirect);
  for (u8 op : {0x0E, 0x1E, 0x2E, 0x3E, 0x4E, 0x5E, 0x6E, 0x7E, 0xCE, 0xDE, 0xEE, 0xFE, 0x0C, 0x1C})
    set(op, kRmw, kOtherMem);
  // Index registers.
  for (u8 op : {0xA0, 0xA2, 0xC0, 0xE0}) set(op, kIndexWidth, kImm);
  for (u8 op : {0xA4, 0xA6, 0xB4, 0xB6, 0xC4, 0xE4}) set(op, kIndexWidth, kDirect);
  for (u8 op : {0xAC, 0xAE, 0xCC, 0xEC}) set(op, kIndexWidth, kOtherMem);
  for (u8 op : {0xBC, 0xBE}) set(op, kIndexWidth, kIndexedRead);
  for (u8 op : {0x84, 0x86, 0x94, 0x96}) set(op, kIndexWidth, kDirect, true);
  for (u8 op : {0x8C, 0x8E}) set(op, kIndexWidth, kOtherMem, true);
  // Stack and control.
  set(0xD4, kOther, kDirect);  // PEI
  for (u8 op : {0x48, 0x68}) set(op, kPushPullA, kNoMem);
  for (u8 op : {0xDA, 0x5A, 0xFA, 0x7A}) set(op, kPushPullXY, kNoMem);
  for (u8 op : {0x00, 0x02, 0x40}) set(op, kFrame, kNoMem);
  const struct {
    u8 op;
    char flag;
    bool if_set;
  } branches[] = {{0x10, 'n', false}, {0x30, 'n', true}, {0x50, 'v', false}, {0x70, 'v', true},
                  {0x90, 'c', false}, {0xB0, 'c', true}, {0xD0, 'z', false}, {0xF0, 'z', true}};
  for (const auto& b : branches) {
    t[b.op].group = kBranch;
    t[b.op].branch_flag = (u8)b.flag;
    t[b.op].branch_if_set = b.if_set;
  }
  return t;
}

struct Config {
  const char* name;
  bool e, m16, x16;
  u16 D, index;  // X and Y
  u8 nvzc;       // N V Z C as P bits
};

// Memory is filled with $80: every absolute base and every pointer is $8080 and every
// direct-page operand $80, so an index of 1 stays in the page and $FF (8-bit) leaves it.
constexpr u8 kFill = 0x80;

int extras(const OpClass& k, const Config& c) {
  bool m16 = c.m16 && !c.e, x16 = c.x16 && !c.e;
  int n = 0;
  switch (k.group) {
    case kAccWidth: n += m16; break;
    case kIndexWidth: n += x16; break;
    case kRmw: n += 2 * m16; break;
    case kPushPullA: n += m16; break;
    case kPushPullXY: n += x16; break;
    case kFrame: n += !c.e; break;
    case kBranch: {
      u8 bit = k.branch_flag == 'n' ? 0x80 : k.branch_flag == 'v' ? 0x40 : k.branch_flag == 'z' ? 0x02 : 0x01;
      n += ((c.nvzc & bit) != 0) == k.branch_if_set;
      break;
    }
    case kOther: break;
  }
  if ((k.mode == kDirect || k.mode == kDirectIndY) && (c.D & 0xFF)) n += 1;
  if (k.mode == kIndexedRead || k.mode == kDirectIndY) {
    u16 idx = x16 ? c.index : (u16)(c.index & 0xFF);
    u32 base = kFill * 0x101u;
    if (x16 || ((base + idx) >> 8) != (base >> 8)) n += 1;
  }
  return n;
}

// A flat memory that starts filled and whose writes are undone after each step.
struct FilledMemory {
  std::vector<u8> ram = std::vector<u8>(1u << 24, kFill);
  std::vector<std::pair<u32, u8>> undo;
};
FilledMemory s_mem;
u8 mem_read(void*, u32 a) { return s_mem.ram[a]; }
void mem_write(void*, u32 a, u8 v) {
  s_mem.undo.push_back({a, s_mem.ram[a]});
  s_mem.ram[a] = v;
}

int run_one(Interp816* cpu, u8 op, const Config& c) {
  for (auto it = s_mem.undo.rbegin(); it != s_mem.undo.rend(); ++it) s_mem.ram[it->first] = it->second;
  s_mem.undo.clear();
  s_mem.ram[0x8000] = op;
  cpu->e = c.e;
  interp816_set_p(cpu, (u8)((c.m16 ? 0 : 0x20) | (c.x16 ? 0 : 0x10) | c.nvzc));
  cpu->D = c.D;
  cpu->X = cpu->Y = c.index;
  interp816_set_p(cpu, interp816_get_p(cpu));  // 8-bit indexes keep only their low byte
  cpu->A = 0x1111;
  cpu->S = c.e ? 0x01F0 : 0x1FF0;
  cpu->PBR = cpu->DBR = 0;
  cpu->PC = 0x8000;
  cpu->waiting = cpu->stopped = cpu->irq_pending = cpu->nmi_pending = 0;
  return interp816_runOpcode(cpu);
}

TEST(Interp816Cycles, EveryOpcodeEarnsExactlyTheExtrasOfItsGroupAndMode) {
  const Config configs[] = {
      {"native, 8-bit, flags clear", false, false, false, 0x0000, 0x0001, 0x00},
      {"native, 8-bit, flags set", false, false, false, 0x0000, 0x0001, 0xC3},
      {"16-bit accumulator", false, true, false, 0x0000, 0x0001, 0x00},
      {"16-bit indexes", false, false, true, 0x0000, 0x0001, 0x00},
      {"both 16-bit, D low byte set", false, true, true, 0x0101, 0x0001, 0x00},
      {"direct page off its page boundary", false, false, false, 0x0001, 0x0001, 0xC3},
      {"indexes cross the page", false, false, false, 0x0000, 0x00FF, 0x00},
      {"emulation", true, false, false, 0x0000, 0x0001, 0x00},
      {"emulation, D low byte set, crossing", true, false, false, 0x0001, 0x00FF, 0xC3},
  };
  const std::vector<OpClass> table = classify();
  Interp816* cpu = interp816_init(nullptr, mem_read, mem_write);
  ASSERT_NE(cpu, nullptr);
  cpu->brk_report = 0;
  for (int op = 0; op < 256; op++) {
    int base = run_one(cpu, (u8)op, configs[0]) - extras(table[op], configs[0]);
    for (const Config& c : configs) {
      int got = run_one(cpu, (u8)op, c);
      EXPECT_EQ(got - extras(table[op], c), base) << "opcode $" << std::hex << op << " in " << c.name
                                                  << " reports " << std::dec << got << " cycles";
    }
  }
  interp816_free(cpu);
}

// The P bits each opcode may change, from the operation's definition.
std::vector<u8> flags_changed() {
  enum : u8 { N = 0x80, V = 0x40, D = 0x08, I = 0x04, Z = 0x02, C = 0x01, kAll = 0xFF };
  std::vector<u8> t(256, 0);
  const u8 acc_lows[] = {0x01, 0x03, 0x05, 0x07, 0x09, 0x0D, 0x0F, 0x11,
                         0x12, 0x13, 0x15, 0x17, 0x19, 0x1D, 0x1F};
  const struct {
    u8 row, flags;
  } acc_rows[] = {{0x00, N | Z}, {0x20, N | Z}, {0x40, N | Z}, {0x60, N | V | Z | C},
                  {0xA0, N | Z}, {0xC0, N | Z | C}, {0xE0, N | V | Z | C}};  // STA ($80 row) none
  for (const auto& r : acc_rows)
    for (u8 low : acc_lows) t[(u8)(r.row + low)] = r.flags;
  for (u8 op : {0x24, 0x2C, 0x34, 0x3C}) t[op] = N | V | Z;
  t[0x89] = Z;
  for (u8 row : {0x00, 0x20, 0x40, 0x60})  // ASL ROL LSR ROR
    for (u8 low : {0x06, 0x0A, 0x0E, 0x16, 0x1E}) t[(u8)(row + low)] = N | Z | C;
  for (u8 op : {0xC6, 0xCE, 0xD6, 0xDE, 0x3A, 0xE6, 0xEE, 0xF6, 0xFE, 0x1A}) t[op] = N | Z;
  for (u8 op : {0x04, 0x0C, 0x14, 0x1C}) t[op] = Z;
  for (u8 op : {0xA0, 0xA4, 0xAC, 0xB4, 0xBC, 0xA2, 0xA6, 0xAE, 0xB6, 0xBE}) t[op] = N | Z;
  for (u8 op : {0xC0, 0xC4, 0xCC, 0xE0, 0xE4, 0xEC}) t[op] = N | Z | C;
  for (u8 op : {0xE8, 0xC8, 0xCA, 0x88}) t[op] = N | Z;
  for (u8 op : {0xAA, 0xA8, 0x8A, 0x98, 0x9B, 0xBB, 0xBA, 0x3B, 0x5B, 0x7B, 0xEB}) t[op] = N | Z;
  for (u8 op : {0x68, 0xFA, 0x7A, 0xAB, 0x2B}) t[op] = N | Z;
  for (u8 op : {0x28, 0x40, 0xC2, 0xE2, 0xFB}) t[op] = kAll;
  t[0x18] = t[0x38] = C;
  t[0x58] = t[0x78] = I;
  t[0xB8] = V;
  t[0xD8] = t[0xF8] = D;
  t[0x00] = t[0x02] = I | D;
  return t;
}

u8 hashed_byte(u32 a) {
  u32 h = a * 0x9E3779B1u;
  return (u8)((h ^ (h >> 15)) >> 8);
}

// Memory whose unwritten bytes are a fixed hash of the address.
struct HashedMemory {
  std::vector<std::pair<u32, u8>> written;
};
u8 hashed_read(void* user, u32 a) {
  const HashedMemory* m = static_cast<const HashedMemory*>(user);
  for (auto it = m->written.rbegin(); it != m->written.rend(); ++it)
    if (it->first == a) return it->second;
  return hashed_byte(a);
}
void hashed_write(void* user, u32 a, u8 v) { static_cast<HashedMemory*>(user)->written.push_back({a, v}); }

TEST(Interp816Flags, EveryOpcodeChangesOnlyTheFlagsOfItsOperation) {
  const std::vector<u8> may_change = flags_changed();
  HashedMemory mem;
  Interp816* cpu = interp816_init(&mem, hashed_read, hashed_write);
  ASSERT_NE(cpu, nullptr);
  cpu->brk_report = 0;
  u32 seed = 12345;
  auto next = [&]() { return seed = seed * 1103515245u + 12345u, (u16)(seed >> 8); };
  for (int op = 0; op < 256; op++) {
    for (int trial = 0; trial < 48; trial++) {
      mem.written.clear();
      bool e = trial % 4 == 3;
      cpu->e = e;
      interp816_set_p(cpu, (u8)next());
      cpu->A = next();
      cpu->X = next();
      cpu->Y = next();
      cpu->D = (trial & 1) ? next() : 0;
      cpu->S = next();
      interp816_set_p(cpu, interp816_get_p(cpu));
      cpu->PBR = (u8)next();
      cpu->DBR = (u8)next();
      cpu->PC = next();
      mem.written.push_back({((u32)cpu->PBR << 16) | cpu->PC, (u8)op});
      cpu->waiting = cpu->stopped = cpu->irq_pending = cpu->nmi_pending = 0;
      u8 before = interp816_get_p(cpu);
      interp816_runOpcode(cpu);
      u8 changed = (u8)(before ^ interp816_get_p(cpu));
      EXPECT_EQ(changed & ~may_change[op], 0) << "opcode $" << std::hex << op << " P $" << (int)before << " -> $"
                                              << (int)interp816_get_p(cpu) << (e ? " (emulation)" : "");
    }
  }
  interp816_free(cpu);
}

}  // namespace
