// S-DD1: registers and banking, the DMA and CPU decompression streams, the
// decompressor's tables and stages, and the savestate block.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/state_stream.h"
#include "tests/support/state_image.h"
#include "snes/coprocessors/sdd1.h"

namespace {

struct Board {
  std::vector<u8> rom;
  Sdd1* sdd1;
  explicit Board(u32 size = 8u << 20) : rom(size) {
    for (u32 i = 0; i < size; i++) rom[i] = (u8)(i >> 20 | (i & 0xF0));
    sdd1 = sdd1_create(rom.data(), (i32)size, nullptr, 0);
    sdd1_reset(sdd1);
  }
  ~Board() { sdd1_destroy(sdd1); }
  // A compressed stream at ROM offset `at`: the header byte, then zeros.
  void zero_stream(u32 at, u8 header) {
    rom[at] = header;
    std::memset(rom.data() + at + 1, 0, 4096);
  }
};

TEST(Sdd1Decompressor, RunCountTable) {
  const u8 first[9] = {0, 0, 1, 0, 3, 1, 2, 0, 7};
  for (int i = 0; i < 9; i++) EXPECT_EQ(kSdd1RunCount[i], first[i]) << i;
  EXPECT_EQ(kSdd1RunCount[128], 127);
  EXPECT_EQ(kSdd1RunCount[255], 0);
  EXPECT_EQ(kSdd1RunCount[0x90], 0x7B);  // 0010000 inverted, reversed: 1111011
}

TEST(Sdd1Decompressor, AllZeroInputDecodesToZerosInEveryMode) {
  std::vector<u8> in(70000, 0), out(65536, 0xAA);
  for (u8 header : {0x00, 0x40, 0x80, 0xC0, 0x30, 0xF0}) {
    in[0] = header;
    std::fill(out.begin(), out.end(), 0xAA);
    sdd1_decompress(out.data(), in.data(), 0);  // 0 means 65536
    bool zeros = true;
    for (u8 b : out) zeros &= b == 0;
    EXPECT_TRUE(zeros) << "header " << (int)header;
  }
}

TEST(Sdd1Decompressor, FirstBitsOfAHandMadeStream) {
  // $C8: mode $C0, context bits $00, then a header nibble of 1000b. Bit 0 (plane 0,
  // context 0): codeword 1 -> a one-bit LPS run, MPS flips to 1. Bit 1 (plane 1):
  // codeword 0 -> 0. Bit 2 (plane 2, context 0 again, MPS now 1): codeword 0 -> 1.
  std::vector<u8> in(64, 0);
  in[0] = 0xC8;
  u8 out[4] = {};
  sdd1_decompress(out, in.data(), 4);
  EXPECT_EQ(out[0] & 7, 0x5);
  // The same header nibble in pair mode ($08): the first bit decoded is the top bit
  // of the first byte.
  in[0] = 0x08;
  sdd1_decompress(out, in.data(), 2);
  EXPECT_EQ(out[0] & 0x80, 0x80);
  EXPECT_EQ(out[1] & 0x80, 0x00);
}

TEST(Sdd1Decompressor, WholeRunsReportTheBytesTheyProduced) {
  Board b;
  b.zero_stream(0x1000, 0xC0);
  std::vector<u8> out(70000, 0xAA);
  EXPECT_EQ(sdd1_decompress_to_buf(b.sdd1, 0xC01000, 100, out.data(), 50), 50u);
  EXPECT_EQ(out[49], 0);
  EXPECT_EQ(out[50], 0xAA);
  EXPECT_EQ(sdd1_decompress_to_buf(b.sdd1, 0xC01000, 70000, out.data(), 70000), 65535u);
  EXPECT_EQ(sdd1_test_decompress(b.sdd1, 0xC01000, 70000, out.data(), 70000), 65535u);
  EXPECT_EQ(sdd1_decompress_to_buf(b.sdd1, 0xC01000, 0, out.data(), 10), 0u);
  EXPECT_EQ(sdd1_test_decompress(nullptr, 0xC01000, 10, out.data(), 10), 0u);
}

TEST(Sdd1Registers, BankingAndReadBack) {
  Board b;
  struct Case {
    u16 reg;
    u8 value;
    u32 address;
    u32 offset;
  } cases[] = {
      {0x4804, 0x85, 0xC00000, 0x500000}, {0x4805, 0x02, 0xD12345, 0x212345},
      {0x4807, 0x07, 0xFFFFFF, 0x7FFFFF}, {0x4806, 0x0F, 0xE00000, kSdd1Unmapped},  // past the ROM
  };
  for (const Case& c : cases) {
    sdd1_reset(b.sdd1);
    sdd1_write(b.sdd1, c.reg, c.value);
    EXPECT_EQ(sdd1_read(b.sdd1, c.reg), c.value & 0x8F);
    EXPECT_EQ(sdd1_mmc_offset(b.sdd1, c.address), c.offset) << std::hex << c.address;
    EXPECT_EQ(sdd1_mmc_read(b.sdd1, c.address), c.offset == kSdd1Unmapped ? 0 : b.rom[c.offset]);
  }
  EXPECT_EQ(sdd1_read(b.sdd1, 0x4802), 0);
  sdd1_write(b.sdd1, 0x4800, 0xFF);
  EXPECT_EQ(sdd1_read(b.sdd1, 0x4808), 0);
  // LoROM window: bit 7 of $4805 folds banks $20-$3F onto $00-$1F, $4807 does it for $A0-$BF.
  sdd1_reset(b.sdd1);
  EXPECT_EQ(sdd1_lorom_window_offset(b.sdd1, 0x20, 0x8000), 0x100000u);
  sdd1_write(b.sdd1, 0x4805, 0x80);
  EXPECT_EQ(sdd1_lorom_window_offset(b.sdd1, 0x20, 0x8000), 0u);
  EXPECT_EQ(sdd1_lorom_window_offset(b.sdd1, 0xA0, 0x8000), 0x100000u);
  EXPECT_EQ(sdd1_lorom_window_offset(b.sdd1, 0x00, 0x7FFF), kSdd1Unmapped);
  EXPECT_EQ(sdd1_lorom_window_offset(b.sdd1, 0x40, 0x8000), kSdd1Unmapped);
}

TEST(Sdd1Dma, SizeZeroDeliversAWholeBankThenClearsTheChannel) {
  Board b;
  b.zero_stream(0x000000, 0xC0);
  sdd1_write(b.sdd1, 0x4800, 0x01);
  sdd1_write(b.sdd1, 0x4801, 0x01);
  sdd1_dma_init(b.sdd1, 0, 0xC00000, 0);
  u32 delivered = 0;
  bool zeros = true;
  while (sdd1_dma_active(b.sdd1, 0)) {
    zeros &= sdd1_dma_get_byte(b.sdd1, 0) == 0;
    delivered++;
  }
  EXPECT_EQ(delivered, 65536u);
  EXPECT_TRUE(zeros) << "decompressed bytes, not the ROM's";
  EXPECT_EQ(sdd1_read(b.sdd1, 0x4801) & 1, 0);
  // A channel whose $4801 bit is clear is not armed: the DMA reads the ROM itself.
  sdd1_write(b.sdd1, 0x4800, 0x02);
  sdd1_dma_init(b.sdd1, 1, 0xC00000, 16);
  EXPECT_FALSE(sdd1_dma_active(b.sdd1, 1));
  EXPECT_EQ(sdd1_dma_get_byte(b.sdd1, 1), 0);
  sdd1_dma_init(b.sdd1, 9, 0xC00000, 16);  // no such channel
}

TEST(Sdd1Cpu, StreamOfThreeThenTheRom) {
  Board b;
  b.zero_stream(0x8000, 0xC0);
  b.rom[0x8000] = 0xC0;
  // Channel 2's registers as the program writes them: A1T $8000, A1B $C0, DAS 3.
  const u8 regs[] = {0x00, 0x80, 0xC0, 0x03, 0x00};
  for (int i = 0; i < 5; i++) sdd1_dma_channel_write(b.sdd1, (u16)(0x4322 + i), regs[i]);
  sdd1_write(b.sdd1, 0x4800, 0x04);
  sdd1_write(b.sdd1, 0x4801, 0x04);
  u8 byte = 0xAA;
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(sdd1_cpu_read(b.sdd1, 0xC08000, &byte)) << i;
    EXPECT_EQ(byte, 0);
  }
  EXPECT_FALSE(sdd1_cpu_read(b.sdd1, 0xC08000, &byte));
  EXPECT_EQ(sdd1_read(b.sdd1, 0x4801), 0);
  EXPECT_FALSE(sdd1_cpu_read(b.sdd1, 0xC09000, &byte));
}

