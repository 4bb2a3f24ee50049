// The 65816 interpreter on a flat 16 MiB test bus: addressing and wrap rules, the
// cycle model, interrupt entry and return in both modes, halts, block moves,
// decimal arithmetic, word-access ordering, the title's PEA rule, statistics,
// savestate and the native-only guard.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cpu65816/interp816.h"
#include "base/state_stream.h"
#include "tests/engine/engine_fixture.h"

namespace {

// Runs short machine-code programs on a flat RAM and compares registers, memory, cycle counts and
// the order of bus accesses with expected values. The fixture joins one Interp816 record to one
// TestBus, whose callbacks serve the RAM and fill a log of Access entries; the paired callbacks
// take part where a test assigns read16 or write16. Tests usually set the mode, then the
// registers, load a program and call step, which runs one step and returns its cycles. Cases that
// end the process or depend on state kept for its whole life run in death-test children.
struct Access {
  char kind;  // 'r' read, 'w' write, 'R' paired read, 'W' paired write
  u32 addr;
  u32 addr2;
  u16 value;
  bool reversed;
};

struct TestBus {
  // Every 24-bit address has its own byte with no mirrors, so an access that lands in the wrong
  // bank or page finds different data instead of an alias.
  std::vector<u8> ram = std::vector<u8>(1u << 24);
  std::vector<Access> log;
  bool logging = false;
  bool exit_on_read = false;  // a read ends the process (death tests)
  bool paired_serves = true;  // paired callbacks serve the access
};

u8 bus_read(void* user, u32 a) {
  TestBus* b = static_cast<TestBus*>(user);
  // The exit code 4 differs from the guard's 86 and from a normal 0, so a fetch that slips past
  // the native-only guard shows as a mismatch.
  if (b->exit_on_read) std::_Exit(4);
  if (b->logging) b->log.push_back({'r', a, 0, b->ram[a], false});
  return b->ram[a];
}
void bus_write(void* user, u32 a, u8 v) {
  TestBus* b = static_cast<TestBus*>(user);
  if (b->logging) b->log.push_back({'w', a, 0, v, false});
  b->ram[a] = v;
}
bool bus_read16(void* user, u32 lo, u32 hi, u16* out) {
  TestBus* b = static_cast<TestBus*>(user);
  // Paired accesses are logged whether or not logging is set, and before a refusal. The reset test
  // depends on this: it looks for 'R' entries without turning logging on.
  b->log.push_back({'R', lo, hi, 0, false});
  if (!b->paired_serves) return false;
  *out = (u16)(b->ram[lo] | (b->ram[hi] << 8));
  return true;
}
bool bus_write16(void* user, u32 lo, u32 hi, u16 v, bool reversed) {
  TestBus* b = static_cast<TestBus*>(user);
  // The order flag is recorded for the tests to inspect; the two bytes are stored the same way for
  // either value.
  b->log.push_back({'W', lo, hi, v, reversed});
  if (!b->paired_serves) return false;
  b->ram[lo] = (u8)v;
  b->ram[hi] = (u8)(v >> 8);
  return true;
}

class Interp816Test : public ::testing::Test {
 protected:
  TestBus bus;
  Interp816* cpu = nullptr;

  void SetUp() override {
    cpu = interp816_init(&bus, bus_read, bus_write);
    ASSERT_NE(cpu, nullptr);
    // Keeps BRK reports off stderr unless a test asks for them.
    cpu->brk_report = 0;
    // Native mode with 8-bit registers is the starting state; tests that need other widths call
    // mode again.
    mode(false, true, true);
    cpu->PC = 0x8000;
    cpu->S = 0x1FF0;
  }
  void TearDown() override { interp816_free(cpu); }

