// SA-1: bus views, register file, execution against the master clock, DMA and
// character conversion, the arithmetic unit, the bit reader and the savestate block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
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
      {0x00, 3, 0xFFFE, 0x00FFFFFFFAull, 0},  // MB is signed too: 3 * -2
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

// The timer's counters and compares, run on a held chip (only the clock and the timer
// move, two master cycles a step). The counters count master cycles along a line of
// 1,364 (HV mode, 262 lines) or 2,048 (linear mode, 512 lines); HCR reads them in dots.
struct TimerBoard : Board {
  u64 t0 = 0;  // master clock when the counters were last cleared
  // Sets TMC and the compare values, clears the counters and the flag.
  void start(u8 tmc, u16 hcnt, u16 vcnt) {
    if (sa1_master_clock(sa1) == 0) sa1_sync(sa1, 1000);  // adopts the console's clock
    sa1_bus_write(sa1, 0x002212, (u8)hcnt);
    sa1_bus_write(sa1, 0x002213, (u8)(hcnt >> 8));
    sa1_bus_write(sa1, 0x002214, (u8)vcnt);
    sa1_bus_write(sa1, 0x002215, (u8)(vcnt >> 8));
    sa1_bus_write(sa1, 0x002210, tmc);
    sa1_bus_write(sa1, 0x002211, 0);
    sa1_bus_write(sa1, 0x00220B, 0x40);
    t0 = sa1_master_clock(sa1);
  }
  void run_to(u64 elapsed) { sa1_sync(sa1, t0 + elapsed); }
  // HCR (dots) and VCR, latched by the read of $2302.
  std::pair<u32, u32> counters() {
    u32 h = sa1_bus_read(sa1, 0x002302);
    h |= (u32)sa1_bus_read(sa1, 0x002303) << 8;
    u32 v = sa1_bus_read(sa1, 0x002304);
    v |= (u32)sa1_bus_read(sa1, 0x002305) << 8;
    return {h, v};
  }
  bool flag() { return (sa1_bus_read(sa1, 0x002301) & 0x40) != 0; }
};

// Wherever the clock stops, the counters read the master cycles since they were
// cleared: dots of the line and the line of the frame, in both modes, moved in one
// go (no compare) and cycle by cycle (a compare that never matches), whatever the
// steps the console syncs in.
TEST(Sa1Timer, CountersFollowTheClockInBothModesAndWrapAtTheFrame) {
  struct Mode {
    const char* name;
    u8 tmc;
    u16 vcnt;  // never reached where the compare is on
    u32 len, lines;
  } const modes[] = {
      {"HV, no compare", 0x00, 0, 1364, 262},
      {"HV, V compare on", 0x02, 300, 1364, 262},
      {"linear, no compare", 0x80, 0, 2048, 512},
      {"linear, V compare on", 0x82, 0x200, 2048, 512},
  };
  // Elapsed master cycles, in the order the clock reaches them.
  const u64 stops[] = {2,
                       1362,
                       1364,
                       1366,
                       2046,
                       2048,
                       2050,
                       5 * 1364 + 400,
                       262 * 1364 - 2,
                       262 * 1364,
                       262 * 1364 + 3 * 1364 + 8,
                       256 * 2048 + 1600,
                       512 * 2048 - 2,
                       512 * 2048,
                       512 * 2048 + 2048 + 2046,
                       3 * 262 * 1364 + 100};
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    TimerBoard b;
    b.start(m.tmc, 0, m.vcnt);
    for (u64 at : stops) {
      b.run_to(at);
      const u64 n = sa1_master_clock(b.sa1) - b.t0;
      ASSERT_EQ(n, at);
      const auto [h, v] = b.counters();
      EXPECT_EQ(h, (n % m.len) / 4) << "after " << n << " cycles";
      EXPECT_EQ(v, (n / m.len) % m.lines) << "after " << n << " cycles";
    }
    EXPECT_FALSE(b.flag());
    // Writing $2211 clears both counters wherever they stand.
    b.run_to(3 * 262 * 1364 + 5 * 2048 + 100);
    sa1_bus_write(b.sa1, 0x002211, 0);
    EXPECT_EQ(b.counters(), std::make_pair(0u, 0u));
  }
}

