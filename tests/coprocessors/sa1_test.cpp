// SA-1: bus views, register file, execution against the master clock, DMA and
// character conversion, the arithmetic unit, the bit reader and the savestate block.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cpu65816/interp816.h"
#include "base/state_stream.h"
#include "tests/support/state_image.h"
#include "snes/coprocessors/sa1.h"

namespace {

struct Board {
  std::vector<u8> rom;
  std::vector<u8> bwram;
  Sa1* sa1 = nullptr;
  explicit Board(u32 romSize = 8u << 20, u32 bwSize = 0x20000) : rom(romSize), bwram(bwSize) {
    // Every ROM byte tells its own offset: low byte of offset >> 15 mixed with the offset.
    for (u32 i = 0; i < romSize; i++) rom[i] = (u8)((i >> 20) * 16 + ((i >> 15) & 15) + i);
    sa1 = sa1_create(rom.data(), (i32)rom.size(), bwram.empty() ? nullptr : bwram.data(), (i32)bwram.size());
  }
  ~Board() { sa1_destroy(sa1); }
  u8 romAt(u32 offset) const { return rom[offset % rom.size()]; }
  // Puts SA-1 code at ROM offset 0x1000 ($00:9000) and releases the SA-1 there.
  void run_code(const std::vector<u8>& code) {
    std::memcpy(rom.data() + 0x1000, code.data(), code.size());
    sa1_cpu_write(sa1, 0, 0x2203, 0x00);
    sa1_cpu_write(sa1, 0, 0x2204, 0x90);
    sa1_sync(sa1, 1);  // the first sync takes the console's clock
    sa1_cpu_write(sa1, 0, 0x2200, 0x00);
  }
};

TEST(Sa1Mapping, RomWindowsFollowTheBankRegisters) {
  Board b;
  struct Case {
    u8 reg;  // register written first (0 = none)
    u8 value;
    u8 bank;
    u16 address;
    u32 offset;
  } cases[] = {
      {0, 0, 0x00, 0x8000, 0x000000},     {0, 0, 0x01, 0x8123, 0x008123},
      {0, 0, 0x20, 0x8000, 0x100000},     {0, 0, 0x80, 0x8000, 0x200000},
      {0, 0, 0xA0, 0xFFFF, 0x307FFF},     {0, 0, 0xC0, 0x0000, 0x000000},
      {0, 0, 0xD5, 0x4321, 0x154321},     {0, 0, 0xF0, 0x0000, 0x300000},
      {0x20, 0x85, 0x00, 0x8000, 0x500000},  // CXB bit 7: region C takes block 5
      {0x20, 0x05, 0x00, 0x8000, 0x000000},  // without bit 7 the LoROM window stays
      {0x20, 0x05, 0xC0, 0x1234, 0x501234},  // HiROM always follows the bank
      {0x23, 0x86, 0xBF, 0x8000, 0x6F8000},
  };
  for (const Case& c : cases) {
    sa1_reset(b.sa1);
    if (c.reg) sa1_cpu_write(b.sa1, 0, (u16)(0x2200 | c.reg), c.value);
    SCOPED_TRACE(testing::Message() << std::hex << "bank " << (int)c.bank << " address " << c.address);
    EXPECT_EQ(sa1_cpu_read(b.sa1, c.bank, c.address, 0x55), b.romAt(c.offset));
    EXPECT_EQ(sa1_bus_read(b.sa1, (u32)c.bank << 16 | c.address), b.romAt(c.offset));
    const u8* p = sa1_cpu_memory_ptr(b.sa1, c.bank, c.address);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, b.rom.data() + c.offset);
  }
  // Banks $40-$7F and the low half of system banks are no ROM: open bus, no pointer.
  EXPECT_EQ(sa1_cpu_read(b.sa1, 0x50, 0x1234, 0x5A), 0x5A);
  EXPECT_EQ(sa1_cpu_read(b.sa1, 0x70, 0x8000, 0x5A), 0x5A);
  EXPECT_EQ(sa1_cpu_memory_ptr(b.sa1, 0x00, 0x2200), nullptr);
  EXPECT_EQ(sa1_cpu_memory_ptr(b.sa1, 0x50, 0x0000), nullptr);
}