  // e, 8-bit accumulator, 8-bit index registers.
  void mode(bool e, bool m8, bool x8) {
    cpu->e = e;
    interp816_set_p(cpu, (u8)((m8 ? 0x20 : 0) | (x8 ? 0x10 : 0)));
  }
  void load(u32 addr, std::initializer_list<u8> bytes) {
    // The address wraps at 24 bits, so bytes loaded past $FFFFFF continue at $000000 and stay
    // inside the RAM.
    for (u8 b : bytes) bus.ram[addr++ & 0xFFFFFF] = b;
  }
  // The same loader for programs and byte lists held in the case tables.
  void load(u32 addr, const std::vector<u8>& bytes) {
    for (u8 b : bytes) bus.ram[addr++ & 0xFFFFFF] = b;
  }
  u32 pc24() const { return ((u32)cpu->PBR << 16) | cpu->PC; }
  int step() { return interp816_runOpcode(cpu); }
};

// --- Reset

TEST_F(Interp816Test, ResetLoadsTheVectorWithByteReadsAndEntersEmulationMode) {
  // Installed so that a paired vector read would be visible in the log; the vector has to arrive
  // as two byte reads.
  cpu->read16 = bus_read16;
  load(0xFFFC, {0x34, 0x92});
  load(0x9234, {0xEA});
  cpu->A = 0x1234;
  cpu->D = 0x55;
  // A setting rather than processor state: it must still be 1 after the reset, while A and D go to
  // zero.
  cpu->brk_report = 1;
  interp816_reset(cpu);
  for (const Access& a : bus.log) EXPECT_NE(a.kind, 'R') << "reset vector read through read16";
  EXPECT_EQ(cpu->PC, 0x9234);
  EXPECT_EQ(cpu->S, 0x0100);
  EXPECT_EQ(cpu->A, 0);
  EXPECT_EQ(cpu->D, 0);
  EXPECT_EQ(cpu->PBR, 0);
  EXPECT_EQ(interp816_get_p(cpu), 0x34);  // M, X, I
  EXPECT_EQ(cpu->e, 1);
  EXPECT_EQ(cpu->brk_report, 1);
  // Logging starts after the reset, so the first entry is the opcode fetch from the vector's
  // target and not the vector read.
  bus.logging = true;
  EXPECT_EQ(step(), 2);
  ASSERT_FALSE(bus.log.empty());
  EXPECT_EQ(bus.log[0].addr, 0x009234u);
  EXPECT_EQ(cpu->PC, 0x9235);
}

// --- Where operands come from

struct AddrCase {
  const char* name;
  bool e, m8;
  u16 D, S, X, Y;
  u8 DBR;
  std::vector<u8> prog;              // at $00:8000
  std::vector<std::pair<u32, u8>> mem;  // pointers and operand bytes
  // The value the whole accumulator must hold, B included, after it was cleared before the step.
  u16 expect_a;
};

// Each row is one LDA whose correct address holds $5A, or $A55A as a word. Several rows also put
// other values where a wrong wrap would read. For dp,X with D = $0100, operand $F0 and X = $20,
// native mode reads $0210, while emulation with a zero low byte of D keeps the page and reads
// $0110, leaving the $11 at $0210 untouched.
TEST_F(Interp816Test, OperandAddressesFollowTheWrapRulesOfEachMode) {
  const AddrCase cases[] = {
      {"dp wraps at 16 bits", false, true, 0xFFF0, 0x1FF0, 0, 0, 0, {0xA5, 0x20}, {{0x000010, 0x5A}}, 0x5A},
      {"dp,X native crosses the page", false, true, 0x0100, 0x1FF0, 0x20, 0, 0, {0xB5, 0xF0}, {{0x000210, 0x5A}}, 0x5A},
      {"dp,X emulation with DL=0 wraps in the page", true, true, 0x0100, 0x01F0, 0x20, 0, 0, {0xB5, 0xF0},
       {{0x000110, 0x5A}, {0x000210, 0x11}}, 0x5A},
      {"dp,X emulation with DL!=0 crosses the page", true, true, 0x0101, 0x01F0, 0x20, 0, 0, {0xB5, 0xF0},
       {{0x000211, 0x5A}, {0x000111, 0x11}}, 0x5A},
      {"(dp) emulation with DL=0 wraps the pointer in the page", true, true, 0x0000, 0x01F0, 0, 0, 0x02,
       {0xB2, 0xFF}, {{0x0000FF, 0x34}, {0x000000, 0x12}, {0x000100, 0x56}, {0x021234, 0x5A}}, 0x5A},
      {"(dp) native pointer crosses the page", false, true, 0x0000, 0x1FF0, 0, 0, 0x02, {0xB2, 0xFF},
       {{0x0000FF, 0x34}, {0x000000, 0x12}, {0x000100, 0x56}, {0x025634, 0x5A}}, 0x5A},
      {"(dp,X) emulation with DL!=0: low byte past the page, high byte wrapped in it", true, true, 0x011A,
       0x01F0, 0xEE, 0, 0, {0xA1, 0xF7}, {{0x0002FF, 0x34}, {0x000200, 0x12}, {0x000300, 0x56},
       {0x001234, 0x5A}, {0x005634, 0x77}}, 0x5A},
      {"(dp,X) native: the pointer's high byte follows its low byte", false, true, 0x011A, 0x1FF0, 0xEE, 0, 0,
       {0xA1, 0xF7}, {{0x0002FF, 0x34}, {0x000200, 0x12}, {0x000300, 0x56}, {0x001234, 0x5A},
       {0x005634, 0x77}}, 0x77},
      {"[dp] emulation does not wrap the pointer", true, true, 0x0000, 0x01F0, 0, 0, 0, {0xA7, 0xFE},
       {{0x0000FE, 0x00}, {0x0000FF, 0x10}, {0x000100, 0x7E}, {0x000000, 0x33}, {0x7E1000, 0x5A}}, 0x5A},
      {"abs,X carries into the next bank", false, true, 0, 0x1FF0, 0x10, 0, 0x7E, {0xBD, 0xF8, 0xFF},
       {{0x7F0008, 0x5A}}, 0x5A},
      {"long,X carries into the next bank", false, true, 0, 0x1FF0, 0x01, 0, 0, {0xBF, 0xFF, 0xFF, 0x7E},
       {{0x7F0000, 0x5A}}, 0x5A},
      {"(dp),Y carries into the next bank", false, true, 0, 0x1FF0, 0, 0x01, 0x12, {0xB1, 0x10},
       {{0x000010, 0xFF}, {0x000011, 0xFF}, {0x130000, 0x5A}}, 0x5A},
      {"[dp],Y adds Y to the 24-bit pointer", false, true, 0, 0x1FF0, 0, 0x02, 0, {0xB7, 0x10},
       {{0x000010, 0xFF}, {0x000011, 0xFF}, {0x000012, 0x7E}, {0x7F0001, 0x5A}}, 0x5A},
      {"(sr),Y uses DBR", false, true, 0, 0x01F0, 0, 0x03, 0x05, {0xB3, 0x02},
       {{0x0001F2, 0x00}, {0x0001F3, 0x10}, {0x051003, 0x5A}}, 0x5A},
      {"sr wraps in bank 0", false, true, 0, 0xFFFF, 0, 0, 0, {0xA3, 0x02}, {{0x000001, 0x5A}}, 0x5A},
      {"16-bit dp operand wraps its second byte at 16 bits", false, false, 0xFF00, 0x1FF0, 0, 0, 0,
       {0xA5, 0xFF}, {{0x00FFFF, 0x5A}, {0x000000, 0xA5}, {0x010000, 0x11}}, 0xA55A},
      {"16-bit abs operand carries its second byte into the next bank", false, false, 0, 0x1FF0, 0, 0, 0,
       {0xAD, 0xFF, 0xFF}, {{0x00FFFF, 0x5A}, {0x010000, 0xA5}, {0x000000, 0x11}}, 0xA55A},
  };
  for (const AddrCase& k : cases) {
    SCOPED_TRACE(k.name);
    // The rows reuse each other's addresses, so all of RAM is cleared; a leftover $5A could make a
    // wrong address look right.
    std::fill(bus.ram.begin(), bus.ram.end(), 0);
    // Set before the registers, because a P write can change the index registers and the mode
    // governs S.
    mode(k.e, k.m8, true);
    cpu->D = k.D;
    cpu->S = k.S;
    cpu->X = k.X;
    cpu->Y = k.Y;
    cpu->DBR = k.DBR;
    cpu->PBR = 0;
    cpu->PC = 0x8000;
    cpu->A = 0;
    load(0x8000, k.prog);
    for (auto [a, v] : k.mem) bus.ram[a] = v;
    step();
    EXPECT_EQ(cpu->A, k.expect_a);
  }
}

// The opcode is at $03:FFFE, the low byte at $03:FFFF and the high byte at $03:0000. Carrying into
// bank 4 would pick up $99 and give $9934. The program counter ends at $0001 in the same bank.
TEST_F(Interp816Test, ImmediateWordWrapsInTheProgramBank) {
  mode(false, false, true);
  cpu->PBR = 0x03;
  cpu->PC = 0xFFFE;
  load(0x03FFFE, {0xA9, 0x34});
  load(0x030000, {0x12});
  load(0x040000, {0x99});
  EXPECT_EQ(step(), 3);
  EXPECT_EQ(cpu->A, 0x1234);
  EXPECT_EQ(cpu->PC, 0x0001);
  EXPECT_EQ(cpu->PBR, 0x03);
}

// Banks 0 and 5 hold different targets at $1000, so the resulting address tells which bank
// supplied the pointer. The first two jumps keep the program bank at 5; the third reads three
// bytes and replaces it with $12.
TEST_F(Interp816Test, IndirectJumpsReadTheirPointerInTheRightBank) {
  cpu->PBR = 0x05;
  load(0x058000, {0x6C, 0x00, 0x10});  // JMP ($1000): bank 0
  load(0x001000, {0x00, 0x90});
  load(0x051000, {0x00, 0xA0});
  step();
  EXPECT_EQ(pc24(), 0x059000u);

  cpu->PC = 0x8000;
  // With X = 2 the pointer is read from $05:1002, clear of the $A000 stored at $05:1000 for the
  // previous jump.
  cpu->X = 2;
  load(0x058000, {0x7C, 0x00, 0x10});  // JMP ($1000,X): bank PBR
  load(0x051002, {0x00, 0xB0});
  step();
  EXPECT_EQ(pc24(), 0x05B000u);

  cpu->PC = 0x8000;
  load(0x058000, {0xDC, 0x00, 0x20});  // JML [$2000]: bank 0
  load(0x002000, {0x56, 0x34, 0x12});
  step();
  EXPECT_EQ(pc24(), 0x123456u);
}

// --- Instruction results (native mode, D = 0, DBR = 0, S = $1FF0)

struct OpCase {
  const char* name;
  u8 p;  // initial P: M $20, X $10 select the widths
  u16 a, x, y;
  std::vector<u8> prog;
  std::vector<std::pair<u32, u8>> mem_in;
  // Full 16-bit contents are compared, so an 8-bit operation that disturbs B or leaves a high byte
  // in an index register is caught.
  u16 want_a, want_x, want_y;
  u8 want_p;
  std::vector<std::pair<u32, u8>> mem_out;
};

// Each row runs one instruction and checks all of P, not just the flags it changes. ROR A on $5502
// with carry set shifts $02 to $81, keeps B at $55, clears C and sets N, so P goes from $31 to
// $B0. SBC of 1 from $8000 gives $7FFF with V and C set, hence $41.
TEST_F(Interp816Test, InstructionResultsAndFlags) {
  const OpCase cases[] = {
      {"ORA dp keeps B", 0x30, 0x12F0, 0, 0, {0x05, 0x10}, {{0x10, 0x0F}}, 0x12FF, 0, 0, 0xB0, {}},
      {"AND abs 16-bit", 0x00, 0xFF00, 0, 0, {0x2D, 0x34, 0x12}, {{0x1234, 0x00}, {0x1235, 0x0F}}, 0x0F00, 0, 0,
       0x00, {}},
      {"EOR # 16-bit to zero", 0x00, 0xFFFF, 0, 0, {0x49, 0xFF, 0xFF}, {}, 0x0000, 0, 0, 0x02, {}},
      {"CMP dp 16-bit below", 0x00, 0x1000, 0, 0, {0xC5, 0x10}, {{0x10, 0x01}, {0x11, 0x10}}, 0x1000, 0, 0, 0x80,
       {}},
      {"CPX # 16-bit equal", 0x00, 0, 0x1234, 0, {0xE0, 0x34, 0x12}, {}, 0, 0x1234, 0, 0x03, {}},
      {"CPY abs 8-bit below", 0x30, 0, 0, 0x10, {0xCC, 0x00, 0x20}, {{0x2000, 0x20}}, 0, 0, 0x10, 0xB0, {}},
      {"BIT dp 16-bit takes N and V from bits 15 and 14", 0x00, 0x0001, 0, 0, {0x24, 0x10},
       {{0x10, 0x00}, {0x11, 0xC0}}, 0x0001, 0, 0, 0xC2, {}},
      {"BIT dp 8-bit", 0x30, 0x0001, 0, 0, {0x24, 0x10}, {{0x10, 0x40}}, 0x0001, 0, 0, 0x72, {}},
      {"BIT # changes only Z", 0x30 | 0xC0, 0x0001, 0, 0, {0x89, 0x02}, {}, 0x0001, 0, 0, 0xF2, {}},
      {"ASL dp 16-bit", 0x00, 0, 0, 0, {0x06, 0x10}, {{0x10, 0x01}, {0x11, 0x80}}, 0, 0, 0, 0x01,
       {{0x10, 0x02}, {0x11, 0x00}}},
      {"ROL dp 8-bit through carry", 0x31, 0, 0, 0, {0x26, 0x10}, {{0x10, 0x80}}, 0, 0, 0, 0x31, {{0x10, 0x01}}},
      {"ROL A 16-bit through carry", 0x01, 0x8000, 0, 0, {0x2A}, {}, 0x0001, 0, 0, 0x01, {}},
      {"LSR A 16-bit", 0x00, 0x0001, 0, 0, {0x4A}, {}, 0x0000, 0, 0, 0x03, {}},
      {"ROR abs 16-bit through carry", 0x01, 0, 0, 0, {0x6E, 0x00, 0x20}, {{0x2000, 0x02}, {0x2001, 0x00}}, 0, 0,
       0, 0x80, {{0x2000, 0x01}, {0x2001, 0x80}}},
      {"ROR A 8-bit keeps B", 0x31, 0x5502, 0, 0, {0x6A}, {}, 0x5581, 0, 0, 0xB0, {}},
      {"INC abs 8-bit wraps", 0x30, 0, 0, 0, {0xEE, 0x00, 0x20}, {{0x2000, 0xFF}}, 0, 0, 0, 0x32, {{0x2000, 0x00}}},
      {"DEC dp,X 16-bit", 0x00, 0, 2, 0, {0xD6, 0x10}, {}, 0, 2, 0, 0x80, {{0x12, 0xFF}, {0x13, 0xFF}}},
      {"TSB abs 16-bit", 0x00, 0x0F0F, 0, 0, {0x0C, 0x00, 0x20}, {{0x2000, 0x00}, {0x2001, 0xF0}}, 0x0F0F, 0, 0,
       0x02, {{0x2000, 0x0F}, {0x2001, 0xFF}}},
      {"TRB dp 8-bit", 0x30, 0x000F, 0, 0, {0x14, 0x10}, {{0x10, 0xFF}}, 0x000F, 0, 0, 0x30, {{0x10, 0xF0}}},
      {"STZ abs 16-bit", 0x00, 0x1234, 0, 0, {0x9C, 0x00, 0x20}, {{0x2000, 0xAA}, {0x2001, 0xBB}}, 0x1234, 0, 0,
       0x00, {{0x2000, 0x00}, {0x2001, 0x00}}},
      {"STA long 16-bit", 0x00, 0xBEEF, 0, 0, {0x8F, 0x34, 0x12, 0x7E}, {}, 0xBEEF, 0, 0, 0x00,
       {{0x7E1234, 0xEF}, {0x7E1235, 0xBE}}},
      {"STX dp,Y 16-bit", 0x00, 0, 0x1234, 2, {0x96, 0x10}, {}, 0, 0x1234, 2, 0x00, {{0x12, 0x34}, {0x13, 0x12}}},
      {"LDY abs,X 16-bit", 0x00, 0, 2, 0, {0xBC, 0x34, 0x12}, {{0x1236, 0x00}, {0x1237, 0x80}}, 0, 2, 0x8000, 0x80,
       {}},
      {"TAX into 8-bit X", 0x10, 0x1280, 0, 0, {0xAA}, {}, 0x1280, 0x0080, 0, 0x90, {}},
      {"TXA into 8-bit A keeps B", 0x20, 0x5500, 0x1234, 0, {0x8A}, {}, 0x5534, 0x1234, 0, 0x20, {}},
      {"TXY 16-bit", 0x00, 0, 0x8000, 0, {0x9B}, {}, 0, 0x8000, 0x8000, 0x80, {}},
      {"TSX into 8-bit X", 0x30, 0, 0, 0, {0xBA}, {}, 0, 0x00F0, 0, 0xB0, {}},
      {"TDC is always 16-bit", 0x30, 0x1234, 0, 0, {0x7B}, {}, 0x0000, 0, 0, 0x32, {}},
      {"XBA sets N and Z from the new low byte", 0x30, 0x8012, 0, 0, {0xEB}, {}, 0x1280, 0, 0, 0xB0, {}},
      {"INX 16-bit wraps", 0x00, 0, 0xFFFF, 0, {0xE8}, {}, 0, 0x0000, 0, 0x02, {}},
      {"DEY 8-bit wraps", 0x30, 0, 0, 0x00, {0x88}, {}, 0, 0, 0x00FF, 0xB0, {}},
      {"ADC # 16-bit overflow", 0x00, 0x7FFF, 0, 0, {0x69, 0x01, 0x00}, {}, 0x8000, 0, 0, 0xC0, {}},
      {"SBC # 8-bit borrow", 0x31, 0x0000, 0, 0, {0xE9, 0x01}, {}, 0x00FF, 0, 0, 0xB0, {}},
      {"SBC # 16-bit signed overflow", 0x01, 0x8000, 0, 0, {0xE9, 0x01, 0x00}, {}, 0x7FFF, 0, 0, 0x41, {}},
      {"LDA (dp,X) 16-bit", 0x00, 0, 4, 0, {0xA1, 0x10}, {{0x14, 0x00}, {0x15, 0x30}, {0x3000, 0x00}, {0x3001, 0x00}},
       0x0000, 4, 0, 0x02, {}},
  };
  for (const OpCase& k : cases) {
    SCOPED_TRACE(k.name);
    // The programs and their operands lie in banks $00 and $7E, so clearing these two is enough
    // and spares a 16 MiB fill per row.
    std::fill(bus.ram.begin(), bus.ram.begin() + 0x10000, 0);
    std::fill(bus.ram.begin() + 0x7E0000, bus.ram.begin() + 0x7F0000, 0);
    cpu->e = 0;
    cpu->X = k.x;
    cpu->Y = k.y;
    // Written after X and Y so that the row's index width is applied to the values just loaded.
    // The rows with 8-bit indexes start from values below $100.
    interp816_set_p(cpu, k.p);
    cpu->A = k.a;
    cpu->D = 0;
    cpu->DBR = 0;
    cpu->PBR = 0;
    cpu->PC = 0x8000;
    cpu->S = 0x1FF0;
    load(0x8000, k.prog);
    for (auto [a, v] : k.mem_in) bus.ram[a] = v;
    step();
    EXPECT_EQ(cpu->A, k.want_a);
    EXPECT_EQ(cpu->X, k.want_x);
    EXPECT_EQ(cpu->Y, k.want_y);
    EXPECT_EQ(interp816_get_p(cpu), k.want_p);
    // None of the rows branches, so the program counter must have moved by exactly the program's
    // length.
    EXPECT_EQ(cpu->PC, 0x8000 + k.prog.size());
    // Addresses appear in hex when a byte differs; rows without expected bytes check nothing here.
    for (auto [a, v] : k.mem_out) EXPECT_EQ(bus.ram[a], v) << std::hex << a;
  }
}

// Calls push the address of their own last byte and returns add 1. JSL at $12:8000 pushes $12,
// $80, $03; JSR at $34:5678 pushes $567A without a bank. RTS then resumes at $567B, where RTL
// pulls $12:8003 and continues at $12:8004 with S back at its start.
TEST_F(Interp816Test, CallsReturnsAndPushesUseTheStackInHardwareOrder) {
  cpu->PBR = 0x12;
  load(0x128000, {0x22, 0x78, 0x56, 0x34});  // JSL $345678
  load(0x345678, {0x20, 0x00, 0x90});        // JSR $9000
  load(0x349000, {0x60});                    // RTS
  load(0x34567B, {0x6B});                    // RTL
  step();
  EXPECT_EQ(pc24(), 0x345678u);
  EXPECT_EQ(bus.ram[0x1FF0], 0x12);  // PBR, then the address of the JSL's last byte
  EXPECT_EQ(bus.ram[0x1FEF], 0x80);
  EXPECT_EQ(bus.ram[0x1FEE], 0x03);
  step();
  EXPECT_EQ(pc24(), 0x349000u);
  EXPECT_EQ(bus.ram[0x1FED], 0x56);
  EXPECT_EQ(bus.ram[0x1FEC], 0x7A);
  step();
  EXPECT_EQ(pc24(), 0x34567Bu);
  step();
  EXPECT_EQ(pc24(), 0x128004u);
  EXPECT_EQ(cpu->S, 0x1FF0);

  // PEA, PEI and PER push their words high byte first; PLD and PLB set N and Z.
  cpu->PBR = 0;
  cpu->PC = 0x8000;
  load(0x8000, {0xF4, 0x34, 0x12, 0xD4, 0x10, 0x62, 0x10, 0x00, 0x2B, 0xAB, 0x0B, 0x8B, 0x4B});
  load(0x0010, {0xCD, 0xAB});
  // A bank that appears neither in the program nor on the stack, so the later $CD can only have
  // come from PLB's pull.
  cpu->DBR = 0x7E;
  step();  // PEA $1234
  step();  // PEI ($10)
  // The offset counts from the next instruction: PER occupies $8005-$8007, so $8008 + $0010 =
  // $8018 is pushed.
  step();  // PER +$0010 -> $8018
  EXPECT_EQ(bus.ram[0x1FF0], 0x12);
  EXPECT_EQ(bus.ram[0x1FEF], 0x34);
  EXPECT_EQ(bus.ram[0x1FEE], 0xAB);
  EXPECT_EQ(bus.ram[0x1FED], 0xCD);
  EXPECT_EQ(bus.ram[0x1FEC], 0x80);
  EXPECT_EQ(bus.ram[0x1FEB], 0x18);
  step();  // PLD
  // The last word pushed is the first one pulled, so D receives PER's result. Bit 15 of $8018 sets
  // N.
  EXPECT_EQ(cpu->D, 0x8018);
  EXPECT_EQ(cpu->n, 1);
  step();  // PLB pulls $CD
  EXPECT_EQ(cpu->DBR, 0xCD);
  // PLB took one byte, the low half of PEI's word, so S stops between the two halves and the next
  // push starts at $1FED.
  EXPECT_EQ(cpu->S, 0x1FED);
  step();  // PHD
  step();  // PHB
  step();  // PHK
  // PHD overwrites the $CD that PLB has read, then the data bank and the program bank follow one
  // byte each.
  EXPECT_EQ(bus.ram[0x1FED], 0x80);
  EXPECT_EQ(bus.ram[0x1FEC], 0x18);
  EXPECT_EQ(bus.ram[0x1FEB], 0xCD);
  EXPECT_EQ(bus.ram[0x1FEA], 0x00);
  EXPECT_EQ(cpu->S, 0x1FE9);
}

// --- Cycle model

struct CycleCase {
  const char* name;
  std::vector<u8> prog;
  // Runs after the common state is set, so it needs to state just what differs; it may be null.
  std::function<void(Interp816*, TestBus*)> setup;
  int cycles;
};

// Each row is one instruction plus the condition that changes its cost. LDA (dp),Y takes 5 cycles,
// and $12FF + 1 crosses into page $13 for a sixth. INC dp takes 5, two more for a 16-bit word, and
// one more when D's low byte is not zero, which makes 8.
TEST_F(Interp816Test, CycleModelAddsTheDocumentedExtras) {
  auto native = [](bool m8, bool x8) {
    // The widths are captured by value, since the returned function is called after native has
    // returned.
    return [=](Interp816* c, TestBus*) {
      c->e = 0;
      interp816_set_p(c, (u8)((m8 ? 0x20 : 0) | (x8 ? 0x10 : 0)));
    };
  };
  const CycleCase cases[] = {
      {"LDA dp,X with D low byte set", {0xB5, 0x12}, [](Interp816* c, TestBus*) { c->D = 0x0101; }, 5},
      {"LDA abs,X crossing a page", {0xBD, 0xFF, 0x12}, [](Interp816* c, TestBus*) { c->X = 1; }, 5},
      {"LDA abs,X within a page", {0xBD, 0x00, 0x12}, [](Interp816* c, TestBus*) { c->X = 1; }, 4},
      {"LDA abs,X with 16-bit index", {0xBD, 0x00, 0x12}, native(true, false), 5},
      {"STA abs,X crossing a page", {0x9D, 0xFF, 0x12}, [](Interp816* c, TestBus*) { c->X = 1; }, 5},
      {"STA abs,X within a page", {0x9D, 0x00, 0x12}, [](Interp816* c, TestBus*) { c->X = 1; }, 5},
      {"LDA (dp),Y crossing a page",
       {0xB1, 0x10},
       [](Interp816* c, TestBus* b) {
         c->Y = 1;
         b->ram[0x10] = 0xFF;
         b->ram[0x11] = 0x12;
       },
       6},
      {"LDA abs 16-bit", {0xAD, 0x00, 0x12}, native(false, true), 5},
      {"LDA # 16-bit", {0xA9, 0x00, 0x12}, native(false, true), 3},
      {"LDX # 16-bit", {0xA2, 0x00, 0x12}, native(true, false), 3},
      {"INC dp 16-bit", {0xE6, 0x10}, native(false, true), 7},
      {"INC dp 16-bit with D low byte set",
       {0xE6, 0x10},
       [&](Interp816* c, TestBus* b) {
         // Combines the width setup with a change of D; both conditions must hold at once to reach
         // 8 cycles.
         native(false, true)(c, b);
         c->D = 0x0001;
       },
       8},
      {"TSB abs 16-bit", {0x0C, 0x00, 0x12}, native(false, true), 8},
      {"INC A 16-bit", {0x1A}, native(false, true), 2},
      {"BNE taken", {0xD0, 0x02}, [](Interp816* c, TestBus*) { c->z = 0; }, 3},
      {"BNE not taken", {0xD0, 0x02}, [](Interp816* c, TestBus*) { c->z = 1; }, 2},
      {"BNE taken across a page", {0xD0, 0x7F}, [](Interp816* c, TestBus*) { c->z = 0; }, 3},
      {"BRA", {0x80, 0x02}, nullptr, 3},
      {"BRL", {0x82, 0x00, 0x01}, nullptr, 4},
      {"PHA 16-bit", {0x48}, native(false, true), 4},
      {"PLX 16-bit", {0xFA}, native(true, false), 5},
      {"PEI with D low byte set", {0xD4, 0x10}, [](Interp816* c, TestBus*) { c->D = 0x0001; }, 7},
      {"JSR (abs,X)", {0xFC, 0x00, 0x10}, nullptr, 8},
      {"BRK native", {0x00, 0x00}, nullptr, 8},
      {"BRK emulation", {0x00, 0x00}, [](Interp816* c, TestBus*) { c->e = 1; }, 7},
      {"COP native", {0x02, 0x00}, nullptr, 8},
      {"RTI native", {0x40}, nullptr, 7},
      {"RTI emulation", {0x40}, [](Interp816* c, TestBus*) { c->e = 1; }, 6},
      {"MVN one byte", {0x54, 0x01, 0x02}, nullptr, 7},
      {"XBA", {0xEB}, nullptr, 3},
  };
  for (const CycleCase& k : cases) {
    SCOPED_TRACE(k.name);
    std::fill(bus.ram.begin(), bus.ram.begin() + 0x20000, 0);
    mode(false, true, true);
    cpu->D = 0;
    cpu->X = cpu->Y = 0;
    // In page 1, so the same stack pointer suits the rows that switch to emulation mode.
    cpu->S = 0x01F0;
    cpu->PBR = 0;
    cpu->PC = 0x8000;
    load(0x8000, k.prog);
    if (k.setup) k.setup(cpu, &bus);
    // A row's setup assigns e directly. Writing P back to itself applies emulation's fixed widths,
    // which the bare assignment does not.
    if (cpu->e) interp816_set_p(cpu, interp816_get_p(cpu));
    EXPECT_EQ(step(), k.cycles);
    // The record keeps the same count that the call returned.
    EXPECT_EQ(cpu->step_cycles, k.cycles);
  }
}

// --- Stack, P writes and mode switches

TEST_F(Interp816Test, EmulationModeKeepsTheStackInPageOne) {
  mode(true, true, true);
  cpu->S = 0x0100;
  cpu->A = 0x77;
  load(0x8000, {0x48, 0x9A, 0x1B, 0xFB, 0x1B});  // PHA; TXS; TCS; XCE; TCS
  step();
  EXPECT_EQ(bus.ram[0x0100], 0x77);
  EXPECT_EQ(cpu->S, 0x01FF);
  cpu->X = 0x0034;
  step();
  EXPECT_EQ(cpu->S, 0x0134);  // TXS
  cpu->A = 0x2345;
  step();
  EXPECT_EQ(cpu->S, 0x0145);  // TCS
  // XCE exchanges C and e, so clearing C leaves emulation and C then holds the old mode bit, 1.
  cpu->c = 0;                 // XCE to native
  step();
  EXPECT_EQ(cpu->e, 0);
  EXPECT_EQ(cpu->c, 1);
  EXPECT_EQ(cpu->m, 1);  // leaving emulation changes neither width
  EXPECT_EQ(cpu->x, 1);
  step();
  EXPECT_EQ(cpu->S, 0x2345);  // native TCS copies all 16 bits
}

// In emulation mode the 6502's stack instructions wrap every byte within page 1; the
// ones the 65816 added use all of S while they run and leave S back in page 1.
struct EmuStackCase {
  const char* name;
  std::vector<u8> prog;  // at $00:8000
  u16 S;
  // Compared as whole lists, so an extra access, a missing one or a change of order fails the row.
  std::vector<u32> writes, reads;  // stack accesses in order (bank 0, below $0300)
  u16 S_after;
};

// RTL starts with S = $01FE and reads $01FF, $0200 and $0201 without wrapping; S is then brought
// back from $0201 to $0101. RTI from the same S reads $01FF, $0100 and $0101, because each of its
// pulls wraps. Both end with the same S, so the access list is what tells them apart.
TEST_F(Interp816Test, EmulationModeStackWrapsOnlyForTheInheritedInstructions) {
  const EmuStackCase cases[] = {
      {"JSL", {0x22, 0x00, 0x90, 0x00}, 0x0100, {0x0100, 0x00FF, 0x00FE}, {}, 0x01FD},
      {"RTL", {0x6B}, 0x01FE, {}, {0x01FF, 0x0200, 0x0201}, 0x0101},
      {"JSR (abs,X)", {0xFC, 0x00, 0x90}, 0x0100, {0x0100, 0x00FF}, {}, 0x01FE},
      {"PEA", {0xF4, 0x34, 0x12}, 0x0100, {0x0100, 0x00FF}, {}, 0x01FE},
      {"PEI", {0xD4, 0x10}, 0x0100, {0x0100, 0x00FF}, {}, 0x01FE},
      {"PER", {0x62, 0x10, 0x00}, 0x0100, {0x0100, 0x00FF}, {}, 0x01FE},
      {"PHD", {0x0B}, 0x0100, {0x0100, 0x00FF}, {}, 0x01FE},
      {"PLD", {0x2B}, 0x01FF, {}, {0x0200, 0x0201}, 0x0101},
      {"PLB", {0xAB}, 0x01FF, {}, {0x0200}, 0x0100},
      {"PHB (one byte: the same address either way)", {0x8B}, 0x0100, {0x0100}, {}, 0x01FF},
      {"JSR abs", {0x20, 0x00, 0x90}, 0x0100, {0x0100, 0x01FF}, {}, 0x01FE},
      {"RTS", {0x60}, 0x01FF, {}, {0x0100, 0x0101}, 0x0101},
      {"PLA", {0x68}, 0x01FF, {}, {0x0100}, 0x0100},
      {"PHP", {0x08}, 0x0100, {0x0100}, {}, 0x01FF},
      {"RTI", {0x40}, 0x01FE, {}, {0x01FF, 0x0100, 0x0101}, 0x0101},
      {"BRK", {0x00, 0x00}, 0x0100, {0x0100, 0x01FF, 0x01FE}, {}, 0x01FD},
      {"COP", {0x02, 0xDB}, 0x0100, {0x0100, 0x01FF, 0x01FE}, {}, 0x01FD},
  };
  for (const EmuStackCase& k : cases) {
    SCOPED_TRACE(k.name);
    std::fill(bus.ram.begin(), bus.ram.end(), 0);
    mode(true, true, true);
    cpu->D = 0x1000;  // PEI's pointer lies outside the stack's range
    cpu->S = k.S;
    cpu->PBR = 0;
    cpu->PC = 0x8000;
    load(0x8000, k.prog);
    // Paired entries and earlier rows would mix with this step's accesses, so the log starts
    // empty.
    bus.log.clear();
    bus.logging = true;
    step();
    bus.logging = false;
    std::vector<u32> writes, reads;
    for (const Access& a : bus.log) {
      // Leaves just the stack accesses: code at $8000, PEI's pointer at $1010, the jump table at
      // $9000 and the vectors all lie above this limit.
      if (a.addr >= 0x0300) continue;
      (a.kind == 'w' ? writes : reads).push_back(a.addr);
    }
    EXPECT_EQ(writes, k.writes);
    EXPECT_EQ(reads, k.reads);
    EXPECT_EQ(cpu->S, k.S_after);
  }
}

// Setting X to 1 discards the high bytes at once, and the REP that follows widens the registers
// without bringing them back. Entering emulation with SEC and XCE forces M and X to 1 and S from
// $2345 to $0145; a REP #$30 there has no effect on the widths.
TEST_F(Interp816Test, PWritesForceWidthsAndClearIndexHighBytes) {
  mode(false, false, false);
  cpu->X = 0x1234;
  cpu->Y = 0xABCD;
  load(0x8000, {0xE2, 0x10, 0xC2, 0x30, 0x38, 0xFB, 0xC2, 0x30});  // SEP #$10; REP #$30; SEC; XCE; REP #$30
  step();
  EXPECT_EQ(cpu->X, 0x0034);
  EXPECT_EQ(cpu->Y, 0x00CD);
  step();
  EXPECT_EQ(cpu->m, 0);
  EXPECT_EQ(cpu->x, 0);
  cpu->S = 0x2345;
  step();
  step();  // XCE into emulation
  EXPECT_EQ(cpu->e, 1);
  // XCE left the previous mode bit, 0 for native, in C.
  EXPECT_EQ(cpu->c, 0);
  EXPECT_EQ(cpu->m, 1);
  EXPECT_EQ(cpu->x, 1);
  EXPECT_EQ(cpu->S, 0x0145);
  step();  // REP cannot clear M or X in emulation
  EXPECT_EQ(cpu->m, 1);
  EXPECT_EQ(cpu->x, 1);
}

// --- Interrupt entry and return

struct IrqCase {
  const char* name;
  bool e;
  char kind;  // 'b' BRK, 'c' COP, 'i' IRQ, 'n' NMI
  // The handler's address is planted here; a fetch from another vector would read zero and miss
  // $9000.
  u16 vector;
  int entry_cycles;
  int rti_cycles;
};

// Each row takes one interrupt and returns from it with a single RTI. Native entry pushes the
// program bank, two PC bytes and P, taking S from $01F0 to $01EC; emulation leaves out the bank
// and stops at $01ED.
TEST_F(Interp816Test, InterruptsPushAndRtiPullTheSameFrameInBothModes) {
  const IrqCase cases[] = {
      {"BRK native", false, 'b', 0xFFE6, 8, 7},  {"BRK emulation", true, 'b', 0xFFFE, 7, 6},
      {"COP native", false, 'c', 0xFFE4, 8, 7},  {"COP emulation", true, 'c', 0xFFF4, 7, 6},
      {"IRQ native", false, 'i', 0xFFEE, 8, 7},  {"IRQ emulation", true, 'i', 0xFFEE, 7, 6},
      {"NMI native", false, 'n', 0xFFEA, 8, 7},  {"NMI emulation", true, 'n', 0xFFEA, 7, 6},
  };
  for (const IrqCase& k : cases) {
    SCOPED_TRACE(k.name);
    std::fill(bus.ram.begin(), bus.ram.begin() + 0x40000, 0);
    mode(k.e, true, true);
    // A non-zero bank in native mode shows that it is saved and restored. Emulation does not push
    // the bank, so that case starts in bank 0, where RTI can find its way back.
    cpu->PBR = k.e ? 0 : 0x03;
    cpu->PC = 0x8000;
    cpu->S = 0x01F0;
    cpu->d = 1;
    cpu->i = 0;
    cpu->c = 1;
    u32 at = ((u32)cpu->PBR << 16) | 0x8000;
    // The second byte is a signature, which the return address must skip.
    if (k.kind == 'b') load(at, {0x00, 0xEE});
    if (k.kind == 'c') load(at, {0x02, 0xEE});
    if (k.kind == 'i') cpu->irq_pending = 1;
    if (k.kind == 'n') cpu->nmi_pending = 1;
    load(k.vector, {0x00, 0x90});
    load(0x009000, {0x40});  // RTI
    u8 p_before = interp816_get_p(cpu);

    EXPECT_EQ(step(), k.entry_cycles);
    EXPECT_EQ(pc24(), 0x009000u);
    EXPECT_EQ(cpu->S, k.e ? 0x01ED : 0x01EC);
    EXPECT_EQ(cpu->i, 1);
    EXPECT_EQ(cpu->d, 0);
    // Taking a hardware interrupt consumes its pending flag; otherwise the RTI step would enter
    // the handler again or leave the flag behind.
    EXPECT_EQ(cpu->irq_pending, 0);
    EXPECT_EQ(cpu->nmi_pending, 0);
    // P is pushed last, so it is the byte just above S.
    u8 pushed_p = bus.ram[cpu->S + 1];
    // In emulation bit 4 of the pushed P marks a BRK.
    if (k.e && k.kind == 'b') {
      EXPECT_EQ(pushed_p & 0x10, 0x10);
    }

    EXPECT_EQ(step(), k.rti_cycles);
    // BRK and COP return past their two bytes. A hardware interrupt was taken before the
    // instruction at that address ran, so it returns to the address itself.
    bool skips = k.kind == 'b' || k.kind == 'c';
    EXPECT_EQ(pc24(), at + (skips ? 2 : 0));
    EXPECT_EQ(cpu->S, 0x01F0);
    EXPECT_EQ(interp816_get_p(cpu), p_before);
  }
}

// COP in emulation mode at the page-1 edge, from code in bank $7E: the 16-bit
// registers set in native mode, SEC; XCE (X and Y keep their low bytes), REP #$F4;
// SEP #$0B, S = $0100, JML to COP #$DB. COP takes the emulation vector, whose
// handler is a JML back to bank 0; the native vector's handler clears Y, so taking
// it shows (a public CPU test ends with Y = $0000 that way). Three bytes are pushed,
// wrapping in page 1, and no program bank.
TEST_F(Interp816Test, EmulationCopAtThePageEdgeTakesTheEmulationVector) {
  std::fill(bus.ram.begin(), bus.ram.end(), 0);
  // 16-bit registers let X and Y hold full words first, so the loss of their high bytes on
  // entering emulation can be seen.
  mode(false, false, false);
  cpu->A = 0x1234;
  cpu->X = 0x3456;
  cpu->Y = 0x5678;
  load(0x008000, {0x38, 0xFB, 0xC2, 0xF4, 0xE2, 0x0B, 0x5C, 0x00, 0x80, 0x7E});  // ... JML $7E8000
  load(0x7E8000, {0x02, 0xDB});                                                  // COP #$DB
  load(0x00FFF4, {0x00, 0x90});
  load(0x009000, {0x5C, 0x00, 0xA0, 0x00});  // JML $00A000
  load(0x00FFE4, {0x00, 0x91});
  load(0x009100, {0xA0, 0x00, 0x5C, 0x00, 0xA0, 0x00});  // LDY #0; JML $00A000
  for (int i = 0; i < 4; i++) step();  // SEC, XCE, REP, SEP
  // Placed after the XCE, ready for the push at the page edge; the JML that runs first does not
  // touch the stack.
  cpu->S = 0x0100;
  for (int i = 0; i < 3; i++) step();  // JML, COP, the handler's JML
  EXPECT_EQ(pc24(), 0x00A000u);
  EXPECT_EQ(cpu->A, 0x1234);
  EXPECT_EQ(cpu->X, 0x0056);
  EXPECT_EQ(cpu->Y, 0x0078);
  // REP and SEP leave $3B: M, X, D, Z and C. COP clears D and sets I, which turns it into $37, and
  // the JML changes no flags.
  EXPECT_EQ(interp816_get_p(cpu), 0x37);
  EXPECT_EQ(cpu->e, 1);
  EXPECT_EQ(cpu->S, 0x01FD);
  // PC after the signature byte, high byte first, then P; no program bank.
  EXPECT_EQ(bus.ram[0x0100], 0x80);
  EXPECT_EQ(bus.ram[0x01FF], 0x02);
  EXPECT_EQ(bus.ram[0x01FE], 0x3B);
  EXPECT_EQ(bus.ram[0x01FD], 0x00);
}

// The count is the process's, so it is taken in a child started afresh; the
// child's exit status is the number of lines, plus 100 without the line's end.
TEST_F(Interp816Test, BrkReportIsPrintedAtMostEightTimesPerProcess) {
  zvtest::ThreadsafeDeathTests fresh;
  // BRK's vector leads back to the BRK, so all 12 steps report from the same address, and 8 lines
  // must appear. Each native entry lowers S by 4, so the text with sp=$1FF0 belongs to the first
  // report.
  EXPECT_EXIT(
      {
        cpu->brk_report = 1;
        load(0xFFE6, {0x00, 0x80});  // BRK vectors back onto itself
        load(0x8000, {0x00, 0x00});
        testing::internal::CaptureStderr();
        for (int k = 0; k < 12; k++) step();
        const std::string err = testing::internal::GetCapturedStderr();
        int lines = 0;
        for (size_t p = 0; (p = err.find("[brk] architectural BRK at $00:8000", p)) != std::string::npos; p++) lines++;
        const bool tail =
            err.find("(m=1 x=1 e=0 sp=$1FF0) -- vectoring; a guest that reaches BRK is off the rails\n") !=
            std::string::npos;
        std::_Exit(lines + (tail ? 0 : 100));
      },
      testing::ExitedWithCode(8), "");
}

// --- Halts

TEST_F(Interp816Test, WaitAndStopHaltStates) {
  // WAI is at $8000 and $8002, STP at $8004, with a NOP after each, so the program counter tells
  // whether a halt held or the next instruction ran.
  load(0x8000, {0xCB, 0xEA, 0xCB, 0xEA, 0xDB, 0xEA});  // WAI NOP WAI NOP STP NOP
  load(0xFFEE, {0x00, 0x90});
  load(0xFFEA, {0x00, 0xA0});

  // WAI with I=1: a pending IRQ wakes it but is not taken and stays pending.
  cpu->i = 1;
  step();
  EXPECT_EQ(cpu->waiting, 1);
  // A halted step costs one cycle and leaves the program counter on the instruction after the WAI.
  EXPECT_EQ(step(), 1);
  EXPECT_EQ(cpu->PC, 0x8001);
  cpu->irq_pending = 1;
  // The step that ends the wait also runs the NOP, hence 2 cycles and not 1.
  EXPECT_EQ(step(), 2);
  EXPECT_EQ(cpu->waiting, 0);
  EXPECT_EQ(cpu->PC, 0x8002);
  EXPECT_EQ(cpu->irq_pending, 1);

  // An NMI during WAI is taken in the step that ends the wait.
  cpu->irq_pending = 0;
  step();
  EXPECT_EQ(cpu->waiting, 1);
  cpu->nmi_pending = 1;
  // The eight cycles are those of a native interrupt entry; no separate step is spent on waking.
  EXPECT_EQ(step(), 8);
  EXPECT_EQ(cpu->waiting, 0);
  EXPECT_EQ(pc24(), 0x00A000u);
  // P is at S + 1, so S + 2 holds the low byte of the return address, $8003.
  EXPECT_EQ(bus.ram[cpu->S + 2], 0x03);  // returns after the WAI

  // STP: only reset leaves it, interrupts included.
  cpu->PC = 0x8004;
  step();
  EXPECT_EQ(cpu->stopped, 1);
  cpu->nmi_pending = 1;
  // One cycle and an unmoved program counter show that the pending NMI did not end the stop.
  EXPECT_EQ(step(), 1);
  EXPECT_EQ(cpu->PC, 0x8005);
  load(0xFFFC, {0x05, 0x80});
  interp816_reset(cpu);
  EXPECT_EQ(cpu->stopped, 0);
  // Two cycles mean the NOP at $8005 ran. An NMI entry would cost more, so the NMI raised while
  // stopped must not outlive the reset.
  EXPECT_EQ(step(), 2);
}

// --- Block moves

TEST_F(Interp816Test, BlockMovesRepeatUntilTheCountWrapsAndWrapTheirIndexes) {
  mode(false, false, false);
  // MVN with A = 0 moves exactly one byte.
  load(0x8000, {0x54, 0x7E, 0x12});  // MVN dst=$7E src=$12
  bus.ram[0x121000] = 0xAB;
  // A holds the count minus one: the move ends when A wraps to $FFFF, so 0 moves one byte and 2
  // moves three.
  cpu->A = 0;
  cpu->X = 0x1000;
  cpu->Y = 0x2000;
  EXPECT_EQ(step(), 7);
  EXPECT_EQ(bus.ram[0x7E2000], 0xAB);
  EXPECT_EQ(cpu->A, 0xFFFF);
  EXPECT_EQ(cpu->PC, 0x8003);
  // The destination bank, the first operand byte, stays in the data bank register.
  EXPECT_EQ(cpu->DBR, 0x7E);
  EXPECT_EQ(cpu->X, 0x1001);
  EXPECT_EQ(cpu->Y, 0x2001);

  // MVN of 3 bytes whose source index wraps inside the source bank.
  cpu->PC = 0x8000;
  cpu->A = 2;
  cpu->X = 0xFFFF;
  cpu->Y = 0x0010;
  bus.ram[0x12FFFF] = 1;
  bus.ram[0x120000] = 2;
  bus.ram[0x120001] = 3;
  // A source index that carried into bank $13 would copy this byte instead of the 2 at $12:0000.
  bus.ram[0x130000] = 0xEE;
  int steps = 0;
  // One step moves one byte and leaves the program counter on the instruction while bytes remain.
  // The limit of 10 turns a move that does not end into a failure rather than a hang.
  do {
    step();
    steps++;
  } while (cpu->PC == 0x8000 && steps < 10);
  EXPECT_EQ(steps, 3);
  EXPECT_EQ(bus.ram[0x7E0010], 1);
  EXPECT_EQ(bus.ram[0x7E0011], 2);
  EXPECT_EQ(bus.ram[0x7E0012], 3);
  // The source index ran $FFFF, $0000, $0001 and ends one past the last byte read.
  EXPECT_EQ(cpu->X, 0x0002);

  // MVP with 8-bit indexes walks down and wraps within the low byte.
  mode(false, false, true);
  load(0x8000, {0x44, 0x01, 0x02});  // MVP dst=$01 src=$02
  cpu->PC = 0x8000;
  cpu->A = 1;
  cpu->X = 0x00;
  cpu->Y = 0x00;
  bus.ram[0x020000] = 0x11;
  bus.ram[0x0200FF] = 0x22;
  step();
  step();
  // The indexes run $00, $FF, $FE. With 16-bit wrapping the second byte would have come from
  // $02:FFFF and missed the $22.
  EXPECT_EQ(bus.ram[0x010000], 0x11);
  EXPECT_EQ(bus.ram[0x0100FF], 0x22);
  EXPECT_EQ(cpu->X, 0xFE);
  EXPECT_EQ(cpu->Y, 0xFE);
  EXPECT_EQ(cpu->A, 0xFFFF);
  EXPECT_EQ(cpu->PC, 0x8003);
}

// --- Word access ordering

TEST_F(Interp816Test, SixteenBitReadModifyWriteAtTheBankEndWritesHighByteFirst) {
  mode(false, false, true);
  load(0x8000, {0xEE, 0xFF, 0xFF});  // INC $FFFF (DBR 0)
  bus.ram[0x00FFFF] = 0xFF;
  bus.ram[0x010000] = 0x12;
  bus.logging = true;
  EXPECT_EQ(step(), 8);
  std::vector<Access> writes;
  for (const Access& a : bus.log)
    if (a.kind == 'w') writes.push_back(a);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].addr, 0x010000u);
  EXPECT_EQ(writes[0].value, 0x13);
  EXPECT_EQ(writes[1].addr, 0x00FFFFu);
  EXPECT_EQ(writes[1].value, 0x00);

  // A store writes the low byte first.
  bus.log.clear();
  // The same address is used again with STA, so the opposite order comes from the kind of
  // instruction and not from the bank crossing.
  cpu->PC = 0x8000;
  cpu->A = 0xBEEF;
  load(0x8000, {0x8D, 0xFF, 0xFF});
  step();
  writes.clear();
  for (const Access& a : bus.log)
    if (a.kind == 'w') writes.push_back(a);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].addr, 0x00FFFFu);
  EXPECT_EQ(writes[1].addr, 0x010000u);
}

