// The instruction semantics translated bodies call (generated/recomp_ops.h), checked
// against the per-instruction 65816 vectors: each sampled case runs the opcode's
// instance for the case's mode over a flat 16 MiB memory, and the registers, the
// listed memory bytes and the cycle count (the length of the case's bus-cycle list)
// must come out as the vector says. No byte outside the case's final memory list
// may be written. The first cases of every file also run through the call the
// recompiler writes for them, decoded from the case's memory.
//
// The semantics are compiled here a second time, over this file's own bus: the
// names the header reaches the console through are bound to the flat memory and the
// end-of-instruction and checkpoint calls to recording fakes, all before the header
// is read. The instances get a name of their own, so they stay apart from the
// engine's.
#define rc_op rc_op_flat
#define recomp_run_insn_end flat_insn_end
#define recomp_run_checkpoint flat_checkpoint_yield
#define bridge_bus_read flat_bus_read
#define bridge_bus_write flat_bus_write
#define bridge_bus_read_word flat_bus_read_word
#define bridge_bus_write_word flat_bus_write_word
#include "generated/recomp_ops.h"
#undef rc_op
#undef recomp_run_insn_end
#undef recomp_run_checkpoint
#undef bridge_bus_read
#undef bridge_bus_write
#undef bridge_bus_read_word
#undef bridge_bus_write_word

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/cpu_addressing.h"
#include "tests/support/json.h"
#include "tests/support/support.h"

namespace {

// --- the flat bus and the recording fakes

struct FlatBus {
  std::vector<u8> ram = std::vector<u8>(1u << 24);
  std::vector<u32> written;
  u32 cycles = 0;       // what the instruction committed
  u32 insn_ends = 0;    // how often it committed
  u32 checkpoints = 0;  // how often it asked to stop first
  bool may_idle = false;  // what the last checkpoint was told
};
FlatBus* g_flat = nullptr;

}  // namespace

u8 flat_bus_read(void*, u32 a) { return g_flat->ram[a & 0xFFFFFF]; }
void flat_bus_write(void*, u32 a, u8 v) {
  g_flat->ram[a & 0xFFFFFF] = v;
  g_flat->written.push_back(a & 0xFFFFFF);
}
// Word accesses go byte by byte, as the vectors' bus-cycle lists do.
bool flat_bus_read_word(void*, u32, u32, u16*) { return false; }
bool flat_bus_write_word(void*, u32, u32, u16, bool) { return false; }
void flat_insn_end(CpuState*, u32 cycles, u32, bool, u16, bool) {
  g_flat->cycles = cycles;
  g_flat->insn_ends++;
}
u32 flat_checkpoint_yield(CpuState*, u16, bool may_idle, bool) {
  g_flat->checkpoints++;
  g_flat->may_idle = may_idle;
  return kRcRunNone;
}