TEST(Sa1Mapping, VectorOverrideAppliesToBothProcessors) {
  Board b;
  EXPECT_EQ(sa1_cpu_read(b.sa1, 0x00, 0xFFEA, 0), b.romAt(0x7FEA));
  sa1_cpu_write(b.sa1, 0, 0x2200, 0x20);  // stays held
  // SNV/SIV and SCNT are SA-1-side registers.
  sa1_bus_write(b.sa1, 0x00220C, 0x34);
  sa1_bus_write(b.sa1, 0x00220D, 0x12);
  sa1_bus_write(b.sa1, 0x00220E, 0x78);
  sa1_bus_write(b.sa1, 0x00220F, 0x56);
  sa1_bus_write(b.sa1, 0x002209, 0x10);  // NMI vector only
  EXPECT_EQ(sa1_cpu_read(b.sa1, 0x00, 0xFFEA, 0), 0x34);
  EXPECT_EQ(sa1_cpu_read(b.sa1, 0x80, 0xFFEB, 0), 0x12);
  EXPECT_EQ(sa1_cpu_read(b.sa1, 0x00, 0xFFEE, 0), b.romAt(0x7FEE));
  EXPECT_EQ(sa1_cpu_memory_ptr(b.sa1, 0x00, 0xFFEA), nullptr);
  EXPECT_NE(sa1_cpu_memory_ptr(b.sa1, 0x00, 0xFFEE), nullptr);
  sa1_bus_write(b.sa1, 0x002209, 0x40);
  EXPECT_EQ(sa1_cpu_read(b.sa1, 0x00, 0xFFEF, 0), 0x56);
  EXPECT_EQ(sa1_cpu_read(b.sa1, 0x00, 0xFFEA, 0), b.romAt(0x7FEA));
}

TEST(Sa1Bus, BwRamProtectionAndWindows) {
  Board b;
  sa1_cpu_write(b.sa1, 0, 0x2228, 0x00);  // protected area: 256 bytes
  sa1_cpu_write(b.sa1, 0x40, 0x0000, 0x11);
  sa1_cpu_write(b.sa1, 0x40, 0x0100, 0x22);
  EXPECT_EQ(b.bwram[0x0000], 0x00);
  EXPECT_EQ(b.bwram[0x0100], 0x22);
  sa1_bus_write(b.sa1, 0x400000, 0x33);  // the same rule on the SA-1 side
  EXPECT_EQ(b.bwram[0], 0x00);
  sa1_bus_write(b.sa1, 0x002227, 0x80);  // the SA-1's enable opens it for both
  sa1_cpu_write(b.sa1, 0x40, 0x0000, 0x44);
  EXPECT_EQ(b.bwram[0], 0x44);
  // The $6000 window follows BMAPS for the CPU and BMAP for the SA-1.
  sa1_cpu_write(b.sa1, 0, 0x2224, 0x03);
  sa1_cpu_write(b.sa1, 0x00, 0x6005, 0x66);
  EXPECT_EQ(b.bwram[3 * 0x2000 + 5], 0x66);
  sa1_bus_write(b.sa1, 0x002225, 0x03);
  EXPECT_EQ(sa1_bus_read(b.sa1, 0x006005), 0x66);
  // The SA-1 reaches banks $50-$5F too (mirrored); the main CPU does not.
  EXPECT_EQ(sa1_bus_read(b.sa1, 0x500100), b.bwram[0x100 % b.bwram.size()]);
  EXPECT_EQ(sa1_cpu_read(b.sa1, 0x50, 0x0100, 0x99), 0x99);
  // The main CPU sees $2300 only; the SA-1 reads $FF from an unlisted register.
  EXPECT_EQ(sa1_cpu_read(b.sa1, 0x00, 0x2301, 0x5C), 0x5C);
  EXPECT_EQ(sa1_bus_read(b.sa1, 0x002300), 0xFF);
}

TEST(Sa1Bus, BitmapViewReadsAndMergesPixels) {
  Board b;
  sa1_bus_write(b.sa1, 0x002227, 0x80);
  b.bwram[0] = 0x1B;  // 2-bit pixels 3,2,1,0 = 0,1,2,3
  sa1_bus_write(b.sa1, 0x00223F, 0x80);
  for (u32 p = 0; p < 4; p++) EXPECT_EQ(sa1_bus_read(b.sa1, 0x600000 + p), 3 - p);
  sa1_bus_write(b.sa1, 0x600003, 0x3);
  EXPECT_EQ(b.bwram[0], 0xDB);  // only bits 6-7 changed
  sa1_bus_write(b.sa1, 0x00223F, 0x00);  // 4 bits per pixel, odd pixels high
  EXPECT_EQ(sa1_bus_read(b.sa1, 0x600001), 0xD);
  sa1_bus_write(b.sa1, 0x600000, 0x7);
  EXPECT_EQ(b.bwram[0], 0xD7);
  // The $6000 window shows the same view when BMAP bit 7 is set.
  sa1_bus_write(b.sa1, 0x002225, 0x80);
  EXPECT_EQ(sa1_bus_read(b.sa1, 0x006001), 0xD);
}

