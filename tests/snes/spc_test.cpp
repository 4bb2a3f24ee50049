// SPC700 behaviour the per-opcode vectors cannot show: reset through the boot ROM,
// halting, the divider's results outside the 8-bit quotient range, the loops the
// scheduler may let pass as time, and the savestate block.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/state_stream.h"
#include "snes/apu.h"
#include "snes/dsp.h"
#include "snes/spc.h"
#include "tests/snes/apu_handle.h"
#include "tests/support/state_image.h"

using apu_test::ApuPtr;
using apu_test::make_apu;

TEST(Spc, ResetStartsInTheBootRom) {
  ApuPtr apu = make_apu();
  Spc* s = apu->spc;
  EXPECT_EQ(s->pc, 0xFFC0);
  EXPECT_EQ(spc_runOpcode(s), cyclesPerOpcode[bootRom[0]]);
  EXPECT_EQ(s->pc, 0xFFC2);
  EXPECT_EQ(s->x, 0xEF);
}

TEST(Spc, HaltedProcessorPassesSingleCyclesWithoutFetching) {
  for (u8 op : {0xEF, 0xFF}) {
    ApuPtr apu = make_apu();
    Spc* s = apu->spc;
    apu->iplEnabled = 0;
    apu->audioRam[0x0300] = op;
    s->pc = 0x0300;
    EXPECT_EQ(spc_runOpcode(s), 3);
    EXPECT_EQ(s->stopped, 1);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(spc_runOpcode(s), 1);
      EXPECT_EQ(s->opCycles, 0);
      EXPECT_EQ(s->pc, 0x0301);
    }
    apu_reset(apu.get());
    EXPECT_EQ(s->stopped, 0) << "only a reset resumes it";
  }
}

// DIV YA,X follows the hardware divider where the quotient does not fit in 9 bits
// (including X = 0), as the per-opcode vectors show.
TEST(Spc, DivideResults) {
  struct Case {
    u8 a, y, x;
    u8 wantA, wantY, wantV, wantH;
  } cases[] = {
      {0x34, 0x12, 0x10, 0x23, 0x04, 1, 1},  // $1234 / $10: quotient $123, V set
      {0x10, 0x00, 0x04, 0x04, 0x00, 0, 0},  // plain
      {246, 58, 0, 197, 246, 1, 1},          // X = 0
      {174, 209, 82, 188, 118, 1, 0},        // Y >= 2X
  };
  for (const Case& c : cases) {
    ApuPtr apu = make_apu();
    Spc* s = apu->spc;
    apu->iplEnabled = 0;
    apu->audioRam[0x0200] = 0x9E;
    s->pc = 0x0200;
    s->a = c.a;
    s->y = c.y;
    s->x = c.x;
    EXPECT_EQ(spc_runOpcode(s), 12);
    EXPECT_EQ(s->a, c.wantA) << int(c.a) << "/" << int(c.x);
    EXPECT_EQ(s->y, c.wantY);
    EXPECT_EQ(s->flagV, c.wantV);
    EXPECT_EQ(s->flagH, c.wantH);
    EXPECT_EQ(s->flagN, c.wantA >> 7);
    EXPECT_EQ(s->flagZ, c.wantA == 0);
  }
}

// The loops the scheduler may let pass as time: each shape it knows is taken, with
// its length, port and pass time, and a loop one byte or one flag off is refused
// (the processor then runs it instruction by instruction).
namespace {
Spc* shape_at(Apu* apu, u16 at, const std::vector<u8>& code) {
  // A first instruction run decides whether the halt trace is on.
  apu->iplEnabled = 0;
  apu->audioRam[0x0300] = 0x00;  // NOP
  apu->spc->pc = 0x0300;
  spc_runOpcode(apu->spc);
  dsp_write(apu->dsp, 0x6C, 0x20);  // echo writes off
  if (!code.empty()) std::memcpy(apu->audioRam + at, code.data(), code.size());
  apu->spc->pc = at;
  apu->spc->a = 0x80;
  return apu->spc;
}
}  // namespace