namespace {

using OpFn = u32 (*)(CpuState*, u16, u32);

// The opcodes the vector folder holds, with an instance for each width index
// (m << 1) | x, as generated code names them.
template <int OP>
constexpr std::pair<int, std::array<OpFn, 4>> row() {
  return {OP, {&rc_op_flat<OP, true, true>, &rc_op_flat<OP, true, false>, &rc_op_flat<OP, false, true>,
               &rc_op_flat<OP, false, false>}};
}
const std::pair<int, std::array<OpFn, 4>> kOps[] = {
    row<0x08>(), row<0x09>(), row<0x0A>(), row<0x18>(), row<0x1A>(), row<0x1B>(), row<0x29>(), row<0x2A>(),
    row<0x38>(), row<0x3A>(), row<0x3B>(), row<0x48>(), row<0x49>(), row<0x4A>(), row<0x4B>(), row<0x58>(),
    row<0x5A>(), row<0x5B>(), row<0x69>(), row<0x6A>(), row<0x78>(), row<0x7B>(), row<0x88>(), row<0x89>(),
    row<0x8A>(), row<0x8B>(), row<0x98>(), row<0x9A>(), row<0x9B>(), row<0xA0>(), row<0xA2>(), row<0xA8>(),
    row<0xA9>(), row<0xAA>(), row<0xB8>(), row<0xBA>(), row<0xBB>(), row<0xC0>(), row<0xC8>(), row<0xC9>(),
    row<0xCA>(), row<0xD8>(), row<0xDA>(), row<0xE0>(), row<0xE8>(), row<0xE9>(), row<0xEA>(), row<0xEB>(),
    row<0xF8>(), row<0xFB>(),
    // The addressing forms' cases (tests/support/cpu_addressing.h).
    row<0x44>(), row<0x54>(), row<0x62>(), row<0x6C>(), row<0x74>(), row<0x7C>(), row<0x8D>(), row<0x91>(),
    row<0x96>(), row<0x99>(), row<0x9D>(), row<0x9E>(), row<0x9F>(), row<0xA1>(), row<0xA3>(), row<0xA5>(),
    row<0xA7>(), row<0xAD>(), row<0xAF>(), row<0xB1>(), row<0xB2>(), row<0xB3>(), row<0xB5>(), row<0xB6>(),
    row<0xB7>(), row<0xB9>(), row<0xBC>(), row<0xBD>(), row<0xBE>(), row<0xBF>(), row<0xD4>(), row<0xDC>(),
    row<0xF6>(), row<0xFC>(), row<0xFE>(),
};
// Opcodes a body never performs: it hands them to the engine (the interpreter's own
// vector run covers them).
bool handed_to_engine(int op) { return op == 0x00 || op == 0x02 || op == 0x42 || op == 0xCB || op == 0xDB; }

const std::array<OpFn, 4>* instances(int op) {
  for (const auto& r : kOps)
    if (r.first == op) return &r.second;
  return nullptr;
}

// The first `limit` cases of a vector file (one case per line), as parsed objects.
bool read_cases(const std::string& path, size_t limit, std::vector<zvtest::Json>* out, std::string* err) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) {
    *err = "cannot open";
    return false;
  }
  std::string line;
  char buf[4096];
  bool ok = true;
  while (out->size() < limit && gzgets(f, buf, sizeof buf)) {
    line += buf;
    if (line.empty() || line.back() != '\n') continue;
    size_t b = line.find('{'), e = line.rfind('}');
    if (b != std::string::npos && e != std::string::npos && e > b) {
      zvtest::Json c;
      if (!zvtest::json_parse(std::string_view(line).substr(b, e - b + 1), &c, err)) {
        ok = false;
        break;
      }
      out->push_back(std::move(c));
    }
    line.clear();
  }
  gzclose(f);
  return ok;
}

u32 field(const zvtest::Json& o, const char* key) {
  const zvtest::Json* v = o.get(key);
  return v ? (u32)v->as_int() : 0;
}

// The calls the build wrote for the first cases of every file (tools/vector-cases): the
// recompiler decoded each case's instruction from its memory and wrote the call a
// body makes, operand bytes and no-capture mark packed as bodies pack them.
template <int OP, int MX>
u32 vector_op(CpuState* c, u16 pc, u32 v) {
  return rc_op_flat<OP, (MX & 2) == 0, (MX & 1) == 0>(c, pc, v);
}
struct VectorBody {
  const char* file;
  u32 case_index;
  u32 (*call)(CpuState*);
};
const VectorBody kVectorBodies[] = {
#include "vector_bodies.inc"
    {nullptr, 0, nullptr},
};

