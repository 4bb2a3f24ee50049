// recomp: the static recompiler. Reads a LoROM or HiROM image and an entry manifest
// and writes a generated tree: one translated body per (entry, m, x) variant reached,
// the entries' mode wrappers, the sorted dispatch table, the RAM-routine guard table
// and the program module with its registration constructor, split over several
// translation units.
//
//   recomp ROM --out DIR [--manifest FILE]... [--hooks FILE]... [--wram FILE] [--id ID] [--namespace NS] [--builtin]
//               [--map lorom|hirom] [--units N] [--style exact|fused] [--list]
//   recomp ROM --out DIR --native-blocks NAME [--nb-symbol SYM] [--nb-profile N] [--nb-patch OFFSET:HEX]...
//               [--nb-specialise] [--nb-units N] [--manifest FILE]...
//   recomp --help   prints every option
//
//   --manifest FILE  a tier-2 capture manifest (JSON, as the engine writes it) or a
//                    hand-written entry list (see below); repeatable
//   --wram FILE      the 128 KiB of work RAM (as snesrun --wram writes it) from which
//                    routines in banks $7E and $7F are translated; each such entry with
//                    a body gets a guard over the bytes its translation read
//   --hooks FILE     a native-entry hook table (see below): each routine it names that
//                    this image holds becomes an entry whose bodies offer the routine to
//                    the native first; repeatable
//   --id ID          the module's id (default "main")
//   --namespace NS   C++ namespace of the bodies (default: derived from the id)
//   --builtin        also export the tree's built-in table names (g_dispatch_table ...)
//                    and the module record g_generated_program_module: the title's tree
//   --units N        translation units the bodies are spread over (default 8;
//                    bodies.h, bodies_0.cpp .. bodies_N-1.cpp and module.cpp are written)
//   --list           print the discovered entries and bodies instead of writing
//   --style S        the cycle accounting of entries the manifests give no style:
//                    exact (per instruction, the default) or fused (per straight-line run)
//   --native-blocks NAME  write the native-block program NAME (DIR/native_blocks.cpp)
//                    instead of the tree, from the same discovery; --nb-symbol SYM
//                    names its record (default NAME_program), --nb-profile N its
//                    profile, and each --nb-patch OFFSET:HEXBYTES a ROM patch the
//                    served image carries (applied before discovery); --nb-specialise
//                    gives every entry a block of its own with its operand as a constant;
//                    --nb-units N spreads the blocks over N - 1 more files
//                    (native_blocks_1.cpp ..) beside native_blocks.cpp
//
// Hand-written manifest lines ('#' starts a comment):
//   entry BB:AAAA [mode MxXy]... [e 0|1] [name NAME] [offset N] [inline N] [style exact|fused]
//                                exact: per-instruction time (the default); fused: per
//                                straight-line run, for this entry and the entries found
//                                from its code that have no style of their own
//   jump BB:AAAA BB:AAAA...      targets of the computed jump at the first address
//   ram 7E:AAAA BB:AAAA N        work RAM at the first address holds the N bytes the
//                                program copies there from the ROM at the second
//
// Hook table lines:
//   hook BB:AAAA NATIVE takes-over|observes|handles [name NAME] [mode MxXy]...
// NATIVE is a C++ function bool(CpuState*, u16 entry_s, u8 entry_kind, u32
// expected_return, u32* result) that the program links; the modes default to M1X0. A
// hook applies where the image holds code at its address (not $00 or $FF).
//
// Discovery starts at the vectors and the manifest's entries and follows branches,
// jumps, calls and returns, tracking m, x and e through REP, SEP, XCE and PLP where
// they are known. Call targets become entries; targets of backward branches become
// resume entries (bodies that cover their loop, for the engine to enter when the guest
// resumes there). Where a target or a mode cannot be known, the body hands the guest
// to the engine.
//
// Exit status: 0 on success, 1 when an input cannot be read or an output written, 2 on
// bad usage.
#include <algorithm>
#include <cctype>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "generated/recomp_isa.h"
#include "runtime/digest.h"
#include "runtime/fnv.h"
#include "tools/recomp_blocks.h"

namespace {

// ---------------------------------------------------------------------------
// Instruction lengths (as the interpreter fetches them)

int insn_length(unsigned op, bool m16, bool x16) { return (int)rc_insn_length(op, m16, x16); }

// ---------------------------------------------------------------------------
// ROM image

struct Rom {
  std::vector<unsigned char> data;  // headerless
  bool hirom = false;
};

bool header_plausible(const std::vector<unsigned char>& d, size_t at, unsigned map_want) {
  if (d.size() < at + 0x40) return false;
  unsigned map = d[at + 0x15] & 0xEF;
  unsigned sum = d[at + 0x1E] | d[at + 0x1F] << 8, cpl = d[at + 0x1C] | d[at + 0x1D] << 8;
  unsigned reset = d[at + 0x3C] | d[at + 0x3D] << 8;
  int score = 0;
  if (map == map_want) score += 2;
  if (((sum + cpl) & 0xFFFF) == 0xFFFF) score += 2;
  if (reset >= 0x8000) score += 1;
  return score >= 3;
}

// File offset of a CPU address, or -1 when no ROM byte answers there.
long rom_offset(const Rom& r, unsigned a24) {
  unsigned bank = (a24 >> 16) & 0xFF, addr = a24 & 0xFFFF;
  size_t size = r.data.size();
  if (size == 0 || bank == 0x7E || bank == 0x7F) return -1;
  unsigned long off;
  if (!r.hirom) {
    if (addr < 0x8000) return -1;
    off = (unsigned long)(bank & 0x7F) * 0x8000 + (addr & 0x7FFF);
  } else {
    if ((bank & 0x40) == 0 && addr < 0x8000) return -1;
    off = (unsigned long)(bank & 0x3F) << 16 | addr;
  }
  return (long)(off % size);
}

bool rom_byte(const Rom& r, unsigned a24, unsigned* out) {
  long off = rom_offset(r, a24);
  if (off < 0) return false;
  *out = r.data[(size_t)off];
  return true;
}

// ---------------------------------------------------------------------------
// Entries and bodies

// kChain: main-program code where the guest tends to resume after a yield; bodies
// that reach it tail into its own body instead of covering it again.
enum EntryKind { kRoutine, kVector, kResume, kSeed, kChain };
// Cycle accounting of an entry's bodies: per instruction (exact, the default) or per
// straight-line run (fused).
enum { kStyleExact = 0, kStyleFused = 1 };

struct Entry {
  unsigned pc = 0;
  EntryKind kind = kRoutine;
  std::string name;      // without the mode suffix
  unsigned offset = 0;   // entry stack offset
  unsigned inline_bytes = 0;
  bool modes[4] = {};    // requested variants, index (m << 1) | x
  int e[4] = {-1, -1, -1, -1};  // emulation flag at entry per variant: 0, 1, -1 unknown
  unsigned range_end = 0;       // resume entries: the last address of the loop
  bool main_loop = false;       // resume entries: a loop of the main program
  int style = -1;               // kStyleExact, kStyleFused; -1 unset: exact unless inherited
  bool fused_caller = false;    // discovered from a fused body's code
  std::vector<unsigned> found;  // entries discovered from this one's code
  std::string hook;             // native entry called at the top of every body, or empty
};

// A point of a body: an address with the widths its code is generated for.
struct StateKey {
  unsigned pc;
  unsigned mx;
  bool operator<(const StateKey& o) const { return pc != o.pc ? pc < o.pc : mx < o.mx; }
  bool operator==(const StateKey& o) const { return pc == o.pc && mx == o.mx; }
};

struct StateInfo {
  int e = -2;  // -2 not reached yet, else 0, 1, -1
  int carry = -2;
};

struct Body {
  Entry* entry;
  unsigned mx;
  std::map<StateKey, StateInfo> states;
  bool fused = false;
};

// A row of a native-entry hook table: the routine at pc hands itself to `native` first.
struct Hook {
  unsigned pc = 0;
  std::string native;
  std::string role;
  std::string name;           // the routine's name, when the table gives one
  std::vector<unsigned> modes;  // the variants it is translated in (default m 1, x 0)
};

struct Program {
  Rom rom;
  std::map<unsigned, Entry> entries;
  std::map<unsigned, std::vector<unsigned>> jump_lists;
  std::vector<Hook> hooks;
  // Work RAM as the program leaves it before running routines from there (banks $7E
  // and $7F, from --wram and 'ram' lines); code is read from it only where known.
  std::vector<unsigned char> wram = std::vector<unsigned char>(0x20000, 0);
  std::vector<bool> wram_known = std::vector<bool>(0x20000, false);
  std::vector<Body> bodies;
  // Heads of loops that poll an audio-unit port: the bodies hand them to the engine's
  // port-poll replay, and the engine does not enter bodies there.
  std::set<unsigned> port_wait_heads;
  std::string id = "main";
  std::string ns;
  bool builtin = false;
  unsigned units = 8;
  unsigned state_limit = 60000;
  int default_style = kStyleExact;  // of entries without a style of their own (--style)
};

bool in_wram(unsigned a24) { return ((a24 >> 16) & 0xFE) == 0x7E; }
unsigned wram_index(unsigned a24) { return a24 & 0x1FFFF; }

// A byte of code: from the ROM, or from the work-RAM snapshot where it is known.
bool code_byte(const Program& p, unsigned a24, unsigned* out) {
  if (!in_wram(a24)) return rom_byte(p.rom, a24, out);
  if (!p.wram_known[wram_index(a24)]) return false;
  *out = p.wram[wram_index(a24)];
  return true;
}
bool code_mapped(const Program& p, unsigned a24) {
  unsigned b;
  return code_byte(p, a24, &b);
}

std::string hex(unsigned v, int w) {
  char b[16];
  std::snprintf(b, sizeof b, "%0*X", w, v);
  return b;
}
std::string mx_suffix(unsigned mx) { return std::string("_M") + (char)('0' + (mx >> 1)) + "X" + (char)('0' + (mx & 1)); }

std::string entry_name(const Entry& e) {
  if (!e.name.empty()) return e.name;
  return "bank_" + hex(e.pc >> 16, 2) + "_" + hex(e.pc & 0xFFFF, 4);
}

Entry& add_entry(Program& p, unsigned pc, EntryKind kind, unsigned mx, int e) {
  pc &= 0xFFFFFF;
  Entry& en = p.entries[pc];
  if (en.pc != pc || (!en.modes[0] && !en.modes[1] && !en.modes[2] && !en.modes[3] && en.name.empty())) {
    if (en.pc != pc) en.kind = kind;
    en.pc = pc;
  }
  // A routine entry outranks a resume entry at the same address.
  if (kind != kResume && en.kind == kResume) en.kind = kind;
  if (e == 1) mx = 3;
  if (!en.modes[mx]) {
    en.modes[mx] = true;
    en.e[mx] = e;
  } else if (en.e[mx] != e) {
    en.e[mx] = -1;
  }
  return en;
}

// ---------------------------------------------------------------------------
// Manifest reading

bool parse_addr(const std::string& s, unsigned* out) {
  std::string t = s;
  t.erase(std::remove(t.begin(), t.end(), ':'), t.end());
  if (t.rfind("0x", 0) == 0 || t.rfind("0X", 0) == 0) t = t.substr(2);
  if (t.rfind("$", 0) == 0) t = t.substr(1);
  if (t.empty() || t.size() > 6) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(t.c_str(), &end, 16);
  if (*end) return false;
  *out = (unsigned)v;
  return true;
}

bool parse_mode(const std::string& s, unsigned* mx) {
  if (s.size() != 4 || (s[0] != 'M' && s[0] != 'm') || (s[2] != 'X' && s[2] != 'x')) return false;
  if ((s[1] != '0' && s[1] != '1') || (s[3] != '0' && s[3] != '1')) return false;
  *mx = (unsigned)((s[1] - '0') << 1 | (s[3] - '0'));
  return true;
}

bool valid_name(const std::string& n) {
  if (n.empty() || !(std::isalpha((unsigned char)n[0]) || n[0] == '_')) return false;
  for (char ch : n)
    if (!(std::isalnum((unsigned char)ch) || ch == '_')) return false;
  return true;
}

// The tier-2 capture manifest (or its journal): every discovery's target with its mode
// and emulation flag. The per-instruction cost records carry a target too, but they
// name every address the interpreter ran, not routines: they are left out, or every
// loop head would become a routine entry of its own.
void read_capture_manifest(Program& p, const std::string& text) {
  size_t at = 0;
  while ((at = text.find("\"target_pc24\":\"", at)) != std::string::npos) {
    size_t open = text.rfind('{', at);
    if (open == std::string::npos) open = 0;
    at += 15;
    unsigned pc;
    if (!parse_addr(text.substr(at, text.find('"', at) - at), &pc)) continue;
    size_t obj_end = text.find('}', at);
    std::string obj = text.substr(open, obj_end == std::string::npos ? std::string::npos : obj_end - open);
    size_t kind = obj.find("\"record_kind\":\"");
    if (kind != std::string::npos && obj.compare(kind + 15, 10, "discovery\"") != 0) continue;
    unsigned mx = 2;
    size_t m = obj.find("\"entry_mx\":\"");
    if (m != std::string::npos) parse_mode(obj.substr(m + 12, 4), &mx);
    int e = -1;
    size_t em = obj.find("\"emulation\":");
    if (em != std::string::npos) e = obj[em + 12] == '1' ? 1 : 0;
    if (code_mapped(p, pc)) add_entry(p, pc, kRoutine, mx, e);
  }
}

// The lines of a hand-written file as words ('#' starts a comment), numbered from 1;
// lines without words are left out.
std::vector<std::pair<size_t, std::vector<std::string>>> word_lines(const std::string& text) {
  std::vector<std::pair<size_t, std::vector<std::string>>> out;
  size_t line_no = 0, at = 0;
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.size() + 1 : nl + 1;
    line_no++;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::vector<std::string> w;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace((unsigned char)line[i])) i++;
      size_t j = i;
      while (j < line.size() && !std::isspace((unsigned char)line[j])) j++;
      if (j > i) w.push_back(line.substr(i, j - i));
      i = j;
    }
    if (!w.empty()) out.push_back({line_no, std::move(w)});
  }
  return out;
}

