// DSP-1: firmware files and byte orders, the clock against the master clock, the
// host ports, instruction execution (ALU and flags, jumps, stack, multiplier) on
// synthetic firmware, and the savestate block. No real firmware is used.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/state_stream.h"
#include "tests/support/state_image.h"
#include "snes/coprocessors/dsp1.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;

// Instruction words.
u32 op(u32 dst, u32 src, u32 alu = 0, u32 asl = 0, u32 psel = 1, u32 dpl = 0, u32 dph = 0, u32 rpdcr = 0) {
  return dst | src << 4 | rpdcr << 8 | dph << 9 | dpl << 13 | asl << 15 | alu << 16 | psel << 20;
}
u32 rt(u32 dst, u32 src) { return 1u << 22 | op(dst, src); }
u32 jp(u32 brch, u32 na) { return 2u << 22 | brch << 13 | na << 2; }
u32 ld(u32 dst, u16 value) { return 3u << 22 | (u32)value << 6 | dst; }
enum { kAcca = 1, kAccb = 2, kTr = 3, kDp = 4, kRp = 5, kDr = 6, kSr = 7, kK = 10, kKlm = 12, kL = 13, kMem = 15 };

std::string scratch() {
  std::string dir = zvtest::build_dir() + "/coprocessors/" + testing::UnitTest::GetInstance()->current_test_info()->name();
  fs::create_directories(dir);
  return dir;
}

// A firmware file: program words (the rest NOPs) and data words, in either order.
std::string firmware(const std::vector<u32>& program, bool reversed, const std::vector<u16>& data = {},
                     size_t size = kDsp1FirmwareBytes, const char* name = "fw.rom") {
  std::vector<u8> image(size, 0);
  for (size_t i = 0; i < program.size(); i++) {
    u32 w = program[i];
    u8 b[3] = {(u8)w, (u8)(w >> 8), (u8)(w >> 16)};
    for (int k = 0; k < 3; k++) image[3 * i + k] = reversed ? b[2 - k] : b[k];
  }
  for (size_t i = 0; i < data.size(); i++) {
    image[6144 + 2 * i] = reversed ? (u8)(data[i] >> 8) : (u8)data[i];
    image[6144 + 2 * i + 1] = reversed ? (u8)data[i] : (u8)(data[i] >> 8);
  }
  std::string path = scratch() + "/" + name;
  std::ofstream(path, std::ios::binary).write((const char*)image.data(), (std::streamsize)image.size());
  return path;
}

struct Chip {
  Dsp1* d = dsp1_create();
  ~Chip() { dsp1_destroy(d); }
  void load(const std::string& path) {
    testing::internal::CaptureStderr();
    ASSERT_EQ(dsp1_load_firmware_file(d, path.c_str()), 1);
    testing::internal::GetCapturedStderr();
    dsp1_sync(d, 1000);  // takes the console's clock
  }
  // Runs exactly n instructions.
  void run(u64 n) {
    u64 before = dsp1_instructions_executed(d);
    u64 clock = d->lastMasterClock;
    while (dsp1_instructions_executed(d) - before < n) dsp1_sync(d, ++clock);
  }
};

TEST(Dsp1Firmware, SizesAndByteOrders) {
  Chip c;
  struct Size {
    size_t bytes;
    const char* reported;
  } sizes[] = {{8191, "is 8191 bytes"}, {9000, "is 8193 bytes"}};
  for (const Size& s : sizes) {
    std::string path = firmware({}, false, {}, s.bytes);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dsp1_load_firmware_file(c.d, path.c_str()), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(s.reported), std::string::npos);
  }
  EXPECT_EQ(dsp1_load_firmware_file(c.d, (scratch() + "/none.rom").c_str()), 0);
  EXPECT_EQ(dsp1_firmware_loaded(c.d), 0u);

  struct Order {
    u32 first;  // the first program word
    bool reversed;
    const char* name;
  } orders[] = {{0x97C000, false, "ares"}, {0x97C000, true, "reversed"}, {0xC00000, false, "ares"},
                {0xC00000, true, "reversed"}, {0xC00080, true, "reversed"}, {0x800000, false, "ares"}};
  for (const Order& o : orders) {
    std::string path = firmware({o.first, 0x123456}, o.reversed, {0xBEEF});
    testing::internal::CaptureStderr();
    ASSERT_EQ(dsp1_load_firmware_file(c.d, path.c_str()), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("(") + o.name + " firmware byte order)"), std::string::npos) << err;
    EXPECT_EQ(c.d->programRom[0], o.first);
    EXPECT_EQ(c.d->programRom[1], 0x123456u);
    EXPECT_EQ(c.d->dataRom[0], 0xBEEF);
  }
}