TEST(Sa1Bus, ReleaseFromResetClearsTheSa1IramWriteEnables) {
  Board b;
  sa1_bus_write(b.sa1, 0x00222A, 0xFF);
  sa1_bus_write(b.sa1, 0x000010, 0x12);
  EXPECT_EQ(b.sa1->iram[0x10], 0x12);
  sa1_cpu_write(b.sa1, 0, 0x2200, 0x00);
  sa1_bus_write(b.sa1, 0x000010, 0x34);
  EXPECT_EQ(b.sa1->iram[0x10], 0x12);
  sa1_bus_write(b.sa1, 0x00222A, 0x01);
  sa1_bus_write(b.sa1, 0x003010, 0x34);
  EXPECT_EQ(b.sa1->iram[0x10], 0x34);
  // The CPU side obeys SIWP per page.
  sa1_cpu_write(b.sa1, 0, 0x3110, 0x56);
  EXPECT_EQ(b.sa1->iram[0x110], 0x00);
  sa1_cpu_write(b.sa1, 0, 0x2229, 0x02);
  sa1_cpu_write(b.sa1, 0, 0x3110, 0x56);
  EXPECT_EQ(sa1_cpu_read(b.sa1, 0, 0x3110, 0), 0x56);
}

TEST(Sa1Bus, NoBwRamReadsOpenBusAndDropsWrites) {
  Board b(0x100000, 0);
  sa1_cpu_write(b.sa1, 0, 0x2226, 0x80);
  sa1_cpu_write(b.sa1, 0x40, 0x0000, 0x12);
  EXPECT_EQ(sa1_cpu_read(b.sa1, 0x40, 0x0000, 0x77), 0x77);
  EXPECT_EQ(sa1_cpu_memory_ptr(b.sa1, 0x00, 0x6000), nullptr);
  sa1_bus_write(b.sa1, 0x600000, 3);
  // A BW-RAM DMA and a type-1 conversion read on without a division by zero.
  sa1_bus_write(b.sa1, 0x002230, 0x81);  // enable, source BW-RAM, destination I-RAM
  sa1_bus_write(b.sa1, 0x002238, 0x04);
  sa1_bus_write(b.sa1, 0x002236, 0x00);
  sa1_bus_write(b.sa1, 0x002230, 0xB0);
  sa1_bus_write(b.sa1, 0x002236, 0x00);
  u8 first = sa1_cpu_read(b.sa1, 0x40, 0x0000, 0xFF);
  EXPECT_EQ(first, 0xFF);  // every source byte is the open-bus value
  EXPECT_EQ(b.sa1->iram[5], 0xFF);  // plane 1 of row 0 (the DMA left DDA at 4)
}

struct ArithCase {
  u8 mcnt;
  i16 ma;
  u16 mb;
  u64 mr;
  u8 of;
};

TEST(Sa1Arithmetic, MultiplyDivideAndCumulativeSum) {
  const ArithCase cases[] = {
      {0x00, -1, 1, 0x00FFFFFFFFull, 0},       {0x00, 0x4000, 0x4000, 0x10000000ull, 0},
      {0x01, -7, 2, 0x0001FFFCull, 0},         {0x01, 7, 2, 0x00010003ull, 0},
      {0x01, 100, 0, 0, 0},                    {0x02, 3, 4, 12, 0},
      {0x02, -1, 1, 0xFFFFFFFFFFull, 1},  // below zero: bits above 39 set
  };
  Board b;
  for (const ArithCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "mcnt " << (int)c.mcnt << " ma " << c.ma << " mb " << c.mb);
    sa1_bus_write(b.sa1, 0x002250, c.mcnt);
    sa1_bus_write(b.sa1, 0x002251, (u8)c.ma);
    sa1_bus_write(b.sa1, 0x002252, (u8)((u16)c.ma >> 8));
    sa1_bus_write(b.sa1, 0x002253, (u8)c.mb);
    sa1_bus_write(b.sa1, 0x002254, (u8)(c.mb >> 8));
    u64 mr = 0;
    for (int i = 0; i < 5; i++) mr |= (u64)sa1_bus_read(b.sa1, 0x002306 + i) << (8 * i);
    EXPECT_EQ(mr, c.mr);
    EXPECT_EQ(sa1_bus_read(b.sa1, 0x00230B) >> 7, c.of);
  }
  // The sum accumulates until MCNT is written with bit 1 again.
  sa1_bus_write(b.sa1, 0x002250, 0x02);
  for (int k = 0; k < 3; k++) {
    sa1_bus_write(b.sa1, 0x002251, 10);
    sa1_bus_write(b.sa1, 0x002252, 0);
    sa1_bus_write(b.sa1, 0x002253, 10);
    sa1_bus_write(b.sa1, 0x002254, 0);
  }
  EXPECT_EQ(sa1_bus_read(b.sa1, 0x002306), 44);  // 300 = $12C
  EXPECT_EQ(sa1_bus_read(b.sa1, 0x002307), 1);
}