// While the chip runs, the counters move by each step's cycles and waits, as its
// clock does, with or without a compare.
TEST(Sa1Timer, CountersKeepTheClockWhileTheChipRuns) {
  for (u8 tmc : {0x00, 0x02, 0x80}) {
    SCOPED_TRACE(testing::Message() << "TMC $" << std::hex << (int)tmc);
    TimerBoard b;
    b.start(tmc, 0, 300);
    sa1_set_cpu_bus_address(b.sa1, 0x008000);  // ROM fetches wait too
    b.run_code({0xAD, 0x00, 0x60, 0xEA, 0x80, 0xFA});  // LDA $6000; NOP; BRA back
    for (u64 at : {1000u, 20000u, 400000u}) {
      b.run_to(at);
      const u64 n = sa1_master_clock(b.sa1) - b.t0;
      const u32 len = (tmc & 0x80) ? 2048 : 1364, lines = (tmc & 0x80) ? 512 : 262;
      EXPECT_EQ(b.counters(), std::make_pair((u32)(n % len) / 4, (u32)((n / len) % lines))) << "after " << n;
    }
    EXPECT_GT(sa1_instructions_executed(b.sa1), 1000u);
  }
}

// A compare raises the flag at its first match counted from the counters' clear, and
// again a period later once cleared: H alone every line at HCNT dots, V alone at the
// start of line VCNT (HCNT plays no part), both at that dot of that line once a frame.
// A target the mode never reaches never raises it.
TEST(Sa1Timer, EachCompareRaisesTheFlagAtItsDotAndLine) {
  constexpr u64 kFrame = 262 * 1364, kLinearFrame = 512 * 2048;
  struct Case {
    const char* name;
    u8 tmc;
    u16 hcnt, vcnt;
    u64 first, period;  // 0: never
  } const cases[] = {
      {"H only", 0x01, 100, 7, 400, 1364},
      {"H only, dot 340", 0x01, 340, 0, 1360, 1364},
      {"H only, dot 341 is off the line", 0x01, 341, 0, 0, 0},
      {"H only, linear, dot 341", 0x81, 341, 0, 1364, 2048},
      {"V only, HCNT ignored", 0x02, 50, 5, 5 * 1364, kFrame},
      {"V only, line 0 comes with the frame's wrap", 0x02, 0, 0, kFrame, kFrame},
      {"V only, last line", 0x02, 0, 261, 261 * 1364, kFrame},
      {"V only, line 262 does not exist", 0x02, 0, 262, 0, 0},
      {"V only, linear, line 256", 0x82, 9, 0x100, 256 * 2048, kLinearFrame},
      {"V only, linear, line 511", 0x82, 0, 0x1FF, 511 * 2048, kLinearFrame},
      {"H and V", 0x03, 20, 261, 261 * 1364 + 80, kFrame},
      {"H and V, linear", 0x83, 500, 300, 300 * 2048 + 2000, kLinearFrame},
      {"H and V, line 262 does not exist", 0x03, 20, 262, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimerBoard b;
    b.start(c.tmc, c.hcnt, c.vcnt);
    if (c.first == 0) {
      b.run_to(2 * kLinearFrame + 4096);
      EXPECT_FALSE(b.flag());
      continue;
    }
    b.run_to(c.first - 2);
    EXPECT_FALSE(b.flag()) << "early";
    b.run_to(c.first);
    EXPECT_TRUE(b.flag());
    sa1_bus_write(b.sa1, 0x00220B, 0x40);
    b.run_to(c.first + c.period - 2);
    EXPECT_FALSE(b.flag()) << "early the second time";
    b.run_to(c.first + c.period);
    EXPECT_TRUE(b.flag()) << "the second time";
  }
}

// A normal transfer as a program starts it: DCNT, DSA, DTC, then the three DDA bytes
// (the middle one starts an I-RAM transfer, the high one a BW-RAM transfer).
void start_dma(Board& b, u8 dcnt, u32 dsa, u32 dda, u16 count) {
  sa1_bus_write(b.sa1, 0x002230, dcnt);
  sa1_bus_write(b.sa1, 0x002232, (u8)dsa);
  sa1_bus_write(b.sa1, 0x002233, (u8)(dsa >> 8));
  sa1_bus_write(b.sa1, 0x002234, (u8)(dsa >> 16));
  sa1_bus_write(b.sa1, 0x002238, (u8)count);
  sa1_bus_write(b.sa1, 0x002239, (u8)(count >> 8));
  sa1_bus_write(b.sa1, 0x002235, (u8)dda);
  sa1_bus_write(b.sa1, 0x002236, (u8)(dda >> 8));
  sa1_bus_write(b.sa1, 0x002237, (u8)(dda >> 16));
}

// Distinct contents in BW-RAM and I-RAM, unlike the ROM's.
void fill_memories(Board& b) {
  for (u32 i = 0; i < b.bwram.size(); i++) b.bwram[i] = (u8)(i * 7 + 3 + (i >> 8));
  for (u32 i = 0; i < kSa1IramSize; i++) b.sa1->iram[i] = (u8)(i * 13 + 5 + (i >> 8));
}

// Each route copies DTC bytes from DSA to DDA, one address after the other across
// 64 KiB blocks and around I-RAM's 2 KiB, touches nothing else, costs its cycles per
// byte in wait cycles and raises the DMA flag. A BW-RAM destination obeys the
// protected area; source code 3 gives the data latch (the DDA byte whose write
// started the transfer).
TEST(Sa1Dma, EachRouteCopiesItsBytesAtItsCost) {
  enum Mem { kRom, kBw, kIram, kLatch };
  struct Route {
    const char* name;
    u8 dcnt;
    Mem from, to;
    u32 dsa, dda;
    u16 count;
    u32 cost;
    bool open;  // CBWE set: BW-RAM writable everywhere
  } const routes[] = {
      {"ROM to I-RAM", 0x80, kRom, kIram, 0xC12345, 0x003700, 0x123, 1, true},
      {"ROM (LoROM window) to BW-RAM", 0x84, kRom, kBw, 0x018000, 0x40FFF8, 0x123, 2, true},
      {"BW-RAM to I-RAM", 0x81, kBw, kIram, 0x40FF80, 0x003010, 0x123, 2, true},
      {"I-RAM to BW-RAM", 0x86, kIram, kBw, 0x0037F0, 0x411000, 0x123, 2, true},
      {"I-RAM to the protected BW-RAM area", 0x86, kIram, kBw, 0x003000, 0x4000F0, 0x20, 2, false},
      {"source code 3", 0x83, kLatch, kIram, 0x000000, 0x003455, 0x10, 2, true},
  };
  for (const Route& r : routes) {
    SCOPED_TRACE(r.name);
    Board b;
    fill_memories(b);
    sa1_cpu_write(b.sa1, 0, 0x2228, 0x00);  // protected area: the first 256 bytes
    sa1_bus_write(b.sa1, 0x002227, r.open ? 0x80 : 0x00);
    std::vector<u8> bw = b.bwram, iram(b.sa1->iram, b.sa1->iram + kSa1IramSize);
    for (u32 i = 0; i < r.count; i++) {
      const u32 s = r.dsa + i, d = r.dda + i;
      const u8 v = r.from == kRom    ? b.romAt((s >> 16 >= 0xC0) ? s - 0xC00000 : ((s >> 16) << 15) | (s & 0x7FFF))
                   : r.from == kBw   ? bw[(s - 0x400000) % bw.size()]
                   : r.from == kIram ? iram[s & 0x7FF]
                                     : (u8)(r.dda >> 8);
      if (r.to == kIram) iram[d & 0x7FF] = v;
      else if (r.open || (d & 0xFFFF) >= 0x100) bw[(d - 0x400000) % bw.size()] = v;
    }
    sa1_bus_write(b.sa1, 0x00220B, 0x20);
    b.sa1->wait = 0;
    start_dma(b, r.dcnt, r.dsa, r.dda, r.count);
    EXPECT_EQ(b.bwram, bw);
    EXPECT_EQ(std::vector<u8>(b.sa1->iram, b.sa1->iram + kSa1IramSize), iram);
    EXPECT_EQ(b.sa1->wait, r.count * r.cost);
    EXPECT_EQ(sa1_bus_read(b.sa1, 0x002301) & 0x20, 0x20) << "the DMA flag";
    sa1_bus_write(b.sa1, 0x00220B, 0x20);
    EXPECT_EQ(sa1_bus_read(b.sa1, 0x002301) & 0x20, 0) << "cleared through CIC";
  }
}

// The DDA writes start nothing while DCNT's enable is clear or character conversion
// is on, whichever destination DCNT names.
TEST(Sa1Dma, NoTransferWhileDisabledOrConverting) {
  struct Row {
    const char* name;
    u8 dcnt;
  } const rows[] = {
      {"disabled, to I-RAM", 0x00}, {"disabled, to BW-RAM", 0x04},
      {"conversion type 2, to I-RAM", 0xA0}, {"conversion type 2, to BW-RAM", 0xA4},
      {"conversion type 1, to BW-RAM", 0xB4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Board b;
    fill_memories(b);
    sa1_bus_write(b.sa1, 0x002227, 0x80);
    const std::vector<u8> bw = b.bwram, iram(b.sa1->iram, b.sa1->iram + kSa1IramSize);
    b.sa1->wait = 0;
    start_dma(b, r.dcnt, 0xC00000, (r.dcnt & 4) ? 0x400100 : 0x003100, 0x40);
    EXPECT_EQ(b.bwram, bw);
    if (!(r.dcnt & 0x10)) {  // and no type-1 conversion either: the CPU reads BW-RAM as it is
      EXPECT_EQ(std::vector<u8>(b.sa1->iram, b.sa1->iram + kSa1IramSize), iram);
      EXPECT_EQ(sa1_cpu_read(b.sa1, 0, 0x2300, 0) & 0x20, 0);
      EXPECT_EQ(sa1_cpu_read(b.sa1, 0x40, 0x0100, 0), b.bwram[0x100]);
    }
    EXPECT_EQ(b.sa1->wait, 0u);
    EXPECT_EQ(sa1_bus_read(b.sa1, 0x002301) & 0x20, 0);
  }
}

// A transfer leaves DSA and DDA one past its last byte and DTC at 0: a second one
// started by DTC and the DDA bank byte alone carries on where the first stopped, and
// a third with DTC left alone moves 65,536 bytes.
TEST(Sa1Dma, ATransferLeavesItsAddressesPastTheEndAndItsCountAtZero) {
  Board b;
  sa1_bus_write(b.sa1, 0x002227, 0x80);
  start_dma(b, 0x84, 0xC20000, 0x401000, 0x40);
  sa1_bus_write(b.sa1, 0x002238, 0x30);
  sa1_bus_write(b.sa1, 0x002239, 0x00);
  sa1_bus_write(b.sa1, 0x002237, 0x40);
  EXPECT_EQ(std::memcmp(b.bwram.data() + 0x1000, b.rom.data() + 0x20000, 0x70), 0);
  EXPECT_EQ(b.bwram[0x1070], 0);
  b.sa1->wait = 0;
  sa1_bus_write(b.sa1, 0x002237, 0x40);
  EXPECT_EQ(b.sa1->wait, 2u * 65536);
  EXPECT_EQ(std::memcmp(b.bwram.data() + 0x1070, b.rom.data() + 0x20070, 0x10000), 0);
}

// Bits per pixel and the packed bitmap a type-1 conversion reads: pixel x of bitmap
// line y, C characters (8 pixels each) to a line, least significant field first.
struct Bitmap {
  u32 bits, chars;
  u8 pixel(u32 x, u32 y) const { return (u8)((x * 3 + y * 5 + x * y + 1) & ((1u << bits) - 1)); }
  u32 line_bytes() const { return chars * bits; }
  void pack(u8* bw, u32 base) const {
    const u32 per = 8 / bits;
    for (u32 y = 0; y < 24; y++)
      for (u32 x = 0; x < chars * 8; x++)
        bw[base + y * line_bytes() + x / per] |= (u8)(pixel(x, y) << ((x % per) * bits));
  }
  // Byte k of character t as the PPU wants it: rows of plane pairs, pair p 16 bytes on.
  u8 tile_byte(u32 t, u32 k) const {
    const u32 row = (k % 16) / 2, plane = 2 * (k / 16) + (k & 1);
    const u32 x0 = (t % chars) * 8, y = (t / chars) * 8 + row;
    u8 v = 0;
    for (u32 n = 0; n < 8; n++) v |= (u8)(((pixel(x0 + n, y) >> plane) & 1) << (7 - n));
    return v;
  }
};

// Type 1 serves every character of the bitmap at DSA to the CPU's BW-RAM reads, at
// every depth and line width: character t at DSA + t * its size, through banks $40-$4F
// and the $6000 window alike. CDMA takes a width code above 5 as 5 and depth 3 as
// 2 bits per pixel.
TEST(Sa1CharConversion, TypeOneServesEveryCharacterOfTheBitmapAtEachDepthAndWidth) {
  struct Case {
    u8 cdma;
    u32 bits, chars;
  } const cases[] = {
      {0x04, 8, 2},   // width 1, 8 bpp
      {0x09, 4, 4},   // width 2, 4 bpp
      {0x16, 2, 32},  // width 5, 2 bpp
      {0x1F, 2, 32},  // width 7 and depth 3: taken as 5 and 2 bpp
  };
  constexpr u32 kDsa = 0x403000, kDda = 0x003600;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "CDMA $" << std::hex << (int)c.cdma);
    Board b;
    const Bitmap bm{c.bits, c.chars};
    bm.pack(b.bwram.data(), kDsa & 0xFFFF);
    sa1_bus_write(b.sa1, 0x002231, c.cdma);
    sa1_bus_write(b.sa1, 0x002232, (u8)kDsa);
    sa1_bus_write(b.sa1, 0x002233, (u8)(kDsa >> 8));
    sa1_bus_write(b.sa1, 0x002234, (u8)(kDsa >> 16));
    sa1_bus_write(b.sa1, 0x002230, 0xB0);
    sa1_bus_write(b.sa1, 0x002235, (u8)kDda);
    sa1_bus_write(b.sa1, 0x002236, (u8)(kDda >> 8));
    sa1_cpu_write(b.sa1, 0, 0x2224, 0x00);  // BMAPS: the $6000 window shows BW-RAM $0000-$1FFF
    const u32 size = 8 * c.bits;
    for (u32 t : {0u, 1u, c.chars + 1, 3 * c.chars - 1}) {
      SCOPED_TRACE(testing::Message() << "character " << t);
      const u32 at = (kDsa & 0xFFFF) + t * size;
      for (u32 k = 0; k < size; k++)
        ASSERT_EQ(sa1_cpu_read(b.sa1, 0x40, (u16)(at + k), 0), bm.tile_byte(t, k)) << "byte " << k;
    }
    // The same through the $6000 window, with the bitmap placed at offset 0.
    sa1_bus_write(b.sa1, 0x002232, 0);
    sa1_bus_write(b.sa1, 0x002233, 0);
    sa1_bus_write(b.sa1, 0x002234, 0);
    std::fill(b.bwram.begin(), b.bwram.end(), 0);
    bm.pack(b.bwram.data(), 0);
    const u32 t = c.chars + 1;
    for (u32 k = 0; k < size; k++)
      ASSERT_EQ(sa1_cpu_read(b.sa1, 0x00, (u16)(0x6000 + t * size + k), 0), bm.tile_byte(t, k)) << "byte " << k;
  }
}