TEST(Dsp1Firmware, SearchNamesTheFixedChoiceAndTheMissingFile) {
  Chip c;
  std::string path = firmware({}, false);
  setenv("OSTRELVANE_DSP1_ROM", path.c_str(), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(dsp1_load_firmware(c.d, nullptr), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[dsp1] implementation=LLE (build-fixed)"), std::string::npos);
  unsetenv("OSTRELVANE_DSP1_ROM");
  // Beside the ROM file.
  Chip beside;
  std::string dir = scratch() + "/game";
  fs::create_directories(dir);
  fs::copy_file(path, dir + "/dsp1.bin", fs::copy_options::overwrite_existing);
  testing::internal::CaptureStderr();
  EXPECT_EQ(dsp1_load_firmware(beside.d, (dir + "/game.sfc").c_str()), 1);
  testing::internal::GetCapturedStderr();
  // Nothing found: the chip exists but does not run, and says so once per record.
  Chip none;
  testing::internal::CaptureStderr();
  EXPECT_EQ(dsp1_load_firmware(none.d, (scratch() + "/nowhere/x.sfc").c_str()), 0);
  dsp1_sync(none.d, 0);
  dsp1_sync(none.d, 100000);
  dsp1_sync(none.d, 200000);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("requires an 8192-byte DSP-1 firmware image"), std::string::npos);
  size_t first = err.find("[dsp1] firmware missing");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(err.find("[dsp1] firmware missing", first + 1), std::string::npos);
  EXPECT_EQ(dsp1_instructions_executed(none.d), 0u);
}

TEST(Dsp1Clock, ExactInstructionCountAgainstTheMasterClock) {
  Chip c;
  c.load(firmware({}, false));  // all NOPs; PC wraps
  u64 base = c.d->lastMasterClock;
  dsp1_sync(c.d, base + 21477272);
  EXPECT_EQ(dsp1_instructions_executed(c.d), 7600000u);
  dsp1_sync(c.d, base + 21477272);
  EXPECT_EQ(dsp1_instructions_executed(c.d), 7600000u);
  // Steps of 3 master cycles lose nothing.
  u64 start = dsp1_instructions_executed(c.d), from = base + 21477272;
  for (u64 k = 1; k <= 100000; k++) dsp1_sync(c.d, from + 3 * k);
  EXPECT_EQ(dsp1_instructions_executed(c.d) - start, 300000ull * 7600000 / 21477272);
  // A clock behind the last one is adopted without running.
  u64 n = dsp1_instructions_executed(c.d);
  dsp1_sync(c.d, 5);
  EXPECT_EQ(dsp1_instructions_executed(c.d), n);
  dsp1_sync(c.d, 5 + 21477272);
  EXPECT_EQ(dsp1_instructions_executed(c.d), n + 7600000);
}

TEST(Dsp1Clock, ResetAndLoadStartFromTheConsolesClock) {
  Chip c;
  c.load(firmware({}, false));
  dsp1_reset(c.d);
  dsp1_sync(c.d, 60ull * 21477272);  // a minute into the session
  EXPECT_EQ(dsp1_instructions_executed(c.d), 0u);
  dsp1_sync(c.d, 61ull * 21477272);
  EXPECT_EQ(dsp1_instructions_executed(c.d), 7600000u);
}

TEST(Dsp1Ports, SixteenAndEightBitTransfers) {
  Chip c;
  // Offer $1234 through DR, then wait for the host; then take a word, switch to 8-bit.
  c.load(firmware({ld(kDr, 0x1234), jp(0x0BE, 1), op(kAcca, 8), ld(kSr, 0x0400), jp(0x100, 4)}, false));
  c.run(1);
  EXPECT_EQ(c.d->rqm, 1);
  EXPECT_EQ(dsp1_read(c.d, 1) & 0x90, 0x80);  // RQM, DRS clear
  EXPECT_EQ(dsp1_read(c.d, 0), 0x34);
  EXPECT_EQ(c.d->rqm, 1);
  EXPECT_EQ(dsp1_read(c.d, 1) & 0x90, 0x90);  // DRS shows in 16-bit mode
  EXPECT_EQ(dsp1_read(c.d, 0), 0x12);
  EXPECT_EQ(c.d->rqm, 0);
  dsp1_write(c.d, 0, 0xCD);
  dsp1_write(c.d, 0, 0xAB);
  EXPECT_EQ(c.d->dr, 0xABCD);
  c.run(4);  // leave the wait, take DR (sets RQM), switch to 8-bit
  EXPECT_EQ(c.d->acca, 0xABCD);
  EXPECT_EQ(c.d->drc, 1);
  c.d->drs = 1;
  EXPECT_EQ(dsp1_read(c.d, 1) & 0x14, 0x04);  // DRC set: DRS reads 0
  u64 writes = dsp1_host_writes(c.d), reads = dsp1_host_reads(c.d);
  dsp1_write(c.d, 1, 0xFF);
  EXPECT_EQ(dsp1_host_writes(c.d), writes);
  EXPECT_EQ(dsp1_read(c.d, 1), (u8)(dsp1_status_word(c.d) >> 8));
  EXPECT_EQ(dsp1_host_reads(c.d), reads + 1);
  // 8-bit: a write while RQM is set is a command byte.
  c.d->rqm = 1;
  dsp1_write(c.d, 0, 0x06);
  EXPECT_EQ(dsp1_command_count(c.d, 0x06), 1u);
  EXPECT_EQ(c.d->dr & 0xFF, 0x06);
  EXPECT_EQ(c.d->rqm, 0);
  // Data RAM seen as bytes.
  dsp1_write_data_ram(c.d, 0x201, 0x77);  // wraps to word 0
  EXPECT_EQ(c.d->dataRam[0] >> 8, 0x77);
  EXPECT_EQ(dsp1_read_data_ram(c.d, 1), 0x77);
}

struct AluCase {
  const char* what;
  u32 word;
  u16 acca, accb;
  u8 cA, cB, ov1A;
  u16 bus;  // TR, the source of these words
  u16 wantA, wantB;
  Dsp1Flags flagsA;
};

TEST(Dsp1Execution, AluResultsAndFlags) {
  const AluCase cases[] = {
      {"ADD overflow", op(0, 3, 5), 0x7FFF, 0, 0, 0, 0, 1, 0x8000, 0, {1, 1, 0, 0, 1, 1}},
      {"ADD overflow, OV1 set", op(0, 3, 5), 0x7FFF, 0, 0, 0, 1, 1, 0x8000, 0, {1, 0, 0, 0, 1, 0}},
      {"ADC takes ACCB's carry", op(0, 3, 7), 1, 0, 0, 1, 0, 1, 3, 0, {0, 0, 0, 0, 0, 0}},
      {"SUB to zero", op(0, 3, 4), 5, 0, 0, 0, 0, 5, 0, 0, {0, 0, 1, 0, 0, 0}},
      {"SUB borrow", op(0, 3, 4), 0, 0, 0, 0, 0, 1, 0xFFFF, 0, {0, 0, 0, 1, 1, 1}},
      {"SHL2 of 0", op(0, 0, 13), 0, 0, 0, 0, 0, 0, 3, 0, {0, 0, 0, 0, 0, 0}},
      {"SHL4 of 0", op(0, 0, 14), 0, 0, 0, 0, 0, 0, 15, 0, {0, 0, 0, 0, 0, 0}},
      {"SHR1 keeps bit 15", op(0, 0, 11), 0x8001, 0, 0, 0, 0, 0, 0xC000, 0, {0, 0, 0, 1, 1, 1}},
      {"XCHG", op(0, 0, 15), 0x12F4, 0, 0, 0, 0, 0, 0xF412, 0, {0, 0, 0, 0, 1, 1}},
      {"CMP", op(0, 0, 10), 0xFFFF, 0, 1, 0, 0, 0, 0, 0, {0, 0, 1, 0, 0, 0}},
      {"DST ACCA wins over the ALU", op(kAcca, 3, 9), 0x0010, 0, 0, 0, 0, 0x4444, 0x4444, 0, {0, 0, 0, 0, 0, 0}},
  };
  for (const AluCase& t : cases) {
    Chip c;
    c.d->acca = t.acca;
    c.d->accb = t.accb;
    c.d->fa.c = t.cA;
    c.d->fb.c = t.cB;
    c.d->fa.ov1 = t.ov1A;
    c.d->tr = t.bus;
    dsp1_execute(c.d, t.word);
    SCOPED_TRACE(t.what);
    EXPECT_EQ(c.d->acca, t.wantA);
    EXPECT_EQ(c.d->accb, t.wantB);
    const Dsp1Flags& f = c.d->fa;
    EXPECT_EQ(f.ov0, t.flagsA.ov0);
    EXPECT_EQ(f.ov1, t.flagsA.ov1);
    EXPECT_EQ(f.z, t.flagsA.z);
    EXPECT_EQ(f.c, t.flagsA.c);
    EXPECT_EQ(f.s0, t.flagsA.s0);
    EXPECT_EQ(f.s1, t.flagsA.s1);
  }
  // SHL1 on ACCB shifts in ACCA's carry; INC on ACCB leaves ACCA's flags alone.
  Chip c;
  c.d->accb = 0x4001;
  c.d->fa.c = 1;
  dsp1_execute(c.d, op(0, 0, 12, 1));
  EXPECT_EQ(c.d->accb, 0x8003);
  EXPECT_EQ(c.d->fb.c, 0);
  EXPECT_EQ(c.d->fb.s0, 1);
  EXPECT_EQ(c.d->fa.c, 1);
}

TEST(Dsp1Execution, PointersStackAndMultiplier) {
  Chip c;
  // DPL +1 wraps within the low four bits, DPH flips the high ones, RPDCR steps RP.
  c.d->dp = 0x1F;
  c.d->rp = 0;
  dsp1_execute(c.d, op(0, 0, 0, 0, 1, 1, 0x3, 1));
  EXPECT_EQ(c.d->dp, 0x20);  // $1F -> $10, then $10 ^ $30
  EXPECT_EQ(c.d->rp, 0x3FF);
  // DST DP ignores DPL/DPH; DST RP ignores RPDCR; LD of DP keeps 8 bits.
  c.d->tr = 0x1AB;
  dsp1_execute(c.d, op(kDp, 3, 0, 0, 1, 1, 0xF, 1));
  EXPECT_EQ(c.d->dp, 0xAB);
  EXPECT_EQ(c.d->rp, 0x3FE);
  dsp1_execute(c.d, op(kRp, 3, 0, 0, 1, 0, 0, 1));
  EXPECT_EQ(c.d->rp, 0x1AB);
  dsp1_execute(c.d, ld(kDp, 0x1234));
  EXPECT_EQ(c.d->dp, 0x34);
  // KLM: K from the data RAM word at DP | $40.
  c.d->dataRam[0x45] = 0x2222;
  for (u16 dp : {0x05, 0x45}) {
    c.d->dp = dp;
    dsp1_execute(c.d, ld(kKlm, 0x0303));
    EXPECT_EQ(c.d->k, 0x2222);
    EXPECT_EQ(c.d->l, 0x0303);
  }
  // The multiplier holds the product of the K and L of the previous instruction.
  struct Mul {
    i16 k, l, m, n;
  } muls[] = {{0x4000, 0x4000, 0x2000, 0}, {-1, -1, 0, 2}, {0x7FFF, -0x8000, -0x7FFF, 0}};
  for (const Mul& m : muls) {
    dsp1_execute(c.d, ld(kK, (u16)m.k));
    dsp1_execute(c.d, ld(kL, (u16)m.l));
    EXPECT_EQ(c.d->m, m.m);
    EXPECT_EQ(c.d->n, m.n);
  }
  // CALL at $7FF pushes 0; seventeen nested calls overwrite the first return address.
  Chip s;
  s.d->pc = 0;  // PC as the run loop leaves it after fetching at $7FF
  dsp1_execute(s.d, jp(0x140, 0x100));
  EXPECT_EQ(s.d->stack[0], 0);
  EXPECT_EQ(s.d->pc, 0x100);
  for (int i = 1; i <= 16; i++) {
    s.d->pc = (u16)(0x200 + i);
    dsp1_execute(s.d, jp(0x141, 0x300));
  }
  EXPECT_EQ(s.d->sp, 1);
  EXPECT_EQ(s.d->stack[0], 0x210);
  dsp1_execute(s.d, rt(0, 0));
  EXPECT_EQ(s.d->pc, 0x210);
  // Conditional jumps and the jump to SO.
  s.d->fa.z = 1;
  dsp1_execute(s.d, jp(0x088, 0x50));  // JNZA: not taken
  EXPECT_EQ(s.d->pc, 0x210);
  dsp1_execute(s.d, jp(0x08A, 0x50));
  EXPECT_EQ(s.d->pc, 0x50);
  s.d->so = 0xF123;
  dsp1_execute(s.d, jp(0x000, 0));
  EXPECT_EQ(s.d->pc, 0x123);
  dsp1_execute(s.d, jp(0x1FF, 0x10));  // not a condition
  EXPECT_EQ(s.d->pc, 0x123);
}

std::vector<u8> save(Dsp1* chip) { return zvtest::saved_image(chip, dsp1_saveload); }

TEST(Dsp1State, RoundTripsAndRefusesDamage) {
  Chip c;
  c.load(firmware({ld(kAcca, 0x1111), op(kMem, 1, 9, 0, 0, 1), jp(0x100, 1)}, false));
  c.run(1234);
  dsp1_sync(c.d, c.d->lastMasterClock + 1);  // leave a remainder
  std::vector<u8> image = save(c.d);
  ASSERT_EQ(image.size(), kDsp1StateSize);
  Chip other;
  other.load(firmware({ld(kAcca, 0x1111), op(kMem, 1, 9, 0, 0, 1), jp(0x100, 1)}, false));
  StateStream in = state_stream_memory(image.data(), image.size(), false);
  dsp1_saveload(other.d, &in);
  ASSERT_FALSE(in.failed);
  EXPECT_EQ(save(other.d), image);
  // Both run on alike.
  c.run(500);
  other.run(500);
  EXPECT_EQ(save(other.d), save(c.d));

  std::vector<u8> before = save(other.d);
  for (u32 at : {545u, 550u, 575u, 590u}) {  // PC high byte, SP, a status bit, a flag
    std::vector<u8> bad = image;
    bad[at] = 0x40;
    StateStream s = state_stream_memory(bad.data(), bad.size(), false);
    dsp1_saveload(other.d, &s);
    EXPECT_TRUE(s.failed) << at;
    EXPECT_EQ(save(other.d), before) << at;
  }
}

}  // namespace