// Five instructions give five paired accesses: the LDA read, INC's read and write, the STA write
// and the 16-bit immediate. Opcodes and operand addresses are fetched as single bytes and so are
// missing from that list, and the push shows up as byte writes.
TEST_F(Interp816Test, PairedCallbacksServeDataWordsButNeverCodeOrPushes) {
  mode(false, false, true);
  cpu->read16 = bus_read16;
  cpu->write16 = bus_write16;
  // LDA $1234; INC $1234; STA $2000; PHA; LDA #$5678
  load(0x8000, {0xAD, 0x34, 0x12, 0xEE, 0x34, 0x12, 0x8D, 0x00, 0x20, 0x48, 0xA9, 0x78, 0x56});
  load(0x1234, {0x22, 0x11});
  bus.logging = true;
  for (int k = 0; k < 5; k++) step();
  EXPECT_EQ(cpu->A, 0x5678);
  // STA stores the $1122 that LDA loaded; INC changed memory to $1123 and left A alone.
  EXPECT_EQ(bus.ram[0x2000], 0x22);
  EXPECT_EQ(bus.ram[0x2001], 0x11);
  EXPECT_EQ(bus.ram[0x1234], 0x23);
  std::vector<Access> paired;
  for (const Access& a : bus.log)
    if (a.kind == 'R' || a.kind == 'W') paired.push_back(a);
  ASSERT_EQ(paired.size(), 5u);
  EXPECT_EQ(paired[0].kind, 'R');  // LDA $1234
  EXPECT_EQ(paired[0].addr, 0x001234u);
  EXPECT_EQ(paired[0].addr2, 0x001235u);
  EXPECT_EQ(paired[1].kind, 'R');  // INC reads
  EXPECT_EQ(paired[2].kind, 'W');  // INC writes, reversed
  EXPECT_TRUE(paired[2].reversed);
  EXPECT_EQ(paired[3].kind, 'W');  // STA, not reversed
  EXPECT_FALSE(paired[3].reversed);
  EXPECT_EQ(paired[4].kind, 'R');  // the 16-bit immediate is data
  // The LDA # opcode sits at $800A, so its operand word starts one byte later.
  EXPECT_EQ(paired[4].addr, 0x00800Bu);
  // PHA pushed with two byte writes, high byte first.
  std::vector<Access> pushes;
  // The address range picks out the stack bytes; the data words went through the paired callback
  // and are logged as 'W'.
  for (const Access& a : bus.log)
    if (a.kind == 'w' && a.addr >= 0x1F00 && a.addr <= 0x1FFF) pushes.push_back(a);
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[0].addr, 0x1FF0u);
  EXPECT_EQ(pushes[0].value, 0x11);
  EXPECT_EQ(pushes[1].addr, 0x1FEFu);

  // A paired callback that declines falls back to byte accesses.
  bus.paired_serves = false;
  cpu->PC = 0x8000;
  step();
  // The value INC left in memory, now gathered with two byte reads after the callback returned
  // false.
  EXPECT_EQ(cpu->A, 0x1123);
}