// Type 2 converts one row of the bitmap registers per write of $2247 or $224F: rows
// 0-7 into the first character at DDA (aligned down to two characters), rows 8-15 into
// the second, the 17th row back at row 0; DCNT written disabled starts over at row 0.
// Nothing outside the two characters changes, and nothing at all in type 1.
TEST(Sa1CharConversion, TypeTwoFillsTwoCharactersRowByRowAndWraps) {
  struct Case {
    u8 cdma;
    u32 bits;
  } const cases[] = {{0x00, 8}, {0x01, 4}, {0x02, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bpp");
    Board b;
    fill_memories(b);
    const u32 size = 8 * c.bits, dda = 0x175;
    const u32 base = dda & ~(2 * size - 1);
    std::vector<u8> want(b.sa1->iram, b.sa1->iram + kSa1IramSize);
    const auto row_pixel = [&](u32 row, u32 n) { return (u8)((row * 7 + n * 3 + 1) & ((1u << c.bits) - 1)); };
    const auto expect_row = [&](u32 line, u32 row) {  // line: where it lands; row: its pixels
      const u32 at = base + ((line & 8) ? size : 0) + (line & 7) * 2;
      for (u32 p = 0; p < c.bits; p++) {
        u8 v = 0;
        for (u32 n = 0; n < 8; n++) v |= (u8)(((row_pixel(row, n) >> p) & 1) << (7 - n));
        want[(at + (p & 1) + 16 * (p >> 1)) & 0x7FF] = v;
      }
    };
    u32 line = 0;  // the chip's row counter as the writes move it
    const auto write_half = [&](bool second, u32 row) {
      for (u32 n = 0; n < 8; n++) sa1_bus_write(b.sa1, (u16)((second ? 0x2248 : 0x2240) + n), row_pixel(row, n));
    };
    const auto convert = [&](u32 row) {  // even lines take registers 0-7, odd ones 8-15
      write_half(line & 1, row);
      expect_row(line, row);
      line = (line + 1) & 15;
    };
    sa1_bus_write(b.sa1, 0x002231, c.cdma);
    sa1_bus_write(b.sa1, 0x002230, 0xA0);
    sa1_bus_write(b.sa1, 0x002235, (u8)dda);
    sa1_bus_write(b.sa1, 0x002236, (u8)(dda >> 8));
    for (u32 row = 0; row < 18; row++) convert(row);
    EXPECT_EQ(line, 2u);
    EXPECT_EQ(std::vector<u8>(b.sa1->iram, b.sa1->iram + kSa1IramSize), want);
    // DCNT written enabled keeps the count; written disabled, the next row is row 0.
    sa1_bus_write(b.sa1, 0x002230, 0xA0);
    convert(40);
    sa1_bus_write(b.sa1, 0x002230, 0x20);
    sa1_bus_write(b.sa1, 0x002230, 0xA0);
    line = 0;
    convert(41);
    EXPECT_EQ(std::vector<u8>(b.sa1->iram, b.sa1->iram + kSa1IramSize), want);
    // Type 1 set, or DCNT disabled: the register writes convert nothing.
    for (u8 dcnt : {0xB0, 0x20}) {
      sa1_bus_write(b.sa1, 0x002230, dcnt);
      write_half(false, 50);
      write_half(true, 51);
      EXPECT_EQ(std::vector<u8>(b.sa1->iram, b.sa1->iram + kSa1IramSize), want) << "DCNT $" << std::hex << (int)dcnt;
    }
  }
}

// The bit reader fetches through its own view of the cartridge: ROM windows, BW-RAM
// through BMAPS at $6000-$7FFF and linearly in banks $40-$4F, I-RAM in both of its
// windows, and $FF anywhere else ($50 and up below the HiROM banks included).
TEST(Sa1BitReader, FetchesThroughEachWindowOfItsOwnView) {
  Board b;
  fill_memories(b);
  sa1_cpu_write(b.sa1, 0, 0x2224, 0x03);  // BMAPS 3
  b.bwram[0x1FFFF] = 0x4F;
  b.bwram[3 * 0x2000 + 0x1FFF] = 0x7F;
  b.bwram[3 * 0x2000] = 0x60;
  b.bwram[0] = 0x40;
  b.sa1->iram[0x7FF] = 0x37;
  b.sa1->iram[0] = 0x30;
  struct Row {
    u32 vda;
    u8 want;
  } const rows[] = {
      {0x4FFFFF, 0x4F}, {0x400000, 0x40}, {0x500000, 0xFF}, {0x5FFFFF, 0xFF},
      {0x006000, 0x60}, {0x007FFF, 0x7F}, {0x807FFF, 0x7F}, {0x005FFF, 0xFF},
      {0x0007FF, 0x37}, {0x000800, 0xFF}, {0x003000, 0x30}, {0x0037FF, 0x37},
      {0x003800, 0xFF}, {0x008000, b.romAt(0)}, {0xC12345, b.romAt(0x12345)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << "VDA $" << r.vda);
    sa1_bus_write(b.sa1, 0x002259, (u8)r.vda);
    sa1_bus_write(b.sa1, 0x00225A, (u8)(r.vda >> 8));
    sa1_bus_write(b.sa1, 0x00225B, (u8)(r.vda >> 16));
    EXPECT_EQ(sa1_bus_read(b.sa1, 0x00230C), r.want);
  }
}

// SA-1 code at $9000: CLI, then a branch to itself; its IRQ handler at $9100 stops
// it. Each interrupt source reaches the SA-1 only through its own CIE bit.
TEST(Sa1Execution, TimerAndDmaFlagsInterruptTheSa1OnlyThroughTheirEnables) {
  struct Case {
    const char* name;
    u8 cie;
    bool timer, dma;  // raise the timer flag / run a transfer
    bool taken;
  } const cases[] = {
      {"timer, enabled", 0x40, true, false, true},  {"timer, DMA's enable only", 0x20, true, false, false},
      {"DMA, enabled", 0x20, false, true, true},    {"DMA, the timer's enable only", 0x40, false, true, false},
      {"neither", 0x60, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board b;
    sa1_set_cpu_bus_address(b.sa1, 0x7E0000);
    b.rom[0x1100] = 0xDB;                    // STP
    sa1_cpu_write(b.sa1, 0, 0x2207, 0x00);  // CIV = $9100
    sa1_cpu_write(b.sa1, 0, 0x2208, 0x91);
    b.run_code({0x58, 0x80, 0xFE});
    sa1_bus_write(b.sa1, 0x00220A, c.cie);
    u64 t = sa1_master_clock(b.sa1);
    sa1_sync(b.sa1, t + 100);
    ASSERT_FALSE(b.sa1->cpu->stopped);
    if (c.timer) {
      sa1_bus_write(b.sa1, 0x002212, 1);  // H compare at dot 1
      sa1_bus_write(b.sa1, 0x002210, 0x01);
    }
    if (c.dma) start_dma(b, 0x80, 0xC00000, 0x003100, 1);
    sa1_sync(b.sa1, t + 4000);
    EXPECT_EQ(b.sa1->cpu->stopped != 0, c.taken);
  }
}

// The CPU hears of a type-1 conversion through the character-conversion flag, as an
// IRQ only with SIE bit 5, until SIC bit 5 clears the flag.
TEST(Sa1CharConversion, TypeOneStartInterruptsTheCpuOnlyWhenEnabled) {
  Board b;
  sa1_bus_write(b.sa1, 0x002230, 0xB0);
  sa1_bus_write(b.sa1, 0x002236, 0x00);
  EXPECT_EQ(sa1_cpu_read(b.sa1, 0, 0x2300, 0) & 0x20, 0x20);
  EXPECT_FALSE(sa1_cpu_irq_pending(b.sa1));
  sa1_cpu_write(b.sa1, 0, 0x2201, 0x20);
  EXPECT_TRUE(sa1_cpu_irq_pending(b.sa1));
  sa1_cpu_write(b.sa1, 0, 0x2202, 0x20);
  EXPECT_FALSE(sa1_cpu_irq_pending(b.sa1));
  EXPECT_EQ(sa1_cpu_read(b.sa1, 0, 0x2300, 0) & 0x20, 0);
}

// An NMI raised by the CPU is delivered once per raise, however long its flag stays
// set: the SA-1's handler counts its entries in I-RAM and returns.
TEST(Sa1Execution, EachNmiRaiseIsDeliveredOnce) {
  Board b;
  sa1_set_cpu_bus_address(b.sa1, 0x7E0000);
  // $9000: LDA #$FF; STA $222A (I-RAM writable); CLI; BRA self.
  // $9100 (CNV): INC $10; RTI.
  const u8 handler[] = {0xEE, 0x10, 0x00, 0x40};
  std::memcpy(b.rom.data() + 0x1100, handler, sizeof handler);
  sa1_cpu_write(b.sa1, 0, 0x2205, 0x00);
  sa1_cpu_write(b.sa1, 0, 0x2206, 0x91);
  b.run_code({0xA9, 0xFF, 0x8D, 0x2A, 0x22, 0x58, 0x80, 0xFE});
  sa1_bus_write(b.sa1, 0x00220A, 0x10);  // CIE: NMI
  u64 t = sa1_master_clock(b.sa1);
  sa1_sync(b.sa1, t + 200);
  EXPECT_EQ(b.sa1->iram[0x10], 0);
  sa1_cpu_write(b.sa1, 0, 0x2200, 0x10);
  sa1_sync(b.sa1, t + 2000);
  EXPECT_EQ(b.sa1->iram[0x10], 1);
  EXPECT_EQ(sa1_bus_read(b.sa1, 0x002301) & 0x10, 0x10) << "the flag stays until cleared";
  sa1_cpu_write(b.sa1, 0, 0x2200, 0x10);
  sa1_sync(b.sa1, t + 4000);
  EXPECT_EQ(b.sa1->iram[0x10], 2);
  // Without CIE's bit the raise waits in the flag.
  sa1_bus_write(b.sa1, 0x00220A, 0x00);
  sa1_cpu_write(b.sa1, 0, 0x2200, 0x10);
  sa1_sync(b.sa1, t + 6000);
  EXPECT_EQ(b.sa1->iram[0x10], 2);
}

// The SA-1's ROM fetches wait one cycle each while the main CPU's last bus address
// lies in a ROM window ($8000-$FFFF of banks without bit 6, or banks $C0-$FF).
TEST(Sa1Execution, RomFetchesWaitWhileTheCpuIsInAnyRomWindow) {
  struct Row {
    u32 cpu;
    bool waits;
  } const rows[] = {
      {0x008000, true},  {0x3FFFFF, true},  {0x80FFFF, true},  {0xBF8000, true}, {0xC00000, true},
      {0xFF0000, true},  {0x007FFF, false}, {0x408000, false}, {0x7EFFFF, false}, {0x7F8000, false},
      {0xBF7FFF, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << "CPU at $" << r.cpu);
    Board b;
    b.run_code({0xEA, 0xEA, 0xDB});  // NOP; NOP; STP
    sa1_set_cpu_bus_address(b.sa1, r.cpu);
    const u64 start = sa1_master_clock(b.sa1);
    sa1_sync(b.sa1, start + 1);
    EXPECT_EQ(sa1_master_clock(b.sa1) - start, r.waits ? 2u * (2 + 1) : 2u * 2);
  }
}

// The main CPU reaches I-RAM up to $37FF and BW-RAM up to $7FFF of its window (both
// halves of the system banks) and up to the end of bank $4F; $3800 and $5FFF are
// neither.
TEST(Sa1Bus, CpuWindowsReachTheirLastBytes) {
  Board b;
  sa1_cpu_write(b.sa1, 0, 0x2229, 0xFF);  // SIWP: every I-RAM page
  sa1_cpu_write(b.sa1, 0, 0x2226, 0x80);  // SBWE
  sa1_cpu_write(b.sa1, 0, 0x2224, 0x02);  // BMAPS 2
  struct Row {
    u8 bank;
    u16 address;
    u8* at;  // null: no memory there
  } const rows[] = {
      {0x00, 0x3000, &b.sa1->iram[0]},          {0x00, 0x37FF, &b.sa1->iram[0x7FF]},
      {0xBF, 0x37FF, &b.sa1->iram[0x7FF]},      {0x00, 0x6000, &b.bwram[0x4000]},
      {0x00, 0x7FFF, &b.bwram[0x5FFF]},         {0x80, 0x7FFF, &b.bwram[0x5FFF]},
      {0x4F, 0xFFFF, &b.bwram[0xFFFFF % 0x20000]}, {0x00, 0x3800, nullptr},
      {0x00, 0x5FFF, nullptr},
  };
  u8 v = 0x20;
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << "$" << (int)r.bank << ":" << r.address);
    const std::vector<u8> bw = b.bwram, iram(b.sa1->iram, b.sa1->iram + kSa1IramSize);
    sa1_cpu_write(b.sa1, r.bank, r.address, ++v);
    if (r.at) {
      EXPECT_EQ(*r.at, v);
      EXPECT_EQ(sa1_cpu_read(b.sa1, r.bank, r.address, 0x11), v);
    } else {
      EXPECT_EQ(b.bwram, bw);
      EXPECT_EQ(std::vector<u8>(b.sa1->iram, b.sa1->iram + kSa1IramSize), iram);
      EXPECT_EQ(sa1_cpu_read(b.sa1, r.bank, r.address, 0x11), 0x11);
    }
  }
}


