// Blocks against the interpreter's step, for the instructions the public vectors do not
// cover: from the same registers and memory, one native step and one interpreted step
// must make the same data accesses in the same order (the interpreter's instruction
// fetches aside, which a step charges without reading), take the same cycles and leave
// the same registers, next PC and memory.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cpu65816/interp816.h"
#include "fake_bus.h"

namespace nbtest {
namespace {

// This only gives cpu.wram somewhere to point. The memory a case sets up and compares is bus.mem,
// so these bytes are never checked.
u8 g_wram[16];

// The interpreter's side of the comparison: one byte per 24-bit address with no mirroring, so
// 0x000010 and 0x7E0010 are separate bytes here.
struct Flat {
  std::vector<u8> mem = std::vector<u8>(1u << 24);
  std::vector<FakeBus::Access> log;
};
// Logs the masked address, so an access past 0xFFFFFF wraps to bank 0 in both the log and the
// memory.
u8 flat_read(void* u, u32 a) {
  Flat* f = static_cast<Flat*>(u);
  f->log.push_back({false, a & 0xFFFFFF, f->mem[a & 0xFFFFFF]});
  return f->mem[a & 0xFFFFFF];
}
void flat_write(void* u, u32 a, u8 v) {
  Flat* f = static_cast<Flat*>(u);
  f->mem[a & 0xFFFFFF] = v;
  f->log.push_back({true, a & 0xFFFFFF, v});
}

// The defaults keep the stack in page 1, where emulation mode needs it, and data in bank 7E, away
// from the code in bank 0.
struct Regs {
  u16 A = 0x1234, X = 0x0010, Y = 0x0020, S = 0x01F0, D = 0x0000;
  u8 PB = 0x00, DB = 0x7E, P = 0x00;  // P's m and x bits come from the case
};

// m, x and e are 0 or 1, and a case with e set gives m and x as 1 too, since the fetch count in
// run looks at m and x alone.
struct Case {
  const char* name;
  std::vector<u8> code;  // at PB:8000
  u32 m, x, e;
  std::function<void(Regs&, std::vector<u8>&)> setup;
};

// The log becomes text so that a mismatch prints both access sequences readably; a read of 0xAB
// looks like " R7E1000=AB".
std::string describe(const std::vector<FakeBus::Access>& log) {
  std::string s;
  char b[32];
  for (const FakeBus::Access& a : log) {
    std::snprintf(b, sizeof b, " %c%06X=%02X", a.write ? 'W' : 'R', a.address, a.value);
    s += b;
  }
  return s;
}

// A failed ASSERT leaves only this function, so the loop over the cases still goes on to the next
// one.
void run(const Case& c) {
  SCOPED_TRACE(c.name);
  Regs regs;
  Flat flat;
  c.setup(regs, flat.mem);
  const u32 pc = (u32)regs.PB << 16 | 0x8000;
  // The code is laid down after setup, so it overwrites anything a setup put at PB:8000.
  for (size_t i = 0; i < c.code.size(); i++) flat.mem[pc + i] = c.code[i];
  // Emulation mode forces both width bits on, whatever m and x say. With P 0x09 and m and x set,
  // this gives 0x39.
  const u8 p = (u8)((regs.P & ~0x30) | (c.m ? 0x20 : 0) | (c.x ? 0x10 : 0) | (c.e ? 0x30 : 0));

  // The interpreter, as the main processor's record runs it.
  Interp816* r = interp816_init(&flat, flat_read, flat_write);
  ASSERT_NE(r, nullptr);
  interp816_set_brk_hook_enabled(r, false);
  interp816_set_zorvek_pea_rule(r, true);
  r->A = regs.A;
  r->X = regs.X;
  r->Y = regs.Y;
  r->S = regs.S;
  r->D = regs.D;
  r->PBR = regs.PB;
  r->DBR = regs.DB;
  r->PC = 0x8000;
  r->e = (u8)c.e;
  interp816_set_p(r, p);
  // Taken before the interpreted step, whose writes land in flat.mem; the native step must start
  // from the unwritten bytes.
  std::vector<u8> mem_before = flat.mem;
  const int cycles = interp816_runOpcode(r);
  // The number of leading log entries that are instruction fetches. SBC long, for example, drops
  // four. For BRK, COP and WDM only the opcode read is dropped, so a read of the signature byte
  // would count as a data access. Cutting from the front relies on every fetch coming before the
  // first data access.
  const u32 fetched = c.code[0] == 0x00 || c.code[0] == 0x02 || c.code[0] == 0x42
                          ? 1
                          : rc_insn_length(c.code[0], !c.m, !c.x);
  // Without this check, a short log would put the start iterator below past the end.
  ASSERT_GE(flat.log.size(), fetched);
  std::vector<FakeBus::Access> want(flat.log.begin() + fetched, flat.log.end());

  // The native step from the same state.
  FakeBus bus;
  bus.mem = mem_before;
  NativeBlockBus table = make_bus(&bus);
  CpuState cpu{};
  cpu.wram = g_wram;
  cpu.A = regs.A;
  cpu.X = regs.X;
  cpu.Y = regs.Y;
  cpu.S = regs.S;
  cpu.D = regs.D;
  cpu.PB = regs.PB;
  cpu.DB = regs.DB;
  cpu.e = (u8)c.e;
  set_p(&cpu, p);
  if (cpu.x) cpu.X &= 0xFF, cpu.Y &= 0xFF;
  // The entry is built from the bytes in memory and the current modes, so the code must be in
  // place and set_p must have run first.
  NativeBlockInstruction entry = entry_at(bus.mem, pc, cpu.m, cpu.x, cpu.e);
  NativeBlockProgram program{"agreement", "", 0, &entry, 1, nb69_step, nb69_run_unlimited, nullptr, 0};
  NativeStepLocation loc{pc, 0, cpu.m, cpu.x, cpu.e, 0};
  NativeStepResult res{};
  bus.reset_counts();
  nb69_step(&res, &program, &table, &cpu, &loc, 0);
  ASSERT_EQ(res.status, 0u);
  ASSERT_EQ(res.steps_done, 1u);

  EXPECT_EQ(describe(bus.log), describe(want));
  EXPECT_EQ((int)cpu.cpu_cycles, cycles);
  EXPECT_EQ(res.next_pc24, (u32)r->PBR << 16 | r->PC);
  EXPECT_EQ(cpu.A, r->A);
  EXPECT_EQ(cpu.X, r->X);
  EXPECT_EQ(cpu.Y, r->Y);
  EXPECT_EQ(cpu.S, r->S);
  EXPECT_EQ(cpu.D, r->D);
  EXPECT_EQ(cpu.PB, r->PBR);
  EXPECT_EQ(cpu.DB, r->DBR);
  EXPECT_EQ(cpu.P, interp816_get_p(r));
  EXPECT_EQ(cpu.e, r->e);
  // Compares all 16 MB, catching a stray write anywhere. EXPECT_TRUE keeps a failure from printing
  // both vectors.
  EXPECT_TRUE(bus.mem == flat.mem);
  // WAI leaves the interpreter waiting; the engine reads that off the opcode.
  EXPECT_EQ(r->waiting, c.code[0] == 0xCB ? 1 : 0);
  interp816_free(r);
}

TEST(InterpreterAgreement, BlocksTheVectorsDoNotCoverMatchTheInterpretedStep) {
  auto none = [](Regs&, std::vector<u8>&) {};
  const Case cases[] = {
      {"BRK native pushes PB, the address past the signature and P", {0x00, 0x77}, 1, 1, 0,
       [](Regs& r, std::vector<u8>& m) {
         // The pushes are 12, 80, 02 and then P as 39, and the vector leads to 00:9234, in bank 0
         // although PB was 12.
         r.PB = 0x12;
         r.P = 0x09;  // D and C set: BRK clears D
         m[0xFFE6] = 0x34;
         m[0xFFE7] = 0x92;
       }},
      {"BRK in emulation mode pushes P with bit 4, vectors through FFFE", {0x00, 0x77}, 1, 1, 1,
       [](Regs& r, std::vector<u8>& m) {
         r.S = 0x0100;  // the pushes wrap in page 1
         m[0xFFFE] = 0x00;
         m[0xFFFF] = 0x90;
       }},
      {"COP in emulation mode vectors through FFF4, not FFE4", {0x02, 0x01}, 1, 1, 1,
       [](Regs& r, std::vector<u8>& m) {
         r.S = 0x0100;  // the pushes wrap in page 1
         // The two vectors hold different targets, so a step using the native one would land at
         // 8110 instead of 8220.
         m[0xFFE4] = 0x10;
         m[0xFFE5] = 0x81;
         m[0xFFF4] = 0x20;
         m[0xFFF5] = 0x82;
       }},
      {"COP native", {0x02, 0x01}, 0, 0, 0,
       [](Regs& r, std::vector<u8>& m) {
         r.PB = 0x01;
         m[0xFFE4] = 0x10;
         m[0xFFE5] = 0x81;
       }},
      {"WDM skips its signature byte unread", {0x42, 0x99}, 1, 0, 0, none},
      {"WAI", {0xCB}, 1, 0, 0, none},
      {"MVN moves a byte and repeats while A was not 0", {0x54, 0x7F, 0x7E}, 0, 0, 0,
       [](Regs& r, std::vector<u8>& m) {
         // The operand bytes are destination bank, then source bank: 7E1000 is copied to 7F2000, A
         // drops to 1 and the PC stays on the instruction.
         r.A = 2;
         r.X = 0x1000;
         r.Y = 0x2000;
         m[0x7E1000] = 0xAB;
       }},
      {"MVN with A 0 moves its last byte and goes on", {0x54, 0x7F, 0x7E}, 0, 0, 0,
       [](Regs& r, std::vector<u8>&) { r.A = 0; }},
      {"MVP with 8-bit indexes wraps X and Y in the page", {0x44, 0x00, 0x7E}, 1, 1, 0,
       [](Regs& r, std::vector<u8>& m) {
         r.A = 5;
         r.X = 0x00;
         r.Y = 0x00;
         m[0x7E0000] = 0x5A;
       }},
      {"PEA in emulation mode pushes through all of S", {0xF4, 0x34, 0x12}, 1, 1, 1,
       [](Regs& r, std::vector<u8>&) { r.S = 0x0100; }},
      {"PEA #$C2AE clears Y on the main processor", {0xF4, 0xAE, 0xC2}, 1, 0, 0,
       [](Regs& r, std::vector<u8>&) { r.Y = 0x4321; }},
      {"PEI with D's low byte set", {0xD4, 0xFF}, 1, 0, 0,
       [](Regs& r, std::vector<u8>& m) {
         // The operand address is 0301 + FF = 0400, and the word pushed is ABCD. A nonzero low
         // byte in D costs one more cycle.
         r.D = 0x0301;
         m[0x0400] = 0xCD;
         m[0x0401] = 0xAB;
       }},
      {"PER pushes the address relative to the next instruction", {0x62, 0xF0, 0xFF}, 1, 0, 0, none},
      {"JMP (abs,X) reads the pointer in the program bank", {0x7C, 0xFE, 0x90}, 1, 0, 0,
       [](Regs& r, std::vector<u8>& m) {
         // 90FE + 0101 = 91FF, so the pointer's high byte comes from the next page, 059200, and
         // the jump goes to 05:A000.
         r.PB = 0x05;
         r.X = 0x0101;
         m[0x0591FF] = 0x00;
         m[0x059200] = 0xA0;
       }},
      {"JSR (abs,X) in emulation mode pushes through all of S, then reads", {0xFC, 0x00, 0x90}, 1, 1, 1,
       [](Regs& r, std::vector<u8>& m) {
         // The return address 8002 goes to 0100 and 00FF, not 01FF, and the pointer at 9002 leads
         // to 8456.
         r.S = 0x0100;
         r.X = 0x02;
         m[0x9002] = 0x56;
         m[0x9003] = 0x84;
       }},
      {"TDC", {0x7B}, 1, 1, 0, [](Regs& r, std::vector<u8>&) { r.D = 0x8000; }},
      {"SED", {0xF8}, 1, 1, 0, none},
      {"16-bit LDA [dp] with D's low byte set", {0xA7, 0x10}, 0, 0, 0,
       [](Regs& r, std::vector<u8>& m) {
         // The pointer is 12FFFF, so the high byte of the data comes from the next bank, at
         // 130000, and A becomes 8001.
         r.D = 0x0001;
         m[0x0011] = 0xFF;
         m[0x0012] = 0xFF;
         m[0x0013] = 0x12;
         m[0x12FFFF] = 0x01;
         m[0x130000] = 0x80;
       }},
      {"ADC [dp] in decimal mode", {0x67, 0x20}, 1, 1, 0,
       [](Regs& r, std::vector<u8>& m) {
         // 45 + 38 gives 83 in decimal mode, where a binary add would give 7D.
         r.A = 0x0045;
         r.P = 0x08;
         m[0x20] = 0x00;
         m[0x21] = 0x30;
         m[0x22] = 0x7F;
         m[0x7F3000] = 0x38;
       }},
      {"SBC [dp],Y crossing a bank", {0xF7, 0x40}, 0, 0, 0,
       [](Regs& r, std::vector<u8>& m) {
         // 7EFFF8 + 10 carries into bank 7F. With carry set there is no borrow, so 1234 - 1234
         // leaves 0.
         r.Y = 0x0010;
         r.P = 0x01;
         m[0x40] = 0xF8;
         m[0x41] = 0xFF;
         m[0x42] = 0x7E;
         m[0x7F0008] = 0x34;
         m[0x7F0009] = 0x12;
       }},
      {"SBC (dp),Y crossing a page with 8-bit indexes", {0xF1, 0x50}, 1, 1, 0,
       [](Regs& r, std::vector<u8>& m) {
         // 1020 + F0 = 1110 crosses a page, which adds a cycle. Carry is clear, so the low byte
         // becomes 34 - 05 - 1 = 2E.
         r.Y = 0xF0;
         m[0x50] = 0x20;
         m[0x51] = 0x10;
         m[0x7E1110] = 0x05;
       }},
      {"SBC long", {0xEF, 0x00, 0x20, 0x7E}, 1, 0, 0, [](Regs&, std::vector<u8>& m) { m[0x7E2000] = 0x99; }},
      {"CMP (dp,X) in emulation mode wraps the pointer in its page", {0xC1, 0xF7}, 1, 1, 1,
       [](Regs& r, std::vector<u8>& m) {
         // 011A + F7 + EE = 02FF, and the pointer's high byte wraps to 0200, giving 0300. Without
         // the wrap, it would be the 77 at 0300.
         r.D = 0x011A;
         r.X = 0xEE;
         r.DB = 0x00;
         m[0x02FF] = 0x00;
         m[0x0200] = 0x03;
         m[0x0300] = 0x77;
       }},
      {"CMP [dp]", {0xC7, 0x08}, 0, 1, 0,
       [](Regs&, std::vector<u8>& m) {
         m[0x08] = 0x00;
         m[0x09] = 0x40;
         m[0x0A] = 0x7E;
         m[0x7E4000] = 0x34;
         m[0x7E4001] = 0x12;
       }},
      {"CMP long", {0xCF, 0x00, 0x40, 0x7E}, 1, 1, 0, [](Regs&, std::vector<u8>& m) { m[0x7E4000] = 0x34; }},
      {"CMP (dp)", {0xD2, 0x08}, 1, 1, 0,
       [](Regs&, std::vector<u8>& m) {
         m[0x08] = 0x00;
         m[0x09] = 0x40;
         m[0x7E4000] = 0xFF;
       }},
      {"CMP dp,X", {0xD5, 0x08}, 0, 1, 0, [](Regs&, std::vector<u8>& m) { m[0x18] = 0x34; }},
      {"CMP [dp],Y", {0xD7, 0x08}, 1, 0, 0,
       [](Regs&, std::vector<u8>& m) {
         // The default Y of 0020 takes 7EFFF0 over the bank boundary to 7F0010.
         m[0x08] = 0xF0;
         m[0x09] = 0xFF;
         m[0x0A] = 0x7E;
         m[0x7F0010] = 0x12;
       }},
      {"SBC [dp]", {0xE7, 0x08}, 1, 1, 0,
       [](Regs&, std::vector<u8>& m) {
         m[0x08] = 0x00;
         m[0x09] = 0x40;
         m[0x0A] = 0x7E;
         m[0x7E4000] = 0x01;
       }},
      {"ADC (dp)", {0x72, 0x08}, 0, 0, 0,
       [](Regs&, std::vector<u8>& m) {
         // 1234 + FFFF gives 1233 with a carry out.
         m[0x08] = 0x00;
         m[0x09] = 0x40;
         m[0x7E4000] = 0xFF;
         m[0x7E4001] = 0xFF;
       }},
      {"LDA (dp)", {0xB2, 0x08}, 1, 1, 0,
       [](Regs&, std::vector<u8>& m) {
         m[0x08] = 0x00;
         m[0x09] = 0x40;
         m[0x7E4000] = 0x80;
       }},
      {"16-bit LSR dp,X writes the high byte first", {0x56, 0x10}, 0, 0, 0,
       [](Regs&, std::vector<u8>& m) {
         // The word 8001 shifts to 4000 with carry set, so 40 is written to 0021 and then 00 to
         // 0020.
         m[0x20] = 0x01;
         m[0x21] = 0x80;
       }},
      {"EOR abs,Y crossing a page with 8-bit indexes", {0x59, 0xF0, 0x10}, 1, 1, 0,
       [](Regs&, std::vector<u8>& m) { m[0x7E1110] = 0xFF; }},
      {"STZ dp,X in emulation mode wraps in the direct page", {0x74, 0xF8}, 1, 1, 1,
       [](Regs& r, std::vector<u8>&) { r.X = 0x10; }},
      {"16-bit STY dp,X", {0x94, 0x80}, 1, 0, 0, none},
      {"16-bit LDY dp,X", {0xB4, 0x80}, 1, 0, 0,
       [](Regs&, std::vector<u8>& m) {
         // 80 plus the default X of 10 gives 0090, so Y loads 8000 and the negative flag is set.
         m[0x90] = 0x00;
         m[0x91] = 0x80;
       }},
  };
  for (const Case& c : cases) run(c);
}

}  // namespace
}  // namespace nbtest
