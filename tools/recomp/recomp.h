// The recompiler's records and its components, one file each under tools/recomp/:
// the ROM mapping (rom.cpp), the program record's helpers and file reading
// (program.cpp), the manifest and hook-table readers (manifest.cpp), discovery
// (discover.cpp), the fused-run planner (fused.cpp), idle detection in exact bodies
// (idle.cpp), the emitter of the translated tree (emit.cpp), the native-block
// program's preparation (native_blocks.cpp, which blocks.cpp writes) and the command
// line (main.cpp). Discovery fills one Program; the emitter and the native-block
// writer only read it.
#pragma once
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

struct NbProgramSpec;

namespace recomp {

// ---------------------------------------------------------------------------
// ROM image

struct Rom {
  std::vector<unsigned char> data;  // headerless
  bool hirom = false;
};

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

// A table of targets in ROM that a computed jump or call reads (see table_targets).
struct JumpTable {
  unsigned start = 0;  // 24-bit address of the first word
  unsigned words = 0;  // targets read
  unsigned bytes = 0;  // the table's extent
};

struct Program {
  Rom rom;
  std::map<unsigned, Entry> entries;
  std::map<unsigned, std::vector<unsigned>> jump_lists;
  std::map<unsigned, JumpTable> jump_tables;  // by the jump's address
  std::vector<Hook> hooks;
  // Work RAM as the program leaves it before running routines from there (banks $7E
  // and $7F, from --wram and 'ram' lines); code is read from it only where known.
  std::vector<unsigned char> wram = std::vector<unsigned char>(0x20000, 0);
  std::vector<bool> wram_known = std::vector<bool>(0x20000, false);
  std::vector<Body> bodies;
  // Heads of loops that poll an audio-unit port: the bodies hand them to the engine's
  // port-poll replay, and the engine does not enter bodies there.
  std::set<unsigned> port_wait_heads;
  // Work-RAM addresses the code jumps or calls to whose bytes no snapshot or 'ram'
  // line supplies: the interpreter runs what is there.
  std::set<unsigned> wram_targets_unknown;
  std::string id = "main";
  std::string ns;
  bool builtin = false;
  unsigned units = 8;
  unsigned state_limit = 60000;
  int default_style = kStyleExact;  // of entries without a style of their own (--style)
};

inline bool in_wram(unsigned a24) { return ((a24 >> 16) & 0xFE) == 0x7E; }
inline unsigned wram_index(unsigned a24) { return a24 & 0x1FFFF; }

// An instruction as discovery decodes it from the code bytes.
struct Insn {
  unsigned op = 0;
  unsigned len = 0;
  unsigned bytes[4] = {};
  bool ok = false;
};

// A loop that polls an audio-unit port in the shape the engine's port-poll replay
// stands in for (see port_wait_loop).
struct PortWait {
  unsigned addr = 0;      // the port's 16-bit address, or 24-bit for the long forms
  bool long_form = false;
  unsigned branch_pc = 0;
};

// The straight-line runs of a fused body: where each begins, and its cycles and
// instructions by its start.
struct FusedRun {
  unsigned cycles = 0, insns = 0;
};
struct FusedPlan {
  std::set<StateKey> starts;
  std::map<StateKey, FusedRun> runs;  // by start
};

// rom.cpp
bool header_plausible(const std::vector<unsigned char>& d, size_t at, unsigned map_want);
long rom_offset(const Rom& r, unsigned a24);
bool rom_byte(const Rom& r, unsigned a24, unsigned* out);
bool code_byte(const Program& p, unsigned a24, unsigned* out);
bool code_mapped(const Program& p, unsigned a24);

// program.cpp
std::string hex(unsigned v, int w);
std::string mx_suffix(unsigned mx);
std::string entry_name(const Entry& e);
Entry& add_entry(Program& p, unsigned pc, EntryKind kind, unsigned mx, int e);
bool read_file(const std::string& path, std::string* out);
std::string sanitize(const std::string& id);

// manifest.cpp
bool parse_addr(const std::string& s, unsigned* out);
bool parse_mode(const std::string& s, unsigned* mx);
bool valid_name(const std::string& n);
void read_capture_manifest(Program& p, const std::string& text);
bool read_hook_table(Program& p, const std::string& text, const std::string& path);
bool read_entry_list(Program& p, const std::string& text, const std::string& path);

// discover.cpp
int insn_length(unsigned op, bool m16, bool x16);
Insn decode(const Program& p, unsigned pc, unsigned mx);
unsigned operand16(const Insn& in);
unsigned operand24(const Insn& in);
unsigned next_pc(unsigned pc, unsigned len);
bool is_branch(unsigned op);
unsigned branch_target(unsigned pc, const Insn& in);
bool handed_back(unsigned op);
std::vector<unsigned> p_successors(unsigned mx, unsigned op, unsigned operand, int e);
const Entry* tail_entry(const Program& p, unsigned pc, const Entry* self);
bool lacks_variant(const Entry& en, unsigned mx, int e);
std::vector<unsigned> table_targets(const Program& p, unsigned pc, const Insn& in, unsigned mx, JumpTable* table);
bool port_wait_loop(const Program& p, unsigned head, unsigned mx, PortWait* out);
bool engine_wait_loop(const Program& p, unsigned head, unsigned mx);
void seed_vectors(Program& p);
size_t apply_hooks(Program& p);
void discover(Program& p);

// fused.cpp
bool p_write(unsigned op);
std::vector<unsigned> p_write_successors(const Insn& in, unsigned mx, int e);
FusedPlan plan_fused(const Program& p, const Body& b, const std::map<StateKey, unsigned>& part_of);

// idle.cpp
std::set<StateKey> idle_states(const Program& p, const Body& b);

// emit.cpp
// The call of the semantics of the instruction decoded at k: opcode and width in the
// name, the operand bytes packed little-endian, kRcNoIdle where the state cannot repeat.
// Where a straight-line run goes on after an instruction: into the next one (or a
// constant jump's target), into a conditional branch's target; and whether one is set
// up there (it goes on over at least kRunOpensAfter instructions).
constexpr unsigned kRunNext = 1, kRunTaken = 2, kRunOpens = 4;
constexpr unsigned kRunOpensAfter = 3;
std::string insn_call(const Insn& in, const StateKey& k, bool fused, bool no_idle, unsigned run_on = 0);
std::string body_name(const Body& b);
// A JMP, JML, BRA or BRL whose target is its own address: a loop of one instruction.
bool jumps_to_itself(const StateKey& k, const Insn& in);
bool emit(const Program& p, const std::string& dir, unsigned* files_written);

// native_blocks.cpp
bool native_blocks_prepare(Program& p, NbProgramSpec* nb, const std::vector<std::string>& patches);
int native_blocks_write(const Program& p, NbProgramSpec nb, const std::string& out);

}  // namespace recomp