// --- Decimal arithmetic

struct DecCase {
  bool sbc, m8;
  u16 a, operand;
  u8 carry_in;
  // For 8-bit rows this is the low byte alone; the loop adds the expected B.
  u16 result;
  u8 c, v, z, n;
};

// The rows cover carry out, borrow, zero and signed overflow. $58 + $46 with carry in is decimal
// 105, giving $05 and C = 1. In the last row the lowest digit is 0 - $B = -11; the correction of
// 10 leaves -1, kept as $F with a borrow. The next digit does the same, and the upper two become
// 9, hence $99FF.
TEST_F(Interp816Test, DecimalAdcAndSbcInBothWidths) {
  const DecCase cases[] = {
      {false, true, 0x09, 0x01, 0, 0x10, 0, 0, 0, 0},
      {false, true, 0x58, 0x46, 1, 0x05, 1, 1, 0, 0},
      {false, true, 0x99, 0x01, 0, 0x00, 1, 0, 1, 0},
      {false, true, 0x79, 0x01, 0, 0x80, 0, 1, 0, 1},
      {false, false, 0x1234, 0x4321, 0, 0x5555, 0, 0, 0, 0},
      {false, false, 0x9999, 0x0001, 0, 0x0000, 1, 0, 1, 0},
      {false, false, 0x7999, 0x0001, 0, 0x8000, 0, 1, 0, 1},
      {false, false, 0x0999, 0x0999, 1, 0x1999, 0, 0, 0, 0},
      {true, true, 0x10, 0x01, 1, 0x09, 1, 0, 0, 0},
      {true, true, 0x00, 0x01, 1, 0x99, 0, 0, 0, 1},
      {true, true, 0x50, 0x25, 0, 0x24, 1, 0, 0, 0},
      {true, false, 0x1000, 0x0001, 1, 0x0999, 1, 0, 0, 0},
      {true, false, 0x0000, 0x0001, 1, 0x9999, 0, 0, 0, 1},
      {true, false, 0x8000, 0x0001, 1, 0x7999, 1, 1, 0, 0},
      {true, false, 0x4321, 0x4321, 1, 0x0000, 1, 0, 1, 0},
      {true, false, 0x0000, 0x00AB, 1, 0x99FF, 0, 0, 0, 1},  // non-decimal digits: each corrected alone
  };
  for (const DecCase& k : cases) {
    SCOPED_TRACE(testing::Message() << (k.sbc ? "SBC " : "ADC ") << std::hex << k.a << " " << k.operand
                                    << " c=" << (int)k.carry_in << (k.m8 ? " 8-bit" : " 16-bit"));
    mode(false, k.m8, true);
    // Set after mode, whose write of P clears both D and C.
    cpu->d = 1;
    cpu->c = k.carry_in;
    // An 8-bit operation must leave B alone, so B gets a recognisable value that is expected back
    // unchanged.
    cpu->A = k.m8 ? (u16)(0xAB00 | k.a) : k.a;
    cpu->PC = 0x8000;
    u8 op = k.sbc ? 0xE9 : 0x69;
    // Three bytes are loaded for both widths. An 8-bit instruction uses two of them, and since one
    // step is run the third is not executed.
    load(0x8000, {op, (u8)k.operand, (u8)(k.operand >> 8)});
    step();
    EXPECT_EQ(cpu->A, k.m8 ? (u16)(0xAB00 | k.result) : k.result);
    EXPECT_EQ(cpu->c, k.c);
    EXPECT_EQ(cpu->v, k.v);
    EXPECT_EQ(cpu->z, k.z);
    EXPECT_EQ(cpu->n, k.n);
  }
}