// Runs one case through the opcode's instance for its mode, or through the body's
// call when one is given; an empty string when it matches, else what differs.
std::string run_case(const zvtest::Json& cs, const std::array<OpFn, 4>& fns, FlatBus& bus,
                     u32 (*body)(CpuState*) = nullptr) {
  const zvtest::Json& ini = *cs.get("initial");
  const zvtest::Json& fin = *cs.get("final");
  CpuState c{};
  c.e = field(ini, "e") ? 1 : 0;
  c.A = (u16)field(ini, "a");
  c.X = (u16)field(ini, "x");
  c.Y = (u16)field(ini, "y");
  c.S = (u16)field(ini, "s");
  c.D = (u16)field(ini, "d");
  c.DB = (u8)field(ini, "dbr");
  c.PB = (u8)field(ini, "pbr");
  cpu_state_set_p(&c, (u8)field(ini, "p"));
  const u16 pc = (u16)field(ini, "pc");
  for (const zvtest::Json& e : ini.get("ram")->items) bus.ram[(u32)e[0].as_int() & 0xFFFFFF] = (u8)e[1].as_int();
  bus.written.clear();
  bus.insn_ends = bus.checkpoints = 0;

  const int op = bus.ram[(u32)c.PB << 16 | pc];
  u32 v = 0;
  for (int i = 0; i < 3; i++) v |= (u32)bus.ram[(u32)c.PB << 16 | (u16)(pc + 1 + i)] << (8 * i);
  const u32 mx = rc_mode(&c);
  // Every other case carries the no-capture mark above its operand bytes, which only
  // the checkpoint may see.
  const u32 no_idle = (pc & 1) ? kRcNoIdle : 0;
  g_recomp_transfer = {};
  u32 st = body ? body(&c) : fns[mx](&c, pc, v | no_idle);
  u16 next = (u16)(pc + rc_insn_length((u32)op, !(mx & 2), !(mx & 1)));
  // What the body's code after the instruction does: a computed jump goes to the
  // target the instruction left, a block move that goes on stays where it is.
  if (op == 0x6C || op == 0x7C || op == 0xDC || op == 0xFC) {
    next = (u16)g_recomp_transfer.target;
    c.PB = (u8)(g_recomp_transfer.target >> 16);
  } else if ((op == 0x44 || op == 0x54) && (st & kRcTaken)) {
    next = pc;
    st &= ~kRcTaken;
  }

  std::string diff;
  char tmp[96];
  auto cmp = [&](const char* name, u32 got, u32 want) {
    if (got == want) return;
    std::snprintf(tmp, sizeof tmp, " %s=%X (want %X)", name, got, want);
    diff += tmp;
  };
  cmp("pc", next, field(fin, "pc"));
  cmp("s", c.S, field(fin, "s"));
  cmp("p", cpu_state_pack_p(&c), field(fin, "p"));
  cmp("a", c.A, field(fin, "a"));
  cmp("x", c.X, field(fin, "x"));
  cmp("y", c.Y, field(fin, "y"));
  cmp("dbr", c.DB, field(fin, "dbr"));
  cmp("d", c.D, field(fin, "d"));
  cmp("pbr", c.PB, field(fin, "pbr"));
  cmp("e", c.e, field(fin, "e"));
  cmp("cycles", bus.cycles, (u32)cs.get("cycles")->size());
  cmp("status", st, 0);
  cmp("commits", bus.insn_ends, 1);
  cmp("checkpoints", bus.checkpoints, 1);
  cmp("may_idle", bus.may_idle, no_idle == 0);
  std::vector<u32> listed;
  for (const zvtest::Json& e : fin.get("ram")->items) {
    u32 a = (u32)e[0].as_int() & 0xFFFFFF;
    listed.push_back(a);
    cmp("ram", a << 8 | bus.ram[a], a << 8 | (u8)e[1].as_int());
  }
  for (u32 a : bus.written)
    if (std::find(listed.begin(), listed.end(), a) == listed.end()) cmp("stray write at", a, 0xFFFFFFFF);
  // Clear what the case put in memory.
  for (const zvtest::Json& e : ini.get("ram")->items) bus.ram[(u32)e[0].as_int() & 0xFFFFFF] = 0;
  for (u32 a : bus.written) bus.ram[a] = 0;
  return diff;
}