std::vector<u8> save(Sdd1* chip) { return zvtest::saved_image(chip, sdd1_saveload); }

TEST(Sdd1State, RoundTripAndBufferedChannelsWithoutTheirBuffer) {
  Board b;
  b.zero_stream(0, 0xC0);
  sdd1_write(b.sdd1, 0x4804, 0x81);
  sdd1_write(b.sdd1, 0x4800, 0x03);
  sdd1_write(b.sdd1, 0x4801, 0x03);
  sdd1_dma_init(b.sdd1, 0, 0xC00000 + 0x100000, 100);  // bank register 1: ROM 0
  b.zero_stream(0x100000, 0xC0);
  sdd1_dma_init(b.sdd1, 1, 0xD00000, 50);
  for (int i = 0; i < 10; i++) sdd1_dma_get_byte(b.sdd1, 1);  // channel 1 buffered, 40 left
  std::vector<u8> image = save(b.sdd1);
  ASSERT_EQ(image.size(), kSdd1StateSize);

  // Into the same record: the live buffer holds the stream, so it goes on.
  StateStream in = state_stream_memory(image.data(), image.size(), false);
  sdd1_saveload(b.sdd1, &in);
  ASSERT_FALSE(in.failed);
  EXPECT_EQ(save(b.sdd1), image);
  EXPECT_TRUE(sdd1_dma_active(b.sdd1, 1));

  // Into a fresh record: channel 0 (armed, not buffered) survives; channel 1 has no
  // buffer to go on from and is cleared instead of delivering zeros.
  Board other;
  StateStream in2 = state_stream_memory(image.data(), image.size(), false);
  sdd1_saveload(other.sdd1, &in2);
  ASSERT_FALSE(in2.failed);
  EXPECT_EQ(sdd1_read(other.sdd1, 0x4804), 0x81);
  EXPECT_TRUE(sdd1_dma_active(other.sdd1, 0));
  EXPECT_FALSE(sdd1_dma_active(other.sdd1, 1));

  // Damage is refused and changes nothing.
  std::vector<u8> before = save(other.sdd1);
  for (u32 at : {2u, 6u, 6u + 14 + 13}) {
    std::vector<u8> bad = image;
    bad[at] = at == 2 ? 0x70 : 2;
    StateStream s = state_stream_memory(bad.data(), bad.size(), false);
    sdd1_saveload(other.sdd1, &s);
    EXPECT_TRUE(s.failed) << at;
    EXPECT_EQ(save(other.sdd1), before) << at;
  }
}

}  // namespace