namespace {

struct HleCase {
  const char* what;
  u8 command;
  std::vector<i16> in;
  std::vector<i16> want;
};

TEST(Dsp1HighLevel, CommandResults) {
  const HleCase cases[] = {
      {"multiply", 0x00, {0x4000, 0x4000}, {0x2000}},
      {"multiply, odd", 0x20, {0x4000, 0x4000}, {0x2001}},
      {"radius at angle 0", 0x04, {0, 0x4000}, {0, 0x3FFF}},
      {"squared length, doubled", 0x08, {3, 4, 12}, {338, 0}},
      {"rotate by 0", 0x0C, {0, 100, -50}, {99, -50}},
      {"inverse of zero", 0x10, {0, 5}, {0x7FFF, 0x002F}},
      {"inverse of one half", 0x10, {0x4000, 0}, {0x7FFF, 1}},
      {"inverse of minus one half", 0x10, {-0x4000, 0}, {(i16)0xC000, 2}},
      {"radius test", 0x18, {0x100, 0, 0, 0}, {2}},
      {"distance of the origin", 0x28, {0, 0, 0}, {0}},
      {"no operation", 0x80, {}, {}},
  };
  for (const HleCase& c : cases) {
    SCOPED_TRACE(c.what);
    i16 out[4] = {};
    u32 count = 99;
    ASSERT_TRUE(dsp1_hle_execute(c.command, c.in.data(), (u32)c.in.size(), out, 4, &count));
    ASSERT_EQ(count, c.want.size());
    for (size_t i = 0; i < c.want.size(); i++) EXPECT_EQ(out[i], c.want[i]) << i;
  }
  // Unsupported bytes, wrong input counts, small outputs and missing state fail.
  i16 in[7] = {}, out[4];
  u32 count = 9;
  EXPECT_FALSE(dsp1_hle_execute(0x01, in, 0, out, 4, &count));
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(dsp1_hle_execute(0x00, in, 1, out, 4, &count));
  EXPECT_FALSE(dsp1_hle_execute(0x04, in, 2, out, 1, &count));
  EXPECT_FALSE(dsp1_hle_execute(0x0A, in, 1, out, 4, &count));
  u32 ins = 0, outs = 0;
  EXPECT_TRUE(dsp1_hle_command_shape(0x02, &ins, &outs));
  EXPECT_EQ(ins, 7u);
  EXPECT_EQ(outs, 4u);
  EXPECT_FALSE(dsp1_hle_command_shape(0x01, nullptr, nullptr));
}

TEST(Dsp1HighLevel, ProjectionNeedsAValidParameterCommand) {
  u8 state[kDsp1HleStateSize] = {};
  i16 out[4];
  u32 count;
  const i16 point[3] = {10, 20, 30};
  EXPECT_FALSE(dsp1_hle_execute_state(state, 0x06, point, 3, out, 4, &count));
  const i16 badZenith[7] = {0, 0, 0, 0x100, 0x100, 0, 0x3801};
  EXPECT_FALSE(dsp1_hle_execute_state(state, 0x02, badZenith, 7, out, 4, &count));
  EXPECT_FALSE(dsp1_hle_execute_state(state, 0x06, point, 3, out, 4, &count));
  const i16 good[7] = {0x0800, 0x0800, 0x0040, 0x0200, 0x0100, 0x0000, 0x2000};
  ASSERT_TRUE(dsp1_hle_execute_state(state, 0x02, good, 7, out, 4, &count));
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(state[36], 1);
  EXPECT_TRUE(dsp1_hle_execute_state(state, 0x06, point, 3, out, 4, &count));
  const i16 line[1] = {10};
  EXPECT_TRUE(dsp1_hle_execute_state(state, 0x0A, line, 1, out, 4, &count));
  dsp1_hle_state_reset(state);
  EXPECT_EQ(state[36], 0);
}

TEST(Dsp1HighLevel, SineAndCosine) {
  struct Angle {
    i16 a, sin, cos;
  } angles[] = {{0, 0, 0x7FFF}, {0x4000, 0x7FFF, 0}, {(i16)0x8000, 0, (i16)0x8000}, {-0x4000, -0x7FFF, 0}};
  for (const Angle& t : angles) {
    EXPECT_EQ(dsp1_sin(t.a), t.sin) << t.a;
    EXPECT_EQ(dsp1_cos(t.a), t.cos) << t.a;
  }
  // Between table points the interpolation stays within a step of the true value.
  for (i32 a = 0; a < 0x4000; a += 0x123) {
    double want = std::sin(a * 3.14159265358979 / 32768) * 32768;
    EXPECT_NEAR(dsp1_sin((i16)a), want, 8.0) << a;
  }
  i16 c = 0, e = 0;
  dsp1_normalize(0x0100, &c, &e);
  EXPECT_EQ(c, 0x4000);
  EXPECT_EQ(e, -6);
  dsp1_normalize(-1, &c, &e);
  EXPECT_EQ(e, -21);  // accumulates: 15 more
}

}  // namespace