// --- The title's PEA rule

TEST_F(Interp816Test, PeaC2AEClearsYOnlyWhereTheTitleRuleIsOn) {
  load(0x8000, {0xF4, 0xAE, 0xC2, 0xF4, 0xAF, 0xC2});
  cpu->Y = 0x42;
  step();
  EXPECT_EQ(cpu->Y, 0x42) << "a generic record keeps Y";
  // The word is pushed as usual, high byte first.
  EXPECT_EQ(bus.ram[0x1FF0], 0xC2);
  EXPECT_EQ(bus.ram[0x1FEF], 0xAE);

  interp816_set_zorvek_pea_rule(cpu, true);
  cpu->PC = 0x8000;
  step();
  EXPECT_EQ(cpu->Y, 0);
  // Y is loaded again because the previous step cleared it, which would hide a second clearing.
  cpu->Y = 0x42;
  step();
  EXPECT_EQ(cpu->Y, 0x42) << "other operands leave Y alone";

  Interp816* fresh = interp816_init(&bus, bus_read, bus_write);
  // The rule belongs to one record: turning it on for cpu must not affect a record made later.
  EXPECT_EQ(fresh->zorvek_pea_c2ae_clears_y, 0);
  interp816_free(fresh);
}

// --- Statistics

TEST_F(Interp816Test, StatisticsCountStepsPerScopeColumn) {
  u64 before[kInterp816StatCount], after[kInterp816StatCount];
  // The table is flat, with one row per statistic and one column per scope.
  auto at = [](const u64* t, int row, int col) { return t[row * kInterp816StatColumns + col]; };
  // A scope beyond the known range is stored as 4, the unclassified one.
  interp816_set_runtime_scope(cpu, 200);
  EXPECT_EQ(cpu->scope, 4);
  interp816_set_runtime_scope(cpu, kInterp816ScopeControl);
  // A null record must be accepted without a crash.
  interp816_set_runtime_scope(nullptr, 1);
  load(0x8000, {0xEA, 0xCB});  // NOP; WAI
  load(0xFFEA, {0x00, 0x90});
  load(0x9000, {0xEA});
  // The counters may already hold steps from other tests in this process, so the checks compare
  // differences.
  u64 insns0 = interp816_insns_total(), cycles0 = interp816_cycles_total();
  u64 page_insns0 = interp816_page_insns(0x0080), page_cycles0 = interp816_page_cycles(0x0080);
  interp816_runtime_stats_get(before);
  step();  // NOP
  step();  // WAI
  step();  // halted
  cpu->nmi_pending = 1;
  step();  // interrupt entry
  step();  // NOP at $9000
  interp816_runtime_stats_get(after);
  interp816_runtime_stats_get(nullptr);
  EXPECT_EQ(at(after, kInterp816StatInvocations, 0) - at(before, kInterp816StatInvocations, 0), 5u);
  EXPECT_EQ(at(after, kInterp816StatFetches, 0) - at(before, kInterp816StatFetches, 0), 3u);
  EXPECT_EQ(at(after, kInterp816StatDispatches, 0) - at(before, kInterp816StatDispatches, 0), 3u);
  EXPECT_EQ(at(after, kInterp816StatCompleted, 0) - at(before, kInterp816StatCompleted, 0), 3u);
  EXPECT_EQ(at(after, kInterp816StatInterrupts, 0) - at(before, kInterp816StatInterrupts, 0), 1u);
  EXPECT_EQ(at(after, kInterp816StatHalted, 0) - at(before, kInterp816StatHalted, 0), 1u);
  // The steps ran under the control scope, whose counts are in column 0; the other columns must
  // not move.
  for (int col = 1; col < kInterp816StatColumns; col++)
    EXPECT_EQ(at(after, kInterp816StatInvocations, col), at(before, kInterp816StatInvocations, col));
  EXPECT_EQ(interp816_insns_total() - insns0, 3u);
  // NOP 2, WAI 3, NOP 2. The cycles of the halted step and of the interrupt entry are not
  // included.
  EXPECT_EQ(interp816_cycles_total() - cycles0, 2u + 3u + 2u);
  // A page is the address without its low byte, so $0080 covers $00:8000-$00:80FF. It holds the
  // first NOP and the WAI but not the handler's NOP at $9000.
  EXPECT_EQ(interp816_page_insns(0x0080) - page_insns0, 2u);
  EXPECT_EQ(interp816_page_cycles(0x0080) - page_cycles0, 5u);
  // One past the last page: an index out of range reads as zero.
  EXPECT_EQ(interp816_page_insns(0x10000), 0u);
  EXPECT_EQ(interp816_page_count(), 65536u);
  EXPECT_EQ(g_interp816_cur_pc, 0x009000u);
}