TEST(Sa1BitReader, FixedAndAutoIncrementModes) {
  Board b;
  sa1_bus_write(b.sa1, 0x00222A, 0xFF);
  const u8 bytes[] = {0xA5, 0x3C, 0x0F, 0xF0};
  for (int i = 0; i < 4; i++) sa1_bus_write(b.sa1, 0x000100 + i, bytes[i]);
  sa1_bus_write(b.sa1, 0x002259, 0x00);
  sa1_bus_write(b.sa1, 0x00225A, 0x01);
  sa1_bus_write(b.sa1, 0x00225B, 0x00);
  EXPECT_EQ(sa1_bus_read(b.sa1, 0x00230C), 0xA5);
  EXPECT_EQ(sa1_bus_read(b.sa1, 0x00230D), 0x3C);
  sa1_bus_write(b.sa1, 0x002258, 0x04);  // fixed mode: the write advances by 4 bits
  EXPECT_EQ(sa1_bus_read(b.sa1, 0x00230C), 0xCA);
  sa1_bus_write(b.sa1, 0x002258, 0x00);  // width 0 means 16: VDA moves 2 bytes
  EXPECT_EQ(sa1_bus_read(b.sa1, 0x00230C), 0x00);  // $00F00F >> 4 from $000102
  EXPECT_EQ(sa1_bus_read(b.sa1, 0x00230D), 0x0F);
  sa1_bus_write(b.sa1, 0x002259, 0x00);
  sa1_bus_write(b.sa1, 0x00225B, 0x00);  // restart at $000100, offset 0
  sa1_bus_write(b.sa1, 0x002258, 0x88);  // auto-increment by 8 after each $230D read
  EXPECT_EQ(sa1_bus_read(b.sa1, 0x00230D), 0x3C);
  EXPECT_EQ(sa1_bus_read(b.sa1, 0x00230C), 0x3C);
  EXPECT_EQ(sa1_bus_read(b.sa1, 0x00230D), 0x0F);
}

TEST(Sa1Timer, HvCompareRaisesTheFlagWhenTheLineBegins) {
  Board b;
  sa1_sync(b.sa1, 100);  // adopts 100
  sa1_bus_write(b.sa1, 0x002211, 0);
  sa1_bus_write(b.sa1, 0x002212, 0);
  sa1_bus_write(b.sa1, 0x002213, 0);
  sa1_bus_write(b.sa1, 0x002214, 5);
  sa1_bus_write(b.sa1, 0x002215, 0);
  sa1_bus_write(b.sa1, 0x002210, 0x03);
  sa1_sync(b.sa1, 100 + 5 * 1364 - 2);
  EXPECT_EQ(sa1_bus_read(b.sa1, 0x002301) & 0x40, 0);
  sa1_sync(b.sa1, 100 + 5 * 1364);
  EXPECT_EQ(sa1_bus_read(b.sa1, 0x002301) & 0x40, 0x40);
  sa1_bus_write(b.sa1, 0x00220B, 0x40);
  EXPECT_EQ(sa1_bus_read(b.sa1, 0x002301) & 0x40, 0);
  // The latch reads H in dots.
  sa1_sync(b.sa1, 100 + 5 * 1364 + 400);
  EXPECT_EQ(sa1_bus_read(b.sa1, 0x002302), 100);
  EXPECT_EQ(sa1_bus_read(b.sa1, 0x002304), 5);
}

TEST(Sa1Dma, RomToBwRamWithCountZeroMovesAWholeBank) {
  Board b;
  sa1_bus_write(b.sa1, 0x002227, 0x80);
  sa1_bus_write(b.sa1, 0x002230, 0x84);  // enable, ROM to BW-RAM
  sa1_bus_write(b.sa1, 0x002232, 0x00);  // DSA = $C10000: ROM offset $10000
  sa1_bus_write(b.sa1, 0x002233, 0x00);
  sa1_bus_write(b.sa1, 0x002234, 0xC1);
  sa1_bus_write(b.sa1, 0x002238, 0x00);
  sa1_bus_write(b.sa1, 0x002239, 0x00);
  sa1_bus_write(b.sa1, 0x002235, 0x00);
  sa1_bus_write(b.sa1, 0x002236, 0x00);  // not yet: BW-RAM waits for the high byte
  EXPECT_EQ(b.bwram[0], 0);
  b.sa1->wait = 0;
  sa1_bus_write(b.sa1, 0x002237, 0x00);
  EXPECT_EQ(std::memcmp(b.bwram.data(), b.rom.data() + 0x10000, 0x10000), 0);
  EXPECT_EQ(b.bwram[0x10000], 0);
  EXPECT_EQ(b.sa1->wait, 2u * 65536);
  EXPECT_EQ(sa1_bus_read(b.sa1, 0x002301) & 0x20, 0x20);
  // I-RAM destination starts on the middle byte and wraps within 2 KiB.
  sa1_bus_write(b.sa1, 0x00222A, 0xFF);
  sa1_bus_write(b.sa1, 0x002230, 0x80);
  sa1_bus_write(b.sa1, 0x002232, 0x00);
  sa1_bus_write(b.sa1, 0x002233, 0x00);
  sa1_bus_write(b.sa1, 0x002234, 0xC1);
  sa1_bus_write(b.sa1, 0x002238, 0x10);
  sa1_bus_write(b.sa1, 0x002239, 0x00);
  sa1_bus_write(b.sa1, 0x002235, 0xF8);
  b.sa1->wait = 0;
  sa1_bus_write(b.sa1, 0x002236, 0x07);
  EXPECT_EQ(b.sa1->iram[0x7FF], b.rom[0x10007]);
  EXPECT_EQ(b.sa1->iram[0x000], b.rom[0x10008]);
  EXPECT_EQ(b.sa1->wait, 16u);
}