namespace {

TEST(Dsp1HighLevel, PortProtocolWithBusyTimes) {
  Chip c;
  c.d->highLevel = 1;
  dsp1_reset(c.d);
  dsp1_sync(c.d, 1000);
  EXPECT_EQ(dsp1_read(c.d, 1) & 0x84, 0x84);  // RQM and 8-bit mode
  u64 clock = 1000;
  auto wait = [&](u32 cycles) {  // DSP cycles of time passing between accesses
    clock += (u64)cycles * 21477272 / 7600000 + 3;
    dsp1_sync(c.d, clock);
  };
  dsp1_write(c.d, 0, 0x00);  // multiply: two inputs, one output
  EXPECT_EQ(c.d->rqm, 0);
  EXPECT_EQ(c.d->drc, 0);
  wait(2);
  EXPECT_EQ(c.d->rqm, 1);
  for (u8 b : {0x00, 0x40, 0x00, 0x40}) {
    dsp1_write(c.d, 0, b);
    wait(4);
  }
  ASSERT_EQ(c.d->rqm, 1);
  EXPECT_EQ(dsp1_read(c.d, 0), 0x00);
  EXPECT_EQ(dsp1_read(c.d, 0), 0x20);
  EXPECT_EQ(c.d->drc, 1);
  EXPECT_EQ(c.d->rqm, 0);
  wait(3);
  EXPECT_EQ(c.d->rqm, 1);
  // Without time passing, each access takes 6 cycles off the busy time instead.
  dsp1_write(c.d, 0, 0x10);  // inverse: busy 2 after the command byte
  EXPECT_EQ(c.d->rqm, 0);
  dsp1_read(c.d, 0);  // same clock: the countdown runs out
  EXPECT_EQ(c.d->rqm, 1);
  // An unsupported command stops the mode and names itself.
  Chip f;
  f.d->highLevel = 1;
  dsp1_reset(f.d);
  testing::internal::CaptureStderr();
  dsp1_write(f.d, 0, 0x01);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("invalid command 01"), std::string::npos) << err;
  EXPECT_NE(err.find("[dsp1-host] master="), std::string::npos) << err;
  EXPECT_TRUE(dsp1_hle_failed(f.d));
  EXPECT_EQ(dsp1_hle_failed_command(f.d), 0x01);
  dsp1_write(f.d, 0, 0x00);
  EXPECT_EQ(dsp1_read(f.d, 0), 0);
  EXPECT_EQ(f.d->rqm, 0);
}

}  // namespace