TEST(RecompVectorSemantics, SampledCasesOfEveryFileMatchTheVectors) {
  const std::string dir = zvtest::testdata_dir() + "/cpu65816";
  if (!zvtest::dir_exists(dir)) GTEST_SKIP() << "vector folder " << dir << " is absent";
  std::vector<std::string> files;
  for (const auto& ent : std::filesystem::directory_iterator(dir)) {
    std::string n = ent.path().filename().string();
    if (n.size() > 8 && n.compare(n.size() - 8, 8, ".json.gz") == 0) files.push_back(n);
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());

  FlatBus bus;
  g_flat = &bus;
  // The cases are in random order: the first ones of a file are a fair sample.
  constexpr size_t kSample = 400;
  bool native = false, emulation = false;
  size_t bodies = 0;
  for (const std::string& name : files) {
    const int op = std::stoi(name.substr(0, 2), nullptr, 16);
    if (handed_to_engine(op)) continue;
    const std::array<OpFn, 4>* fns = instances(op);
    if (!fns) {
      ADD_FAILURE() << name << ": no instance of opcode " << name.substr(0, 2) << " is compiled into this check";
      continue;
    }
    std::vector<zvtest::Json> cases;
    std::string err;
    ASSERT_TRUE(read_cases(dir + "/" + name, kSample, &cases, &err)) << name << ": " << err;
    ASSERT_FALSE(cases.empty()) << name;
    int failed = 0;
    for (const zvtest::Json& cs : cases) {
      if (!cs.get("initial") || !cs.get("final") || !cs.get("cycles") || !cs.get("initial")->get("ram") ||
          !cs.get("final")->get("ram")) {
        ADD_FAILURE() << name << ": malformed case";
        continue;
      }
      (field(*cs.get("initial"), "e") ? emulation : native) = true;
      std::string diff = run_case(cs, *fns, bus);
      if (!diff.empty() && ++failed <= 3) {
        const zvtest::Json* nm = cs.get("name");
        ADD_FAILURE() << name << " \"" << (nm ? nm->str : "?") << "\":" << diff;
      }
    }
    EXPECT_EQ(failed, 0) << name << ": " << failed << " of " << cases.size() << " sampled cases differ";
    for (const VectorBody& vb : kVectorBodies) {
      if (!vb.file || name != vb.file) continue;
      ASSERT_LT(vb.case_index, cases.size()) << name;
      const zvtest::Json& cs = cases[vb.case_index];
      std::string diff = run_case(cs, *fns, bus, vb.call);
      const zvtest::Json* nm = cs.get("name");
      EXPECT_TRUE(diff.empty()) << name << " \"" << (nm ? nm->str : "?") << "\" through the generated call:" << diff;
      bodies++;
    }
  }
  EXPECT_TRUE(native && emulation) << "both modes sampled";
  // The build reads the same folder (and writes no rows when it found no files).
  if (kVectorBodies[0].file) {
    EXPECT_GT(bodies, 8u * 40);
  }
  g_flat = nullptr;
}

// The addressing forms the vector folder does not hold, with their documented
// addresses, wraps and cycles.
TEST(RecompVectorSemantics, AddressingFormsMatchTheirDocumentedEffects) {
  FlatBus bus;
  g_flat = &bus;
  const std::vector<zvtest::Json> cases = zvtest::cpu_addressing_cases();
  ASSERT_FALSE(cases.empty());
  for (const zvtest::Json& cs : cases) {
    const zvtest::Json& ini = *cs.get("initial");
    const u32 pc24 = field(ini, "pbr") << 16 | field(ini, "pc");
    u8 opcode = 0;
    for (const zvtest::Json& e : ini.get("ram")->items)
      if ((u32)e[0].as_int() == pc24) opcode = (u8)e[1].as_int();
    // A direct branch is the body's own jump to the target the recompiler worked out;
    // the instruction's instance leaves no transfer to compare.
    if (opcode == 0x80 || opcode == 0x82) continue;
    const std::array<OpFn, 4>* fns = instances(opcode);
    ASSERT_NE(fns, nullptr) << "no instance of opcode " << (int)opcode << " is compiled into this check";
    const std::string diff = run_case(cs, *fns, bus);
    EXPECT_TRUE(diff.empty()) << cs.get("name")->str << ":" << diff;
  }
  g_flat = nullptr;
}

}  // namespace