TEST(Spc, PortWaitShapesTakenAndNearMissesRefused) {
  struct Case {
    const char* name;
    u16 at;
    std::vector<u8> code;
    u8 portValue;  // the value at the loop's port
    bool taken;
    u8 len, count, passCycles;
  };
  const Case cases[] = {
      {"CMP dp,#imm / BNE", 0x0400, {0x78, 0x5A, 0xF5, 0xD0, 0xFB}, 0x00, true, 5, 2, 9},
      {"MOV A,dp / CMP A,#imm / BNE", 0x0400, {0xE4, 0xF6, 0x68, 0x77, 0xD0, 0xFA}, 0x00, true, 6, 3, 9},
      {"MOV A,dp / BEQ", 0x0400, {0xE4, 0xF7, 0xF0, 0xFC}, 0x00, true, 4, 2, 7},
      {"MOV A,dp / BPL on the first port", 0x0400, {0xE4, 0xF4, 0x10, 0xFC}, 0x7F, true, 4, 2, 7},
      {"CMP A,dp / BCS", 0x0400, {0x64, 0xF4, 0xB0, 0xFC}, 0x00, true, 4, 2, 7},
      {"CMP A,dp / BCC", 0x0400, {0x64, 0xF4, 0x90, 0xFC}, 0x90, true, 4, 2, 7},
      {"MOV A,dp / BMI", 0x0400, {0xE4, 0xF5, 0x30, 0xFC}, 0x80, true, 4, 2, 7},
      {"CMP A,dp / BCC leaves at once", 0x0400, {0x64, 0xF4, 0x90, 0xFC}, 0x10, false, 0, 0, 0},
      {"CMP A,dp / BCS leaves at once", 0x0400, {0x64, 0xF4, 0xB0, 0xFC}, 0x90, false, 0, 0, 0},
      {"MOV A,dp / BMI leaves at once", 0x0400, {0xE4, 0xF5, 0x30, 0xFC}, 0x7F, false, 0, 0, 0},
      {"last address before the echo guard", 0xFFB7, {0x64, 0xF4, 0xB0, 0xFC}, 0x00, true, 4, 2, 7},
      {"at the echo guard", 0xFFB8, {0x64, 0xF4, 0xB0, 0xFC}, 0x00, false, 0, 0, 0},
      {"below the ports", 0x0400, {0xE4, 0xF3, 0xF0, 0xFC}, 0x00, false, 0, 0, 0},
      {"past the ports", 0x0400, {0xE4, 0xF8, 0xF0, 0xFC}, 0x00, false, 0, 0, 0},
      {"branch short of the head", 0x0400, {0xE4, 0xF4, 0xF0, 0xFD}, 0x00, false, 0, 0, 0},
      {"branch past the head", 0x0400, {0xE4, 0xF4, 0xF0, 0xFB}, 0x00, false, 0, 0, 0},
      {"BRA is no wait", 0x0400, {0xE4, 0xF4, 0x2F, 0xFC}, 0x00, false, 0, 0, 0},
      {"the value leaves at once", 0x0400, {0xE4, 0xF4, 0xD0, 0xFC}, 0x00, false, 0, 0, 0},
      {"compare leaves at once", 0x0400, {0x78, 0x5A, 0xF5, 0xD0, 0xFB}, 0x5A, false, 0, 0, 0},
      {"other first opcode", 0x0400, {0xF4, 0xF4, 0xF0, 0xFC}, 0x00, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApuPtr apu = make_apu();
    Spc* s = shape_at(apu.get(), c.at, c.code);
    const u8 port = c.code[0] == 0x78 ? c.code[2] : c.code[1];
    if (port >= 0xF4 && port <= 0xF7) apu->portsIn[port - 0xF4] = c.portValue;
    SpcPortWait w{};
    ASSERT_EQ(spc_port_wait(s, &w), c.taken);
    if (!c.taken) continue;
    EXPECT_EQ(w.head, c.at);
    EXPECT_EQ(w.port, port);
    EXPECT_EQ(w.len, c.len);
    EXPECT_EQ(w.count, c.count);
    EXPECT_EQ(w.pass_cycles, c.passCycles);
    EXPECT_EQ(w.value, c.portValue);
  }
  // The boot program's own wait, and whatever watches the processor or lets the
  // echo unit write refuses the shortcut.
  {
    ApuPtr apu = make_apu();
    Spc* s = shape_at(apu.get(), 0x0400, {});
    s->pc = 0xFFCF;
    apu->iplEnabled = 1;
    SpcPortWait w{};
    EXPECT_TRUE(spc_port_wait(s, &w));
    EXPECT_EQ(w.port, 0xF4);
  }
  const std::vector<u8> loop = {0x64, 0xF4, 0xB0, 0xFC};
  for (int refusal = 0; refusal < 3; refusal++) {
    ApuPtr apu = make_apu();
    Spc* s = shape_at(apu.get(), 0x0400, loop);
    if (refusal == 0) s->flagP = 1;
    if (refusal == 1) dsp_write(apu->dsp, 0x6C, 0x00);
    if (refusal == 2) s->stopped = 1;
    SpcPortWait w{};
    EXPECT_FALSE(spc_port_wait(s, &w)) << "refusal " << refusal;
  }
}

TEST(Spc, IdleLoopShapesTakenAndNearMissesRefused) {
  struct Case {
    const char* name;
    u16 at;
    std::vector<u8> code;
    bool taken;
    u8 timer, passCycles;
  };
  const Case cases[] = {
      {"BBC0 $FD to itself", 0x0400, {0x13, 0xFD, 0xFD}, true, 0, 7},
      {"BBC7 $FF to itself", 0x0400, {0xF3, 0xFF, 0xFD}, true, 2, 7},
      {"BBC on $FC", 0x0400, {0x13, 0xFC, 0xFD}, false, 0, 0},
      {"BBC not to itself", 0x0400, {0x13, 0xFD, 0xFC}, false, 0, 0},
      {"BBS on a counter", 0x0400, {0x03, 0xFD, 0xFD}, false, 0, 0},
      {"JMP to itself", 0x0400, {0x5F, 0x00, 0x04}, true, kSpcNoTimer, 3},
      {"JMP elsewhere", 0x0400, {0x5F, 0x01, 0x04}, false, 0, 0},
      {"BRA to itself", 0x0400, {0x2F, 0xFE}, true, kSpcNoTimer, 4},
      {"BRA forward", 0x0400, {0x2F, 0xFF}, false, 0, 0},
      {"last address before the echo guard", 0xFFB7, {0x2F, 0xFE}, true, kSpcNoTimer, 4},
      {"at the echo guard", 0xFFB8, {0x2F, 0xFE}, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApuPtr apu = make_apu();
    Spc* s = shape_at(apu.get(), c.at, c.code);
    SpcIdleLoop w{};
    ASSERT_EQ(spc_idle_loop(s, &w), c.taken);
    if (!c.taken) continue;
    EXPECT_EQ(w.timer, c.timer);
    EXPECT_EQ(w.pass_cycles, c.passCycles);
    EXPECT_EQ(w.after.pc, c.at);
  }
}

// The processor's savestate block puts every register and flag back where it was
// saved: in the three flag patterns any two flags differ at least once, so a field
// loaded from another's byte shows.
TEST(Spc, SavestateKeepsEveryRegisterAndFlag) {
  struct Regs {
    u8 a, x, y, sp;
    u16 pc;
    u8 flags;
    u8 stopped;
  } patterns[] = {
      {0x12, 0x34, 0x56, 0xEF, 0x89AB, 0x55, 0},
      {0xED, 0xCB, 0xA9, 0x10, 0x7654, 0x33, 1},
      {0x5A, 0xA5, 0x3C, 0xC3, 0x0FF0, 0x0F, 0},
  };
  for (const Regs& r : patterns) {
    ApuPtr from = make_apu();
    Spc* s = from->spc;
    s->a = r.a, s->x = r.x, s->y = r.y, s->sp = r.sp, s->pc = r.pc, s->stopped = r.stopped;
    spc_setFlags(s, r.flags);
    std::vector<u8> img = zvtest::saved_image(s, spc_saveload);
    ASSERT_EQ(img.size(), 15u);

    ApuPtr to = make_apu();
    StateStream ls = state_stream_memory(img.data(), img.size(), false);
    spc_saveload(to->spc, &ls);
    ASSERT_FALSE(ls.failed);
    const Spc* t = to->spc;
    EXPECT_EQ(t->a, r.a);
    EXPECT_EQ(t->x, r.x);
    EXPECT_EQ(t->y, r.y);
    EXPECT_EQ(t->sp, r.sp);
    EXPECT_EQ(t->pc, r.pc);
    EXPECT_EQ(spc_getFlags(t), r.flags);
    EXPECT_EQ(t->stopped, r.stopped);
  }
}
