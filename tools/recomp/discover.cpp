// Discovery: from the vectors, the manifests' entries and the hooks, follows
// branches, jumps, calls and returns through the code, tracking m, x and e, and
// gathers the entries and the bodies (the states each covers) the emitter writes.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cpu65816/recomp_isa.h"
#include "tools/recomp/recomp.h"

namespace recomp {

// ---------------------------------------------------------------------------
// Instruction lengths (as the interpreter fetches them)

int insn_length(unsigned op, bool m16, bool x16) { return (int)rc_insn_length(op, m16, x16); }

Insn decode(const Program& p, unsigned pc, unsigned mx) {
  Insn in;
  unsigned b0;
  if (!code_byte(p, pc, &b0)) return in;
  in.op = b0;
  in.len = (unsigned)insn_length(b0, !(mx & 2), !(mx & 1));
  unsigned bank = pc & 0xFF0000;
  for (unsigned i = 0; i < in.len; i++) {
    unsigned a = bank | ((pc + i) & 0xFFFF);
    if (!code_byte(p, a, &in.bytes[i])) return in;
  }
  in.ok = true;
  return in;
}

unsigned operand16(const Insn& in) { return in.bytes[1] | in.bytes[2] << 8; }
unsigned operand24(const Insn& in) { return in.bytes[1] | in.bytes[2] << 8 | in.bytes[3] << 16; }
unsigned next_pc(unsigned pc, unsigned len) { return (pc & 0xFF0000) | ((pc + len) & 0xFFFF); }

bool is_branch(unsigned op) {
  switch (op) {
    case 0x10: case 0x30: case 0x50: case 0x70: case 0x90: case 0xB0: case 0xD0: case 0xF0: case 0x80: case 0x82:
      return true;
    default:
      return false;
  }
}
unsigned branch_target(unsigned pc, const Insn& in) {
  int off = in.op == 0x82 ? (short)operand16(in) : (signed char)in.bytes[1];
  return (pc & 0xFF0000) | ((pc + in.len + off) & 0xFFFF);
}
// Instructions a body hands to the engine instead of performing.
bool handed_back(unsigned op) { return op == 0x00 || op == 0x02 || op == 0xCB || op == 0xDB || op == 0x42; }

// A 16-bit constant that the two instructions before `pc` load into a register and
// store at `ptr` (direct page or absolute): LDA/LDX/LDY #v then STA/STX/STY ptr.
static bool stored_constant(const Program& p, unsigned pc, unsigned ptr, unsigned mx, unsigned* out) {
  struct Pair {
    unsigned load, store_dp, store_abs;
    bool index;
  };
  static const Pair kPairs[] = {{0xA9, 0x85, 0x8D, false}, {0xA2, 0x86, 0x8E, true}, {0xA0, 0x84, 0x8C, true}};
  for (const Pair& k : kPairs) {
    if (k.index ? (mx & 1) : (mx & 2)) continue;  // the register must be 16 bits wide
    for (unsigned store_len : {2u, 3u}) {
      unsigned bank = pc & 0xFF0000, st = bank | ((pc - store_len) & 0xFFFF), ld = bank | ((st - 3) & 0xFFFF);
      Insn s = decode(p, st, mx), l = decode(p, ld, mx);
      if (!s.ok || !l.ok || l.op != k.load || l.len != 3) continue;
      bool stores = store_len == 2 ? s.op == k.store_dp && s.bytes[1] == ptr : s.op == k.store_abs && operand16(s) == ptr;
      if (!stores || s.len != store_len) continue;
      *out = operand16(l);
      return true;
    }
  }
  return false;
}

// A store to the general DMA enable register ($420B).
static bool starts_general_dma(const Insn& in) {
  switch (in.op) {
    case 0x8D: case 0x8E: case 0x8C: case 0x9C: return operand16(in) == 0x420B;
    case 0x8F: return (operand24(in) & 0x40FFFF) == 0x420B;
    default: return false;
  }
}

// The target of a computed jump or call at pc that the code just before it names: a
// constant stored at the pointer (LDA/LDX/LDY #t then STA/STX/STY ptr), with, for the
// indexed forms, LDX #i right before the jump. JML [ptr] is taken to stay in its bank.
static bool computed_target(const Program& p, unsigned pc, const Insn& in, unsigned mx, unsigned* out) {
  unsigned bank = pc & 0xFF0000, ptr = operand16(in), before = pc, t;
  if (in.op == 0x7C || in.op == 0xFC) {
    const unsigned ldx_len = mx & 1 ? 2 : 3;
    before = bank | ((pc - ldx_len) & 0xFFFF);
    Insn ldx = decode(p, before, mx);
    if (!ldx.ok || ldx.op != 0xA2 || ldx.len != ldx_len) return false;
    ptr = (ptr + (ldx_len == 3 ? operand16(ldx) : ldx.bytes[1])) & 0xFFFF;
  } else if (in.op != 0x6C && in.op != 0xDC) {
    return false;
  }
  if (!stored_constant(p, before, ptr, mx, &t)) return false;
  *out = bank | t;
  return true;
}

// A target a table word may name: ROM code of the jump's bank whose first few
// instructions decode inside the ROM and begin with no filler byte ($00, $FF).
static bool plausible_code(const Program& p, unsigned t, unsigned mx) {
  if (in_wram(t) || !code_mapped(p, t)) return false;
  unsigned pc = t;
  for (int n = 0; n < 4; n++) {
    Insn in = decode(p, pc, mx);
    if (!in.ok || (n == 0 && (in.op == 0x00 || in.op == 0xFF))) return false;
    if (is_branch(in.op) || in.op == 0x4C || in.op == 0x5C || in.op == 0x60 || in.op == 0x6B || in.op == 0x40)
      return true;
    pc = next_pc(pc, in.len);
  }
  return true;
}

// The targets of a computed jump or call at pc whose pointer lies in ROM. JMP (abs) and
// JML [abs] read one pointer in bank 0; JMP (abs,X) and JSR (abs,X) read a table of
// words in the program bank from abs on, while each word names code of that bank: the
// table ends at the first word that does not, at a word where a target already read
// begins (the table ran into code), at the jump itself, at the end of the bank or after
// kMaxTableWords words. The table's extent goes to *table.
// The bound a dispatch's own code puts on the index of its table jump at pc (in widths
// mx), as the number of table words it lets through; 0 when the code before the jump
// shows none. The shapes, each compare's immediate in the widths of the jump:
//   CMP #n / BCS / ASL A / TAX / jump   the entry number in A below n: n words
//   CMP #n / BCS / TAX / jump           a byte offset in A below n: n / 2 words, rounded up
//   CPX #n / BCS / jump                 a byte offset in X below n: the same
// The BCS must lead past the jump (or before the compare), so that only indexes below
// n reach it.
static unsigned index_bound_words(const Program& p, unsigned pc, unsigned mx) {
  struct Shape {
    unsigned compare;  // CMP # or CPX #
    std::vector<unsigned> between;  // the opcodes from the BCS's successor to the jump
    bool entries;  // the bound counts entries, not bytes
  };
  static const Shape kShapes[] = {
      {0xC9, {0x0A, 0xAA}, true},
      {0xC9, {0xAA}, false},
      {0xE0, {}, false},
  };
  const unsigned bank = pc & 0xFF0000;
  for (const Shape& sh : kShapes) {
    const unsigned imm = sh.compare == 0xC9 ? (mx & 2 ? 1 : 2) : (mx & 1 ? 1 : 2);
    const unsigned span = 1 + imm + 2 + (unsigned)sh.between.size();
    const unsigned start = bank | ((pc - span) & 0xFFFF);
    Insn cmp = decode(p, start, mx);
    if (!cmp.ok || cmp.op != sh.compare || cmp.len != 1 + imm) continue;
    const unsigned bcs_at = bank | ((start + cmp.len) & 0xFFFF);
    Insn bcs = decode(p, bcs_at, mx);
    if (!bcs.ok || bcs.op != 0xB0) continue;
    const unsigned skip = branch_target(bcs_at, bcs);
    if (skip > start && skip <= pc) continue;
    bool shape = true;
    for (size_t i = 0; i < sh.between.size() && shape; i++) {
      Insn b = decode(p, bank | ((bcs_at + 2 + i) & 0xFFFF), mx);
      shape = b.ok && b.len == 1 && b.op == sh.between[i];
    }
    if (!shape) continue;
    const unsigned n = imm == 1 ? cmp.bytes[1] : cmp.bytes[1] | cmp.bytes[2] << 8;
    if (n == 0) continue;
    return sh.entries ? n : (n + 1) / 2;
  }
  return 0;
}

std::vector<unsigned> table_targets(const Program& p, unsigned pc, const Insn& in, unsigned mx, JumpTable* table) {
  constexpr unsigned kMaxTableWords = 256;
  std::vector<unsigned> out;
  const unsigned bank = pc & 0xFF0000, ptr = operand16(in);
  *table = JumpTable{};
  table->start = ptr;
  auto byte = [&](unsigned a, unsigned* v) { return !in_wram(a) && rom_byte(p.rom, a, v); };
  if (in.op == 0x6C || in.op == 0xDC) {
    unsigned lo, hi, b = 0;
    if (!byte(ptr, &lo) || !byte((ptr + 1) & 0xFFFF, &hi) || (in.op == 0xDC && !byte((ptr + 2) & 0xFFFF, &b)))
      return out;
    unsigned t = in.op == 0x6C ? bank | lo | hi << 8 : (lo | hi << 8 | b << 16);
    if (!plausible_code(p, t, mx)) return out;
    table->start = ptr;
    table->words = 1;
    table->bytes = in.op == 0x6C ? 2 : 3;
    out.push_back(t);
    return out;
  }
  if (in.op != 0x7C && in.op != 0xFC) return out;
  table->start = bank | ptr;
  const unsigned bound = index_bound_words(p, pc, mx);
  const unsigned limit = bound && bound < kMaxTableWords ? bound : kMaxTableWords;
  for (unsigned i = 0; i < limit; i++) {
    unsigned at = ptr + 2 * i;
    if (at + 1 > 0xFFFF) break;
    const unsigned a = bank | at;
    if (a <= pc + in.len - 1 && a + 1 >= pc) break;
    if (std::find(out.begin(), out.end(), a) != out.end() || std::find(out.begin(), out.end(), a + 1) != out.end()) break;
    unsigned lo, hi;
    if (!byte(a, &lo) || !byte(a + 1, &hi)) break;
    unsigned t = bank | lo | hi << 8;
    if (!plausible_code(p, t, mx)) break;
    out.push_back(t);
  }
  table->words = (unsigned)out.size();
  table->bytes = 2 * table->words;
  return out;
}

// Successor widths after a P write: the generated (m, x) pairs the live mode may be in.
std::vector<unsigned> p_successors(unsigned mx, unsigned op, unsigned operand, int e) {
  std::set<unsigned> out;
  unsigned p = (mx & 2 ? 0x20 : 0) | (mx & 1 ? 0x10 : 0);
  if (op == 0xC2) p &= ~operand;
  if (op == 0xE2) p |= operand;
  unsigned computed = ((p >> 5) & 1) << 1 | ((p >> 4) & 1);
  if (op == 0x28 || op == 0x40) {  // PLP, RTI: anything
    if (e == 1) return {3};
    return {0, 1, 2, 3};
  }
  if (e != 1) out.insert(computed);
  if (e != 0) out.insert(3);
  return std::vector<unsigned>(out.begin(), out.end());
}

// The entry that a body ending at pc would tail into (not resume entries, not itself).
const Entry* tail_entry(const Program& p, unsigned pc, const Entry* self) {
  auto it = p.entries.find(pc);
  if (it == p.entries.end() || it->second.kind == kResume || it->second.kind == kSeed || &it->second == self)
    return nullptr;
  return &it->second;
}

// Whether a body reaching en in widths mx with emulation flag e finds no body of en's
// that covers it: no variant in those widths, or one generated for the other mode.
bool lacks_variant(const Entry& en, unsigned mx, int e) {
  if (e == 1) mx = 3;
  return !en.modes[mx] || (en.e[mx] != -1 && en.e[mx] != e);
}

// A loop that polls an audio-unit port in the shape the engine's port-poll replay
// stands in for: the head reads a port ($2140-$217F) with an 8-bit accumulator (LDA,
// CMP, AND, ORA, EOR or BIT, absolute or long), 8-bit immediates follow (ORA, AND, EOR,
// BIT, CMP), and a conditional branch goes back to the head. The whole loop is ROM code.
bool port_wait_loop(const Program& p, unsigned head, unsigned mx, PortWait* out) {
  constexpr unsigned kMaxSteps = 8;  // the replay's limit, the branch included
  if (!(mx & 2) || in_wram(head)) return false;
  Insn first = decode(p, head, mx);
  if (!first.ok) return false;
  PortWait w;
  switch (first.op) {
    case 0xAD: case 0xCD: case 0x2D: case 0x0D: case 0x4D: case 0x2C: w.addr = operand16(first); break;
    case 0xAF: case 0xCF: case 0x2F: case 0x0F: case 0x4F:
      w.addr = operand24(first);
      w.long_form = true;
      if (w.addr & 0x400000) return false;  // not a system bank
      break;
    default: return false;
  }
  if ((w.addr & 0xFFFF) < 0x2140 || (w.addr & 0xFFFF) > 0x217F) return false;
  unsigned pc = next_pc(head, first.len);
  for (unsigned n = 1; n < kMaxSteps; n++) {
    Insn in = decode(p, pc, mx);
    if (!in.ok || in_wram(pc)) return false;
    if ((in.op & 0x1F) == 0x10) {
      if (branch_target(pc, in) != head) return false;
      w.branch_pc = pc;
      *out = w;
      return true;
    }
    if (in.op != 0x09 && in.op != 0x29 && in.op != 0x49 && in.op != 0x89 && in.op != 0xC9) return false;
    pc = next_pc(pc, in.len);
  }
  return false;
}

// A loop in the shape of the engine's own wait fast paths (the vertical-blank wait
// LDA $4212 / BPL or BMI back, the direct-page flag wait LDA dp / BEQ back): the
// engine knows at which addresses of the title they apply, so the body asks it at
// the loop's head.
bool engine_wait_loop(const Program& p, unsigned head, unsigned mx) {
  if (!(mx & 2) || in_wram(head)) return false;
  Insn first = decode(p, head, mx);
  if (!first.ok) return false;
  bool vblank = (first.op == 0xAD && operand16(first) == 0x4212) || (first.op == 0xAF && operand24(first) == 0x004212);
  if (!vblank && first.op != 0xA5) return false;
  unsigned pc = next_pc(head, first.len);
  Insn br = decode(p, pc, mx);
  if (!br.ok || branch_target(pc, br) != head) return false;
  return vblank ? br.op == 0x10 || br.op == 0x30 : br.op == 0xF0;
}

// A target reached in given widths: (address, (mx, e)).
using Reached = std::vector<std::pair<unsigned, std::pair<unsigned, int>>>;

// The targets of the table a computed jump or call at pc reads, as entries in the
// widths at the jump; the table is recorded by the jump's address.
static void table_entries(Program& p, unsigned pc, const Insn& in, unsigned mx, int e, Reached* calls) {
  JumpTable table;
  std::vector<unsigned> targets = table_targets(p, pc, in, e == 1 ? 3 : mx, &table);
  if (targets.empty()) return;
  p.jump_tables[pc] = table;
  for (unsigned t : targets) calls->push_back({t, {mx, e}});
}

struct BackEdge {
  unsigned head, src, mx;
  int e;
  bool chain = false;
};

// Explores one body; records call targets, loop heads, seeds and the entries it tails
// into in widths they have no body for.
static void explore(Program& p, Body& b, Reached* calls, std::vector<BackEdge>* loops,
                    std::vector<BackEdge>* seeds = nullptr, Reached* tails = nullptr) {
  const Entry* self = b.entry;
  std::vector<StateKey> work;
  auto reach = [&](unsigned pc, unsigned mx, int e, int carry) {
    if (e == 1) mx = 3;
    StateKey k{pc & 0xFFFFFF, mx};
    StateInfo& s = b.states[k];
    int ne = s.e == -2 ? e : (s.e == e ? e : -1);
    int nc = s.carry == -2 ? carry : (s.carry == carry ? carry : -1);
    if (ne != s.e || nc != s.carry) {
      s.e = ne;
      s.carry = nc;
      work.push_back(k);
    }
  };
  reach(self->pc, b.mx, self->e[b.mx], -1);
  while (!work.empty()) {
    StateKey k = work.back();
    work.pop_back();
    if (b.states.size() > p.state_limit) break;
    StateInfo info = b.states[k];
    Insn in = decode(p, k.pc, k.mx);
    if (!in.ok) continue;
    if (handed_back(in.op)) {
      // The engine performs these; the main program goes on after a software
      // interrupt's return, a WDM (which skips its operand byte) or a WAI, where the
      // engine may enter a body again.
      if (seeds && (in.op == 0x00 || in.op == 0x02 || in.op == 0x42))
        seeds->push_back({next_pc(k.pc, 2), k.pc, k.mx, info.e});
      if (seeds && in.op == 0xCB) seeds->push_back({next_pc(k.pc, 1), k.pc, k.mx, info.e});
      continue;
    }
    unsigned op = in.op, nx = next_pc(k.pc, in.len);
    auto follow = [&](unsigned pc, unsigned mx, int e, int carry) {
      // Another entry's code is a tail, resume bodies stay inside their loop. A tail in
      // widths the entry has no body for gives it that variant.
      if (const Entry* t = tail_entry(p, pc, self)) {
        if (tails && lacks_variant(*t, mx, e)) tails->push_back({t->pc, {e == 1 ? 3 : mx, e}});
        return;
      }
      if (self->kind == kResume && (pc < self->pc || pc > self->range_end || (pc >> 16) != (self->pc >> 16))) {
        // Where a loop of the main program ends, the guest goes on with a body of its own.
        if (seeds && !in_wram(pc) && code_mapped(p, pc)) seeds->push_back({pc, k.pc, mx, e, true});
        return;
      }
      if (!code_mapped(p, pc)) {
        if (in_wram(pc)) p.wram_targets_unknown.insert(pc & 0xFFFFFF);
        return;
      }
      // A body holds work-RAM code only when it is itself a routine there, from its
      // entry upward: its guard covers exactly that span.
      if (in_wram(pc) && (!in_wram(self->pc) || (pc >> 16) != (self->pc >> 16) || pc < self->pc)) return;
      reach(pc, mx, e, carry);
    };
    if (is_branch(op)) {
      unsigned t = branch_target(k.pc, in);
      if (t <= k.pc && loops) loops->push_back({t, k.pc, k.mx, info.e});
      follow(t, k.mx, info.e, info.carry);
      if (op != 0x80 && op != 0x82) follow(nx, k.mx, info.e, info.carry);
      continue;
    }
    switch (op) {
      case 0x4C: {  // JMP abs
        unsigned t = (k.pc & 0xFF0000) | operand16(in);
        if (t <= k.pc && loops) loops->push_back({t, k.pc, k.mx, info.e});
        follow(t, k.mx, info.e, info.carry);
        break;
      }
      case 0x5C: follow(operand24(in), k.mx, info.e, info.carry); break;
      case 0x6C: case 0x7C: case 0xDC: {  // computed jumps: listed targets and tables in ROM become entries
        auto it = p.jump_lists.find(k.pc);
        if (it != p.jump_lists.end() && calls)
          for (unsigned t : it->second) calls->push_back({t, {k.mx, info.e}});
        if (calls) table_entries(p, k.pc, in, k.mx, info.e, calls);
        if (seeds) {
          seeds->push_back({nx, k.pc, k.mx, info.e});
          unsigned t;
          if (computed_target(p, k.pc, in, k.mx, &t)) seeds->push_back({t, k.pc, k.mx, info.e});
        }
        break;
      }
      case 0x20: case 0x22: {
        unsigned t = op == 0x20 ? (k.pc & 0xFF0000) | operand16(in) : operand24(in);
        if (calls && code_mapped(p, t)) calls->push_back({t, {k.mx, info.e}});
        else if (in_wram(t) && !code_mapped(p, t)) p.wram_targets_unknown.insert(t & 0xFFFFFF);
        follow(nx, k.mx, info.e, -1);
        break;
      }
      case 0xFC: {
        unsigned t;
        if (calls && computed_target(p, k.pc, in, k.mx, &t) && code_mapped(p, t)) calls->push_back({t, {k.mx, info.e}});
        if (calls) table_entries(p, k.pc, in, k.mx, info.e, calls);
        follow(nx, k.mx, info.e, -1);
        break;
      }
      case 0x60: case 0x6B: case 0x40:
        if (seeds) seeds->push_back({nx, k.pc, k.mx, info.e});
        break;
      case 0x18: follow(nx, k.mx, info.e, 0); break;
      case 0x38: follow(nx, k.mx, info.e, 1); break;
      case 0xFB: {  // XCE
        int e = info.carry;
        int carry = info.e;
        if (e == 1) follow(nx, 3, 1, carry);
        else if (e == 0) follow(nx, k.mx, 0, carry);
        else {
          follow(nx, k.mx, -1, carry);
          follow(nx, 3, -1, carry);
        }
        break;
      }
      case 0xC2: case 0xE2: case 0x28: {
        for (unsigned mx : p_successors(k.mx, op, in.bytes[1], info.e))
          follow(nx, mx, info.e, op == 0x28 ? -1 : info.carry);
        break;
      }
      default: {
        // A general DMA started by the main program stalls the processor for a long
        // time: the guest often reaches the run's deadline right after it and resumes
        // there, so that code is seeded.
        if (seeds && starts_general_dma(in)) seeds->push_back({nx, k.pc, k.mx, info.e, true});
        // Instructions that change the carry leave it unknown.
        follow(nx, k.mx, info.e, -1);
        break;
      }
    }
  }
}

static std::string vector_name(unsigned vec_addr) {
  switch (vec_addr) {
    case 0xFFE4: return "I_COP";
    case 0xFFE6: return "I_BRK";
    case 0xFFEA: return "I_NMI";
    case 0xFFEE: return "I_IRQ";
    case 0xFFF4: return "I_EMU_COP";
    case 0xFFFA: return "I_EMU_NMI";
    case 0xFFFC: return "I_RESET";
    case 0xFFFE: return "I_EMU_IRQ";
    default: return "";
  }
}

// Vectors: native ones with every width, emulation ones in 8-bit mode.
void seed_vectors(Program& p) {
  static const unsigned kNative[] = {0xFFE4, 0xFFE6, 0xFFEA, 0xFFEE};
  static const unsigned kEmu[] = {0xFFF4, 0xFFFA, 0xFFFC, 0xFFFE};
  auto vec = [&](unsigned v) -> unsigned {
    unsigned lo, hi;
    if (!rom_byte(p.rom, v, &lo) || !rom_byte(p.rom, v + 1, &hi)) return 0;
    return lo | hi << 8;
  };
  for (unsigned v : kNative) {
    unsigned t = vec(v);
    if (t < 0x8000) continue;
    for (unsigned mx = 0; mx < 4; mx++) {
      Entry& e = add_entry(p, t, kVector, mx, 0);
      if (e.name.empty()) e.name = vector_name(v);
    }
  }
  for (unsigned v : kEmu) {
    unsigned t = vec(v);
    if (t < 0x8000) continue;
    Entry& e = add_entry(p, t, kVector, 3, 1);
    if (e.name.empty()) e.name = vector_name(v);
  }
}

// The hooks whose address holds a routine in this image become entries (in the
// table's modes) whose bodies call the native first. Returns how many applied.
size_t apply_hooks(Program& p) {
  size_t applied = 0;
  for (const Hook& h : p.hooks) {
    unsigned first;
    if (!code_byte(p, h.pc, &first) || first == 0x00 || first == 0xFF) continue;
    for (unsigned mx : h.modes) {
      Entry& en = add_entry(p, h.pc, kRoutine, mx, 0);
      if (en.name.empty()) en.name = h.name;
      en.hook = h.native;
    }
    applied++;
  }
  return applied;
}

// One round of discovery: every entry variant not yet explored (in its current
// emulation flag) is explored, and what it finds is added, until nothing new is found.
static void discover_entries(Program& p, std::set<std::tuple<unsigned, unsigned, int>>* done) {
  for (;;) {
    bool progress = false;
    std::vector<std::pair<unsigned, unsigned>> todo;
    for (auto& [pc, en] : p.entries)
      for (unsigned mx = 0; mx < 4; mx++)
        if (en.modes[mx] && !done->count({pc, mx, en.e[mx]})) todo.push_back({pc, mx});
    for (auto [pc, mx] : todo) {
      Entry& en = p.entries[pc];
      done->insert({pc, mx, en.e[mx]});
      progress = true;
      Body b{&en, mx, {}};
      Reached calls, tails;
      std::vector<BackEdge> loops, seeds;
      // Loop heads become resume entries (bodies of their loop), for the engine to enter
      // where the guest resumes after a yield. Code after the computed jumps and returns
      // of the main program and the interrupt handlers (where such programs tend to go
      // on) is seeded the same way.
      bool main_code = en.kind == kVector || en.kind == kSeed || en.kind == kChain;
      explore(p, b, &calls, en.kind == kResume ? nullptr : &loops,
              main_code || (en.kind == kResume && en.main_loop) ? &seeds : nullptr, &tails);
      // A named copy: clang before 16 cannot capture a structured binding.
      const unsigned here = pc;
      auto note = [&](unsigned t) {
        t &= 0xFFFFFF;
        if (t != here) p.entries[here].found.push_back(t);
      };
      for (auto& [t, st] : calls) {
        add_entry(p, t, kRoutine, st.first, st.second);
        note(t);
      }
      // A jump or a fall-through into another entry in widths it has no body for.
      for (auto& [t, st] : tails) {
        add_entry(p, t, kRoutine, st.first, st.second);
        note(t);
      }
      for (const BackEdge& sd : seeds) {
        if (p.entries.count(sd.head) || !code_mapped(p, sd.head)) continue;
        Insn first = decode(p, sd.head, sd.mx);
        if (!first.ok || first.op == 0x00 || first.op == 0xFF || handed_back(first.op)) continue;
        add_entry(p, sd.head, sd.chain ? kChain : kSeed, sd.mx, sd.e);
        note(sd.head);
      }
      for (const BackEdge& l : loops) {
        // The engine goes on after a port wait's loop: the code there has a body of its
        // own for it to enter.
        PortWait w;
        if (port_wait_loop(p, l.head, l.e == 1 ? 3 : l.mx, &w) && w.branch_pc == l.src) {
          p.port_wait_heads.insert(l.head);
          unsigned after = next_pc(w.branch_pc, 2);
          Insn first = decode(p, after, l.e == 1 ? 3 : l.mx);
          if (!p.entries.count(after) && first.ok && first.op != 0x00 && first.op != 0xFF && !handed_back(first.op)) {
            add_entry(p, after, kSeed, l.mx, l.e);
            note(after);
          }
        }
        if (p.entries.count(l.head) && p.entries[l.head].kind != kResume) continue;
        Entry& r = add_entry(p, l.head, kResume, l.mx, l.e);
        r.range_end = std::max(r.range_end, l.src);
        if (main_code) r.main_loop = true;
        note(l.head);
      }
    }
    if (!progress) break;
  }
}

void discover(Program& p) {
  std::set<std::tuple<unsigned, unsigned, int>> done;  // (pc, mx, e at entry)
  for (;;) {
    discover_entries(p, &done);
    // An entry without a style of its own takes the fused style from the fused code that
    // found it: its callees, loop heads and continuations.
    std::vector<unsigned> work;
    for (auto& [pc, en] : p.entries)
      if (en.style == kStyleFused) work.push_back(pc);
    while (!work.empty()) {
      unsigned pc = work.back();
      work.pop_back();
      for (unsigned t : p.entries[pc].found) {
        auto it = p.entries.find(t);
        if (it == p.entries.end() || it->second.style >= 0 || it->second.fused_caller) continue;
        it->second.fused_caller = true;
        work.push_back(t);
      }
    }
    // Bodies are explored again now that every entry is known (tails end bodies). An
    // entry found after the code that jumps to it was explored is a tail only now: where
    // it lacks the widths of such a jump, it gets them and discovery goes on from there.
    p.bodies.clear();
    Reached tails;
    for (auto& [pc, en] : p.entries)
      for (unsigned mx = 0; mx < 4; mx++)
        if (en.modes[mx]) {
          Body b{&en, mx, {}};
          b.fused = en.style == kStyleFused || (en.style < 0 && (en.fused_caller || p.default_style == kStyleFused));
          explore(p, b, nullptr, nullptr, nullptr, &tails);
          if (!b.states.empty()) p.bodies.push_back(std::move(b));
        }
    bool added = false;
    for (auto& [t, st] : tails)
      if (lacks_variant(p.entries[t], st.first, st.second)) {
        add_entry(p, t, kRoutine, st.first, st.second);
        added = true;
      }
    if (!added) break;
  }
}

}  // namespace recomp
