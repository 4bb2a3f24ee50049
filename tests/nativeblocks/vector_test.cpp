// Blocks against the public per-instruction vectors: for a sample of the cases of
// every native-mode file (and the emulation-mode files of the instructions that are
// compiled for emulation mode), registers, memory and cycles equal the expected state
// after one step, through the generic block of each opcode and through the blocks of
// their own the generator writes for sampled cases; and a table of the corner cases
// that the vectors sample rarely.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_bus.h"
#include "tests/nativeblocks/vector_blocks.h"
#include "tests/support/cpu_addressing.h"
#include "tests/support/json.h"
#include "tests/support/support.h"

namespace nbtest {
namespace {

// Gives cpu.wram something to point at. Cases set up and compare memory through FakeBus::mem, not
// through this array.
u8 g_wram[16];

// A missing key reads as 0, so a vector that leaves out "e" is run, and expected to end, in native
// mode.
u32 field(const zvtest::Json& o, const char* key) {
  const zvtest::Json* v = o.get(key);
  return v ? (u32)v->as_int() : 0;
}

struct VectorOutcome {
  int cases = 0, failed = 0;
  std::string first_failure;
};

// Runs one case through a one-entry program whose block is `block` (the generic
// block of its opcode when null); what differs, or an empty string.
std::string run_case(const zvtest::Json& c, FakeBus& bus, const NativeBlockBus& table, NativeBlockFn block) {
  const zvtest::Json* ini = c.get("initial");
  const zvtest::Json* fin = c.get("final");
  const zvtest::Json* cyc = c.get("cycles");
  // Returns before any memory is loaded, so there is nothing to clear. The leading space matches
  // the other messages, which callers append after a colon.
  if (!ini || !fin || !cyc) return " malformed case";
  CpuState cpu{};
  cpu.wram = g_wram;
  cpu.e = field(*ini, "e") ? 1 : 0;
  cpu.A = (u16)field(*ini, "a");
  cpu.X = (u16)field(*ini, "x");
  cpu.Y = (u16)field(*ini, "y");
  cpu.S = (u16)field(*ini, "s");
  cpu.D = (u16)field(*ini, "d");
  cpu.PB = (u8)field(*ini, "pbr");
  cpu.DB = (u8)field(*ini, "dbr");
  // The separate m and x fields get no assignment of their own here; the entry and the location
  // below take them from what this call unpacks.
  set_p(&cpu, (u8)field(*ini, "p"));
  // Emulation mode keeps the stack in page 1, so a vector's S of $12F0 starts as $01F0.
  if (cpu.e) cpu.S = (u16)(0x0100 | (cpu.S & 0xFF));
  cpu.master_clock = 5000;
  // Each "ram" element is an [address, value] pair; addresses are cut to 24 bits.
  const zvtest::Json* iram = ini->get("ram");
  if (iram)
    for (const zvtest::Json& e : iram->items) bus.mem[(u32)e[0].as_int() & 0xFFFFFF] = (u8)e[1].as_int();
  const u32 pc = (u32)cpu.PB << 16 | field(*ini, "pc");
  // Built only after the initial memory is loaded, because entry_at is given bus.mem and the
  // instruction's bytes come from the case.
  NativeBlockInstruction entry = entry_at(bus.mem, pc, cpu.m, cpu.x, cpu.e);
  // Only the block is replaced; the rest of the entry stays as entry_at built it, so both kinds of
  // block run under the same conditions.
  if (block) entry.block = block;
  NativeBlockProgram program{"vectors", "", 0, &entry, 1, nb69_step, nb69_run_unlimited, nullptr, 0};
  NativeStepLocation loc{pc, 0, cpu.m, cpu.x, cpu.e, 0};
  NativeStepResult r{};
  // The bus is shared by successive cases, so what an earlier one counted must not carry over into
  // this step.
  bus.reset_counts();
  nb69_step(&r, &program, &table, &cpu, &loc, 0);
  std::string why;
  // Collects every differing register instead of stopping at the first. Values print in decimal: A
  // = $12 where $34 is expected adds " a=18 want 52".
  auto check = [&](const char* name, u32 got, u32 want) {
    if (got != want) why += std::string(" ") + name + "=" + std::to_string(got) + " want " + std::to_string(want);
  };
  check("status", r.status, 0);
  // next_pc24 holds the bank above the 16-bit address: $128003 is checked as pc $8003 and pbr $12.
  // The bank is checked again in cpu.PB, since the result and the CPU state must agree.
  check("pc", r.next_pc24 & 0xFFFF, field(*fin, "pc"));
  check("pbr", r.next_pc24 >> 16, field(*fin, "pbr"));
  check("pb", cpu.PB, field(*fin, "pbr"));
  check("a", cpu.A, field(*fin, "a"));
  check("x", cpu.X, field(*fin, "x"));
  check("y", cpu.Y, field(*fin, "y"));
  check("s", cpu.S, field(*fin, "s"));
  check("d", cpu.D, field(*fin, "d"));
  check("dbr", cpu.DB, field(*fin, "dbr"));
  check("p", cpu.P, field(*fin, "p"));
  check("e", cpu.e, field(*fin, "e"));
  // The vector lists one element per cycle, so the array's length is the expected count.
  // cpu_cycles starts at 0 because cpu is value-initialised.
  check("cycles", (u32)cpu.cpu_cycles, (u32)cyc->size());
  // P exists both packed and as separate flag fields; a block that updates only one of the two
  // fails here even when the packed value is right.
  check("p-rebuilt", cpu.P, cpu_mirrors_to_p(&cpu));
  const zvtest::Json* fram = fin->get("ram");
  // Only addresses listed in the final state are compared, and one mismatch is enough, so " ram"
  // appears at most once.
  if (fram)
    for (const zvtest::Json& e : fram->items)
      if (bus.mem[(u32)e[0].as_int() & 0xFFFFFF] != (u8)e[1].as_int()) {
        why += " ram";
        break;
      }
  // Leave the memory clean for the next case.
  if (iram)
    for (const zvtest::Json& e : iram->items) bus.mem[(u32)e[0].as_int() & 0xFFFFFF] = 0;
  // The final list can name addresses the initial one lacks, such as bytes the instruction stored,
  // so both lists are cleared.
  if (fram)
    for (const zvtest::Json& e : fram->items) bus.mem[(u32)e[0].as_int() & 0xFFFFFF] = 0;
  return why;
}

std::string case_name(const zvtest::Json& c) {
  const zvtest::Json* nm = c.get("name");
  return nm ? nm->str : std::string("?");
}

// Runs up to `sample` cases of one file through a one-entry program.
VectorOutcome run_cases(const zvtest::Json& doc, int sample, bool paired) {
  VectorOutcome out;
  FakeBus bus;
  bus.paired = paired;
  NativeBlockBus table = make_bus(&bus);
  const size_t n = doc.items.size();
  // Spreads the sample over the whole file. The division rounds down, so more than `sample` cases
  // can run: 299 cases with a sample of 150 give stride 1 and all 299 run. The lower bound of 1
  // keeps short files from giving stride 0, which would never end the loop. `sample` must not be
  // 0.
  const size_t stride = std::max<size_t>(1, n / (size_t)sample);
  for (size_t ci = 0; ci < n; ci += stride) {
    std::string why = run_case(doc.items[ci], bus, table, nullptr);
    out.cases++;
    // The increment happens only for a failing case, and its old value is 0 only for the first, so
    // later failures are counted without replacing the message.
    if (!why.empty() && out.failed++ == 0) out.first_failure = case_name(doc.items[ci]) + ":" + why;
  }
  return out;
}

// Emulation-mode blocks exist only for the instructions compiled in that mode; those
// with the interpreter's documented page-1 stack deviation are left to it.
bool file_checked(u32 op, bool emulation) {
  // Native-mode files always pass both tests; the opcode matters only for emulation mode.
  if (emulation && !nb69_emulation_ok(op)) return false;
  // PHD, PLD, PLB, JSL and RTL, in that order.
  return !(emulation && (op == 0x0B || op == 0x2B || op == 0xAB || op == 0x22 || op == 0x6B));
}

// False when the file can't be read or parsed. The parser's message is dropped; the caller reports
// the file name.
bool read_vector_file(const std::string& f, zvtest::Json* doc) {
  std::string text, err;
  if (!zvtest::read_gz_file(zvtest::testdata_dir() + "/cpu65816/" + f, &text)) return false;
  return zvtest::json_parse(text, doc, &err);
}

// A directory that can't be opened gives an empty list, which the test turns into a skip rather
// than a failure.
std::vector<std::string> vector_files() {
  std::vector<std::string> files;
  std::string dir = zvtest::testdata_dir() + "/cpu65816";
  DIR* d = opendir(dir.c_str());
  if (!d) return files;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    // The suffix is 8 characters long, so a name needs at least one character before it.
    if (n.size() > 8 && n.compare(n.size() - 8, 8, ".json.gz") == 0) files.push_back(n);
  }
  closedir(d);
  // readdir promises no order; sorting makes runs and their failure output repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

// Each file's sample goes through the generic block of its opcode, and the cases the
// build wrote blocks of their own for (tools/vector-cases: the generator's blocks
// with the case's address and operand as constants, as the title's programs are
// built) go through those.
TEST(VectorTest, EveryFileAgreesOnASampleOfItsCases) {
  std::vector<std::string> files = vector_files();
  if (files.empty()) GTEST_SKIP() << "no vector files";
  int checked = 0;
  size_t specialised = 0;
  for (const std::string& f : files) {
    // The file name carries the opcode and the mode: "a9.n.json.gz" gives $A9 from its first two
    // characters, and the character at index 3 is 'e' for emulation mode. stoul throws if the name
    // doesn't start with a hex number.
    if (!file_checked((u32)std::stoul(f.substr(0, 2), nullptr, 16), f[3] == 'e')) continue;
    zvtest::Json doc;
    ASSERT_TRUE(read_vector_file(f, &doc)) << f;
    // The expected state is the same with paired on or off, so both settings run the same cases.
    for (bool paired : {false, true}) {
      SCOPED_TRACE(f + (paired ? " paired" : ""));
      VectorOutcome o = run_cases(doc, 150, paired);
      // Without this, a file with an empty array would pass having tested nothing.
      EXPECT_GT(o.cases, 0);
      EXPECT_EQ(o.failed, 0) << o.first_failure;
      // The cases the build wrote blocks of their own for, through those blocks.
      FakeBus bus;
      bus.paired = paired;
      NativeBlockBus table = make_bus(&bus);
      for (size_t i = 0; i < kVectorBlockCount; i++) {
        const VectorBlock& vb = kVectorBlocks[i];
        // Compares the text of the names; rows belonging to other files are passed over.
        if (f != vb.file) continue;
        // The index was fixed at build time, so it is checked against the file as read now before
        // it is used.
        ASSERT_LT(vb.case_index, doc.items.size());
        const zvtest::Json& c = doc.items[vb.case_index];
        std::string why = run_case(c, bus, table, vb.block);
        EXPECT_TRUE(why.empty()) << "specialised block of " << case_name(c) << ":" << why;
        // Counted once per paired setting, so a row whose file is checked adds 2 in total.
        specialised++;
      }
    }
    checked++;
  }
  // Counts files, not paired runs; a folder holding only a few vector files fails instead of
  // passing quietly.
  EXPECT_GT(checked, 30);
  // The build writes the blocks from the same folder (none when it found no files).
  if (kVectorBlockCount > 0) {
    // The 2 stands for the two paired settings: more than 60 runs means at least 31 rows were
    // used.
    EXPECT_GT(specialised, 2u * 30);
  }
}

// The addressing forms the vector folder does not hold, with their documented
// addresses, wraps and cycles, through the generic block of each opcode.
TEST(VectorTest, AddressingFormsMatchTheirDocumentedEffects) {
  const std::vector<zvtest::Json> cases = zvtest::cpu_addressing_cases();
  // An empty list would let the loops below pass without running a case.
  ASSERT_FALSE(cases.empty());
  for (bool paired : {false, true}) {
    FakeBus bus;
    bus.paired = paired;
    NativeBlockBus table = make_bus(&bus);
    // All cases share one bus, which works because run_case clears the addresses each case lists.
    for (const zvtest::Json& c : cases) {
      std::string why = run_case(c, bus, table, nullptr);
      EXPECT_TRUE(why.empty()) << case_name(c) << (paired ? " (paired)" : "") << ":" << why;
    }
  }
}

// --- corner cases on a one-entry program

struct Corner {
  const char* name;
  std::vector<u8> code;  // at 00:8000
  // Starting widths: 1 selects 8-bit, 0 selects 16-bit, m for the accumulator and memory, x for
  // the index registers.
  u32 m, x;
  // A plain function pointer, so the lambdas in the table can't capture anything. It runs after
  // the code bytes are placed and may override the register defaults.
  void (*setup)(CpuState*, FakeBus*);
  void (*verify)(const CpuState*, const FakeBus*, const NativeStepResult&);
};

// Each corner gets a new bus and CPU state, so nothing needs clearing afterwards. e stays 0 unless
// setup changes it, so corners start in native mode.
void run_corner(const Corner& c) {
  SCOPED_TRACE(c.name);
  FakeBus bus;
  NativeBlockBus table = make_bus(&bus);
  CpuState cpu{};
  cpu.wram = g_wram;
  cpu.S = 0x1FF0;
  cpu.m = (u8)c.m;
  cpu.x = (u8)c.x;
  cpu.P = cpu_mirrors_to_p(&cpu);
  for (size_t i = 0; i < c.code.size(); i++) bus.mem[0x8000 + i] = c.code[i];
  c.setup(&cpu, &bus);
  // Rebuilt a second time because setup may have changed flag fields such as d, c or z; the step
  // must start with P and the fields in agreement.
  cpu.P = cpu_mirrors_to_p(&cpu);
  NativeBlockInstruction entry = entry_at(bus.mem, 0x008000, cpu.m, cpu.x, cpu.e);
  NativeBlockProgram program{"corners", "", 0, &entry, 1, nb69_step, nb69_run_unlimited, nullptr, 0};
  NativeStepLocation loc{0x008000, 0, cpu.m, cpu.x, cpu.e, 0};
  NativeStepResult r{};
  nb69_step(&r, &program, &table, &cpu, &loc, 0);
  // A fatal assertion leaves only this function: verify is skipped for this corner, and the
  // remaining corners still run.
  ASSERT_EQ(r.status, 0u);
  EXPECT_EQ(cpu.P, cpu_mirrors_to_p(&cpu));
  c.verify(&cpu, &bus, r);
}

TEST(CornerTest, AddressingWidthsDecimalAndModeChanges) {
  // In the two abs,X rows, $10F0 + $20 = $1110 crosses a page: the load pays 4 + 1 cycles, while
  // the store takes 5 with or without a crossing.
  const Corner corners[] = {
      {"16-bit dp operand at D+$FF reads D+$100", {0xA5, 0xFF}, 0, 0,
       [](CpuState* c, FakeBus* b) {
         // $0200 + $FF = $02FF holds the low byte; the high byte comes from $0300, not from a wrap
         // back to $0200.
         c->D = 0x0200;
         b->mem[0x02FF] = 0x34;
         b->mem[0x0300] = 0x12;
       },
       [](const CpuState* c, const FakeBus*, const NativeStepResult&) { EXPECT_EQ(c->A, 0x1234); }},
      {"16-bit abs at DB:FFFF continues in the next bank", {0xAD, 0xFF, 0xFF}, 0, 0,
       [](CpuState* c, FakeBus* b) {
         c->DB = 0x7E;
         b->mem[0x7EFFFF] = 0xCD;
         b->mem[0x7F0000] = 0xAB;
       },
       [](const CpuState* c, const FakeBus*, const NativeStepResult&) { EXPECT_EQ(c->A, 0xABCD); }},
      {"16-bit long at FF:FFFF continues at 00:0000", {0xAF, 0xFF, 0xFF, 0xFF}, 0, 0,
       [](CpuState*, FakeBus* b) {
         // The address wraps at 24 bits. Low byte $01 and high byte $80 give $8001, whose bit 15
         // sets N.
         b->mem[0xFFFFFF] = 0x01;
         b->mem[0x000000] = 0x80;
       },
       [](const CpuState* c, const FakeBus*, const NativeStepResult&) {
         EXPECT_EQ(c->A, 0x8001);
         EXPECT_EQ(c->n, 1);
       }},
      {"decimal $9999 + 1 gives 0 with C and Z", {0x69, 0x01, 0x00}, 0, 0,
       [](CpuState* c, FakeBus*) {
         // Carry is clear from the zeroed CPU state, so ADC adds exactly 1. The decimal sum 10000
         // keeps four digits and carries out the fifth.
         c->A = 0x9999;
         c->d = 1;
       },
       [](const CpuState* c, const FakeBus*, const NativeStepResult&) {
         EXPECT_EQ(c->A, 0x0000);
         EXPECT_EQ(c->c, 1);
         EXPECT_EQ(c->z, 1);
       }},
      {"decimal $0009 + 1 gives $0010, C clear", {0x69, 0x01, 0x00}, 0, 0,
       [](CpuState* c, FakeBus*) {
         // A binary add would give $000A; the decimal adjustment carries into the tens digit.
         c->A = 0x0009;
         c->d = 1;
       },
       [](const CpuState* c, const FakeBus*, const NativeStepResult&) {
         EXPECT_EQ(c->A, 0x0010);
         EXPECT_EQ(c->c, 0);
       }},
      {"XCE with carry set enters emulation mode", {0xFB}, 0, 0,
       [](CpuState* c, FakeBus*) {
         // XCE exchanges carry and e, so c = 1 with e = 0 ends as e = 1 with c = 0. It also forces
         // m and x to 1, which drops the index high bytes, and moves S into page 1.
         c->c = 1;
         c->X = 0x1234;
         c->Y = 0x5678;
         c->S = 0x1FF0;
       },
       [](const CpuState* c, const FakeBus*, const NativeStepResult& r) {
         EXPECT_EQ(c->e, 1);
         EXPECT_EQ(c->c, 0);
         EXPECT_EQ(c->m + c->x, 2);
         EXPECT_EQ(c->X, 0x34);
         EXPECT_EQ(c->Y, 0x78);
         EXPECT_EQ(c->S, 0x01F0);
         EXPECT_EQ(r.e, 1);
         // The result's widths and mode must form a location that nb69_mode accepts for the CPU
         // state just produced.
         NativeStepLocation next{r.next_pc24, 0, r.m, r.x, r.e, 0};
         EXPECT_TRUE(nb69_mode(c, &next));
       }},
      {"16-bit INC writes the high byte first", {0xEE, 0x00, 0x10}, 0, 0,
       [](CpuState*, FakeBus* b) { b->mem[0x1000] = 0xFF; },
       [](const CpuState* c, const FakeBus* b, const NativeStepResult&) {
         // $00FF + 1 = $0100: $01 goes to $1001 first, then $00 to $1000, so the open bus is left
         // with the low byte.
         ASSERT_EQ(b->writes.size(), 2u);
         EXPECT_EQ(b->writes[0].first, 0x1001u);
         EXPECT_EQ(b->writes[1].first, 0x1000u);
         EXPECT_EQ(c->open_bus, 0x00);
       }},
      {"16-bit STA writes the low byte first", {0x8D, 0x00, 0x10}, 0, 0,
       [](CpuState* c, FakeBus*) { c->A = 0xBEEF; },
       [](const CpuState* c, const FakeBus* b, const NativeStepResult&) {
         // $EF goes out first and $BE last, so the open bus holds the high byte, the reverse of
         // INC.
         ASSERT_EQ(b->writes.size(), 2u);
         EXPECT_EQ(b->writes[0].first, 0x1000u);
         EXPECT_EQ(c->open_bus, 0xBE);
       }},
      {"8-bit ASL A keeps the high byte", {0x0A}, 1, 0,
       [](CpuState* c, FakeBus*) { c->A = 0x12C1; },
       [](const CpuState* c, const FakeBus*, const NativeStepResult&) {
         // $C1 shifted left is $182: $82 stays in the low byte, the ninth bit goes to carry, and
         // $12 is untouched.
         EXPECT_EQ(c->A, 0x1282);
         EXPECT_EQ(c->c, 1);
       }},
      {"SEP #$10 clears the index high bytes", {0xE2, 0x10}, 0, 0,
       [](CpuState* c, FakeBus*) {
         c->X = 0x1234;
         c->Y = 0xFFFF;
       },
       [](const CpuState* c, const FakeBus*, const NativeStepResult& r) {
         EXPECT_EQ(c->X, 0x34);
         EXPECT_EQ(c->Y, 0xFF);
         EXPECT_EQ(r.x, 1);
       }},
      {"XBA sets N and Z from the new low byte with m = 0", {0xEB}, 0, 0,
       [](CpuState* c, FakeBus*) { c->A = 0x8000; },
       [](const CpuState* c, const FakeBus*, const NativeStepResult&) {
         // N follows bit 7 of the new low byte $80, even though bit 15 of the 16-bit A is now
         // clear.
         EXPECT_EQ(c->A, 0x0080);
         EXPECT_EQ(c->n, 1);
         EXPECT_EQ(c->z, 0);
       }},
      {"JSR pushes the address of its last byte, high first", {0x20, 0x00, 0x90}, 0, 0,
       [](CpuState* c, FakeBus*) { c->S = 0x01FF; },
       [](const CpuState* c, const FakeBus* b, const NativeStepResult& r) {
         // The three-byte JSR at $8000 ends at $8002, so $80 then $02 are pushed and S drops by 2.
         ASSERT_EQ(b->writes.size(), 2u);
         EXPECT_EQ(b->writes[0], std::make_pair(0x01FFu, (u8)0x80));
         EXPECT_EQ(b->writes[1], std::make_pair(0x01FEu, (u8)0x02));
         EXPECT_EQ(c->S, 0x01FD);
         EXPECT_EQ(r.next_pc24, 0x009000u);
       }},
      {"taken BNE adds a cycle", {0xD0, 0x10}, 1, 0,
       [](CpuState* c, FakeBus*) { c->z = 0; },
       [](const CpuState* c, const FakeBus*, const NativeStepResult& r) {
         // The offset counts from the next instruction: $8002 + $10 = $8012. Two base cycles plus
         // one for the taken branch make 3.
         EXPECT_EQ(r.next_pc24, 0x008012u);
         EXPECT_EQ(c->cpu_cycles, 3u);
       }},
      {"branch not taken keeps the base cycles", {0xD0, 0x10}, 1, 0,
       [](CpuState* c, FakeBus*) { c->z = 1; },
       [](const CpuState* c, const FakeBus*, const NativeStepResult& r) {
         EXPECT_EQ(r.next_pc24, 0x008002u);
         EXPECT_EQ(c->cpu_cycles, 2u);
       }},
      {"LDA abs,X with x=1 crossing a page costs one more", {0xBD, 0xF0, 0x10}, 1, 1,
       [](CpuState* c, FakeBus*) { c->X = 0x20; },
       [](const CpuState* c, const FakeBus*, const NativeStepResult&) { EXPECT_EQ(c->cpu_cycles, 5u); }},
      {"STA abs,X with x=1 crossing a page costs the same", {0x9D, 0xF0, 0x10}, 1, 1,
       [](CpuState* c, FakeBus*) { c->X = 0x20; },
       [](const CpuState* c, const FakeBus*, const NativeStepResult&) { EXPECT_EQ(c->cpu_cycles, 5u); }},
      {"RTS continues after the pulled address", {0x60}, 1, 0,
       [](CpuState* c, FakeBus* b) {
         // S points below the next byte to pull, so the low byte comes from $01FE and the high
         // from $01FF: $809C, plus 1, is $809D.
         c->S = 0x01FD;
         b->mem[0x01FE] = 0x9C;
         b->mem[0x01FF] = 0x80;
       },
       [](const CpuState* c, const FakeBus*, const NativeStepResult& r) {
         EXPECT_EQ(r.next_pc24, 0x00809Du);
         EXPECT_EQ(c->S, 0x01FF);
       }},
  };
  for (const Corner& c : corners) run_corner(c);
}

}  // namespace
}  // namespace nbtest