// Pixels of a 2-bpp character row turned into planes: plane b bit 7-n = bit b of pixel n.
static void planes2(const u8 px[8], u8* p0, u8* p1) {
  *p0 = *p1 = 0;
  for (int n = 0; n < 8; n++) {
    *p0 |= (u8)((px[n] & 1) << (7 - n));
    *p1 |= (u8)(((px[n] >> 1) & 1) << (7 - n));
  }
}

TEST(Sa1CharConversion, TypeOneServesConvertedCharactersToTheCpu) {
  Board b;
  // 2 bits per pixel, one character per bitmap line: 8 rows of 2 bytes at DSA 0.
  u8 px[8][8];
  for (int r = 0; r < 8; r++)
    for (int n = 0; n < 8; n++) px[r][n] = (u8)((r + n) & 3);
  for (int r = 0; r < 8; r++)
    for (int k = 0; k < 2; k++) {
      u8 v = 0;
      for (int q = 0; q < 4; q++) v |= (u8)(px[r][k * 4 + q] << (2 * q));
      b.bwram[r * 2 + k] = v;
    }
  sa1_bus_write(b.sa1, 0x002231, 0x02);  // 2 bpp, width code 0
  sa1_bus_write(b.sa1, 0x002232, 0);
  sa1_bus_write(b.sa1, 0x002233, 0);
  sa1_bus_write(b.sa1, 0x002234, 0);
  sa1_bus_write(b.sa1, 0x002230, 0xB0);  // enable, conversion, type 1
  sa1_bus_write(b.sa1, 0x002235, 0x00);
  sa1_bus_write(b.sa1, 0x002236, 0x01);  // DDA = $0100
  sa1_cpu_write(b.sa1, 0, 0x2201, 0x20);
  EXPECT_TRUE(sa1_cpu_irq_pending(b.sa1));
  u8 got[16];
  for (int i = 0; i < 16; i++) got[i] = sa1_cpu_read(b.sa1, 0x40, (u16)i, 0);
  for (int r = 0; r < 8; r++) {
    u8 p0, p1;
    planes2(px[r], &p0, &p1);
    EXPECT_EQ(got[2 * r], p0) << "row " << r;
    EXPECT_EQ(got[2 * r + 1], p1) << "row " << r;
  }
  sa1_cpu_write(b.sa1, 0, 0x2231, 0x80);  // end: plain BW-RAM again
  EXPECT_EQ(sa1_cpu_read(b.sa1, 0x40, 0x0001, 0), b.bwram[1]);
}

TEST(Sa1CharConversion, TypeTwoConvertsBitmapRegisterRows) {
  Board b;
  sa1_bus_write(b.sa1, 0x002231, 0x01);  // 4 bpp
  sa1_bus_write(b.sa1, 0x002230, 0xA0);  // enable, conversion, type 2
  sa1_bus_write(b.sa1, 0x002235, 0x00);
  sa1_bus_write(b.sa1, 0x002236, 0x02);  // DDA = $0200
  const u8 row0[8] = {15, 0, 1, 2, 4, 8, 3, 12};
  for (int n = 0; n < 8; n++) sa1_bus_write(b.sa1, 0x002240 + n, row0[n]);
  for (int n = 0; n < 8; n++) sa1_bus_write(b.sa1, 0x002248 + n, 1);  // row 1: all pixel 1
  for (int plane = 0; plane < 4; plane++) {
    u8 want = 0;
    for (int n = 0; n < 8; n++) want |= (u8)(((row0[n] >> plane) & 1) << (7 - n));
    EXPECT_EQ(b.sa1->iram[0x200 + (plane & 1) + 16 * (plane >> 1)], want) << "plane " << plane;
  }
  EXPECT_EQ(b.sa1->iram[0x202], 0xFF);  // row 1, plane 0
  EXPECT_EQ(b.sa1->iram[0x203], 0x00);
}