namespace {

TEST(Dsp1Execution, SyntheticFirmwareInBothByteOrders) {
  std::vector<u32> program(0x20, 0);
  program[0] = ld(kK, 0x4000);
  program[1] = ld(kL, 0x4000);
  program[2] = op(0, 0, 1, 0, 2);  // ACCA |= M: the product of the previous K and L
  program[3] = jp(0x140, 0x10);    // CALL
  program[4] = jp(0x100, 4);       // spin
  program[0x10] = ld(kAccb, 0x7FFF);
  program[0x11] = op(0, 0, 9, 1);  // INC ACCB: overflow
  program[0x12] = rt(0, 0);
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "reversed" : "ares");
    Chip c;
    c.load(firmware(program, reversed, {}, kDsp1FirmwareBytes, reversed ? "r.rom" : "a.rom"));
    c.run(7);
    EXPECT_EQ(c.d->acca, 0x2000);
    EXPECT_EQ(c.d->accb, 0x8000);
    EXPECT_EQ(c.d->fb.ov0, 1);
    EXPECT_EQ(c.d->fb.s0, 1);
    EXPECT_EQ(c.d->pc, 4);
    EXPECT_EQ(c.d->sp, 0);
    EXPECT_EQ(c.d->stack[0], 4);
    c.run(10);
    EXPECT_EQ(c.d->pc, 4);  // spinning
  }
}

}  // namespace