TEST(Interp816NativeOnly, ParseAcceptsOnlyTheLiterals) {
  // A value that the parser does not produce, so an output left unwritten would be noticed.
  int v = 7;
  EXPECT_TRUE(interp816_native_only_parse("1", &v));
  EXPECT_EQ(v, 1);
  EXPECT_TRUE(interp816_native_only_parse("0", &v));
  EXPECT_EQ(v, 0);
  v = 7;
  // A null text, as getenv returns for an unset variable, is valid and means off.
  EXPECT_TRUE(interp816_native_only_parse(nullptr, &v));
  EXPECT_EQ(v, 0);
  for (const char* bad : {"", "true", "01", "1 ", "yes"}) EXPECT_FALSE(interp816_native_only_parse(bad, &v)) << bad;
  EXPECT_FALSE(interp816_native_only_parse("1", nullptr));
}

// --- Savestate

TEST_F(Interp816Test, SaveloadRoundTripsTheRegisterBlockAndRejectsBadFlags) {
  mode(false, false, true);
  cpu->A = 0x1234;
  cpu->X = 0x56;
  cpu->Y = 0x78;
  cpu->S = 0x1FEE;
  cpu->PC = 0xBEEF;
  cpu->D = 0x4300;
  cpu->PBR = 0x7E;
  cpu->DBR = 0x7F;
  cpu->c = cpu->n = 1;
  cpu->waiting = 1;
  cpu->irq_pending = 1;
  // Larger than the block, so the position after saving shows the block's own size and not the end
  // of the buffer.
  u8 buf[64] = {};
  StateStream save = state_stream_memory(buf, sizeof buf, true);
  ASSERT_TRUE(interp816_saveload(cpu, &save));
  EXPECT_EQ(save.position, (u64)kInterp816RegisterBlockSize);
  EXPECT_EQ(buf[0], 0x34);  // A, little-endian
  EXPECT_EQ(buf[1], 0x12);
  EXPECT_EQ(buf[12], 0x7E);  // PBR after the six words

  // A second record on the same bus, so the values compared below must have come through the
  // stream.
  Interp816* other = interp816_init(&bus, bus_read, bus_write);
  StateStream load = state_stream_memory(buf, kInterp816RegisterBlockSize, false);
  ASSERT_TRUE(interp816_saveload(other, &load));
  EXPECT_EQ(other->A, 0x1234);
  EXPECT_EQ(other->PC, 0xBEEF);
  EXPECT_EQ(other->D, 0x4300);
  EXPECT_EQ(other->PBR, 0x7E);
  EXPECT_EQ(other->DBR, 0x7F);
  EXPECT_EQ(interp816_get_p(other), interp816_get_p(cpu));
  EXPECT_EQ(other->e, 0);
  EXPECT_EQ(other->waiting, 1);
  EXPECT_EQ(other->irq_pending, 1);
  EXPECT_EQ(other->brk_report, 0);

  // A flag byte outside 0/1 fails the stream and leaves the record as it was.
  buf[14] = 2;
  // Differs from the $1234 in the block, so a load that copied words before checking the flags
  // would be caught.
  other->A = 0x9999;
  StateStream bad = state_stream_memory(buf, kInterp816RegisterBlockSize, false);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(interp816_saveload(other, &bad));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[interp816]"), std::string::npos);
  EXPECT_TRUE(bad.failed);
  EXPECT_EQ(other->A, 0x9999);

  // A truncated block fails too.
  StateStream shortload = state_stream_memory(buf, 10, false);
  EXPECT_FALSE(interp816_saveload(other, &shortload));
  EXPECT_EQ(other->A, 0x9999);
  interp816_free(other);
}