// A bad line of a hand-written file: the message with the file and line; false.
bool line_error(const std::string& path, size_t line_no, const char* why) {
  std::fprintf(stderr, "recomp: %s:%zu: %s\n", path.c_str(), line_no, why);
  return false;
}

// A native-entry hook table:
//   hook BB:AAAA NATIVE ROLE [name NAME] [mode MxXy]...
// ROLE is takes-over, observes or handles.
bool read_hook_table(Program& p, const std::string& text, const std::string& path) {
  for (auto& [line_no, w] : word_lines(text)) {
    auto bad = [&, n = line_no](const char* why) { return line_error(path, n, why); };
    Hook h;
    if (w[0] != "hook" || w.size() < 4) return bad("a line is 'hook BB:AAAA NATIVE ROLE ...'");
    if (!parse_addr(w[1], &h.pc)) return bad("hook needs an address BB:AAAA");
    if (!valid_name(w[2])) return bad("a native is letters, digits and '_'");
    if (w[3] != "takes-over" && w[3] != "observes" && w[3] != "handles")
      return bad("the role is takes-over, observes or handles");
    h.native = w[2];
    h.role = w[3];
    for (size_t k = 4; k < w.size(); k += 2) {
      if (k + 1 >= w.size()) return bad("a key without a value");
      unsigned mx;
      if (w[k] == "name" && valid_name(w[k + 1])) h.name = w[k + 1];
      else if (w[k] == "mode" && parse_mode(w[k + 1], &mx)) h.modes.push_back(mx);
      else return bad("keys are 'name NAME' and 'mode MxXy'");
    }
    for (const Hook& o : p.hooks)
      if (o.pc == h.pc) return bad("a second hook for the same address");
    if (h.modes.empty()) h.modes.push_back(2);
    p.hooks.push_back(h);
  }
  return true;
}

bool read_entry_list(Program& p, const std::string& text, const std::string& path) {
  for (auto& [line_no, w] : word_lines(text)) {
    auto bad = [&, n = line_no](const char* why) { return line_error(path, n, why); };
    unsigned pc;
    if (w[0] == "entry") {
      if (w.size() < 2 || !parse_addr(w[1], &pc)) return bad("entry needs an address BB:AAAA");
      std::vector<unsigned> modes;
      int e = -1;
      std::string name;
      unsigned offset = 0, inl = 0;
      int style = -1;
      for (size_t k = 2; k < w.size(); k++) {
        const std::string& key = w[k];
        if (k + 1 >= w.size()) return bad("a key without a value");
        const std::string& v = w[++k];
        unsigned mx;
        if (key == "mode") {
          if (!parse_mode(v, &mx)) return bad("mode is M0X0, M0X1, M1X0 or M1X1");
          modes.push_back(mx);
        } else if (key == "e") {
          if (v != "0" && v != "1") return bad("e is 0 or 1");
          e = v[0] - '0';
        } else if (key == "name") {
          if (!valid_name(v)) return bad("a name is letters, digits and '_'");
          name = v;
        } else if (key == "style") {
          if (v != "exact" && v != "fused") return bad("style is exact or fused");
          style = v == "fused" ? kStyleFused : kStyleExact;
        } else if (key == "offset" || key == "inline") {
          char* end = nullptr;
          unsigned long n = std::strtoul(v.c_str(), &end, 10);
          if (*end || n > 255) return bad("offset and inline are 0..255");
          (key == "offset" ? offset : inl) = (unsigned)n;
        } else {
          return bad("unknown key (mode, e, name, offset, inline, style)");
        }
      }
      if (modes.empty()) modes.push_back(e == 1 ? 3 : 2);
      for (unsigned mx : modes) {
        Entry& en = add_entry(p, pc, kRoutine, mx, e);
        if (!name.empty()) en.name = name;
        en.offset = offset;
        en.inline_bytes = inl;
        if (style >= 0) en.style = style;
      }
    } else if (w[0] == "jump") {
      if (w.size() < 3 || !parse_addr(w[1], &pc)) return bad("jump needs a site and targets");
      for (size_t k = 2; k < w.size(); k++) {
        unsigned t;
        if (!parse_addr(w[k], &t)) return bad("a jump target is BB:AAAA");
        p.jump_lists[pc].push_back(t);
      }
    } else if (w[0] == "ram") {
      unsigned at, from;
      char* end = nullptr;
      unsigned long n = w.size() == 4 ? std::strtoul(w[3].c_str(), &end, 0) : 0;
      if (w.size() != 4 || !parse_addr(w[1], &at) || !in_wram(at) || !parse_addr(w[2], &from) || *end || n == 0 ||
          n > 0x10000)
        return bad("ram needs a work-RAM address (7E:AAAA or 7F:AAAA), a ROM address and a length 1..65536");
      if (wram_index(at) + n > 0x20000) return bad("ram: the bytes run past the end of work RAM");
      for (unsigned long i = 0; i < n; i++) {
        unsigned b;
        if (!rom_byte(p.rom, (from & 0xFF0000) | ((from + i) & 0xFFFF), &b)) return bad("ram: the source lies outside the ROM");
        p.wram[wram_index(at) + i] = (unsigned char)b;
        p.wram_known[wram_index(at) + i] = true;
      }
    } else {
      return bad("a line is 'entry ...', 'jump ...' or 'ram ...'");
    }
  }
  return true;
}