TEST(Sa1Execution, ReleaseRunsFromCrvAndChargesBusWaits) {
  Board b;
  sa1_set_cpu_bus_address(b.sa1, 0x7E0000);  // the main CPU is off the ROM
  // LDA $6000 (4 cycles, one BW-RAM access); then STP.
  b.run_code({0xAD, 0x00, 0x60, 0xDB});
  EXPECT_EQ(b.sa1->cpu->PC, 0x9000);
  u64 start = sa1_master_clock(b.sa1);
  sa1_sync(b.sa1, start + 1);
  EXPECT_EQ(sa1_master_clock(b.sa1), start + 2 * (4 + 1));
  EXPECT_EQ(sa1_instructions_executed(b.sa1), 1u);
  // With the main CPU in a ROM window every ROM fetch waits one more cycle.
  sa1_set_cpu_bus_address(b.sa1, 0x008000);
  std::memcpy(b.rom.data() + 0x1003, "\xEA", 1);  // NOP instead of STP
  start = sa1_master_clock(b.sa1);
  sa1_sync(b.sa1, start + 1);
  EXPECT_EQ(sa1_master_clock(b.sa1), start + 2 * (2 + 1));
  // Nothing runs for a target at or behind the clock.
  u64 now = sa1_master_clock(b.sa1);
  sa1_sync(b.sa1, now - 10);
  EXPECT_EQ(sa1_master_clock(b.sa1), now);
}

TEST(Sa1Execution, InterruptsBetweenTheProcessors) {
  Board b;
  // SA-1 program at $9000: CLI; WAI loop. IRQ handler at $9100: SCNT = $80 (IRQ to the
  // CPU), CIC = $80, RTI.
  std::vector<u8> main = {0x58, 0xCB, 0x80, 0xFD};
  std::vector<u8> irq = {0xA9, 0x80, 0x8D, 0x09, 0x22, 0x8D, 0x0B, 0x22, 0x40};
  std::memcpy(b.rom.data() + 0x1100, irq.data(), irq.size());
  sa1_cpu_write(b.sa1, 0, 0x2207, 0x00);  // CIV = $9100
  sa1_cpu_write(b.sa1, 0, 0x2208, 0x91);
  sa1_cpu_write(b.sa1, 0, 0x2201, 0x80);  // SIE: SA-1-to-CPU IRQ enabled
  b.run_code(main);
  sa1_bus_write(b.sa1, 0x00220A, 0x80);  // CIE: CPU IRQ enabled
  sa1_bus_write(b.sa1, 0x00222A, 0xFF);  // the stack lives in I-RAM
  u64 t = sa1_master_clock(b.sa1);
  sa1_sync(b.sa1, t + 200);
  EXPECT_TRUE(b.sa1->cpu->waiting);
  EXPECT_FALSE(sa1_cpu_irq_pending(b.sa1));
  sa1_cpu_write(b.sa1, 0, 0x2200, 0x80);  // IRQ to the SA-1
  sa1_sync(b.sa1, t + 400);
  EXPECT_TRUE(sa1_cpu_irq_pending(b.sa1));
  EXPECT_EQ(sa1_cpu_read(b.sa1, 0, 0x2300, 0) & 0x80, 0x80);
  EXPECT_EQ(sa1_bus_read(b.sa1, 0x002301) & 0x80, 0);  // the handler cleared its flag
  sa1_cpu_write(b.sa1, 0, 0x2202, 0x80);
  EXPECT_FALSE(sa1_cpu_irq_pending(b.sa1));
  EXPECT_TRUE(b.sa1->cpu->waiting);  // back in the WAI loop
}