namespace {

TEST(Dsp1Clock, ASyncOwingNoCycleRunsNothing) {
  Chip c;
  c.load(firmware({}, false));
  const u64 base = c.d->lastMasterClock;
  dsp1_sync(c.d, base + 1);  // 0.35 of a DSP cycle
  EXPECT_EQ(dsp1_instructions_executed(c.d), 0u);
  dsp1_sync(c.d, base + 3);  // 1.06: one
  EXPECT_EQ(dsp1_instructions_executed(c.d), 1u);
}

TEST(Dsp1Execution, ProgramRunsOnPastWord1024) {
  std::vector<u32> program(0x600, 0);
  program[0] = jp(0x100, 0x500);
  program[0x500] = ld(kAcca, 0x1111);
  program[0x501] = ld(kAccb, 0x2222);
  program[0x502] = jp(0x100, 0x502);
  Chip c;
  c.load(firmware(program, false));
  c.run(4);
  EXPECT_EQ(c.d->acca, 0x1111);
  EXPECT_EQ(c.d->accb, 0x2222);
  EXPECT_EQ(c.d->pc, 0x502);
}

TEST(Dsp1Execution, SourcesAndDataPointerSteps) {
  Chip c;
  // The data ROM is read at RP's ten bits.
  c.d->dataRom[0x345] = 0x5AA5;
  c.d->rp = 0x345;
  dsp1_execute(c.d, op(kAcca, 6));
  EXPECT_EQ(c.d->acca, 0x5AA5);
  // SGN follows ACCA's S1.
  for (u8 s1 : {0, 1}) {
    c.d->fa.s1 = s1;
    dsp1_execute(c.d, op(kAccb, 7));
    EXPECT_EQ(c.d->accb, s1 ? 0x7FFF : 0x8000) << (int)s1;
  }
  // SR as the program reads it back: EI is bit 7, the P pins bits 0 and 1.
  dsp1_execute(c.d, ld(kSr, 0x0083));
  dsp1_execute(c.d, op(kAcca, 10));
  EXPECT_EQ(c.d->acca & 0x0083, 0x0083);
  EXPECT_EQ(c.d->ei, 1);
  // DPL counts in the low four bits; DPH flips any of the high four.
  struct Step {
    u16 dp;
    u32 dpl, dph;
    u16 want;
  } steps[] = {{0x07, 1, 0, 0x08}, {0x0F, 1, 0, 0x00}, {0x08, 2, 0, 0x07}, {0x00, 2, 0, 0x0F},
               {0x05, 0, 0x8, 0x85}, {0xF5, 3, 0xF, 0x00}};
  for (const Step& t : steps) {
    c.d->dp = t.dp;
    dsp1_execute(c.d, op(0, 0, 0, 0, 1, t.dpl, t.dph));
    EXPECT_EQ(c.d->dp, t.want) << std::hex << t.dp << " dpl " << t.dpl << " dph " << t.dph;
  }
}

TEST(Dsp1Ports, EightBitTransfersAndTheDataRamBytes) {
  Chip c;
  c.load(firmware({}, false));
  c.d->drc = 1;  // 8-bit
  c.d->dr = 0xAB00;
  dsp1_write(c.d, 0, 0x12);
  EXPECT_EQ(c.d->dr, 0xAB12) << "the high byte stays";
  c.d->rqm = 1;
  EXPECT_EQ(dsp1_read(c.d, 0), 0x12);
  EXPECT_EQ(c.d->rqm, 0) << "a read takes the byte";
  // The data RAM's last word, byte by byte.
  dsp1_write_data_ram(c.d, 0x1FE, 0x34);
  dsp1_write_data_ram(c.d, 0x1FF, 0x12);
  EXPECT_EQ(c.d->dataRam[0xFF], 0x1234);
  EXPECT_EQ(dsp1_read_data_ram(c.d, 0x1FF), 0x12);
  EXPECT_EQ(dsp1_read_data_ram(c.d, 0x1FE), 0x34);
  // A half-written 16-bit word is forgotten once SR is written in 8-bit mode.
  Chip h;
  h.load(firmware({}, false));
  dsp1_write(h.d, 0, 0x55);  // 16-bit: the low byte, DRS set
  EXPECT_EQ(dsp1_read(h.d, 1) & 0x10, 0x10);
  dsp1_execute(h.d, ld(kSr, 0x0400));  // 8-bit
  dsp1_execute(h.d, ld(kSr, 0x0400));
  dsp1_execute(h.d, ld(kSr, 0x0000));  // back to 16-bit
  EXPECT_EQ(dsp1_read(h.d, 1) & 0x10, 0x00);
}

TEST(Dsp1State, FieldsOutOfRangeAreRefusedAndTheEdgesKept) {
  struct Case {
    const char* what;
    void (*set)(Dsp1*);
    bool accepted;
  } cases[] = {
      {"PC at the last word", [](Dsp1* d) { d->pc = 2047; }, true},
      {"PC past the program", [](Dsp1* d) { d->pc = 2048; }, false},
      {"a return address past the program", [](Dsp1* d) { d->stack[15] = 2048; }, false},
      {"a return address at the last word", [](Dsp1* d) { d->stack[15] = 2047; }, true},
      {"SP past the stack", [](Dsp1* d) { d->sp = 16; }, false},
      {"RP past ten bits", [](Dsp1* d) { d->rp = 1024; }, false},
      {"one owed cycle overspent", [](Dsp1* d) { d->owedCycles = -1; }, true},
      {"two owed cycles overspent", [](Dsp1* d) { d->owedCycles = -2; }, false},
      {"ACCA's S1 of 2", [](Dsp1* d) { d->fa.s1 = 2; }, false},
      {"ACCB's OV0 of 2", [](Dsp1* d) { d->fb.ov0 = 2; }, false},
      {"RQM of 2", [](Dsp1* d) { d->rqm = 2; }, false},
      {"SOAK of 2", [](Dsp1* d) { d->soak = 2; }, false},
      {"a high-level input byte index past seven words", [](Dsp1* d) { d->hle[64] = 15; }, false},
      {"a high-level input byte index at seven words", [](Dsp1* d) { d->hle[64] = 14; }, true},
      {"a high-level phase past the last", [](Dsp1* d) { d->hle[60] = 4; }, false},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    Chip from, into;
    t.set(from.d);
    std::vector<u8> image = save(from.d);
    into.d->acca = 0x4321;
    StateStream in = state_stream_memory(image.data(), image.size(), false);
    dsp1_saveload(into.d, &in);
    EXPECT_EQ(!in.failed, t.accepted);
    EXPECT_EQ(into.d->acca, t.accepted ? 0 : 0x4321);
  }
}

TEST(Dsp1State, ALoadedChipTakesTheConsolesClockAtItsNextSync) {
  Chip a;
  a.load(firmware({}, false));
  a.run(100);
  std::vector<u8> image = save(a.d);
  Chip b;
  b.load(firmware({}, false));  // its last sync was at master clock 1000
  StateStream in = state_stream_memory(image.data(), image.size(), false);
  dsp1_saveload(b.d, &in);
  ASSERT_FALSE(in.failed);
  const u64 now = 2ull * 21477272;  // two seconds later
  dsp1_sync(b.d, now);
  EXPECT_EQ(dsp1_instructions_executed(b.d), 0u) << "the time before the load is not owed";
  dsp1_sync(b.d, now + 21477272);
  EXPECT_EQ(dsp1_instructions_executed(b.d), 7600000u);
}

}  // namespace