// Whatever a program writes to the registers, from either side, the chip's state
// loads back byte-exact: each field is kept within what the loader accepts.
TEST(Sa1State, EveryRegisterWriteLeavesAStateThatLoads) {
  for (int side = 0; side < 2; side++) {
    for (u8 value : {0x00, 0xFF, 0xAA, 0x55}) {
      Board b, other;
      sa1_sync(b.sa1, 1000);
      for (u16 address = 0x2200; address <= 0x225F; address++) {
        SCOPED_TRACE(testing::Message() << (side ? "SA-1" : "CPU") << std::hex << " $" << address << " = $" << (int)value);
        if (side) sa1_bus_write(b.sa1, address, value);
        else sa1_cpu_write(b.sa1, 0, address, value);
        std::vector<u8> image = save(b.sa1);
        StateStream in = state_stream_memory(image.data(), image.size(), false);
        sa1_saveload(other.sa1, &in);
        ASSERT_FALSE(in.failed);
        ASSERT_EQ(save(other.sa1), image);
      }
    }
  }
}

// Transfers the CPU starts while the SA-1 is held add wait cycles its next step would
// drop; however many, a state taken meanwhile loads.
TEST(Sa1State, TransfersStartedWhileTheSa1IsHeldLeaveAStateThatLoads) {
  Board b;
  sa1_sync(b.sa1, 1000);
  sa1_bus_write(b.sa1, 0x002230, 0x80);  // the SA-1 set DCNT up: ROM to I-RAM
  for (int k = 0; k < 4; k++) sa1_cpu_write(b.sa1, 0, 0x2236, 0x00);  // DTC 0: 65,536 bytes each
  std::vector<u8> image = save(b.sa1);
  Board other;
  StateStream in = state_stream_memory(image.data(), image.size(), false);
  sa1_saveload(other.sa1, &in);
  EXPECT_FALSE(in.failed);
}

}  // namespace