TEST(Sa1Execution, HeldChipAdvancesInStepsOfTwoAndAdoptsTheConsoleClock) {
  Board b;
  // A fresh chip starts from the console's clock instead of replaying it.
  sa1_sync(b.sa1, 5'000'000'001ull);
  EXPECT_EQ(sa1_master_clock(b.sa1), 5'000'000'001ull);
  sa1_sync(b.sa1, 5'000'000'006ull);
  EXPECT_EQ(sa1_master_clock(b.sa1), 5'000'000'007ull);  // may overshoot by one
  EXPECT_EQ(sa1_instructions_executed(b.sa1), 0u);
  sa1_reset(b.sa1);
  sa1_sync(b.sa1, 9'000'000'000ull);
  EXPECT_EQ(sa1_master_clock(b.sa1), 9'000'000'000ull);
}

std::vector<u8> save(Sa1* chip) { return zvtest::saved_image(chip, sa1_saveload); }

TEST(Sa1State, RoundTripsByteExactAndRefusesDamage) {
  Board b;
  sa1_cpu_write(b.sa1, 0, 0x2200, 0x20);
  sa1_cpu_write(b.sa1, 0, 0x2229, 0xFF);
  sa1_cpu_write(b.sa1, 0, 0x3123, 0x42);
  sa1_cpu_write(b.sa1, 0, 0x2221, 0x85);
  sa1_sync(b.sa1, 1000);
  sa1_sync(b.sa1, 3000);
  std::vector<u8> image = save(b.sa1);
  ASSERT_EQ(image.size(), kSa1StateSize);

  Board other;
  StateStream in = state_stream_memory(image.data(), image.size(), false);
  sa1_saveload(other.sa1, &in);
  ASSERT_FALSE(in.failed);
  EXPECT_EQ(save(other.sa1), image);
  EXPECT_EQ(sa1_cpu_read(other.sa1, 0, 0x3123, 0), 0x42);
  // Held in reset it stays held: a sync only moves the clock.
  sa1_sync(other.sa1, 5000);
  EXPECT_EQ(sa1_instructions_executed(other.sa1), 0u);
  EXPECT_EQ(sa1_master_clock(other.sa1), 5000u);

  // A flag byte out of range, and a block cut short, leave the chip as it was.
  std::vector<u8> before = save(other.sa1);
  struct Damage {
    u32 at;
    u8 value;
    u32 cut;
  } damages[] = {{28 + 2, 7, 0}, {28 + 38, 9, 0}, {28 + 106, 0, 0}, {0, 0, 100}};
  for (const Damage& d : damages) {
    std::vector<u8> bad = image;
    if (d.cut) bad.resize(bad.size() - d.cut);
    else bad[d.at] = d.value;
    StateStream s = state_stream_memory(bad.data(), bad.size(), false);
    sa1_saveload(other.sa1, &s);
    EXPECT_TRUE(s.failed) << "offset " << d.at;
    EXPECT_EQ(save(other.sa1), before) << "offset " << d.at;
  }
}

// The counters and flags a saved block ends with, each at its largest value the chip
// can hold (the block loads and saves back as it was) and one past it (refused, the chip
// left as it was). The block's tail: h (4 bytes), v (2), line, cc1, latch, taking (1
// each), the wait (4) and the bus address (4).
TEST(Sa1State, EachCounterLoadsUpToItsLimitAndRefusesOnePast) {
  Board b;
  sa1_sync(b.sa1, 3000);
  const std::vector<u8> image = save(b.sa1);
  ASSERT_EQ(image.size(), kSa1StateSize);
  constexpr u32 kMaxWait = 2 * 65536 + 256;
  struct Field {
    const char* name;
    u32 from_end;  // bytes from the block's end to the field's first
    u32 width;
    u32 last_good;
  } fields[] = {
      {"h counter (1,364 dots a line)", 18, 4, 1363},
      {"v counter (262 lines)", 14, 2, 261},
      {"character line", 12, 1, 15},
      {"character conversion flag", 11, 1, 1},
      {"interrupt being taken", 9, 1, 2},
      {"wait cycles", 8, 4, kMaxWait},
      {"bus address", 4, 4, 0xFFFFFF},
  };
  const auto with = [&](const Field& f, u32 value) {
    std::vector<u8> v = image;
    for (u32 k = 0; k < f.width; k++) v[v.size() - f.from_end + k] = (u8)(value >> (8 * k));
    return v;
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    Board other;
    std::vector<u8> good = with(f, f.last_good);
    StateStream in = state_stream_memory(good.data(), good.size(), false);
    sa1_saveload(other.sa1, &in);
    ASSERT_FALSE(in.failed);
    EXPECT_EQ(save(other.sa1), good);
    const std::vector<u8> before = save(other.sa1);
    std::vector<u8> bad = with(f, f.last_good + 1);
    StateStream s = state_stream_memory(bad.data(), bad.size(), false);
    sa1_saveload(other.sa1, &s);
    EXPECT_TRUE(s.failed);
    EXPECT_EQ(save(other.sa1), before);
  }
}

TEST(Sa1Observer, ReportsObservedInstructionsOnly) {
  Board b;
  sa1_set_cpu_bus_address(b.sa1, 0x7E0000);
  struct Seen {
    int count = 0;
    u32 pc = 0;
  } seen;
  u32 at[] = {0x009002};
  EXPECT_FALSE(sa1_set_observer(b.sa1, at, 5, [](void*, const Sa1ObserverEvent*) {}, nullptr));
  u32 bad[] = {0x1000000};
  EXPECT_FALSE(sa1_set_observer(b.sa1, bad, 1, [](void*, const Sa1ObserverEvent*) {}, nullptr));
  ASSERT_TRUE(sa1_set_observer(
      b.sa1, at, 1,
      [](void* user, const Sa1ObserverEvent* ev) {
        Seen* s = (Seen*)user;
        s->count++;
        s->pc = ev->pc24;
      },
      &seen));
  b.run_code({0xEA, 0xEA, 0xEA, 0xDB});
  sa1_sync(b.sa1, sa1_master_clock(b.sa1) + 100);
  EXPECT_EQ(seen.count, 1);
  EXPECT_EQ(seen.pc, 0x009002u);
  EXPECT_TRUE(sa1_set_observer(b.sa1, nullptr, 0, nullptr, nullptr));
}

TEST(Sa1Null, EveryEntryAcceptsNull) {
  sa1_sync(nullptr, 10);
  sa1_reset(nullptr);
  sa1_cpu_write(nullptr, 0, 0x2200, 0);
  EXPECT_EQ(sa1_cpu_read(nullptr, 0, 0x2300, 0x3C), 0x3C);
  EXPECT_EQ(sa1_cpu_memory_ptr(nullptr, 0, 0x8000), nullptr);
  EXPECT_FALSE(sa1_cpu_irq_pending(nullptr));
  EXPECT_EQ(sa1_master_clock(nullptr), 0u);
  sa1_destroy(nullptr);
}

// The cumulative sum keeps 40 bits: the step that carries out of bit 39 sets the
// overflow flag and leaves the low 40 bits; the steps before it do not.
TEST(Sa1Arithmetic, CumulativeSumOverflowsPastFortyBits) {
  Board b;
  sa1_bus_write(b.sa1, 0x002250, 0x02);
  auto step = [&] {
    sa1_bus_write(b.sa1, 0x002251, 0xFF);
    sa1_bus_write(b.sa1, 0x002252, 0x7F);
    sa1_bus_write(b.sa1, 0x002253, 0xFF);
    sa1_bus_write(b.sa1, 0x002254, 0x7F);  // + $7FFF * $7FFF = $3FFF0001
  };
  auto mr = [&] {
    u64 v = 0;
    for (int i = 0; i < 5; i++) v |= (u64)sa1_bus_read(b.sa1, 0x002306 + i) << (8 * i);
    return v;
  };
  for (int k = 0; k < 1024; k++) step();
  EXPECT_EQ(mr(), 0xFFFC000400ull);
  EXPECT_EQ(sa1_bus_read(b.sa1, 0x00230B) >> 7, 0);
  step();
  EXPECT_EQ(mr(), 0x003BFF0401ull);
  EXPECT_EQ(sa1_bus_read(b.sa1, 0x00230B) >> 7, 1);
  step();
  EXPECT_EQ(sa1_bus_read(b.sa1, 0x00230B) >> 7, 0) << "each step sets the flag afresh";
}

// The SA-1 sees its I-RAM at $0000-$07FF as well as at $3000-$37FF of the system
// banks, for reads and writes; the main CPU sees the same bytes at $3000.
TEST(Sa1Bus, Sa1SeesIramInTheLowPageWindowToo) {
  Board b;
  sa1_bus_write(b.sa1, 0x00222A, 0xFF);  // SA-1 I-RAM writes on
  struct Row {
    u32 low;
  };
  for (Row r : {Row{0x000000}, Row{0x000123}, Row{0x000456}, Row{0x8007FF}}) {
    SCOPED_TRACE(testing::Message() << std::hex << "$" << r.low);
    const u8 v = (u8)(0x40 + (r.low & 0x3F));
    sa1_bus_write(b.sa1, r.low, v);
    const u16 high = (u16)(0x3000 | (r.low & 0x7FF));
    EXPECT_EQ(sa1_bus_read(b.sa1, (r.low & 0xFF0000) | high), v);
    sa1_bus_write(b.sa1, 0x003700, (u8)~v);  // another byte on the bus in between
    EXPECT_EQ(sa1_bus_read(b.sa1, r.low), v);
    EXPECT_EQ(sa1_cpu_read(b.sa1, 0x00, high, 0x11), v);
  }
}

// The bit reader reads BW-RAM through the $6000-$7FFF window at the block BMAPS
// selects, the whole 8 KiB of it.
TEST(Sa1BitReader, ReadsTheSelectedBwRamBlockThroughTheWindow) {
  Board b;
  sa1_cpu_write(b.sa1, 0x00, 0x2224, 0x03);  // BMAPS: block 3 ($6000 = BW-RAM $6000)
  b.bwram[0x6000 + 0x1800] = 0x21;
  b.bwram[0x6000 + 0x1801] = 0x43;
  b.bwram[0x6000 + 0x0800] = 0x99;  // what a 4 KiB window would find
  sa1_bus_write(b.sa1, 0x002259, 0x00);
  sa1_bus_write(b.sa1, 0x00225A, 0x78);
  sa1_bus_write(b.sa1, 0x00225B, 0x00);  // VDA = $00:7800
  EXPECT_EQ(sa1_bus_read(b.sa1, 0x00230C), 0x21);
  EXPECT_EQ(sa1_bus_read(b.sa1, 0x00230D), 0x43);
}

}  // namespace