namespace {

// The high-level maths by the properties its results must have.
TEST(Dsp1HighLevel, InverseTimesItsValueIsOne) {
  for (i32 c = -0x7FFF; c <= 0x7FFF; c += 0x13) {
    if (c == 0) continue;
    for (i16 e : {0, 3, -2}) {
      i16 ic = 0, ie = 0;
      dsp1_inverse((i16)c, e, &ic, &ie);
      const double value = c / 32768.0 * std::ldexp(1.0, e), inverse = ic / 32768.0 * std::ldexp(1.0, ie);
      ASSERT_NEAR(value * inverse, 1.0, 2e-3) << "c " << c << " e " << e << " -> " << ic << " * 2^" << ie;
    }
  }
}

TEST(Dsp1HighLevel, SquaredLengthsAndTheRadiusTestUseWholeWords) {
  const HleCase cases[] = {
      {"squared length past 16 bits", 0x08, {0x4000, 0, 0}, {0, 0x2000}},
      {"squared length, all three", 0x08, {0x1000, 0x1000, 0x1000}, {0, 0x0600}},
      {"radius test less the radius", 0x18, {0x100, 0, 0, 0x80}, {1}},
      {"radius test past the radius", 0x18, {0x100, 0, 0, 0x200}, {-6}},
  };
  for (const HleCase& c : cases) {
    SCOPED_TRACE(c.what);
    i16 out[4] = {};
    u32 count = 0;
    ASSERT_TRUE(dsp1_hle_execute(c.command, c.in.data(), (u32)c.in.size(), out, 4, &count));
    ASSERT_EQ(count, c.want.size());
    for (size_t i = 0; i < c.want.size(); i++) EXPECT_EQ(out[i], c.want[i]) << i;
  }
}

TEST(Dsp1HighLevel, DistanceIsTheLengthOfTheVector) {
  const i16 vectors[][3] = {{3, 4, 12},     {100, 200, 300}, {1000, 0, 0},     {0, -1000, 0},  {0x4000, 0, 0},
                            {-300, 400, 0}, {77, 77, 77},    {0x1234, 0x0567, -0x0890}, {5000, 5000, 5000}};
  for (const auto& v : vectors) {
    i16 out[4] = {};
    u32 n = 0;
    ASSERT_TRUE(dsp1_hle_execute(0x28, v, 3, out, 4, &n)) << v[0] << " " << v[1] << " " << v[2];
    const double want = std::sqrt((double)v[0] * v[0] + (double)v[1] * v[1] + (double)v[2] * v[2]);
    EXPECT_NEAR(out[0], want, want * 0.035 + 1.5) << v[0] << " " << v[1] << " " << v[2];
  }
}

// A scene turned about the vertical axis, with the view's azimuth turned alike,
// projects to the same screen point; the ground point and the raster's rotation
// matrix turn with it.
TEST(Dsp1HighLevel, ProjectionTurnsWithTheScene) {
  struct Scene {
    i16 eye[3], lf, ls, zenith, point[3];
  } scenes[] = {
      {{0x100, 0x80, 0x40}, 0x200, 0x100, 0x2000, {0x180, 0x200, 0x20}},
      {{-0x300, 0x250, 0x80}, 0x180, 0x0C0, 0x1800, {-0x200, 0x3A0, 0x10}},
      {{0x400, -0x120, 0x60}, 0x300, 0x140, 0x3000, {0x380, 0x000, 0x00}},
  };
  struct Turn {
    i16 azimuth;
    int xx, xy, yx, yy;  // the turned (x, y) = (xx * x + xy * y, yx * x + yy * y)
  } turns[] = {{0x4000, 0, -1, 1, 0}, {(i16)0x8000, -1, 0, 0, -1}, {-0x4000, 0, 1, -1, 0}};
  for (const Scene& s : scenes) {
    auto view = [&](i16 az, const Turn* t, i16 ground[2], i16 screen[3], i16 matrix[4]) {
      auto turned = [&](const i16* p, int k) {
        return t ? (i16)(k == 0 ? t->xx * p[0] + t->xy * p[1] : t->yx * p[0] + t->yy * p[1]) : p[k];
      };
      u8 state[kDsp1HleStateSize] = {};
      const i16 par[7] = {turned(s.eye, 0), turned(s.eye, 1), s.eye[2], s.lf, s.ls, az, s.zenith};
      i16 out[4] = {};
      u32 n = 0;
      ASSERT_TRUE(dsp1_hle_execute_state(state, 0x02, par, 7, out, 4, &n));
      ground[0] = out[2];
      ground[1] = out[3];
      const i16 point[3] = {turned(s.point, 0), turned(s.point, 1), s.point[2]};
      ASSERT_TRUE(dsp1_hle_execute_state(state, 0x06, point, 3, screen, 4, &n));
      const i16 line[1] = {40};
      ASSERT_TRUE(dsp1_hle_execute_state(state, 0x0A, line, 1, matrix, 4, &n));
    };
    i16 g0[2], p0[3], m0[4];
    view(0, nullptr, g0, p0, m0);
    ASSERT_NE(p0[2], 0);
    ASSERT_NE(m0[0], 0);
    ASSERT_NE(m0[3], 0);
    for (const Turn& t : turns) {
      SCOPED_TRACE(testing::Message() << "eye " << s.eye[0] << "," << s.eye[1] << " azimuth " << t.azimuth);
      i16 g[2], p[3], m[4];
      view(t.azimuth, &t, g, p, m);
      for (int k = 0; k < 3; k++) EXPECT_NEAR(p[k], p0[k], 2) << "screen " << k;
      EXPECT_NEAR(g[0], t.xx * g0[0] + t.xy * g0[1], 2);
      EXPECT_NEAR(g[1], t.yx * g0[0] + t.yy * g0[1], 2);
      // At azimuth 0 the matrix is (u, 0, 0, w); turned it is (cos u, -sin w, sin u, cos w).
      const int c = t.xx, sn = t.yx;
      EXPECT_NEAR(m[0], c * m0[0], 2);
      EXPECT_NEAR(m[1], -sn * m0[3], 2);
      EXPECT_NEAR(m[2], sn * m0[0], 2);
      EXPECT_NEAR(m[3], c * m0[3], 2);
    }
  }
}

TEST(Dsp1HighLevel, ProjectionMirrorsAboutTheViewsCentreLine) {
  u8 state[kDsp1HleStateSize] = {};
  const i16 par[7] = {0x0800, 0x0800, 0x0040, 0x0200, 0x0100, 0x0000, 0x2000};
  i16 out[4];
  u32 n = 0;
  ASSERT_TRUE(dsp1_hle_execute_state(state, 0x02, par, 7, out, 4, &n));
  for (i16 dx : {0x40, 0x100, 0x180}) {
    for (i16 y : {0x0900, 0x0A00}) {
      i16 left[4], right[4], centre[4];
      const i16 l[3] = {(i16)(0x0800 - dx), y, 0}, r[3] = {(i16)(0x0800 + dx), y, 0}, m[3] = {0x0800, y, 0};
      ASSERT_TRUE(dsp1_hle_execute_state(state, 0x06, l, 3, left, 4, &n));
      ASSERT_TRUE(dsp1_hle_execute_state(state, 0x06, r, 3, right, 4, &n));
      ASSERT_TRUE(dsp1_hle_execute_state(state, 0x06, m, 3, centre, 4, &n));
      EXPECT_EQ(centre[0], 0);
      EXPECT_NEAR(left[0], -right[0], 2) << dx << " " << y;
      EXPECT_GT(right[0], 0);
      EXPECT_NEAR(left[1], right[1], 1);
      EXPECT_NEAR(left[2], right[2], 1);
    }
  }
  // The zenith's limits are inside the range.
  for (i16 zenith : {0x3800, -0x3800}) {
    const i16 edge[7] = {0x0800, 0x0800, 0x0040, 0x0200, 0x0100, 0x0000, zenith};
    EXPECT_TRUE(dsp1_hle_execute_state(state, 0x02, edge, 7, out, 4, &n)) << zenith;
  }
}

}  // namespace