TEST_F(Interp816Test, SavedRegisterBlockHasEachFieldAtItsOffset) {
  // Each byte of the words and banks holds its offset plus one, so a swapped field or reversed
  // byte order changes a position: A is 1, 2 and DBR at offset 13 is 14.
  cpu->A = 0x0201;
  cpu->X = 0x0403;
  cpu->Y = 0x0605;
  cpu->S = 0x0807;
  cpu->PC = 0x0A09;
  cpu->D = 0x0C0B;
  cpu->PBR = 0x0D;
  cpu->DBR = 0x0E;
  // The flag bytes in order, each set alone.
  u8 Interp816::*const flags[] = {&Interp816::c, &Interp816::z, &Interp816::v, &Interp816::n,
                                  &Interp816::i, &Interp816::d, &Interp816::x, &Interp816::m,
                                  &Interp816::e, &Interp816::irq_pending, &Interp816::nmi_pending,
                                  &Interp816::waiting, &Interp816::stopped, &Interp816::brk_report};
  for (int k = 0; k < 14; k++) {
    SCOPED_TRACE(k);
    for (u8 Interp816::*f : flags) cpu->*f = 0;
    // One flag at a time is 1 and the rest are 0, so two flags exchanged in the block cannot
    // cancel out. Saving accepts states that loading refuses, such as x alone set while X is
    // $0403.
    cpu->*flags[k] = 1;
    u8 buf[kInterp816RegisterBlockSize + 1] = {};
    StateStream save = state_stream_memory(buf, sizeof buf, true);
    ASSERT_TRUE(interp816_saveload(cpu, &save));
    ASSERT_EQ(save.position, (u64)kInterp816RegisterBlockSize);
    for (int b = 0; b < 14; b++) EXPECT_EQ(buf[b], b + 1) << "byte " << b;
    for (int b = 0; b < 14; b++) EXPECT_EQ(buf[14 + b], b == k ? 1 : 0) << "byte " << 14 + b;
  }
}