bool read_file(const std::string& path, std::string* out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  out->clear();
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// ---------------------------------------------------------------------------
// Discovery

struct Insn {
  unsigned op = 0;
  unsigned len = 0;
  unsigned bytes[4] = {};
  bool ok = false;
};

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
bool stored_constant(const Program& p, unsigned pc, unsigned ptr, unsigned mx, unsigned* out) {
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
bool starts_general_dma(const Insn& in) {
  switch (in.op) {
    case 0x8D: case 0x8E: case 0x8C: case 0x9C: return operand16(in) == 0x420B;
    case 0x8F: return (operand24(in) & 0x40FFFF) == 0x420B;
    default: return false;
  }
}

// The target of a computed jump or call at pc that the code just before it names: a
// constant stored at the pointer (LDA/LDX/LDY #t then STA/STX/STY ptr), with, for the
// indexed forms, LDX #i right before the jump. JML [ptr] is taken to stay in its bank.
bool computed_target(const Program& p, unsigned pc, const Insn& in, unsigned mx, unsigned* out) {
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

// A loop that polls an audio-unit port in the shape the engine's port-poll replay
// stands in for: the head reads a port ($2140-$217F) with an 8-bit accumulator (LDA,
// CMP, AND, ORA, EOR or BIT, absolute or long), 8-bit immediates follow (ORA, AND, EOR,
// BIT, CMP), and a conditional branch goes back to the head. The whole loop is ROM code.
struct PortWait {
  unsigned addr = 0;      // the port's 16-bit address, or 24-bit for the long forms
  bool long_form = false;
  unsigned branch_pc = 0;
};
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

struct BackEdge {
  unsigned head, src, mx;
  int e;
  bool chain = false;
};

// Explores one body; records call targets and loop heads.
void explore(Program& p, Body& b, std::vector<std::pair<unsigned, std::pair<unsigned, int>>>* calls,
             std::vector<BackEdge>* loops, std::vector<BackEdge>* seeds = nullptr) {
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
      // interrupt's return or a WAI, where the engine may enter a body again.
      if (seeds && (in.op == 0x00 || in.op == 0x02)) seeds->push_back({next_pc(k.pc, 2), k.pc, k.mx, info.e});
      if (seeds && in.op == 0xCB) seeds->push_back({next_pc(k.pc, 1), k.pc, k.mx, info.e});
      continue;
    }
    unsigned op = in.op, nx = next_pc(k.pc, in.len);
    auto follow = [&](unsigned pc, unsigned mx, int e, int carry) {
      // Another entry's code is a tail, resume bodies stay inside their loop.
      if (tail_entry(p, pc, self)) return;
      if (self->kind == kResume && (pc < self->pc || pc > self->range_end || (pc >> 16) != (self->pc >> 16))) {
        // Where a loop of the main program ends, the guest goes on with a body of its own.
        if (seeds && !in_wram(pc) && code_mapped(p, pc)) seeds->push_back({pc, k.pc, mx, e, true});
        return;
      }
      if (!code_mapped(p, pc)) return;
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
      case 0x6C: case 0x7C: case 0xDC: {  // computed jumps: listed targets become entries
        auto it = p.jump_lists.find(k.pc);
        if (it != p.jump_lists.end() && calls)
          for (unsigned t : it->second) calls->push_back({t, {k.mx, info.e}});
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
        follow(nx, k.mx, info.e, -1);
        break;
      }
      case 0xFC: {
        unsigned t;
        if (calls && computed_target(p, k.pc, in, k.mx, &t) && code_mapped(p, t)) calls->push_back({t, {k.mx, info.e}});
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

void discover(Program& p) {
  std::set<std::pair<unsigned, unsigned>> done;  // (pc, mx)
  for (;;) {
    bool progress = false;
    std::vector<std::pair<unsigned, unsigned>> todo;
    for (auto& [pc, en] : p.entries)
      for (unsigned mx = 0; mx < 4; mx++)
        if (en.modes[mx] && !done.count({pc, mx})) todo.push_back({pc, mx});
    for (auto [pc, mx] : todo) {
      done.insert({pc, mx});
      progress = true;
      Entry& en = p.entries[pc];
      Body b{&en, mx, {}};
      std::vector<std::pair<unsigned, std::pair<unsigned, int>>> calls;
      std::vector<BackEdge> loops, seeds;
      // Loop heads become resume entries (bodies of their loop), for the engine to enter
      // where the guest resumes after a yield. Code after the computed jumps and returns
      // of the main program and the interrupt handlers (where such programs tend to go
      // on) is seeded the same way.
      bool main_code = en.kind == kVector || en.kind == kSeed || en.kind == kChain;
      explore(p, b, &calls, en.kind == kResume ? nullptr : &loops,
              main_code || (en.kind == kResume && en.main_loop) ? &seeds : nullptr);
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
  // Bodies are explored again now that every entry is known (tails end bodies).
  p.bodies.clear();
  for (auto& [pc, en] : p.entries)
    for (unsigned mx = 0; mx < 4; mx++)
      if (en.modes[mx]) {
        Body b{&en, mx, {}};
        b.fused = en.style == kStyleFused || (en.style < 0 && (en.fused_caller || p.default_style == kStyleFused));
        explore(p, b, nullptr, nullptr);
        if (!b.states.empty()) p.bodies.push_back(std::move(b));
      }
}

// ---------------------------------------------------------------------------
// Emission

std::string sanitize(const std::string& id) {
  std::string s = "rc_";
  for (char ch : id) s += std::isalnum((unsigned char)ch) ? ch : '_';
  return s;
}

struct Emitter {
  const Program& p;
  std::string out;
  void line(const std::string& s) {
    out += s;
    out += '\n';
  }
};

std::string body_name(const Body& b) { return entry_name(*b.entry) + mx_suffix(b.mx); }
std::string label(unsigned pc, unsigned mx) { return "L_" + hex(pc, 6) + "_" + std::to_string(mx); }
std::string pc24_expr(unsigned pc) { return "((u32)c->PB << 16 | 0x" + hex(pc & 0xFFFF, 4) + "u)"; }

struct BodyIndex {
  std::map<std::pair<unsigned, unsigned>, const Body*> by;
  const Body* get(unsigned pc, unsigned mx) const {
    auto it = by.find({pc, mx});
    return it == by.end() ? nullptr : it->second;
  }
};

// Code that continues at pc in width mx: a label of this body, a tail into another
// entry's body, or the engine.
// Large bodies are split into parts of at most kPartStates states, each a function
// of its own (compilers slow down sharply on one huge function); a jump into
// another part returns that state's number to the body's loop over its parts.
constexpr unsigned kPartStates = 256;
struct PartContext {
  bool split = false;
  unsigned current = 0;
  std::map<StateKey, unsigned> ids;
};
PartContext s_part;

std::string go(const Program& p, const BodyIndex& idx, const Body& b, unsigned pc, unsigned mx, unsigned site) {
  pc &= 0xFFFFFF;
  if (b.states.count({pc, mx})) {
    if (s_part.split) {
      unsigned id = s_part.ids[{pc, mx}];
      if (id / kPartStates != s_part.current) return "{ *at = " + std::to_string(id) + "; return kRcNextPart; }";
    }
    return "goto " + label(pc, mx) + ";";
  }
  if (const Entry* te = tail_entry(p, pc, b.entry)) {
    // Work-RAM routines are entered through the dispatch, which checks their guard.
    if (in_wram(pc)) return "return rc_tail_computed(c, 0x" + hex(pc, 6) + "u, 0x" + hex(site, 6) + "u, entry_s, entry_kind);";
    if (const Body* tb = idx.get(te->pc, mx)) {
      if (te->kind == kChain)
        return "return rc_tail_chain(c, " + body_name(*tb) + ", " + pc24_expr(pc) + ", entry_s, entry_kind);";
      return "return rc_tail_body(c, " + body_name(*tb) + ", entry_s, entry_kind);";
    }
  }
  return "return rc_tail_tier(c, " + pc24_expr(pc) + ", 0x" + hex(site, 6) + "u, entry_s, entry_kind);";
}

// The switch over the live mode towards the widths a P write may leave.
std::string mode_switch(const Program& p, const BodyIndex& idx, const Body& b, unsigned nx, std::vector<unsigned> mxs,
                        unsigned site) {
  std::string o = "  switch (rc_mode(c)) {\n";
  for (unsigned mx : mxs) o += "    case " + std::to_string(mx) + ": " + go(p, idx, b, nx, mx, site) + "\n";
  o += "    default: return rc_tail_tier(c, " + pc24_expr(nx) + ", 0x" + hex(site, 6) + "u, entry_s, entry_kind);\n  }\n";
  return o;
}

// A call of target with return bytes kind; then the code after it in width mx.
std::string emit_call(const Program& p, const BodyIndex& idx, const Body& b, unsigned target, bool computed,
                      unsigned kind, unsigned pc, unsigned nx, unsigned mx) {
  std::string o = "  {\n    const u8 saved_kind = c->entry_kind;\n";
  if (kind == 3) o += "    u8 saved_pb = c->PB;\n";
  o += "    TierResult r;\n";
  if (computed) {
    o += "    r = rc_call_engine(c, target, 0x" + hex(pc, 6) + "u, " + std::to_string(kind) + ");\n";
  } else {
    if (kind == 3) o += "    c->PB = 0x" + hex(target >> 16, 2) + ";\n";
    auto it = p.entries.find(target);
    std::string t24 = kind == 3 ? "0x" + hex(target, 6) + "u" : pc24_expr(target);
    o += "    switch (rc_mode(c)) {\n";
    // Work-RAM routines are called through the dispatch, which checks their guard.
    if (it != p.entries.end() && !in_wram(target))
      for (unsigned m = 0; m < 4; m++)
        if (const Body* tb = idx.get(target, m))
          o += "      case " + std::to_string(m) + ": r = rc_call_body(c, " + body_name(*tb) + ", " + std::to_string(kind) +
               "); break;\n";
    o += "      default: r = rc_call_engine(c, " + t24 + ", 0x" + hex(pc, 6) + "u, " + std::to_string(kind) + "); break;\n";
    o += "    }\n";
  }
  if (kind == 3) o += "    if (!interp_bridge_lle_unwind_pending()) c->PB = saved_pb;\n";
  o += "    c->entry_kind = saved_kind;  // this frame's call has ended\n";
  o += "    if (rc_call_failed(r, &res)) return res;\n  }\n";
  // The callee may leave other widths: the code after the call was generated for mx.
  o += "  if (rc_mode(c) != " + std::to_string(mx) + ") return rc_tail_tier(c, " + pc24_expr(nx) + ", 0x" + hex(pc, 6) +
       "u, entry_s, entry_kind);\n";
  o += "  " + go(p, idx, b, nx, mx, pc) + "\n";
  return o;
}

void emit_states(const Program& p, const BodyIndex& idx, const Body& b, std::string& o, unsigned part);

// ---------------------------------------------------------------------------
// Fused bodies: straight-line runs. A run begins at the entry, at every branch or jump
// target, after every branch and call, and wherever code is reached from more than
// one place; it ends with a branch, jump, call, return or tail, or where the next run
// begins. A P write (REP, SEP, PLP, XCE) continues the run into the widths it leaves
// when every width it may leave continues with the same cycles; otherwise each of
// them begins a run. Each run is checkpointed and charged at its first instruction.

struct FusedRun {
  unsigned cycles = 0, insns = 0;
};
struct FusedPlan {
  std::set<StateKey> starts;
  std::map<StateKey, FusedRun> runs;  // by start
};
FusedPlan s_fused;

bool p_write(unsigned op) { return op == 0xC2 || op == 0xE2 || op == 0x28 || op == 0xFB; }

// The widths a P write continues in, as the emitted code switches to them.
std::vector<unsigned> p_write_successors(const Insn& in, unsigned mx, int e) {
  std::vector<unsigned> mxs = in.op == 0xFB ? std::vector<unsigned>{mx, 3} : p_successors(mx, in.op, in.bytes[1], e);
  std::sort(mxs.begin(), mxs.end());
  mxs.erase(std::unique(mxs.begin(), mxs.end()), mxs.end());
  return mxs;
}

// The states of the body the instruction at k continues at; `straight` says whether
// it goes on in a straight line (no branch, jump, call, return or tail ends it there).
std::vector<StateKey> fused_successors(const Program& p, const Body& b, const StateKey& k, const StateInfo& info,
                                       bool* straight) {
  std::vector<StateKey> out;
  *straight = false;
  Insn in = decode(p, k.pc, k.mx);
  if (!in.ok || handed_back(in.op)) return out;
  unsigned op = in.op, nx = next_pc(k.pc, in.len);
  auto add = [&](unsigned pc, unsigned mx) {
    StateKey t{pc & 0xFFFFFF, mx};
    if (b.states.count(t)) out.push_back(t);
  };
  if (is_branch(op)) {
    add(branch_target(k.pc, in), k.mx);
    if (op != 0x80 && op != 0x82) add(nx, k.mx);
    return out;
  }
  switch (op) {
    case 0x54: case 0x44: add(k.pc, k.mx); add(nx, k.mx); return out;
    case 0x4C: add((k.pc & 0xFF0000) | operand16(in), k.mx); return out;
    case 0x5C: add(operand24(in), k.mx); return out;
    case 0x6C: case 0x7C: case 0xDC: case 0x60: case 0x6B: case 0x40: return out;
    case 0x20: case 0x22: case 0xFC: add(nx, k.mx); return out;
    default: break;
  }
  *straight = true;
  if (p_write(op)) {
    for (unsigned mx : p_write_successors(in, k.mx, info.e)) add(nx, mx);
  } else {
    add(nx, k.mx);
  }
  return out;
}

unsigned fused_insn_cycles(const Program& p, const StateKey& k, const StateInfo& info, unsigned* insns) {
  Insn in = decode(p, k.pc, k.mx);
  *insns = 0;
  if (!in.ok || handed_back(in.op)) return 0;
  *insns = 1;
  return rc_fused_cycles(in.op, !(k.mx & 2), !(k.mx & 1), info.e != 1);
}

void plan_fused(const Program& p, const Body& b, const std::map<StateKey, unsigned>& part_of) {
  s_fused = FusedPlan{};
  std::map<StateKey, unsigned> preds;
  std::map<StateKey, std::vector<StateKey>> cont;  // straight-line successors
  s_fused.starts.insert({b.entry->pc, b.mx});
  for (const auto& [k, info] : b.states) {
    bool straight;
    std::vector<StateKey> next = fused_successors(p, b, k, info, &straight);
    for (const StateKey& t : next) {
      preds[t]++;
      if (!straight || part_of.at(t) != part_of.at(k)) s_fused.starts.insert(t);
    }
    if (straight) cont[k] = next;
  }
  for (const auto& [t, n] : preds)
    if (n > 1) s_fused.starts.insert(t);
  // The run from k on: its cycles and instructions up to its end or the next start.
  std::function<FusedRun(const StateKey&, unsigned)> chain = [&](const StateKey& k, unsigned depth) {
    FusedRun r;
    const StateInfo& info = b.states.at(k);
    r.cycles = fused_insn_cycles(p, k, info, &r.insns);
    auto it = cont.find(k);
    if (it == cont.end() || it->second.empty() || depth > b.states.size()) return r;
    const StateKey& first = it->second.front();
    if (s_fused.starts.count(first)) return r;
    FusedRun rest = chain(first, depth + 1);
    r.cycles += rest.cycles;
    r.insns += rest.insns;
    return r;
  };
  // A P write whose widths go on with different cycles (or partly leave the body)
  // ends its run.
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& [k, next] : cont) {
      Insn in = decode(p, k.pc, k.mx);
      if (!p_write(in.op)) continue;
      unsigned total = (unsigned)p_write_successors(in, k.mx, b.states.at(k).e).size();
      bool open = false;
      for (const StateKey& t : next) open |= !s_fused.starts.count(t);
      if (!open) continue;
      bool same = next.size() == total;
      for (size_t i = 1; same && i < next.size(); i++) {
        FusedRun a = s_fused.starts.count(next[0]) ? FusedRun{} : chain(next[0], 0);
        FusedRun c = s_fused.starts.count(next[i]) ? FusedRun{} : chain(next[i], 0);
        same = a.cycles == c.cycles && a.insns == c.insns && !s_fused.starts.count(next[0]) &&
               !s_fused.starts.count(next[i]);
      }
      if (same) continue;
      for (const StateKey& t : next) changed |= s_fused.starts.insert(t).second;
    }
  }
  for (const StateKey& k : s_fused.starts)
    if (b.states.count(k)) s_fused.runs[k] = chain(k, 0);
}

// ---------------------------------------------------------------------------
// Idle detection in exact bodies. The engine ends a quiescent run where the guest's
// state (registers, and the bus's write epoch, which every write moves) repeats: only
// a PC the guest passes twice without a write in between can repeat. The instruction
// itself is part of that path, so an instruction that writes (a store, a
// read-modify-write, a push, a call, a block move) never repeats, and neither does
// one that lies on no write-free path between two passes of its PC: not on a
// write-free cycle of the body, not reached write-free from a point where the body is
// entered (its entry, the code after a call), and not leading write-free out of the
// body. Those instructions' checkpoints skip the state capture.

bool insn_writes(unsigned op) {
  switch (op) {
    case 0x81: case 0x83: case 0x85: case 0x87: case 0x8D: case 0x8F: case 0x91: case 0x92: case 0x93: case 0x95:
    case 0x97: case 0x99: case 0x9D: case 0x9F:                                         // STA
    case 0x86: case 0x8E: case 0x96: case 0x84: case 0x8C: case 0x94:                   // STX STY
    case 0x64: case 0x74: case 0x9C: case 0x9E:                                         // STZ
    case 0x06: case 0x0E: case 0x16: case 0x1E: case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x46: case 0x4E:
    case 0x56: case 0x5E: case 0x66: case 0x6E: case 0x76: case 0x7E: case 0xC6: case 0xCE: case 0xD6: case 0xDE:
    case 0xE6: case 0xEE: case 0xF6: case 0xFE: case 0x04: case 0x0C: case 0x14: case 0x1C:  // read-modify-write
    case 0x48: case 0xDA: case 0x5A: case 0x08: case 0x8B: case 0x4B: case 0x0B: case 0xF4: case 0xD4: case 0x62:  // pushes
    case 0x20: case 0x22: case 0xFC:                                                    // calls
    case 0x54: case 0x44: case 0x00: case 0x02:                                         // block moves, BRK, COP
      return true;
    default:
      return false;
  }
}

// The states of an exact body whose checkpoints need the state capture.
std::set<StateKey> idle_states(const Program& p, const Body& b) {
  std::map<StateKey, unsigned> id;
  std::vector<StateKey> keys;
  for (const auto& st : b.states) {
    id[st.first] = (unsigned)keys.size();
    keys.push_back(st.first);
  }
  const size_t n = keys.size();
  std::vector<std::vector<unsigned>> next(n), prev(n);
  std::vector<bool> plain(n, false), exits(n, false), entry(n, false);
  if (auto it = id.find({b.entry->pc, b.mx}); it != id.end()) entry[it->second] = true;
  for (size_t i = 0; i < n; i++) {
    const StateKey& k = keys[i];
    Insn in = decode(p, k.pc, k.mx);
    if (!in.ok || handed_back(in.op)) continue;  // the engine performs it: no checkpoint here
    plain[i] = !insn_writes(in.op);
    unsigned op = in.op, nx = next_pc(k.pc, in.len);
    std::vector<StateKey> to;
    // The hand-back at a wait's head.
    bool leaves = p.port_wait_heads.count(k.pc) != 0 || engine_wait_loop(p, k.pc, k.mx);
    if (is_branch(op)) {
      to.push_back({branch_target(k.pc, in), k.mx});
      if (op != 0x80 && op != 0x82) to.push_back({nx, k.mx});
    } else {
      switch (op) {
        case 0x4C: to.push_back({(k.pc & 0xFF0000) | operand16(in), k.mx}); break;
        case 0x5C: to.push_back({operand24(in), k.mx}); break;
        case 0x6C: case 0x7C: case 0xDC: case 0x60: case 0x6B: case 0x40: leaves = true; break;
        case 0x20: case 0x22: case 0xFC:
          // The guest comes back after the call from wherever the callee went.
          if (id.count({nx, k.mx})) entry[id.at({nx, k.mx})] = true;
          leaves = true;
          break;
        case 0x54: case 0x44: to.push_back({k.pc, k.mx}); to.push_back({nx, k.mx}); break;
        default:
          if (p_write(op)) {
            for (unsigned mx : p_write_successors(in, k.mx, b.states.at(k).e)) to.push_back({nx, mx});
            to.push_back({nx, 4});  // a mode the body has no code for: the engine goes on there
          } else {
            to.push_back({nx, k.mx});
          }
          break;
      }
    }
    for (StateKey t : to) {
      t.pc &= 0xFFFFFF;
      auto it = id.find(t);
      if (it == id.end()) {
        // Whoever goes on there performs the instruction at that address next: the
        // path stays write-free only if it does not write.
        Insn there = decode(p, t.pc, t.mx & 3);
        if (!there.ok || !insn_writes(there.op)) leaves = true;
        continue;
      }
      next[i].push_back(it->second);
      prev[it->second].push_back((unsigned)i);
    }
    exits[i] = leaves;
  }
  // Reached write-free from an entry point (the state itself may write: its capture
  // comes before it runs, but a writing instruction is ruled out below).
  std::vector<unsigned> work;
  std::vector<bool> reached(n, false);
  for (size_t i = 0; i < n; i++)
    if (entry[i]) {
      reached[i] = true;
      work.push_back((unsigned)i);
    }
  while (!work.empty()) {
    unsigned i = work.back();
    work.pop_back();
    if (!plain[i]) continue;
    for (unsigned t : next[i])
      if (!reached[t]) {
        reached[t] = true;
        work.push_back(t);
      }
  }
  // Leading write-free out of the body.
  std::vector<bool> leads(n, false);
  for (size_t i = 0; i < n; i++)
    if (plain[i] && exits[i]) {
      leads[i] = true;
      work.push_back((unsigned)i);
    }
  while (!work.empty()) {
    unsigned i = work.back();
    work.pop_back();
    for (unsigned s : prev[i])
      if (plain[s] && !leads[s]) {
        leads[s] = true;
        work.push_back(s);
      }
  }
  // On a write-free cycle: a state that reaches itself through plain states
  // (strongly connected components of the plain states, iteratively).
  std::vector<int> index(n, -1), low(n, 0);
  std::vector<bool> on_stack(n, false), cyclic(n, false);
  std::vector<unsigned> stack;
  int counter = 0;
  for (size_t root = 0; root < n; root++) {
    if (!plain[root] || index[root] >= 0) continue;
    std::vector<std::pair<unsigned, size_t>> frames{{(unsigned)root, 0}};
    index[root] = low[root] = counter++;
    stack.push_back((unsigned)root);
    on_stack[root] = true;
    while (!frames.empty()) {
      const unsigned v = frames.back().first;
      size_t& at = frames.back().second;
      if (at < next[v].size()) {
        unsigned w = next[v][at++];
        if (!plain[w]) continue;
        if (w == v) cyclic[v] = true;
        if (index[w] < 0) {
          index[w] = low[w] = counter++;
          stack.push_back(w);
          on_stack[w] = true;
          frames.push_back({w, 0});
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      frames.pop_back();
      if (!frames.empty()) low[frames.back().first] = std::min(low[frames.back().first], low[v]);
      if (low[v] == index[v]) {
        std::vector<unsigned> comp;
        unsigned w;
        do {
          w = stack.back();
          stack.pop_back();
          on_stack[w] = false;
          comp.push_back(w);
        } while (w != v);
        if (comp.size() > 1)
          for (unsigned c : comp) cyclic[c] = true;
      }
    }
  }
  std::set<StateKey> out;
  for (size_t i = 0; i < n; i++)
    if (plain[i] && (reached[i] || leads[i] || cyclic[i])) out.insert(keys[i]);
  return out;
}
std::set<StateKey> s_idle;  // of the body being written

void emit_body(const Program& p, const BodyIndex& idx, const Body& b, std::string& o) {
  const Entry& en = *b.entry;
  std::string name = body_name(b);
  s_part = PartContext{};
  s_part.split = b.states.size() > kPartStates;
  unsigned n = 0;
  for (const auto& st : b.states) s_part.ids[st.first] = n++;
  const unsigned parts = (n + kPartStates - 1) / kPartStates;
  if (!b.fused) s_idle = idle_states(p, b);
  if (b.fused) {
    std::map<StateKey, unsigned> part_of;
    for (const auto& [k, id] : s_part.ids) part_of[k] = s_part.split ? id / kPartStates : 0;
    plan_fused(p, b, part_of);
  }
  if (s_part.split) {
    o += "struct Frame_" + name + " {\n  u16 entry_s;\n  u8 entry_kind;\n  u32 expected_return;\n};\n";
    for (unsigned k = 0; k < parts; k++) {
      s_part.current = k;
      o += "static TierResult " + name + "_part" + std::to_string(k) + "(CpuState* c, Frame_" + name + "* f, u32* at) {\n";
      o += "  u16& entry_s = f->entry_s;\n  u8& entry_kind = f->entry_kind;\n  u32& expected_return = f->expected_return;\n";
      o += "  u16 ypc;\n  TierResult res = 0;\n  (void)res;\n  (void)expected_return;\n  switch (*at) {\n";
      for (const auto& [key, id] : s_part.ids)
        if (id / kPartStates == k) o += "    case " + std::to_string(id) + ": goto " + label(key.pc, key.mx) + ";\n";
      o += "    default: return 0;\n  }\n";
      emit_states(p, idx, b, o, k);
      o += "yield:\n  return rc_yield(c, (u32)c->PB << 16 | ypc);\n}\n";
    }
  }
  o += "static const char kName_" + name + "[] = \"" + name + "\";\n";
  o += "TierResult " + name + "(CpuState* c) {\n";
  o += "  u16 entry_s;\n  u8 entry_kind;\n  u32 expected_return;\n";
  o += "  if (!rc_prologue(c, kName_" + name + ", " + std::to_string(en.offset) +
       ", &entry_s, &entry_kind, &expected_return)) {\n";
  o += "    RecompStackPopYield();\n    return interp_bridge_lle_yield_unwind(c, " + pc24_expr(en.pc) + ");\n  }\n";
  // A hooked routine: the native is offered it after the first instruction's checkpoint.
  if (!en.hook.empty())
    o += "  {\n    TierResult hooked;\n    if (rc_hook" + std::string(b.fused ? "<true>" : "") + "(c, " + en.hook + ", 0x" + hex(en.pc & 0xFFFF, 4) +
         ", entry_s, entry_kind, expected_return, &hooked)) return hooked;\n  }\n";
  if (s_part.split) {
    o += "  Frame_" + name + " f{entry_s, entry_kind, expected_return};\n";
    o += "  u32 at = " + std::to_string(s_part.ids[{en.pc, b.mx}]) + ";\n  for (;;) {\n    TierResult r;\n";
    o += "    switch (at / " + std::to_string(kPartStates) + ") {\n";
    for (unsigned k = 0; k < parts; k++)
      o += "      case " + std::to_string(k) + ": r = " + name + "_part" + std::to_string(k) + "(c, &f, &at); break;\n";
    o += "      default: return 0;\n    }\n    if (r != kRcNextPart) return r;\n  }\n}\n\n";
    return;
  }
  o += "  u16 ypc;\n  TierResult res = 0;\n  (void)res;\n";
  o += "  goto " + label(en.pc, b.mx) + ";\n";
  emit_states(p, idx, b, o, 0);
  // The checkpoint's yields share one exit: resume at the instruction not performed.
  o += "yield:\n  return rc_yield(c, (u32)c->PB << 16 | ypc);\n}\n\n";
}

void emit_states(const Program& p, const BodyIndex& idx, const Body& b, std::string& o, unsigned part) {
  for (auto it = b.states.begin(); it != b.states.end(); ++it) {
    const StateKey& k = it->first;
    const StateInfo& info = it->second;
    if (s_part.split && s_part.ids[k] / kPartStates != part) continue;
    auto nit = std::next(it);
    if (s_part.split && nit != b.states.end() && s_part.ids[nit->first] / kPartStates != part) nit = b.states.end();
    // Falling into the label emitted next needs no jump.
    auto go_next = [&](unsigned pc, unsigned mx) {
      if (nit != b.states.end() && nit->first.pc == (pc & 0xFFFFFF) && nit->first.mx == mx) return std::string();
      return "  " + go(p, idx, b, pc, mx, k.pc) + "\n";
    };
    Insn in = decode(p, k.pc, k.mx);
    o += label(k.pc, k.mx) + ":\n";
    std::string site = "0x" + hex(k.pc, 6) + "u";
    if (!in.ok || handed_back(in.op)) {
      o += "  return rc_tail_tier(c, " + pc24_expr(k.pc) + ", " + site + ", entry_s, entry_kind);\n";
      continue;
    }
    unsigned op = in.op, nx = next_pc(k.pc, in.len);
    unsigned v = in.bytes[1] | in.bytes[2] << 8 | in.bytes[3] << 16;
    PortWait wait;
    if (!b.fused && p.port_wait_heads.count(k.pc) && port_wait_loop(p, k.pc, k.mx, &wait)) {
      // A port wait: the engine's replay stands in for its passes where it can.
      std::string port = wait.long_form ? "0x" + hex(wait.addr, 6) + "u" : "((u32)c->DB << 16 | 0x" + hex(wait.addr, 4) + "u)";
      o += "  if (rc_port_wait_handoff(c, " + port + ")) return rc_tail_tier(c, " + pc24_expr(k.pc) + ", " + site +
           ", entry_s, entry_kind);\n";
    }
    // Instructions that cannot repeat the guest's state skip its capture.
    const bool no_idle = !b.fused && !s_idle.count(k);
    if (!b.fused && engine_wait_loop(p, k.pc, k.mx))
      o += "  if (rc_engine_wait_handoff(c, 0x" + hex(k.pc & 0xFFFF, 4) + ")) return rc_tail_tier(c, " + pc24_expr(k.pc) +
           ", " + site + ", entry_s, entry_kind);\n";
    std::string call = std::string(b.fused ? "rc_fop_" : "rc_op_") + hex(op, 2) + "_" + std::to_string(k.mx) + "(c, 0x" +
                       hex(k.pc & 0xFFFF, 4) + ", 0x" + hex(v, 6) + "u" + (no_idle ? " | kRcNoIdle" : "") + ")";
    std::string yield = "{ ypc = 0x" + hex(k.pc & 0xFFFF, 4) + "; goto yield; }";
    if (b.fused) {
      auto run = s_fused.runs.find(k);
      if (run != s_fused.runs.end())
        o += "  if (rc_fused_checkpoint(c)) " + yield + "\n  rc_fused_charge(c, " + std::to_string(run->second.cycles) +
             ", " + std::to_string(run->second.insns) + ");\n";
      if (rc_uses_direct_page(op)) o += "  rc_fused_dp(c);\n";
      if (is_branch(op) && op != 0x80 && op != 0x82) {
        o += "  if (" + call + " & kRcTaken) { rc_fused_extra(c); " + go(p, idx, b, branch_target(k.pc, in), k.mx, k.pc) +
             " }\n";
        o += go_next(nx, k.mx);
        continue;
      }
      if (op == 0x54 || op == 0x44) {
        o += "  if (" + call + " & kRcTaken) goto " + label(k.pc, k.mx) + ";\n";
        o += go_next(nx, k.mx);
        continue;
      }
      o += "  " + call + ";\n";
    } else if (is_branch(op) && op != 0x80 && op != 0x82) {
      o += "  { u32 st = " + call + "; if (st & kRcYield) " + yield + " if (st & kRcTaken) { " +
           go(p, idx, b, branch_target(k.pc, in), k.mx, k.pc) + " } }\n";
      o += go_next(nx, k.mx);
      continue;
    }
    if (op == 0x54 || op == 0x44) {
      o += "  { u32 st = " + call + "; if (st & kRcYield) " + yield + " if (st & kRcTaken) goto " + label(k.pc, k.mx) +
           "; }\n";
      o += go_next(nx, k.mx);
      continue;
    }
    if (!b.fused) o += "  if (" + call + " & kRcYield) " + yield + "\n";
    switch (op) {
      case 0x80: case 0x82: o += "  " + go(p, idx, b, branch_target(k.pc, in), k.mx, k.pc) + "\n"; break;
      case 0x4C: o += "  " + go(p, idx, b, (k.pc & 0xFF0000) | operand16(in), k.mx, k.pc) + "\n"; break;
      case 0x5C: o += "  " + go(p, idx, b, operand24(in), k.mx, k.pc) + "\n"; break;
      case 0x6C: case 0x7C: case 0xDC:
        o += "  return rc_tail_computed(c, g_recomp_transfer.target, " + site + ", entry_s, entry_kind);\n";
        break;
      case 0x20: o += emit_call(p, idx, b, (k.pc & 0xFF0000) | operand16(in), false, 2, k.pc, nx, k.mx); break;
      case 0x22: o += emit_call(p, idx, b, operand24(in), false, 3, k.pc, nx, k.mx); break;
      case 0xFC:
        // Scoped: the body's gotos must not cross the initialisation.
        o += "  {\n  const u32 target = g_recomp_transfer.target;\n";
        o += emit_call(p, idx, b, 0, true, 2, k.pc, nx, k.mx);
        o += "  }\n";
        break;
      case 0x60: case 0x6B:
        o += "  return rc_return(c, " + std::string(op == 0x60 ? "2" : "3") +
             ", g_recomp_transfer.old_s, g_recomp_transfer.target, " + site + ", entry_s, entry_kind, expected_return);\n";
        break;
      case 0x40: o += "  return rc_rti_exit(c, g_recomp_transfer.pc);\n"; break;
      case 0xC2: case 0xE2: case 0x28: case 0xFB: {
        std::vector<unsigned> mxs = p_write_successors(in, k.mx, info.e);
        if (mxs.size() == 1 && mxs[0] == k.mx && op != 0x28) {
          o += "  if (rc_mode(c) != " + std::to_string(k.mx) + ") return rc_tail_tier(c, " + pc24_expr(nx) + ", " + site +
               ", entry_s, entry_kind);\n";
          o += go_next(nx, k.mx);
        } else {
          o += mode_switch(p, idx, b, nx, mxs, k.pc);
        }
        break;
      }
      default: o += go_next(nx, k.mx); break;
    }
  }
}

std::string vector_name(unsigned vec_addr) {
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

bool write_text(const std::string& path, const std::string& text) {
  // Unchanged files keep their time stamps, so a regeneration rebuilds only what changed.
  std::string old;
  if (read_file(path, &old) && old == text) return true;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

bool emit(const Program& p, const std::string& dir, unsigned* files_written) {
  BodyIndex idx;
  for (const Body& b : p.bodies) idx.by[{b.entry->pc, b.mx}] = &b;
  const std::string ns = p.ns;
  std::string head = "// Generated by tools/recomp from a ROM image; do not edit.\n#include \"generated/recomp_runtime.h\"\n\n";
  // Declarations shared by every unit of the module.
  std::string decl = head;
  std::set<std::string> natives;
  for (const auto& [pc, en] : p.entries)
    if (!en.hook.empty() && natives.insert(en.hook).second)
      decl += "bool " + en.hook + "(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result);\n";
  if (!natives.empty()) decl += "\n";
  decl += "namespace " + ns + " {\n";
  for (const Body& b : p.bodies) decl += "TierResult " + body_name(b) + "(CpuState* c);\n";
  decl += "}  // namespace " + ns + "\n";
  if (!write_text(dir + "/bodies.h", decl)) return false;
  // Exactly p.units body files, balanced by instruction count, so that a build knows
  // the file names before the generator runs.
  std::vector<std::string> units(p.units);
  std::vector<size_t> load(p.units, 0);
  for (auto& u : units) u = "// Generated by tools/recomp from a ROM image; do not edit.\n#include \"bodies.h\"\n\nnamespace " + ns + " {\n\n";
  std::vector<const Body*> order;
  for (const Body& b : p.bodies) order.push_back(&b);
  std::stable_sort(order.begin(), order.end(), [](const Body* x, const Body* y) { return x->states.size() > y->states.size(); });
  for (const Body* b : order) {
    size_t k = (size_t)(std::min_element(load.begin(), load.end()) - load.begin());
    load[k] += b->states.size() + 8;
    emit_body(p, idx, *b, units[k]);
  }
  for (unsigned k = 0; k < p.units; k++) {
    units[k] += "}  // namespace " + ns + "\n";
    if (!write_text(dir + "/bodies_" + std::to_string(k) + ".cpp", units[k])) return false;
  }
  unsigned n = p.units;
  // The module: wrappers, dispatch table, guards, record and registration.
  u8 sha[32];
  sha256_compute(p.rom.data.data(), p.rom.data.size(), sha);
  std::string listing;
  for (const Body& b : p.bodies) listing += body_name(b) + ":" + std::to_string(b.states.size()) + ";";
  u8 prog[32];
  std::string prog_src = hex(p.rom.data.size(), 8) + listing;
  prog_src.append((const char*)sha, 32);
  sha256_compute(prog_src.data(), prog_src.size(), prog);
  std::string build_src = std::string("tools/recomp 1;") + ns + ";units=" + std::to_string(p.units);
  build_src.append((const char*)prog, 32);
  u8 build[32];
  sha256_compute(build_src.data(), build_src.size(), build);
  char prog_hex[65], build_hex[65];
  digest_hex(prog, 32, prog_hex);
  digest_hex(build, 32, build_hex);

  std::string o = "// Generated by tools/recomp from a ROM image; do not edit.\n#include \"bodies.h\"\n\n";
  o += "namespace " + ns + " {\n\n// Mode wrappers: each entry by its plain name, for the live mode.\n";
  for (const auto& [pc, en] : p.entries) {
    if (en.kind == kResume || en.kind == kSeed || en.kind == kChain) continue;  // the engine's entries, no plain alias
    std::string name = entry_name(en);
    o += "TierResult " + name + "(CpuState* c) {\n  TierResult r;\n  switch (rc_mode(c)) {\n";
    for (unsigned m = 0; m < 4; m++)
      if (const Body* b = idx.get(pc, m)) o += "    case " + std::to_string(m) + ": r = " + body_name(*b) + "(c); break;\n";
    o += "    default: r = interp_tier_dispatch(c, 0x" + hex(pc, 6) + "u); break;\n  }\n";
    o += "  if (r != 0) recomp_wrapper_leak(r, \"" + name + "\");\n  return 0;\n}\n";
  }
  // The title's tree exports the built-in names the runtime refers to directly.
  const std::string table = p.builtin ? "g_dispatch_table" : "kDispatch";
  const std::string table_count = p.builtin ? "g_dispatch_table_count" : "kDispatchCount";
  const std::string guards = p.builtin ? "g_ram_routine_guards" : "kGuards";
  const std::string guard_count = p.builtin ? "g_ram_routine_guard_count" : "kGuardCount";
  const std::string module = p.builtin ? "g_generated_program_module" : "kModule";
  o += "\n}  // namespace " + ns + "\n\n";
  if (!p.builtin) o += "namespace " + ns + " {\n";
  o += "const DispatchEntry " + table + "[] = {\n";
  size_t count = 0;
  for (const auto& [pc, en] : p.entries) {
    o += "    {0x" + hex(pc, 6) + "u, {";
    for (unsigned m = 0; m < 4; m++) {
      const Body* b = idx.get(pc, m);
      o += b ? ns + "::" + body_name(*b) : std::string("nullptr");
      o += m < 3 ? ", " : "";
    }
    o += "}, " + std::to_string(en.inline_bytes) + "},\n";
    count++;
  }
  if (count == 0) o += "    {0xFFFFFFFFu, {nullptr, nullptr, nullptr, nullptr}, 0},\n";
  o += "};\n";
  o += "const u32 " + table_count + " = " + std::to_string(count) + ";\n";
  // A guard for every work-RAM entry with a body: the snapshot's bytes from the entry
  // up to the end of the last instruction its bodies translated.
  std::string guard_rows;
  size_t guard_n = 0;
  for (const auto& [pc, en] : p.entries) {
    if (!in_wram(pc)) continue;
    unsigned end = pc;
    for (const Body& b : p.bodies)
      if (b.entry == &en)
        for (const auto& st : b.states) {
          Insn in = decode(p, st.first.pc, st.first.mx);
          unsigned last = st.first.pc + (in.ok ? in.len : 1);
          end = std::max(end, std::min(last, (pc & 0xFF0000) + 0x10000));
        }
    if (end == pc) continue;
    const u32 h = fnv1a32(&p.wram[wram_index(pc)], end - pc);
    guard_rows += "    {0x" + hex(pc, 6) + "u, " + std::to_string(end - pc) + "u, 0x" + hex(h, 8) + "u},\n";
    guard_n++;
  }
  if (guard_n == 0) {
    o += "// No routine of this tree runs from work RAM: the single record matches no address.\n";
    guard_rows = "    {0xFFFFFFFFu, 0, 0},\n";
  }
  o += "const RamRoutineGuard " + guards + "[] = {\n" + guard_rows + "};\n";
  o += "const u32 " + guard_count + " = " + std::to_string(guard_n ? guard_n : 1) + ";\n";
  o += "const ProgramModule " + module + " = {\n    \"" + p.id + "\", \"\", " + table + ", " + table_count + ", " + guards +
       ", " + guard_count + ", 0x" + hex((unsigned)p.rom.data.size(), 6) + "u,\n    {";
  for (int i = 0; i < 32; i++) o += "0x" + hex(sha[i], 2) + (i < 31 ? "," : "");
  o += "},\n    \"" + std::string(prog_hex) + "\",\n    \"" + std::string(build_hex) + "\",\n};\n";
  // Where the engine may enter bodies at a plain instruction.
  std::string jumps;
  size_t jump_count = 0;
  for (const auto& [pc, en] : p.entries)
    if (en.kind != kRoutine && !p.port_wait_heads.count(pc) &&
        (idx.get(pc, 0) || idx.get(pc, 1) || idx.get(pc, 2) || idx.get(pc, 3))) {
      jumps += "0x" + hex(pc, 6) + "u, ";
      if (++jump_count % 8 == 0) jumps += "\n    ";
    }
  o += std::string(p.builtin ? "static " : "") + "const u32 kJumpIns[] = {\n    " + jumps + (jump_count ? "" : "0xFFFFFFFFu") + "};\n";
  o += std::string(p.builtin ? "static " : "") + "const u32 kJumpInCount = " + std::to_string(jump_count) + ";\n";
  if (!p.builtin) o += "}  // namespace " + ns + "\n";
  if (p.builtin) {
    o += "\nvoid snes_program_module_register_generated() {\n  recomp_module_set_jump_ins(&g_generated_program_module, kJumpIns, kJumpInCount);\n  snes_program_module_register(&g_generated_program_module);\n}\n";
    o += "namespace {\nstruct GeneratedTreeRegistrar {\n  GeneratedTreeRegistrar() { snes_program_module_register_generated(); }\n};\n";
    o += "GeneratedTreeRegistrar s_registrar;\n}  // namespace\n";
  } else {
    o += "namespace {\nRecompModuleRegistrar s_registrar(&" + ns + "::kModule, " + ns + "::kJumpIns, " + ns +
         "::kJumpInCount);\n}  // namespace\n";
  }
  if (!write_text(dir + "/module.cpp", o)) return false;
  *files_written = n;
  return true;
}

// --- native-block program (tools/recomp_blocks.cpp writes it)

// Digest of the stock image, then the patches applied to the copy discovery reads.
bool native_blocks_prepare(Program& p, NbProgramSpec* nb, const std::vector<std::string>& patches) {
  u8 d[32];
  sha256_compute(p.rom.data.data(), p.rom.data.size(), d);
  char hex[65];
  digest_hex(d, 32, hex);
  nb->source_sha256 = hex;
  if (nb->symbol.empty()) nb->symbol = sanitize(nb->name) + "_program";
  if (!valid_name(nb->symbol)) {
    std::fprintf(stderr, "recomp: --nb-symbol must be a C++ name\n");
    return false;
  }
  for (const std::string& text : patches) {
    size_t colon = text.find(':');
    NbPatch pt;
    char* end = nullptr;
    pt.rom_offset = (unsigned)std::strtoul(text.c_str(), &end, 0);
    std::string bytes = colon == std::string::npos ? "" : text.substr(colon + 1);
    if (colon == std::string::npos || end != text.c_str() + colon || bytes.empty() || bytes.size() % 2) {
      std::fprintf(stderr, "recomp: --nb-patch is OFFSET:HEXBYTES, not '%s'\n", text.c_str());
      return false;
    }
    for (size_t i = 0; i < bytes.size(); i += 2) {
      if (!std::isxdigit((unsigned char)bytes[i]) || !std::isxdigit((unsigned char)bytes[i + 1])) {
        std::fprintf(stderr, "recomp: --nb-patch bytes must be hexadecimal: '%s'\n", text.c_str());
        return false;
      }
      pt.runtime.push_back((unsigned char)std::strtoul(bytes.substr(i, 2).c_str(), nullptr, 16));
    }
    if ((size_t)pt.rom_offset + pt.runtime.size() > p.rom.data.size()) {
      std::fprintf(stderr, "recomp: --nb-patch '%s' lies outside the ROM\n", text.c_str());
      return false;
    }
    pt.original.assign(p.rom.data.begin() + pt.rom_offset, p.rom.data.begin() + pt.rom_offset + pt.runtime.size());
    for (const NbPatch& q : nb->patches)
      if (pt.rom_offset < q.rom_offset + q.runtime.size() && q.rom_offset < pt.rom_offset + pt.runtime.size()) {
        std::fprintf(stderr, "recomp: --nb-patch '%s' overlaps another patch\n", text.c_str());
        return false;
      }
    nb->patches.push_back(pt);
  }
  if (!nb->patches.empty() && nb->profile == 0) {
    std::fprintf(stderr, "recomp: a program with patches needs a non-zero --nb-profile\n");
    return false;
  }
  std::sort(nb->patches.begin(), nb->patches.end(),
            [](const NbPatch& a, const NbPatch& b) { return a.rom_offset < b.rom_offset; });
  for (const NbPatch& pt : nb->patches)
    std::copy(pt.runtime.begin(), pt.runtime.end(), p.rom.data.begin() + pt.rom_offset);
  return true;
}

// Every point of every body, as the translated bodies reach them. Only the program is
// written (the translated tree is a run of its own: it serves the stock image).
int native_blocks_write(const Program& p, NbProgramSpec nb, const std::string& out) {
  std::vector<NbPoint> points;
  for (const Body& b : p.bodies)
    for (const auto& [k, info] : b.states) points.push_back({k.pc, k.mx, info.e});
  nb.image = &p.rom.data;
  nb.offset_of = [&p](unsigned a) { return rom_offset(p.rom, a); };
  NbEmitStats st;
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  if (ec || !nb_emit_program(nb, points, out + "/native_blocks.cpp", &st)) {
    std::fprintf(stderr, "recomp: cannot write the native-block program under '%s'\n", out.c_str());
    return 1;
  }
  std::fprintf(stderr, "[recomp] %s: native-block program %s, %zu entries over %zu addresses (%zu left to the interpreter)\n",
               p.id.c_str(), nb.name.c_str(), st.entries, st.addresses, st.absent);
  return 0;
}

const char kSynopsis[] =
    "usage: recomp ROM --out DIR [--manifest FILE]... [--hooks FILE]... [--wram FILE] [--id ID] [--namespace NS]\n"
    "              [--builtin] [--map lorom|hirom] [--units N] [--style exact|fused] [--list]\n"
    "       recomp ROM --out DIR --native-blocks NAME [--nb-symbol SYM] [--nb-profile N] [--nb-patch OFFSET:HEX]...\n"
    "              [--nb-specialise] [--nb-units N] [--manifest FILE]... [--map lorom|hirom]\n";

const char kOptions[] =
    "Translates a LoROM or HiROM image (a copier header is left out) into a generated tree\n"
    "under DIR: bodies.h, bodies_0.cpp .. bodies_N-1.cpp and module.cpp.\n"
    "\n"
    "  --out DIR            the folder to write (made when missing)\n"
    "  --manifest FILE      entries: a tier-2 capture manifest or journal as the engine writes\n"
    "                       it (its discoveries become routine entries), or a hand-written\n"
    "                       entry list (entry/jump/ram lines); repeatable\n"
    "  --hooks FILE         a native-entry hook table: the bodies of the routines it names\n"
    "                       offer them to the native first; repeatable\n"
    "  --wram FILE          128 KiB of work RAM (snesrun --wram) to translate routines in\n"
    "                       banks $7E/$7F from, each guarded by the bytes it read\n"
    "  --id ID              the module's id (default main)\n"
    "  --namespace NS       the C++ namespace of the bodies (default: from the id)\n"
    "  --builtin            the title's tree: also export the built-in dispatch tables\n"
    "  --map lorom|hirom    the mapping (default: from the image's header)\n"
    "  --units N            translation units for the bodies, 1..256 (default 8)\n"
    "  --style exact|fused  cycle accounting of entries the manifests give no style:\n"
    "                       per instruction (exact, the default) or per straight-line run\n"
    "  --list               print the entries and bodies found instead of writing\n"
    "  --native-blocks NAME write the native-block program NAME (DIR/native_blocks.cpp)\n"
    "                       instead of the tree, from the same discovery\n"
    "  --nb-symbol SYM      the program record's C++ name (default NAME_program)\n"
    "  --nb-profile N       the program's profile number (default 0)\n"
    "  --nb-patch OFF:HEX   bytes written at file offset OFF of the image before discovery\n"
    "                       (the image the program serves carries them); repeatable\n"
    "  --nb-specialise      a block of its own for every entry, its operand a constant\n"
    "  --nb-units N         spread the blocks over N - 1 more files, 1..64\n"
    "  --help               this text\n"
    "\n"
    "Exit status: 0 on success, 1 when an input cannot be read or an output written,\n"
    "2 on bad usage.\n";

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "recomp: %s\n%s(recomp --help lists every option)\n", why, kSynopsis);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  Program p;
  std::string rom_path, out, map;
  std::vector<std::string> manifests, hook_tables;
  std::string wram_path;
  bool list = false;
  NbProgramSpec nb;  // --native-blocks: the native-block program as well
  std::vector<std::string> nb_patches;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage((a + " needs a value").c_str());
      return argv[++i];
    };
    if (a == "--out") out = value();
    else if (a == "--manifest") manifests.push_back(value());
    else if (a == "--hooks") hook_tables.push_back(value());
    else if (a == "--wram") wram_path = value();
    else if (a == "--id") p.id = value();
    else if (a == "--namespace") p.ns = value();
    else if (a == "--builtin") p.builtin = true;
    else if (a == "--map") map = value();
    else if (a == "--units") {
      p.units = (unsigned)std::strtoul(value().c_str(), nullptr, 10);
      if (p.units < 1 || p.units > 256) usage("--units is 1..256");
    }
    else if (a == "--list") list = true;
    else if (a == "--style") {
      std::string v = value();
      if (v != "exact" && v != "fused") usage("--style is exact or fused");
      p.default_style = v == "fused" ? kStyleFused : kStyleExact;
    }
    else if (a == "--native-blocks") nb.name = value();
    else if (a == "--nb-symbol") nb.symbol = value();
    else if (a == "--nb-profile") nb.profile = (unsigned)std::strtoul(value().c_str(), nullptr, 0);
    else if (a == "--nb-patch") nb_patches.push_back(value());
    else if (a == "--nb-specialise") nb.specialise = true;
    else if (a == "--nb-units") {
      nb.units = (unsigned)std::strtoul(value().c_str(), nullptr, 10);
      if (nb.units < 1 || nb.units > 64) usage("--nb-units is 1..64");
    }
    else if (a == "--help" || a == "-h") {
      std::printf("%s\n%s", kSynopsis, kOptions);
      return 0;
    } else if (a.size() > 1 && a[0] == '-') usage(("unknown option " + a).c_str());
    else if (rom_path.empty()) rom_path = a;
    else usage("only one ROM");
  }
  if (rom_path.empty()) usage("no ROM given");
  if (out.empty() && !list) usage("no --out folder given");
  if (!map.empty() && map != "lorom" && map != "hirom") usage("--map is lorom or hirom");
  if (p.id.empty()) usage("--id must not be empty");
  if (p.ns.empty()) p.ns = sanitize(p.id);
  if (!valid_name(p.ns)) usage("--namespace must be a C++ name");

  std::string raw;
  if (!read_file(rom_path, &raw) || raw.size() < 0x8000) {
    std::fprintf(stderr, "recomp: cannot read a ROM image from '%s'\n", rom_path.c_str());
    return 1;
  }
  // A copier header is not part of the ROM: digests and code see the image without it.
  size_t skip = raw.size() % 0x8000 == 512 ? 512 : 0;
  p.rom.data.assign(raw.begin() + (long)skip, raw.end());
  if (map.empty()) {
    bool lo = header_plausible(p.rom.data, 0x7FC0, 0x20), hi = header_plausible(p.rom.data, 0xFFC0, 0x21);
    p.rom.hirom = hi && !lo;
  } else {
    p.rom.hirom = map == "hirom";
  }

  // Vectors: native ones with every width, emulation ones in 8-bit mode.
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
  if (!wram_path.empty()) {
    std::string text;
    if (!read_file(wram_path, &text) || text.size() != 0x20000) {
      std::fprintf(stderr, "recomp: '%s' is not a 128 KiB work-RAM snapshot\n", wram_path.c_str());
      return 1;
    }
    p.wram.assign(text.begin(), text.end());
    p.wram_known.assign(0x20000, true);
  }
  for (const std::string& m : manifests) {
    std::string text;
    if (!read_file(m, &text)) {
      std::fprintf(stderr, "recomp: cannot read the manifest '%s'\n", m.c_str());
      return 1;
    }
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && text[first] == '{') read_capture_manifest(p, text);
    else if (!read_entry_list(p, text, m)) return 1;
  }
  for (const std::string& path : hook_tables) {
    std::string text;
    if (!read_file(path, &text)) {
      std::fprintf(stderr, "recomp: cannot read the hook table '%s'\n", path.c_str());
      return 1;
    }
    if (!read_hook_table(p, text, path)) return 1;
  }
  size_t hooks_applied = apply_hooks(p);
  if (!p.hooks.empty())
    std::fprintf(stderr, "[recomp] %s: %zu of %zu native-entry hooks applied\n", p.id.c_str(), hooks_applied,
                 p.hooks.size());
  if (!nb.name.empty() && !native_blocks_prepare(p, &nb, nb_patches)) return 2;
  discover(p);
  if (!nb.name.empty()) return native_blocks_write(p, nb, out);
  if (list) {
    for (const Body& b : p.bodies)
      std::printf("%06X %s %s states=%zu%s%s%s\n", b.entry->pc, body_name(b).c_str(),
                  b.entry->kind == kResume ? "resume" : b.entry->kind == kVector ? "vector" : b.entry->kind == kSeed ? "seed" : b.entry->kind == kChain ? "chain" : "routine", b.states.size(),
                  b.entry->hook.empty() ? "" : (" hook=" + b.entry->hook).c_str(), b.fused ? " fused" : "",
                  p.port_wait_heads.count(b.entry->pc) ? " port-wait" : "");
    return 0;
  }
  unsigned files = 0;
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  if (ec || !emit(p, out, &files)) {
    std::fprintf(stderr, "recomp: cannot write the generated tree under '%s'\n", out.c_str());
    return 1;
  }
  size_t states = 0;
  for (const Body& b : p.bodies) states += b.states.size();
  std::fprintf(stderr, "[recomp] %s: %zu entries, %zu bodies, %zu instructions, %u units\n", p.id.c_str(),
               p.entries.size(), p.bodies.size(), states, files);
  return 0;
}