namespace {

struct HleChip {
  Chip c;
  u64 clock = 1000;
  HleChip() {
    c.d->highLevel = 1;
    dsp1_reset(c.d);
    dsp1_sync(c.d, clock);
  }
  void wait(u32 cycles) {  // DSP cycles of time passing
    clock += (u64)cycles * 21477272 / 7600000 + 3;
    dsp1_sync(c.d, clock);
  }
  void command(u8 byte, std::initializer_list<u16> words) {
    dsp1_write(c.d, 0, byte);
    wait(2);
    for (u16 w : words) {
      dsp1_write(c.d, 0, (u8)w);
      dsp1_write(c.d, 0, (u8)(w >> 8));
      wait(2);
    }
  }
};

TEST(Dsp1HighLevel, BusyTimeRunsDownByTimeOrBySixCyclesAnAccess) {
  // All at one clock: each access takes six cycles; squared length is busy 6, so
  // the next read finds the result.
  HleChip h;
  dsp1_write(h.c.d, 0, 0x08);
  for (u8 b : {0x01, 0x00, 0x00, 0x00, 0x00, 0x00}) dsp1_write(h.c.d, 0, b);
  EXPECT_EQ(h.c.d->rqm, 0);
  EXPECT_EQ(dsp1_read(h.c.d, 0), 0x02) << "2 * 1 * 1";
  // With time passing, only the time counts: 35 of the inverse's 40 cycles leave it busy.
  HleChip t;
  t.command(0x10, {});
  dsp1_write(t.c.d, 0, 0x00);
  dsp1_write(t.c.d, 0, 0x40);
  t.wait(2);
  dsp1_write(t.c.d, 0, 0x00);
  dsp1_write(t.c.d, 0, 0x00);
  t.wait(35);
  EXPECT_EQ(t.c.d->rqm, 0);
  EXPECT_EQ(dsp1_read(t.c.d, 0), 0) << "nothing to read yet";
  EXPECT_EQ(t.c.d->rqm, 0);
  t.wait(6);
  EXPECT_EQ(t.c.d->rqm, 1);
  EXPECT_EQ(dsp1_read(t.c.d, 0), 0xFF) << "the inverse of one half: $7FFF";
}

TEST(Dsp1HighLevel, HostWritesDuringTheOutputEndTheCommand) {
  // Multiply has one output word: two bytes written instead of read end it.
  HleChip m;
  m.command(0x00, {0x4000, 0x4000});
  m.wait(4);
  ASSERT_EQ(m.c.d->rqm, 1);
  dsp1_write(m.c.d, 0, 0xAA);
  EXPECT_EQ(m.c.d->drc, 0);
  dsp1_write(m.c.d, 0, 0xAA);
  EXPECT_EQ(m.c.d->drc, 1) << "back to taking commands";
  // The raster command goes on to the next line after its four words are read,
  // but not when the host wrote during them.
  for (bool write : {false, true}) {
    SCOPED_TRACE(write ? "a byte written" : "read only");
    HleChip r;
    const i16 par[7] = {0x0800, 0x0800, 0x0040, 0x0200, 0x0100, 0x0000, 0x2000};
    r.command(0x02, {(u16)par[0], (u16)par[1], (u16)par[2], (u16)par[3], (u16)par[4], (u16)par[5], (u16)par[6]});
    r.wait(600);
    for (int i = 0; i < 8; i++) {
      dsp1_read(r.c.d, 0);
      r.wait(4);
    }
    ASSERT_EQ(r.c.d->drc, 1);
    r.command(0x0A, {40});
    r.wait(140);
    if (write) {
      dsp1_write(r.c.d, 0, 0x00);
      r.wait(4);
    }
    for (int i = write ? 1 : 0; i < 8; i++) {
      dsp1_read(r.c.d, 0);
      r.wait(4);
    }
    EXPECT_EQ(r.c.d->drc, write ? 1 : 0) << (write ? "ended" : "the next line's words follow");
    if (write) continue;
    // The words that follow are line 41's.
    u8 state[kDsp1HleStateSize] = {};
    i16 out[4] = {}, next[4] = {};
    u32 n = 0;
    ASSERT_TRUE(dsp1_hle_execute_state(state, 0x02, par, 7, out, 4, &n));
    const i16 line[1] = {41};
    ASSERT_TRUE(dsp1_hle_execute_state(state, 0x0A, line, 1, next, 4, &n));
    r.wait(130);
    for (int i = 0; i < 4; i++) {
      u8 lo = dsp1_read(r.c.d, 0);
      r.wait(4);
      u8 hi = dsp1_read(r.c.d, 0);
      r.wait(4);
      EXPECT_EQ((i16)(lo | hi << 8), next[i]) << "word " << i;
    }
  }
}

}  // namespace

namespace {

TEST(Dsp1Execution, DataPointerConditionsAndTheJumpToSo) {
  struct Case {
    u32 brch;
    u16 dp;
    bool taken;
  } cases[] = {{0x0B0, 0x30, true},  {0x0B0, 0x31, false}, {0x0B1, 0x31, true}, {0x0B1, 0x30, false},
               {0x0B2, 0x3F, true},  {0x0B2, 0x3E, false}, {0x0B3, 0x3E, true}, {0x0B3, 0x3F, false}};
  for (const Case& c : cases) {
    Chip s;
    s.d->pc = 0x10;
    s.d->dp = c.dp;
    dsp1_execute(s.d, jp(c.brch, 0x40));
    EXPECT_EQ(s.d->pc, c.taken ? 0x40 : 0x10) << std::hex << c.brch << " dp " << c.dp;
  }
  // The jump to SO takes its eleven low bits.
  Chip s;
  s.d->so = 0xFD23;
  dsp1_execute(s.d, jp(0x000, 0));
  EXPECT_EQ(s.d->pc, 0x523);
}

}  // namespace