// Loading checks flags and registers against each other: emulation needs M and X at 1, and 8-bit
// indexes need zero high bytes. A refusal must report the reason, mark the stream failed and leave
// the record unchanged.
TEST_F(Interp816Test, LoadRejectsRegisterBlocksNoProcessorCanBeIn) {
  struct BadBlock {
    const char* name;
    u8 x, m, e;
    u16 X, Y;
  };
  const BadBlock cases[] = {
      {"emulation with a 16-bit accumulator", 1, 0, 1, 0, 0},
      {"emulation with 16-bit indexes", 0, 1, 1, 0, 0},
      {"8-bit X with a high byte", 1, 0, 0, 0x0100, 0},
      {"8-bit Y with a high byte", 1, 1, 0, 0, 0x8000},
  };
  for (const BadBlock& k : cases) {
    SCOPED_TRACE(k.name);
    u8 buf[kInterp816RegisterBlockSize] = {};
    // X is at offset 2 and Y at offset 4, low byte first; x, m and e are the seventh to ninth flag
    // bytes, at offsets 20 to 22.
    buf[2] = (u8)k.X;
    buf[3] = (u8)(k.X >> 8);
    buf[4] = (u8)k.Y;
    buf[5] = (u8)(k.Y >> 8);
    buf[20] = k.x;
    buf[21] = k.m;
    buf[22] = k.e;
    // The block's A is zero, so this value survives only if nothing was copied.
    cpu->A = 0x4321;
    StateStream load = state_stream_memory(buf, sizeof buf, false);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(interp816_saveload(cpu, &load));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[interp816] savestate register block is inconsistent"),
              std::string::npos);
    EXPECT_TRUE(load.failed);
    EXPECT_EQ(cpu->A, 0x4321);
  }
  // The same block made consistent loads.
  u8 buf[kInterp816RegisterBlockSize] = {};
  // The same high byte in X that was refused with 8-bit indexes is accepted here, because x is 0.
  buf[3] = 0x01;  // X = $0100 with 16-bit indexes
  buf[21] = 1;
  StateStream load = state_stream_memory(buf, sizeof buf, false);
  EXPECT_TRUE(interp816_saveload(cpu, &load));
  EXPECT_EQ(cpu->X, 0x0100);
}

// --- Native-only guard (each case in a fresh process: the switch is latched)

class Interp816DeathTest : public Interp816Test {
 protected:
  void SetUp() override {
    // In this style the child runs the test program again from its start, so it does not inherit a
    // switch value that the parent has already latched.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Interp816Test::SetUp();
  }
};

TEST_F(Interp816DeathTest, NativeOnlyRefusesRuntimeScopesBeforeTheFetch) {
  struct ScopeCase {
    u8 scope;
    const char* name;
  };
  const ScopeCase scopes[] = {{kInterp816ScopeMain, "main"},
                              {kInterp816ScopeMainIrq, "main-irq"},
                              {kInterp816ScopeSa1, "sa1"},
                              {kInterp816ScopeUnclassified, "unclassified-runtime"}};
  load(0x8000, {0xEA, 0xEA});
  for (const ScopeCase& k : scopes) {
    SCOPED_TRACE(k.name);
    // The report is matched as a regular expression, hence the escaped brackets. The counters in
    // it are the proof that the refusal came early: one invocation, no fetch, one blocked.
    std::string want = std::string("\\[native-only\\] failure=interpreter-runtime-invocation processor=") +
                       k.name + " scope=" + std::to_string(k.scope) +
                       " pc=00:8001 m=1 x=1 e=0 sp=1FF0 .* invocations=1 fetches=0 dispatches=0 completed=0 "
                       "blocked=1 source=unavailable caller=unavailable";
    // The first step runs under the control scope and must succeed, or the child exits with 5.
    // From then on any bus read exits with 4 and a completed step with 0, so 86 is reached only if
    // the guard acts before the fetch.
    EXPECT_EXIT(
        {
          setenv("OSTRELVANE_NATIVE_ONLY", "1", 1);
          if (step() != 2 || cpu->PC != 0x8001) std::_Exit(5);  // the control scope still steps
          interp816_set_runtime_scope(cpu, k.scope);
          bus.exit_on_read = true;
          step();
          std::_Exit(0);
        },
        testing::ExitedWithCode(86), want);
  }
}

// The counterpart of the refusal: with the switch at 0 the main scope runs its NOP, and the child
// reports an unmoved program counter with exit code 5.
TEST_F(Interp816DeathTest, NativeOnlyOffLetsRuntimeScopesStep) {
  load(0x8000, {0xEA});
  EXPECT_EXIT(
      {
        setenv("OSTRELVANE_NATIVE_ONLY", "0", 1);
        interp816_set_runtime_scope(cpu, kInterp816ScopeMain);
        step();
        std::_Exit(cpu->PC == 0x8001 ? 0 : 5);
      },
      testing::ExitedWithCode(0), "");
}

// The query alone ends the process, with no step needed. Each value gets its own child because the
// switch is read once per process.
TEST_F(Interp816DeathTest, InvalidNativeOnlyValueEndsTheProcessAtTheFirstQuery) {
  for (const char* bad : {"true", "01", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EXIT(
        {
          setenv("OSTRELVANE_NATIVE_ONLY", bad, 1);
          interp816_native_only_enabled();
          std::_Exit(0);
        },
        testing::ExitedWithCode(86), "\\[native-only\\] invalid OSTRELVANE_NATIVE_ONLY: expected literal0 or1");
  }
}

// Writes a line of its own to stderr, so the next test can check the arguments the hook received
// and its place in the output.
void report_failure(Interp816* r, const char* reason, void* user) {
  std::fprintf(stderr, "hook reason=%s user=%s pc=%04X\n", reason, static_cast<const char*>(user), r->PC);
}

TEST_F(Interp816DeathTest, RefuseCallsTheFailureHookThenReports) {
  static const char kUser[] = "sa1-owner";
  cpu->on_failure = report_failure;
  // The field takes a pointer to non-const data; the hook just reads the text.
  cpu->failure_user = const_cast<char*>(kUser);
  interp816_set_runtime_scope(cpu, kInterp816ScopeSa1);
  // The expected text has the hook's line first, which fixes the order: the hook runs while the
  // record can still be examined, and then the report ends the process.
  EXPECT_EXIT(interp816_native_only_refuse(cpu, "uncovered-opcode-before-fetch"), testing::ExitedWithCode(86),
              "hook reason=uncovered-opcode-before-fetch user=sa1-owner pc=8000\n"
              "\\[native-only\\] failure=uncovered-opcode-before-fetch processor=sa1 scope=3 ");
  // With neither a record nor a reason, the report falls back to a default reason, the
  // unclassified scope and zero registers instead of reading through the null pointer.
  EXPECT_EXIT(interp816_native_only_refuse(nullptr, nullptr), testing::ExitedWithCode(86),
              "failure=uncovered-interpreter processor=unclassified-runtime scope=4 pc=00:0000 m=0 x=0 e=0 "
              "sp=0000 dp=0000 db=00 a=0000 xreg=0000 y=0000 .* blocked=1 ");
}

}  // namespace

namespace {

TEST_F(Interp816DeathTest, PcSamplerAndOpcodeHistogramSampleAndClear) {
  // The branch returns to its own address, so all samples fall on one program counter and one
  // opcode, and the output can be matched exactly.
  load(0x8000, {0x80, 0xFE});  // BRA to itself
  // Of 80 steps 10 are sampled, one in eight. The second dump shows 0 samples, so printing also
  // clears the table.
  EXPECT_EXIT(
      {
        setenv("OSTRELVANE_PHASE_MS", "", 1);  // on whatever its value
        for (int k = 0; k < 80; k++) step();
        interp816_perf_dump();
        interp816_perf_dump();
        std::_Exit(0);
      },
      testing::ExitedWithCode(0),
      "^\\[phase\\] top interp PCs \\(sampled 10\\):\n  \\$008000  10 \\(100\\.0%\\)\n"
      "\\[phase\\] top interp PCs \\(sampled 0\\):\n$");
  // The 130 steps yield 3 samples, all of opcode $80. Host times vary from run to run, so they are
  // matched as any digits. Again the second dump must be empty.
  EXPECT_EXIT(
      {
        setenv("OSTRELVANE_INTERP_OPCODE_HIST", "1", 1);
        for (int k = 0; k < 130; k++) step();
        interp816_opcode_hist_dump();
        interp816_opcode_hist_dump();
        std::_Exit(0);
      },
      testing::ExitedWithCode(0),
      "^\\[opcode_hist\\] samples=3 totalhost_ns=[0-9]+\n  op=80 cnt=3 tot_ns=[0-9]+ avg=[0-9]+ \\(100\\.0%\\)\n"
      "\\[opcode_hist\\] samples=0 totalhost_ns=0\n$");
  // Here the value counts: "0" turns sampling off, and the dump still prints its heading with zero
  // totals.
  EXPECT_EXIT(
      {
        setenv("OSTRELVANE_INTERP_OPCODE_HIST", "0", 1);
        for (int k = 0; k < 130; k++) step();
        interp816_opcode_hist_dump();
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "^\\[opcode_hist\\] samples=0 totalhost_ns=0\n$");
}

}  // namespace
